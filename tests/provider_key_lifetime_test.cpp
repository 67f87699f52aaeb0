// The life of session keys across a three-node hsm_sim cluster, one finding at a time: every key
// object that names one session object (the one that made it, the ones a search or a lookup by
// handle built) shares one owner record, so that letting any of them go, deleting or persisting
// through any of them ends the object once for all; every stream holds its key object; no request
// names a session key once its HSM session has ended, however the handle is reused. The nodes'
// `keys` view and their traces are the independent view.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/async/join.h"
#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

constexpr int kDelete = 17, kTombstone = 45;
const std::string kInvalidHandle = "The specified key handle is not valid.";

class ProviderKeyLifetime : public ProviderSessionCluster {
 protected:
  // A new AES-128 key made through `s`, labelled; a session key unless `token`.
  keys::HsmKey aes(const std::shared_ptr<core::Session>& s, const std::string& label, bool token = false) {
    auto made = s->create_aes_key_builder();
    EXPECT_TRUE(made);
    auto& b = *made;
    EXPECT_TRUE(b->add_attribute(Attribute::of<AT::Size>(16)));
    EXPECT_TRUE(b->add_attribute(Attribute::of<AT::Label>(label)));
    for (auto a : {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true), Attribute::of<AT::Sign>(true)}) {
      EXPECT_TRUE(b->add_attribute(std::move(a)));
    }
    if (token) {
      EXPECT_TRUE(b->add_attribute(Attribute::of<AT::Token>(true)));
    }
    auto key = pool_.run(b->generate());
    EXPECT_TRUE(key) << (key ? "" : key.error().display());
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  // A new generic secret session key (HMAC) of 32 bytes.
  keys::HsmKey generic_secret() {
    auto made = rw_->create_generic_secret_key_builder();
    EXPECT_TRUE(made);
    EXPECT_TRUE((*made)->add_attribute(Attribute::of<AT::Size>(32)));
    EXPECT_TRUE((*made)->add_attribute(Attribute::of<AT::Sign>(true)));
    auto key = pool_.run((*made)->generate());
    EXPECT_TRUE(key) << (key ? "" : key.error().display());
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  // The private key of a new session key pair: RSA 2048 or EC P-256.
  keys::HsmKey private_session_key(bool rsa) {
    auto made = rsa ? rw_->generate_rsa_key_pair_builder() : rw_->generate_ec_key_pair_builder();
    EXPECT_TRUE(made);
    core::AttributeTemplateBuilder& pub = (*made)->get_public_template()->get();
    if (rsa) {
      EXPECT_TRUE(pub.add_attribute(Attribute::of<AT::ModulusBits>(2048)));
      const uint8_t e[] = {0x01, 0x00, 0x01};
      EXPECT_TRUE(pub.add_attribute(Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(e))));
    } else {
      EXPECT_TRUE(pub.add_attribute(Attribute::of_bytes<AT::EcParams>(unhex("06082A8648CE3D030107"))));
    }
    auto pair = pool_.run((*made)->generate());
    EXPECT_TRUE(pair) << (pair ? "" : pair.error().display());
    return *dynamic_cast<const keys::HsmKey*>(pair->private_key());
  }
  // The keys a search for `label` delivers.
  std::vector<keys::HsmKey> find_label(const std::string& label, std::shared_ptr<core::Session> in = nullptr) {
    auto builder = (in ? in : rw_)->create_find_objects_builder();
    EXPECT_TRUE(builder);
    EXPECT_TRUE((*builder)->add_attribute(Attribute::of<AT::Label>(label)));
    auto streams = pool_.run((*builder)->build_find_objects_stream());
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    std::vector<keys::HsmKey> out;
    if (!streams) return out;
    for (;;) {
      auto item = pool_.run(streams->receive());
      if (!item) break;
      EXPECT_TRUE(*item);
      if (*item) out.push_back(*(**item)->as<keys::HsmKey>());
    }
    return out;
  }
  // The node whose `keys` view lists `handle` live (-1: none).
  int node_of(uint64_t handle) {
    for (int n = 0; n < 3; ++n) {
      if (live_on(n, handle)) return n;
    }
    return -1;
  }
  bool live_on(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return !k["tombstoned"].get<bool>();
    }
    return false;
  }
  // One AES-ECB block under `key`: "" when it went through, else the error's text.
  std::string encrypt(const keys::HsmKey& key, std::shared_ptr<core::Session> in = nullptr) {
    auto streams = pool_.run((in ? in : rw_)->aes_ecb_encrypt(key));
    if (!streams) return streams.error().display();
    auto out = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 0x5A))));
    if (!out) return "closed";
    if (!*out) return out->error().display();
    auto last = pool_.run(streams->finish());
    if (!last) return "closed";
    return *last ? "" : last->error().display();
  }
  size_t deletes(int node) { return opcode_count(node, kDelete); }
  // The handles of the live objects labelled `label` on a node.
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
  size_t e2e_messages(int node) {
    return sim_->control({{"cmd", "trace"}, {"node", node}, {"e2e_msg", 2}, {"count", true}}).value("count", 0);
  }
  cluster::HsmConnectionPtr connection_of(const keys::HsmKey& key) {
    return pool_.run(key.ephemeral()->hsm_connection())->lock();
  }
};

