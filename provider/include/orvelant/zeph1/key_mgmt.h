// The key-creating HSM commands: symmetric key generation (opcode 23), key-pair generation (25),
// the two steps of a plaintext key import (227 wraps the key under the HSM's import key, 226
// unwraps it into a new object), public key creation (15) and SP 800-108 derivation (69). Each
// takes the new key's attribute list and its wrap and unwrap sub-templates and returns the new
// handle(s) from the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "orvelant/core/objects.h"
#include "orvelant/core/sp800_108.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/key_template.h"
#include "orvelant/zeph1/marshal.h"
#include "orvelant/zeph1/unwrap.h"

namespace orvelant::zeph1 {

// Rows shared by the key-creating commands.
constexpr KindRow invalid_attribute_row() {
  // The first placeholder takes the attribute and {inner} the encoder's error, the same two values
  // and text as AttributesToBufferError::InvalidAttribute. That match lets template_error move the
  // arguments across unchanged; a changed placeholder here has to be changed there too.
  return core::wraps_error("InvalidAttribute", "Invalid attribute for Zeph1. Attribute: {}, Error: {inner}");
}
// There is no {inner} in this row: an unsupported attribute is refused without a wrapped error, so
// template_error builds this kind from the arguments alone and does not touch payload.inner().
constexpr KindRow unsupported_attribute_row() {
  return core::caller_row("UnsupportedAttribute", "Unsupported attribute for Zeph1. Attribute: {}");
}
// The placeholder takes the sub-template's name. The text and arguments equal those of
// SubTemplateToBufferError, so a failure keeps its wording when template_error turns it into a
// command's own error.
constexpr KindRow invalid_sub_template_row() {
  return core::wraps_error("InvalidSubTemplate", "Invalid sub template {} for Zeph1. Error: {inner}");
}
// The name is a parameter because the derivation family spells its kind TypeConversionToU32, while
// the others shown here use the default. The placeholder takes a description of the value that did
// not fit in 32 bits.
constexpr KindRow type_conversion_to_u32_row(std::string_view name = "TypeConversionTou32") {
  return core::caller_row(name, "UX000: Failed to convert {} to u32");
}
// A FirmwareError carried by a reply error: its own text, cause and retry flag, no source.
constexpr KindRow firmware_payload_row(std::string_view name) {
  // The text consists of the inner error alone, and the cause and retry flag come from it as well,
  // so an error built on this row needs an inner error to say anything.
  return {name, "{inner}", CauseRule::Inner, RetryRule::Inner};
}
// Only the prefix is added here. Cause and retry still follow the wrapped error, so a caller's
// retry decision is the same as if it had received the parsing error directly.
constexpr KindRow payload_parsing_row() {
  return {"ResponseProcessingFailed", "Payload parsing failed: {inner}", CauseRule::Inner, RetryRule::Inner};
}

// --- Symmetric key generation ---------------------------------------------------------------

namespace symmetric_key_generation {

// Errors of create_generate_symmetric_key_pkcs_request. The rows in kVariants stand in the order
// of the enumerators: KeySizeConversion has value 5 and its row is kVariants[5]. A new kind
// therefore goes at the same position in both lists, or messages, causes and retry flags would
// belong to the wrong kinds. The other families in this header keep the same rule.
struct CreateSymmetricKeyPkcsRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateSymmetricKeyPkcsRequestError";
  enum class Kind : uint8_t {
    FfiUnhandledRc,
    TypeConversionTou32,
    KeyTypeNotSpecified,
    KeyTypeConversion,
    KeySizeNotSpecified,
    KeySizeConversion,
    // Takes the refused key type as an argument, whereas KeyTypeNotSpecified and KeyTypeConversion
    // have fixed texts and take none.
    InvalidKeyType,
    // This kind and SubTemplateToBuffer show the wrapped error's own text, cause and retry flag.
    // InvalidAttribute, UnsupportedAttribute and InvalidSubTemplate instead spell out the
    // attribute or sub-template through their own rows.
    AttributesToBuffer,
    SubTemplateToBuffer,
    InvalidAttribute,
    UnsupportedAttribute,
    InvalidSubTemplate,
    // When this kind is passed to template_error as its internal argument, it receives a failed
    // access-attribute entry, because only list and sub-template failures have kinds of their own
    // there.
    Internal,
  };
  // Has to name the last enumerator. Here that is value 12 for 13 rows, so a kind appended after
  // Internal moves this constant too.
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      type_conversion_to_u32_row(),
      core::caller_row("KeyTypeNotSpecified", "Key type is not specified for create symmetric key operation."),
      core::caller_row("KeyTypeConversion", "Failed to convert key-type to u32."),
      core::caller_row("KeySizeNotSpecified", "Key size is not specified for create symmetric key operation."),
      core::caller_row("KeySizeConversion", "Failed to convert key size to u32."),
      core::caller_row("InvalidKeyType", "Invalid key type {} specified for create symmetric key operation."),
      {"AttributesToBuffer", "{inner}", CauseRule::Inner, RetryRule::Inner},
      {"SubTemplateToBuffer", "{inner}", CauseRule::Inner, RetryRule::Inner},
      invalid_attribute_row(),
      unsupported_attribute_row(),
      invalid_sub_template_row(),
      core::wraps_error("Internal", "Failed to create GenerateSymmetricKey request. Error: {inner}"),
  };
};
using CreateSymmetricKeyPkcsRequestError = ErrorFamily<CreateSymmetricKeyPkcsRequestErrorKinds>;

