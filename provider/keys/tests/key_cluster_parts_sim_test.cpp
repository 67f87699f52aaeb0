// Replication, deletion and the availability probes over three HSM connections to a simulated
// cluster, with the masked-object insertion and the key-cache notices recorded (and the node ids
// injected where the simulator cannot be made to withhold one). No user is logged in here, so the
// HSMs refuse what needs one; the logged-in paths run in the cluster tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/availability.h"
#include "orvelant/keys/deletion.h"
#include "orvelant/keys/replication.h"
#include "key_sim_support.h"

namespace orvelant::keys {
namespace {

using nlohmann::json;
using util::async::testing::Pool;
using Level = util::log::Level;


// Records each insertion (the connection's address, the handle, the blob's size); refuses those
// to the addresses in `refuse`.
class RecordingInserter final : public InsertMaskedObject {
 public:
  asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_masked_object(
      HsmConnectionPtr connection, uint64_t key_handle, std::span<const uint8_t> masked_object,
      uint32_t session_handle) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("{} {} {} {}", connection->display(), key_handle, masked_object.size(),
                                session_handle != 0));
    if (refuse.contains(connection->display())) {
      co_return std::unexpected(InsertMaskedObjectError(InsertMaskedObjectError::Kind::InsertMaskedObjectError,
                                                        zeph1::FirmwareError(zeph1::FirmwareError::Kind::MaxObjects)));
    }
    co_return std::expected<void, InsertMaskedObjectError>();
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::set<std::string> refuse;
};

// Records every notice as "<kind> <address> <handle> [ids]".
class RecordingCache final : public UpdateServerKeyCache {
 public:
  asio::awaitable<std::expected<void, ServerKeyAdditionError>> add_key_to_server_cache(
      Connection c, uint64_t key_handle, std::vector<uint32_t> node_ids) override {
    record(fmt::format("add {} {} {}", c->display(), key_handle, node_list(node_ids)));
    co_return std::expected<void, ServerKeyAdditionError>();
  }
  asio::awaitable<std::expected<void, ServerKeyTombstoneError>> mark_key_as_tombstoned_in_server_cache(
      Connection c, uint64_t key_handle, std::vector<uint32_t> node_ids) override {
    record(fmt::format("tombstone {} {} {}", c->display(), key_handle, node_list(node_ids)));
    co_return std::expected<void, ServerKeyTombstoneError>();
  }
  asio::awaitable<std::expected<void, ServerKeyOpDoneError>> mark_key_op_done_in_server(Connection c) override {
    record(fmt::format("done {}", c->display()));
    co_return std::expected<void, ServerKeyOpDoneError>();
  }
  void record(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // In any order (the notices of one stage run at once).
  std::multiset<std::string> seen() {
    std::lock_guard l(mu);
    return {calls.begin(), calls.end()};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class KeyClusterParts : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"push_cluster_info", false}});
    ASSERT_TRUE(sim_->alive());
    for (size_t n = 0; n < 3; ++n) {
      auto c = testing::sim_connection(*sim_, n);
      ASSERT_TRUE(pool_.run(c->connect_and_update_state()));
      conns_.push_back(c);
      addr_.push_back(c->display());
    }
    parts_.inserter = inserter_;
    parts_.server_key_cache = cache_;
    parts_.node_ids = [](std::vector<HsmConnectionPtr> cs) -> asio::awaitable<std::vector<std::optional<uint32_t>>> {
      std::vector<std::optional<uint32_t>> out;
      for (auto& c : cs) out.push_back(co_await c->get_node_id());
      co_return out;
    };
  }
  void TearDown() override {
    for (auto& c : conns_) pool_.run(c->close());
    connection::testing::SimServerLink::stop_all_readers();
  }
  // Probe requests (191, end to end) a node has seen.
  size_t probes(size_t node) {
    size_t n = 0;
    for (const auto& e : sim_->trace(node)) {
      if (e["event"] == "message" && e.value("opcode", 0) == 191) ++n;
    }
    return n;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  Pool pool_{2};
  std::vector<HsmConnectionPtr> conns_;
  std::vector<std::string> addr_;
  std::shared_ptr<RecordingInserter> inserter_ = std::make_shared<RecordingInserter>();
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  ReplicationParts parts_;
  const std::vector<uint8_t> blob_ = std::vector<uint8_t>(72, 0x5A);
};

