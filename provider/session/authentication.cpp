// Login and logout on every HSM of a provider connection, the per-HSM steps and the re-login of a
// reconnecting HSM.
#include "orvelant/session/authentication.h"

#include <fmt/format.h>

#include "orvelant/cluster/hsm_info.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/session/session.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/login.h"

namespace orvelant::session {

namespace {

using core::LoginError;
using core::LoginHsmError;
using core::LogoutError;
using LK = LoginError::Kind;

// Names the HSM behind a connection, for log lines only.
std::string address(const HsmConnectionPtr& c) { return c->get_hsm_info().debug(); }

LoginError login_error(LK k) { return LoginError(k); }

using FirstStep = std::pair<std::expected<EncryptedData, LoginError>, HsmConnectionPtr>;

// Takes an HSM that refused the login out of service (a partial failure only).
asio::awaitable<void> handle_failed_hsm(LoginFailure failure) {
  ORV_WARN(kAuthenticationTarget, "CC001: Login unsuccessful on connection: {} due to: {}",
           address(failure.connection), failure.error.display());
  // A terminal error marks the connection as failed authentication. Any other error leads to a
  // plain disconnect, which leaves room for another try.
  if (core::is_terminal(failure.error)) {
    auto marked = co_await failure.connection->to_failed_authentication_after_login();
    // If the marking fails there is only a log line, because the result of the login has already
    // been settled by the other HSMs.
    if (!marked) {
      ORV_ERROR(kAuthenticationTarget, "Failed to mark connection as failed authentication {}",
                marked.error().display());
    }
    co_return;
  }
  // The pool's monitor reconnects it, and the re-login replays the stored credential.
  co_await failure.connection->to_disconnected();
}

LogoutError logout_error_from(const connection::HsmConnectionError& error) {
  using K = connection::HsmConnectionError::Kind;
  // The first three kinds are reported as Disconnected, the same grouping login_error_from uses.
  // The rest stay as the cause of an internal error.
  switch (error.kind()) {
    case K::ConnectingInProgress:
    case K::Disconnected:
    case K::Login:
      return LogoutError(LogoutError::Kind::Disconnected);
    default:
      return LogoutError(LogoutError::Kind::InternalError, core::Error(error));
  }
}

}  // namespace

// ---- the per-HSM steps -------------------------------------------------------------------------

core::LoginError login_error_from(const connection::HsmConnectionError& error) {
  // The error is logged here, so callers pass the result on without logging it again.
  ORV_ERROR(kAuthenticationTarget, "Failed to login to HSM due to {}", error.display());
  using K = connection::HsmConnectionError::Kind;
  switch (error.kind()) {
    case K::ConnectingInProgress:
    case K::Disconnected:
    case K::Login:
      return login_error(LK::Disconnected);
    default:
      return LoginError(LK::InternalError, core::Error(error));
  }
}

core::LoginError map_firmware_error_to_login_error(const zeph1::FirmwareError& error,
                                                   const core::Role& role) {
  using FK = zeph1::FirmwareError::Kind;
  // Invalid input data counts as wrong credentials, just like a failed login. role is used only
  // for the invalid user type; firmware errors without a row stay inside an internal error.
  switch (error.kind()) {
    case FK::InvalidUserType:
      return core::invalid_role_error(role);
    case FK::AnotherUserAlreadyLoggedIn:
      return login_error(LK::AnotherUserAlreadyLoggedIn);
    case FK::UserAlreadyLoggedIn:
      return login_error(LK::AlreadyLoggedIn);
    case FK::LoginFailure:
    case FK::InvalidInputData:
      return login_error(LK::IncorrectAuthenticationCredentials);
    case FK::UserLocked:
      return login_error(LK::UserLocked);
    default:
      return LoginError(LK::InternalError, core::Error(error));
  }
}

// First step on one HSM, which logs nobody in yet: it gets the session handle, encrypts the
// password for that session and returns both with the connection. The second step has to use this
// same handle, because the encryption was given it. credential is borrowed and must outlive the
// await.
asio::awaitable<std::expected<EncryptedData, core::LoginError>> do_login(
    HsmConnectionPtr connection, const UserCredential& credential) {
  using Result = std::expected<EncryptedData, LoginError>;
  auto handle = co_await connection->get_hsm_session_handle();
  if (!handle) co_return Result(std::unexpected(login_error_from(handle.error())));
  ORV_DEBUG(kAuthenticationTarget, "Logging into {} and session {}", address(connection), *handle);
  // A missing password is reported as wrong credentials, before anything is encrypted or sent for
  // the login.
  if (!credential.password()) {
    ORV_ERROR(kAuthenticationTarget,
              "Failed to login to {} for session {}, password missing from UserCredentials.",
              address(connection), *handle);
    co_return Result(std::unexpected(login_error(LK::IncorrectAuthenticationCredentials)));
  }
  auto encrypted = co_await encrypt_password(connection, *credential.password(), *handle);
  if (!encrypted) {
    co_return Result(std::unexpected(LoginError(LK::InternalError, core::Error(std::move(encrypted).error()))));
  }
  co_return Result(EncryptedData{std::move(connection), std::move(*encrypted), *handle});
}

// Second step: sends the login request with what do_login produced and, if there is one, the
// signature of the second factor. The session handle is passed in and not fetched again, so that
// the request goes to the session the password was encrypted for.
asio::awaitable<std::expected<void, core::LoginError>> do_login_with_encrypted_password(
    HsmConnectionPtr connection, const UserCredential& credential, core::Bytes encrypted_password,
    uint32_t session_handle, std::optional<crypto::Sha256Rsa2048Signature> signature) {
  using Result = std::expected<void, LoginError>;
  ORV_DEBUG(kAuthenticationTarget, "Using the user_type {}", zeph1::to_string(credential.user_type()));
  // Treated like a missing password: wrong credentials, and no login request goes out.
  if (!credential.username()) {
    ORV_ERROR(kAuthenticationTarget,
              "Failed to login to {} for session {}, username missing from UserCredentials.",
              address(connection), session_handle);
    co_return Result(std::unexpected(login_error(LK::IncorrectAuthenticationCredentials)));
  }
  auto request = zeph1::login::create_request(
      session_handle, static_cast<uint32_t>(credential.user_type()), *credential.username(),
      util::SecretVec::from(std::move(encrypted_password)), std::move(signature));
  if (!request) {
    co_return Result(std::unexpected(LoginError(LK::InternalError, core::Error(std::move(request).error()))));
  }
  ORV_TRACE(kAuthenticationTarget, "Created login request for the HSM.");
  auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(login_error_from(response.error())));
  ORV_TRACE(kAuthenticationTarget, "Received login response from the HSM.");
  auto processed = zeph1::login::process_response(std::move(*response));
  if (processed) {
    ORV_TRACE(kAuthenticationTarget, "Successfully logged in on the HSM.");
    co_return Result();
  }
  // Only a refusal by the firmware reaches the metrics here; errors of the connection have already
  // returned above.
  auto error = map_firmware_error_to_login_error(processed.error(), credential.role());
  co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(connection, error);
  co_return Result(std::unexpected(std::move(error)));
}

