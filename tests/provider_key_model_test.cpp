// A model of key lifetimes against a three-node hsm_sim cluster. Seeded random sequences of what a
// caller of a provider session can do with keys (make session and token keys through two
// sessions, find them by label and by handle, persist, delete and let go through any of their
// objects, use them once, start streams and send chunks, close a session, log out and in, drop an
// HSM's connection) and of the faults a cluster can add (copies refused, a generation answered
// after its time-out, a tombstone dropped) run against a small model: which keys must exist on
// which nodes, and which uses must succeed. After every step each result must be the model's, and
// each node's live keys (its `keys` view) must come to be the model's.
//
// Each stream sends the same block in every chunk: every chunk it answers must give the bytes of
// its first (no chunk may be encrypted under another key).
//
// The short form runs in CI (a few fixed seeds, a few dozen steps each). The long form runs on
// demand: ORV_KEY_MODEL_SEEDS (how many seeds, from ORV_KEY_MODEL_FIRST_SEED or the time),
// ORV_KEY_MODEL_STEPS (steps per seed) and ORV_KEY_MODEL_SECONDS (per seed: no new step after
// it). A failure names the seed and the steps that led to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "provider_session_cluster.h"

namespace orvelant::testing::key_model {
namespace {

constexpr int kGenerate = 23, kInsert = 241, kTombstone = 45;
constexpr uint32_t kFunctionFailed = 0xAC;
const std::string kInvalidHandle = "The specified key handle is not valid.";
const std::string kLostDevice = "Communication with the device was lost during the execution of the function.";

using EcbStreams = core::CipherStreams<core::aes_ecb::StreamError>;

struct ModelKey {
  std::string label;
  bool token = false;
  uint64_t handle = 0;
  int node = -1;   // a session key's node
  int owner = -1;  // the session that made a session key (0 or 1)
  bool live = true;
  bool persisted = false;  // a session key that became a token key (its old handle names that)
};

struct Held {
  keys::HsmKey key;
  size_t model;
};

struct OpenStream {
  EcbStreams streams;
  size_t model;
  std::optional<std::vector<uint8_t>> first;  // the bytes of its first answered chunk
  bool uncertain = false;  // a token key's stream whose connection may have been restarted
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

class ProviderKeyModel : public ProviderSessionCluster {
 protected:
  void TearDown() override {
    streams_.clear();
    held_.clear();
    second_.reset();
    if (hurried_) pool_.run(hurried_->close());
    hurried_.reset();
    hurried_session_.reset();
    ProviderSessionCluster::TearDown();
  }

  // One sequence: `steps` steps at most, none started after `limit`.
  void run(uint64_t seed, size_t steps, std::chrono::seconds limit) {
    streams_.clear();
    held_.clear();
    keys_.clear();
    reused_.clear();
    log_.clear();
    rng_.seed(seed);
    seed_ = seed;
    prefix_ = fmt::format("m{}-", seed);
    second_ = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(second_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; i < steps && std::chrono::steady_clock::now() < deadline; ++i) {
      SCOPED_TRACE(fmt::format("seed {}, step {}", seed, i));
      step();
      if (HasFailure()) break;
      ASSERT_TRUE(nodes_match()) << "the nodes do not hold the model's keys; " << history();
      if (HasFailure()) break;
    }
    if (HasFailure()) ADD_FAILURE() << "key model failed with seed " << seed << "; " << history();
  }

 private:
  std::shared_ptr<core::Session> session(int i) { return i == 0 ? rw_ : second_; }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string history() const {
    std::string out = "steps:";
    for (const auto& h : log_) out += "\n  " + h;
    return out;
  }
  void note(std::string what) { log_.push_back(std::move(what)); }

  // ---- the model's view ----

