/*
 * Holds the table that gives each attribute number its kind and change rule, and the conversions
 * built on it. parse_template walks the records of a template, looks each number up through
 * attribute_info and either keeps the raw bytes or hands vendor records to read_vendor.
 * Interpretation waits until a caller asks ParsedTemplate for a number or a boolean, and both
 * requests end in read_number. Attributes is the separate store for finished values, whose kind
 * tag selects the output form in single, listed and text.
 */
#include "key_attrs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim::keys {

namespace {

using C = Change;
using K = Kind;

// Every attribute number the node accepts in a template or answers for.
constexpr AttrInfo kRows[] = {
    {attr::kClass, "CLASS", K::Code, C::ReadOnly},
    {attr::kToken, "TOKEN", K::Bool, C::Free},
    {attr::kPrivate, "PRIVATE", K::Bool, C::Free},
    {attr::kLabel, "LABEL", K::Label, C::Free},
    {attr::kValue, "VALUE", K::Bytes, C::ReadOnly},
    {attr::kTrusted, "TRUSTED", K::Bool, C::Free},
    {attr::kKeyType, "KEY_TYPE", K::Code, C::ReadOnly},
    {attr::kId, "ID", K::Bytes, C::Free},
    {attr::kSensitive, "SENSITIVE", K::Bool, C::OnlyToTrue},
    {attr::kEncrypt, "ENCRYPT", K::Bool, C::Free},
    {attr::kDecrypt, "DECRYPT", K::Bool, C::Free},
    {attr::kWrap, "WRAP", K::Bool, C::Free},
    {attr::kUnwrap, "UNWRAP", K::Bool, C::Free},
    {attr::kSign, "SIGN", K::Bool, C::Free},
    {attr::kSignRecover, "SIGN_RECOVER", K::Bool, C::Free},
    {attr::kVerify, "VERIFY", K::Bool, C::Free},
    {attr::kVerifyRecover, "VERIFY_RECOVER", K::Bool, C::Free},
    {attr::kDerive, "DERIVE", K::Bool, C::Free},
    {attr::kModulus, "MODULUS", K::Bytes, C::ReadOnly},
    {attr::kModulusBits, "MODULUS_BITS", K::Number, C::ReadOnly},
    {attr::kPublicExponent, "PUBLIC_EXPONENT", K::Exponent, C::ReadOnly},
    {attr::kPrivateExponent, "PRIVATE_EXPONENT", K::Bytes, C::ReadOnly},
    {attr::kPrime1, "PRIME_1", K::Bytes, C::ReadOnly},
    {attr::kPrime2, "PRIME_2", K::Bytes, C::ReadOnly},
    {attr::kExponent1, "EXPONENT_1", K::Bytes, C::ReadOnly},
    {attr::kExponent2, "EXPONENT_2", K::Bytes, C::ReadOnly},
    {attr::kCoefficient, "COEFFICIENT", K::Bytes, C::ReadOnly},
    {attr::kPrime, "PRIME", K::Bytes, C::ReadOnly},
    {attr::kSubprime, "SUBPRIME", K::Bytes, C::ReadOnly},
    {attr::kBase, "BASE", K::Bytes, C::ReadOnly},
    {attr::kPrimeBits, "PRIME_BITS", K::Number, C::ReadOnly},
    {attr::kValueLen, "VALUE_LEN", K::Number, C::ReadOnly},
    {attr::kExtractable, "EXTRACTABLE", K::Bool, C::OnlyToFalse},
    {attr::kLocal, "LOCAL", K::Bool, C::ReadOnly},
    {attr::kNeverExtractable, "NEVER_EXTRACTABLE", K::Bool, C::ReadOnly},
    {attr::kAlwaysSensitive, "ALWAYS_SENSITIVE", K::Bool, C::ReadOnly},
    {attr::kKeyGenMech, "KEY_GEN_MECH", K::Number, C::ReadOnly},
    {attr::kModifiable, "MODIFIABLE", K::Bool, C::OnlyToFalse},
    {attr::kAccess, "ACCESS", K::Owners, C::ReadOnly},
    {attr::kDestroyable, "DESTROYABLE", K::Bool, C::OnlyToFalse},
    {attr::kKcv, "KCV", K::Bytes, C::ReadOnly},
    {attr::kEcParams, "EC_PARAMS", K::Bytes, C::ReadOnly},
    {attr::kEcPoint, "EC_POINT", K::Bytes, C::ReadOnly},
    {attr::kAlwaysAuthenticate, "ALWAYS_AUTHENTICATE", K::Bool, C::Free},
    {attr::kWrapWithTrusted, "WRAP_WITH_TRUSTED", K::Bool, C::OnlyToTrue},
    {attr::kEkcv, "EKCV", K::Bytes, C::ReadOnly},
    {attr::kSecureMachineOnly, "SECURE_MACHINE_ONLY", K::Number, C::ReadOnly},
    {attr::kWrapTemplate, "WRAP_TEMPLATE", K::Template, C::ReadOnly},
    {attr::kUnwrapTemplate, "UNWRAP_TEMPLATE", K::Template, C::ReadOnly},
    {attr::kVendorDefined, "VENDOR_DEFINED", K::Vendor, C::ReadOnly},
    {attr::kSplittable, "SPLITTABLE", K::Bool, C::ReadOnly},
    {attr::kIsSplit, "IS_SPLIT", K::Bool, C::ReadOnly},
    {attr::kMValue, "M_VALUE", K::Number, C::ReadOnly},
    {attr::kUseKeyMValue, "USE_KEY_MVALUE", K::Number, C::ReadOnly},
};

// Compares each pair of rows once, at compile time. attribute_info returns the first match, so a
// second row for the same number would be silently ignored.
constexpr bool rows_unique() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    for (size_t j = i + 1; j < std::size(kRows); ++j)
      if (kRows[i].type == kRows[j].type) return false;
  return true;
}
static_assert(rows_unique(), "one row per attribute number");

