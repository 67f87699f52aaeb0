#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <vector>

#include "../src/rsrc_tracker.h"
#include "../src/token_ha_ops.h"
#include "qyvd/daemon_conf.h"
#include "vorlin/wire_types.h"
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

// A context recorded at a session's request is its application's alone: another application's
// session, a closed session, a released context, a guessed id and a finalised application find
// nothing; an allocation answered after its session's slot was opened anew is not recorded; each
// application and each process holds at most its bound, and a release makes room again.
TEST_F(Tracker, AllocatedContextsAreTheAskingApplicationsOwnAndBounded) {
  set_ctx_free_sender(&count_sender);
  g_sent = 0;
  uint16_t a = 0, b = 0, sa = 0, sa2 = 0, sb = 0;
  ASSERT_EQ(create_app(&a), 0);
  ASSERT_EQ(app_init(a), 0);
  ASSERT_EQ(create_app(&b), 0);
  ASSERT_EQ(app_init(b), 0);
  for (auto [app, s] : {std::pair{a, &sa}, std::pair{a, &sa2}, std::pair{b, &sb}}) {
    ASSERT_EQ(create_session(s), 0);
    ASSERT_EQ(open_session(app, *s), 0);
  }
  timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  const ctx_owner pa{100, 1}, pb{200, 1};
  uint16_t ca = 0, cb = 0;
  ASSERT_EQ(new_ctx_for_request(sa, &now, 0x5000, 1, pa, 4, 6, &ca), 0);
  ASSERT_EQ(new_ctx_for_request(sb, &now, 0x6000, 2, pb, 4, 6, &cb), 0);
  uint32_t node = 0;
  uint64_t actual = 0;
  EXPECT_TRUE(get_ctx_server(ca, sa, &node, &actual));
  EXPECT_EQ(node, 1u);
  EXPECT_EQ(actual, 0x5000u);
  EXPECT_TRUE(get_ctx_server(ca, sa2, nullptr, nullptr));  // another session of the same application
  EXPECT_FALSE(get_ctx_server(ca, sb, nullptr, nullptr));
  EXPECT_FALSE(get_ctx_server(cb, sa, nullptr, nullptr));
  EXPECT_FALSE(take_ctx(cb, sa, nullptr, nullptr));
  EXPECT_TRUE(get_ctx_server(cb, sb, nullptr, nullptr));
  for (const uint16_t guess : {uint16_t{0}, uint16_t(ca + 1), uint16_t(cb + 1), uint16_t{32000}})
    if (guess != ca && guess != cb) { EXPECT_FALSE(get_ctx_server(guess, sa, nullptr, nullptr)) << guess; }
  // A session opened after the allocation was asked for is not the one that asked.
  timespec before = now;
  before.tv_sec -= 1;
  EXPECT_EQ(new_ctx_for_request(sa, &before, 0x5001, 1, pa, 4, 6, nullptr), -1);
  // Bounds: four per application, six per process across its applications.
  for (uint64_t h = 0x5100; h < 0x5103; ++h) ASSERT_EQ(new_ctx_for_request(sa, &now, h, 1, pa, 4, 6, nullptr), 0);
  EXPECT_EQ(new_ctx_for_request(sa2, &now, 0x5200, 1, pa, 4, 6, nullptr), -1);
  EXPECT_EQ(app_ctx_count(a), 4u);
  for (uint64_t h = 0x6100; h < 0x6102; ++h) ASSERT_EQ(new_ctx_for_request(sb, &now, h, 2, pa, 4, 6, nullptr), 0);
  EXPECT_EQ(process_ctx_count(pa), 6u);
  EXPECT_EQ(new_ctx_for_request(sb, &now, 0x6200, 2, pa, 4, 6, nullptr), -1);
  EXPECT_EQ(app_ctx_count(b), 3u);
  // A release takes the context out of the record (nothing is sent) and makes room.
  ASSERT_TRUE(take_ctx(ca, sa, &node, &actual));
  EXPECT_EQ(actual, 0x5000u);
  EXPECT_FALSE(get_ctx_server(ca, sa, nullptr, nullptr));
  EXPECT_FALSE(take_ctx(ca, sa, nullptr, nullptr));
  EXPECT_EQ(g_sent, 0);
  EXPECT_EQ(process_ctx_count(pa), 5u);
  ASSERT_EQ(new_ctx_for_request(sa, &now, 0x5300, 1, pa, 4, 6, nullptr), 0);
  // A closed session names none of its application's contexts; a finalised application has none,
  // and its contexts are freed on their servers and leave the process's count.
  ASSERT_EQ(close_and_free_session(sa2), 0);
  EXPECT_FALSE(get_ctx_server(cb, sa2, nullptr, nullptr));
  ASSERT_EQ(close_app_complete(b, true), 0);
  EXPECT_EQ(g_sent, 3);
  EXPECT_FALSE(get_ctx_server(cb, sb, nullptr, nullptr));
  EXPECT_EQ(process_ctx_count(pa), 4u);
  EXPECT_EQ(process_ctx_count(pb), 0u);
  ASSERT_EQ(close_app_complete(a, false), 0);
  EXPECT_EQ(process_ctx_count(pa), 0u);
}

