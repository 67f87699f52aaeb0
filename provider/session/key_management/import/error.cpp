// The conversions of an import's lower errors (the HSM's refusals, the request builders, the
// host encodings of the key material) into KeyImportError.
#include "orvelant/session/key_management/import/import_key.h"

namespace orvelant::session::key_management {

namespace {

using core::KeyImportError;
using A = core::CommonAttributeError;
using P = core::CommonProviderError;
using FK = zeph1::FirmwareError::Kind;
using O = FirmwareOutcome;

// Wraps a common attribute error that names a single attribute; the kinds that name none, such as
// IncompleteTemplate, are built directly instead.
KeyImportError attribute(A::Kind kind, core::ErrorAttribute named) { return KeyImportError(A(kind, {named})); }
KeyImportError invalid_value(core::ErrorAttribute named) { return attribute(A::Kind::InvalidAttributeValue, named); }
// Nests the cause inside a CommonProviderError of kind InternalError, whereas internal() below
// puts it straight under KeyImportError's own Internal kind. Callers see two different shapes, so
// the two helpers are not interchangeable.
KeyImportError provider_internal(core::Error inner) { return KeyImportError(P(P::Kind::InternalError, std::move(inner))); }
KeyImportError internal(core::Error inner) { return KeyImportError(KeyImportError::Kind::Internal, std::move(inner)); }

// The refusals of the HSM to an import or a public key request (every one logged first, by the
// caller).
constexpr FirmwareRow kImportFirmwareRows[] = {
    {FK::FunctionFailed, O::ProviderFunctionFailed, false},
    {FK::DeviceFailure, O::DeviceError, false},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, false},
    {FK::KeySize, O::InvalidAttributeValue, false},
    {FK::AttributeValueInvalid, O::InvalidAttributeValue, false},
    {FK::AttributeTypeInvalid, O::InvalidAttribute, false},
    {FK::AttributeReadOnly, O::AttributeReadOnly, false},
    {FK::TemplateInconsistent, O::InvalidTemplate, false},
};
// The refusals of the HSM to the encryption of the key data (nothing logged).
constexpr FirmwareRow kEncryptFirmwareRows[] = {
    {FK::FunctionFailed, O::ProviderFunctionFailed, false},
    {FK::DeviceFailure, O::DeviceError, false},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, false},
};

// A dynamic_cast of a null pointer yields null, so an error without an inner cause and one whose
// cause has another type look the same here. The callers test the result and fall through to an
// internal error in both cases.
const zeph1::FirmwareError* firmware_of(const core::OrvelantInnerError* inner) {
  return dynamic_cast<const zeph1::FirmwareError*>(inner);
}

// The request errors of the two import requests; `R` is the request error type.
template <typename R>
KeyImportError from_import_request_error(const R& e) {
  using K = typename R::Kind;
  const auto args = e.args();
  // The first argument is taken as the attribute at fault. An error without arguments still gets a
  // name, the unknown attribute, so the cases below can use it without checking.
  const core::Arg named = args.empty() ? core::Arg(core::ErrorAttribute::unknown()) : args[0];
  // The inner cause's text is preferred because it is the more specific one; without a cause the
  // error's own text is logged.
  const std::string reason = e.inner() != nullptr ? e.inner()->display() : e.display();
  switch (e.kind()) {
    case K::InvalidAttribute:
      ORV_ERROR(kImportErrorTarget, "{}", reason);
      return KeyImportError(A(A::Kind::InvalidAttribute, {named}));
    // An unsupported attribute reaches the caller as InvalidAttribute, just like the case above;
    // only the log line tells the two apart. An argument that has no text form is logged as
    // "Unknown".
    case K::UnsupportedAttribute:
      ORV_ERROR(kImportErrorTarget, "Attribute {} is not supported for import key operation",
                named.as_text().value_or(std::string_view("Unknown")));
      return KeyImportError(A(A::Kind::InvalidAttribute, {named}));
    case K::InvalidSubTemplate:
      ORV_ERROR(kImportErrorTarget, "{}", reason);
      return KeyImportError(A(A::Kind::InvalidSubTemplate, {named}));
    // A template without a key type is reported as incomplete, not as holding a bad value, so no
    // attribute is named.
    case K::KeyTypeNotSpecified:
      ORV_ERROR(kImportErrorTarget, "{}", e.display());
      return KeyImportError(A(A::Kind::IncompleteTemplate));
    case K::KeyTypeConversion:
      ORV_ERROR(kImportErrorTarget, "Invalid key type specified: {}", e.display());
      return invalid_value(core::ErrorAttribute::unknown());
    // Kinds not listed above go on to the optional InvalidKeyType check and, failing that, to the
    // internal error at the end.
    default:
      break;
  }
  // This block is compiled only when the request error type has an InvalidKeyType kind. For a type
  // without it the branch is discarded, which lets one template serve both import requests; naming
  // the kind in the switch above would not compile for such a type.
  if constexpr (requires { K::InvalidKeyType; }) {
    if (e.kind() == K::InvalidKeyType) {
      ORV_ERROR(kImportErrorTarget, "Invalid key type specified: {}", e.display());
      return invalid_value(core::ErrorAttribute::unknown());
    }
  }
  // Whatever is left was not caused by a recognised template fault, so it is kept whole as the
  // inner cause and no attribute is blamed.
  return internal(core::Error(e));
}

}  // namespace

