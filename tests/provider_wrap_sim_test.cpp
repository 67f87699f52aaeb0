// Key wrap and unwrap of a provider session against a three-node hsm_sim cluster: a crypto user
// logged in through a provider connection, keys of known value imported on node 0 as token keys.
// The oracles are the NIST key-wrap vectors of python3-cryptography-vectors, python3-cryptography
// opening what the session wrapped, and OpenSSL on the host wrapping what the session unwraps; the
// node's trace shows the IV each request carried.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "crypto_oracle.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/metrics.h"
#include "orvelant/keys/hsm_key.h"
#include "provider_key_import.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using orvelant::testing::hex;
using orvelant::testing::unhex;
using util::async::testing::Pool;
using Bytes = std::vector<uint8_t>;
using AT = core::AttributeType;
using core::KeyType;
using core::ObjectClass;
using H = core::HashAlgorithm;
using provider_ops_test::ForeignKey;

const std::string kUser = "keys";  // the crypto user the key-import link logs in as
const std::string kUserPassword = "keys-pw-1";
constexpr uint64_t kWrapOpcode = 225, kUnwrapOpcode = 226;
// The wrap command before its IV.
constexpr size_t kWrapCommandSize = 40;
const Bytes kA6(8, 0xA6);
// How long a test holds an answer back at most while it waits for the provider to count another.
constexpr auto kHeldAnswerGuard = std::chrono::seconds(30);
const Bytes kZeroIv(8, 0);

