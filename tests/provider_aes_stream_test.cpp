// AES streams of a provider session against a three-node hsm_sim cluster: a crypto user logged
// in through a provider connection, keys of known value imported on node 0 as token keys. The
// oracles are the NIST vectors of python3-cryptography-vectors, OpenSSL on the host and
// python3-cryptography; the node's trace (`in_len`, `param1`, the first bytes of each request)
// shows how the data was cut into requests and chained.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "cipher_stream_support.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/connection/metrics.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/cipher/validate_key.h"
#include "provider_key_import.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using orvelant::testing::hex;
using orvelant::testing::unhex;
using util::async::testing::Pool;
using Bytes = std::vector<uint8_t>;
using cipher_stream_test::cut;
using cipher_stream_test::Outcome;
using cipher_stream_test::random_bytes;
using AT = core::AttributeType;
using FK = zeph1::FirmwareError::Kind;

const std::string kUser = "keys";
const std::string kUserPassword = "keys-pw-1";
// Opcodes and modes of the node's AES commands.
constexpr uint64_t kAesEnc = 0x060E, kAesDec = 0x070E, kCtrEnc = 0x0018, kGcmEnc = 0x080E, kGcmDec = 0x090E;
constexpr uint64_t kModeCbc = 0, kModeEcb = 16;
// What the node traces of a request before its data: CBC the IV and the key handle, ECB the key
// handle, CTR the counter block and the key handle.
constexpr size_t kCbcHead = 24, kEcbHead = 8, kCtrHead = 24;

// The host's AES with OpenSSL (no padding): the oracle of the long messages.
Bytes host_aes(const char* mode, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  return cipher_stream_test::host_cipher(fmt::format("AES-{}-{}", key.size() * 8, mode), key, iv, in, encrypt);
}

const size_t kSplits[] = {1, 15, 16, 17, 16288, 40008};
const size_t kShortSplits[] = {1, 15, 16, 17};

// Every firmware kind with one result code that produces it.
std::map<FK, uint32_t> firmware_codes() {
  std::map<FK, uint32_t> codes;
  for (const auto& info : zeph1::result_code_table()) {
    if (!info.outcome.success && !codes.contains(info.outcome.kind)) codes[info.outcome.kind] = info.code;
  }
  return codes;
}

class ProviderAesStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = new Pool(3);
    dir_ = new hsm_sim::test::TempDir();
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = new hsm_sim::test::SimProcess(*dir_, json{{"users", users}});
    link_ = new zeph1::SimLink(*sim_, 0);
    started_ = new zeph1::Started(zeph1::start_crypto_user(*link_, false));
  }
  static void TearDownTestSuite() {
    sessions_.clear();
    for (auto& [which, c] : connections_) pool_->run(c->close());
    connections_.clear();
    delete started_;
    delete link_;
    delete sim_;
    delete dir_;
    delete pool_;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->alive());
    ASSERT_NE(started_->session, 0u);
    ASSERT_TRUE(session());
    sim_->control({{"cmd", "clear_faults"}, {"node", 0}});
  }

  // The logged-in session on a provider connection with the key check at set-up on or off.
  static std::shared_ptr<core::Session> session(bool validate = true, int instance = 0) {
    if (auto s = sessions_.find({validate, instance}); s != sessions_.end()) return s->second;
    const json options = {{"disable_key_availability_check", true}, {"validate_key_at_init", validate}};
    auto conn = provider_ops_test::connect_provider(*pool_, sim_->nodes[0].port, options,
                                                    {5, 3, 0, core::SdkType::Jce, "linux", "test"});
    if (!conn) return nullptr;
    connections_[{validate, instance}] = conn;
    auto s = provider_ops_test::logged_in_session(*pool_, *conn, kUser, kUserPassword);
    if (!s) return nullptr;
    sessions_[{validate, instance}] = s;
    return s;
  }
  // The HSM connection to node 0 of the connection with `validate`.
  static cluster::HsmConnectionPtr node0(bool validate = true, int instance = 0) {
    const std::string want = fmt::format("127.0.0.1:{}", sim_->nodes[0].port);
    for (const auto& h : pool_->run(connections_[{validate, instance}]->get_all_hsm_connections())) {
      if (h->display() == want) return h;
    }
    return nullptr;
  }

  // A token AES key of this value on node 0 (imported once per value).
  static keys::HsmKey aes_key(const Bytes& value) {
    auto& handle = keys_[value];
    if (handle == 0) {
      handle = zeph1::import_secret_key(*link_, started_->session, value, core::KeyType::Aes,
                                        {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Encrypt>(true),
                                         core::Attribute::of<AT::Decrypt>(true)});
    }
    EXPECT_NE(handle, 0u);
    return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(handle, std::vector<uint32_t>{0}));
  }

  template <typename Streams>
  static auto drive(Streams& streams, const std::vector<Bytes>& chunks) {
    return cipher_stream_test::drive(*pool_, streams, chunks);
  }
  template <typename E, typename SetUp>
  static Outcome<E> run(SetUp set_up, const std::vector<Bytes>& chunks) {
    return cipher_stream_test::run<E>(*pool_, std::move(set_up), chunks);
  }

  static json trace(json filter) {
    filter["cmd"] = "trace";
    filter["node"] = 0;
    filter["data"] = filter.value("data", true);
    return sim_->control(filter)["trace"];
  }
  static uint64_t next_seq() { return sim_->control({{"cmd", "trace"}, {"node", 0}, {"count", true}})["next"]; }
  // The requests of `opcode` (and `mode` for the block ciphers) since `since`.
  static std::vector<json> requests(uint64_t since, uint64_t opcode, std::optional<uint64_t> mode = std::nullopt) {
    std::vector<json> out;
    for (const auto& e : trace({{"since", since}, {"opcode", opcode}})) {
      if (!mode || e["param1"] == *mode) out.push_back(e);
    }
    return out;
  }
  static bool fault(json f) {
    f["cmd"] = "fault";
    f["node"] = 0;
    return sim_->control(f).value("ok", false);
  }

  static Pool* pool_;
  static hsm_sim::test::TempDir* dir_;
  static hsm_sim::test::SimProcess* sim_;
  static zeph1::SimLink* link_;
  static zeph1::Started* started_;
  static std::map<std::pair<bool, int>, std::shared_ptr<cluster::VorlinConnection>> connections_;
  static std::map<std::pair<bool, int>, std::shared_ptr<core::Session>> sessions_;
  static std::map<Bytes, uint64_t> keys_;
};

