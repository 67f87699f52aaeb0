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
#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/metrics.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/zeph1/aes.h"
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

  // The result code the nodes answer for a refusal of this kind.
  static uint32_t code_of(zeph1::FirmwareError::Kind kind) {
    for (const auto& info : zeph1::result_code_table()) {
      if (!info.outcome.success && info.outcome.kind == kind) return info.code;
    }
    ADD_FAILURE() << "no result code";
    return 0;
  }
  // The next `count` requests of `opcode` on node 0 are refused with `kind` inside the end-to-end
  // reply.
  static void refuse_next(uint64_t opcode, zeph1::FirmwareError::Kind kind, int count = 1) {
    const json f = {{"cmd", "fault"}, {"msg_type", 86}, {"opcode", opcode}, {"action", "status"},
                    {"status", code_of(kind)}, {"inner", true}, {"count", count}};
    ASSERT_TRUE(sim_->control(f).value("ok", false)) << f.dump();
  }
  // The key's encryption of `block` in ECB mode on each of the three nodes, in node order.
  static std::vector<std::string> ecb_on_every_node(const core::Key& key, const Bytes& block) {
    const auto* own = key.as<keys::HsmKey>();
    EXPECT_NE(own, nullptr);
    std::vector<std::string> out;
    if (own == nullptr) return out;
    const auto connections = pool_->run(connection_->get_all_hsm_connections());
    for (int node = 0; node < 3; ++node) {
      const std::string want = fmt::format("127.0.0.{}:{}", node + 1, sim_->nodes[0].port);
      const auto h = std::ranges::find_if(connections, [&](const auto& c) { return c->display() == want; });
      if (h == connections.end()) {
        out.push_back("no connection to " + want);
        continue;
      }
      const uint32_t sh = pool_->run((*h)->get_hsm_management_session_handle()).value_or(0);
      auto request = zeph1::aes_encrypt_decrypt::aes_ecb::create_encrypt_aes_ecb_request(own->hsm_handle(), sh, block);
      if (!request) {
        out.push_back("no request");
        continue;
      }
      auto response = pool_->run((*h)->send_to_management_e2e(std::move(*request), sh));
      if (!response) {
        out.push_back(response.error().display());
        continue;
      }
      auto encrypted = zeph1::aes_encrypt_decrypt::aes_ecb::process_ecb_encrypt_response(std::move(*response));
      out.push_back(encrypted ? hex(encrypted->span()) : encrypted.error().display());
    }
    return out;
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

// The class check and the wrap request run together. Through a context both run to their end and
// a failed class check decides: here the wrap request fails first (the HSM refuses it while the
// class read's answer is held back until that refusal has reached the connection's metrics), and
// the class error is still the result. The one-shot path ends at the first failure and abandons
// the other step: it answers while a node still holds that step's request back, and the abandoned
// request no longer counts as pending on its connection.
TEST_F(ProviderWrap, BothStepsFailing) {
  const keys::HsmKey kek = secret_key(random_bytes(32));
  const keys::HsmKey secret_payload = secret_key(random_bytes(32));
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
  // The requests of `opcode` the nodes hold back since `since` (a node keeps the answer before the
  // request shows in its trace).
  auto held_since = [&](const std::vector<uint64_t>& since, uint64_t opcode) {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) {
      n += sim_->control({{"cmd", "trace"}, {"node", node}, {"since", since[node]}, {"opcode", opcode},
                          {"note", "fault:defer"}, {"count", true}})
               .value("count", 0);
    }
    return n;
  };
  auto pending_requests = [&] {
    size_t n = 0;
    for (const auto& h : pool_->run(connection_->get_all_hsm_connections())) {
      auto m = pool_->run(h->get_metrics());
      if (m) n += (*m)->pending_request_count();
    }
    return n;
  };
  auto since_now = [&] { return std::vector<uint64_t>{next_seq(0), next_seq(1), next_seq(2)}; };
  // Runs `call` with the answer to the next request of `held` kept back by the nodes. With
  // `released_at_return` unset, the answer is let go once a node holds it and, when `counted_first`
  // is set, the wrap refusal was counted. With it set, the call must end while a node still holds
  // the answer. Returns the call's error text.
  auto with_answer_held = [&](uint64_t held, bool counted_first, bool released_at_return,
                              std::function<std::string()> call) {
    fault({{"opcode", held}, {"action", "defer"}, {"count", 1}});
    const size_t errors_before = metric_errors();
    const std::vector<uint64_t> since = since_now();
    auto running = std::async(std::launch::async, std::move(call));
    if (released_at_return) {
      // Bounded below the pool's own bound of a run, so that a call still waiting for the held
      // answer fails here and gets it, rather than being given up.
      const bool returned = running.wait_for(kHeldAnswerGuard) == std::future_status::ready;
      EXPECT_TRUE(returned) << "the call waited for the held answer";
      if (returned) {
        EXPECT_TRUE(orvelant::testing::eventually([&] { return held_since(since, held) > 0; }, kHeldAnswerGuard));
        // Key look-ups in the background may still count for a moment; the abandoned request not.
        EXPECT_TRUE(orvelant::testing::eventually([&] { return pending_requests() == 0; }, kHeldAnswerGuard));
      }
    } else {
      EXPECT_TRUE(orvelant::testing::eventually(
          [&] { return (!counted_first || metric_errors() > errors_before) && held_since(since, held) > 0; },
          kHeldAnswerGuard));
    }
    EXPECT_EQ(sim_->control({{"cmd", "release"}}).value("deferred", 0), 1);
    sim_->control({{"cmd", "clear_faults"}});
    return running.get();
  };
  auto refuse_wrap = [&] {
    fault({{"opcode", kWrapOpcode}, {"action", "status"}, {"status", device_failure}, {"inner", true}, {"count", 1}});
  };
  const std::string device_error = core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError).display();
  refuse_wrap();
  const std::string through_context = with_answer_held(kGetAttributesOpcode, true, false, [&] {
    auto c = session()->create_aes_zero_padding_wrap_key_context(std::nullopt);
    if (!c) return std::string("no context");
    auto r = pool_->run((*c)->wrap(kek, public_key));
    return r ? std::string() : r.error().display();
  });
  EXPECT_EQ(through_context, "The key class PublicKey of the payload key is not valid for this operation.");
  // The wrap request fails while the class read is held back.
  refuse_wrap();
  const std::string request_first = with_answer_held(kGetAttributesOpcode, false, true, [&] {
    auto r = pool_->run(session()->wrap_key_aes_zero_pad(kek, public_key, std::nullopt));
    return r ? std::string() : r.error().display();
  });
  EXPECT_EQ(request_first, device_error);
  // The class check fails while the wrap request is held back.
  const std::string check_first = with_answer_held(kWrapOpcode, false, true, [&] {
    auto r = pool_->run(session()->wrap_key_aes_zero_pad(kek, public_key, std::nullopt));
    return r ? std::string() : r.error().display();
  });
  EXPECT_EQ(check_first, "The key class PublicKey of the key to wrap is not supported.");
  // The late answers disturbed nothing: the connections serve the next wrap.
  auto wrapped = pool_->run(session()->wrap_key_aes_zero_pad(kek, secret_payload, std::nullopt));
  EXPECT_TRUE(wrapped) << wrapped.error().display();
  EXPECT_TRUE(orvelant::testing::eventually([&] { return pending_requests() == 0; }, kHeldAnswerGuard));
}

