// Token keys where a deletion meets work still in flight, a third round of hostile orders of
// events against the simulated three-node cluster, aimed at the judgments of new copies that
// outlive the maker's provider connection (the process-wide record re-run at its user's next
// login: the origin or a copy's node away at that login, a reused origin or copy handle, another
// user's or another cluster's login, two logins at once), the fingerprint of a key without key
// check value or public value (a read failing part way, a generic secret of the same label), and
// a deletion the nodes kept silent on. The nodes' `keys` view is the independent view of what the
// cluster holds once every message landed.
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

class ProviderLifetimeAttack3 : public ProviderSessionCluster {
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

// The origin is away during the login that re-runs the judgment: the login cannot ask it, so the
// judgment stays open (rightly). The origin then comes back into service while the user stays
// logged in; its return runs the judgment again, so the copies of the deleted key go once it is
// back and every message landed.
// (Found before the mend: only a login re-ran the open judgments; a node back in service only got
// its missed tombstones re-sent, so the copies stayed live until the next logout and login.)
TEST_F(ProviderLifetimeAttack3, TheOriginBackAfterTheReJudgingLoginEndsTheCopies) {
  const std::string label = "origin-away-at-login";
  auto open = leave_undecided(label);
  ASSERT_TRUE(open);
  const size_t open_judgments = keys::undecided_copies().size();
  ASSERT_TRUE(take_away(open->origin));
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_EQ(keys::undecided_copies().size(), open_judgments) << "a login that could not ask the origin judged";
  EXPECT_EQ(held_state(label).find('0'), static_cast<size_t>(open->origin));
  clear_faults();
  ASSERT_TRUE(all_connected());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " of a deleted key after its origin came back";
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the next login";
}

// Before the judgment is re-run, the origin's handle names another key (a device that reuses
// token handles: the deleted key's object is gone there and another key of the user is put under
// its handle). The deleted key's copies must still go: the origin holds another key, not this one.
// The judgment keeps the key's fingerprint and compares it on the origin.
// (Found before the mend: the judgment asked the origin only whether some object was under the
// handle, so the other key answered for the deleted one and both copies stayed live.)
TEST_F(ProviderLifetimeAttack3, AReusedOriginHandleDoesNotKeepTheCopiesOfADeletedKey) {
  const std::string label = "origin-handle-reused";
  auto open = leave_undecided(label);
  ASSERT_TRUE(open);
  json removed = sim_->control({{"cmd", "remove_keys"}, {"node", open->origin}, {"handles", {open->handle}}});
  ASSERT_EQ(removed.value("removed", 0), 1) << removed.dump();
  json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {open->origin}}, {"handles", {open->handle}},
                               {"owner", kUserId}, {"label", "another-key"},
                               {"value", "101112131415161718191a1b1c1d1e1f"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " of a deleted key whose origin handle names another key";
  EXPECT_TRUE(live_on(open->origin, open->handle)) << "the other key under the origin's handle went";
}

// A copy's node is away during the login that re-runs the judgment (the origin answers that the
// key is gone): that copy's tombstone waits for the node and reaches it on its return; the other
// copy ends at once.
TEST_F(ProviderLifetimeAttack3, ACopyAwayAtTheReJudgingLoginEndsOnItsReturn) {
  const std::string label = "copy-away-at-login";
  auto open = leave_undecided(label);
  ASSERT_TRUE(open);
  const int away = (open->origin + 1) % 3, present = (open->origin + 2) % 3;
  // (The record of pending tombstones is the cluster's, for the whole process.)
  const size_t pending_before = conn_->pending_tombstones().size();
  ASSERT_TRUE(take_away(away));
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return live_labelled(present, label) == 0; }, kSettle));
  EXPECT_EQ(live_labelled(away, label), 1u);
  EXPECT_EQ(conn_->pending_tombstones().size(), pending_before + 1);
  clear_faults();
  ASSERT_TRUE(all_connected());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the copy's node came back";
  EXPECT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == pending_before; }, kHangGuard));
}