// The attributes must hold KeyType (Aes, Des3 or GenericSecret) and Size (bytes).
std::expected<HsmRequest, CreateSymmetricKeyPkcsRequestError> create_generate_symmetric_key_pkcs_request(
    uint32_t session_handle, core::AttributeTemplate attributes, SubTemplates sub_templates);
// Yields the handle of the new key, not its bytes. Failures come back as a plain FirmwareError,
// while the import replies below have families of their own that also tell a short payload from a
// refusal by the HSM.
std::expected<uint64_t, FirmwareError> process_generate_symmetric_key_response(HsmResponse response);

}  // namespace symmetric_key_generation

// --- Key pair generation ---------------------------------------------------------------------

namespace key_pair_generation {

inline constexpr size_t kKeyPairReplySize = 984;

// Unlike the symmetric and import families, this one has no kind for an unsupported attribute, so
// the mapping function below has to place that failure under one of these six. The FfiUnhandledRc
// row also comes from a different helper than in those families, so check its arguments before
// copying code that builds the error.
struct CreateGenerateKeyPairRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateGenerateKeyPairRequestError";
  enum class Kind : uint8_t {
    FfiUnhandledRc,
    Internal,
    InvalidAttribute,
    InvalidSubTemplate,
    TypeConversionTou32,
    UnsupportedKeyType,
  };
  static constexpr Kind kLast = Kind::UnsupportedKeyType;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_text_row(),
      core::wraps_error("Internal", "Failed to create GenerateKeyPair request. Error: {inner}"),
      invalid_attribute_row(),
      invalid_sub_template_row(),
      type_conversion_to_u32_row(),
      core::caller_row("UnsupportedKeyType", "Unsupported Key Type {}"),
  };
};
using CreateGenerateKeyPairRequestError = ErrorFamily<CreateGenerateKeyPairRequestErrorKinds>;

// Rsa: get_template_buffer; Ec: get_template_buffer_for_ec_key; other types: UnsupportedKeyType.
std::expected<SecureBytes, CreateGenerateKeyPairRequestError> get_template_buffer_for_key_type(
    core::KeyType key_type, core::AttributeTemplate attributes);
// The source error has two shapes: UnsupportedAttribute carries only the attribute,
// InvalidAttribute also an inner error. Code that reads the inner error has to look at the kind
// first. The argument is a const reference, so the caller's error stays intact.
CreateGenerateKeyPairRequestError map_attributes_to_buffer_error_to_create_generate_key_pair_request_error(
    const AttributesToBufferError& e);

// The public list and sub-templates come before the private ones, but the reply's pair holds the
// private handle first. Both lists have the same type, as have both handles, so the compiler does
// not catch a swap. The key type is a separate argument here, whereas symmetric generation reads
// it from the attribute list.
std::expected<HsmRequest, CreateGenerateKeyPairRequestError> create_generate_key_pair_request(
    uint32_t session_handle, core::KeyType key_type, core::AttributeTemplate public_attributes,
    SubTemplates public_sub_templates, core::AttributeTemplate private_attributes,
    SubTemplates private_sub_templates);
