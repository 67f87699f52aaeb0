// Login and logout of a provider connection on every HSM of its cluster, and the pieces other
// cluster-wide user operations reuse: the per-HSM password encryption, the per-HSM login steps
// and the second-factor (MFA) stage.
//
// The login state belongs to the provider connection, not to a session: login and logout hold
// the write lock of the connection's stored credential (cluster::UserCredentialStore) for their
// whole run, so logins, logouts and the re-logins of reconnecting HSMs never overlap. Each phase
// runs one step per HSM, all HSMs concurrently, and keeps the results in connection order.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/cluster/user_credential.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/authentication.h"
#include "orvelant/core/error.h"
#include "orvelant/crypto/rsa_signature.h"
#include "orvelant/util/secret.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::session {

using cluster::HsmConnectionPtr;
using cluster::UserCredential;
using cluster::VorlinSession;

inline constexpr std::string_view kAuthenticationTarget =
    "orvelant_provider::zeph1::session::authentication";
inline constexpr std::string_view kEncryptPasswordTarget =
    "orvelant_provider::zeph1::session::encrypt_password";
inline constexpr std::string_view kUserCredentialTarget =
    "orvelant_provider::zeph1::session::user_credential";

// ---- password encryption for one HSM ----

struct EncryptPasswordErrorKinds {
  static constexpr std::string_view kTypeName = "EncryptPasswordError";
  enum class Kind : uint8_t { InvalidKeyIv, Encryption, Disconnected, InternalError };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("InvalidKeyIv", "IV or Key used for encrypting password is invalid"),
      core::system_row("Encryption", "BlockModeError while encrypting password"),
      core::system_row("Disconnected", "Underlying connection to provider was lost"),
      {"InternalError", "{inner}", core::CauseRule::Inner, core::RetryRule::Inner,
       core::SourceRule::Inner},
  };
};
using EncryptPasswordError = core::ErrorFamily<EncryptPasswordErrorKinds>;

inline constexpr size_t kPasswordEncryptionKeySize = 32;
inline constexpr size_t kPasswordIvSize = 16;

// The HSM's form of a password: the IV, then AES-256-CBC under the PEK of password, session
// handle (big-endian), login nonce (big-endian) and PKCS #7 padding. The plaintext is built and
// encrypted in wiped memory; only the ciphertext leaves it. A key of another length or an IV of
// another length: InvalidKeyIv.
std::expected<core::Bytes, EncryptPasswordError> encrypt_password_inner(
    const util::SecretString& password, uint32_t session_handle, uint32_t login_nonce,
    std::span<const uint8_t> iv, std::span<const uint8_t> pek);
// The same for one HSM connection, with its PEK and login nonce (one snapshot of its connected
// state) and a fresh random IV. A connection that is not connected: Disconnected, nothing is
// encrypted.
asio::awaitable<std::expected<core::Bytes, EncryptPasswordError>> encrypt_password(
    HsmConnectionPtr connection, const util::SecretString& password, uint32_t session_handle);

// A connection error of the steps before the encryption (logged): Disconnected for a lost
// connection, an internal error otherwise.
EncryptPasswordError encrypt_password_error_from(const connection::HsmConnectionError& error);

// ---- login on every HSM ----

// One HSM whose first login step succeeded: its encrypted password and the session handle the
// login request carries.
struct EncryptedData {
  HsmConnectionPtr connection;
  core::Bytes encrypted_password;
  uint32_t session_handle = 0;
};
// The same with the 256-byte token signature of a login with a second factor.
struct EncryptedDataSignedToken {
  EncryptedData data;
  std::optional<crypto::Sha256Rsa2048Signature> signature;
};
// One HSM that refused (or could not be asked).
struct LoginFailure {
  core::LoginError error;
  HsmConnectionPtr connection;
};

// Logs the credential in on every usable HSM of the session's provider connection; stores it
// when at least one HSM accepted it; takes the HSMs that refused out of service. Fails with
// HsmLoginFailures when any HSM failed (first failure: login refusals first, then first-step
// failures, then second-factor failures, each in connection order).
asio::awaitable<std::expected<void, core::LoginHsmError>> login_hsm_get_any_error(
    std::shared_ptr<VorlinSession> session, UserCredential credential);
