// Load balancer: pools, weighted round robin with zones and priorities, plain round robin.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "loadbalancer.h"

namespace {

// One event thread's server pool with server connections registered for (node, worker) pairs.
class LbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool is initialised before configure(), because configure() starts with clear(), which
    // hands the pool to lb_remResource for every entry in added_. On this first call added_ is
    // still empty.
    initlb(&pool_);
    configure(1, 1, false);
  }
  void TearDown() override {
    // The weighted state lives outside the fixture, so servers left registered would carry over
    // into the next test. They are removed while the pool's mutex still exists.
    clear();
    pthread_mutex_destroy(&pool_.sync_mutex);
  }
  void clear() {
    for (auto& [worker, rsrc] : added_) EXPECT_EQ(lb_remResource(worker, &pool_, rsrc, false, true), 0);
    added_.clear();
  }
  // Drops every member, then sets the weights and the zone preference afresh.
  void configure(int16_t sw, int16_t iw, bool prefer) {
    clear();
    lbInitConfiguration cfg{sw, iw, prefer};
    loadbalance_init(&cfg);
  }
  // Fake connection ids: 1000 * (node + 1) + worker.
  void* conn(int node, int worker) { return reinterpret_cast<void*>(static_cast<uintptr_t>(1000 * (node + 1) + worker)); }
  // Registers one connection and remembers it, so that remove() and clear() can later name the
  // same worker and pointer.
  void add(int node, int worker, bool same_zone = false) {
    lb_addResource(node, worker, &pool_, conn(node, worker), false, same_zone, true);
    added_.emplace_back(worker, conn(node, worker));
  }
  void remove(int node, int worker) {
    void* c = conn(node, worker);
    ASSERT_EQ(lb_remResource(worker, &pool_, c, false, true), 0);
    // Erased only after the removal has succeeded. An entry left here would be removed a second
    // time by clear(), which expects 0 from each removal.
    std::erase(added_, std::make_pair(worker, c));
  }
  // Reverses conn(): node 4 with worker 33 is id 5033, and 5033 / 1000 - 1 gives 4. This holds
  // while worker numbers stay below 1000. A null selection becomes -1, which no node uses.
  static int node_of(lbResource* r) {
    return r == nullptr ? -1 : static_cast<int>(reinterpret_cast<uintptr_t>(r->resource) / 1000) - 1;
  }
  // Makes n weighted selections for one worker and writes one letter for each, A for node 0, B for
  // node 1 and so on, with a dash where nothing was selected.
  std::string wrr_sequence(int n, int worker = 0) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      int node = node_of(lb_getResource(&pool_, worker, true));
      s += node < 0 ? '-' : static_cast<char>('A' + node);
    }
    return s;
  }
  // The plain round robin counterpart of wrr_sequence(). Bit n of exclude stands for node n. The
  // default message type 87 still reaches nodes blocked for management, while 86 does not.
  std::string rr_sequence(int n, uint32_t exclude = 0, uint8_t msg_type = 87, int worker = 0) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      int node = node_of(rr_get_server(&pool_, worker, exclude, msg_type));
      s += node < 0 ? '-' : static_cast<char>('A' + node);
    }
    return s;
  }

  lbResourcePool pool_{};
  std::vector<std::pair<int, void*>> added_;
};

TEST_F(LbTest, Priorities80And40GiveAAB) {
  add(0, 0);
  add(1, 0);
  wrr_overwrite_priority(0, 80);
  wrr_overwrite_priority(1, 40);
  EXPECT_EQ(wrr_details.max_priority, 80u);
  EXPECT_EQ(wrr_details.gcd_priority, 40u);
  // The pattern fits a threshold that steps down from the maximum 80 by the common divisor 40: at
  // 80 only node 0 qualifies, at 40 both do, which gives A, A, B.
  EXPECT_EQ(wrr_sequence(9), "AABAABAAB");
  wrr_reset_actual_priority(0);
  EXPECT_FALSE(wrr_details.server_details[0].override_priority);
}

