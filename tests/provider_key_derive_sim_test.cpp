// Keys made from other keys through a provider session on a three-node hsm_sim cluster with a
// crypto user logged in: raw ECDH (point multiplication) against the NIST KAS rows and
// python3-cryptography, ECDH derivation of secret keys, SP 800-108 derivation against the NIST
// KBKDF counter-mode rows. Base keys of known value are imported through the provider's own
// commands; derived keys are wrapped out (RFC 5649) and opened on the host. The nodes' traces
// show what was sent and what was not.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "kbkdf_vectors.h"
#include "log_capture.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/session/key_management/derive.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_connection_link.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using namespace provider_ops_test;
using core::Attribute;
using AT = core::AttributeType;
using core::KeyType;
using orvelant::testing::hex;
using orvelant::testing::lines_of;
using orvelant::testing::unhex;
using Bytes = std::vector<uint8_t>;
using Level = util::log::Level;

constexpr int kEncryptForImport = 227;
constexpr int kImportEncrypted = 226;
constexpr int kDerive = 69;
// The point multiplication by a key in its three forms, each also as a DMA request.
constexpr int kMultiplications[] = {0x201E, 0x209E, 0x241E, 0x249E, 0x281E, 0x289E};

const char* curve_class(crypto::CurveId c) {
  switch (c) {
    case crypto::CurveId::Prime192v1: return "SECP192R1";
    case crypto::CurveId::Secp224r1: return "SECP224R1";
    case crypto::CurveId::Prime256v1: return "SECP256R1";
    case crypto::CurveId::Secp256k1: return "SECP256K1";
    case crypto::CurveId::Secp384r1: return "SECP384R1";
    case crypto::CurveId::Secp521r1: return "SECP521R1";
  }
  return "";
}

// A key object of another provider.
struct OtherKey final : core::Key {
  std::string debug() const override { return "OtherKey"; }
  size_t hash() const override { return 0; }
  bool equals(const core::Key& other) const override { return dynamic_cast<const OtherKey*>(&other) != nullptr; }
  std::optional<uint64_t> get_static_u64_reference() const override { return std::nullopt; }
};

class ProviderKeyDeriveSim : public ProviderOpsCluster {
 protected:
  json options() const override { return {{"ecdh_without_kdf", true}}; }
  void SetUp() override {
    ProviderOpsCluster::SetUp();
    if (HasFatalFailure()) return;
    hsm_ = hsm_connections()[0];
    auto handle = pool_.run(hsm_->get_hsm_management_session_handle());
    ASSERT_TRUE(handle);
    session_handle_ = *handle;
    clear_traces();
  }

  zeph1::ConnectionLink link() { return {&pool_, hsm_, session_handle_}; }
  keys::HsmKey as_key(uint64_t handle) {
    EXPECT_NE(handle, 0u);
    return keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
  }
  // A session secret key of known value on the first node.
  keys::HsmKey secret_key(const Bytes& value, KeyType type, core::AttributeTemplate extra = {}) {
    auto l = link();
    return as_key(zeph1::import_secret_key(l, session_handle_, value, type, std::move(extra)));
  }
  // A session EC private key that may derive, from its PKCS #8 DER.
  keys::HsmKey ec_key(const Bytes& pkcs8, bool derive = true) {
    auto l = link();
    return as_key(zeph1::import_private_key(l, session_handle_, pkcs8, KeyType::Ec, true,
                                            {Attribute::of<AT::Derive>(derive)}));
  }

  std::string python(const std::string& script) { return orvelant::testing::python(tmp_, script); }

  // The PKCS #8 DER of the private key `d` (hex) on each curve, in one host run.
  std::vector<Bytes> pkcs8_of(const std::vector<std::pair<crypto::CurveId, std::string>>& keys) {
    std::string script =
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "for c, d in [";
    for (const auto& [curve, d] : keys) script += fmt::format("(ec.{}(), '{}'),", curve_class(curve), d);
    script +=
        "]:\n"
        "  k = ec.derive_private_key(int(d, 16), c)\n"
        "  print(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n";
    std::vector<Bytes> out;
    for (const auto& line : lines_of(python(script))) out.push_back(unhex(line));
    EXPECT_EQ(out.size(), keys.size());
    return out;
  }