Pool* ProviderAesStreams::pool_ = nullptr;
hsm_sim::test::TempDir* ProviderAesStreams::dir_ = nullptr;
hsm_sim::test::SimProcess* ProviderAesStreams::sim_ = nullptr;
zeph1::SimLink* ProviderAesStreams::link_ = nullptr;
zeph1::Started* ProviderAesStreams::started_ = nullptr;
std::map<std::pair<bool, int>, std::shared_ptr<cluster::VorlinConnection>> ProviderAesStreams::connections_;
std::map<std::pair<bool, int>, std::shared_ptr<core::Session>> ProviderAesStreams::sessions_;
std::map<Bytes, uint64_t> ProviderAesStreams::keys_;

core::Iv16 iv16(const Bytes& b) {
  core::Iv16 iv{};
  std::copy_n(b.begin(), 16, iv.begin());
  return iv;
}

// ---- vectors ----

TEST_F(ProviderAesStreams, EcbAndCbcVectorsAtEverySplit) {
  using orvelant::testing::read_vectors;
  auto s = session();
  for (const std::string mode : {"ECB", "CBC"}) {
    for (const std::string bits : {"128", "192", "256"}) {
      const std::string file = "ciphers/AES/" + mode + "/" + mode + "MMT" + bits + ".rsp";
      SCOPED_TRACE(file);
      for (const auto& v : read_vectors(file, "COUNT")) {
        const bool encrypt = v.get("section") == "ENCRYPT";
        const Bytes key = unhex(v.get("KEY")), pt = unhex(v.get("PLAINTEXT")), ct = unhex(v.get("CIPHERTEXT"));
        const Bytes& in = encrypt ? pt : ct;
        const Bytes& want = encrypt ? ct : pt;
        const auto k = aes_key(key);
        // Each vector at one split point, the vectors going round all four.
        const size_t at = kShortSplits[std::stoul(v.get("COUNT")) % 4];
        {
          SCOPED_TRACE(::testing::Message() << v.get("COUNT") << (encrypt ? " encrypt" : " decrypt") << " cut " << at);
          if (mode == "ECB") {
            auto out = run<core::aes_ecb::StreamError>(encrypt ? s->aes_ecb_encrypt(k) : s->aes_ecb_decrypt(k),
                                                       cut(in, at));
            EXPECT_EQ(out.joined(), want) << out.first_error();
          } else {
            const auto iv = iv16(unhex(v.get("IV")));
            auto out = run<core::aes_cbc::StreamError>(encrypt ? s->aes_cbc_encrypt(k, iv) : s->aes_cbc_decrypt(k, iv),
                                                       cut(in, at));
            EXPECT_EQ(out.joined(), want) << out.first_error();
          }
        }
      }
    }
  }
}

