// A notifier: a task waits until another task or thread notifies it.
//
// A notification sent while nobody waits is kept (one at most: two notifications before a wait
// give one wake-up) and consumed by the next wait. notify_one wakes the longest waiter. A wait
// that is cancelled consumes nothing: a notification granted to it is kept for the next wait.
// Destroying the notifier aborts its waits (operation_aborted).
#pragma once

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <system_error>
#include <variant>

#include "orvelant/util/async/wait_op.h"

namespace orvelant::util::async {

namespace detail {

class NotifierState final : public QueueState {
 public:
  using WaitOp = Op<void, std::monostate>;
  void notify_one();
  void start_wait(std::shared_ptr<OpBase> op);
  void finish(const std::shared_ptr<OpBase>& op) override;

 private:
  bool permit_ = false;
};

}  // namespace detail

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread.
  void notify_one() { state_->notify_one(); }

  // Signature void(std::error_code).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::NotifierState> state) {
          auto op = detail::make_op<void, std::monostate>(state, std::move(handler));
          state->start_wait(std::move(op));
        },
        token, state_);
  }

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace orvelant::util::async
