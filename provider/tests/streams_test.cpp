// The channel protocol of message streams, against a loop task that serves it as the operation
// engine does: one answer per input item, one final item after the end of input, then the end.
#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "orvelant/core/streams.h"
#include "orvelant/util/async/oneshot.h"

#ifndef ORV_STREAM_TEST_STREAMS
#define ORV_STREAM_TEST_STREAMS 64
#endif

namespace orvelant::core {
namespace {

using util::async::Receiver;
using util::async::UnboundedSender;
using util::async::testing::Pool;
// The items of these streams.
using Bytes = StreamBytes;

struct TestErrorKinds {
  static constexpr std::string_view kTypeName = "TestStreamError";
  enum class Kind : uint8_t { Data, TooLong };
  static constexpr Kind kLast = Kind::TooLong;
  static constexpr KindRow kVariants[] = {
      wraps_common("Data"),
      caller_row("TooLong", "Too long: {}"),
  };
};
using TestError = ErrorFamily<TestErrorKinds>;
using Item = StreamResult<std::optional<Bytes>, TestError>;
using Streams = CipherStreams<TestError>;

// The pending input shared by the loop task and the calculator.
struct Pending {
  std::mutex mu;
  uint64_t bytes = 0;
};

// Answers each chunk with its size as a one-byte item prefixed by its sequence number, and the
// end of input with the total; a chunk of 0xEE bytes is answered with an error, after which the
// task ends.
asio::awaitable<void> loop_task(Receiver<Bytes> in, UnboundedSender<Item> out,
                                std::shared_ptr<Pending> pending) {
  uint8_t seq = 0;
  uint64_t total = 0;
  for (;;) {
    std::error_code ec;
    auto chunk = co_await in.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !chunk) break;
    if (!chunk->empty() && chunk->front() == 0xEE) {
      (void)out.send(std::unexpected(TestError(CommonDataError(CommonDataError::Kind::DataInvalid))));
      co_return;
    }
    total += chunk->size();
    {
      std::lock_guard lock(pending->mu);
      pending->bytes = total;
    }
    if (!out.send(Bytes{seq++, static_cast<uint8_t>(chunk->size())})) co_return;
  }
  (void)out.send(Bytes{0xFF, static_cast<uint8_t>(total)});
}

class PendingCalculator final : public GetExpectedOutputLength<TestError> {
 public:
  explicit PendingCalculator(std::shared_ptr<Pending> p) : p_(std::move(p)) {}
  std::string debug() const override { return "PendingCalculator"; }
  AsyncResult<uint64_t, TestError> get_expected_output_length(uint64_t n, bool) override {
    std::lock_guard lock(p_->mu);
    co_return p_->bytes + n;
  }

 private:
  std::shared_ptr<Pending> p_;
};

// Starts the operation: the loop task on its own strand, the streams for the caller.
Streams start(asio::io_context& ctx) {
  auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
  auto pending = std::make_shared<Pending>();
  asio::co_spawn(asio::make_strand(ctx), loop_task(std::move(in_rx), std::move(out_tx), pending),
                 asio::detached);
  return Streams(std::move(in_tx), std::move(out_rx), std::make_unique<PendingCalculator>(pending));
}

// One caller: sends `chunks` chunks (every third one empty), checks each answer, ends the input,
// checks the final item and that nothing follows it. Returns a failure description or "".
asio::awaitable<std::string> run_caller(asio::io_context& ctx, size_t chunks) {
  Streams s = start(ctx);
  uint64_t total = 0;
  for (size_t i = 0; i < chunks; ++i) {
    const size_t n = i % 3 == 0 ? 0 : (i % 17) + 1;
    auto len = co_await s.get_expected_output_length(n, false);
    if (!len || *len != total + n) co_return "calculator answer at chunk " + std::to_string(i);
    auto answer = co_await s.exchange(Bytes(n, 0x11));
    if (!answer) co_return "no answer to chunk " + std::to_string(i);
    if (!answer->has_value() || **answer != Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(n)}) {
      co_return "wrong answer to chunk " + std::to_string(i);
    }
    // Exactly one answer: nothing else is queued.
    if (s.output_stream_mut().try_receive()) co_return "second answer to chunk " + std::to_string(i);
    total += n;
  }
  auto last = co_await s.finish();
  if (!last || !last->has_value() || **last != Bytes{0xFF, static_cast<uint8_t>(total)}) {
    co_return std::string("wrong final item");
  }
  auto after = co_await s.receive();
  if (after || after.error().kind() != StreamClosedError::Kind::OutputClosed) {
    co_return std::string("an item after the final one");
  }
  if (s.send(Bytes{1})) co_return std::string("send after the end was accepted");
  co_return std::string("");
}

