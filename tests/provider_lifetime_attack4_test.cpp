// Token keys where a deletion meets work still in flight, a fourth round of hostile orders of
// events against the simulated three-node cluster: a missed tombstone re-sent once a token handle
// names a new key on the other nodes (does its end reach the new key's objects?), a deletion whose
// fingerprint read outlasts the deleter's time-out on a slow node, and a node back in service
// while another user is logged in on the provider connection that holds the maker's open
// judgment. The nodes' `keys` view is the independent view of what the cluster holds once every
// message landed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/keys/pending_tombstones.h"
#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

constexpr int kTombstone = 45, kProbe = 191, kInsert = 241, kGetAttribute = 19;
// The tombstone command itself (the key-cache notice that follows carries its opcode too).
constexpr int kTombstoneRequest = 86;
constexpr uint32_t kFunctionFailed = 0xAC;
// How long the nodes are given to settle once every provider call returned.
constexpr auto kSettle = std::chrono::seconds(15);

class ProviderLifetimeAttack4 : public ProviderSessionCluster {
 protected:
  size_t events(int node, const json& filter) {
    json q = filter;
    q["cmd"] = "trace";
    q["node"] = node;
    q["count"] = true;
    return sim_->control(q).value("count", 0);
  }
  size_t holds() {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) n += events(node, {{"event", "hold"}});
    return n;
  }
  static std::unique_ptr<core::SymmetricKeyBuilder> token_builder(const std::shared_ptr<core::Session>& s,
                                                                 const std::string& label, bool generic = false) {
    auto made = generic ? s->create_generic_secret_key_builder() : s->create_aes_key_builder();
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    std::vector<Attribute> attrs = {Attribute::of<AT::Size>(generic ? 32 : 16), Attribute::of<AT::Label>(label),
                                    Attribute::of<AT::Token>(true)};
    attrs.push_back(generic ? Attribute::of<AT::Sign>(true) : Attribute::of<AT::Encrypt>(true));
    for (auto& a : attrs) EXPECT_TRUE((*made)->add_attribute(std::move(a)));
    return std::move(*made);
  }
  std::optional<keys::HsmKey> token_key(const std::string& label, bool generic = false) {
    auto b = token_builder(rw_, label, generic);
    if (!b) return std::nullopt;
    auto key = pool_.run(b->generate());
    EXPECT_TRUE(key) << (key ? "" : key.error().display());
    if (!key) return std::nullopt;
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  bool live_on(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return !k["tombstoned"].get<bool>();
    }
    return false;
  }
  size_t live_labelled(int node, const std::string& label) {
    size_t n = 0;
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (!k["tombstoned"].get<bool>() && k["attributes"].value("LABEL", std::string()) == label) ++n;
    }
    return n;
  }
  // The live copies per node, "010" for one on node 1.
  std::string held_state(const std::string& label) {
    std::string out;
    for (int n = 0; n < 3; ++n) out += std::to_string(live_labelled(n, label));
    return out;
  }
  int only_node_holding(const std::string& label) {
    int at = -1;
    for (int n = 0; n < 3; ++n) {
      if (live_labelled(n, label) == 0) continue;
      if (at >= 0) return -1;
      at = n;
    }
    return at;
  }
  std::vector<keys::HsmKey> find_label(const std::string& label, const std::shared_ptr<core::Session>& in) {
    auto builder = in->create_find_objects_builder();
    EXPECT_TRUE(builder);
    std::vector<keys::HsmKey> out;
    if (!builder) return out;
    EXPECT_TRUE((*builder)->add_attribute(Attribute::of<AT::Label>(label)));
    auto streams = pool_.run((*builder)->build_find_objects_stream());
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    for (int i = 0; streams && i < 64; ++i) {
      auto item = pool_.run(streams->receive());
      if (!item) break;
      EXPECT_TRUE(*item);
      if (*item) out.push_back(*(**item)->as<keys::HsmKey>());
    }
    return out;
  }
  size_t usable() { return pool_.run(conn_->get_hsm_connections()).size(); }
  std::shared_ptr<core::Session> provider_session(std::shared_ptr<cluster::VorlinConnection>& other,
                                                  json with = json::object()) {
    json o = options();
    for (auto& [k, v] : with.items()) o[k] = v;
    other = connect(o);
    if (!other) return nullptr;
    return provider_ops_test::logged_in_session(pool_, *other, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  }
  // Takes `node` out of use: its connection is lost and it answers no reconnection until
  // clear_faults().
  bool take_away(int node) {
    return fault(node, {{"msg_type", 10}, {"action", "drop"}}) &&
           fault(node, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}) &&
           eventually([&] { return usable() == 2; }, kHangGuard);
  }

  // A judgment left open in the process's record: another provider connection of the user makes
  // a token key labelled `label` with its two copies' inserts held; this connection deletes it
  // meanwhile (the origin takes the tombstone, the others hold no object yet); the copies land,
  // every probe of the origin fails, and the maker's provider connection closes during its later
  // asks. Afterwards the deleted key's two copies are live and the record holds their judgment.
  struct Undecided {
    uint64_t handle = 0;
    int origin = -1;
  };
  std::optional<Undecided> leave_undecided(const std::string& label) {
    const size_t open_before = keys::undecided_copies().size();
    std::shared_ptr<cluster::VorlinConnection> other;
    auto maker = provider_session(other);
    EXPECT_TRUE(maker);
    if (!maker) return std::nullopt;
    EXPECT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
    auto builder = token_builder(maker, label);
    if (!builder) return std::nullopt;
    std::optional<decltype(pool_.run(builder->generate()))> made;
    std::thread making([&] { made = pool_.run(builder->generate()); });
    std::optional<std::expected<void, core::DeleteObjectError>> deleted;
    Undecided out;
    const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
    if (held) {
      out.origin = only_node_holding(label);
      std::vector<keys::HsmKey> found = find_label(label, rw_);
      EXPECT_EQ(found.size(), 1u);
      if (out.origin >= 0 && found.size() == 1) {
        out.handle = found[0].hsm_handle();
        deleted = pool_.run(rw_->delete_key(found[0]));
        EXPECT_TRUE(fault(out.origin, {{"opcode", kProbe}, {"action", "status"}, {"status", kFunctionFailed}}));
      }
    }
    sim_->control({{"cmd", "release"}});
    making.join();
    EXPECT_TRUE(held);
    EXPECT_TRUE(deleted && *deleted);
    EXPECT_TRUE(made);
    if (!held || !deleted || !*deleted || !made || out.origin < 0) return std::nullopt;
    // The first judgment asks twice; a later ask makes a third probe.
    const bool reasked = eventually([&] { return opcode_count(out.origin, kProbe) >= 3; }, kHangGuard);
    EXPECT_TRUE(reasked);
    pool_.run(other->close());
    maker.reset();
    builder.reset();
    made.reset();
    other.reset();
    clear_faults();
    const bool kept = eventually([&] { return keys::undecided_copies().size() == open_before + 1; }, kHangGuard);
    EXPECT_TRUE(kept) << "open judgments " << keys::undecided_copies().size();
    EXPECT_EQ(live_labelled(out.origin, label), 0u);
    EXPECT_EQ(held_state(label), out.origin == 0 ? "011" : out.origin == 1 ? "101" : "110");
    if (!reasked || !kept) return std::nullopt;
    return out;
  }
};