  size_t holders(size_t m) const {
    size_t n = 0;
    for (const auto& h : held_) n += h.model == m ? 1 : 0;
    for (const auto& s : streams_) n += s.model == m ? 1 : 0;
    return n;
  }
  // The live keys of this sequence each node must hold.
  std::set<uint64_t> expected_on(int node) const {
    std::set<uint64_t> out;
    for (const auto& k : keys_) {
      if (!k.live) continue;
      if (k.token || k.node == node) out.insert(k.handle);
    }
    for (const auto& [n, handle] : reused_) {
      if (n == node) out.insert(handle);
    }
    return out;
  }
  std::set<uint64_t> actual_on(int node) {
    std::set<uint64_t> out;
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      const std::string label = k["attributes"].value("LABEL", std::string());
      if (k["tombstoned"].get<bool>() || label.rfind(prefix_, 0) != 0) continue;
      out.insert(k["handle"].get<uint64_t>());
    }
    return out;
  }
  bool nodes_match() {
    const bool same = eventually(
        [&] {
          for (int n = 0; n < 3; ++n) {
            if (actual_on(n) != expected_on(n)) return false;
          }
          return conn_->pending_tombstones().size() == 0;
        },
        std::chrono::seconds(30));
    if (!same) {
      for (int n = 0; n < 3; ++n) {
        ADD_FAILURE() << "node " << n << " holds " << ::testing::PrintToString(actual_on(n)) << ", the model "
                      << ::testing::PrintToString(expected_on(n));
      }
    }
    return same;
  }
  // The simulator puts a new session key under the handle of each session key that ended (on
  // `node`, every node: -1) with its HSM session, or under `only`, in the HSM session of now.
  void reuse_handles(int node, std::optional<size_t> only = std::nullopt) {
    for (size_t m = 0; m < keys_.size(); ++m) {
      const ModelKey& k = keys_[m];
      if (only ? m != *only : (k.token || k.persisted || k.live || (node >= 0 && k.node != node))) continue;
      if (std::ranges::find(reused_, std::pair{k.node, k.handle}) != reused_.end()) continue;
      json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {k.node}}, {"handles", {k.handle}},
                                   {"session", true}, {"owner", kUserId}, {"label", prefix_ + "reused"}});
      if (!seeded.value("ok", false)) continue;  // the handle is taken already
      reused_.emplace_back(k.node, k.handle);
    }
  }
  // A key its last holder let go: a live session key is deleted on its node.
  void released(size_t m) {
    if (holders(m) == 0 && keys_[m].live && !keys_[m].token) keys_[m].live = false;
  }
  // Every session key on `node` (every node: -1) ended with its HSM session; token-key streams
  // may have lost their connection's session.
  void hsm_sessions_ended(int node) {
    std::erase_if(reused_, [&](const auto& r) { return node < 0 || r.first == node; });
    for (auto& k : keys_) {
      if (!k.token && (node < 0 || k.node == node)) k.live = false;
    }
    for (auto& s : streams_) {
      if (keys_[s.model].token) s.uncertain = true;
    }
  }

  // ---- the provider's side ----

  std::expected<keys::HsmKey, std::string> make(const std::shared_ptr<core::Session>& s, const std::string& label,
                                                bool token) {
    auto made = s->create_aes_key_builder();
    if (!made) return std::unexpected(made.error().display());
    auto& b = *made;
    for (auto a : {Attribute::of<AT::Size>(16), Attribute::of<AT::Encrypt>(true)}) {
      if (!b->add_attribute(std::move(a))) return std::unexpected("attribute");
    }
    if (!b->add_attribute(Attribute::of<AT::Label>(label))) return std::unexpected("label");
    if (token && !b->add_attribute(Attribute::of<AT::Token>(true))) return std::unexpected("token");
    auto key = pool_.run(b->generate());
    if (!key) return std::unexpected(key.error().display());
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  static core::StreamBytes block() { return util::secure_copy(std::vector<uint8_t>(16, 0xA7)); }
  // One block under `key`: its bytes, or the error's text.
  std::expected<std::vector<uint8_t>, std::string> use_once(const keys::HsmKey& key) {
    auto streams = pool_.run(rw_->aes_ecb_encrypt(key));
    if (!streams) return std::unexpected(streams.error().display());
    auto out = pool_.run(streams->exchange(block()));
    if (!out) return std::unexpected("closed");
    if (!*out) return std::unexpected(out->error().display());
    if (!**out) return std::unexpected("no output");
    return std::vector<uint8_t>((***out).begin(), (***out).end());
  }
  std::vector<keys::HsmKey> find_label(const std::string& label) {
    std::vector<keys::HsmKey> out;
    auto builder = rw_->create_find_objects_builder();
    if (!builder || !(*builder)->add_attribute(Attribute::of<AT::Label>(label))) return out;
    auto streams = pool_.run((*builder)->build_find_objects_stream());
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return out;
    for (;;) {
      auto item = pool_.run(streams->receive());
      if (!item) break;
      if (*item) out.push_back(*(**item)->as<keys::HsmKey>());
    }
    return out;
  }
  std::shared_ptr<keys::EphemeralHsmKey> record_of(size_t m) const {
    for (const auto& h : held_) {
      if (h.model == m && h.key.ephemeral()) return h.key.ephemeral();
    }
    return nullptr;
  }
  bool wait_for_new_session(int node, uint64_t before) {
    return eventually([&] { return hsm(node)->hsm_session() != before; }, kHangGuard) && all_connected();
  }

  // ---- the steps ----

  void step() {
    enum class Op {
      MakeSession, MakeToken, Find, Lookup, Persist, Delete, Release, Use, Start, Chunk, Stop,
      Close, Relogin, Drop, RefusedCopies, LateAnswer, DroppedTombstone
    };
    static constexpr std::pair<Op, int> kWeights[] = {
        {Op::MakeSession, 5}, {Op::MakeToken, 3}, {Op::Find, 3}, {Op::Lookup, 2}, {Op::Persist, 2}, {Op::Delete, 2},
        {Op::Release, 4},     {Op::Use, 3},       {Op::Start, 2}, {Op::Chunk, 4}, {Op::Stop, 1},    {Op::Close, 1},
        {Op::Relogin, 1},     {Op::Drop, 1},      {Op::RefusedCopies, 1},     {Op::LateAnswer, 1}, {Op::DroppedTombstone, 1}};
    int total = 0;
    for (const auto& [op, w] : kWeights) total += w;
    int r = static_cast<int>(pick(static_cast<size_t>(total)));
    Op op = Op::MakeSession;
    for (const auto& [o, w] : kWeights) {
      if (r < w) {
        op = o;
        break;
      }
      r -= w;
    }
    const bool any_held = !held_.empty();
    if (!any_held && op != Op::MakeToken && op != Op::Close && op != Op::Relogin && op != Op::Drop && op != Op::RefusedCopies &&
        op != Op::LateAnswer) {
      op = Op::MakeSession;
    }
    if (keys_.size() > 40 && (op == Op::MakeSession || op == Op::MakeToken)) op = Op::Release;
    switch (op) {
      case Op::MakeSession: return make_session_key();
      case Op::MakeToken: return make_token_key();
      case Op::Find: return find();
      case Op::Lookup: return lookup();
      case Op::Persist: return persist();
      case Op::Delete: return remove();
      case Op::Release: return release();
      case Op::Use: return use();
      case Op::Start: return start_stream();
      case Op::Chunk: return chunk();
      case Op::Stop: return stop_stream();
      case Op::Close: return close_second();
      case Op::Relogin: return relogin();
      case Op::Drop: return drop_connection();
      case Op::RefusedCopies: return refused_copies();
      case Op::LateAnswer: return late_answer();
      case Op::DroppedTombstone: return dropped_tombstone();
    }
  }

  void make_session_key() {
    const int s = static_cast<int>(pick(2));
    const std::string label = prefix_ + std::to_string(keys_.size());
    note(fmt::format("make session key {} through session {}", label, s));
    auto key = make(session(s), label, false);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(key->ephemeral());
    ModelKey k{label, false, key->hsm_handle(), static_cast<int>((key->hsm_handle() >> 27) & 0x1F), s};
    keys_.push_back(k);
    held_.push_back({*key, keys_.size() - 1});
  }
  void make_token_key() {
    const std::string label = prefix_ + std::to_string(keys_.size());
    note(fmt::format("make token key {}", label));
    auto key = make(rw_, label, true);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(key->persistent());
    keys_.push_back(ModelKey{label, true, key->hsm_handle()});
    held_.push_back({*key, keys_.size() - 1});
  }
  void find() {
    if (keys_.empty()) return make_session_key();
    // The key that bears the label now (a persisted session key's label is its token key's).
    size_t m = pick(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].live && keys_[i].label == keys_[m].label) m = i;
    }
    const ModelKey& k = keys_[m];
    note(fmt::format("find {} ({})", k.label, k.live ? "live" : "gone"));
    std::vector<keys::HsmKey> found = find_label(k.label);
    if (!k.live) {
      EXPECT_TRUE(found.empty()) << k.label;
      return;
    }
    ASSERT_EQ(found.size(), 1u) << k.label;
    EXPECT_EQ(found[0].hsm_handle(), k.handle);
    if (!k.token) {
      auto shared = record_of(m);
      if (shared) {
        EXPECT_EQ(found[0].ephemeral(), shared) << "a found object has a record of its own";
      }
    }
    held_.push_back({found[0], m});
  }
  void lookup() {
    std::vector<size_t> candidates;
    for (size_t m = 0; m < keys_.size(); ++m) {
      if (!keys_[m].token && !keys_[m].persisted) candidates.push_back(m);
    }
    if (candidates.empty()) return make_session_key();
    const size_t m = candidates[pick(candidates.size())];
    const ModelKey& k = keys_[m];
    note(fmt::format("look up {} by handle ({})", k.label, k.live ? "live" : "gone"));
    auto connection = hsm(k.node);
    auto session_handle = pool_.run(connection->get_hsm_management_session_handle());
    ASSERT_TRUE(session_handle);
    auto found = pool_.run(keys::find_key_by_hsm_handle(connection, k.handle, *session_handle, false));
    ASSERT_TRUE(found) << found.error().display();
    if (!k.live) {
      if (std::ranges::find(reused_, std::pair{k.node, k.handle}) == reused_.end()) {
        EXPECT_FALSE(found->has_value()) << k.label;
        return;
      }
      // The handle names the key put under it since: a record of its own, never the old key's.
      ASSERT_TRUE(found->has_value()) << k.label;
      auto old = record_of(m);
      if (old) { EXPECT_NE((*found)->ephemeral(), old) << "the new key under a freed handle has the old key's record"; }
      return;
    }
    ASSERT_TRUE(found->has_value()) << k.label;
    auto shared = record_of(m);
    if (shared) {
      EXPECT_EQ((*found)->ephemeral(), shared) << "a looked-up object has a record of its own";
    }
    held_.push_back({**found, m});
  }
  void persist() {
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    note(fmt::format("persist {} through one of its objects", keys_[m].label));
    keys::HsmKey key = held_[h].key;
    auto done = pool_.run(session(static_cast<int>(pick(2)))->persist_key(key));
    if (keys_[m].token || !keys_[m].live) {
      EXPECT_FALSE(done) << keys_[m].label;
      return;
    }
    ASSERT_TRUE(done) << done.error().display();
    ModelKey t = keys_[m];
    t.token = true;
    t.handle = keys_[m].handle & ~keys::kEphemeralHandleBit;
    keys_[m].live = false;
    keys_[m].persisted = true;
    keys_.push_back(t);
    held_[h] = Held{key, keys_.size() - 1};
  }
  void remove() {
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    note(fmt::format("delete {} through one of its objects ({})", keys_[m].label, keys_[m].live ? "live" : "gone"));
    auto done = pool_.run(session(static_cast<int>(pick(2)))->delete_key(held_[h].key));
    if (!keys_[m].live) {
      EXPECT_FALSE(done) << keys_[m].label;
      return;
    }
    EXPECT_TRUE(done) << done.error().display();
    keys_[m].live = false;
    if (!keys_[m].token) reuse_handles(keys_[m].node, m);
  }
  void release() {
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    note(fmt::format("let an object of {} go", keys_[m].label));
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(h));
    released(m);
  }
  void use() {
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    note(fmt::format("use {} once ({})", keys_[m].label, keys_[m].live ? "live" : "gone"));
    auto out = use_once(held_[h].key);
    if (keys_[m].live) {
      EXPECT_TRUE(out) << out.error();
    } else {
      EXPECT_FALSE(out);
      if (!out && !keys_[m].token) {
        EXPECT_EQ(out.error(), kInvalidHandle);
      }
    }
  }
  void start_stream() {
    if (streams_.size() >= 6) return chunk();
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    note(fmt::format("start a stream on {} ({})", keys_[m].label, keys_[m].live ? "live" : "gone"));
    auto streams = pool_.run(rw_->aes_ecb_encrypt(held_[h].key));
    if (!keys_[m].live) {
      EXPECT_FALSE(streams);
      return;
    }
    ASSERT_TRUE(streams) << streams.error().display();
    streams_.push_back(OpenStream{std::move(*streams), m});
  }
  void chunk() {
    if (streams_.empty()) return start_stream();
    OpenStream& s = streams_[pick(streams_.size())];
    const ModelKey& k = keys_[s.model];
    note(fmt::format("a chunk of the stream on {} ({})", k.label, k.live ? "live" : "gone"));
    auto out = pool_.run(s.streams.exchange(block()));
    ASSERT_TRUE(out);
    if (*out && **out) {
      const std::vector<uint8_t> bytes((***out).begin(), (***out).end());
      if (!s.first) s.first = bytes;
      EXPECT_EQ(bytes, *s.first) << "a chunk was encrypted under another key";
    }
    if (s.uncertain && k.live) return;
    if (k.live) {
      EXPECT_TRUE(*out) << out->error().display();
    } else {
      EXPECT_FALSE(*out);
      if (!*out && !k.token) {
        EXPECT_EQ(out->error().display(), kInvalidHandle);
      }
    }
  }
  void stop_stream() {
    if (streams_.empty()) return release();
    const size_t i = pick(streams_.size());
    const size_t m = streams_[i].model;
    note(fmt::format("let the stream on {} go", keys_[m].label));
    streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
    released(m);
  }
  void close_second() {
    note("close session 1 and open another");
    pool_.run(second_->close_session());
    for (auto& k : keys_) {
      if (!k.token && k.owner == 1) k.live = false;
    }
    // Its keys' objects stay with the caller; a new session takes its place.
    for (auto& k : keys_) {
      if (k.owner == 1) k.owner = -1;
    }
    reuse_handles(-1);
    second_ = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(second_);
  }
  void relogin() {
    note("log out and in");
    ASSERT_TRUE(pool_.run(rw_->logout()));
    hsm_sessions_ended(-1);
    ASSERT_TRUE(all_connected());
    ASSERT_TRUE(login());
    reuse_handles(-1);
  }
  void drop_connection() {
    const int node = static_cast<int>(pick(3));
    note(fmt::format("drop the connection of node {}", node));
    const uint64_t before = hsm(node)->hsm_session();
    ASSERT_TRUE(fault(node, {{"msg_type", 3}, {"action", "drop"}, {"count", 1}}));
    ASSERT_TRUE(wait_for_new_session(node, before));
    hsm_sessions_ended(node);
    reuse_handles(node);
  }
  void refused_copies() {
    const std::string label = prefix_ + std::to_string(keys_.size());
    note(fmt::format("make token key {} with its copies refused", label));
    ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "status"}, {"status", kFunctionFailed}, {"inner", true}}));
    auto key = make(rw_, label, true);
    clear_faults();
    EXPECT_FALSE(key) << label;  // the rule of its use is not met: it is refused, and deleted
  }
  void late_answer() {
    // A provider connection of its own with a short time-out, for this step only: its keep-alives
    // and requests must not take the faults of later steps.
    hurried_ = connect(json{{"client_execution_timeout_in_seconds", 1}});
    ASSERT_TRUE(hurried_);
    hurried_session_ =
        provider_ops_test::logged_in_session(pool_, *hurried_, provider_ops_test::kUser, provider_ops_test::kUserPassword);
    ASSERT_TRUE(hurried_session_);
    const bool token = pick(2) == 0;
    const std::string label = prefix_ + "late" + std::to_string(keys_.size());
    note(fmt::format("make {} key {} answered after its time-out", token ? "token" : "session", label));
    ASSERT_TRUE(fault({{"opcode", kGenerate}, {"action", "defer"}, {"count", 1}}));
    auto key = make(hurried_session_, label, token);
    clear_faults();
    EXPECT_FALSE(key) << label;
    sim_->control({{"cmd", "release"}});
    // The late key is deleted by the connection that asked for it: it stays until then.
    EXPECT_TRUE(nodes_match());
    hurried_session_.reset();
    pool_.run(hurried_->close());
    hurried_.reset();
  }
  void dropped_tombstone() {
    std::vector<size_t> candidates;
    for (size_t h = 0; h < held_.size(); ++h) {
      if (keys_[held_[h].model].token && keys_[held_[h].model].live) candidates.push_back(h);
    }
    if (candidates.empty()) return make_token_key();
    const size_t h = candidates[pick(candidates.size())];
    const size_t m = held_[h].model;
    const int node = static_cast<int>(pick(3));
    note(fmt::format("delete {} while node {} drops its tombstone", keys_[m].label, node));
    const uint64_t before = hsm(node)->hsm_session();
    ASSERT_TRUE(fault(node, {{"opcode", kTombstone}, {"action", "drop"}, {"count", 1}}));
    auto done = pool_.run(rw_->delete_key(held_[h].key));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), kLostDevice);
    keys_[m].live = false;
    ASSERT_TRUE(wait_for_new_session(node, before));
    hsm_sessions_ended(node);
  }

  std::mt19937_64 rng_;
  uint64_t seed_ = 0;
  std::string prefix_;
  // Session keys the simulator put under a freed handle in the HSM session after it (an HSM that
  // reuses handles): (node, handle). Each stays until its HSM session ends; no object of the key
  // that had the handle before may reach it.
  std::vector<std::pair<int, uint64_t>> reused_;
  std::vector<ModelKey> keys_;
  std::vector<Held> held_;
  std::vector<OpenStream> streams_;
  std::vector<std::string> log_;
  std::shared_ptr<core::Session> second_;
  std::shared_ptr<cluster::VorlinConnection> hurried_;
  std::shared_ptr<core::Session> hurried_session_;
};

