// The operation modes' rules against an independent transcription of them: the attribute table
// below is written in the form of the product's rule sheet and parsed here, cell by cell, and the
// modes' value rules, sub-templates, required attributes and defaults are listed per mode.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"
#include "orvelant/session/key_management/operation_mode.h"
#include "orvelant/session/key_management/provider_attribute_template_builder.h"

namespace orvelant::session::key_management {
namespace {

using core::Attribute;
using core::AttributeTemplate;
using core::AttributeType;
using core::AttributeValueKind;
using core::KeyType;
using core::ObjectClass;
using core::SubTemplateAttribute;
using testing::LogCapture;
using util::log::Level;
using VKind = AttributeValidationError::Kind;

// ---- the oracle ----

constexpr std::string_view kAttributeTable = R"(
| Attribute | Q | GS | GRv | GRu | GEv | GEu | IS | IRv | IRu | IEv | IEu | US | URv | UEv | D |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
| `ObjectClass` | ok | V | V | V | V | V | V | V | V | V | V | V | V | V | V |
| `KeyType` | ok | V | V | V | V | V | V | V | V | V | V | V | V | V | V |
| `EcParams` | ok | UN | UN | UN | UN | ok | UN | UN | UN | ok | V | UN | UN | UN | UN |
| `EcPoint` | ok | UN | UN | UN | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN |
| `Id` | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok |
| `KeyCheckValue` | ok | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO |
| `Value` | UN | UN | UN | UN | UN | UN | ok | UN | UN | ok | UN | UN | UN | UN | UN |
| `KeyReference` | ok | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN |
| `Label` | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok |
| `Coefficient` | ok | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN | UN | UN | UN |
| `Exponent1` | ok | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN | UN | UN | UN |
| `Exponent2` | ok | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN | UN | UN | UN |
| `Modulus` | ok | UN | UN | UN | UN | UN | UN | ok | ok | UN | UN | UN | UN | UN | UN |
| `Prime1` | ok | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN | UN | UN | UN |
| `Prime2` | ok | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN | UN | UN | UN |
| `PrivateExponent` | ok | UN | UN | UN | UN | UN | UN | ok | UN | UN | UN | UN | UN | UN | UN |
| `PublicExponent` | ok | UN | UN | ok | UN | UN | UN | ok | ok | UN | UN | UN | UN | UN | UN |
| `ModulusBits` | ok | UN | UN | V | UN | UN | UN | UN | V | UN | UN | UN | UN | UN | UN |
| `Size` | ok | V | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | V |
| `AlwaysSensitive` | ok | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO |
| `Decrypt` | ok | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | ok | ok |
| `Derive` | ok | ok | F | F | ok | F | ok | F | F | ok | F | ok | F | ok | ok |
| `Destroyable` | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok |
| `Encrypt` | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | F | F | ok |
| `Extractable` | ok | ok | ok | T | ok | T | ok | ok | T | ok | T | ok | ok | ok | T |
| `Local` | ok | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO |
| `Modifiable` | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok |
| `NeverExtractable` | ok | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO | RO |
| `Private` | ok | T | T | T | T | T | T | T | T | T | T | T | T | T | T |
| `Sensitive` | ok | T | T | UN | T | UN | T | T | F | T | F | T | T | T | T |
| `Sign` | ok | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | ok | ok |
| `SignRecover` | ok | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN |
| `Token` | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok |
| `Trusted` | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok | ok |
| `Unwrap` | ok | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | ok | ok |
| `Verify` | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | F | F | ok |
| `VerifyRecover` | ok | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN |
| `Wrap` | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | F | F | ok |
| `WrapWithTrusted` | ok | ok | ok | F | ok | F | ok | ok | F | ok | F | ok | ok | ok | ok |
| `WrapTemplate` | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN |
| `UnwrapTemplate` | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN | UN |
)";

// Which modes share a column.
const std::map<std::string, std::vector<std::string>> kColumns = {
    {"Q", {"QueryObject"}},
    {"GS", {"GenerateAesKey", "GenerateGenericSecretKey", "GenerateTripleDesKey"}},
    {"GRv", {"GenerateRsaPrivateKey"}},
    {"GRu", {"GenerateRsaPublicKey"}},
    {"GEv", {"GenerateEcPrivateKey"}},
    {"GEu", {"GenerateEcPublicKey"}},
    {"IS", {"ImportAesKey", "ImportGenericSecretKey", "ImportTripleDesKey"}},
    {"IRv", {"ImportRsaPrivateKey"}},
    {"IRu", {"ImportRsaPublicKey"}},
    {"IEv", {"ImportEcPrivateKey"}},
    {"IEu", {"ImportEcPublicKey"}},
    {"US", {"UnwrapAesKey", "UnwrapGenericSecretKey", "UnwrapTripleDesKey"}},
    {"URv", {"UnwrapRsaPrivateKey"}},
    {"UEv", {"UnwrapEcPrivateKey"}},
    {"D", {"DeriveAesKey", "DeriveGenericSecretKey", "DeriveDes3Key"}},
};

// Per mode: the class and type its template must name, the reasons for a Certificate class and
// for a wrong type (Rsa, or Ec for the RSA modes), a Size it accepts, the sub-templates it takes,
// its required attributes and its defaults.
struct ModeOracle {
  // Must equal what to_string gives for the mode, because the tests get from a row to its enum
  // value through this text.
  std::string_view name;
  // Besides being the one class the mode accepts, this is what sample() puts into an ObjectClass
  // attribute, so that V cells pass.
  ObjectClass object_class;
  KeyType key_type;
  // The tail of the error message when the class is Certificate. It is empty for QueryObject,
  // which accepts any of the classes tried and never reaches the comparison.
  std::string_view class_reason;
  // The tail of the message for a wrong key type. In the symmetric derive, import and unwrap rows
  // the type in parentheses is the mode's own and the later one is the type offered; in the
  // generate rows the parentheses hold the offered type.
  std::string_view type_reason;
  // Used by sample() for Size attributes. Rows whose column marks Size as UN carry 0, since there
  // the attribute is refused for its kind before the number could matter.
  uint64_t size;
  std::string_view sub_templates;  // "both", "unwrap", "wrap", "none"
  // The order counts: it is the order in which missing attributes are reported. With an empty
  // store ImportRsaPrivateKey names PublicExponent, not Modulus.
  std::vector<std::string_view> required;
  // Each entry is the attribute's debug text, listed in the order the defaults are added. The part
  // before the parenthesis must be an attribute name, as it is used to look the attribute up in
  // the builder.
  std::vector<std::string_view> defaults;
};

using OC = ObjectClass;
using KT = KeyType;
// Shared by the AES generate, import and unwrap rows. The derive rows write their lists out,
// because there KeyType comes first and Derive last, and the log comparison depends on the order.
const std::vector<std::string_view> kSecretAes = {"Derive(false)", "ObjectClass(SecretKey)",
                                                  "KeyType(Aes)", "Token(false)"};
const std::vector<std::string_view> kSecretGeneric = {"Derive(false)", "ObjectClass(SecretKey)",
                                                      "KeyType(GenericSecret)", "Token(false)"};
// Serves the 3DES import and unwrap rows. GenerateTripleDesKey needs its own list, since it also
// has Size(24) between KeyType and Token.
const std::vector<std::string_view> kSecretDes3 = {"Derive(false)", "ObjectClass(SecretKey)",
                                                   "KeyType(Des3)", "Token(false)"};
// The rows copy the kSecret lists while the program starts, and objects in one source file are
// initialised from top to bottom, so those lists have to stay above this table. Rows are found by
// name, so their own order is free. ModulusBits(2048) in the ImportRsaPublicKey row is derived,
// not fixed: it matches the 256-byte modulus the defaults test supplies.
const std::vector<ModeOracle> kModes = {
    {"DeriveAesKey", OC::SecretKey, KT::Aes,
     "Object Class (Certificate) is inconsistent with deriving symmetric key.",
     "Key Type (Aes) is inconsistent with deriving Rsa key.", 7, "both", {"Size"},
     {"KeyType(Aes)", "ObjectClass(SecretKey)", "Token(false)", "Derive(false)"}},
    {"DeriveDes3Key", OC::SecretKey, KT::Des3,
     "Object Class (Certificate) is inconsistent with deriving symmetric key.",
     "Key Type (Des3) is inconsistent with deriving Rsa key.", 24, "both", {},
     {"KeyType(Des3)", "ObjectClass(SecretKey)", "Token(false)", "Derive(false)"}},
    {"DeriveGenericSecretKey", OC::SecretKey, KT::GenericSecret,
     "Object Class (Certificate) is inconsistent with deriving symmetric key.",
     "Key Type (GenericSecret) is inconsistent with deriving Rsa key.", 1000, "none", {"Size"},
     {"KeyType(GenericSecret)", "ObjectClass(SecretKey)", "Token(false)", "Derive(false)"}},
    {"GenerateEcPrivateKey", OC::PrivateKey, KT::Ec,
     "Object Class (Certificate) is inconsistent with generating EC private key",
     "Key Type (Rsa) is inconsistent with generating EC private key", 0, "none", {}, {}},
    {"GenerateEcPublicKey", OC::PublicKey, KT::Ec,
     "Object Class (Certificate) is inconsistent with generating EC public key",
     "Key Type (Rsa) is inconsistent with generating EC public key", 0, "none", {"EcParams"}, {}},
    {"GenerateRsaPrivateKey", OC::PrivateKey, KT::Rsa,
     "Object Class (Certificate) is inconsistent with generating RSA private key.",
     "Key Type (Ec) is inconsistent with generating RSA private key.", 0, "unwrap", {}, {}},
    {"GenerateRsaPublicKey", OC::PublicKey, KT::Rsa,
     "Object Class (Certificate) is inconsistent with generating RSA public key",
     "Key Type (Ec) is inconsistent with generating RSA public key", 0, "wrap",
     {"ModulusBits", "PublicExponent"}, {}},
    {"GenerateTripleDesKey", OC::SecretKey, KT::Des3,
     "Object Class (Certificate) is inconsistent with generating symmetric key.",
     "Key Type (Rsa) is not supported for 3DES key generation.", 24, "both", {},
     {"Derive(false)", "ObjectClass(SecretKey)", "KeyType(Des3)", "Size(24)", "Token(false)"}},
    {"GenerateAesKey", OC::SecretKey, KT::Aes,
     "Object Class (Certificate) is inconsistent with generating symmetric key.",
     "Key Type (Rsa) is not supported for AES key generation.", 32, "both", {"Size"}, kSecretAes},
    {"GenerateGenericSecretKey", OC::SecretKey, KT::GenericSecret,
     "Object Class (Certificate) is inconsistent with generating symmetric key.",
     "Key Type (Rsa) is not supported for Generic Secret key generation.", 48, "none", {"Size"},
     kSecretGeneric},
    {"ImportAesKey", OC::SecretKey, KT::Aes,
     "Object Class (Certificate) is inconsistent with importing symmetric key.",
     "Key Type (Aes) is inconsistent with importing Rsa key.", 0, "both", {"Value"}, kSecretAes},
    {"ImportEcPrivateKey", OC::PrivateKey, KT::Ec,
     "Object Class (Certificate) is inconsistent with importing EC private key",
     "Key Type (Rsa) is inconsistent with importing EC private key", 0, "none",
     {"EcParams", "Value"}, {"KeyType(Ec)", "ObjectClass(PrivateKey)", "Token(false)", "Derive(false)"}},
    {"ImportEcPublicKey", OC::PublicKey, KT::Ec,
     "Object Class (Certificate) is inconsistent with importing EC public key",
     "Key Type (Rsa) is inconsistent with importing EC public key", 0, "none",
     {"EcParams", "EcPoint"}, {"KeyType(Ec)", "ObjectClass(PublicKey)", "Token(false)", "Derive(false)"}},
    {"ImportGenericSecretKey", OC::SecretKey, KT::GenericSecret,
     "Object Class (Certificate) is inconsistent with importing symmetric key.",
     "Key Type (GenericSecret) is inconsistent with importing Rsa key.", 0, "none", {"Value"},
     kSecretGeneric},
    {"ImportRsaPrivateKey", OC::PrivateKey, KT::Rsa,
     "Object Class (Certificate) is inconsistent with importing RSA private key",
     "Key Type (Ec) is inconsistent with importing RSA private key", 0, "unwrap",
     {"PublicExponent", "Modulus", "PrivateExponent"},
     {"KeyType(Rsa)", "ObjectClass(PrivateKey)", "Token(false)", "Derive(false)"}},
    {"ImportRsaPublicKey", OC::PublicKey, KT::Rsa,
     "Object Class (Certificate) is inconsistent with importing RSA public key",
     "Key Type (Ec) is inconsistent with importing RSA public key", 0, "wrap",
     {"Modulus", "PublicExponent"},
     {"KeyType(Rsa)", "ObjectClass(PublicKey)", "Token(false)", "Derive(false)", "ModulusBits(2048)"}},
    {"ImportTripleDesKey", OC::SecretKey, KT::Des3,
     "Object Class (Certificate) is inconsistent with importing symmetric key.",
     "Key Type (Des3) is inconsistent with importing Rsa key.", 0, "both", {"Value"}, kSecretDes3},
    {"QueryObject", OC::SecretKey, KT::Aes, "", "", 5, "both", {}, {}},
    {"UnwrapAesKey", OC::SecretKey, KT::Aes,
     "Object Class (Certificate) is inconsistent with unwrapping symmetric key.",
     "Key Type (Aes) is inconsistent with unwrapping Rsa key.", 0, "both", {}, kSecretAes},
    {"UnwrapEcPrivateKey", OC::PrivateKey, KT::Ec,
     "Object Class (Certificate) is inconsistent with unwrapping EC private key",
     "Key Type (Rsa) is inconsistent with unwrapping EC private key", 0, "none", {},
     {"KeyType(Ec)", "ObjectClass(PrivateKey)", "Token(false)", "Derive(false)"}},
    {"UnwrapGenericSecretKey", OC::SecretKey, KT::GenericSecret,
     "Object Class (Certificate) is inconsistent with unwrapping symmetric key.",
     "Key Type (GenericSecret) is inconsistent with unwrapping Rsa key.", 0, "none", {},
     kSecretGeneric},
    {"UnwrapRsaPrivateKey", OC::PrivateKey, KT::Rsa,
     "Certificate is invalid for unwrapping RSA private key.",
     "Ec is invalid for unwrapping RSA private key.", 0, "unwrap", {},
     {"KeyType(Rsa)", "ObjectClass(PrivateKey)", "Token(false)", "Derive(false)"}},
    {"UnwrapTripleDesKey", OC::SecretKey, KT::Des3,
     "Object Class (Certificate) is inconsistent with unwrapping symmetric key.",
     "Key Type (Des3) is inconsistent with unwrapping Rsa key.", 0, "both", {}, kSecretDes3},
};

// Searches the enum values by number until the name matches. An unknown name is recorded as a
// failure, but ADD_FAILURE does not stop the test, so some mode still has to be returned and
// QueryObject fills that place.
OperationMode mode_named(std::string_view name) {
  for (size_t i = 0; i < kOperationModeCount; ++i) {
    if (to_string(static_cast<OperationMode>(i)) == name) return static_cast<OperationMode>(i);
  }
  ADD_FAILURE() << "no mode " << name;
  return OperationMode::QueryObject;
}
// Returns a reference into kModes, which lives as long as the program. A missing row throws, since
// there is no neutral row that could be returned instead.
const ModeOracle& oracle(std::string_view name) {
  for (const auto& m : kModes) {
    if (m.name == name) return m;
  }
  throw std::runtime_error("no oracle for " + std::string(name));
}
// The reverse of core::to_string, found by trying each attribute type in turn. It throws on a name
// that matches none, which turns a misspelt name in the tables into a failed test.
AttributeType type_named(std::string_view name) {
  for (size_t i = 0; i < core::kAttributeTypeCount; ++i) {
    if (core::to_string(static_cast<AttributeType>(i)) == name) return static_cast<AttributeType>(i);
  }
  throw std::runtime_error("no attribute " + std::string(name));
}

// The parsed rule sheet. The heading "Attribute" is left out of columns and the attribute name is
// split off each row, so cell c of a row belongs to columns[c].
struct Table {
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
};
// Splits one table line at the bars. "| `Size` | ok | V |" first gives an empty cell, then Size,
// ok and V; the final bar ends the V cell, and getline adds no empty cell after it.
std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in{std::string(line)};
  while (std::getline(in, cell, '|')) {
    const auto b = cell.find_first_not_of(" `");
    const auto e = cell.find_last_not_of(" `");
    // Trims blanks and backticks from both ends. A cell with nothing else in it gives npos, which
    // substr would reject with an exception, so that case is turned into an empty string first.
    out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
  }
  // A line starts and ends with '|': drop the empty first cell.
  out.erase(out.begin());
  return out;
}
Table parse_table() {
  Table t;
  std::istringstream in{std::string(kAttributeTable)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw string starts with a line break, so the first line read is empty. The "|---" line
    // merely separates heading and rows and would otherwise be taken for an attribute.
    if (line.empty() || line.starts_with("|---")) continue;
    auto cells = cells_of(line);
    // The heading is recognised by its first cell rather than by its position. The other lines are
    // kept in the order written, which the table test later compares with the enum order.
    if (cells.front() == "Attribute") {
      t.columns.assign(cells.begin() + 1, cells.end());
    } else {
      t.rows.emplace_back(cells.front(), std::vector<std::string>(cells.begin() + 1, cells.end()));
    }
  }
  return t;
}

