// The credential of a login as the provider carries it to the HSMs: the HSM user type instead of
// the role, the user name, the password in wiped memory and, for a login with a second factor,
// the strategy that signs the HSMs' tokens. A provider connection keeps the credential of its
// last successful login in a UserCredentialStore, behind an asynchronous read-write lock: login
// and logout hold its write lock for their whole run, the re-login of a reconnecting HSM and the
// session information its read lock.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "orvelant/core/authentication.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/secret.h"
#include "orvelant/zeph1/binding.h"

namespace orvelant::cluster {

class UserCredential {
 public:
  // From raw values: the user name bytes become text as they are, the password bytes are copied
  // into wiped memory. Never fails.
  static UserCredential create(zeph1::UserType user_type,
                               std::optional<std::span<const uint8_t>> username,
                               std::optional<std::span<const uint8_t>> password,
                               std::shared_ptr<core::MfaStrategy> mfa_strategy);
  // From the credential an authentication strategy returned: the role becomes its HSM user type
  // (a role without one fails, and the strategy is released); an empty user name counts as none.
  static std::expected<UserCredential, zeph1::UserConversionError> user_credential_and_mfa(
      const core::UserCredential& credential, std::shared_ptr<core::MfaStrategy> mfa_strategy);

  // A copy shares the strategy and copies the password into new wiped memory.
  UserCredential(const UserCredential&) = default;
  UserCredential& operator=(const UserCredential&) = default;
  UserCredential(UserCredential&&) noexcept = default;
  UserCredential& operator=(UserCredential&&) noexcept = default;

  const std::optional<std::string>& username() const { return username_; }
  const std::optional<util::SecretString>& password() const { return password_; }
  const std::shared_ptr<core::MfaStrategy>& mfa_strategy() const { return mfa_strategy_; }
  zeph1::UserType user_type() const { return user_type_; }
  core::Role role() const { return zeph1::role_from_user_type(user_type_); }

  // "UserCredential { username: Some(\"alice\"), password: Some(<redacted>), mfa_strategy: None,
  // user_type: QD_CRYPTO_USER }": never the password.
  std::string debug() const;

 private:
  UserCredential(std::optional<std::string> username, std::optional<util::SecretString> password,
                 std::shared_ptr<core::MfaStrategy> mfa_strategy, zeph1::UserType user_type)
      : username_(std::move(username)),
        password_(std::move(password)),
        mfa_strategy_(std::move(mfa_strategy)),
        user_type_(user_type) {}
  std::optional<std::string> username_;
  std::optional<util::SecretString> password_;
  std::shared_ptr<core::MfaStrategy> mfa_strategy_;
  zeph1::UserType user_type_;
};

// The logged-in credential of one provider connection (empty: nobody is logged in).
class UserCredentialStore {
 public:
  // Holds the write lock while it lives; the credential may be read and replaced through it.
  class WriteGuard {
   public:
    std::optional<UserCredential>& credential() { return *slot_; }

   private:
    friend class UserCredentialStore;
    WriteGuard(util::async::AsyncRwLock::WriteGuard g, std::optional<UserCredential>* slot)
        : guard_(std::move(g)), slot_(slot) {}
    util::async::AsyncRwLock::WriteGuard guard_;
    std::optional<UserCredential>* slot_;
  };
  // Holds the read lock while it lives.
  class ReadGuard {
   public:
    const std::optional<UserCredential>& credential() const { return *slot_; }

   private:
    friend class UserCredentialStore;
    ReadGuard(util::async::AsyncRwLock::ReadGuard g, const std::optional<UserCredential>* slot)
        : guard_(std::move(g)), slot_(slot) {}
    util::async::AsyncRwLock::ReadGuard guard_;
    const std::optional<UserCredential>* slot_;
  };

  asio::awaitable<WriteGuard> write();
  asio::awaitable<ReadGuard> read();
  // The read lock at once when no writer holds or awaits it; nothing otherwise (read() waits).
  std::optional<ReadGuard> try_read();

 private:
  util::async::AsyncRwLock lock_;
  std::optional<UserCredential> credential_;  // guarded by lock_
};

}  // namespace orvelant::cluster
