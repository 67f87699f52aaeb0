// The wait for one output item of a streaming operation, on the multi-threaded RUNTIME with the
// operation's loop task on a worker. The suite without a runtime needs a process in which RUNTIME
// was never built (CTest runs each suite alone); run after the others it skips itself.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/sdk/buffer_utils.h"

namespace orvelant::sdk {
namespace {

// The items of cipher streams.
using Bytes = core::StreamBytes;
using util::log::Level;

// One error kind is enough for these tests. The braces in its message are filled from the argument
// list given to the constructor, so ChunkError(Kind::DataLenRange, {17}) displays as "The data
// length 17 is out of range".
struct ChunkErrorKinds {
  static constexpr std::string_view kTypeName = "ChunkError";
  enum class Kind : uint8_t { DataLenRange };
  static constexpr Kind kLast = Kind::DataLenRange;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("DataLenRange", "The data length {} is out of range"),
  };
};
using ChunkError = core::ErrorFamily<ChunkErrorKinds>;
using Item = core::StreamResult<std::optional<Bytes>, ChunkError>;

// Fills the calculator argument that the streams' constructor takes. It answers every length with
// the same length, so 5 gives 5, and ignores the flag.
class NoCalculator final : public core::GetExpectedOutputLength<ChunkError> {
 public:
  std::string debug() const override { return "NoCalculator"; }
  core::AsyncResult<uint64_t, ChunkError> get_expected_output_length(uint64_t n, bool) override {
    co_return n;
  }
};
using Streams = core::CipherStreams<ChunkError>;

// A cipher stream whose output the test fills through `out`.
struct Operation {
  // Two channels are crossed here: the streams object gets the sending end of the input and the
  // receiving end of the output, as a caller would hold them, while the test keeps the opposite
  // ends and plays the operation.
  Operation() {
    auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
    auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
    input = std::move(in_rx);
    out = std::move(out_tx);
    streams.emplace(std::move(in_tx), std::move(out_rx), std::make_unique<NoCalculator>());
  }
  // Optional because the ends exist only once the constructor body has made the channels. Moving
  // out of *input or *out leaves the optional engaged around a moved-from end; only reset()
  // empties it.
  std::optional<util::async::Receiver<Bytes>> input;
  std::optional<util::async::UnboundedSender<Item>> out;
  std::optional<Streams> streams;
};

// The operation's loop task: answers each input chunk, then (at the end of input) sends its
// final items and ends, dropping the output's sender.
asio::awaitable<void> loop_task(util::async::Receiver<Bytes> in, util::async::UnboundedSender<Item> out,
                                std::vector<Item> final_items) {
  // Runs until a receive yields no chunk, which is how the end of input shows. An empty chunk is
  // still a chunk and does not end the loop.
  for (;;) {
    auto chunk = co_await in.async_receive(asio::use_awaitable);
    if (!chunk) break;
    // Bytes{} is answered with a successful item that holds no bytes, {1, 2, 3} with the same
    // three bytes.
    if (chunk->empty()) {
      (void)out.send(Item(std::nullopt));
    } else {
      (void)out.send(Item(std::move(*chunk)));
    }
  }
  for (auto& item : final_items) (void)out.send(std::move(item));
}

// Keeps only the records of the receiving code's own target, in order and as "LEVEL message", so
// that what runtime workers log meanwhile cannot disturb an exact comparison.
std::vector<std::string> receiver_records(const orvelant::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target == kBufferUtilsTarget) {
      out.push_back(std::string(util::log::to_string(r.level)) + " " + r.message);
    }
  }
  return out;
}

class ReceiveOutput : public ::testing::Test {
 protected:
  // Runs before each test of the suite; a runtime that is already up is kept. A failed assertion
  // here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(initialize_runtime()); }
};

TEST_F(ReceiveOutput, EachStepGivesItsPayloadAndTheAbsentChunkIsNoError) {
  Operation op;
  std::vector<Item> finals;
  finals.emplace_back(Bytes{9, 9});
  ASSERT_TRUE(spawn(loop_task(std::move(*op.input), std::move(*op.out), std::move(finals))));

  orvelant::testing::LogCapture logs(Level::Trace);
  ASSERT_TRUE(op.streams->send(Bytes{1, 2, 3}));
  auto first = receive_output_result(*op.streams);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (Bytes{1, 2, 3}));
  // A single receive logs the first line twice; the list is compared whole, so an extra, missing
  // or reordered record fails the test.
  EXPECT_EQ(receiver_records(logs), (std::vector<std::string>{
                                        "TRACE Receiving data on output channel",
                                        "TRACE Receiving data on output channel",
                                        "TRACE Received object",
                                        "TRACE Received message",
                                    }));

  ASSERT_TRUE(op.streams->send(Bytes{}));
  auto none = receive_output_result(*op.streams);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, std::nullopt) << "a step without output gives the absent chunk";

  // Ending the input takes the task out of its loop, and only then does it send {9, 9}.
  op.streams->close_input();
  auto last = receive_output_result(*op.streams);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Bytes{9, 9}));
}

