// Attributes of keys held in a three-node hsm_sim cluster, read through a provider session: the
// EC parameters and point derived as the Java layer expects (openssl and python3-cryptography as
// the oracles), the modulus size of RSA keys only, private material refused without a request,
// the simulator's refusals and dropped connections, templates read back, and the curve lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelant/session/attributes.h"
#include "foreign_key.h"
#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

using core::GetAttributeErrorResponse;
using core::GetAttributeResponse;
using core::GetAttributeResult;
using AT = core::AttributeType;
constexpr int kGetAttribute = 19, kExportPublicKey = 31;
constexpr uint32_t kAttributeTypeInvalid = 0xAF;

struct CurveCase {
  crypto::CurveId id;
  const char* openssl_name;
  const char* python_name;
};
const CurveCase kCurves[] = {
    {crypto::CurveId::Prime192v1, "prime192v1", "SECP192R1"}, {crypto::CurveId::Prime256v1, "prime256v1", "SECP256R1"},
    {crypto::CurveId::Secp256k1, "secp256k1", "SECP256K1"},   {crypto::CurveId::Secp224r1, "secp224r1", "SECP224R1"},
    {crypto::CurveId::Secp384r1, "secp384r1", "SECP384R1"},   {crypto::CurveId::Secp521r1, "secp521r1", "SECP521R1"},
};

// A PKCS #8 key drawn by python3-cryptography with, for EC keys, the DER OCTET STRING of its point.
struct DrawnKey {
  Bytes pkcs8;
  Bytes der_point;
};
std::vector<DrawnKey> draw_keys(const TempDir& tmp) {
  std::string script = R"(
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives import serialization as s
def der_octets(b):
    return (bytes([4, len(b)]) if len(b) < 128 else bytes([4, 0x81, len(b)])) + b
def pk8(k):
    return k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex()
)";
  for (const auto& c : kCurves) {
    script += std::string("k = ec.generate_private_key(ec.") + c.python_name + "())\n";
    script += "print(pk8(k), der_octets(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)).hex())\n";
  }
  script += "print(pk8(rsa.generate_private_key(65537, 2048)), '')\n";
  std::vector<DrawnKey> out;
  std::string text = python(tmp, script);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out.push_back({unhex(line.substr(0, space)), unhex(line.substr(space + 1))});
  }
  return out;
}

Bytes openssl_ec_params(const TempDir& tmp, const std::string& curve) {
  const std::string path = tmp.file("params.der");
  EXPECT_EQ(run("openssl ecparam -name " + curve + " -outform DER -out " + path), 0);
  return read_file(path);
}

class ProviderAttributes : public ProviderSessionCluster {
 protected:
  std::vector<GetAttributeResult> fetch(const keys::HsmKey& key, std::vector<Attribute> attributes,
                                        std::vector<core::SubTemplateAttribute> templates = {}) {
    auto builder = rw_->build_get_attribute_collection_builder(key);
    EXPECT_TRUE(builder);
    if (!builder) return {};
    for (auto& a : attributes) EXPECT_TRUE((*builder)->add_attribute(std::move(a)));
    for (auto t : templates) EXPECT_TRUE((*builder)->add_sub_template(t));
    auto fetched = pool_.run((*builder)->fetch());
    EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error().display());
    return fetched ? std::move(*fetched) : std::vector<GetAttributeResult>{};
  }
  std::expected<std::vector<GetAttributeResult>, core::GetObjectAttributesError> try_fetch(
      const keys::HsmKey& key, std::vector<Attribute> attributes) {
    auto builder = rw_->build_get_attribute_collection_builder(key);
    EXPECT_TRUE(builder);
    for (auto& a : attributes) EXPECT_TRUE((*builder)->add_attribute(std::move(a)));
    return pool_.run((*builder)->fetch());
  }
  static Bytes bytes_of(const GetAttributeResult& r) {
    const auto* ok = std::get_if<GetAttributeResponse>(&r);
    if (ok == nullptr) return {};
    const auto* b = ok->attribute.get<util::SecureBytes>();
    return b ? Bytes(b->begin(), b->end()) : Bytes{};
  }
  static std::string refusal(const GetAttributeResult& r, AT want) {
    const auto* e = std::get_if<GetAttributeErrorResponse>(&r);
    if (e == nullptr) return "answered";
    EXPECT_EQ(e->attribute, want);
    return std::string(e->error.variant_name());
  }

  TempDir tmp_;
};

