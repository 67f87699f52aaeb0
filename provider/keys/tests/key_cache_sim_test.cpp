// The key-cache notices of one HSM connection against a simulated node: what the node receives
// (its trace is the independent view) and which notices wait for their reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async_test_util.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/server_key_cache.h"
#include "key_sim_support.h"

namespace orvelant::keys {
namespace {

using nlohmann::json;
using util::async::testing::Pool;

using testing::kHangGuard;

class KeyCacheNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"push_cluster_info", false}});
    ASSERT_TRUE(sim_->alive());
    conn_ = testing::sim_connection(*sim_, 1);
    ASSERT_TRUE(pool_.run(conn_->connect_and_update_state()));
    sim_->control({{"cmd", "clear_trace"}, {"node", 1}});
  }
  void TearDown() override {
    if (conn_) pool_.run(conn_->close());
    connection::testing::SimServerLink::stop_all_readers();
  }
  // The node's key-cache notices: type, opcode, replied, data.
  struct Notice {
    int msg_type;
    int opcode;
    bool replied;
    std::string data;
    bool operator==(const Notice&) const = default;
  };
  std::vector<Notice> notices() {
    std::vector<Notice> out;
    for (const auto& e : sim_->trace(1)) {
      if (e["event"] != "message") continue;
      const int t = e["msg_type"].get<int>();
      if (t != 4 && t != 7 && t != 19) continue;
      out.push_back({t, e["opcode"].get<int>(), e.value("replied", false), e.value("data", std::string())});
    }
    return out;
  }
  // The 152-byte key record in hex: handle (LE), zero, one slot per node (n when listed, else
  // FFFFFFFF), key state 1, seven zero bytes.
  static std::string record(uint64_t handle, std::vector<uint32_t> nodes) {
    std::string hex = fmt::format("{:016x}", __builtin_bswap64(handle)) + std::string(16, '0');
    for (uint32_t slot = 0; slot < 32; ++slot) {
      const bool listed = std::find(nodes.begin(), nodes.end(), slot) != nodes.end();
      hex += listed ? fmt::format("{:08x}", __builtin_bswap32(slot)) : "ffffffff";
    }
    return hex + "01" + std::string(14, '0');
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  Pool pool_{2};
  std::shared_ptr<connection::HsmConnection> conn_;
};

// Addition and tombstone wait for their matched reply; key operation done is only queued. An
// empty node list is a valid record.
TEST_F(KeyCacheNotices, RecordsAsTheNodeReceivesThem) {
  UpdateServerKeyCacheImpl cache;
  ASSERT_TRUE(pool_.run(cache.add_key_to_server_cache(conn_, 0x08002000, {0, 1, 2})));
  ASSERT_TRUE(pool_.run(cache.mark_key_as_tombstoned_in_server_cache(conn_, 0x2000, {2, 0})));
  ASSERT_TRUE(pool_.run(cache.add_key_to_server_cache(conn_, 0x2001, {})));
  ASSERT_TRUE(pool_.run(cache.mark_key_op_done_in_server(conn_)));
  // The last one has no reply to wait for: wait until the node has seen it.
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (notices().size() < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<Notice> want = {
      {4, 23, true, record(0x08002000, {0, 1, 2})},
      {7, 45, true, record(0x2000, {0, 2})},
      {4, 23, true, record(0x2001, {})},
      {19, 0, false, ""},
  };
  EXPECT_EQ(notices(), want);
}

// The reply's content is not read: a failure status still counts as sent.
TEST_F(KeyCacheNotices, AFailedReplyStillCountsAsSent) {
  for (int type : {4, 7}) {
    ASSERT_TRUE(sim_->control(
        {{"cmd", "fault"}, {"node", 1}, {"msg_type", type}, {"action", "status"}, {"status", 0x1F}, {"count", 1}})["ok"]);
  }
  UpdateServerKeyCacheImpl cache;
  EXPECT_TRUE(pool_.run(cache.add_key_to_server_cache(conn_, 0x2000, {1})));
  EXPECT_TRUE(pool_.run(cache.mark_key_as_tombstoned_in_server_cache(conn_, 0x2000, {1})));
}

}  // namespace
}  // namespace orvelant::keys
