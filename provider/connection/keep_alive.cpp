/*
 * Starts a keep-alive exchange at a fixed period and clears a shared health flag once too many
 * have failed or the sender is gone. The loop in keep_alive_task does not wait for an exchange:
 * each runs as its own ping_task and reports through the shared metrics, which the loop reads
 * before its next wait. The loop keeps just a weak reference to the sender, so it does not hold
 * the connection open.
 */
#include "orvelant/connection/keep_alive.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "orvelant/util/log.h"

namespace orvelant::connection {

void KeepAliveMetrics::write_last_keepalive_received(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  last_ = t;
}

std::chrono::system_clock::time_point KeepAliveMetrics::last_keepalive_received() const {
  std::lock_guard lock(mu_);
  return last_;
}

// A success clears the count, so the limit applies to failures since the last success: fail, fail,
// success, fail leaves 1.
void KeepAliveMetrics::update_keepalive_metrics() {
  write_last_keepalive_received(std::chrono::system_clock::now());
  reset_keepalive_retry_count();
}

namespace {

// One exchange; holds the sender for its length only.
asio::awaitable<void> ping_task(std::shared_ptr<KeepAliveSender> sender,
                                std::shared_ptr<KeepAliveMetrics> metrics, std::string id) {
  // Starts after the loop has read the count (co_spawn would otherwise run it inline up to its
  // first wait), so a reading never includes the exchange just started.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto result = co_await sender->send_keepalive();
  if (result) {
    metrics->update_keepalive_metrics();
    ORV_TRACE(kKeepAliveTarget, "Keep-alive processed for {}", id);
  } else {
    metrics->increment_keepalive_retry_count();
    ORV_ERROR(kKeepAliveTarget, "Keep-alive failed for {}. Internal Error: {}", id,
              result.error().display());
  }
}

asio::awaitable<void> keep_alive_task(std::chrono::steady_clock::duration period,
                                      std::shared_ptr<KeepAliveMetrics> metrics, size_t max_attempts,
                                      std::weak_ptr<KeepAliveSender> weak_sender,
                                      std::shared_ptr<std::atomic<bool>> healthy,
                                      util::async::TaskTracker tasks) {
  auto ex = co_await asio::this_coro::executor;
  std::string id;
  {
    // This strong reference ends with the block, before the first wait. The id is copied so that
    // later messages can name the connection after the sender is gone.
    auto sender = weak_sender.lock();
    if (!sender) {
      ORV_ERROR(kKeepAliveTarget, "Exiting keep alive worker as connection to HSM was dropped.");
      metrics->increment_keepalive_retry_count();
      healthy->store(false);
      co_return;
    }
    id = sender->get_sender_id();
  }
  // Ticks at start, start + period, ...; missed ticks complete at once, one after the other.
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Checked before the wait, so a failure is noticed one tick later. With a limit of 3, a period
    // of 10 s and quick failures, pings start at 0, 10, 20 and 30 s; the check after the fourth
    // start reads 3 and stops the loop.
    if (metrics->get_keepalive_retry_count() >= max_attempts) {
      ORV_WARN(kKeepAliveTarget,
               "CC000: Maximum keep-alive attempts have been reached for {}. Stopping keep-alive task.", id);
      healthy->store(false);
      co_return;
    }
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Counts from the planned time, not from now, so a late wake-up does not shift later ticks.
    next += period;
    auto sender = weak_sender.lock();
    if (!sender) {
      ORV_ERROR(kKeepAliveTarget, "Failed to send keep-alive as sender is dropped for {}.", id);
      metrics->increment_keepalive_retry_count();
      healthy->store(false);
      co_return;
    }
    // The sender is moved into the ping, leaving the loop without a strong reference while it
    // waits.
    asio::co_spawn(ex, ping_task(std::move(sender), metrics, id),
                   [token = tasks.track()](std::exception_ptr e) { util::async::report_task_exception("keep-alive ping", e); });
  }
}

}  // namespace

// The task is given metrics_ and healthy_, so both must be declared before task_ in the class:
// members are initialised in declaration order, not in the order of this list.
KeepAliveWorker::KeepAliveWorker(const asio::any_io_executor& ex, std::weak_ptr<KeepAliveSender> sender,
                                 std::chrono::steady_clock::duration period, size_t max_attempts,
                                 util::async::TaskTracker tasks)
    : metrics_(std::make_shared<KeepAliveMetrics>()),
      healthy_(std::make_shared<std::atomic<bool>>(true)),
      task_(tasks.spawn(ex, keep_alive_task(period, metrics_, max_attempts, std::move(sender), healthy_,
                                            tasks))) {}

}  // namespace orvelant::connection
