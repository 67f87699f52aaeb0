// Asynchronous locks for tasks: a mutex and a read-write lock. Waiting suspends the task, never
// the thread. Both are fair: waiters are served in arrival order, and a waiting writer holds
// back readers that arrive after it. A lock acquisition that is cancelled (an `||` time-out)
// takes nothing and leaves the lock usable; destroying a lock aborts its waiters. Guards keep the
// lock's state alive, so a guard may outlive the lock object.
//
//   AsyncMutex m;
//   auto g = co_await m.async_lock(asio::use_awaitable);   // released when g goes
//   AsyncRwLock l;
//   auto r = co_await l.acquire_read();   // at once when free and nobody waits, else as async_read
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "orvelant/util/async/wait_op.h"

namespace orvelant::util::async {

namespace detail {
class MutexState;
class RwLockState;
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    explicit operator bool() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class detail::MutexState;
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Signature void(std::error_code, Guard).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [](auto handler, std::shared_ptr<detail::MutexState> state) {
          start(state, make_lock_op(state, std::move(handler)));
        },
        token, state_);
  }
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  using LockOp = detail::Op<Guard, std::monostate>;
  template <typename Handler>
  static std::shared_ptr<LockOp> make_lock_op(const std::shared_ptr<detail::MutexState>& s,
                                              Handler&& h);
  static void start(const std::shared_ptr<detail::MutexState>& s, std::shared_ptr<LockOp> op);
  std::shared_ptr<detail::MutexState> state_;
};

class AsyncRwLock {
 public:
  // A shared (read) or exclusive (write) hold.
  template <bool Exclusive>
  class BasicGuard {
   public:
    BasicGuard() = default;
    BasicGuard(BasicGuard&&) noexcept = default;
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() { unlock(); }
    explicit operator bool() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class detail::RwLockState;
    friend class AsyncRwLock;
    explicit BasicGuard(std::shared_ptr<detail::RwLockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Signature void(std::error_code, ReadGuard).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_read(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, ReadGuard)>(
        [](auto handler, std::shared_ptr<detail::RwLockState> state) {
          start_read(state, make_op_for<ReadGuard>(state, std::move(handler)));
        },
        token, state_);
  }
  // Signature void(std::error_code, WriteGuard).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_write(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, WriteGuard)>(
        [](auto handler, std::shared_ptr<detail::RwLockState> state) {
          start_write(state, make_op_for<WriteGuard>(state, std::move(handler)));
        },
        token, state_);
  }
  // Without waiting: the hold if the lock is free and nobody waits for it.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // The hold at once when try_read/try_write gets it (no wait object, no hand-off through the
  // executor); otherwise the wait of async_read/async_write, in arrival order.
  asio::awaitable<ReadGuard> acquire_read();
  asio::awaitable<WriteGuard> acquire_write();

 private:
  template <typename G>
  using GuardOp = detail::Op<G, std::monostate>;
  template <typename G, typename Handler>
  static std::shared_ptr<GuardOp<G>> make_op_for(const std::shared_ptr<detail::RwLockState>& s,
                                                 Handler&& h);
  static void start_read(const std::shared_ptr<detail::RwLockState>& s,
                         std::shared_ptr<GuardOp<ReadGuard>> op);
  static void start_write(const std::shared_ptr<detail::RwLockState>& s,
                          std::shared_ptr<GuardOp<WriteGuard>> op);
  std::shared_ptr<detail::RwLockState> state_;
};

namespace detail {
std::shared_ptr<StateBase> as_base(const std::shared_ptr<MutexState>& s);
std::shared_ptr<StateBase> as_base(const std::shared_ptr<RwLockState>& s);
}  // namespace detail

template <typename Handler>
std::shared_ptr<AsyncMutex::LockOp> AsyncMutex::make_lock_op(
    const std::shared_ptr<detail::MutexState>& s, Handler&& h) {
  return detail::make_op<Guard, std::monostate>(detail::as_base(s), std::forward<Handler>(h));
}

template <typename G, typename Handler>
std::shared_ptr<AsyncRwLock::GuardOp<G>> AsyncRwLock::make_op_for(
    const std::shared_ptr<detail::RwLockState>& s, Handler&& h) {
  return detail::make_op<G, std::monostate>(detail::as_base(s), std::forward<Handler>(h));
}

}  // namespace orvelant::util::async
