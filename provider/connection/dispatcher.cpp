#include "orvelant/connection/dispatcher.h"

// g++ 12 pairs the frame allocation of an asio coroutine that awaits `a || b` with the wrong
// deallocation function in its analysis (a false positive; asio allocates and frees its frames
// with its own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/async_result.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "orv/cleansing.h"
#include "orvelant/util/async/notifier.h"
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

// The requests of one dispatcher that wait for their responses: a table of slots reused through a
// free list and found by unique id (an index whose nodes come from a pool of their own, so a
// request allocates nothing once the table has grown to its traffic), each with its deadline and,
// while its caller waits, the caller's completion. The one sweeper of the dispatcher ends the
// requests whose deadline has passed; it sleeps until the earliest deadline and is woken only
// when a request comes with an earlier one. Whoever takes a waiter out of its slot completes it,
// outside the lock, on the waiter's own executor.
class PendingRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // The completion of one waiting caller, type-erased; kept in its slot.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Posts the caller's completion to its executor; the waiter is spent.
    virtual void complete(std::error_code ec, DispatchResult result) = 0;
  };

  PendingRequests() : index_(&pool_) {}
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;
  // Callers still waiting learn that the dispatcher is gone.
  ~PendingRequests() { fail_all(DispatcherError(Kind::ChannelReceiveError, {core::Arg::name("RecvError")})); }

  // What the sweeper calls when a request's deadline comes before the time it looks next; set
  // before the first request.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Registers request `id` with its reply hooks (empty: none); false when it is pending already.
  bool insert(uint64_t id, Clock::time_point deadline, decltype(RequestHooks::on_reply) on_reply,
              decltype(RequestHooks::on_late_reply) on_late_reply = nullptr) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (index_.contains(id)) return false;
      uint32_t at;
      if (!free_.empty()) {
        at = free_.back();
        free_.pop_back();
      } else {
        at = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
      }
      Slot& slot = slots_[at];
      slot.id = id;
      slot.deadline = deadline;
      slot.on_reply = std::move(on_reply);
      slot.on_late_reply = std::move(on_late_reply);
      index_.emplace(id, at);
      if (deadline < next_sweep_) {
        next_sweep_ = deadline;
        wake = true;
      }
    }
    if (wake && wake_) wake_();
    return true;
  }

  // Delivers the outcome of `id` to its caller (moved out of `result`) after the request's reply
  // hook (run outside the lock, on the reader: replies pass it in the order they arrive); false
  // when no request waits for it (`result` is left as it was).
  bool complete(uint64_t id, DispatchResult& result) {
    std::unique_lock lock(mu_);
    if (auto late = late_.find(id); late != late_.end()) {
      // The reply of a request that timed out: its hooks run on it, nobody waits for it.
      LateEntry entry = std::move(late->second);
      late_.erase(late);
      std::erase(entry.on_late_reply ? late_order_ : quiet_order_, id);
      lock.unlock();
      if (result) {
        if (entry.on_reply) entry.on_reply(*result);
        if (entry.on_late_reply) {
          ORV_WARN(kDispatcherUtilsTarget, "A reply came after its request {} timed out", id);
          entry.on_late_reply(std::move(*result));
        } else {
          ORV_WARN(kDispatcherUtilsTarget, "Dropped a reply to a request that timed out (request {}, message type {})",
                   id, result->header().msg_type);
        }
      }
      return true;
    }
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    if (slots_[it->second].outcome) return false;  // it timed out or failed already; the caller takes that
    if (auto on_reply = std::exchange(slots_[it->second].on_reply, nullptr)) {
      lock.unlock();
      if (result) on_reply(*result);
      lock.lock();
      it = index_.find(id);
      if (it == index_.end() || slots_[it->second].outcome) {  // it ended meanwhile
        ORV_INFO(kDispatcherUtilsTarget, "Could not process HSM Response; Caller unavailable");
        return true;
      }
    }
    Slot& slot = slots_[it->second];
    if (Waiter* w = slot.waiter) {
      const uint32_t at = unindex(it);
      lock.unlock();
      w->complete({}, std::move(result));
      recycle(at);
      return true;
    }
    slot.outcome.emplace(std::move(result));
    return true;
  }

  // Ends the request of `id`: what was delivered and not taken is dropped.
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) free_.push_back(unindex(it));
  }

  // Every pending request fails with a copy of `e`.
  void fail_all(const DispatcherError& e) {
    ORV_TRACE(kReaderTarget, "Closing all active requests with error: {}", e.debug());
    end_requests([](const Slot&) { return true; }, e);
  }

  // Ends the requests whose deadline is not after `now` with ResponseReceiveTimeout; the earliest
  // deadline of the others, which is when the sweeper looks next.
  std::optional<Clock::time_point> expire(Clock::time_point now) {
    end_requests([now](const Slot& s) { return s.deadline <= now; }, DispatcherError(Kind::ResponseReceiveTimeout));
    std::lock_guard lock(mu_);
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, at] : index_) {
      const Slot& slot = slots_[at];
      if (!slot.outcome && slot.deadline < next) next = slot.deadline;
    }
    next_sweep_ = next;
    if (next == Clock::time_point::max()) return std::nullopt;
    return next;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }
  // The requests that timed out and still wait for their late reply.
  size_t late() const {
    std::lock_guard lock(mu_);
    return late_.size();
  }

  // Starts the wait of the caller of `id` (registered before): an outcome already there completes
  // it at once (on its executor); otherwise `make_waiter` builds the waiter kept in the slot.
  // Without the request (it was removed) the wait completes with ChannelReceiveError.
  template <typename MakeWaiter>
  void start_wait(uint64_t id, MakeWaiter&& make_waiter) {
    std::unique_lock lock(mu_);
    auto it = index_.find(id);
    if (it != index_.end() && !slots_[it->second].outcome) {
      Slot& slot = slots_[it->second];
      slot.waiter = make_waiter(slot.storage, sizeof slot.storage);
      return;
    }
    DispatchResult result = std::unexpected(DispatcherError(Kind::ChannelReceiveError, {core::Arg::name("RecvError")}));
    if (it != index_.end()) {
      result = std::move(*slots_[it->second].outcome);
      free_.push_back(unindex(it));
    }
    lock.unlock();
    Waiter* w = make_waiter(nullptr, 0);
    w->complete({}, std::move(result));
  }

  // The caller of `id` stopped waiting (its wait was cancelled): its waiter, if it is still in
  // the slot, completes with operation_aborted. The request stays registered.
  void cancel_wait(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end() || slots_[it->second].waiter == nullptr) return;
    Waiter* w = std::exchange(slots_[it->second].waiter, nullptr);
    lock.unlock();
    w->complete(asio::error::operation_aborted, std::unexpected(DispatcherError(Kind::ResponseReceiveTimeout)));
  }

 private:
  // Room for the completion of a waiting coroutine, so that a wait allocates nothing.
  static constexpr size_t kWaiterStorage = 96;
  struct Slot {
    uint64_t id = 0;
    Clock::time_point deadline{};
    std::optional<DispatchResult> outcome;  // delivered before its caller waited
    decltype(RequestHooks::on_reply) on_reply;  // until the reply comes; empty: none
    Waiter* waiter = nullptr;               // in `storage`, or on the heap when it did not fit
    decltype(RequestHooks::on_late_reply) on_late_reply;  // kept when it times out; empty: none
    alignas(std::max_align_t) unsigned char storage[kWaiterStorage];
  };
  // A request that timed out, listened for until its reply comes or it is the oldest of too many.
  struct LateEntry {
    decltype(RequestHooks::on_reply) on_reply;
    decltype(RequestHooks::on_late_reply) on_late_reply;
  };
  using Index = std::pmr::unordered_map<uint64_t, uint32_t>;

  // Takes a request out of the index (lock held); its slot, returned, goes back to the free list
  // once nothing uses its storage any more (a waiter taken out of it completes first).
  uint32_t unindex(Index::iterator it) {
    const uint32_t at = it->second;
    slots_[at].waiter = nullptr;
    slots_[at].outcome.reset();
    slots_[at].on_reply = nullptr;
    slots_[at].on_late_reply = nullptr;
    index_.erase(it);
    return at;
  }
  // A request that times out is listened for (lock held): one with a late-reply hook for that
  // hook, one without so that its reply is known for what it is, each kind within its own bound.
  void listen_late(Slot& slot) {
    const bool hooked = static_cast<bool>(slot.on_late_reply);
    std::deque<uint64_t>& order = hooked ? late_order_ : quiet_order_;
    if (order.size() >= kLateReplyLimit) {
      if (hooked) {
        ORV_WARN(kDispatcherUtilsTarget, "UX000: No longer waiting for a late reply to request {}", order.front());
      }
      late_.erase(order.front());
      order.pop_front();
    }
    late_.emplace(slot.id, LateEntry{std::exchange(slot.on_reply, nullptr), std::exchange(slot.on_late_reply, nullptr)});
    order.push_back(slot.id);
  }
  void recycle(uint32_t at) {
    std::lock_guard lock(mu_);
    free_.push_back(at);
  }

  // Ends every request `matches` picks with `e`: a waiting caller gets it now, one that has not
  // waited yet when it does.
  template <typename Matches>
  void end_requests(Matches matches, const DispatcherError& e) {
    std::vector<std::pair<Waiter*, uint32_t>> waiting;
    const bool timed_out = e.kind() == Kind::ResponseReceiveTimeout;
    {
      std::lock_guard lock(mu_);
      for (auto it = index_.begin(); it != index_.end();) {
        Slot& slot = slots_[it->second];
        if (slot.outcome || !matches(slot)) {
          ++it;
          continue;
        }
        if (timed_out) listen_late(slot);
        if (slot.waiter != nullptr) {
          Waiter* w = slot.waiter;
          auto next = std::next(it);
          waiting.emplace_back(w, unindex(it));
          it = next;
        } else {
          slot.outcome.emplace(std::unexpected(e));
          ++it;
        }
      }
    }
    for (auto [w, at] : waiting) {
      w->complete({}, std::unexpected(e));
      recycle(at);
    }
  }

  mutable std::mutex mu_;
  std::deque<Slot> slots_;  // stable addresses: a waiter lives in its slot
  std::vector<uint32_t> free_;
  std::pmr::unsynchronized_pool_resource pool_;
  Index index_;
  std::unordered_map<uint64_t, LateEntry> late_;  // the requests listen_late keeps
  std::deque<uint64_t> late_order_;               // the ids of those with a late-reply hook, oldest first
  std::deque<uint64_t> quiet_order_;              // the ids of the others, oldest first
  Clock::time_point next_sweep_ = Clock::time_point::max();
  std::function<void()> wake_;
};