TEST_F(LbTest, PriorityFormulaFromPendingShareAndSuccessRate) {
  add(0, 0);
  add(1, 0);
  wrr_update_server_stats(0, 3, 0, true);  // node 0 holds 3 of 4 pending requests
  for (int i = 0; i < 9; ++i) wrr_update_server_stats(0, 0, 1, false);
  wrr_update_server_stats(0, 0, 0, false);
  // Only three pending requests were reported, all for node 0. The fourth is node 1's share,
  // although its statistics were never updated.
  EXPECT_EQ(wrr_details.total_pend_req, 4u);
  EXPECT_EQ(wrr_details.server_details[0].sucess_count, 9u);
  EXPECT_EQ(wrr_details.server_details[0].fail_count, 1u);
  // Nine successes in ten give 90, and a pending share of 3 in 4 leaves 25. The exact mean of 57.5
  // is cut to 57.
  EXPECT_EQ(get_server_priority(0), 57u);  // (90 + 25) / 2
  // Without any outcome the success rate counts as 100, and a pending share of 1 in 4 leaves 75,
  // so 87.5 is cut to 87.
  EXPECT_EQ(get_server_priority(1), 87u);  // (100 + 75) / 2
}

TEST_F(LbTest, SingleWeightUsesItsOwnMeasure) {
  configure(1, 0, false);
  add(0, 0);
  add(1, 0);
  for (int i = 0; i < 3; ++i) wrr_update_server_stats(0, 0, 1, false);
  wrr_update_server_stats(0, 0, 0, false);
  EXPECT_EQ(get_server_priority(0), 75u);
  // Now only the pending share counts. configure() also drops nodes 0 and 1, so node 2 holds 3 of
  // 4 pending requests and is left with 25.
  configure(0, 1, false);
  add(2, 1);
  add(3, 1);
  wrr_update_server_stats(2, 3, 0, true);
  EXPECT_EQ(get_server_priority(2), 25u);
}

TEST_F(LbTest, ZeroWeightsMakeEveryPriorityOne) {
  configure(0, 0, false);
  add(0, 0);
  add(1, 0);
  add(2, 0);
  EXPECT_EQ(get_server_priority(0), 1u);
  EXPECT_EQ(wrr_details.server_details[1].priority, 1u);
  // With equal priorities the weighted schedule is a plain rotation.
  EXPECT_EQ(wrr_sequence(6), "ABCABC");
}

TEST_F(LbTest, SameZonePreferenceRestrictsWeightedButNotPlainRoundRobin) {
  configure(1, 1, true);
  add(0, 0);
  add(1, 0, true);
  add(2, 0);
  EXPECT_FALSE(wrr_details.server_details[0].in_use);
  EXPECT_TRUE(wrr_details.server_details[1].in_use);
  EXPECT_EQ(wrr_sequence(4), "BBBB");
  EXPECT_EQ(rr_sequence(6), "ABCABC");
  // Once the same-zone node leaves, the others come back into use.
  remove(1, 0);
  EXPECT_EQ(wrr_details.num_same_zone_servers, 0);
  EXPECT_TRUE(wrr_details.server_details[0].in_use);
  EXPECT_EQ(wrr_sequence(4), "ACAC");
}

TEST_F(LbTest, ExclusionMaskCoveringEveryNodeIsIgnoredAfterOneRound) {
  add(0, 0);
  add(1, 0);
  EXPECT_EQ(rr_sequence(2, 1u << 0), "BB");
  // Bits 0 and 1 exclude both nodes, yet a node still comes back. Which one is left open, because
  // it depends on where the earlier selections left the cursor.
  EXPECT_NE(node_of(rr_get_server(&pool_, 0, 0x3, 87)), -1);
}