TEST(MessageStreams, OneAnswerPerChunkAndOneFinalItem) {
  Pool pool(4);
  for (size_t chunks : {0u, 1u, 40u}) {
    EXPECT_EQ(pool.run(run_caller(pool.ctx(), chunks)), "") << chunks << " chunks";
  }
}

TEST(MessageStreams, ManyStreamsAtOnce) {
  Pool pool(4);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < ORV_STREAM_TEST_STREAMS; ++i) {
    callers.push_back(asio::co_spawn(pool.strand(), run_caller(pool.ctx(), 30), asio::use_future));
  }
  for (auto& f : callers) {
    Pool::wait_or_die(f);
    EXPECT_EQ(f.get(), "");
  }
}

// Everything the task sent before it ended is received before the end is reported.
TEST(MessageStreams, QueuedItemsComeBeforeTheEnd) {
  Pool pool(2);
  std::string result = pool.run([&]() -> asio::awaitable<std::string> {
    auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
    auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
    auto pending = std::make_shared<Pending>();
    Streams s(std::move(in_tx), std::move(out_rx), std::make_unique<PendingCalculator>(pending));
    for (uint8_t i = 0; i < 100; ++i) {
      if (!s.send(Bytes(i % 5, 0x22))) co_return std::string("send refused");
    }
    s.close_input();
    // The task runs to its end before the caller reads anything.
    co_await asio::co_spawn(co_await asio::this_coro::executor,
                            loop_task(std::move(in_rx), std::move(out_tx), pending),
                            asio::use_awaitable);
    uint64_t total = 0;
    for (uint8_t i = 0; i < 100; ++i) {
      auto a = co_await s.receive();
      if (!a || **a != Bytes{i, static_cast<uint8_t>(i % 5)}) co_return "answer " + std::to_string(i);
      total += i % 5;
    }
    auto last = co_await s.receive();
    if (!last || **last != Bytes{0xFF, static_cast<uint8_t>(total)}) co_return std::string("final item");
    auto end = co_await s.receive();
    if (end) co_return std::string("no end");
    co_return std::string("");
  }());
  EXPECT_EQ(result, "");
}

// An error item ends the task: the answer is the error, then the end.
asio::awaitable<std::string> error_item_ends_the_stream() {
  auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
  Streams s(std::move(in_tx), std::move(out_rx),
            std::make_unique<PendingCalculator>(std::make_shared<Pending>()));
  asio::co_spawn(co_await asio::this_coro::executor,
                 loop_task(std::move(in_rx), std::move(out_tx), std::make_shared<Pending>()),
                 asio::detached);
  // (gcc 12 cannot keep a braced list's array in a coroutine frame: the chunks are built first.)
  Bytes bad(1, 0xEE);
  auto a = co_await s.exchange(std::move(bad));
  if (!a || a->has_value()) co_return std::string("no error item");
  const std::string data_invalid = "The input data to the cryptographic operation was invalid.";
  if (a->error().display() != data_invalid) co_return std::string("error text");
  Bytes more(1, 1);
  auto b = co_await s.exchange(std::move(more));
  if (b) co_return std::string("answer after the error item");
  auto f = co_await s.finish();
  const std::string closure = "Unexpected closure of stream";
  if (f || f.error().display() != closure) co_return std::string("finish after the end");
  co_return std::string();
}

