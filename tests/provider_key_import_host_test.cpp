// Key import on the host: the key material taken out of a template and encoded per import mode,
// the choice of the import mode, the refusals before any request, the conversions of the HSM's
// refusals and of the request errors, and the requests as the simulated HSM's own parser reads
// them. Keys and points come from python3-cryptography, which also reads the PKCS #8 the host
// builds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "hsm_sim/frame.h"
#include "key_creation_error_support.h"
#include "log_capture.h"
#include "orv/wire.h"
#include "orvelant/session/key_management/import/import_key.h"
#include "provider_wire_decode.h"

namespace {

using namespace orvelant;
using namespace orvelant::session::key_management;
using orvelant::testing::hex;
using orvelant::testing::unhex;
using AT = core::AttributeType;
using Bytes = std::vector<uint8_t>;
using Level = util::log::Level;
using core::Attribute;
using core::BigEndianUnsignedBigInteger;

// These are used below as EcParams values. Each is a whole DER OBJECT IDENTIFIER, with tag 06 and
// a length byte before the content, as the tests put it into a template.
const Bytes kP256 = unhex("06082A8648CE3D030107");
const Bytes kP384 = unhex("06052B81040022");
const Bytes kP521 = unhex("06052B81040023");
const Bytes kSecp256k1 = unhex("06052B8104000A");
const Bytes kBrainpoolP256r1 = unhex("06092B2403030208010107");  // not a curve of the provider

// Key material made once by python3-cryptography: named lines of hex.
const std::map<std::string, std::string>& material() {
  // The lambda runs on the first call and its map is kept for the rest of the process, so python
  // makes the keys once and the tests share them. The keys are new in each run, so expectations
  // have to be looked up by name or derived from these lines, never written as constants.
  static const std::map<std::string, std::string> m = [] {
    orvelant::testing::TempDir tmp;
    // Without a size, h() writes the fewest whole bytes that hold the number, and one byte for
    // zero. A private value with a leading zero byte is therefore printed shorter than its curve's
    // field, while the points keep the fixed length of their encoding.
    const std::string out = orvelant::testing::python(tmp, R"(
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives import serialization as s
def h(i, n=None):
    n = n or max(1, (i.bit_length() + 7) // 8)
    return i.to_bytes(n, 'big').hex()
for name, c in [('p256', ec.SECP256R1()), ('p384', ec.SECP384R1()), ('p521', ec.SECP521R1()), ('k256', ec.SECP256K1())]:
    k = ec.generate_private_key(c)
    p = k.public_key()
    print(name + '_d', h(k.private_numbers().private_value))
    print(name + '_raw', p.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
    print(name + '_cmp', p.public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint).hex())
r = rsa.generate_private_key(65537, 2048).private_numbers()
for name, v in [('n', r.public_numbers.n), ('e', r.public_numbers.e), ('d', r.d), ('p', r.p), ('q', r.q),
                ('dp', r.dmp1), ('dq', r.dmq1), ('qi', r.iqmp)]:
    print('rsa_' + name, h(v))
)");
    std::map<std::string, std::string> lines;
    size_t at = 0;
    // Splits each line at its first space: "rsa_e 010001" gives the key rsa_e and the value
    // 010001, and a line without a space is skipped. When the last line has no newline, end is
    // npos: substr then takes the rest and at moves to the end, which stops the loop.
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) lines[line.substr(0, sp)] = line.substr(sp + 1);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
  }();
  return m;
}
// An unknown name is recorded as a test failure and gives empty bytes, so the caller goes on
// running and does not dereference the end iterator.
Bytes m(const std::string& name) {
  auto it = material().find(name);
  EXPECT_NE(it, material().end()) << name;
  return it == material().end() ? Bytes{} : unhex(it->second);
}
BigEndianUnsignedBigInteger num(const std::string& name) { return BigEndianUnsignedBigInteger(m(name)); }

// A DER OCTET STRING around the bytes (one or two length bytes).
Bytes octet_string(const Bytes& b) { return orvelant::testing::der_tlv(0x04, b); }

// Keys each attribute by its own type. When a kind is given twice the later one wins, so a row
// can't hold duplicates by the time it reaches the import code.
AttributeMap map_of(std::vector<Attribute> attributes) {
  AttributeMap out;
  for (auto& a : attributes) out.insert_or_assign(a.type(), std::move(a));
  return out;
}
template <AT T>
Attribute bytes_attr(const Bytes& b) {
  return Attribute::of_bytes<T>(b);
}
// Gives three attributes without CRT and eight with it. The order matters: the import mode test
// erases the element at index 1 and relies on that being PublicExponent.
std::vector<Attribute> rsa_components(bool crt) {
  std::vector<Attribute> out = {Attribute::of<AT::Modulus>(num("rsa_n")),
                                Attribute::of<AT::PublicExponent>(num("rsa_e")),
                                Attribute::of<AT::PrivateExponent>(num("rsa_d"))};
  if (crt) {
    out.push_back(Attribute::of<AT::Prime1>(num("rsa_p")));
    out.push_back(Attribute::of<AT::Prime2>(num("rsa_q")));
    out.push_back(Attribute::of<AT::Exponent1>(num("rsa_dp")));
    out.push_back(Attribute::of<AT::Exponent2>(num("rsa_dq")));
    out.push_back(Attribute::of<AT::Coefficient>(num("rsa_qi")));
  }
  return out;
}

// For rows whose mode is expected to be found. A refusal fails the test but still returns the
// symmetric mode, so callers can chain a call on the result without a check. Tests that expect a
// refusal of the mode itself call from_operation_mode directly.
ImportKeyMode mode_of(OperationMode mode, const AttributeMap& attributes) {
  auto made = ImportKeyMode::from_operation_mode(mode, attributes);
  EXPECT_TRUE(made) << (made ? "" : made.error().display());
  return made ? *made : ImportKeyMode::symmetric();
}

// Reduces a template to its attribute types, so that what is left after the key material was taken
// out can be compared as a set, whatever the values are.
std::set<AT> kinds_of(const AttributeMap& attributes) {
  std::set<AT> out;
  for (const auto& [k, a] : attributes) out.insert(k);
  return out;
}

// ---- key data per mode ----

struct KeyDataRow {
  std::string name;
  OperationMode mode;
  std::vector<Attribute> attributes;
  Bytes key_data;
  // Compared as an exact set, so a kind that is wrongly removed fails the row just as one that is
  // wrongly kept.
  std::set<AT> left;  // the kinds the template keeps
};

// Each row gives the template before the call, the exact bytes expected out of it and the kinds
// that must remain. The EC public rows pass the same point in different encodings and all expect
// the uncompressed form.
TEST(ImportKeyMaterial, KeyDataPerMode) {
  std::vector<Attribute> without_crt = rsa_components(false);
  // Deliberately at odds with the 2048-bit key: the loop below expects 2048 afterwards, which
  // shows that the size is taken from the modulus and not from the caller.
  without_crt.push_back(Attribute::of<AT::ModulusBits>(1024));
  const Bytes p256 = m("p256_raw"), p521 = m("p521_raw");
  // The RSA public key data is the modulus alone, and Modulus still stays in the template. For the
  // private key without CRT values the data is the modulus directly followed by the private
  // exponent; both leave the template and PublicExponent stays.
  const std::vector<KeyDataRow> rows = {
      {"AES value", OperationMode::ImportAesKey, {bytes_attr<AT::Value>(Bytes(16, 0x5A))}, Bytes(16, 0x5A), {}},
      {"RSA public", OperationMode::ImportRsaPublicKey,
       {Attribute::of<AT::Modulus>(num("rsa_n")), Attribute::of<AT::PublicExponent>(num("rsa_e"))}, m("rsa_n"),
       {AT::Modulus, AT::PublicExponent}},
      {"RSA private without CRT", OperationMode::ImportRsaPrivateKey, without_crt,
       orvelant::testing::concat(m("rsa_n"), m("rsa_d")), {AT::ModulusBits, AT::PublicExponent}},
      {"P-256 raw 65", OperationMode::ImportEcPublicKey, {bytes_attr<AT::EcParams>(kP256), bytes_attr<AT::EcPoint>(p256)},
       p256, {AT::EcParams}},
      {"P-256 DER 67", OperationMode::ImportEcPublicKey,
       {bytes_attr<AT::EcParams>(kP256), bytes_attr<AT::EcPoint>(octet_string(p256))}, p256, {AT::EcParams}},
      {"P-256 compressed 33", OperationMode::ImportEcPublicKey,
       {bytes_attr<AT::EcParams>(kP256), bytes_attr<AT::EcPoint>(m("p256_cmp"))}, p256, {AT::EcParams}},
      {"P-521 DER 136", OperationMode::ImportEcPublicKey,
       {bytes_attr<AT::EcParams>(kP521), bytes_attr<AT::EcPoint>(octet_string(p521))}, p521, {AT::EcParams}},
      {"P-521 compressed DER 69", OperationMode::ImportEcPublicKey,
       {bytes_attr<AT::EcParams>(kP521), bytes_attr<AT::EcPoint>(octet_string(m("p521_cmp")))}, p521, {AT::EcParams}},
  };
  // Checks that the row names tell the truth about the lengths. An uncompressed P-256 point is 1 +
  // 32 + 32 = 65 bytes, and tag and length make 67. For P-521 it is 1 + 66 + 66 = 133, which is
  // over 127 and needs a second length byte, so 136. Compressed it is 1 + 66 = 67, and 69 with the
  // header.
  EXPECT_EQ(octet_string(p256).size(), 67u);
  EXPECT_EQ(octet_string(p521).size(), 136u);
  EXPECT_EQ(octet_string(m("p521_cmp")).size(), 69u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttributeMap attributes = map_of(row.attributes);
    // The mode has to be chosen before the next call, because for an RSA private key it depends on
    // the components that attributes_to_key_data then takes out of the same map.
    const ImportKeyMode mode = mode_of(row.mode, attributes);
    auto key_data = mode.attributes_to_key_data(attributes);
    ASSERT_TRUE(key_data) << key_data.error().display();
    EXPECT_EQ(hex(*key_data), hex(row.key_data));
    EXPECT_EQ(kinds_of(attributes), row.left);
    // Applies to the row that carries ModulusBits; the others skip it. The set comparison above
    // already fails if that row loses the attribute, so the check can't be passed over unnoticed
    // there.
    if (auto bits = attributes.find(AT::ModulusBits); bits != attributes.end()) {
      EXPECT_EQ(*bits->second.get<uint32_t>(), 2048u) << "set from the modulus, replacing the caller's";
    }
  }
}

// RSA with CRT values and EC private keys on the four curves become PKCS #8 that
// python3-cryptography reads back to the same numbers; the material leaves the template.
TEST(ImportKeyMaterial, PrivateKeysBecomePkcs8TheHostReads) {
  // python prints numbers as lower-case hex without leading zeros.
  const auto bare = [](const std::string& name) {
    // Matches python's '%x', which drops leading zeros: 010001 becomes 10001. The size test keeps
    // the last digit, so a zero stays "0". at() throws for a missing name, which also fails the
    // test.
    std::string h = material().at(name);
    while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
    return h;
  };
  orvelant::testing::TempDir tmp;
  // The script grows by one key at a time and runs once at the end, so python is started a single
  // time. Each addition to script needs its line in want at the same place, since the whole output
  // is compared.
  std::string script = "from cryptography.hazmat.primitives.serialization import load_der_private_key as l\n";
  std::string want;
  AttributeMap rsa = map_of(rsa_components(true));
  // attributes_to_key_data empties the map it is given, so the template must be a named variable
  // that can be checked afterwards. mode_of has finished reading it by the time the material is
  // taken.
  auto rsa_der = mode_of(OperationMode::ImportRsaPrivateKey, rsa).attributes_to_key_data(rsa);
  ASSERT_TRUE(rsa_der) << rsa_der.error().display();
  // With CRT values PublicExponent goes into the PKCS #8 too, so nothing stays behind, unlike the
  // import without CRT values, where it remains in the template.
  EXPECT_TRUE(rsa.empty());
  // The None argument is the password: the loader accepts the key without one because it is not
  // encrypted. Printing iqmp as well shows that the CRT values were carried over, not just n and
  // d.
  script += "k = l(bytes.fromhex('" + hex(*rsa_der) +
            "'), None).private_numbers()\nprint('%x %x %x' % (k.public_numbers.n, k.d, k.iqmp))\n";
  want += bare("rsa_n") + " " + bare("rsa_d") + " " + bare("rsa_qi") + "\n";
  // Each tuple holds the prefix of the names in material(), the EcParams bytes and the curve name
  // python reports. The name is compared too, so a key encoded under the wrong curve fails even if
  // its number is right.
  for (const auto& [curve, params, name] : {std::tuple{"p256", kP256, "secp256r1"}, std::tuple{"p384", kP384, "secp384r1"},
                                            std::tuple{"p521", kP521, "secp521r1"}, std::tuple{"k256", kSecp256k1, "secp256k1"}}) {
    const std::string c(curve);
    // The private value may be shorter than the field when its leading byte is zero. The
    // comparison is by number, so it holds whatever padding the encoding adds.
    AttributeMap ec = map_of({bytes_attr<AT::EcParams>(params), bytes_attr<AT::Value>(m(c + "_d"))});
    auto der = mode_of(OperationMode::ImportEcPrivateKey, ec).attributes_to_key_data(ec);
    ASSERT_TRUE(der) << c << ": " << der.error().display();
    EXPECT_TRUE(ec.empty());
    script += "k = l(bytes.fromhex('" + hex(*der) + "'), None)\nprint(k.curve.name, '%x' % k.private_numbers().private_value)\n";
    want += std::string(name) + " " + bare(c + "_d") + "\n";
  }
  EXPECT_EQ(orvelant::testing::python(tmp, script), want);
}

// One template that attributes_to_key_data must refuse. Choosing the mode has to succeed for it,
// since the loop goes through mode_of, which reports a refusal there as a failure.
struct RefusalRow {
  std::string name;
  OperationMode mode;
  std::vector<Attribute> attributes;
  std::string display;  // the start of the error's display form
  std::string logged;  // part of an error line; empty: none asked for
};

// Material the host refuses before any request: the error and its error line.
TEST(ImportKeyMaterial, RefusedBeforeAnyRequest) {
  // For the compressed point, 32 bytes of FF give an x above the P-256 field prime, so no point
  // has it. The rows with a missing attribute share one display form, and the log line is what
  // names the attribute where it can.
  const std::vector<RefusalRow> rows = {
      {"empty EcPoint", OperationMode::ImportEcPublicKey, {bytes_attr<AT::EcParams>(kP256), bytes_attr<AT::EcPoint>({})},
       "Attribute Value for (EcPoint) is invalid", "Input data provided is empty."},
      {"public key on an unknown curve", OperationMode::ImportEcPublicKey,
       {bytes_attr<AT::EcParams>(kBrainpoolP256r1), bytes_attr<AT::EcPoint>(m("p256_raw"))},
       "Attribute Value for (EcParams) is invalid", "Ec parameter attribute conversion to NID failed."},
      {"private key on an unknown curve", OperationMode::ImportEcPrivateKey,
       {bytes_attr<AT::EcParams>(kBrainpoolP256r1), bytes_attr<AT::Value>(m("p256_d"))},
       "Attribute Value for (EcParams) is invalid", "Ec parameter attribute conversion to NID failed."},
      {"compressed point off the curve", OperationMode::ImportEcPublicKey,
       {bytes_attr<AT::EcParams>(kP256), bytes_attr<AT::EcPoint>(orvelant::testing::concat({0x02}, Bytes(32, 0xFF)))},
       "Attribute Value for (EcPoint) is invalid", ""},
      // The point is computed (at infinity); the key's own check refuses it: an internal error.
      {"private value zero", OperationMode::ImportEcPrivateKey,
       {bytes_attr<AT::EcParams>(kP256), bytes_attr<AT::Value>(Bytes(32, 0))},
       "Private Key data verification failed. Reason: ", ""},
      {"EC public without EcParams", OperationMode::ImportEcPublicKey, {bytes_attr<AT::EcPoint>(m("p256_raw"))},
       "Incomplete template", "EcParams attribute not found during key import."},
      {"RSA public without Modulus", OperationMode::ImportRsaPublicKey,
       {Attribute::of<AT::PublicExponent>(num("rsa_e"))}, "Incomplete template",
       "Modulus attribute not found during key import."},
      {"secret key without Value", OperationMode::ImportAesKey, {}, "Incomplete template",
       "Attribute not found during key import."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and before the call, so a line logged for one row can't satisfy the
    // next.
    orvelant::testing::LogCapture log(Level::Error);
    AttributeMap attributes = map_of(row.attributes);
    auto key_data = mode_of(row.mode, attributes).attributes_to_key_data(attributes);
    ASSERT_FALSE(key_data);
    // Compares just the start, because the text after "Reason: " in the private value zero row is
    // not fixed by this table.
    EXPECT_TRUE(key_data.error().display().starts_with(row.display)) << key_data.error().display();
    if (!row.logged.empty()) {
      EXPECT_NE(log.all().find(row.logged), std::string::npos) << log.all();
    }
    // Runs for every row, though it matters most for the private key on an unknown curve: that row
    // holds the real P-256 private value when the refusal is logged.
    for (const auto& line : log.messages(Level::Error)) {
      EXPECT_EQ(line.find(hex(m("p256_d"))), std::string::npos) << "no key material in the log";
    }
  }
}

// ---- the import mode ----

TEST(ImportModes, ChosenFromTheOperationModeAndTheRsaComponents) {
  using K = ImportKeyMode::Kind;
  // An empty template is enough for these modes, as their kind follows from the operation mode
  // alone. An RSA private key is the case that needs the attributes, and it is tested separately
  // below.
  const AttributeMap none;
  const std::pair<OperationMode, K> plain[] = {
      {OperationMode::ImportAesKey, K::Symmetric},         {OperationMode::ImportTripleDesKey, K::Symmetric},
      {OperationMode::ImportGenericSecretKey, K::Symmetric}, {OperationMode::ImportEcPrivateKey, K::EcPrivate},
      {OperationMode::ImportEcPublicKey, K::EcPublic},     {OperationMode::ImportRsaPublicKey, K::RsaPublic},
  };
  for (const auto& [op, kind] : plain) {
    auto made = ImportKeyMode::from_operation_mode(op, none);
    ASSERT_TRUE(made) << to_string(op);
    EXPECT_EQ(made->kind(), kind) << to_string(op);
  }
  {
    orvelant::testing::LogCapture log(Level::Error);
    // A generate mode has no import counterpart. The refusal must come back as an error with
    // exactly one log line that names the mode.
    auto refused = ImportKeyMode::from_operation_mode(OperationMode::GenerateAesKey, none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "The requested function could not be performed.");
    EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{"Invalid operation mode found during import: GenerateAesKey"});
  }
  // Two sets between the accepted ones: the three basic components plus one prime, and the eight
  // with the element at index 1, PublicExponent, erased. Neither may be quietly treated as an
  // import with or without CRT values.
  std::vector<Attribute> with_prime1 = rsa_components(false);
  with_prime1.push_back(Attribute::of<AT::Prime1>(num("rsa_p")));
  std::vector<Attribute> without_e = rsa_components(true);
  without_e.erase(without_e.begin() + 1);
  // An empty optional marks a set that must be refused; otherwise it holds the mode expected from
  // rsa_private_mode().
  const std::vector<std::pair<std::string, std::pair<std::vector<Attribute>, std::optional<RsaPrivateKeyImportMode>>>>
      rsa_rows = {
          {"all eight", {rsa_components(true), RsaPrivateKeyImportMode::WithCrtComponents}},
          {"modulus and both exponents", {rsa_components(false), RsaPrivateKeyImportMode::WithoutCrtComponents}},
          {"and Prime1 alone", {with_prime1, std::nullopt}},
          {"no public exponent", {without_e, std::nullopt}},
      };
  for (const auto& [name, row] : rsa_rows) {
    SCOPED_TRACE(name);
    orvelant::testing::LogCapture log(Level::Error);
    auto made = ImportKeyMode::from_operation_mode(OperationMode::ImportRsaPrivateKey, map_of(row.first));
    if (row.second) {
      ASSERT_TRUE(made);
      EXPECT_EQ(made->kind(), K::RsaPrivate);
      EXPECT_EQ(made->rsa_private_mode(), row.second);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().display(), "Incomplete template");
      EXPECT_EQ(log.messages(Level::Error),
                std::vector<std::string>{"Incomplete set of RSA private key components provided for import operation."});
    }
  }
}

