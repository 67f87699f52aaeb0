// A latch: a one-way event that any number of tasks wait for.
//
//   Latch done;
//   co_await done.async_wait(asio::use_awaitable);   // in every waiter
//   done.set();                                      // any thread: wakes all of them at once
//
// set() opens the latch for good: every waiter wakes, and a wait that starts afterwards
// completes at once. Setting it again does nothing. A cancelled wait has no effect on the latch.
// Destroying the latch aborts its waits (operation_aborted).
#pragma once

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <system_error>
#include <variant>

#include "orvelant/util/async/wait_op.h"

namespace orvelant::util::async {

namespace detail {

// The latch's state. An object that is shared already and has one latch of its own may be built
// on it (one allocation for both); its waits then go through async_wait_latch.
class LatchState : public QueueState {
 public:
  using WaitOp = Op<void, std::monostate>;
  void set();
  // Sets it from a task that ends with this call: a waiter on the executor the calling thread is
  // running (the task's own strand) resumes at once, inside the call, rather than after a
  // hand-off through that executor; every other waiter as set() wakes it.
  void set_and_resume_here();
  bool is_set();
  void start_wait(std::shared_ptr<OpBase> op);
  void finish(const std::shared_ptr<OpBase>& op) override;

 private:
  void open(bool here);

  bool set_ = false;
};

// A wait on a latch's state; signature void(std::error_code).
template <typename Token>
auto async_wait_latch(std::shared_ptr<LatchState> latch, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<LatchState> state) {
        auto op = make_op<void, std::monostate>(state, std::move(handler));
        state->start_wait(std::move(op));
      },
      token, std::move(latch));
}

}  // namespace detail

class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Any thread.
  void set() { state_->set(); }
  bool is_set() const { return state_->is_set(); }

  // Signature void(std::error_code).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return detail::async_wait_latch(state_, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<detail::LatchState> state_;
};

}  // namespace orvelant::util::async
