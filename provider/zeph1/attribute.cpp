/*
 * Turns typed key attributes into the byte entries of a request, and parses returned value bytes
 * back into typed attributes. Going out, value_bytes picks an encoding by value kind,
 * attribute_entry puts number and length in front, and get_sub_template_buffer joins several
 * entries behind a record header. Coming in, build_attribute_with_value picks a parser by
 * attribute type first and by value kind second. Small integers and booleans travel as decimal
 * text, while entry and record headers are big-endian binary. A constant table gives the wire
 * numbers and returned sizes, and nothing is remembered between calls.
 */
#include "orvelant/zeph1/attribute.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>
#include <variant>

#include "orv/bytes.h"
#include "orvelant/util/log.h"
#include "orvelant/util/slice.h"

namespace orvelant::zeph1 {

namespace {

using core::AttributeType;
using core::AttributeValueKind;
using K = AttributeRequestError::Kind;
using CK = CopyAttributeError::Kind;

// Marks a direction in which a type has no wire number. SignRecover, for instance, has a read
// number but no write number, and the two template rows are the other way round.
constexpr std::optional<uint32_t> kNone = std::nullopt;

// One row per AttributeType, in its order: write number, read number, returned value size.
constexpr AttributeWireInfo kWire[core::kAttributeTypeCount] = {
    {0x0, 0x0, 11},                 // ObjectClass
    {0x100, 0x100, 11},             // KeyType
    {0x180, 0x180, 4096},           // EcParams
    {0x181, 0x181, 4096},           // EcPoint
    {0x102, 0x102, 128},            // Id
    {0x173, 0x173, 8},              // KeyCheckValue
    {0x11, 0x11, 800},              // Value
    {kNone, kNone, 0},              // KeyReference
    {0x3, 0x3, 128},                // Label
    {0x128, 0x128, 4096},           // Coefficient
    {0x126, 0x126, 4096},           // Exponent1
    {0x127, 0x127, 4096},           // Exponent2
    {0x120, 0x120, 4096},           // Modulus
    {0x124, 0x124, 4096},           // Prime1
    {0x125, 0x125, 4096},           // Prime2
    {0x123, 0x123, 4096},           // PrivateExponent
    {0x122, 0x122, 4096},           // PublicExponent
    {0x121, 0x121, 11},             // ModulusBits
    {0x161, 0x161, 11},             // Size
    {0x165, 0x165, 1},              // AlwaysSensitive
    {0x105, 0x105, 1},              // Decrypt
    {0x10C, 0x10C, 1},              // Derive
    {0x172, 0x172, 1},              // Destroyable
    {0x104, 0x104, 1},              // Encrypt
    {0x162, 0x162, 1},              // Extractable
    {0x163, 0x163, 1},              // Local
    {0x170, 0x170, 1},              // Modifiable
    {0x164, 0x164, 1},              // NeverExtractable
    {0x2, 0x2, 1},                  // Private
    {0x103, 0x103, 1},              // Sensitive
    {0x108, 0x108, 1},              // Sign
    {kNone, 0x109, 1},              // SignRecover
    {0x1, 0x1, 1},                  // Token
    {0x86, 0x86, 1},                // Trusted
    {0x107, 0x107, 1},              // Unwrap
    {0x10A, 0x10A, 1},              // Verify
    {kNone, 0x10B, 1},              // VerifyRecover
    {0x106, 0x106, 1},              // Wrap
    {0x210, 0x210, 1},              // WrapWithTrusted
    {kWrapTemplateNumber, kNone, 0},    // WrapTemplate
    {kUnwrapTemplateNumber, kNone, 0},  // UnwrapTemplate
};

// Returns a bare std::unexpected, which converts to the std::expected result of the calling
// function, so callers can return it directly.
std::unexpected<AttributeRequestError> unsupported(const core::Attribute& a) {
  return std::unexpected(AttributeRequestError(K::UnsupportedAttribute, {attribute_debug_arg(a)}));
}

// Ends the digits with a newline, so 1024 becomes the five bytes "1024\n". The largest uint32_t,
// 4294967295, takes 11 bytes this way, the same size the wire table gives for ModulusBits.
template <typename T>
SecureBytes decimal_text(T value) {
  SecureBytes out;
  fmt::format_to(std::back_inserter(out), "{}\n", value);
  return out;
}

// The value bytes of `a` as written in a request.
std::expected<SecureBytes, AttributeRequestError> value_bytes(const core::Attribute& a) {
  // The kind decides which alternative is fetched from the attribute. The fetched pointers are
  // dereferenced unchecked, so attribute_info has to agree with the type the attribute really
  // holds.
  switch (core::attribute_info(a.type()).kind) {
    case AttributeValueKind::ObjectClass: {
      // to_key_class has no result for a Certificate. That ends as InvalidAttributeValue and not
      // as UnsupportedAttribute, because the attribute type can be sent and only this value
      // cannot.
      auto cls = to_key_class(*a.get<core::ObjectClass>());
      if (!cls) {
        return std::unexpected(
            AttributeRequestError(K::InvalidAttributeValue, {attribute_debug_arg(a)}));
      }
      return get_u32_attribute_value_buffer(static_cast<uint32_t>(*cls));
    }
    case AttributeValueKind::KeyType:
      return get_u32_attribute_value_buffer(
          static_cast<uint32_t>(to_hsm_key_type(*a.get<core::KeyType>())));
    case AttributeValueKind::Bytes:
      // KeyReference has no wire number in either direction, so it is turned away before its bytes
      // are copied.
      if (a.type() == AttributeType::KeyReference) return unsupported(a);
      return *a.get<SecureBytes>();
    case AttributeValueKind::Text: {
      const std::string& s = *a.get<std::string>();
      // The text goes out with a closing zero byte, so a zero inside it would look like an early
      // end to a reader that stops there. An empty string passes and yields just the terminator.
      if (s.find('\0') != std::string::npos) {
        return std::unexpected(AttributeRequestError(K::ConversionToBufferFailed));
      }
      SecureBytes out(s.begin(), s.end());
      out.push_back(0);
      return out;
    }
    case AttributeValueKind::BigInt: {
      auto b = a.get<core::BigEndianUnsignedBigInteger>()->bytes();
      return SecureBytes(b.begin(), b.end());
    }
    case AttributeValueKind::U32: return get_u32_attribute_value_buffer(*a.get<uint32_t>());
    case AttributeValueKind::U64: return get_u64_attribute_value_buffer(*a.get<uint64_t>());
    // The conditional turns the bool into an int before formatting, because fmt prints a bool as
    // "true" or "false". True therefore becomes "1\n".
    case AttributeValueKind::Bool: return decimal_text(*a.get<bool>() ? 1 : 0);
    case AttributeValueKind::Template: break;
  }
  return unsupported(a);
}

// The container is sent as the value without being looked into, so it must already be a finished
// record, such as get_sub_template_buffer returns.
std::expected<SecureBytes, AttributeRequestError> template_entry(uint32_t number,
                                                                 SecureBytes container) {
  return attribute_entry(number, container);
}

std::unexpected<CopyAttributeError> invalid_string(std::string_view reason) {
  return std::unexpected(CopyAttributeError(CK::InvalidString, {std::string(reason)}));
}

constexpr std::string_view kNotUtf8 = "invalid utf-8 sequence";

// Unsigned decimal text with an optional leading plus sign, at most `max`.
std::expected<uint64_t, CopyAttributeError> unsigned_from_ascii(std::span<const uint8_t> bytes,
                                                                uint64_t max) {
  // Checked ahead of the digits so that bytes which are not text at all get a different message
  // from text holding a wrong character.
  if (!util::is_valid_utf8(bytes)) return invalid_string(kNotUtf8);
  size_t i = 0;
  if (!bytes.empty() && bytes[0] == '+') i = 1;
  // Catches a lone "+" as well as input with no bytes.
  if (i == bytes.size()) return invalid_string("cannot parse integer from empty string");
  uint64_t v = 0;
  bool too_large = false;
  for (; i < bytes.size(); ++i) {
    const uint8_t c = bytes[i];
    if (c < '0' || c > '9') return invalid_string("invalid digit found in string");
    const uint64_t d = c - '0';
    // Tests for overflow before multiplying. With max 4294967295 and v 429496729, digit 5 gives a
    // limit of 429496729 and passes, while digit 6 gives 429496728 and is too large. The
    // subtraction needs max to be at least 9, which holds for the uint32_t and uint64_t limits
    // passed here.
    if (too_large || v > (max - d) / 10) {
      too_large = true;
      // Scanning goes on after an overflow so that a bad character further along is still reported
      // as an invalid digit, which takes precedence over the size error.
      continue;
    }
    v = v * 10 + d;
  }
  if (too_large) return invalid_string("number too large to fit in target type");
  return v;
}

}  // namespace

// The enum value is the row index, so a new AttributeType needs its row at the same position in
// the table. There is no range check.
const AttributeWireInfo& attribute_wire_info(core::AttributeType t) {
  return kWire[static_cast<size_t>(t)];
}

SecureBytes get_u32_attribute_value_buffer(uint32_t value) { return decimal_text(value); }
SecureBytes get_u64_attribute_value_buffer(uint64_t value) { return decimal_text(value); }

// Layout is the number, then the value length, both 32-bit big-endian, then the value. The length
// leaves out the header: the value "1\n" is announced as 2. An empty value is allowed and gives a
// header with length 0.
std::expected<SecureBytes, AttributeRequestError> attribute_entry(uint32_t number,
                                                                  std::span<const uint8_t> value) {
  if (value.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(AttributeRequestError(K::TypeConversionTou32, {uint64_t{value.size()}}));
  }
  SecureBytes out(kAttributeEntryHeader + value.size());
  orv::put_be32(out.data(), number);
  orv::put_be32(out.data() + 4, static_cast<uint32_t>(value.size()));
  std::copy(value.begin(), value.end(), out.begin() + kAttributeEntryHeader);
  return out;
}

// Encodes the value before looking up the number, so an attribute with both problems reports the
// value error.
std::expected<SecureBytes, AttributeRequestError> get_attribute_buffer(core::Attribute attribute) {
  auto value = value_bytes(attribute);
  if (!value) return std::unexpected(std::move(value.error()));
  const auto number = attribute_number(attribute.type());
  // The template types do have write numbers, but their value is a nested record that this
  // function cannot build. They go through get_wrap_template_attribute and
  // get_unwrap_template_attribute.
  if (!number || attribute.type() == AttributeType::WrapTemplate ||
      attribute.type() == AttributeType::UnwrapTemplate) {
    return unsupported(attribute);
  }
  return attribute_entry(*number, *value);
}

// Builds a record of three big-endian words, namely zero, the attribute count and the total size,
// followed by the entries in the given order. The first attribute that fails stops the work and
// its error is wrapped. Duplicates are kept and counted, and an empty template gives a bare header
// with count 0.
std::expected<SecureBytes, SubTemplateAttributeRequestError> get_sub_template_buffer(
    core::AttributeTemplate attributes) {
  using SK = SubTemplateAttributeRequestError::Kind;
  if (uint64_t{attributes.size()} > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        SubTemplateAttributeRequestError(SK::ExceededAttributeLimit, {uint64_t{attributes.size()}}));
  }
  SecureBytes entries;
  for (auto& a : attributes) {
    // Moving an element out leaves the container's length alone, so attributes.size() is still the
    // right count when the header is written.
    auto entry = get_attribute_buffer(std::move(a));
    if (!entry) {
      return std::unexpected(
          SubTemplateAttributeRequestError(SK::AttributeConversion, core::Error(std::move(entry.error()))));
    }
    entries.insert(entries.end(), entry->begin(), entry->end());
  }
  // The size field covers the header as well as the entries, and the sum is made in 64 bits so
  // that the check below sees the true value.
  const uint64_t size = kObjectRecordHeader + uint64_t{entries.size()};
  if (size > std::numeric_limits<uint32_t>::max()) {
    ORV_ERROR("zeph1_api_sys::wrapper", "Failed to convert data length {} into U32. Error: {}",
              size, "TryFromIntError(())");
    return std::unexpected(SubTemplateAttributeRequestError(
        SK::Internal, WrapperInitializationError(WrapperInitializationError::Kind::DataLengthTooLarge)));
  }
  SecureBytes out(kObjectRecordHeader);
  orv::put_be32(out.data(), 0);
  orv::put_be32(out.data() + 4, static_cast<uint32_t>(attributes.size()));
  orv::put_be32(out.data() + 8, static_cast<uint32_t>(size));
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::expected<SecureBytes, AttributeRequestError> get_wrap_template_attribute(SecureBytes container) {
  return template_entry(kWrapTemplateNumber, std::move(container));
}

std::expected<SecureBytes, AttributeRequestError> get_unwrap_template_attribute(
    SecureBytes container) {
  return template_entry(kUnwrapTemplateNumber, std::move(container));
}

std::expected<SecureBytes, AttributeRequestError> get_access_attribute_with_value_set() {
  // The same two bytes that decimal_text makes for a true boolean.
  static constexpr std::array<uint8_t, 2> kOne = {'1', '\n'};
  return attribute_entry(kAccessAttributeNumber, kOne);
}

// Empty input is a size error here; left to unsigned_from_ascii it would come back as
// InvalidString.
std::expected<uint32_t, CopyAttributeError> u32_from_ascii_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(CopyAttributeError(CK::DataWrongSize));
  auto v = unsigned_from_ascii(bytes, std::numeric_limits<uint32_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint32_t>(*v);
}

std::expected<bool, CopyAttributeError> bool_from_ascii(std::span<const uint8_t> bytes,
                                                        core::AttributeType kind) {
  const uint32_t size = attribute_wire_info(kind).value_size;
  // A table size of 0 marks types with no readable value. Refusing them also means that, past the
  // length check, there is at least one byte to read.
  if (size == 0 || kind == AttributeType::KeyReference) {
    return std::unexpected(
        CopyAttributeError(CK::UnsupportedAttribute, {Arg::name(std::string(core::to_string(kind)))}));
  }
  if (bytes.size() != size) return std::unexpected(CopyAttributeError(CK::DataWrongSize));
  if (bytes[0] == '0') return false;
  if (bytes[0] == '1') return true;
  return std::unexpected(CopyAttributeError(CK::InvalidBoolean, {bytes[0]}));
}

// Types with special parsing are handled in the first switch and leave the function there. The
// rest fall through to the second switch, which works from the value kind alone.
std::expected<core::Attribute, CopyAttributeError> build_attribute_with_value(
    core::AttributeType kind, std::span<const uint8_t> value) {
  using core::Attribute;
  switch (kind) {
    case AttributeType::ObjectClass:
    case AttributeType::KeyType: {
      // Eleven is the table's size for both types. Longer input is reported as a size error before
      // any parsing is tried.
      if (value.empty() || value.size() > 11) {
        return std::unexpected(CopyAttributeError(CK::DataWrongSize));
      }
      auto code = u32_from_ascii_bytes(value);
      if (!code) return std::unexpected(std::move(code.error()));
      if (kind == AttributeType::KeyType) {
        auto t = key_type_from_id(*code);
        if (!t) return std::unexpected(CopyAttributeError(CK::KeyType, core::Error(std::move(t.error()))));
        return Attribute::of<AttributeType::KeyType>(*t);
      }
      auto c = object_class_from_id(*code);
      if (!c) return std::unexpected(CopyAttributeError(CK::ObjectClass, core::Error(std::move(c.error()))));
      return Attribute::of<AttributeType::ObjectClass>(*c);
    }
    case AttributeType::Id: {
      // Drops trailing zero bytes, so 01 02 00 00 becomes 01 02, and a value of only zeros becomes
      // an empty Id. Zeros in front or in the middle stay.
      size_t n = value.size();
      while (n > 0 && value[n - 1] == 0) --n;
      return Attribute::of_bytes<AttributeType::Id>(value.first(n));
    }
    case AttributeType::Label: {
      if (!util::is_valid_utf8(value)) return invalid_string(kNotUtf8);
      return Attribute::of<AttributeType::Label>(std::string(value.begin(), value.end()));
    }
    case AttributeType::ModulusBits: {
      auto v = u32_from_ascii_bytes(value);
      if (!v) return std::unexpected(std::move(v.error()));
      return Attribute::of<AttributeType::ModulusBits>(*v);
    }
    case AttributeType::Size: {
      if (value.empty()) return std::unexpected(CopyAttributeError(CK::DataWrongSize));
      // Parsed against the 64-bit limit, since u32_from_ascii_bytes would refuse sizes above
      // 4294967295.
      auto v = unsigned_from_ascii(value, std::numeric_limits<uint64_t>::max());
      if (!v) return std::unexpected(std::move(v.error()));
      return Attribute::of<AttributeType::Size>(*v);
    }
    case AttributeType::WrapTemplate:
    case AttributeType::UnwrapTemplate:
      return std::unexpected(
          CopyAttributeError(CK::UnsupportedAttribute, {Arg::name(std::string(core::to_string(kind)))}));
    default: break;
  }
  switch (core::attribute_info(kind).kind) {
    case AttributeValueKind::Bytes:
      // from_value is dereferenced unchecked here and in the next cases, relying on the variant
      // alternative being the one that belongs to this kind.
      return *Attribute::from_value(kind, Attribute::Value(util::secure_copy(value)));
    case AttributeValueKind::BigInt:
      return *Attribute::from_value(kind, Attribute::Value(core::BigEndianUnsignedBigInteger(value)));
    case AttributeValueKind::Bool: {
      auto b = bool_from_ascii(value, kind);
      if (!b) return std::unexpected(std::move(b.error()));
      return *Attribute::from_value(kind, Attribute::Value(*b));
    }
    default: break;
  }
  // Ends here for value kinds that have neither a case above nor a type-specific parser, so a new
  // type of such a kind is refused until one is added.
  return std::unexpected(
      CopyAttributeError(CK::UnsupportedAttribute, {Arg::name(std::string(core::to_string(kind)))}));
}

}  // namespace orvelant::zeph1