// ---- conversions ----

using key_creation_test::firmware;
using key_creation_test::shape;

// Every firmware kind through the encryption response (nothing logged) and through the import
// and public key responses (every kind logged first).
TEST(ImportConversions, FirmwareRefusals) {
  using FK = zeph1::FirmwareError::Kind;
  namespace ki = zeph1::key_import;
  // Lists the kinds that have a result of their own. The loop expects Provider(InternalError) for
  // a kind that is not listed, so a new mapping in the conversion needs a row here.
  const std::map<FK, std::string> encrypt_rows = {
      {FK::FunctionFailed, "Provider(FunctionFailed)"},
      {FK::DeviceFailure, "Device(DeviceError)"},
      {FK::UserNotLoggedIn, "Authentication(UserNotLoggedIn)"},
  };
  // The import and public key conversions keep the three encryption results and add the attribute
  // errors. A KeySize refusal, for example, is InvalidAttributeValue there but an internal error
  // on the encryption response.
  std::map<FK, std::string> import_rows = encrypt_rows;
  import_rows.insert({{FK::KeySize, "Attribute(InvalidAttributeValue)"},
                      {FK::AttributeValueInvalid, "Attribute(InvalidAttributeValue)"},
                      {FK::AttributeTypeInvalid, "Attribute(InvalidAttribute)"},
                      {FK::AttributeReadOnly, "Attribute(AttributeReadOnly)"},
                      {FK::TemplateInconsistent, "Attribute(InvalidTemplate)"}});
  // The bound is inclusive because kLast is itself a kind. The number serves both as the
  // enumerator and as the index into kVariants, so the two must stay in the same order.
  for (size_t i = 0; i <= static_cast<size_t>(zeph1::FirmwareErrorKinds::kLast); ++i) {
    const auto k = static_cast<FK>(i);
    SCOPED_TRACE(zeph1::FirmwareErrorKinds::kVariants[i].name);
    {
      orvelant::testing::LogCapture log(Level::Error);
      const auto e = from_process_encrypt_plaintext_key_response_error_to_symmetric_key_import_error(
          ki::ProcessEncryptPlaintextKeyResponseError(ki::ProcessEncryptPlaintextKeyResponseError::Kind::FirmwareError,
                                                      core::Error(firmware(k))));
      auto row = encrypt_rows.find(k);
      EXPECT_EQ(shape(e), row == encrypt_rows.end() ? "Provider(InternalError)" : row->second);
      EXPECT_TRUE(log.messages(Level::Error).empty());
    }
    // Both conversions are held to the same table, so a key refused by the HSM gives the same
    // result whichever request carried it.
    for (bool public_road : {false, true}) {
      orvelant::testing::LogCapture log(Level::Error);
      const auto e = public_road ? from_import_public_key_response_error_to_key_import_error(
                                       ki::ImportPublicKeyResponseError(ki::ImportPublicKeyResponseError::Kind::FirmwareError,
                                                                        core::Error(firmware(k))))
                                 : from_import_encrypted_key_response_error_to_symmetric_key_import_error(
                                       ki::ImportEncryptedKeyResponseError(
                                           ki::ImportEncryptedKeyResponseError::Kind::FirmwareError, core::Error(firmware(k))));
      auto row = import_rows.find(k);
      EXPECT_EQ(shape(e), row == import_rows.end() ? "Provider(InternalError)" : row->second);
      // Compares the whole list, so the firmware error must be logged once, with nothing else
      // beside it, even for kinds that end as an internal error.
      EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{firmware(k).display()});
    }
  }
  // Replies without a firmware error: the import's internal error.
  const auto missing = from_import_encrypted_key_response_error_to_symmetric_key_import_error(
      ki::ImportEncryptedKeyResponseError(ki::ImportEncryptedKeyResponseError::Kind::PayloadMissingResponseHeader,
                                          {uint64_t{3}}));
  // No firmware code exists to convert here. The argument 3 is the payload length and must reach
  // the message, which ends in "Payload length: 3".
  EXPECT_EQ(shape(missing), "Internal");
  EXPECT_EQ(missing.display(), "Payload is missing the encrypt response header. Payload length: 3");
}