TEST_F(ProviderAesStreams, CtrVectorsAtEverySplit) {
  using orvelant::testing::read_vectors;
  auto s = session();
  for (const std::string bits : {"128", "192", "256"}) {
    const std::string file = "ciphers/AES/CTR/aes-" + bits + "-ctr.txt";
    SCOPED_TRACE(file);
    for (const auto& v : read_vectors(file, "COUNT")) {
      const bool encrypt = v.get("section") == "ENCRYPT";
      const Bytes key = unhex(v.get("KEY")), pt = unhex(v.get("PLAINTEXT")), ct = unhex(v.get("CIPHERTEXT"));
      const auto block = iv16(unhex(v.get("IV")));
      const auto k = aes_key(key);
      for (size_t at : {size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        SCOPED_TRACE(::testing::Message() << v.get("COUNT") << " cut " << at);
        auto out = run<core::aes_ctr::StreamError>(
            encrypt ? s->aes_ctr_encrypt(k, 32, block) : s->aes_ctr_decrypt(k, 32, block), cut(encrypt ? pt : ct, at));
        EXPECT_EQ(out.joined(), encrypt ? ct : pt) << out.first_error();
      }
    }
  }
}

// Long messages against the host's AES, cut at every split point, both directions.
TEST_F(ProviderAesStreams, LongMessagesMatchTheHostAtEverySplit) {
  auto s = session();
  const Bytes key = random_bytes(32), iv = random_bytes(16);
  const auto k = aes_key(key);
  const Bytes m = random_bytes(40008 + 8 + 16 * 7);
  for (size_t at : kSplits) {
    SCOPED_TRACE(::testing::Message() << "cut " << at);
    const Bytes ecb = host_aes("ECB", key, {}, m, true);
    EXPECT_EQ(run<core::aes_ecb::StreamError>(s->aes_ecb_encrypt(k), cut(m, at)).joined(), ecb);
    EXPECT_EQ(run<core::aes_ecb::StreamError>(s->aes_ecb_decrypt(k), cut(ecb, at)).joined(), m);
    const Bytes cbc = host_aes("CBC", key, iv, m, true);
    EXPECT_EQ(run<core::aes_cbc::StreamError>(s->aes_cbc_encrypt(k, iv16(iv)), cut(m, at)).joined(), cbc);
    EXPECT_EQ(run<core::aes_cbc::StreamError>(s->aes_cbc_decrypt(k, iv16(iv)), cut(cbc, at)).joined(), m);
    const Bytes odd(m.begin(), m.end() - 5);
    const Bytes ctr = host_aes("CTR", key, iv, odd, true);
    EXPECT_EQ(run<core::aes_ctr::StreamError>(s->aes_ctr_encrypt(k, 32, iv16(iv)), cut(odd, at)).joined(), ctr);
    EXPECT_EQ(run<core::aes_ctr::StreamError>(s->aes_ctr_decrypt(k, 32, iv16(iv)), cut(ctr, at)).joined(), odd);
  }
}

// Padded ECB and CBC opened by python3-cryptography (PKCS7 unpadder), and its padded cipher text
// decrypted by the streams.
TEST_F(ProviderAesStreams, PaddedEncryptionsAgreeWithPythonCryptography) {
  auto s = session();
  const Bytes key = random_bytes(16), iv = random_bytes(16);
  const auto k = aes_key(key);
  std::string script =
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "from cryptography.hazmat.primitives import padding\n"
      "def dec(mode, ct):\n"
      "    d = Cipher(algorithms.AES(bytes.fromhex('" + hex(key) + "')), mode).decryptor()\n"
      "    u = padding.PKCS7(128).unpadder()\n"
      "    return 'x' + (u.update(d.update(ct) + d.finalize()) + u.finalize()).hex()\n"
      "def enc(mode, pt):\n"
      "    p = padding.PKCS7(128).padder()\n"
      "    e = Cipher(algorithms.AES(bytes.fromhex('" + hex(key) + "')), mode).encryptor()\n"
      "    return 'x' + (e.update(p.update(pt) + p.finalize()) + e.finalize()).hex()\n"
      "iv = bytes.fromhex('" + hex(iv) + "')\n";
  std::vector<Bytes> messages;
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 100}) messages.push_back(random_bytes(n));
  for (const auto& m : messages) {
    const auto ecb = run<core::aes_ecb::StreamError>(s->aes_ecb_pkcs7_encrypt(k), cut(m, 7)).joined();
    const auto cbc = run<core::aes_cbc::StreamError>(s->aes_cbc_pkcs7_encrypt(k, iv16(iv)), cut(m, 7)).joined();
    ASSERT_TRUE(ecb && cbc);
    script += "print(dec(modes.ECB(), bytes.fromhex('" + hex(*ecb) + "')))\n";
    script += "print(dec(modes.CBC(iv), bytes.fromhex('" + hex(*cbc) + "')))\n";
    script += "print(enc(modes.ECB(), bytes.fromhex('" + hex(m) + "')))\n";
    script += "print(enc(modes.CBC(iv), bytes.fromhex('" + hex(m) + "')))\n";
  }
  orvelant::testing::TempDir tmp;
  std::istringstream lines(orvelant::testing::python(tmp, script));
  for (const auto& m : messages) {
    SCOPED_TRACE(::testing::Message() << m.size() << " bytes");
    std::string ecb_pt, cbc_pt, ecb_ct, cbc_ct;
    lines >> ecb_pt >> cbc_pt >> ecb_ct >> cbc_ct;
    for (auto* text : {&ecb_pt, &cbc_pt, &ecb_ct, &cbc_ct}) *text = text->substr(1);
    EXPECT_EQ(ecb_pt, hex(m));
    EXPECT_EQ(cbc_pt, hex(m));
    for (size_t at : {size_t{1}, size_t{16}, size_t{17}}) {
      EXPECT_EQ(run<core::aes_ecb::StreamError>(s->aes_ecb_pkcs7_decrypt(k), cut(unhex(ecb_ct), at)).joined(), m);
      EXPECT_EQ(run<core::aes_cbc::StreamError>(s->aes_cbc_pkcs7_decrypt(k, iv16(iv)), cut(unhex(cbc_ct), at)).joined(),
                m);
    }
  }
}

// The decryptions the provider can take (96-bit IV, tags of 64, 96 or 128 bits): a FAIL entry
// ends in an error item and releases nothing.
TEST_F(ProviderAesStreams, GcmDecryptionVectors) {
  using orvelant::testing::read_vectors;
  auto s = session(false);
  size_t passed = 0, failed = 0;
  for (const std::string bits : {"128", "192", "256"}) {
    const std::string file = "ciphers/AES/GCM/gcmDecrypt" + bits + ".rsp";
    // A few entries of every (lengths, tag) group; the file lists them group by group.
    std::map<std::string, int> per_group;
    for (const auto& v : read_vectors(file, "Count")) {
      const Bytes iv = unhex(v.get("IV")), tag = unhex(v.get("Tag")), ct = unhex(v.get("CT")), aad = unhex(v.get("AAD"));
      if (iv.size() != 12 || (tag.size() != 8 && tag.size() != 12 && tag.size() != 16)) continue;
      const bool fail = std::none_of(v.fields.begin(), v.fields.end(), [](const auto& f) { return f.first == "PT"; });
      const std::string group = fmt::format("{}/{}/{}/{}", ct.size(), aad.size(), tag.size(), fail);
      // One entry of every third group (the groups run through the lengths and tags in turn).
      if (per_group.size() % 3 != 0 && !per_group.contains(group)) {
        per_group[group] = 1;
        continue;
      }
      if (per_group[group]++ >= 1) continue;
      SCOPED_TRACE(file + " Count " + v.get("Count"));
      const auto k = aes_key(unhex(v.get("Key")));
      Bytes data = ct;
      data.insert(data.end(), tag.begin(), tag.end());
      auto out = run<core::aes_gcm::StreamError>(s->decrypt_aes_gcm(k, iv, aad, tag.size() * 8), cut(data, 17));
      ASSERT_EQ(out.items.size(), 3u);
      EXPECT_TRUE(out.items[0] && !*out.items[0]);
      EXPECT_TRUE(out.items[1] && !*out.items[1]);
      if (fail) {
        EXPECT_FALSE(out.items[2]);
        ++failed;
      } else {
        EXPECT_EQ(out.joined(), unhex(v.get("PT")));
        ++passed;
      }
      // The same with the IV in front of the data (every other entry).
      if ((passed + failed) % 2 != 0) continue;
      Bytes with_iv = iv;
      with_iv.insert(with_iv.end(), data.begin(), data.end());
      auto front = run<core::aes_gcm::StreamError>(s->decrypt_orvelant_aes_gcm(k, aad, tag.size() * 8), {with_iv});
      if (fail) {
        EXPECT_FALSE(front.items.back());
      } else {
        EXPECT_EQ(front.joined(), unhex(v.get("PT")));
      }
    }
  }
  EXPECT_GT(passed, 10u);
  EXPECT_GT(failed, 10u);
}

