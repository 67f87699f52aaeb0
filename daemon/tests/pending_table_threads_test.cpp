// The pending-request table used by several event threads at once: each thread records and
// matches its own requests while a data-path connection is lost and its requests are answered
// from another thread; every request leaves the table exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "../evmt/workqueue.h"
#include "app_conn.h"
#include "app_route.h"
#include "daemon_e2e.h"
#include "daemon_srv.h"

namespace {

TEST(PendingTable, EventThreadsAndAConnectionLossEachRemoveARequestOnce) {
  constexpr int kThreads = 4, kPerThread = 400;
  server_data_t s{};
  s.nodeid = 5;
  auto counts = std::make_shared<app_counts>();
  counts->process = std::make_shared<process_counts>();
  std::atomic<bool> done{false};
  std::atomic<int> replied{0};
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      th_worker_id = 3 + t;  // an event thread of the pool
      for (int i = 0; i < kPerThread; ++i) {
        qyv_msg_fixed h{};
        h.msg_type = 87;
        h.opcode = 0x10E;
        h.inconnid = 0x1000 + static_cast<connid>(t);
        // Odd requests go out on the connection that is lost below.
        const connid conn = 0x9000 + static_cast<connid>(i % 2);
        ASSERT_TRUE(enqPendingReq(&s, conn, &h, 0, counts));
        ids[t].push_back(h.pending_req.data);
        // The reply to the previous request, unless the loss took it first.
        if (i > 0 && deqPendingReq(&s, ids[t][i - 1], nullptr, true)) replied.fetch_add(1);
      }
    });
  }
  std::thread loss([&] {
    for (int i = 0; i < 10000 && !done.load(); ++i) cleanup_reg_ops_on_conn(&s, 0x9001);
  });
  for (std::thread& t : threads) t.join();
  done = true;
  loss.join();

  std::set<uint64_t> all;
  for (int t = 0; t < kThreads; ++t)
    for (uint64_t id : ids[t]) {
      EXPECT_EQ(id % kPendingIdSlots, static_cast<uint64_t>(3 + t) % (kPendingIdSlots - 1)) << "the slot of its thread";
      all.insert(id);
    }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread)) << "ids are distinct";
  // Every even request was replied to (the loss cannot take them); each thread's last waits.
  EXPECT_GE(replied.load(), kThreads * kPerThread / 2);
  const size_t left = pending_req_count(&s);
  EXPECT_EQ(counts->outstanding.load(), left);
  EXPECT_EQ(s.pending_crypto_req, left);
  cleanup_reg_ops_to_server(&s);  // the server went away
  EXPECT_EQ(pending_req_count(&s), 0u);
  EXPECT_EQ(counts->outstanding.load(), 0u);
  EXPECT_EQ(counts->process->outstanding.load(), 0u);
  EXPECT_EQ(s.pending_crypto_req, 0u);
  for (const auto& per : ids)
    for (uint64_t id : per) EXPECT_FALSE(deqPendingReq(&s, id, nullptr, true)) << "no reply finds a request twice";
}

}  // namespace
