// Authentication and user management through a session: credentials and the strategies that
// produce them, the second-factor (MFA) vocabulary and its errors, login and logout with their
// errors (and which login failures are final), the user operations with their builder and errors,
// and the session information interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/streams.h"
#include "orvelant/util/secret.h"

namespace orvelant::core {

// ---- credentials and strategies ----

// What a login presents. The password lives in a locked, wiped buffer and is never shown.
class UserCredential {
 public:
  // Copies the password (when given) into a new secret buffer; an empty one is kept as present.
  static UserCredential create(Role role, std::string username,
                               std::optional<std::span<const uint8_t>> password);
  const Role& role() const { return role_; }
  const std::string& username() const { return username_; }
  // The password, or nothing when the credential has none.
  const util::SecretVec* password() const { return password_ ? &*password_ : nullptr; }
  // Role and user name; the password as present or absent only.
  std::string debug() const;

 private:
  UserCredential(Role r, std::string u, std::optional<util::SecretVec> p)
      : role_(std::move(r)), username_(std::move(u)), password_(std::move(p)) {}
  Role role_;
  std::string username_;
  std::optional<util::SecretVec> password_;
};

struct AuthenticationMechanismConversionErrorKinds {
  static constexpr std::string_view kTypeName = "AuthenticationMechanismConversionError";
  enum class Kind : uint8_t { InternalError };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      {"InternalError", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource},
  };
};
using AuthenticationMechanismConversionError =
    ErrorFamily<AuthenticationMechanismConversionErrorKinds>;

// Turns what the application supplied into credentials.
class AuthenticationStrategy {
 public:
  virtual ~AuthenticationStrategy() = default;
  virtual AsyncResult<util::SecretString, AuthenticationMechanismConversionError> to_user_pin()
      const = 0;
  virtual AsyncResult<UserCredential, AuthenticationMechanismConversionError>
  to_user_credential() const = 0;
};

// ---- second factor ----

// Whether a user signs login tokens: built from the two-factor flag (set: Enabled, value 0).
enum class MfaTokenSignStatus : uint8_t { Enabled = 0, Disabled = 1 };
constexpr MfaTokenSignStatus mfa_token_sign_status_from(bool two_factor) {
  return two_factor ? MfaTokenSignStatus::Enabled : MfaTokenSignStatus::Disabled;
}
std::string_view to_string(MfaTokenSignStatus s);

// A user's MFA state; absent when the HSMs disagree.
struct MfaStatus {
  std::optional<MfaTokenSignStatus> status;
  static constexpr MfaStatus create(std::optional<MfaTokenSignStatus> s) { return {s}; }
  bool operator==(const MfaStatus&) const = default;
};

// A token the HSM issues for signing (a 32-byte digest), and the user's signature over it.
struct UnsignedToken {
  Bytes token;
  bool operator==(const UnsignedToken&) const = default;
};
struct SignedToken {
  Bytes token;
  Bytes signature;
  bool operator==(const SignedToken&) const = default;
};

struct UnsignedTokenCreationErrorKinds {
  static constexpr std::string_view kTypeName = "UnsignedTokenCreationError";
  enum class Kind : uint8_t { FileWrite /* path, OS error */, Serialization /* text */ };
  static constexpr Kind kLast = Kind::Serialization;
  static constexpr KindRow kVariants[] = {
      caller_row("FileWrite", "Error writing file {}: {}"),
      system_row("Serialization", "Error in serializing data: {}"),
  };
};
using UnsignedTokenCreationError = ErrorFamily<UnsignedTokenCreationErrorKinds>;