// The packets of one batch that passed their write hooks, gathered for one write: their bytes,
// and each one's request id and end within the bytes.
struct Gathered {
  std::vector<uint64_t> ids;
  std::vector<size_t> ends;
  orv::CleansedBytes bytes;
};

// The writer's queue: packets in the order they were queued, each with the id of its request and
// its write hook. A caller that queues a packet while the writer waits for work may write the
// queue itself, on its own thread (it claims the writer's turn), instead of waking the writer
// task: one hand-off between threads less per request. A claim ends when the queue is empty, or
// is handed to the writer task with what the claimer could not write (the packets' remaining
// bytes first). Only one of them writes at a time, so packets pass their hooks in the order they
// leave. A caller wakes the writer task only when it waits for work (once per wait); the writer
// takes everything queued at once. Once the writer has ended, nothing is accepted any more.
class Outbox {
 public:
  struct Item {
    ByteBuf packet;
    uint64_t id = 0;
    decltype(RequestHooks::on_write) on_write;
  };
  enum class Pushed : uint8_t { Refused, Queued, Claimed };

  // Queues an item: Claimed when the caller now holds the writer's turn (take_claimed), Refused
  // when the writer is gone (the item is dropped).
  Pushed push(Item item, bool may_claim) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Pushed::Refused;
      items_.push_back(std::move(item));
      if (writer_idle_ && !claimed_) {
        if (may_claim) {
          claimed_ = true;
          return Pushed::Claimed;
        }
        writer_idle_ = false;
        wake = true;
      }
    }
    if (wake) notifier_.notify_one();
    return Pushed::Queued;
  }

  // The writer task: takes every queued item into `out` (empty); none means the writer waits next
  // (also while a claimer writes). False once the outbox is closed.
  bool take(std::vector<Item>& out) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (claimed_) return true;
    out.swap(items_);
    writer_idle_ = out.empty();
    return true;
  }
  // The claimer: takes every queued item into `out` (empty); none ends the claim. False once the
  // outbox is closed (the claim ends with it).
  bool take_claimed(std::vector<Item>& out) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    out.swap(items_);
    if (out.empty()) claimed_ = false;
    return true;
  }
  // The claimer hands its turn to the writer task, with `rest` to be written before anything
  // queued since, and wakes it; with `failure`, the claimer's write broke the stream and the
  // writer task ends with that error.
  void hand_over(std::vector<Item> rest, std::optional<DispatcherError> failure = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      claimed_ = false;
      if (closed_) return;
      items_.insert(items_.begin(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
      if (failure) failure_ = std::move(failure);
      writer_idle_ = false;
    }
    notifier_.notify_one();
  }
  // The error a claimer's write broke the stream with, once.
  std::optional<DispatcherError> take_failure() {
    std::lock_guard lock(mu_);
    return std::exchange(failure_, std::nullopt);
  }
  // The writer waits for the wake of the next push or the close (operation_aborted when it is
  // cancelled).
  auto wait() { return notifier_.async_wait(asio::use_awaitable); }

  // The writer ended, or its dispatcher is going: later pushes fail, the queued items are dropped,
  // and a waiting writer is woken, so that its wait does not keep its task alive.
  void close() {
    std::vector<Item> doomed;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      doomed.swap(items_);
    }
    notifier_.notify_one();
  }

  // The working buffers of the caller that holds the turn, kept from one claim to the next so
  // that a claimed write allocates nothing once they have grown. Only the holder of the turn
  // touches them (the turn passes under the lock).
  struct ClaimBuffers {
    std::vector<Item> batch;
    Gathered gathered;
  };
  ClaimBuffers& claim_buffers() { return claim_buffers_; }

 private:
  std::mutex mu_;
  std::vector<Item> items_;
  ClaimBuffers claim_buffers_;
  bool writer_idle_ = false;
  bool claimed_ = false;
  bool closed_ = false;
  std::optional<DispatcherError> failure_;
  util::async::Notifier notifier_;
};