// Logs the refusal and then maps it through the import table: a KeySize refusal, for instance,
// matches the row with outcome InvalidAttributeValue. Both response conversions for imports come
// through here, so they must not log the same refusal again.
KeyImportError from_firmware_error_to_key_import_error(const zeph1::FirmwareError& e) {
  ORV_ERROR(kImportErrorTarget, "{}", e.display());
  return from_firmware_error<KeyImportError>(kImportFirmwareRows, e);
}

// Uses the shorter encryption table and leaves the log alone, unlike the two response conversions
// that follow. A KeySize refusal, for example, has a row in the import table but none in this one.
KeyImportError from_process_encrypt_plaintext_key_response_error_to_symmetric_key_import_error(
    const zeph1::key_import::ProcessEncryptPlaintextKeyResponseError& e) {
  using K = zeph1::key_import::ProcessEncryptPlaintextKeyResponseError::Kind;
  if (e.kind() == K::FirmwareError) {
    // If the inner cause turns out not to be a firmware error, control leaves the block and the
    // whole response error is wrapped as internal.
    if (const auto* firmware = firmware_of(e.inner())) return from_firmware_error<KeyImportError>(kEncryptFirmwareRows, *firmware);
  }
  return internal(core::Error(e));
}

// A firmware refusal is unwrapped and goes through the logged import table; any other response
// error, such as one that carries no firmware cause, becomes internal.
KeyImportError from_import_encrypted_key_response_error_to_symmetric_key_import_error(
    const zeph1::key_import::ImportEncryptedKeyResponseError& e) {
  using K = zeph1::key_import::ImportEncryptedKeyResponseError::Kind;
  if (e.kind() == K::FirmwareError) {
    if (const auto* firmware = firmware_of(e.inner())) return from_firmware_error_to_key_import_error(*firmware);
  }
  return internal(core::Error(e));
}

KeyImportError from_import_public_key_response_error_to_key_import_error(
    const zeph1::key_import::ImportPublicKeyResponseError& e) {
  using K = zeph1::key_import::ImportPublicKeyResponseError::Kind;
  if (e.kind() == K::FirmwareError) {
    if (const auto* firmware = firmware_of(e.inner())) return from_firmware_error_to_key_import_error(*firmware);
  }
  return internal(core::Error(e));
}

KeyImportError from_import_encrypted_key_request_error_to_key_import_error(
    const zeph1::key_import::ImportEncryptedKeyRequestError& e) {
  return from_import_request_error(e);
}
KeyImportError from_import_public_key_request_error_to_key_import_error(
    const zeph1::key_import::ImportPublicKeyRequestError& e) {
  return from_import_request_error(e);
}

// Only a DER failure is put down to the caller's template; any other kind is a provider fault. The
// RSA and EC conversions below hand their nested encoding errors to this function, so a change
// here affects both kinds of private key.
KeyImportError from_private_key_info_encoding_error_to_key_import_error(const crypto::PrivateKeyInfoEncodingError& e) {
  if (e.kind() == crypto::PrivateKeyInfoEncodingError::Kind::DerEncoding) {
    ORV_ERROR(kImportErrorTarget, "{}", e.display());
    return KeyImportError(A(A::Kind::InvalidTemplate));
  }
  return provider_internal(core::Error(e));
}