struct GetSignedDataErrorKinds {
  static constexpr std::string_view kTypeName = "GetSignedDataError";
  enum class Kind : uint8_t {
    CommandLine,              // OS error
    FileRead,                 // path, OS error
    Deserialization,          // text
    WrongNumberOfSignatures,  // expected, found
  };
  static constexpr Kind kLast = Kind::WrongNumberOfSignatures;
  static constexpr KindRow kVariants[] = {
      caller_row("CommandLine", "Error reading command line: {}"),
      caller_row("FileRead", "Error reading file {}: {}"),
      system_row("Deserialization", "Error in deserializing data: {}"),
      system_row("WrongNumberOfSignatures", "Wrong number of signatures: expected {}, found {}"),
  };
};
using GetSignedDataError = ErrorFamily<GetSignedDataErrorKinds>;

// An operating-system error as the texts above show it: its message and its number.
Arg os_error_arg(std::error_code ec);

// Failures of the token-signing method. Whose fault: the nested error decides for the three
// wrapping kinds; the others are the caller's.
struct TokenSignErrorKinds {
  static constexpr std::string_view kTypeName = "TokenSignError";
  enum class Kind : uint8_t {
    UnsignedTokenCreation,  // UnsignedTokenCreationError
    SignedTokenRetrieval,   // GetSignedDataError
    PemRetrieval,           // GetSignedDataError
    InvalidPublicKey,
    UnsignedTokenLength,     // expected length
    InvalidSignatureLength,  // found, expected
    MissingSignedToken,
  };
  static constexpr Kind kLast = Kind::MissingSignedToken;
  static constexpr KindRow kVariants[] = {
      {"UnsignedTokenCreation", "Error creating unsigned tokens: {inner}", CauseRule::Inner,
       RetryRule::No, SourceRule::Inner},
      {"SignedTokenRetrieval", "Error retrieving signed tokens: {inner}", CauseRule::Inner,
       RetryRule::No, SourceRule::Inner},
      {"PemRetrieval", "Error retrieving PEM file: {inner}", CauseRule::Inner, RetryRule::No,
       SourceRule::Inner},
      caller_row("InvalidPublicKey", "Failed to decode the PEM formatted RSA public key"),
      caller_row("UnsignedTokenLength", "Invalid unsigned token length. Expected: {}"),
      caller_row("InvalidSignatureLength", "Invalid signature length: {}. Expected: {}"),
      caller_row("MissingSignedToken", "One or more required tokens missing from signed token file"),
  };
  static constexpr Kind kind_for(std::type_identity<UnsignedTokenCreationError>) {
    return Kind::UnsignedTokenCreation;
  }
};
using TokenSignError = ErrorFamily<TokenSignErrorKinds>;

// The second factor handed to a login: signs the tokens the HSMs issue.
class MfaStrategy {
 public:
  virtual ~MfaStrategy() = default;
  // The strategy's name, as "not supported" errors show it.
  virtual std::string name() const = 0;
  virtual AsyncResult<std::vector<SignedToken>, TokenSignError> sign_tokens(
      std::vector<UnsignedToken> tokens) = 0;
};

// What a token signer of a user modification returns: the signed tokens and the PEM text of the
// RSA public key that verifies them.
struct MfaSignedData {
  std::vector<SignedToken> tokens;
  std::string public_key_pem;
};
class MfaSigner {
 public:
  virtual ~MfaSigner() = default;
  virtual AsyncResult<MfaSignedData, TokenSignError> sign_tokens(
      std::vector<UnsignedToken> tokens) = 0;
};
// An MFA change that accompanies a user modification: a signer, or none (MFA switched off).
struct MfaUserUpdate {
  std::shared_ptr<MfaSigner> signer;
};

// Never retryable; whose fault depends on the nested error.
struct MfaErrorKinds {
  static constexpr std::string_view kTypeName = "MfaError";
  enum class Kind : uint8_t { TokenSign, MfaStrategyNotSupported /* name */ };
  static constexpr Kind kLast = Kind::MfaStrategyNotSupported;
  static constexpr KindRow kVariants[] = {
      {"TokenSign", "{inner}", CauseRule::Inner, RetryRule::No, SourceRule::Inner},
      caller_row("MfaStrategyNotSupported", "The MFA strategy {} is not supported on this provider"),
  };
  static constexpr Kind kind_for(std::type_identity<TokenSignError>) { return Kind::TokenSign; }
};
using MfaError = ErrorFamily<MfaErrorKinds>;