// The request errors of the import and public key requests: result and error line.
TEST(ImportConversions, RequestErrors) {
  namespace ki = zeph1::key_import;
  using PK = ki::ImportPublicKeyRequestError::Kind;
  const core::Arg label = core::ErrorAttribute(AT::Label);
  struct Row {
    PK kind;
    std::vector<core::Arg> args;
    std::string display;
    std::string logged;  // empty: nothing
  };
  // KeyTypeConversion and InvalidKeyType show the caller the same text and differ in the log line
  // alone, so both columns are needed to tell them apart. DataBufferTooLarge passes its own
  // message on and logs nothing.
  const std::vector<Row> rows = {
      {PK::UnsupportedAttribute, {label}, "Attribute (Label) is invalid",
       "Attribute Label is not supported for import key operation"},
      {PK::KeyTypeNotSpecified, {}, "Incomplete template", "Key type is not specified for import operation."},
      {PK::KeyTypeConversion, {}, "Attribute Value for (Unknown) is invalid",
       "Invalid key type specified: Failed to convert key-type to u32."},
      {PK::InvalidKeyType, {}, "Attribute Value for (Unknown) is invalid",
       "Invalid key type specified: Invalid key type specified for public key import."},
      {PK::DataBufferTooLarge, {}, "Data buffer too large for key import request.", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    orvelant::testing::LogCapture log(Level::Error);
    const auto e = from_import_public_key_request_error_to_key_import_error(ki::ImportPublicKeyRequestError(row.kind, row.args));
    EXPECT_EQ(e.display(), row.display);
    const auto lines = log.messages(Level::Error);
    // An empty logged column demands an empty log, and a filled one exactly that single line.
    EXPECT_EQ(lines, row.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.logged});
  }
  // The encrypted road's request has no InvalidKeyType; the rest converts alike.
  const auto e = from_import_encrypted_key_request_error_to_key_import_error(
      ki::ImportEncryptedKeyRequestError(ki::ImportEncryptedKeyRequestError::Kind::UnsupportedAttribute, {label}));
  EXPECT_EQ(e.display(), "Attribute (Label) is invalid");
}