// ---- sample values ----

const std::vector<uint8_t> kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// Differs from kP256Oid in the last byte alone. The pair shows that the curve rule belongs to
// single modes: ImportEcPublicKey refuses this one, while GenerateEcPublicKey and
// ImportEcPrivateKey take it.
const std::vector<uint8_t> kP192Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

// An attribute of `type` with a value the mode's V rule accepts (any value elsewhere).
Attribute sample(AttributeType type, const ModeOracle& m, bool flag = true) {
  // Chooses by the kind of value, so attributes that share a kind share a sample. The U32 and U64
  // cases ignore `type` and name ModulusBits and Size themselves; another attribute with such a
  // value would need a case of its own.
  switch (core::attribute_info(type).kind) {
    case AttributeValueKind::ObjectClass: return Attribute::of<AttributeType::ObjectClass>(m.object_class);
    case AttributeValueKind::KeyType: return Attribute::of<AttributeType::KeyType>(m.key_type);
    case AttributeValueKind::Bytes:
      // The curve bytes stand in for any byte attribute, including Value and KeyCheckValue. For
      // EcParams they matter, since ImportEcPublicKey looks at which curve is named.
      return *Attribute::from_value(type, Attribute::Value(util::secure_copy(kP256Oid)));
    case AttributeValueKind::Text: return *Attribute::from_value(type, Attribute::Value(std::string("label")));
    case AttributeValueKind::BigInt:
      return *Attribute::from_value(
          type, Attribute::Value(core::BigEndianUnsignedBigInteger(std::vector<uint8_t>{1, 0, 1})));
    // 2048 is a bit count that both modes with a ModulusBits rule accept.
    case AttributeValueKind::U32: return Attribute::of<AttributeType::ModulusBits>(2048);
    case AttributeValueKind::U64: return Attribute::of<AttributeType::Size>(m.size);
    // The one case that uses `flag`. For the other kinds the argument has no effect.
    case AttributeValueKind::Bool: return *Attribute::from_value(type, Attribute::Value(flag));
    case AttributeValueKind::Template: return *Attribute::from_value(type, Attribute::Value(AttributeTemplate{}));
  }
  // Reached if a value kind has no case above, so a new kind fails loudly instead of running off
  // the end of the function.
  throw std::runtime_error("no sample");
}

