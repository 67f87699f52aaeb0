// Key checks before a sign or verify operation takes data: the operation's initialisation command
// for the key is sent alone (a probe), and the HSM's answer says whether it accepts the key.
// Plain success is not the expected answer to a probe: InvalidLength (ECDSA) or
// RET_KEY_OPERATION_SANITY_OK, 0x123 (CMAC, ECDSA verify) is. The ECDSA sign probe's answer also
// carries the signature length, so its check returns the curve's prime length.
//
// Each check is one round trip on the management connection of the HSM chosen for the key, with
// no retry and no state. The answer-to-error mappings are separate functions so that other
// probes (the cipher and RSA operations' key checks) reuse them.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {
class HsmConnection;
}  // namespace orvelant::connection

namespace orvelant::ops {

inline constexpr std::string_view kValidateKeyTarget =
    "orvelant_provider::zeph1::session::validate_key_for_sign_verify";

// The failure of a key check other than the ECDSA sign check. It has nothing of its own: each
// kind shows, and answers cause and retry flag from, the common error it carries; callers convert
// it kind by kind into their own error (core::convert_by_name).
struct ValidateKeyErrorKinds {
  static constexpr std::string_view kTypeName = "ValidateKeyError";
  enum class Kind : uint8_t { Authentication, Device, KeyUsage, Provider };
  static constexpr Kind kLast = Kind::Provider;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_common("Authentication"),
      core::wraps_common("Device"),
      core::wraps_common("KeyUsage"),
      core::wraps_common("Provider"),
  };
};
using ValidateKeyError = core::ErrorFamily<ValidateKeyErrorKinds>;

struct ValidateEcKeyForSignAndGetPrimeLengthErrorKinds {
  static constexpr std::string_view kTypeName = "ValidateEcKeyForSignAndGetPrimeLengthError";
  enum class Kind : uint8_t { Authentication, Device, KeyUsage, UnexpectedFailure /* text */ };
  static constexpr Kind kLast = Kind::UnexpectedFailure;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_common("Authentication"),
      core::wraps_common("Device"),
      core::wraps_common("KeyUsage"),
      core::system_row("UnexpectedFailure",
                       "Unexpected failure validating EC key for sign and get prime length. Reason {}"),
  };
};
using ValidateEcKeyForSignAndGetPrimeLengthError =
    core::ErrorFamily<ValidateEcKeyForSignAndGetPrimeLengthErrorKinds>;

using HsmConnectionPtr = std::shared_ptr<connection::HsmConnection>;
using connection::HsmConnectionError;

// ---- the checks ----

// The prime length of the key's curve in bytes (32 for prime256v1, 66 for secp521r1).
asio::awaitable<std::expected<uint16_t, ValidateEcKeyForSignAndGetPrimeLengthError>>
validate_ec_key_for_sign_and_get_prime_length(HsmConnectionPtr connection, uint64_t key_handle,
                                              uint32_t session_handle);
asio::awaitable<std::expected<void, ValidateKeyError>> validate_aes_key_for_cmac_sign(
    HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle);
asio::awaitable<std::expected<void, ValidateKeyError>> validate_aes_key_for_cmac_verify(
    HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle);
asio::awaitable<std::expected<void, ValidateKeyError>> validate_ec_key_for_verify(
    HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle);

// ---- the mappings the checks are made of ----

// A firmware status that says why the HSM refused the key, as a key check reports it. Statuses
// that name a reason (FunctionFailed, KeyNotPermitted, DeviceFailure, UserNotLoggedIn, the invalid
// key handle, key size and key type statuses) are logged at error level first; every other status
// becomes Provider(InternalError) carrying it, unlogged.
ValidateKeyError validate_key_error_from_firmware_error(zeph1::FirmwareError e);
// The same for the ECDSA sign check: FunctionFailed and every unnamed status are
// UnexpectedFailure with the status's text (unlogged); there is no Provider kind.
ValidateEcKeyForSignAndGetPrimeLengthError sign_check_error_from_firmware_error(zeph1::FirmwareError e);

// A request that found no connection or no answer: a connection that is down, still connecting
// or failing its login is Device(Disconnected); anything else (a time-out, say) is internal.
ValidateKeyError validate_key_error_from_connection_error(HsmConnectionError e);
ValidateEcKeyForSignAndGetPrimeLengthError sign_check_error_from_connection_error(const HsmConnectionError& e);

// What each check makes of the HSM's answer.
std::expected<uint16_t, ValidateEcKeyForSignAndGetPrimeLengthError> ec_sign_probe_outcome(
    zeph1::HsmResponse response);
std::expected<void, ValidateKeyError> cmac_sign_probe_outcome(zeph1::HsmResponse response);
std::expected<void, ValidateKeyError> cmac_verify_probe_outcome(zeph1::HsmResponse response);
std::expected<void, ValidateKeyError> ec_verify_probe_outcome(zeph1::HsmResponse response);

// A processor's error (a key probe's, or any response processor whose kind "FirmwareError" holds
// the FirmwareError): the firmware status mapped as above, anything else Provider(InternalError)
// holding the whole processor error.
ValidateKeyError validate_key_error_from_probe_error(const core::TableError& processor_error);

}  // namespace orvelant::ops
