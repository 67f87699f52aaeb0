// The latch (one-way wake-all event) and the watch channel (latest value, many readers).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "orvelant/util/async/latch.h"
#include "orvelant/util/async/watch.h"

namespace orvelant::util::async {
namespace {

using testing::Pool;
using testing::within_1ms;

asio::awaitable<void> wait_latch(Latch& l) { co_await l.async_wait(asio::use_awaitable); }

// Every waiter wakes from one set(), from a plain thread; later waits return at once.
TEST(Latch, SetWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Pool pool(4);
  Latch latch;
  constexpr int kWaiters = 64;
  std::atomic<int> entered{0}, woken{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(asio::co_spawn(
        pool.strand(),
        [](Latch& l, std::atomic<int>& in, std::atomic<int>& out) -> asio::awaitable<void> {
          in.fetch_add(1);
          co_await l.async_wait(asio::use_awaitable);
          out.fetch_add(1);
        }(latch, entered, woken),
        asio::use_future));
  }
  while (entered.load() < kWaiters) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0);
  EXPECT_FALSE(latch.is_set());
  std::thread setter([&] { latch.set(); });
  setter.join();
  for (auto& w : waiters) Pool::wait_or_die(w);
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(latch.is_set());
  latch.set();  // again: nothing
  EXPECT_TRUE(pool.run(within_1ms(wait_latch(latch))));
}

TEST(Latch, CancelledWaitLeavesItClosedAndDestroyingItAborts) {
  Pool pool(2);
  Latch latch;
  EXPECT_FALSE(pool.run(within_1ms(wait_latch(latch))));
  EXPECT_FALSE(latch.is_set());
  latch.set();
  EXPECT_TRUE(pool.run(within_1ms(wait_latch(latch))));

  std::promise<std::error_code> done;
  {
    Latch doomed;
    doomed.async_wait([&](std::error_code ec) { done.set_value(ec); });
  }
  auto f = done.get_future();
  Pool::wait_or_die(f);
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
}

using Ids = std::vector<uint32_t>;

asio::awaitable<std::optional<Ids>> changed(WatchReceiver<Ids>& rx) {
  co_return co_await rx.async_changed(asio::use_awaitable);
}

// The initial value counts as seen; a reader gets the latest value once, copies start where
// their source stands, and a wait cut short reads nothing.
TEST(Watch, ReadersGetTheLatestValueOnce) {
  Pool pool(2);
  auto [tx, rx] = watch<Ids>({});
  EXPECT_EQ(rx.borrow(), Ids{});
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(pool.run(within_1ms(changed(rx))));
  ASSERT_TRUE(tx.send({1}));
  ASSERT_TRUE(tx.send({1, 2}));  // only the latest is kept
  auto copy = rx;                // has not read {1, 2} either
  EXPECT_EQ(pool.run(changed(rx)), (std::optional<Ids>{Ids{1, 2}}));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(pool.run(within_1ms(changed(rx))));
  auto late = rx;  // starts having read {1, 2}
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(pool.run(changed(copy)), (std::optional<Ids>{Ids{1, 2}}));

  // A reader waiting on another thread gets the next value.
  auto waiting = asio::co_spawn(pool.strand(), changed(late), asio::use_future);
  ASSERT_TRUE(tx.send({3}));
  Pool::wait_or_die(waiting);
  EXPECT_EQ(waiting.get(), (std::optional<Ids>{Ids{3}}));
}

// A sender dropped without publishing ends every reader, waiting or not, with "closed"; one that
// published first lets each reader take that value before "closed".
TEST(Watch, DroppedSenderEndsItsReadersWithClosed) {
  Pool pool(4);
  {
    auto [tx, rx] = watch<Ids>({});
    std::vector<WatchReceiver<Ids>> readers(8, rx);
    std::vector<std::future<std::optional<Ids>>> waits;
    for (auto& r : readers) waits.push_back(asio::co_spawn(pool.strand(), changed(r), asio::use_future));
    { auto gone = std::move(tx); }
    for (auto& w : waits) {
      Pool::wait_or_die(w);
      EXPECT_EQ(w.get(), std::nullopt);
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(pool.run(changed(rx)), std::nullopt);  // a wait after the end returns at once
  }
  {
    auto [tx, rx] = watch<Ids>({});
    ASSERT_TRUE(tx.send({4, 5}));
    { auto gone = std::move(tx); }
    EXPECT_EQ(pool.run(changed(rx)), (std::optional<Ids>{Ids{4, 5}}));
    EXPECT_EQ(pool.run(changed(rx)), std::nullopt);
  }
  {
    auto [tx, rx] = watch<Ids>({});
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send({6}));  // nobody reads: nothing kept
  }
}

}  // namespace
}  // namespace orvelant::util::async
