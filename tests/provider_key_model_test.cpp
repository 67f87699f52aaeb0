// A model of key lifetimes against a three-node hsm_sim cluster. Seeded random sequences of what a
// caller of a provider session can do with keys (make session and token keys through two
// sessions: AES keys used for ECB, AES keys used for CMAC, EC P-256 key pairs used for signing,
// token keys of known value the shell put on the nodes, used for ECB and to wrap and unwrap each
// other; find them by label and by handle, persist, delete and let go through any of their
// objects, use them once, start streams and send chunks, close a session, log out and in, drop an
// HSM's connection, use a key on one thread while another deletes it) and of the faults a cluster
// can add (copies refused, held or answered after their time-out, a generation answered after its
// time-out, a tombstone dropped, a search answered after the key's delete and the handle reused, a
// node away while a token key is deleted, with another user's login or a new key under the freed
// token handle before it is back) run against a small model: which keys must exist on which
// nodes, and which uses must succeed. After every step each result must be the model's, and each
// node's live keys (its `keys` view) must come to be the model's.
//
// Every use is compared with the key's reference value: OpenSSL under the bytes of a key of known
// value (ECB, the key wrap, the signature verified under the public point), otherwise the first
// result the key gave. Each stream sends the same block in every chunk: every chunk it answers
// must give the key's ECB reference (no chunk may be encrypted under another key).
//
// The short form runs in CI: cases that each start with the steps they name (so that every kind of
// step runs in CI), then go on at random from their seed. The long form runs on demand:
// ORV_KEY_MODEL_SEEDS (how many seeds, from ORV_KEY_MODEL_FIRST_SEED or the time),
// ORV_KEY_MODEL_STEPS (steps per seed) and ORV_KEY_MODEL_SECONDS (per seed: no new step after it).
// Random sequences leave out the steps the provider does not pass yet (kPendingSteps) unless
// ORV_KEY_MODEL_PENDING=1; ORV_KEY_MODEL_TRACE=1 prints each step as it starts. A failure names
// the seed and the steps that led to it.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "provider_session_cluster.h"

namespace orvelant::testing::key_model {
namespace {

constexpr int kGenerate = 23, kInsert = 241, kTombstone = 45, kLogin = 13, kVersion = 10;
const std::vector<int> kSearches = {22, 191, 205};
constexpr uint32_t kFunctionFailed = 0xAC;
const std::string kInvalidHandle = "The specified key handle is not valid.";
const std::string kLostDevice = "Communication with the device was lost during the execution of the function.";
// The second crypto user of the cluster.
const std::string kOtherUser = "cu2";
const std::string kOtherPassword = "cu2-password";
// DER OID of P-256.
const std::vector<uint8_t> kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

using Bytes = std::vector<uint8_t>;
using EcbStreams = core::CipherStreams<core::aes_ecb::StreamError>;

// What a key is used for: ECB (a generated AES key), CMAC and ECB (a generated AES key that may
// sign), ECB and wrapping (a key of known value), ECDSA (the private key of a pair).
enum class Kind : uint8_t { Aes, Mac, Known, Ec };

struct ModelKey {
  std::string label;
  bool token = false;
  uint64_t handle = 0;
  int node = -1;   // a session key's node
  int owner = -1;  // the session that made a session key (0 or 1)
  bool live = true;
  bool persisted = false;  // a session key that became a token key (its old handle names that)
  Kind kind = Kind::Aes;
  std::optional<int> only_node;  // a token key on one node only (put there by the shell)
  Bytes value;                   // a key of known value: its bytes; an EC key: its public point
  bool wraps = false;            // a key of known value that may wrap and be wrapped
  std::optional<Bytes> ecb;      // the ECB block it gives (known, or its first answer)
  std::optional<Bytes> mac;      // the CMAC it gives (its first answer)
};

struct Held {
  keys::HsmKey key;
  size_t model;
};

struct OpenStream {
  EcbStreams streams;
  size_t model;
  bool uncertain = false;  // a token key's stream whose connection may have been restarted
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// ---- OpenSSL: the reference values ----

Bytes host_ecb(const Bytes& key, const Bytes& block) {
  Bytes out(block.size() + 16);
  int n = 0, m = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr) != 1) return {};
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), static_cast<int>(block.size())) != 1) return {};
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}
// The AES key wrap (no padding, the default IV) of `payload` under `kek`.
Bytes host_wrap(const Bytes& kek, const Bytes& payload) {
  Bytes out(payload.size() + 16);
  int n = 0, m = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_wrap(), kek.data(), nullptr, nullptr) != 1) return {};
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, payload.data(), static_cast<int>(payload.size())) != 1) return {};
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}
// Whether `der` is a P-256 ECDSA signature with SHA-256 over `message` under the public `point`.
bool host_verify(const Bytes& point, const Bytes& message, const Bytes& der) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                    EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

// The steps. The first ones are what a caller does, then the faults of the cluster.
enum class Op : uint8_t {
  MakeSession, MakeToken, MakeMac, MakeEc, MakeKnown, Find, Lookup, Persist, Delete, Release, Use, Start, Chunk,
  Stop, Wrap, TwoThreads, Close, Relogin, Drop, RefusedCopies, LateAnswer, DroppedTombstone, HeldCopies, LateCopies,
  DeferredSearch, AwayDelete, AwayOtherLogin, AwayHandleReused, OtherUser
};