// A copy's handle names another key of the user, of the same label, before the judgment is
// re-run (a device that reuses token handles): the origin answers that the key is gone, so the
// copies get tombstones, and the one whose object is no longer the copy (its key check value
// differs from the one read when the copy landed) is given up rather than sent; the other copy
// ends.
TEST_F(ProviderLifetimeAttack3, AReusedCopyHandleSparesTheOtherKey) {
  const std::string label = "copy-handle-reused";
  auto open = leave_undecided(label);
  ASSERT_TRUE(open);
  const int reused = (open->origin + 1) % 3, other = (open->origin + 2) % 3;
  const size_t pending_before = conn_->pending_tombstones().size();
  json removed = sim_->control({{"cmd", "remove_keys"}, {"node", reused}, {"handles", {open->handle}}});
  ASSERT_EQ(removed.value("removed", 0), 1) << removed.dump();
  json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {reused}}, {"handles", {open->handle}},
                               {"owner", kUserId}, {"label", label}, {"value", "202122232425262728292a2b2c2d2e2f"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return live_labelled(other, label) == 0; }, kSettle));
  EXPECT_TRUE(live_on(reused, open->handle)) << "the judgment tombstoned another key under a copy's handle";
  EXPECT_EQ(conn_->pending_tombstones().size(), pending_before);
}

// Logins that must not take the judgment: another user's on the same provider connection, and
// the same user's on another cluster (same user name, same token handle numbering). Neither may
// ask, drop or run it (the copies stay live, the record keeps it); the maker's user's next login
// to the cluster then ends both copies and the record is empty again. Two provider connections of
// that user then log in at once: the judgment is taken by one only (each copy node sees one
// tombstone request for the handle).
class ProviderLifetimeAttack3TwoUsers : public ProviderLifetimeAttack3 {
 protected:
  json sim_config() const override {
    return {{"users", json::array({{{"name", "cu2"}, {"password", "cu2-password"}, {"type", "CU"}}})}};
  }
};

TEST_F(ProviderLifetimeAttack3TwoUsers, OnlyTheMakersUserOnItsClusterRunsTheJudgmentAndOnce) {
  const std::string label = "other-logins";
  auto open = leave_undecided(label);
  ASSERT_TRUE(open);
  const std::string copies_live = held_state(label);
  const size_t open_judgments = keys::undecided_copies().size();
  ASSERT_TRUE(logout());
  auto in = pool_.run(session_->login(PasswordStrategy(core::Role::crypto_user(), "cu2", "cu2-password")));
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_EQ(keys::undecided_copies().size(), open_judgments) << "another user's login took the judgment";
  EXPECT_EQ(held_state(label), copies_live) << "another user's login ended the copies";
  ASSERT_TRUE(logout());

  hsm_sim::test::TempDir dir2;
  json users = json::array({{{"name", provider_ops_test::kUser}, {"password", provider_ops_test::kUserPassword},
                             {"type", "CU"}}});
  hsm_sim::test::SimProcess sim2(dir2, json{{"users", users}});
  ASSERT_TRUE(sim2.alive());
  json seeded = sim2.control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"handles", {open->handle}},
                              {"owner", kUserId}, {"label", label}, {"value", "000102030405060708090a0b0c0d0e0f"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  auto b = provider_ops_test::connect_provider(pool_, sim2.nodes[0].port, options(), sdk_, node_count(), key_timings());
  ASSERT_TRUE(b);
  auto in_b = provider_ops_test::logged_in_session(pool_, *b, provider_ops_test::kUser,
                                                   provider_ops_test::kUserPassword);
  ASSERT_TRUE(in_b);
  EXPECT_EQ(keys::undecided_copies().size(), open_judgments) << "a login to another cluster took the judgment";
  EXPECT_EQ(held_state(label), copies_live) << "a login to another cluster ended the copies";
  size_t b_tombstones = 0;
  for (int n = 0; n < 3; ++n) {
    b_tombstones += sim2.control({{"cmd", "trace"}, {"node", n}, {"opcode", kTombstone}, {"count", true}})
                        .value("count", 0);
  }
  EXPECT_EQ(b_tombstones, 0u) << "a login to another cluster tombstoned its key under the handle";
  in_b.reset();
  pool_.run(b->close());

  // The maker's user on two provider connections at once.
  clear_traces();
  std::shared_ptr<cluster::VorlinConnection> second;
  std::shared_ptr<core::Session> second_in;
  std::optional<std::expected<void, core::LoginError>> first_in;
  std::thread a([&] { first_in = login(); });
  std::thread c([&] { second_in = provider_session(second); });
  a.join();
  c.join();
  ASSERT_TRUE(first_in);
  ASSERT_TRUE(*first_in) << first_in->error().display();
  ASSERT_TRUE(second_in);
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the maker's user logged in again";
  EXPECT_EQ(keys::undecided_copies().size(), open_judgments - 1);
  for (int n = 0; n < 3; ++n) {
    if (n == open->origin) continue;
    EXPECT_EQ(events(n, {{"opcode", kTombstone}, {"msg_type", kTombstoneRequest}}), 1u)
        << "node " << n << ": the judgment ran twice";
  }
  second_in.reset();
  pool_.run(second->close());
}

