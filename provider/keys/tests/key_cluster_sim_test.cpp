// Replication, deletion and the probe for a handle against a simulated cluster of three nodes
// with a crypto user logged in on each HSM connection: what each node receives (its trace) and
// holds (its `keys`) is the independent view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async_test_util.h"
#include "key_sim_support.h"
#include "log_capture.h"
#include "orvelant/keys/availability.h"
#include "orvelant/keys/deletion.h"
#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/keys/replication.h"
#include "orvelant/session/authentication.h"

namespace orvelant::keys {
namespace {

using nlohmann::json;
using util::async::testing::Pool;

constexpr uint32_t kKeyNotFound = 0xD0;             // RET_KEY_DOES_NOT_EXIST
constexpr uint32_t kTokenNotPresent = 0x40000040;   // the daemon's socket error: no token
constexpr uint32_t kMaxObjects = 0x0000008F;         // any refusal of an insertion

class KeyClusterSim : public ::testing::Test {
 protected:
  void SetUp() override {
    json users = json::array({{{"name", "keys"}, {"password", "keys-pw-1"}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"push_cluster_info", false}, {"users", users}});
    ASSERT_TRUE(sim_->alive());
    const std::vector<uint8_t> name{'k', 'e', 'y', 's'};
    const std::string pw = "keys-pw-1";
    const std::vector<uint8_t> password(pw.begin(), pw.end());
    const auto credential = cluster::UserCredential::create(zeph1::UserType::QD_CRYPTO_USER, std::span<const uint8_t>(name),
                                                            std::span<const uint8_t>(password), nullptr);
    for (size_t n = 0; n < 3; ++n) {
      auto c = testing::sim_connection(*sim_, n);
      ASSERT_TRUE(pool_.run(c->connect_and_update_state()));
      auto in = pool_.run(session::relogin_hsm(c, credential));
      ASSERT_TRUE(in) << in.error().display();
      conns_.push_back(c);
    }
    parts_.node_ids = [](std::vector<HsmConnectionPtr> cs) -> asio::awaitable<std::vector<std::optional<uint32_t>>> {
      std::vector<std::optional<uint32_t>> out;
      for (auto& c : cs) out.push_back(co_await c->get_node_id());
      co_return out;
    };
    clear_traces();
  }
  void TearDown() override {
    for (auto& c : conns_) pool_.run(c->close());
    connection::testing::SimServerLink::stop_all_readers();
  }
  void clear_traces() {
    for (size_t n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  }
  uint64_t seed(std::vector<int> nodes, std::optional<uint32_t> handle = std::nullopt) {
    json req = {{"cmd", "seed_keys"}, {"nodes", nodes}};
    if (handle) {
      req["handles"] = {*handle};
    } else {
      req["count"] = 1;
    }
    json r = sim_->control(req);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("ok", false) ? r["handles"][0].get<uint64_t>() : 0;
  }
  bool fault(int node, int opcode, uint32_t status) {
    return sim_->control({{"cmd", "fault"}, {"node", node}, {"opcode", opcode}, {"action", "status"},
                          {"status", status}, {"inner", true}, {"count", 1}})
        .value("ok", false);
  }
  // The object of `handle` on a node (null when the node does not hold it).
  json object(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return k;
    }
    return nullptr;
  }
  // Commands (opcodes) and key-cache notices (message type, replied, node slots) a node received.
  std::vector<int> opcodes(int node) {
    std::vector<int> out;
    for (const auto& e : sim_->trace(node)) {
      if (e["event"] != "message" || !e.contains("command_type")) continue;
      const int type = e["msg_type"].get<int>();
      // Opcode 0 is no key command: the connection sends its own requests with it at any time.
      if (type != 4 && type != 7 && type != 19 && e["opcode"].get<int>() != 0) out.push_back(e["opcode"].get<int>());
    }
    return out;
  }
  struct Notice {
    int msg_type;
    bool replied;
    std::vector<uint32_t> slots;  // the node ids the record lists
    bool operator==(const Notice&) const = default;
  };
  std::vector<Notice> notices(int node) {
    std::vector<Notice> out;
    for (const auto& e : sim_->trace(node)) {
      if (e["event"] != "message") continue;
      const int t = e["msg_type"].get<int>();
      if (t != 4 && t != 7) continue;
      const std::string hex = e.value("data", std::string());
      EXPECT_EQ(hex.size(), 152u * 2);
      Notice n{t, e.value("replied", false), {}};
      for (uint32_t slot = 0; slot < 32 && hex.size() >= 32 + 8 * (slot + 1); ++slot) {
        if (hex.substr(32 + 8 * slot, 8) != "ffffffff") n.slots.push_back(slot);
      }
      out.push_back(n);
    }
    return out;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  Pool pool_{2};
  std::vector<HsmConnectionPtr> conns_;
  ReplicationParts parts_{std::make_shared<MaskedObjectInserter>(), std::make_shared<UpdateServerKeyCacheImpl>(), {}};
};

// A key made on A is extracted there (240), inserted into B and C (241) and, once copies landed,
// looked for again on A (191: not deleted meanwhile); all three get a
// replied key push listing A, B and C, and hold the key with one check value. With C refusing
// the insertion: pushes to A and B listing those two.
TEST_F(KeyClusterSim, ReplicationCopiesTheMaskedObjectAndPushesEveryHolder) {
  for (const bool c_refuses : {false, true}) {
    SCOPED_TRACE(c_refuses ? "C refuses" : "all healthy");
    const uint64_t handle = seed({0});
    clear_traces();
    if (c_refuses) {
      ASSERT_TRUE(fault(2, 241, kMaxObjects));
    }
    MaskedObjectExtractor extractor;
    const uint32_t session0 = *pool_.run(conns_[0]->get_hsm_management_session_handle());
    auto masked = pool_.run(extractor.extract_masked_key_object(conns_[0], session0, handle));
    ASSERT_TRUE(masked) << masked.error().display();
    const std::span<const uint8_t> blob(*masked);
    auto ids = pool_.run(replicate_persistent_key(conns_, handle, blob, {0}, parts_));
    const std::vector<uint32_t> want = c_refuses ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0, 1, 2};
    EXPECT_EQ(ids, want);
    EXPECT_EQ(opcodes(0), (std::vector<int>{240, 191}));
    EXPECT_EQ(opcodes(1), std::vector<int>{241});
    EXPECT_EQ(opcodes(2), std::vector<int>{241});
    for (int n = 0; n < 3; ++n) {
      const bool holds = n < 2 || !c_refuses;
      const std::vector<Notice> pushed = holds ? std::vector<Notice>{{4, true, want}} : std::vector<Notice>{};
      EXPECT_EQ(notices(n), pushed) << n;
      const json o = object(n, handle);
      ASSERT_EQ(o.is_null(), !holds) << n;
      if (holds) {
        EXPECT_EQ(o["attributes"], object(0, handle)["attributes"]);
      }
    }
  }
}

// The probe lists the first object at or after the handle: a node without the key but with a
// later one does not count. A node answering KeyNotFound is a retryable caller error; one
// answering with no object, "no key".
TEST_F(KeyClusterSim, ProbeCountsOnlyTheKeyAskedFor) {
  const uint64_t early = seed({0});
  const uint64_t later = seed({1, 2});
  ASSERT_GT(later, early);
  EXPECT_EQ(pool_.run(find_key_on_hsms(conns_, early, {})), std::vector<uint32_t>{0});
  EXPECT_EQ(pool_.run(find_key_on_hsms(conns_, later, {})), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(persistent_key_availability_met(early, 1));

  const uint32_t session1 = *pool_.run(conns_[1]->get_hsm_management_session_handle());
  ASSERT_TRUE(fault(1, 191, kKeyNotFound));
  auto refused = pool_.run(probe_key_by_hsm_handle(conns_[1], later, session1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FindSingleKeyError::Kind::KeyNotFound);
  EXPECT_EQ(refused.error().error_cause(), core::ErrorCause::CallerError);
  EXPECT_TRUE(refused.error().retryable());
  auto none = pool_.run(probe_key_by_hsm_handle(conns_[1], later + 0x100, session1));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, KeyPresence::NoKey);
}

// A token key tombstoned where node B refuses with KeyNotFound: the deletion stands; A and C are
// told, listing A and C. Every node refusing: KeyHandleInvalid and no notice.
TEST_F(KeyClusterSim, TombstoneStandsWhenOneHsmAccepted) {
  const uint64_t handle = seed({0, 1, 2});
  ASSERT_TRUE(fault(1, 45, kKeyNotFound));
  UpdateServerKeyCacheImpl cache;
  auto done = pool_.run(tombstone_on_every_hsm(conns_, handle, cache, parts_.node_ids));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(notices(0), (std::vector<Notice>{{7, true, {0, 2}}}));
  EXPECT_TRUE(notices(1).empty());
  EXPECT_EQ(notices(2), (std::vector<Notice>{{7, true, {0, 2}}}));
  EXPECT_TRUE(object(0, handle)["tombstoned"].get<bool>());
  EXPECT_FALSE(object(1, handle)["tombstoned"].get<bool>());

  clear_traces();
  const uint64_t other = seed({0, 1, 2});
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, 45, kKeyNotFound));
  auto refused = pool_.run(tombstone_on_every_hsm(conns_, other, cache, parts_.node_ids));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "The specified key handle is not valid.");
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(notices(n).empty());
}

// A deletion goes to its one HSM only (17); TokenNotPresent is the device's Disconnected.
TEST_F(KeyClusterSim, DeletionOnOneHsm) {
  const uint64_t handle = seed({0, 1, 2});
  const std::optional<uint64_t> token_key;  // bound to no HSM session
  auto deleted = pool_.run(delete_object_on_hsm(conns_[1], handle, token_key));
  ASSERT_TRUE(deleted) << deleted.error().display();
  const std::vector<int> on0 = opcodes(0), on2 = opcodes(2);
  EXPECT_EQ(std::count(on0.begin(), on0.end(), 17), 0) << ::testing::PrintToString(on0);
  EXPECT_EQ(opcodes(1), std::vector<int>{17});
  EXPECT_EQ(std::count(on2.begin(), on2.end(), 17), 0) << ::testing::PrintToString(on2);
  EXPECT_TRUE(object(1, handle).is_null());
  EXPECT_FALSE(object(2, handle).is_null());
  ASSERT_TRUE(fault(2, 17, kTokenNotPresent));
  auto lost = pool_.run(delete_object_on_hsm(conns_[2], handle, token_key));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "Communication with the device was lost during the execution of the function.");
}

}  // namespace
}  // namespace orvelant::keys
