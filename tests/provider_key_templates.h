// Key templates for the creation tests, in the generation modes.
#pragma once

#include <memory>
#include <vector>

#include "orvelant/session/key_management/creation.h"

namespace orvelant::session::key_management::templates {

// Supplies key templates for creation tests, one per TemplateKind. key_template() chooses which
// attribute types the caller has to give and which defaults fill the rest, and hands both lists to
// a ModeTemplate that starts with an empty store. Added attributes and defaults land in that one
// store, validation looks only there, and draining empties it. In the templates built here no type
// is both required and defaulted, so validation gives the same answer before or after the defaults
// are filled in.
enum class TemplateKind { Aes, Des3, GenericSecret, RsaPrivate, RsaPublic, EcPrivate, EcPublic };

// A template with its mode's required attributes and defaults; any attribute is accepted once.
class ModeTemplate final : public KeyCreationTemplate {
 public:
  ModeTemplate(std::vector<core::AttributeType> required, std::vector<core::Attribute> defaults)
      : required_(std::move(required)), defaults_(std::move(defaults)) {}
  // A second value for a type is refused and the first one stays in the store.
  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override {
    if (store_.contains(attribute.type())) {
      return std::unexpected(core::AddAttributeError(core::AddAttributeError::Kind::DuplicateAttribute));
    }
    // std::move is only a cast here, so type() is read before emplace moves the attribute out.
    store_.emplace(attribute.type(), std::move(attribute));
    return {};
  }
  std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError> add_sub_template(
      core::SubTemplateAttribute kind) override {
    return std::unexpected(core::AddSubTemplateError(core::AddSubTemplateError::Kind::UnsupportedSubTemplate,
                                                     {core::sub_template_arg(kind)}));
  }
  // Checks presence only, not values, and reports the first missing type in the order of
  // required_.
  std::expected<void, AttributeSetValidationError> validate_attribute_set() const override {
    for (auto t : required_) {
      if (!store_.contains(t)) return std::unexpected(AttributeSetValidationError(t));
    }
    return {};
  }
  std::expected<void, EnsureDefaultAttributesError> ensure_default_attributes() override {
    // Stops at the first failure without undoing defaults already added.
    for (const auto& d : defaults_) {
      if (auto added = add_attribute_if_not_set(d); !added) {
        return std::unexpected(EnsureDefaultAttributesError::add_attribute_failed(std::move(added).error()));
      }
    }
    return {};
  }
  // Leaves an empty store behind, so a second drain returns nothing and required types count as
  // missing again.
  AttributeMap drain_attributes() override { return std::exchange(store_, {}); }
  SubTemplateMap drain_sub_templates() override { return {}; }
  std::string debug() const override { return "ModeTemplate"; }

 private:
  std::vector<core::AttributeType> required_;
  std::vector<core::Attribute> defaults_;
  AttributeMap store_;
};

inline std::unique_ptr<KeyCreationTemplate> key_template(TemplateKind kind) {
  using AT = core::AttributeType;
  using core::Attribute;
  auto secret = [](core::KeyType type) {
    return std::vector<Attribute>{Attribute::of<AT::Derive>(false),
                                  Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                  Attribute::of<AT::KeyType>(type), Attribute::of<AT::Token>(false)};
  };
  switch (kind) {
    case TemplateKind::Aes: return std::make_unique<ModeTemplate>(std::vector<AT>{AT::Size}, secret(core::KeyType::Aes));
    case TemplateKind::GenericSecret:
      return std::make_unique<ModeTemplate>(std::vector<AT>{AT::Size}, secret(core::KeyType::GenericSecret));
    case TemplateKind::Des3: {
      auto d = secret(core::KeyType::Des3);
      // Index 3 puts Size between KeyType and Token. With the size defaulted to 24, the caller has
      // nothing to supply.
      d.insert(d.begin() + 3, Attribute::of<AT::Size>(24));
      return std::make_unique<ModeTemplate>(std::vector<AT>{}, std::move(d));
    }
    case TemplateKind::RsaPublic:
      return std::make_unique<ModeTemplate>(std::vector<AT>{AT::ModulusBits, AT::PublicExponent}, std::vector<Attribute>{});
    case TemplateKind::EcPublic:
      return std::make_unique<ModeTemplate>(std::vector<AT>{AT::EcParams}, std::vector<Attribute>{});
    // Private kinds leave the switch for a template without requirements or defaults, which
    // validates even when empty.
    case TemplateKind::RsaPrivate:
    case TemplateKind::EcPrivate:
      break;
  }
  return std::make_unique<ModeTemplate>(std::vector<AT>{}, std::vector<Attribute>{});
}

}  // namespace orvelant::session::key_management::templates