// Imported keys of every curve and RSA, a generated pair, an AES key: EcParams is openssl's DER
// OID, EcPoint the DER OCTET STRING of python's point (the simulator answers the raw point),
// ModulusBits only for RSA, private material refused without any request reaching the node.
TEST_F(ProviderAttributes, DerivedAttributesOfImportedAndGeneratedKeys) {
  const std::vector<DrawnKey> drawn = draw_keys(tmp_);
  ASSERT_EQ(drawn.size(), std::size(kCurves) + 1);
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    SCOPED_TRACE(kCurves[i].openssl_name);
    const uint64_t handle = import_private_key(0, drawn[i].pkcs8, core::KeyType::Ec);
    ASSERT_NE(handle, 0u);
    const auto entries = fetch(persistent(handle, {0}),
                               {Attribute::of<AT::EcParams>({}), Attribute::of<AT::EcPoint>({}),
                                Attribute::of<AT::ModulusBits>(0), Attribute::of<AT::KeyType>(core::KeyType::Aes)});
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(bytes_of(entries[0]), openssl_ec_params(tmp_, kCurves[i].openssl_name));
    EXPECT_EQ(bytes_of(entries[1]), drawn[i].der_point);
    EXPECT_EQ(refusal(entries[2], AT::ModulusBits), "AttributeInvalid");
    ASSERT_TRUE(std::holds_alternative<GetAttributeResponse>(entries[3]));
    EXPECT_EQ(std::get<GetAttributeResponse>(entries[3]).attribute, Attribute::of<AT::KeyType>(core::KeyType::Ec));

    auto curve = pool_.run(session::get_curve_id_of_ec_key(rw_, persistent(handle, {0})));
    ASSERT_TRUE(curve) << curve.error().display();
    EXPECT_EQ(*curve, kCurves[i].id);
    auto ec_curve = pool_.run(session::ec_common::get_ec_curve(rw_, persistent(handle, {0})));
    ASSERT_TRUE(ec_curve) << ec_curve.error().display();
    EXPECT_EQ(ec_curve->curve_id(), kCurves[i].id);
  }

  // A generated pair: both halves give the curve's OID and the same DER point.
  const Bytes p384 = openssl_ec_params(tmp_, "secp384r1");
  const auto [priv, pub] = generate_ec_pair(1, p384);
  ASSERT_NE(priv, 0u);
  const auto of_priv = fetch(persistent(priv, {1}), {Attribute::of<AT::EcParams>({}), Attribute::of<AT::EcPoint>({})});
  const auto of_pub = fetch(persistent(pub, {1}), {Attribute::of<AT::EcParams>({}), Attribute::of<AT::EcPoint>({})});
  ASSERT_EQ(of_priv.size(), 2u);
  ASSERT_EQ(of_pub.size(), 2u);
  EXPECT_EQ(bytes_of(of_priv[0]), p384);
  EXPECT_EQ(bytes_of(of_pub[0]), p384);
  const Bytes point = bytes_of(of_pub[1]);
  EXPECT_EQ(point.size(), crypto::der_uncompressed_point_length(crypto::CurveId::Secp384r1));
  EXPECT_EQ(bytes_of(of_priv[1]), point);

  // RSA: the modulus size; no curve.
  const uint64_t rsa = import_private_key(2, drawn.back().pkcs8, core::KeyType::Rsa);
  ASSERT_NE(rsa, 0u);
  const auto of_rsa = fetch(persistent(rsa, {2}), {Attribute::of<AT::ModulusBits>(0), Attribute::of<AT::EcParams>({})});
  ASSERT_EQ(of_rsa.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<GetAttributeResponse>(of_rsa[0]));
  EXPECT_EQ(std::get<GetAttributeResponse>(of_rsa[0]).attribute, Attribute::of<AT::ModulusBits>(2048));
  EXPECT_TRUE(std::holds_alternative<GetAttributeErrorResponse>(of_rsa[1]));

  // AES: no modulus size, no curve; both curve lookups refuse it.
  const uint64_t aes = seed({0})[0];
  const auto of_aes = fetch(persistent(aes, {0}), {Attribute::of<AT::ModulusBits>(0)});
  ASSERT_EQ(of_aes.size(), 1u);
  EXPECT_EQ(refusal(of_aes[0], AT::ModulusBits), "AttributeInvalid");
  auto no_curve = pool_.run(session::get_curve_id_of_ec_key(rw_, persistent(aes, {0})));
  ASSERT_FALSE(no_curve);
  EXPECT_EQ(no_curve.error().variant_name(), "GetAttribute");
  auto no_ec_curve = pool_.run(session::ec_common::get_ec_curve(rw_, persistent(aes, {0})));
  ASSERT_FALSE(no_ec_curve);
  EXPECT_EQ(no_ec_curve.error().variant_name(), "KeyUsage");
  EXPECT_NE(no_ec_curve.error().debug().find("KeyTypeInconsistent"), std::string::npos) << no_ec_curve.error().debug();

  // Private material: refused on the host, nothing reaches the node.
  clear_traces();
  const auto secret = fetch(persistent(rsa, {2}), {Attribute::of<AT::Value>({}),
                                                   Attribute::of<AT::PrivateExponent>(core::BigEndianUnsignedBigInteger(Bytes{}))});
  ASSERT_EQ(secret.size(), 2u);
  EXPECT_EQ(refusal(secret[0], AT::Value), "AttributeSensitive");
  EXPECT_EQ(refusal(secret[1], AT::PrivateExponent), "AttributeSensitive");
  EXPECT_EQ(opcode_count(2, kGetAttribute), 0u);
}