// Steps the provider does not pass yet: random sequences leave them out unless
// ORV_KEY_MODEL_PENDING is set (a case under DISABLED_Pending runs each of them). Each goes from
// this list once the provider passes it. None is pending now.
const std::set<Op> kPendingSteps = {};

// A short-form case: the steps it starts with, then random steps from its seed.
struct Case {
  std::string name;
  uint64_t seed;
  std::vector<Op> first;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " (seed " << c.seed << ")"; }

class ProviderKeyModel : public ProviderSessionCluster {
 protected:
  // Token keys short of copies at creation are refused on the main connection (the two-HSM rule
  // is checked there): the model knows the outcome of a creation whatever the default.
  json options() const override { return {{"check_key_availability_at_creation", true}}; }
  json sim_config() const override {
    return {{"users", json::array({{{"name", kOtherUser}, {"password", kOtherPassword}, {"type", "CU"}}})}};
  }

  void TearDown() override {
    streams_.clear();
    held_.clear();
    second_.reset();
    if (hurried_) pool_.run(hurried_->close());
    hurried_.reset();
    hurried_session_.reset();
    ProviderSessionCluster::TearDown();
  }

  // One sequence: `first`, then random steps; `steps` steps at most, none started after `limit`.
  void run(uint64_t seed, size_t steps, std::chrono::seconds limit, const std::vector<Op>& first = {}) {
    streams_.clear();
    held_.clear();
    keys_.clear();
    reused_.clear();
    log_.clear();
    labels_ = 0;
    rng_.seed(seed);
    seed_ = seed;
    prefix_ = fmt::format("m{}-", seed);
    second_ = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(second_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; i < std::max(steps, first.size()) && std::chrono::steady_clock::now() < deadline; ++i) {
      SCOPED_TRACE(fmt::format("seed {}, step {}", seed, i));
      if (i < first.size()) {
        do_step(first[i]);
      } else {
        step();
      }
      if (HasFailure()) break;
      ASSERT_TRUE(nodes_match()) << "the nodes do not hold the model's keys; " << history();
      if (HasFailure()) break;
    }
    if (HasFailure()) ADD_FAILURE() << "key model failed with seed " << seed << "; " << history();
  }

 private:
  std::shared_ptr<core::Session> session(int i) { return i == 0 ? rw_ : second_; }
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string history() const {
    std::string out = "steps:";
    for (const auto& h : log_) out += "\n  " + h;
    return out;
  }
  void note(std::string what) {
    if (env_number("ORV_KEY_MODEL_TRACE", 0) != 0) std::fprintf(stderr, "key model %llu: %s\n", static_cast<unsigned long long>(seed_), what.c_str());
    log_.push_back(std::move(what));
  }
  Bytes random_value() {
    Bytes v(16);
    for (auto& b : v) b = static_cast<uint8_t>(pick(256));
    return v;
  }
  std::string next_label() { return prefix_ + std::to_string(labels_++); }

  // ---- the model's view ----