TEST_F(LbTest, ManagementRequestsAvoidBlockedNodes) {
  add(0, 0);
  add(1, 0);
  block_srv_for_mgmt(0);
  EXPECT_EQ(rr_sequence(4, 0, 86), "BBBB");
  EXPECT_EQ(rr_sequence(2, 0, 87), "AB");
  block_srv_for_mgmt(1);
  // Unlike an exclusion mask that covers every node, a block on every node is final for type 86:
  // nothing is selected.
  EXPECT_EQ(rr_get_server(&pool_, 0, 0, 86), nullptr);
  readd_srv_for_mgmt(0);
  EXPECT_EQ(rr_sequence(2, 0, 86), "AA");
}

TEST_F(LbTest, NodeLeavesOnlyWithItsLastWorkerConnection) {
  add(0, 0);
  add(0, 1);
  add(1, 0);
  // Three connections on two nodes: the list counts nodes, not connections.
  EXPECT_EQ(wrr_details.list_size, 2);
  remove(0, 0);
  EXPECT_TRUE(wrr_details.server_details[0].connected);
  EXPECT_EQ(wrr_sequence(2, 1), "AA");  // worker 1 holds only node 0
  remove(0, 1);
  EXPECT_FALSE(wrr_details.server_details[0].connected);
  EXPECT_EQ(wrr_details.list_size, 1);
  EXPECT_EQ(wrr_details.server_details[0].priority, 80u);  // back to initial values
  EXPECT_EQ(wrr_sequence(2, 0), "BB");
}

TEST_F(LbTest, WorkerIdsAreTakenModulo32) {
  // 33 modulo 32 is 1, so the connection is stored in list 1 and a request from worker 1 finds it.
  add(4, 33);
  EXPECT_EQ(wrr_server_list[1][4]->resource, conn(4, 33));
  EXPECT_EQ(node_of(lb_getResource(&pool_, 1, true)), 4);
}

TEST_F(LbTest, NothingConnectedSelectsNothing) {
  EXPECT_EQ(lb_getResource(&pool_, 0, true), nullptr);
  EXPECT_EQ(rr_get_server(&pool_, 0, 0, 87), nullptr);
}

TEST_F(LbTest, CountsAreNormalisedAfterNineSeconds) {
  add(0, 0);
  for (int i = 0; i < 30; ++i) wrr_update_server_stats(0, 0, 1, false);
  for (int i = 0; i < 10; ++i) wrr_update_server_stats(0, 0, 0, false);
  // Backdating the period start avoids a real wait. The update that follows notices the elapsed
  // time.
  wrr_details.server_details[0].last_reset_time.tv_sec -= 10;  // as if ten seconds had passed
  wrr_update_server_stats(0, 0, 1, false);
  // 75 % success becomes 7 and 2, then this success is counted.
  EXPECT_EQ(wrr_details.server_details[0].sucess_count, 8u);
  EXPECT_EQ(wrr_details.server_details[0].fail_count, 2u);
  // Small counts only restart the period.
  wrr_details.server_details[0].last_reset_time.tv_sec -= 10;
  wrr_update_server_stats(0, 0, 0, false);
  EXPECT_EQ(wrr_details.server_details[0].sucess_count, 8u);
  EXPECT_EQ(wrr_details.server_details[0].fail_count, 3u);
}

TEST_F(LbTest, ScheduleIsRebuiltOnlyOnLargePriorityChanges) {
  configure(1, 0, false);
  add(0, 0);
  add(1, 0);
  EXPECT_EQ(wrr_details.server_details[0].priority, 100u);
  for (int i = 0; i < 9; ++i) wrr_update_server_stats(0, 0, 1, false);
  wrr_update_server_stats(0, 0, 0, false);  // 90 %: a change of 10 keeps the stored priority
  EXPECT_EQ(wrr_details.server_details[0].priority, 100u);
  wrr_update_server_stats(0, 0, 0, false);  // 9 of 11 = 81 %: still below the threshold
  EXPECT_EQ(wrr_details.server_details[0].priority, 100u);
  wrr_update_server_stats(0, 0, 0, false);  // 9 of 12 = 75 %: a change of 25 rebuilds
  EXPECT_EQ(wrr_details.server_details[0].priority, 75u);
  wrr_update_server_stats(0, 0, 0, false);  // 69 %: a change of 6 above 20 keeps it
  EXPECT_EQ(wrr_details.server_details[0].priority, 75u);
  // get_server_priority() works out the current value, 9 of 13, while the stored priority that
  // drives the schedule stays at 75.
  EXPECT_EQ(get_server_priority(0), 69u);
}

