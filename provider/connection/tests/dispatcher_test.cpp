// The dispatcher and the HSM strategy over the in-memory pipe, with the test as the HSM.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/connection/server_connection.h"

namespace orvelant::connection {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using util::ByteBuf;
using util::async::testing::Pool;
using zeph1::HsmRequest;
using zeph1::HsmResponse;
using zeph1::qyv_msg_fixed;
using DK = DispatcherError::Kind;

HsmRequest request(uint8_t msg_type, std::vector<uint8_t> payload = {}) {
  qyv_msg_fixed h;
  h.msg_type = msg_type;
  h.in_len = static_cast<uint16_t>(payload.size());
  return HsmRequest::from_header_and_payload(h, ByteBuf::copy_of(payload));
}

struct Packet {
  qyv_msg_fixed header;
  std::vector<uint8_t> payload;
};

asio::awaitable<Packet> read_packet(ByteStream& s) {
  std::vector<uint8_t> h(56);
  auto r = co_await read_exact(s, h);
  if (!r) throw std::runtime_error("peer read failed: " + r.error().display());
  Packet p{*qyv_msg_fixed::from_slice(h), {}};
  p.payload.resize(p.header.in_len);
  if (!p.payload.empty() && !co_await read_exact(s, p.payload)) throw std::runtime_error("payload");
  co_return p;
}

std::vector<uint8_t> packet_bytes(qyv_msg_fixed h, std::vector<uint8_t> payload) {
  h.in_len = static_cast<uint16_t>(payload.size());
  std::vector<uint8_t> out(qyv_msg_fixed::kSize + payload.size());
  const auto b = h.to_bytes();
  std::memcpy(out.data(), b.data(), b.size());
  if (!payload.empty()) std::memcpy(out.data() + b.size(), payload.data(), payload.size());
  return out;
}

asio::awaitable<void> write_packet(ByteStream& s, qyv_msg_fixed h, std::vector<uint8_t> payload) {
  auto bytes = packet_bytes(h, std::move(payload));
  if (!co_await write_all(s, bytes)) throw std::runtime_error("peer write failed");
}

// A server connection over a pipe; `peer` is the HSM's end.
struct PipeFixture {
  Pool pool{3};
  std::unique_ptr<PipeEnd> peer;
  std::unique_ptr<ServerConnection> conn;
  std::optional<OutOfBandReceiver> oob;
  PipeEnd* ours = nullptr;

  explicit PipeFixture(std::chrono::milliseconds payload_timeout = 5000ms, size_t pipe_capacity = 1 << 20) {
    auto [a, b] = duplex_pipe(pipe_capacity);
    ours = a.get();
    auto [tx, rx] = out_of_band_queue();
    oob.emplace(std::move(rx));
    conn = ServerConnection::over_stream(pool.ctx().get_executor(), std::move(a), std::move(tx), payload_timeout);
    peer = std::move(b);
  }
  ~PipeFixture() {
    conn.reset();
    peer.reset();
  }
  std::future<DispatchResult> send(HsmRequest r, std::chrono::milliseconds timeout = 10s) {
    auto done = std::make_shared<std::promise<DispatchResult>>();
    auto f = done->get_future();
    asio::co_spawn(pool.strand(), deliver(conn->dispatcher().send(std::move(r), timeout), done), asio::detached);
    return f;
  }
  std::future<DispatchResult> send_with(HsmRequest r, std::chrono::milliseconds timeout, RequestHooks hooks) {
    auto done = std::make_shared<std::promise<DispatchResult>>();
    auto f = done->get_future();
    asio::co_spawn(pool.strand(), deliver(conn->dispatcher().send(std::move(r), timeout, std::move(hooks)), done),
                   asio::detached);
    return f;
  }
  static asio::awaitable<void> deliver(asio::awaitable<DispatchResult> a, std::shared_ptr<std::promise<DispatchResult>> p) {
    p->set_value(co_await std::move(a));
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    return pool.run(std::move(a));
  }
  std::optional<HsmResponse> next_oob(std::chrono::milliseconds within = 5s) {
    return run([](OutOfBandReceiver& rx, std::chrono::milliseconds w) -> asio::awaitable<std::optional<HsmResponse>> {
      asio::steady_timer t(co_await asio::this_coro::executor, w);
      auto r = co_await (rx.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    }(*oob, within));
  }
};

template <typename F>
DispatchResult wait(F& f) {
  Pool::wait_or_die(f);
  return f.get();
}
DispatchResult wait_for_result(std::future<DispatchResult> f) { return wait(f); }

TEST(Dispatcher, RepliesOutOfOrderReachTheirCallersAndIdsCountFromOne) {
  PipeFixture fx;
  constexpr int kRequests = 16;
  std::vector<std::future<DispatchResult>> calls;
  for (int i = 0; i < kRequests; ++i) calls.push_back(fx.send(request(10, {uint8_t(i), 0})));
  std::vector<Packet> got = fx.run([](ByteStream& s) -> asio::awaitable<std::vector<Packet>> {
    std::vector<Packet> out;
    for (int i = 0; i < kRequests; ++i) out.push_back(co_await read_packet(s));
    co_return out;
  }(*fx.peer));
  std::vector<uint64_t> ids;
  for (auto& p : got) ids.push_back(p.header.inconnid);
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(ids[i], uint64_t(i + 1));
  // Answer in reverse order, echoing each request's first payload byte.
  fx.run([](ByteStream& s, std::vector<Packet> ps) -> asio::awaitable<void> {
    for (auto it = ps.rbegin(); it != ps.rend(); ++it) {
      qyv_msg_fixed h = it->header;
      std::vector<uint8_t> body{it->payload[0], 0xAA};
      co_await write_packet(s, h, std::move(body));
    }
  }(*fx.peer, got));
  for (int i = 0; i < kRequests; ++i) {
    auto r = wait(calls[i]);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->payload().size(), 2u);
    EXPECT_EQ(r->payload()[0], uint8_t(i));
  }
  EXPECT_EQ(fx.conn->dispatcher().pending(), 0u);
  EXPECT_TRUE(fx.conn->is_healthy());
}

TEST(Dispatcher, HeaderWithoutPayloadAndZeroLengthPayload) {
  PipeFixture fx;
  auto call = fx.send(request(3));
  auto p = fx.run(read_packet(*fx.peer));
  EXPECT_EQ(p.header.msg_type, 3);
  EXPECT_EQ(p.header.in_len, 0);
  fx.run(write_packet(*fx.peer, p.header, {}));
  auto r = wait(call);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->payload().empty());
}