// Builds the full message for a refused value. An empty reason still leaves the blank after the
// full stop, so the text for Sign ends in "operation. " and the comparison includes that blank.
std::string invalid_text(AttributeType t, std::string_view reason) {
  return "Invalid Attribute Value " + std::string(core::to_string(t)) + " for this operation. " +
         std::string(reason);
}

// ---- the attribute table, cell by cell ----

TEST(OperationModes, NamesInOrder) {
  // The position in this list is the enum's numeric value, so inserting or moving a mode fails
  // here. The other tests also cast numbers to modes when they look one up by name.
  const std::vector<std::string_view> names = {
      "DeriveAesKey", "DeriveDes3Key", "DeriveGenericSecretKey", "GenerateEcPrivateKey",
      "GenerateEcPublicKey", "GenerateRsaPrivateKey", "GenerateRsaPublicKey",
      "GenerateTripleDesKey", "GenerateAesKey", "GenerateGenericSecretKey", "ImportAesKey",
      "ImportEcPrivateKey", "ImportEcPublicKey", "ImportGenericSecretKey", "ImportRsaPrivateKey",
      "ImportRsaPublicKey", "ImportTripleDesKey", "QueryObject", "UnwrapAesKey",
      "UnwrapEcPrivateKey", "UnwrapGenericSecretKey", "UnwrapRsaPrivateKey", "UnwrapTripleDesKey"};
  // Stops the test on a mismatch, because the loop below casts each index to a mode and must not
  // go past the last one.
  ASSERT_EQ(names.size(), kOperationModeCount);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(to_string(static_cast<OperationMode>(i)), names[i]);
  }
  // Every mode has its column and its oracle row.
  size_t in_columns = 0;
  // The five symmetric columns stand for three modes each and the other ten for one: 5 * 3 + 10 =
  // 23.
  for (const auto& [column, modes] : kColumns) in_columns += modes.size();
  EXPECT_EQ(in_columns, kOperationModeCount);
  EXPECT_EQ(kModes.size(), kOperationModeCount);
}