// ---- AES-GCM and RSA wrap contexts, and the AES-GCM, AES-CBC and RSA unwraps ----

// What the host makes for one unwrap: the wrapped bytes and the new key's encryption of a block.
struct HostWrapped {
  Bytes wrapped;
  std::string ecb;
};

// A known AES-256 key `value` wrapped on the host by python3-cryptography with `how` (a python
// expression over `value`, the wrapping AES key `kek`, the RSA key `k`, `iv`, `aad` and the
// modules), and `value`'s encryption of `block` in ECB mode.
HostWrapped host_wrapped(const std::function<std::string(const std::string&)>& py, const Bytes& rsa_pkcs8,
                         const Bytes& value, const Bytes& kek, const Bytes& iv, const Bytes& aad, const Bytes& block,
                         const std::string& how) {
  std::istringstream out(py(fmt::format(R"(
from cryptography.hazmat.primitives.asymmetric import padding as pd
from cryptography.hazmat.primitives import serialization as s, hashes as H
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms as A, modes as M
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
k = s.load_der_private_key(bytes.fromhex('{}'), None)
value, kek, iv, aad = (bytes.fromhex(x) for x in ('{}', '{}', '{}', '{}'))
def oaep(h): return pd.OAEP(pd.MGF1(h), h, None)
def gcm(tag_len):
    e = Cipher(A.AES(kek), M.GCM(iv)).encryptor()
    e.authenticate_additional_data(aad)
    c = e.update(value) + e.finalize()
    return c + e.tag[:tag_len]
print(({}).hex())
e = Cipher(A.AES(value), M.ECB()).encryptor()
print((e.update(bytes.fromhex('{}')) + e.finalize()).hex())
)",
                                        hex(rsa_pkcs8), hex(value), hex(kek), hex(iv), hex(aad), how, hex(block))));
  std::string wrapped, ecb;
  out >> wrapped >> ecb;
  return {unhex(wrapped), ecb};
}