TEST(Dispatcher, APayloadThatArrivesAfterItsHeaderIsAwaitedWithinTheTimeOut) {
  PipeFixture fx;
  auto a = fx.send(request(10, {1, 2}));
  auto p = fx.run(read_packet(*fx.peer));
  const auto bytes = packet_bytes(p.header, {7, 8, 9});
  const auto head = std::span<const uint8_t>(bytes).first(bytes.size() - 2);
  fx.run(write_all(*fx.peer, head));  // the header and one byte: the reader must wait for the rest
  fx.run(write_all(*fx.peer, std::span<const uint8_t>(bytes).subspan(head.size())));
  auto r = wait(a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::vector<uint8_t>(r->payload().begin(), r->payload().end()), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(fx.conn->is_healthy());
}

TEST(Dispatcher, PayloadTimeoutFailsEveryPendingRequestAndLeavesItUnhealthy) {
  PipeFixture fx(150ms);
  auto a = fx.send(request(10, {1, 2}));
  auto b = fx.send(request(10, {3, 4}));
  auto p = fx.run(read_packet(*fx.peer));
  (void)fx.run(read_packet(*fx.peer));
  qyv_msg_fixed h = p.header;
  h.in_len = 10;
  auto hb = h.to_bytes();
  fx.run(write_all(*fx.peer, hb));  // a header announcing 10 bytes, and nothing after it
  for (auto* f : {&a, &b}) {
    auto r = wait(*f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DK::PayloadReadTimeout);
    EXPECT_EQ(to_request_error(r.error()).display(),
              "Timeout trying to handle the request. Error: Timeout trying to read payload of the request");
  }
  EXPECT_FALSE(fx.conn->is_healthy());
  auto pending_1 = fx.send(request(10, {5, 6}));
  auto c = wait(pending_1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Dispatcher is disconnected. Error: \"Send Failed. Dispatcher is now disconnected.\"");
  EXPECT_EQ(Dispatcher::kPayloadReadTimeout, 5s);
}

TEST(Dispatcher, PeerCloseIsHsmActivelyClosedTheConnection) {
  PipeFixture fx;
  auto a = fx.send(request(10, {1, 2}));
  (void)fx.run(read_packet(*fx.peer));
  fx.peer->close();
  auto r = wait(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::Disconnected);
  EXPECT_EQ(r.error().display(), "Dispatcher is disconnected. Error: \"HSM actively closed the connection.\"");
  const RequestError e = to_request_error(r.error());
  EXPECT_EQ(e.display(), "Server is disconnected. Error: Tls disconnected. Reason: HSM actively closed the connection.");
  EXPECT_FALSE(e.retryable());
  EXPECT_FALSE(fx.conn->is_healthy());
}

// The reply of a request that timed out is dropped as such (a warning names it); a second reply to
// it, and other replies nobody waits for, go out of band.
TEST(Dispatcher, ALateReplyIsDroppedAndDuplicateResponsesGoOutOfBand) {
  orvelant::testing::LogCapture log(util::log::Level::Warn);
  PipeFixture fx;
  auto a = fx.send(request(10, {1, 2}), 100ms);
  auto p = fx.run(read_packet(*fx.peer));
  auto r = wait(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::ResponseReceiveTimeout);
  EXPECT_EQ(fx.conn->dispatcher().pending(), 0u);
  // The late answer, then the same again.
  fx.run(write_packet(*fx.peer, p.header, {7}));
  fx.run(write_packet(*fx.peer, p.header, {8}));
  auto dup = fx.next_oob();
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->payload()[0], 8);
  EXPECT_NE(log.all().find("Dropped a reply to a request that timed out (request "), std::string::npos) << log.all();
  // An unsolicited message (inconnid 0) likewise, and a second answer to a request that got its first.
  auto b = fx.send(request(10, {1, 2}));
  auto pb = fx.run(read_packet(*fx.peer));
  fx.run(write_packet(*fx.peer, pb.header, {1}));
  ASSERT_TRUE(wait(b));
  fx.run(write_packet(*fx.peer, pb.header, {2}));
  qyv_msg_fixed push;
  push.msg_type = 85;
  fx.run(write_packet(*fx.peer, push, {9, 9}));
  auto second = fx.next_oob();
  auto pushed = fx.next_oob();
  ASSERT_TRUE(second && pushed);
  EXPECT_EQ(second->payload()[0], 2);
  EXPECT_EQ(pushed->header().msg_type, 85);
  EXPECT_TRUE(fx.conn->is_healthy());
}