Bytes random_bytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The host's AES key wrap: RFC 3394 with an IV (A6 x 8 when empty) or RFC 5649.
Bytes host_key_wrap(const Bytes& kek, const Bytes& plain, bool pad, const Bytes& iv = {}) {
  const std::string name = fmt::format("AES-{}-WRAP{}", kek.size() * 8, pad ? "-PAD" : "");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex2(ctx, cipher, kek.data(), iv.empty() ? nullptr : iv.data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

Bytes pkcs7_pad(Bytes b) {
  const size_t k = 8 - b.size() % 8;
  b.insert(b.end(), k, static_cast<uint8_t>(k));
  return b;
}

// The key check value of an AES key: the first three bytes of its encryption of a zero block.
std::string aes_kcv(const Bytes& key) {
  const std::string name = fmt::format("AES-{}-ECB", key.size() * 8);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes zero(16, 0), out(32);
  int n = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, zero.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return hex(std::span<const uint8_t>(out.data(), 3));
}

class ProviderWrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = new Pool(3);
    dir_ = new hsm_sim::test::TempDir();
    tmp_ = new orvelant::testing::TempDir();
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = new hsm_sim::test::SimProcess(*dir_, json{{"users", users}});
    link_ = new zeph1::SimLink(*sim_, 0);
    started_ = new zeph1::Started(zeph1::start_crypto_user(*link_, false));
    // An RSA-2048 key (PKCS #8, modulus) and an EC P-256 private key (PKCS #8) from the host.
    std::istringstream keys(py(R"(
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import serialization as s
key = rsa.generate_private_key(65537, 2048)
print(key.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
print(key.public_key().public_numbers().n.to_bytes(256, 'big').hex())
print(ec.generate_private_key(ec.SECP256R1()).private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
)"));
    std::string rsa, modulus, ec;
    keys >> rsa >> modulus >> ec;
    rsa_pkcs8_ = new Bytes(unhex(rsa));
    rsa_modulus_ = new Bytes(unhex(modulus));
    ec_pkcs8_ = new Bytes(unhex(ec));
  }
  static void TearDownTestSuite() {
    session_.reset();
    read_only_.reset();
    if (connection_) pool_->run(connection_->close());
    connection_.reset();
    delete rsa_pkcs8_;
    delete rsa_modulus_;
    delete ec_pkcs8_;
    delete started_;
    delete link_;
    delete sim_;
    delete tmp_;
    delete dir_;
    delete pool_;
    rsa_handle_ = ec_handle_ = rsa_public_handle_ = 0;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->alive());
    ASSERT_NE(started_->session, 0u);
    ASSERT_TRUE(session());
  }

  static std::string py(const std::string& script) { return orvelant::testing::python(*tmp_, script); }

  // The logged-in read-write session (and a read-only one on the same connection).
  static std::shared_ptr<core::Session> session() {
    if (session_) return session_;
    connection_ = provider_ops_test::connect_provider(*pool_, sim_->nodes[0].port,
                                                      {{"disable_key_availability_check", true}},
                                                      {5, 3, 0, core::SdkType::Jce, "linux", "test"});
    if (!connection_) return nullptr;
    session_ = provider_ops_test::logged_in_session(*pool_, *connection_, kUser, kUserPassword);
    auto ro = pool_->run(connection_->open_session(core::SessionType::ReadOnly));
    if (ro) read_only_ = *ro;
    return session_;
  }

  static keys::HsmKey on_node0(uint64_t handle) {
    EXPECT_NE(handle, 0u);
    return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(handle, std::vector<uint32_t>{0}));
  }
  // A token secret key of this value on node 0 that may wrap and unwrap, and be wrapped.
  static keys::HsmKey secret_key(const Bytes& value, KeyType type = KeyType::Aes) {
    return on_node0(zeph1::import_secret_key(
        *link_, started_->session, value, type,
        {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Wrap>(true),
         core::Attribute::of<AT::Unwrap>(true), core::Attribute::of<AT::Extractable>(true)}));
  }
  static keys::HsmKey rsa_key() {
    if (rsa_handle_ == 0) {
      rsa_handle_ = zeph1::import_private_key(
          *link_, started_->session, *rsa_pkcs8_, KeyType::Rsa, true,
          {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Wrap>(true),
           core::Attribute::of<AT::Unwrap>(true), core::Attribute::of<AT::Decrypt>(true),
           core::Attribute::of<AT::Encrypt>(true)});
    }
    return on_node0(rsa_handle_);
  }
  static keys::HsmKey ec_private_key() {
    if (ec_handle_ == 0) {
      ec_handle_ = zeph1::import_private_key(
          *link_, started_->session, *ec_pkcs8_, KeyType::Ec, true,
          {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Extractable>(true)});
    }
    return on_node0(ec_handle_);
  }
  static keys::HsmKey rsa_public_key() {
    if (rsa_public_handle_ == 0) {
      rsa_public_handle_ = zeph1::import_rsa_public_key(*link_, started_->session, *rsa_modulus_, unhex("010001"),
                                                        {core::Attribute::of<AT::Token>(true)});
    }
    return on_node0(rsa_public_handle_);
  }

  // Opens `wrapped` on the host with python3-cryptography: `how` is a python expression over the
  // bytes `w`, the RSA key `k` and the modules (`kw` key wrap, `pd` padding, `H` hashes).
  static std::string open_on_host(const Bytes& wrapped, const std::string& how, const Bytes& kek = {}) {
    return py(fmt::format(R"(
from cryptography.hazmat.primitives.asymmetric import padding as pd
from cryptography.hazmat.primitives import serialization as s, hashes as H, keywrap as kw
k = s.load_der_private_key(bytes.fromhex('{}'), None)
kek = bytes.fromhex('{}')
w = bytes.fromhex('{}')
def oaep(h): return pd.OAEP(pd.MGF1(h), h, None)
def unpad(b): return b[:-b[-1]]
try:
    print(({}).hex())
except Exception as e:
    print('refused')
)",
                          hex(*rsa_pkcs8_), hex(kek), hex(wrapped), how));
  }
  static std::string text(const Bytes& b) { return hex(b) + "\n"; }

  static uint64_t next_seq(int node = 0) {
    return sim_->control({{"cmd", "trace"}, {"node", node}, {"count", true}})["next"];
  }
  // The data of the requests of `opcode` on node 0 since `since`.
  static std::vector<Bytes> requests(uint64_t since, uint64_t opcode) {
    std::vector<Bytes> out;
    const json t = sim_->control({{"cmd", "trace"}, {"node", 0}, {"since", since}, {"opcode", opcode}, {"data", true}});
    for (const auto& e : t["trace"]) out.push_back(unhex(e.value("data", std::string())));
    return out;
  }
  static void clear_all_traces() {
    for (int node = 0; node < 3; ++node) sim_->control({{"cmd", "clear_trace"}, {"node", node}});
  }
  // The requests of `opcode` on the three nodes since their traces were cleared.
  static size_t sent_to_any_node(uint64_t opcode) {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) {
      n += sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"count", true}}).value("count", 0);
    }
    return n;
  }
  // The errors the metrics of the session's HSM connections hold now, added up.
  static size_t metric_errors() {
    size_t n = 0;
    for (const auto& h : pool_->run(connection_->get_all_hsm_connections())) {
      auto m = pool_->run(h->get_metrics());
      if (m) n += (*m)->error_count();
    }
    return n;
  }
  // The node's object under `handle` in its `keys` view (null: none).
  static json object(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return k;
    }
    return nullptr;
  }

  // The template of an unwrapped AES token key.
  template <typename Builder>
  static void add_aes_template(Builder& b) {
    for (auto a : {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Encrypt>(true),
                   core::Attribute::of<AT::Extractable>(true)}) {
      auto added = b.add_attribute(std::move(a));
      ASSERT_TRUE(added) << added.error().display();
    }
  }
  // The unwrapped key is a token key on all three nodes with the host's key check value.
  static void expect_on_all_nodes(const std::unique_ptr<core::Key>& key, const Bytes& value) {
    const auto* own = key->as<keys::HsmKey>();
    ASSERT_NE(own, nullptr);
    for (int node = 0; node < 3; ++node) {
      const json o = object(node, own->hsm_handle());
      ASSERT_FALSE(o.is_null()) << "node " << node;
      EXPECT_TRUE(o["token"].get<bool>());
      EXPECT_EQ(o["attributes"].value("KCV", std::string()), aes_kcv(value)) << o.dump();
    }
  }

  static Pool* pool_;
  static hsm_sim::test::TempDir* dir_;
  static orvelant::testing::TempDir* tmp_;
  static hsm_sim::test::SimProcess* sim_;
  static zeph1::SimLink* link_;
  static zeph1::Started* started_;
  static Bytes* rsa_pkcs8_;
  static Bytes* rsa_modulus_;
  static Bytes* ec_pkcs8_;
  static std::shared_ptr<cluster::VorlinConnection> connection_;
  static std::shared_ptr<core::Session> session_;
  static std::shared_ptr<core::Session> read_only_;
  // The handles of the asymmetric keys on node 0 (0: not imported yet on this suite's cluster).
  static uint64_t rsa_handle_, ec_handle_, rsa_public_handle_;
};