// The first object of a session key goes while a search's object for it is in use: the found
// object works on, nothing is deleted until it goes too, then once. The search delivered the
// maker's record itself.
TEST_F(ProviderKeyLifetime, ReleasingTheMakerWhileAFoundObjectIsInUse) {
  std::optional<keys::HsmKey> maker = aes(rw_, "shared-1");
  const uint64_t handle = maker->hsm_handle();
  ASSERT_TRUE(keys::is_ephemeral_handle(handle));
  const int node = node_of(handle);
  ASSERT_GE(node, 0);
  std::vector<keys::HsmKey> found = find_label("shared-1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ephemeral(), maker->ephemeral());
  clear_traces();
  maker.reset();
  EXPECT_EQ(encrypt(found[0]), "");
  EXPECT_EQ(encrypt(found[0]), "");
  EXPECT_TRUE(live_on(node, handle));
  EXPECT_EQ(deletes(node), 0u);
  found.clear();
  EXPECT_TRUE(eventually([&] { return !live_on(node, handle); }, kHangGuard));
  EXPECT_EQ(deletes(node), 1u);
  EXPECT_EQ(keys::EphemeralHsmKey::live_record(hsm(node)->hsm_session(), handle), nullptr);
}

// Deleted through a found object: the maker's release and the session's close name the freed
// handle no more, so a new object the node puts under that handle (a device that reuses handles)
// stays; the maker is refused locally.
TEST_F(ProviderKeyLifetime, DeletingThroughAFoundObjectEndsTheKeyForEveryHolder) {
  auto other = open(core::SessionType::ReadWrite);
  ASSERT_TRUE(other);
  std::optional<keys::HsmKey> maker = aes(other, "shared-2");
  const uint64_t handle = maker->hsm_handle();
  const int node = node_of(handle);
  ASSERT_GE(node, 0);
  std::vector<keys::HsmKey> found = find_label("shared-2");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(pool_.run(rw_->delete_key(found[0])));
  EXPECT_FALSE(live_on(node, handle));
  json reseeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {node}}, {"handles", {handle}}, {"session", true},
                                 {"owner", kUserId}});
  ASSERT_TRUE(reseeded.value("ok", false)) << reseeded.dump();
  ASSERT_TRUE(live_on(node, handle));
  clear_traces();
  EXPECT_EQ(encrypt(*maker), kInvalidHandle);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(e2e_messages(n), 0u) << n;
  found.clear();
  maker.reset();
  pool_.run(other->close_session());
  EXPECT_TRUE(live_on(node, handle));
  ASSERT_TRUE(pool_.run(rw_->logout()));  // every session's keys are cleaned up
  EXPECT_EQ(deletes(node), 0u);
}

// Persisted through a found object, then the maker let go, the session closed and logged out:
// the token key stays on every node; on a one-node cluster too.
TEST_F(ProviderKeyLifetime, PersistingThroughAFoundObjectKeepsTheTokenKey) {
  std::optional<keys::HsmKey> maker = aes(rw_, "shared-3");
  const uint64_t handle = maker->hsm_handle();
  const uint64_t token = handle & ~keys::kEphemeralHandleBit;
  std::vector<keys::HsmKey> found = find_label("shared-3");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(pool_.run(rw_->persist_key(found[0])));
  ASSERT_TRUE(found[0].persistent());
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(live_on(n, token)) << n;
  clear_traces();
  EXPECT_EQ(encrypt(*maker), kInvalidHandle);
  maker.reset();
  pool_.run(rw_->close_session());
  ASSERT_TRUE(pool_.run(rw_->logout()));
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(live_on(n, token)) << n;
    EXPECT_EQ(deletes(n) + opcode_count(n, kTombstone), 0u) << n;
  }
}