// (private key handle, public key handle).
std::expected<std::pair<uint64_t, uint64_t>, FirmwareError> process_generate_key_pair_response(
    HsmResponse response);

}  // namespace key_pair_generation

// --- Key import ------------------------------------------------------------------------------

namespace key_import {

// Names the HSM's import key, under which step 1 wraps and with which step 2 unwraps. Handle,
// mechanism and initial value have to be the same in both steps, or the unwrap cannot recover the
// key.
inline constexpr uint64_t kImportKeyHandle = 4;
// The mechanism expects PKCS#5 padding, which adds 1 to 8 bytes to reach a multiple of 8. A
// 20-byte key becomes 24 bytes, and a 32-byte key becomes 40, because input that already fills its
// blocks gains a whole extra one.
inline constexpr uint32_t kImportMechanism = unwrap::kMechAesKeyWrapPkcs5Pad;
// This is the default initial value of AES key wrap in RFC 3394. Unwrapping recovers it and
// compares it, which is how a wrong key or altered wrapped data is noticed. All eight bytes are
// equal, so byte order makes no difference.
inline constexpr uint64_t kImportInitialValue = 0xA6A6A6A6A6A6A6A6;

// A plaintext too long for a u32 counts as the caller's fault, but a ciphertext length that does
// not fit counts as the system's, since the caller did not supply that length. Internal may be
// retried whatever the inner error says, whereas the step 2 family takes the retry flag from the
// inner error.
struct EncryptPlaintextKeyForImportRequestErrorKinds {
  static constexpr std::string_view kTypeName = "EncryptPlaintextKeyForImportRequestError";
  enum class Kind : uint8_t { Padding, DataBufferTooLarge, CiphertextLengthConversion, Internal, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("Padding", "PKCS5 padding error: {inner}."),
      core::caller_row("DataBufferTooLarge", "Input data buffer length {} conversion to u32 failed."),
      core::system_row("CiphertextLengthConversion", "Ciphertext length {} conversion to u32 failed."),
      {"Internal", "Key encrypt request creation failed with {inner}.", CauseRule::System, RetryRule::Yes,
       core::SourceRule::Inner},
      ffi_unhandled_code_row(),
  };
};
using EncryptPlaintextKeyForImportRequestError = ErrorFamily<EncryptPlaintextKeyForImportRequestErrorKinds>;

// A short reply has two kinds: one for a payload without the response header, and one for a
// payload whose wrapped key part is missing. The second takes two values, the length received and
// then the minimum expected. Errors from the HSM or from parsing keep their own cause and retry
// flag.
struct ProcessEncryptPlaintextKeyResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessEncryptPlaintextKeyResponseError";
  enum class Kind : uint8_t {
    FirmwareError,
    PayloadMissingResponseHeader,
    PayloadMissingResponsePayload,
    ResponseProcessingFailed,
  };
  static constexpr Kind kLast = Kind::ResponseProcessingFailed;
  static constexpr KindRow kVariants[] = {
      firmware_payload_row("FirmwareError"),
      core::system_row("PayloadMissingResponseHeader",
                       "Payload is missing the encrypt response header. Payload length: {}"),
      core::system_row("PayloadMissingResponsePayload",
                       "Payload is missing the encrypt response payload. Payload length: {}, expected min: {}"),
      payload_parsing_row(),
  };
};
using ProcessEncryptPlaintextKeyResponseError = ErrorFamily<ProcessEncryptPlaintextKeyResponseErrorKinds>;

// The key type kinds reflect that the attribute list has to hold a KeyType. There are no key size
// kinds as in symmetric generation. Internal follows the inner error's retry flag, so a permanent
// failure is not reported as worth retrying.
struct ImportEncryptedKeyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ImportEncryptedKeyRequestError";
  enum class Kind : uint8_t {
    DataBufferTooLarge,
    Internal,
    FfiUnhandledRc,
    InvalidAttribute,
    TypeConversionTou32,
    KeyTypeNotSpecified,
    KeyTypeConversion,
    UnsupportedAttribute,
    InvalidSubTemplate,
  };
  static constexpr Kind kLast = Kind::InvalidSubTemplate;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Data buffer too large for key import request."),
      {"Internal", "Key import request creation failed with {inner}.", CauseRule::System, RetryRule::Inner,
       core::SourceRule::Inner},
      ffi_unhandled_code_row(),
      invalid_attribute_row(),
      type_conversion_to_u32_row(),
      core::caller_row("KeyTypeNotSpecified", "Key type is not specified for import operation."),
      core::caller_row("KeyTypeConversion", "Failed to convert key-type to u32."),
      unsupported_attribute_row(),
      invalid_sub_template_row(),
  };
};
using ImportEncryptedKeyRequestError = ErrorFamily<ImportEncryptedKeyRequestErrorKinds>;