TEST_F(ProviderWrap, AesGcmWrapsOpenOnTheHost) {
  const Bytes kek_value = random_bytes(32);
  const keys::HsmKey kek = secret_key(kek_value);
  const Bytes value = random_bytes(32);
  const keys::HsmKey payload = secret_key(value);
  const Bytes aad = {'h', 'e', 'a', 'd', 'e', 'r'};
  // Opens the tag-length-byte tag at the end of `w` with the IV and AAD given.
  auto open = [&](const Bytes& iv, const Bytes& w, const Bytes& with_aad, size_t tag_len) {
    return py(fmt::format(R"(
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms as A, modes as M
kek, iv, w, aad = (bytes.fromhex(x) for x in ('{}', '{}', '{}', '{}'))
d = Cipher(A.AES(kek), M.GCM(iv, w[-{}:], min_tag_length={})).decryptor()
d.authenticate_additional_data(aad)
try:
    print((d.update(w[:-{}]) + d.finalize()).hex())
except Exception:
    print('refused')
)",
                          hex(kek_value), hex(iv), hex(w), hex(with_aad), tag_len, tag_len, tag_len));
  };
  struct Case {
    uint64_t tag_bits;
    std::optional<Bytes> iv;  // given as the placeholder
  };
  for (const Case& c : {Case{128, std::nullopt}, Case{96, Bytes(12, 0)}, Case{64, std::nullopt}}) {
    SCOPED_TRACE(c.tag_bits);
    auto wrapped = pool_->run(session()->wrap_key_aes_gcm(kek, payload, c.iv, aad, c.tag_bits));
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    ASSERT_EQ(wrapped->iv.size(), 12u);
    EXPECT_EQ(wrapped->wrapped.size(), value.size() + c.tag_bits / 8);
    EXPECT_EQ(open(wrapped->iv, wrapped->wrapped, aad, c.tag_bits / 8), text(value));
    EXPECT_EQ(open(wrapped->iv, wrapped->wrapped, {}, c.tag_bits / 8), "refused\n") << "the AAD is bound";
  }
  // The IV-in-front form.
  auto in_front = pool_->run(session()->wrap_key_orvelant_aes_gcm(kek, payload, aad, 128));
  ASSERT_TRUE(in_front) << in_front.error().display();
  ASSERT_EQ(in_front->size(), 12 + value.size() + 16);
  const Bytes front_iv(in_front->begin(), in_front->begin() + 12);
  EXPECT_EQ(open(front_iv, Bytes(in_front->begin() + 12, in_front->end()), aad, 16), text(value));

  // A context: no IV until a wrap succeeds, then that wrap's IV, kept through a failed wrap.
  auto context = session()->create_aes_gcm_wrap_key_context(aad, 96);
  ASSERT_TRUE(context) << context.error().display();
  EXPECT_FALSE((*context)->iv());
  EXPECT_EQ((*context)->aad(), aad);
  EXPECT_EQ((*context)->tag_len_bits(), 96u);
  EXPECT_EQ((*context)->block_size(), 16);
  auto first = pool_->run((*context)->wrap(kek, payload));
  ASSERT_TRUE(first) << first.error().display();
  const std::optional<Bytes> first_iv = (*context)->iv();
  ASSERT_TRUE(first_iv);
  ASSERT_EQ(first_iv->size(), 12u);
  EXPECT_EQ(open(*first_iv, *first, aad, 12), text(value));
  refuse_next(kWrapOpcode, zeph1::FirmwareError::Kind::UnextractableKey);
  auto refused = pool_->run((*context)->wrap(kek, payload));
  sim_->control({{"cmd", "clear_faults"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::aes_gcm::WrapError::Kind::KeyUnextractable);
  EXPECT_EQ((*context)->iv(), first_iv);
  auto second = pool_->run((*context)->wrap(kek, payload));
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE((*context)->iv());
  EXPECT_NE((*context)->iv(), first_iv) << "the HSM chose a fresh IV";
  EXPECT_EQ(open(*(*context)->iv(), *second, aad, 12), text(value));
  // Without AAD: empty AAD reported, the wrap opens without AAD.
  auto bare = session()->create_aes_gcm_wrap_key_context({}, 128);
  ASSERT_TRUE(bare);
  EXPECT_TRUE((*bare)->aad().empty());
  auto bare_wrapped = pool_->run((*bare)->wrap(kek, payload));
  ASSERT_TRUE(bare_wrapped) << bare_wrapped.error().display();
  EXPECT_EQ(open(*(*bare)->iv(), *bare_wrapped, {}, 16), text(value));
}

// The argument rules of the AES-GCM wrap, its context and its unwrap: each refusal is reported
// before any request.
TEST_F(ProviderWrap, AesGcmArgumentsAreRefusedBeforeAnyRequest) {
  const keys::HsmKey kek = secret_key(random_bytes(32));
  const keys::HsmKey payload = secret_key(random_bytes(32));
  using W = core::aes_gcm::WrapError;
  struct WrapCase {
    const char* name;
    std::optional<Bytes> iv;
    std::optional<uint64_t> tag_bits;
    std::string error;
  };
  Bytes last_one(12, 0);
  last_one.back() = 1;
  const WrapCase wraps[] = {
      {"16-byte IV", Bytes(16, 0), 128, "Invalid size specified for aes gcm. IV size: 16, Expected: 12"},
      {"IV not zero", last_one, 128, "Expect IV to be all 0"},
      {"no tag length", std::nullopt, std::nullopt, "Tag length is a required argument."},
      {"100-bit tag", std::nullopt, 100,
       "Tag length invalid. Reason: Tag length 100 should be a multiple of 32 between 64 bits and 128 bits"},
      {"160-bit tag", std::nullopt, 160,
       "Tag length invalid. Reason: Tag length 160 should be a multiple of 32 between 64 bits and 128 bits"},
  };
  for (const auto& c : wraps) {
    SCOPED_TRACE(c.name);
    clear_all_traces();
    auto r = pool_->run(session()->wrap_key_aes_gcm(kek, payload, c.iv, {}, c.tag_bits));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(sent_to_any_node(kWrapOpcode), 0u);
  }
  // A foreign wrapping key and a foreign key to wrap.
  const ForeignKey foreign;
  auto foreign_wrapping = pool_->run(session()->wrap_key_aes_gcm(foreign, payload, std::nullopt, {}, 128));
  ASSERT_FALSE(foreign_wrapping);
  EXPECT_EQ(foreign_wrapping.error().kind(), W::Kind::UnsupportedWrappingKeyType);
  EXPECT_EQ(foreign_wrapping.error().display(), "Wrapping Key type is not supported by provider");
  auto foreign_payload = pool_->run(session()->wrap_key_aes_gcm(kek, foreign, std::nullopt, {}, 128));
  ASSERT_FALSE(foreign_payload);
  EXPECT_EQ(foreign_payload.error().kind(), W::Kind::KeyUsage);

  // Context creation.
  auto no_tag = session()->create_aes_gcm_wrap_key_context({}, std::nullopt);
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().display(), "AES GCM Unwrap requires a tag length, but none was provided.");
  auto bad_tag = session()->create_aes_gcm_wrap_key_context({}, 100);
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().display(),
            "Invalid tag length provided for AES GCM Unwrap. Reason: Tag length 100 should be a multiple of 32 "
            "between 64 bits and 128 bits");

  // The unwrap's checks come before the session: a builder whose session is gone refuses a bad
  // IV or tag length with that error, a good one with the session error.
  auto opened = pool_->run(connection_->open_session(core::SessionType::ReadWrite));
  ASSERT_TRUE(opened);
  std::shared_ptr<core::Session> short_lived = std::move(*opened);
  std::vector<std::unique_ptr<core::AesGcmUnwrapKeyBuilder>> gone;
  for (int i = 0; i < 5; ++i) {
    auto b = short_lived->create_aes_gcm_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    ASSERT_TRUE(b);
    gone.push_back(std::move(*b));
  }
  pool_->run(short_lived->close_session());
  short_lived.reset();
  struct UnwrapCase {
    const char* name;
    Bytes iv;
    std::optional<uint64_t> tag_bits;
    std::string error;
  };
  const std::string session_gone =
      core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid).display();
  const UnwrapCase unwraps[] = {
      {"8-byte IV", Bytes(8, 1), 128, "Invalid IV provided for AES GCM Unwrap. Reason: Invalid IV length 8, expect 12 bytes"},
      {"16-byte IV", Bytes(16, 1), 128, "Invalid IV provided for AES GCM Unwrap. Reason: Invalid IV length 16, expect 12 bytes"},
      {"no tag length", Bytes(12, 1), std::nullopt, "AES GCM Unwrap requires a tag length, but none was provided."},
      {"72-bit tag", Bytes(12, 1), 72,
       "Invalid tag length provided for AES GCM Unwrap. Reason: Tag length 72 should be a multiple of 32 between 64 "
       "bits and 128 bits"},
      {"good arguments", Bytes(12, 1), 128, session_gone},
  };
  clear_all_traces();
  for (size_t i = 0; i < std::size(unwraps); ++i) {
    SCOPED_TRACE(unwraps[i].name);
    auto r = pool_->run(gone[i]->unwrap_key_aes_gcm(kek, Bytes(48, 1), unwraps[i].iv, {}, unwraps[i].tag_bits));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), unwraps[i].error);
  }
  EXPECT_EQ(sent_to_any_node(kUnwrapOpcode), 0u);

  // A wrapped key shorter than its tag, and an IV-in-front blob shorter than the IV: refused
  // before any request, the first with its error line.
  orvelant::testing::LogCapture log(util::log::Level::Error);
  auto short_key = session()->create_aes_gcm_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(short_key);
  add_aes_template(**short_key);
  auto r = pool_->run((*short_key)->unwrap_key_aes_gcm(kek, Bytes(10, 1), Bytes(12, 1), {}, 128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner()->display(), core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
  EXPECT_NE(log.all().find("Length of wrapped key for AES GCM Unwrap is invalid. Reason: Expect wrapped key data to "
                           "be at least 16 bytes"),
            std::string::npos)
      << log.all();
  auto short_blob = session()->create_aes_gcm_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(short_blob);
  auto blob = pool_->run((*short_blob)->unwrap_key_orvelant_aes_gcm(kek, Bytes(11, 1), {}, 128));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().inner()->display(), core::CommonDataError(core::CommonDataError::Kind::DataInvalid).display());
  EXPECT_EQ(sent_to_any_node(kUnwrapOpcode), 0u);
}

