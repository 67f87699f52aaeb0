// The event layer's main timer, armed for the next due check: a periodic check that the daemon
// reports due (a keep-alive mark, rescheduled by each run as the daemon's pings are) runs once its
// mark is reached and never before, with far fewer passes than a fixed 10 ms tick; a pending
// message queued while the timer sleeps (an operation time-out) still expires once its time-out
// has passed; and an exit asked for while it sleeps ends the layer at once.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "libevmultithread.h"
#include "test_support.h"

namespace {

long long monotonic_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_nsec / 1000;
}

struct Periodic {
  std::atomic<long long> interval_us{0};  // keep-alive interval of the simulated daemon
  std::atomic<long long> mark_us{-1};     // when its next keep-alive is due
  std::atomic<int> passes{0};
  std::mutex m;
  std::vector<std::pair<long long, long long>> fired;  // (due, ran at)
  std::atomic<int> expired{0};
  std::atomic<long long> expired_at{0};
};
Periodic* g_p = nullptr;

// The daemon's periodic work: a keep-alive goes out when its mark is reached, and the next mark
// follows one interval later.
void on_periodic_pass(TimeoutEvent ev, long sec, long usec, connid) {
  if (ev != TIMEOUT_GENERIC) return;
  Periodic& p = *g_p;
  p.passes.fetch_add(1);
  const long long now = static_cast<long long>(sec) * 1000000LL + usec;
  const long long mark = p.mark_us.load();
  if (mark < 0 || now < mark) return;
  {
    std::lock_guard g(p.m);
    p.fired.emplace_back(mark, now);
  }
  p.mark_us = now + p.interval_us.load();
}

long periodic_next_due() {
  const long long mark = g_p->mark_us.load();
  if (mark < 0) return -1;
  const long long us = mark - monotonic_us();
  return static_cast<long>(us < 0 ? 0 : us);
}

int on_operation_expired(void*) {
  g_p->expired_at = monotonic_us();
  g_p->expired.fetch_add(1);
  return 0;
}

TEST(MainTimer, ChecksRunWhenDueWithoutTheFixedTick) {
  qyvtest::LogCapture quiet;
  Periodic p;
  g_p = &p;
  constexpr long long kKeepAliveUs = 200000;  // the simulated daemon's keep-alive interval
  constexpr long kOperationMs = 150;          // time-out of the pending operation
  constexpr int kMarks = 4;
  p.interval_us = kKeepAliveUs;
  p.mark_us = monotonic_us() + kKeepAliveUs;

  initConfiguration cfg{};
  cfg.type = INIT_AS_CLIENT_SERVER;
  cfg.workers = 1;
  cfg.onTimeOut = on_periodic_pass;
  cfg.nextTimeOut = periodic_next_due;
  cfg.msgExpired = on_operation_expired;
  gExit = 0;
  std::atomic<bool> ended{false};
  std::thread layer([&] {
    libevmulti_init(&cfg);
    ended = true;
  });

  // Keep-alive marks: each runs at or after its mark.
  ASSERT_TRUE(qyvtest::wait_for([&] {
    std::lock_guard g(p.m);
    return p.fired.size() >= kMarks;
  }));
  const int passes_at_marks = p.passes.load();
  {
    std::lock_guard g(p.m);
    for (const auto& [due, ran] : p.fired) EXPECT_GE(ran, due);
    // A fixed 10 ms tick would have made some 20 passes per mark; the deadline timer makes one
    // per mark, and a few around start-up.
    EXPECT_LT(passes_at_marks, 3 * static_cast<int>(p.fired.size()) + 5) << "passes: " << passes_at_marks;
  }

  // The keep-alive is now a minute away: an operation time-out queued from another thread still
  // expires, once its time-out has passed.
  p.interval_us = 60LL * 1000000;
  ASSERT_TRUE(qyvtest::wait_for([&] { return p.mark_us.load() > monotonic_us() + 30LL * 1000000; }));
  int token = 0;
  const long long queued = monotonic_us();
  ASSERT_NE(message_pending_ms(kOperationMs, &token), nullptr);
  ASSERT_TRUE(qyvtest::wait_for([&] { return p.expired.load() == 1; }));
  EXPECT_GT(p.expired_at.load() - queued, kOperationMs * 1000LL);
  EXPECT_EQ(evmt_pending_count(), 0u);

  // An exit asked for while the timer sleeps ends the layer without waiting for the keep-alive.
  libevmulti_exit();
  EXPECT_TRUE(qyvtest::wait_for([&] { return ended.load(); }));
  layer.join();
  g_p = nullptr;
}

}  // namespace
