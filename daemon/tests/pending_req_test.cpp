// Pending requests of forwarded application requests: ids, matching and forgetting.
#include <gtest/gtest.h>

#include <set>

#include "app_route.h"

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

}  // namespace
