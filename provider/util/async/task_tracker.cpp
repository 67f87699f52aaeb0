#include "orvelant/util/async/task_tracker.h"

#include <asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvelant/util/async/notifier.h"

namespace orvelant::util::async {

struct TaskTracker::State {
  std::mutex mu;
  size_t count = 0;  // guarded by mu
  Notifier idle;     // notified each time the count drops to 0
  // Each wait_started begins a generation: the tasks counted from then on belong to it. The
  // counted tasks per generation, and each wait_started still waiting, with the generation it
  // began (it ends when no task of an earlier generation is counted). Guarded by mu.
  uint64_t generation = 0;
  std::map<uint64_t, size_t> by_generation;
  std::vector<std::pair<uint64_t, std::shared_ptr<Notifier>>> started_waits;

  // Whether every task counted before generation `g` began has ended (mu held).
  bool ended_before(uint64_t g) const { return by_generation.empty() || by_generation.begin()->first >= g; }
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    generation_ = o.generation_;
  }
  return *this;
}

void TaskTracker::Token::release() {
  if (!state_) return;
  auto s = std::move(state_);
  bool idle = false;
  std::vector<std::shared_ptr<Notifier>> ended;
  {
    std::lock_guard lock(s->mu);
    idle = --s->count == 0;
    auto it = s->by_generation.find(generation_);
    if (it != s->by_generation.end() && --it->second == 0) {
      s->by_generation.erase(it);
      std::erase_if(s->started_waits, [&](auto& w) {
        if (!s->ended_before(w.first)) return false;
        ended.push_back(std::move(w.second));
        return true;
      });
    }
  }
  for (auto& n : ended) n->notify_one();
  if (idle) s->idle.notify_one();
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::track() {
  std::lock_guard lock(state_->mu);
  ++state_->count;
  ++state_->by_generation[state_->generation];
  return Token(state_, state_->generation);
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

asio::awaitable<void> TaskTracker::wait_started() const {
  auto s = state_;
  auto ended = std::make_shared<Notifier>();
  {
    std::lock_guard lock(s->mu);
    const uint64_t g = ++s->generation;
    if (s->ended_before(g)) ended.reset();
    else s->started_waits.emplace_back(g, ended);
  }
  // Its own notifier, notified once (a notification before the wait is kept for it).
  if (ended) co_await ended->async_wait(asio::use_awaitable);
}

}  // namespace orvelant::util::async
