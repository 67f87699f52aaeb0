// The rules of the operation modes as data: one table of attributes by mode column, one row of
// value rules, sub-templates, required attributes and defaults per mode, and one table of the
// attributes a sub-template takes. The functions below only read them.
#include "orvelant/session/key_management/operation_mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "orvelant/util/log.h"

namespace orvelant::session::key_management {

using core::AddSubTemplateError;
using core::Attribute;
using core::AttributeType;
using core::AttributeValueKind;
using core::KeyType;
using core::ObjectClass;
using core::SubTemplateAttribute;

namespace {

using Kind = AttributeValidationError::Kind;

constexpr std::string_view kModeTarget =
    "orvelant_provider::zeph1::session::key_management::operation_mode";

// ---- the attribute table ----

// The columns of the attribute table; several modes share one.
enum class Column : uint8_t { Q, GS, GRv, GRu, GEv, GEu, IS, IRv, IRu, IEv, IEu, US, URv, UEv, D };
// Has to equal the number of Column enumerators, since a Column value indexes a Row. A row with
// too few cells still compiles and its missing cells become Cell value 0, which is Ok, so a new
// column needs a cell written in each row.
constexpr size_t kColumnCount = 15;

// ok: any value; RO: read only; UN: unsupported; T / F: only true / only false; V: the mode's
// value rule for the attribute.
enum class Cell : uint8_t { Ok, RO, UN, T, F, V };
constexpr Cell ok = Cell::Ok, RO = Cell::RO, UN = Cell::UN, T = Cell::T, F = Cell::F, V = Cell::V;

using Row = std::array<Cell, kColumnCount>;
// One row per attribute kind, in the kinds' order; columns Q GS GRv GRu GEv GEu IS IRv IRu IEv IEu
// US URv UEv D.
constexpr Row kAttributeRules[core::kAttributeTypeCount] = {
    /* ObjectClass     */ {ok, V, V, V, V, V, V, V, V, V, V, V, V, V, V},
    /* KeyType         */ {ok, V, V, V, V, V, V, V, V, V, V, V, V, V, V},
    /* EcParams        */ {ok, UN, UN, UN, UN, ok, UN, UN, UN, ok, V, UN, UN, UN, UN},
    /* EcPoint         */ {ok, UN, UN, UN, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN},
    /* Id              */ {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok},
    /* KeyCheckValue   */ {ok, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO},
    /* Value           */ {UN, UN, UN, UN, UN, UN, ok, UN, UN, ok, UN, UN, UN, UN, UN},
    /* KeyReference    */ {ok, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN},
    /* Label           */ {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok},
    /* Coefficient     */ {ok, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN, UN, UN, UN},
    /* Exponent1       */ {ok, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN, UN, UN, UN},
    /* Exponent2       */ {ok, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN, UN, UN, UN},
    /* Modulus         */ {ok, UN, UN, UN, UN, UN, UN, ok, ok, UN, UN, UN, UN, UN, UN},
    /* Prime1          */ {ok, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN, UN, UN, UN},
    /* Prime2          */ {ok, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN, UN, UN, UN},
    /* PrivateExponent */ {ok, UN, UN, UN, UN, UN, UN, ok, UN, UN, UN, UN, UN, UN, UN},
    /* PublicExponent  */ {ok, UN, UN, ok, UN, UN, UN, ok, ok, UN, UN, UN, UN, UN, UN},
    /* ModulusBits     */ {ok, UN, UN, V, UN, UN, UN, UN, V, UN, UN, UN, UN, UN, UN},
    /* Size            */ {ok, V, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, V},
    /* AlwaysSensitive */ {ok, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO},
    /* Decrypt         */ {ok, ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, ok, ok},
    /* Derive          */ {ok, ok, F, F, ok, F, ok, F, F, ok, F, ok, F, ok, ok},
    /* Destroyable     */ {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok},
    /* Encrypt         */ {ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, F, F, ok},
    /* Extractable     */ {ok, ok, ok, T, ok, T, ok, ok, T, ok, T, ok, ok, ok, T},
    /* Local           */ {ok, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO},
    /* Modifiable      */ {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok},
    /* NeverExtractable*/ {ok, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO, RO},
    /* Private         */ {ok, T, T, T, T, T, T, T, T, T, T, T, T, T, T},
    /* Sensitive       */ {ok, T, T, UN, T, UN, T, T, F, T, F, T, T, T, T},
    /* Sign            */ {ok, ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, ok, ok},
    /* SignRecover     */ {ok, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN},
    /* Token           */ {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok},
    /* Trusted         */ {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok},
    /* Unwrap          */ {ok, ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, ok, ok},
    /* Verify          */ {ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, F, F, ok},
    /* VerifyRecover   */ {ok, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN},
    /* Wrap            */ {ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, F, F, ok},
    /* WrapWithTrusted */ {ok, ok, ok, F, ok, F, ok, ok, F, ok, F, ok, ok, ok, ok},
    /* WrapTemplate    */ {UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN},
    /* UnwrapTemplate  */ {UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN, UN},
};

// ---- the modes ----

// The rule of a V cell other than ObjectClass and KeyType.
enum class ValueRule : uint8_t {
  // For modes whose column has no V cell besides ObjectClass and KeyType.
  None,
  AesSize,            // Size 16, 24 or 32
  GenericSecretSize,  // Size 1 to 800
  Des3Size,           // Size 24
  AnySize,            // Size of any value
  DeriveDes3Size,     // Size 24, with the derivation's reason
  ModulusBits,        // 2048 to 4096, a multiple of 256
  NotPrime192v1,      // EcParams other than prime192v1
};
// Tells tables_consistent which row of the attribute table a rule belongs to. The five size rules
// all answer Size, which lets modes with different size limits share one column. The answer for
// None is only a filler, because the caller tests for None first.
constexpr AttributeType rule_attribute(ValueRule r) {
  switch (r) {
    case ValueRule::None: return AttributeType::ObjectClass;
    case ValueRule::AesSize:
    case ValueRule::GenericSecretSize:
    case ValueRule::Des3Size:
    case ValueRule::AnySize:
    case ValueRule::DeriveDes3Size: return AttributeType::Size;
    case ValueRule::ModulusBits: return AttributeType::ModulusBits;
    case ValueRule::NotPrime192v1: return AttributeType::EcParams;
  }
  // Reached only by a value outside the enumeration; it gives each path a return.
  return AttributeType::ObjectClass;
}

// How a KeyType reason names its values: the type given only, or the mode's type and then the
// type given.
enum class TypeReason : uint8_t { Given, ModeThenGiven };

// Sub-template kinds a mode takes.
constexpr uint8_t kNoSub = 0, kUnwrapSub = 1, kWrapSub = 2, kBothSubs = 3;
// The bits can be combined in one mask: kBothSubs is 1 | 2 = 3. A kind other than UnwrapTemplate
// gets the wrap bit, so a third kind would need its own case here.
constexpr uint8_t sub_bit(SubTemplateAttribute k) {
  return k == SubTemplateAttribute::UnwrapTemplate ? kUnwrapSub : kWrapSub;
}

// A default attribute: the kind and its value (a flag, an enumeration's value, a size); the
// ModulusBits default is computed from the template's Modulus.
struct DefaultAttribute {
  AttributeType type;
  // Widened to 64 bits so that one table type fits flags, enumerations and sizes;
  // get_default_attributes converts it back according to the attribute's value kind.
  uint64_t value;
};

using A = AttributeType;
constexpr A kSize[] = {A::Size};
constexpr A kValue[] = {A::Value};
constexpr A kEcParams[] = {A::EcParams};
constexpr A kModulusBitsPublicExponent[] = {A::ModulusBits, A::PublicExponent};
constexpr A kEcParamsValue[] = {A::EcParams, A::Value};
constexpr A kEcParamsEcPoint[] = {A::EcParams, A::EcPoint};
// The order of a required list decides which gap is reported, since the check stops at the first
// one. An import with neither PublicExponent nor Modulus is refused for PublicExponent.
constexpr A kRsaPrivateImport[] = {A::PublicExponent, A::Modulus, A::PrivateExponent};
constexpr A kModulusPublicExponent[] = {A::Modulus, A::PublicExponent};

// Widens an enumeration value for storage in DefaultAttribute; get_default_attributes casts it
// back to the same enumeration, so the round trip loses nothing.
constexpr uint64_t cls(ObjectClass c) { return static_cast<uint64_t>(c); }
constexpr uint64_t typ(KeyType t) { return static_cast<uint64_t>(t); }
// A value of 0 becomes false, and any other number would become true.
constexpr DefaultAttribute kDeriveFalse{A::Derive, 0}, kTokenFalse{A::Token, 0};
constexpr DefaultAttribute klass(ObjectClass c) { return {A::ObjectClass, cls(c)}; }
constexpr DefaultAttribute ktype(KeyType t) { return {A::KeyType, typ(t)}; }

// Generated, imported and unwrapped secret keys.
constexpr DefaultAttribute kAesSecret[] = {kDeriveFalse, klass(ObjectClass::SecretKey),
                                           ktype(KeyType::Aes), kTokenFalse};
constexpr DefaultAttribute kGenericSecret[] = {kDeriveFalse, klass(ObjectClass::SecretKey),
                                               ktype(KeyType::GenericSecret), kTokenFalse};
// Holds no Size, unlike kDes3Generated: the import and unwrap columns mark Size as UN, and
// tables_consistent refuses a default on such a cell.
constexpr DefaultAttribute kDes3Secret[] = {kDeriveFalse, klass(ObjectClass::SecretKey),
                                            ktype(KeyType::Des3), kTokenFalse};
// Supplies Size 24, the one value the Des3Size rule accepts, so the generating mode does not have
// to list Size as required.
constexpr DefaultAttribute kDes3Generated[] = {kDeriveFalse, klass(ObjectClass::SecretKey),
                                               ktype(KeyType::Des3), {A::Size, 24}, kTokenFalse};
// Derived keys and imported or unwrapped asymmetric keys: type, class, Token, Derive.
constexpr DefaultAttribute kAesDerived[] = {ktype(KeyType::Aes), klass(ObjectClass::SecretKey),
                                            kTokenFalse, kDeriveFalse};
// Neither this list nor the mode's required list names Size, so a DES3 derivation passes the set
// check without one; a Size that is given still has to be 24.
constexpr DefaultAttribute kDes3Derived[] = {ktype(KeyType::Des3), klass(ObjectClass::SecretKey),
                                             kTokenFalse, kDeriveFalse};
constexpr DefaultAttribute kGenericDerived[] = {ktype(KeyType::GenericSecret),
                                                klass(ObjectClass::SecretKey), kTokenFalse,
                                                kDeriveFalse};
constexpr DefaultAttribute kEcPrivate[] = {ktype(KeyType::Ec), klass(ObjectClass::PrivateKey),
                                           kTokenFalse, kDeriveFalse};
constexpr DefaultAttribute kEcPublic[] = {ktype(KeyType::Ec), klass(ObjectClass::PublicKey),
                                          kTokenFalse, kDeriveFalse};
constexpr DefaultAttribute kRsaPrivate[] = {ktype(KeyType::Rsa), klass(ObjectClass::PrivateKey),
                                            kTokenFalse, kDeriveFalse};
// The 0 for ModulusBits is never used as a size. get_default_attributes replaces it with the bit
// length of the Modulus, which this mode requires.
constexpr DefaultAttribute kRsaPublicImport[] = {ktype(KeyType::Rsa), klass(ObjectClass::PublicKey),
                                                 kTokenFalse, kDeriveFalse, {A::ModulusBits, 0}};

// Everything that sets one mode apart from another. The column answers most attributes, and the
// remaining fields settle the V cells, the sub-templates, the required attributes and the
// defaults. The views and spans point at constants with static storage, so a row can be read at
// any time without copying.
struct ModeRules {
  Column column;
  // The class and type the mode's ObjectClass and KeyType cells require, with the reasons of a
  // refusal ({} the value given; for TypeReason::ModeThenGiven the mode's type, then the given).
  ObjectClass object_class;
  // A format string with one placeholder, filled with the refused class.
  std::string_view class_reason;
  KeyType key_type;
  // A format string expanded at run time, so the compiler does not compare it with its arguments.
  // It needs one placeholder for TypeReason::Given and two for TypeReason::ModeThenGiven; a string
  // with more placeholders than arguments makes fmt throw instead of returning the validation
  // error.
  std::string_view type_reason;
  TypeReason type_reason_form;
  // A mode has room for one rule beyond class and type, so its column can hold at most one further
  // V cell.
  ValueRule value_rule;
  // A mask of the sub_bit values, read by takes_sub_template.
  uint8_t sub_templates;
  std::span<const AttributeType> required;
  std::span<const DefaultAttribute> defaults;
};

constexpr std::string_view kGenerateSymmetricClass =
    "Object Class ({}) is inconsistent with generating symmetric key.";
constexpr std::string_view kImportSymmetricClass =
    "Object Class ({}) is inconsistent with importing symmetric key.";
constexpr std::string_view kImportSymmetricType = "Key Type ({}) is inconsistent with importing {} key.";
constexpr std::string_view kUnwrapSymmetricClass =
    "Object Class ({}) is inconsistent with unwrapping symmetric key.";
constexpr std::string_view kUnwrapSymmetricType = "Key Type ({}) is inconsistent with unwrapping {} key.";
constexpr std::string_view kDeriveClass = "Object Class ({}) is inconsistent with deriving symmetric key.";
constexpr std::string_view kDeriveType = "Key Type ({}) is inconsistent with deriving {} key.";
// Serves as both the class and the type reason of its mode, since the single placeholder takes the
// name of either.
constexpr std::string_view kUnwrapRsa = "{} is invalid for unwrapping RSA private key.";

constexpr std::span<const AttributeType> kNone{};
constexpr std::span<const DefaultAttribute> kNoDefaults{};

using C = Column;
using OC = ObjectClass;
using KT = KeyType;
using VR = ValueRule;
using TR = TypeReason;
// One row per mode, in the modes' order.
constexpr ModeRules kModes[kOperationModeCount] = {
    /* DeriveAesKey */
    {C::D, OC::SecretKey, kDeriveClass, KT::Aes, kDeriveType, TR::ModeThenGiven, VR::AnySize,
     kBothSubs, kSize, kAesDerived},
    /* DeriveDes3Key */
    {C::D, OC::SecretKey, kDeriveClass, KT::Des3, kDeriveType, TR::ModeThenGiven,
     VR::DeriveDes3Size, kBothSubs, kNone, kDes3Derived},
    /* DeriveGenericSecretKey */
    {C::D, OC::SecretKey, kDeriveClass, KT::GenericSecret, kDeriveType, TR::ModeThenGiven,
     VR::AnySize, kNoSub, kSize, kGenericDerived},
    /* GenerateEcPrivateKey */
    {C::GEv, OC::PrivateKey, "Object Class ({}) is inconsistent with generating EC private key",
     KT::Ec, "Key Type ({}) is inconsistent with generating EC private key", TR::Given, VR::None,
     kNoSub, kNone, kNoDefaults},
    /* GenerateEcPublicKey */
    {C::GEu, OC::PublicKey, "Object Class ({}) is inconsistent with generating EC public key",
     KT::Ec, "Key Type ({}) is inconsistent with generating EC public key", TR::Given, VR::None,
     kNoSub, kEcParams, kNoDefaults},
    /* GenerateRsaPrivateKey */
    {C::GRv, OC::PrivateKey, "Object Class ({}) is inconsistent with generating RSA private key.",
     KT::Rsa, "Key Type ({}) is inconsistent with generating RSA private key.", TR::Given,
     VR::None, kUnwrapSub, kNone, kNoDefaults},
    /* GenerateRsaPublicKey */
    {C::GRu, OC::PublicKey, "Object Class ({}) is inconsistent with generating RSA public key",
     KT::Rsa, "Key Type ({}) is inconsistent with generating RSA public key", TR::Given,
     VR::ModulusBits, kWrapSub, kModulusBitsPublicExponent, kNoDefaults},
    /* GenerateTripleDesKey */
    {C::GS, OC::SecretKey, kGenerateSymmetricClass, KT::Des3,
     "Key Type ({}) is not supported for 3DES key generation.", TR::Given, VR::Des3Size, kBothSubs,
     kNone, kDes3Generated},
    /* GenerateAesKey */
    {C::GS, OC::SecretKey, kGenerateSymmetricClass, KT::Aes,
     "Key Type ({}) is not supported for AES key generation.", TR::Given, VR::AesSize, kBothSubs,
     kSize, kAesSecret},
    /* GenerateGenericSecretKey */
    {C::GS, OC::SecretKey, kGenerateSymmetricClass, KT::GenericSecret,
     "Key Type ({}) is not supported for Generic Secret key generation.", TR::Given,
     VR::GenericSecretSize, kNoSub, kSize, kGenericSecret},
    /* ImportAesKey */
    {C::IS, OC::SecretKey, kImportSymmetricClass, KT::Aes, kImportSymmetricType, TR::ModeThenGiven,
     VR::None, kBothSubs, kValue, kAesSecret},
    /* ImportEcPrivateKey */
    {C::IEv, OC::PrivateKey, "Object Class ({}) is inconsistent with importing EC private key",
     KT::Ec, "Key Type ({}) is inconsistent with importing EC private key", TR::Given, VR::None,
     kNoSub, kEcParamsValue, kEcPrivate},
    /* ImportEcPublicKey */
    {C::IEu, OC::PublicKey, "Object Class ({}) is inconsistent with importing EC public key",
     KT::Ec, "Key Type ({}) is inconsistent with importing EC public key", TR::Given,
     VR::NotPrime192v1, kNoSub, kEcParamsEcPoint, kEcPublic},
    /* ImportGenericSecretKey */
    {C::IS, OC::SecretKey, kImportSymmetricClass, KT::GenericSecret, kImportSymmetricType,
     TR::ModeThenGiven, VR::None, kNoSub, kValue, kGenericSecret},
    /* ImportRsaPrivateKey */
    {C::IRv, OC::PrivateKey, "Object Class ({}) is inconsistent with importing RSA private key",
     KT::Rsa, "Key Type ({}) is inconsistent with importing RSA private key", TR::Given, VR::None,
     kUnwrapSub, kRsaPrivateImport, kRsaPrivate},
    /* ImportRsaPublicKey */
    {C::IRu, OC::PublicKey, "Object Class ({}) is inconsistent with importing RSA public key",
     KT::Rsa, "Key Type ({}) is inconsistent with importing RSA public key", TR::Given,
     VR::ModulusBits, kWrapSub, kModulusPublicExponent, kRsaPublicImport},
    /* ImportTripleDesKey */
    {C::IS, OC::SecretKey, kImportSymmetricClass, KT::Des3, kImportSymmetricType,
     TR::ModeThenGiven, VR::None, kBothSubs, kValue, kDes3Secret},
    /* QueryObject: every cell of its column is ok or UN; the class and type are not read */
    {C::Q, OC::SecretKey, "", KT::Aes, "", TR::Given, VR::None, kBothSubs, kNone, kNoDefaults},
    /* UnwrapAesKey */
    {C::US, OC::SecretKey, kUnwrapSymmetricClass, KT::Aes, kUnwrapSymmetricType,
     TR::ModeThenGiven, VR::None, kBothSubs, kNone, kAesSecret},
    /* UnwrapEcPrivateKey */
    {C::UEv, OC::PrivateKey, "Object Class ({}) is inconsistent with unwrapping EC private key",
     KT::Ec, "Key Type ({}) is inconsistent with unwrapping EC private key", TR::Given, VR::None,
     kNoSub, kNone, kEcPrivate},
    /* UnwrapGenericSecretKey */
    {C::US, OC::SecretKey, kUnwrapSymmetricClass, KT::GenericSecret, kUnwrapSymmetricType,
     TR::ModeThenGiven, VR::None, kNoSub, kNone, kGenericSecret},
    /* UnwrapRsaPrivateKey */
    {C::URv, OC::PrivateKey, kUnwrapRsa, KT::Rsa, kUnwrapRsa, TR::Given, VR::None, kUnwrapSub,
     kNone, kRsaPrivate},
    /* UnwrapTripleDesKey */
    {C::US, OC::SecretKey, kUnwrapSymmetricClass, KT::Des3, kUnwrapSymmetricType,
     TR::ModeThenGiven, VR::None, kBothSubs, kNone, kDes3Secret},
};

// Indexed by the mode's number, like kModes, so both follow the order of OperationMode. The
// compile-time check does not look at these names: a swapped pair would go unnoticed and a missing
// last one would be an empty view.
constexpr std::string_view kModeNames[kOperationModeCount] = {
    "DeriveAesKey",         "DeriveDes3Key",          "DeriveGenericSecretKey",
    "GenerateEcPrivateKey", "GenerateEcPublicKey",    "GenerateRsaPrivateKey",
    "GenerateRsaPublicKey", "GenerateTripleDesKey",   "GenerateAesKey",
    "GenerateGenericSecretKey", "ImportAesKey",       "ImportEcPrivateKey",
    "ImportEcPublicKey",    "ImportGenericSecretKey", "ImportRsaPrivateKey",
    "ImportRsaPublicKey",   "ImportTripleDesKey",     "QueryObject",
    "UnwrapAesKey",         "UnwrapEcPrivateKey",     "UnwrapGenericSecretKey",
    "UnwrapRsaPrivateKey",  "UnwrapTripleDesKey",
};

// The tables agree with the attribute kinds: T and F only on flags; a V cell is the class, the
// type, or the one attribute its mode's value rule reads; every mode of a column sees the same V
// cells; a default is of a kind its mode accepts.
consteval bool tables_consistent() {
  // First pass, over attributes: a T or F cell leads to apply_flag_cell, which can only judge a
  // bool, so such a cell on another kind of attribute would refuse each value with an unexpected
  // error.
  for (size_t a = 0; a < core::kAttributeTypeCount; ++a) {
    const auto kind = core::kAttributeInfo[a].kind;
    for (Cell c : kAttributeRules[a]) {
      if ((c == T || c == F) && kind != AttributeValueKind::Bool) return false;
    }
  }
  // Second pass, over modes: compares each mode's row with the column it uses. Modes that share a
  // column are checked one by one, so they have to agree on which cells are V.
  for (const ModeRules& m : kModes) {
    const Row* rows = kAttributeRules;
    // The query column is the exception: its class and type cells are not V, so the class and type
    // in its row are never consulted.
    const bool classed = m.column != Column::Q;
    // Relies on ObjectClass and KeyType being the first two attribute kinds; reordering the kinds
    // would break this loop and the one below.
    for (size_t a = 0; a < 2; ++a) {
      if ((rows[a][static_cast<size_t>(m.column)] == V) != classed) return false;
    }
    // A V cell and the mode's rule have to point at the same attribute, in both directions.
    // GenerateAesKey uses AesSize, so Size must be V in column GS and no other remaining row may
    // be. ImportAesKey has no rule, so column IS may have no V past the first two rows.
    for (size_t a = 2; a < core::kAttributeTypeCount; ++a) {
      const bool v = rows[a][static_cast<size_t>(m.column)] == V;
      const bool ruled = m.value_rule != ValueRule::None &&
                         static_cast<size_t>(rule_attribute(m.value_rule)) == a;
      if (v != ruled) return false;
    }
    // Only the presence of the default is tested. Its value is not compared with a T, F or V cell,
    // so a new default has to be held against those by whoever adds it.
    for (const DefaultAttribute& d : m.defaults) {
      const Cell c = rows[static_cast<size_t>(d.type)][static_cast<size_t>(m.column)];
      if (c == UN || c == RO) return false;
    }
  }
  return true;
}
// Turns a table edit that breaks these rules into a build failure instead of a wrong answer at run
// time.
static_assert(tables_consistent());

// The index is not range-checked, so `mode` must be a real enumerator. The reference is to a
// constant and stays valid.
const ModeRules& rules(OperationMode mode) { return kModes[static_cast<size_t>(mode)]; }

// For refusals that depend on the attribute alone, not on its value; the message gets just the
// attribute's display text.
AttributeValidationError error(Kind k, const Attribute& a) {
  return AttributeValidationError(k, {core::Arg::name(a.display())});
}
// Passes two arguments even without a reason, so the error has the same shape for flags, modulus
// sizes and sub-templates, which give none.
AttributeValidationError invalid_value(const Attribute& a, std::string reason = {}) {
  return AttributeValidationError(Kind::InvalidAttributeValue,
                                  {core::Arg::name(a.display()), core::Arg::name(std::move(reason))});
}
// For states the tables are meant to rule out, such as a value of the wrong type. They come back
// as an error like any other refusal and do not stop the program.
AttributeValidationError unexpected(std::string text) {
  return AttributeValidationError(Kind::UnexpectedError, {core::Arg(std::move(text))});
}

// The text comes from a table or a parameter and is not a literal at the point of formatting,
// hence fmt::runtime, which moves the check of placeholders against arguments to run time.
template <typename... Args>
std::string reason(std::string_view text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

// In bytes, for AES-128, AES-192 and AES-256.
constexpr uint64_t kAesSizes[] = {16, 24, 32};
constexpr uint8_t kPrime192v1Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

// Judges a V cell other than class and type. Inside the switch, `return {}` accepts the value and
// `break` leads to the unexpected error at the end, which covers both a mode without a rule and a
// value that is not of the type the rule reads.
std::expected<void, AttributeValidationError> apply_other_rule(ValueRule rule, const Attribute& a) {
  switch (rule) {
    case ValueRule::None: break;
    case ValueRule::AesSize:
    case ValueRule::GenericSecretSize:
    case ValueRule::Des3Size:
    case ValueRule::AnySize:
    case ValueRule::DeriveDes3Size: {
      // A null pointer means the attribute does not hold a 64-bit number, so there is nothing to
      // measure.
      const uint64_t* size = a.get<uint64_t>();
      if (size == nullptr) break;
      // The tests are separate and at most one applies to a given rule. AnySize matches none of
      // them and reaches the accepting return whatever the number is.
      if (rule == ValueRule::AesSize &&
          std::find(std::begin(kAesSizes), std::end(kAesSizes), *size) == std::end(kAesSizes)) {
        return std::unexpected(invalid_value(
            a, reason("Invalid key size: {} bytes. Valid AES key sizes in bytes are {}", *size,
                      "[16, 24, 32]")));
      }
      // Both limits are included: 1 and 800 pass, 0 and 801 are refused.
      if (rule == ValueRule::GenericSecretSize && (*size < 1 || *size > 800)) {
        return std::unexpected(invalid_value(
            a, reason("Invalid key size: {} bytes. Valid Generic Secret key sizes are greater "
                      "than or equal to {} bytes and less than or equal to {} bytes",
                      *size, 1, 800)));
      }
      if (rule == ValueRule::Des3Size && *size != 24) {
        return std::unexpected(invalid_value(
            a, reason("Invalid key size: {} bytes. 3DES keys must have length: {} bytes", *size, 24)));
      }
      // The same test as Des3Size, kept apart because the message differs and takes the expected
      // size before the found one.
      if (rule == ValueRule::DeriveDes3Size && *size != 24) {
        return std::unexpected(
            invalid_value(a, reason("Expected key size for DES3 key to be {}, found {}", 24, *size)));
      }
      return {};
    }
    case ValueRule::ModulusBits: {
      const uint32_t* bits = a.get<uint32_t>();
      if (bits == nullptr) break;
      // Accepts 2048, 2304 and so on up to 4096. 3000 lies in the range but leaves a remainder of
      // 184 when divided by 256, so it is refused.
      if (*bits < 2048 || *bits > 4096 || *bits % 256 != 0) return std::unexpected(invalid_value(a));
      return {};
    }
    case ValueRule::NotPrime192v1: {
      const util::SecureBytes* params = a.get<util::SecureBytes>();
      if (params == nullptr) break;
      // The form of std::equal with both end iterators compares the lengths too, so parameters
      // that merely begin with these bytes do not match, and shorter ones are not read past their
      // end.
      if (std::equal(params->begin(), params->end(), std::begin(kPrime192v1Oid),
                     std::end(kPrime192v1Oid))) {
        return std::unexpected(invalid_value(a, "Prime192v1 curve is not supported."));
      }
      return {};
    }
  }
  return std::unexpected(unexpected(fmt::format("No value rule applies to {}", a.display())));
}

// Settles class and type here, because what they must equal stands in the mode's own row, and
// hands any other attribute to the mode's value rule. Two modes on the same column can therefore
// demand different key types.
std::expected<void, AttributeValidationError> apply_value_rule(OperationMode mode,
                                                               const Attribute& a) {
  const ModeRules& m = rules(mode);
  if (a.type() == AttributeType::ObjectClass) {
    const ObjectClass* given = a.get<ObjectClass>();
    if (given == nullptr) return std::unexpected(unexpected("ObjectClass without a class"));
    if (*given == m.object_class) return {};
    return std::unexpected(invalid_value(a, reason(m.class_reason, core::to_string(*given))));
  }
  if (a.type() == AttributeType::KeyType) {
    const KeyType* given = a.get<KeyType>();
    if (given == nullptr) return std::unexpected(unexpected("KeyType without a key type"));
    if (*given == m.key_type) return {};
    // The form selects how many arguments go into the text, so it has to match the number of
    // placeholders in the mode's type_reason.
    return std::unexpected(invalid_value(
        a, m.type_reason_form == TypeReason::ModeThenGiven
               ? reason(m.type_reason, core::to_string(m.key_type), core::to_string(*given))
               : reason(m.type_reason, core::to_string(*given))));
  }
  return apply_other_rule(m.value_rule, a);
}

// The cell must be T or F; the caller's switch sends no other.
std::expected<void, AttributeValidationError> apply_flag_cell(Cell cell, const Attribute& a) {
  const bool* flag = a.get<bool>();
  if (flag == nullptr) return std::unexpected(unexpected(fmt::format("{} is not a flag", a.display())));
  // `cell == T` is the one value allowed. For an F cell it is false, so a true flag differs and is
  // refused while a false one passes.
  if (*flag != (cell == T)) return std::unexpected(invalid_value(a));
  return {};
}

// ---- sub-templates ----

// What a sub-template does with an attribute kind.
enum class SubCell : uint8_t {
  Any,
  Unsupported,
  ObjectClassRule,  // not PublicKey, and fitting a KeyType already held
  KeyTypeRule,      // fitting an ObjectClass already held
  UnwrapOnly,       // any value in an unwrap template, unsupported in a wrap template
};
// Indexed by attribute kind, so the order has to follow the kinds. tables_consistent does not
// cover this table, and a kind added at the end without an entry would get value 0, which is Any
// and accepts it.
constexpr SubCell kSubTemplateRules[core::kAttributeTypeCount] = {
    /* ObjectClass     */ SubCell::ObjectClassRule,
    /* KeyType         */ SubCell::KeyTypeRule,
    /* EcParams        */ SubCell::Unsupported,
    /* EcPoint         */ SubCell::Unsupported,
    /* Id              */ SubCell::Unsupported,
    /* KeyCheckValue   */ SubCell::Unsupported,
    /* Value           */ SubCell::Unsupported,
    /* KeyReference    */ SubCell::Unsupported,
    /* Label           */ SubCell::Unsupported,
    /* Coefficient     */ SubCell::Unsupported,
    /* Exponent1       */ SubCell::Unsupported,
    /* Exponent2       */ SubCell::Unsupported,
    /* Modulus         */ SubCell::Unsupported,
    /* Prime1          */ SubCell::Unsupported,
    /* Prime2          */ SubCell::Unsupported,
    /* PrivateExponent */ SubCell::Unsupported,
    /* PublicExponent  */ SubCell::Unsupported,
    /* ModulusBits     */ SubCell::Any,
    /* Size            */ SubCell::Any,
    /* AlwaysSensitive */ SubCell::Unsupported,
    /* Decrypt         */ SubCell::Any,
    /* Derive          */ SubCell::Any,
    /* Destroyable     */ SubCell::Any,
    /* Encrypt         */ SubCell::Any,
    /* Extractable     */ SubCell::UnwrapOnly,
    /* Local           */ SubCell::Unsupported,
    /* Modifiable      */ SubCell::Any,
    /* NeverExtractable*/ SubCell::Unsupported,
    /* Private         */ SubCell::Any,
    /* Sensitive       */ SubCell::Any,
    /* Sign            */ SubCell::Any,
    /* SignRecover     */ SubCell::Unsupported,
    /* Token           */ SubCell::Any,
    /* Trusted         */ SubCell::Unsupported,
    /* Unwrap          */ SubCell::Any,
    /* Verify          */ SubCell::Any,
    /* VerifyRecover   */ SubCell::Unsupported,
    /* Wrap            */ SubCell::Any,
    /* WrapWithTrusted */ SubCell::Any,
    /* WrapTemplate    */ SubCell::Unsupported,
    /* UnwrapTemplate  */ SubCell::Unsupported,
};

template <typename V>
const V* held(const AttributeMap& added, AttributeType t) {
  // Null stands both for an attribute that is absent and for one that holds a different type; the
  // callers then skip the comparison of class with type.
  auto it = added.find(t);
  return it == added.end() ? nullptr : it->second.get<V>();
}

}  // namespace

// Takes the name by the mode's number without a range check.
std::string_view to_string(OperationMode mode) { return kModeNames[static_cast<size_t>(mode)]; }

std::string AttributeSetValidationError::display() const {
  return fmt::format("Attribute {} is missing for this operation.", core::to_string(missing_));
}
std::string AttributeSetValidationError::debug() const {
  return fmt::format("AttributeSetValidationError({})", core::to_string(missing_));
}

// Holds either an add-attribute error or the kind of a missing attribute. The second accessor is
// dereferenced without a test, so it may only be used once the first has returned null, here and
// in debug below.
std::string EnsureDefaultAttributesError::display() const {
  if (const auto* e = add_attribute_error()) return e->display();
  return fmt::format("Attribute {} is missing for this operation.", missing_attribute()->display());
}
std::string EnsureDefaultAttributesError::debug() const {
  if (const auto* e = add_attribute_error()) return "AddAttributeFailed(" + e->debug() + ")";
  return "MissingAttribute(" + missing_attribute()->display() + ")";
}

// Decides on one attribute without storing it; the duplicate check works only if the caller puts
// accepted attributes into `store` before the next call. For GenerateAesKey and Size 20, the Size
// row has V in column GS, apply_value_rule passes it to AesSize, and 20 is refused as an invalid
// value.
std::expected<void, AttributeValidationError> validate_attribute(OperationMode mode,
                                                                 const Attribute& attribute,
                                                                 const AttributeMap& store) {
  // Comes before the table lookup, so a repeated attribute is reported as a duplicate even when
  // its second value would be refused as well.
  if (store.contains(attribute.type())) {
    return std::unexpected(error(Kind::DuplicateAttribute, attribute));
  }
  ORV_TRACE(kModeTarget, "Checked duplicate for attribute {}", attribute.debug());
  // The attribute kind picks the row and the mode's column picks the cell. Neither index is
  // checked, so both enumerations must stay in step with the table.
  const Cell cell =
      kAttributeRules[static_cast<size_t>(attribute.type())][static_cast<size_t>(rules(mode).column)];
  switch (cell) {
    case Cell::Ok: return {};
    case Cell::RO: return std::unexpected(error(Kind::AttributeReadOnly, attribute));
    case Cell::UN: return std::unexpected(error(Kind::UnsupportedAttribute, attribute));
    case Cell::T:
    case Cell::F: return apply_flag_cell(cell, attribute);
    case Cell::V: return apply_value_rule(mode, attribute);
  }
  return std::unexpected(unexpected("Unknown attribute rule"));
}

bool takes_sub_template(OperationMode mode, SubTemplateAttribute kind) {
  // GenerateRsaPrivateKey has mask 1: 1 & 1 allows an unwrap template and 1 & 2 = 0 refuses a wrap
  // template.
  return (rules(mode).sub_templates & sub_bit(kind)) != 0;
}

// The caller reports through `already_present` whether it holds a template of this kind. As with
// attributes, the duplicate is reported ahead of the question whether the mode takes the kind.
std::expected<void, AddSubTemplateError> validate_sub_template_type(OperationMode mode,
                                                                    SubTemplateAttribute kind,
                                                                    bool already_present) {
  if (already_present) {
    return std::unexpected(
        AddSubTemplateError(AddSubTemplateError::Kind::DuplicateSubTemplate, {core::sub_template_arg(kind)}));
  }
  ORV_TRACE(kModeTarget, "Checked duplicate for sub template attribute {}", core::to_string(kind));
  if (!takes_sub_template(mode, kind)) {
    return std::unexpected(AddSubTemplateError(AddSubTemplateError::Kind::UnsupportedSubTemplate,
                                               {core::sub_template_arg(kind)}));
  }
  return {};
}

// Checks one attribute of a sub-template against those in `added` and does not insert it. The
// order is duplicate, then whether the mode takes this kind of template, then the attribute's own
// rule, so a mode such as ImportEcPrivateKey, which takes no templates, refuses any attribute that
// is not a duplicate as unsupported.
std::expected<void, AttributeValidationError> validate_sub_template_attribute(
    OperationMode mode, const Attribute& attribute, SubTemplateAttribute kind,
    const AttributeMap& added) {
  if (added.contains(attribute.type())) {
    return std::unexpected(error(Kind::DuplicateAttribute, attribute));
  }
  ORV_TRACE(kModeTarget, "Checked duplicate for attribute {}", attribute.debug());
  if (!takes_sub_template(mode, kind)) {
    return std::unexpected(error(Kind::UnsupportedAttribute, attribute));
  }
  switch (kSubTemplateRules[static_cast<size_t>(attribute.type())]) {
    case SubCell::Any: return {};
    case SubCell::Unsupported: return std::unexpected(error(Kind::UnsupportedAttribute, attribute));
    case SubCell::UnwrapOnly:
      if (kind == SubTemplateAttribute::UnwrapTemplate) return {};
      return std::unexpected(error(Kind::UnsupportedAttribute, attribute));
    // Class and key type can arrive in either order. Whichever comes second is compared with the
    // one already held, so the pair is checked once both are there, and the first is accepted
    // without its partner.
    case SubCell::ObjectClassRule: {
      const ObjectClass* c = attribute.get<ObjectClass>();
      // PublicKey is refused whatever key type is held.
      if (c == nullptr || *c == ObjectClass::PublicKey) return std::unexpected(invalid_value(attribute));
      const KeyType* t = held<KeyType>(added, AttributeType::KeyType);
      // Without a held key type there is nothing to compare yet; the KeyTypeRule case makes the
      // comparison when the type arrives.
      if (t != nullptr && !core::is_valid_key_type(*c, *t)) {
        return std::unexpected(invalid_value(attribute));
      }
      return {};
    }
    case SubCell::KeyTypeRule: {
      const KeyType* t = attribute.get<KeyType>();
      if (t == nullptr) return std::unexpected(invalid_value(attribute));
      const ObjectClass* c = held<ObjectClass>(added, AttributeType::ObjectClass);
      // The mirror of the test in ObjectClassRule, with the arguments in the same order: class
      // first, then type.
      if (c != nullptr && !core::is_valid_key_type(*c, *t)) {
        return std::unexpected(invalid_value(attribute));
      }
      return {};
    }
  }
  return std::unexpected(unexpected("Unknown sub-template rule"));
}

// The span refers to a constant array, so callers may keep it.
std::span<const AttributeType> required_attributes(OperationMode mode) { return rules(mode).required; }

// Looks only for presence, as the values were judged when they were validated one by one. It stops
// at the first gap, in the order of `required`, and an empty list passes.
std::expected<void, AttributeSetValidationError> check_required_attributes_in_attribute_set(
    std::span<const AttributeType> required, const AttributeMap& store) {
  for (AttributeType t : required) {
    if (!store.contains(t)) return std::unexpected(AttributeSetValidationError(t));
  }
  return {};
}

std::expected<void, AttributeSetValidationError> validate_attribute_set(OperationMode mode,
                                                                        const AttributeMap& store) {
  // A query may name any subset of attributes, even none. Its row lists no required attributes
  // either, so the table gives the same answer.
  if (mode == OperationMode::QueryObject) return {};
  return check_required_attributes_in_attribute_set(required_attributes(mode), store);
}

// Derives a bit length from the stored Modulus by counting whole bytes, whatever bits are set in
// the first one: 256 bytes give 2048. It only reads the store and does not apply the ModulusBits
// limits.
std::expected<uint32_t, EnsureDefaultAttributesError>
read_length_of_modulus_attribute_in_added_attributes(const AttributeMap& store) {
  auto it = store.find(AttributeType::Modulus);
  // An absent Modulus and one stored with another value type both end up null and are reported as
  // missing.
  const core::BigEndianUnsignedBigInteger* modulus =
      it == store.end() ? nullptr : it->second.get<core::BigEndianUnsignedBigInteger>();
  if (modulus == nullptr) {
    return std::unexpected(EnsureDefaultAttributesError::missing_attribute(AttributeType::Modulus));
  }
  const size_t length = modulus->bytes().size();
  // Keeps the multiplication below within 32 bits. The largest length let through is 536870911
  // bytes, which gives 4294967288 bits; one byte more would wrap to 0.
  if (length > std::numeric_limits<uint32_t>::max() / 8) {
    return std::unexpected(EnsureDefaultAttributesError::add_attribute_failed(
        core::invalid_attribute_value_error(
            it->second, fmt::format("Modulus length {} conversion to bits failed.", length))));
  }
  return static_cast<uint32_t>(length * 8);
}

// Builds the mode's full list of defaults in table order. `store` is read only for the Modulus, so
// the list also contains attributes the store already has, and combining the two is left to the
// caller. For ImportAesKey it returns Derive false, class SecretKey, type Aes and Token false,
// even if Token was given.
std::expected<std::vector<Attribute>, EnsureDefaultAttributesError> get_default_attributes(
    OperationMode mode, const AttributeMap& store) {
  std::vector<Attribute> out;
  for (const DefaultAttribute& d : rules(mode).defaults) {
    // Branches on the value kind, not on the attribute, so a new flag or 64-bit default needs only
    // a table entry.
    switch (core::attribute_info(d.type).kind) {
      case AttributeValueKind::Bool:
        // The result is dereferenced without a test, which relies on from_value accepting a bool
        // for an attribute listed with kind Bool. The U64 case below depends on the same
        // agreement.
        out.push_back(*Attribute::from_value(d.type, Attribute::Value(d.value != 0)));
        break;
      case AttributeValueKind::ObjectClass:
        out.push_back(Attribute::of<AttributeType::ObjectClass>(static_cast<ObjectClass>(d.value)));
        break;
      case AttributeValueKind::KeyType:
        out.push_back(Attribute::of<AttributeType::KeyType>(static_cast<KeyType>(d.value)));
        break;
      case AttributeValueKind::U64:
        out.push_back(*Attribute::from_value(d.type, Attribute::Value(d.value)));
        break;
      // Ignores the table's value and always produces ModulusBits, so a default for another 32-bit
      // attribute would need a case of its own. The computed size is not checked here: a 128-byte
      // Modulus yields 1024, which only validate_attribute would refuse.
      case AttributeValueKind::U32: {
        auto bits = read_length_of_modulus_attribute_in_added_attributes(store);
        // Gives up the defaults collected so far; the caller gets either the whole list or an
        // error.
        if (!bits) return std::unexpected(std::move(bits).error());
        out.push_back(Attribute::of<AttributeType::ModulusBits>(*bits));
        break;
      }
      case AttributeValueKind::Bytes:
      case AttributeValueKind::Text:
      case AttributeValueKind::BigInt:
      // A table entry of one of these kinds would be passed over without an error and be absent
      // from the list.
      case AttributeValueKind::Template: break;  // no default of these kinds
    }
  }
  return out;
}

}  // namespace orvelant::session::key_management