// A missed tombstone re-sent after the token handle names a new key on the nodes that took the
// deletion (a device that reuses token handles: the deleted key's object is gone there and a new
// key of the user, of another label, is put under its handle). Node 1, away at the deletion,
// comes back still holding the deleted key itself, so its tombstone is rightly taken there. The
// caller's object of the new key, found by a search after the deletion, names a key that is live
// on nodes 0 and 2 and must not end with the old one.
// The re-send ends the objects made before the deletion, and one made since only when the object
// under the handle on an HSM it lists has the deleted key's fingerprint.
// (Found before the mend: the re-send ended every key object of the handle, so the new key's found
// object ended though its key is live on nodes 0 and 2, the caller's delete of it was refused as
// an invalid key handle and the new key stayed live, "101".)
TEST_F(ProviderLifetimeAttack4, AReSentTombstoneSparesTheNewKeyUnderAReusedHandle) {
  std::optional<keys::HsmKey> old_key = token_key("reused-old");
  ASSERT_TRUE(old_key);
  const uint64_t handle = old_key->hsm_handle();
  ASSERT_EQ(held_state("reused-old"), "111");
  const size_t pending_before = conn_->pending_tombstones().size();
  ASSERT_TRUE(take_away(1));
  auto deleted = pool_.run(rw_->delete_key(*old_key));
  EXPECT_FALSE(deleted) << "node 1 was away";
  ASSERT_EQ(conn_->pending_tombstones().size(), pending_before + 1);
  for (int n : {0, 2}) {
    json removed = sim_->control({{"cmd", "remove_keys"}, {"node", n}, {"handles", {handle}}});
    ASSERT_EQ(removed.value("removed", 0), 1) << removed.dump();
  }
  json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {0, 2}}, {"handles", {handle}}, {"owner", kUserId},
                               {"label", "reused-new"}, {"value", "303132333435363738393a3b3c3d3e3f"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  std::vector<keys::HsmKey> found = find_label("reused-new", rw_);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].hsm_handle(), handle);
  ASSERT_TRUE(found[0].persistent());
  ASSERT_FALSE(found[0].persistent()->ended());
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == pending_before; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle)) << "node 1 kept the deleted key";
  EXPECT_TRUE(live_on(0, handle));
  EXPECT_TRUE(live_on(2, handle));
  EXPECT_FALSE(found[0].persistent()->ended())
      << "the re-sent tombstone of the old key ended the caller's object of the new key under its handle";
  // The caller deletes the new key through the object it found: the deletion must reach it.
  auto gone = pool_.run(rw_->delete_key(found[0]));
  EXPECT_TRUE(gone) << "the caller could not delete the new key it found: " << gone.error().display();
  EXPECT_TRUE(eventually([&] { return held_state("reused-new") == "000"; }, kSettle))
      << "live copies " << held_state("reused-new") << " of the new key after the caller deleted it";
}

