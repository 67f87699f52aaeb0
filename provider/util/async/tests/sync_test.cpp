// Notifier, async mutex and read-write lock, and the writer-preferring synchronous lock.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/async/notifier.h"
#include "orvelant/util/async/sync_rwlock.h"

namespace orvelant::util::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Pool;
using testing::within_1ms;


// Checks that wake-ups and lock grants are neither lost nor duplicated when waits time out, are
// cancelled or lose the object they wait on. Most tests run short coroutines such as this one on a
// thread pool; wrapped in within_1ms, a run yields true if the wait completed and false if time
// ran out first. Tests that need a known queue order start their operations from one strand and
// use promises to tell the test thread when to go on. Locks are held through guards, so resetting
// or destroying a guard is what lets the next waiter in.
asio::awaitable<void> wait_on(Notifier& n) { co_await n.async_wait(asio::use_awaitable); }

TEST(Notifier, EarlyNotificationIsKeptAndTwoGiveOneWakeUp) {
  Pool pool(2);
  Notifier n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(pool.run(within_1ms(wait_on(n))));   // the kept notification
  EXPECT_FALSE(pool.run(within_1ms(wait_on(n))));  // the second one was not kept apart
  n.notify_one();
  EXPECT_TRUE(pool.run(within_1ms(wait_on(n))));   // the timed-out wait consumed nothing
}

TEST(Notifier, WakesAWaiterFromAPlainThread) {
  Pool pool(2);
  Notifier n;
  // Holds the notifying thread back until the coroutine has started. The notification may still
  // come just before async_wait is reached, which is harmless because an early one is kept.
  std::promise<void> waiting;
  std::thread t([&] {
    waiting.get_future().wait();
    n.notify_one();
  });
  pool.run([](Notifier& notifier, std::promise<void>& w) -> asio::awaitable<void> {
    w.set_value();
    co_await notifier.async_wait(asio::use_awaitable);
  }(n, waiting));
  t.join();
}

TEST(Notifier, WaitCancelledAfterGrantKeepsTheNotification) {
  Pool pool(2);
  Notifier n;
  // The notification is given out first and the wait cancelled after that, so the waiter reports
  // operation_aborted for a grant it never used. That grant has to return to the notifier, which
  // the wait below proves by completing without another notify_one.
  auto ec = testing::cancel_after_grant(
      pool, [&](auto token) { n.async_wait(std::move(token)); }, [&] { n.notify_one(); });
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_TRUE(pool.run(within_1ms(wait_on(n))));
}

TEST(Notifier, DestroyingItAbortsTheWaiter) {
  Pool pool(2);
  std::promise<std::error_code> done;
  {
    // The inner scope destroys the notifier while its wait is pending; the promise lives outside
    // because the handler still uses it afterwards.
    Notifier n;
    n.async_wait([&](std::error_code ec) { done.set_value(ec); });
  }
  auto f = done.get_future();
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
}

asio::awaitable<AsyncMutex::Guard> lock(AsyncMutex& m) { co_return co_await m.async_lock(asio::use_awaitable); }
asio::awaitable<AsyncRwLock::ReadGuard> read(AsyncRwLock& l) { co_return co_await l.async_read(asio::use_awaitable); }
asio::awaitable<AsyncRwLock::WriteGuard> write(AsyncRwLock& l) { co_return co_await l.async_write(asio::use_awaitable); }

TEST(AsyncMutex, TimedOutAcquisitionLeavesTheLockUsable) {
  Pool pool(2);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(pool.run(within_1ms(lock(m))));
  held.reset();
  // The guard won here is gone by the end of the statement, otherwise the try_lock that follows
  // would fail.
  EXPECT_TRUE(pool.run(within_1ms(lock(m))));
  EXPECT_TRUE(m.try_lock());
}

asio::awaitable<void> hammer(AsyncMutex& m, int& counter, std::atomic<int>& inside,
                             std::atomic<bool>& overlap) {
  for (int i = 0; i < 500; ++i) {
    auto g = co_await m.async_lock(asio::use_awaitable);
    // fetch_add returns the previous count, so anything but 0 means another task is inside the
    // locked section at the same moment.
    if (inside.fetch_add(1) != 0) overlap = true;
    ++counter;
    // Suspends while holding the lock in rounds 0, 7, 14 and so on, giving other tasks the chance
    // to run and contend. The lock must stay held across the suspension.
    if (i % 7 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Must come before the guard is destroyed at the end of the loop body; otherwise the next
    // holder could still see a count of 1 and report a false overlap.
    inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, SerialisesTasksOnManyThreads) {
  Pool pool(8);
  AsyncMutex m;
  int counter = 0;  // guarded by m only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(asio::co_spawn(
        pool.strand(),
        hammer(m, counter, inside, overlap), asio::use_future));
  }
  for (auto& f : tasks) {
    Pool::wait_or_die(f);
    f.get();
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 16 * 500);
}