TEST_F(KeyClusterParts, ReplicationInsertsIntoTheOthersAndPushesTheWholeList) {
  const struct {
    std::string name;
    std::set<size_t> refused;  // insertions refused by these nodes
    std::vector<uint32_t> want_ids;
  } cases[] = {
      {"all healthy", {}, {0, 1, 2}},
      {"insertion fails on C", {2}, {0, 1}},
      {"insertion fails on B and C", {1, 2}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inserter_->calls.clear();
    inserter_->refuse.clear();
    cache_->calls.clear();
    for (size_t n : c.refused) inserter_->refuse.insert(addr_[n]);
    const std::span<const uint8_t> blob(blob_);
    auto ids = pool_.run(replicate_persistent_key(conns_, 0x10001, blob, {0}, parts_));
    EXPECT_EQ(ids, c.want_ids);
    EXPECT_EQ(inserter_->calls, (std::vector<std::string>{addr_[1] + " 65537 72 true", addr_[2] + " 65537 72 true"}));
    std::multiset<std::string> pushes;
    for (uint32_t id : c.want_ids) pushes.insert(fmt::format("add {} 65537 {}", addr_[id], node_list(c.want_ids)));
    EXPECT_EQ(cache_->seen(), pushes);
  }
}

// Without a masked object nothing is inserted: the HSM that made the key gets the one push.
TEST_F(KeyClusterParts, ReplicationWithoutMaskedObjectPushesOnce) {
  orvelant::testing::LogCapture logs(Level::Trace);
  auto ids = pool_.run(replicate_persistent_key(conns_, 0x10001, std::nullopt, {1}, parts_));
  EXPECT_EQ(ids, std::vector<uint32_t>{1});
  EXPECT_TRUE(inserter_->calls.empty());
  EXPECT_EQ(cache_->seen(), (std::multiset<std::string>{"add " + addr_[1] + " 65537 [1]"}));
  const std::string all = logs.all();
  EXPECT_EQ(all.find("Replicating to"), std::string::npos) << all;
  EXPECT_NE(all.find("Available in 1 connections"), std::string::npos) << all;
}

// An HSM without node id is never known to hold the key; once the masked object is in, it gets the
// push, but its id is in no list.
TEST_F(KeyClusterParts, ReplicationToAnHsmWithoutNodeId) {
  parts_.node_ids = [](std::vector<HsmConnectionPtr> cs) -> asio::awaitable<std::vector<std::optional<uint32_t>>> {
    std::vector<std::optional<uint32_t>> out;
    for (auto& c : cs) {
      auto id = co_await c->get_node_id();
      out.push_back(id == 1u ? std::nullopt : id);
    }
    co_return out;
  };
  const std::span<const uint8_t> blob(blob_);
  auto ids = pool_.run(replicate_persistent_key(conns_, 0x10001, blob, {0, 1}, parts_));
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(inserter_->calls, (std::vector<std::string>{addr_[1] + " 65537 72 true", addr_[2] + " 65537 72 true"}));
  EXPECT_EQ(cache_->seen(), (std::multiset<std::string>{"add " + addr_[0] + " 65537 [0, 2]",
                                                        "add " + addr_[1] + " 65537 [0, 2]",
                                                        "add " + addr_[2] + " 65537 [0, 2]"}));
}

// Every HSM refuses (no user is logged in): the first refusal, and no key-cache notice. No HSM to
// ask: the device error Disconnected, nothing sent.
TEST_F(KeyClusterParts, DeletionThatNoHsmAcceptedFails) {
  auto refused = pool_.run(tombstone_on_every_hsm(conns_, 0x10001, *cache_, parts_.node_ids));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::DeleteObjectError::Kind::Authentication) << refused.error().debug();
  EXPECT_TRUE(cache_->calls.empty());
  auto none = pool_.run(tombstone_on_every_hsm({}, 0x10001, *cache_, parts_.node_ids));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Communication with the device was lost during the execution of the function.");
  EXPECT_TRUE(cache_->calls.empty());
}

// A probe pass asks only the HSMs the key does not record yet.
TEST_F(KeyClusterParts, AvailabilityAsksOnlyTheHsmsNotYetKnown) {
  for (size_t n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  EXPECT_EQ(pool_.run(find_key_on_hsms(conns_, 0x10001, {0, 1, 2})), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(probes(0) + probes(1) + probes(2), 0u);
  // Node 1 is asked; it cannot answer (no user): logged at warning level, not counted.
  orvelant::testing::LogCapture logs(Level::Warn);
  EXPECT_EQ(pool_.run(find_key_on_hsms(conns_, 0x10001, {0, 2})), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(probes(0) + probes(2), 0u);
  EXPECT_EQ(probes(1), 1u);
  EXPECT_NE(logs.all().find("Unable to fetch key 65537 availability data from " + addr_[1] + ". Error: "),
            std::string::npos)
      << logs.all();
}

}  // namespace
}  // namespace orvelant::keys