// ---- the requests as the simulated HSM reads them ----

// A 16-byte Value: the encryption request (227) carries 24 bytes, the value and eight 08s, under
// the HSM's import key 4, and reserves room for the answer.
TEST(ImportRequestsAsTheSimulatorReadsThem, SixteenByteValuePaddedToTwentyFour) {
  // 16 is already a multiple of eight, so a whole block of padding is added and not none: the last
  // byte then tells how much to strip for values of every length.
  const Bytes value = unhex("00112233445566778899AABBCCDDEEFF");
  AttributeMap attributes = map_of({bytes_attr<AT::Value>(value)});
  auto key_data = ImportKeyMode::symmetric().attributes_to_key_data(attributes);
  ASSERT_TRUE(key_data);
  auto d = zeph1::decode(zeph1::key_import::EncryptPlaintextKeyForImportRequest::create_request(0xC0004001,
                                                                                                std::move(*key_data)));
  EXPECT_EQ(d.cmd.opcode, 227);
  orv::WireReader r(d.cmd.data);
  uint64_t zero = 1, zero2 = 1, handle = 0, iv = 0;
  uint32_t mech = 0, session = 0, direction = 0, in_len = 0;
  // The reads run left to right and stop at the first that fails, so their order is the layout of
  // the request. The fields take 8 + 4 + 4 + 8 + 8 + 4 + 4 + 8 = 48 bytes, and the data starts
  // right after the IV.
  ASSERT_TRUE(r.u64be(zero) && r.u32be(mech) && r.u32be(session) && r.u64be(zero2) && r.u64be(handle) &&
              r.u32be(direction) && r.u32be(in_len) && r.u64be(iv));
  EXPECT_EQ(handle, 4u);
  EXPECT_EQ(iv, 0xA6A6A6A6A6A6A6A6u);
  ASSERT_EQ(in_len, 24u);
  // Takes everything left in the request, so trailing bytes after the padded value would fail as
  // well.
  EXPECT_EQ(hex(Bytes(r.rest().begin(), r.rest().end())), hex(value) + "0808080808080808");
  EXPECT_EQ(d.cmd.rlen, 16u + 24u + 8u) << "the answer's header, the padded length and 8";
}

