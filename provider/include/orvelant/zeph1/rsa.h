// RSA with a key held in the HSM: PKCS#1 v1.5 encryption, decryption, signature and verification
// with their four key probes and the PKCS#1 v1.5 key unwrap; OAEP encryption, decryption and key
// unwrap; and the four raw (unpadded) operations. One request carries one whole operation. The
// DigestInfo, PSS encoding and comparisons of recovered blocks are the callers'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orvelant/core/objects.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/key_template.h"
#include "orvelant/zeph1/marshal.h"
#include "orvelant/zeph1/unwrap.h"

namespace orvelant::zeph1::rsa {

// 65,535 is the largest length a uint16_t can carry. Spans here count in size_t, so a length has
// to be compared with this limit before it is narrowed: 65,536 would otherwise wrap to 0.
inline constexpr size_t kMaxData = 65535;

// Rows shared by the RSA errors.
// A bridge error held without forwarding: always a retryable system error.
constexpr KindRow fixed_internal_row(std::string_view text) {
  // The row name is fixed, so each family using this helper pairs it with its own Internal
  // enumerator. Cause and retry flag are constants here, whereas core::wraps_error rows pass on
  // those of the wrapped error. Swapping one helper for the other therefore changes what callers
  // see as retryable.
  return {"Internal", text, CauseRule::System, RetryRule::Yes, core::SourceRule::Inner};
}
// A payload read error (ReadValueFromArrayError): its own text, cause and retry flag.
constexpr KindRow payload_processing_row() { return core::wraps_error("PayloadProcessing"); }

// ---- PKCS#1 v1.5 ----------------------------------------------------------------------------

namespace rsa_pkcs {

// Defines an error family for one request builder. The rows stand in enumerator order (First 0,
// Internal 1, FfiUnhandledRc 2) and kLast names the final one, so a new kind needs its row at the
// same position and kLast moved if it goes last. Op must be a string literal, because the message
// is made by joining adjacent literals: "encrypt" gives "Rsa Pkcs encrypt request creation failed
// with {inner}.".
#define ORV_RSA_REQUEST_ERROR(Name, First, FirstRow, Op)                                                \
  struct Name##Kinds {                                                                            \
    static constexpr std::string_view kTypeName = #Name;                                          \
    enum class Kind : uint8_t { First, Internal, FfiUnhandledRc };                                \
    static constexpr Kind kLast = Kind::FfiUnhandledRc;                                           \
    static constexpr KindRow kVariants[] = {                                                      \
        FirstRow, fixed_internal_row("Rsa Pkcs " Op " request creation failed with {inner}."),  \
        ffi_unhandled_code_row()};                                                                \
  };                                                                                              \
  using Name = ErrorFamily<Name##Kinds>

// The first kind is written twice, once as the enumerator and once as the row's text name. The
// macro does not derive one from the other, so rename both together.
ORV_RSA_REQUEST_ERROR(CreateRsaPkcsEncryptRequestError, DataBufferTooLarge,
                      core::caller_row("DataBufferTooLarge", "Data buffer too large for Rsa Pkcs encrypt request."),
                      "encrypt");
// Same shape as the encrypt family but a distinct type, so a decrypt failure cannot be returned
// where an encrypt error is expected.
ORV_RSA_REQUEST_ERROR(CreateRsaPkcsDecryptRequestError, DataBufferTooLarge,
                      core::caller_row("DataBufferTooLarge", "Data buffer too large for Rsa Pkcs decrypt request."),
                      "decrypt");
// The limit concerns the encoded block handed in for signing, not the message that was hashed to
// make it.
ORV_RSA_REQUEST_ERROR(CreatePrivateKeyRsaPkcsSignRequestError, DataBufferTooLarge,
                      core::caller_row("DataBufferTooLarge", "Data buffer too large for Rsa Pkcs sign request."),
                      "sign");
// Verification has a length range instead of a mere upper limit, hence the different first kind.
// Its text has a {} placeholder for the rejected length, which the DataBufferTooLarge texts lack.
ORV_RSA_REQUEST_ERROR(CreatePublicKeyRsaPkcsVerifyRequestError, InvalidDataLength,
                      core::caller_row("InvalidDataLength",
                                       "Data buffer length {} not supported for Rsa Pkcs verify operation."),
                      "verify");

// A probe request takes two handles and no data, so there is no caller-fault kind for a buffer
// length. The order is the reverse of the request macro's: FfiUnhandledRc is 0 and Internal is 1
// here, so numeric kinds must not be compared across the two sets of families.
#define ORV_RSA_INIT_REQUEST_ERROR(Name, Op)                                                        \
  struct Name##Kinds {                                                                            \
    static constexpr std::string_view kTypeName = #Name;                                          \
    enum class Kind : uint8_t { FfiUnhandledRc, Internal };                                       \
    static constexpr Kind kLast = Kind::Internal;                                                 \
    static constexpr KindRow kVariants[] = {                                                      \
        ffi_unhandled_code_row(),                                                                 \
        fixed_internal_row("Rsa Pkcs " Op " init request creation failed with {inner}.")};       \
  };                                                                                              \
  using Name = ErrorFamily<Name##Kinds>

