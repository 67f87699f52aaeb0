// What the provider session tests against the simulated cluster share: a bounded wait for a
// condition, and an authentication strategy that hands over a user name and password.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/core/authentication.h"

namespace provider_test {

// What a passing test never comes near: the bound of every wait for an event.
inline constexpr auto kHangGuard = std::chrono::seconds(90);

// Waits for a condition that a background task brings about; the checks thin out while the
// wait goes on.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = kHangGuard) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(10);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return f();
}

// A user name and password, as the application's authentication strategy hands them over.
class PasswordStrategy : public orvelant::core::AuthenticationStrategy {
 public:
  PasswordStrategy(orvelant::core::Role role, std::string user, std::string password)
      : role_(std::move(role)), user_(std::move(user)), password_(std::move(password)) {}
  orvelant::core::AsyncResult<orvelant::util::SecretString,
                              orvelant::core::AuthenticationMechanismConversionError>
  to_user_pin() const override {
    co_return orvelant::util::SecretString(password_);
  }
  orvelant::core::AsyncResult<orvelant::core::UserCredential,
                              orvelant::core::AuthenticationMechanismConversionError>
  to_user_credential() const override {
    const std::vector<uint8_t> pw(password_.begin(), password_.end());
    co_return orvelant::core::UserCredential::create(role_, user_, std::span<const uint8_t>(pw));
  }

 private:
  orvelant::core::Role role_;
  std::string user_;
  std::string password_;
};

}  // namespace provider_test
