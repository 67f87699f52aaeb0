/*
 * Handles messages that the HSM server sends outside the normal request and response exchange. A
 * long-running task takes them from a queue one at a time and passes each to a dispatcher that
 * goes by message type. Cluster info is split into header and records for the context to process,
 * while a mitigation response is matched to its waiting task through the tracker of the connection
 * pool. A message that fails is logged and does not stop the task.
 */
#include "orvelant/connection/out_of_band.h"

#include <asio/use_awaitable.hpp>

#include "orvelant/util/log.h"

namespace orvelant::connection {

namespace {

using OK = OutOfBandMessageHandlingError::Kind;
using HK = PersistentKeyMitigationResponseHandlingError::Kind;

// A payload exactly as long as the header passes the check and yields an empty records span. Both
// spans point into the payload, which must stay alive until the awaited handler is done.
asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>> handle_cluster_info_message(
    std::span<const uint8_t> payload, ClusterMessageReceiver& handler, OutOfBandContext& context) {
  ORV_TRACE(kOutOfBandTarget, "hsm_response_payload:{}, cluster_info_message_header len:{}", payload.size(),
            kClusterInfoHeaderSize);
  if (payload.size() < kClusterInfoHeaderSize) {
    ORV_WARN(kOutOfBandTarget, "Actual cluster info message length {} is less than expected length {}",
             payload.size(), kClusterInfoHeaderSize);
    co_return std::unexpected(OutOfBandMessageHandlingError(OK::PayloadTooSmall));
  }
  // The header is copied out by the caller's bounds-checked reader; no alignment is needed.
  const auto header = payload.first(kClusterInfoHeaderSize);
  const auto records = payload.subspan(kClusterInfoHeaderSize);
  ORV_TRACE(kOutOfBandTarget, "Cluster Info Payload Len {}", records.size());
  co_return co_await context.handle_cluster_info(handler, header, records);
}

// Failing to get the pool and failing to get its tracker are both reported as
// TrackerAcquisitionFailed, with the cause wrapped inside. The node id may be absent here; the
// inner handler turns that into an error of its own.
asio::awaitable<std::expected<void, PersistentKeyMitigationResponseHandlingError>> mitigation(
    ClusterMessageReceiver& handler, OutOfBandContext& context, const zeph1::HsmResponse& response) {
  ORV_TRACE(kOutOfBandTarget, "Received des3 persistent key mitigation response.");
  auto pool = co_await handler.get_connection_pool_arc();
  if (!pool) {
    co_return std::unexpected(
        PersistentKeyMitigationResponseHandlingError(HK::TrackerAcquisitionFailed, core::Error(std::move(pool.error()))));
  }
  auto tracker = (*pool)->get_persistent_key_handle_mitigation_tracker_arc();
  if (!tracker) {
    co_return std::unexpected(
        PersistentKeyMitigationResponseHandlingError(HK::TrackerAcquisitionFailed, core::Error(std::move(tracker.error()))));
  }
  const auto node = co_await context.node_id();
  co_return handle_3des_persistent_key_mitigation_response_inner(**tracker, response, node);
}

}  // namespace

// The response is taken by value, so it lives in the coroutine frame and the payload span stays
// valid across the awaits. Only cluster info errors reach the caller: a failed mitigation and an
// unknown type are logged as warnings and count as handled.
asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>> handle_oob_response(
    const std::shared_ptr<ClusterMessageReceiver>& handler, OutOfBandContext& context, zeph1::HsmResponse response) {
  const uint8_t type = response.header().msg_type;
  if (type == kClusterInfoMsgType) {
    co_return co_await handle_cluster_info_message(response.payload(), *handler, context);
  }
  if (type == kMitigationResponseMsgType) {
    auto r = co_await mitigation(*handler, context, response);
    if (!r) ORV_WARN(kOutOfBandTarget, "Persistent key mitigation failed. Reason: {}", r.error().display());
    co_return std::expected<void, OutOfBandMessageHandlingError>{};
  }
  ORV_WARN(kOutOfBandTarget, "UX000: Unable to interpret message type received from server: {}", type);
  co_return std::expected<void, OutOfBandMessageHandlingError>{};
}

// Handler and context are shared pointers held by value, which keeps both alive for as long as the
// loop runs. The next message is not received until the current one has been handled, so messages
// are processed in queue order.
asio::awaitable<void> out_of_band_task(std::shared_ptr<ClusterMessageReceiver> handler,
                                       std::shared_ptr<OutOfBandContext> context,
                                       util::async::Receiver<zeph1::HsmResponse> queue) {
  for (;;) {
    auto next = co_await queue.async_receive(asio::use_awaitable);
    if (!next) {
      ORV_DEBUG(kOutOfBandTarget, "Out of band message sender is dropped");
      co_return;
    }
    ORV_DEBUG(kOutOfBandTarget, "Received out of band message");
    auto r = co_await handle_oob_response(handler, *context, std::move(*next));
    if (!r) ORV_ERROR(kOutOfBandTarget, "Error encountered handling OOB message: {}", r.error().display());
  }
}

}  // namespace orvelant::connection
