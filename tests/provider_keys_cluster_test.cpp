// Keys across a three-node hsm_sim cluster through a provider connection with a crypto user
// logged in: replication of a token key, its resolution under the two-HSM rule, deletion by
// tombstone, and the life of session keys (close, logout, a lost node). The nodes' traces and
// `keys` are the independent view.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "provider_cluster_block.h"
#include "async_test_util.h"
#include "foreign_key.h"
#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/connection/out_of_band.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/session/session.h"
#include "password_strategy.h"
#include "process_support.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using util::async::testing::Pool;
using Level = util::log::Level;

const std::string kPki = ORV_TEST_PKI_DIR;
constexpr auto kHangGuard = std::chrono::seconds(90);
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
constexpr uint32_t kUserId = 2;                // the administrator is user 1
constexpr uint32_t kKeyNotFound = 0xD0;        // RET_KEY_DOES_NOT_EXIST
constexpr int kProbe = 191, kExtract = 240, kInsert = 241, kDelete = 17, kTombstone = 45;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = kHangGuard) {
  return orvelant::testing::eventually(std::move(f), limit);
}

// The crypto user of the simulated cluster.
struct PasswordStrategy : orvelant::testing::PasswordStrategy {
  PasswordStrategy() : orvelant::testing::PasswordStrategy(core::Role::crypto_user(), kUser, kUserPassword) {}
};

class ProviderKeysCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    conn_ = connect();
    ASSERT_TRUE(conn_);
    rw_ = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(rw_);
    const PasswordStrategy strategy;
    auto in = pool_.run(rw_->login(strategy));
    ASSERT_TRUE(in) << in.error().display();
    clear_traces();
  }
  void TearDown() override {
    sessions_.clear();
    rw_.reset();
    for (auto& c : conns_) pool_.run(c->close());
  }
  std::shared_ptr<cluster::VorlinConnection> connect(json options = json::object(),
                                                     std::chrono::milliseconds monitor = std::chrono::milliseconds(200)) {
    json merged = {{"client_execution_timeout_in_seconds", 120}};
    merged.update(options);
    json cluster = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    cluster["options"] = merged;
    cluster::VorlinConnectionOptions o;
    o.pool.monitor_period = monitor;
    o.pool.connection.server_connect.base_delay = std::chrono::milliseconds(10);
    o.pool.connection.server_connect.max_delay = std::chrono::milliseconds(80);
    o.pool.connection.server_connect.attempt_timeout = kHangGuard;
    // Keep-alive at its usual period (a lost node is found by its next one); its answer may take
    // as long as the hang guard.
    o.pool.connection.keep_alive_timeout = kHangGuard;
    o.pool.connection.startup_timeout = kHangGuard;
    o.pool.executor = pool_.ctx().get_executor();
    const json element = {{"type", "zeph1"}, {"cluster", cluster}};
    auto c = pool_.run(factory::zeph1::create_vorlin_connection(element, sdk_, false, std::move(o)));
    if (!c) {
      ADD_FAILURE() << c.error().display();
      return nullptr;
    }
    conns_.push_back(*c);
    auto conn = *c;
    EXPECT_TRUE(eventually([&] { return pool_.run(conn->get_hsm_connections()).size() == 3; }));
    return conn;
  }
  std::shared_ptr<core::Session> open(core::SessionType type, std::shared_ptr<cluster::VorlinConnection> on = nullptr) {
    auto s = pool_.run((on ? on : conn_)->open_session(type));
    return s ? *s : nullptr;
  }
  static std::shared_ptr<cluster::VorlinSession> vorlin(const std::shared_ptr<core::Session>& s) {
    return std::dynamic_pointer_cast<cluster::VorlinSession>(s);
  }
  cluster::HsmConnectionPtr hsm(int node, std::shared_ptr<cluster::VorlinConnection> on = nullptr) {
    const std::string want = fmt::format("127.0.0.{}:{}", node + 1, sim_->nodes[0].port);
    for (const auto& h : pool_.run((on ? on : conn_)->get_all_hsm_connections())) {
      if (h->display() == want) return h;
    }
    return nullptr;
  }
  void clear_traces() {
    for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  }
  uint64_t seed(std::vector<int> nodes, bool session = false) {
    json req = {{"cmd", "seed_keys"}, {"nodes", nodes}, {"count", 1}};
    if (session) req.update({{"session", true}, {"owner", kUserId}});
    json r = sim_->control(req);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("ok", false) ? r["handles"][0].get<uint64_t>() : 0;
  }
  bool fault(int node, json f) {
    f["cmd"] = "fault";
    f["node"] = node;
    return sim_->control(f).value("ok", false);
  }
  size_t count(int node, json filter) {
    filter["cmd"] = "trace";
    filter["node"] = node;
    filter["count"] = true;
    return sim_->control(filter).value("count", 0);
  }
  size_t opcode_count(int node, int opcode) { return count(node, {{"opcode", opcode}}); }
  // The node ids a node's key-cache notices of `msg_type` listed, one list per notice, and
  // whether each was replied.
  std::vector<std::pair<std::vector<uint32_t>, bool>> notices(int node, int msg_type) {
    std::vector<std::pair<std::vector<uint32_t>, bool>> out;
    const json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"msg_type", msg_type}})["trace"];
    for (const auto& e : t) {
      const std::string hex = e.value("data", std::string());
      std::vector<uint32_t> ids;
      for (uint32_t slot = 0; slot < 32 && hex.size() >= 32 + 8 * (slot + 1); ++slot) {
        if (hex.substr(32 + 8 * slot, 8) != "ffffffff") ids.push_back(slot);
      }
      out.emplace_back(ids, e.value("replied", false));
    }
    return out;
  }
  json object(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return k;
    }
    return nullptr;
  }
  keys::HsmKey persistent(uint64_t handle, std::vector<uint32_t> nodes) {
    return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(handle, std::move(nodes)));
  }
  keys::HsmKey built(uint64_t handle, int node, std::optional<std::vector<uint8_t>> masked = std::nullopt) {
    keys::HsmKeyBuilder b;
    b.key_handle = handle;
    b.hsm_connection(hsm(node));
    if (masked) b.key_data(std::move(*masked));
    auto k = pool_.run(keys::build(std::move(b)));
    EXPECT_TRUE(k);
    return *k;
  }
  // The entries of the session's list of session keys.
  size_t listed(const std::shared_ptr<core::Session>& s) {
    return pool_.run([](std::shared_ptr<cluster::VorlinSession> v) -> asio::awaitable<size_t> {
      keys::SessionEphemeralKeys& list = v->internal().ephemeral_keys();
      auto guard = co_await list.lock.async_lock(asio::use_awaitable);
      co_return list.keys.size();
    }(vorlin(s)));
  }
  size_t trackers() { return pool_.run(conn_->ephemeral_key_trackers().size()); }
  session::ResolvedHandle resolve(const std::shared_ptr<core::Session>& s, keys::HsmKey key) {
    auto r = pool_.run(session::get_hsm_handle(vorlin(s), std::move(key)));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(session::ResolvedHandle{});
  }

  core::SdkVersion sdk_{5, 3, 0, core::SdkType::Jce, "linux", "test"};
  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  Pool pool_{3};
  std::vector<std::shared_ptr<cluster::VorlinConnection>> conns_;
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> rw_;
  std::vector<std::shared_ptr<core::Session>> sessions_;
};

