// What the user operations share: the cluster-wide run (one step per HSM, all joined inside the
// operation's task, results in connection order) with its aggregation, the taking of the usable
// connections, and the conversions of connection errors into the operations' errors.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/session.h"
#include "orvelant/session/user_management.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::session::user_management {

using connection::HsmConnectionError;
using HK = connection::HsmConnectionError::Kind;

// The step's result for every item (a connection, or what an earlier phase made for it), in
// connection order: every step runs to its end even when another fails, and no new task is
// spawned per HSM (a join in the caller's task). A step may take its item over.
template <typename T, typename Items, typename Step>
asio::awaitable<std::vector<T>> run_on_each(Items& items, Step& step) {
  std::vector<asio::awaitable<T>> steps;
  steps.reserve(items.size());
  for (auto& item : items) steps.push_back(step(item));
  co_return co_await util::async::join_all(std::move(steps));
}

// The outcome of a cluster-wide run: the first error in connection order other than the
// tolerated one; else the tolerated error when every HSM answered it; else success. An empty list
// never gets here (see usable_connections).
template <typename E>
std::expected<void, E> aggregate(std::vector<std::expected<void, E>> results,
                                 std::optional<typename E::Kind> tolerated) {
  size_t tolerated_count = 0;
  std::optional<E> tolerated_error;
  for (auto& r : results) {
    if (r) continue;
    if (tolerated && r.error().kind() == *tolerated) {
      ++tolerated_count;
      if (!tolerated_error) tolerated_error.emplace(std::move(r).error());
      continue;
    }
    return std::unexpected(std::move(r).error());
  }
  if (tolerated_error && tolerated_count == results.size()) {
    return std::unexpected(std::move(*tolerated_error));
  }
  return {};
}

using ops::engine::update_connection_metrics_from_orvelant_inner_error;

// Device(Disconnected) of an operation's error.
template <typename E>
E disconnected() {
  return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
}
// Provider(InternalError(inner)) of an operation's error.
template <typename E>
E internal_error(core::Error inner) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                     std::move(inner)));
}

// The usable connections of the session's provider connection for a user change. None usable
// (or the provider connection gone) is Device(Disconnected): nothing could be asked, so nothing
// may be reported as done. NoMatchingHsmFound: Provider(InternalError).
template <typename E>
asio::awaitable<std::expected<std::vector<HsmConnectionPtr>, E>> usable_connections(
    std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<std::vector<HsmConnectionPtr>, E>;
  auto connections = co_await get_hsm_connections(std::move(session));
  if (!connections) {
    if (connections.error().kind() == GetHsmConnectionError::Kind::NoMatchingHsmFound) {
      co_return Result(std::unexpected(internal_error<E>(std::move(connections).error())));
    }
    co_return Result(std::unexpected(disconnected<E>()));
  }
  if (connections->empty()) co_return Result(std::unexpected(disconnected<E>()));
  co_return Result(std::move(*connections));
}

// A connection error of a user operation: a lost connection (connecting, disconnected, or a
// login failure of the connection) is Device(Disconnected), anything else
// Provider(InternalError). With `operation` ("create user", ...) it is logged first.
template <typename E>
E from_connection_error(const HsmConnectionError& error, std::optional<std::string_view> operation) {
  if (operation) {
    ORV_ERROR(kUserManagementTarget, "HsmConnectionError received during {} request. Error: {}",
              *operation, error.display());
  }
  const HK k = error.kind();
  if (k == HK::ConnectingInProgress || k == HK::Disconnected || k == HK::Login) {
    return disconnected<E>();
  }
  return internal_error<E>(core::Error(error));
}

// The Role of a user operation as the HSM's user type; an Internal role has none:
// Attribute(InvalidAttributeValue(the role's display form)).
std::expected<zeph1::UserType, core::UserAttributeError> user_type_of(const core::Role& role);

}  // namespace orvelant::session::user_management
