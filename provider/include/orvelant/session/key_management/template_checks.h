// The errors of the checks a key template passes before its request is built: a required
// attribute missing, and a default that could not be added. Neither has a cause of its own: each
// kind of creation maps them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orvelant/core/key_management.h"
#include "orvelant/core/objects.h"

namespace orvelant::session::key_management {

// A template's attributes, at most one of each kind, keyed by kind.
using AttributeMap = std::map<core::AttributeType, core::Attribute>;
// Drained sub-templates: each kind with the list of its attributes.
using SubTemplateMap = std::map<core::SubTemplateAttribute, core::AttributeTemplate>;

class AttributeSetValidationError {
 public:
  explicit AttributeSetValidationError(core::AttributeType missing) : missing_(missing) {}
  core::AttributeType missing() const { return missing_; }
  std::string display() const {
    return fmt::format("Attribute {} is missing for this operation.", core::to_string(missing_));
  }

 private:
  core::AttributeType missing_;
};

class EnsureDefaultAttributesError {
 public:
  enum class Kind : uint8_t { AddAttributeFailed, MissingAttribute };
  static EnsureDefaultAttributesError add_attribute_failed(core::AddAttributeError e) {
    return EnsureDefaultAttributesError(std::move(e));
  }
  static EnsureDefaultAttributesError missing_attribute(core::ErrorAttribute a) {
    return EnsureDefaultAttributesError(std::move(a));
  }
  Kind kind() const { return v_.index() == 0 ? Kind::AddAttributeFailed : Kind::MissingAttribute; }
  const core::AddAttributeError* add_attribute_error() const { return std::get_if<core::AddAttributeError>(&v_); }
  const core::ErrorAttribute* missing_attribute() const { return std::get_if<core::ErrorAttribute>(&v_); }
  std::string display() const {
    if (const auto* e = add_attribute_error()) return e->display();
    return fmt::format("Attribute {} is missing for this operation.", missing_attribute()->display());
  }

 private:
  explicit EnsureDefaultAttributesError(std::variant<core::AddAttributeError, core::ErrorAttribute> v)
      : v_(std::move(v)) {}
  std::variant<core::AddAttributeError, core::ErrorAttribute> v_;
};

}  // namespace orvelant::session::key_management
