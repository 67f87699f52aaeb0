// Cluster activation: the initial administrator of a fresh cluster logs in with the cluster's
// initial password, sets the caller's password on every usable HSM, and logs out.
#include "internal.h"
#include "orvelant/cluster/user_credential.h"
#include "orvelant/session/authentication.h"

namespace orvelant::session {

namespace {

using AK = ActivateClusterError::Kind;
using LK = core::LoginError::Kind;
using MK = core::ModifyUserError::Kind;

constexpr std::string_view kActivateTarget =
    "orvelant_provider::zeph1::session::user_management::activate_cluster";
constexpr std::string_view kInitialAdminName = "admin";

ActivateClusterError provider_internal(core::Error inner) {
  return user_management::internal_error<ActivateClusterError>(std::move(inner));
}

// The error a wrapping kind carries, as an owned error.
core::Error carried(const core::TableError& e) { return core::Error(e.inner()->clone()); }

ActivateClusterError from_login_error(const core::LoginError& e) {
  // There is no default label, so a compiler with switch warnings can point out a kind added
  // later. A value that matches no case still ends in the return below the switch.
  switch (e.kind()) {
    // An occupied session and a rejected initial password lead to the same result: the initial
    // administrator cannot act here. The caller gets one kind for all three.
    case LK::AlreadyLoggedIn:
    case LK::AnotherUserAlreadyLoggedIn:
    case LK::IncorrectAuthenticationCredentials:
      return ActivateClusterError(AK::InitialAdminUnavailable);
    // Both kinds wrap another error. carried dereferences inner(), so it is used only for kinds
    // that hold one; the cases below without it pass the login error itself.
    case LK::AuthenticationCredentialRetrievalFailure:
    case LK::InternalError:
      return provider_internal(carried(e));
    case LK::NotImplemented:
      return ActivateClusterError(AK::Other, core::Error(e));
    case LK::CryptoOfficerLoginDuringReadOnlySession:
    case LK::Disconnected:
    case LK::InvalidSession:
    case LK::InvalidRole:
    case LK::UserLocked:
    case LK::Mfa:
      return provider_internal(core::Error(e));
  }
  return provider_internal(core::Error(e));
}

ActivateClusterError from_modify_user_error(const core::ModifyUserError& e) {
  switch (e.kind()) {
    case MK::UserDoesNotExist:
    case MK::RoleMismatch:
      return ActivateClusterError(AK::InitialAdminUnavailable);
    // A bad attribute keeps its own kind, so the caller can tell a refused password from an
    // internal failure.
    case MK::Attribute:
      return ActivateClusterError(AK::Attribute, carried(e));
    case MK::Device:
    case MK::Provider:
    case MK::Session:
      return provider_internal(carried(e));
    case MK::AdminNotLoggedIn:
    case MK::UserLoggedIn:
    case MK::MfaEnabled:
    case MK::QuorumEnabled:
      return ActivateClusterError(AK::Other, core::Error(e));
    case MK::Mfa:
      return ActivateClusterError(AK::Other, carried(e));
  }
  return provider_internal(core::Error(e));
}

ActivateClusterError from_logout_error(const core::LogoutError& e) {
  if (e.kind() == core::LogoutError::Kind::InternalError) return provider_internal(carried(e));
  return provider_internal(core::Error(e));
}

// The span only views the characters and owns nothing, so the string behind it must outlive each
// use.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

asio::awaitable<std::expected<void, ActivateClusterError>> activate_cluster(
    std::shared_ptr<VorlinSession> session, std::optional<util::SecretString> new_password) {
  using Result = std::expected<void, ActivateClusterError>;
  ORV_TRACE(kActivateTarget, "Verifying required attributes are present for cluster activation");
  // The builder passes its password slot on unchecked, so a missing password is detected here,
  // before the login and before any state changes.
  if (!new_password) {
    co_return Result(std::unexpected(ActivateClusterError(core::UserAttributeError(
        core::UserAttributeError::Kind::MissingRequiredAttribute,
        {core::user_attribute_arg(core::UserAttributeDiscriminants::Credential)}))));
  }
  auto provider = session->internal().provider_connection_arc();
  if (!provider) {
    co_return Result(std::unexpected(provider_internal(core::LoginError(LK::Disconnected))));
  }
  const util::SecretString initial_password = provider->initial_admin_password();
  // Lets go of the provider connection once the password is copied out, so this coroutine does not
  // hold it across the awaits below.
  provider.reset();
  std::optional<std::span<const uint8_t>> name = bytes_of(kInitialAdminName);
  // Both spans point at data that lasts until the coroutine ends: the constant name and the local
  // initial_password. Keep that local alive while the credential is in use.
  std::optional<std::span<const uint8_t>> password = initial_password.bytes();
  cluster::UserCredential credential = cluster::UserCredential::create(
      zeph1::UserType::QD_CRYPTO_PRE_OFFICER, name, password, std::shared_ptr<core::MfaStrategy>());

  // Login and password change each consume a session pointer, so each gets a copy. The last step,
  // logout, takes the original.
  auto self = session;
  auto login = co_await login_hsm(std::move(self), std::move(credential));
  if (!login) co_return Result(std::unexpected(from_login_error(login.error())));

  self = session;
  std::string admin(kInitialAdminName);
  // Runs only after the login succeeded, because the administrator changes its own password here.
  // The final true asks for the MFA and quorum checks, the same flag ModifyUserBuilder sets when
  // no MFA attribute was given.
  auto changed = co_await change_user_password(std::move(self), std::move(admin), std::move(*new_password),
                                               zeph1::UserType::QD_CRYPTO_PRE_OFFICER, true);
  if (!changed) co_return Result(std::unexpected(from_modify_user_error(changed.error())));

  auto logged_out = co_await logout(std::move(session));
  if (!logged_out) co_return Result(std::unexpected(from_logout_error(logged_out.error())));
  co_return Result();
}

}  // namespace orvelant::session
