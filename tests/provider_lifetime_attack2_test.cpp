// Token keys where a deletion meets work still in flight, a second round of hostile orders of
// events against the simulated three-node cluster: a copy that lands after its time-out once
// another process deleted the key, the maker's provider connection closing while it asks the
// key's origin again, the origin away during those later asks, a key with no fingerprint whose
// tombstone was missed, a deletion no node answers while a found object of the key exists, a
// refused deletion across a search in flight, a missed tombstone whose node comes back during
// another user's login, a missed tombstone whose deleter's provider connection closed before its
// node came back, and a deletion that lands while a search builds its object of the key. The
// nodes' `keys` view is the independent view of what the cluster holds once every message landed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/zeph1/objects.h"
#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

constexpr int kTombstone = 45, kProbe = 191, kFindPage = 205, kInsert = 241;
constexpr int kEndToEnd = 0x56;  // the message type of a cryptographic end-to-end command
constexpr uint32_t kFunctionFailed = 0xAC;
// How long the nodes are given to settle once every provider call returned.
constexpr auto kSettle = std::chrono::seconds(15);

class ProviderLifetimeAttack2 : public ProviderSessionCluster {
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
  // Whether `node` holds an object under `handle`, live or tombstoned.
  bool present_on(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return true;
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
  // One AES-ECB block of zeros under `key` in `in`: its bytes, or nothing when the provider refused.
  std::optional<std::vector<uint8_t>> encrypt_zeros(const keys::HsmKey& key, const std::shared_ptr<core::Session>& in) {
    auto session = std::dynamic_pointer_cast<cluster::VorlinSession>(in);
    if (!session) return std::nullopt;
    auto streams = pool_.run(session->aes_ecb_encrypt(key));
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
  std::shared_ptr<core::Session> provider_session(std::shared_ptr<cluster::VorlinConnection>& other,
                                                  json with = json::object()) {
    json o = options();
    for (auto& [k, v] : with.items()) o[k] = v;
    other = connect(o);
    if (!other) return nullptr;
    return provider_ops_test::logged_in_session(pool_, *other, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  }
  // A tombstone of `handle` on `node` sent as another provider process would (this process's
  // records of token keys know nothing of it): whether the node took it.
  bool foreign_tombstone(int node, uint64_t handle) {
    auto connection = hsm(node);
    if (!connection) return false;
    auto session = pool_.run(connection->get_hsm_session_handle());
    if (!session) return false;
    auto request = zeph1::tombstone_object::create_tombstone_object_request(*session, handle);
    if (!request) return false;
    auto reply = pool_.run(connection->send_to_cryptographic_e2e(std::move(*request), *session));
    return reply && zeph1::tombstone_object::process_tombstone_object_response(*reply).has_value();
  }
  // Takes `node` out of use: its connection is lost and it answers no reconnection until
  // clear_faults().
  bool take_away(int node) {
    return fault(node, {{"msg_type", 10}, {"action", "drop"}}) &&
           fault(node, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}) &&
           eventually([&] { return usable() == 2; }, kHangGuard);
  }
};

// A copy that lands after its time-out while another provider process deletes the key. The maker
// (a 1-second time-out, no creation check) gets its copy on one node and its insert on the other
// node held past the time-out: the key is made on two nodes. Another process tombstones the key
// on both; the held node answers it holds no such object (its second look too, the insert still
// held). Then the held insert runs: the late-copy hook asks only this process's record of the
// key, which no deletion of this process ended, and keeps the copy.
// FAULT (late copy kept, KS004 "it stays while the key does"): the deleted key stays live on
// the held node, held_state "010" (one live copy a later search finds), where "000" is due.
TEST_F(ProviderLifetimeAttack2, ALateCopyOfAKeyAnotherProcessDeletedEnds) {
  std::shared_ptr<cluster::VorlinConnection> hurried;
  auto maker = provider_session(hurried, {{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(maker);
  const std::string label = "late-foreign";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(maker, label);
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread making([&] { made = pool_.run(builder->generate()); });
  int origin = -1, quick = -1, late = -1;
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  if (held) {
    origin = only_node_holding(label);
    for (int n = 0; n < 3; ++n) {
      if (n == origin) continue;
      (quick < 0 ? quick : late) = n;
    }
    if (quick >= 0) release(quick);
  }
  making.join();
  ASSERT_TRUE(held);
  ASSERT_GE(origin, 0);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(made);
  ASSERT_TRUE(*made) << made->error().display();
  const uint64_t handle = dynamic_cast<const keys::HsmKey*>((**made).get())->hsm_handle();
  EXPECT_TRUE(live_on(quick, handle));
  EXPECT_TRUE(foreign_tombstone(origin, handle));
  EXPECT_TRUE(foreign_tombstone(quick, handle));
  EXPECT_FALSE(foreign_tombstone(late, handle));  // no such object yet: the insert is held
  ASSERT_TRUE(release(late));
  ASSERT_TRUE(eventually([&] { return present_on(late, handle); }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " (node " << late << " took its copy after its time-out)";
  pool_.run(hurried->close());
}

// The maker's provider connection closes while it asks a key's origin again. Another connection
// deletes the key while its copies are held (the origin takes the tombstone, the other nodes have
// no object yet and none at the second look); the copies land, every probe of the origin fails,
// the maker keeps the copies and asks again in the background; then the maker's provider
// connection closes. The close must return (the later asks stop) without a fault under ASan, and
// the open judgment outlives it: the next login of the maker's user to the cluster (here through
// the other connection) asks the origin again, finds the key gone and tombstones both copies.
// (Undone at the close instead, the copies of a key that may be live would go on a guess.)
TEST_F(ProviderLifetimeAttack2, ClosingTheMakerDuringItsLaterAsksLeavesNoCopies) {
  std::shared_ptr<cluster::VorlinConnection> other;
  auto maker = provider_session(other);
  ASSERT_TRUE(maker);
  const std::string label = "close-reask";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(maker, label);
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread making([&] { made = pool_.run(builder->generate()); });
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  int origin = -1;
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  if (held) {
    origin = only_node_holding(label);
    std::vector<keys::HsmKey> found = find_label(label, rw_);
    EXPECT_EQ(found.size(), 1u);
    if (origin >= 0 && found.size() == 1) {
      deleted = pool_.run(rw_->delete_key(found[0]));
      EXPECT_TRUE(fault(origin, {{"opcode", kProbe}, {"action", "status"}, {"status", kFunctionFailed}}));
    }
  }
  sim_->control({{"cmd", "release"}});
  making.join();
  ASSERT_TRUE(held);
  ASSERT_GE(origin, 0);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  ASSERT_TRUE(made);
  // The first judgment asks twice; a later ask makes a third probe.
  ASSERT_TRUE(eventually([&] { return opcode_count(origin, kProbe) >= 3; }, kHangGuard));
  const auto started = std::chrono::steady_clock::now();
  pool_.run(other->close());
  maker.reset();
  builder.reset();
  made.reset();
  other.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  clear_faults();
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the maker closed during its later asks and its user "
      << "logged in again";
}

// The origin is away while the maker asks it again. As above, but the origin's connection is
// lost after it took the deletion's tombstone and before the copies land: the maker's probes find
// no session, its later asks find none either until the origin is back; then the origin answers
// that the key is gone and the copies end.
TEST_F(ProviderLifetimeAttack2, TheOriginAwayDuringTheLaterAsksEndsTheCopiesOnItsReturn) {
  std::shared_ptr<cluster::VorlinConnection> other;
  auto maker = provider_session(other);
  ASSERT_TRUE(maker);
  const std::string label = "away-reask";
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(maker, label);
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread making([&] { made = pool_.run(builder->generate()); });
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  int origin = -1;
  bool away = false;
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  if (held) {
    origin = only_node_holding(label);
    std::vector<keys::HsmKey> found = find_label(label, rw_);
    EXPECT_EQ(found.size(), 1u);
    if (origin >= 0 && found.size() == 1) {
      deleted = pool_.run(rw_->delete_key(found[0]));
      // Every provider connection's link to the origin drops at its next keep-alive.
      away = fault(origin, {{"msg_type", 10}, {"action", "drop"}}) &&
             fault(origin, {{"msg_type", 3}, {"action", "drop"}}) &&
             eventually([&] { return pool_.run(other->get_hsm_connections()).size() == 2; }, kHangGuard);
    }
  }
  for (int n = 0; n < 3; ++n) {
    if (n != origin) release(n);
  }
  making.join();
  ASSERT_TRUE(held);
  ASSERT_GE(origin, 0);
  ASSERT_TRUE(away);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  ASSERT_TRUE(made);
  clear_faults();
  sim_->control({{"cmd", "release"}});
  EXPECT_TRUE(eventually([&] { return pool_.run(other->get_hsm_connections()).size() == 3; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
      << "live copies " << held_state(label) << " after the origin came back";
  pool_.run(other->close());
}

// A key without a key check value or public value (a generic secret) misses its tombstone on one
// node, which is then back with the same object under the handle. Its fingerprint is its
// creation attributes (class, key type, length, creation flags, label, id): unchanged, so the
// re-send tombstones it there.
TEST_F(ProviderLifetimeAttack2, AMissedTombstoneOfAKeyWithoutFingerprintReachesItsNode) {
  const std::string label = "no-fingerprint";
  std::optional<keys::HsmKey> key = token_key(label, true);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(live_on(n, handle)) << n;
  ASSERT_TRUE(take_away(1));
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);  // not every node took it
  EXPECT_FALSE(live_on(0, handle));
  EXPECT_FALSE(live_on(2, handle));
  ASSERT_EQ(conn_->pending_tombstones().size(), 1u);
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == 0; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle))
      << "live copies " << held_state(label) << " after the re-send";
}

// A deletion refused by every node while a search is in flight: the key stays live on every
// node, nothing is pending, and the search that was answered before the refusal still gives the
// key (it did not end).
// FAULT (a live key left out): the tombstone's end stamp is taken before the request and kept
// when it is refused, so the search in flight leaves the live key out: 0 objects found, 1 due.
TEST_F(ProviderLifetimeAttack2, ARefusedDeleteLeavesTheKeyWholeAndFound) {
  const std::string label = "refused-delete";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_TRUE(fault({{"opcode", kFindPage}, {"action", "defer"}, {"count", 1}}));
  std::vector<keys::HsmKey> found;
  std::thread searcher([&] { found = find_label(label, rw_); });
  const bool asked = eventually(
      [&] {
        size_t deferred = 0;
        for (int n = 0; n < 3; ++n) deferred += events(n, {{"opcode", kFindPage}, {"note", "fault:defer"}});
        return deferred >= 1;
      },
      kHangGuard);
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  if (asked) {
    for (int n = 0; n < 3; ++n) {
      EXPECT_TRUE(fault(n, {{"opcode", kTombstone}, {"action", "status"}, {"status", kFunctionFailed}}));
    }
    deleted = pool_.run(rw_->delete_key(*key));
  }
  sim_->control({{"cmd", "release"}});
  searcher.join();
  clear_faults();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(held_state(label), "111");
  EXPECT_EQ(conn_->pending_tombstones().size(), 0u);
  size_t of_key = 0;
  for (const auto& k : found) of_key += k.hsm_handle() == handle ? 1 : 0;
  EXPECT_EQ(of_key, 1u) << "the search in flight across a refused delete left the live key out";
  EXPECT_EQ(find_label(label, rw_).size(), 1u);
}

// A deletion whose every tombstone goes unanswered, while a search's object of the key exists
// (found through another provider connection). The deleter has a 1-second time-out; each node
// either takes its tombstone and keeps the answer back past it (`defer`), or closes the
// connection on it without taking it (`drop`). Either way the key may be gone, so it ends for
// every key object of its handle (a deletion through the found object is refused as no object),
// the caller is told the deletion failed, and the tombstones wait for the nodes: once
// every message landed the cluster holds no live copy, as the ended objects say.
TEST_F(ProviderLifetimeAttack2, AnUnansweredDeleteEndsTheKeyForItsFoundObjects) {
  for (const std::string action : {"defer", "drop"}) {
    SCOPED_TRACE(action);
    const std::string label = "unanswered-" + action;
    std::optional<keys::HsmKey> key = token_key(label);
    ASSERT_TRUE(key);
    const uint64_t handle = key->hsm_handle();
    ASSERT_EQ(held_state(label), "111");
    std::vector<keys::HsmKey> found = find_label(label, rw_);
    ASSERT_EQ(found.size(), 1u);
    std::shared_ptr<cluster::VorlinConnection> hurried;
    auto deleter = provider_session(hurried, {{"client_execution_timeout_in_seconds", 1}});
    ASSERT_TRUE(deleter);
    std::vector<keys::HsmKey> theirs = find_label(label, deleter);
    ASSERT_EQ(theirs.size(), 1u);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, {{"opcode", kTombstone}, {"action", action}, {"count", 1}}));
    auto deleted = pool_.run(deleter->delete_key(theirs[0]));
    EXPECT_FALSE(deleted) << "no node answered its tombstone";
    ASSERT_TRUE(found[0].persistent());
    EXPECT_TRUE(found[0].persistent()->ended()) << "the found object of a key that may be gone is still live";
    auto again = pool_.run(rw_->delete_key(found[0]));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "The specified key handle is not valid.");
    sim_->control({{"cmd", "release"}});
    clear_faults();
    EXPECT_TRUE(eventually([&] { return held_state(label) == "000"; }, kSettle))
        << "live copies " << held_state(label) << " of a key whose objects ended";
    EXPECT_TRUE(find_label(label, rw_).empty());
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(live_on(n, handle)) << n;
    deleter.reset();
    theirs.clear();
    pool_.run(hurried->close());
  }
}

// Two clusters in one process, the same token handle on each (a device numbers its token
// handles alike on every cluster). Deleting the key of one cluster must leave the key of the
// other usable: the records of token keys' ends are kept by handle only, for the whole process.
// FAULT (a live key of another cluster ended): after cluster A's key H is deleted, cluster B's key
// under H encrypts no more (NoMatchingHsmFound), though every node of B holds it live ("111").
TEST_F(ProviderLifetimeAttack2, DeletingAKeyOnOneClusterLeavesTheSameHandleOnAnotherUsable) {
  hsm_sim::test::TempDir dir2;
  json users = json::array({{{"name", provider_ops_test::kUser}, {"password", provider_ops_test::kUserPassword},
                             {"type", "CU"}}});
  hsm_sim::test::SimProcess sim2(dir2, json{{"users", users}});
  ASSERT_TRUE(sim2.alive());
  ASSERT_FALSE(sim2.nodes.empty());
  const std::string label = "two-clusters";
  std::optional<keys::HsmKey> mine = token_key(label);
  ASSERT_TRUE(mine);
  const uint64_t handle = mine->hsm_handle();
  json seeded = sim2.control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"handles", {handle}}, {"owner", kUserId},
                              {"label", label}, {"value", "000102030405060708090a0b0c0d0e0f"}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  auto b = provider_ops_test::connect_provider(pool_, sim2.nodes[0].port, options(), sdk_, node_count(), key_timings());
  ASSERT_TRUE(b);
  auto in_b = provider_ops_test::logged_in_session(pool_, *b, provider_ops_test::kUser,
                                                   provider_ops_test::kUserPassword);
  ASSERT_TRUE(in_b);
  std::vector<keys::HsmKey> theirs = find_label(label, in_b);
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_EQ(theirs[0].hsm_handle(), handle);
  // AES-128 of a zero block under 000102...0f.
  const std::vector<uint8_t> under_seeded = unhex("c6a13b37878f5b826f4f8162a1c8d879");
  EXPECT_EQ(encrypt_zeros(theirs[0], in_b), under_seeded);
  auto deleted = pool_.run(rw_->delete_key(*mine));
  EXPECT_TRUE(deleted) << (deleted ? "" : deleted.error().display());
  EXPECT_EQ(held_state(label), "000");
  auto out = encrypt_zeros(theirs[0], in_b);
  // Counted by label: the seeded object is listed under the handle without its client-side bits.
  std::string b_live;
  for (int n = 0; n < 3; ++n) {
    size_t live = 0;
    const json listed = sim2.control({{"cmd", "keys"}, {"node", n}});  // held across the loop
    for (const auto& k : listed["nodes"][0]["keys"]) {
      if (k["attributes"].value("LABEL", std::string()) == label && !k["tombstoned"].get<bool>()) ++live;
    }
    b_live += std::to_string(live);
  }
  EXPECT_EQ(b_live, "111");
  EXPECT_EQ(out, under_seeded) << "cluster B's live key under the handle deleted on cluster A no longer encrypts";
  in_b.reset();
  theirs.clear();
  pool_.run(b->close());
}

// A missed tombstone outlives the provider connection that deleted the key. Another provider
// connection deletes a key while node 1 is away and closes; then the user logs in on two other
// provider connections of the process at once, node 1 back. One of those logins sends the
// tombstone, once; the key ends on node 1.
// FAULT (the tombstone went with its connection): kept per provider connection, the close drops
// it: no tombstone reaches node 1 and the deleted key stays live there ("010") for good.
TEST_F(ProviderLifetimeAttack2, AMissedTombstoneOutlivesItsDeletersConnection) {
  const std::string label = "deleter-closed";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_EQ(held_state(label), "111");
  std::shared_ptr<cluster::VorlinConnection> second, deleting;
  auto in_second = provider_session(second);
  ASSERT_TRUE(in_second);
  auto deleter = provider_session(deleting);
  ASSERT_TRUE(deleter);
  std::vector<keys::HsmKey> theirs = find_label(label, deleter);
  ASSERT_EQ(theirs.size(), 1u);
  // Every provider connection's link to node 1 drops at its next keep-alive, and stays down.
  ASSERT_TRUE(fault(1, {{"msg_type", 10}, {"action", "drop"}}));
  ASSERT_TRUE(fault(1, {{"msg_type", 3}, {"action", "drop"}}));
  ASSERT_TRUE(eventually(
      [&] {
        return usable() == 2 && pool_.run(second->get_hsm_connections()).size() == 2 &&
               pool_.run(deleting->get_hsm_connections()).size() == 2;
      },
      kHangGuard));
  auto deleted = pool_.run(deleter->delete_key(theirs[0]));
  EXPECT_FALSE(deleted);  // node 1 did not take it
  EXPECT_EQ(held_state(label), "010");
  deleter.reset();
  theirs.clear();
  pool_.run(deleting->close());
  deleting.reset();
  ASSERT_TRUE(logout());
  ASSERT_TRUE(pool_.run(in_second->logout()));
  // The tombstone requests themselves (end to end), not the key-cache notices that follow one.
  const json sent = {{"opcode", kTombstone}, {"msg_type", kEndToEnd}};
  const size_t tombstones_before = events(1, sent);
  clear_faults();
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(eventually([&] { return pool_.run(second->get_hsm_connections()).size() == 3; }, kHangGuard));
  EXPECT_TRUE(live_on(1, handle));  // nobody is logged in yet
  const PasswordStrategy user(core::Role::crypto_user(), provider_ops_test::kUser, provider_ops_test::kUserPassword);
  std::optional<std::expected<void, core::LoginError>> second_in;
  std::thread second_login([&] { second_in = pool_.run(in_second->login(user)); });
  auto in = login();
  second_login.join();
  ASSERT_TRUE(in) << in.error().display();
  ASSERT_TRUE(second_in);
  ASSERT_TRUE(*second_in) << second_in->error().display();
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle))
      << "live copies " << held_state(label) << " after the user's logins; tombstones pending: "
      << conn_->pending_tombstones().size();
  EXPECT_EQ(events(1, sent) - tombstones_before, 1u)
      << "node 1 was not sent the tombstone exactly once: "
      << sim_->control({{"cmd", "trace"}, {"node", 1}, {"opcode", kTombstone}, {"data", false}}).dump();
  EXPECT_EQ(conn_->pending_tombstones().size(), 0u);
  in_second.reset();
  pool_.run(second->close());
}

// What the pause inside a token object's build does (keys::token_object_pause_for_tests): once,
// for the handle named, it says it has paused and waits until the test let it go.
struct BuildPause {
  std::atomic<uint64_t> handle{0};
  std::promise<void> paused;
  std::promise<void> go;
  static BuildPause*& current() {
    static BuildPause* pause = nullptr;
    return pause;
  }
  static void at(const std::string& /*cluster*/, uint64_t key_handle) {
    BuildPause* p = current();
    if (!p) return;
    uint64_t want = key_handle;
    if (!p->handle.compare_exchange_strong(want, 0)) return;
    p->paused.set_value();
    (void)p->go.get_future().wait_for(util::async::testing::kTestWait);
  }
};

// A deletion that lands while a search builds its object of the key (after the build's first look
// at the key's ends, before the object is made and counted among the handle's objects). The
// search must give no object of the key, as for a deletion before the build.
// FAULT (a found object outlives its key's end): the ends were looked at only before the object
// was made, so the search gives a live object (not ended) of the deleted key.
TEST_F(ProviderLifetimeAttack2, ADeleteWhileASearchBuildsItsObjectLeavesNoObject) {
  const std::string label = "end-while-built";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  std::shared_ptr<cluster::VorlinConnection> deleting;
  auto deleter = provider_session(deleting);
  ASSERT_TRUE(deleter);
  std::vector<keys::HsmKey> theirs = find_label(label, deleter);
  ASSERT_EQ(theirs.size(), 1u);
  BuildPause pause;
  pause.handle = handle;
  auto paused = pause.paused.get_future();
  BuildPause::current() = &pause;
  keys::token_object_pause_for_tests.store(&BuildPause::at, std::memory_order_release);
  std::vector<keys::HsmKey> found;
  std::thread searcher([&] { found = find_label(label, rw_); });
  const bool in_build = paused.wait_for(kHangGuard) == std::future_status::ready;
  std::optional<std::expected<void, core::DeleteObjectError>> deleted;
  if (in_build) deleted = pool_.run(deleter->delete_key(theirs[0]));
  pause.go.set_value();
  searcher.join();
  keys::token_object_pause_for_tests.store(nullptr, std::memory_order_release);
  BuildPause::current() = nullptr;
  ASSERT_TRUE(in_build) << "the search built no object of the key";
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  EXPECT_EQ(held_state(label), "000");
  size_t live_of_key = 0;
  for (const auto& k : found) {
    if (k.hsm_handle() == handle && k.persistent() && !k.persistent()->ended()) ++live_of_key;
  }
  EXPECT_EQ(live_of_key, 0u) << "the search gave a live object of a key deleted while it was built";
  EXPECT_TRUE(find_label(label, rw_).empty());
  deleter.reset();
  theirs.clear();
  pool_.run(deleting->close());
}

// Two crypto users on one provider connection.
class ProviderLifetimeAttack2TwoUsers : public ProviderLifetimeAttack2 {
 protected:
  json sim_config() const override {
    return {{"users", json::array({{{"name", "cu2"}, {"password", "cu2-password"}, {"type", "CU"}}})}};
  }
};

// User A's tombstone is missed on node 1 (away); node 1 comes back while user B is logged in.
// B's login must neither send A's tombstone nor give it up; A's next login ends the key there.
TEST_F(ProviderLifetimeAttack2TwoUsers, AMissedTombstoneWaitsThroughAnotherUsersLogin) {
  const std::string label = "other-user-return";
  std::optional<keys::HsmKey> key = token_key(label);
  ASSERT_TRUE(key);
  const uint64_t handle = key->hsm_handle();
  ASSERT_EQ(held_state(label), "111");
  ASSERT_TRUE(take_away(1));
  auto deleted = pool_.run(rw_->delete_key(*key));
  EXPECT_FALSE(deleted);  // not every node took it
  ASSERT_EQ(conn_->pending_tombstones().size(), 1u);
  ASSERT_TRUE(logout());
  auto in = pool_.run(session_->login(PasswordStrategy(core::Role::crypto_user(), "cu2", "cu2-password")));
  ASSERT_TRUE(in) << in.error().display();
  const size_t tombstones_before = events(1, {{"opcode", kTombstone}});
  clear_faults();
  ASSERT_TRUE(all_connected());
  EXPECT_EQ(conn_->pending_tombstones().size(), 1u) << "B's login gave A's tombstone up";
  EXPECT_EQ(events(1, {{"opcode", kTombstone}}), tombstones_before) << "A's tombstone went in B's login";
  EXPECT_TRUE(live_on(1, handle));
  ASSERT_TRUE(logout());
  ASSERT_TRUE(login());
  EXPECT_TRUE(eventually([&] { return !live_on(1, handle); }, kSettle))
      << "A's key stays live on node 1; tombstones pending: " << conn_->pending_tombstones().size();
  EXPECT_TRUE(eventually([&] { return conn_->pending_tombstones().size() == 0; }, kHangGuard));
}

}  // namespace
}  // namespace orvelant::testing
