// The shared future: one run, every clone served with a copy of its output.
#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>

#include <atomic>
#include <expected>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "orvelant/util/async/latch.h"
#include "orvelant/util/async/shared_future.h"

namespace orvelant::util::async {
namespace {

using testing::Pool;
using testing::within_1ms;

using Result = std::expected<std::vector<int>, std::string>;

// A computation that counts its runs and ends only once `gate` opens.
asio::awaitable<Result> gated(std::shared_ptr<Latch> gate, std::shared_ptr<std::atomic<int>> runs,
                              Result out) {
  runs->fetch_add(1);
  co_await gate->async_wait(asio::use_awaitable);
  co_return out;
}

asio::awaitable<Result> await_clone(SharedFuture<Result> f) { co_return co_await f.get(); }

struct Fixture {
  std::shared_ptr<Latch> gate = std::make_shared<Latch>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  SharedFuture<Result> make(Result out) const { return SharedFuture<Result>(gated(gate, runs, std::move(out))); }
};

// 16 clones awaited at once from several threads (a value and an error alike): one run, and every
// clone gets the same output; a clone awaited again afterwards gets it at once.
TEST(SharedFuture, EveryCloneOfOneRunGetsTheOutputErrorsIncluded) {
  Pool pool(4);
  const Result cases[] = {Result{std::vector<int>{1, 2, 3}}, Result{std::unexpect, "probe refused"}};
  for (const Result& want : cases) {
    Fixture fx;
    SharedFuture<Result> future = fx.make(want);
    EXPECT_FALSE(future.started());
    constexpr int kClones = 16;
    std::vector<std::future<Result>> waiters;
    for (int i = 0; i < kClones; ++i) {
      SharedFuture<Result> clone = future;
      waiters.push_back(asio::co_spawn(pool.strand(), await_clone(std::move(clone)), asio::use_future));
    }
    while (fx.runs->load() == 0) std::this_thread::yield();
    EXPECT_TRUE(future.started());
    EXPECT_FALSE(future.ready());
    fx.gate->set();
    for (auto& w : waiters) {
      Pool::wait_or_die(w);
      EXPECT_EQ(w.get(), want);
    }
    EXPECT_EQ(fx.runs->load(), 1);
    EXPECT_TRUE(future.ready());
    EXPECT_EQ(pool.run(await_clone(future)), want);
    EXPECT_EQ(fx.runs->load(), 1);
  }
}

// Nothing runs until a clone is started or awaited; start() runs it as a detached task that
// finishes with no waiter at all, and even after every clone is gone.
TEST(SharedFuture, RunsLazilyOrFromStartAndEndsWithoutWaiters) {
  Pool pool(2);
  Fixture fx;
  {
    SharedFuture<Result> future = fx.make(Result{std::vector<int>{7}});
    EXPECT_FALSE(pool.run(within_1ms(fx.gate->async_wait(asio::use_awaitable))));
    EXPECT_EQ(fx.runs->load(), 0);
    future.start(pool.strand());
    future.start(pool.strand());  // again: nothing
    while (fx.runs->load() == 0) std::this_thread::yield();
  }
  // Every clone is gone; the run still ends once the gate opens (its frame owns what it needs).
  Latch ended;
  auto gate = fx.gate;
  asio::co_spawn(pool.strand(),
                 [](std::shared_ptr<Latch> g, Latch& e) -> asio::awaitable<void> {
                   co_await g->async_wait(asio::use_awaitable);
                   e.set();
                 }(gate, ended),
                 asio::detached);
  fx.gate->set();
  EXPECT_TRUE(pool.run([](Latch& e) -> asio::awaitable<bool> {
    co_await e.async_wait(asio::use_awaitable);
    co_return true;
  }(ended)));
  EXPECT_EQ(fx.runs->load(), 1);

  // Started from a detached task and awaited after its end: the output is there at once.
  Fixture fx2;
  fx2.gate->set();
  SharedFuture<Result> early = fx2.make(Result{std::unexpect, "late"});
  early.start(pool.strand());
  EXPECT_EQ(pool.run(await_clone(early)), (Result{std::unexpect, "late"}));
  EXPECT_EQ(fx2.runs->load(), 1);
}

// start() runs the computation on the I/O context of the executor it is given, not through that
// executor: a strand whose turn is taken (as a blocked Java thread's wait is, until its caller is
// back in it) does not hold the run back.
TEST(SharedFuture, StartRunsOnTheExecutorsContextNotBehindIt) {
  Pool pool(2);
  Fixture fx;
  fx.gate->set();
  SharedFuture<Result> future = fx.make(Result{std::vector<int>{5}});
  auto strand = pool.strand();
  std::promise<bool> held;  // the strand's turn, taken until the run has begun (or the wait is up)
  asio::post(strand, [&fx, &held] {
    const auto give_up = std::chrono::steady_clock::now() + testing::kTestWait;
    while (fx.runs->load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    held.set_value(fx.runs->load() > 0);
  });
  future.start(strand);
  auto began = held.get_future();
  Pool::wait_or_die(began);
  EXPECT_TRUE(began.get());
  EXPECT_EQ(pool.run(await_clone(future)), (Result{std::vector<int>{5}}));
}

// A waiter cancelled while the run is under way gets operation_aborted; the run is not
// cancelled, the other waiters and a later waiter get its output.
TEST(SharedFuture, CancelledWaiterLeavesTheRunAndTheOtherWaitersServed) {
  Pool pool(4);
  Fixture fx;
  const Result want{std::vector<int>{4, 2}};
  SharedFuture<Result> future = fx.make(want);

  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> cancelled_done;
  auto strand = pool.strand();
  asio::post(strand, [&] {
    asio::co_spawn(strand, await_clone(future),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result) {
                     cancelled_done.set_value(e);
                   }));
  });
  std::vector<std::future<Result>> others;
  for (int i = 0; i < 3; ++i) others.push_back(asio::co_spawn(pool.strand(), await_clone(future), asio::use_future));
  while (fx.runs->load() == 0) std::this_thread::yield();

  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto c = cancelled_done.get_future();
  Pool::wait_or_die(c);
  std::exception_ptr e = c.get();
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(future.ready());