TEST(LbPool, RoundRobinOverMembersAndZoneLists) {
  lbInitConfiguration cfg{1, 1, false};
  loadbalance_init(&cfg);
  lbResourcePool pool;
  initlb(&pool);
  int a = 0, b = 0, c = 0, z = 0;
  // Node -1 with a false last argument makes these plain pool members, which are selected with a
  // false last argument too.
  lb_addResource(-1, 0, &pool, &a, false, false, false);
  lb_addResource(-1, 0, &pool, &b, false, false, false);
  lb_addResource(-1, 0, &pool, &c, false, false, false);
  EXPECT_EQ(get_resource_from_index(&pool, 0)->resource, &c);  // added at the head
  EXPECT_EQ(get_resource_from_index(&pool, 2)->resource, &a);
  EXPECT_EQ(get_resource_from_index(&pool, 3), nullptr);
  std::vector<void*> seq;
  for (int i = 0; i < 4; ++i) seq.push_back(lb_getResource(&pool, 0, false)->resource);
  EXPECT_EQ(seq, (std::vector<void*>{&c, &b, &a, &c}));
  // Without the zone preference the two lists alternate.
  lb_addResource(-1, 0, &pool, &z, false, true, false);
  seq.clear();
  for (int i = 0; i < 4; ++i) seq.push_back(lb_getResource(&pool, 0, false)->resource);
  EXPECT_EQ(seq, (std::vector<void*>{&z, &c, &b, &a}));
  // A full turn is the one same-zone member and then the three others, so the fifth selection is z
  // again. That leaves c as the next in line.
  EXPECT_EQ(lb_getResource(&pool, 0, false)->resource, &z);
  // Removing the member under the cursor moves the cursor on.
  EXPECT_EQ(lb_remResource(0, &pool, &c, false, false), 0);
  EXPECT_EQ(lb_getResource(&pool, 0, false)->resource, &b);
  // c is no longer a member, so a second removal reports -1.
  EXPECT_EQ(lb_remResource(0, &pool, &c, false, false), -1);
  for (void* r : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&z)})
    EXPECT_EQ(lb_remResource(0, &pool, r, false, false), 0);
  EXPECT_EQ(lb_getResource(&pool, 0, false), nullptr);
  pthread_mutex_destroy(&pool.sync_mutex);
}

TEST(LbPool, ZonePreferenceStaysInTheSameZoneList) {
  lbInitConfiguration cfg{1, 1, true};
  loadbalance_init(&cfg);
  lbResourcePool pool;
  initlb(&pool);
  int a = 0, z = 0;
  lb_addResource(-1, 0, &pool, &a, false, false, false);
  lb_addResource(-1, 0, &pool, &z, false, true, false);
  // With the zone preference a is never chosen while z is present. It is selected only after z has
  // been removed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lb_getResource(&pool, 0, false)->resource, &z);
  lb_remResource(0, &pool, &z, true, false);
  EXPECT_EQ(lb_getResource(&pool, 0, false)->resource, &a);
  lb_remResource(0, &pool, &a, false, false);
  pthread_mutex_destroy(&pool.sync_mutex);
  // No fixture tidies up after this test, so the global weighted state is initialised again before
  // the next one.
  init_wrr();
}

}  // namespace
