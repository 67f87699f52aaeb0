// Task helpers: join_all, abort-on-drop tasks, the once-only shared computation.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/async/notifier.h"
#include "orvelant/util/async/sharable_maybe_done.h"
#include "orvelant/util/async/task_tracker.h"

namespace orvelant::util::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Pool;

asio::awaitable<int> after(std::chrono::milliseconds d, int v) {
  co_await testing::sleep_for(d);
  co_return v;
}

asio::awaitable<int> fail_after(std::chrono::milliseconds d, std::string what) {
  co_await testing::sleep_for(d);
  throw std::runtime_error(what);
}

TEST(JoinAll, OutputsInInputOrder) {
  Pool pool(4);
  auto out = pool.run([]() -> asio::awaitable<std::vector<int>> {
    std::vector<asio::awaitable<int>> v;
    v.push_back(after(30ms, 1));
    v.push_back(after(1ms, 2));
    v.push_back(after(10ms, 3));
    co_return co_await join_all(std::move(v));
  }());
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  auto empty = pool.run(join_all(std::vector<asio::awaitable<int>>{}));
  EXPECT_TRUE(empty.empty());
}

TEST(JoinAll, RunsEveryChildAndRethrowsTheFirstFailure) {
  Pool pool(4);
  std::atomic<int> finished{0};
  auto counted = [&finished](std::chrono::milliseconds d) -> asio::awaitable<void> {
    co_await testing::sleep_for(d);
    ++finished;
  };
  std::vector<asio::awaitable<void>> v;
  v.push_back(counted(20ms));
  v.push_back([]() -> asio::awaitable<void> {
    co_await testing::sleep_for(1ms);
    throw std::runtime_error("second");
  }());
  v.push_back(counted(5ms));
  EXPECT_THROW(pool.run(join_all(std::move(v))), std::runtime_error);
  EXPECT_EQ(finished.load(), 2);

  // The first failure in vector order wins, whichever failed first in time. (The message is
  // read on the pool: an exception's text shared across threads through std::future is beyond
  // what ThreadSanitizer can follow in the uninstrumented C++ runtime.)
  auto what = pool.run([]() -> asio::awaitable<std::string> {
    std::vector<asio::awaitable<int>> w;
    w.push_back(fail_after(10ms, "first"));
    w.push_back(fail_after(1ms, "second"));
    try {
      co_await join_all(std::move(w));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(what, "first");
}

TEST(JoinAll, CancellationReachesEveryChild) {
  Pool pool(4);
  auto ended = std::make_shared<std::atomic<int>>(0);
  struct Ends {
    std::shared_ptr<std::atomic<int>> n;
    ~Ends() { ++*n; }
  };
  auto sleeper = [](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
    Ends e{std::move(n)};
    co_await testing::sleep_for(1h);
  };
  bool timed_out = pool.run([](auto make, std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<bool> {
    std::vector<asio::awaitable<void>> v;
    for (int i = 0; i < 3; ++i) v.push_back(make(n));
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (join_all(std::move(v)) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1 && n->load() == 3;
  }(sleeper, ended));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(ended->load(), 3);
}

// A single child is awaited in place: its output, its exception and the joiner's cancellation
// are those of a child run beside others.
TEST(JoinAll, OneChildAwaitedInPlace) {
  Pool pool(2);
  auto one = pool.run([]() -> asio::awaitable<std::vector<int>> {
    std::vector<asio::awaitable<int>> v;
    v.push_back(after(1ms, 7));
    co_return co_await join_all(std::move(v));
  }());
  EXPECT_EQ(one, (std::vector<int>{7}));
  std::vector<asio::awaitable<int>> failing;
  failing.push_back(fail_after(1ms, "only"));
  EXPECT_THROW(pool.run(join_all(std::move(failing))), std::runtime_error);

  auto ended = std::make_shared<std::atomic<int>>(0);
  struct Ends {
    std::shared_ptr<std::atomic<int>> n;
    ~Ends() { ++*n; }
  };
  bool cancelled = pool.run([](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<bool> {
    std::vector<asio::awaitable<void>> v;
    v.push_back([](std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
      Ends e{std::move(count)};
      co_await testing::sleep_for(1h);
    }(n));
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (join_all(std::move(v)) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1 && n->load() == 1;
  }(ended));
  EXPECT_TRUE(cancelled);
}

struct SetOnDestroy {
  explicit SetOnDestroy(std::shared_ptr<std::promise<void>> q) : p(std::move(q)) {}
  SetOnDestroy(SetOnDestroy&&) noexcept = default;
  SetOnDestroy& operator=(SetOnDestroy&&) = delete;
  std::shared_ptr<std::promise<void>> p;
  ~SetOnDestroy() {
    if (p) p->set_value();
  }
};

asio::awaitable<void> sleep_an_hour(SetOnDestroy s, std::shared_ptr<std::atomic<bool>> woke) {
  co_await testing::sleep_for(1h);
  *woke = true;
  (void)s;
}

TEST(AbortOnDrop, DroppingTheHandleDestroysASleepingTaskAtOnce) {
  Pool pool(2);
  orvelant::testing::LogCapture logs;
  auto destroyed = std::make_shared<std::promise<void>>();
  auto f = destroyed->get_future();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  {
    auto h = create_abort_on_drop_future(pool.ctx().get_executor(),
                                         sleep_an_hour(SetOnDestroy{destroyed}, woke));
    EXPECT_FALSE(h.finished());
  }
  Pool::wait_or_die(f);  // within the test bound, not after an hour
  EXPECT_FALSE(*woke);
  size_t aborting = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "Aborting future on drop") {
      ++aborting;
      EXPECT_EQ(r.level, util::log::Level::Debug);
      EXPECT_EQ(r.target, "orvelant_utils::future_extensions");
    }
  }
  EXPECT_EQ(aborting, 1u);
}

TEST(AbortOnDrop, AFinishedTaskIsNotAffected) {
  Pool pool(2);
  auto ran = std::make_shared<std::promise<int>>();
  auto f = ran->get_future();
  auto h = create_abort_on_drop_future(pool.ctx().get_executor(),
                                       [](std::shared_ptr<std::promise<int>> p) -> asio::awaitable<void> {
                                         p->set_value(5);
                                         co_return;
                                       }(ran));
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), 5);
  for (int i = 0; i < 100000 && !h.finished(); ++i) std::this_thread::yield();
  EXPECT_TRUE(h.finished());
}

asio::awaitable<void> report_executor(std::shared_ptr<std::promise<asio::any_io_executor>> seen, SetOnDestroy s,
                                      std::shared_ptr<std::atomic<bool>> woke) {
  seen->set_value(co_await asio::this_coro::executor);
  co_await testing::sleep_for(1h);
  *woke = true;
  (void)s;
}

// A task started on an own_strand runs on that strand itself (no strand of its own in front of
// it); one started on a plain executor gets a new strand. Either way dropping the handle ends it.
TEST(AbortOnDrop, RunsOnAGivenOwnStrandItselfAndOnANewStrandOtherwise) {
  Pool pool(2);
  const asio::any_io_executor plain = pool.ctx().get_executor();
  const asio::any_io_executor own = own_strand(plain);
  for (const bool on_own : {true, false}) {
    SCOPED_TRACE(on_own ? "own strand" : "plain executor");
    auto seen = std::make_shared<std::promise<asio::any_io_executor>>();
    auto executor = seen->get_future();
    auto destroyed = std::make_shared<std::promise<void>>();
    auto gone = destroyed->get_future();
    auto woke = std::make_shared<std::atomic<bool>>(false);
    {
      auto h = create_abort_on_drop_future(on_own ? own : plain,
                                           report_executor(seen, SetOnDestroy{destroyed}, woke));
      Pool::wait_or_die(executor);
      const asio::any_io_executor ex = executor.get();
      if (on_own) {
        EXPECT_TRUE(ex == own);
      } else {
        EXPECT_FALSE(ex == plain);
        EXPECT_FALSE(ex == own);
        EXPECT_TRUE(ex.target_type() == typeid(asio::strand<asio::any_io_executor>));  // a new strand over it
      }
    }
    Pool::wait_or_die(gone);  // within the test bound, not after an hour
    EXPECT_FALSE(*woke);
  }
}

// The object that holds the handle owns the task's lifetime; the task refers to it weakly, so
// dropping the last owner cancels the task (a strong reference would keep both alive for ever).
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> start(asio::any_io_executor ex, std::shared_ptr<std::promise<void>> gone) {
    auto t = std::make_shared<Ticker>();
    t->task_ = create_abort_on_drop_future(ex, loop(t->weak_from_this(), SetOnDestroy{std::move(gone)}));
    return t;
  }
  std::atomic<int> ticks{0};
  Notifier ticked;

 private:
  static asio::awaitable<void> loop(std::weak_ptr<Ticker> self, SetOnDestroy on_end) {
    for (;;) {
      co_await testing::sleep_for(1ms);
      auto s = self.lock();
      if (!s) co_return;
      ++s->ticks;
      s->ticked.notify_one();
    }
    (void)on_end;
  }
  AbortOnDropHandle task_;
};

TEST(AbortOnDrop, HolderDroppedEndsItsTask) {
  Pool pool(2);
  auto gone = std::make_shared<std::promise<void>>();
  auto f = gone->get_future();
  auto t = Ticker::start(pool.ctx().get_executor(), gone);
  pool.run([](Ticker& ticker) -> asio::awaitable<void> {
    while (ticker.ticks.load() < 3) co_await ticker.ticked.async_wait(asio::use_awaitable);
  }(*t));
  t.reset();
  Pool::wait_or_die(f);
}

// The owner waits until every counted task has ended: aborted ones, ones that finish by
// themselves, and a task counted through its completion handler; two owners wait at once.
// A lane of its own: work on own_strand(ex) runs on ex's I/O context even while ex's own lane is
// held up, and never two pieces at once.
TEST(OwnStrand, RunsBesideTheExecutorItCameFromAndOneAtATime) {
  Pool pool(3);
  auto lane = pool.strand();
  auto own = own_strand(lane);
  EXPECT_EQ(&asio::query(own, asio::execution::context), static_cast<asio::execution_context*>(&pool.ctx()));
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(lane, [released] { released.wait(); });  // holds `lane` until the end of the test
  constexpr int kPieces = 200;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<int>>(kPieces);
  auto all_ran = std::make_shared<std::promise<void>>();
  auto done = all_ran->get_future();
  for (int i = 0; i < kPieces; ++i) {
    asio::post(own, [=] {
      if (inside->fetch_add(1) != 0) overlapped->store(true);
      inside->fetch_sub(1);
      if (left->fetch_sub(1) == 1) all_ran->set_value();
    });
  }
  Pool::wait_or_die(done);  // within the bound although `lane` is still held
  release.set_value();
  EXPECT_FALSE(*overlapped);
}

TEST(TaskTracker, WaitIdleReturnsOnceEveryCountedTaskIsGone) {
  Pool pool(2);
  TaskTracker tasks;
  pool.run(tasks.wait_idle());  // nothing counted: at once
  auto destroyed = std::make_shared<std::promise<void>>();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  auto sleeper = tasks.spawn(pool.ctx().get_executor(), sleep_an_hour(SetOnDestroy{destroyed}, woke));
  auto quick = tasks.spawn(pool.ctx().get_executor(), testing::sleep_for(300ms));
  asio::co_spawn(pool.strand(), testing::sleep_for(400ms), [t = tasks.track()](std::exception_ptr) {});
  EXPECT_EQ(tasks.running(), 3u);
  auto waiters = pool.run([](TaskTracker t) -> asio::awaitable<bool> {
    // A wait must still be pending while the sleeper runs.
    co_return (co_await (t.wait_idle() || testing::sleep_for(200ms))).index() == 0;
  }(tasks));
  EXPECT_FALSE(waiters) << "returned while a task was still counted";
  auto first = asio::co_spawn(pool.strand(), tasks.wait_idle(), asio::use_future);
  auto second = asio::co_spawn(pool.strand(), tasks.wait_idle(), asio::use_future);
  { auto drop = std::move(sleeper); }
  Pool::wait_or_die(first);
  Pool::wait_or_die(second);
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_FALSE(*woke);
  EXPECT_EQ(destroyed->get_future().wait_for(0s), std::future_status::ready);
}

// wait_started waits for the tasks counted before it, not for those counted meanwhile.
TEST(TaskTracker, WaitStartedEndsWithTheTasksCountedBeforeIt) {
  Pool pool(2);
  TaskTracker tasks;
  pool.run(tasks.wait_started());  // nothing counted: at once
  auto before_a = std::make_unique<TaskTracker::Token>(tasks.track());
  auto before_b = std::make_unique<TaskTracker::Token>(tasks.track());
  const auto on_strand = [&](auto f) {
    asio::co_spawn(pool.strand(), std::move(f), asio::use_future).get();
  };
  auto first = asio::co_spawn(pool.strand(), tasks.wait_started(), asio::use_future);
  on_strand([]() -> asio::awaitable<void> { co_return; });  // the wait has begun (strand order)
  auto after = std::make_unique<TaskTracker::Token>(tasks.track());
  auto idle = asio::co_spawn(pool.strand(), tasks.wait_idle(), asio::use_future);
  before_a.reset();
  EXPECT_NE(first.wait_for(0s), std::future_status::ready) << "returned while a task counted before it ran";
  before_b.reset();
  Pool::wait_or_die(first);  // `after` is still counted
  EXPECT_NE(idle.wait_for(0s), std::future_status::ready);
  auto second = asio::co_spawn(pool.strand(), tasks.wait_started(), asio::use_future);
  on_strand([]() -> asio::awaitable<void> { co_return; });
  auto later = std::make_unique<TaskTracker::Token>(tasks.track());
  after.reset();
  Pool::wait_or_die(second);
  later.reset();
  Pool::wait_or_die(idle);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(SharableMaybeDone, TwoCallersOneRunOneOutput) {
  Pool pool(4);
  auto runs = std::make_shared<std::atomic<int>>(0);
  SharableMaybeDone<int> once([](std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<int> {
    ++*count;
    co_await testing::sleep_for(5ms);
    co_return 17;
  }(runs));
  auto a = asio::co_spawn(pool.strand(), once.try_get_output(), asio::use_future);
  auto b = asio::co_spawn(pool.strand(), once.try_get_output(), asio::use_future);
  Pool::wait_or_die(a);
  Pool::wait_or_die(b);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(runs->load(), 1);
  EXPECT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ(ra.value_or(0) + rb.value_or(0), 17);
  EXPECT_EQ(pool.run(once.try_get_output()), std::nullopt);
}

TEST(SharableMaybeDone, AbandonedFirstCallerLeavesNoOutput) {
  Pool pool(2);
  auto destroyed = std::make_shared<std::promise<void>>();
  auto f = destroyed->get_future();
  SharableMaybeDone<int> once([](SetOnDestroy) -> asio::awaitable<int> {
    co_await testing::sleep_for(1h);
    co_return 1;
  }(SetOnDestroy{destroyed}));
  bool timed_out = pool.run([](SharableMaybeDone<int>& shared) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    auto r = co_await (shared.try_get_output() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(once));
  EXPECT_TRUE(timed_out);
  Pool::wait_or_die(f);
  EXPECT_EQ(pool.run(once.try_get_output()), std::nullopt);
}

}  // namespace
}  // namespace orvelant::util::async
