// The generic unwrap request (opcode 226): the HSM decrypts a wrapped key with an unwrapping key it
// holds and creates the result as a new key described by an attribute template. The mechanism
// builders (AES key wrap, AES-CBC, RSA PKCS#1 v1.5, RSA-OAEP, RSA-AES) choose the mechanism, the
// initialisation vector and the hash and call create_request_inner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/core/objects.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/key_template.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

// The 24-byte reply of the key-creating commands: a response header, then the new key's handle
// (u64 big-endian at offset 16).
inline constexpr size_t kNewKeyReplySize = 24;

// Reads the new handle from a 24-byte key-creating reply: the header status, the record size (on
// failure logs `record_failure` with "<n> bytes" and the conversion error), the response code (on
// failure logs `code_failure` with the code in decimal). `target` is the module's log target.
struct NewHandleReplyLog {
  std::string_view target;
  std::string_view record_failure;  // two {}: the reply length, the error
  std::string_view processed = {};  // trace after the record was read; empty: none
  std::string_view code_failure;    // one {}: the response code
  std::string_view success = {};    // trace before the handle is returned; empty: none
};
std::expected<uint64_t, FirmwareError> process_new_handle_response(HsmResponse response,
                                                                   const NewHandleReplyLog& log);

namespace unwrap {

// The unwrap mechanisms of the client API library.
inline constexpr uint32_t kMechAesKeyWrap = 4240;
inline constexpr uint32_t kMechAesKeyWrapZeroPad = 4241;
inline constexpr uint32_t kMechAesKeyWrapPkcs5Pad = 4242;
inline constexpr uint32_t kMechAesCbcNoPad = 4226;
inline constexpr uint32_t kMechRsaPkcs1 = 1;
inline constexpr uint32_t kMechRsaOaep = 9;
inline constexpr uint32_t kMechRsaAes = 4180;

struct CreateUnwrapKeyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateUnwrapKeyRequestError";
  enum class Kind : uint8_t {
    WrappedKeyLengthConversion,  // u64
    AttributeCountConversion,    // u64
    TemplateLengthConversion,    // u64
    AttributesToBuffer,          // AttributesToBufferError
    SubTemplateToBuffer,         // SubTemplateToBufferError
    Internal,
  };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::caller_row("WrappedKeyLengthConversion", "Wrapped key length {} cannot be converted to U32"),
      core::caller_row("AttributeCountConversion", "Attribute count {} cannot be converted to U32"),
      core::caller_row("TemplateLengthConversion", "Template length {} cannot be converted to U32"),
      core::wraps_common("AttributesToBuffer"),
      core::wraps_common("SubTemplateToBuffer"),
      core::wraps_error("Internal", "Failed to create UnwrapKey request. Error: {inner}"),
  };
};
using CreateUnwrapKeyRequestError = ErrorFamily<CreateUnwrapKeyRequestErrorKinds>;

// `hash_type` is the client API's hash selector (HashType::UNSUPPORTED_HASH when none applies); it
// travels in the request's flag byte. The wrapped key is wiped when this returns.
std::expected<HsmRequest, CreateUnwrapKeyRequestError> create_request_inner(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
    HashType hash_type, uint32_t mechanism, std::optional<std::span<const uint8_t>> iv,
    core::AttributeTemplate attributes, SubTemplates sub_templates);

// The same with the hash given as a HashAlgorithm and no IV.
std::expected<HsmRequest, CreateUnwrapKeyRequestError>
create_request_with_hash_algorithm_and_mechanism_type(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
    core::HashAlgorithm hash, uint32_t mechanism, core::AttributeTemplate attributes,
    SubTemplates sub_templates);

// The new key's handle. The two differ only in the module their log lines name.
std::expected<uint64_t, FirmwareError> process_unwrap_key_response_common(HsmResponse response);
std::expected<uint64_t, FirmwareError> process_unwrap_key_response(HsmResponse response);

}  // namespace unwrap
}  // namespace orvelant::zeph1
