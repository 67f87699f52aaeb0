// The notifier and the asynchronous locks: their states and grant rules.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "orvelant/util/async/latch.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/async/notifier.h"

namespace orvelant::util::async {

namespace detail {

// ---------------------------------------------------------------------------------------------
// Notifier

void NotifierState::notify_one() {
  // Collects the operations to act on while mu is held; run then acts on them after the lock is
  // released. The other states below use the same two steps, so a completion that calls back in
  // does not meet a mutex its own thread holds.
  Scheduled s;
  {
    std::lock_guard lock(mu);
    if (!waiters_.empty()) {
      grant_front(s);
    } else {
      // The permit is a flag, not a count: two notifications with nobody waiting let one later
      // wait through, and the second wait queues.
      permit_ = true;
    }
  }
  s.run(*this);
}

void NotifierState::start_wait(std::shared_ptr<OpBase> op) {
  Scheduled s;
  {
    std::lock_guard lock(mu);
    // A refused operation is neither granted nor queued, but run below still has to deal with what
    // was scheduled.
    if (refuse_if_gone(op, s)) {
    } else if (permit_ && waiters_.empty()) {
      permit_ = false;
      // Marked before the next line moves op away.
      mark_granted(*op, true);
      s.add(std::move(op));
    } else {
      waiters_.push_back(std::move(op));
    }
  }
  s.run(*this);
}

void NotifierState::finish(const std::shared_ptr<OpBase>& base) {
  auto op = std::static_pointer_cast<WaitOp>(base);
  std::error_code ec;
  Scheduled s;
  {
    std::lock_guard lock(mu);
    op->phase = Phase::Done;
    if (op->cancel_requested) {
      ec = op->abort_code;
      // Cancellation can arrive between the grant and this point. If A was granted and then
      // cancelled while B waits, B gets the notification; with no B, the permit is set for a later
      // wait.
      if (op->granted_something && alive_) {
        // The notification was not consumed: it goes to the next waiter or is kept.
        if (!waiters_.empty()) {
          grant_front(s);
        } else {
          permit_ = true;
        }
      }
    }
  }
  s.run(*this);
  // Completes outside the lock, after any successor has been scheduled and run.
  op->complete(ec);
}

// ---------------------------------------------------------------------------------------------
// Latch

void LatchState::set() { open(false); }

void LatchState::set_and_resume_here() { open(true); }

void LatchState::open(bool here) {
  Scheduled s;
  {
    std::lock_guard lock(mu);
    // A repeated set returns here, since the first one already took care of the waiters.
    if (set_) return;
    set_ = true;
    complete_waiters(waiters_, s);
  }
  // The two public setters differ just in this flag, which is handed on to run.
  s.run(*this, here);
}

bool LatchState::is_set() {
  std::lock_guard lock(mu);
  return set_;
}

void LatchState::start_wait(std::shared_ptr<OpBase> op) {
  Scheduled s;
  {
    std::lock_guard lock(mu);
    if (refuse_if_gone(op, s)) {
    } else if (set_) {
      // False, where the notifier and the mutex pass true: an open latch hands over nothing
      // exclusive, so finish has nothing to give back on cancellation.
      mark_granted(*op, false);
      s.add(std::move(op));
    } else {
      waiters_.push_back(std::move(op));
    }
  }
  s.run(*this);
}

void LatchState::finish(const std::shared_ptr<OpBase>& base) {
  auto op = std::static_pointer_cast<WaitOp>(base);
  std::error_code ec;
  {
    std::lock_guard lock(mu);
    op->phase = Phase::Done;
    // A cancelled wait reports its abort code even if the latch has opened meanwhile.
    if (op->cancel_requested) ec = op->abort_code;
  }
  op->complete(ec);
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

class MutexState final : public QueueState {
 public:
  using LockOp = Op<AsyncMutex::Guard, std::monostate>;

  std::shared_ptr<MutexState> self() {
    return std::static_pointer_cast<MutexState>(shared_from_this());
  }

  void start(std::shared_ptr<OpBase> op) {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (refuse_if_gone(op, s)) {
      } else if (!locked_ && waiters_.empty()) {
        // Reached when the lock is free and nobody queues, so a newcomer cannot overtake earlier
        // waiters.
        locked_ = true;
        mark_granted(*op, true);
        s.add(std::move(op));
      } else {
        waiters_.push_back(std::move(op));
      }
    }
    s.run(*this);
  }

  bool try_lock() {
    std::lock_guard lock(mu);
    // Refuses while others queue, even if the lock is free. On true the caller owns the lock and
    // must see to its release.
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      release(s);
    }
    s.run(*this);
  }