// Each stream holds its key object: the caller lets its only other object of a session key go
// right after the set-up; the stream's final step still answers, the key stays on its node while
// the stream runs, and goes once the stream is done.
TEST_F(ProviderKeyLifetime, StreamsHoldTheirKey) {
  const auto data = util::secure_copy(std::vector<uint8_t>(32, 0x33));
  auto run = [&](const std::string& name, keys::HsmKey made, auto start) {
    SCOPED_TRACE(name);
    const uint64_t handle = made.hsm_handle();
    ASSERT_TRUE(keys::is_ephemeral_handle(handle));
    const int node = node_of(handle);
    ASSERT_GE(node, 0);
    std::optional<keys::HsmKey> key = std::move(made);
    auto streams = pool_.run(start(*key));
    ASSERT_TRUE(streams) << streams.error().display();
    key.reset();
    auto step = pool_.run(streams->exchange(util::secure_copy(data)));
    ASSERT_TRUE(step);
    EXPECT_TRUE(*step) << step->error().display();
    EXPECT_TRUE(live_on(node, handle));
    auto last = pool_.run(streams->finish());
    ASSERT_TRUE(last);
    EXPECT_TRUE(*last) << last->error().display();
    { auto done = std::move(*streams); }
    EXPECT_TRUE(eventually([&] { return !live_on(node, handle); }, kHangGuard));
  };
  run("HMAC", generic_secret(), [&](const keys::HsmKey& k) { return rw_->hmac_sign(k, core::HashAlgorithm::Sha256); });
  run("CMAC", aes(rw_, "cmac"), [&](const keys::HsmKey& k) { return rw_->cmac_sign(k); });
  run("ECDSA", private_session_key(false),
      [&](const keys::HsmKey& k) { return rw_->ecdsa_sign_with_digest(k, core::HashAlgorithm::Sha256); });
  run("RSA", private_session_key(true),
      [&](const keys::HsmKey& k) { return rw_->rsa_pkcs_sign(k, core::HashAlgorithm::Sha256); });
}

// A stream whose HSM session ends (the connection dropped, or a logout and a new login): the node
// puts a new session object under the stream's handle (a device that reuses handles), and the
// stream's next chunk is refused locally; nothing is encrypted under the new key.
TEST_F(ProviderKeyLifetime, AStreamEndsWithItsHsmSession) {
  for (const bool logout_and_login : {false, true}) {
    SCOPED_TRACE(logout_and_login ? "logout and login" : "dropped connection");
    keys::HsmKey key = aes(rw_, "stream");
    const uint64_t handle = key.hsm_handle();
    const int node = node_of(handle);
    ASSERT_GE(node, 0);
    auto streams = pool_.run(rw_->aes_ecb_encrypt(key));
    ASSERT_TRUE(streams) << streams.error().display();
    auto first = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 1))));
    ASSERT_TRUE(first && *first);
    const uint64_t before = hsm(node)->hsm_session();
    if (logout_and_login) {
      ASSERT_TRUE(pool_.run(rw_->logout()));
      ASSERT_TRUE(all_connected());
      ASSERT_TRUE(login());
    } else {
      ASSERT_TRUE(fault(node, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}));
      ASSERT_TRUE(eventually([&] { return hsm(node)->hsm_session() != before; }, kHangGuard));
      ASSERT_TRUE(all_connected());
    }
    json reseeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {node}}, {"handles", {handle}}, {"session", true},
                                   {"owner", kUserId}});
    ASSERT_TRUE(reseeded.value("ok", false)) << reseeded.dump();
    ASSERT_TRUE(live_on(node, handle));
    clear_traces();
    auto next = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 2))));
    ASSERT_TRUE(next);
    ASSERT_FALSE(*next);
    EXPECT_EQ(next->error().display(), kInvalidHandle);
    EXPECT_EQ(e2e_messages(node), 0u);
    EXPECT_EQ(encrypt(key), kInvalidHandle);
    EXPECT_EQ(e2e_messages(node), 0u);
  }
}