// Runs both steps in a row for one HSM, with no signature for a second factor. It neither locks
// nor changes the stored credential; that is left to the caller, who must also keep credential
// alive until the end.
asio::awaitable<std::expected<void, core::LoginError>> relogin_hsm(
    HsmConnectionPtr connection, const UserCredential& credential) {
  using Result = std::expected<void, LoginError>;
  auto first = co_await do_login(connection, credential);
  if (!first) co_return Result(std::unexpected(std::move(first).error()));
  co_return co_await do_login_with_encrypted_password(
      connection, credential, std::move(first->encrypted_password), first->session_handle, std::nullopt);
}

// Keeps the input order within each list. The connection beside a result is needed for failures
// only, since EncryptedData carries its own.
std::pair<std::vector<EncryptedData>, std::vector<LoginFailure>>
collect_login_successes_and_failures_from_password_encryption(std::vector<FirstStep> results) {
  std::pair<std::vector<EncryptedData>, std::vector<LoginFailure>> out;
  for (auto& [result, connection] : results) {
    if (result) {
      out.first.push_back(std::move(*result));
    } else {
      out.second.push_back(LoginFailure{std::move(result).error(), std::move(connection)});
    }
  }
  return out;
}

// ---- login on every HSM ------------------------------------------------------------------------

