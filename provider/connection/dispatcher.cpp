#include "orvelant/connection/dispatcher.h"

// g++ 12 pairs the frame allocation of an asio coroutine that awaits `a || b` with the wrong
// deallocation function in its analysis (a false positive; asio allocates and frees its frames
// with its own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

#include "orvelant/util/log.h"

namespace orvelant::connection {

using namespace asio::experimental::awaitable_operators;
using Kind = DispatcherError::Kind;
using util::ByteBuf;

bool does_dispatcher_error_require_reconnect(const DispatcherError& e) {
  switch (e.kind()) {
    case Kind::Disconnected:
    case Kind::IoOperationOtherError:
    case Kind::ReaderClosed:
    case Kind::StrategyDisconnected:
    case Kind::PayloadReadTimeout:
      return true;
    case Kind::RequestProcessingFailed:
    case Kind::RegisterRequest:
    case Kind::IoOperationWouldBlock:
    case Kind::IoOperationInvalidData:
    case Kind::IoOperationInterrupted:
    case Kind::IoOperationTimedOut:
    case Kind::ChannelReceiveError:
    case Kind::ResponseReceiveTimeout:
      return false;
  }
  return true;
}

DispatcherError map_io_error_to_dispatcher_error(const IoError& e, std::string_view context) {
  std::string message = fmt::format("{}. Internal Error: {}", context, e.display());
  switch (e.kind()) {
    case IoKind::WouldBlock: return DispatcherError(Kind::IoOperationWouldBlock, {message});
    case IoKind::InvalidData: return DispatcherError(Kind::IoOperationInvalidData, {message});
    case IoKind::TimedOut: return DispatcherError(Kind::IoOperationTimedOut, {message});
    case IoKind::Interrupted: return DispatcherError(Kind::IoOperationInterrupted, {message});
    case IoKind::UnexpectedEof:
      return DispatcherError(Kind::Disconnected, {"HSM actively closed the connection."});
    case IoKind::Other: return DispatcherError(Kind::IoOperationOtherError, {message});
    case IoKind::Os: return DispatcherError(Kind::Disconnected, {message});
  }
  return DispatcherError(Kind::Disconnected, {message});
}

// --- pending requests ----------------------------------------------------------------------------

bool PendingRequests::insert(uint64_t id, Entry entry) {
  std::lock_guard lock(mu_);
  return map_.try_emplace(id, std::move(entry)).second;
}

std::optional<PendingRequests::Entry> PendingRequests::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  map_.erase(it);
  return entry;
}

void PendingRequests::fail_all(const DispatcherError& e) {
  ORV_TRACE(kReaderTarget, "Closing all active requests with error: {}", e.debug());
  std::unordered_map<uint64_t, Entry> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(map_);
  }
  for (auto& [id, entry] : taken) (void)entry.tx.send(DispatchResult(std::unexpected(e)));
}

size_t PendingRequests::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