// With Op "encrypt" the Internal text becomes "Rsa Pkcs encrypt init request creation failed with
// {inner}."; the word "init" is what tells it from the failure of the real request.
ORV_RSA_INIT_REQUEST_ERROR(CreateRsaPkcsEncryptInitRequestError, "encrypt");
ORV_RSA_INIT_REQUEST_ERROR(CreateRsaPkcsDecryptInitRequestError, "decrypt");
ORV_RSA_INIT_REQUEST_ERROR(CreatePrivateKeyRsaPkcsSignInitRequestError, "sign");
ORV_RSA_INIT_REQUEST_ERROR(CreatePublicKeyRsaPkcsVerifyInitRequestError, "verify");

// Error family for reading a probe's answer. A probe is expected to be refused with InvalidLength,
// so a success code is itself the first error kind. That kind's row name comes from the enumerator
// through #Unexpected, so the two cannot drift apart. The third enumerator is Firmware in every
// expansion, while FirmwareName sets only the name in its row.
#define ORV_RSA_INIT_RESPONSE_ERROR(Name, Unexpected, Text, FirmwareName)                           \
  struct Name##Kinds {                                                                            \
    static constexpr std::string_view kTypeName = #Name;                                          \
    enum class Kind : uint8_t { Unexpected, PayloadProcessing, Firmware };                        \
    static constexpr Kind kLast = Kind::Firmware;                                                 \
    static constexpr KindRow kVariants[] = {core::system_row(#Unexpected, Text),                  \
                                            payload_processing_row(),                             \
                                            firmware_error_row(FirmwareName)};                    \
  };                                                                                              \
  using Name = ErrorFamily<Name##Kinds>

// The encrypt and decrypt probes name the firmware row "Firmware", matching the enumerator.
ORV_RSA_INIT_RESPONSE_ERROR(ProcessRsaPkcsEncryptInitResponseError, UnexpectedEncryptionSuccess,
                            "Unexpected success code received for encryption.", "Firmware");
ORV_RSA_INIT_RESPONSE_ERROR(ProcessRsaPkcsDecryptInitResponseError, UnexpectedDecryptSuccess,
                            "Unexpected success code received for decrypt.", "Firmware");
// The sign and verify probes name the same row "FirmwareError", although the enumerator is still
// Kind::Firmware. Code that matches on the text name has to accept both spellings.
ORV_RSA_INIT_RESPONSE_ERROR(ProcessPrivateKeyRsaPkcsSignInitResponseError, UnexpectedSignSuccess,
                            "Unexpected success code received for sign.", "FirmwareError");
ORV_RSA_INIT_RESPONSE_ERROR(ProcessPublicKeyRsaPkcsVerifyInitResponseError, UnexpectedVerifySuccess,
                            "Unexpected success code received for verify.", "FirmwareError");

