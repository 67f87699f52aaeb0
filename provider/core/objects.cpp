/*
 * Gives keys, attributes and roles their text forms, equality and validity checks. An Attribute
 * pairs a type with a variant value, and a metadata lookup by type supplies its name, its expected
 * value kind and whether it is secret. from_value uses that metadata to reject mismatched values,
 * and debug() uses it to hide secrets, also inside nested templates. Large integers are stored
 * without leading zero bytes, which their conversion relies on.
 */
#include "orvelant/core/objects.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvelant::core {

std::string_view to_string(KeyType v) {
  switch (v) {
    case KeyType::Aes: return "Aes";
    case KeyType::Des3: return "Des3";
    case KeyType::Ec: return "Ec";
    case KeyType::GenericSecret: return "GenericSecret";
    case KeyType::Rsa: return "Rsa";
  }
  return "?";
}

std::string_view to_string(ObjectClass v) {
  switch (v) {
    case ObjectClass::SecretKey: return "SecretKey";
    case ObjectClass::PublicKey: return "PublicKey";
    case ObjectClass::PrivateKey: return "PrivateKey";
    case ObjectClass::Certificate: return "Certificate";
  }
  return "?";
}

std::string_view to_string(SubTemplateAttribute v) {
  switch (v) {
    case SubTemplateAttribute::UnwrapTemplate: return "UnwrapTemplate";
    case SubTemplateAttribute::WrapTemplate: return "WrapTemplate";
  }
  return "?";
}

std::string_view to_string(HashAlgorithm v) {
  switch (v) {
    case HashAlgorithm::Sha1: return "Sha1";
    case HashAlgorithm::Sha224: return "Sha224";
    case HashAlgorithm::Sha256: return "Sha256";
    case HashAlgorithm::Sha384: return "Sha384";
    case HashAlgorithm::Sha512: return "Sha512";
  }
  return "?";
}

std::string_view to_string(DigestMechanism v) {
  switch (v) {
    case DigestMechanism::DigestSha1: return "DigestSha1";
    case DigestMechanism::DigestSha224: return "DigestSha224";
    case DigestMechanism::DigestSha256: return "DigestSha256";
    case DigestMechanism::DigestSha384: return "DigestSha384";
    case DigestMechanism::DigestSha512: return "DigestSha512";
  }
  return "?";
}

// Symmetric and generic keys go with SecretKey, while EC and RSA keys go with either half of a key
// pair. Certificate matches no key type.
bool is_valid_key_type(ObjectClass object_class, KeyType key_type) {
  switch (key_type) {
    case KeyType::Aes:
    case KeyType::Des3:
    case KeyType::GenericSecret:
      return object_class == ObjectClass::SecretKey;
    case KeyType::Ec:
    case KeyType::Rsa:
      return object_class == ObjectClass::PublicKey || object_class == ObjectClass::PrivateKey;
  }
  return false;
}

namespace {
// Digest lengths in bytes, in HashAlgorithm / DigestMechanism order.
constexpr uint16_t kDigestSizes[] = {20, 28, 32, 48, 64};
}  // namespace

// The enum value is the array index, so Sha384 at position 3 gives 48 bytes. Reordering or
// extending either enum without the array would return wrong lengths or read past its end.
uint16_t hash_size(HashAlgorithm h) { return kDigestSizes[static_cast<size_t>(h)]; }
uint16_t length_bytes(DigestMechanism d) { return kDigestSizes[static_cast<size_t>(d)]; }

// The digest is read for HMAC alone, so its value has no effect on the AES-CMAC text.
std::string Sp800_108KdfType::debug() const {
  switch (prf) {
    case Prf::AesCmac: return "AesCmac";
    case Prf::Hmac: return fmt::format("Hmac({})", to_string(digest));
  }
  return "?";
}

// Prints decimal numbers: the bytes 1 and 255 give "[1, 255]", and an empty span gives "[]".
std::string debug_bytes(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", b[i]);
  }
  out += ']';
  return out;
}