// Step 2 returns a handle rather than wrapped bytes, so there is no kind for a missing response
// payload as in step 1.
struct ImportEncryptedKeyResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ImportEncryptedKeyResponseError";
  enum class Kind : uint8_t { FirmwareError, PayloadMissingResponseHeader, ResponseProcessingFailed };
  static constexpr Kind kLast = Kind::ResponseProcessingFailed;
  static constexpr KindRow kVariants[] = {
      firmware_payload_row("FirmwareError"),
      core::system_row("PayloadMissingResponseHeader",
                       "Payload is missing the encrypt response header. Payload length: {}"),
      payload_parsing_row(),
  };
};
using ImportEncryptedKeyResponseError = ErrorFamily<ImportEncryptedKeyResponseErrorKinds>;

// Step 1: the HSM wraps the plaintext (PKCS#5-padded here) under its import key.
struct EncryptPlaintextKeyForImportRequest {
  // The plaintext and its padded copy are wiped when this returns.
  static std::expected<HsmRequest, EncryptPlaintextKeyForImportRequestError> create_request(
      uint32_t session_handle, SecureBytes plaintext);
  // The wrapped key.
  static std::expected<SecureBytes, ProcessEncryptPlaintextKeyResponseError> process_response(
      HsmResponse response);
};

// Step 2: the HSM unwraps the wrapped key into a new object.
struct ImportEncryptedKey {
  // The wrapped key is what EncryptPlaintextKeyForImportRequest::process_response returned. A
  // plaintext key has the same SecureBytes type and would compile here, but the HSM could not
  // unwrap it, so step 1 has to come first.
  static std::expected<HsmRequest, ImportEncryptedKeyRequestError> create_request_for_symmetric_keys(
      uint32_t session_handle, SecureBytes wrapped_key, core::AttributeTemplate attributes,
      SubTemplates sub_templates);
  static std::expected<HsmRequest, ImportEncryptedKeyRequestError> create_request_for_ec_private_keys(
      uint32_t session_handle, SecureBytes wrapped_key, core::AttributeTemplate attributes,
      SubTemplates sub_templates);
  // For a private-key import the public exponent is encoded as a 4-byte big-endian number, so
  // 65537 becomes 00 01 00 01. RSA key-pair generation goes through get_template_buffer, which
  // writes the decimal digits instead, so the two encodings are not interchangeable.
  static std::expected<HsmRequest, ImportEncryptedKeyRequestError>
  create_request_for_rsa_private_key_with_crt_components(uint32_t session_handle, SecureBytes wrapped_key,
                                                         core::AttributeTemplate attributes,
                                                         SubTemplates sub_templates);
  // This is the key form that import_format 2 stands for, which goes out as 1 after halving. The
  // value 0 stays 0. Pass the unhalved value when calling the general builder below.
  static std::expected<HsmRequest, ImportEncryptedKeyRequestError>
  create_request_for_rsa_private_key_with_no_crt_components(uint32_t session_handle, SecureBytes wrapped_key,
                                                            core::AttributeTemplate attributes,
                                                            SubTemplates sub_templates);
  // `import_format` 0 or 2 (RSA without CRT values); the library sends it halved.
  static std::expected<HsmRequest, ImportEncryptedKeyRequestError> create_import_encrypted_key_request(
      uint32_t session_handle, SecureBytes wrapped_key, core::AttributeTemplate attributes,
      SubTemplates sub_templates, uint32_t import_format);
  // Returns the handle of the object created by the unwrap. The wrapped key has no further part in
  // using it.
  static std::expected<uint64_t, ImportEncryptedKeyResponseError> process_response(HsmResponse response);
};

