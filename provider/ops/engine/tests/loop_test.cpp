// The loop task of streaming operations, driven through the caller's side of the message streams
// with scripted steps: answers in order, update errors, a caller that drops the output or the
// whole handle, and the pending buffer's lock between the steps and a length query.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/core/streams.h"
#include "orvelant/ops/engine/locked.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/util/async/latch.h"

namespace orvelant::ops::engine {
namespace {

using core::StreamBytes;
using util::async::testing::Pool;
using util::log::Level;

struct TestErrorKinds {
  static constexpr std::string_view kTypeName = "LoopTestError";
  enum class Kind : uint8_t { Refused };
  static constexpr Kind kLast = Kind::Refused;
  static constexpr core::KindRow kVariants[] = {core::caller_row("Refused", "Refused chunk {}")};
};
using TestError = core::ErrorFamily<TestErrorKinds>;
// Each answer names the step: "u<n>:<pending length>" for the update of chunk n, "final:<length>".
using Item = core::StreamResult<std::string, TestError>;

class LengthCalculator final : public core::GetExpectedOutputLength<TestError> {
 public:
  explicit LengthCalculator(std::shared_ptr<PendingBuffer> p) : pending_(std::move(p)) {}
  std::string debug() const override { return "LengthCalculator"; }
  core::AsyncResult<uint64_t, TestError> get_expected_output_length(uint64_t n, bool) override {
    auto pending = pending_;
    auto r = co_await lock_for_read(std::move(pending));
    co_return r->size() + n;
  }

 private:
  std::shared_ptr<PendingBuffer> pending_;
};

using Streams = core::MessageStreams<StreamBytes, Item, TestError>;

inline constexpr std::string_view kScriptTarget = "loop_test::script";

// The debug lines of the loop and of the scripted steps, in the order they were written ("MR" for
// an item taken, "NM" for the end of input).
std::vector<std::string> loop_and_step_lines(const orvelant::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level != Level::Debug) continue;
    if (r.target == kScriptTarget) {
      out.push_back(r.message);
    } else if (r.message == "Message received, going to call update closure") {
      out.push_back("MR");
    } else if (r.message == "No message anymore, going to call final closure") {
      out.push_back("NM");
    }
  }
  return out;
}

// What the scripted steps do and what they saw. Shared by the test and both steps; the steps'
// copies of it are released when the loop task ends (`ended` opens then).
struct Script {
  std::mutex mu;
  std::vector<std::string> calls;  // "u0", "u1", ..., "final"
  size_t refuse_chunk = SIZE_MAX;  // this chunk's update answers an error
  // Gates the update of chunk `gate_chunk` (or the final step with gate_final) until opened; the
  // step has started when `gated` opens. With hold_lock the final step holds the pending buffer's
  // write lock while it waits.
  size_t gate_chunk = SIZE_MAX;
  bool gate_final = false;
  bool hold_lock = false;
  util::async::Latch gated;
  util::async::Latch gate;
  std::shared_ptr<PendingBuffer> pending = make_pending_buffer();