// Error family for the reply to a real operation: either the firmware reported a failure, or the
// payload could not be read. Preprocessor macros ignore namespaces, which lets rsa_pkcs_oaep use
// this one as well; the helper names in the body are found in the enclosing namespaces.
#define ORV_RSA_RESPONSE_ERROR(Name)                                                               \
  struct Name##Kinds {                                                                            \
    static constexpr std::string_view kTypeName = #Name;                                          \
    enum class Kind : uint8_t { FirmwareError, PayloadProcessing };                               \
    static constexpr Kind kLast = Kind::PayloadProcessing;                                        \
    static constexpr KindRow kVariants[] = {firmware_error_row("FirmwareError"),                  \
                                            payload_processing_row()};                            \
  };                                                                                              \
  using Name = ErrorFamily<Name##Kinds>

// Each expansion creates a separate type with its own kTypeName taken from #Name, even though the
// four families have identical kinds and rows.
ORV_RSA_RESPONSE_ERROR(ProcessRsaPkcsEncryptResponseError);
ORV_RSA_RESPONSE_ERROR(ProcessRsaPkcsDecryptResponseError);
ORV_RSA_RESPONSE_ERROR(ProcessPrivateKeyRsaPkcsSignResponseError);
ORV_RSA_RESPONSE_ERROR(ProcessPublicKeyRsaPkcsVerifyResponseError);

// Public-key encryption of an encryption block (mode 1); `output_length` is the modulus length.
struct RsaPkcsEncrypt {
  // The modulus length has to be passed in because the data does not reveal it: 32 bytes encrypted
  // under a 2048-bit key give 256 bytes of ciphertext. The span does not own its bytes, so they
  // must stay alive for the whole call.
  static std::expected<HsmRequest, CreateRsaPkcsEncryptRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data, size_t output_length);
  // Takes the response by value. A firmware refusal and an unreadable payload come back as
  // different kinds, so test the expected before using the buffer.
  static std::expected<ByteBuf, ProcessRsaPkcsEncryptResponseError> process_response(HsmResponse response);
};
// Private-key (CRT) decryption.
struct RsaPkcsDecrypt {
  // PKCS#1 v1.5 padding uses at least 11 bytes, so a 256-byte ciphertext yields at most 256 - 11 =
  // 245 bytes of plaintext. The recovered data is thus shorter than the ciphertext.
  static std::expected<HsmRequest, CreateRsaPkcsDecryptRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> ciphertext, size_t output_length);
  static std::expected<ByteBuf, ProcessRsaPkcsDecryptResponseError> process_response(HsmResponse response);
};
// Private-key (CRT) signature of an already encoded block (mode 0).
struct PrivateKeyRsaPkcsSign {
  // The block is signed as given and no hash algorithm is passed, so the caller must have put the
  // DigestInfo in front of the digest. For SHA-256 that is 19 + 32 = 51 bytes; passing the bare
  // 32-byte digest would give a signature that standard verifiers reject.
  static std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignRequestError> create_sign_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data, size_t output_length);
  static std::expected<ByteBuf, ProcessPrivateKeyRsaPkcsSignResponseError> process_response(HsmResponse response);
};
// Public-key opening of a signature of 129 to 512 bytes: the reply is the recovered block.
struct PublicKeyRsaPkcsVerify {
  // A PKCS#1 signature is as long as the modulus, so 129 excludes the 128-byte signatures of
  // 1024-bit keys, while the 256 bytes of a 2048-bit key fall inside the range.
  static constexpr size_t kMinSignature = 129;
  // 512 bytes is the signature length of a 4096-bit key. Both ends of the range are inclusive.
  static constexpr size_t kMaxSignature = 512;
  // Unlike the encrypt, decrypt and sign builders, this one takes no output length. It also takes
  // no digest, since nothing is compared on the HSM side of this call.
  static std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> signature);
  // A returned buffer is not a verdict on the signature. It holds what the public-key operation
  // recovered, and the signature is good only if the caller finds it equal to the expected encoded
  // block.
  static std::expected<ByteBuf, ProcessPublicKeyRsaPkcsVerifyResponseError> process_response(HsmResponse response);
};

