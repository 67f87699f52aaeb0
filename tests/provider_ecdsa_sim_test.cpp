// ECDSA sign and verify through a provider session's streams against a three-node hsm_sim
// cluster, with EC keys of known value imported on one node through the provider's own commands.
// The oracles: `openssl dgst -verify` and python3-cryptography for the signatures the HSM makes,
// the NIST SigVer vectors of python3-cryptography-vectors for the verdicts, and the node's trace
// for what was (not) sent.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/ops/ecdsa.h"
#include "orvelant/util/async/join.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/key_mgmt.h"
#include "provider_connection_link.h"
#include "provider_key_import.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using orvelant::testing::hex;
using orvelant::testing::unhex;
using provider_ops_test::json;
using Bytes = std::vector<uint8_t>;
using AT = core::AttributeType;
using core::Attribute;
using core::HashAlgorithm;
using core::VerifyStatus;
using In = core::VerifyInputData;
using SignErr = core::EcdsaSignStreamError;
using VerifyErr = core::EcdsaVerifyStreamError;
using Sig = core::CommonSignatureVerificationError;
using KU = core::CommonKeyUsageError;
namespace sv = zeph1::ecdsa::sign_verify;

const SignErr kSignLenRange{core::CommonDataError(core::CommonDataError::Kind::DataLenRange)};
const VerifyErr kVerifyLenRange{core::CommonDataError(core::CommonDataError::Kind::DataLenRange)};
const VerifyErr kSigInvalid{Sig(Sig::Kind::SignatureInvalid)};
const VerifyErr kSigLenRange{Sig(Sig::Kind::SignatureDataLenRange)};

// The six curves: the name python3-cryptography and openssl give each, the EcParams OID, the
// prime length.
struct Curve {
  std::string python;
  std::string oid_der;
  uint16_t prime_length;
};
const std::vector<Curve> kCurves = {
    {"SECP192R1", "06082A8648CE3D030101", 24}, {"SECP224R1", "06052B81040021", 28},
    {"SECP256R1", "06082A8648CE3D030107", 32}, {"SECP256K1", "06052B8104000A", 32},
    {"SECP384R1", "06052B81040022", 48},       {"SECP521R1", "06052B81040023", 66},
};

