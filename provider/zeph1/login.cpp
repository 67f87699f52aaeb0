/*
 * Builds the requests that log a user in to and out of a session, and checks the matching
 * responses. Login validates name and password before handing them to the vendor call, while
 * logout passes only the session handle. Both responses are judged by their headers alone, with a
 * label telling the two commands apart.
 */
#include "orvelant/zeph1/login.h"

#include <limits>
#include <string>

#include "orvelant/util/log.h"
#include "vorlin/vorlin_login.h"

namespace orvelant::zeph1 {

namespace login {

std::expected<HsmRequest, RequestError> create_request(
    uint32_t session_handle, uint32_t user_type, std::string_view user_name, util::SecretVec password,
    std::optional<crypto::Sha256Rsa2048Signature> signature) {
  using K = RequestError::Kind;
  // The limit is inclusive, and the error carries both the actual and the permitted length.
  if (user_name.size() > kMaxUserNameLength) {
    return std::unexpected(RequestError(K::InvalidUsernameLength, {user_name.size(), kMaxUserNameLength}));
  }
  // The name travels as a C string plus a length, and an embedded NUL would make the two disagree:
  // "ab", NUL, "c" has size 4 but reads as "ab".
  if (user_name.find('\0') != std::string_view::npos) return std::unexpected(RequestError(K::NullInUsername));
  // An empty password is refused, and the upper bound keeps the uint32_t cast below from dropping
  // high bits.
  if (password.len() == 0 || password.len() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(RequestError(K::InvalidPasswordLength, {password.len()}));
  }
  ORV_TRACE("zeph1_marshaling::login", "Validated all login parameters. Creating login hsm request.");
  const std::string name(user_name);  // NUL-terminated copy
  const auto pw = password.inner_secret();
  // A missing signature is passed to the vendor call as a null pointer.
  const uint8_t* sig = signature ? signature->bytes().data() : nullptr;
  return request_from_vqx2<RequestError>(
      [&](packet_info* out) {
        return Vqx2LoginHSMCommon(session_handle, user_type, name.c_str(),
                                  static_cast<uint32_t>(name.size()), pw.data(),
                                  static_cast<uint32_t>(pw.size()), sig, 0, nullptr, nullptr,
                                  nullptr, nullptr, out);
      });
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
  return verify_response_headers(std::move(response), "login");
}

}  // namespace login

namespace logout {

std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle) {
  return request_from_vqx2<RequestError>(
      [&](packet_info* out) { return Vqx2LogoutHSMCommon(session_handle, 0, nullptr, out); });
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
  return verify_response_headers(std::move(response), "logout");
}

}  // namespace logout

}  // namespace orvelant::zeph1