// One account's processes, each within its own bound, hold at most the account's share of the
// daemon's context ids together; another account's process still gets contexts, and a release by
// any of the account's processes makes room for the others.
TEST_F(Tracker, ContextsOfOneAccountAreBoundedAcrossItsProcesses) {
  set_ctx_free_sender(&count_sender);
  g_sent = 0;
  uint16_t apps[3] = {}, sessions[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(create_app(&apps[i]), 0);
    ASSERT_EQ(app_init(apps[i]), 0);
    ASSERT_EQ(create_session(&sessions[i]), 0);
    ASSERT_EQ(open_session(apps[i], sessions[i]), 0);
  }
  timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  const ctx_owner first{300, 1, 1000}, second{301, 1, 1000}, other{302, 1, 1001};
  const auto give = [&](int app, ctx_owner o, uint64_t h, uint16_t* id = nullptr) {
    return new_ctx_for_request(sessions[app], &now, h, 1, o, 256, 6, id, 8);
  };
  uint16_t mine = 0;
  ASSERT_EQ(give(0, first, 0x7000, &mine), 0);
  for (uint64_t h = 0x7010; h < 0x7060; h += 16) ASSERT_EQ(give(0, first, h), 0);
  EXPECT_EQ(give(0, first, 0x7060), -1);  // the process's own bound
  ASSERT_EQ(give(1, second, 0x7100), 0);
  ASSERT_EQ(give(1, second, 0x7110), 0);
  EXPECT_EQ(give(1, second, 0x7120), -1);  // the account's
  EXPECT_EQ(uid_ctx_count(1000), 8u);
  EXPECT_EQ(process_ctx_count(second), 2u);
  for (uint64_t h = 0x7200; h < 0x7260; h += 16) EXPECT_EQ(give(2, other, h), 0);
  EXPECT_EQ(uid_ctx_count(1001), 6u);
  ASSERT_TRUE(take_ctx(mine, sessions[0], nullptr, nullptr));
  EXPECT_EQ(give(1, second, 0x7130), 0);
  EXPECT_EQ(give(1, second, 0x7140), -1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(close_app_complete(apps[i], true), 0);
  EXPECT_EQ(uid_ctx_count(1000), 0u);
  EXPECT_EQ(uid_ctx_count(1001), 0u);
  EXPECT_EQ(g_sent, 5 + 3 + 6);  // what each process held at the end
}

// A context that a forwarded request holds is not released until the hold ends; a hold names
// only the application's own contexts, and one that outlives its record leaves a later record of
// the same id alone.
TEST_F(Tracker, AHeldContextIsNotReleased) {
  set_ctx_free_sender(&count_sender);
  uint16_t a = 0, b = 0, sa = 0, sb = 0;
  ASSERT_EQ(create_app(&a), 0);
  ASSERT_EQ(app_init(a), 0);
  ASSERT_EQ(create_app(&b), 0);
  ASSERT_EQ(app_init(b), 0);
  ASSERT_EQ(create_session(&sa), 0);
  ASSERT_EQ(open_session(a, sa), 0);
  ASSERT_EQ(create_session(&sb), 0);
  ASSERT_EQ(open_session(b, sb), 0);
  timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  uint16_t c = 0;
  ASSERT_EQ(new_ctx_for_request(sa, &now, 0x8000, 1, ctx_owner{400, 1}, 256, 1024, &c), 0);
  ctx_hold other;
  EXPECT_FALSE(other.take(c, sb));
  ctx_hold h1, h2;
  ASSERT_TRUE(h1.take(c, sa));
  ASSERT_TRUE(h2.take(c, sa));
  bool held = false;
  EXPECT_FALSE(take_ctx(c, sa, nullptr, nullptr, &held));
  EXPECT_TRUE(held);
  h1.end();
  EXPECT_FALSE(take_ctx(c, sa, nullptr, nullptr, &held));
  ctx_hold moved = std::move(h2);
  EXPECT_FALSE(h2);
  moved.end();
  EXPECT_TRUE(take_ctx(c, sa, nullptr, nullptr, &held));
  EXPECT_FALSE(held);
  // An application that goes while its context is held: the context is freed on its server when
  // the hold ends, not before; a hold that outlived its record touches no later record.
  ctx_hold pending;
  uint16_t d = 0;
  ASSERT_EQ(new_ctx_for_request(sa, &now, 0x8010, 1, ctx_owner{400, 1}, 256, 1024, &d), 0);
  ASSERT_TRUE(pending.take(d, sa));
  g_sent = 0;
  ASSERT_EQ(close_app_complete(a, true), 0);
  EXPECT_EQ(g_sent, 0);
  uint16_t e = 0;
  ASSERT_EQ(new_ctx_for_request(sb, &now, 0x8020, 1, ctx_owner{401, 1}, 256, 1024, &e), 0);
  pending.end();
  EXPECT_EQ(g_sent, 1);
  pending.end();
  EXPECT_EQ(g_sent, 1);
  EXPECT_TRUE(take_ctx(e, sb, nullptr, nullptr, &held));
  ASSERT_EQ(close_app_complete(b, true), 0);
  EXPECT_EQ(g_sent, 1);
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

// ---------------------------------------------------------------------------------------------
// Session keys

namespace {

constexpr uint64_t kBit = 0x20000;

// Deletes the tracker sends, by node; the answer it gives is set per test.
struct DeleteLog {
  std::vector<std::pair<uint32_t, uint64_t>> sent;
  int answer = 0;
};
DeleteLog* g_deletes = nullptr;
int record_delete(uint32_t node, uint64_t key) {
  if (g_deletes->answer == 0) g_deletes->sent.emplace_back(node, key);
  return g_deletes->answer;
}

// A session handle of application `app` and session index `sess` (bits 14-23 and 0-9).
uint32_t handle_of(uint16_t app, uint16_t sess) { return static_cast<uint32_t>(app) << 14 | sess; }

class SessionKeys : public Tracker {
 protected:
  void SetUp() override {
    Tracker::SetUp();
    g_deletes = &log_;
    set_key_del_sender(&record_delete);
  }
  void TearDown() override {
    set_key_del_sender(nullptr);
    g_deletes = nullptr;
    Tracker::TearDown();
  }
  // A logged-in application with one session; its session handle.
  uint32_t app_with_session() {
    uint16_t app = 0, sess = 0;
    EXPECT_EQ(create_app(&app), 0);
    EXPECT_EQ(app_init(app), 0);
    EXPECT_EQ(create_session(&sess), 0);
    EXPECT_EQ(open_session(app, sess), 0);
    EXPECT_EQ(session_mark_privilege_app_sessions(app), 0);
    return handle_of(app, sess);
  }
  qyv_msg_fixed daemon_answer(uint64_t key, uint32_t status) {
    qyv_msg_fixed h{};
    h.inconnid = ~uint64_t{0};
    h.pending_req.data = key;
    h.status = status;
    return h;
  }
  DeleteLog log_;
};

TEST_F(SessionKeys, ClassifiedByOwnerAndDeleteState) {
  qyvtest::LogCapture log;
  const uint32_t a = app_with_session(), b = app_with_session();
  ASSERT_EQ(new_sesskey(a, 0x40 | kBit, 2), 0);
  // Recorded twice (the number, with or without the session flag, on the same node): refused, the
  // first record untouched.
  EXPECT_EQ(new_sesskey(a, 0x40, 2), -1);
  EXPECT_TRUE(log.contains("Key already exists for app:"));
  uint32_t node = 99;
  EXPECT_EQ(is_session_key(0x40, a, &node), 1);
  EXPECT_EQ(node, 2u);
  EXPECT_EQ(is_session_key(0x40, b, nullptr), 2);
  EXPECT_EQ(is_session_key(0x41, a, nullptr), 0);
  // A's delete goes out: A sees it under way, B still may not touch it.
  timespec sent{5, 6};
  ASSERT_EQ(delete_session_key_from_app_tree(static_cast<uint16_t>(a >> 14), 0x40 | kBit, 2), 0);
  update_session_key_to_delete(0x40, 2, 77, &sent);
  EXPECT_EQ(is_session_key(0x40, a, nullptr), 4);
  EXPECT_EQ(is_session_key(0x40, b, nullptr), 2);
  // Its answer (168 counts as success) removes the record.
  qyv_msg_fixed h{};
  h.inconnid = 77;
  h.app_sess_handle = a;
  h.status = 168;
  handle_sess_key_del_response(&h, 2, 0x40, &sent);
  EXPECT_EQ(is_session_key(0x40, a, nullptr), 0);
  EXPECT_EQ(sess_keys_global(), 0u);
  // Turned into a token key: forgotten everywhere.
  ASSERT_EQ(new_sesskey(a, 0x50, 0), 0);
  EXPECT_EQ(clear_sess_key(0x50 | kBit, 0, a, -1), 0);
  EXPECT_EQ(is_session_key(0x50, a, nullptr), 0);
  uint64_t bad[2] = {0x60 | kBit, 0};
  EXPECT_EQ(add_keys_to_client_del_list(32, bad), -1);
  EXPECT_TRUE(log.contains("Invalid nodeid: 32"));
}

// A server finds an object by the low 27 bits of the handle it is given: the node bits (27-31),
// the session flag and the upper half never make another application's key "not a session key",
// and a number is judged on the node a request goes to.
TEST_F(SessionKeys, JudgedByObjectNumberOnTheNodeThatHoldsIt) {
  const uint32_t a = app_with_session(), b = app_with_session();
  const uint64_t number = 0x123456;
  ASSERT_EQ(new_sesskey(a, uint64_t{1} << 27 | number | kBit, 1), 0);
  for (const uint64_t named : {number, number | kBit, uint64_t{1} << 27 | number, uint64_t{31} << 27 | number,
                               uint64_t{0xABCD} << 32 | number}) {
    uint32_t node = 99;
    EXPECT_EQ(is_session_key(named, a, &node), 1) << std::hex << named;
    EXPECT_EQ(node, 1u);
    EXPECT_EQ(is_session_key(named, b, nullptr), 2) << std::hex << named;
    EXPECT_EQ(is_session_key_on_node(named, b, 1), 2) << std::hex << named;
    EXPECT_EQ(is_session_key_on_node(named, a, 1), 1) << std::hex << named;
    // On another node the number names another object (or none).
    EXPECT_EQ(is_session_key_on_node(named, b, 0), 0) << std::hex << named;
  }
  // B's own key of the same number on node 2 is B's there and A's on node 1.
  ASSERT_EQ(new_sesskey(b, uint64_t{2} << 27 | number | kBit, 2), 0);
  EXPECT_EQ(is_session_key_on_node(number, b, 2), 1);
  EXPECT_EQ(is_session_key_on_node(number, a, 2), 2);
  EXPECT_EQ(is_session_key_on_node(number, b, 1), 2);
  EXPECT_EQ(sess_keys_global(), 2u);
  // Deleted on node 1 only.
  ASSERT_EQ(delete_session_key_from_app_tree(static_cast<uint16_t>(a >> 14), number, 1), 0);
  EXPECT_EQ(is_session_key_on_node(number, b, 2), 1);
}

TEST_F(SessionKeys, QueuedDeletesArePacedTenPerWalk) {
  const uint32_t a = app_with_session();
  for (uint64_t k = 1; k <= 25; ++k) ASSERT_EQ(new_sesskey(a, k << 18, static_cast<uint32_t>(k % 3)), 0);
  // The session closes: its keys are queued, not yet sent.
  ASSERT_EQ(clear_session_rsrcs(a >> 14, a & 0x3ff), 0);
  EXPECT_EQ(sess_keys_queued(), 25u);
  EXPECT_TRUE(log_.sent.empty());
  for (size_t want : {10u, 20u, 25u, 25u}) {
    send_pending_key_deletes();
    EXPECT_EQ(log_.sent.size(), want);
  }
  EXPECT_EQ(sess_keys_queued(), 0u);
  // Each answer brings the server's count down and removes the daemon-owned record.
  EXPECT_EQ(sess_key_deletes_outstanding(0) + sess_key_deletes_outstanding(1) + sess_key_deletes_outstanding(2), 25);
  EXPECT_EQ(sess_keys_global(), 25u);
  for (const auto& [node, key] : log_.sent) {
    const qyv_msg_fixed h = daemon_answer(key, 0);
    handle_sess_key_del_response(&h, node, 0, nullptr);
  }
  EXPECT_EQ(sess_keys_global(), 0u);
  EXPECT_EQ(sess_key_deletes_outstanding(0), 0);
  // A failed daemon delete is queued again; a server that is busy is retried later.
  uint64_t keys[2] = {0x7 << 18 | kBit, 0};
  ASSERT_EQ(add_keys_to_client_del_list(1, keys), 0);
  log_.answer = -2;
  send_pending_key_deletes();
  EXPECT_EQ(sess_keys_queued(), 1u);
  log_.answer = 0;
  send_pending_key_deletes();
  ASSERT_EQ(log_.sent.size(), 26u);
  const qyv_msg_fixed refused = daemon_answer(keys[0], 0x81);
  handle_sess_key_del_response(&refused, 1, 0, nullptr);
  EXPECT_EQ(sess_keys_queued(), 1u);
}

TEST_F(SessionKeys, AtMostAHundredOutstandingPerServer) {
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; k <= 105; ++k) {
    uint64_t pair[2] = {k << 18 | kBit, 0};
    ASSERT_EQ(add_keys_to_client_del_list(k <= 103 ? 4 : 5, pair), 0);
  }
  for (int walk = 0; walk < 20; ++walk) send_pending_key_deletes();
  EXPECT_EQ(sess_key_deletes_outstanding(4), 100);
  EXPECT_EQ(sess_key_deletes_outstanding(5), 2);  // other servers still go
  EXPECT_EQ(sess_keys_queued(), 3u);
  const qyv_msg_fixed h = daemon_answer(log_.sent.front().second, 0);
  handle_sess_key_del_response(&h, 4, 0, nullptr);
  send_pending_key_deletes();
  EXPECT_EQ(sess_key_deletes_outstanding(4), 100);
  EXPECT_EQ(sess_keys_queued(), 2u);
  // The server is lost: every trace of its keys goes.
  delete_server_rsrcs(4);
  EXPECT_EQ(sess_key_deletes_outstanding(4), 0);
  EXPECT_EQ(sess_keys_queued(), 0u);
}

TEST_F(SessionKeys, AStaleDeleteAnswerNeverRemovesANewerRecord) {
  const uint32_t a = app_with_session();
  ASSERT_EQ(new_sesskey(a, 0x9 << 18, 1), 0);
  timespec first{10, 0};
  ASSERT_EQ(delete_session_key_from_app_tree(static_cast<uint16_t>(a >> 14), 0x9 << 18 | kBit, 1), 0);
  update_session_key_to_delete(0x9 << 18, 1, 5, &first);
  // The key is recorded again (a failed delete put it back, say) and deleted again later.
  ASSERT_EQ(new_sesskey(a, 0x9 << 18, 1), 0);
  timespec second{20, 0};
  update_session_key_to_delete(0x9 << 18, 1, 5, &second);
  qyv_msg_fixed h{};
  h.inconnid = 5;
  h.app_sess_handle = a;
  h.status = 0;
  handle_sess_key_del_response(&h, 1, 0x9 << 18, &first);
  EXPECT_EQ(sess_keys_global(), 1u);
  // A refused delete puts the key back while the session is the one that asked.
  timespec later{};
  clock_gettime(CLOCK_MONOTONIC, &later);
  ASSERT_EQ(delete_session_key_from_app_tree(static_cast<uint16_t>(a >> 14), 0x9 << 18 | kBit, 1), 0);
  h.status = 0x81;
  handle_sess_key_del_response(&h, 1, 0x9 << 18, &later);
  EXPECT_EQ(is_session_key(0x9 << 18, a, nullptr), 1);
  EXPECT_EQ(sess_keys_queued(), 0u);
  // The same answer for a request older than the session's creation queues it instead.
  ASSERT_EQ(delete_session_key_from_app_tree(static_cast<uint16_t>(a >> 14), 0x9 << 18 | kBit, 1), 0);
  timespec old{0, 1};
  handle_sess_key_del_response(&h, 1, 0x9 << 18, &old);
  EXPECT_EQ(sess_keys_queued(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Approved quorum tokens

namespace {

class ApprovedTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    del_all_tokens();
    saved_lb_ = conf.c_lb;
    saved_zone_ = conf.c_gen.zoneid;
  }
  void TearDown() override {
    del_all_tokens();
    conf.c_lb = saved_lb_;
    conf.c_gen.zoneid = saved_zone_;
  }
  static void settings(bool lb, bool same_zone, int zone) {
    conf.c_lb.enable = lb;
    conf.c_lb.prefer_same_zone = same_zone;
    conf.c_gen.zoneid = zone;
  }
  // An approval of `key` of `type` holding on {node: zone}, with one token record.
  static int approve(uint64_t key, uint16_t type, const std::vector<std::pair<int, int>>& servers) {
    ha_approve_token_data d{};
    for (int i = 0; i < 32; ++i) d.server[i] = d.server_zone_id[i] = -1;
    for (auto [n, z] : servers) {
      d.server[n] = n;
      d.server_zone_id[n] = z;
      ++d.num_servers;
    }
    uint8_t token[80] = {};
    token[3] = static_cast<uint8_t>(type);
    for (int i = 0; i < 8; ++i) token[8 + i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    d.key_handle = key;
    d.type = type;
    d.mt_blob = token;
    d.num_tokens = 1;
    return new_approved_token(0, &d);
  }
  static std::vector<uint32_t> answers(uint64_t key, uint16_t type, int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) {
      uint32_t node = 99;
      if (is_mxn_key_approved(key, type, &node) != 1) break;
      out.push_back(node);
    }
    return out;
  }
  static mxn_server_t set_of(const std::vector<std::pair<uint32_t, uint32_t>>& s) {
    mxn_server_t m{};
    for (auto [n, z] : s) {
      m.node_ids[m.num_servers] = n;
      m.zone_ids[m.num_servers++] = z;
    }
    return m;
  }
  loadbalance_cfg saved_lb_{};
  int saved_zone_ = 0;
};

TEST_F(ApprovedTokens, RoundRobinFollowsTheLoadBalancingSettings) {
  const std::vector<std::pair<int, int>> set = {{1, 1}, {2, 2}, {3, 1}};
  struct Case {
    bool lb, same_zone;
    std::vector<uint32_t> want;
  } cases[] = {
      {true, true, {1, 3, 1, 3}},   // same-zone servers take turns
      {true, false, {1, 2, 3, 1}},  // every server takes its turn
      {false, false, {1, 1, 1}},    // the cursor stays
      {false, true, {1, 1, 1}},     // already in the own zone
  };
  for (const Case& c : cases) {
    del_all_tokens();
    settings(c.lb, c.same_zone, 1);
    ASSERT_EQ(approve(0x1234, kTokenTypeUse, set), 0);
    EXPECT_EQ(answers(0x1234, kTokenTypeUse, static_cast<int>(c.want.size())), c.want) << c.lb << c.same_zone;
  }
  // Load balancing off, preference on, the cursor at node 2 (zone 2): node 3 is answered and the
  // cursor stays there.
  settings(false, true, 1);
  mxn_server_t m = set_of({{1, 1}, {2, 2}, {3, 1}});
  m.curr_server = 1;
  EXPECT_EQ(get_next_mxn_server(&m), 3u);
  EXPECT_EQ(m.curr_server, 2);
  EXPECT_EQ(get_next_mxn_server(&m), 3u);
  // No server in the own zone: the start is answered.
  settings(true, true, 7);
  m = set_of({{1, 1}, {2, 2}});
  EXPECT_EQ(get_next_mxn_server(&m), 1u);
  EXPECT_EQ(get_next_mxn_server(&m), 2u);
}

TEST_F(ApprovedTokens, CommonServersOfTwoSets) {
  settings(true, false, 1);
  int ids[32];
  mxn_server_t a = set_of({{0, 1}, {2, 1}, {5, 1}}), b = set_of({{2, 1}, {3, 1}, {5, 1}});
  ASSERT_EQ(get_common_servers(&a, &b, ids), 1);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 5);
  mxn_server_t c = set_of({{0, 1}, {1, 1}}), d = set_of({{2, 1}, {3, 1}});
  EXPECT_EQ(get_common_servers(&c, &d, ids), 3);
  EXPECT_EQ(get_common_servers(nullptr, nullptr, ids), 0);
  // Same-zone preference keeps only the common servers in the own zone when there are any.
  settings(true, true, 2);
  mxn_server_t e = set_of({{0, 1}, {2, 2}, {5, 1}});
  for (int& i : ids) i = -1;
  ASSERT_EQ(get_common_servers(&e, &b, ids), 1);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], -1);
  // Through the tracker: one key's set alone lists its next server first; two keys without a
  // common server answer 3.
  settings(true, false, 1);
  ASSERT_EQ(approve(0x10, kTokenTypeManage, {{0, 1}, {2, 1}}), 0);
  ASSERT_EQ(approve(0x20, kTokenTypeUse, {{1, 1}}), 0);
  EXPECT_EQ(get_mxn_server_list(0x10, kTokenTypeManage, 0x20, kTokenTypeUse, ids), 3);
  EXPECT_EQ(get_mxn_server_list(0x10, kTokenTypeManage, 0x30, kTokenTypeUse, ids), 1);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(get_mxn_server_list(0x40, kTokenTypeManage, 0x30, kTokenTypeUse, ids), 0);
  EXPECT_EQ(ids[0], -1);
}

TEST_F(ApprovedTokens, RemovingAServerKeepsZonesAligned) {
  mxn_server_t m = set_of({{1, 1}, {2, 2}, {3, 3}});
  m.curr_server = 2;
  remove_mxn_server(&m, 2);
  ASSERT_EQ(m.num_servers, 2);
  EXPECT_EQ(m.node_ids[0], 1u);
  EXPECT_EQ(m.zone_ids[0], 1u);
  EXPECT_EQ(m.node_ids[1], 3u);
  EXPECT_EQ(m.zone_ids[1], 3u);
  EXPECT_EQ(m.curr_server, 0);  // pointed past the end
  remove_mxn_server(&m, 9);     // not in the set
  EXPECT_EQ(m.num_servers, 2);
}

TEST_F(ApprovedTokens, SetsAreCountedAndForgotten) {
  qyvtest::LogCapture log;
  ASSERT_EQ(approve(0x50, kTokenTypeUse, {{1, 1}}), 0);
  EXPECT_EQ(approve(0x50, kTokenTypeUse, {{2, 1}}), -1);
  EXPECT_TRUE(log.has_text("Key already has token with same type\n"));
  ASSERT_EQ(approve(0x50, kTokenTypeManage, {{2, 1}}), 0);
  EXPECT_EQ(approved_token_sets(), 2u);
  // A server lost while holding the only approval: that set goes, the other stays.
  clear_all_token_on_srv(1);
  EXPECT_EQ(is_mxn_key_approved(0x50, kTokenTypeUse, nullptr), 0);
  EXPECT_EQ(is_mxn_key_approved(0x50, kTokenTypeManage, nullptr), 1);
  EXPECT_EQ(approved_token_sets(), 1u);
  // The key deleted in the cluster: all its sets go.
  EXPECT_EQ(del_tokens_of_key(0x50), 0);
  EXPECT_EQ(del_tokens_of_key(0x50), -1);
  EXPECT_EQ(approved_token_sets(), 0u);
  // At most 1023 sets.
  for (uint64_t k = 1; k <= kMaxApprovedTokenSets; ++k) ASSERT_EQ(approve(k << 20, kTokenTypeUse, {{0, 1}}), 0);
  EXPECT_EQ(approve(0x7777, kTokenTypeUse, {{0, 1}}), -1);
  EXPECT_TRUE(log.has_text("Max allowed tokens reached\n"));
  EXPECT_EQ(approved_token_sets(), kMaxApprovedTokenSets);
  del_all_tokens();
  EXPECT_EQ(approved_token_sets(), 0u);
}

TEST_F(ApprovedTokens, DeletingOneTokenReleasesItsApproval) {
  ASSERT_EQ(approve(0x60, kTokenTypeUse, {{0, 1}, {1, 1}}), 0);
  uint8_t token[80] = {};
  token[3] = kTokenTypeUse;
  token[15] = 0x60;
  // A single 80-byte token names the key and type; each node that deleted it leaves the set.
  EXPECT_EQ(del_token_cmd_appr_token(0, token, sizeof token, 0, 0, 0), 0);
  EXPECT_EQ(is_mxn_key_approved(0x60, kTokenTypeUse, nullptr), 1);
  EXPECT_EQ(del_token_cmd_appr_token(0, token, sizeof token, 1, 0, 0), 0);
  EXPECT_EQ(is_mxn_key_approved(0x60, kTokenTypeUse, nullptr), 0);
  EXPECT_EQ(approved_token_sets(), 0u);
  // Other tokens do not match; short blobs and bad nodes are refused; flags 4 drops the node.
  ASSERT_EQ(approve(0x60, kTokenTypeUse, {{0, 1}}), 0);
  uint8_t other[80] = {};
  other[3] = kTokenTypeUse;
  other[15] = 0x60;
  other[20] = 1;
  EXPECT_EQ(del_token_cmd_appr_token(0, other, sizeof other, 0, 0, 0), -1);
  EXPECT_EQ(del_token_cmd_appr_token(0, token, 79, 0, 0, 0), -1);
  EXPECT_EQ(del_token_cmd_appr_token(0, token, 80, 32, 0, 0), -1);
  EXPECT_EQ(is_mxn_key_approved(0x60, kTokenTypeUse, nullptr), 1);
  EXPECT_EQ(del_token_cmd_appr_token(4, nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(is_mxn_key_approved(0x60, kTokenTypeUse, nullptr), 0);
  // By key and type (a mitigation completed on the node).
  ASSERT_EQ(approve(0x70, kTokenTypeManage, {{2, 1}}), 0);
  delete_key_tokens_on_node(2, 0x70);
  EXPECT_EQ(approved_token_sets(), 0u);
}

}  // namespace
