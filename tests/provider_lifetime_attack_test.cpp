// Token keys where a deletion meets work still in flight, driven by a hostile order of events
// across a three-node hsm_sim cluster: copies of a new key held while another provider
// connection deletes it and its origin's answers are held or refused, copies that land after
// their time-out, a search answered across a deletion on a device that reuses token handles, and
// a missed tombstone whose node meanwhile holds another key of the same label. The nodes' `keys`
// view is the independent view of what the cluster holds once every message landed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

constexpr int kTombstone = 45, kProbe = 191, kFindPage = 205, kInsert = 241, kGetAttribute = 19;
constexpr uint32_t kFunctionFailed = 0xAC;
// How long the nodes are given to settle once every provider call returned.
constexpr auto kSettle = std::chrono::seconds(15);

class ProviderLifetimeAttack : public ProviderSessionCluster {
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
  bool release(int node) { return sim_->control({{"cmd", "release"}, {"node", node}}).value("released", 0) > 0; }
  // The builder of a token key labelled `label` through `s`: AES-128, or a 32-byte generic secret.
  static std::unique_ptr<core::SymmetricKeyBuilder> token_builder(const std::shared_ptr<core::Session>& s,
                                                                 const std::string& label, bool generic = false) {
    auto made = generic ? s->create_generic_secret_key_builder() : s->create_aes_key_builder();
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    std::vector<Attribute> attrs = {Attribute::of<AT::Size>(generic ? 32 : 16), Attribute::of<AT::Label>(label),
                                    Attribute::of<AT::Token>(true)};
    if (generic) {
      attrs.push_back(Attribute::of<AT::Sign>(true));
    } else {
      attrs.push_back(Attribute::of<AT::Encrypt>(true));
    }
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
  // One AES-ECB block of zeros under `key`: its bytes, or nothing when the provider refused.
  std::optional<std::vector<uint8_t>> encrypt_zeros(const keys::HsmKey& key) {
    auto streams = pool_.run(rw_->aes_ecb_encrypt(key));
    if (!streams) return std::nullopt;
    auto out = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 0))));
    if (!out || !*out) return std::nullopt;
    std::vector<uint8_t> bytes;
    if (const auto& chunk = **out) bytes.assign(chunk->begin(), chunk->end());
    auto last = pool_.run(streams->finish());
    if (!last || !*last) return std::nullopt;
    if (const auto& chunk = **last) bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    return bytes;
  }
  size_t usable() { return pool_.run(conn_->get_hsm_connections()).size(); }
  std::shared_ptr<core::Session> second_provider_session(std::shared_ptr<cluster::VorlinConnection>& other) {
    other = connect(options());
    if (!other) return nullptr;
    return provider_ops_test::logged_in_session(pool_, *other, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  }
};

// The origin goes last. A token key is made through this provider connection, its copies to the
// two other nodes held; another provider connection finds it on its origin and deletes it, the
// origin's tombstone held while the other nodes answer that they hold no such object. The copies
// land, the maker's one probe of the origin finds the key still there, and the maker is told
// success on every node; then the origin takes its tombstone and the deleter is told success.
// Once every answer of its tombstones is in, the deleter asks the nodes that held no copy again:
// the copies that landed meanwhile end too, and no node keeps the key both deleted and made.
TEST_F(ProviderLifetimeAttack, TheOriginTombstonedLastLeavesTheCopiesLive) {
  std::shared_ptr<cluster::VorlinConnection> other;
  auto deleter = second_provider_session(other);
  ASSERT_TRUE(deleter);
  const std::string label = "origin-last";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(rw_, label);
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread maker([&] { made = pool_.run(builder->generate()); });
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  std::thread deleting;
  int origin = -1;
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  if (held) {
    origin = only_node_holding(label);
    std::vector<keys::HsmKey> found = find_label(label, deleter);
    EXPECT_EQ(found.size(), 1u);
    if (origin >= 0 && found.size() == 1) {
      EXPECT_TRUE(fault(origin, {{"opcode", kTombstone}, {"action", "hold"}, {"count", 1}}));
      deleting = std::thread([&, key = found[0]] { deleted = pool_.run(deleter->delete_key(key)); });
      EXPECT_TRUE(eventually([&] { return holds() == 3; }, kHangGuard));
      for (int n = 0; n < 3; ++n) {
        if (n == origin) continue;
        EXPECT_TRUE(eventually([&] { return events(n, {{"opcode", kTombstone}}) >= 1; }, kHangGuard)) << n;
        release(n);
      }
    }
  }
  maker.join();
  sim_->control({{"cmd", "release"}});
  if (deleting.joinable()) deleting.join();
  ASSERT_TRUE(held);
  ASSERT_GE(origin, 0);
  ASSERT_TRUE(made);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << "; maker told " << (*made ? "success" : made->error().display());
  pool_.run(other->close());
}

