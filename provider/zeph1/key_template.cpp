/*
 * Serialises key attributes into the byte buffer and entry count that make up a KeyTemplate. The
 * attribute list goes through one shared loop, where a TemplateListRule picks the special encoding
 * for a public exponent or for EC parameters and everything else takes the generic path.
 * Sub-templates are serialised on their own, each wrapped as a single attribute entry.
 * assemble_template joins the two parts, appends an access attribute and supplies the count. The
 * first failure ends the work, and the error names the attribute or sub-template concerned.
 */
#include "orvelant/zeph1/key_template.h"

#include "orv/bytes.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::zeph1 {

using core::AttributeType;

// Gives all per-attribute failures in this code one shape: the attribute's name as argument, with
// the underlying error kept as the cause.
AttributesToBufferError invalid_attribute(core::AttributeType t, core::Error inner) {
  return AttributesToBufferError(AttributesToBufferError::Kind::InvalidAttribute,
                                 {Arg::name(std::string(core::to_string(t)))}, std::move(inner));
}

// Encodes the exponent through the u32 value buffer, where the import variant stores raw bytes. An
// exponent that to_u32 refuses comes back as an InvalidAttribute error, so no truncated value is
// written.
std::expected<SecureBytes, AttributesToBufferError> public_exponent_text_entry(
    const core::Attribute& public_exponent) {
  auto value = public_exponent.get<core::BigEndianUnsignedBigInteger>()->to_u32();
  if (!value) return std::unexpected(invalid_attribute(AttributeType::PublicExponent, std::move(value.error())));
  auto entry = attribute_entry(*attribute_number(AttributeType::PublicExponent),
                               get_u32_attribute_value_buffer(*value));
  if (!entry) return std::unexpected(invalid_attribute(AttributeType::PublicExponent, std::move(entry.error())));
  return std::move(*entry);
}

namespace {

std::expected<SecureBytes, AttributesToBufferError> public_exponent_binary_entry(
    const core::Attribute& public_exponent) {
  auto value = public_exponent.get<core::BigEndianUnsignedBigInteger>()->to_u32();
  if (!value) return std::unexpected(invalid_attribute(AttributeType::PublicExponent, std::move(value.error())));
  uint8_t be[4];
  // Import wants a fixed four-byte big-endian value, leading zeros kept: 65537 becomes 00 01 00
  // 01.
  orv::put_be32(be, *value);
  auto entry = attribute_entry(*attribute_number(AttributeType::PublicExponent), be);
  if (!entry) return std::unexpected(invalid_attribute(AttributeType::PublicExponent, std::move(entry.error())));
  return std::move(*entry);
}

// The EcParams attribute as ModulusBits holding the curve's NID.
std::expected<SecureBytes, AttributesToBufferError> ec_params_entry(const core::Attribute& ec_params) {
  using EK = EcParamsAttributeHandlingError::Kind;
  auto curve = crypto::EcKeyCurve::from_ec_params(*ec_params.get<SecureBytes>());
  if (!curve) {
    // The curve error is wrapped twice, first as an EcParams handling error and then as
    // InvalidAttribute, so the whole cause chain reaches the caller.
    return std::unexpected(invalid_attribute(
        AttributeType::EcParams,
        core::Error(EcParamsAttributeHandlingError(EK::InvalidEcParamAttributeValue,
                                                   core::Error(std::move(curve.error()))))));
  }
  auto entry = get_attribute_buffer(
      core::Attribute::of<AttributeType::ModulusBits>(static_cast<uint32_t>(curve->to_raw_nid())));
  // The entry built here is ModulusBits, but a failure is reported under EcParams because that is
  // the attribute the caller passed in.
  if (!entry) return std::unexpected(invalid_attribute(AttributeType::EcParams, std::move(entry.error())));
  return std::move(*entry);
}

// Concatenates one entry per attribute in template order; an empty template gives an empty buffer.
// Each rule changes a single attribute type. Under Ec, for example, a PublicExponent still takes
// the generic branch, as EcParams does under Text and Import.
std::expected<SecureBytes, AttributesToBufferError> list_entries(TemplateListRule rule,
                                                                 core::AttributeTemplate attributes) {
  SecureBytes out;
  for (auto& a : attributes) {
    std::expected<SecureBytes, AttributesToBufferError> entry;
    if (rule == TemplateListRule::Text && a.type() == AttributeType::PublicExponent) {
      entry = public_exponent_text_entry(a);
    } else if (rule == TemplateListRule::Import && a.type() == AttributeType::PublicExponent) {
      entry = public_exponent_binary_entry(a);
    } else if (rule == TemplateListRule::Ec && a.type() == AttributeType::EcParams) {
      entry = ec_params_entry(a);
    } else {
      // The type is read first because the next line moves the attribute away, and the error path
      // still needs its name.
      const AttributeType shown = a.type();
      auto e = get_attribute_buffer(std::move(a));
      if (e) {
        entry = std::move(*e);
      } else {
        entry = std::unexpected(invalid_attribute(shown, std::move(e.error())));
      }
    }
    // Entries already collected are dropped on failure, so callers never see a partial list.
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.insert(out.end(), entry->begin(), entry->end());
  }
  return out;
}

}  // namespace