asio::awaitable<std::expected<void, core::LoginHsmError>> login_hsm_get_any_error(
    std::shared_ptr<VorlinSession> session, UserCredential credential) {
  using Result = std::expected<void, LoginHsmError>;
  auto provider = session->internal().provider_connection_arc();
  if (!provider) {
    ORV_ERROR(kAuthenticationTarget, "Failed to login because provider is disconnected.");
    co_return Result(std::unexpected(LoginHsmError(login_error(LK::Disconnected))));
  }
  // Held until the stored credential has been updated: logins, logouts and re-logins of this
  // provider connection never overlap.
  std::optional<cluster::UserCredentialStore::WriteGuard> stored(
      co_await provider->user_credential_store().write());

  auto usable = co_await get_hsm_connections(session);
  if (!usable) {
    ORV_ERROR(kAuthenticationTarget, "Failed to get HSM connections during login due to {}",
              usable.error().display());
    co_return Result(std::unexpected(LoginHsmError(login_error(LK::Disconnected))));
  }
  if (usable->empty()) {
    ORV_INFO(kAuthenticationTarget, "No connected HSMs found to perform login operation.");
    co_return Result(std::unexpected(LoginHsmError(login_error(LK::Disconnected))));
  }
  const auto hsm_count = usable->size();
  ORV_TRACE(kAuthenticationTarget, "Retrieved {} hsm_connections to login.", hsm_count);

  // First step on every HSM: the encrypted password for its session.
  std::vector<asio::awaitable<FirstStep>> first_steps;
  for (const auto& c : *usable) {
    first_steps.push_back([](HsmConnectionPtr hsm, const UserCredential& cred) -> asio::awaitable<FirstStep> {
      auto r = co_await do_login(hsm, cred);
      co_return FirstStep(std::move(r), std::move(hsm));
    }(c, credential));
  }
  auto first_results = co_await util::async::join_all(std::move(first_steps));
  auto [encrypted, failed_first] =
      collect_login_successes_and_failures_from_password_encryption(std::move(first_results));

  // The second factor, when the credential has one.
  std::vector<EncryptedDataSignedToken> ready;
  std::vector<LoginFailure> failed_mfa;
  if (credential.mfa_strategy()) {
    auto signed_tokens =
        co_await collect_login_successes_and_failures_from_mfa(std::move(encrypted), credential.mfa_strategy());
    if (!signed_tokens) {
      co_return Result(std::unexpected(LoginHsmError(LoginError(std::move(signed_tokens).error()))));
    }
    ready = std::move(signed_tokens->first);
    failed_mfa = std::move(signed_tokens->second);
  } else {
    for (auto& e : encrypted) ready.push_back(EncryptedDataSignedToken{std::move(e), std::nullopt});
  }

  // The login request on every remaining HSM.
  using SecondStep = std::pair<std::expected<void, LoginError>, HsmConnectionPtr>;
  std::vector<asio::awaitable<SecondStep>> logins;
  for (auto& item : ready) {
    logins.push_back([](EncryptedDataSignedToken e, const UserCredential& cred) -> asio::awaitable<SecondStep> {
      auto hsm = e.data.connection;
      auto r = co_await do_login_with_encrypted_password(hsm, cred, std::move(e.data.encrypted_password),
                                                         e.data.session_handle, std::move(e.signature));
      co_return SecondStep(std::move(r), std::move(hsm));
    }(std::move(item), credential));
  }
  std::vector<LoginFailure> failures;
  std::vector<HsmConnectionPtr> logged_in;
  auto login_results = co_await util::async::join_all(std::move(logins));
  for (auto& [r, hsm] : login_results) {
    if (!r) {
      failures.push_back(LoginFailure{std::move(r).error(), std::move(hsm)});
    } else {
      logged_in.push_back(std::move(hsm));
    }
  }
  // Login refusals first, then first-step failures, then second-factor failures.
  for (auto& f : failed_first) failures.push_back(std::move(f));
  for (auto& f : failed_mfa) failures.push_back(std::move(f));
  const auto failed_count = failures.size();

  if (failed_count < hsm_count) stored->credential() = credential;
  stored.reset();

  // The judgments of copies a closed provider connection of this user left open come first: a
  // key found gone adds to the tombstones the HSMs missed while nobody was logged in, which go to
  // those that took the login.
  if (!logged_in.empty()) co_await judge_copies_left_undecided(logged_in, provider);
  std::vector<asio::awaitable<void>> resends;
  for (const auto& hsm : logged_in) resends.push_back(resend_missed_tombstones(hsm, provider));
  co_await util::async::join_all(std::move(resends));

  if (failed_count < hsm_count && !failures.empty()) {
    std::vector<asio::awaitable<void>> handled;
    for (const auto& f : failures) handled.push_back(handle_failed_hsm(f));
    co_await util::async::join_all(std::move(handled));
  }
  if (failures.empty()) co_return Result();
  const auto& first = failures.front();
  ORV_ERROR(kAuthenticationTarget,
            "Failed to login to HSM. {} connections failed, out of {}. Returning first error from {}, {}.",
            failed_count, hsm_count, address(first.connection), first.error.display());
  co_return Result(std::unexpected(core::hsm_login_failures(first.error, failed_count, hsm_count)));
}