// Takes each cell of the table, expands its column into the modes that share it, and offers each
// mode a sample attribute. The cell's mark then predicts either acceptance or the exact error. For
// a mode whose rules leave those of its group, the column has to be split here and in kColumns.
TEST(OperationModes, EveryCellOfTheAttributeTableForEveryModeOfItsColumn) {
  const Table table = parse_table();
  ASSERT_EQ(table.columns.size(), 15u);
  // One row per attribute type, so adding a type without a row fails before any cell is compared.
  ASSERT_EQ(table.rows.size(), core::kAttributeTypeCount);
  size_t checked = 0;
  for (size_t a = 0; a < table.rows.size(); ++a) {
    const auto& [name, cells] = table.rows[a];
    // The rows follow the attribute kinds' order.
    ASSERT_EQ(name, core::to_string(static_cast<AttributeType>(a)));
    const AttributeType type = type_named(name);
    // T and F can be told apart only by offering both truth values, so boolean attributes are
    // tried twice and the rest once.
    const bool is_flag = core::attribute_info(type).kind == AttributeValueKind::Bool;
    ASSERT_EQ(cells.size(), table.columns.size()) << name;
    for (size_t c = 0; c < cells.size(); ++c) {
      const std::string& cell = cells[c];
      // at() throws for a heading that kColumns does not know, so a renamed column cannot be
      // skipped silently.
      for (const std::string& mode_name : kColumns.at(table.columns[c])) {
        const ModeOracle& m = oracle(mode_name);
        const OperationMode mode = mode_named(mode_name);
        SCOPED_TRACE(name + " in " + mode_name + ": " + cell);
        for (bool flag : is_flag ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
          const Attribute attribute = sample(type, m, flag);
          // The store passed in is empty, so a duplicate cannot be the reason for a refusal and
          // the answer comes from the mode's rules.
          auto r = validate_attribute(mode, attribute, {});
          ++checked;
          // A V cell counts as accepted because sample() already picks the value the rule asks
          // for. T and F depend on the flag: Encrypt is F for GenerateRsaPrivateKey, so false
          // passes and true is refused.
          const bool accepted = cell == "ok" || cell == "V" || (cell == "T" && flag) ||
                                (cell == "F" && !flag);
          if (accepted) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
            continue;
          }
          ASSERT_FALSE(r.has_value()) << "flag " << flag;
          // The mark decides the error kind as well as the text: RO means the attribute is known
          // but cannot be set, UN that the mode does not take it whatever its value.
          if (cell == "RO") {
            EXPECT_EQ(r.error().kind(), VKind::AttributeReadOnly);
            EXPECT_EQ(r.error().display(),
                      "Attribute " + name + " is read only and can not be set for this operation.");
          } else if (cell == "UN") {
            EXPECT_EQ(r.error().kind(), VKind::UnsupportedAttribute);
            EXPECT_EQ(r.error().display(), "Attribute " + name + " is unsupported.");
          } else {
            // By now the cell has to be T or F. Any other text, such as a typing error in the
            // table, stops the test here instead of being judged as a value rule.
            ASSERT_TRUE(cell == "T" || cell == "F") << cell;
            EXPECT_EQ(r.error().kind(), VKind::InvalidAttributeValue);
            EXPECT_EQ(r.error().display(), invalid_text(type, ""));
          }
          // Holds for all three kinds of refusal: the caller has to change the template, and
          // repeating the same call does not help.
          EXPECT_EQ(r.error().error_cause(), core::ErrorCause::CallerError);
          EXPECT_FALSE(r.error().retryable());
        }
      }
    }
  }
  // 41 kinds in 23 modes, the 20 flags twice.
  EXPECT_EQ(checked, 23u * (41u + 20u));
}

TEST(OperationModes, ASecondAttributeOfAKindIsADuplicateWhateverTheRules) {
  for (const auto& m : kModes) {
    // The three kinds are chosen for their rules: Token is accepted in each mode, Value is
    // unsupported in most and KeyCheckValue is read only outside QueryObject. All must report the
    // duplicate, so that check has to come before the mode's rules.
    for (AttributeType t : {AttributeType::Token, AttributeType::Value, AttributeType::KeyCheckValue}) {
      AttributeMap store;
      // The stored Token is false and the new one true. They still collide, because a duplicate is
      // decided by the attribute's type and not by its value.
      store.emplace(t, sample(t, m, false));
      auto r = validate_attribute(mode_named(m.name), sample(t, m, true), store);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), VKind::DuplicateAttribute);
      EXPECT_EQ(r.error().display(),
                "Duplicate Attribute " + std::string(core::to_string(t)) + " is found.");
    }
  }
}