KeyImportError from_rsa_private_key_info_encoding_error_to_key_import_error(
    const crypto::RsaPrivateKeyInfoEncodingError& e) {
  using K = crypto::RsaPrivateKeyInfoEncodingError::Kind;
  switch (e.kind()) {
    // The conversion error does not say which of the RSA numbers failed, so the unknown attribute
    // is named.
    case K::BigNumConversion:
      ORV_ERROR(kImportErrorTarget, "{}", e.display());
      return invalid_value(core::ErrorAttribute::unknown());
    case K::Encoding:
      // Unwrapping the nested error lets a DER failure surface as InvalidTemplate. With an inner
      // cause of another type, the break leads to the provider internal error.
      if (const auto* pkcs8 = dynamic_cast<const crypto::PrivateKeyInfoEncodingError*>(e.inner())) {
        return from_private_key_info_encoding_error_to_key_import_error(*pkcs8);
      }
      break;
    case K::RsaPrivateKeyCreation:
    case K::PKeyInitialization:
      break;
  }
  return provider_internal(core::Error(e));
}

// Picks the attribute to blame from the step that failed: the private number points to Value, the
// curve to EcParams. Kinds outside the three listed steps become provider internal errors.
KeyImportError from_ec_private_key_init_error_to_key_import_error(const crypto::EcPrivateKeyInitError& e) {
  using K = crypto::EcPrivateKeyInitError::Kind;
  switch (e.kind()) {
    case K::BigNumConversion:
      ORV_ERROR(kImportErrorTarget, "{}", e.display());
      return invalid_value(core::AttributeType::Value);
    case K::EcCurveToEcGroup:
      ORV_ERROR(kImportErrorTarget, "{}", e.display());
      return invalid_value(core::AttributeType::EcParams);
    // Here the curve and the number were each accepted but do not fit together, so neither is
    // named and the log mentions both.
    case K::PublicKeyPointCalculation:
      ORV_ERROR(kImportErrorTarget,
                "Incompatible values for EcParams and Value attribute provided. Key Import failed with: {}",
                e.display());
      return invalid_value(core::ErrorAttribute::unknown());
    default:
      return provider_internal(core::Error(e));
  }
}

// Only an Encoding error with a PKCS#8 cause is unwrapped; everything else keeps its own type
// under a provider internal error.
KeyImportError from_ec_private_key_encoding_error_to_key_import_error(const crypto::EcPrivateKeyEncodingError& e) {
  if (e.kind() == crypto::EcPrivateKeyEncodingError::Kind::Encoding) {
    if (const auto* pkcs8 = dynamic_cast<const crypto::PrivateKeyInfoEncodingError*>(e.inner())) {
      return from_private_key_info_encoding_error_to_key_import_error(*pkcs8);
    }
  }
  return provider_internal(core::Error(e));
}

// Blames EcPoint whatever the kind. The EC public key extraction handles InputNotDerEncoded itself
// before calling this, because there a point without DER wrapping is acceptable input.
KeyImportError from_der_encoded_ec_point_init_error_to_key_import_error(const crypto::DerEncodedEcPointInitError& e) {
  ORV_ERROR(kImportErrorTarget, "{}", e.display());
  return invalid_value(core::AttributeType::EcPoint);
}

KeyImportError from_der_encoded_ec_point_extraction_error_to_key_import_error(
    const crypto::DerEncodedEcPointExtractionError& e) {
  ORV_ERROR(kImportErrorTarget, "{}", e.display());
  return invalid_value(core::AttributeType::EcPoint);
}

KeyImportError from_uncompressed_ec_point_init_error_to_key_import_error(const crypto::UnCompressedEcPointInitError& e) {
  using K = crypto::UnCompressedEcPointInitError::Kind;
  // Failing to create a big number context says nothing about the template, so it is split off
  // before any attribute is blamed.
  if (e.kind() == K::BigNumContextCreation) return internal(core::Error(e));
  ORV_ERROR(kImportErrorTarget, "{}", e.display());
  // A curve that cannot be turned into a group is the fault of EcParams; the remaining kinds
  // concern the point. InputNotCompressed does not arrive from the EC public key extraction, which
  // treats it as a normal case.
  return invalid_value(e.kind() == K::EcCurveToEcGroup ? core::AttributeType::EcParams : core::AttributeType::EcPoint);
}

KeyImportError from_uncompressed_ec_point_conversion_error_to_key_import_error(
    const crypto::UnCompressedEcPointConversionError& e) {
  // As with the point's creation, a context failure is kept apart from bad input; the other kinds
  // are logged and blamed on EcPoint.
  if (e.kind() == crypto::UnCompressedEcPointConversionError::Kind::BigNumContextCreation) {
    return provider_internal(core::Error(e));
  }
  ORV_ERROR(kImportErrorTarget, "{}", e.display());
  return invalid_value(core::AttributeType::EcPoint);
}

}  // namespace orvelant::session::key_management