TEST_F(ProviderWrap, RsaWrapContextsOpenOnTheHost) {
  const keys::HsmKey rsa = rsa_key();
  const Bytes value = random_bytes(32);
  const keys::HsmKey payload = secret_key(value);
  auto pkcs1 = session()->create_rsa_pkcs_wrap_key_context();
  ASSERT_TRUE(pkcs1);
  EXPECT_FALSE((*pkcs1)->iv());
  EXPECT_EQ((*pkcs1)->block_size(), 1);
  auto pkcs1_wrapped = pool_->run((*pkcs1)->wrap(rsa, payload));
  ASSERT_TRUE(pkcs1_wrapped) << pkcs1_wrapped.error().display();
  EXPECT_EQ(open_on_host(*pkcs1_wrapped, "k.decrypt(w, pd.PKCS1v15())"), text(value));
  // OAEP: the hash travels to the HSM; a wrap opens with its own hash only.
  const std::pair<H, const char*> hashes[] = {{H::Sha1, "SHA1"}, {H::Sha256, "SHA256"}, {H::Sha512, "SHA512"}};
  for (const auto& [hash, name] : hashes) {
    SCOPED_TRACE(name);
    auto context = session()->create_rsa_pcks_oaep_wrap_context({hash, hash});
    ASSERT_TRUE(context) << context.error().display();
    EXPECT_FALSE((*context)->iv());
    EXPECT_EQ((*context)->block_size(), 1);
    auto wrapped = pool_->run((*context)->wrap(rsa, payload));
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    EXPECT_EQ(open_on_host(*wrapped, fmt::format("k.decrypt(w, oaep(H.{}()))", name)), text(value));
    const char* other = hash == H::Sha1 ? "SHA256" : "SHA1";
    EXPECT_EQ(open_on_host(*wrapped, fmt::format("k.decrypt(w, oaep(H.{}()))", other)), "refused\n");
  }
  // A MGF1 hash other than the OAEP hash: no context.
  auto mismatch = session()->create_rsa_pcks_oaep_wrap_context({H::Sha256, H::Sha1});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), core::CreateRsaPkcsOaepWrapKeyContextError::Kind::UnsupportedMaskGenerationFunctionForDigest);
  // The contexts' class rule: an EC private key is not wrapped with PKCS#1 v1.5 or OAEP.
  const uint64_t since = next_seq();
  auto private_key = pool_->run((*pkcs1)->wrap(rsa, ec_private_key()));
  ASSERT_FALSE(private_key);
  EXPECT_EQ(private_key.error().kind(), core::wrap_key_context::WrapError::Kind::UnsupportedPayloadKeyClass);
  EXPECT_LE(requests(since, kWrapOpcode).size(), 1u);
}