// A key drawn by python3-cryptography: PKCS #8 DER, the uncompressed point, the public key PEM.
struct KeyValue {
  Bytes pkcs8;
  Bytes point;
  std::string pem;
};

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes sha256(const Bytes& m) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class ProviderEcdsa : public provider_ops_test::ProviderOpsCluster {
 protected:
  void SetUp() override {
    ProviderOpsCluster::SetUp();
    if (HasFatalFailure()) return;
    pick_node();
  }

  // The HSM connection the keys are imported through, and its management session.
  void pick_node() {
    hsm_ = hsm_connections()[0];
    session_handle_ = *pool_.run(hsm_->get_hsm_management_session_handle());
  }
  // Keys of every curve in `curves`, drawn by python3-cryptography.
  std::vector<KeyValue> draw_keys(const std::vector<Curve>& curves) {
    std::string script =
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "for c in [";
    for (const auto& c : curves) script += "ec." + c.python + "(),";
    script +=
        "]:\n"
        "  k = ec.generate_private_key(c)\n"
        "  print(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"
        "  p = k.public_key()\n"
        "  print(p.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())\n"
        "  print(p.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo).hex())\n";
    const auto lines = lines_of(orvelant::testing::python(tmp_, script));
    EXPECT_EQ(lines.size(), 3 * curves.size());
    std::vector<KeyValue> keys;
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
      const Bytes pem = unhex(lines[i + 2]);
      keys.push_back({unhex(lines[i]), unhex(lines[i + 1]), std::string(pem.begin(), pem.end())});
    }
    return keys;
  }

  keys::HsmKey private_key(const Bytes& pkcs8) {
    zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = zeph1::import_private_key(link, session_handle_, pkcs8, core::KeyType::Ec, true,
                                                      {Attribute::of<AT::Verify>(true)});
    EXPECT_NE(handle, 0u);
    return keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
  }
  // A public key from its uncompressed point, imported through the node's management session;
  // nothing when the node refuses the point.
  asio::awaitable<std::optional<keys::HsmKey>> public_key(Bytes point, std::string oid_der) {
    auto request = zeph1::key_import::ImportPublicKey::create_request(
        session_handle_, point,
        {Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<AT::KeyType>(core::KeyType::Ec),
         Attribute::of_bytes<AT::EcParams>(unhex(oid_der)), Attribute::of<AT::Verify>(true),
         Attribute::of<AT::Token>(false)},
        {});
    if (!request) co_return std::nullopt;
    auto reply = co_await hsm_->send_to_management_e2e(std::move(*request), session_handle_);
    if (!reply) co_return std::nullopt;
    auto handle = zeph1::key_import::ImportPublicKey::process_response(std::move(*reply));
    if (!handle) co_return std::nullopt;
    co_return keys::create_ephemeral_hsm_key(*handle, hsm_, std::nullopt, false);
  }
  keys::HsmKey aes_key() {
    zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = zeph1::import_secret_key(link, session_handle_, random_bytes(16), core::KeyType::Aes,
                                                     {Attribute::of<AT::Sign>(true), Attribute::of<AT::Verify>(true)});
    EXPECT_NE(handle, 0u);
    return keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
  }

  // ---- the operations ----

  std::optional<ops::ecdsa::SignStreams> sign_streams(const keys::HsmKey& key, std::optional<HashAlgorithm> hash) {
    auto streams = hash ? pool_.run(session_->ecdsa_sign_with_digest(key, *hash))
                        : pool_.run(session_->ecdsa_sign_with_no_digest(key));
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return std::nullopt;
    return std::move(*streams);
  }
  // The chunks sent one by one (each answered), then the final item.
  ops::ecdsa::SignItem sign_items(ops::ecdsa::SignStreams& streams, const std::vector<Bytes>& chunks) {
    for (const auto& c : chunks) {
      auto answer = pool_.run(streams.exchange(util::secure_copy(c)));
      EXPECT_TRUE(answer);
    }
    auto last = pool_.run(streams.finish());
    EXPECT_TRUE(last);
    return std::move(*last);
  }
  // The signature over `chunks`, in the chosen form.
  std::optional<Bytes> sign(const keys::HsmKey& key, std::optional<HashAlgorithm> hash,
                            const std::vector<Bytes>& chunks, bool der) {
    auto streams = sign_streams(key, hash);
    if (!streams) return std::nullopt;
    auto last = sign_items(*streams, chunks);
    if (!last) {
      ADD_FAILURE() << last.error().display();
      return std::nullopt;
    }
    EXPECT_TRUE(last->is_complete());
    if (!last->is_complete()) return std::nullopt;
    auto bytes = der ? std::move(**last->signature).into_concatenated_der_encoded_byte_array()
                     : std::move(**last->signature).into_concatenated_non_der_encoded_byte_array();
    EXPECT_TRUE(bytes);
    if (!bytes) return std::nullopt;
    return Bytes(bytes->begin(), bytes->end());
  }
  // The verdict over the items in order; a failed start is an assertion failure and reads as
  // Provider(FunctionFailed).
  ops::ecdsa::VerifyItem verify(const keys::HsmKey& key, std::optional<HashAlgorithm> hash, std::vector<In> items) {
    auto streams = hash ? pool_.run(session_->ecdsa_verify_with_digest(key, *hash))
                        : pool_.run(session_->ecdsa_verify_with_no_digest(key));
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) {
      return std::unexpected(VerifyErr(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
    }
    for (auto& item : items) {
      auto answer = pool_.run(streams->exchange(std::move(item)));
      EXPECT_TRUE(answer);
    }
    auto last = pool_.run(streams->finish());
    EXPECT_TRUE(last);
    return std::move(*last);
  }
  static In data(const Bytes& b) { return In::data(util::secure_copy(b)); }
  static In signature(const Bytes& b) { return In::signature(util::secure_copy(b)); }

  // The node's ECDSA sign (or sign probe) and verify (or verify probe) requests.
  static uint16_t sign_opcode() {
    auto req = sv::EcdsaSignInit::create_request(1, 1);
    return req ? req->header().opcode : 0;
  }
  static uint16_t verify_opcode() {
    auto req = sv::EcdsaVerifyInit::create_request(1, 1);
    return req ? req->header().opcode : 0;
  }

  orvelant::testing::TempDir tmp_;
  cluster::HsmConnectionPtr hsm_;
  uint32_t session_handle_ = 0;
};