// The origin cannot be asked. As above, but the origin takes its tombstone at once (the deleter
// is told success) and then refuses the maker's probe: an HSM that cannot be asked tells nothing,
// neither that the key is there nor that it is gone. The maker keeps the copies for now and asks
// the origin again in the background; once the origin answers that the key is gone, the copies
// of the deleted key end.
TEST_F(ProviderLifetimeAttack, AFailedOriginProbeKeepsTheCopiesOfADeletedKey) {
  std::shared_ptr<cluster::VorlinConnection> other;
  auto deleter = second_provider_session(other);
  ASSERT_TRUE(deleter);
  const std::string label = "probe-refused";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(rw_, label);
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread maker([&] { made = pool_.run(builder->generate()); });
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  int origin = -1;
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  if (held) {
    origin = only_node_holding(label);
    std::vector<keys::HsmKey> found = find_label(label, deleter);
    EXPECT_EQ(found.size(), 1u);
    if (origin >= 0 && found.size() == 1) {
      deleted = pool_.run(deleter->delete_key(found[0]));
      EXPECT_TRUE(fault(origin, {{"opcode", kProbe}, {"action", "status"}, {"status", kFunctionFailed}}));
    }
  }
  sim_->control({{"cmd", "release"}});
  maker.join();
  clear_faults();
  ASSERT_TRUE(held);
  ASSERT_GE(origin, 0);
  ASSERT_TRUE(made);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << "; maker told " << (*made ? "success" : made->error().display());
  pool_.run(other->close());
}

// The undoing of the copies fails on one node. As above, the origin takes another provider
// connection's tombstone at once and the maker's probe finds the key gone (KS006); but the
// tombstone of the new copy on one node is lost (its connection drops on it). The maker is told
// its creation is refused, the deleter success; once the node is back, its copy must end too:
// the missed tombstone waits for the node's return, as a deletion's does.
TEST_F(ProviderLifetimeAttack, ALostTombstoneOfAnUndoneCopyIsSentAgain) {
  std::shared_ptr<cluster::VorlinConnection> other;
  auto deleter = second_provider_session(other);
  ASSERT_TRUE(deleter);
  const std::string label = "undo-lost";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(rw_, label);
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread maker([&] { made = pool_.run(builder->generate()); });
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  int origin = -1, lost = -1;
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  if (held) {
    origin = only_node_holding(label);
    std::vector<keys::HsmKey> found = find_label(label, deleter);
    EXPECT_EQ(found.size(), 1u);
    if (origin >= 0 && found.size() == 1) {
      deleted = pool_.run(deleter->delete_key(found[0]));
      lost = origin == 0 ? 1 : 0;
      EXPECT_TRUE(fault(lost, {{"opcode", kTombstone}, {"action", "drop"}, {"count", 1}}));
    }
  }
  sim_->control({{"cmd", "release"}});
  maker.join();
  ASSERT_TRUE(held);
  ASSERT_GE(origin, 0);
  ASSERT_TRUE(made);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  EXPECT_FALSE(*made);
  ASSERT_TRUE(all_connected());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " (node " << lost << " lost its tombstone)";
  pool_.run(other->close());
}

