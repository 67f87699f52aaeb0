// What an HSM connection uses of one server connection (a TLS connection to the HSM server with
// its dispatcher), as an interface: the product's server connection implements it, and tests can
// put a scripted peer behind it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/connection/request_hooks.h"
#include "orvelant/core/error.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // Sends `request` and waits at most `timeout` for its matched response; a failure is the
  // server connection's request error. Every link runs the request's hooks as RequestHooks says.
  virtual asio::awaitable<std::expected<zeph1::HsmResponse, core::Error>> send(
      zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout, RequestHooks hooks) = 0;
  asio::awaitable<std::expected<zeph1::HsmResponse, core::Error>> send(zeph1::HsmRequest request,
                                                                       std::chrono::steady_clock::duration timeout) {
    RequestHooks none;
    return send(std::move(request), timeout, std::move(none));
  }
  // Queues `request` for writing; nothing waits for an answer.
  virtual asio::awaitable<std::expected<void, core::Error>> send_no_response(zeph1::HsmRequest request) = 0;
  // Both the reader and the writer task still run.
  virtual bool is_healthy() const = 0;
};

// The out-of-band queue of one HSM connection attempt: the readers of both its server connections
// feed it, its one out-of-band task reads it. It holds at most kOutOfBandQueueCapacity messages: a
// server that sends unsolicited messages faster than they are handled fills it, and the reader
// that finds it full closes its server connection (the monitor then reconnects the HSM) instead
// of holding more.
inline constexpr size_t kOutOfBandQueueCapacity = 1024;
using OutOfBandSender = util::async::Sender<zeph1::HsmResponse>;
using OutOfBandReceiver = util::async::Receiver<zeph1::HsmResponse>;
inline std::pair<OutOfBandSender, OutOfBandReceiver> out_of_band_queue(
    size_t capacity = kOutOfBandQueueCapacity) {
  return util::async::bounded_channel<zeph1::HsmResponse>(capacity);
}

// Opens one server connection whose unsolicited messages go to `out_of_band`; a failure is the
// server connection's creation error.
using ServerLinkFactory = std::function<asio::awaitable<std::expected<std::shared_ptr<ServerLink>, core::Error>>(
    OutOfBandSender out_of_band)>;

// A request error of the server connection as a connection error: send and receive failures are
// FailedToSend, a time-out Timeout, a lost connection Disconnected (its message logged first).
HsmConnectionError from_request_error(const core::Error& e);

}  // namespace orvelant::connection
