// Pending messages of the event layer: expiry by time-out, kept when the callback asks, removed
// on completion.
#include <gtest/gtest.h>

#include <vector>

#include "libevmultithread.h"

namespace {

// on_expired reports through these two globals: it records the pointer of each expired entry, and
// g_keep is its answer, 0 to drop the entry or 1 to keep it.
std::vector<void*> g_expired;
int g_keep = 0;
int on_expired(void* priv) {
  g_expired.push_back(priv);
  return g_keep;
}

// Builds a future monotonic time to hand to the tick, so no test has to sleep. Summing in
// microseconds carries into the seconds: 5.9 s plus 200 ms gives 6 s and 100000 us.
struct timeval now_plus(long ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + ms * 1000;
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

class PendingMsgs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pending entries are global to the event layer, so leftovers would upset the counts checked
    // here.
    evmt_pending_release_all();
    g_expired.clear();
    g_keep = 0;
  }
  void TearDown() override { evmt_pending_release_all(); }
};

TEST_F(PendingMsgs, ExpireAfterTheirTimeOutAndAreRemoved) {
  int a = 1, b = 2;
  void* ida = message_pending_ms(100, &a);
  void* idb = message_pending(2, &b);
  ASSERT_NE(ida, nullptr);
  ASSERT_NE(idb, nullptr);
  struct timeval t = now_plus(50);
  evmt_pending_tick(&t, on_expired);
  EXPECT_TRUE(g_expired.empty());
  // Past the 100 ms of a but short of the 2 seconds of b, so one entry expires.
  t = now_plus(500);
  evmt_pending_tick(&t, on_expired);
  ASSERT_EQ(g_expired.size(), 1u);
  EXPECT_EQ(g_expired[0], &a);
  EXPECT_EQ(evmt_pending_count(), 1u);
  message_complete(ida);  // already gone: ignored
  message_complete(idb);
  EXPECT_EQ(evmt_pending_count(), 0u);
}

TEST_F(PendingMsgs, KeptWhenTheCallbackAsksAndTimedAgainFromThen) {
  int a = 1;
  message_pending_ms(100, &a);
  g_keep = 1;
  struct timeval t = now_plus(200);
  evmt_pending_tick(&t, on_expired);
  EXPECT_EQ(g_expired.size(), 1u);
  EXPECT_EQ(evmt_pending_count(), 1u);
  evmt_pending_tick(&t, on_expired);  // restarted at t: not due again yet
  EXPECT_EQ(g_expired.size(), 1u);
  g_keep = 0;
  // About 200 ms after the restart, beyond the 100 ms time-out.
  t = now_plus(400);
  evmt_pending_tick(&t, on_expired);
  EXPECT_EQ(g_expired.size(), 2u);
  EXPECT_EQ(evmt_pending_count(), 0u);
  // Without a callback an expired entry is removed.
  message_pending_ms(10, &a);
  t = now_plus(100);
  evmt_pending_tick(&t, nullptr);
  EXPECT_EQ(evmt_pending_count(), 0u);
}

}  // namespace