// A token key made on A: 240 there, 241 on B and C, a replied key push on all three listing A, B
// and C, the key on every node with the same attributes, and the key's set {A, B, C}.
TEST_F(ProviderKeysCluster, ReplicationReachesEveryNode) {
  const uint64_t handle = seed({0});
  keys::MaskedObjectExtractor extractor;
  const uint32_t session0 = *pool_.run(hsm(0)->get_hsm_management_session_handle());
  auto masked = pool_.run(extractor.extract_masked_key_object(hsm(0), session0, handle));
  ASSERT_TRUE(masked) << masked.error().display();
  keys::HsmKey key = built(handle, 0, std::move(*masked));
  ASSERT_EQ(key.persistent()->available_nodes(), std::vector<uint32_t>{0});
  session::ProviderKeySynchronizer sync(vorlin(rw_));
  pool_.run(sync.try_synchronize_key_to_cluster(key));
  EXPECT_EQ(key.persistent()->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(opcode_count(0, kExtract), 1u);
  EXPECT_EQ(opcode_count(0, kInsert), 0u);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    if (n > 0) {
      EXPECT_EQ(opcode_count(n, kInsert), 1u);
    }
    const std::vector<std::pair<std::vector<uint32_t>, bool>> want = {{{0, 1, 2}, true}};
    EXPECT_EQ(notices(n, 4), want);
    EXPECT_EQ(object(n, handle)["attributes"], object(0, handle)["attributes"]);
  }
}