  size_t holders(size_t m) const {
    size_t n = 0;
    for (const auto& h : held_) n += h.model == m ? 1 : 0;
    for (const auto& s : streams_) n += s.model == m ? 1 : 0;
    return n;
  }
  size_t live_keys() const {
    return static_cast<size_t>(std::ranges::count_if(keys_, [](const ModelKey& k) { return k.live; }));
  }
  // The objects held of live keys that satisfy `want`: indexes into held_.
  template <typename F>
  std::vector<size_t> held_where(F want) const {
    std::vector<size_t> out;
    for (size_t h = 0; h < held_.size(); ++h) {
      if (want(keys_[held_[h].model])) out.push_back(h);
    }
    return out;
  }
  // The live keys of this sequence each node must hold.
  std::set<uint64_t> expected_on(int node) const {
    std::set<uint64_t> out;
    for (const auto& k : keys_) {
      if (!k.live) continue;
      if (k.token ? (!k.only_node || *k.only_node == node) : k.node == node) out.insert(k.handle);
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
      ADD_FAILURE() << "pending tombstones: " << conn_->pending_tombstones().size();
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
  // A result of a live key against its reference: equal to it, or the first one.
  void check_ecb(size_t m, const Bytes& got) {
    ModelKey& k = keys_[m];
    if (!k.ecb) {
      k.ecb = got;
      return;
    }
    EXPECT_EQ(got, *k.ecb) << k.label << ": an ECB block under another key";
  }
  void check_mac(size_t m, const Bytes& got) {
    ModelKey& k = keys_[m];
    if (!k.mac) {
      k.mac = got;
      return;
    }
    EXPECT_EQ(got, *k.mac) << k.label << ": a CMAC under another key";
  }
  void check_signature(size_t m, const Bytes& got) {
    EXPECT_TRUE(host_verify(keys_[m].value, block_bytes(), got)) << keys_[m].label << ": a signature under another key";
  }
  // Both halves of a persisted key are one key (its results are the same).
  void persisted_as(size_t from, size_t to) {
    keys_[to].ecb = keys_[from].ecb;
    keys_[to].mac = keys_[from].mac;
  }

  // ---- the provider's side ----

  std::expected<keys::HsmKey, std::string> make(const std::shared_ptr<core::Session>& s, const std::string& label,
                                                bool token, bool sign = false) {
    auto made = s->create_aes_key_builder();
    if (!made) return std::unexpected(made.error().display());
    auto& b = *made;
    for (auto a : {Attribute::of<AT::Size>(16), Attribute::of<AT::Encrypt>(true)}) {
      if (!b->add_attribute(std::move(a))) return std::unexpected("attribute");
    }
    if (sign && !b->add_attribute(Attribute::of<AT::Sign>(true))) return std::unexpected("sign");
    if (!b->add_attribute(Attribute::of<AT::Label>(label))) return std::unexpected("label");
    if (token && !b->add_attribute(Attribute::of<AT::Token>(true))) return std::unexpected("token");
    auto key = pool_.run(b->generate());
    if (!key) return std::unexpected(key.error().display());
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  static Bytes block_bytes() { return Bytes(16, 0xA7); }
  static core::StreamBytes block() { return util::secure_copy(block_bytes()); }
  // One block under `key`: its bytes, or the error's text.
  std::expected<Bytes, std::string> ecb_once(const keys::HsmKey& key) {
    auto streams = pool_.run(rw_->aes_ecb_encrypt(key));
    if (!streams) return std::unexpected(streams.error().display());
    auto out = pool_.run(streams->exchange(block()));
    if (!out) return std::unexpected("closed");
    if (!*out) return std::unexpected(out->error().display());
    if (!**out) return std::unexpected("no output");
    return Bytes((***out).begin(), (***out).end());
  }
  std::expected<Bytes, std::string> cmac_once(const keys::HsmKey& key) {
    auto streams = pool_.run(rw_->cmac_sign(key));
    if (!streams) return std::unexpected(streams.error().display());
    auto answer = pool_.run(streams->exchange(block()));
    if (!answer) return std::unexpected("closed");
    if (!*answer) return std::unexpected(answer->error().display());
    auto last = pool_.run(streams->finish());
    if (!last) return std::unexpected("closed");
    if (!*last) return std::unexpected(last->error().display());
    if (!(*last)->signature) return std::unexpected("no MAC");
    return Bytes((*last)->signature->begin(), (*last)->signature->end());
  }
  std::expected<Bytes, std::string> sign_once(const keys::HsmKey& key) {
    auto streams = pool_.run(rw_->ecdsa_sign_with_digest(key, core::HashAlgorithm::Sha256));
    if (!streams) return std::unexpected(streams.error().display());
    auto answer = pool_.run(streams->exchange(block()));
    if (!answer) return std::unexpected("closed");
    if (!*answer) return std::unexpected(answer->error().display());
    auto last = pool_.run(streams->finish());
    if (!last) return std::unexpected("closed");
    if (!*last) return std::unexpected(last->error().display());
    if (!(*last)->is_complete()) return std::unexpected("no signature");
    auto der = std::move(**(*last)->signature).into_concatenated_der_encoded_byte_array();
    if (!der) return std::unexpected(der.error().display());
    return Bytes(der->begin(), der->end());
  }
  // One use of the key of model `m` through `key`, checked against its reference when it
  // succeeds; its error's text when it fails.
  std::optional<std::string> use_checked(size_t m, const keys::HsmKey& key, bool mac) {
    const Kind kind = keys_[m].kind;
    auto out = kind == Kind::Ec ? sign_once(key) : (kind == Kind::Mac && mac ? cmac_once(key) : ecb_once(key));
    if (!out) return out.error();
    if (kind == Kind::Ec) {
      check_signature(m, *out);
    } else if (kind == Kind::Mac && mac) {
      check_mac(m, *out);
    } else {
      check_ecb(m, *out);
    }
    return std::nullopt;
  }
  std::vector<keys::HsmKey> find_label(const std::string& label, const std::shared_ptr<core::Session>& in = nullptr) {
    std::vector<keys::HsmKey> out;
    auto builder = (in ? in : rw_)->create_find_objects_builder();
    if (!builder || !(*builder)->add_attribute(Attribute::of<AT::Label>(label))) return out;
    auto streams = pool_.run((*builder)->build_find_objects_stream());
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return out;
    for (int i = 0; i < 1000; ++i) {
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
  size_t traced(int node, json filter) {
    filter["cmd"] = "trace";
    filter["node"] = node;
    filter["count"] = true;
    return sim_->control(filter).value("count", 0);
  }
  size_t next_seq(int node) { return sim_->control({{"cmd", "trace"}, {"node", node}, {"count", true}}).value("next", 0); }
  // A provider connection of its own with the main connection's user logged in on a session.
  std::pair<std::shared_ptr<cluster::VorlinConnection>, std::shared_ptr<core::Session>> other_connection(json opts) {
    auto c = connect(std::move(opts));
    if (!c) return {nullptr, nullptr};
    auto s = provider_ops_test::logged_in_session(pool_, *c, provider_ops_test::kUser, provider_ops_test::kUserPassword);
    return {c, s};
  }
  // Runs `body` on a thread of its own and joins it however the caller leaves.
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  };

  // ---- the steps ----

  void step() {
    static constexpr std::pair<Op, int> kWeights[] = {
        {Op::MakeSession, 5},   {Op::MakeToken, 3},   {Op::MakeMac, 2},         {Op::MakeEc, 1},
        {Op::MakeKnown, 1},     {Op::Find, 3},        {Op::Lookup, 2},          {Op::Persist, 2},
        {Op::Delete, 2},        {Op::Release, 4},     {Op::Use, 4},             {Op::Start, 2},
        {Op::Chunk, 4},         {Op::Stop, 1},        {Op::Wrap, 1},            {Op::TwoThreads, 1},
        {Op::Close, 1},         {Op::Relogin, 1},     {Op::Drop, 1},            {Op::RefusedCopies, 1},
        {Op::LateAnswer, 1},    {Op::DroppedTombstone, 1}, {Op::HeldCopies, 1}, {Op::LateCopies, 1},
        {Op::DeferredSearch, 1}, {Op::AwayDelete, 1}, {Op::AwayOtherLogin, 1},  {Op::AwayHandleReused, 1},
        {Op::OtherUser, 1}};
    const bool all = env_number("ORV_KEY_MODEL_PENDING", 0) != 0;
    const auto weight = [&](Op o, int w) { return all || !kPendingSteps.contains(o) ? w : 0; };
    int total = 0;
    for (const auto& [op, w] : kWeights) total += weight(op, w);
    int r = static_cast<int>(pick(static_cast<size_t>(total)));
    Op op = Op::MakeSession;
    for (const auto& [o, ow] : kWeights) {
      const int w = weight(o, ow);
      if (r < w) {
        op = o;
        break;
      }
      r -= w;
    }
    do_step(op);
  }

  void do_step(Op op) {
    static const std::set<Op> kWithoutHeld = {Op::MakeSession, Op::MakeToken,     Op::MakeMac,    Op::MakeEc,
                                              Op::MakeKnown,   Op::Close,         Op::Relogin,    Op::Drop,
                                              Op::RefusedCopies, Op::LateAnswer,  Op::HeldCopies, Op::LateCopies,
                                              Op::Find,        Op::OtherUser};
    if (held_.empty() && !kWithoutHeld.contains(op)) op = Op::MakeSession;
    // Many live keys: the caller lets some go (or finds a token key to let go later).
    const bool making = op == Op::MakeSession || op == Op::MakeToken || op == Op::MakeMac || op == Op::MakeEc ||
                        op == Op::MakeKnown;
    if (making && live_keys() > 30) op = held_.empty() ? Op::Find : (pick(3) == 0 ? Op::Delete : Op::Release);
    switch (op) {
      case Op::MakeSession: return make_session_key(false);
      case Op::MakeToken: return make_token_key(false);
      case Op::MakeMac: return pick(2) == 0 ? make_session_key(true) : make_token_key(true);
      case Op::MakeEc: return make_ec_key();
      case Op::MakeKnown: return make_known_key();
      case Op::Find: return find();
      case Op::Lookup: return lookup();
      case Op::Persist: return persist();
      case Op::Delete: return remove();
      case Op::Release: return release();
      case Op::Use: return use();
      case Op::Start: return start_stream();
      case Op::Chunk: return chunk();
      case Op::Stop: return stop_stream();
      case Op::Wrap: return wrap();
      case Op::TwoThreads: return two_threads();
      case Op::Close: return close_second();
      case Op::Relogin: return relogin();
      case Op::Drop: return drop_connection();
      case Op::RefusedCopies: return refused_copies();
      case Op::LateAnswer: return late_answer();
      case Op::DroppedTombstone: return dropped_tombstone();
      case Op::HeldCopies: return held_copies();
      case Op::LateCopies: return late_copies();
      case Op::DeferredSearch: return deferred_search();
      case Op::AwayDelete: return away_delete(0);
      case Op::AwayOtherLogin: return away_delete(1);
      case Op::AwayHandleReused: return away_delete(2);
      case Op::OtherUser: return other_user();
    }
  }

  void make_session_key(bool sign) {
    const int s = static_cast<int>(pick(2));
    const std::string label = next_label();
    note(fmt::format("make {}session key {} through session {}", sign ? "CMAC " : "", label, s));
    auto key = make(session(s), label, false, sign);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(key->ephemeral());
    ModelKey k{label, false, key->hsm_handle(), static_cast<int>((key->hsm_handle() >> 27) & 0x1F), s};
    k.kind = sign ? Kind::Mac : Kind::Aes;
    keys_.push_back(k);
    held_.push_back({*key, keys_.size() - 1});
  }
  void make_token_key(bool sign) {
    const std::string label = next_label();
    note(fmt::format("make {}token key {}", sign ? "CMAC " : "", label));
    auto key = make(rw_, label, true, sign);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(key->persistent());
    ModelKey k{label, true, key->hsm_handle()};
    k.kind = sign ? Kind::Mac : Kind::Aes;
    keys_.push_back(k);
    held_.push_back({*key, keys_.size() - 1});
  }
  // A session key pair (P-256) through either session; the private key is the model's key, the
  // public key (no label) goes with the pair.
  void make_ec_key() {
    const int s = static_cast<int>(pick(2));
    const std::string label = next_label();
    note(fmt::format("make EC key pair {} through session {}", label, s));
    auto made = session(s)->generate_ec_key_pair_builder();
    ASSERT_TRUE(made);
    auto pub = (*made)->get_public_template();
    auto priv = (*made)->get_private_template();
    ASSERT_TRUE(pub && priv);
    ASSERT_TRUE(pub->get().add_attribute(Attribute::of_bytes<AT::EcParams>(kP256)));
    ASSERT_TRUE(pub->get().add_attribute(Attribute::of<AT::Verify>(true)));
    ASSERT_TRUE(priv->get().add_attribute(Attribute::of<AT::Sign>(true)));
    ASSERT_TRUE(priv->get().add_attribute(Attribute::of<AT::Label>(label)));
    auto pair = pool_.run((*made)->generate());
    ASSERT_TRUE(pair) << pair.error().display();
    const keys::HsmKey key = *dynamic_cast<const keys::HsmKey*>(pair->private_key());
    const uint64_t public_handle = dynamic_cast<const keys::HsmKey*>(pair->public_key())->hsm_handle();
    ASSERT_TRUE(key.ephemeral());
    const int node = static_cast<int>((key.hsm_handle() >> 27) & 0x1F);
    Bytes point;
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == public_handle) point = unhex(k["attributes"].value("EC_POINT", std::string()));
    }
    // The point as its octet string (DER-wrapped or not).
    if (point.size() == 67 && point[0] == 0x04 && point[1] == 65) point.erase(point.begin(), point.begin() + 2);
    ASSERT_EQ(point.size(), 65u) << "the public key's point";
    ModelKey k{label, false, key.hsm_handle(), node, s};
    k.kind = Kind::Ec;
    k.value = point;
    keys_.push_back(k);
    held_.push_back({key, keys_.size() - 1});
  }
  // A token key of known value the shell put on every node (it may wrap and be wrapped), found
  // by its label.
  void make_known_key() {
    const std::string label = next_label();
    const Bytes value = random_value();
    note(fmt::format("the shell puts token key {} of known value on every node", label));
    json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {0, 1, 2}}, {"count", 1}, {"owner", kUserId},
                                 {"label", label}, {"value", hex(value)}, {"wrap", true}});
    ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
    ASSERT_EQ(seeded["handles"].size(), 1u);
    ModelKey k{label, true, seeded["handles"][0].get<uint64_t>()};
    k.kind = Kind::Known;
    k.value = value;
    k.wraps = true;
    k.ecb = host_ecb(value, block_bytes());
    keys_.push_back(k);
    std::vector<keys::HsmKey> found = find_label(label);
    ASSERT_EQ(found.size(), 1u) << label;
    EXPECT_EQ(found[0].hsm_handle(), k.handle);
    held_.push_back({found[0], keys_.size() - 1});
  }
  void find() {
    if (keys_.empty()) return make_session_key(false);
    // The key that bears the label now (a persisted session key's label is its token key's).
    size_t m = pick(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].live && keys_[i].label == keys_[m].label) m = i;
    }
    const ModelKey& k = keys_[m];
    if (k.only_node) return use();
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
    if (candidates.empty()) return make_session_key(false);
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
    if (keys_[m].kind == Kind::Ec) return use();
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
    persisted_as(m, keys_.size() - 1);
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
    if (held_.empty()) return find();
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    note(fmt::format("let an object of {} go", keys_[m].label));
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(h));
    released(m);
  }
  void use() {
    if (held_.empty()) return make_session_key(false);
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    const bool mac = pick(2) == 0;
    note(fmt::format("use {} once ({})", keys_[m].label, keys_[m].live ? "live" : "gone"));
    const bool live = keys_[m].live;
    auto failed = use_checked(m, held_[h].key, mac);
    if (live) {
      EXPECT_FALSE(failed) << *failed;
    } else {
      EXPECT_TRUE(failed) << keys_[m].label << " answered after its end";
      if (failed && !keys_[m].token) {
        EXPECT_EQ(*failed, kInvalidHandle);
      }
    }
  }
  void start_stream() {
    if (streams_.size() >= 6) return chunk();
    const size_t h = pick(held_.size());
    const size_t m = held_[h].model;
    if (keys_[m].kind == Kind::Ec) return use();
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
    if (*out && **out) check_ecb(s.model, Bytes((***out).begin(), (***out).end()));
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
  // One key of known value wraps another (compared with OpenSSL's wrap), and unwraps it again
  // into a session key of the payload's value.
  void wrap() {
    const std::vector<size_t> known = held_where([](const ModelKey& k) { return k.wraps; });
    if (known.size() < 2) return make_known_key();
    const size_t kek = known[pick(known.size())];
    const size_t payload = known[pick(known.size())];
    const size_t mk = held_[kek].model, mp = held_[payload].model;
    const bool live = keys_[mk].live && keys_[mp].live;
    const std::string label = next_label();
    note(fmt::format("wrap {} under {} ({}) and unwrap it as {}", keys_[mp].label, keys_[mk].label,
                     live ? "live" : "one gone", label));
    auto wrapped = pool_.run(rw_->wrap_key_aes_no_pad(held_[kek].key, held_[payload].key, std::nullopt));
    if (!live) {
      EXPECT_FALSE(wrapped) << "a key wrapped after its end or under a key after its end";
      return;
    }
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    const Bytes blob(wrapped->begin(), wrapped->end());
    EXPECT_EQ(hex(blob), hex(host_wrap(keys_[mk].value, keys_[mp].value))) << "a wrap under another key";
    auto builder = rw_->create_aes_no_padding_unwrap_key_builder(core::KeyType::Aes, core::ObjectClass::SecretKey);
    ASSERT_TRUE(builder);
    ASSERT_TRUE((*builder)->add_attribute(Attribute::of<AT::Encrypt>(true)));
    ASSERT_TRUE((*builder)->add_attribute(Attribute::of<AT::Label>(label)));
    auto unwrapped =
        pool_.run((*builder)->unwrap_key_aes_no_padding(held_[kek].key, Bytes(blob), std::nullopt));
    ASSERT_TRUE(unwrapped) << unwrapped.error().display();
    const keys::HsmKey key = *dynamic_cast<const keys::HsmKey*>(unwrapped->get());
    ASSERT_TRUE(key.ephemeral());
    ModelKey k{label, false, key.hsm_handle(), static_cast<int>((key.hsm_handle() >> 27) & 0x1F), 0};
    k.kind = Kind::Known;
    k.value = keys_[mp].value;
    k.ecb = host_ecb(k.value, block_bytes());
    keys_.push_back(k);
    held_.push_back({key, keys_.size() - 1});
  }
  // One thread uses a key again and again while this one deletes it through another of its
  // objects (or the same): every use before the end gives the key's reference, none after it.
  void two_threads() {
    const std::vector<size_t> live = held_where([](const ModelKey& k) { return k.live && !k.only_node; });
    if (live.empty()) return make_session_key(false);
    const size_t h = live[pick(live.size())];
    const size_t m = held_[h].model;
    std::vector<size_t> others;
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].model == m) others.push_back(i);
    }
    const size_t d = others[pick(others.size())];
    const int through = static_cast<int>(pick(2));
    note(fmt::format("use {} on one thread while session {} deletes it on another", keys_[m].label, through));
    const keys::HsmKey user_object = held_[h].key;
    const keys::HsmKey deleter_object = held_[d].key;
    const Kind kind = keys_[m].kind;
    std::vector<std::expected<Bytes, std::string>> outs;
    std::expected<void, core::DeleteObjectError> done;
    {
      Joined user{std::thread([&] {
        for (int i = 0; i < 4; ++i) outs.push_back(kind == Kind::Ec ? sign_once(user_object) : ecb_once(user_object));
      })};
      done = pool_.run(session(through)->delete_key(deleter_object));
    }
    EXPECT_TRUE(done) << done.error().display();
    bool ended = false;
    for (const auto& out : outs) {
      if (!out) {
        ended = true;
        continue;
      }
      EXPECT_FALSE(ended) << keys_[m].label << " answered after a use was refused for its end";
      if (kind == Kind::Ec) {
        check_signature(m, *out);
      } else {
        check_ecb(m, *out);
      }
    }
    keys_[m].live = false;
    if (!keys_[m].token) reuse_handles(keys_[m].node, m);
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
    const std::string label = next_label();
    note(fmt::format("make token key {} with its copies refused", label));
    ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "status"}, {"status", kFunctionFailed}, {"inner", true}}));
    auto key = make(rw_, label, true);
    clear_faults();
    EXPECT_FALSE(key) << label;  // the rule of its use is not met: it is refused, and deleted
    keys_.push_back(ModelKey{label, true, 0, -1, -1, false});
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
  // The token keys whose missed tombstone is sent again when the node is back: those the node can
  // tell from another key under their handle, by a key check value or, for a key of known value
  // (which carries none on the simulator, nor a public value), by its creation attributes (its
  // label differs from that of a new key under the handle).
  std::vector<size_t> resendable_token_keys() const {
    return held_where([](const ModelKey& k) { return k.token && k.live && !k.only_node; });
  }
  void dropped_tombstone() {
    const std::vector<size_t> candidates = resendable_token_keys();
    if (candidates.empty()) return make_token_key(false);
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
  // A token key's copies are held at the nodes (their connections stop at the insert) while
  // another provider connection finds the key and deletes it; then the inserts run. The delete
  // ends the key on every node; the maker, told whatever, has no key that works.
  void held_copies() {
    const std::string label = next_label();
    note(fmt::format("make token key {} while its copies are held, and delete it from another connection", label));
    auto [other, other_session] = other_connection(json::object());
    ASSERT_TRUE(other && other_session);
    std::vector<size_t> holds_before;
    for (int n = 0; n < 3; ++n) holds_before.push_back(traced(n, {{"event", "hold"}}));
    ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", "hold"}, {"count", 1}}));
    std::optional<std::expected<keys::HsmKey, std::string>> made;
    std::vector<keys::HsmKey> found;
    std::optional<std::expected<void, core::DeleteObjectError>> done;
    bool held = false;
    {
      Joined maker{std::thread([&] { made = make(rw_, label, true); })};
      held = eventually(
          [&] {
            size_t n = 0;
            for (int i = 0; i < 3; ++i) n += traced(i, {{"event", "hold"}}) - holds_before[static_cast<size_t>(i)];
            return n >= 2;
          },
          kHangGuard);
      if (held) {
        found = find_label(label, other_session);
        if (found.size() == 1) done = pool_.run(other_session->delete_key(found[0]));
      }
      clear_faults();
      sim_->control({{"cmd", "release"}});
    }
    other_session.reset();
    pool_.run(other->close());
    ASSERT_TRUE(held) << "the copies were not held";
    ASSERT_EQ(found.size(), 1u) << label;
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error().display();
    ASSERT_TRUE(made);
    keys_.push_back(ModelKey{label, true, found[0].hsm_handle(), -1, -1, false});
    if (*made) held_.push_back({**made, keys_.size() - 1});  // it must not work
  }
  // A token key's copies are answered after the maker's time-out (held at the nodes, or their
  // answers kept back): the creation is refused, and no copy stays live once they ran.
  void late_copies() {
    const bool hold = pick(2) == 0;
    const std::string label = next_label();
    note(fmt::format("make token key {} with its copies {} past the maker's time-out", label,
                     hold ? "held" : "answered"));
    hurried_ = connect(json{{"client_execution_timeout_in_seconds", 1}, {"check_key_availability_at_creation", true}});
    ASSERT_TRUE(hurried_);
    hurried_session_ =
        provider_ops_test::logged_in_session(pool_, *hurried_, provider_ops_test::kUser, provider_ops_test::kUserPassword);
    ASSERT_TRUE(hurried_session_);
    std::vector<size_t> since;
    for (int n = 0; n < 3; ++n) since.push_back(next_seq(n));
    ASSERT_TRUE(fault({{"opcode", kInsert}, {"action", hold ? "hold" : "defer"}, {"count", 1}}));
    auto key = make(hurried_session_, label, true);
    clear_faults();
    sim_->control({{"cmd", "release"}});
    // The copies ran (a held one once its node went on: the insertions queued behind it on that
    // connection run before anything sent after them), so that the nodes are compared once every
    // copy is there to be undone, not before one landed.
    for (int n = 0; n < 3; ++n) {
      const size_t from = since[static_cast<size_t>(n)];
      if (traced(n, {{"event", "hold"}, {"since", from}}) == 0) continue;
      ASSERT_TRUE(eventually([&] { return traced(n, {{"opcode", kInsert}, {"since", from}}) > 0; }, kHangGuard))
          << "node " << n << " did not run its held copy";
    }
    // Copies answered late may still count (the creation waits for them) or not (refused): a key
    // the caller was given is on every node, a refused one on none.
    keys_.push_back(ModelKey{label, true, key ? key->hsm_handle() : 0, -1, -1, static_cast<bool>(key)});
    if (key) held_.push_back({*key, keys_.size() - 1});
    EXPECT_TRUE(nodes_match());
    hurried_session_.reset();
    pool_.run(hurried_->close());
    hurried_.reset();
  }
  // A search's answer from a session key's node is kept back while the key is deleted and a new
  // session key is put under its handle; then the answer comes. What the search gives for the
  // freed handle must not work (above all: never under the new key).
  void deferred_search() {
    const std::vector<size_t> candidates = held_where([](const ModelKey& k) { return !k.token && k.live; });
    if (candidates.empty()) return make_session_key(false);
    const size_t h = candidates[pick(candidates.size())];
    const size_t m = held_[h].model;
    const int node = keys_[m].node;
    const std::string label = keys_[m].label;
    note(fmt::format("search {} with node {}'s answer kept back while it is deleted and its handle reused", label, node));
    const size_t since = next_seq(node);
    for (const int op : kSearches) ASSERT_TRUE(fault(node, {{"opcode", op}, {"action", "defer"}, {"count", 1}}));
    std::vector<keys::HsmKey> found;
    std::expected<void, core::DeleteObjectError> done;
    bool searched = false;
    {
      Joined searcher{std::thread([&] { found = find_label(label); })};
      searched = eventually(
          [&] { return traced(node, {{"opcode", kSearches}, {"since", since}, {"data", false}}) > 0; }, kHangGuard);
      sim_->control({{"cmd", "clear_faults"}, {"node", node}});
      if (searched) {
        done = pool_.run(rw_->delete_key(held_[h].key));
        keys_[m].live = false;
        reuse_handles(node, m);
      }
      sim_->control({{"cmd", "release"}, {"node", node}});
    }
    ASSERT_TRUE(searched) << "no search reached node " << node;
    EXPECT_TRUE(done) << done.error().display();
    for (const auto& f : found) {
      auto failed = use_checked(m, f, false);
      EXPECT_TRUE(failed) << "an object found across the delete of " << label << " worked";
      if (failed) {
        EXPECT_EQ(*failed, kInvalidHandle);
      }
    }
  }
  // The other user, on a provider connection of its own, searches for a key of this user (live or
  // gone) and makes a session key and a token key of its own under the same label: it finds none
  // of this user's keys, and this user finds none of its keys.
  void other_user() {
    if (keys_.empty()) return make_token_key(false);
    const size_t m = pick(keys_.size());
    const std::string label = keys_[m].label;
    note(fmt::format("the other user searches for {} and makes keys of that label", label));
    auto c = connect(json::object());
    ASSERT_TRUE(c);
    auto s = provider_ops_test::logged_in_session(pool_, *c, kOtherUser, kOtherPassword);
    ASSERT_TRUE(s);
    EXPECT_TRUE(find_label(label, s).empty()) << "the other user found " << label;
    auto session_key = make(s, label, false);
    auto token_key = make(s, label, true);
    EXPECT_TRUE(session_key) << session_key.error();
    EXPECT_TRUE(token_key) << token_key.error();
    // This user's search for the label gives its own key only (if it is live).
    const std::vector<keys::HsmKey> found = find_label(label);
    size_t i = 0;
    for (size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j].live && keys_[j].label == label) i += 1;
    }
    EXPECT_EQ(found.size(), i) << label;
    if (token_key) {
      EXPECT_TRUE(pool_.run(s->delete_key(*token_key))) << "the other user's token key";
    }
    session_key = std::unexpected("");
    token_key = std::unexpected("");
    s.reset();
    pool_.run(c->close());
  }
  // A node is away (its connections closed, each new one closed at its first message) while a
  // token key is deleted;
  // meanwhile (`variant` 1) another user logs in on the connection, or (2) the node's copy is
  // replaced by a new key of the user under the same token handle. When the node is back the key
  // is gone from it too, and only that key.
  void away_delete(int variant) {
    const std::vector<size_t> candidates = resendable_token_keys();
    if (candidates.empty()) return make_token_key(false);
    const size_t h = candidates[pick(candidates.size())];
    const size_t m = held_[h].model;
    const int node = static_cast<int>(pick(3));
    static constexpr const char* kMeanwhile[] = {"", ", then the other user logs in",
                                                 ", then a new key takes its handle there"};
    note(fmt::format("delete {} while node {} is away{}", keys_[m].label, node, kMeanwhile[variant]));
    const size_t since = next_seq(node);
    ASSERT_TRUE(fault(node, {{"msg_type", kVersion}, {"action", "drop"}}));
    sim_->control({{"cmd", "close_management"}, {"node", node}});
    const bool away = eventually(
        [&] {
          return traced(node, {{"msg_type", kVersion}, {"since", since}}) > 0 &&
                 pool_.run(conn_->get_hsm_connections()).size() == 2;
        },
        kHangGuard);
    std::optional<std::expected<void, core::DeleteObjectError>> done;
    bool other_in = false;
    if (away) {
      done = pool_.run(rw_->delete_key(held_[h].key));
      keys_[m].live = false;
      hsm_sessions_ended(node);
      if (variant == 1) {
        other_in = static_cast<bool>(pool_.run(rw_->logout()));
        hsm_sessions_ended(-1);
        if (other_in) {
          const orvelant::testing::PasswordStrategy strategy(core::Role::crypto_user(), kOtherUser, kOtherPassword);
          other_in = static_cast<bool>(pool_.run(rw_->login(strategy)));
        }
      } else if (variant == 2) {
        const uint64_t handle = keys_[m].handle;
        sim_->control({{"cmd", "remove_keys"}, {"node", node}, {"handles", {handle}}});
        const std::string label = next_label();
        json seeded = sim_->control({{"cmd", "seed_keys"}, {"nodes", {node}}, {"handles", {handle}},
                                     {"owner", kUserId}, {"label", label}});
        EXPECT_TRUE(seeded.value("ok", false)) << seeded.dump();
        ModelKey k{label, true, handle};
        k.only_node = node;
        keys_.push_back(k);
      }
    }
    sim_->control({{"cmd", "clear_faults"}, {"node", node}});
    ASSERT_TRUE(away) << "node " << node << " did not go away";
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done) << "a delete that missed node " << node << " was reported as done";
    if (!*done) {
      EXPECT_EQ(done->error().display(), kLostDevice);
    }
    ASSERT_TRUE(all_connected());
    if (variant == 1) {
      ASSERT_TRUE(other_in) << "the other user did not log in";
      // The node's start-up logs the other user in; what follows its login there has run once a
      // request sent after it is answered.
      ASSERT_TRUE(eventually([&] { return traced(node, {{"opcode", kLogin}, {"since", since}, {"replied", true}}) > 0; },
                             kHangGuard));
      (void)pool_.run(hsm(node)->get_hsm_management_session_handle());
      ASSERT_TRUE(pool_.run(rw_->logout()));
      ASSERT_TRUE(login());
    }
    reuse_handles(-1);
  }

  std::mt19937_64 rng_;
  uint64_t seed_ = 0;
  size_t labels_ = 0;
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