// The probes: answered InvalidLength with the modulus length (big-endian u16) for a usable key.
struct RsaPkcsEncryptInit {
  // Run the probe before the real operation to learn whether the key is usable and how large its
  // modulus is; the length can then serve as the output_length of RsaPkcsEncrypt::create_request.
  static std::expected<HsmRequest, CreateRsaPkcsEncryptInitRequestError> create_encrypt_init_request(
      uint32_t session_handle, uint64_t key_handle);
  // Turns the expected refusal into a value: InvalidLength with payload bytes 01 00 gives 0x0100 =
  // 256, the modulus length in bytes of a 2048-bit key. A success code is reported as
  // UnexpectedEncryptionSuccess.
  static std::expected<uint16_t, ProcessRsaPkcsEncryptInitResponseError> process_encrypt_init_response(
      HsmResponse response);
};
// Probe for the private-key decryption. It has its own request and response error types, so a
// failure shows which operation was being prepared.
struct RsaPkcsDecryptInit {
  static std::expected<HsmRequest, CreateRsaPkcsDecryptInitRequestError> create_decrypt_init_request(
      uint32_t session_handle, uint64_t key_handle);
  static std::expected<uint16_t, ProcessRsaPkcsDecryptInitResponseError> process_response(HsmResponse response);
};
// Probe for the signing key. The length it returns is in bytes and is also the length of the
// signature to come, which lets a caller size the output before signing.
struct PrivateKeyRsaPkcsSignInit {
  static std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignInitRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle);
  static std::expected<uint16_t, ProcessPrivateKeyRsaPkcsSignInitResponseError> process_response(
      HsmResponse response);
};
// Probe for the verification key. A modulus length outside kMinSignature to kMaxSignature, such as
// 128, tells the caller in advance that PublicKeyRsaPkcsVerify does not cover signatures of that
// key.
struct PublicKeyRsaPkcsVerifyInit {
  static std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyInitRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle);
  static std::expected<uint16_t, ProcessPublicKeyRsaPkcsVerifyInitResponseError> process_response(
      HsmResponse response);
};

// The PKCS#1 v1.5 key unwrap (mechanism 1, no hash, no IV).
struct RsaPkcsUnwrapKey {
  // The wrapped key, attributes and sub-templates are taken by value, so a caller that no longer
  // needs them can move them in. Errors use the general unwrap type and not an RSA family, which
  // lets the PKCS#1 and OAEP variants share their error handling.
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
      core::AttributeTemplate attributes, SubTemplates sub_templates);
  // The result is a uint64_t, the type key handles have in this header, and not key bytes. The
  // method is static and depends on the reply alone, so the OAEP unwrap can use it too.
  static std::expected<uint64_t, FirmwareError> process_response(HsmResponse response);
};

}  // namespace rsa_pkcs

// ---- OAEP -----------------------------------------------------------------------------------

namespace rsa_pkcs_oaep {

// FfiError forwards the cause and retry flag of the error it wraps, unlike the fixed Internal rows
// of the PKCS#1 families. The length kind covers plaintext that does not fit a u16: 65,535
// converts, 65,536 does not.
struct RsaPkcsOaepEncryptionRequestErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsOaepEncryptionRequestError";
  enum class Kind : uint8_t { FfiError, InvalidPlainTextLength };
  static constexpr Kind kLast = Kind::InvalidPlainTextLength;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("FfiError", "Failed to create Vqx2 request packet. {inner}"),
      core::caller_row("InvalidPlainTextLength", "Failed to convert plaintext length {} into u16"),
  };
};
using RsaPkcsOaepEncryptionRequestError = ErrorFamily<RsaPkcsOaepEncryptionRequestErrorKinds>;