// The node refuses Modifiable as an invalid attribute type: read as true. Another attribute
// refused so is an AttributeInvalid entry. The same attribute twice gives two entries; an empty
// builder an empty list.
TEST_F(ProviderAttributes, RefusedTypesDuplicatesAndAnEmptyBuilder) {
  const uint64_t aes = seed({0})[0];
  ASSERT_TRUE(fault(0, {{"opcode", kGetAttribute}, {"action", "status"}, {"status", kAttributeTypeInvalid}, {"inner", true}, {"count", 2}}));
  const auto entries = fetch(persistent(aes, {0}), {Attribute::of<AT::Modifiable>(false), Attribute::of<AT::Label>(""),
                                                    Attribute::of<AT::Token>(false), Attribute::of<AT::Token>(false)});
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<GetAttributeResponse>(entries[0]));
  EXPECT_EQ(std::get<GetAttributeResponse>(entries[0]).attribute, Attribute::of<AT::Modifiable>(true));
  EXPECT_EQ(refusal(entries[1], AT::Label), "AttributeInvalid");
  for (int i : {2, 3}) {
    ASSERT_TRUE(std::holds_alternative<GetAttributeResponse>(entries[i]));
    EXPECT_EQ(std::get<GetAttributeResponse>(entries[i]).attribute, Attribute::of<AT::Token>(true));
  }
  EXPECT_TRUE(fetch(persistent(aes, {0}), {}).empty());

  // A second template of one kind is refused; a key of another provider gets no builder.
  auto builder = rw_->build_get_attribute_collection_builder(persistent(aes, {0}));
  ASSERT_TRUE(builder);
  EXPECT_TRUE((*builder)->add_sub_template(core::SubTemplateAttribute::WrapTemplate));
  auto again = (*builder)->add_sub_template(core::SubTemplateAttribute::WrapTemplate);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().variant_name(), "DuplicateSubTemplate");
  const orvelant_test::ForeignKey foreign;
  auto refused = rw_->build_get_attribute_collection_builder(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "The provided object is not valid for this HSM");
  auto no_curve = pool_.run(session::get_curve_id_of_ec_key(rw_, foreign));
  ASSERT_FALSE(no_curve);
  EXPECT_EQ(no_curve.error().display(),
            "Failed to create GetAttributesBuilder. Reason: The provided object is not valid for this HSM");
}

