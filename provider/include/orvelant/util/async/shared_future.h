// A computation that runs at most once and whose output every clone receives.
//
//   SharedFuture<Result> length(probe(conn, handle, session));   // nothing runs yet
//   length.start(ex);                        // optional: run it now, as a detached task on ex's context
//   auto a = length;                         // clones share the one run
//   Result r = co_await a.get();             // any clone, any number of times: a copy of the output
//
// The run starts on the first start() or get() of any clone (get() starts it on the caller's
// executor) and then runs as a task of its own: a waiter that is cancelled stops waiting
// (operation_aborted) but neither cancels nor loses the run, and the run goes on to its end even
// when every clone is gone. Every get() returns a copy of the one output, an error value
// included; an exception that escapes the computation is rethrown to every waiter.
// Clones may be used from any thread; T must be copyable.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/latch.h"

namespace orvelant::util::async {

template <typename T>
class SharedFuture {
 public:
  explicit SharedFuture(asio::awaitable<T> computation)
      : state_(std::make_shared<State>(std::move(computation))) {}

  // Starts the run unless it has started already, on the I/O context `ex` runs on rather than
  // through `ex` itself: `ex` may be a Java thread's wait, which would run the task only once the
  // caller has returned, and then on a strand of that wait. Never waits.
  void start(const asio::any_io_executor& ex) const { launch(state_, context_executor(ex)); }

  // Starts the run on the caller's executor unless it has started, waits for its end and
  // returns a copy of its output.
  asio::awaitable<T> get() const {
    std::shared_ptr<State> st = state_;
    auto ex = co_await asio::this_coro::executor;
    launch(st, ex);
    // An output that is there already is taken without a hand-off through the executor.
    if (!st->is_set()) co_await detail::async_wait_latch(st, asio::use_awaitable);
    std::lock_guard lock(st->mutex);
    if (st->error) std::rethrow_exception(st->error);
    co_return *st->value;
  }

  // Whether the run has ended (get() then completes at once).
  bool ready() const { return state_->is_set(); }
  // Whether the run has been started.
  bool started() const {
    std::lock_guard lock(state_->mutex);
    return !state_->computation.has_value();
  }

 private:
  // Built on the latch that is set when the run ends (one allocation for both). Nothing waits on
  // it once the state goes: every waiter and the run hold the state.
  struct State final : detail::LatchState {
    explicit State(asio::awaitable<T> c) : computation(std::move(c)) {}
    mutable std::mutex mutex;
    std::optional<asio::awaitable<T>> computation;  // until the run starts; guarded by mutex
    std::optional<T> value;                         // set once by the run, before the latch
    std::exception_ptr error;                       // or this
  };

  static void launch(const std::shared_ptr<State>& st, const asio::any_io_executor& ex) {
    std::optional<asio::awaitable<T>> computation;
    {
      std::lock_guard lock(st->mutex);
      if (!st->computation) return;
      computation.swap(st->computation);
    }
    asio::co_spawn(ex, run(st, std::move(*computation)), [](std::exception_ptr e) {
      report_task_exception("shared future", e);
    });
  }

  static asio::awaitable<void> run(std::shared_ptr<State> st, asio::awaitable<T> computation) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(computation));
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(st->mutex);
      st->value = std::move(value);
      st->error = error;
    }
    // The run ends here: a waiter on its own executor (the operation that started it, most
    // often) goes on at once instead of after a hand-off through that executor.
    st->set_and_resume_here();
  }

  std::shared_ptr<State> state_;
};

}  // namespace orvelant::util::async