// Every curve, with and without a host digest, DER and r || s: openssl and python3-cryptography
// accept the signatures over the message, the HSM accepts them back through the verify streams, and
// the calculator names the r || s length once the sign probe is answered.
TEST_F(ProviderEcdsa, SignEveryCurveBothFormsAndCheckWithTheOracles) {
  const auto values = draw_keys(kCurves);
  ASSERT_EQ(values.size(), kCurves.size());
  const Bytes message = random_bytes(1000);
  const Bytes digest = sha256(message);
  orvelant::testing::write_file(tmp_.file("msg.bin"), message);
  std::string check = "m = open('" + tmp_.file("msg.bin") + "', 'rb').read()\n";
  check +=
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature, Prehashed\n"
      "from cryptography.hazmat.primitives import hashes, serialization as s\n"
      "def ok(pem, sig, prehashed):\n"
      "  k = s.load_pem_public_key(bytes.fromhex(pem))\n"
      "  raw = bytes.fromhex(sig); h = len(raw) // 2\n"
      "  der = encode_dss_signature(int.from_bytes(raw[:h], 'big'), int.from_bytes(raw[h:], 'big'))\n"
      "  d = hashes.Hash(hashes.SHA256()); d.update(m)\n"
      "  try:\n"
      "    if prehashed: k.verify(der, d.finalize(), ec.ECDSA(Prehashed(hashes.SHA256())))\n"
      "    else: k.verify(der, m, ec.ECDSA(hashes.SHA256()))\n"
      "    print('ok')\n"
      "  except Exception as e: print('bad', e)\n";
  size_t raw_checks = 0;
  for (size_t i = 0; i < kCurves.size(); ++i) {
    const Curve& curve = kCurves[i];
    SCOPED_TRACE(curve.python);
    const auto key = private_key(values[i].pkcs8);
    const std::string pem_file = tmp_.file(curve.python + ".pem");
    std::ofstream(pem_file) << values[i].pem;

    // The calculator waits for the probe's prime length.
    auto streams = sign_streams(key, HashAlgorithm::Sha256);
    ASSERT_TRUE(streams);
    EXPECT_EQ(pool_.run(streams->get_expected_output_length(100, false)), 0u);
    EXPECT_EQ(pool_.run(streams->get_expected_output_length(100, true)), 2u * curve.prime_length);
    auto no_digest = sign_streams(key, std::nullopt);
    ASSERT_TRUE(no_digest);
    EXPECT_EQ(pool_.run(no_digest->get_expected_output_length(32, true)), 2u * curve.prime_length);

    // DER over the message hashed on the host, in three chunks: openssl's verdict.
    const std::vector<Bytes> chunks = {Bytes(message.begin(), message.begin() + 1),
                                       Bytes(message.begin() + 1, message.begin() + 700),
                                       Bytes(message.begin() + 700, message.end())};
    const auto der = sign(key, HashAlgorithm::Sha256, chunks, true);
    ASSERT_TRUE(der);
    orvelant::testing::write_file(tmp_.file("sig.der"), *der);
    EXPECT_EQ(orvelant::testing::run("openssl dgst -sha256 -verify " + pem_file + " -signature " +
                                     tmp_.file("sig.der") + " " + tmp_.file("msg.bin")),
              0);
    // r || s, with the host digest and with the caller's digest: python3-cryptography's verdict.
    const auto raw = sign(key, HashAlgorithm::Sha256, {message}, false);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 2u * curve.prime_length);
    const auto raw_prehashed = sign(
        key, std::nullopt, {Bytes(digest.begin(), digest.begin() + 5), Bytes(digest.begin() + 5, digest.end())}, false);
    ASSERT_TRUE(raw_prehashed);
    const std::string pem_hex = hex(Bytes(values[i].pem.begin(), values[i].pem.end()));
    check += "ok('" + pem_hex + "', '" + hex(*raw) + "', False)\n";
    check += "ok('" + pem_hex + "', '" + hex(*raw_prehashed) + "', True)\n";
    raw_checks += 2;

    // The HSM's own verdict on both forms, hashed on the host or not.
    EXPECT_EQ(verify(key, HashAlgorithm::Sha256, {data(message), signature(*der)}), VerifyStatus::Valid);
    EXPECT_EQ(verify(key, std::nullopt, {signature(*raw), data(digest)}), VerifyStatus::Valid);
    auto wrong = *raw;
    wrong[3] ^= 0x10;
    EXPECT_EQ(verify(key, HashAlgorithm::Sha256, {data(message), signature(wrong)}),
              ops::ecdsa::VerifyItem(std::unexpected(kSigInvalid)));
  }
  const auto verdicts = lines_of(orvelant::testing::python(tmp_, check));
  ASSERT_EQ(verdicts.size(), raw_checks);
  for (const auto& v : verdicts) EXPECT_EQ(v, "ok");
}