Pool* ProviderWrap::pool_ = nullptr;
hsm_sim::test::TempDir* ProviderWrap::dir_ = nullptr;
orvelant::testing::TempDir* ProviderWrap::tmp_ = nullptr;
hsm_sim::test::SimProcess* ProviderWrap::sim_ = nullptr;
zeph1::SimLink* ProviderWrap::link_ = nullptr;
zeph1::Started* ProviderWrap::started_ = nullptr;
Bytes* ProviderWrap::rsa_pkcs8_ = nullptr;
Bytes* ProviderWrap::rsa_modulus_ = nullptr;
Bytes* ProviderWrap::ec_pkcs8_ = nullptr;
std::shared_ptr<cluster::VorlinConnection> ProviderWrap::connection_;
std::shared_ptr<core::Session> ProviderWrap::session_;
std::shared_ptr<core::Session> ProviderWrap::read_only_;
uint64_t ProviderWrap::rsa_handle_ = 0;
uint64_t ProviderWrap::ec_handle_ = 0;
uint64_t ProviderWrap::rsa_public_handle_ = 0;

TEST_F(ProviderWrap, AesKeyWrapWithoutPaddingMatchesTheNistVectors) {
  for (int kek_bits : {128, 192, 256}) {
    const auto records =
        orvelant::testing::read_vectors(fmt::format("keywrap/kwtestvectors/KW_AE_{}.txt", kek_bits), "COUNT");
    for (int plain_bits : {128, 192, 256}) {
      const std::string section = fmt::format("PLAINTEXT LENGTH = {}", plain_bits);
      const auto r = std::ranges::find_if(records, [&](const auto& v) { return v.get("section") == section; });
      ASSERT_NE(r, records.end()) << section;
      SCOPED_TRACE(fmt::format("KEK {} bits, key {} bits", kek_bits, plain_bits));
      const keys::HsmKey kek = secret_key(unhex(r->get("K")));
      const keys::HsmKey payload = secret_key(unhex(r->get("P")));
      const Bytes want = unhex(r->get("C"));
      auto context = session()->create_aes_no_padding_wrap_key_context(std::nullopt);
      ASSERT_TRUE(context);
      auto through_context = pool_->run((*context)->wrap(kek, payload));
      ASSERT_TRUE(through_context) << through_context.error().display();
      EXPECT_EQ(hex(*through_context), hex(want));
      auto one_shot = pool_->run(session()->wrap_key_aes_no_pad(kek, payload, std::nullopt));
      ASSERT_TRUE(one_shot) << one_shot.error().display();
      EXPECT_EQ(hex(*one_shot), hex(want));
    }
  }
}

