// Metrics on a test clock, the keep-alive worker with a fake sender, the persistent-key
// mitigation tracker, the server-error classification and the connection error table.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <deque>
#include <mutex>

#include "async_test_util.h"
#include "orv/bytes.h"
#include "log_capture.h"
#include "orvelant/connection/byte_stream.h"
#include "orvelant/connection/hsm_connection.h"

namespace orvelant::connection {
namespace {

using util::async::testing::Pool;
using std::chrono::milliseconds;
using std::chrono::seconds;
using HK = HsmConnectionError::Kind;

class TestClock final : public MonotonicClock {
 public:
  time_point now() const override { return t; }
  time_point t{seconds(1000)};
};

TEST(MetricsTest, ExpiryKeepsThePointAtTheBoundary) {
  auto clock = std::make_shared<TestClock>();
  HsmConnectionMetrics m(clock);
  EXPECT_EQ(m.pending_request_count(), 0u);
  EXPECT_EQ(m.success_count(), 0u);
  EXPECT_EQ(m.error_count(), 0u);
  const auto t = clock->t;
  for (int i = 0; i < 3; ++i) {
    clock->t = t + seconds(i);
    m.add_success();
    m.add_error();
  }
  m.expire_operation_metrics(t - seconds(1));
  EXPECT_EQ(m.success_count(), 3u);
  m.expire_operation_metrics(t + seconds(1));
  EXPECT_EQ(m.success_count(), 2u);
  EXPECT_EQ(m.error_count(), 2u);
  m.expire_operation_metrics(t + seconds(3));
  EXPECT_EQ(m.success_count(), 0u);
  EXPECT_EQ(m.error_count(), 0u);
  m.increment_pending_requests();
  m.increment_pending_requests();
  m.decrement_pending_requests();
  EXPECT_EQ(m.pending_request_count(), 1u);
}

// A connection that no balancer pass visits (pinned by its caller) records for a long time: it
// keeps only the points of the last window, and those are the figures a balancer pass would read.
TEST(MetricsTest, RecordingDropsWhatTheWindowNoLongerCounts) {
  auto clock = std::make_shared<TestClock>();
  HsmConnectionMetrics m(clock);
  const auto start = clock->t;
  constexpr int kPerSecond = 50;
  for (int i = 0; i < 100 * kPerSecond; ++i) {
    clock->t = start + milliseconds(i * 1000 / kPerSecond);
    m.add_success();
    if (i % 5 == 0) m.add_error();
  }
  // The window ending now holds the points from now - 10 s on, both ends included: 501 successes
  // (every 20 ms) and 100 errors (every 100 ms). Between passes a queue keeps at most the window
  // that ended at its last recording.
  const size_t window_successes = HsmConnectionMetrics::kRetention.count() * kPerSecond + 1;
  const size_t window_errors = HsmConnectionMetrics::kRetention.count() * kPerSecond / 5;
  EXPECT_LE(m.success_count(), window_successes);
  EXPECT_LE(m.error_count(), window_errors + 1);
  // A balancer pass reads what it read when nothing was dropped on recording.
  m.expire_operation_metrics(clock->t - HsmConnectionMetrics::kRetention);
  EXPECT_EQ(m.success_count(), window_successes);
  EXPECT_EQ(m.error_count(), window_errors);
}

// A sender whose exchanges follow a script (true: success); it counts the exchanges.
class FakeSender final : public KeepAliveSender {
 public:
  explicit FakeSender(std::deque<bool> script) : script_(std::move(script)) {}
  asio::awaitable<std::expected<void, KeepAliveError>> send_keepalive() override {
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      ++sent;
      if (!script_.empty()) {
        ok = script_.front();
        script_.pop_front();
      }
    }
    if (ok) co_return std::expected<void, KeepAliveError>{};
    co_return std::unexpected(KeepAliveError(KeepAliveError::Kind::Internal,
                                             core::Error(HsmConnectionError(HK::Disconnected))));
  }
  std::string get_sender_id() const override { return "10.0.0.1"; }
  std::atomic<int> sent{0};

