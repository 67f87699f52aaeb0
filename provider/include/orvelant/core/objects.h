// The provider's object vocabulary: attributes, key types, object classes, EC values, keys,
// digests and unsigned big integers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "orvelant/core/error.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::core {

using util::SecureBytes;

enum class KeyType : uint8_t { Aes, Des3, Ec, GenericSecret, Rsa };
enum class ObjectClass : uint8_t { SecretKey, PublicKey, PrivateKey, Certificate };
enum class SubTemplateAttribute : uint8_t { UnwrapTemplate = 0, WrapTemplate = 1 };
enum class HashAlgorithm : uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class DigestMechanism : uint8_t {
  DigestSha1,
  DigestSha224,
  DigestSha256,
  DigestSha384,
  DigestSha512
};

std::string_view to_string(KeyType v);
std::string_view to_string(ObjectClass v);
std::string_view to_string(SubTemplateAttribute v);
std::string_view to_string(HashAlgorithm v);
std::string_view to_string(DigestMechanism v);

// The pairing rule of key types and object classes, seen from either side.
bool is_valid_key_type(ObjectClass object_class, KeyType key_type);
inline bool is_valid_object_class(KeyType key_type, ObjectClass object_class) {
  return is_valid_key_type(object_class, key_type);
}

uint16_t hash_size(HashAlgorithm h);
uint16_t length_bytes(DigestMechanism d);

// The PRF of an SP 800-108 derivation: HMAC over a digest, or AES-CMAC.
struct Sp800_108KdfType {
  enum class Prf : uint8_t { Hmac, AesCmac };
  Prf prf = Prf::AesCmac;
  DigestMechanism digest = DigestMechanism::DigestSha256;  // meaningful for Hmac only

  static constexpr Sp800_108KdfType hmac(DigestMechanism d) { return {Prf::Hmac, d}; }
  static constexpr Sp800_108KdfType aes_cmac() { return {Prf::AesCmac, {}}; }
  std::string debug() const;
  bool operator==(const Sp800_108KdfType& o) const {
    return prf == o.prf && (prf == Prf::AesCmac || digest == o.digest);
  }
};

struct ConvertToU32ErrorKinds {
  static constexpr std::string_view kTypeName = "ConvertToU32Error";
  enum class Kind : uint8_t { InvalidNumberOfBytes };
  static constexpr Kind kLast = Kind::InvalidNumberOfBytes;
  static constexpr KindRow kVariants[] = {
      {"InvalidNumberOfBytes", "Invalid number of bytes for u32. Expected 0 to 4 bytes. Found {}",
       CauseRule::Caller, RetryRule::No},
  };
};
using ConvertToU32Error = ErrorFamily<ConvertToU32ErrorKinds>;

// An unsigned integer held as big-endian bytes without leading zeros (zero is empty). The bytes
// may be private key components, so their storage is wiped on release.
class BigEndianUnsignedBigInteger {
 public:
  BigEndianUnsignedBigInteger() = default;
  explicit BigEndianUnsignedBigInteger(std::span<const uint8_t> bytes);
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::expected<uint32_t, ConvertToU32Error> to_u32() const;
  std::string debug() const;
  bool operator==(const BigEndianUnsignedBigInteger&) const = default;

 private:
  SecureBytes bytes_;
};

// Attribute kinds, numbered in the order used wherever attributes are listed.
enum class AttributeType : uint8_t {
  ObjectClass,
  KeyType,
  EcParams,
  EcPoint,
  Id,
  KeyCheckValue,
  Value,
  KeyReference,
  Label,
  Coefficient,
  Exponent1,
  Exponent2,
  Modulus,
  Prime1,
  Prime2,
  PrivateExponent,
  PublicExponent,
  ModulusBits,
  Size,
  AlwaysSensitive,
  Decrypt,
  Derive,
  Destroyable,
  Encrypt,
  Extractable,
  Local,
  Modifiable,
  NeverExtractable,
  Private,
  Sensitive,
  Sign,
  SignRecover,
  Token,
  Trusted,
  Unwrap,
  Verify,
  VerifyRecover,
  Wrap,
  WrapWithTrusted,
  WrapTemplate,
  UnwrapTemplate,
};
inline constexpr size_t kAttributeTypeCount = 41;

enum class AttributeValueKind : uint8_t {
  ObjectClass,
  KeyType,
  Bytes,
  Text,
  BigInt,
  U32,
  U64,
  Bool,
  Template
};