// Folds the detailed result into a plain one in which a login on some of the HSMs counts as
// success. One failure out of three gives 1 < 3 and success; three out of three return the first
// error.
std::expected<void, core::LoginError> reduce_login_hsm_result(
    std::expected<void, core::LoginHsmError> result) {
  using Result = std::expected<void, LoginError>;
  if (result) return Result();
  const auto& e = result.error();
  switch (e.kind()) {
    case LoginHsmError::Kind::Login:
      // If the inner error cannot be taken out, the whole error becomes the cause of an internal
      // one, so no detail is lost.
      if (auto inner = core::login_error_of(e)) return Result(std::unexpected(std::move(*inner)));
      return Result(std::unexpected(LoginError(LK::InternalError, core::Error(e))));
    case LoginHsmError::Kind::HsmLoginFailures: {
      auto f = core::hsm_login_failures_of(e);
      if (!f) return Result(std::unexpected(LoginError(LK::InternalError, core::Error(e))));
      if (f->failed_count < f->hsm_count) return Result();
      return Result(std::unexpected(std::move(f->first_error)));
    }
    case LoginHsmError::Kind::NotImplemented:
      return Result(std::unexpected(login_error(LK::NotImplemented)));
  }
  return Result(std::unexpected(login_error(LK::NotImplemented)));
}

asio::awaitable<std::expected<void, core::LoginError>> login_hsm(
    std::shared_ptr<VorlinSession> session, UserCredential credential) {
  auto result = co_await login_hsm_get_any_error(std::move(session), std::move(credential));
  co_return reduce_login_hsm_result(std::move(result));
}

namespace {

// The strategy's credential as the provider carries it.
asio::awaitable<std::expected<UserCredential, core::LoginError>> credential_of(
    const core::AuthenticationStrategy& strategy, std::shared_ptr<core::MfaStrategy> mfa) {
  using Result = std::expected<UserCredential, LoginError>;
  auto core_credential = co_await strategy.to_user_credential();
  if (!core_credential) {
    co_return Result(std::unexpected(LoginError(LK::AuthenticationCredentialRetrievalFailure,
                                                core::Error(std::move(core_credential).error()))));
  }
  // A failed conversion is reported as an invalid role, with the role the strategy supplied.
  auto credential = UserCredential::user_credential_and_mfa(*core_credential, std::move(mfa));
  if (!credential) co_return Result(std::unexpected(core::invalid_role_error(core_credential->role())));
  co_return Result(std::move(*credential));
}

}  // namespace

