// The two ways a login's credentials are supplied: one PIN holding user name and password joined
// by a separator, or a user name and a password. Both keep their secret in a SecretString and
// never copy it into ordinary memory: the PIN is split on views of the secret, the password
// reaches the credential as a view of the secret, and the PIN form is built in a new
// SecretString. Only the user name becomes an ordinary string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelant/core/authentication.h"
#include "orvelant/util/secret.h"

namespace orvelant::sdk {

inline constexpr std::string_view kPinAuthenticationTarget =
    "orvelant_sdk_common::authentication::pin_based_authentication";

struct PinBasedAuthenticationToUserCredentialConversionErrorKinds {
  static constexpr std::string_view kTypeName =
      "PinBasedAuthenticationToUserCredentialConversionError";
  enum class Kind : uint8_t { InvalidNumberOfPartsAfterSplit /* parts found */ };
  static constexpr Kind kLast = Kind::InvalidNumberOfPartsAfterSplit;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("InvalidNumberOfPartsAfterSplit",
                       "Error in splitting pin. Expected at most 2 parts, found {}"),
  };
};
using PinBasedAuthenticationToUserCredentialConversionError =
    core::ErrorFamily<PinBasedAuthenticationToUserCredentialConversionErrorKinds>;

class PinBasedAuthentication final : public core::AuthenticationStrategy {
 public:
  // `pin` absent: the caller gave none. The Java layer's separator is ":".
  PinBasedAuthentication(core::Role role, std::optional<util::SecretString> pin,
                         std::string separator)
      : role_(std::move(role)), pin_(std::move(pin)), separator_(std::move(separator)) {}

  // A copy of the PIN (empty when there is none).
  core::AsyncResult<util::SecretString, core::AuthenticationMechanismConversionError> to_user_pin()
      const override;
  // The part before the separator is the user name, the one after it the password (none without
  // a separator); more than one separator fails. No PIN: neither user name nor password. An
  // empty separator splits nothing.
  core::AsyncResult<core::UserCredential, core::AuthenticationMechanismConversionError>
  to_user_credential() const override;

 private:
  core::Role role_;
  std::optional<util::SecretString> pin_;
  std::string separator_;
};

class UsernamePasswordBasedAuthentication final : public core::AuthenticationStrategy {
 public:
  UsernamePasswordBasedAuthentication(core::Role role, std::optional<std::string> username,
                                      std::optional<util::SecretString> password)
      : role_(std::move(role)), username_(std::move(username)), password_(std::move(password)) {}

  // "<user name>:<password>" (either may be empty); an empty PIN when neither is present.
  core::AsyncResult<util::SecretString, core::AuthenticationMechanismConversionError> to_user_pin()
      const override;
  // The role with the user name (empty when absent) and a copy of the password. Never fails.
  core::AsyncResult<core::UserCredential, core::AuthenticationMechanismConversionError>
  to_user_credential() const override;

 private:
  core::Role role_;
  std::optional<std::string> username_;
  std::optional<util::SecretString> password_;
};

}  // namespace orvelant::sdk
