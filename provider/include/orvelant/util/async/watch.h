// A watch channel: one sender publishes values, any number of receivers read the latest one.
//
//   auto [tx, rx] = watch<std::vector<uint32_t>>({});      // starts with an initial value
//   tx.send(ids);                                           // any thread; keeps only the latest
//   WatchReceiver<std::vector<uint32_t>> mine = rx;          // a copy sees what rx has seen
//   std::optional<std::vector<uint32_t>> v = co_await mine.async_changed(asio::use_awaitable);
//
// The channel keeps one value and counts its versions; the initial value counts as seen by every
// receiver. async_changed completes with the latest value once it is one this receiver has not
// seen (at once if there is one already), and with std::nullopt - "closed" - once the sender is
// gone and nothing new is left to read: a sender dropped without publishing ends every reader
// that way. A copy of a receiver starts with the version its source has seen. send() fails (and
// keeps nothing) when every receiver is gone. A cancelled wait reads nothing. Dropping the last
// receiver aborts waits that are still pending (operation_aborted).
#pragma once

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "orvelant/util/async/wait_op.h"

namespace orvelant::util::async {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
class WatchState final : public StateBase {
 public:
  // The version a receiver has read; guarded by the state's mutex.
  struct Seen {
    uint64_t version = 0;
  };
  using ChangedOp = Op<std::optional<T>, std::shared_ptr<Seen>>;

  explicit WatchState(T initial) : value_(std::move(initial)) {}

  bool send(T&& v) {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (receivers_ == 0) return false;
      value_ = std::move(v);
      ++version_;
      complete_waiters(waiters_, s);
    }
    s.run(*this);
    return true;
  }

  void drop_sender() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      sender_alive_ = false;
      complete_waiters(waiters_, s);
    }
    s.run(*this);
  }

  void add_receiver() {
    std::lock_guard lock(mu);
    ++receivers_;
  }

  void drop_receiver() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (--receivers_ == 0) abort_waiters(waiters_, s);
    }
    s.run(*this);
  }

  T borrow() {
    std::lock_guard lock(mu);
    return value_;
  }

  std::shared_ptr<Seen> copy_seen(const Seen& seen) {
    std::lock_guard lock(mu);
    return std::make_shared<Seen>(seen);
  }

  bool has_changed(const Seen& seen) {
    std::lock_guard lock(mu);
    return version_ > seen.version;
  }

  bool sender_gone() {
    std::lock_guard lock(mu);
    return !sender_alive_;
  }

  template <typename Handler>
  void start_changed(std::shared_ptr<Seen> seen, Handler&& handler) {
    auto op = make_op<std::optional<T>, std::shared_ptr<Seen>>(shared_from_this(),
                                                               std::forward<Handler>(handler));
    op->payload = std::move(seen);
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (version_ > op->payload->version || !sender_alive_) {
        mark_granted(*op, false);
        s.add(op);
      } else {
        waiters_.push_back(op);
      }
    }
    s.run(*this);
  }

  void remove_waiting(OpBase& op) override { erase_op(waiters_, op); }

  void finish(const std::shared_ptr<OpBase>& base) override {
    auto op = std::static_pointer_cast<ChangedOp>(base);
    std::error_code ec;
    std::optional<T> out;
    {
      std::lock_guard lock(mu);
      op->phase = Phase::Done;
      if (op->cancel_requested) {
        ec = op->abort_code;
      } else if (version_ > op->payload->version) {
        out = value_;
        op->payload->version = version_;
      }  // otherwise the sender is gone and nothing is new: closed
    }
    if (ec) {
      op->complete(ec);
    } else {
      op->complete(ec, std::move(out));
    }
  }

 private:
  T value_;
  uint64_t version_ = 0;
  bool sender_alive_ = true;
  size_t receivers_ = 0;
  std::deque<std::shared_ptr<ChangedOp>> waiters_;
};

}  // namespace detail

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Publishes `v` as the latest value; false (and `v` is dropped) when no receiver is left.
  bool send(T v) { return state_->send(std::move(v)); }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.state_->copy_seen(*o.seen_)) {
    state_->add_receiver();
  }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) *this = WatchReceiver(o);
    return *this;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(std::move(o.seen_)) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      seen_ = std::move(o.seen_);
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the latest value (seen or not).
  T borrow() const { return state_->borrow(); }
  // A value this receiver has not read is waiting.
  bool has_changed() const { return state_->has_changed(*seen_); }
  // The sender is gone (nothing more will be published).
  bool is_closed() const { return state_->sender_gone(); }
  // Both read the same channel.
  bool same_channel(const WatchReceiver& other) const { return state_ == other.state_; }

  // Signature void(std::error_code, std::optional<T>): the latest value once it is new to this
  // receiver (it is then seen), or std::nullopt when the sender is gone and nothing is new.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_changed(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::WatchState<T>> state,
           std::shared_ptr<typename detail::WatchState<T>::Seen> seen) {
          state->start_changed(std::move(seen), std::move(handler));
        },
        token, state_, seen_);
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s)
      : state_(std::move(s)), seen_(std::make_shared<typename detail::WatchState<T>::Seen>()) {
    state_->add_receiver();
  }
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<typename detail::WatchState<T>::Seen> seen_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace orvelant::util::async