  // The value of extractable secret keys on the first node: wrapped there under a key of known
  // value (RFC 5649, 4241) and opened on the host.
  std::vector<std::string> values_of(const std::vector<uint64_t>& handles) {
    const Bytes kek = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const keys::HsmKey wrapping = secret_key(kek, KeyType::Aes, {Attribute::of<AT::Wrap>(true)});
    std::string script =
        "from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding as p\n"
        "k = bytes.fromhex('" + hex(kek) + "')\n";
    for (uint64_t h : handles) {
      auto l = link();
      auto reply = zeph1::send_request(l, zeph1::wrap_key::create_wrap_key_request(
                                              session_handle_, wrapping.hsm_handle(), h,
                                              core::WrapMechanism::AesKeyWrapZeroPad, std::nullopt, 8192, std::nullopt,
                                              false));
      if (!reply) return {};
      auto wrapped = zeph1::wrap_key::process_wrap_key_response_blob(std::move(*reply));
      EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
      if (!wrapped) return {};
      script += "print(p(k, bytes.fromhex('" + hex(*wrapped) + "')).hex())\n";
    }
    return lines_of(python(script));
  }

  // A P-256 private key made on the host (its PKCS #8 DER) and another key's public point.
  std::pair<Bytes, core::EcPoint> p256_key_and_peer() {
    const auto out = lines_of(python(
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "a = ec.generate_private_key(ec.SECP256R1())\n"
        "print(a.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"
        "n = ec.generate_private_key(ec.SECP256R1()).public_key().public_numbers()\n"
        "print('%064x' % n.x); print('%064x' % n.y)\n"));
    EXPECT_EQ(out.size(), 3u);
    if (out.size() != 3) return {};
    return {unhex(out[0]), core::EcPoint(unhex(out[1]), unhex(out[2]))};
  }

  size_t multiplications() {
    size_t n = 0;
    for (int op : kMultiplications) n += opcode_count(op);
    return n;
  }
  // Every node's keys view, as text.
  std::vector<std::string> keys_views() {
    std::vector<std::string> out;
    for (int node = 0; node < 3; ++node) out.push_back(sim_->control({{"cmd", "keys"}, {"node", node}}).dump());
    return out;
  }

  std::expected<core::EcPoint, core::EcPointMultiplicationError> multiply(const core::Key& key, const core::EcPoint& p) {
    return pool_.run(session_->ec_point_multiply(key, p));
  }
  // An ECDH builder of `type` with the attributes.
  std::unique_ptr<core::EcdhKeyDerivationBuilder> ecdh_builder(KeyType type, core::AttributeTemplate attributes) {
    auto b = type == KeyType::Aes    ? session_->ecdh_derive_aes_key_builder()
             : type == KeyType::Des3 ? session_->ecdh_derive_des3_key_builder()
                                     : session_->ecdh_derive_generic_secret_key_builder();
    EXPECT_TRUE(b);
    for (auto& a : attributes) EXPECT_TRUE((*b)->add_attribute(std::move(a)));
    return std::move(*b);
  }
  std::expected<std::unique_ptr<core::Key>, core::EcdhDeriveKeyError> ecdh(KeyType type, core::AttributeTemplate attrs,
                                                                          const core::Key& base, core::EcdhParams params) {
    auto b = ecdh_builder(type, std::move(attrs));
    return pool_.run(b->ecdh_derive_key(base, std::move(params)));
  }

  orvelant::testing::TempDir tmp_;
  cluster::HsmConnectionPtr hsm_;
  uint32_t session_handle_ = 0;
};

// ---- point multiplication ----

