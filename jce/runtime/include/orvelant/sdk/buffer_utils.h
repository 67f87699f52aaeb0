// The wait of a Java thread for exactly one output item of a streaming operation.
//
// receive_output_result(streams) hands back the payload of the stream's next output item, moved
// out: at once when the item is there already, otherwise blocking the calling thread (through
// block_on) until the operation has given it. The ways no payload can come are the ReceiveOutputError: the item is the
// operation's stream error (Inner), the output ended with no item left (StreamClosed), or there
// is no runtime to wait on (RuntimeNotInitialized; the channel is then not touched). Items queued
// before the loop task ended all arrive before StreamClosed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvelant/core/streams.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/util/log.h"

namespace orvelant::sdk {

inline constexpr std::string_view kBufferUtilsTarget = "orvelant_sdk_common::buffer_utils";

// E: the operation's stream error.
template <typename E>
class ReceiveOutputError {
 public:
  enum class Kind : uint8_t { Inner, StreamClosed, RuntimeNotInitialized };
  static constexpr std::string_view kStreamClosedText = "UX000: Unexpected closure of stream";
  static constexpr std::string_view kRuntimeNotInitializedText =
      "UX000: The operation failed unexpectedly";

  static ReceiveOutputError inner(E e) { return ReceiveOutputError(std::move(e)); }
  static ReceiveOutputError stream_closed() { return ReceiveOutputError(StreamClosedTag{}); }
  static ReceiveOutputError runtime_not_initialized() {
    return ReceiveOutputError(RuntimeNotInitializedTag{});
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The stream error of Inner, else nothing.
  const E* inner_error() const { return std::get_if<E>(&v_); }
  // Inner: the stream error's own text.
  std::string display() const {
    switch (kind()) {
      case Kind::Inner:
        return std::get<E>(v_).display();
      case Kind::StreamClosed:
        return std::string(kStreamClosedText);
      case Kind::RuntimeNotInitialized:
        return std::string(kRuntimeNotInitializedText);
    }
    return {};
  }

 private:
  struct StreamClosedTag {};
  struct RuntimeNotInitializedTag {};
  explicit ReceiveOutputError(E e) : v_(std::in_place_index<0>, std::move(e)) {}
  explicit ReceiveOutputError(StreamClosedTag t) : v_(std::in_place_index<1>, t) {}
  explicit ReceiveOutputError(RuntimeNotInitializedTag t) : v_(std::in_place_index<2>, t) {}
  std::variant<E, StreamClosedTag, RuntimeNotInitializedTag> v_;
};

// The next output item's payload. Call it only on threads that are not runtime workers and not
// inside another block_on; such a call is refused as RuntimeNotInitialized (the refusal is
// logged by block_on).
template <typename In, typename T, typename E>
std::expected<T, ReceiveOutputError<E>> receive_output_result(
    core::StreamEnds<In, core::StreamResult<T, E>>& streams) {
  ORV_TRACE(kBufferUtilsTarget, "Receiving data on output channel");
  ORV_TRACE(kBufferUtilsTarget, "Receiving data on output channel");
  // A driven stream's answer that is there already (an update that only kept its data answers at
  // its send) needs no wait on the runtime; a channel's item is always waited for.
  std::optional<std::expected<core::StreamResult<T, E>, core::StreamClosedError>> item;
  std::optional<core::StreamResult<T, E>> ready;
  if (streams.driven()) ready = streams.try_receive();
  if (ready) {
    item.emplace(std::move(*ready));
  } else {
    auto received = block_on(streams.receive());
    if (!received) {
      if (received.error().kind() == RuntimeError::Kind::RuntimeNotInitialized) {
        ORV_ERROR(kBufferUtilsTarget, "Runtime not initialized");
      }
      return std::unexpected(ReceiveOutputError<E>::runtime_not_initialized());
    }
    item.emplace(std::move(*received));
  }
  if (!*item) {
    ORV_ERROR(kBufferUtilsTarget, "{}", ReceiveOutputError<E>::kStreamClosedText);
    return std::unexpected(ReceiveOutputError<E>::stream_closed());
  }
  ORV_TRACE(kBufferUtilsTarget, "Received object");
  if (!**item) return std::unexpected(ReceiveOutputError<E>::inner(std::move(**item).error()));
  ORV_TRACE(kBufferUtilsTarget, "Received message");
  return std::move(***item);
}

}  // namespace orvelant::sdk