// Dropping leading zeros gives equal numbers equal bytes: 0, 0, 1, 0 is stored as 1, 0. Zero
// itself is stored as no bytes.
BigEndianUnsignedBigInteger::BigEndianUnsignedBigInteger(std::span<const uint8_t> bytes) {
  size_t skip = 0;
  while (skip < bytes.size() && bytes[skip] == 0) ++skip;
  bytes_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

std::expected<uint32_t, ConvertToU32Error> BigEndianUnsignedBigInteger::to_u32() const {
  // The count excludes leading zeros, so a five-byte input holding 0, 0, 0, 0, 7 still converts.
  if (bytes_.size() > 4) {
    return std::unexpected(
        ConvertToU32Error(ConvertToU32Error::Kind::InvalidNumberOfBytes, {bytes_.size()}));
  }
  uint32_t v = 0;
  // Shifts in the most significant byte first: 1, 0 becomes 1 * 256 + 0 = 256. No bytes at all
  // leaves 0.
  for (uint8_t b : bytes_) v = (v << 8) | b;
  return v;
}

std::string BigEndianUnsignedBigInteger::debug() const {
  return "BigEndianUnsignedBigInteger(" + debug_bytes(bytes_) + ")";
}

std::string_view to_string(AttributeType t) { return attribute_info(t).name; }

std::optional<Attribute> Attribute::from_value(AttributeType t, Value v) {
  // The kind is compared with the variant index, so its enum must keep the order of the
  // alternatives in Value; otherwise good values are refused and wrong ones accepted.
  if (v.index() != static_cast<size_t>(attribute_info(t).kind)) return std::nullopt;
  return Attribute(t, std::move(v));
}

bool Attribute::is_secret() const { return attribute_info(type_).secret; }

// Gives the type name alone, so display text can't reveal a value, secret or not.
std::string Attribute::display() const { return std::string(to_string(type_)); }

// Calls Attribute::debug for each entry, which calls back here for nested templates, so redaction
// applies at each depth.
std::string debug_template(const AttributeTemplate& t) {
  std::string out = "[";
  for (size_t i = 0; i < t.size(); ++i) {
    if (i) out += ", ";
    out += t[i].debug();
  }
  out += ']';
  return out;
}

std::string Attribute::debug() const {
  std::string out(to_string(type_));
  out += '(';
  // This test has to precede the branches on the value, since they would print a secret's content.
  if (is_secret()) {
    out += "<redacted>";
  } else if (auto* oc = std::get_if<ObjectClass>(&value_)) {
    out += to_string(*oc);
  } else if (auto* kt = std::get_if<KeyType>(&value_)) {
    out += to_string(*kt);
  } else if (auto* b = std::get_if<SecureBytes>(&value_)) {
    out += debug_bytes(*b);
  } else if (auto* s = std::get_if<std::string>(&value_)) {
    out += Arg(*s).debug();
  } else if (auto* big = std::get_if<BigEndianUnsignedBigInteger>(&value_)) {
    out += big->debug();
  } else if (auto* u32 = std::get_if<uint32_t>(&value_)) {
    out += fmt::format("{}", *u32);
  } else if (auto* u64 = std::get_if<uint64_t>(&value_)) {
    out += fmt::format("{}", *u64);
  } else if (auto* flag = std::get_if<bool>(&value_)) {
    out += *flag ? "true" : "false";
  } else if (auto* tmpl = std::get_if<AttributeTemplate>(&value_)) {
    out += debug_template(*tmpl);
  }
  out += ')';
  return out;
}

bool Attribute::operator==(const Attribute& o) const {
  return type_ == o.type_ && value_ == o.value_;
}

// Seeds count only when both sides have one. Parameters without a seed can therefore equal two
// sets whose seeds differ, so this equality isn't transitive and doesn't suit use as a hash key.
bool EcParameter::operator==(const EcParameter& o) const {
  if (seed && o.seed && *seed != *o.seed) return false;
  return p == o.p && a == o.a && b == o.b && order == o.order && cofactor == o.cofactor &&
         ec_point.x == o.ec_point.x && ec_point.y == o.ec_point.y;
}

// Differs from debug() for an internal role alone, whose name is inserted raw here and through
// Arg::debug there.
std::string Role::display() const {
  return kind == Kind::Internal ? "Internal(" + name + ")" : debug();
}

std::string Role::debug() const {
  switch (kind) {
    case Kind::Admin: return "Admin";
    case Kind::CryptoUser: return "CryptoUser";
    case Kind::UnactivatedAdmin: return "UnactivatedAdmin";
    case Kind::Internal: return "Internal(" + Arg(name).debug() + ")";
  }
  return "?";
}

}  // namespace orvelant::core