TEST_F(ReceiveOutput, ItemsQueuedBeforeTheTaskEndedAllArriveBeforeStreamClosed) {
  Operation op;
  std::vector<Item> finals;
  for (uint8_t i = 1; i <= 5; ++i) finals.emplace_back(Bytes{i});
  // The task ends (and drops the sender) before anyone receives.
  op.streams->close_input();
  // With the input already closed and empty, the loop ends at its first receive, so block_on
  // returns once all five items are queued.
  auto done = block_on(loop_task(std::move(*op.input), std::move(*op.out), std::move(finals)));
  ASSERT_TRUE(done);
  // The sender itself went into the task; this also drops the moved-from shell, so that the test
  // holds no sending end.
  op.out.reset();

  for (uint8_t i = 1; i <= 5; ++i) {
    auto r = receive_output_result(*op.streams);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, Bytes{i});
  }
  orvelant::testing::LogCapture logs(Level::Trace);
  // Asked twice because closure is lasting: the second receive must fail like the first, with an
  // error record of its own.
  for (int i = 0; i < 2; ++i) {
    auto closed = receive_output_result(*op.streams);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ReceiveOutputError<ChunkError>::Kind::StreamClosed);
    EXPECT_EQ(closed.error().display(), "UX000: Unexpected closure of stream");
  }
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"UX000: Unexpected closure of stream",
                                      "UX000: Unexpected closure of stream"}));
}

TEST_F(ReceiveOutput, AStreamErrorComesBackAsInnerWithoutARecordOfItsOwn) {
  Operation op;
  // No loop task runs here. The sender stays alive in op, so the failure can come only from the
  // queued item and not from a closed stream.
  ASSERT_TRUE(op.out->send(Item(std::unexpected(ChunkError(ChunkError::Kind::DataLenRange, {17})))));
  orvelant::testing::LogCapture logs(Level::Trace);
  auto r = receive_output_result(*op.streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ReceiveOutputError<ChunkError>::Kind::Inner);
  ASSERT_NE(r.error().inner_error(), nullptr);
  EXPECT_EQ(*r.error().inner_error(), ChunkError(ChunkError::Kind::DataLenRange, {17}));
  EXPECT_EQ(r.error().display(), "The data length 17 is out of range");
  // The list stops at "Received object": the "Received message" line of a successful receive is
  // absent, and no error record takes its place.
  EXPECT_EQ(receiver_records(logs), (std::vector<std::string>{
                                        "TRACE Receiving data on output channel",
                                        "TRACE Receiving data on output channel",
                                        "TRACE Received object",
                                    }));
}

TEST_F(ReceiveOutput, AThreadWaitsUntilTheLoopTaskAnswers) {
  Operation op;
  std::promise<void> receiving;
  auto waiting = receiving.get_future();
  std::thread java([&] {
    // Signalled just before the receive, so the main thread goes on once this thread is running.
    // Whether the receive begins before or after the send, it must return {7}.
    receiving.set_value();
    auto r = receive_output_result(*op.streams);
    EXPECT_TRUE(r && *r == Bytes{7});
  });
  waiting.wait();
  std::vector<Item> no_finals;
  ASSERT_TRUE(spawn(loop_task(std::move(*op.input), std::move(*op.out), std::move(no_finals))));
  ASSERT_TRUE(op.streams->send(Bytes{7}));
  // The thread uses op by reference and has to end before op is destroyed.
  java.join();
}

// A plain TEST, since the fixture's SetUp would build the runtime.
TEST(ReceiveOutputWithoutRuntime, ReportsTheMissingRuntimeAndLeavesTheChannelAlone) {
  if (runtime_initialized()) GTEST_SKIP() << "needs a process in which RUNTIME was never built";
  Operation op;
  // Queued first, so that a receive which touched the channel would have something to take.
  ASSERT_TRUE(op.out->send(Item(Bytes{1})));
  orvelant::testing::LogCapture logs(Level::Trace);
  auto r = receive_output_result(*op.streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ReceiveOutputError<ChunkError>::Kind::RuntimeNotInitialized);
  EXPECT_EQ(r.error().display(), "UX000: The operation failed unexpectedly");
  // The first record is the one block_on logs when there is no runtime; the second follows it for
  // the failed receive.
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Tried to block but the asynchronous Runtime was not initialized",
                                      "Runtime not initialized"}));
  auto still = op.streams->output_stream_mut().try_receive();
  ASSERT_TRUE(still) << "the queued item was taken";
  // The first dereference reaches the item, the second its optional chunk, which is compared with
  // the byte queued above.
  EXPECT_EQ(**still, Bytes{1});
}

}  // namespace
}  // namespace orvelant::sdk
