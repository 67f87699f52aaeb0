// Creating a user on every usable HSM that lacks it.
#include "internal.h"
#include "orvelant/session/authentication.h"
#include "orvelant/zeph1/users.h"
#include "vorlin/vorlin_result.h"

namespace orvelant::session {

namespace {

using user_management::internal_error;
using CreateError = core::CreateUserError;
using CK = core::CreateUserError::Kind;
using FK = zeph1::FirmwareError::Kind;

constexpr std::string_view kCreateTarget =
    "orvelant_provider::zeph1::session::user_management::create_user";

// Translates an HSM's refusal into the caller's terms. The kind is tested first; the numeric code
// matters only for BadArguments, which covers several different causes.
CreateError map_firmware_error_to_create_user_error(const zeph1::FirmwareError& error) {
  const auto code = zeph1::firmware_error_code(error);
  switch (error.kind()) {
    // Either missing login means the same to the caller: no administrator is logged in to create
    // users.
    case FK::OfficerNotLoggedIn:
    case FK::UserNotLoggedIn:
      return CreateError(CK::AdminNotLoggedIn);
    case FK::FunctionFailed:
      return CreateError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    case FK::DeviceFailure:
      return CreateError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case FK::BadArguments:
      // The user can appear between the listing and this request. The HSM's answer then becomes
      // DuplicateUser, the same kind the listing check gives, so aggregate sees one kind for both.
      if (code == uint32_t{::RET_USER_EXIST}) return CreateError(CK::DuplicateUser);
      // Reported as an invalid "Password" attribute, so the caller learns which input to change
      // instead of getting an internal error.
      if (code == uint32_t{::RET_PSWD_LEN_MISMATCH}) {
        return CreateError(core::UserAttributeError(core::UserAttributeError::Kind::InvalidAttributeValue,
                                                    {"Password"}));
      }
      return internal_error<CreateError>(core::Error(error));
    default:
      // Only kinds without a case of their own are logged here, with full debug text, because the
      // caller receives them merely as an internal error.
      ORV_ERROR(kCreateTarget, "Received unexpected FirmwareError {}", error.debug());
      return internal_error<CreateError>(core::Error(error));
  }
}

// Anything but an internal failure is blamed on the caller's input, and the request error's own
// text becomes the argument of the attribute error.
CreateError map_create_request_error_to_create_user_error(const zeph1::create_user::RequestError& e) {
  if (e.kind() == zeph1::create_user::RequestError::Kind::InternalError) {
    return internal_error<CreateError>(core::Error(e));
  }
  return CreateError(core::UserAttributeError(core::UserAttributeError::Kind::InvalidAttributeValue,
                                              {e.display()}));
}

// A lost connection keeps its own meaning; other encryption failures become internal errors that
// carry the original.
CreateError from_encrypt_password_error(const EncryptPasswordError& e) {
  if (e.kind() == EncryptPasswordError::Kind::Disconnected) return user_management::disconnected<CreateError>();
  return internal_error<CreateError>(core::Error(e));
}

// The request on one HSM that does not hold the user: the password encrypted for this HSM and
// session handle, then the creation.
asio::awaitable<std::expected<void, CreateError>> create_user_request(
    HsmConnectionPtr connection, uint32_t session_handle, std::string lowered,
    zeph1::UserType user_type, const util::SecretString& password) {
  using Result = std::expected<void, CreateError>;
  ORV_DEBUG(kCreateTarget, "Creating user on connection: {}", connection->debug());
  // Done anew for each HSM, since the result depends on the connection and its session handle and
  // cannot be reused for another one.
  auto encrypted = co_await encrypt_password(connection, password, session_handle);
  if (!encrypted) co_return Result(std::unexpected(from_encrypt_password_error(encrypted.error())));
  ORV_TRACE(kCreateTarget, "Generating a create user request packet to send over e2e");
  // Takes the lowercased name, the same form the listing was searched with. The encrypted password
  // is moved into a SecretVec rather than copied.
  auto request = zeph1::create_user::create_request(session_handle, static_cast<uint32_t>(user_type),
                                                    lowered, util::SecretVec::from(std::move(*encrypted)));
  if (!request) co_return Result(std::unexpected(map_create_request_error_to_create_user_error(request.error())));
  ORV_TRACE(kCreateTarget, "Sending create user request over e2e");
  auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request), session_handle);
  // A failure to get a response at all is handled apart from a response that reports a refusal,
  // which process_response detects below.
  if (!response) {
    co_return Result(std::unexpected(
        user_management::from_connection_error<CreateError>(response.error(), "create user")));
  }
  ORV_TRACE(kCreateTarget, "Processing create user response");
  auto done = zeph1::create_user::process_response(std::move(*response));
  if (!done) {
    CreateError error = map_firmware_error_to_create_user_error(done.error());
    ORV_ERROR(kCreateTarget, "Received error on connection {}:{}", connection->debug(), error.display());
    // Has to finish before the next line moves the error away, as it reads the same object.
    co_await user_management::update_connection_metrics_from_orvelant_inner_error(connection, error);
    co_return Result(std::unexpected(std::move(error)));
  }
  ORV_DEBUG(kCreateTarget, "Successfully created user on connection {}", connection->debug());
  co_return Result();
}