// ---- value rules ----

TEST(OperationModes, ClassAndTypeRulesWithTheirReasons) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(std::string(m.name));
    const OperationMode mode = mode_named(m.name);
    const auto wrong_class = Attribute::of<AttributeType::ObjectClass>(ObjectClass::Certificate);
    // Rsa is wrong for each mode except the RSA ones, which get Ec instead.
    const auto wrong_type =
        Attribute::of<AttributeType::KeyType>(m.key_type == KeyType::Rsa ? KeyType::Ec : KeyType::Rsa);
    auto c = validate_attribute(mode, wrong_class, {});
    auto t = validate_attribute(mode, wrong_type, {});
    // QueryObject puts no rule on class or type, so a certificate and an RSA type both pass, and
    // there is no message to compare.
    if (m.name == "QueryObject") {
      EXPECT_TRUE(c.has_value());
      EXPECT_TRUE(t.has_value());
      continue;
    }
    ASSERT_FALSE(c.has_value());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(c.error().display(), invalid_text(AttributeType::ObjectClass, m.class_reason));
    EXPECT_EQ(t.error().display(), invalid_text(AttributeType::KeyType, m.type_reason));
    // Every other class and type than the mode's is refused too.
    for (ObjectClass oc : {OC::SecretKey, OC::PublicKey, OC::PrivateKey, OC::Certificate}) {
      // Tries all four classes and expects exactly one to pass. In the same way the next loop
      // allows one of the five key types.
      EXPECT_EQ(validate_attribute(mode, Attribute::of<AttributeType::ObjectClass>(oc), {}).has_value(),
                oc == m.object_class);
    }
    for (KeyType kt : {KT::Aes, KT::Des3, KT::Ec, KT::GenericSecret, KT::Rsa}) {
      EXPECT_EQ(validate_attribute(mode, Attribute::of<AttributeType::KeyType>(kt), {}).has_value(),
                kt == m.key_type);
    }
  }
  // With Des3 offered instead of Rsa the end of the message changes while the parentheses keep
  // Aes, which shows that the offered type is the one named last.
  auto r = validate_attribute(OperationMode::ImportAesKey,
                              Attribute::of<AttributeType::KeyType>(KeyType::Des3), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            invalid_text(AttributeType::KeyType, "Key Type (Aes) is inconsistent with importing Des3 key."));
}

// Runs a list of single values against the modes that restrict them. Each entry has the mode, the
// attribute and the expected reason, and most sit on or next to a limit.
TEST(OperationModes, SizeModulusBitsAndCurveRulesWithTheirReasons) {
  struct Case {
    std::string_view mode;
    Attribute attribute;
    // An empty string is not the same as no value: it means refused without a reason text, as for
    // the ModulusBits entries below.
    std::optional<std::string> reason;  // none: accepted
  };
  const auto size = [](uint64_t s) { return Attribute::of<AttributeType::Size>(s); };
  const auto bits = [](uint32_t b) { return Attribute::of<AttributeType::ModulusBits>(b); };
  const auto params = [](const std::vector<uint8_t>& p) {
    return Attribute::of_bytes<AttributeType::EcParams>(p);
  };
  // The reason repeats the refused size, so the helper takes it as an argument; the text after it
  // is fixed.
  const auto aes = [](uint64_t s) {
    return "Invalid key size: " + std::to_string(s) +
           " bytes. Valid AES key sizes in bytes are [16, 24, 32]";
  };
  const auto generic = [](uint64_t s) {
    return "Invalid key size: " + std::to_string(s) +
           " bytes. Valid Generic Secret key sizes are greater than or equal to 1 bytes and less "
           "than or equal to 800 bytes";
  };
  // The same attribute is judged differently by mode. Size 17 is refused when generating an AES
  // key but accepted when deriving one. For ModulusBits, 2304 is 2048 + 256 and passes, 2050 falls
  // between two steps and is refused, and 4352 is one step of 256 beyond the last accepted value,
  // 4096.
  const std::vector<Case> cases = {
      {"GenerateAesKey", size(16), {}},
      {"GenerateAesKey", size(24), {}},
      {"GenerateAesKey", size(32), {}},
      {"GenerateAesKey", size(0), aes(0)},
      {"GenerateAesKey", size(8), aes(8)},
      {"GenerateAesKey", size(17), aes(17)},
      {"GenerateAesKey", size(64), aes(64)},
      {"GenerateGenericSecretKey", size(1), {}},
      {"GenerateGenericSecretKey", size(800), {}},
      {"GenerateGenericSecretKey", size(0), generic(0)},
      {"GenerateGenericSecretKey", size(801), generic(801)},
      {"GenerateTripleDesKey", size(24), {}},
      {"GenerateTripleDesKey", size(16), "Invalid key size: 16 bytes. 3DES keys must have length: 24 bytes"},
      {"GenerateTripleDesKey", size(32), "Invalid key size: 32 bytes. 3DES keys must have length: 24 bytes"},
      {"DeriveAesKey", size(0), {}},
      {"DeriveAesKey", size(17), {}},
      {"DeriveAesKey", size(UINT64_MAX), {}},
      {"DeriveGenericSecretKey", size(0), {}},
      {"DeriveGenericSecretKey", size(4096), {}},
      {"DeriveDes3Key", size(24), {}},
      {"DeriveDes3Key", size(16), "Expected key size for DES3 key to be 24, found 16"},
      {"DeriveDes3Key", size(0), "Expected key size for DES3 key to be 24, found 0"},
      {"GenerateRsaPublicKey", bits(2048), {}},
      {"GenerateRsaPublicKey", bits(2304), {}},
      {"GenerateRsaPublicKey", bits(4096), {}},
      {"GenerateRsaPublicKey", bits(1024), ""},
      {"GenerateRsaPublicKey", bits(2050), ""},
      {"GenerateRsaPublicKey", bits(4352), ""},
      {"ImportRsaPublicKey", bits(2048), {}},
      {"ImportRsaPublicKey", bits(2304), {}},
      {"ImportRsaPublicKey", bits(4096), {}},
      {"ImportRsaPublicKey", bits(1024), ""},
      {"ImportRsaPublicKey", bits(2050), ""},
      {"ImportRsaPublicKey", bits(4352), ""},
      {"ImportEcPublicKey", params(kP192Oid), "Prime192v1 curve is not supported."},
      {"ImportEcPublicKey", params(kP256Oid), {}},
      {"GenerateEcPublicKey", params(kP192Oid), {}},
      {"ImportEcPrivateKey", params(kP192Oid), {}},
      {"QueryObject", params(kP192Oid), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.attribute.debug());
    auto r = validate_attribute(mode_named(c.mode), c.attribute, {});
    if (!c.reason) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VKind::InvalidAttributeValue);
    // The expected text is put together from the attribute's own type, so a case needs to state
    // just the reason.
    EXPECT_EQ(r.error().display(), invalid_text(c.attribute.type(), *c.reason));
  }
}