// Public keys: created in one step from the key data (opcode 15).
struct ImportPublicKeyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ImportPublicKeyRequestError";
  // The order differs from ImportEncryptedKeyRequestErrorKinds, where UnsupportedAttribute follows
  // the key type kinds. template_error is given its kinds by name, so what counts is that this
  // list and kVariants agree with each other.
  enum class Kind : uint8_t {
    DataBufferTooLarge,
    Internal,
    FfiUnhandledRc,
    InvalidAttribute,
    UnsupportedAttribute,
    InvalidSubTemplate,
    TypeConversionTou32,
    KeyTypeNotSpecified,
    // For a KeyType other than Rsa or Ec. The text has no placeholder, unlike the kind of the same
    // name in symmetric key generation, which takes the type.
    InvalidKeyType,
    KeyTypeConversion,
  };
  static constexpr Kind kLast = Kind::KeyTypeConversion;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Data buffer too large for key import request."),
      {"Internal", "Public key import request creation failed with {inner}.", CauseRule::System,
       RetryRule::Inner, core::SourceRule::Inner},
      ffi_unhandled_code_row(),
      invalid_attribute_row(),
      unsupported_attribute_row(),
      invalid_sub_template_row(),
      type_conversion_to_u32_row(),
      core::caller_row("KeyTypeNotSpecified", "Key type is not specified for import operation."),
      core::caller_row("InvalidKeyType", "Invalid key type specified for public key import."),
      core::caller_row("KeyTypeConversion", "Failed to convert key-type to u32."),
  };
};
using ImportPublicKeyRequestError = ErrorFamily<ImportPublicKeyRequestErrorKinds>;

// The kinds have the same names as in ImportEncryptedKeyResponseErrorKinds, but the resulting
// family is a distinct type, so an error handler written for one import path does not accept the
// other's errors without a conversion.
struct ImportPublicKeyResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ImportPublicKeyResponseError";
  enum class Kind : uint8_t { FirmwareError, PayloadMissingResponseHeader, ResponseProcessingFailed };
  static constexpr Kind kLast = Kind::ResponseProcessingFailed;
  static constexpr KindRow kVariants[] = {
      firmware_payload_row("FirmwareError"),
      core::system_row("PayloadMissingResponseHeader", "Payload is missing the response header. Payload length: {}"),
      payload_parsing_row(),
  };
};
using ImportPublicKeyResponseError = ErrorFamily<ImportPublicKeyResponseErrorKinds>;

// A public key is not secret, so it skips the wrap step and travels as a plain vector instead of a
// wiping buffer. One request and one reply create the object.
struct ImportPublicKey {
  // KeyType must be Rsa or Ec.
  static std::expected<HsmRequest, ImportPublicKeyRequestError> create_request(
      uint32_t session_handle, std::vector<uint8_t> key_data, core::AttributeTemplate attributes,
      SubTemplates sub_templates);
  static std::expected<uint64_t, ImportPublicKeyResponseError> process_response(HsmResponse response);
};

}  // namespace key_import

// --- SP 800-108 key derivation --------------------------------------------------------------

namespace derive {

// Three kinds wrap or report a failed build but differ in blame. DeriveSymKeyArgsCreation is the
// caller's fault and not worth a retry, Internal is the system's and retryable, and
// InvalidSp800_108Data blames the caller while still reporting the error code. Choosing the wrong
// one changes what callers do next, not just the message.
struct CreateZeph1Sp800_108KeyDerivationRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateZeph1Sp800_108KeyDerivationRequestError";
  enum class Kind : uint8_t {
    TypeConversionToU32,
    DeriveSymKeyArgsCreation,
    InvalidAttribute,
    UnsupportedAttribute,
    InvalidSubTemplate,
    Internal,
    FfiUnhandledRc,
    InvalidSp800_108Data,
  };
  static constexpr Kind kLast = Kind::InvalidSp800_108Data;
  static constexpr KindRow kVariants[] = {
      type_conversion_to_u32_row("TypeConversionToU32"),
      {"DeriveSymKeyArgsCreation", "Failed to create derive symmetric key args. Error: {inner}", CauseRule::Caller,
       RetryRule::No, core::SourceRule::Inner},
      invalid_attribute_row(),
      unsupported_attribute_row(),
      invalid_sub_template_row(),
      {"Internal", "SP800-108 key derivation request creation failed with {inner}.", CauseRule::System,
       RetryRule::Yes, core::SourceRule::Inner},
      core::system_row("FfiUnhandledRc",
                       "Unhandled return code received when creating SP800-108 key derivation request. Error: {:X8}."),
      core::caller_row("InvalidSp800_108Data",
                       "The provided SP800-108 PRF data provided is invalid with error code: {}"),
  };
};
using CreateZeph1Sp800_108KeyDerivationRequestError = ErrorFamily<CreateZeph1Sp800_108KeyDerivationRequestErrorKinds>;