// A request that times out with a late-reply hook is listened for: when its reply comes it runs
// the request's reply hook, then its late one, and goes nowhere else; a second reply goes out of
// band. A link listens for kLateReplyLimit such requests at most: of one more, one is forgotten,
// and its reply goes out of band.
TEST(Dispatcher, ALateReplyRunsItsRequestsLateHookWithinTheBound) {
  PipeFixture fx;
  std::mutex mu;
  std::vector<uint16_t> late;  // the numbers the late hooks saw, guarded by mu
  std::atomic<size_t> replies{0};
  const size_t n = kLateReplyLimit + 1;
  std::vector<std::future<DispatchResult>> sent;
  for (size_t i = 0; i < n; ++i) {
    RequestHooks hooks;
    hooks.on_reply = [&replies](HsmResponse&) { ++replies; };
    hooks.on_late_reply = [&mu, &late](HsmResponse r) {
      std::lock_guard lock(mu);
      late.push_back(static_cast<uint16_t>(r.payload()[0] << 8 | r.payload()[1]));
    };
    sent.push_back(fx.send_with(request(10, {1}), 20ms, std::move(hooks)));
  }
  std::vector<Packet> packets;
  for (size_t i = 0; i < n; ++i) packets.push_back(fx.run(read_packet(*fx.peer)));
  for (auto& f : sent) {
    auto r = wait(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DK::ResponseReceiveTimeout);
  }
  for (size_t i = 0; i < n; ++i) {
    fx.run(write_packet(*fx.peer, packets[i].header, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)}));
  }
  auto forgotten = fx.next_oob();
  ASSERT_TRUE(forgotten);
  const auto all_late = [&] {
    std::lock_guard lock(mu);
    return late.size() == n - 1;
  };
  // The reader runs the hooks as the replies arrive; wait for the last of them (bounded).
  for (auto until = std::chrono::steady_clock::now() + 10s; !all_late() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(all_late());
  EXPECT_EQ(replies.load(), n - 1);
  {
    std::lock_guard lock(mu);
    const auto number = static_cast<uint16_t>(forgotten->payload()[0] << 8 | forgotten->payload()[1]);
    EXPECT_EQ(std::count(late.begin(), late.end(), number), 0);
  }
  fx.run(write_packet(*fx.peer, packets[1].header, {0xEE}));
  auto again = fx.next_oob();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload()[0], 0xEE);
  EXPECT_FALSE(fx.next_oob(50ms));
  EXPECT_TRUE(fx.conn->is_healthy());
}

// One sweeper serves every deadline of a dispatcher: a request with a short time-out, sent while
// one with a long time-out waits, ends when its own time is up, and the long one is still answered.
TEST(Dispatcher, AShortTimeOutBehindALongOneEndsOnTime) {
  PipeFixture fx;
  auto slow = fx.send(request(10, {1}), 1h);
  auto p1 = fx.run(read_packet(*fx.peer));
  auto quick = fx.send(request(10, {2}), 100ms);
  (void)fx.run(read_packet(*fx.peer));
  auto r = wait(quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::ResponseReceiveTimeout);
  EXPECT_EQ(fx.conn->dispatcher().pending(), 1u);
  fx.run(write_packet(*fx.peer, p1.header, {7}));
  auto answered = wait(slow);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->payload()[0], 7);
  EXPECT_EQ(fx.conn->dispatcher().pending(), 0u);
}

// Many callers on many strands at once, some of them giving up early: every request gets its own
// answer or its time-out, and nothing stays pending.
TEST(Dispatcher, ManyCallersAtOnceEachGetTheirOwnAnswer) {
  PipeFixture fx;
  constexpr int kCallers = 32, kEach = 20;
  // The HSM echoes the first payload byte of every request, answering in batches of up to four
  // in reverse order; requests whose first byte is 0xFF get no answer at all.
  auto echo = [](ByteStream& s, int total) -> asio::awaitable<void> {
    std::vector<Packet> batch;
    for (int seen = 0; seen < total; ++seen) {
      batch.push_back(co_await read_packet(s));
      if (batch.size() < 4 && seen + 1 < total) continue;
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        if (it->payload[0] == 0xFF) continue;
        std::vector<uint8_t> body{it->payload[0], it->payload[1]};
        co_await write_packet(s, it->header, std::move(body));
      }
      batch.clear();
    }
  };
  auto peer = std::async(std::launch::async, [&] { fx.run(echo(*fx.peer, kCallers * kEach)); });
  std::vector<std::future<std::pair<int, int>>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&fx, c] {
      // All of a caller's requests go out before it waits: the HSM holds a batch until it is full,
      // so a caller that waited for each answer before its next request could leave the last
      // callers' requests in a batch that never fills.
      std::vector<std::future<DispatchResult>> sent;
      for (int i = 0; i < kEach; ++i) {
        const bool unanswered = (c + i) % 7 == 0;
        const uint8_t mark = unanswered ? 0xFF : static_cast<uint8_t>(c);
        sent.push_back(fx.send(request(10, {mark, static_cast<uint8_t>(i)}), unanswered ? 50ms : 1h));
      }
      int answered = 0, timed_out = 0;
      for (int i = 0; i < kEach; ++i) {
        const bool unanswered = (c + i) % 7 == 0;
        auto r = wait_for_result(std::move(sent[i]));
        if (unanswered) {
          EXPECT_FALSE(r);
          if (!r && r.error().kind() == DK::ResponseReceiveTimeout) ++timed_out;
        } else if (r && r->payload().size() == 2 && r->payload()[0] == c && r->payload()[1] == i) {
          ++answered;
        }
      }
      return std::pair(answered, timed_out);
    }));
  }
  int answered = 0, timed_out = 0, unanswered = 0;
  for (int c = 0; c < kCallers; ++c) {
    for (int i = 0; i < kEach; ++i) unanswered += (c + i) % 7 == 0 ? 1 : 0;
    auto [a, t] = callers[c].get();
    answered += a;
    timed_out += t;
  }
  peer.get();
  EXPECT_EQ(answered, kCallers * kEach - unanswered);
  EXPECT_EQ(timed_out, unanswered);
  EXPECT_EQ(fx.conn->dispatcher().pending(), 0u);
  EXPECT_TRUE(fx.conn->is_healthy());
}

// What the HSM of WriteHooksRunInTheOrderPacketsLeave does: it reads `total` packets, notes the
// stamp in each one's tail and echoes the caller's two marker bytes.
asio::awaitable<std::vector<uint32_t>> read_stamps_and_echo(ByteStream& s, int total) {
  std::vector<uint32_t> stamps;
  for (int seen = 0; seen < total; ++seen) {
    Packet p = co_await read_packet(s);
    uint32_t stamp;
    std::memcpy(&stamp, p.payload.data() + 2, sizeof stamp);
    stamps.push_back(stamp);
    std::vector<uint8_t> body{p.payload[0], p.payload[1]};
    co_await write_packet(s, p.header, std::move(body));
  }
  co_return stamps;
}

