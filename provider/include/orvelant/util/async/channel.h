// Multi-producer, single-consumer channels: unbounded and bounded.
//
//   auto [tx, rx] = unbounded_channel<Chunk>();
//   tx.send(chunk);                                   // any thread, never waits
//   std::optional<Chunk> c = co_await rx.async_receive(asio::use_awaitable);  // nullopt: closed
//
//   auto [btx, brx] = bounded_channel<Record>(1000);
//   btx.try_send(r);                                  // any thread; Full at the capacity
//   co_await btx.async_send(r, asio::use_awaitable);  // waits for room
//   btx.blocking_send(r);                             // a plain thread without an executor
//
// Senders are copyable and usable from any thread; the receiver is move-only and has one reader
// at a time. Guarantees:
// - every item sent before the last sender is dropped (or before the receiver closes the
//   channel) is received, in order per sender, before the receive that reports "closed"
//   (std::nullopt);
// - a receive cancelled by its waiter (an `||` time-out, an abort) takes no item: an item already
//   handed to it goes back to the front of the queue;
// - dropping the receiver fails every later send, fails waiting senders with AsyncErrc::Closed,
//   aborts a pending receive and destroys the queued items at once;
// - the capacity of a bounded channel counts queued items, items on their way to the receiver
//   and slots granted to waiting senders; try_send reports Full at exactly the capacity.
#pragma once

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "orvelant/util/async/errors.h"
#include "orvelant/util/async/wait_op.h"

namespace orvelant::util::async {

template <typename T>
class Receiver;
template <typename T>
class UnboundedSender;
template <typename T>
class Sender;

// A send to a channel whose receiver is gone or closed; the value comes back.
template <typename T>
struct SendError {
  T value;
};

template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

namespace detail {

template <typename T>
class ChannelState final : public StateBase {
 public:
  using RecvOp = Op<std::optional<T>, std::optional<T>>;  // payload: the item granted to it
  using SendOp = Op<void, std::optional<T>>;              // payload: the item it sends
  static constexpr uint8_t kRecv = 0;
  static constexpr uint8_t kSend = 1;

  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<ChannelState> self() {
    return std::static_pointer_cast<ChannelState>(shared_from_this());
  }

  // ---- senders ----

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders_;
  }