// Known on two nodes: the answer comes while the third node still holds the background probe;
// nodes 0 and 1 are never asked, and the key learns node 2 once the probe is let go.
TEST_F(ProviderKeysCluster, KeyKnownOnTwoNodesAnswersAtOnce) {
  const uint64_t handle = seed({0, 1, 2});
  ASSERT_TRUE(fault(2, {{"opcode", kProbe}, {"action", "hold"}, {"count", 1}}));
  keys::HsmKey key = persistent(handle, {0, 1});
  const auto r = resolve(rw_, key);
  EXPECT_EQ(r.hsm_handle, handle);
  EXPECT_TRUE(r.availability_met);
  EXPECT_TRUE(eventually([&] { return count(2, {{"event", "hold"}}) == 1; }));
  sim_->control({{"cmd", "release"}, {"node", 2}});
  EXPECT_TRUE(eventually([&] { return key.persistent()->available_nodes().size() == 3; }));
  EXPECT_EQ(opcode_count(0, kProbe) + opcode_count(1, kProbe), 0u);
  EXPECT_EQ(opcode_count(2, kProbe), 1u);
}

// Known nowhere, held by one node: the three info lines in order and "not met"; with the check
// disabled, met after the wait.
TEST_F(ProviderKeysCluster, KeyOnOneNodeIsNotMet) {
  const uint64_t handle = seed({1});
  orvelant::testing::LogCapture logs(Level::Info);
  const auto r = resolve(rw_, persistent(handle, {}));
  EXPECT_FALSE(r.availability_met);
  std::vector<std::string> lines;
  for (const auto& m : logs.messages(Level::Info)) {
    if (m.find(std::to_string(handle)) != std::string::npos) lines.push_back(m);
  }
  const std::string h = std::to_string(handle);
  EXPECT_EQ(lines, (std::vector<std::string>{"Need to update available nodes on key " + h,
                                             "Updating Key " + h + " availability information from all nodes",
                                             "Key " + h + ", Availability: [1]"}));
  auto relaxed = connect({{"disable_key_availability_check", true}});
  ASSERT_TRUE(relaxed);
  auto s = open(core::SessionType::ReadWrite, relaxed);
  ASSERT_TRUE(s);
  const PasswordStrategy strategy;
  ASSERT_TRUE(pool_.run(s->login(strategy)));
  keys::HsmKey key = persistent(handle, {});
  EXPECT_TRUE(resolve(s, key).availability_met);
  EXPECT_EQ(key.persistent()->available_nodes(), std::vector<uint32_t>{1});
}

// A node without the key but with a later one does not count.
TEST_F(ProviderKeysCluster, LaterKeyOnOtherNodesDoesNotCount) {
  const uint64_t early = seed({0});
  const uint64_t later = seed({1, 2});
  ASSERT_GT(later, early);
  keys::HsmKey key = persistent(early, {});
  EXPECT_FALSE(resolve(rw_, key).availability_met);
  EXPECT_EQ(key.persistent()->available_nodes(), std::vector<uint32_t>{0});
}

// Twenty resolutions of one handle at once share one search: one probe per node.
TEST_F(ProviderKeysCluster, ConcurrentResolutionsShareOneSearch) {
  const uint64_t handle = seed({0, 1, 2});
  ASSERT_TRUE(fault(0, {{"opcode", kProbe}, {"action", "hold"}, {"count", 1}}));
  orvelant::testing::LogCapture logs(Level::Info);
  std::vector<std::future<std::expected<session::ResolvedHandle, session::GetHsmConnectionError>>> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(asio::co_spawn(pool_.strand(), session::get_hsm_handle(vorlin(rw_), persistent(handle, {})),
                                 asio::use_future));
  }
  EXPECT_TRUE(eventually([&] {
    size_t waiting = 0;
    for (const auto& m : logs.messages(Level::Info)) waiting += m.starts_with("Need to update available nodes") ? 1 : 0;
    return waiting == 20 && count(0, {{"event", "hold"}}) == 1;
  }));
  sim_->control({{"cmd", "release"}, {"node", 0}});
  for (auto& f : all) {
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->availability_met);
  }
  for (int n = 0; n < 3; ++n) EXPECT_EQ(opcode_count(n, kProbe), 1u) << n;
}