// A deletion whose tombstones go unanswered because every node keeps silent on them without
// taking them (the deleter has a 1-second time-out): the key is live on every node. The caller is
// told the deletion failed and the key's found objects end (it may be gone). Once every message
// landed, what the caller is told and what the cluster holds must agree: either the pending
// tombstones end the key everywhere, or a new search finds it and a second deletion through the
// found object ends it.
TEST_F(ProviderLifetimeAttack3, ASilentlyUnansweredDeleteLeavesAKeyTheCallerCanStillEnd) {
  const std::string label = "silent-delete";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_EQ(held_state(label), "111");
  std::shared_ptr<cluster::VorlinConnection> hurried;
  auto deleter = provider_session(hurried, {{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(deleter);
  std::vector<keys::HsmKey> theirs = find_label(label, deleter);
  ASSERT_EQ(theirs.size(), 1u);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, {{"opcode", kTombstone}, {"action", "silence"}, {"count", 1}}));
  auto deleted = pool_.run(deleter->delete_key(theirs[0]));
  EXPECT_FALSE(deleted) << "no node answered its tombstone";
  ASSERT_TRUE(theirs[0].persistent());
  EXPECT_TRUE(theirs[0].persistent()->ended());
  clear_faults();
  EXPECT_EQ(held_state(label), "111") << "a silent node took the tombstone";
  // The pending tombstones may reach the nodes when their connections come back; otherwise the key
  // stays, and must be found and deletable.
  (void)eventually([&] { return held_state(label) == "000"; }, std::chrono::seconds(5));
  const std::string settled = held_state(label);
  std::vector<keys::HsmKey> again = find_label(label, deleter);
  if (settled == "000") {
    EXPECT_TRUE(again.empty()) << "a search found a key no node holds";
  } else {
    EXPECT_EQ(settled, "111");
    ASSERT_EQ(again.size(), 1u) << "a key live on every node is not found after the failed deletion";
    EXPECT_EQ(again[0].hsm_handle(), handle);
    auto retried = pool_.run(deleter->delete_key(again[0]));
    EXPECT_TRUE(retried) << retried.error().display();
    EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle)) << held_state(label);
  }
  RecordProperty("settled_after_silence", settled);
  deleter.reset();
  theirs.clear();
  again.clear();
  pool_.run(hurried->close());
}

// As above, but the caller does not delete again: it searches, and the key is found live on every
// node. The same user's next login on the deleter's provider connection then re-sends the
// tombstones the nodes never took: the caller asked for the deletion and was told it did not
// complete, so its tombstones stay pending (a search that lists the key does not drop them), and
// their re-send ends the key on every node. Once it does, what the caller holds must agree: the
// object the search found ends with the key (it never answers for a key the cluster no longer
// holds).
// (Found before the mend: the re-send tombstoned the key on every node without ending the key
// objects of its handle: held_state "000" after the login, the found object still live.)
TEST_F(ProviderLifetimeAttack3, ASilentlyUnansweredDeleteAndALaterSearchAgreeAfterTheNextLogin) {
  const std::string label = "silent-then-found";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  std::shared_ptr<cluster::VorlinConnection> hurried;
  auto deleter = provider_session(hurried, {{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(deleter);
  std::vector<keys::HsmKey> theirs = find_label(label, deleter);
  ASSERT_EQ(theirs.size(), 1u);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, {{"opcode", kTombstone}, {"action", "silence"}, {"count", 1}}));
  auto deleted = pool_.run(deleter->delete_key(theirs[0]));
  EXPECT_FALSE(deleted);
  clear_faults();
  std::vector<keys::HsmKey> found = find_label(label, deleter);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].persistent());
  ASSERT_EQ(held_state(label), "111");
  const size_t pending = hurried->pending_tombstones().size();
  ASSERT_TRUE(pool_.run(deleter->logout()));
  auto in = pool_.run(deleter->login(PasswordStrategy(core::Role::crypto_user(), provider_ops_test::kUser,
                                                       provider_ops_test::kUserPassword)));
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_GE(pending, 3u) << "the failed deletion's tombstones were not kept";
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the re-send of the failed deletion's tombstones";
  EXPECT_TRUE(eventually([&] { return found[0].persistent()->ended(); }, kHangGuard))
      << "the found object outlives its key (pending before the login " << pending << ")";
  std::vector<keys::HsmKey> again = find_label(label, deleter);
  EXPECT_TRUE(again.empty()) << "a search found a key no node holds";
  again.clear();
  found.clear();
  theirs.clear();
  deleter.reset();
  pool_.run(hurried->close());
}