// The NIST KAS rows with result P, two per curve: the IUT's static key multiplies the CAVS
// party's static point; x is Z (P-224 and P-521 cut from the HSM's padded halves).
TEST_F(ProviderKeyDeriveSim, PointMultiplicationMatchesTheNistRows) {
  const std::map<std::string, crypto::CurveId> curves = {
      {"EA - SHA1", crypto::CurveId::Prime192v1}, {"EB - SHA224", crypto::CurveId::Secp224r1},
      {"EC - SHA256", crypto::CurveId::Prime256v1}, {"ED - SHA384", crypto::CurveId::Secp384r1},
      {"EE - SHA512", crypto::CurveId::Secp521r1}};
  std::vector<orvelant::testing::VectorRecord> rows;
  std::map<std::string, int> taken;
  for (const auto& r : orvelant::testing::read_vectors(
           "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax", "COUNT")) {
    if (r.get("Result").rfind("P", 0) != 0 || taken[r.get("section")] == 2) continue;
    ++taken[r.get("section")];
    rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 10u);
  std::vector<std::pair<crypto::CurveId, std::string>> privates;
  for (const auto& r : rows) privates.emplace_back(curves.at(r.get("section")), r.get("dsIUT"));
  const auto pkcs8 = pkcs8_of(privates);
  ASSERT_EQ(pkcs8.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const crypto::CurveId curve = privates[i].first;
    const keys::HsmKey key = ec_key(pkcs8[i]);
    const core::EcPoint peer(unhex(rows[i].get("QsCAVSx")), unhex(rows[i].get("QsCAVSy")));
    auto product = multiply(key, peer);
    ASSERT_TRUE(product) << crypto::to_string(curve) << ": " << product.error().display();
    EXPECT_EQ(hex(product->x), hex(unhex(rows[i].get("Z")))) << crypto::to_string(curve);
    EXPECT_EQ(product->y.size(), crypto::prime_length(curve));
  }
  EXPECT_EQ(multiplications(), rows.size());
}

// secp256k1 against the host's ECDH; the peer point given by coordinates and, to the operation
// itself, DER-encoded in compressed form.
TEST_F(ProviderKeyDeriveSim, Secp256k1AgreesWithTheHost) {
  const auto out = lines_of(python(
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "a = ec.generate_private_key(ec.SECP256K1()); b = ec.generate_private_key(ec.SECP256K1())\n"
      "print(a.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"
      "n = b.public_key().public_numbers(); print('%064x' % n.x); print('%064x' % n.y)\n"
      "print(b.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint).hex())\n"
      "print(a.exchange(ec.ECDH(), b.public_key()).hex())\n"));
  ASSERT_EQ(out.size(), 5u);
  const keys::HsmKey key = ec_key(unhex(out[0]));
  auto product = multiply(key, core::EcPoint(unhex(out[1]), unhex(out[2])));
  ASSERT_TRUE(product) << product.error().display();
  EXPECT_EQ(hex(product->x), hex(unhex(out[4])));

  const Bytes compressed = unhex(out[3]);
  const Bytes der = orvelant::testing::der_tlv(0x04, compressed);
  auto self = std::dynamic_pointer_cast<cluster::VorlinSession>(session_);
  ASSERT_TRUE(self);
  auto again = pool_.run(session::key_management::derive::ec_point_multiply(self, key, crypto::EcPublicKeyEncoded(der)));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->x, product->x);
  EXPECT_EQ(again->y, product->y);
}

// Refused before anything reaches a node: a point off the curve, a key object of another kind.
// A key that may not derive is refused whatever the node answered.
TEST_F(ProviderKeyDeriveSim, PointMultiplicationRefusals) {
  const auto out = lines_of(python(
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "for i in range(2):\n"
      "  a = ec.generate_private_key(ec.SECP256R1())\n"
      "  print(a.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"
      "n = ec.generate_private_key(ec.SECP256R1()).public_key().public_numbers()\n"
      "print('%064x' % n.x); print('%064x' % n.y)\n"));
  ASSERT_EQ(out.size(), 4u);
  const keys::HsmKey key = ec_key(unhex(out[0]));
  Bytes y = unhex(out[3]);
  y.back() ^= 1;
  clear_traces();
  auto off = multiply(key, core::EcPoint(unhex(out[2]), y));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), core::EcPointMultiplicationError::Kind::EcPointDerDecoding) << off.error().debug();
  EXPECT_EQ(multiplications(), 0u);

  auto foreign = multiply(OtherKey(), core::EcPoint(unhex(out[2]), unhex(out[3])));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(),
            core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::UnsupportedKeyType).display());
  EXPECT_EQ(multiplications(), 0u);

  // The node answers for a key that may not derive; the provider does not hand the point out.
  const keys::HsmKey no_derive = ec_key(unhex(out[1]), false);
  clear_traces();
  auto refused = multiply(no_derive, core::EcPoint(unhex(out[2]), unhex(out[3])));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted).display());
  EXPECT_EQ(refused.error().kind(), core::EcPointMultiplicationError::Kind::KeyUsage);
}