// Copies held past their time-out (creation check on): the creation is refused, and the caller
// closes its session before the held insertions run. Once they ran and were answered, no copy of
// the refused key may stay live: the late-copy hook tombstones them through the provider
// connection, whose life the closed session does not end.
TEST_F(ProviderLifetimeAttack, LateCopiesOfARefusedKeyEndAfterItsSessionClosed) {
  auto hurried = connect(json{{"client_execution_timeout_in_seconds", 1}, {"check_key_availability_at_creation", true}});
  ASSERT_TRUE(hurried);
  auto s = provider_ops_test::logged_in_session(pool_, *hurried, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  const std::string label = "late-closed";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(s, label);
  ASSERT_TRUE(builder);
  auto made = pool_.run(builder->generate());
  builder.reset();
  EXPECT_FALSE(made);
  EXPECT_EQ(holds(), 2u);
  auto closing = std::dynamic_pointer_cast<cluster::VorlinSession>(s);
  ASSERT_TRUE(closing);
  pool_.run(closing->close_session());
  closing.reset();
  s.reset();
  sim_->control({{"cmd", "release"}});
  ASSERT_TRUE(eventually([&] { return opcode_count(kInsert) >= 2; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle)) << held_state(label);
  pool_.run(hurried->close());
}

// Copies held past their time-out (creation check on): the creation is refused; once a node ran
// its held insertions, their late answers start the deletion of the copy there, whose reads the
// node keeps back, and the maker's provider connection closes then. The deletion goes out before
// the HSM connections close: no copy of the refused key stays live on the node, which never went
// away (cut by the close, its tombstone would wait for the user's next login).
TEST_F(ProviderLifetimeAttack, LateCopiesOfARefusedKeyEndWhenTheMakerClosesDuringTheirDeletion) {
  auto hurried = connect(json{{"client_execution_timeout_in_seconds", 1}, {"check_key_availability_at_creation", true}});
  ASSERT_TRUE(hurried);
  auto s = provider_ops_test::logged_in_session(pool_, *hurried, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  const std::string label = "late-maker-closed";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(s, label);
  ASSERT_TRUE(builder);
  auto made = pool_.run(builder->generate());
  builder.reset();
  EXPECT_FALSE(made);
  ASSERT_EQ(holds(), 2u);
  clear_faults();
  int node = -1;
  for (int n = 0; n < 3 && node < 0; ++n) {
    if (events(n, {{"event", "hold"}}) > 0) node = n;
  }
  ASSERT_GE(node, 0);
  const size_t since = sim_->control({{"cmd", "trace"}, {"node", node}, {"count", true}}).value("next", 0);
  ASSERT_TRUE(fault(node, {{"opcode", kGetAttribute}, {"action", "defer"}}));
  sim_->control({{"cmd", "release"}});
  // The node ran both insertions (the copying and its repair); behind them on that connection came
  // the creation's own read, then one read of each late copy's deletion.
  ASSERT_TRUE(eventually([&] { return events(node, {{"opcode", kInsert}, {"since", since}}) >= 2; }, kHangGuard));
  ASSERT_TRUE(
      eventually([&] { return events(node, {{"opcode", kGetAttribute}, {"since", since}}) >= 3; }, kHangGuard));
  s.reset();
  pool_.run(hurried->close());
  hurried.reset();
  sim_->control({{"cmd", "clear_faults"}, {"node", node}});
  sim_->control({{"cmd", "release"}, {"node", node}});
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000" && conn_->pending_tombstones().size() == 0; },
                         kSettle))
      << "live copies " << held_state(label) << ", pending tombstones " << conn_->pending_tombstones().size();
}

// A device that reuses token handles: a search is answered with a token key's handle but read
// only after the caller deleted the key, and the nodes meanwhile put another token key of the
// user (of the same label, of known value) under the freed handle. Whatever the search delivers
// must not encrypt under the key the caller never named: the tombstones stamp the token object's
// end, and the search leaves out the handle it read before that end.
TEST_F(ProviderLifetimeAttack, ATokenSearchAnsweredAcrossADeleteGivesNoObjectOfTheReusedHandle) {
  const std::string label = "token-reuse";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(live_on(n, handle)) << n;
  ASSERT_TRUE(fault({{"opcode", kFindPage}, {"action", "defer"}, {"count", 1}}));
  std::vector<keys::HsmKey> found;
  std::thread searcher([&] { found = find_label(label, rw_); });
  size_t deferred = 0;
  const bool asked = eventually(
      [&] {
        deferred = 0;
        for (int n = 0; n < 3; ++n) deferred += events(n, {{"opcode", kFindPage}, {"note", "fault:defer"}});
        return deferred >= 1;
      },
      kHangGuard);
  bool reused = false;
  if (asked) {
    auto deleted = pool_.run(rw_->delete_key(*key));
    EXPECT_TRUE(deleted) << (deleted ? "" : deleted.error().display());
    key.reset();
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(live_on(n, handle)) << n;
    for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "remove_keys"}, {"node", n}, {"handles", {handle}}});
    json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"handles", {handle}},
                                 {"owner", kUserId}, {"label", label}, {"value", "000102030405060708090a0b0c0d0e0f"}});
    reused = seeded.value("ok", false);
    EXPECT_TRUE(reused) << seeded.dump();
  }
  sim_->control({{"cmd", "release"}});
  searcher.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(reused);
  // AES-128 of a zero block under 000102...0f.
  const std::vector<uint8_t> under_seeded = unhex("c6a13b37878f5b826f4f8162a1c8d879");
  for (const auto& k : found) {
    if (k.hsm_handle() != handle) continue;
    auto out = encrypt_zeros(k);
    EXPECT_FALSE(out) << "the search's object of the deleted key encrypted under another key"
                      << (out && *out == under_seeded ? ": the one seeded under its handle" : "");
  }
}

