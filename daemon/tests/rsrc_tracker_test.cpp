#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "../src/rsrc_tracker.h"
#include "test_support.h"

namespace {

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    rsrcs_flush();
    ASSERT_EQ(init_rsrc(), 0);
  }
  void TearDown() override {
    rsrcs_flush();
    set_ctx_free_sender(nullptr);
  }
};

TEST_F(Tracker, ApplicationIdsComeBackFirstInFirstOut) {
  qyvtest::LogCapture log;
  uint16_t id = 0;
  for (uint16_t want = 0; want <= 1021; ++want) {
    ASSERT_EQ(create_app(&id), 0);
    ASSERT_EQ(id, want);
  }
  EXPECT_EQ(create_app(&id), -1);
  EXPECT_TRUE(log.has_text("List is empty. Cannot get ID\n"));
  ASSERT_EQ(release_app_id(5), 0);
  ASSERT_EQ(create_app(&id), 0);
  EXPECT_EQ(id, 1022);
  EXPECT_EQ(create_app(&id), -1);
  ASSERT_EQ(release_app_id(7), 0);
  ASSERT_EQ(release_app_id(9), 0);
  ASSERT_EQ(create_app(&id), 0);
  EXPECT_EQ(id, 1023);
  ASSERT_EQ(create_app(&id), 0);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(create_app(&id), -1);
}