  // Each step's call is also a debug line of its own, so that its place among the loop's lines shows.
  void record(std::string call) {
    ORV_DEBUG(kScriptTarget, "{}", call);
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Opens a latch when the last holder of the steps' state is gone.
struct EndSignal {
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  ~EndSignal() {
    if (ended) ended->set_value();
  }
  EndSignal() = default;
  EndSignal(EndSignal&& o) noexcept : ended(std::move(o.ended)) {}
  EndSignal& operator=(EndSignal&&) = delete;
};

struct StepState {
  std::shared_ptr<Script> script;
  EndSignal end;
};

// The update step: appends the chunk to the pending buffer under its write lock.
asio::awaitable<Item> scripted_update(std::shared_ptr<StepState> state, size_t n, StreamBytes chunk) {
  auto& script = *state->script;
  script.record("u" + std::to_string(n));
  if (n == script.gate_chunk) {
    script.gated.set();
    co_await script.gate.async_wait(asio::use_awaitable);
  }
  if (n == script.refuse_chunk) co_return std::unexpected(TestError(TestError::Kind::Refused, {n}));
  auto pending = script.pending;
  auto w = co_await lock_for_write(std::move(pending));
  w->insert(w->end(), chunk.begin(), chunk.end());
  const size_t length = w->size();
  w.unlock();
  co_return "u" + std::to_string(n) + ":" + std::to_string(length);
}

// The final step: moves the pending bytes out (holding the lock across its gate with hold_lock).
asio::awaitable<Item> scripted_final(std::shared_ptr<StepState> state) {
  auto& script = *state->script;
  script.record("final");
  auto pending = script.pending;
  auto w = co_await lock_for_write(std::move(pending));
  if (script.gate_final) {
    if (!script.hold_lock) w.unlock();
    script.gated.set();
    co_await script.gate.async_wait(asio::use_awaitable);
  }
  size_t length = 0;
  if (script.hold_lock || !script.gate_final) {
    length = w->size();
    w->clear();
    w.unlock();
  }
  co_return "final:" + std::to_string(length);
}

// The update at once (the immediate step of a driven stream): as scripted_update, unless its chunk
// is gated or the pending buffer's lock is taken, when it declines and leaves the chunk to the
// update step.
std::optional<Item> scripted_update_now(StepState& state, size_t n, StreamBytes& chunk) {
  auto& script = *state.script;
  if (n == script.gate_chunk) return std::nullopt;
  auto w = PendingBuffer::try_write(script.pending);
  if (!w) return std::nullopt;
  script.record("u" + std::to_string(n));
  if (n == script.refuse_chunk) return Item(std::unexpected(TestError(TestError::Kind::Refused, {n})));
  (*w)->insert((*w)->end(), chunk.begin(), chunk.end());
  return "u" + std::to_string(n) + ":" + std::to_string((*w)->size());
}

// How an operation serves its streams: a loop task over channels, or a driver whose steps the
// stream's calls run (with or without the immediate step).
enum class Form { Channels, Driven, DrivenAnsweringAtOnce };
std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  switch (info.param) {
    case Form::Channels: return "Channels";
    case Form::Driven: return "Driven";
    case Form::DrivenAnsweringAtOnce: return "DrivenAnsweringAtOnce";
  }
  return "";
}

// Starts an operation whose steps follow `script` in the given form; `ended` becomes ready once
// the steps (and what they captured) are released.
Streams start(const asio::any_io_executor& ex, std::shared_ptr<Script> script, std::future<void>& ended,
              Form form = Form::Channels) {
  auto state = std::make_shared<StepState>();
  state->script = script;
  ended = state->end.ended->get_future();
  auto counter = std::make_shared<size_t>(0);
  auto update = [state, counter](StreamBytes chunk) {
    const size_t n = (*counter)++;
    return scripted_update(state, n, std::move(chunk));
  };
  auto final = [state]() { return scripted_final(state); };
  auto calculator = std::make_unique<LengthCalculator>(script->pending);
  if (form == Form::Channels) {
    auto [in_tx, in_rx] = util::async::unbounded_channel<StreamBytes>();
    auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
    set_up_async_loop_task(ex, std::move(in_rx), std::move(out_tx), std::move(update), std::move(final));
    return Streams(std::move(in_tx), std::move(out_rx), std::move(calculator));
  }
  if (form == Form::Driven) {
    return Streams(make_driver<StreamBytes, Item>(ex, std::move(update), std::move(final)), std::move(calculator));
  }
  auto now = [state, counter](StreamBytes& chunk) {
    auto answer = scripted_update_now(*state, *counter, chunk);
    if (answer) ++*counter;
    return answer;
  };
  return Streams(make_driver<StreamBytes, Item>(ex, std::move(update), std::move(final), std::move(now)),
                 std::move(calculator));
}

void wait_ended(std::future<void>& ended) { Pool::wait_or_die(ended); }

// The answers a caller collects: every item (or "error:<text>"), then "end" for the end.
asio::awaitable<std::vector<std::string>> feed_and_collect(Streams s, size_t chunks) {
  std::vector<std::string> got;
  for (size_t i = 0; i < chunks; ++i) {
    StreamBytes chunk(i + 1, static_cast<uint8_t>(i));
    auto a = co_await s.exchange(std::move(chunk));
    if (!a) {
      got.push_back("closed");
      co_return got;
    }
    got.push_back(*a ? **a : "error:" + a->error().display());
  }
  auto last = co_await s.finish();
  got.push_back(!last ? "closed" : (*last ? **last : "error:" + last->error().display()));
  auto after = co_await s.receive();
  got.push_back(after ? "more" : "end");
  co_return got;
}

// Every answer until the output ends (the answers must be items, not errors).
asio::awaitable<std::vector<std::string>> drain(Streams s) {
  std::vector<std::string> out;
  for (;;) {
    auto a = co_await s.receive();
    if (!a) break;
    out.push_back(**a);
  }
  co_return out;
}

// Every test runs in each form: the driven forms keep the loop task's protocol.
class OperationLoop : public ::testing::TestWithParam<Form> {};

TEST_P(OperationLoop, EachChunkGetsItsAnswerThenTheFinalThenTheEnd) {
  Pool pool(3);
  for (size_t n : {0u, 1u, 5u}) {
    auto script = std::make_shared<Script>();
    std::future<void> ended;
    auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
    auto got = pool.run(feed_and_collect(std::move(s), n));
    std::vector<std::string> want;
    std::vector<std::string> calls;
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      total += i + 1;
      want.push_back("u" + std::to_string(i) + ":" + std::to_string(total));
      calls.push_back("u" + std::to_string(i));
    }
    want.push_back("final:" + std::to_string(total));
    want.push_back("end");
    calls.push_back("final");
    EXPECT_EQ(got, want) << n << " chunks";
    wait_ended(ended);
    EXPECT_EQ(script->seen(), calls);
  }
}

