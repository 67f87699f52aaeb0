// The codec between the provider's attributes and the HSM's attribute records: one attribute as a
// request entry, a list of attributes as a sub-template container, the access-attribute entry every
// key template ends with, and the reading of a value the HSM returned.
//
// Entry: attribute number (u32 big-endian), value length (u32 big-endian), value. Integers and
// booleans are written as decimal text followed by a line feed (true is 31 0A); byte strings and
// big integers as their bytes; a label as its UTF-8 bytes and one zero byte. Values returned by the
// HSM carry their numbers without the line feed.
//
// Every function is pure. Buffers are wiping buffers: entries can carry key material (Value, the
// private RSA components).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/binding.h"

namespace orvelant::zeph1 {

using util::SecureBytes;

// --- The attribute table -------------------------------------------------------------------

// Per attribute kind: the number written in requests (none: cannot be written), the number it has
// in attribute lists the HSM returns (none: cannot be read that way) and the value size reserved
// for a returned value (0: refused).
struct AttributeWireInfo {
  std::optional<uint32_t> write_number;
  std::optional<uint32_t> read_number;
  uint32_t value_size;
};
const AttributeWireInfo& attribute_wire_info(core::AttributeType t);
inline std::optional<uint32_t> attribute_number(core::AttributeType t) {
  return attribute_wire_info(t).write_number;
}

inline constexpr uint32_t kAccessAttributeNumber = 0x171;
inline constexpr uint32_t kWrapTemplateNumber = 0x40000211;
inline constexpr uint32_t kUnwrapTemplateNumber = 0x40000212;
inline constexpr size_t kAttributeEntryHeader = 8;
inline constexpr size_t kObjectRecordHeader = 12;

// --- Errors --------------------------------------------------------------------------------

// An attribute in an error text: its debug form (secret values redacted).
inline Arg attribute_debug_arg(const core::Attribute& a) { return Arg::name(a.debug()); }
inline Arg attribute_display_arg(const core::Attribute& a) { return Arg::name(a.display()); }

struct AttributeRequestErrorKinds {
  static constexpr std::string_view kTypeName = "AttributeRequestError";
  enum class Kind : uint8_t {
    ConversionToBufferFailed,
    InvalidAttributeValue,  // attribute
    TypeConversionTou32,    // u64
    TypeConversionTousize,  // u32
    UnsupportedAttribute,   // attribute
    Internal,
  };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::system_row("ConversionToBufferFailed", "UX000: Failed to create Attribute request."),
      core::caller_row("InvalidAttributeValue", "Invalid Attribute Value: {}"),
      core::caller_row("TypeConversionTou32", "UX000: Failed to convert {} to u32"),
      core::caller_row("TypeConversionTousize", "UX000: Failed to convert {} to usize"),
      core::caller_row("UnsupportedAttribute", "Provider does not support Attribute: {}"),
      core::wraps_error("Internal"),
  };
};
using AttributeRequestError = ErrorFamily<AttributeRequestErrorKinds>;

struct SubTemplateAttributeRequestErrorKinds {
  static constexpr std::string_view kTypeName = "SubTemplateAttributeRequestError";
  enum class Kind : uint8_t { AttributeConversion, ExceededAttributeLimit, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      {"AttributeConversion", "{inner}", CauseRule::Inner, RetryRule::Inner},
      core::caller_row("ExceededAttributeLimit",
                       "Too many attributes in sub template. Unable to convert {} into u32"),
      core::wraps_error("Internal"),
  };
};
using SubTemplateAttributeRequestError = ErrorFamily<SubTemplateAttributeRequestErrorKinds>;

struct CopyAttributeErrorKinds {
  static constexpr std::string_view kTypeName = "CopyAttributeError";
  enum class Kind : uint8_t {
    UnsupportedAttribute,  // attribute
    KeyType,               // KeyTypeIdError
    ObjectClass,           // ObjectClassIdError
    InvalidString,         // reason
    DataWrongSize,
    InvalidBoolean,  // byte
  };
  static constexpr Kind kLast = Kind::InvalidBoolean;
  static constexpr KindRow kVariants[] = {
      core::caller_row("UnsupportedAttribute", "Provider does not support attribute {}"),
      {"KeyType", "{inner}", CauseRule::Caller, RetryRule::No},
      {"ObjectClass", "{inner}", CauseRule::Caller, RetryRule::No},
      core::caller_row("InvalidString",
                       "The String provided could not be converted to this attribute due to {}"),
      core::caller_row("DataWrongSize",
                       "The data provided for this attribute is not valid due to it's length"),
      core::caller_row("InvalidBoolean", "The data provided by the HSM, {}, was not expected."),
  };
};
using CopyAttributeError = ErrorFamily<CopyAttributeErrorKinds>;

// --- Writers -------------------------------------------------------------------------------

// One attribute entry. WrapTemplate, UnwrapTemplate, KeyReference, SignRecover and VerifyRecover
// cannot be written this way.
std::expected<SecureBytes, AttributeRequestError> get_attribute_buffer(core::Attribute attribute);
// The sub-template container: the object record header (0, count, 12 + entries' length) and one
// entry per attribute in list order.
std::expected<SecureBytes, SubTemplateAttributeRequestError> get_sub_template_buffer(
    core::AttributeTemplate attributes);
// The entries whose value is a sub-template container.
std::expected<SecureBytes, AttributeRequestError> get_wrap_template_attribute(SecureBytes container);
std::expected<SecureBytes, AttributeRequestError> get_unwrap_template_attribute(
    SecureBytes container);
// 00 00 01 71, 00 00 00 02, 31 0A.
std::expected<SecureBytes, AttributeRequestError> get_access_attribute_with_value_set();
// Decimal digits and a line feed.
SecureBytes get_u32_attribute_value_buffer(uint32_t value);
SecureBytes get_u64_attribute_value_buffer(uint64_t value);
// An entry of `number` with `value`; TypeConversionTou32 when the value is 4 GiB or longer.
std::expected<SecureBytes, AttributeRequestError> attribute_entry(uint32_t number,
                                                                  std::span<const uint8_t> value);

// --- Readers -------------------------------------------------------------------------------

// A new attribute of kind `kind` holding the value the HSM returned.
std::expected<core::Attribute, CopyAttributeError> build_attribute_with_value(
    core::AttributeType kind, std::span<const uint8_t> value);
inline std::expected<core::Attribute, CopyAttributeError> build_attribute_with_value(
    const core::Attribute& kind, std::span<const uint8_t> value) {
  return build_attribute_with_value(kind.type(), value);
}
// An optional plus sign and decimal digits up to 4294967295, nothing else.
std::expected<uint32_t, CopyAttributeError> u32_from_ascii_bytes(std::span<const uint8_t> bytes);
// One byte, 0x30 or 0x31 (the length required is the kind's value size).
std::expected<bool, CopyAttributeError> bool_from_ascii(std::span<const uint8_t> bytes,
                                                        core::AttributeType kind);

}  // namespace orvelant::zeph1
