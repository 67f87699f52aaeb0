// The per-key registry of availability searches: one search per key handle however many callers
// ask at once, its readers sharing one watch channel.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "async_test_util.h"
#include "orvelant/keys/availability_searches.h"
#include "orvelant/util/async/latch.h"

namespace orvelant::keys {
namespace {

using util::async::testing::Pool;
using Reader = util::async::WatchReceiver<NodeIds>;

// Reads until the channel closes: every value seen, in order.
asio::awaitable<std::vector<NodeIds>> read_all(Reader r) {
  std::vector<NodeIds> seen;
  for (;;) {
    auto v = co_await r.async_changed(asio::use_awaitable);
    if (!v) break;
    seen.push_back(std::move(*v));
  }
  co_return seen;
}

// A search that waits for `go`, publishes `found` and ends.
asio::awaitable<void> search(util::async::WatchSender<NodeIds> tx, std::shared_ptr<util::async::Latch> go,
                             NodeIds found) {
  co_await go->async_wait(asio::use_awaitable);
  (void)tx.send(std::move(found));
}

TEST(AvailabilitySearchesTest, ConcurrentCallersShareOneSearch) {
  Pool pool(4);
  AvailabilitySearches searches;
  auto go = std::make_shared<util::async::Latch>();
  std::atomic<int> started{0};
  auto start = [&](NodeIds found) {
    return [&, found](util::async::WatchSender<NodeIds> tx) {
      started.fetch_add(1);
      asio::co_spawn(pool.strand(), search(std::move(tx), go, found), asio::detached);
    };
  };
  constexpr int kCallers = 64;
  std::vector<std::future<std::vector<NodeIds>>> readers;
  std::vector<std::thread> callers;
  std::mutex mu;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      Reader r = searches.insert_or_join(7, start({0, 2}));
      std::lock_guard lock(mu);
      readers.push_back(asio::co_spawn(pool.strand(), read_all(std::move(r)), asio::use_future));
    });
  }
  for (auto& t : callers) t.join();
  // Another key has a search of its own.
  auto other = searches.insert_or_join(8, start({1}));
  EXPECT_EQ(started.load(), 2);
  go->set();
  for (auto& r : readers) {
    Pool::wait_or_die(r);
    EXPECT_EQ(r.get(), (std::vector<NodeIds>{{0, 2}}));
  }
  EXPECT_EQ(pool.run(read_all(std::move(other))), (std::vector<NodeIds>{{1}}));

  // The entry stays until it is removed: a late caller reads the ended search's result at once.
  auto late = searches.insert_or_join(7, start({9}));
  EXPECT_EQ(pool.run(read_all(late)), (std::vector<NodeIds>{{0, 2}}));
  EXPECT_EQ(started.load(), 2);
  searches.remove(7, late);
  auto again = searches.insert_or_join(7, start({1, 2}));
  EXPECT_EQ(started.load(), 3);
  // A reader of the ended search removes nothing of the newer one.
  searches.remove(7, late);
  auto joined = searches.insert_or_join(7, start({3}));
  EXPECT_EQ(started.load(), 3);
  EXPECT_TRUE(joined.same_channel(again));
  EXPECT_EQ(pool.run(read_all(std::move(again))), (std::vector<NodeIds>{{1, 2}}));
}

// A search that ends without publishing ends every reader with "closed", waiting or not.
TEST(AvailabilitySearchesTest, DroppedUnpublishedSearchEndsItsReaders) {
  Pool pool(4);
  AvailabilitySearches searches;
  auto go = std::make_shared<util::async::Latch>();
  auto first = searches.insert_or_join(5, [&](util::async::WatchSender<NodeIds> tx) {
    asio::co_spawn(
        pool.strand(),
        [](util::async::WatchSender<NodeIds> dropped, std::shared_ptr<util::async::Latch> g) -> asio::awaitable<void> {
          co_await g->async_wait(asio::use_awaitable);
          (void)dropped;  // released unpublished with this frame
        }(std::move(tx), go),
        asio::detached);
  });
  std::vector<std::future<std::vector<NodeIds>>> waits;
  for (int i = 0; i < 8; ++i) {
    auto reader = searches.insert_or_join(5, nullptr);
    waits.push_back(asio::co_spawn(pool.strand(), read_all(std::move(reader)), asio::use_future));
  }
  go->set();
  for (auto& w : waits) {
    Pool::wait_or_die(w);
    EXPECT_TRUE(w.get().empty());
  }
  EXPECT_TRUE(pool.run(read_all(std::move(first))).empty());
}

}  // namespace
}  // namespace orvelant::keys
