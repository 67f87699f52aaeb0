// What the provider session tests against the simulated cluster share: the bound of every wait,
// a bounded wait for a condition, an authentication strategy that hands over a user name and
// password (both from the provider's own test helpers), and the connection options of the tests.
#pragma once

#include <chrono>

#include "orvelant/cluster/vorlin_connection.h"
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

// A provider connection on `executor` whose pool looks at its HSMs every 200 ms and reconnects
// at once, and whose connect, keep-alive and start-up time-outs are hang guards.
inline orvelant::cluster::VorlinConnectionOptions sim_connection_options(asio::any_io_executor executor) {
  orvelant::cluster::VorlinConnectionOptions o;
  o.pool.monitor_period = std::chrono::milliseconds(200);
  o.pool.connection.server_connect.base_delay = std::chrono::milliseconds(10);
  o.pool.connection.server_connect.max_delay = std::chrono::milliseconds(80);
  o.pool.connection.server_connect.attempt_timeout = kHangGuard;
  o.pool.connection.keep_alive_timeout = kHangGuard;
  o.pool.connection.startup_timeout = kHangGuard;
  o.pool.executor = std::move(executor);
  return o;
}

}  // namespace provider_test
