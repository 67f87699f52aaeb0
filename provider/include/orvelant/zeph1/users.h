// User management on one HSM: create (opcode 3), delete (161), change password (9, optionally
// registering an RSA public key with a signature) and list users (253). Passwords arrive in the
// form the HSM expects and are held in wiped memory on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/wire.h"
#include "orvelant/crypto/rsa_signature.h"
#include "orvelant/util/secret.h"
#include "orvelant/util/slice.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/login.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

// (The command modules are named after their commands; `delete` being a keyword, the user
// commands are create_user, delete_user, change_password and list_users.)

namespace create_user {

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "create::RequestError";
  enum class Kind : uint8_t {
    InternalError,
    InvalidPasswordLength,  // length
    InvalidUsernameLength,  // length, limit
    InvalidUsername,
    NullInUsername,
  };
  static constexpr Kind kLast = Kind::NullInUsername;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("InternalError", "Failed to create new user request. Error: {inner}"),
      invalid_password_length_row(),
      invalid_username_length_row(),
      core::caller_row("InvalidUsername", "Username. Allowed characters are: a-z, A-Z, 0-9, _"),
      null_in_username_row(),
  };
};
using RequestError = ErrorFamily<RequestErrorKinds>;

std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle, uint32_t user_type,
                                                      std::string_view user_name,
                                                      util::SecretVec password);
// A status-only reply ("create user").
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace create_user

namespace delete_user {

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "delete::RequestError";
  enum class Kind : uint8_t { InternalError, InvalidUsernameLength, NullInUsername };
  static constexpr Kind kLast = Kind::NullInUsername;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("InternalError", "Failed to create delete user request. Error: {inner}"),
      invalid_username_length_row(),
      null_in_username_row(),
  };
};
using RequestError = ErrorFamily<RequestErrorKinds>;

std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle, uint32_t user_type,
                                                      std::string_view user_name);
// A status-only reply ("delete user").
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace delete_user

namespace change_password {

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "change_password::RequestError";
  enum class Kind : uint8_t {
    InternalError,
    InvalidPasswordLength,  // length
    InvalidUsernameLength,  // length, limit
    NullInUsername,
    InvalidModulusLength,   // length
    InvalidExponentLength,  // length
  };
  static constexpr Kind kLast = Kind::InvalidExponentLength;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("InternalError",
                        "Failed to create change user password request. Error: {inner}"),
      invalid_password_length_row(),
      invalid_username_length_row(),
      null_in_username_row(),
      core::caller_row("InvalidModulusLength", "Invalid public key modulus length: {}."),
      core::caller_row("InvalidExponentLength", "Invalid public key exponent length: {}."),
  };
};
using RequestError = ErrorFamily<RequestErrorKinds>;

inline constexpr size_t kModulusSize = 256;
inline constexpr size_t kKeyBlockSize = 512;

// An RSA public key to register (modulus of exactly 256 bytes, exponent of at most 256) with the
// signature that goes with it.
struct PublicKeyWithSignature {
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  crypto::Sha256Rsa2048Signature signature;
};

std::expected<HsmRequest, RequestError> create_request(
    uint32_t session_handle, uint32_t user_type, std::string_view user_name,
    util::SecretVec new_password, std::optional<PublicKeyWithSignature> public_key);
// A status-only reply ("change password").
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace change_password

namespace list_users {

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "list_users::RequestError";
  enum class Kind : uint8_t { InternalError, InvalidLastUserId /* id, limit */ };
  static constexpr Kind kLast = Kind::InvalidLastUserId;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("InternalError", "Failed to create list user request. Error: {inner}"),
      core::caller_row("InvalidLastUserId",
                       "Invalid last user id for paginated request: {}. Maximum user id for "
                       "paginated request is: {}."),
  };
};
using RequestError = ErrorFamily<RequestErrorKinds>;

inline constexpr uint32_t kMaxLastUserId = 1024;
inline constexpr uint32_t kRecordsPerRequest = 200;
inline constexpr uint16_t kListUsersOpcode = 253;

// One record of the list reply (44 bytes, big-endian).
struct UserInfo {
  static constexpr size_t kSize = 44;
  uint32_t user_id = 0;
  UserType user_type = UserType::QD_CRYPTO_USER;
  std::string user_name;
  uint32_t login_failure_cnt = 0;
  bool two_factor = false;
  bool mofn_pub_key = false;

  // Reads one record and advances by 44 bytes; a short record, a user type outside 1 to 6 or a
  // name that is not UTF-8 fails and the reader does not move.
  static std::expected<UserInfo, util::ConversionError> read(orv::WireReader& r);
  bool operator==(const UserInfo&) const = default;
};

struct ListUsersResponse {
  std::vector<UserInfo> users;
  uint32_t user_count = 0;
};

// Asks for up to 200 records after `last_user_id` (at most 1024).
std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle,
                                                      uint32_t last_user_id);
std::expected<ListUsersResponse, FirmwareError> process_response(HsmResponse response);

}  // namespace list_users


}  // namespace orvelant::zeph1