// ---- login and logout ----

struct LoginErrorKinds {
  static constexpr std::string_view kTypeName = "LoginError";
  enum class Kind : uint8_t {
    NotImplemented,
    AlreadyLoggedIn,
    AnotherUserAlreadyLoggedIn,
    AuthenticationCredentialRetrievalFailure,  // inner error
    CryptoOfficerLoginDuringReadOnlySession,
    Disconnected,
    IncorrectAuthenticationCredentials,
    InternalError,  // inner error
    InvalidSession,
    InvalidRole,  // Role (debug text)
    UserLocked,
    Mfa,  // MfaError
  };
  static constexpr Kind kLast = Kind::Mfa;
  static constexpr KindRow kVariants[] = {
      system_row("NotImplemented", "Login is not implemented"),
      caller_row("AlreadyLoggedIn", "User is already logged in"),
      caller_row("AnotherUserAlreadyLoggedIn", "Another user is already logged in"),
      wraps_error("AuthenticationCredentialRetrievalFailure",
                  "Failed to retrieve authentication credentials. {inner:?}"),
      caller_row("CryptoOfficerLoginDuringReadOnlySession",
                 "Cannot login as CryptoOfficer as ReadOnly session exists"),
      system_row("Disconnected", "Underlying connection to provider was lost"),
      caller_row("IncorrectAuthenticationCredentials", "Incorrect authentication credentials"),
      wraps_error("InternalError"),
      caller_row("InvalidSession", "Invalid session"),
      caller_row("InvalidRole", "Invalid Role {}"),
      caller_row("UserLocked", "Too many invalid authentication attempts, user locked"),
      {"Mfa", "{inner}", CauseRule::Inner, RetryRule::No, SourceRule::None},
  };
  // Final failures: logging in again with the same credentials will not succeed.
  static constexpr bool kTerminal[] = {true,  false, false, false, true, false,
                                       true,  false, false, true,  true, true};
  static constexpr Kind kind_for(std::type_identity<MfaError>) { return Kind::Mfa; }
};
using LoginError = ErrorFamily<LoginErrorKinds>;
static_assert(std::size(LoginErrorKinds::kTerminal) == std::size(LoginErrorKinds::kVariants));

bool is_terminal(const LoginError& e);

// The outcome of a login that reports every HSM's failure: the login failed as a whole
// (Login), or some HSMs refused it (HsmLoginFailures: the first failure, how many failed, how
// many were asked). Whose fault and whether to retry: the carried login error's.
struct LoginHsmErrorKinds {
  static constexpr std::string_view kTypeName = "LoginHsmError";
  enum class Kind : uint8_t {
    Login,             // LoginError
    HsmLoginFailures,  // failed_count, hsm_count; first_error as the inner error
    NotImplemented,
  };
  static constexpr Kind kLast = Kind::NotImplemented;
  static constexpr KindRow kVariants[] = {
      {"Login", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::Inner},
      {"HsmLoginFailures", "Login failed on {} of {} HSMs. First error: {inner}", CauseRule::Inner,
       RetryRule::Inner, SourceRule::Inner},
      system_row("NotImplemented", "Login is not implemented"),
  };
  static constexpr Kind kind_for(std::type_identity<LoginError>) { return Kind::Login; }
};
using LoginHsmError = ErrorFamily<LoginHsmErrorKinds>;

