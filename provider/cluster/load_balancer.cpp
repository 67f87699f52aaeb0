/*
 * Supplies a random generator per thread, seeded on first use, and computes an expiry cut-off that
 * never falls before the clock's epoch.
 */
#include "orvelant/cluster/load_balancer.h"

namespace orvelant::cluster {

namespace detail {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace detail

MonotonicClock::time_point expire_before_instant(MonotonicClock::time_point now,
                                                 MonotonicClock::duration window) {
  // Subtracting only when it fits avoids negative times: at 15 s, a 60 s window falls back to 5 s;
  // at 4 s, to the epoch.
  if (now.time_since_epoch() >= window) return now - window;
  constexpr MonotonicClock::duration kFallback = std::chrono::seconds(10);
  if (now.time_since_epoch() >= kFallback) return now - kFallback;
  return MonotonicClock::time_point{};
}

}  // namespace orvelant::cluster
