// What the HMAC, CMAC and ECDSA steps share: appending a piece within a bound, and reporting a failed
// answer into the connection's metrics before it becomes the final item.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/engine/locked.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/ops/mac.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::mac::detail {

template <typename E>
E data_len_range() {
  return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}

// "N bytes", or "<locked>" while a step holds the buffer.
inline std::string pending_debug(const std::shared_ptr<PendingBuffer>& buffer) {
  auto r = PendingBuffer::try_read(buffer);
  return r ? fmt::format("{} bytes", (*r)->size()) : std::string("<locked>");
}

// How a refused piece is logged (an empty target: not at all).
struct LengthLog {
  std::string_view overflow_target;
  std::string_view too_long_target;
  std::string_view too_long_text;  // two {}: the new total, the bound
};

// Appends `piece` when the new total stays within `limit`; otherwise logs as `log` says and leaves
// the buffer as it was. A refused piece is dropped whole (its storage wipes itself).
inline bool append_within(util::SecureBytes& buffer, const util::SecureBytes& piece, uint64_t limit,
                          const LengthLog& log) {
  auto total = total_within(buffer.size(), piece.size(), limit);
  if (total) {
    orv::append(buffer, piece);
    return true;
  }
  if (total.error() == LengthRefusal::Overflow) {
    if (!log.overflow_target.empty()) {
      ORV_ERROR(log.overflow_target, "Overflow when adding data buffer length {} and incoming data length {}",
                buffer.size(), piece.size());
    }
  } else if (!log.too_long_target.empty()) {
    ORV_ERROR(log.too_long_target, fmt::runtime(log.too_long_text), buffer.size() + piece.size(), limit);
  }
  return false;
}

// The first refusal of an operation is what its final step answers (`state.refused`, an optional
// of E, is read by the final step).
template <typename State, typename E>
E note_refusal(State& state, E error) {
  if (!state.refused) state.refused = error;
  return error;
}

// Reports a failure the HSM answered into the connection's metrics (a system error is counted)
// and hands it back.
template <typename E>
asio::awaitable<E> reported(std::shared_ptr<connection::HsmConnection> connection, E error) {
  co_await engine::update_connection_metrics_from_orvelant_inner_error(std::move(connection), error);
  co_return error;
}

}  // namespace orvelant::ops::mac::detail