// The value a no-digest sign collects: at most 64 bytes, of a digest's length. What is refused
// sends no sign request; once an update was refused, the final step refuses as well.
TEST_F(ProviderEcdsa, SignValueBoundsAndRefusedUpdates) {
  const auto values = draw_keys({kCurves[2]});
  ASSERT_EQ(values.size(), 1u);
  const auto key = private_key(values[0].pkcs8);
  const auto sign_requests = [&] { return opcode_count(sign_opcode()); };
  struct Row {
    std::string name;
    std::vector<Bytes> chunks;
    std::vector<bool> accepted;  // per chunk
    bool signed_;
  };
  const std::vector<Row> rows = {
      {"ten bytes: refused by the request", {random_bytes(10)}, {true}, false},
      {"32 + 32", {random_bytes(32), random_bytes(32)}, {true, true}, true},
      {"64 + 1, then close", {random_bytes(64), random_bytes(1)}, {true, false}, false},
      {"32 + 32 + 1", {random_bytes(32), random_bytes(32), random_bytes(1)}, {true, true, false}, false},
      {"65 in one chunk", {random_bytes(65)}, {false}, false},
      {"65 refused, then 32 accepted", {random_bytes(65), random_bytes(32)}, {false, true}, false},
      {"nothing", {}, {}, true},
      {"20 bytes", {random_bytes(20)}, {true}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto streams = sign_streams(key, std::nullopt);
    ASSERT_TRUE(streams);
    clear_traces();
    for (size_t i = 0; i < row.chunks.size(); ++i) {
      auto answer = pool_.run(streams->exchange(util::secure_copy(row.chunks[i])));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->has_value(), row.accepted[i]);
      if (!row.accepted[i] && !answer->has_value()) {
        EXPECT_EQ(answer->error(), kSignLenRange);
      }
    }
    auto last = pool_.run(streams->finish());
    ASSERT_TRUE(last);
    if (row.signed_) {
      ASSERT_TRUE(last->has_value()) << last->error().display();
      EXPECT_TRUE((*last)->is_complete());
      EXPECT_EQ(sign_requests(), 1u);
    } else {
      ASSERT_FALSE(last->has_value());
      EXPECT_EQ(last->error(), kSignLenRange);
      EXPECT_EQ(sign_requests(), 0u);
    }
  }
  // The calculator: 10 pending and 60 more pass the bound, without waiting for the probe.
  auto streams = sign_streams(key, std::nullopt);
  ASSERT_TRUE(streams);
  ASSERT_TRUE(*pool_.run(streams->exchange(util::secure_copy(random_bytes(10)))));
  auto over = pool_.run(streams->get_expected_output_length(60, true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSignLenRange);
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(54, true)), 64u);
  // A long message through the host digest has no bound.
  const auto big = sign(key, HashAlgorithm::Sha512, {random_bytes(3 << 20)}, false);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 64u);
}

