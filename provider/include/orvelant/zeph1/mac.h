// HMAC and AES-CMAC with a key held in the HSM, one whole message per request: the HMAC of a
// message, the CMAC of a message, the HSM's check of an expected CMAC, and the CMAC sign-init and
// verify-init probes (answered with the key sanity code 0x123 for a usable key). HMAC verification
// is the callers': they compute the HMAC and compare on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orvelant/core/objects.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

namespace hmac {

struct CreateHmacRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateHmacRequestError";
  enum class Kind : uint8_t { DataBufferTooLarge, Internal, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::system_row("DataBufferTooLarge",
                       "While creating the Vqx2Hmac packet in CreateHmacRequestError, the data_buffer could not be "
                       "cast to u16.",
                       true),
      {"Internal", "invoke_vqx2_api_fn in create_hmac_request returned this FffiApiCallError, {inner}.",
       CauseRule::System, RetryRule::Yes, core::SourceRule::Inner},
      ffi_unhandled_code_row(),
  };
};
using CreateHmacRequestError = ErrorFamily<CreateHmacRequestErrorKinds>;

// Describes a MAC of the hash's size; SHA-224, SHA-384 and SHA-512 also carry the hash's initial
// value (the library adds it).
std::expected<HsmRequest, CreateHmacRequestError> create_hmac_request(uint32_t session_handle, uint64_t key_handle,
                                                                      std::span<const uint8_t> message,
                                                                      core::HashAlgorithm hash);
// The whole payload, unchecked.
std::expected<ByteBuf, FirmwareError> get_hmac_result(HsmResponse response);

}  // namespace hmac

namespace cmac::sign_verify {

inline constexpr size_t kCmacLength = 16;

struct CreateCmacSignRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateCmacSignRequestError";
  enum class Kind : uint8_t { Internal, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("Internal", "Failed to create Cmac Sign request. Error: {inner}"),
      ffi_unhandled_code_row(),
  };
};
using CreateCmacSignRequestError = ErrorFamily<CreateCmacSignRequestErrorKinds>;

struct CreateCmacVerifyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateCmacVerifyRequestError";
  enum class Kind : uint8_t { SignatureBufferTooLarge, Internal, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::caller_row("SignatureBufferTooLarge", "Could not convert signature length {} to u32 type."),
      core::wraps_error("Internal", "Failed to create Cmac Verify request. Error: {inner}"),
      ffi_unhandled_code_row(),
  };
};
using CreateCmacVerifyRequestError = ErrorFamily<CreateCmacVerifyRequestErrorKinds>;

#define ORV_CMAC_RESPONSE_ERROR(Name, Second, SecondRow)                                           \
  struct Name##Kinds {                                                                            \
    static constexpr std::string_view kTypeName = #Name;                                          \
    enum class Kind : uint8_t { FirmwareError, Second };                                          \
    static constexpr Kind kLast = Kind::Second;                                                   \
    static constexpr KindRow kVariants[] = {firmware_error_row("FirmwareError"), SecondRow};      \
  };                                                                                              \
  using Name = ErrorFamily<Name##Kinds>

ORV_CMAC_RESPONSE_ERROR(ProcessCmacSignResponseError, UnexpectedFailure,
                        core::system_row("UnexpectedFailure", "Unexpected failure: {}"));
ORV_CMAC_RESPONSE_ERROR(ProcessCmacVerifyResponseError, UnexpectedFailure,
                        core::system_row("UnexpectedFailure", "Unexpected failure: {}"));
ORV_CMAC_RESPONSE_ERROR(ProcessCmacSignInitResponseError, UnexpectedSignSuccess,
                        core::system_row("UnexpectedSignSuccess", "Unexpected success received for Cmac sign init"));
ORV_CMAC_RESPONSE_ERROR(ProcessCmacVerifyInitResponseError, UnexpectedVerifySuccess,
                        core::system_row("UnexpectedVerifySuccess", "Unexpected success received for Cmac verify init"));

// The library refuses a message above 16,000 bytes (0x4000020F) and an expected MAC above 16 bytes
// (0x40000206): FfiUnhandledRc with that code.
std::expected<HsmRequest, CreateCmacSignRequestError> create_cmac_sign_request(uint32_t session_handle,
                                                                               uint64_t key_handle,
                                                                               std::span<const uint8_t> message);
// The MAC, at most 16 bytes.
std::expected<ByteBuf, ProcessCmacSignResponseError> process_cmac_sign_response(HsmResponse response);

struct CmacVerify {
  static std::expected<HsmRequest, CreateCmacVerifyRequestError> create_request(uint32_t session_handle,
                                                                                uint64_t key_handle,
                                                                                std::span<const uint8_t> message,
                                                                                std::span<const uint8_t> expected_mac);
  // Success: the MAC matches (empty payload); a mismatch is a FirmwareError of the header status.
  static std::expected<void, ProcessCmacVerifyResponseError> process_response(HsmResponse response);
};

struct CmacSignInit {
  static std::expected<HsmRequest, core::Error> create_request(uint32_t session_handle, uint64_t key_handle);
  static std::expected<void, ProcessCmacSignInitResponseError> process_response(HsmResponse response);
};

struct CmacVerifyInit {
  static std::expected<HsmRequest, core::Error> create_request(uint32_t session_handle, uint64_t key_handle);
  static std::expected<void, ProcessCmacVerifyInitResponseError> process_response(HsmResponse response);
};

}  // namespace cmac::sign_verify

}  // namespace orvelant::zeph1