// Limit for one vendor record. Repeated records append to the same lists, so object_from_template
// checks the total number of owners again.
constexpr size_t kMaxOwnerEntries = 8;

bool starts_with(std::span<const uint8_t> v, std::string_view prefix) {
  return v.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), v.begin());
}

std::vector<uint8_t> decimal(uint32_t v) {
  const std::string s = std::to_string(v);
  return {s.begin(), s.end()};
}

// Reads one vendor record into the template.
bool read_vendor(std::span<const uint8_t> v, ParsedTemplate& t) {
  orv::WireReader r(v);
  if (starts_with(v, "sessns:")) {
    uint8_t zero = 1, count = 0;
    // Seven prefix bytes, one byte to pass over, a count, then exactly that many handles of four
    // bytes. Two sessions therefore take 7 + 1 + 1 + 8 = 17 bytes, and a record with that count
    // and any other length fails.
    if (!r.skip(7) || !r.u8(zero) || !r.u8(count) || count > kMaxOwnerEntries ||
        r.remaining() != size_t{count} * 4) {
      return false;
    }
    for (uint8_t i = 0; i < count; ++i) {
      uint32_t h = 0;
      if (!r.u32be(h)) return false;
      t.sessions.push_back(h);
    }
    return true;
  }
  // An odd remainder would split an id, so it is refused. Two users make 6 + 2 + 4 = 12 bytes.
  if (starts_with(v, "users:")) {
    // "users:" 0 0, then the ids; the count is the size.
    if (!r.skip(8) || r.remaining() % 2 != 0 || r.remaining() / 2 > kMaxOwnerEntries) return false;
    while (!r.empty()) {
      uint16_t id = 0;
      if (!r.u16be(id)) return false;
      t.users.push_back(id);
    }
    return true;
  }
  // The two prefixes cannot both match, since "m_value2:" has a 2 where "m_value:" has its colon.
  // The skip of 9 or 8 is the prefix length, and done() then demands that exactly four value bytes
  // follow.
  const bool m2 = starts_with(v, "m_value2:");
  if (m2 || starts_with(v, "m_value:")) {
    uint32_t m = 0;
    if (!r.skip(m2 ? 9 : 8) || !r.u32be(m) || !r.done()) return false;
    (m2 ? t.m_value2 : t.m_value) = m;
    return true;
  }
  // The CRT component length, as a number.
  const auto n = read_number(v);
  if (!n) return false;
  t.crt_len = *n;
  return true;
}

}  // namespace

