// The attributes of the simulated HSM's objects: the attribute numbers the node knows, how each
// value is read from a template and written back in replies, and the node's own template reader.
//
// A template is a run of records: type (u32 big-endian), size (u32 big-endian), then `size` value
// bytes, with no padding. Values arrive in the forms clients write: integers as decimal text
// ("2048\n"), booleans as a digit and a NUL ("1\0") or as one byte 0/1, byte strings as given,
// vendor records (type 0x80000000) starting with "sessns:", "users:", "m_value:" or "m_value2:",
// or holding a decimal number (the CRT component length).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hsm_sim::keys {

// Attribute numbers.
namespace attr {
inline constexpr uint32_t kClass = 0x0;
inline constexpr uint32_t kToken = 0x1;
inline constexpr uint32_t kPrivate = 0x2;
inline constexpr uint32_t kLabel = 0x3;
inline constexpr uint32_t kValue = 0x11;
inline constexpr uint32_t kTrusted = 0x86;
inline constexpr uint32_t kKeyType = 0x100;
inline constexpr uint32_t kId = 0x102;
inline constexpr uint32_t kSensitive = 0x103;
inline constexpr uint32_t kEncrypt = 0x104;
inline constexpr uint32_t kDecrypt = 0x105;
inline constexpr uint32_t kWrap = 0x106;
inline constexpr uint32_t kUnwrap = 0x107;
inline constexpr uint32_t kSign = 0x108;
inline constexpr uint32_t kSignRecover = 0x109;
inline constexpr uint32_t kVerify = 0x10A;
inline constexpr uint32_t kVerifyRecover = 0x10B;
inline constexpr uint32_t kDerive = 0x10C;
inline constexpr uint32_t kModulus = 0x120;
inline constexpr uint32_t kModulusBits = 0x121;
inline constexpr uint32_t kPublicExponent = 0x122;
inline constexpr uint32_t kPrivateExponent = 0x123;
inline constexpr uint32_t kPrime1 = 0x124;
inline constexpr uint32_t kPrime2 = 0x125;
inline constexpr uint32_t kExponent1 = 0x126;
inline constexpr uint32_t kExponent2 = 0x127;
inline constexpr uint32_t kCoefficient = 0x128;
inline constexpr uint32_t kPrime = 0x130;
inline constexpr uint32_t kSubprime = 0x131;
inline constexpr uint32_t kBase = 0x132;
inline constexpr uint32_t kPrimeBits = 0x133;
inline constexpr uint32_t kValueLen = 0x161;
inline constexpr uint32_t kEcParams = 0x180;
inline constexpr uint32_t kEcPoint = 0x181;
inline constexpr uint32_t kExtractable = 0x162;
inline constexpr uint32_t kLocal = 0x163;
inline constexpr uint32_t kNeverExtractable = 0x164;
inline constexpr uint32_t kAlwaysSensitive = 0x165;
inline constexpr uint32_t kKeyGenMech = 0x166;
inline constexpr uint32_t kModifiable = 0x170;
inline constexpr uint32_t kAccess = 0x171;
inline constexpr uint32_t kDestroyable = 0x172;
inline constexpr uint32_t kKcv = 0x173;
inline constexpr uint32_t kAlwaysAuthenticate = 0x202;
inline constexpr uint32_t kWrapWithTrusted = 0x210;
inline constexpr uint32_t kEkcv = 0x1003;
inline constexpr uint32_t kSecureMachineOnly = 0x100001F5;
inline constexpr uint32_t kWrapTemplate = 0x40000211;
inline constexpr uint32_t kUnwrapTemplate = 0x40000212;
inline constexpr uint32_t kVendorDefined = 0x80000000;
inline constexpr uint32_t kSplittable = 0x80000002;
inline constexpr uint32_t kIsSplit = 0x80000003;
inline constexpr uint32_t kMValue = 0xF000000D;
inline constexpr uint32_t kUseKeyMValue = 0xF000000F;
}  // namespace attr

// Object classes and key types.
inline constexpr uint32_t kClassPublic = 2;
inline constexpr uint32_t kClassPrivate = 3;
inline constexpr uint32_t kClassSecret = 4;
inline constexpr uint32_t kKeyRsa = 0;
inline constexpr uint32_t kKeyDsa = 1;
inline constexpr uint32_t kKeyEc = 3;
inline constexpr uint32_t kKeyGeneric = 0x10;
inline constexpr uint32_t kKeyRc4 = 0x12;
inline constexpr uint32_t kKeyDes = 0x13;
inline constexpr uint32_t kKeyDes3 = 0x15;
inline constexpr uint32_t kKeyAes = 0x1F;

