// Load and outcome figures of one HSM connection attempt, read by the load balancer: the number of
// end-to-end requests in flight and the times of recent successes and failures.
//
// Times come from a monotonic clock that tests can replace. Each recording first drops the points
// older than kRetention before its own time (the load balancer's freshness window, so that it
// reads the same figures), so a connection that no balancer pass visits, one pinned by its
// caller, keeps at most one window of points; expire_operation_metrics drops more. A point stamped
// exactly at an expiry instant stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace orvelant::connection {

// The process's monotonic clock, or a test's.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  // The steady clock, shared by every connection that is given no other.
  static std::shared_ptr<const MonotonicClock> steady();
};

// The time stamps of recorded outcomes, oldest first.
class TimestampedDataQueue {
 public:
  void add_data_point(MonotonicClock::time_point t) { points_.push_back(t); }
  // Removes points strictly earlier than expire_before from the front.
  void expire_data_points(MonotonicClock::time_point expire_before);
  size_t size() const { return points_.size(); }

 private:
  std::deque<MonotonicClock::time_point> points_;
};

class HsmConnectionMetrics {
 public:
  // How long a point is kept at least: the load balancer's data freshness window.
  static constexpr std::chrono::seconds kRetention{10};

  explicit HsmConnectionMetrics(std::shared_ptr<const MonotonicClock> clock = MonotonicClock::steady());

  void increment_pending_requests() { pending_.fetch_add(1, std::memory_order_seq_cst); }
  void decrement_pending_requests() { pending_.fetch_sub(1, std::memory_order_seq_cst); }
  size_t pending_request_count() const { return pending_.load(std::memory_order_seq_cst); }

  // Each holds its queue's lock only for the moment of the change or the read; the two queues are
  // never locked together.
  void add_success();
  void add_error();
  size_t success_count() const;
  size_t error_count() const;
  void expire_operation_metrics(MonotonicClock::time_point expire_before);

  const MonotonicClock& clock() const { return *clock_; }

 private:
  std::shared_ptr<const MonotonicClock> clock_;
  std::atomic<size_t> pending_{0};
  mutable std::mutex error_mu_;
  TimestampedDataQueue errors_;
  mutable std::mutex success_mu_;
  TimestampedDataQueue successes_;
};

}  // namespace orvelant::connection