std::span<const AttrInfo> attribute_rows() { return kRows; }

// Linear search over the static table, so the returned pointer stays valid for the whole run.
const AttrInfo* attribute_info(uint32_t type) {
  for (const auto& r : kRows)
    if (r.type == type) return &r;
  return nullptr;
}

// Text wins over binary: "2048\n" gives 2048, while the bytes 01 00 01 give 65537 because 01 is
// not a digit character. A binary value whose first byte lies between 0x30 and 0x39 is taken as
// text, so the single byte 0x31 gives 1.
std::optional<uint32_t> read_number(std::span<const uint8_t> v) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    n = n * 10 + (v[i] - '0');
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the digit run is. "4294967296" is refused.
    if (n > 0xFFFFFFFFull) return std::nullopt;
    ++i;
  }
  if (i > 0) return static_cast<uint32_t>(n);
  if (v.empty() || v.size() > 4) return std::nullopt;
  uint32_t b = 0;
  for (uint8_t x : v) b = b << 8 | x;
  return b;
}

// ---------------------------------------------------------------------------------------------
// Attributes

void Attributes::put(uint32_t type, Kind kind, uint32_t v) {
  // Creates the entry or reuses the old one. Clearing the bytes matters when a number replaces a
  // byte string, so that no stale data stays behind.
  AttrValue& a = m_[type];
  a.kind = kind;
  a.number = v;
  a.bytes.clear();
}

// The kind is stored as passed and is not compared with the table. v must not point into the bytes
// already held for this type, since assign may not read from its own vector.
void Attributes::set_bytes(uint32_t type, std::span<const uint8_t> v, Kind kind) {
  AttrValue& a = m_[type];
  a.kind = kind;
  a.number = 0;
  a.bytes.assign(v.begin(), v.end());
}