// The short form, one sequence per seed.
class ProviderKeyModelSeed : public ProviderKeyModel, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ProviderKeyModelSeed, SequenceMatchesTheModel) {
  run(GetParam(), env_number("ORV_KEY_MODEL_STEPS", 24), std::chrono::seconds(env_number("ORV_KEY_MODEL_SECONDS", 60)));
}
INSTANTIATE_TEST_SUITE_P(Seeds, ProviderKeyModelSeed, ::testing::Values(1, 2, 3));

// The long form: ORV_KEY_MODEL_SEEDS sequences (skipped without it).
TEST_F(ProviderKeyModel, LongForm) {
  const uint64_t seeds = env_number("ORV_KEY_MODEL_SEEDS", 0);
  if (seeds == 0) GTEST_SKIP() << "ORV_KEY_MODEL_SEEDS is not set";
  const uint64_t first = env_number(
      "ORV_KEY_MODEL_FIRST_SEED",
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007);
  const size_t steps = env_number("ORV_KEY_MODEL_STEPS", 200);
  const std::chrono::seconds limit(env_number("ORV_KEY_MODEL_SECONDS", 600));
  for (uint64_t s = first; s < first + seeds && !HasFailure(); ++s) {
    std::printf("key model: seed %llu\n", static_cast<unsigned long long>(s));
    // Every sequence with its own keys (its label prefix keeps the sequences apart on the nodes).
    run(s, steps, limit);
  }
}

}  // namespace
}  // namespace orvelant::testing::key_model