// A task dropped before it answers anything.
asio::awaitable<std::string> task_gone_before_answering() {
  auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
  Streams s(std::move(in_tx), std::move(out_rx),
            std::make_unique<PendingCalculator>(std::make_shared<Pending>()));
  if (!s.send(Bytes{1})) co_return std::string("send");
  { auto gone = std::move(out_tx); }
  auto a = co_await s.receive();
  if (a || a.error().error_cause() != ErrorCause::SystemError) co_return std::string("receive");
  // The operation no longer takes input once its receiver is gone.
  { auto gone = std::move(in_rx); }
  if (s.send(Bytes{2})) co_return std::string("send after the task ended");
  co_return std::string();
}

// A task that ends without answering: the caller's receive is an error, and so is a later send.
TEST(MessageStreams, EndWithoutTheAwaitedItemIsAnError) {
  Pool pool(2);
  EXPECT_EQ(pool.run(error_item_ends_the_stream()), "");
  EXPECT_EQ(pool.run(task_gone_before_answering()), "");
}

// A calculator that answers when the test lets it.
class GatedCalculator final : public GetExpectedOutputLength<TestError> {
 public:
  explicit GatedCalculator(util::async::OneshotReceiver<std::expected<uint64_t, TestError>> rx)
      : rx_(std::move(rx)) {}
  std::string debug() const override { return "GatedCalculator"; }
  AsyncResult<uint64_t, TestError> get_expected_output_length(uint64_t n, bool is_final) override {
    calls.push_back({n, is_final});
    auto v = co_await rx_.async_receive(asio::use_awaitable);
    co_return std::move(*v);
  }
  std::vector<std::pair<uint64_t, bool>> calls;

 private:
  util::async::OneshotReceiver<std::expected<uint64_t, TestError>> rx_;
};

TEST(MessageStreams, ExpectedOutputLengthWaitsForTheCalculatorAndPassesItsAnswer) {
  for (bool fail : {false, true}) {
    asio::io_context ctx;
    auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
    auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
    auto [gate_tx, gate_rx] = util::async::oneshot<std::expected<uint64_t, TestError>>();
    auto calc = std::make_unique<GatedCalculator>(std::move(gate_rx));
    GatedCalculator* c = calc.get();
    Streams s(std::move(in_tx), std::move(out_rx), std::move(calc));
    auto f = asio::co_spawn(ctx, s.get_expected_output_length(48, true), asio::use_future);
    ctx.poll();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(c->calls, (std::vector<std::pair<uint64_t, bool>>{{48, true}}));
    if (fail) {
      (void)gate_tx.send(std::unexpected(TestError(TestError::Kind::TooLong, {uint64_t{48}})));
    } else {
      (void)gate_tx.send(uint64_t{0xFFFFFFFFFFFFFFF0});
    }
    ctx.run();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = f.get();
    if (fail) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "Too long: 48");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 0xFFFFFFFFFFFFFFF0u);
    }
    EXPECT_EQ(c->calls.size(), 1u);
  }
}

// Handing the ends over keeps them usable; an ended input comes back empty.
TEST(MessageStreams, StreamsHandsTheEndsOver) {
  asio::io_context ctx;
  auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
  Streams s(std::move(in_tx), std::move(out_rx),
            std::make_unique<PendingCalculator>(std::make_shared<Pending>()));
  ASSERT_NE(s.input_stream(), nullptr);
  auto [in, out] = std::move(s).streams();
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(in->send(Bytes{7}));
  EXPECT_EQ(in_rx.try_receive(), Bytes{7});
  ASSERT_TRUE(out_tx.send(Bytes{8}));
  EXPECT_EQ(out.try_receive(), Item(Bytes{8}));

  auto [in_tx2, in_rx2] = util::async::unbounded_channel<Bytes>();
  auto [out_tx2, out_rx2] = util::async::unbounded_channel<Item>();
  Streams s2(std::move(in_tx2), std::move(out_rx2),
             std::make_unique<PendingCalculator>(std::make_shared<Pending>()));
  s2.close_input();
  EXPECT_TRUE(s2.input_closed());
  EXPECT_EQ(s2.input_stream(), nullptr);
  EXPECT_FALSE(std::move(s2).streams().first.has_value());
  // The end of input reached the receiving side.
  EXPECT_FALSE(in_rx2.try_receive().has_value());
}

}  // namespace
}  // namespace orvelant::core