// One HSM: a user of that name already there is a duplicate (same type) or a mismatch.
asio::awaitable<std::expected<void, CreateError>> create_user_with_list_users(
    HsmConnectionPtr connection, std::string user_name, zeph1::UserType user_type,
    const util::SecretString& password) {
  using Result = std::expected<void, CreateError>;
  // The handle belongs to this connection. The listing, the password encryption and the request
  // all use this one value.
  auto handle = co_await connection->get_hsm_session_handle();
  if (!handle) {
    co_return Result(std::unexpected(
        user_management::from_connection_error<CreateError>(handle.error(), "create user")));
  }
  auto listed = co_await list_users(connection, *handle);
  if (!listed) co_return Result(std::unexpected(core::create_user_error_from(listed.error())));
  // Lookup and creation share this form: "Bob" is searched for and created as "bob", so a request
  // that differs only in ASCII case meets the same user.
  const std::string lowered = ascii_lowercase(user_name);
  // With "bob" listed as a crypto user, a request for a crypto user gives DuplicateUser and one
  // for an officer gives RoleMismatch. Neither sends a create request. The pointer refers into the
  // listing, which must stay alive while it is read.
  if (const UserInfo* user = find_listed_user(*listed, lowered)) {
    co_return Result(std::unexpected(CreateError(user->user_type == user_type ? CK::DuplicateUser
                                                                                : CK::RoleMismatch)));
  }
  co_return co_await create_user_request(std::move(connection), *handle, lowered, user_type, password);
}

}  // namespace

// Gets the usable connections, runs the per-HSM step on them and folds the separate results into
// one. Without connections it returns that error and no step runs.
asio::awaitable<std::expected<void, core::CreateUserError>> create_user(
    std::shared_ptr<VorlinSession> session, std::string user_name, util::SecretString password,
    zeph1::UserType user_type) {
  using Result = std::expected<void, CreateError>;
  auto connections = co_await user_management::usable_connections<CreateError>(std::move(session));
  if (!connections) co_return Result(std::unexpected(std::move(connections).error()));
  // The lambda captures by reference, and the steps also take the password by reference. Both
  // refer to this coroutine's parameters, which stay alive because run_on_each is awaited before
  // the function returns.
  auto step = [&](const HsmConnectionPtr& c) {
    return create_user_with_list_users(c, user_name, user_type, password);
  };
  auto results = co_await user_management::run_on_each<Result>(*connections, step);
  // DuplicateUser is named here because a user may exist on some HSMs and not on others, so
  // aggregate has to be able to tell that kind from the other failures.
  co_return user_management::aggregate(std::move(results), std::optional(CK::DuplicateUser));
}

}  // namespace orvelant::session