// Both rows produce the same text, "Unexpected result from HSM, {inner}", so only the kind tells a
// firmware status from an internal failure. Branch on the kind, not on the message.
struct RsaPkcsOaepEncryptionResultErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsOaepEncryptionResultError";
  enum class Kind : uint8_t { Firmware, InternalError };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      firmware_error_row("Firmware", "Unexpected result from HSM, {inner}"),
      core::wraps_error("InternalError", "Unexpected result from HSM, {inner}"),
  };
};
using RsaPkcsOaepEncryptionResultError = ErrorFamily<RsaPkcsOaepEncryptionResultErrorKinds>;

// The caller's error comes first here (TypeConversion 0, FfiError 1), the opposite of the
// encryption request family, where FfiError is 0. Its text has no placeholder, so the offending
// length is not reported.
struct RsaPkcsOaepDecryptionRequestErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsOaepDecryptionRequestError";
  enum class Kind : uint8_t { TypeConversion, FfiError };
  static constexpr Kind kLast = Kind::FfiError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("TypeConversion", "Failed to convert data type into another type"),
      core::wraps_error("FfiError", "Failed to create Vqx2 request packet. {inner}"),
  };
};
using RsaPkcsOaepDecryptionRequestError = ErrorFamily<RsaPkcsOaepDecryptionRequestErrorKinds>;

// Reuses the PKCS#1 macro, so firmware failures have the row name "FirmwareError" here but
// "Firmware" in the encryption result family above.
ORV_RSA_RESPONSE_ERROR(ProcessRsaPkcsOaepDecryptResponseError);

// The hash serves as OAEP hash and MGF1 hash; there is no label. Key handle first.
std::expected<HsmRequest, RsaPkcsOaepEncryptionRequestError> create_rsa_pkcs_oaep_encryption_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> plaintext, core::HashAlgorithm hash,
    size_t output_length);
// Returns the ciphertext, which in OAEP is as long as the modulus whatever the plaintext length
// was.
std::expected<ByteBuf, RsaPkcsOaepEncryptionResultError> process_rsa_pkcs_oaep_encryption_response(
    HsmResponse response);
// Key handle and session handle come in the opposite order to the PKCS#1 builders. Both are plain
// integers, so swapped arguments can still compile, with the key handle cut to 32 bits. The hash
// must be the one used for encryption, or OAEP decoding fails.
std::expected<HsmRequest, RsaPkcsOaepDecryptionRequestError> create_rsa_pkcs_oaep_decryption_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> ciphertext, core::HashAlgorithm hash);
// OAEP overhead is two hash lengths plus 2 bytes, so a 2048-bit key with SHA-256 returns at most
// 256 - 64 - 2 = 190 bytes.
std::expected<ByteBuf, ProcessRsaPkcsOaepDecryptResponseError> process_rsa_pkcs_oaep_decryption_response(
    HsmResponse response);

// The OAEP key unwrap (mechanism 9); the reply is read with rsa_pkcs::RsaPkcsUnwrapKey::process_response.
struct RsaPkcsOaepUnwrapKey {
  // Here the session handle is first again, as in the PKCS#1 unwrap and unlike the two OAEP free
  // functions. The hash has to match the one the key was wrapped with; it is the one parameter
  // this builder has beyond those of the PKCS#1 unwrap.
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, core::HashAlgorithm hash,
      core::AttributeTemplate attributes, SubTemplates sub_templates);
};

}  // namespace rsa_pkcs_oaep

// ---- raw RSA --------------------------------------------------------------------------------

namespace rsa_no_padding {

// Of the four raw request families, this one alone has a modulus size kind, because its builder
// alone takes a modulus length. The kind's text reports the rejected size.
struct CreatePublicKeyRsaNoPaddingEncryptRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreatePublicKeyRsaNoPaddingEncryptRequestError";
  enum class Kind : uint8_t { DataBufferTooLarge, ModulusSizeTooLarge, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Data buffer too large for Rsa NoPadding encrypt request."),
      core::caller_row("ModulusSizeTooLarge",
                       "Modulus size provided: {} is too large for Rsa No Padding encrypt request."),
      fixed_internal_row("Rsa NoPadding encrypt request creation failed with {inner}."),
  };
};
using CreatePublicKeyRsaNoPaddingEncryptRequestError = ErrorFamily<CreatePublicKeyRsaNoPaddingEncryptRequestErrorKinds>;