// Two threads delete one found token object at once while another provider connection deletes
// the same key: every call returns, at least one is told success, and no node keeps a live copy.
TEST_F(ProviderLifetimeAttack, DeletesRacingDeletesEndTheKeyOnce) {
  std::shared_ptr<cluster::VorlinConnection> other;
  auto second = second_provider_session(other);
  ASSERT_TRUE(second);
  const std::string label = "racing-deletes";
  ASSERT_TRUE(token_key(label));
  std::vector<keys::HsmKey> mine = find_label(label, rw_);
  std::vector<keys::HsmKey> theirs = find_label(label, second);
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_EQ(held_state(label), "111");
  std::vector<std::optional<std::expected<void, core::DeleteObjectError>>> outcomes(3);
  {
    std::vector<std::thread> threads;
    threads.emplace_back([&] { outcomes[0] = pool_.run(rw_->delete_key(mine[0])); });
    threads.emplace_back([&] { outcomes[1] = pool_.run(rw_->delete_key(mine[0])); });
    threads.emplace_back([&] { outcomes[2] = pool_.run(second->delete_key(theirs[0])); });
    for (auto& t : threads) t.join();
  }
  size_t told_success = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o);
    told_success += *o ? 1 : 0;
  }
  EXPECT_GE(told_success, 1u);
  EXPECT_EQ(held_state(label), "000");
  EXPECT_EQ(conn_->pending_tombstones().size(), 0u);
  pool_.run(other->close());
}