struct AttributeInfo {
  std::string_view name;
  AttributeValueKind kind;
  bool secret;  // key material: its value is never printed
};
// One row per AttributeType, in its order.
inline constexpr AttributeInfo kAttributeInfo[kAttributeTypeCount] = {
    {"ObjectClass", AttributeValueKind::ObjectClass, false},
    {"KeyType", AttributeValueKind::KeyType, false},
    {"EcParams", AttributeValueKind::Bytes, false},
    {"EcPoint", AttributeValueKind::Bytes, false},
    {"Id", AttributeValueKind::Bytes, false},
    {"KeyCheckValue", AttributeValueKind::Bytes, false},
    {"Value", AttributeValueKind::Bytes, true},
    {"KeyReference", AttributeValueKind::Bytes, false},
    {"Label", AttributeValueKind::Text, false},
    {"Coefficient", AttributeValueKind::BigInt, true},
    {"Exponent1", AttributeValueKind::BigInt, true},
    {"Exponent2", AttributeValueKind::BigInt, true},
    {"Modulus", AttributeValueKind::BigInt, false},
    {"Prime1", AttributeValueKind::BigInt, true},
    {"Prime2", AttributeValueKind::BigInt, true},
    {"PrivateExponent", AttributeValueKind::BigInt, true},
    {"PublicExponent", AttributeValueKind::BigInt, false},
    {"ModulusBits", AttributeValueKind::U32, false},
    {"Size", AttributeValueKind::U64, false},
    {"AlwaysSensitive", AttributeValueKind::Bool, false},
    {"Decrypt", AttributeValueKind::Bool, false},
    {"Derive", AttributeValueKind::Bool, false},
    {"Destroyable", AttributeValueKind::Bool, false},
    {"Encrypt", AttributeValueKind::Bool, false},
    {"Extractable", AttributeValueKind::Bool, false},
    {"Local", AttributeValueKind::Bool, false},
    {"Modifiable", AttributeValueKind::Bool, false},
    {"NeverExtractable", AttributeValueKind::Bool, false},
    {"Private", AttributeValueKind::Bool, false},
    {"Sensitive", AttributeValueKind::Bool, false},
    {"Sign", AttributeValueKind::Bool, false},
    {"SignRecover", AttributeValueKind::Bool, false},
    {"Token", AttributeValueKind::Bool, false},
    {"Trusted", AttributeValueKind::Bool, false},
    {"Unwrap", AttributeValueKind::Bool, false},
    {"Verify", AttributeValueKind::Bool, false},
    {"VerifyRecover", AttributeValueKind::Bool, false},
    {"Wrap", AttributeValueKind::Bool, false},
    {"WrapWithTrusted", AttributeValueKind::Bool, false},
    {"WrapTemplate", AttributeValueKind::Template, false},
    {"UnwrapTemplate", AttributeValueKind::Template, false},
};
constexpr const AttributeInfo& attribute_info(AttributeType t) {
  return kAttributeInfo[static_cast<size_t>(t)];
}
std::string_view to_string(AttributeType t);

class Attribute;
using AttributeTemplate = std::vector<Attribute>;

namespace detail {
template <AttributeValueKind K>
struct ValueOf;
template <> struct ValueOf<AttributeValueKind::ObjectClass> { using type = ObjectClass; };
template <> struct ValueOf<AttributeValueKind::KeyType> { using type = KeyType; };
template <> struct ValueOf<AttributeValueKind::Bytes> { using type = SecureBytes; };
template <> struct ValueOf<AttributeValueKind::Text> { using type = std::string; };
template <> struct ValueOf<AttributeValueKind::BigInt> { using type = BigEndianUnsignedBigInteger; };
template <> struct ValueOf<AttributeValueKind::U32> { using type = uint32_t; };
template <> struct ValueOf<AttributeValueKind::U64> { using type = uint64_t; };
template <> struct ValueOf<AttributeValueKind::Bool> { using type = bool; };
template <> struct ValueOf<AttributeValueKind::Template> { using type = AttributeTemplate; };
}  // namespace detail

template <AttributeType T>
using attribute_value_t = typename detail::ValueOf<attribute_info(T).kind>::type;

// One key or object attribute with its value. Copies are deep. The debug text of a secret-bearing
// attribute (Value and the private RSA components) never shows its value.
class Attribute {
 public:
  using Value = std::variant<ObjectClass, KeyType, SecureBytes, std::string,
                             BigEndianUnsignedBigInteger, uint32_t, uint64_t, bool,
                             AttributeTemplate>;