TEST(AsyncMutex, LockCancelledAfterGrantPassesItOn) {
  Pool pool(2);
  AsyncMutex m;
  // The mutex is free, so async_lock is granted without help and the grant step is empty. The
  // cancelled caller never gets a guard to release, so the lock itself must become free again.
  auto ec = testing::cancel_after_grant(
      pool, [&](auto token) { m.async_lock(std::move(token)); }, [] {},
      asio::cancellation_type::total);
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_TRUE(m.try_lock());
}

// Waiters are served in arrival order however long the queue grows (its taken slots are reused
// and compacted), also with a waiter cancelled in the middle of it.
TEST(AsyncMutex, ServesALongQueueInArrivalOrder) {
  constexpr int kWaiters = 100;
  constexpr int kCancelled = 57;
  Pool pool(2);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto strand = pool.strand();
  std::vector<int> order;  // touched on `strand` only
  asio::cancellation_signal cancel;
  std::promise<void> last;
  std::promise<void> queued;
  // Queuing every waiter from a single strand handler makes the arrival order equal to i. The lock
  // stays held until all of them are queued, so none is served early.
  asio::post(strand, [&, strand] {
    for (int i = 0; i < kWaiters; ++i) {
      // The unnamed guard is destroyed when the handler is done, which hands the lock to the next
      // waiter and keeps the chain going.
      auto record = [&, i](std::error_code ec, AsyncMutex::Guard) {
        if (!ec) order.push_back(i);
        if (i == kWaiters - 1) last.set_value();
      };
      if (i == kCancelled) {
        m.async_lock(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(strand, record)));
      } else {
        m.async_lock(asio::bind_executor(strand, record));
      }
    }
    // Waiter 57 is cancelled with all 100 queued, leaving a gap in the middle. Its handler gets an
    // error and records nothing, so 99 entries are expected.
    cancel.emit(asio::cancellation_type::terminal);
    queued.set_value();
  });
  queued.get_future().wait();
  held.reset();
  auto f = last.get_future();
  Pool::wait_or_die(f);
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) {
    if (i != kCancelled) expected.push_back(i);
  }
  std::promise<std::vector<int>> seen;
  // Reading through the strand avoids a race on the vector. It also runs after the last waiter's
  // handler has ended and dropped its guard, which the final try_lock relies on.
  asio::post(strand, [&] { seen.set_value(order); });
  EXPECT_EQ(seen.get_future().get(), expected);
  EXPECT_TRUE(m.try_lock());
}

TEST(WaitQueue, KeepsOrderThroughReuseCompactionAndErase) {
  detail::WaitQueue<int> q;
  std::vector<int> model;  // the expected contents, front first
  auto check = [&] {
    EXPECT_EQ(q.empty(), model.empty());
    EXPECT_EQ(q.size(), model.size());
    EXPECT_EQ(std::vector<int>(q.begin(), q.end()), model);
  };
  int next = 0;
  // Each round adds 80, pops 50 and erases one, so 29, 58 and then 87 elements remain and later
  // rounds start on a queue in use. In the first round 50 to 79 are left after popping, and the
  // erased element is 60.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 80; ++i) {
      q.push_back(next);
      model.push_back(next++);
    }
    for (int i = 0; i < 50; ++i) {  // past the compaction point
      ASSERT_EQ(q.front(), model.front());
      q.pop_front();
      model.erase(model.begin());
    }
    check();
    // Values come from a running counter and never repeat, so the search by value finds exactly
    // the element at index 10 of the model.
    auto it = std::find(q.begin(), q.end(), model[10]);
    ASSERT_NE(it, q.end());
    q.erase(it);
    model.erase(model.begin() + 10);
    check();
  }
  while (!q.empty()) {
    ASSERT_EQ(q.front(), model.front());
    q.pop_front();
    model.erase(model.begin());
  }
  check();
  q.push_back(7);  // usable again once emptied
  model.push_back(7);
  check();
  q.clear();
  model.clear();
  check();
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Pool pool(2);
  AsyncRwLock l;
  auto r1 = l.try_read();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(pool.run(within_1ms(read(l))));
  EXPECT_TRUE(pool.run(within_1ms(l.acquire_read())));
  EXPECT_FALSE(pool.run(within_1ms(write(l))));
  EXPECT_FALSE(pool.run(within_1ms(l.acquire_write())));
  // With the reader gone, try_write succeeds only if both timed-out writers have left the queue
  // without keeping anything.
  r1.reset();
  auto w = l.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(pool.run(within_1ms(read(l))));
  EXPECT_FALSE(pool.run(within_1ms(l.acquire_read())));
  EXPECT_FALSE(pool.run(within_1ms(write(l))));
  EXPECT_FALSE(pool.run(within_1ms(l.acquire_write())));
  w.reset();
  EXPECT_TRUE(pool.run(within_1ms(write(l))));
  EXPECT_TRUE(pool.run(within_1ms(l.acquire_write())));
  EXPECT_TRUE(l.try_read());
}