// The same, succeeding when at least one HSM accepted the login.
asio::awaitable<std::expected<void, core::LoginError>> login_hsm(
    std::shared_ptr<VorlinSession> session, UserCredential credential);
// login_hsm's reduction of login_hsm_get_any_error's outcome.
std::expected<void, core::LoginError> reduce_login_hsm_result(
    std::expected<void, core::LoginHsmError> result);

// The interface operations: the strategy's credential (with the MFA strategy, if any), then
// login_hsm or login_hsm_get_any_error.
asio::awaitable<std::expected<void, core::LoginError>> login(
    std::shared_ptr<VorlinSession> session, const core::AuthenticationStrategy& strategy,
    std::shared_ptr<core::MfaStrategy> mfa);
asio::awaitable<std::expected<void, core::LoginHsmError>> login_get_any_error(
    std::shared_ptr<VorlinSession> session, const core::AuthenticationStrategy& strategy,
    std::shared_ptr<core::MfaStrategy> mfa);

// The per-HSM steps. First: the session handle and the password encrypted for this HSM.
asio::awaitable<std::expected<EncryptedData, core::LoginError>> do_login(
    HsmConnectionPtr connection, const UserCredential& credential);
// Second: the login request with the encrypted password (and the signature of a second factor).
// A firmware failure is also recorded on the connection's metrics.
asio::awaitable<std::expected<void, core::LoginError>> do_login_with_encrypted_password(
    HsmConnectionPtr connection, const UserCredential& credential, core::Bytes encrypted_password,
    uint32_t session_handle, std::optional<crypto::Sha256Rsa2048Signature> signature);
// The login of one HSM connection with a stored credential, without a second factor: the two
// steps above. The provider connection's state updater runs it for a reconnecting HSM.
asio::awaitable<std::expected<void, core::LoginError>> relogin_hsm(
    HsmConnectionPtr connection, const UserCredential& credential);

core::LoginError map_firmware_error_to_login_error(const zeph1::FirmwareError& error,
                                                   const core::Role& role);
// A connection error of a login step (logged): Disconnected for a lost connection, an internal
// error otherwise.
core::LoginError login_error_from(const connection::HsmConnectionError& error);

// The first step's outcomes split into successes and failures, order kept.
std::pair<std::vector<EncryptedData>, std::vector<LoginFailure>>
collect_login_successes_and_failures_from_password_encryption(
    std::vector<std::pair<std::expected<EncryptedData, core::LoginError>, HsmConnectionPtr>> results);

// The second-factor stage: the SHA-256 of every HSM's encrypted password is signed by the
// strategy; the signatures are matched back by digest. An HSM without a valid signature fails
// with Mfa(TokenSign(MissingSignedToken)); a strategy failure fails the whole stage.
asio::awaitable<std::expected<
    std::pair<std::vector<EncryptedDataSignedToken>, std::vector<LoginFailure>>, core::MfaError>>
collect_login_successes_and_failures_from_mfa(std::vector<EncryptedData> encrypted,
                                              std::shared_ptr<core::MfaStrategy> strategy);

// ---- logout on every HSM ----

struct AuthenticationInternalErrorKinds {
  static constexpr std::string_view kTypeName = "AuthenticationInternalError";
  enum class Kind : uint8_t { UnexpectedNumberOfResponse };
  static constexpr Kind kLast = Kind::UnexpectedNumberOfResponse;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("UnexpectedNumberOfResponse",
                       "Unexpected number of responses received for authentication operation on "
                       "cluster."),
  };
};
using AuthenticationInternalError = core::ErrorFamily<AuthenticationInternalErrorKinds>;

// Deletes the session keys of every session of the provider connection, logs out on every usable
// HSM and, when at least one accepted, forgets the stored credential and reconnects every HSM
// connection of the pool.
asio::awaitable<std::expected<void, core::LogoutError>> logout(std::shared_ptr<VorlinSession> session);
// The logout of one HSM connection. A firmware failure is also recorded on its metrics.
asio::awaitable<std::expected<void, core::LogoutError>> do_logout(HsmConnectionPtr connection);

}  // namespace orvelant::session