TEST_F(ProviderWrap, PaddedAesKeyWrapsOpenOnTheHost) {
  const Bytes kek_value = random_bytes(32);
  const keys::HsmKey kek = secret_key(kek_value);
  // A 20-byte generic secret is not a multiple of the block: both paddings add bytes.
  for (const Bytes& value : {random_bytes(32), random_bytes(20)}) {
    const KeyType type = value.size() == 32 ? KeyType::Aes : KeyType::GenericSecret;
    const keys::HsmKey payload = secret_key(value, type);
    SCOPED_TRACE(value.size());
    auto zero_context = session()->create_aes_zero_padding_wrap_key_context(std::nullopt);
    auto pkcs5_context = session()->create_aes_pkcs5_padding_wrap_key_context(std::nullopt);
    ASSERT_TRUE(zero_context && pkcs5_context);
    const std::pair<core::WrapKeyContext*, const char*> contexts[] = {
        {zero_context->get(), "kw.aes_key_unwrap_with_padding(kek, w)"},
        {pkcs5_context->get(), "unpad(kw.aes_key_unwrap(kek, w))"},
    };
    for (const auto& [context, how] : contexts) {
      auto wrapped = pool_->run(context->wrap(kek, payload));
      ASSERT_TRUE(wrapped) << wrapped.error().display();
      EXPECT_EQ(open_on_host(*wrapped, how, kek_value), text(value)) << how;
    }
    auto zero = pool_->run(session()->wrap_key_aes_zero_pad(kek, payload, std::nullopt));
    ASSERT_TRUE(zero) << zero.error().display();
    EXPECT_EQ(open_on_host(*zero, "kw.aes_key_unwrap_with_padding(kek, w)", kek_value), text(value));
    auto pkcs5 = pool_->run(session()->wrap_key_aes_pkcs5_pad(kek, payload, std::nullopt));
    ASSERT_TRUE(pkcs5) << pkcs5.error().display();
    EXPECT_EQ(open_on_host(*pkcs5, "unpad(kw.aes_key_unwrap(kek, w))", kek_value), text(value));
  }
}

TEST_F(ProviderWrap, RsaWrapsOpenOnTheHost) {
  const keys::HsmKey rsa = rsa_key();
  const Bytes value = random_bytes(32);
  const keys::HsmKey payload = secret_key(value);
  // RSA-OAEP with SHA-1 and with SHA-256: the hash travels; a SHA-256 wrap does not open as SHA-1.
  auto sha1 = pool_->run(session()->wrap_key_rsa_oaep(rsa, payload, {H::Sha1, H::Sha1}));
  ASSERT_TRUE(sha1) << sha1.error().display();
  EXPECT_EQ(open_on_host(*sha1, "k.decrypt(w, oaep(H.SHA1()))"), text(value));
  auto sha256 = pool_->run(session()->wrap_key_rsa_oaep(rsa, payload, {H::Sha256, H::Sha256}));
  ASSERT_TRUE(sha256) << sha256.error().display();
  EXPECT_EQ(open_on_host(*sha256, "k.decrypt(w, oaep(H.SHA256()))"), text(value));
  EXPECT_EQ(open_on_host(*sha256, "k.decrypt(w, oaep(H.SHA1()))"), "refused\n");
  auto pkcs1 = pool_->run(session()->wrap_key_rsa_pkcs_pad(rsa, payload));
  ASSERT_TRUE(pkcs1) << pkcs1.error().display();
  EXPECT_EQ(open_on_host(*pkcs1, "k.decrypt(w, pd.PKCS1v15())"), text(value));
  // RSA-AES: OAEP of a fresh AES key (256 bytes), then RFC 5649 under it.
  const std::string rsa_aes = "kw.aes_key_unwrap_with_padding(k.decrypt(w[:256], oaep(H.SHA256())), w[256:])";
  auto one_shot = pool_->run(session()->wrap_key_rsa_aes(rsa, payload, core::RsaAesParams::create(256, {H::Sha256, H::Sha256})));
  ASSERT_TRUE(one_shot) << one_shot.error().display();
  EXPECT_EQ(open_on_host(*one_shot, rsa_aes), text(value));
  auto context = session()->create_rsa_aes_wrap_key_context(core::RsaAesParams::create(256, {H::Sha256, H::Sha256}));
  ASSERT_TRUE(context);
  auto through_context = pool_->run((*context)->wrap(rsa, payload));
  ASSERT_TRUE(through_context) << through_context.error().display();
  EXPECT_EQ(open_on_host(*through_context, rsa_aes), text(value));
  // The parameter checks send nothing.
  const uint64_t since = next_seq();
  auto size = pool_->run(session()->wrap_key_rsa_aes(rsa, payload, core::RsaAesParams::create(128, {H::Sha256, H::Sha256})));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind(), core::WrapKeyError::Kind::InvalidAesKeySize);
  auto mgf = pool_->run(session()->wrap_key_rsa_oaep(rsa, payload, {H::Sha256, H::Sha1}));
  ASSERT_FALSE(mgf);
  EXPECT_EQ(mgf.error().kind(), core::WrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest);
  EXPECT_TRUE(requests(since, kWrapOpcode).empty());
}

