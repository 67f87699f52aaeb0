// The waiting operation shared by every primitive of the asynchronous base (channels, one-shot,
// notifier, async locks).
//
// A primitive keeps its state in one reference-counted object behind a std::mutex (held only for
// bookkeeping, never across a suspension). A caller that has to wait becomes an operation object
// queued in that state. Completing an operation happens in two steps:
//
//   1. grant: under the state's lock the primitive hands the operation what it waited for (an
//      item, a slot, the lock) and schedules step 2 on the operation's own executor;
//   2. finish: on that executor, under the lock again, the primitive either lets the operation
//      keep its grant and invokes the handler, or - when the waiter was cancelled in between -
//      takes the grant back (the item returns to the front of the queue, the lock passes on) and
//      completes the handler with operation_aborted.
//
// Step 2 closes the window in which an `||` time-out fires after an item was handed over but
// before the waiter resumed: the item is not lost, and nothing is delivered twice. Every wait
// honours per-operation cancellation (terminal, partial and total alike: a cancelled wait has no
// effect), and the handler always runs on its own associated executor, never inside the call
// that started it, and never inside the call that granted it - but for one grant made to say so:
// a latch set by a task that ends with the call (Latch's set_and_resume_here) resumes a waiter on
// the executor that task runs on at once, its finish step included.
//
// Cancellation signals must be emitted on the waiter's executor (Asio's slots are not
// thread-safe); tasks of the runtime run on strands, which makes that hold for `||` and for
// AbortOnDropHandle. The handler installed in the slot holds only weak references, so a signal
// emitted after the operation ended, or after its primitive was destroyed, does nothing.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>
#include <utility>

namespace orvelant::util::async::detail {

enum class Phase : uint8_t {
  Waiting,  // queued in the primitive
  Granted,  // taken out of the queue; finish is scheduled on the waiter's executor
  Done,     // the handler has been (or is being) invoked
};

class StateBase;

class OpBase {
 public:
  OpBase() = default;
  OpBase(const OpBase&) = delete;
  OpBase& operator=(const OpBase&) = delete;
  virtual ~OpBase() = default;

  // Schedules `state->finish(self)` on this operation's executor. `here`: runs it at once instead
  // when the calling thread is running that executor already (a strand it holds, say).
  virtual void schedule_finish(std::shared_ptr<StateBase> state, std::shared_ptr<OpBase> self, bool here) = 0;

  Phase phase = Phase::Waiting;
  // Set under the state's lock: the waiter was cancelled (or its primitive was destroyed) before
  // finish ran. Finish then gives back whatever was granted and completes with `abort_code`.
  bool cancel_requested = false;
  std::error_code abort_code = asio::error::operation_aborted;
  // The outcome a primitive decided when it granted the operation (Closed, for instance).
  std::error_code result;
  // The grant, when the primitive grants something that finish may have to return.
  bool granted_something = false;
  // Primitive-specific tag (reader or writer, sender or receiver).
  uint8_t kind = 0;
};

// Finish calls collected under the lock and scheduled once it is released, in the order they
// were added. A grant most often concerns one waiter, which is kept inline: the vector is used
// (and allocates) only from the second waiter on.
class Scheduled {
 public:
  Scheduled() = default;
  Scheduled(const Scheduled&) = delete;
  Scheduled& operator=(const Scheduled&) = delete;
  void add(std::shared_ptr<OpBase> op) {
    if (!first_) {
      first_ = std::move(op);
    } else {
      rest_.push_back(std::move(op));
    }
  }
  // Call after unlocking. `here`: a waiter whose executor the calling thread is running already
  // finishes at once (see OpBase::schedule_finish); every other one is scheduled. The state's
  // shared pointer is taken only when something was granted: most calls grant nothing.
  void run(StateBase& state, bool here = false);
  bool empty() const { return !first_; }

 private:
  static void schedule(const std::shared_ptr<StateBase>& state, std::shared_ptr<OpBase> op, bool here) {
    OpBase* o = op.get();
    o->schedule_finish(state, std::move(op), here);
  }