  void finish(const std::shared_ptr<OpBase>& base) override {
    auto op = std::static_pointer_cast<LockOp>(base);
    std::error_code ec;
    bool owns = false;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      op->phase = Phase::Done;
      if (op->cancel_requested) {
        ec = op->abort_code;
        // Granted but cancelled: the lock was already taken for this operation, so it must be
        // passed on or it would stay locked for good. A waiter cancelled before its grant owns
        // nothing and leaves locked_ alone.
        if (op->granted_something) release(s);
      } else {
        owns = true;
      }
    }
    s.run(*this);
    if (owns) {
      // The guard is created here and not at the grant, so a cancelled operation never carries
      // one.
      op->complete(ec, AsyncMutex::Guard(self()));
    } else {
      op->complete(ec);
    }
  }

 private:
  // Passes the lock to the next waiter or frees it (lock held).
  void release(Scheduled& s) {
    if (!waiters_.empty()) {
      // locked_ stays true during the handover, so try_lock cannot slip in between the old owner
      // and the new one.
      grant_front(s);
    } else {
      locked_ = false;
    }
  }

  bool locked_ = false;
};

// ---------------------------------------------------------------------------------------------
// AsyncRwLock

class RwLockState final : public QueueState {
 public:
  using ReadOp = Op<AsyncRwLock::ReadGuard, std::monostate>;
  using WriteOp = Op<AsyncRwLock::WriteGuard, std::monostate>;
  static constexpr uint8_t kRead = 0;
  static constexpr uint8_t kWrite = 1;

  std::shared_ptr<RwLockState> self() {
    return std::static_pointer_cast<RwLockState>(shared_from_this());
  }

  void start(std::shared_ptr<OpBase> op, uint8_t kind) {
    // Set before the operation is queued, because grant_waiters and finish both read it.
    op->kind = kind;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      if (!refuse_if_gone(op, s)) {
        // Even a request that can be granted at once goes through the queue, so grant_waiters is
        // the single place that decides the order.
        waiters_.push_back(std::move(op));
        grant_waiters(s);
      }
    }
    s.run(*this);
  }

  bool try_acquire(bool exclusive) {
    std::lock_guard lock(mu);
    // Waiters block newcomers here as well, so a stream of try_read calls cannot starve a queued
    // writer.
    if (!waiters_.empty() || writer_) return false;
    if (exclusive) {
      if (readers_ != 0) return false;
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }

  void release(bool exclusive) {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      release_locked(exclusive, s);
    }
    s.run(*this);
  }

  void finish(const std::shared_ptr<OpBase>& base) override {
    const bool exclusive = base->kind == kWrite;
    std::error_code ec;
    bool owns = false;
    Scheduled s;
    {
      std::lock_guard lock(mu);
      base->phase = Phase::Done;
      if (base->cancel_requested) {
        ec = base->abort_code;
        // The grant already changed readers_ or writer_, so a cancelled operation must undo it,
        // which may let others in.
        if (base->granted_something) release_locked(exclusive, s);
      } else {
        owns = true;
      }
    }
    s.run(*this);
    if (exclusive) {
      auto op = std::static_pointer_cast<WriteOp>(base);
      // The unchecked cast has to match the kind, since read and write operations carry different
      // guard types.
      owns ? op->complete(ec, AsyncRwLock::WriteGuard(self())) : op->complete(ec);
    } else {
      auto op = std::static_pointer_cast<ReadOp>(base);
      owns ? op->complete(ec, AsyncRwLock::ReadGuard(self())) : op->complete(ec);
    }
  }

  // A cancelled writer at the head may have held back the readers behind it.
  void after_waiter_removed(Scheduled& granted) override { grant_waiters(granted); }

 private:
  void release_locked(bool exclusive, Scheduled& s) {
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_waiters(s);
  }

  // Grants waiters from the front: a writer when the lock is free, readers while no writer
  // holds it, stopping at the first waiter that must wait (lock held).
  void grant_waiters(Scheduled& s) {
    // Example: reader R1 holds the lock and the queue is W, R2. W must wait, so R2 waits behind
    // it. When R1 leaves, readers_ is 0 and W is granted; R2 then meets writer_ and stops the loop
    // until W releases.
    while (!waiters_.empty()) {
      if (waiters_.front()->kind == kWrite) {
        if (writer_ || readers_ != 0) return;
        writer_ = true;
      } else {
        if (writer_) return;
        ++readers_;
      }
      // Must take the head off the queue, or the loop would count the same waiter again.
      grant_front(s);
    }
  }

  // Includes readers that were granted but have not finished yet. It is 0 whenever writer_ is
  // true.
  size_t readers_ = 0;
  bool writer_ = false;
};