// A node misses a tombstone (its connection drops on it), answers the re-send's fingerprint read
// when it is back, and drops the re-sent tombstone too: the tombstone stays pending, and the next
// re-send (after the node is back again) ends the key there.
TEST_F(ProviderLifetimeAttack, AReSentTombstoneThatIsDroppedAgainIsSentOnceMore) {
  const std::string label = "dropped-twice";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_EQ(held_state(label), "111");
  ASSERT_TRUE(fault(1, {{"opcode", kTombstone}, {"action", "drop"}, {"count", 2}}));
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);  // not every node took it
  EXPECT_FALSE(live_on(0, handle));
  EXPECT_FALSE(live_on(2, handle));
  EXPECT_TRUE(eventually([&] { return events(1, {{"opcode", kTombstone}}) >= 2; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == 0; }, kHangGuard));
  EXPECT_GE(events(1, {{"opcode", kTombstone}}), 3u);
  EXPECT_EQ(held_state(label), "000");
}

// A missed tombstone of a key without a key check value or public value (a generic secret): its
// fingerprint is its creation attributes. Meanwhile the node's object under the handle becomes
// another generic secret of the user with the same label, length and key type, put there rather
// than generated on the node (a device that reuses token handles): its creation flags differ (it
// is not local), so the re-send gives the tombstone up (and reports it) rather than tombstone a
// key the caller never deleted. Another generic secret generated on the node from the same
// template and label could not be told apart by its attributes: it would take the tombstone.
TEST_F(ProviderLifetimeAttack, AMissedTombstoneSparesAnotherKeyOfTheSameLabel) {
  const std::string label = "same-label";
  std::optional<keys::HsmKey> key = token_key(label, true);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(live_on(n, handle)) << n;
  ASSERT_TRUE(fault(1, {{"msg_type", 10}, {"action", "drop"}}));
  ASSERT_TRUE(fault(1, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}));
  ASSERT_TRUE(eventually([&] { return usable() == 2; }, kHangGuard));
  auto deleted = pool_.run(rw_->delete_key(*key));
  ASSERT_FALSE(deleted);  // not every node took it
  EXPECT_FALSE(live_on(0, handle));
  EXPECT_FALSE(live_on(2, handle));
  ASSERT_EQ(conn_->pending_tombstones().size(), 1u);
  json removed = sim_->control({{"cmd", "remove_keys"}, {"node", 1}, {"handles", {handle}}});
  ASSERT_EQ(removed.value("removed", 0), 1) << removed.dump();
  json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {1}}, {"handles", {handle}}, {"owner", kUserId},
                               {"label", label}, {"key_type", 0x10},
                               {"value", "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == 0; }, kHangGuard));
  EXPECT_TRUE(live_on(1, handle)) << "the re-send tombstoned another key of the same label";
}

// Two crypto users on one provider connection.
class ProviderLifetimeAttackTwoUsers : public ProviderLifetimeAttack {
 protected:
  json sim_config() const override {
    return {{"users", json::array({{{"name", "cu2"}, {"password", "cu2-password"}, {"type", "CU"}}})}};
  }
};

// User A's tombstone is lost on node 1 (its connection drops on it); the node is back and A's
// re-send has read the object's fingerprint (that read held), when A logs out and user B logs in.
// A's key must end on node 1 (the user switch waits for the node, so the re-send finishes in A's
// login), and never be given up on B's answer that it holds no such object.
TEST_F(ProviderLifetimeAttackTwoUsers, AnotherUsersLoginDuringAReSendLeavesTheTombstoneToItsUser) {
  const std::string label = "resend-switch";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_EQ(held_state(label), "111");
  ASSERT_TRUE(fault(1, {{"opcode", kTombstone}, {"action", "drop"}, {"count", 1}}));
  // The deletion's own fingerprint read passes; the re-send's is held.
  for (int opcode : {19, 20}) {
    ASSERT_TRUE(fault(1, {{"opcode", opcode}, {"action", "hold"}, {"count", 1}, {"skip", 1}}));
  }
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);  // not every node took it
  const bool held = eventually([&] { return events(1, {{"event", "hold"}}) == 1; }, kHangGuard);
  std::atomic<bool> switched{false};
  std::optional<std::expected<void, core::LoginError>> in;
  std::thread switching([&] {
    (void)logout();
    in = pool_.run(session_->login(PasswordStrategy(core::Role::crypto_user(), "cu2", "cu2-password")));
    switched = true;
  });
  // B's login may wait for node 1, which is held: it is let go once the login is done or stuck.
  (void)eventually([&] { return switched.load(); }, kSettle);
  sim_->control({{"cmd", "release"}});
  switching.join();
  clear_faults();
  ASSERT_TRUE(held);
  ASSERT_TRUE(in);
  ASSERT_TRUE(*in) << in->error().display();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(logout());
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle))
      << "A's key stays live on node 1; tombstones pending: " << conn_->pending_tombstones().size();
}


