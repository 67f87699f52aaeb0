/*
 * Keeps timestamps of successes and errors on an HSM connection so that recent ones can be
 * counted. The two kinds sit in separate queues, each behind its own mutex. An add reads the
 * clock, locks its queue, drops points older than the retention period and appends the new one.
 * The counts only return a queue's size, so they may include points that the next add or an
 * explicit expiry would drop.
 */
#include "orvelant/connection/metrics.h"

#include "orvelant/util/log.h"

namespace orvelant::connection {

namespace {
constexpr std::string_view kTarget = "orvelant_provider::zeph1::hsm_connection::hsm_connection_metrics";

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const MonotonicClock> MonotonicClock::steady() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

void TimestampedDataQueue::expire_data_points(MonotonicClock::time_point expire_before) {
  while (!points_.empty()) {
    const auto t = points_.front();
    ORV_TRACE(kTarget, "Datapoint time: {}ns", t.time_since_epoch().count());
    // Only strictly older points go: with a cutoff of 100 and points 90, 100 and 120, just 90 is
    // popped. The sweep ends at the first point it keeps, so it relies on the queue running oldest
    // first.
    if (!(t < expire_before)) break;
    ORV_TRACE(kTarget, "Datapoint expired");
    points_.pop_front();
  }
}

HsmConnectionMetrics::HsmConnectionMetrics(std::shared_ptr<const MonotonicClock> clock)
    : clock_(clock ? std::move(clock) : MonotonicClock::steady()) {}

namespace {
// Drops what no balancer pass counts any more, then records `t`.
void record(TimestampedDataQueue& q, MonotonicClock::time_point t) {
  // A clock younger than the window (a test's) has nothing old enough to drop.
  if (t.time_since_epoch() > HsmConnectionMetrics::kRetention) {
    q.expire_data_points(t - HsmConnectionMetrics::kRetention);
  }
  q.add_data_point(t);
}
}  // namespace

void HsmConnectionMetrics::add_success() {
  ORV_TRACE(kTarget, "Adding success metric...");
  const auto t = clock_->now();
  std::lock_guard lock(success_mu_);
  record(successes_, t);
}

void HsmConnectionMetrics::add_error() {
  ORV_TRACE(kTarget, "Adding error metric...");
  const auto t = clock_->now();
  std::lock_guard lock(error_mu_);
  record(errors_, t);
}

size_t HsmConnectionMetrics::success_count() const {
  std::lock_guard lock(success_mu_);
  return successes_.size();
}

size_t HsmConnectionMetrics::error_count() const {
  std::lock_guard lock(error_mu_);
  return errors_.size();
}

void HsmConnectionMetrics::expire_operation_metrics(MonotonicClock::time_point expire_before) {
  {
    // The two locks are taken in turn and never held together, so the order in which other code
    // takes them does not matter here.
    std::lock_guard lock(error_mu_);
    errors_.expire_data_points(expire_before);
  }
  std::lock_guard lock(success_mu_);
  successes_.expire_data_points(expire_before);
}

}  // namespace orvelant::connection
