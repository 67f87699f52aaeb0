// AES with a key held in the HSM: one chunk per request in ECB, CBC, CTR and GCM mode, and the two
// key probes (encrypt-init, decrypt-init) that prove, before data flows, that the HSM accepts a key
// for that direction. Chunking, padding and the chaining of IVs and counters are the callers'.
//
// Data lengths travel in 16-bit fields: a builder refuses more than 65,535 bytes itself; the client
// API library refuses more than 32,752 bytes (0x40000188) and a CBC decryption that is not a
// multiple of 16 bytes (0x40000180), which reach the caller as FfiUnhandledRc with that code.
// Outputs are returned in wiping buffers (plaintext and ciphertext alike).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1::aes_encrypt_decrypt {

inline constexpr size_t kMaxChunk = 65535;

// Rows shared by the cipher request errors.
constexpr KindRow type_conversion_row() {
  return core::caller_row("TypeConversion", "Failed to convert data type into another type");
}
constexpr KindRow text_row(std::string_view name) { return core::caller_row(name, "{}"); }

#define ORV_CIPHER_REQUEST_ERROR(Name, Second, SecondRow, InternalText)                          \
  struct Name##Kinds {                                                                         \
    static constexpr std::string_view kTypeName = #Name;                                       \
    enum class Kind : uint8_t { FfiUnhandledRc, Second, Internal };                            \
    static constexpr Kind kLast = Kind::Internal;                                              \
    static constexpr KindRow kVariants[] = {ffi_unhandled_code_row(), SecondRow,               \
                                            core::wraps_error("Internal", InternalText)};      \
  };                                                                                           \
  using Name = ErrorFamily<Name##Kinds>

// --- common: the key probes -------------------------------------------------------------------

namespace common {

struct CreateEncryptInitRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateEncryptInitRequestError";
  enum class Kind : uint8_t { Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("Internal", "Failed to create encrypt init request. Error: {inner}")};
};
using CreateEncryptInitRequestError = ErrorFamily<CreateEncryptInitRequestErrorKinds>;

struct CreateDecryptInitRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateDecryptInitRequestError";
  enum class Kind : uint8_t { Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("Internal", "Failed to create decrypt init request. Error: {inner}")};
};
using CreateDecryptInitRequestError = ErrorFamily<CreateDecryptInitRequestErrorKinds>;

struct ProcessEncryptInitResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessEncryptInitResponseError";
  enum class Kind : uint8_t { Firmware, UnexpectedEncryptSuccess };
  static constexpr Kind kLast = Kind::UnexpectedEncryptSuccess;
  static constexpr KindRow kVariants[] = {
      firmware_error_row("Firmware"),
      core::system_row("UnexpectedEncryptSuccess", "Unexpected success code received for encryption."),
  };
};
using ProcessEncryptInitResponseError = ErrorFamily<ProcessEncryptInitResponseErrorKinds>;

struct ProcessDecryptInitResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessDecryptInitResponseError";
  enum class Kind : uint8_t { Firmware, UnexpectedDecryptSuccess };
  static constexpr Kind kLast = Kind::UnexpectedDecryptSuccess;
  static constexpr KindRow kVariants[] = {
      firmware_error_row("Firmware"),
      core::system_row("UnexpectedDecryptSuccess", "Unexpected success code received for decryption."),
  };
};
using ProcessDecryptInitResponseError = ErrorFamily<ProcessDecryptInitResponseErrorKinds>;

// A single zero block with no room for the result: the HSM answers InvalidLength when the key may
// be used for the direction, and the reason otherwise.
std::expected<HsmRequest, CreateEncryptInitRequestError> create_encrypt_init_request_for_aes_key(
    uint64_t key_handle, uint32_t session_handle);
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_aes_key(
    HsmResponse response);
std::expected<HsmRequest, CreateDecryptInitRequestError> create_decrypt_init_request_for_aes_key(
    uint64_t key_handle, uint32_t session_handle);
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_aes_key(
    HsmResponse response);

// The probe answers, shared with the triple-DES probes (the trace lines name the direction).
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_probe(HsmResponse response,
                                                                           std::string_view target);
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_probe(HsmResponse response,
                                                                           std::string_view target);

}  // namespace common

// --- ECB -------------------------------------------------------------------------------------

namespace aes_ecb {

ORV_CIPHER_REQUEST_ERROR(CreateEncryptAesEcbRequestError, TypeConversion, type_conversion_row(),
                         "Failed to create encrypt Aes-Ecb request. Error: {inner}");
ORV_CIPHER_REQUEST_ERROR(CreateDecryptAesEcbRequestError, CiphertextLengthToU16,
                         core::caller_row("CiphertextLengthToU16", "Failed to convert ciphertext length into u16"),
                         "Failed to create AES-ECB decrypt request. Error: {inner}");

std::expected<HsmRequest, CreateEncryptAesEcbRequestError> create_encrypt_aes_ecb_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> plaintext);
std::expected<ByteBuf, FirmwareError> process_ecb_encrypt_response(HsmResponse response);

