#include "orvelant/cluster/user_credential.h"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>

namespace orvelant::cluster {

namespace {

util::SecretString secret_text(std::span<const uint8_t> bytes) {
  return util::SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

UserCredential UserCredential::create(zeph1::UserType user_type,
                                      std::optional<std::span<const uint8_t>> username,
                                      std::optional<std::span<const uint8_t>> password,
                                      std::shared_ptr<core::MfaStrategy> mfa_strategy) {
  std::optional<std::string> name;
  if (username) name.emplace(username->begin(), username->end());
  std::optional<util::SecretString> secret;
  if (password) secret.emplace(secret_text(*password));
  return UserCredential(std::move(name), std::move(secret), std::move(mfa_strategy), user_type);
}

std::expected<UserCredential, zeph1::UserConversionError> UserCredential::user_credential_and_mfa(
    const core::UserCredential& credential, std::shared_ptr<core::MfaStrategy> mfa_strategy) {
  auto user_type = zeph1::user_type_from_role(credential.role());
  if (!user_type) return std::unexpected(std::move(user_type).error());
  std::optional<std::string> name;
  if (!credential.username().empty()) name = credential.username();
  std::optional<util::SecretString> secret;
  if (const auto* p = credential.password()) secret.emplace(secret_text(p->inner_secret()));
  return UserCredential(std::move(name), std::move(secret), std::move(mfa_strategy), *user_type);
}

std::string UserCredential::debug() const {
  return fmt::format(
      "UserCredential {{ username: {}, password: {}, mfa_strategy: {}, user_type: {} }}",
      username_ ? fmt::format("Some({})", core::Arg(*username_).debug()) : std::string("None"),
      password_ ? "Some(<redacted>)" : "None",
      mfa_strategy_ ? fmt::format("Some({})", mfa_strategy_->name()) : std::string("None"),
      zeph1::to_string(user_type_));
}

asio::awaitable<UserCredentialStore::WriteGuard> UserCredentialStore::write() {
  auto guard = co_await lock_.acquire_write();
  co_return WriteGuard(std::move(guard), &credential_);
}

asio::awaitable<UserCredentialStore::ReadGuard> UserCredentialStore::read() {
  auto guard = co_await lock_.acquire_read();
  co_return ReadGuard(std::move(guard), &credential_);
}

std::optional<UserCredentialStore::ReadGuard> UserCredentialStore::try_read() {
  auto guard = lock_.try_read();
  if (!guard) return std::nullopt;
  return ReadGuard(std::move(*guard), &credential_);
}

}  // namespace orvelant::cluster
