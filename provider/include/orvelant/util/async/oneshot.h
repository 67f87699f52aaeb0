// A one-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<Reply>();
//   tx.send(reply);                                              // any thread
//   std::optional<Reply> r = co_await rx.async_receive(asio::use_awaitable);
//
// Its three endings:
// - the value is sent: the receive completes with it (a receive cancelled before it resumed
//   leaves the value for the next receive);
// - the sender is dropped without sending: the receive completes with std::nullopt;
// - the receiver is dropped: send fails and hands the value back, is_closed() turns true and
//   async_wait_closed completes, so a sender learns that nobody waits any more.
#pragma once

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "orvelant/util/async/wait_op.h"

namespace orvelant::util::async {

// Moves one value between two move-only handles that share a single mutex-guarded state. A sent
// value goes straight to the longest-waiting receive, or is stored until a receive asks for it; a
// handle dropped while it still holds the state reports its end there. The state's methods change
// flags and queues under the lock, gather the waits that became ready in a Scheduled, and run that
// batch only after unlocking. A wait ends in finish, which locks again and decides whether to
// deliver the value, report an abort or put the value back.
template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

namespace detail {

template <typename T>
class OneshotState final : public StateBase {
 public:
  using RecvOp = Op<std::optional<T>, std::optional<T>>;
  using ClosedOp = Op<void, std::monostate>;
  // The kind is set before an op is queued or scheduled, because finish and remove_waiting see
  // only an OpBase and choose the cast or the queue by it.
  static constexpr uint8_t kRecv = 0;
  static constexpr uint8_t kClosed = 1;

  std::shared_ptr<OneshotState> self() {
    return std::static_pointer_cast<OneshotState>(shared_from_this());
  }

  std::expected<void, T> send(T&& v) {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      // Checked under the same lock that drop_receiver takes, so a value is either accepted before
      // the receiver goes or handed back to the caller.
      if (!receiver_alive_) return std::unexpected(std::move(v));
      sender_alive_ = false;
      if (!receivers_.empty()) {
        grant(std::move(v), s);
      } else {
        // Kept for a later receive. After send(7) with nobody waiting, the first receive takes the
        // 7; the next finds no value and a finished sender, and gets std::nullopt.
        value_.emplace(std::move(v));
      }
    }
    s.run(*this);
    return {};
  }