// Encryption with the IV the HSM chose, opened by python3-cryptography's AESGCM, for both output
// forms and every tag length.
TEST_F(ProviderAesStreams, GcmEncryptionOpensWithPythonCryptography) {
  auto s = session();
  const Bytes key = random_bytes(32), aad = random_bytes(20);
  const auto k = aes_key(key);
  std::string script =
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "key = bytes.fromhex('" + hex(key) + "')\n"
      "aad = bytes.fromhex('" + hex(aad) + "')\n"
      "def open_(iv, ct, tag_len):\n"
      "    if tag_len == 16:\n"
      "        return AESGCM(key).decrypt(iv, ct, aad).hex()\n"
      "    d = Cipher(algorithms.AES(key), modes.GCM(iv, ct[-tag_len:], min_tag_length=tag_len)).decryptor()\n"
      "    d.authenticate_additional_data(aad)\n"
      "    return (d.update(ct[:-tag_len]) + d.finalize()).hex()\n";
  std::vector<Bytes> expected;
  for (uint64_t tag_bits : {64u, 96u, 128u}) {
    for (bool front : {false, true}) {
      const Bytes m = random_bytes(1000 + tag_bits);
      auto streams = pool_->run(front ? s->encrypt_orvelant_aes_gcm(k, aad, tag_bits)
                                      : s->encrypt_aes_gcm(k, Bytes(12, 0), aad, tag_bits));
      ASSERT_TRUE(streams) << streams.error().display();
      auto items = drive(*streams, cut(m, 300));
      ASSERT_EQ(items.size(), 3u);
      for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(items[i]);
        EXPECT_FALSE(items[i]->first || items[i]->second);
      }
      ASSERT_TRUE(items[2]) << items[2].error().display();
      ASSERT_TRUE(items[2]->first);
      Bytes out(items[2]->first->begin(), items[2]->first->end()), iv;
      if (front) {
        EXPECT_FALSE(items[2]->second);
        iv.assign(out.begin(), out.begin() + 12);
        out.erase(out.begin(), out.begin() + 12);
      } else {
        ASSERT_TRUE(items[2]->second);
        iv = *items[2]->second;
      }
      ASSERT_EQ(iv.size(), 12u);
      EXPECT_EQ(out.size(), m.size() + tag_bits / 8);
      script += fmt::format("print(open_(bytes.fromhex('{}'), bytes.fromhex('{}'), {}))\n", hex(iv), hex(out),
                            tag_bits / 8);
      expected.push_back(m);
    }
  }
  orvelant::testing::TempDir tmp;
  std::istringstream lines(orvelant::testing::python(tmp, script));
  for (const auto& m : expected) {
    std::string got;
    lines >> got;
    EXPECT_EQ(got, hex(m));
  }
}

// A chunk of an AES-GCM stream is taken as the loop takes an item, then its update step runs:
// its call, then the collection.
TEST_F(ProviderAesStreams, GcmUpdateLinesFollowTheTakenChunk) {
  auto s = session();
  const auto k = aes_key(random_bytes(16));
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    orvelant::testing::LogCapture log(util::log::Level::Trace);
    const std::string call = encrypt ? "Encrypt update closure for AES-GCM called" : "Decrypt update closure for AES GCM called.";
    const std::string length = encrypt ? "AES GCM encryption: plain text data length is: 20"
                                       : "AES GCM decryption: cipher text data length is: 20";
    if (encrypt) {
      auto streams = pool_->run(s->encrypt_aes_gcm(k, Bytes(12, 0), {}, 128));
      ASSERT_TRUE(streams) << streams.error().display();
      (void)drive(*streams, {Bytes(20, 1)});
    } else {
      auto streams = pool_->run(s->decrypt_aes_gcm(k, Bytes(12, 0), {}, 128));
      ASSERT_TRUE(streams) << streams.error().display();
      (void)drive(*streams, {Bytes(20, 1)});
    }
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
      if (r.message == "Message received, going to call update closure" || r.message == call || r.message == length) {
        lines.push_back(r.message);
      }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Message received, going to call update closure", call, length}));
  }
}

// ---- request cutting, from the node's trace ----