// These conversions need the complete classes, which are defined in this file.
std::shared_ptr<StateBase> as_base(const std::shared_ptr<MutexState>& s) { return s; }
std::shared_ptr<StateBase> as_base(const std::shared_ptr<RwLockState>& s) { return s; }

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}
Notifier::~Notifier() { state_->abort_all(); }

Latch::Latch() : state_(std::make_shared<detail::LatchState>()) {}
Latch::~Latch() { state_->abort_all(); }

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
// Guards hold their own pointer to the state, so one that outlives the mutex can still unlock.
AsyncMutex::~AsyncMutex() { state_->abort_all(); }

void AsyncMutex::start(const std::shared_ptr<detail::MutexState>& s, std::shared_ptr<LockOp> op) {
  s->start(std::move(op));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!state_->try_lock()) return std::nullopt;
  return Guard(state_);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far before taking over the other. The self-check keeps a guard
    // assigned to itself from losing its lock.
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // The pointer is cleared before the call, so a second unlock, or one on a moved-from guard, does
  // nothing.
  if (state_) std::exchange(state_, nullptr)->unlock();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}
AsyncRwLock::~AsyncRwLock() { state_->abort_all(); }

void AsyncRwLock::start_read(const std::shared_ptr<detail::RwLockState>& s,
                             std::shared_ptr<GuardOp<ReadGuard>> op) {
  s->start(std::move(op), detail::RwLockState::kRead);
}

void AsyncRwLock::start_write(const std::shared_ptr<detail::RwLockState>& s,
                              std::shared_ptr<GuardOp<WriteGuard>> op) {
  s->start(std::move(op), detail::RwLockState::kWrite);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!state_->try_acquire(false)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!state_->try_acquire(true)) return std::nullopt;
  return WriteGuard(state_);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::acquire_read() {
  auto guard = try_read();
  // The queue is used just when the quick attempt fails. If the lock became free in between, start
  // grants it at once.
  if (!guard) guard = co_await async_read(asio::use_awaitable);
  co_return std::move(*guard);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::acquire_write() {
  auto guard = try_write();
  if (!guard) guard = co_await async_write(asio::use_awaitable);
  co_return std::move(*guard);
}

template <bool Exclusive>
void AsyncRwLock::BasicGuard<Exclusive>::unlock() {
  if (state_) std::exchange(state_, nullptr)->release(Exclusive);
}
// The template's unlock is defined in this file, so both forms are instantiated here for other
// translation units to link against.
template class AsyncRwLock::BasicGuard<false>;
template class AsyncRwLock::BasicGuard<true>;

}  // namespace orvelant::util::async