TEST_F(ProviderWrap, ClassRulesOfBothPaths) {
  const keys::HsmKey rsa = rsa_key();
  const keys::HsmKey ec = ec_private_key();
  // A private key: the one-shot RSA-OAEP wrap refuses it, PKCS#1 v1.5 and RSA-AES wrap it.
  auto oaep = pool_->run(session()->wrap_key_rsa_oaep(rsa, ec, {H::Sha1, H::Sha1}));
  ASSERT_FALSE(oaep);
  EXPECT_EQ(oaep.error().kind(), core::WrapKeyError::Kind::UnsupportedWrapKeyClass);
  EXPECT_EQ(oaep.error().display(), "The key class PrivateKey of the key to wrap is not supported.");
  auto pkcs1 = pool_->run(session()->wrap_key_rsa_pkcs_pad(rsa, ec));
  ASSERT_TRUE(pkcs1) << pkcs1.error().display();
  EXPECT_EQ(open_on_host(*pkcs1, "k.decrypt(w, pd.PKCS1v15())"), text(*ec_pkcs8_));
  auto context = session()->create_rsa_aes_wrap_key_context(core::RsaAesParams::create(256, {H::Sha1, H::Sha1}));
  ASSERT_TRUE(context);
  auto rsa_aes = pool_->run((*context)->wrap(rsa, ec));
  ASSERT_TRUE(rsa_aes) << rsa_aes.error().display();
  EXPECT_EQ(open_on_host(*rsa_aes, "kw.aes_key_unwrap_with_padding(k.decrypt(w[:256], oaep(H.SHA1())), w[256:])"),
            text(*ec_pkcs8_));
  // A public key through a context: refused by the class rule although its wrap request went out
  // and was answered.
  const keys::HsmKey kek = secret_key(random_bytes(32));
  const uint64_t since = next_seq();
  auto aes = session()->create_aes_zero_padding_wrap_key_context(std::nullopt);
  ASSERT_TRUE(aes);
  auto refused = pool_->run((*aes)->wrap(kek, rsa_public_key()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::wrap_key_context::WrapError::Kind::UnsupportedPayloadKeyClass);
  EXPECT_EQ(refused.error().display(), "The key class PublicKey of the payload key is not valid for this operation.");
  EXPECT_EQ(requests(since, kWrapOpcode).size(), 1u);
}

// The IV each path sends, read from the node's trace: the wrap request carries it after its
// command, the unwrap request at the end of its input.
TEST_F(ProviderWrap, IvRulesFromTheTrace) {
  const Bytes kek_value = random_bytes(32);
  const keys::HsmKey kek = secret_key(kek_value);
  const keys::HsmKey payload = secret_key(random_bytes(32));
  const Bytes iv18{1, 2, 3, 4, 5, 6, 7, 8};
  using WrapCall = std::function<bool(std::optional<Bytes>)>;
  struct WrapCase {
    const char* name;
    WrapCall call;  // whether the call succeeded
    std::optional<Bytes> given;
    std::optional<Bytes> sent;  // none: refused before any request
  };
  auto one_shot = [&](auto op) {
    return [&, op](std::optional<Bytes> iv) {
      return pool_->run((session().get()->*op)(kek, payload, std::move(iv))).has_value();
    };
  };
  auto context = [&](auto create) {
    return [&, create](std::optional<Bytes> iv) {
      auto c = (session().get()->*create)(std::move(iv));
      return c && pool_->run((*c)->wrap(kek, payload)).has_value();
    };
  };
  const WrapCase wraps[] = {
      {"one-shot none", one_shot(&core::Session::wrap_key_aes_no_pad), std::nullopt, kA6},
      {"one-shot none A6", one_shot(&core::Session::wrap_key_aes_no_pad), kA6, kA6},
      {"one-shot none 16xA6", one_shot(&core::Session::wrap_key_aes_no_pad), Bytes(16, 0xA6), std::nullopt},
      {"one-shot PKCS5", one_shot(&core::Session::wrap_key_aes_pkcs5_pad), std::nullopt, kA6},
      {"one-shot PKCS5 other", one_shot(&core::Session::wrap_key_aes_pkcs5_pad), iv18, std::nullopt},
      {"one-shot zero", one_shot(&core::Session::wrap_key_aes_zero_pad), std::nullopt, kZeroIv},
      {"one-shot zero zeros", one_shot(&core::Session::wrap_key_aes_zero_pad), kZeroIv, std::nullopt},
      {"context none", context(&core::Session::create_aes_no_padding_wrap_key_context), kA6, kA6},
      {"context PKCS5", context(&core::Session::create_aes_pkcs5_padding_wrap_key_context), std::nullopt, kA6},
      {"context zero", context(&core::Session::create_aes_zero_padding_wrap_key_context), kZeroIv, kZeroIv},
      {"context zero A6", context(&core::Session::create_aes_zero_padding_wrap_key_context), kA6, std::nullopt},
  };
  for (const auto& c : wraps) {
    SCOPED_TRACE(c.name);
    const uint64_t since = next_seq();
    EXPECT_EQ(c.call(c.given), c.sent.has_value());
    const auto sent = requests(since, kWrapOpcode);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      ASSERT_GE(sent[0].size(), kWrapCommandSize + 8);
      EXPECT_EQ(hex(std::span<const uint8_t>(sent[0]).subspan(kWrapCommandSize, 8)), hex(*c.sent));
    }
  }

  // Unwrap: (padding, IV given) -> the IV sent; the host wraps with the IV the node must use.
  enum class Padding { None, Pkcs5, Zero };
  struct UnwrapCase {
    const char* name;
    Padding padding;
    std::optional<Bytes> given;
    std::optional<Bytes> sent;
  };
  const UnwrapCase unwraps[] = {
      {"none", Padding::None, std::nullopt, kA6},
      {"none A6", Padding::None, kA6, kA6},
      {"none other", Padding::None, Bytes{0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {"PKCS5", Padding::Pkcs5, std::nullopt, kA6},
      {"PKCS5 other", Padding::Pkcs5, iv18, iv18},
      {"zero", Padding::Zero, std::nullopt, kZeroIv},
  };
  for (const auto& c : unwraps) {
    SCOPED_TRACE(c.name);
    const Bytes value = random_bytes(16);
    const uint64_t since = next_seq();
    std::expected<std::unique_ptr<core::Key>, std::string> made = std::unexpected(std::string("no builder"));
    switch (c.padding) {
      case Padding::None: {
        auto b = session()->create_aes_no_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
        ASSERT_TRUE(b);
        add_aes_template(**b);
        auto k = pool_->run((*b)->unwrap_key_aes_no_padding(kek, host_key_wrap(kek_value, value, false), c.given));
        if (k) made = std::move(*k); else made = std::unexpected(k.error().display());
        break;
      }
      case Padding::Pkcs5: {
        auto b = session()->create_aes_pkcs5_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
        ASSERT_TRUE(b);
        add_aes_template(**b);
        auto wrapped = host_key_wrap(kek_value, pkcs7_pad(value), false, c.given.value_or(Bytes{}));
        auto k = pool_->run((*b)->unwrap_key_aes_pkcs5_padding(kek, wrapped, c.given));
        if (k) made = std::move(*k); else made = std::unexpected(k.error().display());
        break;
      }
      case Padding::Zero: {
        auto b = session()->create_aes_zero_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
        ASSERT_TRUE(b);
        add_aes_template(**b);
        auto k = pool_->run((*b)->unwrap_key_aes_zero_padding(kek, host_key_wrap(kek_value, value, true), std::nullopt));
        if (k) made = std::move(*k); else made = std::unexpected(k.error().display());
        break;
      }
    }
    const auto sent = requests(since, kUnwrapOpcode);
    if (!c.sent) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), "IV should only be NULL or [166, 166, 166, 166, 166, 166, 166, 166] for AES No Padding");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_GE(sent[0].size(), 8u);
    EXPECT_EQ(hex(std::span<const uint8_t>(sent[0]).last(8)), hex(*c.sent));
    expect_on_all_nodes(*made, value);
  }
}