  void drop_sender() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (!sender_alive_) return;
      sender_alive_ = false;
      complete_waiters(receivers_, s);  // std::nullopt: nothing will come
    }
    s.run(*this);
  }

  // A false answer may be outdated as soon as the lock is released; send makes its own check.
  bool receiver_gone() {
    std::lock_guard lock(mu);
    return !receiver_alive_;
  }

  template <typename Handler>
  void start_wait_closed(Handler&& handler) {
    auto op = make_op<void, std::monostate>(shared_from_this(), std::forward<Handler>(handler));
    op->kind = kClosed;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      // With the receiver already gone, no later event would wake this wait, so it is scheduled at
      // once instead of queued.
      if (!receiver_alive_) {
        mark_granted(*op, false);
        s.add(op);
      } else {
        closed_waiters_.push_back(op);
      }
    }
    s.run(*this);
  }

  template <typename Handler>
  void start_receive(Handler&& handler) {
    auto op = make_op<std::optional<T>, std::optional<T>>(shared_from_this(),
                                                          std::forward<Handler>(handler));
    op->kind = kRecv;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (value_) {
        auto v = std::move(*value_);
        value_.reset();
        // Queued first because grant serves the front of receivers_.
        receivers_.push_back(op);
        grant(std::move(v), s);
      } else if (!sender_alive_) {
        // The payload stays empty, which finish delivers as std::nullopt.
        mark_granted(*op, false);
        s.add(op);
      } else {
        receivers_.push_back(op);
      }
    }
    s.run(*this);
  }

  // Does not wait. An empty result does not tell a value not sent yet from one already taken or
  // never coming.
  std::optional<T> try_receive() {
    std::lock_guard lock(mu);
    std::optional<T> out = std::move(value_);
    // A moved-from optional still counts as holding a value, so without the reset a second call
    // would return an emptied T.
    value_.reset();
    return out;
  }

  void drop_receiver() {
    // Declared outside the locked block so that an unreceived value is destroyed after mu is
    // released, whatever T's destructor does.
    std::optional<T> doomed;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      receiver_alive_ = false;
      doomed = std::move(value_);
      value_.reset();
      abort_waiters(receivers_, s);
      complete_waiters(closed_waiters_, s);
    }
    s.run(*this);
  }

  void finish(const std::shared_ptr<OpBase>& base) override {
    if (base->kind == kClosed) {
      auto op = std::static_pointer_cast<ClosedOp>(base);
      std::error_code ec;
      {
        std::lock_guard lock(mu);
        op->phase = Phase::Done;
        if (op->cancel_requested) ec = op->abort_code;
      }
      op->complete(ec);
      return;
    }
    auto op = std::static_pointer_cast<RecvOp>(base);
    std::optional<T> value;
    std::optional<T> doomed;
    std::error_code ec;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      op->phase = Phase::Done;
      if (op->cancel_requested || !receiver_alive_) {
        ec = op->abort_code;
        // The value was granted, but the wait was cancelled before it resumed, so it must not be
        // lost. With receives A and B queued and A cancelled after its grant, B gets the value;
        // with no B it returns to value_.
        if (op->granted_something && receiver_alive_) {
          if (!receivers_.empty()) {
            grant(std::move(*op->payload), s);
          } else {
            value_ = std::move(op->payload);
          }
        }
      } else {
        value = std::move(op->payload);
      }
      // Takes whatever is left in the payload, such as a value granted before the receiver was
      // dropped, so that it too is destroyed outside the lock.
      doomed = std::move(op->payload);
      op->payload.reset();
    }
    s.run(*this);
    op->complete(ec, std::move(value));
  }

  void remove_waiting(OpBase& op) override {
    if (op.kind == kRecv) {
      erase_op(receivers_, op);
    } else {
      erase_op(closed_waiters_, op);
    }
  }

 private:
  // Needs mu held and receivers_ not empty. The op leaves the queue here, so no second grant can
  // reach it.
  void grant(T&& v, Scheduled& s) {
    auto op = std::move(receivers_.front());
    receivers_.pop_front();
    op->payload.emplace(std::move(v));
    mark_granted(*op, true);
    s.add(std::move(op));
  }

  // Set only after a send, and only while receivers_ is empty: a waiting receive is handed the
  // value directly.
  std::optional<T> value_;
  bool sender_alive_ = true;  // false once sent or dropped
  bool receiver_alive_ = true;
  std::deque<std::shared_ptr<RecvOp>> receivers_;
  std::deque<std::shared_ptr<ClosedOp>> closed_waiters_;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      // Ends the old channel first, so its receiver learns that nothing will come; replacing the
      // pointer alone would not tell it.
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Sends the value; fails, handing it back, when the receiver is gone (or this sender was used).
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    // Emptying state_ first makes the sender single-use and keeps its destructor from reporting a
    // drop. From here is_closed() returns true, even if the send succeeded.
    auto s = std::exchange(state_, nullptr);
    return s->send(std::move(value));
  }

  bool is_closed() const { return !state_ || state_->receiver_gone(); }

  // Completes (void(std::error_code)) once the receiver is dropped.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait_closed(Token&& token = {}) const {
    // Must be started before send or a move empties this sender, since the wait is registered
    // through the state.
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::OneshotState<T>> state) {
          state->start_wait_closed(std::move(handler));
        },
        token, state_);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      // Aborts receives pending on the old channel and tells its sender that nobody listens,
      // before this handle takes over the other one.
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // Completes with the value, or std::nullopt when the sender was dropped without sending (or
  // the value was already received). Signature void(std::error_code, std::optional<T>).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::OneshotState<T>> state) {
          state->start_receive(std::move(handler));
        },
        token, state_);
  }

  std::optional<T> try_receive() { return state_->try_receive(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    // The exchanged pointer lives until drop_receiver returns, so the state outlasts the call even
    // when this was the last reference.
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  // Must be owned by a shared_ptr, as the state calls shared_from_this for each wait it starts.
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace orvelant::util::async