// A key the sign and verify probes refuse, with the check at start: the start fails.
TEST_F(ProviderEcdsa, WrongTypeKeyFailsTheStartWithTheCheckAtStart) {
  const KU inconsistent(KU::Kind::KeyTypeInconsistent);
  const auto key = aes_key();
  clear_traces();
  auto refused = pool_.run(session_->ecdsa_sign_with_digest(key, HashAlgorithm::Sha256));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::ecdsa::OperationError(inconsistent));
  EXPECT_EQ(opcode_count(sign_opcode()), 1u);
  auto verify_refused = pool_.run(session_->ecdsa_verify_with_no_digest(key));
  ASSERT_FALSE(verify_refused);
  EXPECT_EQ(verify_refused.error(), core::ecdsa::OperationError(inconsistent));
}

// The provider connection without the key check at start.
class ProviderEcdsaNoCheckAtStart : public ProviderEcdsa {
 protected:
  json options() const override { return {{"validate_key_at_init", false}}; }
};

// Without the check at start, the start succeeds with a key the sign probe refuses; the
// calculator and the final step both report the probe's error, which the node saw once.
TEST_F(ProviderEcdsaNoCheckAtStart, WrongTypeKeyIsReportedByTheCalculatorAndTheFinalStep) {
  const KU inconsistent(KU::Kind::KeyTypeInconsistent);
  const auto key = aes_key();
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest);
    clear_traces();
    auto streams = sign_streams(key, digest ? std::optional(HashAlgorithm::Sha256) : std::nullopt);
    ASSERT_TRUE(streams);
    auto length = pool_.run(streams->get_expected_output_length(32, true));
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error(), SignErr(inconsistent));
    auto last = sign_items(*streams, {random_bytes(32)});
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), SignErr(inconsistent));
    EXPECT_EQ(opcode_count(sign_opcode()), 1u);
  }
  // Verification sends no probe; the curve of a key that is not an EC key cannot be read, and no
  // verify request is sent.
  clear_traces();
  auto last = verify(key, std::nullopt, {data(random_bytes(32)), signature(random_bytes(64))});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), VerifyErr::Kind::Provider);
  EXPECT_EQ(opcode_count(verify_opcode()), 0u);
  // An EC key signs as before: the background probe gave the prime length. Each signature sends
  // its own probe besides its sign request.
  const auto values = draw_keys({kCurves[5]});
  ASSERT_EQ(values.size(), 1u);
  const auto ec = private_key(values[0].pkcs8);
  clear_traces();
  for (int i = 0; i < 2; ++i) {
    const auto raw = sign(ec, HashAlgorithm::Sha384, {random_bytes(100)}, false);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 132u);
  }
  EXPECT_EQ(opcode_count(sign_opcode()), 4u);
}