TEST_F(ProviderWrap, UnwrapThroughRsaAesAndItsRefusals) {
  const keys::HsmKey rsa = rsa_key();
  const Bytes value = random_bytes(32);
  // The host's RSA-AES: OAEP (SHA-256) of a fresh AES-256 key, then RFC 5649 of the key under it.
  const Bytes aes = random_bytes(32);
  const Bytes head = unhex(py(fmt::format(R"(
from cryptography.hazmat.primitives.asymmetric import padding as pd
from cryptography.hazmat.primitives import serialization as s, hashes as H
k = s.load_der_private_key(bytes.fromhex('{}'), None)
print(k.public_key().encrypt(bytes.fromhex('{}'), pd.OAEP(pd.MGF1(H.SHA256()), H.SHA256(), None)).hex())
)",
                                          hex(*rsa_pkcs8_), hex(aes))).substr(0, 512));
  Bytes wrapped = head;
  const Bytes body = host_key_wrap(aes, value, true);
  wrapped.insert(wrapped.end(), body.begin(), body.end());
  auto b = session()->create_rsa_aes_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(b);
  add_aes_template(**b);
  auto made = pool_->run((*b)->unwrap_key_rsa_aes(rsa, wrapped, core::RsaAesParams::create(256, {H::Sha256, H::Sha256})));
  ASSERT_TRUE(made) << made.error().display();
  expect_on_all_nodes(*made, value);

  // The front refuses before any request; the HSM refuses an AES key as RSA-AES unwrapping key.
  const uint64_t since = next_seq();
  auto b2 = session()->create_rsa_aes_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(b2);
  auto size = pool_->run((*b2)->unwrap_key_rsa_aes(rsa, wrapped, core::RsaAesParams::create(192, {H::Sha256, H::Sha256})));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().display(), "Invalid AES key size. Expected: 256. Found: 192");
  EXPECT_TRUE(requests(since, kUnwrapOpcode).empty());
  auto b3 = session()->create_rsa_aes_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(b3);
  auto wrong_key = pool_->run(
      (*b3)->unwrap_key_rsa_aes(secret_key(random_bytes(32)), wrapped, core::RsaAesParams::create(256, {H::Sha256, H::Sha256})));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind(), core::RsaAesUnwrapKeyError::Kind::KeyUsage);
  EXPECT_EQ(wrong_key.error().inner()->display(), core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyTypeInconsistent).display());
  // Builders refuse pairs without a mode; a read-only session refuses the unwrap before any request.
  EXPECT_FALSE(session()->create_rsa_aes_unwrap_key_builder(KeyType::Aes, ObjectClass::PrivateKey));
  EXPECT_FALSE(session()->create_aes_no_padding_unwrap_key_builder(KeyType::Rsa, ObjectClass::SecretKey));
  ASSERT_TRUE(read_only_);
  const uint64_t before_read_only = next_seq();
  auto ro = read_only_->create_aes_zero_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(ro);
  auto refused = pool_->run((*ro)->unwrap_key_aes_zero_padding(rsa, wrapped, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner()->display(),
            core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly).display());
  EXPECT_TRUE(requests(before_read_only, kUnwrapOpcode).empty());
}

