// Key templates: the attribute entries that tell the HSM which attributes a new object has. A
// template is the entries of the attribute list in order, one entry per wrap or unwrap
// sub-template, then the access-attribute entry. The public exponent is written as decimal text
// here (the attribute encoder alone would write its bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "orvelant/core/objects.h"
#include "orvelant/zeph1/attribute.h"

namespace orvelant::zeph1 {

// The wrap and unwrap templates of a key under construction, at most one of each.
using SubTemplates = std::map<core::SubTemplateAttribute, core::AttributeTemplate>;

struct AttributesToBufferErrorKinds {
  static constexpr std::string_view kTypeName = "AttributesToBufferError";
  enum class Kind : uint8_t {
    UnsupportedAttribute,  // attribute
    InvalidAttribute,      // attribute, inner
  };
  static constexpr Kind kLast = Kind::InvalidAttribute;
  static constexpr KindRow kVariants[] = {
      core::caller_row("UnsupportedAttribute", "Unsupported attribute for Zeph1. Attribute: {}"),
      core::wraps_error("InvalidAttribute", "Invalid attribute for Zeph1. Attribute: {}, Error: {inner}"),
  };
};
using AttributesToBufferError = ErrorFamily<AttributesToBufferErrorKinds>;

// A sub-template that could not be encoded: the sub-template's name and the encoder's error.
struct SubTemplateToBufferErrorKinds {
  static constexpr std::string_view kTypeName = "SubTemplateToBufferError";
  enum class Kind : uint8_t { SubTemplateToBufferError };
  static constexpr Kind kLast = Kind::SubTemplateToBufferError;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("SubTemplateToBufferError", "Invalid sub template {} for Zeph1. Error: {inner}"),
  };
};
using SubTemplateToBufferError = ErrorFamily<SubTemplateToBufferErrorKinds>;

struct TemplateCreationErrorKinds {
  static constexpr std::string_view kTypeName = "TemplateCreationError";
  enum class Kind : uint8_t { AttributesToBuffer, SubTemplateToBuffer, AttributeRequest };
  static constexpr Kind kLast = Kind::AttributeRequest;
  static constexpr KindRow kVariants[] = {
      core::wraps_common("AttributesToBuffer"),
      core::wraps_common("SubTemplateToBuffer"),
      core::wraps_common("AttributeRequest"),
  };
};
using TemplateCreationError = ErrorFamily<TemplateCreationErrorKinds>;

// An attribute that an entry could not be written for, as InvalidAttribute.
AttributesToBufferError invalid_attribute(core::AttributeType t, core::Error inner);

// The PublicExponent entry with its value as decimal text.
std::expected<SecureBytes, AttributesToBufferError> public_exponent_text_entry(
    const core::Attribute& public_exponent);

// The entries of the list, in list order.
std::expected<SecureBytes, AttributesToBufferError> get_template_buffer(
    core::AttributeTemplate attributes);
// The same for an EC key: each EcParams becomes a ModulusBits entry holding the curve's OpenSSL NID
// (prime256v1: 415); an unknown curve is InvalidAttribute(EcParams, the curve error). No public
// exponent rule.
std::expected<SecureBytes, AttributesToBufferError> get_template_buffer_for_ec_key(
    core::AttributeTemplate attributes);
// The same for a private-key import: the public exponent as a 4-byte big-endian number.
std::expected<SecureBytes, AttributesToBufferError> get_template_buffer_for_import(
    core::AttributeTemplate attributes);
// One entry per sub-template; empty for an empty map.
std::expected<SecureBytes, SubTemplateToBufferError> get_sub_template_buffer_from_hashmap(
    SubTemplates sub_templates);

struct KeyTemplate {
  SecureBytes buffer;
  size_t count = 0;
};
// The whole template: list entries, sub-template entries, access-attribute entry; the count is
// the number of entries.
std::expected<KeyTemplate, TemplateCreationError> from_attributes_to_template(
    core::AttributeTemplate attributes, SubTemplates sub_templates);

// How the attribute list of a template is written.
enum class TemplateListRule : uint8_t {
  Text,    // get_template_buffer
  Ec,      // get_template_buffer_for_ec_key
  Import,  // get_template_buffer_for_import
};
// The three steps with the chosen list rule.
std::expected<KeyTemplate, TemplateCreationError> assemble_template(
    TemplateListRule rule, core::AttributeTemplate attributes, SubTemplates sub_templates);

// A command's own error from a template failure, kind by kind: the wrapped error's name and payload
// are carried over unchanged (InvalidAttribute and InvalidSubTemplate keep their attribute or
// sub-template and inner error).
struct TemplateErrorKinds {
  std::string_view invalid_attribute;
  std::string_view unsupported_attribute;
  std::string_view invalid_sub_template;
  std::string_view access_attribute;
};
template <typename Family>
Family template_error(const TemplateCreationError& e,
                      typename Family::Kind invalid_attribute,
                      typename Family::Kind unsupported_attribute,
                      typename Family::Kind invalid_sub_template, typename Family::Kind internal) {
  const core::TableError& payload = *dynamic_cast<const core::TableError*>(e.inner());
  std::vector<Arg> args(payload.args().begin(), payload.args().end());
  auto inner = [&] { return core::Error(payload.inner()->clone()); };
  switch (e.kind()) {
    case TemplateCreationError::Kind::AttributesToBuffer:
      if (payload.variant_index() ==
          static_cast<size_t>(AttributesToBufferError::Kind::UnsupportedAttribute)) {
        return Family(unsupported_attribute, std::move(args));
      }
      return Family(invalid_attribute, std::move(args), inner());
    case TemplateCreationError::Kind::SubTemplateToBuffer:
      return Family(invalid_sub_template, std::move(args), inner());
    case TemplateCreationError::Kind::AttributeRequest: break;
  }
  return Family(internal, core::Error(e.inner()->clone()));
}

}  // namespace orvelant::zeph1