// The signature forms verification reads (P-256): DER only when it is canonical DER, else raw
// r || s; what fails decoding is refused before any request.
TEST_F(ProviderEcdsa, VerifyDecodingTable) {
  const auto values = draw_keys({kCurves[2]});
  ASSERT_EQ(values.size(), 1u);
  const auto key = private_key(values[0].pkcs8);
  const Bytes digest = random_bytes(32);
  // A signature whose r has its top bit set, so that its DER INTEGER needs a leading zero.
  Bytes raw;
  for (int tries = 0; tries < 64 && (raw.empty() || raw[0] < 0x80); ++tries) {
    auto s = sign(key, std::nullopt, {digest}, false);
    ASSERT_TRUE(s);
    raw = *s;
  }
  ASSERT_GE(raw[0], 0x80);
  const Bytes r(raw.begin(), raw.begin() + 32), s(raw.begin() + 32, raw.end());
  const auto integer = [](Bytes v) {
    while (v.size() > 1 && v[0] == 0 && v[1] < 0x80) v.erase(v.begin());
    if (v[0] >= 0x80) v.insert(v.begin(), 0);
    return orvelant::testing::der_tlv(0x02, v);
  };
  const Bytes der = orvelant::testing::der_tlv(0x30, orvelant::testing::concat(integer(r), integer(s)));
  ASSERT_EQ(der[3], 33);  // r with its leading zero
  // The same signature with a needless leading zero before s: not canonical DER, so read raw.
  const Bytes s_integer = integer(s);
  const Bytes s_padded = orvelant::testing::concat(Bytes{0x02, static_cast<uint8_t>(s_integer[1] + 1), 0x00},
                                                   std::span(s_integer).subspan(2));
  const Bytes loose = orvelant::testing::der_tlv(0x30, orvelant::testing::concat(integer(r), s_padded));
  Bytes flipped = raw;
  flipped[40] ^= 0x01;

  struct Row {
    std::string name;
    std::vector<In> items;
    ops::ecdsa::VerifyItem want;
    size_t requests;  // verify requests besides the key check
  };
  const ops::ecdsa::VerifyItem valid(VerifyStatus::Valid);
  std::vector<Row> rows;
  rows.push_back({"raw r || s", {data(digest), signature(raw)}, valid, 1});
  rows.push_back({"DER with the leading zero r needs", {signature(der), data(digest)}, valid, 1});
  rows.push_back(
      {"raw split over two items around the data",
       {signature(Bytes(raw.begin(), raw.begin() + 10)), data(digest), signature(Bytes(raw.begin() + 10, raw.end()))},
       valid,
       1});
  rows.push_back(
      {"DER split over two items",
       {signature(Bytes(der.begin(), der.begin() + 5)), signature(Bytes(der.begin() + 5, der.end())), data(digest)},
       valid,
       1});
  rows.push_back({"a bit flipped", {data(digest), signature(flipped)}, std::unexpected(kSigInvalid), 1});
  rows.push_back({"odd length (63)",
                  {data(digest), signature(Bytes(raw.begin(), raw.end() - 1))},
                  std::unexpected(kSigLenRange),
                  0});
  rows.push_back({"62 bytes: two 31-byte halves, padded and sent",
                  {data(digest), signature(Bytes(raw.begin() + 1, raw.end() - 1))},
                  std::unexpected(kSigInvalid),
                  1});
  rows.push_back({"66 bytes",
                  {data(digest), signature(orvelant::testing::concat(raw, Bytes{1, 2}))},
                  std::unexpected(kSigLenRange),
                  0});
  rows.push_back({"DER with a needless leading zero, read raw",
                  {data(digest), signature(loose)},
                  std::unexpected(kSigLenRange),
                  0});
  rows.push_back({"no signature item", {data(digest)}, std::unexpected(kSigInvalid), 0});
  rows.push_back({"r = 0",
                  {data(digest), signature(orvelant::testing::concat(Bytes(32, 0), s))},
                  std::unexpected(kSigInvalid),
                  0});
  rows.push_back({"ten bytes of data",
                  {data(Bytes(digest.begin(), digest.begin() + 10)), signature(raw)},
                  std::unexpected(kVerifyLenRange),
                  0});
  rows.push_back({"ten bytes of data and an odd signature: decoding first",
                  {data(Bytes(digest.begin(), digest.begin() + 10)), signature(Bytes(3, 1))},
                  std::unexpected(kSigLenRange),
                  0});
  rows.push_back({"64 + 1 bytes of data, then close",
                  {data(random_bytes(64)), data(random_bytes(1)), signature(raw)},
                  std::unexpected(kVerifyLenRange),
                  0});
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_traces();
    EXPECT_EQ(verify(key, std::nullopt, std::move(row.items)), row.want);
    EXPECT_EQ(opcode_count(verify_opcode()), 1 + row.requests);  // the key check first
  }
  // The calculator: 0 whatever the flag, within 64 bytes.
  auto streams = pool_.run(session_->ecdsa_verify_with_no_digest(key));
  ASSERT_TRUE(streams);
  ASSERT_TRUE(*pool_.run(streams->exchange(data(Bytes(10, 1)))));
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(54, true)), 0u);
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(54, false)), 0u);
  auto over = pool_.run(streams->get_expected_output_length(55, true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kVerifyLenRange);
}

