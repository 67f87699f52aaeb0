// Token keys across a three-node hsm_sim cluster with two crypto users: a tombstone an HSM missed
// reaches that HSM in the deleting user's login, and only while the object under its handle is
// still the deleted key; a new token key short of copies is repaired, then kept or refused as the
// creation check says; what the provider logs when a refused key is already gone and when a reply
// comes after its request timed out. The nodes' `keys` view and their traces are the independent
// view.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

using Level = util::log::Level;
constexpr int kTombstone = 45, kInsert = 241;
constexpr uint32_t kFunctionFailed = 0xAC, kUnknownHandle = 0xA8;
const std::string kOtherUser = "cu2";
const std::string kOtherPassword = "cu2-password";

class ProviderTokenKey : public ProviderSessionCluster {
 protected:
  // A second crypto user beside the fixture's.
  json sim_config() const override {
    return {{"users", json::array({{{"name", kOtherUser}, {"password", kOtherPassword}, {"type", "CU"}}})}};
  }

  std::expected<void, core::LoginError> login_as(const std::string& user, const std::string& password) {
    const PasswordStrategy strategy(core::Role::crypto_user(), user, password);
    return pool_.run(session_->login(strategy));
  }
  // Logs the fixture's user out and `user` in, once every node's connection is back.
  void switch_user(const std::string& user, const std::string& password) {
    ASSERT_TRUE(logout());
    ASSERT_TRUE(all_connected());
    auto in = login_as(user, password);
    ASSERT_TRUE(in) << in.error().display();
  }
  // The builder of an AES-128 token key labelled `label` through `s`.
  static std::unique_ptr<core::SymmetricKeyBuilder> token_builder(const std::shared_ptr<core::Session>& s,
                                                                 const std::string& label) {
    auto made = s->create_aes_key_builder();
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    for (auto a : {Attribute::of<AT::Size>(16), Attribute::of<AT::Label>(label), Attribute::of<AT::Token>(true),
                   Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)}) {
      EXPECT_TRUE((*made)->add_attribute(std::move(a)));
    }
    return std::move(*made);
  }
  keys::HsmKey token_key(const std::string& label) {
    auto b = token_builder(rw_, label);
    auto key = pool_.run(b->generate());
    EXPECT_TRUE(key) << (key ? "" : key.error().display());
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  bool live_on(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return !k["tombstoned"].get<bool>();
    }
    return false;
  }
  std::vector<uint64_t> live_labelled(int node, const std::string& label) {
    std::vector<uint64_t> out;
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["tombstoned"].get<bool>() || k["attributes"].value("LABEL", std::string()) != label) continue;
      out.push_back(k["handle"].get<uint64_t>());
    }
    return out;
  }
  size_t live_labelled_anywhere(const std::string& label) {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) n += live_labelled(node, label).size();
    return n;
  }
  // Tombstone requests (end to end) a node received since its trace was cleared.
  size_t tombstones(int node) {
    return sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", kTombstone}, {"e2e_msg", 2}, {"count", true}})
        .value("count", 0);
  }
  size_t usable() { return pool_.run(conn_->get_hsm_connections()).size(); }
  // Node 1's connection stays down from now on until clear_faults(): every reconnection is dropped
  // at its version exchange.
  bool keep_node_1_down() { return fault(1, {{"msg_type", 10}, {"action", "drop"}}); }
  std::string encrypt(const keys::HsmKey& key, const std::shared_ptr<core::Session>& in) {
    auto streams = pool_.run(in->aes_ecb_encrypt(key));
    if (!streams) return streams.error().display();
    auto out = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 0x5A))));
    if (!out) return "closed";
    if (!*out) return out->error().display();
    auto last = pool_.run(streams->finish());
    if (!last) return "closed";
    return *last ? "" : last->error().display();
  }
  static size_t count_of(const LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& r : log.records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A node misses user A's tombstone (its connection drops on it and stays down); A logs out, the
// node is back, and user B logs in: the node is not asked on B's behalf (its answer to B, that it
// holds no such object, says nothing of A's key). When A logs in again the node tombstones it.
TEST_F(ProviderTokenKey, AMissedTombstoneWaitsForItsUsersLogin) {
  keys::HsmKey key = token_key("two-users");
  const uint64_t handle = key.hsm_handle();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(live_on(n, handle)) << n;
  ASSERT_TRUE(keep_node_1_down());
  ASSERT_TRUE(fault(1, {{"opcode", kTombstone}, {"action", "drop"}, {"count", 1}}));
  auto deleted = pool_.run(rw_->delete_key(key));
  ASSERT_FALSE(deleted);
  EXPECT_FALSE(live_on(0, handle));
  EXPECT_FALSE(live_on(2, handle));
  ASSERT_TRUE(live_on(1, handle));
  ASSERT_TRUE(eventually([&] { return usable() == 2; }, kHangGuard));
  EXPECT_EQ(conn_->pending_tombstones().size(), 1u);

  ASSERT_TRUE(logout());
  clear_faults();
  ASSERT_TRUE(all_connected());
  clear_traces();
  auto in = login_as(kOtherUser, kOtherPassword);
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_EQ(tombstones(1), 0u);
  EXPECT_TRUE(live_on(1, handle));
  EXPECT_EQ(conn_->pending_tombstones().size(), 1u);

  switch_user(provider_ops_test::kUser, provider_ops_test::kUserPassword);
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kHangGuard));
  EXPECT_EQ(tombstones(1), 1u);
  EXPECT_EQ(conn_->pending_tombstones().size(), 0u);
}

