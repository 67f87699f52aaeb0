// Login (opcode 13) and logout (opcode 14) on one HSM session. The password arrives already in the
// form the HSM expects (encrypted for the connection by the session code); it is held in wiped
// memory on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "orvelant/crypto/rsa_signature.h"
#include "orvelant/util/secret.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

inline constexpr size_t kMaxUserNameLength = 32;

// Argument checks shared by the login and user-management builders.
inline constexpr KindRow null_in_username_row() {
  return core::caller_row("NullInUsername", "Invalid Username: username contains null bytes");
}
inline constexpr KindRow invalid_password_length_row() {
  return core::caller_row("InvalidPasswordLength", "Invalid password length: {}");
}
inline constexpr KindRow invalid_username_length_row() {
  return core::caller_row("InvalidUsernameLength",
                          "Invalid username length: {}. Maximum allowed length is: {}.");
}

namespace login {

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "login::RequestError";
  enum class Kind : uint8_t {
    NullInUsername,
    InvalidPasswordLength,  // length
    InvalidUsernameLength,  // length, limit
    InternalError,
  };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      null_in_username_row(),
      invalid_password_length_row(),
      invalid_username_length_row(),
      core::wraps_error("InternalError", "Failed to create Login request. Error: {inner}"),
  };
};
using RequestError = ErrorFamily<RequestErrorKinds>;

// The password and the signature are consumed (the password is wiped when this returns).
std::expected<HsmRequest, RequestError> create_request(
    uint32_t session_handle, uint32_t user_type, std::string_view user_name, util::SecretVec password,
    std::optional<crypto::Sha256Rsa2048Signature> signature);
// A status-only reply ("login").
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace login

namespace logout {

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "logout::RequestError";
  enum class Kind : uint8_t { InternalError };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("InternalError", "Failed to create Logout request. Error: {inner}"),
  };
};
using RequestError = ErrorFamily<RequestErrorKinds>;

std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle);
// A status-only reply ("logout").
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace logout


}  // namespace orvelant::zeph1