// A generation answered after its request timed out (the node keeps its answer back, then sends
// it): the caller was told the time-out, and the key the node made is deleted when the answer
// comes: a token key is tombstoned on its node, a session key deleted.
TEST_F(ProviderKeyLifetime, AKeyAnsweredAfterItsTimeOutIsDeleted) {
  constexpr int kGenerate = 23;
  auto hurried = connect(json{{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(hurried);
  auto s = provider_ops_test::logged_in_session(pool_, *hurried, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  for (const bool token : {true, false}) {
    SCOPED_TRACE(token ? "token key" : "session key");
    const std::string label = token ? "late-token" : "late-session";
    ASSERT_TRUE(fault({{"opcode", kGenerate}, {"action", "defer"}, {"count", 1}}));
    auto made = s->create_aes_key_builder();
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->add_attribute(Attribute::of<AT::Size>(16)));
    ASSERT_TRUE((*made)->add_attribute(Attribute::of<AT::Label>(label)));
    if (token) {
      ASSERT_TRUE((*made)->add_attribute(Attribute::of<AT::Token>(true)));
    }
    auto late = pool_.run((*made)->generate());
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().display().find("Timeout"), std::string::npos) << late.error().display();
    ASSERT_EQ(live_labelled_anywhere(label), 1u);  // made, its answer kept back
    json released = sim_->control({{"cmd", "release"}});
    ASSERT_EQ(released.value("deferred", 0), 1) << released.dump();
    EXPECT_TRUE(eventually([&] { return live_labelled_anywhere(label) == 0; }, kHangGuard));
  }
  pool_.run(hurried->close());
}

// A session key answered after its time-out was found meanwhile by a search: its deletion when the
// answer comes ends the found object's record too, so that the object never reaches another key
// put under the freed handle later. The found object, used through a session of another provider
// connection (whose connection to the same node is in an HSM session of its own), is refused
// there too without a message.
TEST_F(ProviderKeyLifetime, AKeyAnsweredLateEndsForTheObjectsFoundMeanwhile) {
  constexpr int kGenerate = 23;
  auto hurried = connect(json{{"client_execution_timeout_in_seconds", 1}});
  ASSERT_TRUE(hurried);
  auto s = provider_ops_test::logged_in_session(pool_, *hurried, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  ASSERT_TRUE(fault({{"opcode", kGenerate}, {"action", "defer"}, {"count", 1}}));
  auto made = s->create_aes_key_builder();
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->add_attribute(Attribute::of<AT::Size>(16)));
  ASSERT_TRUE((*made)->add_attribute(Attribute::of<AT::Label>("late-found")));
  for (auto a : {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)}) {
    ASSERT_TRUE((*made)->add_attribute(std::move(a)));
  }
  auto late = pool_.run((*made)->generate());
  ASSERT_FALSE(late);
  std::vector<keys::HsmKey> found = find_label("late-found", s);
  ASSERT_EQ(found.size(), 1u);
  const uint64_t handle = found[0].hsm_handle();
  const int node = node_of(handle);
  ASSERT_GE(node, 0);
  EXPECT_EQ(encrypt(found[0], s), "");
  clear_traces();
  EXPECT_EQ(encrypt(found[0]), kInvalidHandle);  // rw_: another provider connection
  EXPECT_EQ(e2e_messages(node), 0u);
  json released = sim_->control({{"cmd", "release"}});
  ASSERT_EQ(released.value("deferred", 0), 1) << released.dump();
  ASSERT_TRUE(eventually([&] { return !live_on(node, handle); }, kHangGuard));
  json reseeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {node}}, {"handles", {handle}}, {"session", true},
                                 {"owner", kUserId}});
  ASSERT_TRUE(reseeded.value("ok", false)) << reseeded.dump();
  ASSERT_TRUE(live_on(node, handle));
  clear_traces();
  EXPECT_EQ(encrypt(found[0], s), kInvalidHandle);
  EXPECT_EQ(e2e_messages(node), 0u);
  found.clear();
  EXPECT_TRUE(live_on(node, handle));
  pool_.run(hurried->close());
}