struct Zeph1AesEcbDecryption {
  static std::expected<HsmRequest, CreateDecryptAesEcbRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> ciphertext);
  static std::expected<ByteBuf, FirmwareError> process_response(HsmResponse response);
};

}  // namespace aes_ecb

// --- CBC -------------------------------------------------------------------------------------

namespace aes_cbc {

ORV_CIPHER_REQUEST_ERROR(CreateEncryptAesCbcRequestError, TypeConversion, type_conversion_row(),
                         "Failed to create encrypt Aes-Cbc request. Error: {inner}");
ORV_CIPHER_REQUEST_ERROR(CreateDecryptAesCbcRequestError, TypeConversion, type_conversion_row(),
                         "Failed to create AES-CBC decrypt request. Error: {inner}");

// `output_length` announces the expected output; 0 announces no output buffer at all.
std::expected<HsmRequest, CreateEncryptAesCbcRequestError> create_encrypt_aes_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& iv,
    std::span<const uint8_t> plaintext, size_t output_length);
std::expected<ByteBuf, FirmwareError> process_cbc_encrypt_response(HsmResponse response);
std::expected<HsmRequest, CreateDecryptAesCbcRequestError> create_decrypt_aes_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& iv,
    std::span<const uint8_t> ciphertext, size_t output_length);
std::expected<ByteBuf, FirmwareError> process_cbc_decrypt_response(HsmResponse response);

}  // namespace aes_cbc

// --- CTR -------------------------------------------------------------------------------------

namespace aes_ctr {

ORV_CIPHER_REQUEST_ERROR(CreateEncryptAesCtrRequestError, TypeConversion, text_row("TypeConversion"),
                         "Failed to create EncryptAesCtr request. Error: {inner}");
ORV_CIPHER_REQUEST_ERROR(DecryptAesCtrCommandError, TypeConversion, text_row("TypeConversion"),
                         "Failed to create DecryptAesCtr request. Error: {inner}");

// The counter block is this chunk's whole initial counter block.
std::expected<HsmRequest, CreateEncryptAesCtrRequestError> create_aes_ctr_encrypt_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& counter_block,
    std::span<const uint8_t> plaintext);
std::expected<ByteBuf, FirmwareError> process_ctr_encrypt_response(HsmResponse response);
std::expected<HsmRequest, DecryptAesCtrCommandError> create_aes_ctr_decrypt_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 16>& counter_block,
    std::span<const uint8_t> ciphertext);
std::expected<ByteBuf, FirmwareError> process_ctr_decrypt_response(HsmResponse response);

}  // namespace aes_ctr

// --- GCM -------------------------------------------------------------------------------------

namespace aes_gcm {

inline constexpr size_t kIvLength = 12;
inline constexpr size_t kMaxTagLength = 16;

struct CreateEncryptAesGcmRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateEncryptAesGcmRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, TypeConversion, Internal, InvalidIvLength };
  static constexpr Kind kLast = Kind::InvalidIvLength;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(), type_conversion_row(),
      core::wraps_error("Internal", "Failed to create EncryptAesGcm request. Error: {inner}"),
      core::caller_row("InvalidIvLength", "Invalid IV length {}, expect {} bytes"),
  };
};
using CreateEncryptAesGcmRequestError = ErrorFamily<CreateEncryptAesGcmRequestErrorKinds>;

struct DecryptAesGcmCommandErrorKinds {
  static constexpr std::string_view kTypeName = "DecryptAesGcmCommandError";
  enum class Kind : uint8_t { InvalidIvLength, FfiUnhandledRc, TypeConversion, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidIvLength", "Invalid IV length {}, expect {} bytes"),
      ffi_unhandled_code_row(), type_conversion_row(),
      core::wraps_error("Internal", "Failed to create DecryptAesGcm request. Error: {inner}"),
  };
};
using DecryptAesGcmCommandError = ErrorFamily<DecryptAesGcmCommandErrorKinds>;

// The IV must be exactly 12 bytes; no AAD and an empty AAD build the same request.
std::expected<HsmRequest, CreateEncryptAesGcmRequestError> create_encrypt_aes_gcm_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> iv,
    std::optional<std::span<const uint8_t>> aad, std::span<const uint8_t> plaintext, size_t tag_length);

// The IV that was used and the ciphertext followed by the first `tag_length` bytes of the tag.
struct GcmEncryptOutput {
  std::array<uint8_t, kIvLength> iv;
  ByteBuf output;
};
// Reads IV block (16) . ciphertext . tag (16). A tag length above 16 or a payload too short for IV
// block and tag: HsmResponseProcessing.
std::expected<GcmEncryptOutput, FirmwareError> process_encrypt_response(HsmResponse response,
                                                                        size_t tag_length);

std::expected<HsmRequest, DecryptAesGcmCommandError> create_decrypt_aes_gcm_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> iv,
    std::optional<std::span<const uint8_t>> aad, std::span<const uint8_t> ciphertext,
    std::span<const uint8_t> tag);
std::expected<ByteBuf, FirmwareError> process_decrypt_response(HsmResponse response);

}  // namespace aes_gcm

}  // namespace orvelant::zeph1::aes_encrypt_decrypt