TEST(OperationModes, EdgeCasesOfTheRules) {
  using M = OperationMode;
  // An RSA private key may carry Encrypt as long as it is false, so the rule is about the value
  // and not about the presence of the attribute. Sensitive works the other way round and refuses
  // false.
  EXPECT_FALSE(validate_attribute(M::GenerateRsaPrivateKey, Attribute::of<AttributeType::Encrypt>(true), {}));
  EXPECT_TRUE(validate_attribute(M::GenerateRsaPrivateKey, Attribute::of<AttributeType::Encrypt>(false), {}));
  EXPECT_FALSE(validate_attribute(M::GenerateRsaPrivateKey, Attribute::of<AttributeType::Sensitive>(false), {}));
  // KeyCheckValue and Local are read only in the other modes, but a query may name them.
  EXPECT_TRUE(validate_attribute(M::QueryObject, Attribute::of_bytes<AttributeType::KeyCheckValue>(kP256Oid), {}));
  EXPECT_TRUE(validate_attribute(M::QueryObject, Attribute::of<AttributeType::Local>(true), {}));
  // Value stays unsupported even for a query, the mode that takes nearly all other attributes.
  auto value = validate_attribute(M::QueryObject, Attribute::of_bytes<AttributeType::Value>(kP256Oid), {});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), VKind::UnsupportedAttribute);
}

// ---- sub-templates ----

TEST(OperationModes, SubTemplateKindsEachModeTakes) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(std::string(m.name));
    const OperationMode mode = mode_named(m.name);
    for (auto kind : {SubTemplateAttribute::UnwrapTemplate, SubTemplateAttribute::WrapTemplate}) {
      // Turns the row's word into a yes or no for this kind. GenerateRsaPrivateKey has "unwrap",
      // for example, so it takes the UnwrapTemplate and refuses the WrapTemplate.
      const bool takes = m.sub_templates == "both" ||
                         (m.sub_templates == "unwrap" && kind == SubTemplateAttribute::UnwrapTemplate) ||
                         (m.sub_templates == "wrap" && kind == SubTemplateAttribute::WrapTemplate);
      // The last argument says whether the template already holds a sub-template of this kind.
      auto r = validate_sub_template_type(mode, kind, false);
      EXPECT_EQ(r.has_value(), takes) << core::to_string(kind);
      if (!takes) {
        EXPECT_EQ(r.error().kind(), core::AddSubTemplateError::Kind::UnsupportedSubTemplate);
      }
      // With one already present the answer is DuplicateSubTemplate in each mode, including those
      // that do not take the kind at all. The duplicate check therefore has to come before the
      // check for support.
      auto again = validate_sub_template_type(mode, kind, true);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), core::AddSubTemplateError::Kind::DuplicateSubTemplate);
    }
  }
}

TEST(OperationModes, AttributesASubTemplateTakes) {
  // Flags in this list pass as true and as false, unlike at the top level, where GenerateAesKey
  // insists on Private and Sensitive being true. ModulusBits and Size are tried with the one value
  // sample() gives.
  const std::vector<std::string_view> any_value = {
      "ModulusBits", "Size", "Decrypt", "Derive", "Destroyable", "Encrypt", "Modifiable", "Private",
      "Sensitive", "Sign", "Token", "Unwrap", "Verify", "Wrap", "WrapWithTrusted"};
  const std::vector<std::string_view> unsupported = {
      "EcParams", "EcPoint", "Id", "KeyCheckValue", "Value", "KeyReference", "Label", "Coefficient",
      "Exponent1", "Exponent2", "Modulus", "Prime1", "Prime2", "PrivateExponent", "PublicExponent",
      "AlwaysSensitive", "Local", "NeverExtractable", "SignRecover", "Trusted", "VerifyRecover",
      "WrapTemplate", "UnwrapTemplate"};
  // 15 + 23 + 3 = 41. The three left out are ObjectClass and KeyType, which depend on each other
  // and have their own test, and Extractable, handled below because its answer depends on the kind
  // of sub-template.
  ASSERT_EQ(any_value.size() + unsupported.size() + 3, core::kAttributeTypeCount);
  // GenerateAesKey takes both kinds of sub-template, so a refusal in the loops below concerns the
  // attribute and not the sub-template.
  const ModeOracle& aes = oracle("GenerateAesKey");
  for (auto kind : {SubTemplateAttribute::UnwrapTemplate, SubTemplateAttribute::WrapTemplate}) {
    for (auto name : any_value) {
      for (bool flag : {true, false}) {
        auto r = validate_sub_template_attribute(OperationMode::GenerateAesKey,
                                                 sample(type_named(name), aes, flag), kind, {});
        EXPECT_TRUE(r.has_value()) << name;
      }
    }
    for (auto name : unsupported) {
      auto r = validate_sub_template_attribute(OperationMode::GenerateAesKey,
                                               sample(type_named(name), aes), kind, {});
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().kind(), VKind::UnsupportedAttribute) << name;
    }
    const auto extractable = validate_sub_template_attribute(
        OperationMode::GenerateAesKey, Attribute::of<AttributeType::Extractable>(false), kind, {});
    // Extractable(false) fits an UnwrapTemplate but not a WrapTemplate, the one difference between
    // the two kinds in this test.
    EXPECT_EQ(extractable.has_value(), kind == SubTemplateAttribute::UnwrapTemplate);
  }
  // A mode that does not take the kind takes none of its attributes.
  auto r = validate_sub_template_attribute(OperationMode::GenerateRsaPrivateKey,
                                           Attribute::of<AttributeType::Token>(true),
                                           SubTemplateAttribute::WrapTemplate, {});
  // Token is accepted in a sub-template elsewhere, so the refusal stems from the mode. The same
  // attribute passes in the UnwrapTemplate, which this mode does take.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VKind::UnsupportedAttribute);
  EXPECT_TRUE(validate_sub_template_attribute(OperationMode::GenerateRsaPrivateKey,
                                              Attribute::of<AttributeType::Token>(true),
                                              SubTemplateAttribute::UnwrapTemplate, {}));
}