// A deletion from a provider connection with a 1-second time-out while node 1 keeps its answer
// to the first attribute read (the deletion's fingerprint read) back for 3 seconds. The read
// that got no answer in time is not tried again, so the deletion takes about one time-out; the
// tombstones go to every node. Whatever the caller is told, the key is gone everywhere once
// every message landed, and a search finds it no more.
TEST_F(ProviderLifetimeAttack4, ASlowFingerprintReadHoldsTheDeleteOneTimeOutAndEndsTheKey) {
  const std::string label = "slow-fingerprint";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_EQ(held_state(label), "111");
  std::shared_ptr<cluster::VorlinConnection> hurried;
  auto deleter = provider_session(hurried, {{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(deleter);
  std::vector<keys::HsmKey> theirs = find_label(label, deleter);
  ASSERT_EQ(theirs.size(), 1u);
  const size_t pending_before = hurried->pending_tombstones().size();
  ASSERT_TRUE(fault(1, {{"opcode", kGetAttribute}, {"action", "delay"}, {"delay_ms", 3000}, {"count", 1}}));
  const auto began = std::chrono::steady_clock::now();
  auto deleted = pool_.run(deleter->delete_key(theirs[0]));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("delete_ms", static_cast<int>(took.count()));
  RecordProperty("delete_ok", deleted ? 1 : 0);
  RecordProperty("pending_after", static_cast<int>(hurried->pending_tombstones().size() - pending_before));
  EXPECT_GE(events(1, {{"opcode", kGetAttribute}, {"note", "fault:delay"}}), 1u);
  EXPECT_LT(took, std::chrono::milliseconds(2900)) << "the delete waited for the slow read more than once";
  EXPECT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the delete (" << took.count() << " ms)";
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(live_on(n, handle)) << n;
  EXPECT_TRUE(eventually([&] { return hurried->pending_tombstones().size() == pending_before; }, kHangGuard));
  clear_faults();
  EXPECT_TRUE(find_label(label, deleter).empty()) << "a search found a deleted key";
  theirs.clear();
  deleter.reset();
  pool_.run(hurried->close());
}

// A node back in service while another user is logged in on the provider connection: its return
// runs only that user's open judgments, so the maker's judgment stays open and its copies live
// (the other user's return takes no decision for it); the maker's user's next login then ends
// them.
class ProviderLifetimeAttack4TwoUsers : public ProviderLifetimeAttack4 {
 protected:
  json sim_config() const override {
    return {{"users", json::array({{{"name", "cu2"}, {"password", "cu2-password"}, {"type", "CU"}}})}};
  }
};

TEST_F(ProviderLifetimeAttack4TwoUsers, ANodeBackUnderAnotherUserKeepsTheMakersJudgment) {
  const std::string label = "back-under-other-user";
  auto open = leave_undecided(label);
  ASSERT_TRUE(open);
  const std::string copies_live = held_state(label);
  const size_t open_judgments = keys::undecided_copies().size();
  ASSERT_TRUE(logout());
  auto in = pool_.run(session_->login(PasswordStrategy(core::Role::crypto_user(), "cu2", "cu2-password")));
  ASSERT_TRUE(in) << in.error().display();
  clear_traces();
  ASSERT_TRUE(take_away(open->origin));
  clear_faults();
  // A connection back becomes usable once its return's work (judgments, re-sends) is done.
  ASSERT_TRUE(all_connected());
  EXPECT_EQ(keys::undecided_copies().size(), open_judgments) << "another user's node return took the judgment";
  EXPECT_EQ(held_state(label), copies_live) << "another user's node return ended the copies";
  for (int n = 0; n < 3; ++n) EXPECT_EQ(events(n, {{"opcode", kTombstone}}), 0u) << n;
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the maker's user logged in again";
  EXPECT_EQ(keys::undecided_copies().size(), open_judgments - 1);
}

// The re-send at a node's return races a login of another user on the same provider connection:
// node 1 missed a deletion of the user; the node keeps its answer to its return's fingerprint read
// back for 4 seconds while the user logs out and another user logs in. The missed tombstone is
// the first user's: sent in the other user's login it may be refused or answered "no such
// object", which says nothing of the key. Either it still reaches node 1 or it stays pending for
// the first user's next login: once that login landed, node 1 must not hold the deleted key live.
TEST_F(ProviderLifetimeAttack4TwoUsers, ANodeBackRacingAnotherUsersLoginKeepsTheMissedTombstone) {
  const std::string label = "back-racing-login";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  const size_t pending_before = conn_->pending_tombstones().size();
  ASSERT_TRUE(take_away(1));
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);
  ASSERT_EQ(conn_->pending_tombstones().size(), pending_before + 1);
  ASSERT_EQ(held_state(label), "010");
  clear_traces();
  clear_faults();
  ASSERT_TRUE(fault(1, {{"opcode", kGetAttribute}, {"action", "delay"}, {"delay_ms", 4000}, {"count", 1}}));
  ASSERT_TRUE(eventually([&] { return events(1, {{"opcode", kGetAttribute}, {"note", "fault:delay"}}) >= 1; },
                         kHangGuard))
      << "node 1's return read no fingerprint";
  ASSERT_TRUE(logout());
  auto in = pool_.run(session_->login(PasswordStrategy(core::Role::crypto_user(), "cu2", "cu2-password")));
  ASSERT_TRUE(in) << in.error().display();
  ASSERT_TRUE(all_connected());
  (void)eventually([&] { return !live_on(1, handle); }, std::chrono::seconds(3));
  const bool gone_under_other = !live_on(1, handle);
  const size_t pending_then = conn_->pending_tombstones().size();
  RecordProperty("gone_under_other_user", gone_under_other ? 1 : 0);
  RecordProperty("pending_under_other_user", static_cast<int>(pending_then - pending_before));
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle))
      << "node 1 keeps the deleted key live after its user's next login (gone under the other user: "
      << gone_under_other << ", pending then " << pending_then - pending_before << ", given up "
      << conn_->pending_tombstones().take_given_up(handle).size() << ")";
}