// What the set-up of every path refuses before any request: a key of another implementation, a
// key held by fewer HSMs than the availability rule asks for (on a connection that applies it),
// and an unwrap builder whose session was closed.
TEST_F(ProviderWrap, SetUpRefusalsSendNothing) {
  const keys::HsmKey kek = secret_key(random_bytes(32));
  const keys::HsmKey payload = secret_key(random_bytes(32));
  const ForeignKey foreign;
  // Imported on node 0 alone: below the rule of two HSMs.
  const keys::HsmKey alone = secret_key(random_bytes(32));
  auto strict_connection = provider_ops_test::connect_provider(*pool_, sim_->nodes[0].port, json::object(),
                                                               {5, 3, 0, core::SdkType::Jce, "linux", "test"});
  ASSERT_TRUE(strict_connection);
  auto strict = provider_ops_test::logged_in_session(*pool_, *strict_connection, kUser, kUserPassword);
  ASSERT_TRUE(strict);
  using KU = core::CommonKeyUsageError;
  const std::string unsupported = KU(KU::Kind::UnsupportedKeyType).display();
  const std::string below = core::key_availability_error(std::to_string(alone.hsm_handle()), 2).display();
  const std::string closed = core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid).display();
  const Bytes wrapped(40, 1);
  // The error text of a call (empty: it succeeded).
  auto text_of = [](const auto& r) { return r ? std::string() : r.error().display(); };
  auto context_wrap = [&](core::Session& s, const core::Key& wrapping, const core::Key& wrapped_key) {
    auto c = s.create_aes_no_padding_wrap_key_context(std::nullopt);
    return c ? text_of(pool_->run((*c)->wrap(wrapping, wrapped_key))) : std::string("no context");
  };
  auto one_shot = [&](core::Session& s, const core::Key& wrapping, const core::Key& wrapped_key) {
    return text_of(pool_->run(s.wrap_key_aes_no_pad(wrapping, wrapped_key, std::nullopt)));
  };
  auto unwrap = [&](core::Session& s, const core::Key& unwrapping) {
    auto b = s.create_aes_zero_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    return b ? text_of(pool_->run((*b)->unwrap_key_aes_zero_padding(unwrapping, wrapped, std::nullopt)))
             : std::string("no builder");
  };
  auto rsa_aes_unwrap = [&](core::Session& s, const core::Key& unwrapping) {
    auto b = s.create_rsa_aes_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    return b ? text_of(pool_->run((*b)->unwrap_key_rsa_aes(
                   unwrapping, Bytes(300, 1), core::RsaAesParams::create(256, {H::Sha256, H::Sha256}))))
             : std::string("no builder");
  };
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string error;
  };
  core::Session& lenient = *session();
  const Case cases[] = {
      {"context, foreign wrapping key", [&] { return context_wrap(lenient, foreign, payload); }, unsupported},
      {"context, foreign payload key", [&] { return context_wrap(lenient, kek, foreign); }, unsupported},
      {"one-shot, foreign wrapping key", [&] { return one_shot(lenient, foreign, payload); }, unsupported},
      {"one-shot, foreign payload key", [&] { return one_shot(lenient, kek, foreign); }, unsupported},
      {"unwrap, foreign unwrapping key", [&] { return unwrap(lenient, foreign); }, unsupported},
      {"RSA-AES unwrap, foreign unwrapping key", [&] { return rsa_aes_unwrap(lenient, foreign); }, unsupported},
      {"context, wrapping key below the rule", [&] { return context_wrap(*strict, alone, payload); }, below},
      {"one-shot, wrapping key below the rule", [&] { return one_shot(*strict, alone, payload); }, below},
      {"unwrap, unwrapping key below the rule", [&] { return unwrap(*strict, alone); }, below},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all_traces();
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(sent_to_any_node(kWrapOpcode) + sent_to_any_node(kUnwrapOpcode), 0u);
  }
  // The builder holds its session weakly: once the session is closed and let go, unwrapping
  // through it is refused.
  {
    clear_all_traces();
    auto opened = pool_->run(connection_->open_session(core::SessionType::ReadWrite));
    ASSERT_TRUE(opened);
    std::shared_ptr<core::Session> short_lived = std::move(*opened);
    auto b = short_lived->create_aes_zero_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    ASSERT_TRUE(b);
    pool_->run(short_lived->close_session());
    short_lived.reset();
    EXPECT_EQ(text_of(pool_->run((*b)->unwrap_key_aes_zero_padding(kek, wrapped, std::nullopt))), closed);
    EXPECT_EQ(sent_to_any_node(kUnwrapOpcode), 0u);
  }
  strict.reset();
  pool_->run(strict_connection->close());
}