// One caller of WriteHooksRunInTheOrderPacketsLeave: `each` requests in turn, the refused ones'
// hooks refusing; how many ended as they should.
asio::awaitable<int> stamping_caller(Dispatcher& d, uint32_t& next_stamp, int c, int each,
                                     std::function<bool(int, int)> refused) {
  int right = 0;
  for (int i = 0; i < each; ++i) {
    const bool refuse = refused(c, i);
    RequestHooks hooks;
    hooks.on_write = [&next_stamp, refuse](std::span<uint8_t> packet) -> std::expected<void, core::Error> {
      if (refuse) return std::unexpected(core::Error(DispatcherError(DK::ReaderClosed)));
      const uint32_t stamp = next_stamp++;
      std::memcpy(packet.data() + packet.size() - sizeof stamp, &stamp, sizeof stamp);
      return {};
    };
    HsmRequest r = request(10, {static_cast<uint8_t>(c), static_cast<uint8_t>(i), 0, 0, 0, 0});
    auto answer = co_await d.send(std::move(r), 1h, std::move(hooks));
    if (refuse) {
      right += !answer && answer.error().kind() == DK::RequestProcessingFailed && answer.error().inner() &&
                       answer.error().inner()->display() == DispatcherError(DK::ReaderClosed).display()
                   ? 1
                   : 0;
    } else {
      right += answer && answer->payload().size() == 2 && answer->payload()[0] == c && answer->payload()[1] == i ? 1 : 0;
    }
  }
  co_return right;
}

// The write hooks of many callers on several threads run one at a time (on the writer task or on
// a caller that found it idle), in the order their packets leave: each stamps the next number into
// its packet's tail, and the HSM reads the numbers in sequence. A refused hook fails only its
// request (RequestProcessingFailed, with the hook's reason) and nothing of that request is
// written. Through a pipe narrower than one packet the stream takes only part of a packet at
// once: the writer task writes the rest, before anything queued later (a lone caller writes its
// own packets, so there every packet is cut).
TEST(Dispatcher, WriteHooksRunInTheOrderPacketsLeave) {
  struct Row {
    int callers;
    size_t capacity;
  };
  for (const Row row : {Row{16, size_t{1} << 20}, Row{16, 40}, Row{1, 40}}) {
    SCOPED_TRACE(::testing::Message() << row.callers << " callers, pipe " << row.capacity);
    PipeFixture fx(5000ms, row.capacity);
    constexpr int kEach = 25;
    auto refused = [](int c, int i) { return (c * kEach + i) % 11 == 5; };
    int written = 0;
    for (int c = 0; c < row.callers; ++c) {
      for (int i = 0; i < kEach; ++i) written += refused(c, i) ? 0 : 1;
    }
    uint32_t next_stamp = 0;  // touched by one hook at a time
    auto peer = std::async(std::launch::async, [&] { return fx.run(read_stamps_and_echo(*fx.peer, written)); });
    std::vector<std::future<int>> callers;
    for (int c = 0; c < row.callers; ++c) {
      callers.push_back(std::async(std::launch::async, [&fx, &next_stamp, &refused, c] {
        return fx.run(stamping_caller(fx.conn->dispatcher(), next_stamp, c, kEach, refused));
      }));
    }
    int right = 0;
    for (auto& f : callers) right += f.get();
    const std::vector<uint32_t> stamps = peer.get();
    EXPECT_EQ(right, row.callers * kEach);
    ASSERT_EQ(stamps.size(), static_cast<size_t>(written));
    for (size_t n = 0; n < stamps.size(); ++n) ASSERT_EQ(stamps[n], n) << "packet " << n;
    EXPECT_EQ(fx.conn->dispatcher().pending(), 0u);
    EXPECT_TRUE(fx.conn->is_healthy());
  }
}

// A caller that finds the writer idle (and no other request in flight) writes its own packet, on
// its own thread: no hand-off to the writer task. The caller here runs on the test thread, which
// the dispatcher's pool does not use; after its first exchange the writer is idle whenever it
// sends (barring a writer task that has not yet gone back to wait), so some of its packets pass
// their hook on the test thread.
TEST(Dispatcher, ACallerThatFindsTheWriterIdleWritesOnItsOwnThread) {
  PipeFixture fx;
  constexpr int kRequests = 20;
  auto peer = std::async(std::launch::async, [&] { return fx.run(read_stamps_and_echo(*fx.peer, kRequests)); });
  asio::io_context own;
  const std::thread::id me = std::this_thread::get_id();
  int on_caller_thread = 0, answered = 0;
  auto caller = [](Dispatcher& d, std::thread::id thread, int& on_thread, int& right) -> asio::awaitable<void> {
    for (int i = 0; i < kRequests; ++i) {
      RequestHooks hooks;
      hooks.on_write = [thread, &on_thread](std::span<uint8_t>) -> std::expected<void, core::Error> {
        if (std::this_thread::get_id() == thread) ++on_thread;
        return {};
      };
      HsmRequest r = request(10, {7, static_cast<uint8_t>(i), 0, 0, 0, 0});
      auto answer = co_await d.send(std::move(r), 1h, std::move(hooks));
      right += answer && answer->payload().size() == 2 && answer->payload()[1] == i ? 1 : 0;
    }
  };
  asio::co_spawn(own, caller(fx.conn->dispatcher(), me, on_caller_thread, answered), asio::detached);
  own.run_for(util::async::testing::kTestWait);  // a hang fails instead of blocking the run
  EXPECT_EQ(answered, kRequests);
  EXPECT_GE(on_caller_thread, 1);
  EXPECT_EQ(peer.get().size(), static_cast<size_t>(kRequests));
}

