// For tests that log a provider connection in: a user name and password as the application's
// authentication strategy hands them over, and a bounded wait for a condition that a background
// task brings about.
#pragma once

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/core/authentication.h"
#include "orvelant/util/secret.h"

namespace orvelant::testing {

class PasswordStrategy : public core::AuthenticationStrategy {
 public:
  PasswordStrategy(core::Role role, std::string user, std::string password)
      : role_(std::move(role)), user_(std::move(user)), password_(std::move(password)) {}
  core::AsyncResult<util::SecretString, core::AuthenticationMechanismConversionError> to_user_pin()
      const override {
    co_return util::SecretString(password_);
  }
  core::AsyncResult<core::UserCredential, core::AuthenticationMechanismConversionError>
  to_user_credential() const override {
    const std::vector<uint8_t> pw(password_.begin(), password_.end());
    co_return core::UserCredential::create(role_, user_, std::span<const uint8_t>(pw));
  }

 private:
  core::Role role_;
  std::string user_;
  std::string password_;
};

// Whether `f` holds within `limit`; the checks thin out as the wait goes on.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return f();
}

}  // namespace orvelant::testing