// Both steps fail: the class check (a public payload key) and the wrap request (the HSM refuses
// it). The class read's answer is held back until the wrap request's refusal has reached the
// connection's metrics, so the request fails first. The context path returns the class error
// whatever the order; the one-shot path returns the error of the step that failed first.
TEST_F(ProviderWrap, BothStepsFailing) {
  const keys::HsmKey kek = secret_key(random_bytes(32));
  const keys::HsmKey public_key = rsa_public_key();
  // A device failure: an error the connection's metrics count.
  uint32_t device_failure = 0;
  for (const auto& info : zeph1::result_code_table()) {
    if (!info.outcome.success && info.outcome.kind == zeph1::FirmwareError::Kind::DeviceFailure) {
      device_failure = info.code;
      break;
    }
  }
  ASSERT_NE(device_failure, 0u);
  constexpr uint64_t kGetAttributesOpcode = 19;
  auto fault = [&](json f) {
    f["cmd"] = "fault";
    f["msg_type"] = 86;
    ASSERT_TRUE(sim_->control(f).value("ok", false)) << f.dump();
  };
  // Runs `call` with the class read held back, releases it once the wrap refusal was counted, and
  // returns the call's error text.
  auto with_class_read_held = [&](std::function<std::string()> call) {
    fault({{"opcode", kWrapOpcode}, {"action", "status"}, {"status", device_failure}, {"inner", true}, {"count", 1}});
    fault({{"opcode", kGetAttributesOpcode}, {"action", "defer"}, {"count", 1}});
    const size_t errors_before = metric_errors();
    auto running = std::async(std::launch::async, std::move(call));
    // Bounded below the pool's own bound of a run, so that a missing count releases the held
    // answer (and fails here) before the running call is given up.
    EXPECT_TRUE(orvelant::testing::eventually([&] { return metric_errors() > errors_before; }, kHeldAnswerGuard));
    EXPECT_EQ(sim_->control({{"cmd", "release"}}).value("deferred", 0), 1);
    sim_->control({{"cmd", "clear_faults"}});
    return running.get();
  };
  const std::string through_context = with_class_read_held([&] {
    auto c = session()->create_aes_zero_padding_wrap_key_context(std::nullopt);
    if (!c) return std::string("no context");
    auto r = pool_->run((*c)->wrap(kek, public_key));
    return r ? std::string() : r.error().display();
  });
  EXPECT_EQ(through_context, "The key class PublicKey of the payload key is not valid for this operation.");
  const std::string one_shot = with_class_read_held([&] {
    auto r = pool_->run(session()->wrap_key_aes_zero_pad(kek, public_key, std::nullopt));
    return r ? std::string() : r.error().display();
  });
  EXPECT_EQ(one_shot, core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError).display());
}

}  // namespace