// A write that loses the stream ends the writer with its exit line, also when the caller wrote
// its own packet. Rounds repeat until the failing packet was written on the caller's thread.
TEST(Dispatcher, AWriteThatLosesTheStreamOnTheCallersThreadEndsTheWriterWithItsLine) {
  bool claimed = false;
  for (int round = 0; round < 40 && !claimed; ++round) {
    SCOPED_TRACE(round);
    orvelant::testing::LogCapture log(util::log::Level::Trace);
    PipeFixture fx;
    auto peer = std::async(std::launch::async, [&] { return fx.run(read_stamps_and_echo(*fx.peer, 1)); });
    asio::io_context own;
    const std::thread::id me = std::this_thread::get_id();
    auto caller = [](PipeFixture& f, std::thread::id thread, bool& on_thread) -> asio::awaitable<void> {
      std::vector<uint8_t> one{7, 1, 0, 0, 0, 0};
      auto first = co_await f.conn->dispatcher().send(request(10, std::move(one)), 1h);
      if (!first) throw std::runtime_error("first exchange: " + first.error().display());
      f.ours->fail_writes(IoError::from_errno(ECONNRESET));
      RequestHooks hooks;
      hooks.on_write = [thread, &on_thread](std::span<uint8_t>) -> std::expected<void, core::Error> {
        on_thread = std::this_thread::get_id() == thread;
        return {};
      };
      std::vector<uint8_t> two{7, 2, 0, 0, 0, 0};
      auto second = co_await f.conn->dispatcher().send(request(10, std::move(two)), 1h, std::move(hooks));
      if (second) throw std::runtime_error("the failed write was answered");
    };
    asio::co_spawn(own, caller(fx, me, claimed), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    own.run_for(util::async::testing::kTestWait);
    ASSERT_TRUE(own.stopped());
    EXPECT_EQ(peer.get().size(), 1u);
    if (!claimed) continue;
    // The writer's end fails what is still pending with its last error: its task has ended then.
    auto ended = [&log] {
      for (const auto& r : log.records()) {
        if (r.message.starts_with("Closing all active requests with error: Disconnected")) return true;
      }
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + util::async::testing::kTestWait;
    while (!ended() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(ended());
    const auto debug = log.messages(util::log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Exiting from the writer task."), debug.end()) << log.all();
  }
  EXPECT_TRUE(claimed);
}

// A dropped dispatcher aborts its two tasks, the reader and the writer, each with its line.
TEST(Dispatcher, DroppingItAbortsItsReaderAndWriter) {
  orvelant::testing::LogCapture log(util::log::Level::Debug);
  PipeFixture fx;
  auto answered = std::async(std::launch::async, [&] { return fx.run(read_stamps_and_echo(*fx.peer, 1)); });
  auto r = wait_for_result(fx.send(request(10, {7, 1, 0, 0, 0, 0})));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(answered.get().size(), 1u);
  log.clear();
  fx.conn.reset();
  const auto debug = log.messages(util::log::Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Aborting future on drop"), 2) << log.all();
}

TEST(Dispatcher, SecondKeepAliveIsRefusedUntilTheFirstIsAnsweredOrCancelled) {
  PipeFixture fx;
  auto first = fx.send(request(3));
  auto p = fx.run(read_packet(*fx.peer));
  auto pending_2 = fx.send(request(3));
  auto second = wait(pending_2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DK::RequestProcessingFailed);
  EXPECT_EQ(second.error().display(),
            "Failed to successfully handle the request: Failed to append unique_id to packet.. Error: Request with "
            "this message type is active on the HSM. Message type: \"3\".");
  EXPECT_EQ(to_request_error(second.error()).display(),
            "Failed to send request to the Server. Error: Failed to append unique_id to packet.");
  // The answer frees the kind (its inconnid does not matter for a tracked type).
  qyv_msg_fixed h = p.header;
  h.inconnid = 999;
  fx.run(write_packet(*fx.peer, h, {}));
  ASSERT_TRUE(wait(first));
  // A keep-alive whose caller gives up (cancelled) frees it as well.
  fx.run([](ServerConnection& c) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (c.dispatcher().send(request(3), 10s) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  }(*fx.conn));
  EXPECT_EQ(fx.conn->dispatcher().pending(), 0u);
  (void)fx.run(read_packet(*fx.peer));
  auto third = fx.send(request(3));
  auto p3 = fx.run(read_packet(*fx.peer));
  fx.run(write_packet(*fx.peer, p3.header, {}));
  EXPECT_TRUE(wait(third));
}

TEST(Dispatcher, HelloStepIsCompletedByA68WhateverItsInconnid) {
  PipeFixture fx;
  auto other = fx.send(request(10, {1, 1}));
  auto hello = fx.send(request(67, {5}));
  auto p1 = fx.run(read_packet(*fx.peer));
  auto p2 = fx.run(read_packet(*fx.peer));
  const Packet& hp = p1.header.msg_type == 67 ? p1 : p2;
  const Packet& op = p1.header.msg_type == 67 ? p2 : p1;
  qyv_msg_fixed h = hp.header;
  h.msg_type = 68;
  h.inconnid = op.header.inconnid;  // names the other request, still goes to the hello step
  fx.run(write_packet(*fx.peer, h, {0x68}));
  auto r = wait(hello);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload()[0], 0x68);
  fx.run(write_packet(*fx.peer, op.header, {0x10}));
  auto o = wait(other);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->payload()[0], 0x10);
  // A 74 nobody waits for, with inconnid 0, goes out of band.
  qyv_msg_fixed stray;
  stray.msg_type = 74;
  fx.run(write_packet(*fx.peer, stray, {}));
  auto s = fx.next_oob();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header().msg_type, 74);
}

TEST(Dispatcher, ReadErrorInsideAPacketEndsTheReader) {
  PipeFixture fx;
  auto a = fx.send(request(10, {1, 2}));
  auto p = fx.run(read_packet(*fx.peer));
  auto hb = p.header.to_bytes();
  fx.run(write_all(*fx.peer, std::span<const uint8_t>(hb).first(28)));  // half a header
  fx.peer->inject_read_error_for_peer(IoError::from_errno(EINTR));
  // The rest of the header and a payload follow; read as a header they would misroute.
  fx.run(write_all(*fx.peer, packet_bytes(p.header, {1, 2, 3})));
  auto r = wait(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::IoOperationInterrupted);
  EXPECT_FALSE(fx.conn->dispatcher().reader_healthy());
}

TEST(Dispatcher, ReadErrorBetweenPacketsIsSkipped) {
  PipeFixture fx;
  auto a = fx.send(request(10, {1, 2}));
  auto p = fx.run(read_packet(*fx.peer));
  fx.peer->inject_read_error_for_peer(IoError::from_errno(EINTR));
  fx.run(write_packet(*fx.peer, p.header, {4}));
  auto r = wait(a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(fx.conn->is_healthy());
}

TEST(Dispatcher, WouldBlockWriteFailsOnlyThatRequest) {
  PipeFixture fx;
  fx.ours->fail_writes(IoError::from_errno(EAGAIN));
  auto pending_3 = fx.send(request(10, {1, 2}));
  auto r = wait(pending_3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::IoOperationWouldBlock);
  EXPECT_TRUE(fx.conn->is_healthy());
  fx.ours->fail_writes(IoError::from_errno(ECONNRESET));
  auto pending_4 = fx.send(request(10, {1, 2}));
  auto r2 = wait(pending_4);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), DK::Disconnected);
  EXPECT_FALSE(fx.conn->dispatcher().writer_healthy());
}

// A caller that reacts at once to a failed write is refused at once: the writer marks itself
// unhealthy before it hands the failure to the request. The order shows only when the caller runs
// on another thread at that very moment, so the exchange is repeated.
TEST(Dispatcher, AfterAFailedWriteTheNextRequestIsRefusedAtOnce) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    PipeFixture fx;
    fx.ours->fail_writes(IoError::from_errno(ECONNRESET));
    const auto texts = fx.run([](Dispatcher& d) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (uint8_t i = 1; i <= 2; ++i) {
        std::vector<uint8_t> payload(1, i);
        auto r = co_await d.send(request(10, std::move(payload)), 10s);
        out.push_back(r ? std::string("ok") : r.error().display());
      }
      co_return out;
    }(fx.conn->dispatcher()));
    ASSERT_EQ(texts.size(), 2u);
    const std::string& first = texts[0];
    const std::string& second = texts[1];
    EXPECT_NE(first.find("Write to socket failed."), std::string::npos) << first;
    ASSERT_NE(second.find("Send Failed. Dispatcher is now disconnected."), std::string::npos) << second;
  }
}