namespace {

// The waiter of a coroutine in Dispatcher::send: its completion handler, kept in the request's
// slot (or on the heap when it does not fit), with the handler's cancellation slot connected to
// PendingRequests::cancel_wait.
template <typename Handler>
class HandlerWaiter final : public PendingRequests::Waiter {
 public:
  HandlerWaiter(Handler&& h, bool on_heap)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        on_heap_(on_heap) {}

  void connect(std::weak_ptr<PendingRequests> pending, uint64_t id) {
    if (!slot_.is_connected()) return;
    slot_.assign([pending = std::move(pending), id](asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      if (auto p = pending.lock()) p->cancel_wait(id);
    });
  }

  // The waiter is gone before the completion is posted: once the caller may resume (and its
  // slot be reused), nothing touches the slot's storage any more.
  void complete(std::error_code ec, DispatchResult result) override {
    Completion c{std::move(handler_), slot_, std::move(work_), ec, std::move(result)};
    if (on_heap_) {
      delete this;
    } else {
      this->~HandlerWaiter();
    }
    auto ex = c.work;
    asio::post(ex, std::move(c));
  }

 private:
  // Runs on the caller's executor: the cancellation slot is cleared before the caller resumes.
  struct Completion {
    Handler handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;
    std::error_code ec;
    DispatchResult result;
    void operator()() {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(result));
    }
  };

