// Key wrap (opcode 225): a key held in the HSM wrapped under another HSM key with AES key wrap
// (RFC 3394, RFC 5649, PKCS#5 padding), RSA-OAEP, RSA PKCS#1 v1.5 or RSA-AES, and the wrapped blob
// read out of the reply; the unwrap bindings of those mechanisms over the generic unwrap command;
// and the AES-GCM wrap and unwrap (mechanism 0x1087) through the library's extended builders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelant/core/objects.h"
#include "orvelant/core/wrap_mechanism.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/key_template.h"
#include "orvelant/zeph1/marshal.h"
#include "orvelant/zeph1/unwrap.h"

namespace orvelant::zeph1 {

namespace wrap_key {

inline constexpr size_t kWrapResponseHeadSize = 20;

// The HSM's mechanism number of a wrap mechanism: 4241, 4242, 4240, 4180, 9, 1.
uint32_t wrap_mechanism_number(core::WrapMechanism m);

struct WrapKeyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "WrapKeyRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, InvalidIVLength, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::caller_row("InvalidIVLength", "IV provided is an invalid size ({} bytes) for this mechanism."),
      core::wraps_error("Internal", "Failed to create WrapKey request. Error: {inner}"),
  };
};
using WrapKeyRequestError = ErrorFamily<WrapKeyRequestErrorKinds>;

// `iv`: none, or 8 bytes for the AES key wraps and empty for the RSA ones. `with_template` false
// builds the wrap command alone.
std::expected<HsmRequest, WrapKeyRequestError> create_wrap_key_request(
    uint32_t session_handle, uint64_t wrapping_key_handle, uint64_t key_handle, core::WrapMechanism mechanism,
    std::optional<core::HashAlgorithm> hash, uint32_t max_wrapped_length, std::optional<std::vector<uint8_t>> iv,
    bool with_template);
// The wrapped key (the reply's length field says how much of what follows it is).
std::expected<std::vector<uint8_t>, FirmwareError> process_wrap_key_response_blob(HsmResponse response);

}  // namespace wrap_key

// --- Unwrap bindings -------------------------------------------------------------------------

namespace aes_wrap_unwrap {
namespace no_padding {
struct AesNoPaddingUnwrapKey {
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, std::array<uint8_t, 8> iv,
      core::AttributeTemplate attributes, SubTemplates sub_templates);
};
}  // namespace no_padding
namespace pkcs5_padding {
struct AesPkcs5PaddingUnwrapKey {
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, std::array<uint8_t, 8> iv,
      core::AttributeTemplate attributes, SubTemplates sub_templates);
  static std::expected<uint64_t, FirmwareError> process_response(HsmResponse response);
};
}  // namespace pkcs5_padding
namespace zero_padding {
struct AesZeroPaddingUnwrapKey {
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, std::array<uint8_t, 8> iv,
      core::AttributeTemplate attributes, SubTemplates sub_templates);
};
}  // namespace zero_padding
}  // namespace aes_wrap_unwrap

namespace aes_cbc_wrap_unwrap {
struct AesCbcNoPaddingUnwrapKey {
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
      std::span<const uint8_t, 16> iv, core::AttributeTemplate attributes, SubTemplates sub_templates);
};
}  // namespace aes_cbc_wrap_unwrap

namespace rsa::rsa_aes::wrap_unwrap {
struct RsaAesUnwrapKey {
  static std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> create_request(
      uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, core::HashAlgorithm hash,
      core::AttributeTemplate attributes, SubTemplates sub_templates);
};
}  // namespace rsa::rsa_aes::wrap_unwrap

// --- AES-GCM ---------------------------------------------------------------------------------

namespace aes_gcm_wrap_unwrap {

inline constexpr uint32_t kMechAesGcm = 0x1087;
inline constexpr size_t kGcmIvFieldSize = 16;
inline constexpr size_t kGcmIvSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kGcmWrapResponseHeadSize = 52;

struct AesGcmWrapRequestErrorKinds {
  static constexpr std::string_view kTypeName = "AesGcmWrapRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, Internal, TypeConversion };
  static constexpr Kind kLast = Kind::TypeConversion;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::wraps_error("Internal", "Failed to create WrapKey request. Error: {inner}"),
      core::caller_row("TypeConversion", "{}"),
  };
};
using AesGcmWrapRequestError = ErrorFamily<AesGcmWrapRequestErrorKinds>;

struct AesGcmUnwrapRequestErrorKinds {
  static constexpr std::string_view kTypeName = "AesGcmUnwrapRequestError";
  enum class Kind : uint8_t {
    FfiUnhandledRc,
    Internal,
    TypeConversion,
    InvalidAttribute,
    UnsupportedAttribute,
    InvalidSubTemplate,
    InvalidWrappedKeyLength,
    InvalidTagLength,
  };
  static constexpr Kind kLast = Kind::InvalidTagLength;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::wraps_error("Internal", "Failed to create AES-GCM Unwrap request. Error: {inner}"),
      core::caller_row("TypeConversion", "{}"),
      core::wraps_error("InvalidAttribute", "Invalid attribute for Zeph1. Attribute: {}, Error: {inner}"),
      core::caller_row("UnsupportedAttribute", "Unsupported attribute for zeph1. Attribute: {}"),
      core::wraps_error("InvalidSubTemplate", "Invalid sub template {} for Zeph1. Error: {inner}"),
      core::caller_row("InvalidWrappedKeyLength", "Invalid wrapped key length. Reason: {}"),
      core::caller_row("InvalidTagLength", "Invalid tag length. Reason: {}"),
  };
};
using AesGcmUnwrapRequestError = ErrorFamily<AesGcmUnwrapRequestErrorKinds>;

// The HSM chooses the IV; the 16-byte `iv` field is sent as given (the provider passes zeros).
std::expected<HsmRequest, AesGcmWrapRequestError> create_aes_gcm_wrap_key_request(
    uint32_t session_handle, uint64_t wrapping_key_handle, uint64_t key_handle, uint32_t max_wrapped_length,
    std::span<const uint8_t, kGcmIvFieldSize> iv, std::optional<std::vector<uint8_t>> aad);
// (the 12-byte IV the HSM used, the wrapped key followed by the first `tag_length` tag bytes).
// A tag length above 16 is HsmResponseProcessing.
std::expected<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, FirmwareError>
process_aes_gcm_wrap_response_blob(HsmResponse response, size_t tag_length);
// `wrapped_data`: the wrapped key followed by its tag of `tag_length` bytes. The reply is read by
// unwrap::process_unwrap_key_response.
std::expected<HsmRequest, AesGcmUnwrapRequestError> create_aes_gcm_unwrap_key_request(
    uint32_t session_handle, SecureBytes wrapped_data, uint64_t unwrapping_key_handle,
    std::span<const uint8_t, kGcmIvFieldSize> iv, std::optional<std::vector<uint8_t>> aad, size_t tag_length,
    core::AttributeTemplate attributes, SubTemplates sub_templates);

}  // namespace aes_gcm_wrap_unwrap

}  // namespace orvelant::zeph1