std::expected<SecureBytes, AttributesToBufferError> get_template_buffer(
    core::AttributeTemplate attributes) {
  return list_entries(TemplateListRule::Text, std::move(attributes));
}

std::expected<SecureBytes, AttributesToBufferError> get_template_buffer_for_ec_key(
    core::AttributeTemplate attributes) {
  return list_entries(TemplateListRule::Ec, std::move(attributes));
}

std::expected<SecureBytes, AttributesToBufferError> get_template_buffer_for_import(
    core::AttributeTemplate attributes) {
  return list_entries(TemplateListRule::Import, std::move(attributes));
}

// Works in two steps for each map entry: the inner attributes become a container buffer, which is
// then wrapped as the value of one outer attribute. Output order follows the iteration order of
// the map. The TemplateListRule plays no part here.
std::expected<SecureBytes, SubTemplateToBufferError> get_sub_template_buffer_from_hashmap(
    SubTemplates sub_templates) {
  using SK = SubTemplateToBufferError::Kind;
  SecureBytes out;
  for (auto& [kind, list] : sub_templates) {
    auto container = get_sub_template_buffer(std::move(list));
    if (!container) {
      return std::unexpected(SubTemplateToBufferError(SK::SubTemplateToBufferError,
                                                      {core::sub_template_arg(kind)},
                                                      std::move(container.error())));
    }
    // Any kind other than WrapTemplate is handled as an unwrap template, so a new enum value would
    // need its own branch.
    auto entry = kind == core::SubTemplateAttribute::WrapTemplate
                     ? get_wrap_template_attribute(std::move(*container))
                     : get_unwrap_template_attribute(std::move(*container));
    if (!entry) {
      return std::unexpected(SubTemplateToBufferError(
          SK::SubTemplateToBufferError, {core::sub_template_arg(kind)}, std::move(entry.error())));
    }
    out.insert(out.end(), entry->begin(), entry->end());
  }
  return out;
}

std::expected<KeyTemplate, TemplateCreationError> from_attributes_to_template(
    core::AttributeTemplate attributes, SubTemplates sub_templates) {
  return assemble_template(TemplateListRule::Text, std::move(attributes), std::move(sub_templates));
}

std::expected<KeyTemplate, TemplateCreationError> assemble_template(
    TemplateListRule rule, core::AttributeTemplate attributes, SubTemplates sub_templates) {
  using TK = TemplateCreationError::Kind;
  // One entry per attribute, one per sub-template and one for the access attribute added below: 3
  // attributes and 1 sub-template give 5. It is computed before both containers are moved from,
  // and must change along with any entry added to the buffer.
  const size_t count = attributes.size() + sub_templates.size() + 1;
  auto list = list_entries(rule, std::move(attributes));
  if (!list) return std::unexpected(TemplateCreationError(TK::AttributesToBuffer, std::move(list.error())));
  auto subs = get_sub_template_buffer_from_hashmap(std::move(sub_templates));
  if (!subs) return std::unexpected(TemplateCreationError(TK::SubTemplateToBuffer, std::move(subs.error())));
  auto access = get_access_attribute_with_value_set();
  if (!access) return std::unexpected(TemplateCreationError(TK::AttributeRequest, std::move(access.error())));
  // The buffer order is attributes, then sub-templates, then access.
  KeyTemplate t{std::move(*list), count};
  t.buffer.insert(t.buffer.end(), subs->begin(), subs->end());
  t.buffer.insert(t.buffer.end(), access->begin(), access->end());
  return t;
}

}  // namespace orvelant::zeph1