// ---- ECDH derivation ----

TEST_F(ProviderKeyDeriveSim, EcdhDerivedKeysHoldTheLeadingBytesOfTheSharedSecret) {
  const auto out = lines_of(python(
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "for c in [ec.SECP256R1(), ec.SECP224R1()]:\n"
      "  a = ec.generate_private_key(c); b = ec.generate_private_key(c)\n"
      "  print(a.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"
      "  n = b.public_key().public_numbers(); w = (c.key_size + 7) // 8\n"
      "  print(n.x.to_bytes(w, 'big').hex()); print(n.y.to_bytes(w, 'big').hex())\n"
      "  print(a.exchange(ec.ECDH(), b.public_key()).hex())\n"));
  ASSERT_EQ(out.size(), 8u);
  const keys::HsmKey p256 = ec_key(unhex(out[0]));
  const keys::HsmKey p224 = ec_key(unhex(out[4]));
  const core::EcPoint peer256(unhex(out[1]), unhex(out[2]));
  const core::EcPoint peer224(unhex(out[5]), unhex(out[6]));
  auto none = [](core::EcPoint p) { return core::EcdhParams::create(std::move(p), std::nullopt, std::nullopt); };

  clear_traces();
  auto aes = ecdh(KeyType::Aes, {Attribute::of<AT::Size>(16), Attribute::of<AT::Extractable>(true)}, p256, none(peer256));
  ASSERT_TRUE(aes) << aes.error().display();
  auto des3 = ecdh(KeyType::Des3, {Attribute::of<AT::Extractable>(true)}, p224, none(peer224));
  ASSERT_TRUE(des3) << des3.error().display();
  // One multiplication and one two-step import each, on the node of the base key.
  EXPECT_EQ(multiplications(), 2u);
  EXPECT_EQ(opcode_count(kEncryptForImport), 2u);
  EXPECT_EQ(opcode_count(kImportEncrypted), 2u);
  const auto values = values_of({(*aes)->as<keys::HsmKey>()->hsm_handle(), (*des3)->as<keys::HsmKey>()->hsm_handle()});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], out[3].substr(0, 32));
  EXPECT_EQ(values[1], out[7].substr(0, 48));

  // Shared data follows x: a Size up to both lengths together.
  auto with_data = ecdh(KeyType::GenericSecret, {Attribute::of<AT::Size>(40), Attribute::of<AT::Extractable>(true)},
                        p256, core::EcdhParams::create(peer256, core::Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}, std::nullopt));
  ASSERT_TRUE(with_data) << with_data.error().display();
  const auto joined = values_of({(*with_data)->as<keys::HsmKey>()->hsm_handle()});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], out[3] + "a0a1a2a3a4a5a6a7");
}

TEST_F(ProviderKeyDeriveSim, EcdhRefusals) {
  const auto [pkcs8, peer] = p256_key_and_peer();
  const keys::HsmKey key = ec_key(pkcs8);

  // Longer than x: the not-large-enough line, nothing imported.
  clear_traces();
  orvelant::testing::LogCapture log(Level::Error);
  auto too_long = ecdh(KeyType::Aes, {Attribute::of<AT::Size>(48)}, key,
                       core::EcdhParams::create(peer, std::nullopt, std::nullopt));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), core::EcdhDeriveKeyError::Kind::Attribute);
  EXPECT_EQ(too_long.error().display(), "Attribute Value for (Size) is invalid");
  EXPECT_NE(log.all().find("The key data is not large enough to create a key of size 48"), std::string::npos);
  EXPECT_EQ(opcode_count(kEncryptForImport) + opcode_count(kImportEncrypted), 0u);

  // The refusals below send nothing at all.
  clear_traces();
  // A KDF named: refused before the base key is looked at (another provider's key object here).
  auto kdf = ecdh(KeyType::Aes, {Attribute::of<AT::Size>(16)}, OtherKey(), core::EcdhParams::create(peer, std::nullopt, 1));
  ASSERT_FALSE(kdf);
  EXPECT_EQ(kdf.error().display(), "The following operation is not implemented: ECDH with KDF is not supported.");
  auto foreign = ecdh(KeyType::Aes, {Attribute::of<AT::Size>(16)}, OtherKey(),
                      core::EcdhParams::create(peer, std::nullopt, std::nullopt));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), core::EcdhDeriveKeyError::Kind::KeyUsage);
  // A read-only session.
  auto read_only = open(core::SessionType::ReadOnly);
  ASSERT_TRUE(read_only);
  auto b = read_only->ecdh_derive_aes_key_builder();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->add_attribute(Attribute::of<AT::Size>(16)));
  auto ro = pool_.run((*b)->ecdh_derive_key(key, core::EcdhParams::create(peer, std::nullopt, std::nullopt)));
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().display(), core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly).display());
  EXPECT_EQ(multiplications() + opcode_count(kEncryptForImport) + opcode_count(kImportEncrypted), 0u);
}