// A node is down while a key is deleted; meanwhile the object under the key's token handle on that
// node becomes another key of the same user, of the same label (a device that reuses token
// handles). When the node is back, its object is not the deleted key (its key check value
// differs): the tombstone is given up with an error line and the other key stays; the next search
// that finds the handle reports it, once.
TEST_F(ProviderTokenKey, AMissedTombstoneSparesAnotherKeyUnderItsHandle) {
  keys::HsmKey key = token_key("replaced");
  const uint64_t handle = key.hsm_handle();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(live_on(n, handle)) << n;
  ASSERT_TRUE(keep_node_1_down());
  ASSERT_TRUE(fault(1, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}));
  ASSERT_TRUE(eventually([&] { return usable() == 2; }, kHangGuard));
  auto deleted = pool_.run(rw_->delete_key(key));
  ASSERT_FALSE(deleted);
  EXPECT_FALSE(live_on(0, handle));
  EXPECT_FALSE(live_on(2, handle));
  EXPECT_EQ(conn_->pending_tombstones().size(), 1u);
  json removed = sim_->control({{"cmd", "remove_keys"}, {"node", 1}, {"handles", {handle}}});
  ASSERT_EQ(removed.value("removed", 0), 1) << removed.dump();
  json seeded = sim_->control(
      {{"cmd", "seed_keys"}, {"nodes", {1}}, {"handles", {handle}}, {"owner", kUserId}, {"label", "replaced"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();

  LogCapture log(Level::Warn);
  const std::string given_up = fmt::format("UX000: The tombstone of key {} on HSM {} is given up: the object under "
                                           "its handle is another key (its key check value differs)",
                                           handle, hsm(1)->display());
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == 0; }, kHangGuard));
  EXPECT_EQ(count_of(log, given_up), 1u) << log.all();
  EXPECT_TRUE(live_on(1, handle));
  EXPECT_EQ(tombstones(1), 0u);

  const std::string reported = fmt::format("UX000: An earlier tombstone of key {} was given up; HSM {}", handle,
                                           hsm(1)->display());
  auto search = [&] {
    auto builder = rw_->create_find_objects_builder();
    EXPECT_TRUE(builder);
    EXPECT_TRUE((*builder)->add_attribute(Attribute::of<AT::Label>("replaced")));
    auto streams = pool_.run((*builder)->build_find_objects_stream());
    EXPECT_TRUE(streams);
    size_t found = 0;
    for (int i = 0; streams && i < 16; ++i) {
      auto item = pool_.run(streams->receive());
      if (!item) break;
      found += *item ? 1 : 0;
    }
    return found;
  };
  EXPECT_EQ(search(), 1u);
  EXPECT_EQ(count_of(log, reported), 1u) << log.all();
  EXPECT_EQ(search(), 1u);
  EXPECT_EQ(count_of(log, reported), 1u);
}

