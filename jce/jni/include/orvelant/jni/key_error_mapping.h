// How the errors of key management become Java exceptions: adding attributes to builders,
// generating, importing, reading attributes, searching, deriving and persisting keys and reading
// public key information. The rule of error_mapping.h holds; the rows below are the kinds that do
// not follow it (a kind that wraps a common error and must nevertheless be an unexpected error has
// a row of its own).
#pragma once

#include <optional>
#include <string>

#include "orvelant/core/key_management.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/jni/error_mapping.h"
#include "orvelant/session/attributes.h"

namespace orvelant::jni::mapping {

// ---- adding attributes ----

using AK = core::AddAttributeError::Kind;
// The import, unwrap, search and derivation builders.
inline constexpr MappingRow<core::AddAttributeError> kAddAttributeKeyManagement[] = {
    {AK::AttributeReadOnly, {}, Cause::AttributeException_ATTRIBUTE_READ_ONLY},
    {AK::UnsupportedAttribute, {}, Cause::AttributeException_UNSUPPORTED_ATTRIBUTE},
    {AK::DuplicateAttribute, {}, Cause::AttributeException_DUPLICATE_ATTRIBUTE},
    {AK::InvalidAttributeValue, {}, Cause::AttributeException_INVALID_ATTRIBUTE_VALUE},
    {AK::Internal, {}, Cause::InternalException_INTERNAL_ERROR},
};
// The generation builders and the attribute reads.
inline constexpr MappingRow<core::AddAttributeError> kAddAttributeGeneration[] = {
    {AK::AttributeReadOnly, {}, Cause::AddAttributeException_ATTRIBUTE_READ_ONLY},
    {AK::UnsupportedAttribute, {}, Cause::AddAttributeException_UNSUPPORTED_ATTRIBUTE},
    {AK::DuplicateAttribute, {}, Cause::AddAttributeException_DUPLICATE_ATTRIBUTE},
    {AK::InvalidAttributeValue, {}, Cause::AddAttributeException_INVALID_ATTRIBUTE_VALUE},
    {AK::Internal, {}, Cause::InternalException_UNEXPECTED_ERROR},
};

// ---- generation ----

using GK = core::GenerateKeyError::Kind;
inline constexpr MappingRow<core::GenerateKeyError> kGenerateKey[] = {
    {GK::Provider, {}, Cause::InternalException_UNEXPECTED_ERROR},
    {GK::Session, {}, Cause::InternalException_UNEXPECTED_ERROR},
};
using GPK = core::GenerateKeyPairError::Kind;
inline constexpr MappingRow<core::GenerateKeyPairError> kGenerateKeyPair[] = {
    {GPK::Provider, {}, Cause::InternalException_UNEXPECTED_ERROR},
    {GPK::Session, {}, Cause::InternalException_UNEXPECTED_ERROR},
};

// ---- import: every kind by the rule (the wrapped common errors, the others unexpected) ----
inline constexpr std::span<const MappingRow<core::KeyImportError>> kKeyImport{};

// ---- attribute reads ----

using CGK = core::CreateGetAttributesBuilderError::Kind;
inline constexpr MappingRow<core::CreateGetAttributesBuilderError> kCreateGetAttributesBuilder[] = {
    {CGK::InvalidObject, {}, Cause::KeyUsageException_UNSUPPORTED_KEY_TYPE},
    {CGK::UnsupportedObject, {}, Cause::KeyUsageException_UNSUPPORTED_KEY_TYPE},
};

using GOK = core::GetObjectAttributesError::Kind;
inline constexpr MappingRow<core::GetObjectAttributesError> kGetObjectAttributes[] = {
    {GOK::InvalidObject, {}, Cause::KeyUsageException_KEY_NOT_FOUND},
    {GOK::UserNotLoggedIn, {}, Cause::AuthenticationException_UNAUTHENTICATED},
    {GOK::Disconnected, {}, Cause::ProviderException_DISCONNECTED},
    // A lost device inside the read is an unexpected error, not a lost provider connection.
    {GOK::Device, {}, Cause::InternalException_UNEXPECTED_ERROR},
    {GOK::Session, {}, Cause::InternalException_UNEXPECTED_ERROR},
    {GOK::Provider, {}, Cause::InternalException_UNEXPECTED_ERROR},
};

// One refused attribute of a fetch: its detail is "Error getting attribute Discriminant(<n>).
// Error: <per-attribute error>".
ThrowJavaException to_java_exception(const core::GetAttributeErrorResponse& response);
std::string attribute_response_text(const core::GetAttributeErrorResponse& response);

// The fixed read of the key information.
ThrowJavaException to_java_exception(const session::GetAttributesError& e);

// ---- search ----

using FBK = core::FindObjectsBuilderError::Kind;
inline constexpr MappingRow<core::FindObjectsBuilderError> kFindObjectsBuilder[] = {
    {FBK::Internal, {}, Cause::InternalException_INTERNAL_ERROR},
};

// A lost provider connection shows the device's text, not its own.
std::string device_disconnected_detail(const core::TableError& e);
using FK = core::FindObjectsError::Kind;
inline constexpr MappingRow<core::FindObjectsError> kFindObjects[] = {
    {FK::InvalidAttribute, {}, Cause::AttributeException_INVALID_ATTRIBUTE},
    {FK::UnsupportedAttribute, {}, Cause::AttributeException_UNSUPPORTED_ATTRIBUTE},
    {FK::DuplicateAttribute, {}, Cause::AttributeException_DUPLICATE_ATTRIBUTE},
    {FK::InvalidAttributeValue, {}, Cause::AttributeException_INVALID_ATTRIBUTE_VALUE},
    {FK::InconsistentTemplate, {}, Cause::AttributeException_INCONSISTENT_TEMPLATE},
    {FK::IncompleteTemplate, {}, Cause::AttributeException_INCOMPLETE_ATTRIBUTE_MAP},
    {FK::Disconnected, {}, Cause::ProviderException_DISCONNECTED, device_disconnected_detail},
    {FK::InternalError, {}, Cause::InternalException_INTERNAL_ERROR},
    {FK::CredentialExpired, {}, Cause::AuthenticationException_AUTHENTICATION_EXPIRED},
    {FK::InvalidSession, {}, Cause::InternalException_INTERNAL_ERROR},
    {FK::TooManyKeysFound, {}, Cause::InternalException_INTERNAL_ERROR},
    {FK::UserNotLoggedIn, {}, Cause::AuthenticationException_UNAUTHENTICATED},
    {FK::KeyReferenceParse, {}, Cause::InternalException_INTERNAL_ERROR},
    {FK::Other, {}, Cause::InternalException_INTERNAL_ERROR},
};

// ---- derivation ----

inline constexpr std::span<const MappingRow<core::EcdhDeriveKeyBuilderError>> kEcdhDeriveKeyBuilder{};
using EDK = core::EcdhDeriveKeyError::Kind;
inline constexpr MappingRow<core::EcdhDeriveKeyError> kEcdhDeriveKey[] = {
    {EDK::EcPointDerDecoding, {}, Cause::KeyUsageException_KEY_TYPE_INCONSISTENT},
};
using EMK = core::EcPointMultiplicationError::Kind;
inline constexpr MappingRow<core::EcPointMultiplicationError> kEcPointMultiplication[] = {
    {EMK::EcPointDerDecoding, {}, Cause::KeyUsageException_KEY_TYPE_INCONSISTENT},
};
// The builder and data errors and the derivation's Internal and InvalidSp800_108Data kinds are
// unexpected errors with their texts, by the rule.
inline constexpr std::span<const MappingRow<core::Sp800_108DeriveKeyBuilderError>> kSp800_108DeriveKeyBuilder{};
inline constexpr std::span<const MappingRow<core::Sp800_108DataError>> kSp800_108Data{};
inline constexpr std::span<const MappingRow<core::Sp800_108DeriveKeyError>> kSp800_108DeriveKey{};

// ---- persistence ----

using PKK = core::PersistKeyError::Kind;
inline constexpr MappingRow<core::PersistKeyError> kPersistKey[] = {
    {PKK::KeyUsage, "KeyFunctionNotPermitted", Cause::KeyUsageException_KEY_FUNCTION_NOT_PERMITTED},
    {PKK::KeyUsage, "KeyHandleInvalid", Cause::KeyUsageException_KEY_NOT_FOUND},
    {PKK::KeyUsage, {}, Cause::InternalException_UNEXPECTED_ERROR},
    {PKK::Provider, {}, Cause::InternalException_UNEXPECTED_ERROR},
    {PKK::Session, {}, Cause::InternalException_UNEXPECTED_ERROR},
};
inline constexpr std::string_view kPersistKeyTarget = "orvelant_jce::jni_lib::session::key_mgmt::persist_key";
// No exception for a key that is already persistent (one debug record): the persist succeeds.
std::optional<ThrowJavaException> map_persist_key_error_to_result(core::PersistKeyError e);

}  // namespace orvelant::jni::mapping