// The permission check runs to its end before the pipeline starts: from a base key that may not
// derive, no token key is multiplied out, imported or copied to any node.
TEST_F(ProviderKeyDeriveSim, EcdhFromAKeyThatMayNotDeriveMakesNothing) {
  const auto [pkcs8, peer] = p256_key_and_peer();
  const keys::HsmKey key = ec_key(pkcs8, false);
  const auto before = keys_views();
  clear_traces();
  auto refused = ecdh(KeyType::Aes, {Attribute::of<AT::Size>(16), Attribute::of<AT::Token>(true)}, key,
                      core::EcdhParams::create(peer, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::EcdhDeriveKeyError::Kind::KeyUsage);
  EXPECT_EQ(refused.error().display(),
            core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted).display());
  EXPECT_EQ(multiplications(), 0u);
  EXPECT_EQ(opcode_count(kEncryptForImport), 0u);
  EXPECT_EQ(opcode_count(kImportEncrypted), 0u);
  EXPECT_EQ(keys_views(), before);
}

// ---- SP 800-108 ----

using KbkdfRow = hsm_sim::test::KbkdfVector;

// The first row of each PRF, counter width and counter place asked for.
std::vector<KbkdfRow> kbkdf_rows(const std::vector<std::string>& prfs, const std::vector<uint32_t>& widths) {
  std::vector<KbkdfRow> out;
  std::set<std::string> taken;
  for (const KbkdfRow& row : hsm_sim::test::kbkdf_vectors()) {
    const bool wanted = std::find(prfs.begin(), prfs.end(), row.prf) != prfs.end() &&
                        std::find(widths.begin(), widths.end(), row.rlen) != widths.end() && row.l % 8 == 0;
    if (wanted && taken.insert(row.prf + row.location + std::to_string(row.rlen)).second) out.push_back(row);
  }
  return out;
}

core::Sp800_108DataType fixed_input(const KbkdfRow& r) {
  Bytes enc = r.before;
  enc.insert(enc.end(), r.after.begin(), r.after.end());
  auto data = core::Sp800_108FixedInputData::create(core::Sp800_108CounterFormat::create(r.rlen), std::move(enc),
                                                    static_cast<uint32_t>(r.before.size()));
  EXPECT_TRUE(data);
  return core::Sp800_108DataType::fixed_input(std::move(*data));
}

TEST_F(ProviderKeyDeriveSim, Sp800_108MatchesTheNistCounterModeRows) {
  const auto rows = kbkdf_rows({"CMAC_AES128", "CMAC_AES256", "HMAC_SHA256"}, {16, 32});
  ASSERT_EQ(rows.size(), 18u) << "three PRFs, two counter widths, three counter places";
  std::vector<uint64_t> derived;
  // The derived session keys live as long as their key objects do.
  std::vector<std::unique_ptr<core::Key>> held;
  clear_traces();
  for (const auto& r : rows) {
    const bool cmac = r.prf.rfind("CMAC", 0) == 0;
    const keys::HsmKey base =
        secret_key(r.ki, cmac ? KeyType::Aes : KeyType::GenericSecret, {Attribute::of<AT::Derive>(true)});
    auto b = session_->sp800_108_derive_generic_secret_key_builder();
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->add_attribute(Attribute::of<AT::Size>(r.l / 8)));
    ASSERT_TRUE((*b)->add_attribute(Attribute::of<AT::Extractable>(true)));
    const auto prf = cmac ? core::Sp800_108KdfType::aes_cmac() : core::Sp800_108KdfType::hmac(core::DigestMechanism::DigestSha256);
    auto key = pool_.run((*b)->sp800_108_derive_key(base, prf, fixed_input(r)));
    ASSERT_TRUE(key) << r.prf << " " << r.location << " " << r.rlen << ": " << key.error().display();
    derived.push_back((*key)->as<keys::HsmKey>()->hsm_handle());
    held.push_back(std::move(*key));
  }
  EXPECT_EQ(opcode_count(kDerive), rows.size());
  const auto values = values_of(derived);
  ASSERT_EQ(values.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(values[i], hex(rows[i].ko)) << rows[i].prf << " " << rows[i].location << " " << rows[i].rlen;
  }
}