// One node drops the tombstone (its connection closes on it): the deletion is reported, the
// other nodes tombstoned the key, and the node that missed it tombstones it once it is back; a
// search then finds nothing.
TEST_F(ProviderKeyLifetime, AMissedTombstoneIsSentAgainWhenItsNodeIsBack) {
  keys::HsmKey key = aes(rw_, "dropped", true);
  const uint64_t handle = key.hsm_handle();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(live_on(n, handle)) << n;
  const uint64_t before = hsm(1)->hsm_session();
  ASSERT_TRUE(fault(1, {{"opcode", kTombstone}, {"action", "drop"}, {"count", 1}}));
  auto deleted = pool_.run(rw_->delete_key(key));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "Communication with the device was lost during the execution of the function.");
  EXPECT_FALSE(live_on(0, handle));
  EXPECT_FALSE(live_on(2, handle));
  EXPECT_TRUE(eventually([&] { return hsm(1)->hsm_session() != before && !live_on(1, handle); }, kHangGuard));
  ASSERT_TRUE(all_connected());
  EXPECT_EQ(conn_->pending_tombstones().size(), 0u);
  EXPECT_TRUE(find_label("dropped").empty());
}

// Two callers share a session key's objects: one searches for it again and again and lets each
// found object go, the other uses the objects it holds, and lets the maker go halfway. Every
// object of the key is the one record; the key is deleted once, when its last holder went.
TEST_F(ProviderKeyLifetime, SearchesAndReleasesFromTwoThreadsShareOneRecord) {
  std::optional<keys::HsmKey> maker = aes(rw_, "two-threads");
  const uint64_t handle = maker->hsm_handle();
  const int node = node_of(handle);
  ASSERT_GE(node, 0);
  const keys::EphemeralHsmKey* record = maker->ephemeral().get();  // not a holder
  std::atomic<bool> other_record{false};
  std::optional<keys::HsmKey> kept;      // this thread's found object, held across the releases
  std::optional<keys::HsmKey> searched;  // the searcher's last one
  std::thread searcher([&] {
    for (int i = 0; i < 20; ++i) {
      std::vector<keys::HsmKey> found = find_label("two-threads");
      if (found.size() != 1) continue;
      if (found[0].ephemeral().get() != record) other_record = true;
      searched = found[0];
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(encrypt(*maker), "") << i;
    if (i == 10) {
      kept = find_label("two-threads").at(0);
    }
  }
  searcher.join();
  EXPECT_FALSE(other_record);
  maker.reset();
  searched.reset();
  ASSERT_TRUE(kept);
  EXPECT_EQ(encrypt(*kept), "");
  EXPECT_TRUE(live_on(node, handle));
  EXPECT_EQ(deletes(node), 0u);
  kept.reset();
  EXPECT_TRUE(eventually([&] { return !live_on(node, handle); }, kHangGuard));
  EXPECT_EQ(deletes(node), 1u);
}


// Two endings of one session key through two of its objects at once: a deletion from each of two
// threads, and a persist with a deletion (either started first). They go one at a time: exactly
// one succeeds, the other is refused as an invalid handle with nothing sent, so no second delete
// names the freed handle and no delete removes the token key a persist just made of it.
TEST_F(ProviderKeyLifetime, TwoEndingsOfOneKeyGoOneAtATime) {
  using DeleteOutcome = std::expected<void, core::DeleteObjectError>;
  using PersistOutcome = std::expected<void, core::PersistKeyError>;
  auto other = open(core::SessionType::ReadWrite);
  ASSERT_TRUE(other);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("two deletes, round " + std::to_string(i));
    const std::string label = "twice-" + std::to_string(i);
    keys::HsmKey maker = aes(rw_, label);
    const int node = node_of(maker.hsm_handle());
    std::vector<keys::HsmKey> found = find_label(label);
    ASSERT_EQ(found.size(), 1u);
    clear_traces();
    std::atomic<int> ready{0};
    DeleteOutcome a, b;
    std::thread t([&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      a = pool_.run(rw_->delete_key(found[0]));
    });
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    b = pool_.run(other->delete_key(maker));
    t.join();
    EXPECT_NE(bool(a), bool(b));
    const DeleteOutcome& lost = a ? b : a;
    if (!lost) { EXPECT_EQ(lost.error().display(), kInvalidHandle); }
    EXPECT_EQ(deletes(node), 1u);
    EXPECT_FALSE(live_on(node, maker.hsm_handle()));
  }
  for (int i = 0; i < 6; ++i) {
    const bool persist_first = i % 2 == 1;
    SCOPED_TRACE(std::string(persist_first ? "persist" : "delete") + " started first, round " + std::to_string(i));
    const std::string label = "pd-" + std::to_string(i);
    keys::HsmKey maker = aes(rw_, label);
    const uint64_t token = maker.hsm_handle() & ~keys::kEphemeralHandleBit;
    std::vector<keys::HsmKey> found = find_label(label);
    ASSERT_EQ(found.size(), 1u);
    keys::HsmKey persisted = found[0];
    PersistOutcome p;
    DeleteOutcome d;
    auto both = [&]() -> asio::awaitable<void> {
      auto persist = [&]() -> asio::awaitable<void> { p = co_await rw_->persist_key(persisted); };
      auto del = [&]() -> asio::awaitable<void> { d = co_await other->delete_key(maker); };
      std::vector<asio::awaitable<void>> two;
      two.push_back(persist_first ? persist() : del());
      two.push_back(persist_first ? del() : persist());
      co_await util::async::join_all(std::move(two));
    };
    pool_.run(both());
    size_t copies = 0;
    for (int n = 0; n < 3; ++n) copies += live_on(n, token) ? 1 : 0;
    EXPECT_NE(bool(p), bool(d));
    if (!p) { EXPECT_EQ(p.error().display(), kInvalidHandle); }
    if (!d) { EXPECT_EQ(d.error().display(), kInvalidHandle); }
    EXPECT_EQ(copies, p ? 3u : 0u);
    if (p) {
      pool_.run(rw_->delete_key(persisted));
    }
  }
  // A persist through a found object, in the session that made the key, while that session closes
  // (its clean-up deletes the key): both end, one of them first.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("persist while the maker closes, round " + std::to_string(i));
    auto closing = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(closing);
    const std::string label = "pc-" + std::to_string(i);
    keys::HsmKey maker = aes(closing, label);
    const uint64_t token = maker.hsm_handle() & ~keys::kEphemeralHandleBit;
    std::vector<keys::HsmKey> found = find_label(label);
    ASSERT_EQ(found.size(), 1u);
    keys::HsmKey persisted = found[0];
    PersistOutcome p;
    auto both = [&]() -> asio::awaitable<void> {
      auto persist = [&]() -> asio::awaitable<void> { p = co_await closing->persist_key(persisted); };
      auto close = [&]() -> asio::awaitable<void> { co_await closing->close_session(); };
      std::vector<asio::awaitable<void>> two;
      two.push_back(i % 2 ? close() : persist());
      two.push_back(i % 2 ? persist() : close());
      co_await util::async::join_all(std::move(two));
    };
    pool_.run(both());
    size_t copies = 0;
    for (int n = 0; n < 3; ++n) copies += live_on(n, token) ? 1 : 0;
    if (!p) { EXPECT_EQ(p.error().display(), kInvalidHandle); }
    EXPECT_EQ(copies, p ? 3u : 0u);
    if (p) {
      pool_.run(rw_->delete_key(persisted));
    }
  }
}