LoginHsmError hsm_login_failures(LoginError first_error, uint64_t failed_count, uint64_t hsm_count);
// The fields of HsmLoginFailures (nothing for the other kinds).
struct HsmLoginFailures {
  LoginError first_error;
  uint64_t failed_count = 0;
  uint64_t hsm_count = 0;
};
std::optional<HsmLoginFailures> hsm_login_failures_of(const LoginHsmError& e);
// The LoginError a Login kind carries (nothing for the other kinds).
std::optional<LoginError> login_error_of(const LoginHsmError& e);
LoginError invalid_role_error(const Role& role);
// A token-signing failure of a login: Mfa(TokenSign(e)).
LoginError login_error_from(TokenSignError e);

struct LogoutErrorKinds {
  static constexpr std::string_view kTypeName = "LogoutError";
  enum class Kind : uint8_t { Disconnected, InternalError, InvalidSession, UserNotLoggedIn };
  static constexpr Kind kLast = Kind::UserNotLoggedIn;
  static constexpr KindRow kVariants[] = {
      system_row("Disconnected", "Underlying connection to provider was lost"),
      wraps_error("InternalError"),
      caller_row("InvalidSession", "Invalid session"),
      caller_row("UserNotLoggedIn", "No valid login found to logout"),
  };
};
using LogoutError = ErrorFamily<LogoutErrorKinds>;

class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual AsyncResult<void, LoginError> login(const AuthenticationStrategy& strategy) = 0;
  virtual AsyncResult<void, LoginError> login_with_mfa(const AuthenticationStrategy& strategy,
                                                       std::unique_ptr<MfaStrategy> mfa) = 0;
  virtual AsyncResult<void, LoginHsmError> login_get_any_error(
      const AuthenticationStrategy& strategy) = 0;
  virtual AsyncResult<void, LoginHsmError> login_with_mfa_get_any_error(
      const AuthenticationStrategy& strategy, std::unique_ptr<MfaStrategy> mfa) = 0;
  virtual AsyncResult<void, LogoutError> logout() = 0;
};

// ---- session information ----

enum class SessionType : uint8_t { ReadWrite = 0, ReadOnly = 1 };
std::string_view to_string(SessionType t);

// The HSM's description of a session: slot, state, flags and device error.
struct SessionInfo {
  uint32_t slot_id = 0;
  uint32_t state = 0;
  uint32_t flags = 0;
  uint32_t device_error = 0;
  bool operator==(const SessionInfo&) const = default;
};

class GetSessionInfo {
 public:
  virtual ~GetSessionInfo() = default;
  virtual AsyncResult<SessionInfo, Error> get_session_info() = 0;
  virtual SessionType session_type() const = 0;
};

// ---- user management ----

enum class UserAttributeDiscriminants : uint8_t { Role = 0, Credential = 1, Username = 2, Mfa = 3 };
std::string_view to_string(UserAttributeDiscriminants k);
inline Arg user_attribute_arg(UserAttributeDiscriminants k) {
  return Arg::name(std::string(to_string(k)));
}

// A credential given to a user operation: a password, in secret memory.
struct Credential {
  util::SecretString password;
  std::string_view name() const { return "Password"; }
};

// One property of a user operation.
class UserAttribute {
 public:
  using Value = std::variant<Role, Credential, std::string, MfaUserUpdate>;

  static UserAttribute role(Role r) { return UserAttribute(std::move(r)); }
  static UserAttribute password(util::SecretString p) { return UserAttribute(Credential{std::move(p)}); }
  static UserAttribute username(std::string u) { return UserAttribute(std::move(u)); }
  // An MFA change: a signer registers the user's MFA key, none switches the checks off.
  static UserAttribute mfa(MfaUserUpdate m) { return UserAttribute(std::move(m)); }

  UserAttributeDiscriminants kind() const {
    return static_cast<UserAttributeDiscriminants>(value_.index());
  }
  const Value& value() const { return value_; }
  Value& value_mut() { return value_; }
  // The name with the credential's own name: "Credential(Password)".
  std::string name() const;
  std::string display() const { return std::string(to_string(kind())); }
  std::string debug() const { return name(); }