TEST_F(ProviderKeyDeriveSim, Sp800_108Refusals) {
  const keys::HsmKey base = secret_key(Bytes(16, 3), KeyType::Aes, {Attribute::of<AT::Derive>(true)});
  auto derive = [&](const core::Key& key, core::Sp800_108KdfType prf, core::Sp800_108DataType data,
                    core::AttributeTemplate attrs) {
    auto b = session_->sp800_108_derive_aes_key_builder();
    EXPECT_TRUE(b);
    for (auto& a : attrs) EXPECT_TRUE((*b)->add_attribute(std::move(a)));
    return pool_.run((*b)->sp800_108_derive_key(key, prf, std::move(data)));
  };
  core::Sp800_108DataType::Counter labelled;
  labelled.counter_format = core::Sp800_108CounterFormat::create(16);
  labelled.dkm_length_bits = 32;
  labelled.label = {'l', 'a', 'b'};
  labelled.context = {1, 2, 3};
  clear_traces();
  // AES-CMAC with label and context: the request cannot be built, nothing is sent.
  auto cmac = derive(base, core::Sp800_108KdfType::aes_cmac(), core::Sp800_108DataType::counter(labelled),
                     {Attribute::of<AT::Size>(16)});
  ASSERT_FALSE(cmac);
  EXPECT_EQ(cmac.error().kind(), core::Sp800_108DeriveKeyError::Kind::InvalidSp800_108Data) << cmac.error().debug();
  // Without Size; of another provider's key.
  KbkdfRow r;
  r.rlen = 16;
  r.before = {1, 2, 3};
  auto no_size = derive(base, core::Sp800_108KdfType::aes_cmac(), fixed_input(r), {});
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().display(), core::CommonAttributeError(core::CommonAttributeError::Kind::IncompleteTemplate).display());
  auto foreign = derive(OtherKey(), core::Sp800_108KdfType::aes_cmac(), fixed_input(r), {Attribute::of<AT::Size>(16)});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), core::Sp800_108DeriveKeyError::Kind::KeyUsage);
  EXPECT_EQ(opcode_count(kDerive), 0u);

  // The node refuses a base key that may not derive.
  const keys::HsmKey plain = secret_key(Bytes(16, 4), KeyType::Aes);
  auto refused = derive(plain, core::Sp800_108KdfType::aes_cmac(), fixed_input(r), {Attribute::of<AT::Size>(16)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted).display());
  EXPECT_EQ(opcode_count(kDerive), 1u);
}

// ---- without the option ----

class ProviderKeyDeriveWithoutOption : public ProviderKeyDeriveSim {
 protected:
  json options() const override { return json::object(); }
};

TEST_F(ProviderKeyDeriveWithoutOption, NeitherMultiplicationNorEcdhRuns) {
  const auto [pkcs8, peer] = p256_key_and_peer();
  const keys::HsmKey key = ec_key(pkcs8);
  const std::string text =
      "The following operation is not implemented: ecdh_without_derivation option not configured, check Orvelant "
      "client configuration.";
  clear_traces();
  auto product = multiply(key, peer);
  ASSERT_FALSE(product);
  EXPECT_EQ(product.error().display(), text);
  auto derived = ecdh(KeyType::Aes, {Attribute::of<AT::Size>(16)}, key,
                      core::EcdhParams::create(peer, std::nullopt, std::nullopt));
  ASSERT_FALSE(derived.has_value());
  EXPECT_EQ(derived.error().display(), text);
  EXPECT_EQ(multiplications() + opcode_count(kEncryptForImport) + opcode_count(kImportEncrypted), 0u);
}

}  // namespace