  fx.gate->set();
  for (auto& o : others) {
    Pool::wait_or_die(o);
    EXPECT_EQ(o.get(), want);
  }
  EXPECT_EQ(pool.run(await_clone(future)), want);
  EXPECT_EQ(fx.runs->load(), 1);
}

// A waiter on the run's own strand goes on as soon as the run ends: before what the run handed to
// that strand in its last step, not after it. A waiter on another strand gets the output too.
TEST(SharedFuture, AWaiterOnTheRunsOwnStrandGoesOnAtTheRunsEnd) {
  Pool pool(2);
  auto strand = pool.strand();
  auto gate = std::make_shared<Latch>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> order;  // touched on `strand` only
  SharedFuture<int> future([](std::shared_ptr<Latch> g, std::shared_ptr<std::atomic<bool>> s,
                              std::vector<std::string>& o) -> asio::awaitable<int> {
    s->store(true);
    co_await g->async_wait(asio::use_awaitable);
    asio::post(co_await asio::this_coro::executor, [&o] { o.push_back("handed over by the run"); });
    co_return 5;
  }(gate, started, order));
  auto own = asio::co_spawn(strand,
                            [](SharedFuture<int> f, std::vector<std::string>& o) -> asio::awaitable<int> {
                              const int v = co_await f.get();
                              o.push_back("waiter");
                              co_return v;
                            }(future, order),
                            asio::use_future);
  while (!started->load()) std::this_thread::yield();
  auto other = asio::co_spawn(pool.strand(), [](SharedFuture<int> f) -> asio::awaitable<int> {
    co_return co_await f.get();
  }(future), asio::use_future);
  gate->set();
  Pool::wait_or_die(own);
  Pool::wait_or_die(other);
  EXPECT_EQ(own.get(), 5);
  EXPECT_EQ(other.get(), 5);
  auto drained = asio::post(strand, asio::use_future);
  Pool::wait_or_die(drained);
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "handed over by the run"}));
}

asio::awaitable<int> throwing() {
  throw std::runtime_error("computation failed");
  co_return 0;
}

asio::awaitable<std::string> await_throwing(SharedFuture<int> f) {
  try {
    co_await f.get();
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

// An exception that escapes the computation reaches every waiter.
TEST(SharedFuture, EscapedExceptionReachesEveryWaiter) {
  Pool pool(2);
  SharedFuture<int> future(throwing());
  EXPECT_EQ(pool.run(await_throwing(future)), "computation failed");
  EXPECT_EQ(pool.run(await_throwing(future)), "computation failed");
}

}  // namespace
}  // namespace orvelant::util::async