// A writer waiting behind a reader holds back readers that come after it, also those that try
// the fast path first; when it times out, they proceed.
TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReadersUntilItGivesUp) {
  Pool pool(4);
  AsyncRwLock l;
  auto r1 = l.try_read();
  ASSERT_TRUE(r1);
  // Queue a writer behind the reader, then see a later reader held back.
  auto strand = pool.strand();
  asio::cancellation_signal writer_sig;
  std::promise<std::error_code> writer_done;
  std::promise<void> queued;
  // The promise is set after async_write returns, so the checks below cannot run before the writer
  // has queued.
  asio::post(strand, [&, strand] {
    l.async_write(asio::bind_cancellation_slot(
        writer_sig.slot(), asio::bind_executor(strand, [&](std::error_code ec, AsyncRwLock::WriteGuard) {
          writer_done.set_value(ec);
        })));
    queued.set_value();
  });
  queued.get_future().wait();
  EXPECT_FALSE(l.try_read());
  EXPECT_FALSE(pool.run(within_1ms(read(l))));
  EXPECT_FALSE(pool.run(within_1ms(l.acquire_read())));  // no fast path past a waiter
  // Emitted on the strand the writer was started on, since a cancellation signal must not be used
  // concurrently with the operation it is connected to.
  asio::post(strand, [&] { writer_sig.emit(asio::cancellation_type::terminal); });
  auto f = writer_done.get_future();
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
  // The first reader still holds its guard, so this read shares the lock with it; only the waiting
  // writer had stood in the way.
  EXPECT_TRUE(pool.run(within_1ms(read(l))));
  r1.reset();
  EXPECT_TRUE(pool.run(within_1ms(write(l))));
}

// One release grants every reader queued behind the writer; they complete in arrival order.
TEST(AsyncRwLock, ReleaseGrantsQueuedReadersInArrivalOrder) {
  constexpr int kReaders = 3;
  Pool pool(2);
  AsyncRwLock l;
  auto w = l.try_write();
  ASSERT_TRUE(w);
  auto strand = pool.strand();
  std::vector<int> order;  // touched on `strand` only
  std::promise<void> last;
  std::promise<void> queued;
  asio::post(strand, [&, strand] {
    for (int i = 0; i < kReaders; ++i) {
      l.async_read(asio::bind_executor(strand, [&, i](std::error_code ec, AsyncRwLock::ReadGuard) {
        if (!ec) order.push_back(i);
        if (i == kReaders - 1) last.set_value();
      }));
    }
    queued.set_value();
  });
  queued.get_future().wait();
  w.reset();
  auto f = last.get_future();
  Pool::wait_or_die(f);
  std::promise<std::vector<int>> seen;
  // As this runs on the strand behind the readers' handlers, their guards are gone too, and
  // try_write can succeed below.
  asio::post(strand, [&] { seen.set_value(order); });
  EXPECT_EQ(seen.get_future().get(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(l.try_write());
}

TEST(AsyncRwLock, DestroyingItAbortsWaiters) {
  Pool pool(2);
  std::promise<std::error_code> done;
  // Declared outside the scope so that it outlives the lock, and held so that the writer has to
  // wait.
  std::optional<AsyncRwLock::ReadGuard> held;
  {
    AsyncRwLock l;
    held = l.try_read();
    l.async_write([&](std::error_code ec, AsyncRwLock::WriteGuard) { done.set_value(ec); });
  }
  auto f = done.get_future();
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
  held.reset();  // a guard may outlive its lock
}

TEST(WriterPreferringRwLock, WaitingWriterBlocksNewReaders) {
  WriterPreferringRwLock l;
  // This shared hold lasts through the whole loop below, so the writer can only wait, however
  // often the loop takes and returns a second one.
  l.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock w(l);
    wrote = true;
  });
  // Once the writer waits, a new reader is refused (bounded: the writer starts quickly).
  bool held_back = false;
  for (int i = 0; i < 50000 && !held_back; ++i) {
    // Success means the writer is not waiting yet, so the extra hold is given back at once and the
    // loop tries again. A refusal can only come from the writer, as this thread holds the lock
    // merely shared.
    if (l.try_lock_shared()) {
      l.unlock_shared();
      std::this_thread::yield();
    } else {
      held_back = true;
    }
  }
  EXPECT_TRUE(held_back);
  EXPECT_FALSE(wrote);
  l.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  std::shared_lock r(l);  // usable again
}

}  // namespace
}  // namespace orvelant::util::async