namespace {

// Delivers a result to the request of `id`, or hands a response that answers nobody to the
// strategy.
std::expected<void, DispatcherError> send_packet_to_dispatcher(std::optional<uint64_t> id,
                                                               DispatchResult result,
                                                               DispatcherStrategy& strategy,
                                                               PendingRequests& pending) {
  if (id) {
    if (auto entry = pending.remove(*id)) {
      // On the reader, in arrival order (a write failure passes here with its error only).
      if (result && entry->on_reply) entry->on_reply(*result);
      if (!entry->tx.send(std::move(result))) {
        ORV_INFO(kDispatcherUtilsTarget, "Could not process HSM Response; Caller unavailable");
      }
      return {};
    }
  }
  if (!result) {
    ORV_ERROR(kDispatcherUtilsTarget,
              "Disconnecting the dispatcher due to unexpected error. Out of band error: {}",
              result.error().debug());
    return std::unexpected(
        DispatcherError(Kind::Disconnected, {"Out of band handler does not handle dispatcher error."}));
  }
  ORV_TRACE(kDispatcherUtilsTarget, "Unhandled Server response found in the dispatcher.");
  if (auto r = strategy.handle_non_application_response(std::move(*result)); !r) {
    ORV_ERROR(kDispatcherUtilsTarget,
              "Dispatcher strategy failed to handle out of band message. Error: {}", r.error().debug());
    return std::unexpected(DispatcherError(Kind::StrategyDisconnected, std::move(r.error())));
  }
  return {};
}

struct ReadFailure {
  DispatcherError error;
  bool inside_packet;  // some bytes of the packet were consumed before it
};

// Reads one packet: the header, then the payload it announces within `payload_timeout`.
asio::awaitable<std::expected<std::vector<uint8_t>, ReadFailure>> read_from_stream(
    ByteStream& stream, DispatcherStrategy& strategy, std::chrono::steady_clock::duration payload_timeout) {
  const size_t header_size = strategy.get_header_size();
  std::vector<uint8_t> packet(header_size);
  size_t got = 0;
  while (got < header_size) {
    auto n = co_await stream.read_some(std::span(packet).subspan(got));
    if (!n || *n == 0) {
      const IoError e = n ? IoError::unexpected_eof() : n.error();
      co_return std::unexpected(
          ReadFailure{map_io_error_to_dispatcher_error(e, "Failed to read packet."), got > 0});
    }
    got += *n;
  }
  ORV_TRACE(kReaderTarget, "Received header with length {}", header_size);
  auto len = strategy.get_payload_length(packet);
  if (!len) {
    ORV_ERROR(kReaderTarget, "Payload length retrieval failed. Error: {}", len.error().display());
    co_return std::unexpected(ReadFailure{
        DispatcherError(Kind::Disconnected, {"Invalid request packet received from the HSM."}), true});
  }
  const size_t n = *len;
  ORV_TRACE(kReaderTarget, "Payload length is {} bytes", n);
  if (n == 0) {
    ORV_TRACE(kReaderTarget, "Read length is 0. Returning empty vector.");
  } else {
    packet.resize(header_size + n);
    asio::steady_timer timer(co_await asio::this_coro::executor, payload_timeout);
    auto r = co_await (read_exact(stream, std::span(packet).subspan(header_size)) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::unexpected(ReadFailure{DispatcherError(Kind::PayloadReadTimeout), true});
    auto& io = std::get<0>(r);
    if (!io) {
      co_return std::unexpected(
          ReadFailure{map_io_error_to_dispatcher_error(io.error(), "Failed to read packet."), true});
    }
  }
  ORV_TRACE(kReaderTarget, "Received payload with length {}", n);
  co_return packet;
}

// However a dispatcher task ends (its loop's end, an exception, its cancellation), it marks
// itself unhealthy first, so that no request is accepted any more, and then fails every pending
// request at once with the last error it saw.
struct LoopExit {
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<std::atomic<bool>> healthy;
  DispatcherError last;
  LoopExit(std::shared_ptr<PendingRequests> p, std::shared_ptr<std::atomic<bool>> h, DispatcherError e)
      : pending(std::move(p)), healthy(std::move(h)), last(std::move(e)) {}
  LoopExit(const LoopExit&) = delete;
  LoopExit& operator=(const LoopExit&) = delete;
  ~LoopExit() {
    healthy->store(false);
    pending->fail_all(last);
  }
};

asio::awaitable<void> reader_loop(std::shared_ptr<ByteStream> stream,
                                  std::shared_ptr<DispatcherStrategy> strategy,
                                  std::shared_ptr<PendingRequests> pending,
                                  std::shared_ptr<std::atomic<bool>> healthy,
                                  std::chrono::steady_clock::duration payload_timeout) {
  LoopExit exit{pending, healthy, DispatcherError(Kind::ReaderClosed)};
  DispatcherError& last = exit.last;
  while (healthy->load()) {
    auto packet = co_await read_from_stream(*stream, *strategy, payload_timeout);
    if (!packet) {
      ORV_ERROR(kReaderTarget, "Failed to read response from socket. Error: {}",
                packet.error().error.display());
      // Once bytes of a packet were consumed the stream has lost its place: what follows is not
      // a header, so the reader ends instead of reading one.
      if (does_dispatcher_error_require_reconnect(packet.error().error) || packet.error().inside_packet) {
        last = std::move(packet.error().error);
        healthy->store(false);
      }
      continue;
    }
    ORV_TRACE(kReaderTarget, "Processing new packet received from remote.");
    std::expected<void, DispatcherError> done;
    if (auto received = strategy->process_packet_received(*packet); !received) {
      done = std::unexpected(DispatcherError(Kind::StrategyDisconnected, std::move(received.error())));
    } else {
      done = send_packet_to_dispatcher(received->unique_id, std::move(received->response),
                                       *strategy, *pending);
    }
    if (!done) {
      ORV_ERROR(kReaderTarget, "Failed to process packet received from remote. Error: {}",
                done.error().display());
      last = std::move(done.error());
      healthy->store(false);
    }
  }
}

asio::awaitable<void> writer_loop(std::shared_ptr<ByteStream> stream,
                                  std::shared_ptr<DispatcherStrategy> strategy,
                                  std::shared_ptr<PendingRequests> pending,
                                  std::shared_ptr<std::atomic<bool>> healthy,
                                  util::async::Receiver<std::pair<ByteBuf, uint64_t>> rx) {
  LoopExit exit{pending, healthy,
                DispatcherError(Kind::Disconnected, {"Writer task exited."})};
  for (;;) {
    auto item = co_await rx.async_receive(asio::use_awaitable);
    if (!item) {
      ORV_DEBUG(kWriterTarget, "Writer task exited as all connected streams were dropped.");
      co_return;
    }
    if (auto w = co_await write_all(*stream, item->first.span()); !w) {
      ORV_ERROR(kWriterTarget, "Failed write to socket. Error: {}", w.error().debug());
      DispatcherError err = map_io_error_to_dispatcher_error(w.error(), "Write to socket failed.");
      // Unhealthy before the request hears of it: a caller that reacts at once is refused
      // instead of queueing behind a writer that is about to end.
      if (does_dispatcher_error_require_reconnect(err)) {
        healthy->store(false);
        exit.last = err;
      }
      (void)send_packet_to_dispatcher(item->second, DispatchResult(std::unexpected(err)), *strategy,
                                      *pending);
    }
    if (!healthy->load()) {
      ORV_DEBUG(kWriterTarget, "Exiting from the writer task.");
      co_return;
    }
  }
}

}  // namespace

std::unique_ptr<Dispatcher> Dispatcher::create(const asio::any_io_executor& ex,
                                               std::shared_ptr<DispatcherStrategy> strategy,
                                               std::shared_ptr<ByteStream> stream,
                                               std::chrono::steady_clock::duration payload_timeout) {
  std::unique_ptr<Dispatcher> d(new Dispatcher());
  d->strategy_ = std::move(strategy);
  d->pending_ = std::make_shared<PendingRequests>();
  d->reader_healthy_ = std::make_shared<std::atomic<bool>>(true);
  d->writer_healthy_ = std::make_shared<std::atomic<bool>>(true);
  // One strand for both tasks: streams whose two directions share state (TLS) need no more.
  asio::any_io_executor strand = asio::make_strand(ex);
  d->reader_task_ = util::async::create_abort_on_drop_future(
      strand, reader_loop(stream, d->strategy_, d->pending_, d->reader_healthy_, payload_timeout));
  auto [tx, rx] = util::async::unbounded_channel<std::pair<ByteBuf, uint64_t>>();
  d->packet_sender_.emplace(std::move(tx));
  d->writer_task_ = util::async::create_abort_on_drop_future(
      strand, writer_loop(std::move(stream), d->strategy_, d->pending_, d->writer_healthy_, std::move(rx)));
  ORV_TRACE(kWriterTarget, "Successfully spawned writer task.");
  return d;
}

bool Dispatcher::is_healthy() const { return reader_healthy_->load() && writer_healthy_->load(); }

std::expected<void, DispatcherError> Dispatcher::write(ByteBuf packet, uint64_t id) {
  if (auto r = packet_sender_->send({std::move(packet), id}); !r) {
    ORV_ERROR(kWriterTarget, "Writer closed or dropped. Error: SendError {{ .. }}");
    writer_healthy_->store(false);
    return std::unexpected(DispatcherError(Kind::Disconnected, {"Send to socket write task failed."}));
  }
  return {};
}

std::expected<DispatcherStrategy::Prepared, DispatcherError> Dispatcher::prepare(zeph1::HsmRequest request) {
  auto prepared = strategy_->prepare_packet_to_dispatch(std::move(request));
  if (!prepared) {
    ORV_ERROR(kDispatcherTarget, "Dispatcher failed to prepare request before send. Error: {}",
              prepared.error().debug());
    return std::unexpected(DispatcherError(Kind::RequestProcessingFailed,
                                           {"Failed to append unique_id to packet."},
                                           std::move(prepared.error())));
  }
  ORV_TRACE(kDispatcherTarget, "Successfully prepared a request using the dispatcher strategy.");
  return std::move(*prepared);
}

std::expected<void, DispatcherError> Dispatcher::check_health() {
  const bool r = reader_healthy_->load();
  const bool w = writer_healthy_->load();
  if (r && w) return {};
  ORV_ERROR(kDispatcherTarget,
            "Unable to send request to HSM. Internal Error: Dispatcher is unhealthy with Reader "
            "health: {} and Writer health: {}",
            r, w);
  return std::unexpected(DispatcherError(Kind::Disconnected, {"Send Failed. Dispatcher is now disconnected."}));
}

namespace {
// Removes a request that ended without its response, on every way out of send (an error, the
// caller's cancellation, the destruction of its coroutine).
struct PendingCleanup {
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<DispatcherStrategy> strategy;
  uint64_t id;
  bool armed = true;
  PendingCleanup(std::shared_ptr<PendingRequests> p, std::shared_ptr<DispatcherStrategy> s, uint64_t i)
      : pending(std::move(p)), strategy(std::move(s)), id(i) {}
  PendingCleanup(const PendingCleanup&) = delete;
  PendingCleanup& operator=(const PendingCleanup&) = delete;
  ~PendingCleanup() {
    if (!armed) return;
    (void)pending->remove(id);
    strategy->process_request_as_done(id);
  }
};
}  // namespace

asio::awaitable<DispatchResult> Dispatcher::send(zeph1::HsmRequest request,
                                                 std::chrono::steady_clock::duration timeout) {
  RequestHooks none;
  return send(std::move(request), timeout, std::move(none));
}

std::expected<uint64_t, DispatcherError> Dispatcher::enqueue(zeph1::HsmRequest request, RequestHooks hooks,
                                                            PendingRequests::Sender tx) {
  std::lock_guard order(queue_mu_);
  if (hooks.on_queue) {
    auto queued = hooks.on_queue(std::move(request));
    if (!queued) {
      return std::unexpected(DispatcherError(Kind::RequestProcessingFailed, {"The request was refused before it was queued."},
                                             std::move(queued.error())));
    }
    request = std::move(*queued);
  }
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const uint64_t id = prepared->unique_id;
  if (!pending_->insert(id, PendingRequests::Entry{std::move(tx), std::move(hooks.on_reply)})) {
    ORV_ERROR(kDispatcherTarget, "UX000: Unexpected duplicate request found for unique_id {}", id);
    return std::unexpected(DispatcherError(Kind::RegisterRequest));
  }
  if (auto h = check_health(); !h) {
    (void)pending_->remove(id);
    strategy_->process_request_as_done(id);
    return std::unexpected(std::move(h.error()));
  }
  ORV_TRACE(kDispatcherTarget, "Sending request with id: {} to writer.", id);
  if (auto w = write(std::move(prepared->packet), id); !w) {
    (void)pending_->remove(id);
    strategy_->process_request_as_done(id);
    return std::unexpected(std::move(w.error()));
  }
  return id;
}

asio::awaitable<DispatchResult> Dispatcher::send(zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout,
                                                 RequestHooks hooks) {
  auto [tx, rx] = util::async::oneshot<DispatchResult>();
  auto queued = enqueue(std::move(request), std::move(hooks), std::move(tx));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  const uint64_t id = *queued;
  PendingCleanup cleanup{pending_, strategy_, id};
  ORV_TRACE(kDispatcherTarget, "Waiting for response for request with id: {}.", id);

  DispatchResult result = std::unexpected(DispatcherError(Kind::ResponseReceiveTimeout));
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto got = co_await (rx.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0) {
      auto& value = std::get<0>(got);
      if (value) {
        result = std::move(*value);
      } else {
        ORV_ERROR(kReaderTarget, "Dispatcher failed to process request. Error: RecvError");
        result = std::unexpected(DispatcherError(Kind::ChannelReceiveError, {core::Arg::name("RecvError")}));
      }
    }
  }
  if (result) {
    cleanup.armed = false;  // the deliverer removed the entry
  } else {
    ORV_DEBUG(kDispatcherTarget, "Error dispatching request/receiving response for Unique Id: {}", id);
  }
  co_return result;
}

std::expected<void, DispatcherError> Dispatcher::send_no_response(zeph1::HsmRequest request) {
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto h = check_health(); !h) return h;
  ORV_TRACE(kDispatcherTarget, "Sending request with id: {} to writer.", prepared->unique_id);
  return write(std::move(prepared->packet), prepared->unique_id);
}

}  // namespace orvelant::connection
