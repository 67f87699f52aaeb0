/*
 * Adds one error to a connection's metrics when an inner error is caused by the system; any other
 * cause leaves after the trace line.
 */
#include "orvelant/ops/engine/metrics.h"

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::engine {

// The coroutine's own shared pointer keeps the connection alive across the await.
asio::awaitable<void> update_connection_metrics_from_orvelant_inner_error(
    std::shared_ptr<connection::HsmConnection> connection, const core::OrvelantInnerError& error) {
  ORV_TRACE(kMetricsTarget, "update metrics error: {}", error.debug());
  if (error.error_cause() != core::ErrorCause::SystemError) co_return;
  auto metrics = co_await connection->get_metrics();
  if (!metrics) {
    ORV_WARN(kMetricsTarget, "UX000: Failed to retrieve metrics: {}", metrics.error().display());
    co_return;
  }
  (*metrics)->add_error();
}

}  // namespace orvelant::ops::engine