// Class and key type are checked against whichever of the two the sub-template already holds, in
// either order of adding. The mode's own class and type play no part: UnwrapAesKey itself demands
// SecretKey and Aes, yet a PrivateKey or Rsa passes in its sub-template.
TEST(OperationModes, SubTemplateClassAndTypeMustFitEachOther) {
  const auto unwrap = SubTemplateAttribute::UnwrapTemplate;
  const auto mode = OperationMode::UnwrapAesKey;
  const auto cls = [](ObjectClass c) { return Attribute::of<AttributeType::ObjectClass>(c); };
  const auto typ = [](KeyType t) { return Attribute::of<AttributeType::KeyType>(t); };
  // `held` is what the sub-template contains before `a` is offered. A refusal must be
  // InvalidAttributeValue with an empty reason, so these messages end in the blank that
  // invalid_text leaves.
  const auto check = [&](const Attribute& a, const AttributeMap& held, bool accepted) {
    auto r = validate_sub_template_attribute(mode, a, unwrap, held);
    EXPECT_EQ(r.has_value(), accepted) << a.debug();
    if (!r) {
      EXPECT_EQ(r.error().kind(), VKind::InvalidAttributeValue);
      EXPECT_EQ(r.error().display(), invalid_text(a.type(), ""));
    }
  };
  const auto holding = [](Attribute a) {
    AttributeMap m;
    // std::move is just a cast at this point. The attribute is moved from inside emplace, after
    // a.type() has been evaluated for the key.
    m.emplace(a.type(), std::move(a));
    return m;
  };
  // A public key never; the others alone always.
  check(cls(OC::PublicKey), {}, false);
  check(cls(OC::SecretKey), {}, true);
  check(cls(OC::PrivateKey), {}, true);
  // Aes, then PrivateKey: refused; SecretKey: accepted.
  check(cls(OC::PrivateKey), holding(typ(KT::Aes)), false);
  check(cls(OC::SecretKey), holding(typ(KT::Aes)), true);
  // Rsa and Ec go with PrivateKey, while Aes, Des3 and GenericSecret go with SecretKey. A
  // PublicKey stays refused even beside Rsa.
  check(cls(OC::PrivateKey), holding(typ(KT::Rsa)), true);
  check(cls(OC::SecretKey), holding(typ(KT::Ec)), false);
  check(cls(OC::PublicKey), holding(typ(KT::Rsa)), false);
  // The other way round.
  check(typ(KT::Aes), holding(cls(OC::PrivateKey)), false);
  check(typ(KT::Des3), holding(cls(OC::SecretKey)), true);
  check(typ(KT::GenericSecret), holding(cls(OC::SecretKey)), true);
  check(typ(KT::Ec), holding(cls(OC::PrivateKey)), true);
  check(typ(KT::Rsa), holding(cls(OC::SecretKey)), false);
  // A held Certificate fits no asymmetric type here either. Without a class in the sub-template,
  // the next line shows the same type passing.
  check(typ(KT::Rsa), holding(cls(OC::Certificate)), false);
  check(typ(KT::Rsa), {}, true);
}

// ---- required attributes ----

TEST(OperationModes, RequiredAttributesInOrderOfChecking) {
  // Starts from an empty store and adds the required attributes one by one. Before each step the
  // check must name the one about to be added: ImportRsaPrivateKey reports PublicExponent, then
  // Modulus, then PrivateExponent. Modes with no requirements skip the loop and must accept the
  // empty store.
  for (const auto& m : kModes) {
    SCOPED_TRACE(std::string(m.name));
    const OperationMode mode = mode_named(m.name);
    AttributeMap store;
    for (auto name : m.required) {
      auto r = validate_attribute_set(mode, store);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(core::to_string(r.error().missing()), name);
      EXPECT_EQ(r.error().display(), "Attribute " + std::string(name) + " is missing for this operation.");
      const AttributeType t = type_named(name);
      store.emplace(t, sample(t, m));
    }
    EXPECT_TRUE(validate_attribute_set(mode, store).has_value());
    // Each requirement on its own: leaving out any one reports that one.
    for (auto name : m.required) {
      // Works on a copy, so each round removes one attribute from the complete set and the rounds
      // do not affect one another.
      AttributeMap partial = store;
      partial.erase(type_named(name));
      auto r = validate_attribute_set(mode, partial);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(core::to_string(r.error().missing()), name);
    }
  }
  // Defaults never stand in for a requirement: the check reads only what the caller set.
  auto r = validate_attribute_set(OperationMode::ImportRsaPrivateKey, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Attribute PublicExponent is missing for this operation.");
}

// ---- defaults ----

std::vector<std::string> setting_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.messages(Level::Debug)) {
    // Keeps the lines about defaults and drops other debug output, so the exact comparisons in the
    // tests do not depend on what else gets logged.
    if (line.starts_with("Setting ") || line.starts_with("Not setting ")) out.push_back(line);
  }
  return out;
}

const std::vector<uint8_t> modulus_of(size_t bytes) {
  std::vector<uint8_t> m(bytes, 0x5B);
  // The first byte has its top bit set, so the modulus has exactly 8 bits for each byte:
  // modulus_of(256) is 2048 bits long. A smaller first byte would shorten it and change the
  // ModulusBits derived from it.
  m[0] = 0xC1;
  return m;
}

// Lets a fresh builder for each mode fill in its defaults and checks the order through the log and
// the values through the store. A second run on the same builder then has to leave everything as
// it is.
TEST(OperationModes, DefaultsAddedInOrderWhereNotSet) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(std::string(m.name));
    ProviderAttributeTemplateBuilder builder(mode_named(m.name));
    // This mode works out its ModulusBits default from the modulus and fails without one. 256
    // bytes give the 2048 that the oracle row lists.
    if (m.name == "ImportRsaPublicKey") {
      ASSERT_TRUE(builder.add_attribute(Attribute::of<AttributeType::Modulus>(
          core::BigEndianUnsignedBigInteger(modulus_of(256)))));
    }
    // Capturing starts after the modulus has been added, so the log covers just the step under
    // test.
    LogCapture logs(Level::Debug);
    ASSERT_TRUE(builder.ensure_default_attributes().has_value());
    std::vector<std::string> expected;
    for (auto d : m.defaults) expected.push_back("Setting " + std::string(d) + " since it's not set");
    // Compares whole vectors, so an extra, missing or misplaced default fails the test. Modes
    // without defaults must log no such line.
    EXPECT_EQ(setting_lines(logs), expected);
    for (auto d : m.defaults) {
      // Cuts the text at the parenthesis: "Derive(false)" becomes "Derive", which type_named can
      // turn into the key for the store.
      const std::string name(d.substr(0, d.find('(')));
      auto it = builder.attributes_store().find(type_named(name));
      ASSERT_NE(it, builder.attributes_store().end()) << name;
      EXPECT_EQ(it->second.debug(), d);
    }
    // A second run finds every default set.
    logs.clear();
    ASSERT_TRUE(builder.ensure_default_attributes().has_value());
    expected.clear();
    // The default is still worked out and named in the log, but it does not replace what is there.
    for (auto d : m.defaults) expected.push_back("Not setting " + std::string(d) + " since it's already set");
    EXPECT_EQ(setting_lines(logs), expected);
  }
}

