// The dispatcher: many concurrent requests over one byte stream, responses matched to their
// callers by a 64-bit unique id. Queued packets are written in order, by a writer task or, when
// a caller finds the writer idle and no other request in flight, by that caller on its own thread
// (as far as the stream takes them at once); a reader task reads one framed packet after another
// (a fixed-size header, then the payload it announces, the payload within a time-out), asks the
// strategy which request it answers and completes that request. Everything that depends on the
// wire format is the strategy's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orvelant/connection/byte_stream.h"
#include "orvelant/connection/request_hooks.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/byte_buf.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {

inline constexpr std::string_view kDispatcherTarget = "orvelant_provider::common::dispatcher::dispatcher";
inline constexpr std::string_view kReaderTarget = "orvelant_provider::common::dispatcher::reader";
inline constexpr std::string_view kWriterTarget = "orvelant_provider::common::dispatcher::writer";
inline constexpr std::string_view kDispatcherUtilsTarget = "orvelant_provider::common::dispatcher::utils";

struct DispatcherStrategyErrorKinds {
  static constexpr std::string_view kTypeName = "DispatcherStrategyError";
  enum class Kind : uint8_t {
    RequestInProgress,         // text: the message type
    InvalidRequestPayloadLen,  // text
    SliceToStructFailed,
    StructToSliceFailed,
    Disconnected,
  };
  static constexpr Kind kLast = Kind::Disconnected;
  // The cause column is what a dispatcher error that wraps the strategy error reports.
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("RequestInProgress",
                       "Request with this message type is active on the HSM. Message type: {:?}."),
      core::caller_row("InvalidRequestPayloadLen", "Invalid length of the request payload: {:?}."),
      core::system_row("SliceToStructFailed", "Slice cannot be converted to C structure."),
      core::system_row("StructToSliceFailed", "C structure could not be converted into byte slice."),
      core::caller_row("Disconnected", "Dispatcher Strategy is disconnected."),
  };
};
using DispatcherStrategyError = core::ErrorFamily<DispatcherStrategyErrorKinds>;

struct DispatcherErrorKinds {
  static constexpr std::string_view kTypeName = "DispatcherError";
  enum class Kind : uint8_t {
    RequestProcessingFailed,  // text, strategy error
    RegisterRequest,
    Disconnected,           // text
    IoOperationOtherError,  // text
    IoOperationWouldBlock,  // text
    IoOperationInvalidData,  // text
    IoOperationInterrupted,  // text
    IoOperationTimedOut,     // text
    ChannelReceiveError,     // the receive error's debug form
    ReaderClosed,
    StrategyDisconnected,  // strategy error
    PayloadReadTimeout,
    ResponseReceiveTimeout,
  };
  static constexpr Kind kLast = Kind::ResponseReceiveTimeout;
  static constexpr core::KindRow kVariants[] = {
      {"RequestProcessingFailed", "Failed to successfully handle the request: {}. Error: {inner}",
       core::CauseRule::Caller, core::RetryRule::Yes},
      core::system_row("RegisterRequest", "Request Registration Error.", true),
      core::caller_row("Disconnected", "Dispatcher is disconnected. Error: {:?}"),
      core::system_row("IoOperationOtherError", "IO Operation Failed: {:?}."),
      core::system_row("IoOperationWouldBlock",
                       "IO Operation would block even though set to non-blocking: {:?}.", true),
      core::system_row("IoOperationInvalidData", "IO Operation received invalid data: {:?}.", true),
      core::system_row("IoOperationInterrupted", "IO Operation was interrupted: {:?}.", true),
      core::system_row("IoOperationTimedOut", "IO Operation timed out: {:?}.", true),
      {"ChannelReceiveError", "Receive Channel Error. Error: {}", core::CauseRule::Caller,
       core::RetryRule::Yes},
      core::system_row("ReaderClosed", "General error received from reader task."),
      {"StrategyDisconnected", "Dispatcher strategy disconnected. Error: {inner}",
       core::CauseRule::Inner, core::RetryRule::No},
      core::system_row("PayloadReadTimeout", "Timeout trying to read payload of the request"),
      core::system_row("ResponseReceiveTimeout", "Timeout trying to receive response from server",
                       true),
  };
};
using DispatcherError = core::ErrorFamily<DispatcherErrorKinds>;
using DispatcherErrorKind = DispatcherError::Kind;