// A wrap template comes back whole, whatever the sub-builder was given, after the plain
// attributes and marked with its kind.
TEST_F(ProviderAttributes, WrapTemplateIsReadBack) {
  namespace skg = zeph1::symmetric_key_generation;
  auto reply = send(0, skg::create_generate_symmetric_key_pkcs_request(
                           session_handle(0),
                           {Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                            Attribute::of<AT::KeyType>(core::KeyType::Aes), Attribute::of<AT::Size>(uint64_t{32}),
                            Attribute::of<AT::Token>(true)},
                           {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::Label>("wrapped-by")}}}));
  ASSERT_TRUE(reply);
  auto handle = skg::process_generate_symmetric_key_response(std::move(*reply));
  ASSERT_TRUE(handle) << handle.error().display();

  auto builder = rw_->build_get_attribute_collection_builder(persistent(*handle, {0}));
  ASSERT_TRUE(builder);
  ASSERT_TRUE((*builder)->add_attribute(Attribute::of<AT::Token>(false)));
  auto sub = (*builder)->add_sub_template(core::SubTemplateAttribute::WrapTemplate);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->get().add_attribute(Attribute::of<AT::Extractable>(true)));
  auto entries = pool_.run((*builder)->fetch());
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 2u);
  ASSERT_TRUE(std::holds_alternative<GetAttributeResponse>((*entries)[1]));
  const auto& read = std::get<GetAttributeResponse>((*entries)[1]);
  // Labels in the HSM's attribute lists end with a zero byte; the reader keeps it.
  EXPECT_EQ(read.attribute, Attribute::of<AT::Label>(std::string("wrapped-by\0", 11)));
  EXPECT_EQ(read.sub_template, core::SubTemplateAttribute::WrapTemplate);
}

Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Key references are built on the host from the key type the node reports: the marker once (EC)
// or twice (RSA), the handle little-endian, then whole markers; a length below the minimum is an
// Internal entry, as is a key of another type.
TEST_F(ProviderAttributes, KeyReferencesOfEcAndRsaKeys) {
  const std::vector<DrawnKey> drawn = draw_keys(tmp_);
  const uint64_t ec = import_private_key(0, drawn[1].pkcs8, core::KeyType::Ec);
  const uint64_t rsa = import_private_key(0, drawn.back().pkcs8, core::KeyType::Rsa);
  const uint64_t aes = seed({0})[0];
  ASSERT_NE(ec, 0u);
  ASSERT_NE(rsa, 0u);
  const Bytes marker = {0xEA, 0xFC, 0xFC, 0xEE};
  auto reference_of = [&](uint64_t handle, size_t length) {
    return fetch(persistent(handle, {0}), {Attribute::of<AT::KeyReference>(util::SecureBytes(length))});
  };
  auto ec12 = reference_of(ec, 12);
  ASSERT_EQ(ec12.size(), 1u);
  EXPECT_EQ(bytes_of(ec12[0]), concat(marker, le64(ec)));
  auto ec16 = reference_of(ec, 16);
  EXPECT_EQ(bytes_of(ec16[0]), concat(concat(marker, le64(ec)), marker));
  auto rsa16 = reference_of(rsa, 16);
  EXPECT_EQ(bytes_of(rsa16[0]), concat(concat(marker, marker), le64(rsa)));
  EXPECT_EQ(refusal(reference_of(ec, 11)[0], AT::KeyReference), "Internal");
  EXPECT_EQ(refusal(reference_of(rsa, 12)[0], AT::KeyReference), "Internal");
  EXPECT_EQ(refusal(reference_of(aes, 16)[0], AT::KeyReference), "Internal");
}

// A connection dropped under a plain attribute ends the fetch with Device(Disconnected); dropped
// under the point export it only marks EcPoint.
TEST_F(ProviderAttributes, DroppedConnectionEndsTheFetchExceptDuringThePointExport) {
  const std::vector<DrawnKey> drawn = draw_keys(tmp_);
  const uint64_t ec = import_private_key(0, drawn[1].pkcs8, core::KeyType::Ec);
  ASSERT_NE(ec, 0u);
  ASSERT_TRUE(fault(0, {{"opcode", kGetAttribute}, {"action", "drop"}, {"count", 1}}));
  auto dropped = try_fetch(persistent(ec, {0}), {Attribute::of<AT::Label>("")});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().variant_name(), "Device");
  EXPECT_EQ(dropped.error().display(), "Communication with the device was lost during the execution of the function.");

  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(fault(0, {{"opcode", kExportPublicKey}, {"action", "drop"}, {"count", 1}}));
  auto marked = try_fetch(persistent(ec, {0}), {Attribute::of<AT::KeyType>(core::KeyType::Aes), Attribute::of<AT::EcPoint>({})});
  ASSERT_TRUE(marked) << marked.error().display();
  ASSERT_EQ(marked->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<GetAttributeResponse>((*marked)[0]));
  EXPECT_EQ(refusal((*marked)[1], AT::EcPoint), "Internal");
}

}  // namespace
}  // namespace orvelant::testing