// A strategy that fails by throwing on a packet of message type 99, as a fault in the reader's
// own code would; otherwise the product's strategy.
class ThrowingStrategy final : public DispatcherStrategy {
 public:
  explicit ThrowingStrategy(OutOfBandSender oob) : inner_(std::move(oob)) {}
  std::expected<Prepared, DispatcherStrategyError> prepare_packet_to_dispatch(HsmRequest r) override {
    return inner_.prepare_packet_to_dispatch(std::move(r));
  }
  std::expected<Received, DispatcherStrategyError> process_packet_received(std::span<const uint8_t> packet) override {
    if (auto h = qyv_msg_fixed::from_slice(packet.first(qyv_msg_fixed::kSize)); h && h->msg_type == 99) {
      throw std::runtime_error("strategy fault");
    }
    return inner_.process_packet_received(packet);
  }
  void process_request_as_done(uint64_t id) override { inner_.process_request_as_done(id); }
  std::expected<size_t, DispatcherStrategyError> get_payload_length(std::span<const uint8_t> h) override {
    return inner_.get_payload_length(h);
  }
  size_t get_header_size() const override { return inner_.get_header_size(); }
  std::expected<void, DispatcherStrategyError> handle_non_application_response(HsmResponse r) override {
    return inner_.handle_non_application_response(std::move(r));
  }

 private:
  VorlinDispatcherStrategy inner_;
};

// An exception that ends the reader fails every pending request at once (not by its time-out),
// leaves the dispatcher unhealthy so that no later request is accepted, and is logged.
TEST(Dispatcher, AnExceptionInTheReaderFailsPendingRequestsAtOnce) {
  Pool pool{3};
  auto [ours, peer] = duplex_pipe();
  auto [tx, rx] = out_of_band_queue();
  ::orvelant::testing::LogCapture logs;
  auto dispatcher = Dispatcher::create(pool.ctx().get_executor(), std::make_shared<ThrowingStrategy>(std::move(tx)),
                                       std::shared_ptr<ByteStream>(std::move(ours)), 5s);
  auto pending = std::make_shared<std::promise<DispatchResult>>();
  auto result = pending->get_future();
  // Far longer than any wait of the test: only the reader's end can answer it.
  asio::co_spawn(pool.strand(), PipeFixture::deliver(dispatcher->send(request(10, {1}), 600s), pending),
                 asio::detached);
  const Packet sent = pool.run(read_packet(*peer));
  qyv_msg_fixed reply = sent.header;
  reply.msg_type = 99;
  pool.run(write_packet(*peer, reply, {}));
  auto r = wait(result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::ReaderClosed);
  EXPECT_FALSE(dispatcher->is_healthy());
  auto again = pool.run(dispatcher->send(request(10, {2}), 600s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DK::Disconnected);
  // The task's completion logs the exception after its frame has failed the requests.
  auto logged = [&] {
    const auto errors = logs.messages(util::log::Level::Error);
    return std::find(errors.begin(), errors.end(),
                     "IE000: Background task abort-on-drop ended with an exception: strategy fault") != errors.end();
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!logged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logged());
  dispatcher.reset();
  peer.reset();
}

// A server that sends unmatched messages faster than they are handled fills the out-of-band queue;
// the reader then closes the connection instead of holding more (once, counted and logged).
TEST(Dispatcher, FullOutOfBandQueueClosesTheConnection) {
  PipeFixture fx;
  ::orvelant::testing::LogCapture logs;
  auto a = fx.send(request(10, {1, 2}));
  (void)fx.run(read_packet(*fx.peer));
  // Nobody reads the queue here; one message more than it holds.
  fx.run([](ByteStream& s) -> asio::awaitable<void> {
    qyv_msg_fixed push;
    push.msg_type = 85;
    for (size_t i = 0; i <= kOutOfBandQueueCapacity; ++i) co_await write_packet(s, push, std::vector<uint8_t>(64, 7));
  }(*fx.peer));
  auto r = wait(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::StrategyDisconnected);
  EXPECT_FALSE(fx.conn->is_healthy());
  EXPECT_EQ(fx.conn->strategy().out_of_band_overflows(), 1u);
  const auto errors = logs.messages(util::log::Level::Error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "CC000: Out of band queue is full (1024 messages); closing the server connection. "
                       "Overflows: 1"),
            1);
  // What was queued is still there for the out-of-band task.
  size_t queued = 0;
  while (queued <= kOutOfBandQueueCapacity && fx.oob->try_receive()) ++queued;
  EXPECT_EQ(queued, kOutOfBandQueueCapacity);
}

