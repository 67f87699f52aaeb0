// The HSM side of the dispatcher: 56-byte message headers followed by their payload. Every request
// gets a unique id (1, 2, 3, ...) in the header's inconnid, which the HSM echoes. The keep-alive
// and the three end-to-end set-up steps are matched by their response's message type instead,
// so at most one request of each of those kinds may be in flight. Responses that match neither
// way go to the out-of-band queue; when it is full the strategy reports itself disconnected, and
// the reader ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "orvelant/connection/dispatcher.h"
#include "orvelant/connection/server_link.h"
#include "orvelant/util/async/channel.h"

namespace orvelant::connection {

inline constexpr std::string_view kStrategyTarget =
    "orvelant_provider::zeph1::hsm_connection::dispatcher_strategy";


// The response message type under which a request of `request_msg_type` is tracked, if it is.
std::optional<uint32_t> tracked_response_type(uint8_t request_msg_type);

class VorlinDispatcherStrategy final : public DispatcherStrategy {
 public:
  static constexpr size_t kHeaderSize = zeph1::qyv_msg_fixed::kSize;

  static std::shared_ptr<VorlinDispatcherStrategy> create(OutOfBandSender out_of_band);
  explicit VorlinDispatcherStrategy(OutOfBandSender out_of_band) : out_of_band_(std::move(out_of_band)) {}

  std::expected<void, DispatcherStrategyError> verify_request_format(const zeph1::HsmRequest& request) const;

  std::expected<Prepared, DispatcherStrategyError> prepare_packet_to_dispatch(
      zeph1::HsmRequest request) override;
  std::expected<Received, DispatcherStrategyError> process_packet_received(
      std::span<const uint8_t> packet) override;
  void process_request_as_done(uint64_t unique_id) override;
  std::expected<size_t, DispatcherStrategyError> get_payload_length(
      std::span<const uint8_t> header) override;
  size_t get_header_size() const override { return kHeaderSize; }
  std::expected<void, DispatcherStrategyError> handle_non_application_response(
      zeph1::HsmResponse response) override;

  // The unique id the next request gets (tests).
  uint64_t next_unique_id() const { return next_unique_id_.load(); }
  // Out-of-band messages refused because the queue was full (at most one: the reader then ends).
  uint64_t out_of_band_overflows() const { return out_of_band_overflows_.load(); }

 private:
  std::expected<void, DispatcherStrategyError> register_handler_for_unmatchable_requests(
      const zeph1::qyv_msg_fixed& header, uint64_t unique_id);

  std::atomic<uint64_t> next_unique_id_{1};
  // Response message type <-> unique id, one-to-one both ways.
  std::mutex map_mu_;
  std::unordered_map<uint32_t, uint64_t> by_type_;
  std::unordered_map<uint64_t, uint32_t> by_id_;
  OutOfBandSender out_of_band_;
  std::atomic<uint64_t> out_of_band_overflows_{0};
};

}  // namespace orvelant::connection