 private:
  explicit UserAttribute(Value v) : value_(std::move(v)) {}
  Value value_;
};

struct UserAttributeErrorKinds {
  static constexpr std::string_view kTypeName = "UserAttributeError";
  enum class Kind : uint8_t { MissingRequiredAttribute /* kind */, InvalidAttributeValue /* text */ };
  static constexpr Kind kLast = Kind::InvalidAttributeValue;
  static constexpr KindRow kVariants[] = {
      caller_row("MissingRequiredAttribute", "Missing required attribute: {}"),
      caller_row("InvalidAttributeValue", "Invalid attribute value: {}"),
  };
};
using UserAttributeError = ErrorFamily<UserAttributeErrorKinds>;

// A property refused by add_attribute. It has no text of its own; the rows give its debug form.
struct AddUserAttributeErrorKinds {
  static constexpr std::string_view kTypeName = "AddUserAttributeError";
  enum class Kind : uint8_t { UnsupportedAttribute /* kind, reason */, DuplicateAttribute /* kind */ };
  static constexpr Kind kLast = Kind::DuplicateAttribute;
  static constexpr KindRow kVariants[] = {
      caller_row("UnsupportedAttribute", "UnsupportedAttribute({}, {:?})"),
      caller_row("DuplicateAttribute", "DuplicateAttribute({})"),
  };
};
using AddUserAttributeError = ErrorFamily<AddUserAttributeErrorKinds>;

namespace detail {
// The Attribute kind of the user operations: the caller's fault, whatever the nested reason.
inline constexpr KindRow kUserAttributeRow = {"Attribute", "{inner}", CauseRule::Caller,
                                              RetryRule::No, SourceRule::Inner};
}  // namespace detail

struct ListUsersErrorKinds {
  static constexpr std::string_view kTypeName = "ListUsersError";
  enum class Kind : uint8_t { Provider, Device };
  static constexpr Kind kLast = Kind::Device;
  static constexpr KindRow kVariants[] = {wraps_common("Provider"), wraps_common("Device")};
};
using ListUsersError = ErrorFamily<ListUsersErrorKinds>;

struct CreateUserErrorKinds {
  static constexpr std::string_view kTypeName = "CreateUserError";
  enum class Kind : uint8_t {
    AdminNotLoggedIn, Attribute, DuplicateUser, RoleMismatch, Device, Provider, Session,
  };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      caller_row("AdminNotLoggedIn", "An Admin must be logged in to create a user"),
      detail::kUserAttributeRow,
      caller_row("DuplicateUser", "This user already exists"),
      caller_row("RoleMismatch", "This user already exists with a different role"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
  };
  static constexpr Kind kind_for(std::type_identity<UserAttributeError>) { return Kind::Attribute; }
};
using CreateUserError = ErrorFamily<CreateUserErrorKinds>;

struct ModifyUserErrorKinds {
  static constexpr std::string_view kTypeName = "ModifyUserError";
  enum class Kind : uint8_t {
    AdminNotLoggedIn, UserDoesNotExist, RoleMismatch, UserLoggedIn, MfaEnabled, QuorumEnabled,
    Attribute, Device, Provider, Session, Mfa,
  };
  static constexpr Kind kLast = Kind::Mfa;
  static constexpr KindRow kVariants[] = {
      caller_row("AdminNotLoggedIn", "An Admin must be logged in to modify a user"),
      caller_row("UserDoesNotExist", "Specified user does not exist"),
      caller_row("RoleMismatch",
                 "Existing user role does not the match the role provided to this command"),
      caller_row("UserLoggedIn", "Specified user is currently logged in"),
      caller_row("MfaEnabled",
                 "Cannot change password directly when Mfa enabled; change Mfa status first"),
      caller_row("QuorumEnabled",
                 "Cannot change password directly when Quorum public key registered."),
      detail::kUserAttributeRow,
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
      {"Mfa", "{inner}", CauseRule::Inner, RetryRule::No, SourceRule::Inner},
  };
  static constexpr Kind kind_for(std::type_identity<UserAttributeError>) { return Kind::Attribute; }
  static constexpr Kind kind_for(std::type_identity<MfaError>) { return Kind::Mfa; }
};
using ModifyUserError = ErrorFamily<ModifyUserErrorKinds>;