TEST(Dispatcher, ClosedOutOfBandQueueEndsTheReader) {
  PipeFixture fx;
  fx.oob.reset();
  auto a = fx.send(request(10, {1, 2}));
  (void)fx.run(read_packet(*fx.peer));
  qyv_msg_fixed push;
  push.msg_type = 85;
  fx.run(write_packet(*fx.peer, push, {}));
  auto r = wait(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::StrategyDisconnected);
  EXPECT_EQ(r.error().display(), "Dispatcher strategy disconnected. Error: Dispatcher Strategy is disconnected.");
  EXPECT_EQ(r.error().error_cause(), core::ErrorCause::CallerError);
}

TEST(Dispatcher, BadRequestLengthIsRefusedBeforeAnythingIsWritten) {
  PipeFixture fx;
  qyv_msg_fixed h;
  h.msg_type = 10;
  h.in_len = 5;
  auto pending_5 = fx.send(HsmRequest::from_header_and_payload(h, ByteBuf::copy_of(std::vector<uint8_t>{1})));
  auto r = wait(pending_5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DK::RequestProcessingFailed);
  ASSERT_NE(r.error().inner(), nullptr);
  EXPECT_NE(r.error().inner()->display().find("Invalid length of the request payload: "), std::string::npos);
  EXPECT_EQ(fx.conn->strategy().next_unique_id(), 1u);
}

// --- the error tables ----------------------------------------------------------------------------

TEST(DispatcherErrors, TableOfTextsCausesRetryAndReconnect) {
  using core::ErrorCause;
  struct Row {
    DispatcherError e;
    std::string text;
    ErrorCause cause;
    bool retry;
  };
  const DispatcherStrategyError slice(DispatcherStrategyError::Kind::SliceToStructFailed);
  const DispatcherStrategyError in_progress(DispatcherStrategyError::Kind::RequestInProgress, {"3"});
  const std::vector<Row> rows = {
      {DispatcherError(DK::RequestProcessingFailed, {"t"}, core::Error(in_progress)),
       "Failed to successfully handle the request: t. Error: Request with this message type is active on the HSM. "
       "Message type: \"3\".",
       ErrorCause::CallerError, true},
      {DispatcherError(DK::RegisterRequest), "Request Registration Error.", ErrorCause::SystemError, true},
      {DispatcherError(DK::Disconnected, {"a\"b"}), "Dispatcher is disconnected. Error: \"a\\\"b\"",
       ErrorCause::CallerError, false},
      {DispatcherError(DK::IoOperationOtherError, {"x"}), "IO Operation Failed: \"x\".", ErrorCause::SystemError, false},
      {DispatcherError(DK::IoOperationWouldBlock, {"x"}),
       "IO Operation would block even though set to non-blocking: \"x\".", ErrorCause::SystemError, true},
      {DispatcherError(DK::IoOperationInvalidData, {"x"}), "IO Operation received invalid data: \"x\".",
       ErrorCause::SystemError, true},
      {DispatcherError(DK::IoOperationInterrupted, {"x"}), "IO Operation was interrupted: \"x\".",
       ErrorCause::SystemError, true},
      {DispatcherError(DK::IoOperationTimedOut, {"x"}), "IO Operation timed out: \"x\".", ErrorCause::SystemError, true},
      {DispatcherError(DK::ChannelReceiveError, {core::Arg::name("RecvError")}), "Receive Channel Error. Error: RecvError",
       ErrorCause::CallerError, true},
      {DispatcherError(DK::ReaderClosed), "General error received from reader task.", ErrorCause::SystemError, false},
      {DispatcherError(DK::StrategyDisconnected, core::Error(slice)),
       "Dispatcher strategy disconnected. Error: Slice cannot be converted to C structure.", ErrorCause::SystemError,
       false},
      {DispatcherError(DK::StrategyDisconnected, core::Error(in_progress)),
       "Dispatcher strategy disconnected. Error: Request with this message type is active on the HSM. Message type: "
       "\"3\".",
       ErrorCause::CallerError, false},
      {DispatcherError(DK::PayloadReadTimeout), "Timeout trying to read payload of the request", ErrorCause::SystemError,
       false},
      {DispatcherError(DK::ResponseReceiveTimeout), "Timeout trying to receive response from server",
       ErrorCause::SystemError, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.e.debug());
    EXPECT_EQ(r.e.display(), r.text);
    EXPECT_EQ(r.e.error_cause(), r.cause);
    EXPECT_EQ(r.e.retryable(), r.retry);
    EXPECT_EQ(does_dispatcher_error_require_reconnect(r.e), !r.retry);
  }
}