// Signature pieces are collected up to the longest signature of any curve (a DER signature of
// P-521, 141 bytes): a piece beyond it is refused and dropped, later pieces are judged alike, and
// the final step answers the refusal without a request.
TEST_F(ProviderEcdsa, SignaturePiecesStopAtTheLongestSignature) {
  static_assert(crypto::kMaxEcdsaSignatureLength == 141);
  const auto values = draw_keys({kCurves[2]});
  ASSERT_EQ(values.size(), 1u);
  const auto key = private_key(values[0].pkcs8);
  auto streams = pool_.run(session_->ecdsa_verify_with_no_digest(key));
  ASSERT_TRUE(streams);
  clear_traces();
  const ops::ecdsa::VerifyItem going(VerifyStatus::InProgress);
  const ops::ecdsa::VerifyItem refused = std::unexpected(kSigLenRange);
  const std::vector<std::pair<In, ops::ecdsa::VerifyItem>> steps = {
      {data(random_bytes(32)), going}, {signature(Bytes(140, 1)), going}, {signature(Bytes(2, 1)), refused},
      {signature(Bytes(1 << 20, 1)), refused}, {signature(Bytes(1, 1)), going}, {signature(Bytes(1, 1)), refused}};
  for (const auto& [item, want] : steps) {
    In copy = item;
    auto answer = pool_.run(streams->exchange(std::move(copy)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, want);
  }
  auto last = pool_.run(streams->finish());
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, refused);
  EXPECT_EQ(opcode_count(verify_opcode()), 0u);
}