// Two provider connections of the user in one process on the same cluster (the same HSM
// addresses), both away from node 1 while one of them deletes a key: node 1's return on each
// runs a re-send of the one process-wide record, and the missed tombstone goes once.
TEST_F(ProviderLifetimeAttack4, TwoProviderConnectionsSendAMissedTombstoneOnce) {
  const std::string label = "two-connections";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  std::shared_ptr<cluster::VorlinConnection> other;
  auto second = provider_session(other);
  ASSERT_TRUE(second);
  const size_t pending_before = conn_->pending_tombstones().size();
  ASSERT_TRUE(fault(1, {{"msg_type", 10}, {"action", "drop"}}));
  ASSERT_TRUE(fault(1, {{"msg_type", 3}, {"action", "drop"}}));
  ASSERT_TRUE(eventually([&] { return usable() == 2; }, kHangGuard));
  ASSERT_TRUE(eventually([&] { return pool_.run(other->get_hsm_connections()).size() == 2; }, kHangGuard))
      << pool_.run(other->get_hsm_connections()).size();
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);
  ASSERT_EQ(conn_->pending_tombstones().size(), pending_before + 1);
  clear_traces();
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return pool_.run(other->get_hsm_connections()).size() == 3; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle)) << held_state(label);
  EXPECT_EQ(conn_->pending_tombstones().size(), pending_before);
  EXPECT_EQ(events(1, {{"opcode", kTombstone}, {"msg_type", kTombstoneRequest}}), 1u)
      << "node 1 got the missed tombstone more than once";
  second.reset();
  pool_.run(other->close());
}

}  // namespace
}  // namespace orvelant::testing