  Handler handler_;
  asio::any_io_executor work_;
  asio::cancellation_slot slot_;
  bool on_heap_;
};

// Starts the wait of Dispatcher::send for the request `id`.
struct WaitInitiation {
  std::shared_ptr<PendingRequests> pending;
  uint64_t id;
  template <typename Handler>
  void operator()(Handler&& handler) {
    using W = HandlerWaiter<std::decay_t<Handler>>;
    std::weak_ptr<PendingRequests> weak = pending;
    pending->start_wait(id, [&](unsigned char* storage, size_t room) -> PendingRequests::Waiter* {
      W* w = nullptr;
      if (storage != nullptr && sizeof(W) <= room && alignof(W) <= alignof(std::max_align_t)) {
        w = new (storage) W(std::move(handler), false);
      } else {
        w = new W(std::move(handler), true);
      }
      if (storage != nullptr) w->connect(weak, id);
      return w;
    });
  }
};

// Delivers a result to the request of `id`, or hands a response that answers nobody to the
// strategy.
std::expected<void, DispatcherError> send_packet_to_dispatcher(std::optional<uint64_t> id,
                                                               DispatchResult result,
                                                               DispatcherStrategy& strategy,
                                                               PendingRequests& pending) {
  if (id && pending.complete(*id, result)) return {};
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

// Reads the part of a packet's payload that has not arrived yet, racing `timeout`: the first to
// succeed wins and the other is cancelled; nullopt when the time ran out first. The timer joins
// the race as a plain operation: its cancellation is an error code, not an exception thrown on
// every packet. (A coroutine of its own, so that the race's state is no part of the frame of
// every packet's read.)
asio::awaitable<std::optional<IoResult<void>>> read_payload_within(ByteStream& stream, std::span<uint8_t> payload,
                                                                   std::chrono::steady_clock::duration timeout) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  auto [order, read_failed, read, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_exact(stream, payload), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  if (!timer_ec && (order[0] == 1 || read_failed)) co_return std::nullopt;
  if (read_failed) std::rethrow_exception(read_failed);
  co_return std::move(read);
}

// Reads one packet: the header, then the payload it announces within `payload_timeout`.
asio::awaitable<std::expected<std::vector<uint8_t>, ReadFailure>> read_from_stream(
    ByteStream& stream, DispatcherStrategy& strategy, std::chrono::steady_clock::duration payload_timeout) {
  const size_t header_size = strategy.get_header_size();
  // The header is read apart (in place when it is small, as it always is), so that the packet is
  // allocated once, at its full size.
  constexpr size_t kInlineHeader = 64;
  std::array<uint8_t, kInlineHeader> inline_header{};
  std::vector<uint8_t> large_header(header_size > kInlineHeader ? header_size : 0);
  const std::span<uint8_t> header = header_size > kInlineHeader ? std::span<uint8_t>(large_header)
                                                                 : std::span(inline_header).first(header_size);
  size_t got = 0;
  while (got < header_size) {
    auto n = co_await stream.read_some(header.subspan(got));
    if (!n || *n == 0) {
      const IoError e = n ? IoError::unexpected_eof() : n.error();
      co_return std::unexpected(
          ReadFailure{map_io_error_to_dispatcher_error(e, "Failed to read packet."), got > 0});
    }
    got += *n;
  }
  ORV_TRACE(kReaderTarget, "Received header with length {}", header_size);
  auto len = strategy.get_payload_length(header);
  if (!len) {
    ORV_ERROR(kReaderTarget, "Payload length retrieval failed. Error: {}", len.error().display());
    co_return std::unexpected(ReadFailure{
        DispatcherError(Kind::Disconnected, {"Invalid request packet received from the HSM."}), true});
  }
  const size_t n = *len;
  ORV_TRACE(kReaderTarget, "Payload length is {} bytes", n);
  std::vector<uint8_t> packet(header_size + n);
  std::copy(header.begin(), header.end(), packet.begin());
  if (n == 0) {
    ORV_TRACE(kReaderTarget, "Read length is 0. Returning empty vector.");
  } else {
    const std::span<uint8_t> payload = std::span(packet).subspan(header_size);
    IoResult<void> io;
    if (stream.buffered() >= n) {
      // The whole payload came with the header: its read cannot wait, so no time-out races it.
      io = co_await read_exact(stream, payload);
    } else {
      auto within = co_await read_payload_within(stream, payload, payload_timeout);
      if (!within) co_return std::unexpected(ReadFailure{DispatcherError(Kind::PayloadReadTimeout), true});
      io = std::move(*within);
    }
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

// Closes the outbox however the writer ends.
struct OutboxClose {
  std::shared_ptr<Outbox> outbox;
  explicit OutboxClose(std::shared_ptr<Outbox> o) : outbox(std::move(o)) {}
  OutboxClose(const OutboxClose&) = delete;
  OutboxClose& operator=(const OutboxClose&) = delete;
  ~OutboxClose() { outbox->close(); }
};

// Runs the write hooks of `batch` in the order the packets leave and gathers the packets that
// pass; a packet whose hook refuses fails its request and is not written. Empties `batch`.
void gather_batch(std::vector<Outbox::Item>& batch, DispatcherStrategy& strategy, PendingRequests& pending,
                  Gathered& g) {
  g.ids.clear();
  g.ends.clear();
  g.bytes.clear();
  for (auto& [packet, id, on_write] : batch) {
    if (on_write) {
      if (auto hooked = on_write(packet.mutable_span()); !hooked) {
        (void)send_packet_to_dispatcher(
            id,
            DispatchResult(std::unexpected(DispatcherError(Kind::RequestProcessingFailed,
                                                           {"The request was refused before it was written."},
                                                           std::move(hooked.error())))),
            strategy, pending);
        continue;
      }
    }
    g.ids.push_back(id);
    orv::append(g.bytes, packet.span());
    g.ends.push_back(g.bytes.size());
  }
  batch.clear();
}

// Fails the requests of a write that failed with `e`; the error the stream is lost with when it
// is (the dispatcher is marked unhealthy before the requests hear of it: a caller that reacts at
// once is refused instead of queueing behind a writer that is about to end).
std::optional<DispatcherError> fail_write(const IoError& e, const std::vector<uint64_t>& ids,
                                          DispatcherStrategy& strategy, PendingRequests& pending,
                                          std::atomic<bool>& healthy) {
  ORV_ERROR(kWriterTarget, "Failed write to socket. Error: {}", e.debug());
  DispatcherError err = map_io_error_to_dispatcher_error(e, "Write to socket failed.");
  std::optional<DispatcherError> lost;
  if (does_dispatcher_error_require_reconnect(err)) {
    healthy.store(false);
    lost = err;
  }
  for (const uint64_t id : ids) {
    (void)send_packet_to_dispatcher(id, DispatchResult(std::unexpected(err)), strategy, pending);
  }
  return lost;
}

asio::awaitable<void> writer_loop(std::shared_ptr<ByteStream> stream,
                                  std::shared_ptr<DispatcherStrategy> strategy,
                                  std::shared_ptr<PendingRequests> pending,
                                  std::shared_ptr<std::atomic<bool>> healthy,
                                  std::shared_ptr<Outbox> outbox) {
  LoopExit exit{pending, healthy,
                DispatcherError(Kind::Disconnected, {"Writer task exited."})};
  OutboxClose closing{outbox};
  std::vector<Outbox::Item> batch;
  Gathered g;
  for (;;) {
    if (!outbox->take(batch)) {
      ORV_DEBUG(kWriterTarget, "Writer task exited as all connected streams were dropped.");
      co_return;
    }
    if (auto failure = outbox->take_failure()) {  // a claimer's write lost the stream
      exit.last = std::move(*failure);
      ORV_DEBUG(kWriterTarget, "Exiting from the writer task.");
      co_return;
    }
    if (batch.empty()) {
      co_await outbox->wait();
      continue;
    }
    gather_batch(batch, *strategy, *pending, g);
    if (!g.ids.empty()) {
      auto w = co_await write_all(*stream, g.bytes);
      orv::wipe(g.bytes.data(), g.bytes.size());
      if (!w) {
        if (auto lost = fail_write(w.error(), g.ids, *strategy, *pending, *healthy)) exit.last = std::move(*lost);
      }
    }
    if (!healthy->load()) {
      ORV_DEBUG(kWriterTarget, "Exiting from the writer task.");
      co_return;
    }
  }
}

// The sweeper's timer, on the dispatcher's strand.
struct SweepTimer {
  explicit SweepTimer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

// The one deadline sweeper of a dispatcher: it sleeps until the earliest deadline of the pending
// requests (a day when there is none), ends those whose time is up, and looks again. A request
// with an earlier deadline than the one it sleeps for cancels its wait (PendingRequests::insert).
asio::awaitable<void> sweeper_loop(std::shared_ptr<PendingRequests> pending, std::shared_ptr<SweepTimer> sweep) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::hours kIdleSleep{24};
  for (;;) {
    const Clock::time_point now = Clock::now();
    const auto next = pending->expire(now);
    sweep->timer.expires_at(next.value_or(now + kIdleSleep));
    std::error_code ec;  // operation_aborted: woken by a request with an earlier deadline
    co_await sweep->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

size_t Dispatcher::pending() const { return pending_->size(); }

std::unique_ptr<Dispatcher> Dispatcher::create(const asio::any_io_executor& ex,
                                               std::shared_ptr<DispatcherStrategy> strategy,
                                               std::shared_ptr<ByteStream> stream,
                                               std::chrono::steady_clock::duration payload_timeout) {
  std::unique_ptr<Dispatcher> d(new Dispatcher());
  d->strategy_ = std::move(strategy);
  d->pending_ = std::make_shared<PendingRequests>();
  d->reader_healthy_ = std::make_shared<std::atomic<bool>>(true);
  d->writer_healthy_ = std::make_shared<std::atomic<bool>>(true);
  // One strand for the three tasks: streams whose two directions share state (TLS) need no
  // more, and the sweeper's timer is touched only there. It is the connection's own lane, not
  // one behind the executor of whoever connected.
  asio::any_io_executor strand = util::async::own_strand(ex);
  auto sweep = std::make_shared<SweepTimer>(strand);
  d->pending_->set_wake([strand, weak = std::weak_ptr<SweepTimer>(sweep)] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->timer.cancel();
    });
  });
  d->sweeper_task_ = util::async::create_abort_on_drop_future(strand, sweeper_loop(d->pending_, std::move(sweep)));
  // The dispatcher's tasks are its reader and writer; the sweeper only serves their requests'
  // time-outs, and goes with them without a line of its own.
  d->sweeper_task_.drop_silently();
  d->reader_task_ = util::async::create_abort_on_drop_future(
      strand, reader_loop(stream, d->strategy_, d->pending_, d->reader_healthy_, payload_timeout));
  d->outbox_ = std::make_shared<Outbox>();
  d->writer_task_ = util::async::create_abort_on_drop_future(
      strand, writer_loop(stream, d->strategy_, d->pending_, d->writer_healthy_, d->outbox_));
  d->stream_ = std::move(stream);
  ORV_TRACE(kWriterTarget, "Successfully spawned writer task.");
  return d;
}

Dispatcher::~Dispatcher() {
  if (outbox_) outbox_->close();
}

bool Dispatcher::is_healthy() const { return reader_healthy_->load() && writer_healthy_->load(); }

std::expected<void, DispatcherError> Dispatcher::write(ByteBuf packet, uint64_t id, WriteHook on_write) {
  // A caller claims an idle writer only while no other request is in flight: alone, it saves the
  // wake-up of the writer task; among others, the woken writer task finds their packets queued
  // too and writes them at once, where callers writing their own would write one by one.
  const bool may_claim = pending_->size() <= 1;
  switch (outbox_->push({std::move(packet), id, std::move(on_write)}, may_claim)) {
    case Outbox::Pushed::Refused:
      ORV_ERROR(kWriterTarget, "Writer closed or dropped. Error: SendError {{ .. }}");
      writer_healthy_->store(false);
      return std::unexpected(DispatcherError(Kind::Disconnected, {"Send to socket write task failed."}));
    case Outbox::Pushed::Queued: break;
    case Outbox::Pushed::Claimed: write_claimed(); break;
  }
  return {};
}

// The caller holds the writer's turn: it writes the queue on its own thread, batch after batch,
// as long as the stream takes the bytes at once and for at most kClaimedBatches batches. What
// the stream does not take goes to the writer task, the unwritten part of each packet first (its
// hook has run: it is written as it is).
void Dispatcher::write_claimed() {
  constexpr int kClaimedBatches = 4;
  auto& [batch, g] = outbox_->claim_buffers();
  for (int round = 0; round < kClaimedBatches; ++round) {
    if (!outbox_->take_claimed(batch) || batch.empty()) return;
    gather_batch(batch, *strategy_, *pending_, g);
    size_t off = 0;
    while (off < g.bytes.size()) {
      auto n = stream_->write_now(std::span<const uint8_t>(g.bytes).subspan(off));
      if (!n) break;
      if (!*n) {
        orv::wipe(g.bytes.data(), g.bytes.size());
        if (auto lost = fail_write(n->error(), g.ids, *strategy_, *pending_, *writer_healthy_)) {
          outbox_->hand_over({}, std::move(lost));
          return;
        }
        off = g.bytes.size();  // the stream goes on; these requests have failed
        break;
      }
      off += **n;
    }
    if (off < g.bytes.size()) {
      std::vector<Outbox::Item> rest;
      size_t start = 0;
      for (size_t i = 0; i < g.ids.size(); start = g.ends[i], ++i) {
        if (g.ends[i] <= off) continue;
        const size_t from = std::max(start, off);
        rest.push_back({ByteBuf::copy_of(std::span<const uint8_t>(g.bytes).subspan(from, g.ends[i] - from)),
                        g.ids[i], nullptr});
      }
      orv::wipe(g.bytes.data(), g.bytes.size());
      outbox_->hand_over(std::move(rest));
      return;
    }
    orv::wipe(g.bytes.data(), g.bytes.size());
  }
  outbox_->hand_over({});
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

// The deadline of a request sent now that may wait `timeout` (the farthest time for a timeout
// beyond it).
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

asio::awaitable<DispatchResult> Dispatcher::send(zeph1::HsmRequest request,
                                                 std::chrono::steady_clock::duration timeout) {
  RequestHooks none;
  return send(std::move(request), timeout, std::move(none));
}

std::expected<uint64_t, DispatcherError> Dispatcher::enqueue(zeph1::HsmRequest request, RequestHooks hooks,
                                                            std::chrono::steady_clock::duration timeout) {
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const uint64_t id = prepared->unique_id;
  if (!pending_->insert(id, deadline_after(timeout), std::move(hooks.on_reply), std::move(hooks.on_late_reply))) {
    ORV_ERROR(kDispatcherTarget, "UX000: Unexpected duplicate request found for unique_id {}", id);
    return std::unexpected(DispatcherError(Kind::RegisterRequest));
  }
  if (auto h = check_health(); !h) {
    pending_->remove(id);
    strategy_->process_request_as_done(id);
    return std::unexpected(std::move(h.error()));
  }
  ORV_TRACE(kDispatcherTarget, "Sending request with id: {} to writer.", id);
  if (auto w = write(std::move(prepared->packet), id, std::move(hooks.on_write)); !w) {
    pending_->remove(id);
    strategy_->process_request_as_done(id);
    return std::unexpected(std::move(w.error()));
  }
  return id;
}

asio::awaitable<DispatchResult> Dispatcher::send(zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout,
                                                 RequestHooks hooks) {
  auto queued = enqueue(std::move(request), std::move(hooks), timeout);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  const uint64_t id = *queued;
  PendingCleanup cleanup{pending_, strategy_, id};
  ORV_TRACE(kDispatcherTarget, "Waiting for response for request with id: {}.", id);
  // The response, the sweeper's time-out or the end of the dispatcher, whichever comes first; a
  // cancelled wait throws operation_aborted.
  WaitInitiation wait{pending_, id};  // named: no temporary with a destructor in the co_await
  DispatchResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                        void(std::error_code, DispatchResult)>(
      std::move(wait), asio::use_awaitable);
  if (result) {
    cleanup.armed = false;  // the deliverer removed the entry
  } else {
    if (result.error().kind() == Kind::ChannelReceiveError) {
      ORV_ERROR(kReaderTarget, "Dispatcher failed to process request. Error: RecvError");
    }
    ORV_DEBUG(kDispatcherTarget, "Error dispatching request/receiving response for Unique Id: {}", id);
  }
  co_return result;
}

std::expected<void, DispatcherError> Dispatcher::send_no_response(zeph1::HsmRequest request) {
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto h = check_health(); !h) return h;
  ORV_TRACE(kDispatcherTarget, "Sending request with id: {} to writer.", prepared->unique_id);
  return write(std::move(prepared->packet), prepared->unique_id, nullptr);
}

}  // namespace orvelant::connection