TEST_F(ProviderAesStreams, RequestsAreCutAtEachModesLimitAndChained) {
  auto s = session(false);
  const Bytes key = random_bytes(16), iv = random_bytes(16);
  const auto k = aes_key(key);

  // ECB: one chunk of 40008 bytes is three requests; 8 bytes wait for the final step (padded).
  uint64_t since = next_seq();
  const Bytes m = random_bytes(40008);
  auto ecb = run<core::aes_ecb::StreamError>(s->aes_ecb_pkcs7_encrypt(k), {m});
  ASSERT_EQ(ecb.items.size(), 2u);
  ASSERT_TRUE(ecb.items[0] && *ecb.items[0]);
  EXPECT_EQ((*ecb.items[0])->size(), 40000u);
  std::vector<uint64_t> lengths;
  for (const auto& e : requests(since, kAesEnc, kModeEcb)) lengths.push_back(e["in_len"].get<uint64_t>() - kEcbHead);
  EXPECT_EQ(lengths, (std::vector<uint64_t>{16288, 16288, 7424, 16}));

  // CBC: 40000 bytes are three requests, each with the last cipher block before it as its IV;
  // the unpadded final step sends one request without data.
  since = next_seq();
  const Bytes c40000(m.begin(), m.begin() + 40000);
  auto cbc = run<core::aes_cbc::StreamError>(s->aes_cbc_encrypt(k, iv16(iv)), {c40000});
  const Bytes host = host_aes("CBC", key, iv, c40000, true);
  EXPECT_EQ(cbc.joined(), host);
  const auto cbc_requests = requests(since, kAesEnc, kModeCbc);
  ASSERT_EQ(cbc_requests.size(), 4u);
  const uint64_t cbc_lengths[] = {16272, 16272, 7456, 0};
  size_t offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cbc_requests[i]["in_len"].get<uint64_t>() - kCbcHead, cbc_lengths[i]);
    const Bytes want_iv = offset == 0 ? iv : Bytes(host.begin() + offset - 16, host.begin() + offset);
    EXPECT_EQ(cbc_requests[i]["data"].get<std::string>().substr(0, 32), hex(want_iv));
    offset += cbc_lengths[i];
  }

  // CTR: 40000 bytes are three requests at counters c, c + 1016 and c + 2032.
  since = next_seq();
  Bytes block = random_bytes(16);
  block[12] = 0;  // room for the 2500 blocks
  auto ctr = run<core::aes_ctr::StreamError>(s->aes_ctr_encrypt(k, 32, iv16(block)), {c40000});
  EXPECT_EQ(ctr.joined(), host_aes("CTR", key, block, c40000, true));
  const auto ctr_requests = requests(since, kCtrEnc);
  ASSERT_EQ(ctr_requests.size(), 3u);
  const uint64_t ctr_lengths[] = {16256, 16256, 7488};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ctr_requests[i]["param1"].get<uint64_t>(), ctr_lengths[i]);
    EXPECT_EQ(ctr_requests[i]["in_len"].get<uint64_t>() - kCtrHead, ctr_lengths[i]);
    Bytes want = block;
    const uint32_t c = (uint32_t{want[12]} << 24 | uint32_t{want[13]} << 16 | uint32_t{want[14]} << 8 | want[15]) +
                       static_cast<uint32_t>(i * 1016);
    want[12] = static_cast<uint8_t>(c >> 24), want[13] = static_cast<uint8_t>(c >> 16);
    want[14] = static_cast<uint8_t>(c >> 8), want[15] = static_cast<uint8_t>(c);
    EXPECT_EQ(ctr_requests[i]["data"].get<std::string>().substr(0, 32), hex(want));
  }

  // GCM: with a 20-byte AAD and a 128-bit tag the message may hold 16224 bytes; the chunk that
  // brings it to 16225 is refused and stays collected, so everything after it is refused too: no
  // request is sent.
  const Bytes aad = random_bytes(20);
  since = next_seq();
  auto streams = pool_->run(s->encrypt_aes_gcm(k, std::nullopt, aad, 128));
  ASSERT_TRUE(streams);
  EXPECT_EQ(pool_->run(streams->get_expected_output_length(16224, true)).value(), 16240u);
  EXPECT_FALSE(pool_->run(streams->get_expected_output_length(16225, false)));
  auto items = drive(*streams, {random_bytes(16224), random_bytes(1), random_bytes(1)});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0]);
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_FALSE(items[i]);
    EXPECT_EQ(items[i].error().display(), core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
  }
  EXPECT_TRUE(requests(since, kGcmEnc).empty());
  auto full = run<core::aes_gcm::StreamError>(s->decrypt_aes_gcm(k, Bytes(12, 1), aad, 128),
                                              {random_bytes(16240), random_bytes(1)});
  EXPECT_TRUE(full.items[0]);
  EXPECT_FALSE(full.items[1]);
}

// ---- the edge cases of the set-up, the probes and the counter ----