// Node 1 refuses the tombstone: success, notices to nodes 0 and 2 listing them, the key's
// repairs forgotten, the success line with the handle in hexadecimal. A read-only session sends
// nothing.
TEST_F(ProviderKeysCluster, TombstoneWithOneNodeRefusing) {
  const uint64_t handle = seed({0, 1, 2});
  auto tracker = conn_->persistent_key_mitigation_tracker();
  tracker->insert_or_join(handle, 1, [](const std::shared_ptr<connection::MitigationNotifier>&) {});
  ASSERT_TRUE(tracker->contains(handle));
  ASSERT_TRUE(fault(1, {{"opcode", kTombstone}, {"action", "status"}, {"status", kKeyNotFound}, {"inner", true},
                        {"count", 1}}));
  orvelant::testing::LogCapture logs(Level::Info);
  auto done = pool_.run(rw_->delete_key(persistent(handle, {})));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_NE(logs.all().find(fmt::format("Successfully deleted key handle on the HSM: {}(0x{:08X})", handle, handle)),
            std::string::npos);
  const std::vector<std::pair<std::vector<uint32_t>, bool>> told = {{{0, 2}, true}};
  EXPECT_EQ(notices(0, 7), told);
  EXPECT_TRUE(notices(1, 7).empty());
  EXPECT_EQ(notices(2, 7), told);
  EXPECT_TRUE(object(0, handle)["tombstoned"].get<bool>());
  EXPECT_FALSE(tracker->contains(handle));

  clear_traces();
  auto ro = open(core::SessionType::ReadOnly);
  auto refused = pool_.run(ro->delete_key(persistent(handle, {})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "A write operation was attempted on a read-only session");
  // The session is refused before the key is looked at: a key of another implementation too.
  const orvelant_test::ForeignKey foreign;
  auto foreign_refused = pool_.run(ro->delete_key(foreign));
  ASSERT_FALSE(foreign_refused);
  EXPECT_EQ(foreign_refused.error().display(), "A write operation was attempted on a read-only session");
  for (int n = 0; n < 3; ++n) EXPECT_EQ(opcode_count(n, kTombstone) + count(n, {{"msg_type", 7}}), 0u);
}

// No HSM connected: the deletion fails as Disconnected, and the nodes still hold the key.
TEST_F(ProviderKeysCluster, DeletionWithoutAnyHsmFails) {
  const uint64_t handle = seed({0, 1, 2});
  auto still = connect(json::object(), std::chrono::milliseconds(3600000));  // no reconnects by the monitor
  ASSERT_TRUE(still);
  auto s = open(core::SessionType::ReadWrite, still);
  for (const auto& h : pool_.run(still->get_all_hsm_connections())) pool_.run(h->to_disconnected());
  ASSERT_TRUE(pool_.run(still->get_hsm_connections()).empty());
  auto failed = pool_.run(s->delete_key(persistent(handle, {})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Communication with the device was lost during the execution of the function.");
  for (int n = 0; n < 3; ++n) {
    ASSERT_FALSE(object(n, handle).is_null()) << n;
    EXPECT_FALSE(object(n, handle)["tombstoned"].get<bool>()) << n;
  }
}

// Session keys: closing one session deletes its keys only and keeps the other session's
// trackers; logout deletes every key once; a lost node detaches its keys and sends nothing.
TEST_F(ProviderKeysCluster, SessionKeysEndWithTheirSessionOrNode) {
  auto other = open(core::SessionType::ReadWrite);
  ASSERT_TRUE(other);
  const uint64_t a1 = seed({0}, true), b1 = seed({1}, true), a2 = seed({0}, true), b2 = seed({1}, true);
  for (uint64_t h : {a1, b1, a2, b2}) ASSERT_TRUE(keys::is_ephemeral_handle(h)) << std::hex << h;
  std::vector<keys::HsmKey> mine = {built(a1, 0), built(b1, 1)};
  std::vector<keys::HsmKey> theirs = {built(a2, 0), built(b2, 1)};
  session::ProviderKeySynchronizer sync_mine(vorlin(rw_)), sync_theirs(vorlin(other));
  for (auto& k : mine) pool_.run(sync_mine.try_synchronize_key_to_cluster(k));
  for (auto& k : theirs) pool_.run(sync_theirs.try_synchronize_key_to_cluster(k));
  // Key operation done is queued, not answered: wait until the nodes have seen it.
  EXPECT_TRUE(eventually([&] { return count(0, {{"msg_type", 19}}) + count(1, {{"msg_type", 19}}) == 4u; }));
  EXPECT_EQ(pool_.run(conn_->ephemeral_key_trackers().size()), 4u);

  // A lost node: its keys lose their connection, nothing is deleted, the other node's keys stay.
  clear_traces();
  ASSERT_TRUE(fault(0, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}));
  EXPECT_TRUE(eventually([&] { return !pool_.run(mine[0].ephemeral()->hsm_connection()).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !pool_.run(theirs[0].ephemeral()->hsm_connection()).has_value(); }));
  EXPECT_TRUE(pool_.run(mine[1].ephemeral()->hsm_connection()).has_value());
  EXPECT_EQ(opcode_count(0, kDelete) + opcode_count(1, kDelete), 0u);
  EXPECT_TRUE(eventually([&] { return pool_.run(conn_->ephemeral_key_trackers().size()) == 2u; }));

  // Closing the other session deletes its key on node 1 only; my tracker stays.
  pool_.run(other->close_session());
  EXPECT_EQ(opcode_count(1, kDelete), 1u);
  EXPECT_TRUE(object(1, b2).is_null());
  EXPECT_FALSE(object(1, b1).is_null());
  EXPECT_NE(pool_.run(conn_->ephemeral_key_trackers().get(b1)), nullptr);

  // Logout deletes my remaining key once.
  ASSERT_TRUE(pool_.run(rw_->logout()));
  EXPECT_EQ(opcode_count(1, kDelete), 2u);
  EXPECT_EQ(pool_.run(conn_->ephemeral_key_trackers().size()), 0u);
}

// A session key of a session dropped without closing: the logout cannot reach it, and the
// reconnects of the logout end the HSM session it lived in. After a new login the key is refused
// locally (KeyHandleInvalid) and no request carries its handle.
TEST_F(ProviderKeysCluster, SessionKeyOfADroppedSessionEndsWithItsHsmSession) {
  auto dropped = open(core::SessionType::ReadWrite);
  ASSERT_TRUE(dropped);
  const uint64_t handle = seed({0}, true);
  keys::HsmKey key = built(handle, 0);
  {
    session::ProviderKeySynchronizer sync(vorlin(dropped));
    pool_.run(sync.try_synchronize_key_to_cluster(key));
  }
  dropped.reset();
  ASSERT_TRUE(pool_.run(rw_->logout()));
  ASSERT_TRUE(eventually([&] { return pool_.run(conn_->get_hsm_connections()).size() == 3; }));
  const PasswordStrategy strategy;
  ASSERT_TRUE(pool_.run(rw_->login(strategy)));
  clear_traces();
  const std::string invalid = "The specified key handle is not valid.";
  auto deleted = pool_.run(rw_->delete_key(key));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), invalid);
  auto used = pool_.run(rw_->aes_ecb_encrypt(key));
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().display(), invalid);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(count(n, {{"e2e_msg", 2}}), 0u) << n;
}