// A stream runs chunk after chunk on one thread while another thread closes the session that made
// its key, or logs out (and in again). Every chunk either gives the first chunk's bytes or is
// refused (as an invalid handle; by the node, for the chunk in flight), and the key is gone from
// its node.
TEST_F(ProviderKeyLifetime, AStreamWhileAnotherThreadEndsItsKey) {
  for (const bool logout : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(logout ? "logout" : "close") + ", round " + std::to_string(round));
      auto maker = open(core::SessionType::ReadWrite);
      ASSERT_TRUE(maker);
      keys::HsmKey key = aes(maker, "ending-" + std::to_string(round));
      const uint64_t handle = key.hsm_handle();
      const int node = node_of(handle);
      ASSERT_GE(node, 0);
      auto streams = pool_.run(rw_->aes_ecb_encrypt(key));
      ASSERT_TRUE(streams) << streams.error().display();
      auto first = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 3))));
      ASSERT_TRUE(first && *first && **first);
      const std::vector<uint8_t> expected((***first).begin(), (***first).end());
      std::atomic<bool> started{false};
      std::thread ender([&] {
        while (!started.load()) std::this_thread::yield();
        if (logout) {
          EXPECT_TRUE(pool_.run(rw_->logout()));
        } else {
          pool_.run(maker->close_session());
        }
      });
      for (int i = 0; i < 40; ++i) {
        if (i == 2) started = true;
        auto next = pool_.run(streams->exchange(util::secure_copy(std::vector<uint8_t>(16, 3))));
        ASSERT_TRUE(next);
        if (*next) {
          ASSERT_TRUE(**next) << "chunk " << i;
          EXPECT_EQ(std::vector<uint8_t>((***next).begin(), (***next).end()), expected) << "chunk " << i;
        } else {
          // The chunk in flight when the key ended may reach the node after its delete: the
          // node refuses it then.
          const std::string why = next->error().display();
          EXPECT_TRUE(why == kInvalidHandle || why.starts_with("Key/Token not found")) << "chunk " << i << ": " << why;
          break;
        }
      }
      ender.join();
      EXPECT_TRUE(eventually([&] { return !live_on(node, handle); }, kHangGuard));
      if (logout) {
        ASSERT_TRUE(all_connected());
        ASSERT_TRUE(login());
      }
    }
  }
}