// ---- the close against slow HSMs and busy callers ----

class ProviderCloseAttack : public ProviderLifetimeAttack {
 protected:
  // A session AES-128 key made through `s` (dropped by the caller: its release deletes it).
  static bool session_key(Pool& pool, const std::shared_ptr<core::Session>& s) {
    auto made = s->create_aes_key_builder();
    if (!made) return false;
    for (auto a : {Attribute::of<AT::Size>(16), Attribute::of<AT::Label>(std::string("busy")),
                   Attribute::of<AT::Token>(false), Attribute::of<AT::Encrypt>(true)}) {
      if (!(*made)->add_attribute(std::move(a))) return false;
    }
    auto key = pool.run((*made)->generate());
    return static_cast<bool>(key);
  }
};

// Other threads keep making session keys and dropping them (each release deletes its key on its
// HSM, which answers 20 ms late) while the connection closes: the close does not wait for that
// traffic to stop.
TEST_F(ProviderCloseAttack, CloseEndsWhileOtherThreadsKeepReleasingSessionKeys) {
  auto busy = connect(json::object());
  ASSERT_TRUE(busy);
  auto s = provider_ops_test::logged_in_session(pool_, *busy, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  ASSERT_TRUE(fault({{"opcode", 17}, {"action", "delay"}, {"delay_ms", 20}, {"count", 100000}}));
  std::atomic<bool> closed{false};
  std::atomic<int> made{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      while (!closed.load() && std::chrono::steady_clock::now() < until) {
        if (!session_key(pool_, s)) break;  // the close cut the connection
        ++made;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return made.load() > 6; }, kHangGuard));
  const auto start = std::chrono::steady_clock::now();
  pool_.run(busy->close());
  const auto took = std::chrono::steady_clock::now() - start;
  closed = true;
  for (auto& u : users) u.join();
  s.reset();
  busy.reset();
  clear_faults();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the close waited for other threads' traffic";
}

// The release of a session key whose deletion an HSM never answers (held back): the close waits
// for it no longer than the request's time-out, and two closes at once both end.
TEST_F(ProviderCloseAttack, CloseAgainstAnHsmThatNeverAnswersAReleasedKeysDeletion) {
  constexpr uint64_t secs = 2;
  auto slow = connect(json{{"client_execution_timeout_in_seconds", secs}});
  ASSERT_TRUE(slow);
  auto s = provider_ops_test::logged_in_session(pool_, *slow, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  ASSERT_TRUE(fault({{"opcode", 17}, {"action", "defer"}}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(session_key(pool_, s));  // dropped: deletions held back
  ASSERT_TRUE(eventually([&] { return opcode_count(17) > 0; }, kHangGuard));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> closers;
  std::vector<std::chrono::steady_clock::duration> took(2);
  for (int i = 0; i < 2; ++i) {
    closers.emplace_back([&, i] {
      pool_.run(slow->close());
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& c : closers) c.join();
  for (int i = 0; i < 2; ++i) EXPECT_LT(took[i], std::chrono::seconds(secs + 3)) << "close " << i;
  s.reset();
  slow.reset();
  clear_faults();
  sim_->control({{"cmd", "release"}});
}

}  // namespace
}  // namespace orvelant::testing
