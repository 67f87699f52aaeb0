// Failure metrics of the operations: an operation whose request the HSM answered with a failure
// reports that failure into the metrics of the HSM connection that carried it, so that the load
// balancer sends less work to an HSM that keeps failing on its own account.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "orvelant/core/error.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::ops::engine {

inline constexpr std::string_view kMetricsTarget = "orvelant_provider::zeph1::session::utils";

// Records one error on the connection's metrics when `error` is a system error; a caller error
// records nothing. Never fails: a connection without metrics (not connected) is only logged. The
// error must outlive the call (callers await it at once).
asio::awaitable<void> update_connection_metrics_from_orvelant_inner_error(
    std::shared_ptr<connection::HsmConnection> connection, const core::OrvelantInnerError& error);

}  // namespace orvelant::ops::engine
