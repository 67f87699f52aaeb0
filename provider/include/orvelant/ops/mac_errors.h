// HMAC and AES-CMAC on an HSM key: the numbers of each mechanism, the rules that bound what a
// stream may collect, and the tables that turn a failed request into the stream's error.
//
// Both operations collect the whole message on the host and send it in one request at the end,
// so the message is bounded by what one request carries: per hash for HMAC, 16,000 bytes for
// CMAC. The HSM's MAC must have exactly the mechanism's length (HMAC: the hash's, CMAC: 16): a
// reply of another length is the HSM's fault, never a MAC.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/mac.h"

namespace orvelant::ops::mac {

inline constexpr std::string_view kHmacSignTarget = "orvelant_provider::zeph1::session::hmac::hmac_sign";
inline constexpr std::string_view kHmacVerifyTarget = "orvelant_provider::zeph1::session::hmac::hmac_verify";
inline constexpr std::string_view kHmacErrorTarget = "orvelant_provider::zeph1::session::hmac::hmac_error";
inline constexpr std::string_view kCommonTarget = "orvelant_provider::zeph1::session::common";
inline constexpr std::string_view kCmacSignTarget = "orvelant_provider::zeph1::session::cmac::cmac_sign";
inline constexpr std::string_view kCmacVerifyTarget = "orvelant_provider::zeph1::session::cmac::cmac_verify";
inline constexpr std::string_view kCmacErrorTarget = "orvelant_provider::zeph1::session::cmac::error";

// ---- numbers ----

// The HMAC's length: the hash's digest length (20, 28, 32, 48, 64).
uint64_t hmac_mac_length(core::HashAlgorithm hash);
// The longest message one HMAC request carries: 16288 (SHA-1, SHA-256), 16256 (SHA-224),
// 16224 (SHA-384, SHA-512).
uint64_t hmac_max_message_length(core::HashAlgorithm hash);

inline constexpr uint64_t kCmacMaxMessageLength = 16000;
inline constexpr uint64_t kCmacLength = zeph1::cmac::sign_verify::kCmacLength;

// ---- the HSM's MAC ----

// A MAC from the HSM whose length is not the mechanism's. The HSM's fault: a system error.
struct UnexpectedMacLengthErrorKinds {
  static constexpr std::string_view kTypeName = "UnexpectedMacLengthError";
  enum class Kind : uint8_t { UnexpectedMacLength /* received, expected */ };
  static constexpr Kind kLast = Kind::UnexpectedMacLength;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("UnexpectedMacLength", "The HSM returned a MAC of {} bytes where {} bytes were expected"),
  };
};
using UnexpectedMacLengthError = core::ErrorFamily<UnexpectedMacLengthErrorKinds>;

// Nothing when the MAC has `expected` bytes; otherwise the error that stands for it.
std::optional<UnexpectedMacLengthError> check_mac_length(uint64_t received, uint64_t expected);

// ---- length rules ----

enum class LengthRefusal : uint8_t { Overflow, TooLong };
// buffered + incoming when it is at most `limit`; the refusal otherwise (nothing is logged).
std::expected<uint64_t, LengthRefusal> total_within(uint64_t buffered, uint64_t incoming, uint64_t limit);

// ---- HMAC tables ----

// The HSM's refusal of an HMAC request. Named statuses are logged (their text, at error level)
// and mapped; every other status, InvalidInputData and KeyNotPermitted included, is logged as
// "Received unexpected FirmwareError" and carried as Provider(InternalError).
core::HmacSignStreamError hmac_sign_error_from_firmware_error(const zeph1::FirmwareError& e);
// The same for verification (logged under the error module), except that InvalidInputData is
// Data(DataInvalid) and an unnamed status is carried without a further line.
core::HmacVerifyStreamError hmac_verify_error_from_firmware_error(const zeph1::FirmwareError& e);

// ---- CMAC tables ----

// A request that could not be built: a verify request whose expected MAC is too large is
// Signature(SignatureDataLenRange) (logged); everything else Provider(InternalError).
core::CmacSignStreamError cmac_sign_error_from_request_error(const zeph1::cmac::sign_verify::CreateCmacSignRequestError& e);
core::CmacVerifyStreamError cmac_verify_error_from_request_error(
    const zeph1::cmac::sign_verify::CreateCmacVerifyRequestError& e);

// A request that was not delivered or not answered: a lost connection is Device(Disconnected),
// logged with the operation's name; everything else Provider(InternalError), unlogged.
core::CmacSignStreamError cmac_sign_error_from_connection_error(const connection::HsmConnectionError& e);
core::CmacVerifyStreamError cmac_verify_error_from_connection_error(const connection::HsmConnectionError& e);

// The HSM's answer that failed processing: a firmware status is logged and mapped (for
// verification InvalidInputData, a MAC that does not match, is Signature(SignatureInvalid));
// any other processing failure is Provider(InternalError) holding the processor's error.
core::CmacSignStreamError cmac_sign_error_from_process_error(
    const zeph1::cmac::sign_verify::ProcessCmacSignResponseError& e);
core::CmacVerifyStreamError cmac_verify_error_from_process_error(
    const zeph1::cmac::sign_verify::ProcessCmacVerifyResponseError& e);

// A refused key check, kind for kind.
core::CmacSignOperationError cmac_operation_error_from_validate_key_error(const ValidateKeyError& e);

// ---- the HSM's answer to the final request ----

// What the final step makes of the answer: the MAC, or the error it reports into the connection's
// metrics (a system error counts) and answers. A firmware status goes through the tables above;
// a MAC of another length than the mechanism's is Provider(InternalError) holding an
// UnexpectedMacLengthError (verification: never a mismatch).
std::expected<zeph1::ByteBuf, core::HmacSignStreamError> hmac_sign_outcome(zeph1::HsmResponse response,
                                                                           core::HashAlgorithm hash);
std::expected<zeph1::ByteBuf, core::HmacVerifyStreamError> hmac_verify_outcome(zeph1::HsmResponse response,
                                                                               core::HashAlgorithm hash);
std::expected<zeph1::ByteBuf, core::CmacSignStreamError> cmac_sign_outcome(zeph1::HsmResponse response);
// Success: the HSM found the expected CMAC right.
std::expected<void, core::CmacVerifyStreamError> cmac_verify_outcome(zeph1::HsmResponse response);

}  // namespace orvelant::ops::mac
