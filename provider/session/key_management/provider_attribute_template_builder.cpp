/*
 * Collects the attributes for a key-generation template one by one and hands them over by
 * draining. A key type and object class select an operation mode, and each added attribute is
 * checked against that mode and the attributes already accepted before it is stored. Nested
 * templates get builders of their own, with separate stores but the same mode, which callers fill
 * through a returned reference. The usual order is to add the caller's attributes, then fill in
 * the defaults, then drain both the attributes and the sub-templates.
 */
#include "orvelant/session/key_management/provider_attribute_template_builder.h"

#include <fmt/format.h>

#include <utility>

#include "orvelant/util/log.h"

namespace orvelant::session::key_management {

using core::AddAttributeError;
using core::AddSubTemplateError;
using core::Attribute;
using core::SubTemplateAttribute;

namespace {

constexpr std::string_view kBuilderTarget =
    "orvelant_provider::zeph1::session::key_management::provider_attribute_template_builder";

// A refused attribute as the builder's caller sees it.
AddAttributeError to_add_attribute_error(AttributeValidationError e, const Attribute& attribute) {
  using VKind = AttributeValidationError::Kind;
  switch (e.kind()) {
    case VKind::AttributeReadOnly: return core::attribute_read_only_error(attribute);
    case VKind::InvalidAttributeValue:
      // The reason is read from the error's second argument, so a validator that reports this kind
      // must supply at least two.
      return core::invalid_attribute_value_error(attribute, core::ErrorString(e.args()[1].display()));
    case VKind::DuplicateAttribute: return AddAttributeError(AddAttributeError::Kind::DuplicateAttribute);
    case VKind::UnsupportedAttribute:
      // The returned error carries only its kind, so the validator's text is logged here before it
      // is lost.
      ORV_ERROR(kBuilderTarget, "{}", e.display());
      return AddAttributeError(AddAttributeError::Kind::UnsupportedAttribute);
    case VKind::UnexpectedError: return AddAttributeError(AddAttributeError::Kind::Internal, std::move(e));
  }
  // Reached only if the kind holds a value outside the cases above; it is then reported as
  // internal with the original error attached.
  return AddAttributeError(AddAttributeError::Kind::Internal, std::move(e));
}

// Validates with `validate` and stores the attribute in `store`, or drops it and reports why.
template <typename Validate>
std::expected<void, AddAttributeError> validate_and_store(Attribute attribute, AttributeMap& store,
                                                          Validate&& validate) {
  ORV_TRACE(kBuilderTarget, "Validating {}", attribute.display());
  auto valid = validate(attribute);
  // The attribute is still whole here because the validator saw it by const reference, so the
  // error can quote it. The store has not been touched yet.
  if (!valid) return std::unexpected(to_add_attribute_error(std::move(valid).error(), attribute));
  ORV_TRACE(kBuilderTarget, "Validation for {} succeeded", attribute.display());
  // The type is copied out first, since the attribute is moved in the next statement. The result
  // of emplace is not examined: refusing a second attribute of the same type is up to the
  // validator, which reads this same map.
  const auto type = attribute.type();
  store.emplace(type, std::move(attribute));
  return {};
}

}  // namespace

std::string debug_attribute_map(const AttributeMap& attributes) {
  std::string out = "{";
  for (const auto& [type, attribute] : attributes) {
    // A size above 1 means an entry already follows the opening brace, so two entries give "{A: x,
    // B: y}" and an empty map gives "{}".
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", core::to_string(type), attribute.debug());
  }
  return out + "}";
}

// ---- SubTemplateBuilder ----

std::expected<void, AddAttributeError> SubTemplateBuilder::add_attribute(Attribute attribute) {
  return validate_and_store(std::move(attribute), added_attributes_, [this](const Attribute& a) {
    // Checks run against this sub-template's own attributes; the parent's store is not consulted.
    return validate_sub_template_attribute(operation_mode_, a, sub_template_attribute_type_,
                                           added_attributes_);
  });
}

core::AttributeTemplate SubTemplateBuilder::drain_attributes() {
  core::AttributeTemplate out;
  out.reserve(added_attributes_.size());
  for (auto& [type, attribute] : added_attributes_) out.push_back(std::move(attribute));
  // The loop leaves moved-from values behind, so the map is cleared before the builder can be used
  // or printed again.
  added_attributes_.clear();
  return out;
}

std::string SubTemplateBuilder::debug() const {
  return fmt::format(
      "SubTemplateBuilder {{ operation_mode: {}, sub_template_attribute_type: {}, added_attributes: "
      "{} }}",
      to_string(operation_mode_), core::to_string(sub_template_attribute_type_),
      debug_attribute_map(added_attributes_));
}

// ---- ProviderAttributeTemplateBuilder ----

std::expected<ProviderAttributeTemplateBuilder, core::AddAttributeTemplateError>
ProviderAttributeTemplateBuilder::new_key_generation(core::KeyType key_type,
                                                     core::ObjectClass object_class) {
  using core::KeyType;
  using core::ObjectClass;
  struct Pair {
    KeyType type;
    ObjectClass object_class;
    OperationMode mode;
  };
  // Both fields must match: Ec with PublicKey selects GenerateEcPublicKey, while Aes with
  // PublicKey matches no row and ends in UnsupportedTemplate. The two halves of a key pair have
  // different modes, so each needs its own builder.
  static constexpr Pair kPairs[] = {
      {KeyType::Aes, ObjectClass::SecretKey, OperationMode::GenerateAesKey},
      {KeyType::Des3, ObjectClass::SecretKey, OperationMode::GenerateTripleDesKey},
      {KeyType::GenericSecret, ObjectClass::SecretKey, OperationMode::GenerateGenericSecretKey},
      {KeyType::Ec, ObjectClass::PublicKey, OperationMode::GenerateEcPublicKey},
      {KeyType::Ec, ObjectClass::PrivateKey, OperationMode::GenerateEcPrivateKey},
      {KeyType::Rsa, ObjectClass::PublicKey, OperationMode::GenerateRsaPublicKey},
      {KeyType::Rsa, ObjectClass::PrivateKey, OperationMode::GenerateRsaPrivateKey},
  };
  for (const Pair& p : kPairs) {
    if (p.type == key_type && p.object_class == object_class) {
      return ProviderAttributeTemplateBuilder(p.mode);
    }
  }
  return std::unexpected(core::AddAttributeTemplateError(
      core::AddAttributeTemplateError::Kind::UnsupportedTemplate,
      {core::Arg::name(std::string(core::to_string(key_type))),
       core::Arg::name(std::string(core::to_string(object_class)))}));
}

std::expected<void, AddAttributeError> ProviderAttributeTemplateBuilder::add_attribute(
    Attribute attribute) {
  return validate_and_store(std::move(attribute), attributes_store_, [this](const Attribute& a) {
    return validate_attribute(operation_mode_, a, attributes_store_);
  });
}

std::expected<std::reference_wrapper<core::AddAttribute>, AddSubTemplateError>
ProviderAttributeTemplateBuilder::add_sub_template(SubTemplateAttribute kind) {
  // The validator is told whether a builder for this kind already exists, so it can decide on a
  // repeated request.
  auto allowed =
      validate_sub_template_type(operation_mode_, kind, sub_template_builders_.contains(kind));
  if (!allowed) return std::unexpected(std::move(allowed).error());
  // Builders live behind unique_ptr so that the reference returned below stays valid when the map
  // changes or the pointer is moved elsewhere.
  sub_template_builders_.emplace(kind, std::make_unique<SubTemplateBuilder>(operation_mode_, kind));
  ORV_TRACE(kBuilderTarget, "Created sub template builder for attribute {}", core::to_string(kind));
  auto it = sub_template_builders_.find(kind);
  if (it == sub_template_builders_.end() || !it->second) {
    return std::unexpected(AddSubTemplateError(AddSubTemplateError::Kind::SubTemplateNotFound,
                                               {core::sub_template_arg(kind)}));
  }
  ORV_TRACE(kBuilderTarget, "Retuning sub template builder for attribute {}", core::to_string(kind));
  return std::ref(static_cast<core::AddAttribute&>(*it->second));
}

std::expected<void, EnsureDefaultAttributesError>
ProviderAttributeTemplateBuilder::ensure_default_attributes() {
  // Defaults are derived from what the store holds now, so call this once the caller's attributes
  // are in and before drain_attributes empties it.
  auto defaults = get_default_attributes(operation_mode_, attributes_store_);
  if (!defaults) return std::unexpected(std::move(defaults).error());
  for (Attribute& attribute : *defaults) {
    auto added = add_attribute_if_not_set(std::move(attribute));
    if (!added) {
      // The first failure ends the loop without a rollback; defaults added before it stay in the
      // store.
      return std::unexpected(EnsureDefaultAttributesError::add_attribute_failed(std::move(added).error()));
    }
  }
  return {};
}

AttributeMap ProviderAttributeTemplateBuilder::drain_attributes() {
  // Leaves an empty store, so a second drain yields nothing and later additions are validated as
  // if they were the first. Sub-templates are drained separately.
  return std::exchange(attributes_store_, {});
}

SubTemplateMap ProviderAttributeTemplateBuilder::drain_sub_templates() {
  SubTemplateMap out;
  for (auto& [kind, builder] : sub_template_builders_) {
    out.emplace(kind, builder->drain_attributes());
    // The emptied builder is kept because a caller may still hold the reference from
    // add_sub_template. Anything added through it from now on is not picked up by a later drain,
    // which visits only the current map.
    drained_sub_templates_.push_back(std::move(builder));
  }
  sub_template_builders_.clear();
  return out;
}

std::string ProviderAttributeTemplateBuilder::debug() const {
  std::string subs = "{";
  // Lists only builders not yet drained; those set aside by drain_sub_templates do not appear.
  for (const auto& [kind, builder] : sub_template_builders_) {
    if (subs.size() > 1) subs += ", ";
    subs += fmt::format("{}: {}", core::to_string(kind), builder->debug());
  }
  subs += "}";
  return fmt::format(
      "ProviderAttributeTemplateBuilder {{ operation_mode: {}, attributes_store: {}, "
      "sub_template_builders: {} }}",
      to_string(operation_mode_), debug_attribute_map(attributes_store_), subs);
}

}  // namespace orvelant::session::key_management
