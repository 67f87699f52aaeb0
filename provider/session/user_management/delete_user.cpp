// Deleting a user from every usable HSM that holds it.
#include "internal.h"
#include "orvelant/zeph1/users.h"
#include "vorlin/vorlin_result.h"

namespace orvelant::session {

namespace {

using user_management::internal_error;
using DeleteError = core::DeleteUserError;
using DK = core::DeleteUserError::Kind;
using FK = zeph1::FirmwareError::Kind;

constexpr std::string_view kDeleteTarget =
    "orvelant_provider::zeph1::session::user_management::delete_user";

// Takes the requested user type as well as the error, because one of the HSM's codes has a meaning
// for the caller only with a certain type.
DeleteError map_firmware_error_to_delete_user_error(const zeph1::FirmwareError& error,
                                                    zeph1::UserType user_type) {
  const auto code = zeph1::firmware_error_code(error);
  switch (error.kind()) {
    // Both login kinds give AdminNotLoggedIn, the same translation user creation uses.
    case FK::OfficerNotLoggedIn:
    case FK::UserNotLoggedIn:
      return DeleteError(DK::AdminNotLoggedIn);
    case FK::FunctionFailed:
      return DeleteError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    case FK::DeviceFailure:
      return DeleteError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case FK::BadArguments:
      // Both conditions must hold. For a crypto user the denial becomes UserHasMappedKeys; the
      // same code for a crypto officer passes this test and the next one and ends as an internal
      // error.
      if (code == uint32_t{::RET_PCO_DELETION_DENIED} && user_type == zeph1::UserType::QD_CRYPTO_USER) {
        return DeleteError(DK::UserHasMappedKeys);
      }
      if (code == uint32_t{::RET_LOGGED_IN_USER_CHANGE_DENIED}) return DeleteError(DK::UserLoggedIn);
      return internal_error<DeleteError>(core::Error(error));
    // An unknown user arrives under LoginFailure, not BadArguments, so its code is tested here.
    // The result equals what the listing check reports, which covers a user removed between the
    // listing and the request.
    case FK::LoginFailure:
      if (code == uint32_t{::RET_USER_DOES_NOT_EXIST}) return DeleteError(DK::UserDoesNotExist);
      return internal_error<DeleteError>(core::Error(error));
    default:
      return internal_error<DeleteError>(core::Error(error));
  }
}

// Keeps internal failures apart from bad input: the former wrap the whole request error, the
// latter pass only its display text as the invalid value.
DeleteError map_delete_request_error_to_delete_user_error(const zeph1::delete_user::RequestError& e) {
  if (e.kind() == zeph1::delete_user::RequestError::Kind::InternalError) {
    return internal_error<DeleteError>(core::Error(e));
  }
  return DeleteError(core::UserAttributeError(core::UserAttributeError::Kind::InvalidAttributeValue,
                                              {e.display()}));
}

// The request on one HSM, once the listing showed the user there with the requested type.
asio::awaitable<std::expected<void, DeleteError>> delete_user_request(HsmConnectionPtr connection,
                                                                    uint32_t session_handle,
                                                                    std::string lowered,
                                                                    zeph1::UserType user_type) {
  using Result = std::expected<void, DeleteError>;
  ORV_DEBUG(kDeleteTarget, "Deleting user on connection: {}", connection->debug());
  ORV_TRACE(kDeleteTarget, "Generating a delete user request packet to send over e2e");
  // Unlike creation, this needs no encrypted secret: session handle, numeric user type and
  // lowercased name are enough.
  auto request = zeph1::delete_user::create_request(session_handle, static_cast<uint32_t>(user_type),
                                                    lowered);
  if (!request) co_return Result(std::unexpected(map_delete_request_error_to_delete_user_error(request.error())));
  ORV_TRACE(kDeleteTarget, "Sending delete user request over e2e");
  auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request), session_handle);
  // No response means the connection failed, so the error is built from the connection error. A
  // refusal sent by the HSM is decoded further down.
  if (!response) {
    co_return Result(std::unexpected(
        user_management::from_connection_error<DeleteError>(response.error(), std::nullopt)));
  }
  ORV_TRACE(kDeleteTarget, "Processing delete user response");
  auto done = zeph1::delete_user::process_response(std::move(*response));
  if (!done) {
    // The type from the request is passed along; delete_user_with_list_users has already checked
    // that it equals the listed one.
    DeleteError error = map_firmware_error_to_delete_user_error(done.error(), user_type);
    ORV_ERROR(kDeleteTarget, "Received error on connection {}:{}", connection->debug(), error.display());
    // Awaited while the error is still intact; the following line moves it into the result.
    co_await user_management::update_connection_metrics_from_orvelant_inner_error(connection, error);
    co_return Result(std::unexpected(std::move(error)));
  }
  ORV_DEBUG(kDeleteTarget, "Successfully deleted user on connection {}", connection->debug());
  co_return Result();
}