// A session key leaves the connection's trackers and the list of the session that deletes it when
// it is deleted; when its last holder lets it go it leaves the list of the session that made it,
// and one not deleted is deleted on its HSM as closing its session would. Neither the lists nor
// the trackers grow with keys nobody holds any more.
TEST_F(ProviderKeysCluster, SessionKeysAreForgottenWhenDeletedOrLetGo) {
  auto other = open(core::SessionType::ReadWrite);
  ASSERT_TRUE(other);
  const uint64_t mine = seed({0}, true), theirs = seed({0}, true), released_handle = seed({1}, true);
  {
    keys::HsmKey deleted = built(mine, 0), deleted_by_me = built(theirs, 0), released = built(released_handle, 1);
    session::ProviderKeySynchronizer sync(vorlin(rw_)), sync_other(vorlin(other));
    pool_.run(sync.try_synchronize_key_to_cluster(deleted));
    pool_.run(sync_other.try_synchronize_key_to_cluster(deleted_by_me));
    pool_.run(sync.try_synchronize_key_to_cluster(released));
    EXPECT_EQ(listed(rw_), 2u);
    EXPECT_EQ(listed(other), 1u);
    EXPECT_EQ(trackers(), 3u);
    ASSERT_TRUE(pool_.run(rw_->delete_key(deleted)));
    ASSERT_TRUE(pool_.run(rw_->delete_key(deleted_by_me)));
    EXPECT_TRUE(object(0, mine).is_null());
    EXPECT_TRUE(object(0, theirs).is_null());
    EXPECT_EQ(listed(rw_), 1u);
    EXPECT_EQ(listed(other), 1u);  // held by its key object until that goes
    EXPECT_EQ(trackers(), 1u);
    EXPECT_FALSE(object(1, released_handle).is_null());
    clear_traces();
  }
  // The key objects are let go: the deleted ones send nothing more, the other is deleted on its node.
  EXPECT_TRUE(eventually([&] { return object(1, released_handle).is_null(); }));
  EXPECT_TRUE(eventually([&] { return listed(rw_) == 0 && listed(other) == 0 && trackers() == 0; }));
  EXPECT_EQ(opcode_count(0, kDelete), 0u);
  EXPECT_EQ(opcode_count(1, kDelete), 1u);
}

}  // namespace
