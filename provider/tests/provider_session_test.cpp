// Provider session ids and the session list of a provider connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "orvelant/cluster/provider_session.h"
#include "orvelant/util/async/notifier.h"

namespace orvelant::cluster {
namespace {

using util::async::testing::Pool;

class ListRegistry : public SessionRegistry {
 public:
  asio::awaitable<void> remove_provider_session(const VorlinSession& s) override {
    co_await cluster::remove_provider_session(list, s);
  }
  ProviderSessionList list;
};

std::shared_ptr<VorlinSession> make_session(const std::shared_ptr<ListRegistry>& reg,
                                            core::SessionType type, uint64_t id) {
  return std::make_shared<VorlinSession>(
      type, std::make_unique<VorlinSessionInternal>(reg, ProviderSessionId{id}));
}

std::vector<uint64_t> ids(ListRegistry& reg) {
  std::vector<uint64_t> out;
  for (const auto& w : reg.list.sessions) {
    auto s = w.lock();
    out.push_back(s ? s->session_id().inner : 0);
  }
  return out;
}

TEST(ProviderSessionTest, IdsCountFromOnePerGenerator) {
  ProviderSessionIdGenerator gen;
  EXPECT_EQ(gen.debug(), "ProviderSessionIdGenerator { counter: 1 }");
  EXPECT_EQ(gen.next(), ProviderSessionId{1});
  EXPECT_EQ(gen.next().debug(), "ProviderSessionId { inner: 2 }");
  EXPECT_EQ(ProviderSessionIdGenerator().next().display(), "1");

  ProviderSessionIdGenerator shared;
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(shared.next().inner);
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2000u);
}

TEST(ProviderSessionTest, CloseRemovesOnlyItsOwnEntry) {
  Pool pool(2);
  auto reg = std::make_shared<ListRegistry>();
  auto rw1 = make_session(reg, core::SessionType::ReadWrite, 1);
  auto ro1 = make_session(reg, core::SessionType::ReadOnly, 1);  // same id, other type
  auto rw2 = make_session(reg, core::SessionType::ReadWrite, 2);
  auto dropped = make_session(reg, core::SessionType::ReadWrite, 3);
  for (auto& s : {rw1, ro1, dropped, rw2}) pool.run(track_provider_session(reg->list, s));
  dropped.reset();  // released without closing: its entry stays, unresolvable

  pool.run(ro1->close());
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(reg->list.sessions[0].lock(), rw1);
  pool.run(ro1->close());  // no match: nothing changes
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 0, 2}));
  pool.run(rw2->close());
  EXPECT_EQ(ids(*reg), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(rw1->display(), "VorlinSession { id: 1, type: ReadWrite }");

  // A session whose connection is gone closes without effect.
  auto orphan = make_session(reg, core::SessionType::ReadWrite, 9);
  reg.reset();
  pool.run(orphan->close());
}

// A registry whose removal reports that it started and then waits for the test's word.
class GatedRegistry : public SessionRegistry {
 public:
  asio::awaitable<void> remove_provider_session(const VorlinSession& s) override {
    entered.set_value();
    co_await gate.async_wait(asio::use_awaitable);
    removed_id = s.session_id().inner;  // reads the session after the suspension
  }
  std::promise<void> entered;
  util::async::Notifier gate;
  uint64_t removed_id = 0;
};

// close() keeps its session alive while it waits, even when every other holder lets go.
TEST(ProviderSessionTest, CloseHoldsItsSessionAcrossTheWait) {
  Pool pool{2};
  auto reg = std::make_shared<GatedRegistry>();
  auto session = std::make_shared<VorlinSession>(
      core::SessionType::ReadWrite, std::make_unique<VorlinSessionInternal>(reg, ProviderSessionId{7}));
  std::weak_ptr<VorlinSession> weak = session;
  auto entered = reg->entered.get_future();
  auto done = asio::co_spawn(pool.strand(), session->close(), asio::use_future);
  Pool::wait_or_die(entered);
  session.reset();
  EXPECT_FALSE(weak.expired());
  reg->gate.notify_one();
  Pool::wait_or_die(done);
  EXPECT_EQ(reg->removed_id, 7u);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvelant::cluster