// A new token key whose copies are refused (insertions, 241) while the two-HSM rule applies to its
// use, with the creation check off and on. Refused on every other node: without the check the key
// is kept on the node that made it (KS003 names it); with the check it is refused, deleted, and no
// node keeps a live copy. Refused once on each node: the repair copies it to every node, either way.
TEST_F(ProviderTokenKey, ATokenKeyShortOfCopiesIsRepairedThenKeptOrRefused) {
  const json refuse = {{"opcode", kInsert}, {"action", "status"}, {"status", kFunctionFailed}, {"inner", true}};
  auto checking = connect(json{{"check_key_availability_at_creation", true}});
  ASSERT_TRUE(checking);
  auto checked = provider_ops_test::logged_in_session(pool_, *checking, provider_ops_test::kUser,
                                                      provider_ops_test::kUserPassword);
  ASSERT_TRUE(checked);
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "creation check on" : "creation check off");
    const std::shared_ptr<core::Session> s = check ? checked : session_;
    const std::string tag = check ? "-on" : "-off";
    LogCapture log(Level::Warn);
    ASSERT_TRUE(fault(refuse));
    auto b = token_builder(s, "short" + tag);
    ASSERT_TRUE(b);
    auto made = pool_.run(b->generate());
    clear_faults();
    if (check) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().display().find("does not meet the availability requirements"), std::string::npos)
          << made.error().display();
      EXPECT_EQ(live_labelled_anywhere("short" + tag), 0u);
      EXPECT_EQ(count_of(log, "KS000: Unable to synchronize key("), 1u) << log.all();
    } else {
      ASSERT_TRUE(made) << made.error().display();
      const keys::HsmKey& kept = *dynamic_cast<const keys::HsmKey*>(made->get());
      ASSERT_TRUE(kept.persistent());
      EXPECT_EQ(kept.persistent()->available_nodes().size(), 1u);
      EXPECT_EQ(live_labelled_anywhere("short" + tag), 1u);
      EXPECT_EQ(count_of(log, fmt::format("KS003: New key {} is kept on 1 HSMs", kept.hsm_handle())), 1u) << log.all();
      EXPECT_EQ(count_of(log, "KS000"), 0u) << log.all();
    }
    EXPECT_EQ(count_of(log, "Please clean up the key manually"), 0u) << log.all();

    json once = refuse;
    once["count"] = 1;
    ASSERT_TRUE(fault(once));
    auto rb = token_builder(s, "repaired" + tag);
    ASSERT_TRUE(rb);
    auto repaired = pool_.run(rb->generate());
    clear_faults();
    ASSERT_TRUE(repaired) << repaired.error().display();
    const keys::HsmKey& key = *dynamic_cast<const keys::HsmKey*>(repaired->get());
    ASSERT_TRUE(key.persistent());
    EXPECT_EQ(key.persistent()->available_nodes().size(), 3u);
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(live_on(n, key.hsm_handle())) << n;
    EXPECT_EQ(encrypt(key, s), "");
  }
  pool_.run(checking->close());
}

// A refused new key (creation check on, every copy refused) whose only node answers its deletion
// that it holds no such object (the key went meanwhile): the line says so, and asks for no manual
// clean-up.
TEST_F(ProviderTokenKey, ARefusedKeyAlreadyGoneAsksForNoCleanUp) {
  auto checking = connect(json{{"check_key_availability_at_creation", true}});
  ASSERT_TRUE(checking);
  auto s = provider_ops_test::logged_in_session(pool_, *checking, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  LogCapture log(Level::Warn);
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "status"}, {"status", kFunctionFailed}, {"inner", true}}));
  ASSERT_TRUE(fault({{"opcode", kTombstone}, {"action", "status"}, {"status", kUnknownHandle}, {"inner", true}}));
  auto b = token_builder(s, "gone");
  ASSERT_TRUE(b);
  auto made = pool_.run(b->generate());
  clear_faults();
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().display().find("does not meet the availability requirements"), std::string::npos)
      << made.error().display();
  EXPECT_EQ(count_of(log, "was already gone from the HSMs that held it; nothing is left to delete."), 1u) << log.all();
  EXPECT_EQ(count_of(log, "Please clean up the key manually"), 0u) << log.all();
  pool_.run(checking->close());
}

// A search whose answer a node keeps back until after the request timed out: when the answer comes
// it is logged as the reply to a request that timed out, not as a message of an unknown type.
TEST_F(ProviderTokenKey, AReplyAfterItsTimeOutIsNamedAsSuch) {
  constexpr int kFindUsingCount = 205;
  auto hurried = connect(json{{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(hurried);
  auto s = provider_ops_test::logged_in_session(pool_, *hurried, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  LogCapture log(Level::Warn);
  ASSERT_TRUE(fault(0, {{"opcode", kFindUsingCount}, {"action", "defer"}, {"count", 1}}));
  auto builder = s->create_find_objects_builder();
  ASSERT_TRUE(builder);
  ASSERT_TRUE((*builder)->add_attribute(Attribute::of<AT::Label>("nothing")));
  // The search ends once node 0's request timed out (what the others found, or the failure).
  auto streams = pool_.run((*builder)->build_find_objects_stream());
  for (int i = 0; streams && i < 4; ++i) {
    auto item = pool_.run(streams->receive());
    if (!item) break;
  }
  EXPECT_TRUE(eventually([&] { return count_of(log, "Failed to fetch objects from HSM 127.0.0.1") == 1; }, kHangGuard))
      << log.all();
  json released = sim_->control({{"cmd", "release"}});
  ASSERT_EQ(released.value("deferred", 0), 1) << released.dump();
  EXPECT_TRUE(eventually([&] { return count_of(log, "Dropped a reply to a request that timed out (request ") == 1; },
                         kHangGuard))
      << log.all();
  EXPECT_EQ(count_of(log, "Unable to interpret message type received from server"), 0u) << log.all();
  pool_.run(hurried->close());
}

}  // namespace
}  // namespace orvelant::testing
