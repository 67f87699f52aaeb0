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

class LatchState final : public QueueState {
 public:
  using WaitOp = Op<void, std::monostate>;
  void set();
  bool is_set();
  void start_wait(std::shared_ptr<OpBase> op);
  void finish(const std::shared_ptr<OpBase>& op) override;

 private:
  bool set_ = false;
};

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
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::LatchState> state) {
          auto op = detail::make_op<void, std::monostate>(state, std::move(handler));
          state->start_wait(std::move(op));
        },
        token, state_);
  }

 private:
  std::shared_ptr<detail::LatchState> state_;
};

}  // namespace orvelant::util::async
