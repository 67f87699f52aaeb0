// A value that a streaming operation's steps and its length calculator share, behind an
// asynchronous read-write lock: the pending buffer (input accepted but not yet sent to the HSM)
// and, for operations that digest their input, the digest state.
//
//   auto pending = make_pending_buffer();
//   auto w = co_await lock_for_write(pending);   // the steps: append, or move the bytes out
//   w->insert(w->end(), chunk.begin(), chunk.end());
//   w.unlock();                                  // before the step completes
//   auto r = co_await lock_for_read(pending);    // the calculator: waits while a step writes
//
// Contract of the steps (every operation keeps it): a step holds the write lock while it reads or
// changes the value and releases it before it completes, so once the caller has the output item
// of chunk N a length query sees chunk N, and a query made while a step holds the lock waits.
// An access keeps the shared value alive, so it may outlive every other holder.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "orvelant/util/async/mutex.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::ops::engine {

template <typename T>
class Locked {
 public:
  // Exclusive (write) or shared (read) access to the value until it is unlocked or destroyed.
  template <bool Exclusive>
  class Access {
   public:
    using Guard = util::async::AsyncRwLock::BasicGuard<Exclusive>;
    using Value = std::conditional_t<Exclusive, T, const T>;
    Access(std::shared_ptr<Locked> owner, Guard guard)
        : owner_(std::move(owner)), guard_(std::move(guard)) {}
    Value& operator*() const { return owner_->value_; }
    Value* operator->() const { return &owner_->value_; }
    explicit operator bool() const { return static_cast<bool>(guard_); }
    // Releases the lock; the access must not be used afterwards.
    void unlock() { guard_.unlock(); }

   private:
    std::shared_ptr<Locked> owner_;
    Guard guard_;
  };
  using WriteAccess = Access<true>;
  using ReadAccess = Access<false>;

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Without waiting: the access if nobody holds or waits for the lock.
  static std::optional<WriteAccess> try_write(const std::shared_ptr<Locked>& self) {
    auto g = self->lock_.try_write();
    if (!g) return std::nullopt;
    return WriteAccess(self, std::move(*g));
  }
  static std::optional<ReadAccess> try_read(const std::shared_ptr<Locked>& self) {
    auto g = self->lock_.try_read();
    if (!g) return std::nullopt;
    return ReadAccess(self, std::move(*g));
  }

 private:
  template <typename U>
  friend asio::awaitable<typename Locked<U>::WriteAccess> lock_for_write(std::shared_ptr<Locked<U>> locked);
  template <typename U>
  friend asio::awaitable<typename Locked<U>::ReadAccess> lock_for_read(std::shared_ptr<Locked<U>> locked);

  util::async::AsyncRwLock lock_;
  T value_{};
};

// Exclusive access (the steps): at once when nobody holds or waits for the lock, else after the
// wait.
template <typename T>
asio::awaitable<typename Locked<T>::WriteAccess> lock_for_write(std::shared_ptr<Locked<T>> locked) {
  auto guard = co_await locked->lock_.acquire_write();
  co_return typename Locked<T>::WriteAccess(std::move(locked), std::move(guard));
}

// Shared access (the length calculator), the same way.
template <typename T>
asio::awaitable<typename Locked<T>::ReadAccess> lock_for_read(std::shared_ptr<Locked<T>> locked) {
  auto guard = co_await locked->lock_.acquire_read();
  co_return typename Locked<T>::ReadAccess(std::move(locked), std::move(guard));
}

// The input an operation has accepted but not yet sent: caller data, wiped when released.
using PendingBuffer = Locked<util::SecureBytes>;
inline std::shared_ptr<PendingBuffer> make_pending_buffer() { return std::make_shared<PendingBuffer>(); }

// Takes everything the buffer holds under exclusive access, leaving it empty (a final step).
inline asio::awaitable<util::SecureBytes> take_pending(std::shared_ptr<PendingBuffer> buffer) {
  auto w = co_await lock_for_write(std::move(buffer));
  util::SecureBytes taken = std::exchange(*w, util::SecureBytes());
  co_return taken;
}

}  // namespace orvelant::ops::engine