// The credential is fetched before login_hsm locks the store, so a slow strategy does not hold up
// other logins and logouts. strategy is borrowed and must stay alive until the fetch is done.
asio::awaitable<std::expected<void, core::LoginError>> login(
    std::shared_ptr<VorlinSession> session, const core::AuthenticationStrategy& strategy,
    std::shared_ptr<core::MfaStrategy> mfa) {
  using Result = std::expected<void, LoginError>;
  auto credential = co_await credential_of(strategy, std::move(mfa));
  if (!credential) co_return Result(std::unexpected(std::move(credential).error()));
  co_return co_await login_hsm(std::move(session), std::move(*credential));
}

// Works like login but skips the reduction, so a partial failure reaches the caller with its
// counts instead of passing as success.
asio::awaitable<std::expected<void, core::LoginHsmError>> login_get_any_error(
    std::shared_ptr<VorlinSession> session, const core::AuthenticationStrategy& strategy,
    std::shared_ptr<core::MfaStrategy> mfa) {
  using Result = std::expected<void, LoginHsmError>;
  auto credential = co_await credential_of(strategy, std::move(mfa));
  if (!credential) co_return Result(std::unexpected(LoginHsmError(std::move(credential).error())));
  co_return co_await login_hsm_get_any_error(std::move(session), std::move(*credential));
}

// ---- logout on every HSM -----------------------------------------------------------------------

asio::awaitable<std::expected<void, core::LogoutError>> do_logout(HsmConnectionPtr connection) {
  using Result = std::expected<void, LogoutError>;
  // The handle is asked for anew; nothing has been kept from the login. If there is none, the HSM
  // counts as failed and no request is sent.
  auto handle = co_await connection->get_hsm_session_handle();
  if (!handle) co_return Result(std::unexpected(logout_error_from(handle.error())));
  ORV_TRACE(kAuthenticationTarget, "Logging out from {} and session {}", address(connection), *handle);
  auto request = zeph1::logout::create_request(*handle);
  if (!request) {
    co_return Result(std::unexpected(LogoutError(LogoutError::Kind::InternalError,
                                                 core::Error(std::move(request).error()))));
  }
  auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request), *handle);
  if (!response) co_return Result(std::unexpected(logout_error_from(response.error())));
  ORV_TRACE(kAuthenticationTarget, "Processing logout response for HSM");
  auto processed = zeph1::logout::process_response(std::move(*response));
  if (processed) co_return Result();
  // A user the HSM does not know as logged in gets a kind of its own but is still an error, so
  // logout() counts that HSM among the failures.
  auto error = processed.error().kind() == zeph1::FirmwareError::Kind::UserNotLoggedIn
                   ? LogoutError(LogoutError::Kind::UserNotLoggedIn)
                   : LogoutError(LogoutError::Kind::InternalError, core::Error(processed.error()));
  co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(connection, error);
  co_return Result(std::unexpected(std::move(error)));
}