TEST_F(ProviderAesStreams, KeyProbesAndSetUpEdgeCases) {
  auto s = session();
  const Bytes key = random_bytes(16);
  const auto k = aes_key(key);
  const auto codes = firmware_codes();

  // A node that answers the AES probe with success fails the check (internal error); one that
  // refuses the key (no code of the firmware reads as InvalidKey; the conversion tables' own
  // test has that row) with KeyNotPermitted: KeyFunctionNotPermitted.
  ASSERT_TRUE(fault({{"opcode", kAesEnc}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  auto success = pool_->run(s->aes_ecb_encrypt(k));
  ASSERT_FALSE(success);
  EXPECT_EQ(success.error().kind(), core::aes_ecb::OperationError::Kind::Provider);
  ASSERT_TRUE(fault({{"opcode", kAesDec}, {"action", "status"}, {"status", codes.at(FK::KeyNotPermitted)},
                     {"inner", true}, {"count", 1}}));
  auto refused = pool_->run(s->aes_cbc_decrypt(k, core::Iv16{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted).display());

  // The RSA decrypt probe reports the modulus length (0x01 0x00: 256 for RSA-2048); KeySize on
  // it is KeySizeRange (an AES probe's internal error).
  orvelant::testing::TempDir tmp;
  const std::string der = orvelant::testing::python(
      tmp,
      "from cryptography.hazmat.primitives.asymmetric import rsa\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "r = rsa.generate_private_key(65537, 2048)\n"
      "print(r.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n");
  const uint64_t rsa = zeph1::import_private_key(*link_, started_->session, unhex(der), core::KeyType::Rsa, true,
                                                 {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Decrypt>(true)});
  ASSERT_NE(rsa, 0u);
  auto conn = node0();
  ASSERT_TRUE(conn);
  auto session_handle = pool_->run(conn->get_hsm_management_session_handle());
  ASSERT_TRUE(session_handle);
  const uint64_t since = next_seq();
  auto length = pool_->run(ops::cipher::validate_key_for_rsa_pkcs_decrypt(conn, rsa, *session_handle));
  ASSERT_TRUE(length) << length.error().display();
  EXPECT_EQ(*length, 256u);
  // The probe's opcode, read from the trace (the last command since).
  json probe;
  for (const auto& e : trace({{"since", since}, {"event", "message"}, {"data", false}})) {
    if (e.value("command_type", 0) != 0) probe = e;
  }
  ASSERT_FALSE(probe.is_null());
  ASSERT_TRUE(fault({{"opcode", probe["opcode"]}, {"action", "status"}, {"status", codes.at(FK::KeySize)},
                     {"inner", true}, {"count", 1}}));
  auto rsa_refused = pool_->run(ops::cipher::validate_key_for_rsa_pkcs_decrypt(conn, rsa, *session_handle));
  ASSERT_FALSE(rsa_refused);
  EXPECT_EQ(rsa_refused.error().display(),
            core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeySizeRange).display());
  ASSERT_TRUE(fault({{"opcode", kAesEnc}, {"action", "status"}, {"status", codes.at(FK::KeySize)}, {"inner", true},
                     {"count", 1}}));
  auto aes_refused = pool_->run(ops::cipher::validate_key_for_aes_encrypt(conn, keys_[key], *session_handle));
  ASSERT_FALSE(aes_refused);
  EXPECT_EQ(aes_refused.error().kind(), ops::cipher::ValidateKeyError::Kind::Provider);

  // Counter bits other than 32: refused before anything is sent.
  uint64_t before = next_seq();
  auto bits = pool_->run(s->aes_ctr_encrypt(k, 64, core::Iv16{}));
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().kind(), core::aes_ctr::OperationError::Kind::Mechanism);
  EXPECT_TRUE(requests(before, kAesEnc).empty());

  // The GCM set-up texts.
  struct GcmCase {
    std::optional<Bytes> iv;
    std::optional<uint64_t> tag;
    std::string text;
  };
  const GcmCase gcm_cases[] = {
      {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "Iv invalid. Reason: Expect IV to be all 0"},
      {Bytes(16, 0), 128, "Iv size invalid. Reason: The IV provided was 16 bytes, but AES GCM only accepts 12 bytes."},
      {std::nullopt, 120, "Tag length invalid. Reason: Tag length 120 should be a multiple of 32 between 64 bits and 128 bits"},
      {std::nullopt, std::nullopt, "Tag length is a required argument."},
  };
  for (const auto& c : gcm_cases) {
    auto r = pool_->run(s->encrypt_aes_gcm(k, c.iv, {}, c.tag));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
  auto no_iv = pool_->run(s->decrypt_aes_gcm(k, {}, {}, 128));
  ASSERT_FALSE(no_iv);
  EXPECT_EQ(no_iv.error().display(), "IV is a required argument.");
  // An AAD that leaves the message no room is refused at set-up.
  auto aad = pool_->run(s->encrypt_aes_gcm(k, std::nullopt, Bytes(16250, 1), 128));
  ASSERT_FALSE(aad);
  EXPECT_EQ(aad.error().kind(), core::aes_gcm::OperationError::Kind::ArgumentsBad);

  // validate_key_at_init false: no probe; a key the node refuses shows in the first item that
  // sent a request.
  auto lazy = session(false);
  before = next_seq();
  ASSERT_TRUE(fault({{"opcode", kAesEnc}, {"action", "status"}, {"status", codes.at(FK::KeyNotPermitted)},
                     {"inner", true}, {"count", 1}}));
  auto out = run<core::aes_ecb::StreamError>(lazy->aes_ecb_encrypt(k), {Bytes(15, 1), Bytes(1, 1)});
  ASSERT_EQ(out.items.size(), 3u);
  EXPECT_TRUE(out.items[0]);
  ASSERT_FALSE(out.items[1]);
  EXPECT_EQ(out.items[1].error().kind(), core::aes_ecb::StreamError::Kind::KeyUsage);
  EXPECT_EQ(requests(before, kAesEnc).size(), 1u);
}

TEST_F(ProviderAesStreams, CounterAtItsEndIsNeverRunPast) {
  auto s = session(false);
  const Bytes key = random_bytes(16);
  const auto k = aes_key(key);
  Bytes block = random_bytes(16);
  std::fill(block.begin() + 12, block.end(), 0xFF);

  // One block ends exactly at 2^32: sent; the next block is refused and every block after it; the
  // refused blocks are dropped, so the end of input has nothing left to send.
  uint64_t since = next_seq();
  const Bytes m = random_bytes(32);
  auto exact = run<core::aes_ctr::StreamError>(
      s->aes_ctr_encrypt(k, 32, iv16(block)),
      {Bytes(m.begin(), m.begin() + 16), Bytes(m.begin() + 16, m.end()), Bytes(m.begin() + 16, m.end())});
  ASSERT_EQ(exact.items.size(), 4u);
  ASSERT_TRUE(exact.items[0]);
  EXPECT_EQ(Bytes((*exact.items[0])->begin(), (*exact.items[0])->end()),
            host_aes("CTR", key, block, Bytes(m.begin(), m.begin() + 16), true));
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_FALSE(exact.items[i]);
    EXPECT_EQ(exact.items[i].error().display(),
              "Counter for AES CTR operation overflowed. Error: Counter has overflowed during the AES-CTR operation.");
  }
  ASSERT_TRUE(exact.items[3]);
  EXPECT_FALSE(*exact.items[3]);
  EXPECT_EQ(requests(since, kCtrEnc).size(), 1u);

  // Two blocks from FF FF FF FF would run past 2^32: nothing is sent.
  since = next_seq();
  auto past = run<core::aes_ctr::StreamError>(s->aes_ctr_encrypt(k, 32, iv16(block)), {m});
  ASSERT_EQ(past.items.size(), 2u);
  ASSERT_FALSE(past.items[0]);
  EXPECT_EQ(past.items[0].error().display(),
            "Counter for AES CTR operation overflowed. Error: Counter will overflow during AES-CTR operation.");
  ASSERT_TRUE(past.items[1]);
  EXPECT_FALSE(*past.items[1]);
  EXPECT_TRUE(requests(since, kCtrEnc).empty());

  // The final request counts too: 20 bytes from FF FF FF FF are one block by the update, then a
  // refused final block.
  since = next_seq();
  auto final_past = run<core::aes_ctr::StreamError>(s->aes_ctr_decrypt(k, 32, iv16(block)), {Bytes(20, 3)});
  ASSERT_EQ(final_past.items.size(), 2u);
  ASSERT_TRUE(final_past.items[0]);
  EXPECT_EQ((*final_past.items[0])->size(), 16u);
  ASSERT_FALSE(final_past.items[1]);
  EXPECT_EQ(final_past.items[1].error().kind(), core::aes_ctr::StreamError::Kind::CounterOverflowed);
  EXPECT_EQ(requests(since, kCtrEnc + 0x100).size(), 1u);
}

// ---- the mends ----

// A refused request fails only its chunk: the chunk's bytes are dropped whole and the chain (IV,
// counter) stays where the last item left it, so the chunk sent again gives what an uninterrupted
// stream gives, and the later chunks and the end of input go on as usual. In every chaining mode
// and ECB, the refused chunk meets a tail the chunk before left pending and spans two requests, of
// which the second is refused: the caller keeps nothing of the first either.
TEST_F(ProviderAesStreams, AChunkSentAgainAfterARefusalKeepsTheStreamWhole) {
  auto s = session(false);
  const Bytes value = random_bytes(16);
  const auto k = aes_key(value);
  const auto codes = firmware_codes();
  Bytes iv = random_bytes(16);
  std::fill(iv.begin() + 12, iv.end(), 0);  // the 32-bit counter stays far from its end
  const std::vector<Bytes> chunks = {random_bytes(20), random_bytes(20000), random_bytes(12)};
  Bytes message;
  for (const auto& c : chunks) message.insert(message.end(), c.begin(), c.end());
  const std::vector<Bytes> with_resend = {chunks[0], chunks[1], chunks[1], chunks[2]};
  struct Case {
    const char* mode;
    bool encrypt;
    uint64_t opcode;
  };
  for (const Case& c : {Case{"CBC", true, kAesEnc}, Case{"CBC", false, kAesDec}, Case{"ECB", true, kAesEnc},
                        Case{"CTR", true, kCtrEnc}}) {
    const std::string mode = c.mode;
    SCOPED_TRACE(mode + (c.encrypt ? " encryption" : " decryption"));
    const Bytes expected = host_aes(c.mode, value, mode == "ECB" ? Bytes{} : iv, message, c.encrypt);
    // The first chunk's request and the first of the second chunk pass; the next is refused.
    ASSERT_TRUE(fault({{"opcode", c.opcode}, {"action", "status"}, {"status", codes.at(FK::DeviceFailure)},
                       {"inner", true}, {"skip", 2}, {"count", 1}}));
    const auto check = [&](auto out) {
      ASSERT_EQ(out.items.size(), 5u);
      ASSERT_FALSE(out.items[1]);
      out.items.erase(out.items.begin() + 1);
      const auto joined = out.joined();
      ASSERT_TRUE(joined) << out.first_error();
      EXPECT_EQ(hex(*joined), hex(expected));
    };
    if (mode == "CBC") {
      check(run<core::aes_cbc::StreamError>(c.encrypt ? s->aes_cbc_encrypt(k, iv16(iv)) : s->aes_cbc_decrypt(k, iv16(iv)),
                                            with_resend));
    } else if (mode == "ECB") {
      check(run<core::aes_ecb::StreamError>(s->aes_ecb_encrypt(k), with_resend));
    } else {
      check(run<core::aes_ctr::StreamError>(s->aes_ctr_encrypt(k, 32, iv16(iv)), with_resend));
    }
  }
}

// An answer whose length differs from the data sent cannot be chained from: an internal error,
// never a read past the answer.
TEST_F(ProviderAesStreams, AnAnswerOfTheWrongLengthIsNotChainedFrom) {
  auto s = session(false);
  const auto k = aes_key(random_bytes(16));
  // A success with no data as the answer to a request of 32 bytes.
  ASSERT_TRUE(fault({{"opcode", kAesEnc}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  auto cbc = run<core::aes_cbc::StreamError>(s->aes_cbc_encrypt(k, core::Iv16{}), {Bytes(32, 1)});
  ASSERT_FALSE(cbc.items[0]);
  EXPECT_EQ(cbc.items[0].error().kind(), core::aes_cbc::StreamError::Kind::Provider);
  ASSERT_TRUE(fault({{"opcode", kCtrEnc}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  auto ctr = run<core::aes_ctr::StreamError>(s->aes_ctr_encrypt(k, 32, core::Iv16{}), {Bytes(32, 1)});
  ASSERT_FALSE(ctr.items[0]);
  EXPECT_EQ(ctr.items[0].error().kind(), core::aes_ctr::StreamError::Kind::InternalError);
  ASSERT_TRUE(fault({{"opcode", kAesDec}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  auto dec = run<core::aes_cbc::StreamError>(s->aes_cbc_decrypt(k, core::Iv16{}), {Bytes(48, 1)});
  ASSERT_FALSE(dec.items[0]);
  EXPECT_EQ(dec.items[0].error().kind(), core::aes_cbc::StreamError::Kind::Provider);
}

// ECB answers block for block and GCM decryption with the cipher text without its tag: an answer
// of another length (a success whose data is the 16 bytes of the command's response header here)
// is an internal error, never output with a hole.
TEST_F(ProviderAesStreams, EcbAndGcmAnswersOfTheWrongLengthAreErrors) {
  auto s = session(false);
  const auto k = aes_key(random_bytes(16));
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    ASSERT_TRUE(fault({{"opcode", encrypt ? kAesEnc : kAesDec}, {"action", "status"}, {"status", 0}, {"inner", true},
                       {"count", 1}}));
    auto ecb = run<core::aes_ecb::StreamError>(encrypt ? s->aes_ecb_encrypt(k) : s->aes_ecb_decrypt(k), {Bytes(32, 1)});
    ASSERT_FALSE(ecb.items.empty());
    ASSERT_FALSE(ecb.items[0]);
    EXPECT_EQ(ecb.items[0].error().kind(), core::aes_ecb::StreamError::Kind::Provider);
  }
  const Bytes iv = random_bytes(12);
  ASSERT_TRUE(fault({{"opcode", kGcmDec}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  auto gcm = run<core::aes_gcm::StreamError>(s->decrypt_aes_gcm(k, iv, Bytes{}, 128), {Bytes(48, 1)});
  ASSERT_EQ(gcm.items.size(), 2u);
  ASSERT_FALSE(gcm.items[1]);
  EXPECT_EQ(gcm.items[1].error().kind(), core::aes_gcm::StreamError::Kind::InternalError);
}

// ---- the firmware maps ----

// Each mapped row through an injected status: the variant, and a count on the connection's
// metrics for the system's errors only.
TEST_F(ProviderAesStreams, FirmwareRefusalsMapToTheirVariantsAndCountOnlySystemErrors) {
  // A connection of its own: no other test's errors on its metrics (they expire after 10 s).
  auto s = session(false, 1);
  const auto k = aes_key(random_bytes(16));
  const auto codes = firmware_codes();
  auto conn = node0(false, 1);
  ASSERT_TRUE(conn);
  auto metrics = pool_->run(conn->get_metrics());
  ASSERT_TRUE(metrics);
  struct Case {
    FK firmware;
    std::string variant;  // the stream error's variant and inner variant
    bool system;
  };
  const Case ecb_encrypt[] = {
      {FK::FunctionFailed, "Provider/FunctionFailed", true},
      {FK::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted", false},
      {FK::DeviceFailure, "Device/DeviceError", true},
      {FK::InvalidSession, "Session/SessionHandleInvalid", false},
      {FK::UserNotLoggedIn, "Authentication/UserNotLoggedIn", false},
      {FK::InvalidKey, "KeyUsage/KeyHandleInvalid", false},
      {FK::KeyNotFound, "KeyUsage/KeyHandleInvalid", false},
      {FK::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent", false},
      {FK::InvalidInputData, "Provider/InternalError", false},
  };
  auto name = [](const core::TableError& e) {
    return std::string(e.variant_name()) + "/" + std::string(static_cast<const core::TableError*>(e.inner())->variant_name());
  };
  for (const auto& c : ecb_encrypt) {
    SCOPED_TRACE(c.variant);
    // A row no result code of the firmware produces is left to the tables' own test.
    if (!codes.contains(c.firmware)) continue;
    ASSERT_TRUE(fault({{"opcode", kAesEnc}, {"action", "status"}, {"status", codes.at(c.firmware)}, {"inner", true},
                       {"count", 1}}));
    const size_t errors = (*metrics)->error_count();
    auto out = run<core::aes_ecb::StreamError>(s->aes_ecb_encrypt(k), {Bytes(16, 1)});
    ASSERT_FALSE(out.items[0]);
    EXPECT_EQ(name(out.items[0].error()), c.variant) << static_cast<int>(c.firmware);
    EXPECT_EQ((*metrics)->error_count() - errors, c.system ? 1u : 0u) << static_cast<int>(c.firmware);
  }
  // The maps that differ by direction and mode, one row each.
  ASSERT_TRUE(fault({{"opcode", kAesDec}, {"action", "status"}, {"status", codes.at(FK::InvalidInputData)},
                     {"inner", true}, {"count", 1}}));
  auto cbc = run<core::aes_cbc::StreamError>(s->aes_cbc_decrypt(k, core::Iv16{}), {Bytes(16, 1)});
  ASSERT_FALSE(cbc.items[0]);
  EXPECT_EQ(name(cbc.items[0].error()), "Data/DataInvalid");
  ASSERT_TRUE(fault({{"opcode", kCtrEnc}, {"action", "status"}, {"status", codes.at(FK::BadArguments)}, {"inner", true},
                     {"count", 1}}));
  auto ctr = run<core::aes_ctr::StreamError>(s->aes_ctr_encrypt(k, 32, core::Iv16{}), {Bytes(16, 1)});
  ASSERT_FALSE(ctr.items[0]);
  EXPECT_EQ(ctr.items[0].error().kind(), core::aes_ctr::StreamError::Kind::InternalError);
  ASSERT_TRUE(fault({{"opcode", kGcmDec}, {"action", "status"}, {"status", codes.at(FK::KeyNotFound)}, {"inner", true},
                     {"count", 1}}));
  auto gcm = run<core::aes_gcm::StreamError>(s->decrypt_aes_gcm(k, Bytes(12, 1), {}, 128), {Bytes(32, 1)});
  ASSERT_FALSE(gcm.items[1]);
  EXPECT_EQ(gcm.items[1].error().kind(), core::aes_gcm::StreamError::Kind::InternalError);
}

}  // namespace