// An attribute set by the caller takes precedence over the default of the same type, and the other
// defaults are still added around it.
TEST(OperationModes, ACallersAttributeStaysAsSet) {
  ProviderAttributeTemplateBuilder aes(OperationMode::GenerateAesKey);
  ASSERT_TRUE(aes.add_attribute(Attribute::of<AttributeType::Token>(true)));
  ASSERT_TRUE(aes.add_attribute(Attribute::of<AttributeType::Size>(16)));
  {
    // Declared inside its own block so that this capture has ended before the second one below is
    // created.
    LogCapture logs(Level::Debug);
    ASSERT_TRUE(aes.ensure_default_attributes());
    // The last line shows the default that was passed over, Token(false), and not the caller's
    // Token(true). The caller's Size(16) does not appear, because this mode has no default for
    // Size.
    EXPECT_EQ(setting_lines(logs), (std::vector<std::string>{
                                       "Setting Derive(false) since it's not set",
                                       "Setting ObjectClass(SecretKey) since it's not set",
                                       "Setting KeyType(Aes) since it's not set",
                                       "Not setting Token(false) since it's already set"}));
  }
  // The log only reports what was skipped, so the store itself is checked for the caller's value.
  EXPECT_EQ(aes.attributes_store().at(AttributeType::Token).debug(), "Token(true)");

  ProviderAttributeTemplateBuilder des3(OperationMode::GenerateTripleDesKey);
  ASSERT_TRUE(des3.ensure_default_attributes());
  // 3DES generation accepts a single size and can therefore fill it in. The AES and generic secret
  // modes list Size as required instead.
  EXPECT_EQ(des3.attributes_store().at(AttributeType::Size).debug(), "Size(24)");
  ProviderAttributeTemplateBuilder des3_sized(OperationMode::GenerateTripleDesKey);
  ASSERT_TRUE(des3_sized.add_attribute(Attribute::of<AttributeType::Size>(24)));
  LogCapture logs(Level::Debug);
  ASSERT_TRUE(des3_sized.ensure_default_attributes());
  // Index 3 follows the order of this mode's defaults: Derive, ObjectClass and KeyType come before
  // Size.
  EXPECT_EQ(setting_lines(logs)[3], "Not setting Size(24) since it's already set");
}

// The modulus itself is accepted when added. The failure comes later, when ModulusBits is derived
// as 128 * 8 = 1024 and put through the same rule as a value set by the caller, which refuses
// 1024.
TEST(OperationModes, RsaPublicImportWithA1024BitModulusFailsAtTheDefaults) {
  ProviderAttributeTemplateBuilder builder(OperationMode::ImportRsaPublicKey);
  ASSERT_TRUE(builder.add_attribute(
      Attribute::of<AttributeType::Modulus>(core::BigEndianUnsignedBigInteger(modulus_of(128)))));
  ASSERT_TRUE(builder.add_attribute(Attribute::of<AttributeType::PublicExponent>(
      core::BigEndianUnsignedBigInteger(std::vector<uint8_t>{1, 0, 1}))));
  // The caller set nothing wrong: the template passes its required check.
  ASSERT_TRUE(validate_attribute_set(builder.operation_mode(), builder.attributes_store()));
  LogCapture logs(Level::Debug);
  auto r = builder.ensure_default_attributes();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), EnsureDefaultAttributesError::Kind::AddAttributeFailed);
  // The error wraps the one from adding the attribute, so the cause is reached through
  // add_attribute_error().
  EXPECT_EQ(r.error().add_attribute_error()->kind(), core::AddAttributeError::Kind::InvalidAttributeValue);
  // The rule gives no reason text, so the message ends with the blank after "Reason:".
  EXPECT_EQ(r.error().display(), "Invalid value for attribute ModulusBits. Reason: ");
  // The defaults before it stay; ModulusBits is not set.
  EXPECT_EQ(setting_lines(logs), (std::vector<std::string>{
                                     "Setting KeyType(Rsa) since it's not set",
                                     "Setting ObjectClass(PublicKey) since it's not set",
                                     "Setting Token(false) since it's not set",
                                     "Setting Derive(false) since it's not set"}));
  EXPECT_FALSE(builder.attributes_store().contains(AttributeType::ModulusBits));
  // Two attributes from the caller and four defaults. Nothing is rolled back on failure, so
  // whoever keeps using the builder afterwards finds it partly filled.
  EXPECT_EQ(builder.attributes_store().size(), 6u);
}

// Without a modulus there is nothing to derive ModulusBits from, and the error names Modulus, the
// attribute the caller has to supply, rather than ModulusBits.
TEST(OperationModes, ModulusBitsDefaultNeedsTheModulus) {
  auto r = get_default_attributes(OperationMode::ImportRsaPublicKey, {});
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), EnsureDefaultAttributesError::Kind::MissingAttribute);
  EXPECT_EQ(r.error().display(), "Attribute Modulus is missing for this operation.");
  ProviderAttributeTemplateBuilder builder(OperationMode::ImportRsaPublicKey);
  auto e = builder.ensure_default_attributes();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "Attribute Modulus is missing for this operation.");
  // The list of defaults is worked out in full before the first is added, so this failure leaves
  // the store untouched. In the 1024-bit case the list was complete and the failure came while
  // adding, after four defaults had gone in.
  EXPECT_TRUE(builder.attributes_store().empty());

  // Leading zero bytes are not part of the modulus; 4096 bits are accepted.
  AttributeMap store;
  auto bytes = modulus_of(512);
  // The value is now 514 bytes long, but the two zeros in front do not count: the length is 512 *
  // 8 = 4096 bits and not 4112, which the ModulusBits rule would judge as a different size.
  bytes.insert(bytes.begin(), {0, 0});
  store.emplace(AttributeType::Modulus,
                Attribute::of<AttributeType::Modulus>(core::BigEndianUnsignedBigInteger(bytes)));
  EXPECT_EQ(read_length_of_modulus_attribute_in_added_attributes(store).value(), 4096u);
}

}  // namespace
}  // namespace orvelant::session::key_management