// The base key is named by its handle and the derived key is returned as a handle, so neither
// key's bytes pass through these two calls. The attributes and sub-templates describe the derived
// key, not the base key.
struct Zeph1Sp800_108KeyDerivation {
  static std::expected<HsmRequest, CreateZeph1Sp800_108KeyDerivationRequestError> create_request(
      uint32_t session_handle, uint64_t base_key_handle, core::Sp800_108KdfType prf,
      core::Sp800_108DataType data, core::AttributeTemplate attributes, SubTemplates sub_templates);
  static std::expected<uint64_t, FirmwareError> process_response(HsmResponse response);
};

// --- EC point multiplication (the ECDH primitive) ------------------------------------------------

// The HSM's curve code of a curve: prime192v1 0, secp224r1 1, prime256v1 2, secp384r1 3,
// secp521r1 4, secp256k1 34.
uint32_t hsm_curve_code(crypto::CurveId curve);

// FfiUnhandledRc covers both a code returned by the library and the length check made before the
// request is built. An oversized coordinate thus reads like a library refusal, with code 40000206
// in the message, and the kind alone does not tell the two apart.
struct CreateEcPointMultiplicationRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateEcPointMultiplicationRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::system_row("FfiUnhandledRc",
                       "Unhandled return code received when creating ec point multiplication request. Error: {:X8}."),
      {"Internal", "Ec point multiplication request creation failed with {inner}.", CauseRule::System,
       RetryRule::Yes, core::SourceRule::Inner},
  };
};
using CreateEcPointMultiplicationRequestError = ErrorFamily<CreateEcPointMultiplicationRequestErrorKinds>;

// The PayloadProcessing text is just its argument, so whoever builds the error has to supply a
// complete message.
struct ProcessEcPointMultiplicationResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessEcPointMultiplicationResponseError";
  enum class Kind : uint8_t { Firmware, PayloadProcessing };
  static constexpr Kind kLast = Kind::PayloadProcessing;
  static constexpr KindRow kVariants[] = {
      firmware_payload_row("Firmware"),
      core::system_row("PayloadProcessing", "{}"),
  };
};
using ProcessEcPointMultiplicationResponseError = ErrorFamily<ProcessEcPointMultiplicationResponseErrorKinds>;

// Asks the HSM to multiply `point` by the scalar of the private EC key `key_handle`. The prime and
// the coordinates are big-endian; each is sent in the curve's prime length (shorter values are
// left-padded with zeros). A value that does not fit that length is refused as the library
// refuses bad arguments (FfiUnhandledRc with 0x40000206), before anything is built.
std::expected<HsmRequest, CreateEcPointMultiplicationRequestError> create_ec_point_multiplication_request(
    uint32_t session_handle, uint64_t key_handle, crypto::EcKeyCurve curve, std::vector<uint8_t> prime,
    core::EcPoint point);

// The product point. Its x coordinate is an ECDH shared secret, so both halves stay in wiping
// buffers. Each half has the length the HSM sent (the curve's prime length padded to a multiple of
// 8); the caller trims it.
struct EcPointProduct {
  // For secp521r1 the prime length is 66 bytes, so each half arrives as 72 and the payload is 144
  // bytes; the caller has 6 bytes to trim. For prime256v1, 32 is already a multiple of 8 and
  // nothing is trimmed. Using the untrimmed value as the shared secret would give a different
  // result from the peer's.
  SecureBytes x;
  // Not the shared secret itself, but the curve equation leaves at most three possible x values
  // for a given y, so it needs the same wiping as x.
  SecureBytes y;
};
// The whole payload is x then y, each half of it.
std::expected<EcPointProduct, ProcessEcPointMultiplicationResponseError> process_ec_point_multiplication_response(
    HsmResponse response);

}  // namespace derive

}  // namespace orvelant::zeph1