// The lifetime of keys where a deletion meets work still in flight: a search answered across a
// deletion, copies of a token key held while another provider connection deletes it, copies that
// run after their time-out. The holds and deferrals of the nodes set the order.
class ProviderKeyLifetimeInFlight : public ProviderKeyLifetime {
 protected:
  static constexpr int kFindPage = 205, kInsert = 241;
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
  // A builder of an AES-128 token key labelled `label`, made through `s`.
  std::unique_ptr<core::SymmetricKeyBuilder> token_builder(const std::shared_ptr<core::Session>& s,
                                                          const std::string& label) {
    auto made = s->create_aes_key_builder();
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    for (auto a : {Attribute::of<AT::Size>(16), Attribute::of<AT::Label>(label), Attribute::of<AT::Token>(true),
                   Attribute::of<AT::Encrypt>(true)}) {
      EXPECT_TRUE((*made)->add_attribute(std::move(a)));
    }
    return std::move(*made);
  }
  std::string held_state(const std::string& label) {
    std::string out;
    for (int n = 0; n < 3; ++n) out += std::to_string(live_labelled(n, label).size());
    return out;
  }
};

// A search page answered with a session key's handle, read only after another caller deleted the
// key (the node's answer kept back until then), and the node put a new session key of the user
// under the freed handle: the search leaves the handle out, so nothing answers under the new key.
TEST_F(ProviderKeyLifetimeInFlight, ASearchAnsweredAcrossADeleteGivesNoObject) {
  std::optional<keys::HsmKey> maker = aes(rw_, "across");
  const uint64_t handle = maker->hsm_handle();
  const int node = node_of(handle);
  ASSERT_GE(node, 0);
  ASSERT_TRUE(fault(node, {{"opcode", kFindPage}, {"action", "defer"}, {"count", 1}}));
  std::vector<keys::HsmKey> found;
  std::thread searcher([&] { found = find_label("across"); });
  ASSERT_TRUE(eventually([&] { return events(node, {{"opcode", kFindPage}, {"note", "fault:defer"}}) == 1; }, kHangGuard));
  ASSERT_TRUE(pool_.run(rw_->delete_key(*maker)));
  maker.reset();
  ASSERT_FALSE(live_on(node, handle));
  json reseeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {node}}, {"handles", {handle}}, {"session", true},
                                 {"owner", kUserId}});
  ASSERT_TRUE(reseeded.value("ok", false)) << reseeded.dump();
  json released = sim_->control({{"cmd", "release"}});
  EXPECT_EQ(released.value("deferred", 0), 1) << released.dump();
  searcher.join();
  for (const auto& k : found) {
    EXPECT_NE(k.hsm_handle(), handle);
    EXPECT_EQ(encrypt(k), kInvalidHandle);
  }
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(live_on(node, handle));  // the new key is left alone
}