// A missed tombstone whose fingerprint read fails once at the deletion: node 1 is away, and on
// each answering node one attribute read of the deletion's fingerprint fails (at the key check
// value of an AES key; part way through the creation attributes of a generic secret). The
// deletion reads a failed fingerprint again, so node 1, back with the very object deleted, gets
// the tombstone and the key ends there too.
// (Found before the mend: each node's fingerprint was read once; with none read the re-send gave
// the tombstone up as "could not be read", and node 1 kept the deleted key live.)
TEST_F(ProviderLifetimeAttack3, AFailedFingerprintReadDoesNotSpareTheMissedNode) {
  struct Case {
    const char* label;
    bool generic;
    int skip;  // attribute reads that pass first on each answering node
  };
  for (const Case c : {Case{"unread-fp-aes", false, 0}, Case{"unread-fp-generic", true, 5}}) {
    SCOPED_TRACE(c.label);
    std::optional<keys::HsmKey> key = token_key(c.label, c.generic);
    ASSERT_TRUE(key);
    const uint64_t handle = key->hsm_handle();
    ASSERT_EQ(held_state(c.label), "111");
    const size_t pending_before = conn_->pending_tombstones().size();
    ASSERT_TRUE(take_away(1));
    for (int n : {0, 2}) {
      ASSERT_TRUE(fault(n, {{"opcode", kGetAttribute}, {"action", "status"}, {"status", kFunctionFailed},
                            {"count", 1}, {"skip", c.skip}}));
    }
    auto deleted = pool_.run(rw_->delete_key(*key));
    EXPECT_FALSE(deleted);  // not every node took it
    EXPECT_FALSE(live_on(0, handle));
    EXPECT_FALSE(live_on(2, handle));
    for (int n : {0, 2}) EXPECT_GE(events(n, {{"opcode", kGetAttribute}, {"note", "fault:status"}}), 1u) << n;
    ASSERT_EQ(conn_->pending_tombstones().size(), pending_before + 1);
    clear_faults();
    ASSERT_TRUE(all_connected());
    ASSERT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == pending_before; }, kHangGuard));
    EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle))
        << "the deleted key stays live on node 1 (its fingerprint read failed at the deletion)";
  }
}

// A label cannot change after creation (a set-attribute request may name only Token), so the
// creation attributes of a generic secret stay its fingerprint: a missed tombstone of a generic
// secret made persistent by the provider reaches its node, while the other node's objects of the
// same label (another key, another handle) stay.
TEST_F(ProviderLifetimeAttack3, AMissedTombstoneOfAGenericSecretSparesItsLabelTwin) {
  const std::string label = "generic-twin";
  std::optional<keys::HsmKey> key = token_key(label, true);
  std::optional<keys::HsmKey> twin = token_key(label, true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(twin);
  ASSERT_NE(key->hsm_handle(), twin->hsm_handle());
  ASSERT_EQ(held_state(label), "222");
  const size_t pending_before = conn_->pending_tombstones().size();
  ASSERT_TRUE(take_away(1));
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);
  ASSERT_EQ(conn_->pending_tombstones().size(), pending_before + 1);
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == pending_before; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return !live_on(1, key->hsm_handle()); }, kSettle));
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(live_on(n, twin->hsm_handle())) << n;
  EXPECT_EQ(held_state(label), "111");
}

}  // namespace
}  // namespace orvelant::testing