asio::awaitable<std::expected<void, core::LogoutError>> logout(std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<void, LogoutError>;
  const auto disconnected = [] { return Result(std::unexpected(LogoutError(LogoutError::Kind::Disconnected))); };
  auto provider = session->internal().provider_connection_arc();
  if (!provider) co_return disconnected();
  ORV_TRACE(kAuthenticationTarget, "Retrieved the provider connection for logout operation.");
  // While the guard is held, no login can store a new credential in the middle of this logout.
  std::optional<cluster::UserCredentialStore::WriteGuard> stored(
      co_await provider->user_credential_store().write());
  ORV_TRACE(kAuthenticationTarget, "Retrieved the provider user credentials.");
  // The stored credential stands for the logged-in state. Without one, no logout request is sent
  // and no session keys are cleaned up.
  if (!stored->credential()) {
    co_return Result(std::unexpected(LogoutError(LogoutError::Kind::UserNotLoggedIn)));
  }
  auto usable = co_await get_hsm_connections(session);
  if (!usable) {
    ORV_ERROR(kAuthenticationTarget, "Failed to get HSM connections during logout due to {}",
              usable.error().variant_name());
    co_return disconnected();
  }
  if (usable->empty()) {
    ORV_INFO(kAuthenticationTarget, "No connected HSMs found to perform logout operation.");
    co_return disconnected();
  }
  ORV_TRACE(kAuthenticationTarget, "Retrieved {} hsm_connections currently logged in.", usable->size());
  // Asked a second time because the awaits above leave time for the provider to disconnect. The
  // clean-up and the reconnects below work with this second answer.
  auto again = session->internal().provider_connection_arc();
  if (!again) {
    ORV_ERROR(kAuthenticationTarget, "{}",
              GetProviderConnectionError(GetProviderConnectionError::Kind::ProviderDisconnected).display());
    co_return disconnected();
  }

  // The session keys of every session go, whatever the logout's outcome.
  std::vector<asio::awaitable<void>> cleanups;
  // Covers the live sessions of the whole provider connection, not just the one that called,
  // because the login is shared between them.
  auto sessions = co_await again->live_sessions();
  for (auto& s : sessions) {
    cleanups.push_back([](std::shared_ptr<VorlinSession> live) -> asio::awaitable<void> {
      ORV_TRACE(kAuthenticationTarget, "Deleting session keys for session {}", live->internal().display());
      co_await clean_up_ephemeral_keys(std::move(live));
    }(std::move(s)));
  }
  // Finished before the first logout request goes out, so the clean-up runs while the HSM sessions
  // are still logged in.
  co_await util::async::join_all(std::move(cleanups));
  ORV_TRACE(kAuthenticationTarget, "Deleted all ephemeral keys during logout.");

  std::vector<asio::awaitable<std::expected<void, LogoutError>>> logouts;
  for (const auto& c : *usable) logouts.push_back(do_logout(c));
  auto results = co_await util::async::join_all(std::move(logouts));
  std::optional<LogoutError> first_failure;
  size_t failed = 0;
  // The index ties a result to its connection for the log line, which relies on join_all answering
  // in the order of usable.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) continue;
    ORV_INFO(kAuthenticationTarget, "Failed to logout of {}. Error: {}", address((*usable)[i]),
             results[i].error().display());
    if (!first_failure) first_failure = results[i].error();
    ++failed;
  }
  ORV_TRACE(kAuthenticationTarget, "Retrieved logout response from {} hsm connections", usable->size());
  // Must come before the test for total failure: with no results that test would read 0 == 0 and
  // dereference an empty first_failure.
  if (results.empty()) {
    ORV_ERROR(kAuthenticationTarget, "UX001: Found no responses for logout operation.");
    co_return Result(std::unexpected(LogoutError(
        LogoutError::Kind::InternalError,
        core::Error(AuthenticationInternalError(AuthenticationInternalError::Kind::UnexpectedNumberOfResponse)))));
  }
  // The logout fails only if it failed on each HSM, and then the credential stays stored. With two
  // failures out of three it goes on, clears the credential and reports success.
  if (failed == results.size()) co_return Result(std::unexpected(std::move(*first_failure)));
  // Cleared first, released second: a re-login started by the reconnects below can then get at the
  // store and finds no credential to replay.
  stored->credential().reset();
  stored.reset();

  // No HSM keeps the logged-in state: every connection of the pool starts again (with nothing
  // stored, the re-login does nothing). Failures are left to the pool's monitor.
  std::vector<asio::awaitable<void>> reconnects;
  // Takes the whole pool and not just the usable connections from above, so HSMs whose logout
  // failed or that were not usable start again as well.
  auto every_hsm = co_await again->get_all_hsm_connections();
  for (auto& c : every_hsm) {
    // registry and hsm are by-value parameters, so both stay alive as long as the coroutine does.
    reconnects.push_back([](std::shared_ptr<cluster::SessionRegistry> registry,
                            HsmConnectionPtr hsm) -> asio::awaitable<void> {
      ORV_DEBUG(kAuthenticationTarget, "Reconnecting for {} during logout", address(hsm));
      co_await registry->reconnect_hsm_connection(hsm);
    }(again, std::move(c)));
  }
  co_await util::async::join_all(std::move(reconnects));
  co_return Result();
}

}  // namespace orvelant::session