TEST_F(Tracker, ListRefusesWhenFullAndOutOfRange) {
  qyvtest::LogCapture log;
  EXPECT_EQ(release_app_id(3), -1);
  EXPECT_TRUE(log.has_text("List is full. Cannot add:3\n"));
  uint16_t id = 0;
  ASSERT_EQ(create_app(&id), 0);
  EXPECT_EQ(release_app_id(1024), -1);
  EXPECT_TRUE(log.has_text("Invalid ID. Cannot add:1024\n"));
  // Context list: ids 1..32000.
  ASSERT_EQ(get_id_from_list(free_ctx_ids, &ctx_ids_list_details, &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(add_id_to_list(free_ctx_ids, &ctx_ids_list_details, 0), -1);
  // 32000 was never handed out: taking it back would hand it out twice.
  EXPECT_EQ(add_id_to_list(free_ctx_ids, &ctx_ids_list_details, 32000), -1);
  EXPECT_TRUE(log.has_text("ID already free. Cannot add:32000\n"));
  EXPECT_EQ(add_id_to_list(free_ctx_ids, &ctx_ids_list_details, 1), 0);
  EXPECT_EQ(get_id_from_list(nullptr, &ctx_ids_list_details, &id), -1);
  EXPECT_TRUE(log.has_text("Invalid inputs\n"));
}

TEST_F(Tracker, SessionsOfAnApplication) {
  uint16_t app = 0, s1 = 0, s2 = 0;
  ASSERT_EQ(create_app(&app), 0);
  ASSERT_EQ(app_init(app), 0);
  EXPECT_TRUE(is_app_id_active(app));
  ASSERT_EQ(create_session(&s1), 0);
  ASSERT_EQ(open_session(app, s1), 0);
  EXPECT_FALSE(does_app_contains_multiple_sessions(app));
  ASSERT_EQ(create_session(&s2), 0);
  ASSERT_EQ(open_session(app, s2), 0);
  EXPECT_TRUE(does_app_contains_multiple_sessions(app));
  EXPECT_TRUE(is_sess_valid(s1));
  EXPECT_EQ(get_session_app_id(s2), app);
  EXPECT_FALSE(is_sess_privileged(s1, -1));
  ASSERT_EQ(session_mark_privilege_app_sessions(app), 0);
  EXPECT_TRUE(is_sess_privileged(s1, -1));
  EXPECT_TRUE(is_sess_privileged(s2, app));
  EXPECT_FALSE(session_get_set_login_progress(app, true));
  EXPECT_FALSE(session_get_set_login_progress(app, false));
  EXPECT_TRUE(session_get_set_login_progress(app, true));
  ASSERT_EQ(close_and_free_session(s1), 0);
  EXPECT_FALSE(is_sess_valid(s1));
  EXPECT_EQ(close_and_free_session(s1), -1);
  ASSERT_EQ(close_all_sessions(app), 0);
  EXPECT_FALSE(is_sess_valid(s2));
  ASSERT_EQ(close_app_complete(app, true), 0);
  EXPECT_FALSE(is_app_id_active(app));
}

TEST_F(Tracker, FailedOpenGivesTheIndexBack) {
  uint16_t s = 0;
  ASSERT_EQ(create_session(&s), 0);
  EXPECT_EQ(open_session(1024, s), -1);
  EXPECT_EQ(open_session(3, s), -1);  // application 3 not initialised
  // Both failures returned the index: the list is full again and refuses one more.
  qyvtest::LogCapture log;
  EXPECT_EQ(release_session_id(s), -1);
  EXPECT_TRUE(log.contains("List is full"));
}

TEST_F(Tracker, SecondInitOfAnApplicationIsRefused) {
  uint16_t app = 0;
  ASSERT_EQ(create_app(&app), 0);
  ASSERT_EQ(app_init(app), 0);
  qyvtest::LogCapture log;
  EXPECT_EQ(app_init(app), -1);
  EXPECT_TRUE(log.has_text("App already exists\n"));
  EXPECT_EQ(close_app_complete(77, false), -1);  // free slot: quiet failure
  EXPECT_FALSE(log.contains("App shutdown - [4d]"));
}

int g_sent = 0;
int count_sender(uint32_t, uint64_t, uint64_t, uint32_t) {
  ++g_sent;
  return 0;
}

TEST_F(Tracker, ContextsAndServerLoss) {
  set_ctx_free_sender(&count_sender);
  g_sent = 0;
  uint16_t a = 0, b = 0, sa = 0, sb = 0;
  ASSERT_EQ(create_app(&a), 0);
  ASSERT_EQ(app_init(a), 0);
  ASSERT_EQ(create_app(&b), 0);
  ASSERT_EQ(app_init(b), 0);
  ASSERT_EQ(create_session(&sa), 0);
  ASSERT_EQ(open_session(a, sa), 0);
  ASSERT_EQ(create_session(&sb), 0);
  ASSERT_EQ(open_session(b, sb), 0);
  std::vector<uint16_t> on2, on3;
  for (int i = 0; i < 20; ++i) {
    uint16_t id = 0;
    const uint32_t nodeid = i % 2 ? 2 : 3;
    ASSERT_EQ(new_ctx(i % 4 < 2 ? sa : sb, 1000 + i, nodeid, &id), 0);
    (nodeid == 2 ? on2 : on3).push_back(id);
  }
  EXPECT_EQ(delete_server_rsrcs(32), -1);
  ASSERT_EQ(delete_server_rsrcs(2), 0);
  for (uint16_t id : on2) {
    EXPECT_FALSE(get_ctx_server(id, sa, nullptr, nullptr));
    EXPECT_FALSE(get_ctx_server(id, sb, nullptr, nullptr));
  }
  size_t found = 0;
  for (uint16_t id : on3) {
    uint32_t n = 0;
    if (get_ctx_server(id, sa, &n, nullptr) || get_ctx_server(id, sb, &n, nullptr)) {
      ++found;
      EXPECT_EQ(n, 3u);
    }
  }
  EXPECT_EQ(found, on3.size());
  EXPECT_EQ(g_sent, 0);  // server loss sends nothing
  const uint32_t owner = get_ctx_server(on3[0], sa, nullptr, nullptr) ? sa : sb;
  ASSERT_EQ(delete_ctx(on3[0], owner, 5, 6), 0);
  EXPECT_EQ(g_sent, 1);
  ASSERT_EQ(close_app_complete(a, true), 0);
  ASSERT_EQ(close_app_complete(b, false), 0);
  EXPECT_EQ(g_sent, 1 + 4);  // application a's remaining contexts on node 3
}

TEST_F(Tracker, AnIdHandedBackTwiceIsRefused) {
  uint16_t app = 0, other = 0, s = 0, s2 = 0;
  ASSERT_EQ(create_app(&app), 0);
  ASSERT_EQ(create_app(&other), 0);  // the list is not full after one release
  ASSERT_EQ(release_app_id(app), 0);
  qyvtest::LogCapture log;
  EXPECT_EQ(release_app_id(app), -1);
  ASSERT_EQ(create_session(&s), 0);
  ASSERT_EQ(create_session(&s2), 0);
  ASSERT_EQ(release_session_id(s), 0);
  EXPECT_EQ(release_session_id(s), -1);
  EXPECT_TRUE(log.contains("ID already free"));
  // Every id comes out once before the list runs dry.
  std::set<uint16_t> seen;
  uint16_t id = 0;
  while (create_app(&id) == 0) ASSERT_TRUE(seen.insert(id).second) << id;
  EXPECT_EQ(seen.size(), static_cast<size_t>(MAX_APPS - 3));  // the ring keeps one place empty
}

// Readers of a session slot (other workers) race the close of that session: the slot must let go
// of the record before it is freed (AddressSanitizer reports the read of a freed record).
TEST_F(Tracker, SessionSlotReadersRaceOpenAndClose) {
  qyvtest::LogCapture quiet;
  uint16_t app = 0;
  ASSERT_EQ(create_app(&app), 0);
  ASSERT_EQ(app_init(app), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> current{0};
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      const uint16_t idx = current.load();
      const int owner = get_session_app_id(idx);
      EXPECT_TRUE(owner == -1 || owner == app);
      (void)is_sess_privileged(idx, -1);
      (void)is_sess_valid(idx);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    uint16_t s = 0;
    ASSERT_EQ(create_session(&s), 0);
    current.store(s);
    ASSERT_EQ(open_session(app, s), 0);
    ASSERT_EQ(close_and_free_session(s), 0);
  }
  stop.store(true);
  reader.join();
  ASSERT_EQ(close_app_complete(app, false), 0);
}

// Two closers of one application (the main timer and a finalise) run at once: exactly one of them
// closes it and its id is handed back once.
TEST_F(Tracker, ConcurrentClosesOfOneApplicationReleaseItsIdOnce) {
  qyvtest::LogCapture quiet;
  for (int round = 0; round < 300; ++round) {
    uint16_t app = 0, s = 0;
    ASSERT_EQ(create_app(&app), 0);
    ASSERT_EQ(app_init(app), 0);
    ASSERT_EQ(create_session(&s), 0);
    ASSERT_EQ(open_session(app, s), 0);
    std::atomic<int> go{0}, closed{0};
    auto closer = [&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      if (close_app_complete(app, false) == 0) closed.fetch_add(1);
    };
    std::thread t1(closer), t2(closer);
    t1.join();
    t2.join();
    ASSERT_EQ(closed.load(), 1);
    EXPECT_FALSE(is_sess_valid(s));
  }
  std::set<uint16_t> seen;
  uint16_t id = 0;
  while (create_app(&id) == 0) ASSERT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
  EXPECT_EQ(seen.size(), static_cast<size_t>(MAX_APPS - 2));  // the ring keeps one place empty
}

}  // namespace