// A token key made through one provider connection while its copies to the other nodes are held,
// and deleted meanwhile through another provider connection (which found it on its origin): the
// deletion succeeds, the copies land after it, and the maker then tombstones them and is refused.
// No node keeps a live copy.
TEST_F(ProviderKeyLifetimeInFlight, ATokenKeyDeletedWhileItsCopiesAreHeldEndsEverywhere) {
  auto other = connect(options());
  ASSERT_TRUE(other);
  auto deleter = provider_ops_test::logged_in_session(pool_, *other, provider_ops_test::kUser,
                                                      provider_ops_test::kUserPassword);
  ASSERT_TRUE(deleter);
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(rw_, "held-copies");
  ASSERT_TRUE(builder);
  std::optional<decltype(pool_.run(builder->generate()))> made;
  std::thread maker([&] { made = pool_.run(builder->generate()); });
  const bool held = eventually([&] { return holds() == 2; }, kHangGuard);
  std::optional<decltype(pool_.run(deleter->delete_key(std::declval<keys::HsmKey&>())))> deleted;
  if (held) {
    std::vector<keys::HsmKey> found = find_label("held-copies", deleter);
    EXPECT_EQ(found.size(), 1u);
    if (found.size() == 1) deleted = pool_.run(deleter->delete_key(found[0]));
  }
  sim_->control({{"cmd", "release"}});
  maker.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted) << deleted->error().display();
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "the maker was told success on a deleted key";
  if (!*made) {
    EXPECT_NE(made->error().display().find("availability"), std::string::npos) << made->error().display();
  }
  EXPECT_TRUE(eventually([&] { return live_labelled_anywhere("held-copies") == 0; }, kHangGuard))
      << held_state("held-copies");
  pool_.run(other->close());
}

// Copies whose insertions are held past their time-out: the creation is refused (the creation
// check is on), its tombstones find nothing on the nodes still holding the insertions, and when
// those run after all their late answers tombstone the copies: no live copy stays.
TEST_F(ProviderKeyLifetimeInFlight, CopiesThatRunAfterTheirTimeOutAreTombstoned) {
  auto hurried =
      connect(json{{"client_execution_timeout_in_seconds", 1}, {"check_key_availability_at_creation", true}});
  ASSERT_TRUE(hurried);
  auto s = provider_ops_test::logged_in_session(pool_, *hurried, provider_ops_test::kUser,
                                                provider_ops_test::kUserPassword);
  ASSERT_TRUE(s);
  ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
  auto builder = token_builder(s, "late-copies");
  ASSERT_TRUE(builder);
  auto made = pool_.run(builder->generate());
  EXPECT_FALSE(made);
  if (!made) {
    EXPECT_NE(made.error().display().find("availability"), std::string::npos) << made.error().display();
  }
  EXPECT_EQ(holds(), 2u);
  sim_->control({{"cmd", "release"}});
  // Each held node runs its held insertion (the copy is live there), then its late answer
  // tombstones the copy.
  ASSERT_TRUE(eventually([&] { return opcode_count(kInsert) >= 2; }, kHangGuard));
  EXPECT_TRUE(eventually([&] { return live_labelled_anywhere("late-copies") == 0; }, kHangGuard))
      << held_state("late-copies");
  pool_.run(hurried->close());
}

// The same on a cluster of one node (whose keys' use the configuration exempts from the two-HSM
// rule): the persisted key is its only copy, and it stays.
class ProviderKeyLifetimeOneNode : public ProviderKeyLifetime {
 protected:
  json sim_config() const override {
    return {{"nodes", json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}})}};
  }
  json options() const override { return {{"disable_key_availability_check", true}}; }
  size_t node_count() const override { return 1; }
};

TEST_F(ProviderKeyLifetimeOneNode, PersistingThroughAFoundObjectKeepsTheTokenKey) {
  std::optional<keys::HsmKey> maker = aes(rw_, "one-node");
  const uint64_t token = maker->hsm_handle() & ~keys::kEphemeralHandleBit;
  std::vector<keys::HsmKey> found = find_label("one-node");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(pool_.run(rw_->persist_key(found[0])));
  EXPECT_TRUE(live_on(0, token));
  clear_traces();
  maker.reset();
  pool_.run(rw_->close_session());
  ASSERT_TRUE(pool_.run(rw_->logout()));
  EXPECT_TRUE(live_on(0, token));
  EXPECT_EQ(deletes(0) + opcode_count(0, kTombstone), 0u);
  ASSERT_TRUE(eventually([&] { return pool_.run(conn_->get_hsm_connections()).size() == 1; }, kHangGuard));
  ASSERT_TRUE(login());
  EXPECT_EQ(encrypt(found[0]), "");
}

}  // namespace
}  // namespace orvelant::testing
