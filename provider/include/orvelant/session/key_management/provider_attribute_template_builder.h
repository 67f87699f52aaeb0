// The attribute template of one key-creating request or key search: the attributes the caller
// asked for, each checked against the template's operation mode as it is added, at most one wrap
// and one unwrap sub-template, and the mode's defaults added just before the request is built.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/core/objects.h"
#include "orvelant/session/key_management/operation_mode.h"

namespace orvelant::session::key_management {

// One sub-template of a template, checked by the template's mode. Callers reach it only through
// the AddAttribute handle that add_sub_template returns.
class SubTemplateBuilder final : public core::AddAttribute {
 public:
  SubTemplateBuilder(OperationMode mode, core::SubTemplateAttribute kind)
      : operation_mode_(mode), sub_template_attribute_type_(kind) {}

  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override;
  // Its attributes, in map order; the sub-template is left empty.
  core::AttributeTemplate drain_attributes();

  core::SubTemplateAttribute sub_template_attribute_type() const {
    return sub_template_attribute_type_;
  }
  const AttributeMap& added_attributes() const { return added_attributes_; }
  // "SubTemplateBuilder { operation_mode: .., sub_template_attribute_type: .., added_attributes:
  // {..} }"; attribute values in their debug form (secret ones redacted).
  std::string debug() const;

 private:
  OperationMode operation_mode_;
  core::SubTemplateAttribute sub_template_attribute_type_;
  AttributeMap added_attributes_;
};

// A template is used by one caller at a time. It can be moved; a sub-template handle stays valid
// for as long as the template (wherever it was moved to) exists, draining included.
class ProviderAttributeTemplateBuilder final : public core::AttributeTemplateBuilder {
 public:
  explicit ProviderAttributeTemplateBuilder(OperationMode mode) : operation_mode_(mode) {}
  // The template of one half of a key pair (or a secret key) in its generation mode;
  // UnsupportedTemplate for a pair of type and class that is not generated.
  static std::expected<ProviderAttributeTemplateBuilder, core::AddAttributeTemplateError>
  new_key_generation(core::KeyType key_type, core::ObjectClass object_class);

  ProviderAttributeTemplateBuilder(ProviderAttributeTemplateBuilder&&) = default;
  ProviderAttributeTemplateBuilder& operator=(ProviderAttributeTemplateBuilder&&) = default;
  ProviderAttributeTemplateBuilder(const ProviderAttributeTemplateBuilder&) = delete;
  ProviderAttributeTemplateBuilder& operator=(const ProviderAttributeTemplateBuilder&) = delete;
  ~ProviderAttributeTemplateBuilder() override = default;

  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override;
  // The handle points into this template: it must not be used once the template is gone.
  std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError>
  add_sub_template(core::SubTemplateAttribute kind) override;

  // Adds the mode's defaults, in order, where the caller set no attribute of their kind; stops at
  // the first that fails (those added before it stay).
  std::expected<void, EnsureDefaultAttributesError> ensure_default_attributes();
  // Every attribute, keyed by kind; the template is left without attributes.
  AttributeMap drain_attributes();
  // Every sub-template as its kind and its attributes; the template is left without sub-templates.
  SubTemplateMap drain_sub_templates();

  OperationMode operation_mode() const { return operation_mode_; }
  const AttributeMap& attributes_store() const { return attributes_store_; }
  // "ProviderAttributeTemplateBuilder { operation_mode: .., attributes_store: {..},
  // sub_template_builders: {..} }"; attribute values in their debug form (secret ones redacted).
  std::string debug() const;

 private:
  AttributeMap attributes_store_;
  // Held by pointer so that a handle survives moves of the template.
  std::map<core::SubTemplateAttribute, std::unique_ptr<SubTemplateBuilder>> sub_template_builders_;
  OperationMode operation_mode_;
  // Drained sub-templates, kept until the template goes so that a handle given out earlier never
  // points at freed memory. What is added to them afterwards is never read.
  std::vector<std::unique_ptr<SubTemplateBuilder>> drained_sub_templates_;
};

// An attribute map in debug form: "{Token: Token(false), ..}" (secret values redacted).
std::string debug_attribute_map(const AttributeMap& attributes);

}  // namespace orvelant::session::key_management