// Items queued before the caller reads anything come out in input order, one per chunk.
TEST_P(OperationLoop, QueuedChunksAreAnsweredInOrder) {
  Pool pool(3);
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
  for (uint8_t i = 0; i < 50; ++i) (void)s.send(StreamBytes(1, i));
  s.close_input();
  auto got = pool.run(drain(std::move(s)));
  ASSERT_EQ(got.size(), 51u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], "u" + std::to_string(i) + ":" + std::to_string(i + 1));
  EXPECT_EQ(got[50], "final:50");
  wait_ended(ended);
}

TEST_P(OperationLoop, AnUpdateErrorIsThatChunksItemAndTheRestStillRun) {
  Pool pool(3);
  auto script = std::make_shared<Script>();
  script->refuse_chunk = 2;
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
  auto got = pool.run(feed_and_collect(std::move(s), 4));
  EXPECT_EQ(got, (std::vector<std::string>{"u0:1", "u1:3", "error:Refused chunk 2", "u3:7", "final:7", "end"}));
  wait_ended(ended);
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"u0", "u1", "u2", "u3", "final"}));
}

// The caller drops the output while chunks wait: the answer in progress cannot be delivered, the
// task warns and ends; the queued chunks are never processed and the final step never runs.
TEST_P(OperationLoop, ReceiverDroppedWithChunksQueuedEndsTheTaskWithoutFinal) {
  Pool pool(3);
  orvelant::testing::LogCapture log(Level::Debug);
  auto script = std::make_shared<Script>();
  script->gate_chunk = 0;
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
  auto [input, output] = std::move(s).streams();
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(input->send(StreamBytes(1, i)));
  pool.run(script->gated.async_wait(asio::use_awaitable));
  { auto gone = std::move(output); }
  script->gate.set();
  wait_ended(ended);
  EXPECT_EQ(script->seen(), std::vector<std::string>{"u0"});
  const auto warnings = log.messages(Level::Warn);
  EXPECT_EQ(warnings, std::vector<std::string>{"UX000: Unable to process update: channel closed"});
  const auto debug = log.messages(Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Message received, going to call update closure"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "No message anymore, going to call final closure"), 0);
  // The task's input end is gone: the caller's next send fails.
  EXPECT_FALSE(input->send(StreamBytes(1, 9)));
}

// The caller drops the whole handle while the task waits for input: the final step runs once and
// its item is discarded with the warning.
TEST_P(OperationLoop, WholeHandleDroppedRunsTheFinalOnceAndDiscardsItsItem) {
  Pool pool(3);
  orvelant::testing::LogCapture log(Level::Debug);
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  {
    auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
    StreamBytes chunk(4, 1);
    auto got = pool.run(s.exchange(std::move(chunk)));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "u0:4");
  }
  wait_ended(ended);
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"u0", "final"}));
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{"UX000: Unable to finalize operation: channel closed"});
  const auto debug = log.messages(Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "No message anymore, going to call final closure"), 1);
  // The final step emptied the buffer.
  auto r = PendingBuffer::try_read(script->pending);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->empty());
}

