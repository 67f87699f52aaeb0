#include "orvelant/util/async/task_tracker.h"

#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "orvelant/util/async/notifier.h"

namespace orvelant::util::async {

struct TaskTracker::State {
  std::mutex mu;
  size_t count = 0;  // guarded by mu
  Notifier idle;     // notified each time the count drops to 0
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void TaskTracker::Token::release() {
  if (!state_) return;
  auto s = std::move(state_);
  bool idle = false;
  {
    std::lock_guard lock(s->mu);
    idle = --s->count == 0;
  }
  if (idle) s->idle.notify_one();
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::track() {
  std::lock_guard lock(state_->mu);
  ++state_->count;
  return Token(state_);
}

namespace {
asio::awaitable<void> counted(asio::awaitable<void> task, TaskTracker::Token token) {
  (void)token;  // released with this frame
  co_await std::move(task);
}
}  // namespace

AbortOnDropHandle TaskTracker::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  Token token = track();
  return create_abort_on_drop_future(ex, counted(std::move(task), std::move(token)));
}

size_t TaskTracker::running() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

asio::awaitable<void> TaskTracker::wait_idle() const {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->count == 0) break;
    }
    co_await s->idle.async_wait(asio::use_awaitable);
  }
  // The one notification may have been meant for another waiter as well: pass it on.
  s->idle.notify_one();
}

}  // namespace orvelant::util::async