  std::shared_ptr<OpBase> first_;
  std::vector<std::shared_ptr<OpBase>> rest_;  // used only when first_ is set
};

// The state object of a primitive. Its mutex guards everything the primitive keeps.
class StateBase : public std::enable_shared_from_this<StateBase> {
 public:
  StateBase() = default;
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;
  virtual ~StateBase() = default;

  // Runs on the operation's executor, without the lock held.
  virtual void finish(const std::shared_ptr<OpBase>& op) = 0;
  // Removes a waiting operation from the primitive's queues; called under the lock.
  virtual void remove_waiting(OpBase& op) = 0;
  // Called under the lock after a waiting operation was removed by cancellation (a lock may now
  // grant the waiters queued behind it).
  virtual void after_waiter_removed(Scheduled& /*granted*/) {}

  // Cancellation requested for `op` (from its slot, on its executor).
  void cancel(const std::shared_ptr<OpBase>& op) {
    std::unique_lock lock(mu);
    switch (op->phase) {
      case Phase::Waiting: {
        remove_waiting(*op);
        op->phase = Phase::Granted;
        op->cancel_requested = true;
        Scheduled granted;
        after_waiter_removed(granted);
        lock.unlock();
        op->schedule_finish(shared_from_this(), op, false);
        granted.run(*this);
        return;
      }
      case Phase::Granted:
        op->cancel_requested = true;
        return;
      case Phase::Done:
        return;
    }
  }

  // Grants `op` (already taken out of its queue, lock held by the caller); the caller schedules
  // the finish after releasing the lock (see Scheduled).
  static void mark_granted(OpBase& op, bool with_grant) {
    op.phase = Phase::Granted;
    op.granted_something = with_grant;
  }

  std::mutex mu;
};

// Removes one operation from a queue of shared pointers to a derived type.
template <typename Queue>
void erase_op(Queue& q, const OpBase& op) {
  auto it = std::find_if(q.begin(), q.end(), [&](const auto& p) { return p.get() == &op; });
  if (it != q.end()) q.erase(it);
}

// Ends every operation of a queue of waiters (lock held): each completes with operation_aborted
// (its primitive is gone), or, with `result`, as granted without a grant (closed, say).
template <typename Queue>
void abort_waiters(Queue& q, Scheduled& s) {
  for (auto& op : q) {
    StateBase::mark_granted(*op, false);
    op->cancel_requested = true;
    s.add(op);
  }
  q.clear();
}
template <typename Queue>
void complete_waiters(Queue& q, Scheduled& s, std::error_code result = {}) {
  for (auto& op : q) {
    StateBase::mark_granted(*op, false);
    op->result = result;
    s.add(op);
  }
  q.clear();
}

// A first-in first-out queue of waiters that allocates nothing until its first waiter arrives
// (std::deque allocates its map and a block on construction, and most locks and latches are
// created per operation and never see a waiter). Taken waiters leave their slot empty; the slots
// are reused once the queue has emptied, or compacted when most of them are taken.
template <typename T>
class WaitQueue {
 public:
  using iterator = typename std::vector<T>::iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  void push_back(T item) { items_.push_back(std::move(item)); }
  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  void erase(iterator it) {
    items_.erase(it);
    if (empty()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  static constexpr size_t kCompactAt = 32;
  std::vector<T> items_;
  size_t head_ = 0;  // the front's index; the slots before it are taken
};

inline void Scheduled::run(StateBase& state, bool here) {
  if (!first_) return;
  const std::shared_ptr<StateBase> shared = state.shared_from_this();
  schedule(shared, std::move(first_), here);
  for (auto& op : rest_) schedule(shared, std::move(op), here);
  rest_.clear();
}

// A primitive with one queue of waiters that its destruction aborts (notifier, locks).
class QueueState : public StateBase {
 public:
  // The primitive is destroyed: its waiters complete with operation_aborted, later waits too.
  void abort_all() {
    Scheduled s;
    {
      std::lock_guard lock(mu);
      alive_ = false;
      abort_waiters(waiters_, s);
    }
    s.run(*this);
  }
  void remove_waiting(OpBase& op) override { erase_op(waiters_, op); }

 protected:
  // A wait started after the primitive was destroyed completes aborted (lock held).
  bool refuse_if_gone(std::shared_ptr<OpBase>& op, Scheduled& s) {
    if (alive_) return false;
    mark_granted(*op, false);
    op->cancel_requested = true;
    s.add(std::move(op));
    return true;
  }
  // Takes the first waiter and grants it (lock held).
  void grant_front(Scheduled& s) {
    auto op = std::move(waiters_.front());
    waiters_.pop_front();
    mark_granted(*op, true);
    s.add(std::move(op));
  }

  bool alive_ = true;
  WaitQueue<std::shared_ptr<OpBase>> waiters_;
};

// What the slot of a waiting operation calls.
struct CancelHandler {
  std::weak_ptr<StateBase> state;
  std::weak_ptr<OpBase> op;
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto s = state.lock();
    auto o = op.lock();
    if (s && o) s->cancel(o);
  }
};

// An operation whose handler completes with `void(std::error_code, Value)`, or
// `void(std::error_code)` when Value is void. Payload is what the primitive keeps per waiter
// (the item of a waiting sender, the item granted to a receiver).
template <typename Value, typename Payload>
class Op : public OpBase {
 public:
  Payload payload{};
  // Invokes the handler (on its executor; consumes it). Clears the slot first. The primitive
  // sets phase to Done under its lock before calling it.
  virtual void complete(std::error_code ec) = 0;
  virtual void complete(std::error_code ec, std::conditional_t<std::is_void_v<Value>, int, Value>&& v) = 0;
};

template <typename Value, typename Payload, typename Handler>
class OpImpl final : public Op<Value, Payload> {
 public:
  using ValueArg = std::conditional_t<std::is_void_v<Value>, int, Value>;

