// Keep-alive: a background task that runs one exchange with its sender every period and counts
// the exchanges that failed in a row. At max_attempts failures it stops and reports unhealthy.
// It holds the sender weakly and ends by itself once the sender is gone; dropping the worker
// cancels the task (exchanges already started run to their end).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/task_tracker.h"

namespace orvelant::connection {

inline constexpr std::string_view kKeepAliveTarget = "orvelant_provider::common::keep_alive";

class KeepAliveSender {
 public:
  virtual ~KeepAliveSender() = default;
  // One keep-alive exchange with the peer.
  virtual asio::awaitable<std::expected<void, KeepAliveError>> send_keepalive() = 0;
  // The text that names the sender in log lines.
  virtual std::string get_sender_id() const = 0;
};

class KeepAliveMetrics {
 public:
  size_t get_keepalive_retry_count() const { return retries_.load(); }
  void increment_keepalive_retry_count() { retries_.fetch_add(1); }
  void reset_keepalive_retry_count() { retries_.store(0); }
  void write_last_keepalive_received(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point last_keepalive_received() const;
  // The current wall-clock time as the last success, then the count back to 0.
  void update_keepalive_metrics();

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point last_{};  // the epoch until the first success
  std::atomic<size_t> retries_{0};
};

class KeepAliveWorker {
 public:
  // Starts the keep-alive task on `ex`. The first exchange starts at once. The task and every
  // exchange it starts are counted in `tasks` until they have ended.
  KeepAliveWorker(const asio::any_io_executor& ex, std::weak_ptr<KeepAliveSender> sender,
                  std::chrono::steady_clock::duration period, size_t max_attempts,
                  util::async::TaskTracker tasks = {});
  KeepAliveWorker(KeepAliveWorker&&) noexcept = default;
  KeepAliveWorker& operator=(KeepAliveWorker&&) noexcept = default;

  bool is_healthy() const { return healthy_->load(); }
  const std::shared_ptr<KeepAliveMetrics>& metrics() const { return metrics_; }
  // Whether the task has ended.
  bool finished() const { return task_.finished(); }

 private:
  std::shared_ptr<KeepAliveMetrics> metrics_;
  std::shared_ptr<std::atomic<bool>> healthy_;
  util::async::AbortOnDropHandle task_;
};

}  // namespace orvelant::connection