  template <AttributeType T>
  static Attribute of(attribute_value_t<T> v) {
    return Attribute(T, Value(std::in_place_type<attribute_value_t<T>>, std::move(v)));
  }
  // Byte-valued attributes from any byte range.
  template <AttributeType T>
    requires std::is_same_v<attribute_value_t<T>, SecureBytes>
  static Attribute of_bytes(std::span<const uint8_t> b) {
    return of<T>(util::secure_copy(b));
  }
  // For decoders: fails when the value does not have the attribute's kind.
  static std::optional<Attribute> from_value(AttributeType t, Value v);

  AttributeType type() const { return type_; }
  const Value& value() const { return value_; }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  bool is_secret() const;

  // The attribute's name.
  std::string display() const;
  // Name and value; secret values are redacted.
  std::string debug() const;
  bool operator==(const Attribute& o) const;

 private:
  Attribute(AttributeType t, Value v) : type_(t), value_(std::move(v)) {}
  AttributeType type_;
  Value value_;
};

std::string debug_template(const AttributeTemplate& t);

// The attribute named in an attribute error: one attribute, or Unknown. Only the name is kept.
class ErrorAttribute {
 public:
  static ErrorAttribute unknown() { return ErrorAttribute(); }
  ErrorAttribute(const Attribute& a) : name_(to_string(a.type())) {}  // NOLINT
  ErrorAttribute(AttributeType t) : name_(to_string(t)) {}           // NOLINT
  std::string display() const { return std::string(name_); }
  operator Arg() const { return Arg::name(display()); }  // NOLINT(google-explicit-constructor)

 private:
  ErrorAttribute() : name_("Unknown") {}
  std::string_view name_;
};

inline Arg sub_template_arg(SubTemplateAttribute s) { return Arg::name(std::string(to_string(s))); }

// A point on a curve: big-endian unsigned x and y. The product of a point multiplication with a
// private key is the raw shared secret of ECDH, so the coordinates live in wiping storage.
struct EcPoint {
  util::SecureBytes x;
  util::SecureBytes y;
  EcPoint() = default;
  EcPoint(util::SecureBytes px, util::SecureBytes py) : x(std::move(px)), y(std::move(py)) {}
  EcPoint(std::span<const uint8_t> px, std::span<const uint8_t> py)
      : x(px.begin(), px.end()), y(py.begin(), py.end()) {}
  bool operator==(const EcPoint&) const = default;
};

// Explicit domain parameters of a prime curve. Equality ignores the seed when either side has
// none.
struct EcParameter {
  std::optional<std::vector<uint8_t>> seed;
  std::vector<uint8_t> p;
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  std::vector<uint8_t> order;
  uint8_t cofactor = 0;
  EcPoint ec_point;
  bool operator==(const EcParameter& o) const;
};

// The interface of a key object. Keys of any concrete type can key a hash map through
// hash()/equals(); equals() holds only between keys of the same concrete type.
class Key {
 public:
  virtual ~Key() = default;
  virtual std::string debug() const = 0;
  virtual size_t hash() const = 0;
  virtual bool equals(const Key& other) const = 0;
  virtual std::optional<uint64_t> get_static_u64_reference() const = 0;
  // The concrete key, when it is of type K.
  template <typename K>
  const K* as() const {
    return dynamic_cast<const K*>(this);
  }

 protected:
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
};

class KeyPair {
 public:
  KeyPair(std::unique_ptr<Key> private_key, std::unique_ptr<Key> public_key)
      : private_(std::move(private_key)), public_(std::move(public_key)) {}
  std::pair<std::unique_ptr<Key>, std::unique_ptr<Key>> into_private_and_public_keys() && {
    return {std::move(private_), std::move(public_)};
  }
  const Key* private_key() const { return private_.get(); }
  const Key* public_key() const { return public_.get(); }

 private:
  std::unique_ptr<Key> private_;
  std::unique_ptr<Key> public_;
};

// A user role; Internal carries a name.
struct Role {
  enum class Kind : uint8_t { Admin, CryptoUser, UnactivatedAdmin, Internal };
  Kind kind = Kind::CryptoUser;
  std::string name;  // Internal only

  static Role admin() { return {Kind::Admin, {}}; }
  static Role crypto_user() { return {Kind::CryptoUser, {}}; }
  static Role unactivated_admin() { return {Kind::UnactivatedAdmin, {}}; }
  static Role internal(std::string n) { return {Kind::Internal, std::move(n)}; }
  // "Admin", "CryptoUser", "UnactivatedAdmin", "Internal(<name>)".
  std::string display() const;
  std::string debug() const;
  bool operator==(const Role&) const = default;
};

// Debug form of a byte list: [1, 2, 3].
std::string debug_bytes(std::span<const uint8_t> b);

}  // namespace orvelant::core
