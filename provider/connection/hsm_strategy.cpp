/*
 * Gives each outgoing request an id and works out which pending request an incoming packet
 * answers. The id travels in the header's inconnid field and is normally read back from there. For
 * the few request types listed in tracked_response_type the match goes by the response's message
 * type instead, using by_type_ and by_id_, two maps that mirror each other under map_mu_. An entry
 * made while preparing a packet is removed by the matching response or by process_request_as_done.
 */
#include "orvelant/connection/hsm_strategy.h"

#include "orvelant/util/log.h"

namespace orvelant::connection {

using SKind = DispatcherStrategyError::Kind;

// Maps a request type to the message type of its answer, which may differ: 67 is answered by 68,
// and 75 by 74. An empty result means the answer is matched by its id.
std::optional<uint32_t> tracked_response_type(uint8_t request_msg_type) {
  switch (request_msg_type) {
    case 3: return 3;    // keep-alive
    case 67: return 68;  // end-to-end hello step
    case 69: return 71;  // end-to-end key-exchange step
    case 75: return 74;  // end-to-end initialisation
    default: return std::nullopt;
  }
}

std::shared_ptr<VorlinDispatcherStrategy> VorlinDispatcherStrategy::create(OutOfBandSender out_of_band) {
  return std::make_shared<VorlinDispatcherStrategy>(std::move(out_of_band));
}

std::expected<void, DispatcherStrategyError> VorlinDispatcherStrategy::verify_request_format(
    const zeph1::HsmRequest& request) const {
  ORV_TRACE(kStrategyTarget, "Verifying request with header: {}", request.header().debug());
  if (auto v = request.verify_request(); !v) {
    return std::unexpected(DispatcherStrategyError(SKind::InvalidRequestPayloadLen, {v.error().display()}));
  }
  return {};
}

// Allows one pending request per tracked response type, as a second could not be told from the
// first. For example, request type 67 with id 5 stores 68 -> 5 and 5 -> 68; another 67 is then
// refused with RequestInProgress until a type 68 response arrives or id 5 is marked as done.
std::expected<void, DispatcherStrategyError>
VorlinDispatcherStrategy::register_handler_for_unmatchable_requests(const zeph1::qyv_msg_fixed& header,
                                                                    uint64_t unique_id) {
  const auto type = tracked_response_type(header.msg_type);
  if (!type) return {};
  std::lock_guard lock(map_mu_);
  if (by_type_.contains(*type)) {
    ORV_TRACE(kStrategyTarget, "Header of failed request: {}", header.debug());
    ORV_ERROR(kStrategyTarget, "Failed to send request. Message type: {}", *type);
    return std::unexpected(DispatcherStrategyError(SKind::RequestInProgress, {std::to_string(*type)}));
  }
  // An id that is still tracked loses its old type entry too, or that type would stay blocked with
  // no id leading to it. The type goes first because erasing from by_id_ invalidates the iterator.
  if (auto old = by_id_.find(unique_id); old != by_id_.end()) {
    ORV_WARN(kStrategyTarget, "UX000: Unexpected overwrite for msg_type: {} with id: {} in tracker", *type,
             unique_id);
    by_type_.erase(old->second);
    by_id_.erase(old);
  }
  by_type_.emplace(*type, unique_id);
  by_id_.emplace(unique_id, *type);
  return {};
}

std::expected<DispatcherStrategy::Prepared, DispatcherStrategyError>
VorlinDispatcherStrategy::prepare_packet_to_dispatch(zeph1::HsmRequest request) {
  // Checked before an id is drawn or anything is tracked, so a malformed request leaves no trace
  // in the maps.
  if (auto v = verify_request_format(request); !v) return std::unexpected(std::move(v.error()));
  // The atomic counter gives concurrent callers different ids without taking map_mu_. A request
  // refused below has still used up its id.
  const uint64_t id = next_unique_id_.fetch_add(1);
  ORV_TRACE(kStrategyTarget, "Successfully generated unique id: {}", id);
  request.set_header_inconnid(id);
  if (auto r = register_handler_for_unmatchable_requests(request.header(), id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Turning the request into bytes consumes it, so the id must be in the header by now.
  util::ByteBuf packet = std::move(request).into_vec();
  ORV_TRACE(kStrategyTarget, "Successfully created packet with unique id.");
  return Prepared{std::move(packet), id};
}

std::expected<DispatcherStrategy::Received, DispatcherStrategyError>
VorlinDispatcherStrategy::process_packet_received(std::span<const uint8_t> packet) {
  auto parsed = zeph1::HsmResponse::from_slice(packet);
  if (!parsed) {
    ORV_ERROR(kStrategyTarget, "HsmResponseProcessingError: {}", parsed.error().debug());
    using PK = zeph1::HsmResponseProcessingError::Kind;
    // The error kind decides what the caller sees: a bad header or payload becomes
    // SliceToStructFailed, the others Disconnected.
    switch (parsed.error().kind()) {
      case PK::HeaderProcessingFailed:
      case PK::InvalidResponsePayloadReceived:
        return std::unexpected(DispatcherStrategyError(SKind::SliceToStructFailed));
      case PK::GeneralHsmError:
      case PK::PayloadProcessingFailed:
      case PK::ResponseCodeProcessingFailed:
        return std::unexpected(DispatcherStrategyError(SKind::Disconnected));
    }
    // Reached by a kind that no case names, as the switch has no default.
    return std::unexpected(DispatcherStrategyError(SKind::Disconnected));
  }
  zeph1::HsmResponse response = std::move(*parsed);
  ORV_TRACE(kStrategyTarget, "Processing response with header: {}", response.header().debug());
  {
    std::lock_guard lock(map_mu_);
    // The type is looked up before inconnid is read, so a tracked request wins whatever id the
    // response carries: with 68 -> 5 stored, a type 68 response with inconnid 9 is returned as id
    // 5.
    if (auto it = by_type_.find(response.header().msg_type); it != by_type_.end()) {
      // Copied out before the entries go. Removing both lets the next request of this type
      // register.
      const uint64_t id = it->second;
      by_id_.erase(id);
      by_type_.erase(it);
      ORV_TRACE(kStrategyTarget, "Found unique_id in unhandled_response_map. Unique ID: {}", id);
      return Received{id, std::move(response)};
    }
  }
  const uint64_t id = response.header().inconnid;
  // Zero means the response names no request. It is still handed back, without an id, and the
  // caller decides what becomes of it.
  if (id == 0) {
    ORV_DEBUG(kStrategyTarget,
              "UX000: Discarding HSM response because it does not match a pending request. Response "
              "header: {}",
              response.header().debug());
    return Received{std::nullopt, std::move(response)};
  }
  ORV_TRACE(kStrategyTarget, "Successfully found unique_id for hsm response. Unique ID: {}", id);
  return Received{id, std::move(response)};
}

// Releases a tracked request whose answer has not come; otherwise its type would go on being
// refused. An id that is untracked or already answered is ignored.
void VorlinDispatcherStrategy::process_request_as_done(uint64_t unique_id) {
  ORV_DEBUG(kStrategyTarget, "Attempting to mark {} as done", unique_id);
  std::lock_guard lock(map_mu_);
  if (auto it = by_id_.find(unique_id); it != by_id_.end()) {
    by_type_.erase(it->second);
    by_id_.erase(it);
    ORV_TRACE(kStrategyTarget, "Found unique_id in unhandled_response_map. Unique ID: {} marked as handled",
              unique_id);
  }
}

std::expected<size_t, DispatcherStrategyError> VorlinDispatcherStrategy::get_payload_length(
    std::span<const uint8_t> header) {
  auto h = zeph1::qyv_msg_fixed::from_slice(header);
  if (!h) {
    ORV_ERROR(kStrategyTarget, "Failed to convert partial packet to Hsm header. Error: {}", h.error().debug());
    return std::unexpected(DispatcherStrategyError(SKind::SliceToStructFailed));
  }
  return size_t{h->in_len};
}

std::expected<void, DispatcherStrategyError> VorlinDispatcherStrategy::handle_non_application_response(
    zeph1::HsmResponse response) {
  // Does not wait for room in the queue: a full queue and any other send failure both end in
  // Disconnected, but only a full one is counted.
  auto r = out_of_band_.try_send(std::move(response));
  if (r) return {};
  if (r.error().kind == util::async::TrySendError<zeph1::HsmResponse>::Kind::Full) {
    const uint64_t n = out_of_band_overflows_.fetch_add(1) + 1;
    ORV_ERROR(kStrategyTarget,
              "CC000: Out of band queue is full ({} messages); closing the server connection. "
              "Overflows: {}",
              kOutOfBandQueueCapacity, n);
    return std::unexpected(DispatcherStrategyError(SKind::Disconnected));
  }
  ORV_ERROR(kStrategyTarget, "Failed to send out of band message to HsmConnection. Error: SendError {{ .. }}");
  return std::unexpected(DispatcherStrategyError(SKind::Disconnected));
}

}  // namespace orvelant::connection