// The import request (226) of each encrypted mode: the no-CRT flag only for an RSA private key
// without CRT values; the public modes have no such request.
TEST(ImportRequestsAsTheSimulatorReadsThem, NoCrtFlagPerMode) {
  // The same template goes into each request, even the AES one, so a difference in the flag can
  // come from the import mode alone.
  const core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                         Attribute::of<AT::KeyType>(core::KeyType::Rsa)};
  struct Row {
    OperationMode op;
    // Used just to choose the mode; these attributes are not passed on to the request.
    AttributeMap given;
    uint32_t flag;
  };
  const std::vector<Row> rows = {
      {OperationMode::ImportAesKey, {}, 0},
      {OperationMode::ImportEcPrivateKey, {}, 0},
      {OperationMode::ImportRsaPrivateKey, map_of(rsa_components(true)), 0},
      {OperationMode::ImportRsaPrivateKey, map_of(rsa_components(false)), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(to_string(row.op));
    // The 48 bytes of 07 take the place of a wrapped key. Building the request does not need a
    // real one, and the checks below do not look at it.
    auto d = zeph1::decode(mode_of(row.op, row.given).create_import_encrypted_key_request(1, util::SecureBytes(48, 7), attrs, {}));
    EXPECT_EQ(d.cmd.opcode, 226);
    orv::WireReader r(d.cmd.data);
    // The flag is the third of the leading 32-bit words. All five are read first, so a request too
    // short to hold them fails here and not at the comparison.
    uint32_t w[5] = {};
    for (auto& x : w) ASSERT_TRUE(r.u32be(x));
    EXPECT_EQ(w[2], row.flag);
  }
  // Choosing the mode succeeds for both, even with an empty template. The refusal comes from
  // building the encrypted import request, since public keys are not imported under a wrapping
  // key.
  for (OperationMode op : {OperationMode::ImportRsaPublicKey, OperationMode::ImportEcPublicKey}) {
    orvelant::testing::LogCapture log(Level::Error);
    auto refused = mode_of(op, {}).create_import_encrypted_key_request(1, util::SecureBytes(48, 7), attrs, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "The requested function could not be performed.");
    EXPECT_EQ(log.messages(Level::Error),
              std::vector<std::string>{"Invalid import key mode specified during import operation."});
  }
}

}  // namespace