// Each item's line comes before its step runs, and the end of input's line before the final step,
// also when the update answers in the send.
TEST_P(OperationLoop, EachItemsLineComesBeforeItsStep) {
  Pool pool(3);
  orvelant::testing::LogCapture log(Level::Debug);
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  auto got = pool.run(feed_and_collect(start(pool.ctx().get_executor(), script, ended, GetParam()), 2));
  EXPECT_EQ(got, (std::vector<std::string>{"u0:1", "u1:3", "final:3", "end"}));
  wait_ended(ended);
  EXPECT_EQ(loop_and_step_lines(log), (std::vector<std::string>{"MR", "u0", "MR", "u1", "NM", "final"}));
}

// A length query made after the item of chunk N sees chunk N in the pending buffer.
TEST_P(OperationLoop, ALengthQueryAfterAnItemSeesItsChunk) {
  Pool pool(4);
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
  auto failures = pool.run([](Streams streams) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> bad;
    uint64_t total = 0;
    for (size_t i = 0; i < 200; ++i) {
      const size_t n = i % 7 + 1;
      StreamBytes chunk(n, 0x5A);
      auto a = co_await streams.exchange(std::move(chunk));
      total += n;
      auto len = co_await streams.get_expected_output_length(0, false);
      if (!a || !*a || !len || *len != total) bad.push_back("chunk " + std::to_string(i));
    }
    (void)co_await streams.finish();
    co_return bad;
  }(std::move(s)));
  EXPECT_TRUE(failures.empty()) << failures.front();
  wait_ended(ended);
}

// A final step that holds the write lock delays a length query until it releases it; the query
// then sees what the step left.
TEST_P(OperationLoop, AFinalStepHoldingTheWriteLockDelaysAQuery) {
  Pool pool(3);
  auto script = std::make_shared<Script>();
  script->gate_final = true;
  script->hold_lock = true;
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
  StreamBytes chunk(10, 1);
  auto first = pool.run(s.exchange(std::move(chunk)));
  ASSERT_TRUE(first && *first);
  s.close_input();
  // The final item is asked for at once (a driven stream runs its final step in this receive).
  auto last = asio::co_spawn(pool.strand(), s.receive(), asio::use_future);
  pool.run(script->gated.async_wait(asio::use_awaitable));
  // A query made now waits (bounded: it is given up after 1 ms, which takes nothing from the lock);
  // a second one is left waiting and answers once the step has released the lock.
  EXPECT_FALSE(pool.run(util::async::testing::within_1ms(s.get_expected_output_length(3, true))));
  auto query = asio::co_spawn(pool.strand(), s.get_expected_output_length(3, true), asio::use_future);
  EXPECT_FALSE(PendingBuffer::try_read(script->pending).has_value());
  script->gate.set();
  Pool::wait_or_die(query);
  auto len = query.get();
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 3u);  // the final step emptied the buffer before it released the lock
  Pool::wait_or_die(last);
  auto final_item = last.get();
  ASSERT_TRUE(final_item && *final_item);
  EXPECT_EQ(**final_item, "final:10");
  wait_ended(ended);
}