const AttrValue* Attributes::get(uint32_t type) const {
  auto it = m_.find(type);
  return it == m_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> Attributes::number(uint32_t type) const {
  const AttrValue* v = get(type);
  if (v == nullptr) return std::nullopt;
  switch (v->kind) {
    case Kind::Code:
    case Kind::Bool:
    case Kind::Number:
      return v->number;
    case Kind::Exponent:
    case Kind::Bytes:
    case Kind::Label:
    case Kind::Template:
    case Kind::Vendor:
    case Kind::Owners:
      return std::nullopt;
  }
  return std::nullopt;
}

// A missing attribute and one of a byte kind both yield otherwise; without that argument they read
// as false.
bool Attributes::flag(uint32_t type, bool otherwise) const {
  const auto n = number(type);
  return n ? *n != 0 : otherwise;
}

std::vector<uint8_t> Attributes::single(const AttrValue& v) {
  switch (v.kind) {
    case Kind::Code:
    case Kind::Number:
    case Kind::Bool:
      return decimal(v.number);
    case Kind::Bytes:
    case Kind::Label:
    case Kind::Exponent:
    case Kind::Template:
    case Kind::Vendor:
    case Kind::Owners:
      return v.bytes;
  }
  return v.bytes;
}

std::vector<uint8_t> Attributes::listed(const AttrValue& v) {
  switch (v.kind) {
    case Kind::Code:
    case Kind::Bool:
      return {static_cast<uint8_t>(v.number)};
    case Kind::Number: {
      std::vector<uint8_t> out;
      orv::WireWriter(out).u32be(v.number);
      return out;
    }
    case Kind::Label: {
      std::vector<uint8_t> out = v.bytes;
      // Puts back the terminator that object_from_template strips from labels before storing them.
      out.push_back(0);
      return out;
    }
    case Kind::Bytes:
    case Kind::Exponent:
    case Kind::Template:
    case Kind::Vendor:
    case Kind::Owners:
      return v.bytes;
  }
  return v.bytes;
}

std::string Attributes::text(const AttrValue& v) {
  switch (v.kind) {
    case Kind::Code:
    case Kind::Number:
      return std::to_string(v.number);
    case Kind::Bool:
      return v.number ? "true" : "false";
    case Kind::Label:
      return std::string(v.bytes.begin(), v.bytes.end());
    case Kind::Bytes:
    case Kind::Exponent:
    case Kind::Template:
    case Kind::Vendor:
    case Kind::Owners: {
      std::string s;
      for (uint8_t b : v.bytes) s += fmt::format("{:02x}", b);
      return s;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Templates

std::optional<std::span<const uint8_t>> ParsedTemplate::bytes(uint32_t type) const {
  auto it = values_.find(type);
  if (it == values_.end()) return std::nullopt;
  // An attribute given with zero length returns an empty span, which is different from nullopt for
  // an absent one. The span points into this template and must not outlive it.
  return std::span<const uint8_t>(it->second);
}

std::expected<std::optional<uint32_t>, uint32_t> ParsedTemplate::number(uint32_t type) const {
  // Starts as success with nothing in it, the result for an absent attribute. Callers must
  // therefore test both layers: the expected for an error, then the optional for presence.
  std::expected<std::optional<uint32_t>, uint32_t> out(std::in_place);
  if (auto v = bytes(type)) {
    if (auto n = read_number(*v)) {
      out->emplace(*n);
    } else {
      out = std::unexpected(rc::kAttributeValueInvalid);
    }
  }
  return out;
}

std::expected<std::optional<bool>, uint32_t> ParsedTemplate::boolean(uint32_t type) const {
  std::expected<std::optional<bool>, uint32_t> out(std::in_place);
  // Both client forms work, as "1\0" and the byte 01 each read as 1. A readable number above 1 is
  // an error rather than true.
  auto n = number(type);
  if (!n) {
    out = std::unexpected(n.error());
  } else if (*n && **n > 1) {
    out = std::unexpected(rc::kAttributeValueInvalid);
  } else if (*n) {
    out->emplace(**n == 1);
  }
  return out;
}

std::expected<ParsedTemplate, uint32_t> parse_template(std::span<const uint8_t> bytes,
                                                       std::optional<uint32_t> count) {
  ParsedTemplate t;
  orv::WireReader r(bytes);
  while (!r.empty()) {
    uint32_t type = 0, size = 0;
    std::span<const uint8_t> value;
    if (!r.u32be(type) || !r.u32be(size) || !r.bytes(size, value)) {
      return std::unexpected(rc::kInvalidInput);
    }
    ++t.records;
    const AttrInfo* info = attribute_info(type);
    if (info == nullptr) return std::unexpected(rc::kAttributeTypeInvalid);
    // Vendor records bypass the duplicate check and values_: their results go to the public
    // fields, where lists grow and a repeated M value replaces the earlier one.
    if (info->kind == Kind::Vendor) {
      if (!read_vendor(value, t)) return std::unexpected(rc::kInvalidInput);
      continue;
    }
    if (t.has(type)) return std::unexpected(rc::kTemplateInconsistent);
    t.set(type, value);
  }
  if (count && *count != t.records) return std::unexpected(rc::kInvalidInput);
  return t;
}

}  // namespace hsm_sim::keys