// How a value is held and shown.
enum class Kind : uint8_t {
  Code,      // class, key type: decimal text when read alone, one byte in attribute lists
  Bool,      // "0"/"1" when read alone, one byte 0/1 in attribute lists
  Number,    // decimal text when read alone, u32 big-endian in attribute lists
  Bytes,     // as held
  Label,     // as held when read alone, with a terminating NUL in attribute lists
  Exponent,  // big-endian number without leading zero bytes
  Template,  // an Object-headed sub-template, as given
  Vendor,    // vendor records: owners, sessions, M values (kept in the object, not as values)
  Owners,    // the owner count: derived from the object's users, never stored
};

// What a change of an existing object may do with the attribute.
enum class Change : uint8_t { ReadOnly, Free, OnlyToTrue, OnlyToFalse };

struct AttrInfo {
  uint32_t type;
  std::string_view name;
  Kind kind;
  Change change;
};

// The row of a known attribute number, or null.
const AttrInfo* attribute_info(uint32_t type);
std::span<const AttrInfo> attribute_rows();

// One value an object holds.
struct AttrValue {
  Kind kind = Kind::Bytes;
  uint32_t number = 0;         // Code, Bool, Number
  std::vector<uint8_t> bytes;  // Bytes, Label, Exponent, Template
};

// The attributes an object holds, by number. Secret material never lives here.
class Attributes {
 public:
  void set_code(uint32_t type, uint32_t v) { put(type, Kind::Code, v); }
  void set_bool(uint32_t type, bool v) { put(type, Kind::Bool, v ? 1 : 0); }
  void set_number(uint32_t type, uint32_t v) { put(type, Kind::Number, v); }
  void set_bytes(uint32_t type, std::span<const uint8_t> v, Kind kind = Kind::Bytes);
  void erase(uint32_t type) { m_.erase(type); }

  bool has(uint32_t type) const { return m_.contains(type); }
  const AttrValue* get(uint32_t type) const;
  std::optional<uint32_t> number(uint32_t type) const;
  bool flag(uint32_t type, bool otherwise = false) const;
  const std::map<uint32_t, AttrValue>& all() const { return m_; }

  // The value as a single attribute read returns it.
  static std::vector<uint8_t> single(const AttrValue& v);
  // The value as an attribute list holds it.
  static std::vector<uint8_t> listed(const AttrValue& v);
  // A readable form for the control socket.
  static std::string text(const AttrValue& v);

 private:
  void put(uint32_t type, Kind kind, uint32_t v);
  std::map<uint32_t, AttrValue> m_;
};

// A template as the node read it.
class ParsedTemplate {
 public:
  // Non-vendor records by number, raw values (each number once).
  const std::map<uint32_t, std::vector<uint8_t>>& values() const { return values_; }
  bool has(uint32_t type) const { return values_.contains(type); }
  std::optional<std::span<const uint8_t>> bytes(uint32_t type) const;
  // A value read as a number (decimal text, or a binary big-endian value of 1-4 bytes without
  // digits); nullopt when absent, an error when unreadable.
  std::expected<std::optional<uint32_t>, uint32_t> number(uint32_t type) const;
  std::expected<std::optional<bool>, uint32_t> boolean(uint32_t type) const;

  // Vendor records.
  std::vector<uint32_t> sessions;
  std::vector<uint16_t> users;
  std::optional<uint32_t> m_value;
  std::optional<uint32_t> m_value2;
  std::optional<uint32_t> crt_len;
  uint32_t records = 0;

  void set(uint32_t type, std::span<const uint8_t> v) { values_[type].assign(v.begin(), v.end()); }

 private:
  std::map<uint32_t, std::vector<uint8_t>> values_;
};

// Reads a template of exactly `bytes`; with `count`, exactly that many records must fill it.
// Failures: RET_INVALID_INPUT (records overrun the bytes, count mismatch, malformed vendor
// record), RET_ATTRIBUTE_TYPE_INVALID (an unknown attribute number), RET_TEMPLATE_INCONSISTENT
// (an attribute given twice).
std::expected<ParsedTemplate, uint32_t> parse_template(std::span<const uint8_t> bytes,
                                                       std::optional<uint32_t> count);

// A value read as a number: leading decimal digits (anything after them is ignored), or, with no
// digit at the start, 1 to 4 bytes big-endian.
std::optional<uint32_t> read_number(std::span<const uint8_t> v);

}  // namespace hsm_sim::keys