// The NIST SigVer vectors of one curve (P-192 to P-521) with SHA-1 to SHA-512: the public key
// imported, the message streamed with the host digest around the signature item, the signature
// raw or DER by turns. The entries run eight at a time.
class ProviderEcdsaVectors : public ProviderEcdsa, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProviderEcdsaVectors, VerifySigVer) {
  const std::map<std::string, size_t> curves = {{"P-192", 0}, {"P-224", 1}, {"P-256", 2}, {"P-384", 4}, {"P-521", 5}};
  const Curve& c = kCurves[curves.at(GetParam())];
  const std::map<std::string, HashAlgorithm> hashes = {{"SHA-1", HashAlgorithm::Sha1},
                                                       {"SHA-224", HashAlgorithm::Sha224},
                                                       {"SHA-256", HashAlgorithm::Sha256},
                                                       {"SHA-384", HashAlgorithm::Sha384},
                                                       {"SHA-512", HashAlgorithm::Sha512}};
  struct Entry {
    std::string name;
    HashAlgorithm hash;
    Bytes point, signature, message;
    bool pass;
  };
  std::vector<Entry> entries;
  std::set<std::string> sections;
  for (const auto& rec : orvelant::testing::read_vectors("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp", "Msg")) {
    const std::string section = rec.get("section");
    const auto comma = section.find(',');
    if (section.substr(0, comma) != GetParam()) continue;
    sections.insert(section);
    const auto number = [&](const char* field) {
      return orvelant::testing::left_pad(orvelant::testing::unhex_number(rec.get(field)), c.prime_length);
    };
    const Bytes r = number("R"), s = number("S");
    Bytes form = orvelant::testing::concat(r, s);
    if (entries.size() % 2 == 1) {
      auto der = crypto::EcdsaDecodedSignature::from_r_and_s(r, s).into_der_encoded_signature();
      ASSERT_TRUE(der);
      form = *der;
    }
    entries.push_back({section + " " + rec.get("Msg").substr(0, 16), hashes.at(section.substr(comma + 1)),
                       orvelant::testing::concat(orvelant::testing::concat(Bytes{0x04}, number("Qx")), number("Qy")),
                       std::move(form), unhex(rec.get("Msg")), rec.get("Result").starts_with("P")});
  }
  EXPECT_EQ(sections.size(), 5u);  // the five hashes

  // One entry: nothing when the node refused the point, else the verdict.
  const auto check = [this, &c](const Entry& e) -> asio::awaitable<std::optional<ops::ecdsa::VerifyItem>> {
    // A start or a stream that failed (a test failure) reads as Provider(FunctionFailed).
    const auto lost = [&e](const std::string& what) {
      ADD_FAILURE() << e.name << ": " << what;
      return ops::ecdsa::VerifyItem(
          std::unexpected(VerifyErr(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
    };
    auto key = co_await public_key(e.point, c.oid_der);
    if (!key) co_return std::nullopt;
    auto streams = co_await session_->ecdsa_verify_with_digest(*key, e.hash);
    if (!streams) co_return lost(streams.error().display());
    const std::vector<In> items = {data(Bytes(e.message.begin(), e.message.begin() + 50)), signature(e.signature),
                                   data(Bytes(e.message.begin() + 50, e.message.end()))};
    for (const auto& item : items) {
      if (!co_await streams->exchange(item)) co_return lost("stream closed");
    }
    auto last = co_await streams->finish();
    if (!last) co_return lost("stream closed");
    co_return std::move(*last);
  };
  size_t passed = 0, failed = 0;
  for (size_t first = 0; first < entries.size(); first += 8) {
    std::vector<asio::awaitable<std::optional<ops::ecdsa::VerifyItem>>> batch;
    for (size_t i = first; i < std::min(first + 8, entries.size()); ++i) batch.push_back(check(entries[i]));
    const auto verdicts = pool_.run(util::async::join_all(std::move(batch)));
    for (size_t i = 0; i < verdicts.size(); ++i) {
      const Entry& e = entries[first + i];
      SCOPED_TRACE(e.name);
      if (!verdicts[i]) {
        EXPECT_FALSE(e.pass);  // a point the node refuses is never a valid entry
        continue;
      }
      const auto& verdict = *verdicts[i];
      if (e.pass) {
        EXPECT_EQ(verdict, ops::ecdsa::VerifyItem(VerifyStatus::Valid));
        ++passed;
      } else {
        ASSERT_FALSE(verdict);
        EXPECT_TRUE(verdict.error() == kSigInvalid || verdict.error() == kSigLenRange) << verdict.error().display();
        ++failed;
      }
    }
  }
  EXPECT_EQ(passed,
            static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.pass; })));
  EXPECT_GT(failed, 30u);
}

INSTANTIATE_TEST_SUITE_P(Curves, ProviderEcdsaVectors, ::testing::Values("P-192", "P-224", "P-256", "P-384", "P-521"),
                         [](const ::testing::TestParamInfo<std::string>& curve) { return "P" + curve.param.substr(2); });

}  // namespace