 private:
  std::mutex mu_;
  std::deque<bool> script_;
};

// Waits for `p`, bounded by a hang guard that a passing test never comes near.
template <typename Pred>
bool wait_until(Pred p, milliseconds limit = milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return p();
}

TEST(KeepAliveTest, SenderGoneAtStart) {
  Pool pool(1);
  testing::LogCapture logs;
  std::weak_ptr<KeepAliveSender> gone;
  {
    auto s = std::make_shared<FakeSender>(std::deque<bool>{});
    gone = s;
  }
  KeepAliveWorker w(pool.strand(), gone, milliseconds(20), 3);
  ASSERT_TRUE(wait_until([&] { return w.finished(); }));
  EXPECT_FALSE(w.is_healthy());
  EXPECT_EQ(w.metrics()->get_keepalive_retry_count(), 1u);
  EXPECT_EQ(logs.messages(util::log::Level::Error),
            std::vector<std::string>{"Exiting keep alive worker as connection to HSM was dropped."});
}

TEST(KeepAliveTest, ThreeFailuresStopTheWorker) {
  Pool pool(2);
  testing::LogCapture logs;
  auto s = std::make_shared<FakeSender>(std::deque<bool>{false, false, false, false, false});
  KeepAliveWorker w(pool.strand(), s, milliseconds(40), 3);
  ASSERT_TRUE(wait_until([&] { return w.finished(); }));
  EXPECT_FALSE(w.is_healthy());
  // Wait for the fourth exchange to end by itself; none is started after the warning (the task
  // has ended, and every exchange it started holds the sender until it ends).
  ASSERT_TRUE(wait_until([&] { return logs.messages(util::log::Level::Error).size() >= 4; })) << logs.all();
  ASSERT_TRUE(wait_until([&] { return s.use_count() == 1; }));
  EXPECT_EQ(s->sent.load(), 4);
  const auto warns = logs.messages(util::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "CC000: Maximum keep-alive attempts have been reached for 10.0.0.1. Stopping keep-alive task.");
  for (const auto& e : logs.messages(util::log::Level::Error)) {
    EXPECT_EQ(e.rfind("Keep-alive failed for 10.0.0.1. Internal Error: Internal error occurred. Error: ", 0), 0u) << e;
  }
}

TEST(KeepAliveTest, ASuccessResetsTheCount) {
  Pool pool(2);
  auto s = std::make_shared<FakeSender>(std::deque<bool>{false, false, true, true, true, true, true, true});
  KeepAliveWorker w(pool.strand(), s, milliseconds(30), 3);
  ASSERT_TRUE(wait_until([&] { return s->sent.load() >= 5; }));
  EXPECT_TRUE(w.is_healthy());
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(w.metrics()->get_keepalive_retry_count(), 0u);
  EXPECT_GT(w.metrics()->last_keepalive_received().time_since_epoch().count(), 0);
}

TEST(KeepAliveTest, DroppingTheWorkerStopsIt) {
  Pool pool(1);
  auto s = std::make_shared<FakeSender>(std::deque<bool>(100, true));
  {
    KeepAliveWorker w(pool.strand(), s, seconds(60), 3);
    ASSERT_TRUE(wait_until([&] { return s->sent.load() == 1; }));  // the first tick is immediate
  }
  // Nothing keeps the sender alive: the task and its exchange have ended, and sent no other.
  EXPECT_TRUE(wait_until([&] { return s.use_count() == 1; }));
  EXPECT_EQ(s->sent.load(), 1);
}

zeph1::HsmResponse mitigation_response(uint64_t handle, uint32_t status) {
  zeph1::qyv_msg_fixed h;
  h.msg_type = kMitigationResponseMsgType;
  h.status = status;
  auto payload = util::ByteBuf::zeroed(24);
  orv::put_le64(payload.data(), handle);
  h.out_len = 24;
  return zeph1::HsmResponse(h, std::move(payload));
}

TEST(MitigationTest, TheWaiterGetsTheOutcome) {
  Pool pool(1);
  PersistentKeyMitigationTracker tracker;
  auto n = tracker.insert_or_join(77, 1, nullptr);
  // Success, delivered before the wait.
  ASSERT_TRUE(handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(77, 0), 1));
  EXPECT_TRUE(pool.run(n->wait()));
  // A failure status wakes the waiter with that failure.
  auto n2 = tracker.insert_or_join(78, 1, nullptr);
  auto e = handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(78, 0xA3), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display().rfind("Failed to process mitigation response. Reason: ", 0), 0u);
  auto outcome = pool.run(n2->wait());
  ASSERT_FALSE(outcome);
  // Tracked on another node.
  auto wrong = handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(77, 0), 2);
  EXPECT_EQ(wrong.error().display(),
            "Persistent key mitigation tracker not found for key with hsm handle 77 on node with ID 2.");
  EXPECT_EQ(handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(79, 0), 1)
                .error()
                .kind(),
            PersistentKeyMitigationResponseHandlingError::Kind::KeyHandleNotTracked);
  EXPECT_EQ(handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(77, 0), std::nullopt)
                .error()
                .kind(),
            PersistentKeyMitigationResponseHandlingError::Kind::SenderNodeIdUnavailable);
  tracker.remove(77, 1);
  EXPECT_FALSE(tracker.find(77, 1));
}