// The short form, one sequence per case.
class ProviderKeyModelSeed : public ProviderKeyModel, public ::testing::WithParamInterface<Case> {};

TEST_P(ProviderKeyModelSeed, SequenceMatchesTheModel) {
  run(GetParam().seed, env_number("ORV_KEY_MODEL_STEPS", 24), std::chrono::seconds(env_number("ORV_KEY_MODEL_SECONDS", 60)),
      GetParam().first);
}
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

using enum Op;
INSTANTIATE_TEST_SUITE_P(Seeds, ProviderKeyModelSeed,
                         ::testing::Values(Case{"Seed1", 1, {}}, Case{"Seed2", 2, {}}, Case{"Seed3", 3, {}},
                                           Case{"KindsOfKeys", 11, {MakeMac, Use, MakeEc, Use, MakeKnown, MakeKnown, Wrap,
                                                                    Use, Start, Chunk}},
                                           Case{"TwoThreads", 12, {MakeSession, MakeEc, TwoThreads, MakeToken, Find,
                                                                   TwoThreads, MakeKnown, TwoThreads}},
                                           Case{"AwayDelete", 13, {MakeToken, MakeSession, AwayDelete, Use}},
                                           Case{"LateAnswers", 14, {LateAnswer, RefusedCopies}},
                                           Case{"OtherUser", 15, {MakeToken, OtherUser, MakeSession, OtherUser}},
                                           Case{"DeferredSearch", 21, {MakeSession, DeferredSearch, Use}},
                                           Case{"HeldCopies", 22, {HeldCopies, Use}},
                                           Case{"LateCopies", 23, {LateCopies, LateCopies}},
                                           Case{"AwayOtherLogin", 24, {MakeToken, AwayOtherLogin}},
                                           Case{"AwayHandleReused", 25, {MakeToken, AwayHandleReused}}),
                         case_name);
// Cases the provider does not pass yet (each names what it waits for) go under DISABLED_Pending
// (INSTANTIATE_TEST_SUITE_P(DISABLED_Pending, ProviderKeyModelSeed, ...)) until it does; there is
// none now.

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