// Internal uses core::wraps_error, so cause and retry flag follow the bridge error. Both
// public-key and private-key encrypt families use the fixed retryable row for the same kind name.
struct CreatePrivateKeyRsaNoPaddingDecryptRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreatePrivateKeyRsaNoPaddingDecryptRequestError";
  enum class Kind : uint8_t { DataBufferTooLarge, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Ciphertext buffer too large for Rsa NoPadding decrypt request."),
      core::wraps_error("Internal", "Rsa NoPadding decrypt request creation failed with {inner}."),
  };
};
using CreatePrivateKeyRsaNoPaddingDecryptRequestError = ErrorFamily<CreatePrivateKeyRsaNoPaddingDecryptRequestErrorKinds>;

// Internal is a fixed system error marked retryable, and a separate kind holds unhandled bridge
// return codes. The order is DataBufferTooLarge 0, Internal 1, FfiUnhandledRc 2.
struct CreatePrivateKeyRsaNoPaddingEncryptRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreatePrivateKeyRsaNoPaddingEncryptRequestError";
  enum class Kind : uint8_t { DataBufferTooLarge, Internal, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Data buffer too large for Rsa NoPadding encrypt request."),
      fixed_internal_row("Rsa NoPadding encrypt request creation failed with {inner}."),
      ffi_unhandled_code_row(),
  };
};
using CreatePrivateKeyRsaNoPaddingEncryptRequestError = ErrorFamily<CreatePrivateKeyRsaNoPaddingEncryptRequestErrorKinds>;

// Has the same three kinds in the same order as the private-key encrypt family, but Internal here
// forwards the wrapped error's own cause and retry flag.
struct CreatePublicKeyRsaNoPaddingDecryptRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreatePublicKeyRsaNoPaddingDecryptRequestError";
  enum class Kind : uint8_t { DataBufferTooLarge, Internal, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Ciphertext buffer too large for Rsa NoPadding decrypt request."),
      core::wraps_error("Internal", "Rsa NoPadding decrypt request creation failed with {inner}."),
      ffi_unhandled_code_row(),
  };
};
using CreatePublicKeyRsaNoPaddingDecryptRequestError = ErrorFamily<CreatePublicKeyRsaNoPaddingDecryptRequestErrorKinds>;

// Each reply's whole payload is the result (no length word).
struct PublicKeyRsaNoPaddingEncrypt {
  // Raw RSA adds no padding or randomness: equal data under the same key gives equal ciphertext,
  // and the data read as a number must be smaller than the modulus. Any encoding must be in place
  // before this call.
  static std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingEncryptRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data, size_t modulus_length);
  // With no length word to parse there is no payload-processing kind, so the error is the bare
  // FirmwareError and not a family.
  static std::expected<ByteBuf, FirmwareError> process_response(HsmResponse response);
};
// Undoes PublicKeyRsaNoPaddingEncrypt. The result is the raw block, so the caller has to check and
// strip any padding in it, including leading zero bytes.
struct PrivateKeyRsaNoPaddingDecrypt {
  static std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingDecryptRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data);
  static std::expected<ByteBuf, FirmwareError> process_response(HsmResponse response);
};
// Applies the private exponent to a block the caller has already encoded, which is the raw step of
// a signature. A PSS signature needs its encoding done before this call.
struct PrivateKeyRsaNoPaddingEncrypt {
  static std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingEncryptRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data);
  static std::expected<ByteBuf, FirmwareError> process_response(HsmResponse response);
};
// Applies the public exponent and so recovers the block given to PrivateKeyRsaNoPaddingEncrypt. It
// reports no match or mismatch; that comparison is left to the caller.
struct PublicKeyRsaNoPaddingDecrypt {
  static std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingDecryptRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> data);
  static std::expected<ByteBuf, FirmwareError> process_response(HsmResponse response);
};

}  // namespace rsa_no_padding

}  // namespace orvelant::zeph1::rsa
