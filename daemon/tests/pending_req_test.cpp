// Pending requests of forwarded application requests: ids, matching and forgetting.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "../evmt/loadbalancer.h"
#include "app_route.h"
#include "daemon_srv.h"
#include "qyvd/daemon_utils.h"

namespace {

qyv_msg_fixed request(connid app) {
  qyv_msg_fixed h{};
  h.msg_type = 86;
  h.opcode = 148;
  h.inconnid = app;
  return h;
}

TEST(PendingRequests, IdsAreDistinctAndEachReplyMatchesOnce) {
  server_data_t a{}, b{};
  std::set<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    qyv_msg_fixed h = request(0x1000);
    ASSERT_TRUE(enqPendingReq(&a, 0x2000, &h, 0));
    EXPECT_NE(h.pending_req.data, 0u);
    ids.insert(h.pending_req.data);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(pending_req_count(&a), 5u);
  const uint64_t first = *ids.begin();
  // Another server's reply cannot claim it; the first matching reply removes it.
  EXPECT_FALSE(deqPendingReq(&b, first, nullptr));
  pending_req_info info{};
  ASSERT_TRUE(deqPendingReq(&a, first, &info));
  EXPECT_EQ(info.header.inconnid, 0x1000u);
  EXPECT_EQ(info.server_conn, 0x2000u);
  EXPECT_FALSE(deqPendingReq(&a, first, nullptr));
  EXPECT_FALSE(deqPendingReq(&a, 0, nullptr));
  EXPECT_EQ(pending_req_count(&a), 4u);
  // The application went away: its requests are forgotten, their replies find nothing.
  remove_app_pending_cache(0x1000);
  EXPECT_EQ(pending_req_count(&a), 0u);
  for (uint64_t id : ids) EXPECT_FALSE(deqPendingReq(&a, id, nullptr));
}

TEST(PendingRequests, DaemonOwnAndClusterRequestsAreNotRecorded) {
  server_data_t a{};
  qyv_msg_fixed own = request(~uint64_t{0});
  EXPECT_FALSE(enqPendingReq(&a, 0x2000, &own, 0));
  EXPECT_EQ(own.pending_req.data, 0u);
  qyv_msg_fixed op = request(0x1000);
  op.op_ctx = 7;
  EXPECT_FALSE(enqPendingReq(&a, 0x2000, &op, 0));
  EXPECT_EQ(pending_req_count(&a), 0u);
}

// The outstanding-request counts (of the server, of the requesting connection and of its process)
// follow the pending table, whichever way an entry leaves it, and the time the slow-server check
// compares with its monotonic now is on the same clock.
TEST(PendingRequests, OutstandingCountsReturnToZero) {
  server_data_t s{};
  s.nodeid = 3;
  auto crypto = [](connid app) {
    qyv_msg_fixed h{};
    h.msg_type = 87;
    h.opcode = 0x10E;
    h.inconnid = app;
    return h;
  };
  auto keygen = [](connid app, uint8_t flags) {
    qyv_msg_fixed h{};
    h.msg_type = 86;
    h.opcode = 23;  // generate key
    h.srv.op_flags = flags;
    h.inconnid = app;
    return h;
  };
  EXPECT_TRUE(is_session_key_gen_cmd(keygen(1, 0)));
  EXPECT_TRUE(is_session_key_gen_cmd(keygen(1, 3)));
  EXPECT_FALSE(is_session_key_gen_cmd(keygen(1, 1)));  // a token key
  EXPECT_FALSE(is_session_key_gen_cmd(request(1)));

  // Connections 0x1000 and 0x2000 of one process.
  auto process = std::make_shared<process_counts>();
  auto first = std::make_shared<app_counts>(), second = std::make_shared<app_counts>();
  first->process = second->process = process;
  qyv_msg_fixed a = crypto(0x1000), b = crypto(0x1000), c = crypto(0x2000), k = keygen(0x2000, 0);
  ASSERT_TRUE(enqPendingReq(&s, 0x9000, &a, 0, first));
  ASSERT_TRUE(enqPendingReq(&s, 0x9000, &b, 0, first));
  ASSERT_TRUE(enqPendingReq(&s, 0x9001, &c, 0, second));
  ASSERT_TRUE(enqPendingReq(&s, 0x9001, &k, 0, second));
  EXPECT_EQ(s.pending_crypto_req, 3u);
  EXPECT_EQ(s.pending_sess_gen_req, 1u);
  EXPECT_EQ(first->outstanding.load(), 2u);
  EXPECT_EQ(second->outstanding.load(), 2u);
  EXPECT_EQ(process->outstanding.load(), 4u);
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  EXPECT_LE(std::abs(s.last_crypto_rcv_time.tv_sec - mono.tv_sec), 5) << "not the monotonic clock";

  remove_app_pending_cache(0x1000);  // the application closed
  EXPECT_EQ(s.pending_crypto_req, 1u);
  EXPECT_EQ(first->outstanding.load(), 0u);
  EXPECT_EQ(process->outstanding.load(), 2u);
  ASSERT_TRUE(deqPendingReq(&s, c.pending_req.data, nullptr, true));  // replied
  EXPECT_EQ(s.pending_crypto_req, 0u);
  EXPECT_EQ(second->outstanding.load(), 1u);
  EXPECT_FALSE(deqPendingReq(&s, a.pending_req.data, nullptr, true));  // a late reply
  EXPECT_EQ(s.pending_crypto_req, 0u);
  cleanup_reg_ops_on_conn(&s, 0x9001);  // the data-path connection was lost
  EXPECT_EQ(s.pending_sess_gen_req, 0u);
  EXPECT_EQ(pending_req_count(&s), 0u);
  EXPECT_EQ(second->outstanding.load(), 0u);
  EXPECT_EQ(process->outstanding.load(), 0u);
}

// The latency check asks for its next pass when a logged-in server's outstanding cryptographic
// requests cross the next of the 10, 20 and 30 ms marks, and for none once all are crossed.
TEST(PendingRequests, LatencyCheckAsksForAPassAtTheNextMarkOnly) {
  server_data_t s{};
  s.nodeid = 9;
  s.conn_state = LOGIN_TRUE;
  pthread_mutex_lock(&clust_srv_lock);
  list_add_tail(&s.list, &clust_list);
  pthread_mutex_unlock(&clust_srv_lock);
  EXPECT_EQ(daemon_check_srv_last_crypto_time(), -1) << "nothing outstanding";
  s.pending_crypto_req = 1;
  struct Case {
    long waited_us;
    bool another_mark;
  };
  for (const Case& c : {Case{2000, true}, Case{12000, true}, Case{25000, true}, Case{31000, false}}) {
    monotonic_timeval(&s.last_crypto_rcv_time);
    s.last_crypto_rcv_time.tv_usec -= c.waited_us;
    while (s.last_crypto_rcv_time.tv_usec < 0) {
      s.last_crypto_rcv_time.tv_usec += 1000000;
      --s.last_crypto_rcv_time.tv_sec;
    }
    const long next = daemon_check_srv_last_crypto_time();
    if (!c.another_mark) {
      EXPECT_EQ(next, -1) << c.waited_us;
    } else {
      EXPECT_GT(next, 0) << c.waited_us;
      EXPECT_LE(next, 10000) << c.waited_us;  // the marks are 10 ms apart
    }
  }
  wrr_reset_actual_priority(9);
  s.conn_state = APP_INIT_DONE;  // not logged in: not watched
  EXPECT_EQ(daemon_check_srv_last_crypto_time(), -1);
  pthread_mutex_lock(&clust_srv_lock);
  list_del(&s.list);
  pthread_mutex_unlock(&clust_srv_lock);
}

}  // namespace