// What the warn line "Persistent key mitigation failed. Reason: " carries when the sender's node id
// is unknown or the tracker cannot be had.
TEST(MitigationTest, TextsOfTheHandlingErrors) {
  using MK = PersistentKeyMitigationResponseHandlingError::Kind;
  PersistentKeyMitigationTracker tracker;
  auto unknown = handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(77, 0), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Node Id of the sender is not available.");
  const PersistentKeyMitigationResponseHandlingError gone(
      MK::TrackerAcquisitionFailed,
      core::Error(GetPersistentKeyMitigationTrackerError(GetPersistentKeyMitigationTrackerError::Kind::TrackerUnavailable)));
  EXPECT_EQ(gone.display(),
            "Failed to acquire the persistent key mitigation tracker. Reason: Persistent key mitigation tracker is "
            "unavailable.");
}

asio::awaitable<MitigationOutcome> wait_for_outcome(std::shared_ptr<MitigationNotifier> n) {
  co_return co_await n->wait();
}

// Many callers asking at once for the same key on the same HSM join one entry: its work starts
// once (one trace line), and every waiter wakes with the reply's outcome; a late caller gets it at
// once without starting anything. Another HSM has its own entry.
TEST(MitigationTest, ConcurrentCallersJoinOneMitigation) {
  Pool pool(4);
  testing::LogCapture logs;
  PersistentKeyMitigationTracker tracker;
  std::atomic<int> started{0};
  auto start = [&](const std::shared_ptr<MitigationNotifier>&) { started.fetch_add(1); };
  constexpr int kCallers = 64;
  std::mutex mu;
  std::vector<std::future<MitigationOutcome>> waits;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto n = tracker.insert_or_join(77, 1, start);
      std::lock_guard lock(mu);
      waits.push_back(asio::co_spawn(pool.strand(), wait_for_outcome(std::move(n)), asio::use_future));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  auto other_node = tracker.insert_or_join(77, 2, start);
  EXPECT_EQ(started.load(), 2);
  const auto inserted = [&] {
    const auto traces = logs.messages(util::log::Level::Trace);
    return std::count(traces.begin(), traces.end(), "Inserting a new mitigation notifier for key with hsm handle: 77");
  };
  EXPECT_EQ(inserted(), 2);

  // The reply (a failure status) reaches every waiter; the other node's entry is untouched.
  ASSERT_FALSE(handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(77, 0xA3), 1));
  std::set<std::string> seen;
  for (auto& w : waits) {
    Pool::wait_or_die(w);
    auto outcome = w.get();
    ASSERT_FALSE(outcome);
    seen.insert(outcome.error().display());
  }
  EXPECT_EQ(seen.size(), 1u);  // one outcome, the same for all
  // A second reply does not change what the waiters saw.
  ASSERT_TRUE(handle_3des_persistent_key_mitigation_response_inner(tracker, mitigation_response(77, 0), 1));
  auto late = tracker.insert_or_join(77, 1, start);
  EXPECT_FALSE(pool.run(wait_for_outcome(std::move(late))));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(inserted(), 2);
  EXPECT_FALSE(other_node->done());

  // Once the entry is removed, the next caller starts a new mitigation.
  tracker.remove(77, 1);
  auto fresh = tracker.insert_or_join(77, 1, start);
  EXPECT_EQ(started.load(), 3);
  EXPECT_FALSE(fresh->done());
}

TEST(ServerErrorTest, ClassificationTable) {
  testing::LogCapture logs;
  struct Case {
    uint32_t status;
    uint8_t msg_type;
    bool error;
  };
  const Case cases[] = {{0, 86, false},   {187, 86, false}, {183, 87, false}, {128, 86, true},
                        {128, 3, false},  {250, 88, true},  {540, 86, false}, {633, 87, true},
                        {256, 86, false}, {700, 86, false}};
  for (const auto& c : cases) {
    zeph1::qyv_msg_fixed h;
    h.status = c.status;
    h.msg_type = c.msg_type;
    EXPECT_EQ(has_qyv_server_error(h), c.error) << c.status << "/" << int(c.msg_type);
  }
  const auto warns = logs.messages(util::log::Level::Warn);
  EXPECT_NE(std::find(warns.begin(), warns.end(), "Failed to match 700 to an HSMReturnValue. Failing open."),
            warns.end());
}

