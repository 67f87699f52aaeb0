// The background tasks of one owner, counted so that the owner can wait until all have ended.
//
//   TaskTracker tasks;
//   auto handle = tasks.spawn(ex, reconnect(conn));          // abortable, counted
//   asio::co_spawn(ex, other(), [t = tasks.track()](std::exception_ptr) {});  // counted
//   ...
//   co_await tasks.wait_idle();   // every counted task has ended and released its frame
//   co_await tasks.wait_started();  // every task counted before this call has ended
//
// A token counts one task from its creation until it is destroyed; a task that carries its
// token in its frame or in its completion handler is counted until the frame or handler is
// gone, so wait_idle returning means nothing of it is left pending in the runtime. TaskTracker is
// a handle: copies share one count.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvelant/util/async/abort_on_drop.h"

namespace orvelant::util::async {

class TaskTracker {
 public:
  struct State;

  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& o) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    friend class TaskTracker;
    Token(std::shared_ptr<State> s, uint64_t generation) : state_(std::move(s)), generation_(generation) {}
    void release();
    std::shared_ptr<State> state_;
    uint64_t generation_ = 0;  // the tracker's generation when the task was counted
  };

  TaskTracker();

  // Counts one more task until the token is destroyed.
  Token track();
  // Starts `task` as create_abort_on_drop_future does, counted until its frame is released.
  AbortOnDropHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // The tasks counted now.
  size_t running() const;
  // Returns once no task is counted (at once if none is).
  asio::awaitable<void> wait_idle() const;
  // Returns once every task counted before the call has ended (at once if none is), whatever
  // tasks are counted meanwhile: callers that keep starting tasks do not hold it up.
  asio::awaitable<void> wait_started() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvelant::util::async