// True for the errors after which the dispatcher is unusable.
bool does_dispatcher_error_require_reconnect(const DispatcherError& e);
// The dispatcher error of a failed stream read or write.
DispatcherError map_io_error_to_dispatcher_error(const IoError& e, std::string_view context);

// The wire-format side of a dispatcher.
class DispatcherStrategy {
 public:
  virtual ~DispatcherStrategy() = default;
  struct Prepared {
    util::ByteBuf packet;
    uint64_t unique_id;
  };
  struct Received {
    std::optional<uint64_t> unique_id;  // absent: the packet answers no request
    zeph1::HsmResponse response;
  };
  // Gives the request its unique id and makes its packet.
  virtual std::expected<Prepared, DispatcherStrategyError> prepare_packet_to_dispatch(
      zeph1::HsmRequest request) = 0;
  virtual std::expected<Received, DispatcherStrategyError> process_packet_received(
      std::span<const uint8_t> packet) = 0;
  // Releases what the strategy keeps for a request that ended without its response.
  virtual void process_request_as_done(uint64_t unique_id) = 0;
  virtual std::expected<size_t, DispatcherStrategyError> get_payload_length(
      std::span<const uint8_t> header) = 0;
  virtual size_t get_header_size() const = 0;
  // A response that belongs to no pending request.
  virtual std::expected<void, DispatcherStrategyError> handle_non_application_response(
      zeph1::HsmResponse response) = 0;
};

using DispatchResult = std::expected<zeph1::HsmResponse, DispatcherError>;

// The requests that wait for their responses and the writer's queue (dispatcher.cpp).
class PendingRequests;
class Outbox;

class Dispatcher {
 public:
  static constexpr std::chrono::seconds kPayloadReadTimeout{5};

  // Starts the reader and the writer task on one strand of `ex`; they end when the dispatcher is
  // destroyed, or by themselves on a fatal stream error.
  static std::unique_ptr<Dispatcher> create(
      const asio::any_io_executor& ex, std::shared_ptr<DispatcherStrategy> strategy,
      std::shared_ptr<ByteStream> stream,
      std::chrono::steady_clock::duration payload_timeout = kPayloadReadTimeout);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Sends `request` and waits at most `timeout` for its response (one sweeper per dispatcher
  // ends the requests whose time is up), with the request's hooks: the write step as its packet
  // leaves (on whoever writes it), the reply step on the reader task. A caller that is cancelled
  // (or whose coroutine is destroyed) while it waits leaves nothing behind: its entry is removed
  // and the strategy is told the request is done.
  asio::awaitable<DispatchResult> send(zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout,
                                       RequestHooks hooks);
  asio::awaitable<DispatchResult> send(zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout);
  // Queues `request` without waiting for or registering a response.
  std::expected<void, DispatcherError> send_no_response(zeph1::HsmRequest request);
  bool is_healthy() const;
  bool reader_healthy() const { return reader_healthy_->load(); }
  bool writer_healthy() const { return writer_healthy_->load(); }
  size_t pending() const;

  struct Shared;

 private:
  Dispatcher() = default;
  // The request's entry and its packet in the writer's queue: its id, or why it was not queued
  // (nothing is left behind then).
  std::expected<uint64_t, DispatcherError> enqueue(zeph1::HsmRequest request, RequestHooks hooks,
                                                   std::chrono::steady_clock::duration timeout);
  using WriteHook = decltype(RequestHooks::on_write);
  std::expected<void, DispatcherError> write(util::ByteBuf packet, uint64_t id, WriteHook on_write);
  void write_claimed();
  std::expected<DispatcherStrategy::Prepared, DispatcherError> prepare(zeph1::HsmRequest request);
  std::expected<void, DispatcherError> check_health();

  std::shared_ptr<DispatcherStrategy> strategy_;
  std::shared_ptr<PendingRequests> pending_;
  std::shared_ptr<std::atomic<bool>> reader_healthy_;
  std::shared_ptr<std::atomic<bool>> writer_healthy_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<ByteStream> stream_;  // written by a caller that holds the writer's turn
  // Declared last: destroyed first, so the tasks are aborted before the rest goes.
  util::async::AbortOnDropHandle reader_task_;
  util::async::AbortOnDropHandle writer_task_;
  util::async::AbortOnDropHandle sweeper_task_;
};

}  // namespace orvelant::connection