TEST(ConnectionErrorTest, TextsOfTheStateErrors) {
  EXPECT_EQ(invalid_state_transition(HsmConnectionState::Ready, HsmConnectionState::FailedAuthentication).display(),
            "Can not transition from Ready to FailedAuthentication.");
  EXPECT_EQ(session_unavailable(core::SessionType::ReadOnly).display(), "ReadOnly is unavailable");
  EXPECT_EQ(HsmConnectionError(HK::E2eSessionHandleMismatch).display(),
            "E2e session handle is different from the passed in session handle.");
  EXPECT_TRUE(HsmConnectionError(HK::E2eSessionHandleMismatch).retryable());
  EXPECT_EQ(HsmConnectionError(HK::ConnectingInProgress).display(), "HSM is in the middle of connecting");
  auto login = login_error("hsm1:2223", core::LoginError(core::LoginError::Kind::UserLocked));
  EXPECT_EQ(login.display(),
            "The HSM hsm1:2223 could not be authenticated with the rest of the fleet and needs manual "
            "action to synchronize. Too many invalid authentication attempts, user locked");
  EXPECT_EQ(login.error_cause(), core::ErrorCause::CallerError);
  auto upd = UpdateHsmConnectionStateError(UpdateHsmConnectionStateError::Kind::MfaCredentials);
  EXPECT_EQ(upd.display(), "Cannot update HSM connection when MFA credentials are present.");
  auto wrapped = to_connection_error(CreateHsmSessionError(CreateHsmSessionError::Kind::E2ERequestFailure,
                                                           core::Error(HsmConnectionError(HK::Disconnected))));
  EXPECT_EQ(wrapped.kind(), HK::Disconnected);
  auto hs = to_connection_error(ServerHandshakeError(
      ServerHandshakeError::Kind::ServerInfoExchange, core::Error(HsmConnectionError(HK::Disconnected))));
  EXPECT_EQ(hs.display(), "Failed to retrieve server information. HSM is disconnected");
  auto tc = to_connection_error(ServerHandshakeError(ServerHandshakeError::Kind::TypeConversion, {"x"}));
  EXPECT_EQ(tc.display(), "Error in implementation of Hsm connection. Failed to do type conversion. Internal Error: x");
}

// An address literal is connected to directly, a name through the resolver; a refusal is the
// socket's error either way.
TEST(TcpConnect, LiteralsAndNamesConnectAndARefusalIsAnError) {
  Pool pool(2);
  asio::ip::tcp::acceptor acceptor(pool.ctx(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto sock = pool.run(tcp_connect(host, port));
    ASSERT_TRUE(sock) << host << ": " << sock.error().display();
    EXPECT_EQ(sock->remote_endpoint().port(), port) << host;
  }
  acceptor.close();
  auto refused = pool.run(tcp_connect("127.0.0.1", port));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("refused"), std::string::npos) << refused.error().display();
}

// What the socket takes at once and what has to wait for the reader's room arrives whole and in
// order; once another thread has closed the stream, no write succeeds.
TEST(TcpStreamTest, WritesArriveInOrderAndAreRefusedOnceClosed) {
  Pool pool(2);
  asio::ip::tcp::acceptor acceptor(pool.ctx(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  auto connect = [&] {
    auto sock = pool.run(tcp_connect("127.0.0.1", port));
    EXPECT_TRUE(sock) << sock.error().display();
    auto peer = acceptor.accept();
    return std::make_pair(std::make_shared<TcpStream>(std::move(*sock)), std::move(peer));
  };
  // Until the end of the stream (a close of the writing side ends it).
  auto drain = [](asio::ip::tcp::socket& peer, std::vector<uint8_t>& into) {
    std::array<uint8_t, 65536> chunk{};
    for (;;) {
      std::error_code ec;
      const size_t n = peer.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      into.insert(into.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  {
    auto [stream, peer] = connect();
    std::vector<uint8_t> data(8u << 20);  // far more than the socket buffers hold
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    std::vector<uint8_t> got;
    std::thread reader([&, &far_end = peer] { drain(far_end, got); });
    auto written = pool.run(write_all(*stream, data));
    EXPECT_TRUE(written) << written.error().display();
    stream->close();
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  }
  {
    auto [stream, peer] = connect();
    std::vector<uint8_t> got;
    std::thread reader([&, &far_end = peer] { drain(far_end, got); });
    std::atomic<int> writes{0};
    std::atomic<bool> closed{false};
    std::atomic<int> after_close_ok{0};
    // Set once sixteen writes went through, or when the writer ends before that.
    std::promise<void> sixteen;
    auto sixteen_done = sixteen.get_future();
    std::thread writer([&, s = stream] {
      bool told = false;
      auto tell = [&] {
        if (!told) sixteen.set_value();
        told = true;
      };
      const std::vector<uint8_t> block(4096, 0x5A);
      for (int i = 0; i < 100000; ++i) {
        const bool after = closed.load();
        bool ok = false;
        try {
          ok = pool.run(s->write_some(block)).has_value();
        } catch (const std::system_error&) {  // a write waiting for room when the close came
        }
        if (!ok) break;
        if (writes.fetch_add(1) + 1 == 16) tell();
        if (after) after_close_ok.fetch_add(1);
      }
      tell();
    });
    Pool::wait_or_die(sixteen_done);
    stream->close();
    closed.store(true);
    writer.join();
    reader.join();
    EXPECT_GE(writes.load(), 16);
    EXPECT_EQ(after_close_ok.load(), 0);
  }
}

}  // namespace
}  // namespace orvelant::connection