  void remove_sender() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      --senders_;
      maybe_close_receivers(s);
    }
    s.run(*this);
  }

  bool is_closed() {
    std::lock_guard lock(mu);
    return !receiver_alive_ || closed_;
  }

  // Sends without waiting: the unbounded send and try_send.
  std::expected<void, TrySendError<T>> try_send(T&& v) {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (!receiver_alive_ || closed_) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
      }
      if (!has_room() || !waiting_senders_.empty()) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(v)});
      }
      deliver(std::move(v), s);
    }
    s.run(*this);
    return {};
  }

  template <typename Handler>
  void start_send(Handler&& handler, T&& v) {
    auto op = make_op<void, std::optional<T>>(shared_from_this(), std::forward<Handler>(handler));
    op->kind = kSend;
    op->payload.emplace(std::move(v));
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (!receiver_alive_ || closed_) {
        mark_granted(*op, false);
        op->result = AsyncErrc::Closed;
        s.add(op);
      } else if (has_room() && waiting_senders_.empty()) {
        // A slot is reserved now and filled when the sender resumes, so a cancelled send
        // leaves nothing behind.
        mark_granted(*op, true);
        ++reserved_;
        s.add(op);
      } else {
        waiting_senders_.push_back(op);
      }
    }
    s.run(*this);
  }

  // ---- the receiver ----

  template <typename Handler>
  void start_receive(Handler&& handler) {
    auto op =
        make_op<std::optional<T>, std::optional<T>>(shared_from_this(), std::forward<Handler>(handler));
    op->kind = kRecv;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (!receiver_alive_) {
        mark_granted(*op, false);
        op->cancel_requested = true;
        s.add(op);
      } else if (!items_.empty()) {
        op->payload.emplace(std::move(items_.front()));
        items_.pop_front();
        ++in_flight_;
        mark_granted(*op, true);
        s.add(op);
      } else if (ended()) {
        mark_granted(*op, false);  // completes with std::nullopt: closed
        s.add(op);
      } else {
        receivers_.push_back(op);
      }
    }
    s.run(*this);
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      grant_senders(s);
    }
    s.run(*this);
    return out;
  }

  // The receiver closes the channel: no further sends; queued items stay receivable.
  void close() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      closed_ = true;
      complete_waiters(waiting_senders_, s, AsyncErrc::Closed);
      maybe_close_receivers(s);
    }
    s.run(*this);
  }

  // The receiver is gone: queued items are destroyed now, waiters fail.
  void drop_receiver() {
    std::deque<T> doomed;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      receiver_alive_ = false;
      doomed.swap(items_);
      abort_waiters(receivers_, s);
      complete_waiters(waiting_senders_, s, AsyncErrc::Closed);
    }
    s.run(*this);
  }

  // ---- completion ----

  void finish(const std::shared_ptr<OpBase>& base) override {
    if (base->kind == kRecv) {
      finish_receive(std::static_pointer_cast<RecvOp>(base));
    } else {
      finish_send(std::static_pointer_cast<SendOp>(base));
    }
  }

  void remove_waiting(OpBase& op) override {
    if (op.kind == kRecv) {
      erase_op(receivers_, op);
    } else {
      erase_op(waiting_senders_, op);
    }
  }

 private:
  void finish_receive(const std::shared_ptr<RecvOp>& op) {
    std::optional<T> value;
    std::optional<T> doomed;  // destroyed after the lock is released
    std::error_code ec;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      op->phase = Phase::Done;
      if (op->granted_something) --in_flight_;
      if (op->cancel_requested || !receiver_alive_) {
        ec = op->abort_code;
        if (op->granted_something && receiver_alive_) {
          // Back to the front: the next receive gets it, before anything sent after it.
          if (!receivers_.empty()) {
            deliver(std::move(*op->payload), s);
          } else {
            items_.push_front(std::move(*op->payload));
          }
        }
      } else {
        value = std::move(op->payload);
      }
      doomed = std::move(op->payload);
      op->payload.reset();
      grant_senders(s);
    }
    s.run(*this);
    op->complete(ec, std::move(value));
  }

  void finish_send(const std::shared_ptr<SendOp>& op) {
    std::error_code ec;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      op->phase = Phase::Done;
      if (op->granted_something) --reserved_;
      if (op->cancel_requested) {
        ec = op->abort_code;
      } else if (op->result) {
        ec = op->result;
      } else if (!receiver_alive_ || closed_) {
        ec = AsyncErrc::Closed;
      } else {
        deliver(std::move(*op->payload), s);
      }
      grant_senders(s);
      maybe_close_receivers(s);
    }
    s.run(*this);
    op->payload.reset();  // a send that failed destroys its value here, outside the lock
    op->complete(ec);
  }

  bool has_room() const {
    return capacity_ == 0 || items_.size() + reserved_ + in_flight_ < capacity_;
  }
  // No item can come any more.
  bool ended() const { return (senders_ == 0 || closed_) && reserved_ == 0 && items_.empty(); }

  // Hands an item to a waiting receiver or queues it (lock held, room checked).
  void deliver(T&& v, Scheduled& s) {
    if (!receivers_.empty()) {
      auto r = std::move(receivers_.front());
      receivers_.pop_front();
      r->payload.emplace(std::move(v));
      ++in_flight_;
      mark_granted(*r, true);
      s.add(std::move(r));
    } else {
      items_.push_back(std::move(v));
    }
  }

  void grant_senders(Scheduled& s) {
    while (capacity_ != 0 && !waiting_senders_.empty() && has_room()) {
      auto op = std::move(waiting_senders_.front());
      waiting_senders_.pop_front();
      ++reserved_;
      mark_granted(*op, true);
      s.add(std::move(op));
    }
  }

  void maybe_close_receivers(Scheduled& s) {
    if (ended()) complete_waiters(receivers_, s);  // std::nullopt: closed
  }

  const size_t capacity_;  // 0: unbounded
  std::deque<T> items_;
  size_t reserved_ = 0;   // slots granted to senders that have not resumed yet
  size_t in_flight_ = 0;  // items granted to a receive that has not resumed yet
  size_t senders_ = 1;
  bool receiver_alive_ = true;
  bool closed_ = false;
  std::deque<std::shared_ptr<RecvOp>> receivers_;
  std::deque<std::shared_ptr<SendOp>> waiting_senders_;
};

// The part both sender kinds share: counted copies of one state.
template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) {
      release();
      state_ = o.state_;
      if (state_) state_->add_sender();
    }
    return *this;
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // The receiver is gone or has closed the channel: every send fails.
  bool is_closed() const { return !state_ || state_->is_closed(); }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->remove_sender();
  }
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Completes with the next item, or std::nullopt once every sender is gone (or the channel was
  // closed) and every queued item has been received. Signature void(std::error_code,
  // std::optional<T>); operation_aborted when cancelled.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
          state->start_receive(std::move(handler));
        },
        token, state_);
  }

  // The next queued item, if one is queued now.
  std::optional<T> try_receive() { return state_->try_receive(); }

  // Refuses further sends; items already queued can still be received.
  void close() { state_->close(); }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value; fails, handing it back, when the receiver is gone or closed.
  std::expected<void, SendError<T>> send(T value) const {
    if (!this->state_) return std::unexpected(SendError<T>{std::move(value)});
    auto r = this->state_->try_send(std::move(value));
    if (!r) return std::unexpected(SendError<T>{std::move(r.error().value)});
    return {};
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::SenderBase<T>::SenderBase;
};

template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  std::expected<void, TrySendError<T>> try_send(T value) const {
    if (!this->state_) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    }
    return this->state_->try_send(std::move(value));
  }

  // Waits for room. Signature void(std::error_code): AsyncErrc::Closed when the receiver is gone
  // or closed (the value is destroyed), operation_aborted when cancelled (nothing was sent).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_send(T value, Token&& token = {}) const {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state, T v) {
          state->start_send(std::move(handler), std::move(v));
        },
        token, this->state_, std::move(value));
  }

  // Waits for room on a thread that runs no task (a runtime worker must use async_send).
  std::error_code blocking_send(T value) const {
    std::promise<std::error_code> done;
    auto f = done.get_future();
    async_send(std::move(value), [&done](std::error_code ec) { done.set_value(ec); });
    return f.get();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t);
  using detail::SenderBase<T>::SenderBase;
};

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs a capacity of at least 1");
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace orvelant::util::async