// The steps and what they captured are released when the task ends, before the caller sees the end.
TEST_P(OperationLoop, TheEndReleasesTheStepsBeforeTheOutputEnds) {
  Pool pool(3);
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, GetParam());
  auto got = pool.run(feed_and_collect(std::move(s), 2));
  ASSERT_EQ(got.back(), "end");
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Forms, OperationLoop,
                         ::testing::Values(Form::Channels, Form::Driven, Form::DrivenAnsweringAtOnce), form_name);

// A driven stream whose immediate step answers gives the answer in the send itself: it is there
// before anything runs on an executor (this context never runs), and so are the later ones.
TEST(DrivenStream, AnUpdateThatOnlyKeepsItsDataIsAnsweredInTheSend) {
  asio::io_context never_run;
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  auto s = start(never_run.get_executor(), script, ended, Form::DrivenAnsweringAtOnce);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.send(StreamBytes(2, 7)));
    auto answer = s.try_receive();
    ASSERT_TRUE(answer && *answer) << i;
    EXPECT_EQ(**answer, "u" + std::to_string(i) + ":" + std::to_string(2 * (i + 1)));
    EXPECT_FALSE(s.try_receive());
  }
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"u0", "u1", "u2"}));
}

// While the pending buffer is locked (a length query reads it) the immediate step declines: the
// chunk waits for its update step, which the next receive runs, in order with the chunks after it.
TEST(DrivenStream, AnUpdateThatCannotAnswerAtOnceWaitsForTheReceive) {
  Pool pool(2);
  auto script = std::make_shared<Script>();
  std::future<void> ended;
  auto s = start(pool.ctx().get_executor(), script, ended, Form::DrivenAnsweringAtOnce);
  {
    auto reading = PendingBuffer::try_read(script->pending);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(s.send(StreamBytes(1, 1)));
    EXPECT_FALSE(s.try_receive());
    ASSERT_TRUE(s.send(StreamBytes(2, 2)));  // queued behind the first, not answered at once
    EXPECT_FALSE(s.try_receive());
  }
  EXPECT_TRUE(script->seen().empty());
  s.close_input();
  auto got = pool.run(drain(std::move(s)));
  EXPECT_EQ(got, (std::vector<std::string>{"u0:1", "u1:3", "final:3"}));
  wait_ended(ended);
}

// An item whose immediate step could not answer is taken once: its line is not written again when
// its update step runs, whether the stream's receive runs it or a loop task it was handed to.
TEST(DrivenStream, AnItemLeftForItsUpdateStepIsTakenOnce) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped);
    Pool pool(2);
    orvelant::testing::LogCapture log(Level::Debug);
    auto script = std::make_shared<Script>();
    std::future<void> ended;
    std::optional<Streams> s(start(pool.ctx().get_executor(), script, ended, Form::DrivenAnsweringAtOnce));
    {
      auto reading = PendingBuffer::try_read(script->pending);
      ASSERT_TRUE(reading);
      ASSERT_TRUE(s->send(StreamBytes(1, 1)));
      ASSERT_TRUE(s->send(StreamBytes(2, 2)));
      if (dropped) s.reset();  // handed to a loop task, which waits for the lock
    }
    if (dropped) {
      wait_ended(ended);
      EXPECT_EQ(loop_and_step_lines(log), (std::vector<std::string>{"MR", "u0"}));
      continue;
    }
    s->close_input();
    auto got = pool.run(drain(std::move(*s)));
    EXPECT_EQ(got, (std::vector<std::string>{"u0:1", "u1:3", "final:3"}));
    EXPECT_EQ(loop_and_step_lines(log), (std::vector<std::string>{"MR", "u0", "MR", "u1", "NM", "final"}));
  }
}

}  // namespace
}  // namespace orvelant::ops::engine