// Keys wrapped on the host come back as new token keys on every node: each encrypts a block as
// python3-cryptography does with the key's value.
TEST_F(ProviderWrap, UnwrapsFedByTheHostMakeTheKeyOnEveryNode) {
  const Bytes kek_value = random_bytes(32);
  const keys::HsmKey kek = secret_key(kek_value);
  const keys::HsmKey rsa = rsa_key();
  const Bytes block = random_bytes(16);
  const Bytes aad = {1, 2, 3, 4, 5};
  using Unwrap = std::function<std::expected<std::unique_ptr<core::Key>, std::string>(const Bytes& wrapped,
                                                                                      const Bytes& iv)>;
  auto result = [](auto r) -> std::expected<std::unique_ptr<core::Key>, std::string> {
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  };
  auto gcm_builder = [&] {
    auto b = session()->create_aes_gcm_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    EXPECT_TRUE(b);
    add_aes_template(**b);
    return std::move(*b);
  };
  auto oaep = [&](H hash) -> Unwrap {
    return [&, hash](const Bytes& w, const Bytes&) {
      auto b = session()->create_rsa_pkcs_oaep_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
      EXPECT_TRUE(b);
      add_aes_template(**b);
      return result(pool_->run((*b)->unwrap_key_rsa_pkcs_oaep(rsa, w, {hash, hash})));
    };
  };
  struct Case {
    const char* name;
    size_t iv_length;
    std::string how;
    Unwrap unwrap;
  };
  const Case cases[] = {
      {"AES-GCM, 128-bit tag, AAD", 12, "gcm(16)",
       [&](const Bytes& w, const Bytes& iv) {
         return result(pool_->run(gcm_builder()->unwrap_key_aes_gcm(kek, w, iv, aad, 128)));
       }},
      {"AES-GCM, 96-bit tag, AAD", 12, "gcm(12)",
       [&](const Bytes& w, const Bytes& iv) {
         return result(pool_->run(gcm_builder()->unwrap_key_aes_gcm(kek, w, iv, aad, 96)));
       }},
      {"AES-GCM, IV in front", 12, "iv + gcm(16)",
       [&](const Bytes& w, const Bytes&) {
         return result(pool_->run(gcm_builder()->unwrap_key_orvelant_aes_gcm(kek, w, aad, 128)));
       }},
      {"AES-CBC without padding", 16, "(lambda e: e.update(value) + e.finalize())(Cipher(A.AES(kek), M.CBC(iv)).encryptor())",
       [&](const Bytes& w, const Bytes& iv) {
         auto b = session()->create_aes_cbc_no_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
         EXPECT_TRUE(b);
         add_aes_template(**b);
         std::array<uint8_t, 16> iv16{};
         std::ranges::copy(iv, iv16.begin());
         return result(pool_->run((*b)->unwrap_key_aes_cbc_no_padding(kek, w, iv16)));
       }},
      {"RSA PKCS#1 v1.5", 0, "k.public_key().encrypt(value, pd.PKCS1v15())",
       [&](const Bytes& w, const Bytes&) {
         auto b = session()->create_rsa_pkcs_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
         EXPECT_TRUE(b);
         add_aes_template(**b);
         return result(pool_->run((*b)->unwrap_key_rsa_pkcs(rsa, w)));
       }},
      {"RSA-OAEP SHA-1", 0, "k.public_key().encrypt(value, oaep(H.SHA1()))", oaep(H::Sha1)},
      {"RSA-OAEP SHA-256", 0, "k.public_key().encrypt(value, oaep(H.SHA256()))", oaep(H::Sha256)},
      {"RSA-OAEP SHA-512", 0, "k.public_key().encrypt(value, oaep(H.SHA512()))", oaep(H::Sha512)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes value = random_bytes(32);
    const Bytes iv = random_bytes(c.iv_length);
    const HostWrapped host = host_wrapped(py, *rsa_pkcs8_, value, kek_value, iv, aad, block, c.how);
    ASSERT_FALSE(host.wrapped.empty());
    clear_all_traces();
    auto made = c.unwrap(host.wrapped, iv);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(sent_to_any_node(kUnwrapOpcode), 1u);
    EXPECT_EQ(ecb_on_every_node(**made, block), std::vector<std::string>(3, host.ecb));
  }
}

// The refusals of the unwraps: builders for keys the mechanism does not bring back, the HSM's
// refusals as each mechanism converts (and logs) them, a read-only template attribute.
TEST_F(ProviderWrap, UnwrapRefusals) {
  const keys::HsmKey rsa = rsa_key();
  const keys::HsmKey kek = secret_key(random_bytes(32));
  // The RSA unwraps bring back secret keys only; AES-GCM and AES-CBC also private keys.
  struct BuilderCase {
    KeyType type;
    ObjectClass object_class;
    bool rsa_accepts, aes_accepts;
  };
  const BuilderCase builders[] = {
      {KeyType::Aes, ObjectClass::SecretKey, true, true},
      {KeyType::Des3, ObjectClass::SecretKey, true, true},
      {KeyType::GenericSecret, ObjectClass::SecretKey, true, true},
      {KeyType::Rsa, ObjectClass::PrivateKey, false, true},
      {KeyType::Ec, ObjectClass::PrivateKey, false, true},
      {KeyType::Rsa, ObjectClass::PublicKey, false, false},
      {KeyType::Aes, ObjectClass::PublicKey, false, false},
      {KeyType::Ec, ObjectClass::SecretKey, false, false},
  };
  for (const auto& c : builders) {
    SCOPED_TRACE(fmt::format("{} {}", core::key_type_arg(c.type).display(), core::object_class_arg(c.object_class).display()));
    auto pkcs1 = session()->create_rsa_pkcs_unwrap_key_builder(c.type, c.object_class);
    auto oaep = session()->create_rsa_pkcs_oaep_unwrap_key_builder(c.type, c.object_class);
    EXPECT_EQ(pkcs1.has_value(), c.rsa_accepts);
    EXPECT_EQ(oaep.has_value(), c.rsa_accepts);
    EXPECT_EQ(session()->create_aes_gcm_unwrap_key_builder(c.type, c.object_class).has_value(), c.aes_accepts);
    EXPECT_EQ(session()->create_aes_cbc_no_padding_unwrap_key_builder(c.type, c.object_class).has_value(),
              c.aes_accepts);
    if (!pkcs1) {
      EXPECT_EQ(pkcs1.error().kind(), core::CreateUnwrapKeyBuilderError::Kind::KeyTypeObjectClassNotSupported);
    }
  }

  // The HSM's refusals: (mechanism, refusal) -> the error and whether the refusal was logged.
  using FK = zeph1::FirmwareError::Kind;
  using KU = core::CommonKeyUsageError;
  const std::string type_inconsistent = KU(KU::Kind::KeyTypeInconsistent).display();
  const std::string disconnected = core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected).display();
  const std::string invalid_template = core::CommonAttributeError(core::CommonAttributeError::Kind::InvalidTemplate).display();
  using Call = std::function<std::string()>;
  auto inner_text = [](auto r) { return r ? std::string("unwrapped") : std::string(r.error().inner()->display()); };
  const Call pkcs1 = [&] {
    auto b = session()->create_rsa_pkcs_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    add_aes_template(**b);
    return inner_text(pool_->run((*b)->unwrap_key_rsa_pkcs(rsa, Bytes(256, 1))));
  };
  const Call oaep = [&] {
    auto b = session()->create_rsa_pkcs_oaep_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    add_aes_template(**b);
    return inner_text(pool_->run((*b)->unwrap_key_rsa_pkcs_oaep(rsa, Bytes(256, 1), {H::Sha256, H::Sha256})));
  };
  const Call gcm = [&] {
    auto b = session()->create_aes_gcm_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    add_aes_template(**b);
    return inner_text(pool_->run((*b)->unwrap_key_aes_gcm(kek, Bytes(48, 1), Bytes(12, 1), {}, 128)));
  };
  const Call cbc = [&] {
    auto b = session()->create_aes_cbc_no_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
    add_aes_template(**b);
    return inner_text(pool_->run((*b)->unwrap_key_aes_cbc_no_padding(kek, Bytes(32, 1), {})));
  };
  struct RefusalCase {
    const char* name;
    Call call;
    FK refusal;
    std::string error;
    bool logged;
  };
  const RefusalCase refusals[] = {
      {"PKCS#1 v1.5, unwrapping key inconsistent", pkcs1, FK::UnwrappingKeyInconsistent, type_inconsistent, true},
      {"OAEP, unwrapping key inconsistent", oaep, FK::UnwrappingKeyInconsistent, type_inconsistent, false},
      {"OAEP, key type inconsistent", oaep, FK::KeyTypeInconsistent, type_inconsistent, false},
      {"OAEP, template inconsistent", oaep, FK::TemplateInconsistent, invalid_template, true},
      {"AES-GCM, unwrapping key inconsistent", gcm, FK::UnwrappingKeyInconsistent, type_inconsistent, true},
      {"AES-CBC, unwrapping key inconsistent", cbc, FK::UnwrappingKeyInconsistent, type_inconsistent, true},
      {"PKCS#1 v1.5, token not present", pkcs1, FK::TokenNotPresent, disconnected, true},
      {"OAEP, token not present", oaep, FK::TokenNotPresent, disconnected, true},
      {"AES-GCM, token not present", gcm, FK::TokenNotPresent, disconnected, true},
      {"AES-CBC, token not present", cbc, FK::TokenNotPresent, disconnected, true},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    refuse_next(kUnwrapOpcode, c.refusal);
    orvelant::testing::LogCapture log(util::log::Level::Error);
    EXPECT_EQ(c.call(), c.error);
    sim_->control({{"cmd", "clear_faults"}});
    const std::string refusal_text = zeph1::from_u32_to_firmware_error(code_of(c.refusal)).error().display();
    EXPECT_EQ(log.all().find(refusal_text) != std::string::npos, c.logged) << log.all();
  }

  // A read-only attribute is refused as it is added; nothing is sent.
  const uint64_t since = next_seq();
  auto b = session()->create_rsa_pkcs_oaep_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey);
  ASSERT_TRUE(b);
  auto added = (*b)->add_attribute(core::Attribute::of<AT::Local>(true));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), core::AddAttributeError::Kind::AttributeReadOnly);
  EXPECT_NE(added.error().display().find("Local"), std::string::npos) << added.error().display();
  EXPECT_TRUE(requests(since, kUnwrapOpcode).empty());
  // A MGF1 hash other than the OAEP hash is refused before the session is touched.
  auto mgf = pool_->run((*b)->unwrap_key_rsa_pkcs_oaep(rsa, Bytes(256, 1), {H::Sha256, H::Sha1}));
  ASSERT_FALSE(mgf);
  EXPECT_EQ(mgf.error().kind(), core::RsaPkcsOaepUnwrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest);
  EXPECT_TRUE(requests(since, kUnwrapOpcode).empty());
}

}  // namespace