TEST(DispatcherErrors, StreamErrorsMapByKind) {
  struct Row {
    IoError io;
    DK kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {IoError::from_errno(EAGAIN), DK::IoOperationWouldBlock, ""},
      {IoError(IoKind::InvalidData, "bad"), DK::IoOperationInvalidData,
       "IO Operation received invalid data: \"Failed to read packet.. Internal Error: bad\"."},
      {IoError::from_errno(ETIMEDOUT), DK::IoOperationTimedOut, ""},
      {IoError::from_errno(EINTR), DK::IoOperationInterrupted, ""},
      {IoError::unexpected_eof(), DK::Disconnected, "Dispatcher is disconnected. Error: \"HSM actively closed the connection.\""},
      {IoError(IoKind::Other, "tls"), DK::IoOperationOtherError,
       "IO Operation Failed: \"Failed to read packet.. Internal Error: tls\"."},
      {IoError::from_errno(ECONNRESET), DK::Disconnected, ""},
      {IoError::from_errno(EPIPE), DK::Disconnected, ""},
  };
  for (const auto& r : rows) {
    const auto e = map_io_error_to_dispatcher_error(r.io, "Failed to read packet.");
    EXPECT_EQ(e.kind(), r.kind) << r.io.display();
    if (!r.text.empty()) {
      EXPECT_EQ(e.display(), r.text);
    }
  }
  EXPECT_EQ(IoError::from_errno(ECONNREFUSED).display(), "Connection refused (os error 111)");
}

TEST(DispatcherErrors, RequestErrorsFromDispatcherErrors) {
  using RK = RequestError::Kind;
  struct Row {
    DispatcherError in;
    RK kind;
    std::string text;
    bool retry;
  };
  const std::vector<Row> rows = {
      {DispatcherError(DK::RequestProcessingFailed, {"why"}, core::Error(DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected))),
       RK::SendFailure, "Failed to send request to the Server. Error: why", true},
      {DispatcherError(DK::RegisterRequest), RK::SendFailure,
       "Failed to send request to the Server. Error: Dispatcher unable to register new request.", true},
      {DispatcherError(DK::Disconnected, {"d"}), RK::Disconnected, "Server is disconnected. Error: Tls disconnected. Reason: d", false},
      {DispatcherError(DK::IoOperationOtherError, {"o"}), RK::Disconnected,
       "Server is disconnected. Error: Tls disconnected. Reason: o", false},
      {DispatcherError(DK::IoOperationInvalidData, {"i"}), RK::Disconnected,
       "Server is disconnected. Error: Tls disconnected. Reason: i", false},
      {DispatcherError(DK::IoOperationWouldBlock, {"w"}), RK::SendFailure,
       "Failed to send request to the Server. Error: Socket error. Reason: w", true},
      {DispatcherError(DK::IoOperationInterrupted, {"n"}), RK::SendFailure,
       "Failed to send request to the Server. Error: Socket error. Reason: n", true},
      {DispatcherError(DK::IoOperationTimedOut, {"t"}), RK::SendFailure,
       "Failed to send request to the Server. Error: Socket error. Reason: t", true},
      {DispatcherError(DK::ChannelReceiveError, {core::Arg::name("RecvError")}), RK::ReceiveFailure,
       "Failed to receive response. Error: Receive Channel Error. Error: RecvError", true},
      {DispatcherError(DK::ReaderClosed), RK::Disconnected, "Server is disconnected. Error: Dispatcher reader task is closed.", false},
      {DispatcherError(DK::StrategyDisconnected, core::Error(DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected))),
       RK::Disconnected, "Server is disconnected. Error: Dispatcher strategy disconnected. Reason: Disconnected", false},
      {DispatcherError(DK::PayloadReadTimeout), RK::RequestTimeout,
       "Timeout trying to handle the request. Error: Timeout trying to read payload of the request", false},
      {DispatcherError(DK::ResponseReceiveTimeout), RK::RequestTimeout,
       "Timeout trying to handle the request. Error: Timeout trying to receive response from server", true},
  };
  for (const auto& r : rows) {
    const RequestError e = to_request_error(r.in);
    EXPECT_EQ(e.kind(), r.kind) << r.in.debug();
    EXPECT_EQ(e.display(), r.text);
    EXPECT_EQ(e.retryable(), r.retry) << r.text;
  }
  // Only a receive failure names its source.
  EXPECT_NE(to_request_error(DispatcherError(DK::ChannelReceiveError, {core::Arg::name("RecvError")})).source(), nullptr);
  EXPECT_EQ(to_request_error(DispatcherError(DK::ResponseReceiveTimeout)).source(), nullptr);
}

TEST(Strategy, PayloadLengthIsInLenAndShortHeadersAreRefused) {
  auto [tx, rx] = out_of_band_queue();
  VorlinDispatcherStrategy s(std::move(tx));
  qyv_msg_fixed h;
  h.in_len = 300;
  h.out_len = 7;
  auto b = h.to_bytes();
  EXPECT_EQ(s.get_payload_length(b).value(), 300u);
  auto short_header = s.get_payload_length(std::span<const uint8_t>(b).first(55));
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().kind(), DispatcherStrategyError::Kind::SliceToStructFailed);
  auto bad = s.process_packet_received(std::span<const uint8_t>(b).first(20));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DispatcherStrategyError::Kind::SliceToStructFailed);
  EXPECT_EQ(tracked_response_type(3), 3u);
  EXPECT_EQ(tracked_response_type(67), 68u);
  EXPECT_EQ(tracked_response_type(69), 71u);
  EXPECT_EQ(tracked_response_type(75), 74u);
  EXPECT_FALSE(tracked_response_type(10));
}

}  // namespace
}  // namespace orvelant::connection