  explicit OpImpl(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  // Connects the handler's cancellation slot (if any) to this operation.
  void connect(const std::shared_ptr<StateBase>& state, const std::shared_ptr<OpBase>& self) {
    if (slot_.is_connected()) slot_.template emplace<CancelHandler>(CancelHandler{state, self});
  }

  void schedule_finish(std::shared_ptr<StateBase> state, std::shared_ptr<OpBase> self, bool here) override {
    auto finish = [state = std::move(state), self = std::move(self)]() { state->finish(self); };
    if (here) {
      asio::dispatch(work_, std::move(finish));
    } else {
      asio::post(work_, std::move(finish));
    }
  }

  void complete(std::error_code ec) override {
    if constexpr (std::is_void_v<Value>) {
      auto work = std::move(work_);
      auto h = take();
      std::move(h)(ec);
    } else {
      complete(ec, ValueArg{});
    }
  }

  void complete(std::error_code ec, ValueArg&& v) override {
    auto work = std::move(work_);
    auto h = take();
    if constexpr (std::is_void_v<Value>) {
      (void)v;
      std::move(h)(ec);
    } else {
      std::move(h)(ec, std::move(v));
    }
  }

 private:
  Handler take() {
    if (slot_.is_connected()) slot_.clear();
    return std::move(handler_);
  }

  Handler handler_;
  asio::any_io_executor work_;
  asio::cancellation_slot slot_;
};

// Creates an operation for `handler`, connected to its slot.
template <typename Value, typename Payload, typename Handler>
std::shared_ptr<Op<Value, Payload>> make_op(const std::shared_ptr<StateBase>& state,
                                            Handler&& handler) {
  using Impl = OpImpl<Value, Payload, std::decay_t<Handler>>;
  auto op = std::make_shared<Impl>(std::forward<Handler>(handler));
  op->connect(state, op);
  return op;
}

}  // namespace orvelant::util::async::detail
