// Operation modes of key templates. The mode of a template names the kind of request it belongs
// to and decides, from fixed tables, which attributes a caller may add and with which values,
// which sub-templates the template takes, which attributes must be present before the request is
// built and which defaults are added when the caller did not set them. Every check here is a pure
// function of its arguments: a malformed template fails on the host, before any HSM is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/key_management.h"
#include "orvelant/core/objects.h"

namespace orvelant::session::key_management {

enum class OperationMode : uint8_t {
  DeriveAesKey,
  DeriveDes3Key,
  DeriveGenericSecretKey,
  GenerateEcPrivateKey,
  GenerateEcPublicKey,
  GenerateRsaPrivateKey,
  GenerateRsaPublicKey,
  GenerateTripleDesKey,
  GenerateAesKey,
  GenerateGenericSecretKey,
  ImportAesKey,
  ImportEcPrivateKey,
  ImportEcPublicKey,
  ImportGenericSecretKey,
  ImportRsaPrivateKey,
  ImportRsaPublicKey,
  ImportTripleDesKey,
  QueryObject,
  UnwrapAesKey,
  UnwrapEcPrivateKey,
  UnwrapGenericSecretKey,
  UnwrapRsaPrivateKey,
  UnwrapTripleDesKey,
};
inline constexpr size_t kOperationModeCount = 23;
// The mode's name, which is also its display and debug text.
std::string_view to_string(OperationMode mode);

// A template's attributes, at most one of each kind, keyed by kind (never by value).
using AttributeMap = std::map<core::AttributeType, core::Attribute>;
// Drained sub-templates: each kind with the list of its attributes.
using SubTemplateMap = std::map<core::SubTemplateAttribute, core::AttributeTemplate>;

// The refusal of one attribute. Attributes appear by name only, never with their value.
struct AttributeValidationErrorKinds {
  static constexpr std::string_view kTypeName = "AttributeValidationError";
  enum class Kind : uint8_t {
    AttributeReadOnly,      // attribute name
    InvalidAttributeValue,  // attribute name, reason (empty when there is none)
    DuplicateAttribute,     // attribute name
    UnsupportedAttribute,   // attribute name
    UnexpectedError,        // text
  };
  static constexpr Kind kLast = Kind::UnexpectedError;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("AttributeReadOnly",
                       "Attribute {} is read only and can not be set for this operation."),
      core::caller_row("InvalidAttributeValue", "Invalid Attribute Value {} for this operation. {}"),
      core::caller_row("DuplicateAttribute", "Duplicate Attribute {} is found."),
      core::caller_row("UnsupportedAttribute", "Attribute {} is unsupported."),
      core::system_row("UnexpectedError", "UX000: Unexpected Error: {}"),
  };
};
using AttributeValidationError = core::ErrorFamily<AttributeValidationErrorKinds>;

// A required attribute is missing. It has no cause of its own: each operation maps it.
class AttributeSetValidationError {
 public:
  explicit AttributeSetValidationError(core::AttributeType missing) : missing_(missing) {}
  core::AttributeType missing() const { return missing_; }
  // "Attribute {} is missing for this operation."
  std::string display() const;
  std::string debug() const;
  bool operator==(const AttributeSetValidationError&) const = default;

 private:
  core::AttributeType missing_;
};

// A default could not be added, or an attribute a default is computed from is missing. It has no
// cause of its own: each operation maps it.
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
  // The refusal of AddAttributeFailed (null for MissingAttribute).
  const core::AddAttributeError* add_attribute_error() const {
    return std::get_if<core::AddAttributeError>(&v_);
  }
  // The attribute of MissingAttribute (null for AddAttributeFailed).
  const core::ErrorAttribute* missing_attribute() const {
    return std::get_if<core::ErrorAttribute>(&v_);
  }
  // AddAttributeFailed: the refusal's own text; MissingAttribute: "Attribute {} is missing for this
  // operation.".
  std::string display() const;
  std::string debug() const;

 private:
  explicit EnsureDefaultAttributesError(std::variant<core::AddAttributeError, core::ErrorAttribute> v)
      : v_(std::move(v)) {}
  std::variant<core::AddAttributeError, core::ErrorAttribute> v_;
};

// One attribute about to enter a template of `mode` whose attributes are `store`: a second
// attribute of a kind is a duplicate, then the mode's rules for the kind apply.
std::expected<void, AttributeValidationError> validate_attribute(OperationMode mode,
                                                                 const core::Attribute& attribute,
                                                                 const AttributeMap& store);

// Whether a template of `mode` takes a sub-template of `kind`; `already_present` says whether it
// holds one of that kind already.
std::expected<void, core::AddSubTemplateError> validate_sub_template_type(
    OperationMode mode, core::SubTemplateAttribute kind, bool already_present);
bool takes_sub_template(OperationMode mode, core::SubTemplateAttribute kind);

// One attribute about to enter the sub-template `kind` (holding `added`) of a template of `mode`.
std::expected<void, AttributeValidationError> validate_sub_template_attribute(
    OperationMode mode, const core::Attribute& attribute, core::SubTemplateAttribute kind,
    const AttributeMap& added);

// The attributes a template of `mode` must hold before defaults are added, in order of checking.
std::span<const core::AttributeType> required_attributes(OperationMode mode);
// Fails with the first required attribute missing from `store`.
std::expected<void, AttributeSetValidationError> validate_attribute_set(OperationMode mode,
                                                                        const AttributeMap& store);
std::expected<void, AttributeSetValidationError> check_required_attributes_in_attribute_set(
    std::span<const core::AttributeType> required, const AttributeMap& store);

// The defaults of `mode`, in the order they are to be added. An RSA public key import derives
// its ModulusBits default from the template's Modulus.
std::expected<std::vector<core::Attribute>, EnsureDefaultAttributesError> get_default_attributes(
    OperationMode mode, const AttributeMap& store);
// The bit length of the template's Modulus (its byte length times 8).
std::expected<uint32_t, EnsureDefaultAttributesError>
read_length_of_modulus_attribute_in_added_attributes(const AttributeMap& store);

}  // namespace orvelant::session::key_management