struct DeleteUserErrorKinds {
  static constexpr std::string_view kTypeName = "DeleteUserError";
  enum class Kind : uint8_t {
    AdminNotLoggedIn, UserDoesNotExist, RoleMismatch, UserHasMappedKeys, UserCannotBeDeleted,
    UserLoggedIn, Attribute, Device, Provider, Session,
  };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      caller_row("AdminNotLoggedIn", "An Admin must be logged in to delete a user"),
      caller_row("UserDoesNotExist", "Specified user does not exist"),
      caller_row("RoleMismatch",
                 "Existing user role does not the match the role provided to this command"),
      caller_row("UserHasMappedKeys", "Cannot delete a user with mapped keys"),
      caller_row("UserCannotBeDeleted", "Specified user cannot be deleted"),
      caller_row("UserLoggedIn", "Specified user is currently logged in"),
      detail::kUserAttributeRow,
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
  };
  static constexpr Kind kind_for(std::type_identity<UserAttributeError>) { return Kind::Attribute; }
};
using DeleteUserError = ErrorFamily<DeleteUserErrorKinds>;

// A listing failure inside another user operation: its Device and Provider become theirs.
CreateUserError create_user_error_from(const ListUsersError& e);
ModifyUserError modify_user_error_from(const ListUsersError& e);
DeleteUserError delete_user_error_from(const ListUsersError& e);
// A token-signing failure of a modification: Mfa(TokenSign(e)).
ModifyUserError modify_user_error_from(TokenSignError e);

// One user of a listing.
struct User {
  std::string username;
  std::optional<Role> role;
  std::optional<bool> locked;
  bool missing_on_some_hsms = false;
  MfaStatus mfa;
};

// One user operation: properties first, then one commit (which consumes the operation; the
// builder must stay alive until the commit completes).
template <typename Output, typename E>
class UserOperationBuilder {
 public:
  using OutputType = Output;
  using ErrorType = E;
  virtual ~UserOperationBuilder() = default;
  // Takes the property over, or refuses it at once (a refused password is wiped with it).
  virtual std::expected<void, AddUserAttributeError> add_attribute(UserAttribute attribute) = 0;
  // A property that was never given comes back as Attribute(MissingRequiredAttribute).
  virtual AsyncResult<Output, E> commit() = 0;
};

using CreateUserOperationBuilder = UserOperationBuilder<void, CreateUserError>;
using ModifyUserOperationBuilder = UserOperationBuilder<void, ModifyUserError>;
using DeleteUserOperationBuilder = UserOperationBuilder<void, DeleteUserError>;
using ListUsersOperationBuilder = UserOperationBuilder<std::vector<User>, ListUsersError>;
// Cluster activation's error belongs to the session's implementation; it travels type-erased.
using ActivateClusterOperationBuilder = UserOperationBuilder<void, Error>;

class UserManagement {
 public:
  virtual ~UserManagement() = default;
  virtual std::unique_ptr<CreateUserOperationBuilder> create_user_operation_builder() = 0;
  virtual std::unique_ptr<ModifyUserOperationBuilder> modify_user_operation_builder() = 0;
  virtual std::unique_ptr<DeleteUserOperationBuilder> delete_user_operation_builder() = 0;
  virtual std::unique_ptr<ListUsersOperationBuilder> list_users_operation_builder() = 0;
  virtual std::unique_ptr<ActivateClusterOperationBuilder> activate_cluster_operation_builder() = 0;
};

}  // namespace orvelant::core