// One HSM: the listing decides whether the user is there and may be deleted.
asio::awaitable<std::expected<void, DeleteError>> delete_user_with_list_users(
    HsmConnectionPtr connection, std::string user_name, zeph1::UserType user_type) {
  using Result = std::expected<void, DeleteError>;
  // Obtained once for this HSM and used for both the listing and the deletion.
  auto handle = co_await connection->get_hsm_session_handle();
  if (!handle) {
    co_return Result(std::unexpected(
        user_management::from_connection_error<DeleteError>(handle.error(), std::nullopt)));
  }
  auto listed = co_await list_users(connection, *handle);
  if (!listed) co_return Result(std::unexpected(core::delete_user_error_from(listed.error())));
  // The listing is searched with the ASCII-lowercase name, and the request sends the same form:
  // "Alice" looks for and deletes "alice".
  const std::string lowered = ascii_lowercase(user_name);
  const UserInfo* user = find_listed_user(*listed, lowered);
  // Must precede the type checks, which dereference the pointer. The pointer refers to an entry of
  // the listing, so the listing has to outlive them.
  if (user == nullptr) co_return Result(std::unexpected(DeleteError(DK::UserDoesNotExist)));
  // Only crypto users and crypto officers can be deleted. This is tested on the listed type,
  // before the comparison with the requested one: a listed pre-officer gives UserCannotBeDeleted
  // even if the request named a crypto user, where the next check would have given RoleMismatch.
  if (user->user_type != zeph1::UserType::QD_CRYPTO_USER &&
      user->user_type != zeph1::UserType::QD_CRYPTO_OFFICER) {
    co_return Result(std::unexpected(DeleteError(DK::UserCannotBeDeleted)));
  }
  // Protects against deleting a user of the same name but another role: "bob" listed as an officer
  // stays when the request names a crypto user.
  if (user->user_type != user_type) co_return Result(std::unexpected(DeleteError(DK::RoleMismatch)));
  co_return co_await delete_user_request(std::move(connection), *handle, lowered, user_type);
}

}  // namespace

// Each HSM is handled on its own, so one may delete the user while another reports an error; the
// separate results are combined only at the end.
asio::awaitable<std::expected<void, core::DeleteUserError>> delete_user(
    std::shared_ptr<VorlinSession> session, std::string user_name, zeph1::UserType user_type) {
  using Result = std::expected<void, DeleteError>;
  auto connections = co_await user_management::usable_connections<DeleteError>(std::move(session));
  if (!connections) co_return Result(std::unexpected(std::move(connections).error()));
  // Captures the parameters by reference, which holds because the steps are awaited within this
  // function. The name is copied into each step's coroutine.
  auto step = [&](const HsmConnectionPtr& c) { return delete_user_with_list_users(c, user_name, user_type); };
  auto results = co_await user_management::run_on_each<Result>(*connections, step);
  // UserDoesNotExist is the kind singled out here, where creation names DuplicateUser: in both
  // cases it says that an HSM was already in the state the caller asked for.
  co_return user_management::aggregate(std::move(results), std::optional(DK::UserDoesNotExist));
}

}  // namespace orvelant::session
