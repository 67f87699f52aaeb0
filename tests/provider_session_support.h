// What the provider session tests against the simulated cluster share: the bound of every wait,
// a bounded wait for a condition, and an authentication strategy that hands over a user name and
// password (both from the provider's own test helpers).
#pragma once

#include <chrono>

#include "password_strategy.h"

namespace provider_test {

// What a passing test never comes near: the bound of every wait for an event.
inline constexpr auto kHangGuard = std::chrono::seconds(90);

// Waits for a condition that a background task brings about.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = kHangGuard) {
  return orvelant::testing::eventually(std::move(f), limit);
}

using orvelant::testing::PasswordStrategy;

}  // namespace provider_test
