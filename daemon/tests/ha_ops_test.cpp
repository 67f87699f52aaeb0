// The cluster-operation engine, the cluster error state, the pending logins and the dual-factor
// login against a fake cluster (server records without connections, a recording transport) and a
// fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../src/app_conn.h"
#include "../src/app_route.h"
#include "../src/creation_gate.h"
#include "../src/des3_key_usage_miti.h"
#include "../src/token_ha_ops.h"
#include "../src/daemon_dualfactor.h"
#include "../src/ha_ops.h"
#include "../src/key_ha_ops.h"
#include "../src/lgn_ha_ops.h"
#include "../src/lgn_hsm.h"
#include "../src/rsrc_tracker.h"
#include "orv/bytes.h"
#include "qyvd/daemon_conf.h"
#include "test_support.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/wire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// The fake cluster

struct Sent {
  connid conn;
  qyv_msg_fixed header;
  Bytes body;
};

struct FakeCluster {
  std::mutex m;
  struct timeval now {1000, 0};
  std::vector<Sent> e2e;                       // requests through end-to-end channels
  std::map<connid, std::vector<Bytes>> plain;  // bytes written as they are
  std::map<connid, std::vector<Bytes>> apps;   // answers to applications
  std::set<connid> open_apps;
  std::map<connid, server_data_t*> conns;      // server connections
  uint32_t fail_sends = 0;                     // end-to-end sends still to fail (code 0x81)
  std::vector<size_t> pending_at_tombstone;    // clean-up entries listed at each tombstone sent
};
FakeCluster* g_fake = nullptr;

void f_now(struct timeval* out) {
  std::lock_guard l(g_fake->m);
  *out = g_fake->now;
}
uint64_t f_wall_us() { return 1; }
bool f_e2e_handle(connid conn, uint32_t* handle) {
  std::lock_guard l(g_fake->m);
  *handle = static_cast<uint32_t>(conn);
  return g_fake->conns.contains(conn);
}
uint32_t f_e2e_send(connid conn, const qyv_msg_fixed& h, const uint8_t* body, uint32_t len, uint32_t) {
  const size_t pending = h.opcode == QD_TOMBSTONE_OBJECT ? pending_ts_count() : 0;
  std::lock_guard l(g_fake->m);
  if (g_fake->fail_sends > 0) {
    --g_fake->fail_sends;
    return 0x81;
  }
  if (h.opcode == QD_TOMBSTONE_OBJECT) g_fake->pending_at_tombstone.push_back(pending);
  g_fake->e2e.push_back({conn, h, Bytes(body, body + len)});
  return 0;
}
bool f_plain_send(connid conn, const uint8_t* d, size_t n) {
  std::lock_guard l(g_fake->m);
  g_fake->plain[conn].emplace_back(d, d + n);
  return true;
}
bool f_app_open(connid conn) {
  std::lock_guard l(g_fake->m);
  return g_fake->open_apps.contains(conn);
}
bool f_app_send(connid conn, const uint8_t* d, size_t n) {
  std::lock_guard l(g_fake->m);
  if (!g_fake->open_apps.contains(conn)) return false;
  g_fake->apps[conn].emplace_back(d, d + n);
  return true;
}
server_data_t* f_server_of_conn(connid conn) {
  std::lock_guard l(g_fake->m);
  auto it = g_fake->conns.find(conn);
  return it == g_fake->conns.end() ? nullptr : it->second;
}
connid f_worker_conn(server_data_t* s) { return 1000 + s->nodeid; }

const ha_io_ops kFakeIo = {&f_now,     &f_wall_us,  &f_e2e_handle,       &f_e2e_send,   &f_plain_send,
                           &f_app_open, &f_app_send, &f_server_of_conn, &f_worker_conn};

qyv_msg_fixed header_of(const Bytes& m) {
  qyv_msg_fixed h{};
  EXPECT_TRUE(vorlin::wire::parse_header(m.data(), m.size(), h));
  return h;
}

// A login command: flags, user type 1, the name, the password and its terminating zero.
Bytes login_command(const std::string& name, const std::string& pw, uint32_t flags = 0) {
  Bytes cmd(64 + pw.size() + 1, 0);
  orv::put_be32(cmd.data() + 8, flags);
  orv::put_be32(cmd.data() + 20, 1);
  orv::put_be32(cmd.data() + 24, static_cast<uint32_t>(name.size()));
  memcpy(cmd.data() + 28, name.data(), name.size());
  orv::put_be32(cmd.data() + 60, static_cast<uint32_t>(pw.size()));
  memcpy(cmd.data() + 64, pw.data(), pw.size());
  return cmd;
}

// ---------------------------------------------------------------------------------------------
// A test operation: its callbacks count their calls; the time-out answers with what it is told.

struct TestOp {
  std::atomic<int> timeouts{0};
  std::atomic<int> closes{0};
  std::vector<int> timeout_results;  // by call; 0 after the list
};
TestOp* g_op = nullptr;
constexpr uint16_t kTestOpcode = 15;

void* t_create() { return new int(0); }
int t_destroy(void* p) {
  delete static_cast<int*>(p);
  return 0;
}
int t_timeout(ovlt_op_context* ctx) {
  const int n = g_op->timeouts++;
  const int rc = n < static_cast<int>(g_op->timeout_results.size()) ? g_op->timeout_results[n] : 0;
  if (rc == 0) {
    set_ha_error_status(ctx, 1);
    send_status_to_app(ctx);
  }
  return rc;
}
int t_close(ovlt_op_context* /*ctx*/, server_data_t* /*s*/) {
  ++g_op->closes;
  return 0;
}
// A request records every server as outstanding (nodes 0 to 2); a reply is counted.
int t_handler(ovlt_op_context* ctx, op_common_data* /*cdata*/) {
  if (ctx->sent_count == 0) {
    for (uint32_t n = 0; n < 3; ++n) set_node_result(ctx, n, RET_SENT_TO_SERVER);
    ctx->sent_count = 3;
    return 0;
  }
  ++ctx->reply_count;
  return 0;
}
const ha_op_row kTestRow = {&t_create, &t_destroy, &t_timeout, &t_close, &t_handler};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    g_op = &op_;
    set_ha_io(&kFakeIo);
    set_ha_op_row_for_tests(kTestOpcode, &kTestRow);
    rsrcs_flush();
    ASSERT_EQ(init_rsrc(), 0);
    memset(global_app, 0, sizeof global_app);
    glgn_info = glogin_info{};
    conf = client_config{};
    conf.c_gen.min_success_srv = 1;
    // Critical-error files go to a directory of the test's own, not to the working directory.
    snprintf(conf.c_gen.logfiles_location, sizeof conf.c_gen.logfiles_location, "%s", log_dir_.path().c_str());
    logs_.clear();
  }
  void TearDown() override {
    cleanup_ha_ops_list();
    {
      PthreadLock g(&clust_srv_lock);
      for (server_data_t* s : servers_) list_del(&s->list);
    }
    {
      PthreadLock g(&preferred_srv_lock);
      preferred_srv = nullptr;
    }
    for (server_data_t* s : servers_) {
      pthread_mutex_destroy(&s->synclock);
      pthread_mutex_destroy(&s->pending_cmd_lock);
      delete s;
    }
    clear_login_pending_list();
    df_client_connid = 0;
    set_ha_op_row_for_tests(0, nullptr);
    set_ha_io(nullptr);
    rsrcs_flush();
    g_fake = nullptr;
    g_op = nullptr;
  }
  // A server record in the cluster list, its management connection 100 + node id.
  server_data_t* add_server(uint32_t nodeid, srv_conn_state st) {
    auto* s = new server_data_t{};
    pthread_mutex_init(&s->synclock, nullptr);
    pthread_mutex_init(&s->pending_cmd_lock, nullptr);
    vorlin_list_init(&s->workerconns);
    s->nodeid = nodeid;
    s->conn_state = st;
    s->mgmt_connid = 100 + nodeid;
    s->msession_handle = 0x4000 | nodeid;
    s->login_nonce = 0x01020304;
    memset(s->pek, 0x11 + static_cast<int>(nodeid), sizeof s->pek);
    {
      PthreadLock g(&clust_srv_lock);
      list_add_tail(&s->list, &clust_list);
    }
    std::lock_guard l(fake_.m);
    fake_.conns[s->mgmt_connid] = s;
    servers_.push_back(s);
    return s;
  }
  // A request of the test operation from application connection `app` (counted against `counts`
  // when given).
  uint64_t start_op(connid app, uint32_t req_id, std::shared_ptr<app_counts> counts = nullptr) {
    {
      std::lock_guard l(fake_.m);
      fake_.open_apps.insert(app);
    }
    qyv_msg_fixed h{};
    h.msg_type = 'V';
    h.opcode = kTestOpcode;
    h.inconnid = app;
    h.req_id = req_id;
    h.sess_handle = 0x1234;
    op_common_data cd{};
    cd.header = h;
    cd.app_id = kNoApp;
    cd.counts = std::move(counts);
    EXPECT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), 0);
    return h.op_ctx;
  }
  void at(long sec) {
    std::lock_guard l(fake_.m);
    fake_.now = {sec, 0};
  }
  std::vector<Bytes> answers(connid app) {
    std::lock_guard l(fake_.m);
    return fake_.apps[app];
  }
  FakeCluster fake_;
  TestOp op_;
  std::vector<server_data_t*> servers_;
  std::vector<std::string> logs_;
  qyvtest::TempDir log_dir_;
};

// An operation answers 300 s after its own time-out (120 s), not earlier and not later, unless
// "cluster_op_timeout_ms" sets a bound of its own; an extension gives it more.
TEST_F(Engine, AnOperationTimesOutAfterItsTimeOutAndAnExtensionGivesItMore) {
  struct Case {
    int configured_ms;
    long expires_after;  // seconds after the start
  };
  for (const Case k : {Case{0, 420}, Case{120000, 120}, Case{5000, 5}}) {
    SCOPED_TRACE(k.configured_ms);
    conf.c_gen.cluster_op_timeout_ms = k.configured_ms;
    op_.timeouts = 0;
    op_.timeout_results = {30};
    at(1000);
    const uint64_t id = start_op(7, 70);
    ASSERT_NE(id, 0u);
    at(1000 + k.expires_after - 1);
    handle_ha_ops_timeout();
    EXPECT_EQ(op_.timeouts, 0);
    at(1000 + k.expires_after);
    handle_ha_ops_timeout();
    EXPECT_EQ(op_.timeouts, 1);
    EXPECT_EQ(ha_ops_count(), 1u);  // 30 s more
    at(1000 + k.expires_after + 29);
    handle_ha_ops_timeout();
    EXPECT_EQ(op_.timeouts, 1);
    at(1000 + k.expires_after + 30);
    handle_ha_ops_timeout();
    EXPECT_EQ(op_.timeouts, 2);
    EXPECT_EQ(ha_ops_count(), 0u);
    // Its answer: every node still outstanding timed out.
    const std::vector<Bytes> a = answers(7);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(header_of(a[0]).status, static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT));
    EXPECT_EQ(header_of(a[0]).req_id, 70u);
    // A reply naming it now is refused.
    qyv_msg_fixed r{};
    r.op_ctx = id;
    r.msg_type = 'V';
    r.opcode = kTestOpcode;
    op_common_data cd{};
    cd.header = r;
    EXPECT_EQ(ovlt_op_context_sm_handler(&r, &cd, OP_GSTATE_REPLY), -1);
    std::lock_guard l(fake_.m);
    fake_.apps.clear();
  }
  conf.c_gen.cluster_op_timeout_ms = 0;
}

TEST_F(Engine, OneTickHandlesEveryExpiredContextButADelayedOne) {
  at(1000);
  const uint64_t a = start_op(1, 1);
  start_op(2, 2);
  start_op(3, 3);
  {
    ovlt_op_context* ctx = is_op_ctx_valid(a);
    ASSERT_NE(ctx, nullptr);
    {
      PthreadLock g(&ctx->lock);
      ctx->delay_timeout = true;
    }
    dec_op_ctx_ref_count(ctx);
  }
  at(2000);
  // The first context is held back while its clean-up runs; the others expire in the same pass.
  handle_ha_ops_timeout();
  EXPECT_EQ(op_.timeouts, 2);
  EXPECT_EQ(ha_ops_count(), 1u);
  handle_ha_ops_timeout();
  EXPECT_EQ(op_.timeouts, 2);
  {
    ovlt_op_context* ctx = is_op_ctx_valid(a);
    ASSERT_NE(ctx, nullptr);
    {
      PthreadLock g(&ctx->lock);
      ctx->delay_timeout = false;
    }
    dec_op_ctx_ref_count(ctx);
  }
  handle_ha_ops_timeout();
  EXPECT_EQ(op_.timeouts, 3);
  EXPECT_EQ(ha_ops_count(), 0u);
}

TEST_F(Engine, AFloodOfContextsIsDrainedAndToldOfALostServerInOnePass) {
  server_data_t* s = add_server(1, LOGIN_TRUE);
  constexpr int kFlood = 2000;
  at(1000);
  for (int i = 0; i < kFlood; ++i) ASSERT_NE(start_op(static_cast<connid>(100 + i), 1), 0u);
  cleanup_ha_ops_to_server(s);
  EXPECT_EQ(op_.closes, kFlood);
  at(2000);
  handle_ha_ops_timeout();
  EXPECT_EQ(op_.timeouts, kFlood);
  EXPECT_EQ(ha_ops_count(), 0u);
}

TEST_F(Engine, ContextsCountAgainstTheirConnectionUntilDestroyed) {
  at(1000);
  // Two connections of one process.
  auto process = std::make_shared<process_counts>();
  auto seven = std::make_shared<app_counts>(), eight = std::make_shared<app_counts>();
  seven->process = eight->process = process;
  for (uint32_t i = 0; i < 3; ++i) start_op(7, i, seven);
  start_op(8, 1, eight);
  EXPECT_EQ(seven->outstanding.load(), 3u);
  EXPECT_EQ(eight->outstanding.load(), 1u);
  EXPECT_EQ(process->outstanding.load(), 4u);
  // Answered (timed out) and destroyed: the count goes with them.
  at(2000);
  handle_ha_ops_timeout();
  EXPECT_EQ(seven->outstanding.load(), 0u);
  EXPECT_EQ(eight->outstanding.load(), 0u);
  EXPECT_EQ(process->outstanding.load(), 0u);
  // The daemon's own operations count against no connection.
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = kTestOpcode;
  h.inconnid = kInternalConn;
  op_common_data cd{};
  cd.header = h;
  cd.app_id = kNoApp;
  EXPECT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), 0);
  EXPECT_EQ(ha_ops_count(), 1u);
  EXPECT_EQ(process->outstanding.load(), 0u);
}

TEST_F(Engine, ALostServerIsToldOncePerContext) {
  server_data_t* s = add_server(1, LOGIN_TRUE);
  start_op(1, 1);
  start_op(2, 2);
  cleanup_ha_ops_to_server(s);
  EXPECT_EQ(op_.closes, 2);
  cleanup_ha_ops_to_server(s);
  EXPECT_EQ(op_.closes, 2);
}

TEST_F(Engine, RequestsWithoutARowAreAnsweredAndTheStandardAnswerCarriesTheStatus) {
  {
    std::lock_guard l(fake_.m);
    fake_.open_apps.insert(9);
  }
  // Object sharing (opcode 18) has no row yet: refused at once, never left unanswered.
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = 18;
  h.inconnid = 9;
  h.req_id = 91;
  op_common_data cd{};
  cd.header = h;
  EXPECT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), -1);
  ASSERT_EQ(answers(9).size(), 1u);
  EXPECT_EQ(header_of(answers(9)[0]).status, 0x40000048u);
  // Not a cluster operation at all: left to the caller.
  h.opcode = 148;
  EXPECT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), -2);

  const uint64_t id = start_op(9, 92);
  ovlt_op_context* ctx = is_op_ctx_valid(id);
  ASSERT_NE(ctx, nullptr);
  {
    PthreadLock g(&ctx->lock);
    create_std_response_for_ha_ctx(ctx, RET_MIN_SRV_FAIL);
    EXPECT_EQ(send_status_to_app(ctx), 0);
  }
  dec_op_ctx_ref_count(ctx);
  const Bytes r = answers(9).back();
  ASSERT_EQ(r.size(), 56u + 16);
  const qyv_msg_fixed rh = header_of(r);
  EXPECT_EQ(rh.status, 0x3000008Au);
  EXPECT_EQ(rh.out_len, 16u);
  EXPECT_EQ(rh.req_id, 92u);
  EXPECT_EQ(rh.sess_handle, 0x1234u);  // the application's own header
  EXPECT_EQ(rh.op_ctx, 0u);
  EXPECT_EQ(orv::get_be32(r.data() + 56), 0x3000008Au);
  EXPECT_EQ(Bytes(r.begin() + 60, r.end()), Bytes(12, 0));
}

TEST_F(Engine, ContextIdsAreCountersNeverAddresses) {
  const uint64_t a = start_op(1, 1), b = start_op(1, 2);
  EXPECT_EQ(b, a + 1);
  ovlt_op_context* ctx = is_op_ctx_valid(a);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(reinterpret_cast<uint64_t>(ctx), a);
  dec_op_ctx_ref_count(ctx);
  EXPECT_EQ(is_op_ctx_valid(b + 1000), nullptr);
}

TEST_F(Engine, TheErrorRingKeeps16ResultSets) {
  qyvtest::LogCapture log;
  app_err_ctx* ec = app_err_ctx_of(5);
  ASSERT_NE(ec, nullptr);
  op_error_state set[kHaNodes];
  for (uint32_t req = 1; req <= 17; ++req) {
    for (uint32_t n = 0; n < kHaNodes; ++n) set[n] = {n < 3 ? n : kNodeUnused, req};
    EXPECT_EQ(update_app_error_state(ec, 5, set, req), 0u);
    EXPECT_EQ(log.contains("App conn err ctx wrap around case"), req == 17) << req;
  }
  op_error_state out[kHaNodes];
  EXPECT_EQ(get_app_error_state(ec, out, 1), static_cast<uint32_t>(BRENNMOORVALEX_INVALID_REQID));
  for (uint32_t req = 2; req <= 17; ++req) {
    ASSERT_EQ(get_app_error_state(ec, out, req), 0u) << req;
    EXPECT_EQ(out[2].rc, req);
  }
  clear_cluster_error(ec, 9);
  EXPECT_EQ(get_app_error_state(ec, out, 9), static_cast<uint32_t>(BRENNMOORVALEX_INVALID_REQID));
  EXPECT_EQ(get_app_error_state(nullptr, out, 2), static_cast<uint32_t>(RET_OPERATION_FAILED));
  EXPECT_EQ(update_app_error_state(nullptr, 5, set, 2), static_cast<uint32_t>(RET_ERROR));
  // The wire form: little-endian {node, rc} pairs.
  uint8_t wire[256];
  encode_op_errors(out, wire);
  EXPECT_EQ(orv::get_le32(wire + 16), 2u);
  EXPECT_EQ(orv::get_le32(wire + 20), 17u);
}

// The answering thread writes an application's results while its reading thread reads and clears
// them (one lock per error context): every read gives one whole result set, the one written for
// the request it names. Result set i is written for request 1 + i % 20, with i for every node.
TEST_F(Engine, ErrorContextIsSharedSafelyBetweenThreads) {
  // Without the info lines of every write, writes and reads overlap as closely as they can.
  const uint16_t saved_level = log_level;
  log_level = QYV_LOG_ERR;
  app_err_ctx* ec = app_err_ctx_of(6);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> reads{0};
  std::thread writer([&] {
    op_error_state set[kHaNodes] = {};
    // At least 3000 sets, and on until the reader has read 1000 of them meanwhile (bounded).
    for (uint32_t i = 1; i < 100000 && (i < 3000 || reads.load() < 1000); ++i) {
      for (op_error_state& e : set) e = {1, i};
      update_app_error_state(ec, 6, set, 1 + i % 20);
    }
    stop = true;
  });
  op_error_state out[kHaNodes];
  uint32_t torn = 0;
  while (!stop) {
    for (uint32_t req = 1; req <= 20; ++req) {
      if (get_app_error_state(ec, out, req) == 0) {
        reads.fetch_add(1);
        bool whole = out[0].rc % 20 + 1 == req;
        for (const op_error_state& e : out) whole = whole && e.node == 1 && e.rc == out[0].rc;
        torn += whole ? 0 : 1;
      }
      clear_cluster_error(ec, req + 5);
    }
  }
  writer.join();
  log_level = saved_level;
  EXPECT_GE(reads.load(), 1u);
  EXPECT_EQ(torn, 0u) << "of " << reads.load() << " reads";
}

TEST_F(Engine, APendingLoginIsAnswered0x40000040After60Seconds) {
  {
    std::lock_guard l(fake_.m);
    fake_.open_apps.insert(40);
  }
  at(5000);
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = 13;
  h.req_id = 41;
  {
    PthreadLock g(&login_pending_lock);
    ASSERT_EQ(add_app_to_pending_login_list_no_lock(40, h, kNoApp, nullptr), 1);
  }
  set_user_details("user", "password1", 9, "CU", 0);
  {
    PthreadLock g(&lgn_lock);
    glgn_info.login_retry = true;
  }
  at(5059);
  send_pending_timedout_login_resps();
  EXPECT_TRUE(answers(40).empty());
  EXPECT_EQ(login_pending_count(), 1u);
  at(5060);
  send_pending_timedout_login_resps();
  ASSERT_EQ(answers(40).size(), 1u);
  EXPECT_EQ(header_of(answers(40)[0]).status, 0x40000040u);
  EXPECT_EQ(header_of(answers(40)[0]).req_id, 41u);
  EXPECT_EQ(login_pending_count(), 0u);
  // The last one gone: the cached identity goes too.
  PthreadLock g(&lgn_lock);
  EXPECT_FALSE(glgn_info.login_retry);
  EXPECT_EQ(glgn_info.user_name[0], '\0');
  EXPECT_EQ(glgn_info.password[0], '\0');
}

// A cluster login ends: every waiting login is answered once. The application that started it is
// counted but gets only the operation's own answer; a connection that closed meanwhile is removed
// without an answer and is not counted.
TEST_F(Engine, PendingLoginsAreAnsweredOnceAndClosedConnectionsDropped) {
  ovlt_op_context* ctx = is_op_ctx_valid(start_op(40, 7));
  ASSERT_NE(ctx, nullptr);
  {
    std::lock_guard l(fake_.m);
    fake_.open_apps.insert(41);  // 42 has closed
  }
  int valid = 0;
  {
    PthreadLock g(&login_pending_lock);
    for (connid c : {connid{40}, connid{41}, connid{42}}) {
      qyv_msg_fixed h{};
      h.msg_type = 'V';
      h.opcode = 13;
      h.req_id = static_cast<uint32_t>(50 + c);
      ASSERT_EQ(add_app_to_pending_login_list_no_lock(c, h, kNoApp, nullptr), 1);
    }
    send_resps_to_pending_login_reqs(ctx, true, &valid);
  }
  dec_op_ctx_ref_count(ctx);
  EXPECT_EQ(valid, 2);
  EXPECT_EQ(login_pending_count(), 0u);
  EXPECT_TRUE(answers(40).empty());
  ASSERT_EQ(answers(41).size(), 1u);
  EXPECT_EQ(header_of(answers(41)[0]).req_id, 91u);
  EXPECT_TRUE(answers(42).empty());
}

// The end of a cluster login: a logout that became due meanwhile is kept due, so that the periodic
// check starts it; otherwise the login is complete. An internal logout that arrives while the login
// runs is refused and becomes such a due logout.
TEST_F(Engine, AnEndingLoginKeepsALogoutThatBecameDue) {
  const struct {
    clinet_login_state state;
    bool waiting;
    clinet_login_state after;
  } cases[] = {
      {CLIENT_IN_LOGIN, false, CLIENT_LOGIN_LOGOUT_OP_COMPLETE},
      {CLIENT_IN_LOGIN, true, CLIENT_IN_LOGOUT_RETRY},
      {CLIENT_IN_LOGOUT_RETRY, false, CLIENT_IN_LOGOUT_RETRY},
  };
  for (const auto& k : cases) {
    {
      PthreadLock g(&lgn_lock);
      glgn_info.state = k.state;
      glgn_info.logout_waiting = k.waiting;
    }
    set_login_state();
    PthreadLock g(&lgn_lock);
    EXPECT_EQ(glgn_info.state, k.after) << k.state << k.waiting;
    EXPECT_EQ(glgn_info.logout_waiting, k.after == CLIENT_IN_LOGOUT_RETRY) << k.state << k.waiting;
  }
  {
    PthreadLock g(&lgn_lock);
    glgn_info.state = CLIENT_IN_LOGIN;
    glgn_info.logout_waiting = false;
  }
  logout_from_all_servers();
  {
    PthreadLock g(&lgn_lock);
    EXPECT_EQ(glgn_info.state, CLIENT_IN_LOGIN);
    EXPECT_TRUE(glgn_info.logout_waiting);
  }
  set_login_state();
  PthreadLock g(&lgn_lock);
  EXPECT_EQ(glgn_info.state, CLIENT_IN_LOGOUT_RETRY);
}

TEST_F(Engine, APasswordTooLongForTheRecordIsRefusedAndNeverLogged) {
  qyvtest::LogCapture log;
  set_user_details("user", "first-password", 14, "CU", 0);
  const std::string long_pw(40, 'z');
  set_user_details("user", long_pw.c_str(), 40, "CU", 0);
  EXPECT_TRUE(log.contains("Failed to set the password"));
  EXPECT_FALSE(log.contains(long_pw));
  // A login whose password the record cannot hold is refused before anything is cached or sent.
  add_server(0, APP_INIT_DONE);
  {
    std::lock_guard l(fake_.m);
    fake_.open_apps.insert(3);
  }
  Bytes cmd = login_command("user", long_pw);
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = 13;
  h.inconnid = 3;
  op_common_data cd{};
  cd.header = h;
  cd.buf = cmd.data();
  cd.buf_len = static_cast<int32_t>(cmd.size());
  cd.app_id = kNoApp;
  EXPECT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), -1);
  ASSERT_EQ(answers(3).size(), 1u);
  EXPECT_EQ(header_of(answers(3)[0]).status, static_cast<uint32_t>(RET_INVALID_INPUT));
  EXPECT_TRUE(fake_.e2e.empty());
}

// Dual factor: a reply is a signature only when it comes from the smart-card utility, and only
// for a server context that awaits one.
TEST_F(Engine, DualFactorRepliesAreToldApartBySource) {
  conf.c_df.enable = true;
  df_client_connid = 500;
  server_data_t* s0 = add_server(0, APP_INIT_DONE);
  add_server(1, APP_INIT_DONE);
  {
    std::lock_guard l(fake_.m);
    fake_.open_apps.insert(3);
  }
  Bytes cmd = login_command("user", "password1", kDualFactorLoginFlag);
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = 13;
  h.inconnid = 3;
  op_common_data cd{};
  cd.header = h;
  cd.buf = cmd.data();
  cd.buf_len = static_cast<int32_t>(cmd.size());
  cd.app_id = kNoApp;
  ASSERT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), 0);
  const uint64_t id = h.op_ctx;
  // Two signature requests went to the utility, none to a server yet.
  ASSERT_EQ(fake_.plain[500].size(), 2u);
  const Bytes& req0 = fake_.plain[500][0];
  ASSERT_EQ(req0.size(), kDfRequestSize);
  EXPECT_EQ(orv::get_le32(req0.data()), 2u);
  EXPECT_EQ(orv::get_le64(req0.data() + 4), id);
  EXPECT_EQ(req0[12], 0);
  EXPECT_EQ(orv::get_le32(req0.data() + 269), 32u);
  EXPECT_TRUE(fake_.e2e.empty());

  auto utility_reply = [&](uint8_t idx) {
    qyv_msg_fixed r{};
    r.op_ctx = id;
    r.srv.serveridx = idx;
    Bytes sig(256, 0x5A);
    op_common_data c{};
    c.header = r;
    c.buf = sig.data();
    c.buf_len = 256;
    c.from_df_client = true;
    return ovlt_op_context_sm_handler(&r, &c, OP_GSTATE_REPLY);
  };
  // An index never used and one past the contexts are refused; nothing is sent.
  EXPECT_EQ(utility_reply(7), 0);
  EXPECT_EQ(utility_reply(255), 0);
  EXPECT_TRUE(fake_.e2e.empty());
  // A server's reply naming context 0 while it awaits its signature is a server's reply, not
  // a signature: it counts as that server's answer.
  {
    qyv_msg_fixed r{};
    r.op_ctx = id;
    r.msg_type = 'V';
    r.opcode = 13;
    r.status = 0xA3;
    op_common_data c{};
    c.header = r;
    c.server_conn = s0->mgmt_connid;
    EXPECT_EQ(ovlt_op_context_sm_handler(&r, &c, OP_GSTATE_REPLY), 0);
    EXPECT_TRUE(fake_.e2e.empty());
  }
  // The signature of context 0 sends the signed login; a second answer for it is refused.
  EXPECT_EQ(utility_reply(0), 0);
  ASSERT_EQ(fake_.e2e.size(), 1u);
  EXPECT_EQ(fake_.e2e[0].conn, s0->mgmt_connid);
  EXPECT_EQ(fake_.e2e[0].header.op_ctx, id);
  EXPECT_EQ(fake_.e2e[0].header.inconnid, kInternalConn);
  EXPECT_EQ(utility_reply(0), 0);
  EXPECT_EQ(fake_.e2e.size(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key operations against the fake cluster: nodes 0-2 logged in, node n's management connection
// 100 + n and its worker connection 1000 + n.

namespace {

constexpr connid kApp = 7;

Bytes creation_reply(uint32_t code, uint64_t handle, size_t len = 24) {
  Bytes b(len, 0);
  if (len >= 4) orv::put_be32(b.data(), code);
  if (len >= 24) orv::put_be64(b.data() + 16, handle);
  return b;
}

// A key pair's generation reply: the public and the private handle.
Bytes pair_reply(uint64_t pub, uint64_t priv) {
  Bytes b(32, 0);
  orv::put_be64(b.data() + 16, pub);
  orv::put_be64(b.data() + 24, priv);
  return b;
}

Bytes extract_reply(uint32_t code, uint32_t announced, size_t blob) {
  Bytes b(20 + blob, 0xAB);
  orv::put_be32(b.data(), code);
  orv::put_be32(b.data() + 16, announced);
  return b;
}

class KeyOps : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    set_ha_op_row_for_tests(0, nullptr);
    for (uint32_t n = 0; n < 3; ++n) {
      server_data_t* s = add_server(n, LOGIN_TRUE);
      std::lock_guard l(fake_.m);
      fake_.conns[1000 + n] = s;
      fake_.open_apps.insert(kApp);
    }
  }
  // The application's creation request, routed to node `node`: the engine lets it through. An
  // application id gives the request that application's error context.
  uint64_t request(uint16_t opcode, uint32_t node, uint8_t flags = 1, const Bytes& cmd = Bytes(32, 0),
                   uint32_t app_id = kNoApp, uint32_t req_id = 50) {
    qyv_msg_fixed h{};
    h.msg_type = 'V';
    h.opcode = opcode;
    h.inconnid = kApp;
    h.req_id = req_id;
    h.srv.op_flags = flags;
    op_common_data cd{};
    cd.header = h;
    cd.buf = const_cast<uint8_t*>(cmd.data());
    cd.buf_len = static_cast<int32_t>(cmd.size());
    cd.server_conn = 100 + node;
    cd.app_id = app_id;
    cd.err_ctx = app_id != kNoApp ? app_err_ctx_of(app_id) : nullptr;
    last_rc_ = ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST);
    return h.op_ctx;
  }
  // A reply from node `node` to the operation (status in the header, payload as given), or with
  // `gstate` OP_GSTATE_ERROR the server's error.
  int reply(uint64_t id, uint32_t node, const Bytes& payload, uint32_t status = 0, uint16_t opcode = 23,
            int gstate = OP_GSTATE_REPLY) {
    qyv_msg_fixed h{};
    h.msg_type = 'V';
    h.opcode = opcode;
    h.op_ctx = id;
    h.status = status;
    op_common_data cd{};
    cd.header = h;
    cd.buf = payload.empty() ? nullptr : const_cast<uint8_t*>(payload.data());
    cd.buf_len = static_cast<int32_t>(payload.size());
    cd.server_conn = 100 + node;
    cd.app_id = kNoApp;
    return ovlt_op_context_sm_handler(&h, &cd, gstate);
  }
  // Requests the daemon sent itself with this opcode, by node.
  std::vector<uint32_t> sent_to(uint16_t opcode) {
    std::lock_guard l(fake_.m);
    std::vector<uint32_t> out;
    for (const Sent& e : fake_.e2e)
      if (e.header.opcode == opcode) out.push_back(static_cast<uint32_t>(e.conn - 1000));
    return out;
  }
  // Key pushes (message type `type`) a node's management connection took.
  std::vector<Bytes> pushes(uint32_t node, uint8_t type) {
    std::lock_guard l(fake_.m);
    std::vector<Bytes> out;
    for (const Bytes& m : fake_.plain[100 + node])
      if (m.size() >= 56 && header_of(m).msg_type == type) out.emplace_back(m.begin() + 56, m.end());
    return out;
  }
  // Only node 0 stays logged in, with a minimum of `min` nodes per created key.
  void only_node0_below(int min) {
    conf.c_gen.min_success_srv = min;
    for (uint32_t n : {1u, 2u}) {
      PthreadLock g(&servers_[n]->synclock);
      servers_[n]->conn_state = LOGIN_FALSE;
    }
  }
  int last_rc_ = 0;
};

std::set<uint32_t> push_nodes(const Bytes& p) {
  std::set<uint32_t> out;
  for (int i = 0; i < 32; ++i) {
    const uint32_t n = orv::get_le32(p.data() + 16 + 4 * i);
    if (n != kNodeUnused) out.insert(n);
  }
  return out;
}

}  // namespace

TEST_F(KeyOps, CreationReplicatesToEveryOtherServerAndAnswersWithoutTheSessionBit) {
  const uint64_t id = request(23, 0);
  ASSERT_EQ(last_rc_, -2);
  ASSERT_EQ(reply(id, 0, creation_reply(0, 0x8000010)), 0);
  EXPECT_EQ(sent_to(240), std::vector<uint32_t>{0});
  ASSERT_EQ(reply(id, 0, extract_reply(0, 24, 24), 0, 240), 0);
  EXPECT_EQ(sent_to(241), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(answers(kApp).empty());
  ASSERT_EQ(reply(id, 1, creation_reply(0, 0x8000010), 0, 241), 0);
  ASSERT_EQ(reply(id, 2, creation_reply(0, 0x8000010), 0, 241), 0);
  ASSERT_EQ(answers(kApp).size(), 1u);
  const Bytes a = answers(kApp)[0];
  EXPECT_EQ(header_of(a).status, 0u);
  EXPECT_EQ(orv::get_be64(a.data() + 56 + 16), 0x8000010u);
  for (uint32_t n = 0; n < 3; ++n) {
    const auto p = pushes(n, 4);
    ASSERT_EQ(p.size(), 1u) << n;
    EXPECT_EQ(push_nodes(p[0]), (std::set<uint32_t>{0, 1, 2}));
  }
  // A late reply changes nothing.
  EXPECT_EQ(reply(id, 2, creation_reply(0, 0x8000010), 0, 241), 0);
  EXPECT_EQ(answers(kApp).size(), 1u);
}

TEST_F(KeyOps, CreationReplyFailures) {
  struct Row {
    const char* what;
    Bytes payload;
    uint32_t header_status;
    uint32_t want_status;
    uint32_t want_rc;
    bool notice;
  };
  const Row rows[] = {
      {"no payload", {}, 0, 0x30000080u, 0x30000080u, true},
      {"no payload, own status", {}, 0xA8, 0x30000080u, 0xA8, true},
      {"refused", creation_reply(0x81, 0), 0, 0x30000080u, 0x81, false},
      {"too short for a handle", creation_reply(0, 0, 20), 0, 0x30000080u, 0, true},
      {"handle 0", creation_reply(0, 0), 0, 0x30000080u, 0, true},
  };
  for (const Row& r : rows) {
    {
      std::lock_guard l(fake_.m);
      fake_.apps.clear();
      fake_.plain.clear();
    }
    const uint64_t id = request(23, 1);
    // A failed step ends the operation: the engine answers (and reports the failure).
    (void)reply(id, 1, r.payload, r.header_status);
    ASSERT_EQ(answers(kApp).size(), 1u) << r.what;
    EXPECT_EQ(header_of(answers(kApp)[0]).status, r.want_status) << r.what;
    EXPECT_EQ(pushes(1, 19).size(), r.notice ? 1u : 0u) << r.what;
    EXPECT_TRUE(sent_to(240).empty()) << r.what;
  }
}

TEST_F(KeyOps, ExtractionThatFailsLeavesTheKeyOnItsFirstServer) {
  struct Row {
    const char* what;
    Bytes payload;
  };
  const Row rows[] = {{"refused", extract_reply(0xC6, 0, 0)},
                      {"longer than the buffer", extract_reply(0, 5121, 5121)},
                      {"announces more than it holds", extract_reply(0, 64, 16)},
                      {"too short for its length", Bytes(18, 0)},
                      {"empty", {}}};
  for (const Row& r : rows) {
    {
      std::lock_guard l(fake_.m);
      fake_.apps.clear();
      fake_.plain.clear();
      fake_.e2e.clear();
    }
    const uint64_t id = request(23, 0);
    ASSERT_EQ(reply(id, 0, creation_reply(0, 0x10)), 0);
    (void)reply(id, 0, r.payload, 0, 240);
    ASSERT_EQ(answers(kApp).size(), 1u) << r.what;
    EXPECT_EQ(header_of(answers(kApp)[0]).status, 0u) << r.what;
    EXPECT_TRUE(sent_to(241).empty()) << r.what;
    const auto p = pushes(0, 4);
    ASSERT_EQ(p.size(), 1u) << r.what;
    EXPECT_EQ(push_nodes(p[0]), std::set<uint32_t>{0}) << r.what;
  }
}

TEST_F(KeyOps, ClosedServersCountAsTheTablesSay) {
  // The creating server closes while its extraction is outstanding: it holds the key.
  uint64_t id = request(23, 0);
  ASSERT_EQ(reply(id, 0, creation_reply(0, 0x10)), 0);
  cleanup_ha_ops_to_server(servers_[0]);
  ASSERT_EQ(answers(kApp).size(), 1u);
  EXPECT_EQ(header_of(answers(kApp)[0]).status, 0u);
  // One of two inserts answered, then the other server closes: done, status 0.
  id = request(23, 0);
  ASSERT_EQ(reply(id, 0, creation_reply(0, 0x20)), 0);
  ASSERT_EQ(reply(id, 0, extract_reply(0, 8, 8), 0, 240), 0);
  ASSERT_EQ(reply(id, 1, creation_reply(0, 0x20), 0, 241), 0);
  EXPECT_EQ(answers(kApp).size(), 1u);
  cleanup_ha_ops_to_server(servers_[2]);
  ASSERT_EQ(answers(kApp).size(), 2u);
  EXPECT_EQ(header_of(answers(kApp)[1]).status, 0u);
  const auto p = pushes(1, 4);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(push_nodes(p.back()), (std::set<uint32_t>{0, 1}));
}

TEST_F(KeyOps, MaskedObjectWithAnObjectTypeIsRefusedUntouched) {
  Bytes cmd(32, 0);
  cmd[31] = 1;
  request(241, 0, 1, cmd);
  ASSERT_EQ(answers(kApp).size(), 1u);
  EXPECT_EQ(header_of(answers(kApp)[0]).status, 0x81u);
  request(130, 0, 1, Bytes(20, 0));
  ASSERT_EQ(answers(kApp).size(), 2u);
  EXPECT_EQ(header_of(answers(kApp)[1]).status, 0x81u);
}

TEST_F(KeyOps, KeyPairWithASessionPublicKeyReplicatesOnlyThePrivateKey) {
  const uint64_t id = request(25, 0);
  ASSERT_EQ(last_rc_, -2);
  Bytes r(32, 0);
  orv::put_be64(r.data() + 16, 0x30 | kSessionKeyBit);
  orv::put_be64(r.data() + 24, 0x31);
  ASSERT_EQ(reply(id, 0, r, 0, 25), 0);
  EXPECT_EQ(sent_to(240), std::vector<uint32_t>{0});
  ASSERT_EQ(reply(id, 0, extract_reply(0, 8, 8), 0, 240), 0);
  EXPECT_EQ(sent_to(241), (std::vector<uint32_t>{1, 2}));
  // Node 1 accepts, node 2 refuses.
  ASSERT_EQ(reply(id, 1, creation_reply(0, 0x31), 0, 241), 0);
  ASSERT_EQ(reply(id, 2, creation_reply(0x81, 0), 0, 241), 0);
  ASSERT_EQ(answers(kApp).size(), 1u);
  const Bytes a = answers(kApp)[0];
  EXPECT_EQ(header_of(a).status, 0u);
  EXPECT_EQ(orv::get_be64(a.data() + 56 + 16), 0x30u);  // no session bit
  const auto p = pushes(0, 5);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(orv::get_le64(p[0].data()), 0u);  // the session key is not pushed
  EXPECT_EQ(orv::get_le64(p[0].data() + 8), 0x31u);
  // The push names the nodes that hold the private key.
  EXPECT_EQ(push_nodes(p[0]), (std::set<uint32_t>{0, 1}));
}

TEST_F(KeyOps, TombstoneAnswersTheCommonCodeAndPushesWhereItWorked) {
  Bytes cmd(32, 0);
  orv::put_be64(cmd.data() + 24, 0x44);
  uint64_t id = request(45, 0, 0, cmd);
  EXPECT_EQ(sent_to(45), (std::vector<uint32_t>{0, 1, 2}));
  for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(reply(id, n, creation_reply(0xA8, 0, 16), 0, 45), 0);
  ASSERT_EQ(answers(kApp).size(), 1u);
  EXPECT_EQ(header_of(answers(kApp)[0]).status, 0xA8u);
  EXPECT_EQ(answers(kApp)[0].size(), 56u);
  // One server down: the others tombstone, status 0, the push names them.
  {
    PthreadLock g(&servers_[2]->synclock);
    servers_[2]->conn_state = DISCONNECTED;
  }
  id = request(45, 0, 0, cmd);
  for (uint32_t n = 0; n < 2; ++n) ASSERT_EQ(reply(id, n, creation_reply(0, 0, 16), 0, 45), 0);
  ASSERT_EQ(answers(kApp).size(), 2u);
  EXPECT_EQ(header_of(answers(kApp)[1]).status, 0u);
  const auto p = pushes(0, 7);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(push_nodes(p[1]), (std::set<uint32_t>{0, 1}));
  EXPECT_EQ(pushes(2, 7).size(), 1u);  // only the first: a disconnected server hears nothing
}

TEST_F(KeyOps, TooFewServersCleanUpAndAnswerFromTheCleanUp) {
  conf.c_gen.min_success_srv = 3;
  const uint64_t id = request(23, 0);
  ASSERT_EQ(reply(id, 0, creation_reply(0, 0x8000040)), 0);
  ASSERT_EQ(reply(id, 0, extract_reply(0, 8, 8), 0, 240), 0);
  ASSERT_EQ(reply(id, 1, creation_reply(0, 0x8000040), 0, 241), 0);
  ASSERT_EQ(reply(id, 2, creation_reply(0x81, 0), 0, 241), 0);
  // No answer yet: the tombstones of the clean-up went to the two nodes that hold the key.
  EXPECT_TRUE(answers(kApp).empty());
  EXPECT_EQ(sent_to(45), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(pending_ts_count(), 1u);
  uint64_t ts = 0;
  {
    std::lock_guard l(fake_.m);
    for (const Sent& e : fake_.e2e)
      if (e.header.opcode == 45) ts = e.header.op_ctx;
  }
  ASSERT_EQ(reply(ts, 0, creation_reply(0, 0, 16), 0, 45), 0);
  ASSERT_EQ(reply(ts, 1, creation_reply(0x81, 0, 16), 0, 45), 0);
  ASSERT_EQ(answers(kApp).size(), 1u);
  const Bytes a = answers(kApp)[0];
  EXPECT_EQ(header_of(a).status, 0x3000008Bu);
  EXPECT_EQ(header_of(a).req_id, 50u);
  EXPECT_EQ(header_of(a).opcode, 23u);
  EXPECT_EQ(orv::get_be32(a.data() + 56), 0x3000008Bu);
  EXPECT_EQ(pending_ts_count(), 0u);
}

// A clean-up whose tombstone can reach no node has not started: the creation answers
// RET_MIN_SRV_CLEANUP_FAIL itself, pushes the key twice to every connected server, reports the
// created node as unavailable and writes the critical-error file.
TEST_F(KeyOps, CleanUpThatReachesNoNodeFailsTheCreation) {
  only_node0_below(2);
  {
    // Node 0 has no end-to-end channel left on which its tombstone could go.
    std::lock_guard l(fake_.m);
    fake_.conns.erase(1000);
  }
  app_err_ctx* ec = app_err_ctx_of(6);
  // A single key and a key pair (pushed as a pair, one answer for both keys).
  for (const auto& [opcode, push_type] : {std::pair<uint16_t, uint8_t>{23, 4}, {25, 5}}) {
    {
      std::lock_guard l(fake_.m);
      fake_.apps.clear();
      fake_.plain.clear();
    }
    std::filesystem::remove(log_dir_.file("critical_err_info_1_0"));
    clear_cluster_error(ec, 50);
    const uint64_t id = request(opcode, 0, 0, Bytes(32, 0), 6);
    ASSERT_EQ(last_rc_, -2) << opcode;
    const Bytes created = opcode == 25 ? pair_reply(0x8000050, 0x8000051) : creation_reply(0, 0x8000050);
    ASSERT_EQ(reply(id, 0, created, 0, opcode), 0) << opcode;
    EXPECT_TRUE(sent_to(45).empty()) << opcode;
    EXPECT_EQ(pending_ts_count(), 0u) << opcode;
    ASSERT_EQ(answers(kApp).size(), 1u) << opcode;
    const Bytes a = answers(kApp)[0];
    EXPECT_EQ(header_of(a).status, 0x3000008Bu) << opcode;
    EXPECT_EQ(header_of(a).req_id, 50u) << opcode;
    ASSERT_EQ(a.size(), 56u + 16u) << opcode;
    EXPECT_EQ(orv::get_be32(a.data() + 56), 0x3000008Bu) << opcode;
    for (uint32_t n = 0; n < 3; ++n) {
      const auto p = pushes(n, push_type);
      EXPECT_EQ(p.size(), 2u) << opcode << " node " << n;
      for (const Bytes& m : p) EXPECT_EQ(push_nodes(m), std::set<uint32_t>{0}) << opcode << " node " << n;
      EXPECT_TRUE(pushes(n, 7).empty()) << opcode << " node " << n;
    }
    op_error_state err[32];
    ASSERT_EQ(get_app_error_state(ec, err, 50), 0u) << opcode;
    EXPECT_EQ(err[0].node, 0u) << opcode;
    EXPECT_EQ(err[0].rc, static_cast<uint32_t>(RET_CLUSTER_NODE_UNAVAILABLE)) << opcode;
    for (uint32_t n = 1; n < 32; ++n) EXPECT_EQ(err[n].node, kNodeUnused) << opcode << " node " << n;
    const auto file =
        nlohmann::json::parse(qyvtest::read_file(log_dir_.file("critical_err_info_1_0")), nullptr, false);
    ASSERT_TRUE(file.contains("key_cleanup_info")) << opcode << file.dump();
    EXPECT_EQ(file["opcode"], optype_to_str(opcode)) << file.dump();
    EXPECT_EQ(file["opcode_status"], Vqx2ResultAsString(RET_MIN_SRV_CLEANUP_FAIL)) << file.dump();
    ASSERT_EQ(file["key_cleanup_info"].size(), opcode == 25 ? 2u : 1u) << file.dump();
    for (const auto& k : file["key_cleanup_info"]) {
      std::map<std::string, std::string> per_node;
      for (const auto& e : k["opcode_status"]) per_node[e["node"]] = e["status"];
      EXPECT_EQ(per_node,
                (std::map<std::string, std::string>{{"0", Vqx2ResultAsString(RET_CLUSTER_NODE_UNAVAILABLE)}}))
          << file.dump();
    }
  }
}

// A key pair whose first clean-up cannot be sent: that key is off the pending list before the
// second key's clean-up starts, so the second one answers the application when it finishes.
TEST_F(KeyOps, PairWhoseFirstCleanUpCannotBeSentIsAnsweredByTheOther) {
  only_node0_below(2);
  const uint64_t id = request(25, 0, 0);
  {
    std::lock_guard l(fake_.m);
    fake_.fail_sends = 1;
  }
  ASSERT_EQ(reply(id, 0, pair_reply(0x8000060, 0x8000061), 0, 25), 0);
  EXPECT_TRUE(answers(kApp).empty());
  uint64_t ts = 0;
  {
    std::lock_guard l(fake_.m);
    EXPECT_EQ(fake_.pending_at_tombstone, std::vector<size_t>{1});
    for (const Sent& e : fake_.e2e)
      if (e.header.opcode == QD_TOMBSTONE_OBJECT) ts = e.header.op_ctx;
  }
  ASSERT_NE(ts, 0u);
  ASSERT_EQ(reply(ts, 0, creation_reply(0, 0, 16), 0, 45), 0);
  ASSERT_EQ(answers(kApp).size(), 1u);
  EXPECT_EQ(header_of(answers(kApp)[0]).status, 0x3000008Bu);
  EXPECT_EQ(pending_ts_count(), 0u);
}

// The extraction after a creation never answers: the creating server holds the key, so with a
// minimum of three it is cleaned up (tombstoned there) and reported in a critical-error file whose
// creation results name the servers that never received it with the extraction's time-out.
TEST_F(KeyOps, ExtractionTimeOutCountsTheOriginAndAppliesTheMinimum) {
  conf.c_gen.min_success_srv = 3;
  qyvtest::TempDir logs;
  snprintf(conf.c_gen.logfiles_location, sizeof conf.c_gen.logfiles_location, "%s", logs.path().c_str());
  for (const uint16_t opcode : {uint16_t{23}, uint16_t{25}}) {
    {
      std::lock_guard l(fake_.m);
      fake_.apps.clear();
      fake_.plain.clear();
      fake_.e2e.clear();
    }
    const uint32_t req_id = 60 + opcode;
    at(1000);
    const uint64_t id = request(opcode, 0, 1, Bytes(32, 0), 5, req_id);
    ASSERT_EQ(last_rc_, -2);
    ASSERT_EQ(reply(id, 0, opcode == 25 ? pair_reply(0x8000070, 0x8000071) : creation_reply(0, 0x8000070), 0, opcode),
              0);
    ASSERT_EQ(sent_to(240), std::vector<uint32_t>{0}) << opcode;
    // No answer to the extraction: the operation expires.
    at(1000 + static_cast<long>(get_ha_op_timeout(opcode)) + 300);
    handle_ha_ops_timeout();
    EXPECT_TRUE(answers(kApp).empty()) << opcode;
    EXPECT_EQ(sent_to(241), std::vector<uint32_t>{}) << opcode;
    // The clean-up tombstones the key where it is, and answers when that is done.
    std::vector<uint64_t> ts;
    {
      std::lock_guard l(fake_.m);
      for (const Sent& e : fake_.e2e)
        if (e.header.opcode == 45) {
          EXPECT_EQ(e.conn, 1000u) << opcode;
          ts.push_back(e.header.op_ctx);
        }
    }
    ASSERT_EQ(ts.size(), opcode == 25 ? 2u : 1u) << opcode;
    for (uint64_t t : ts) ASSERT_EQ(reply(t, 0, creation_reply(0, 0, 16), 0, 45), 0);
    ASSERT_EQ(answers(kApp).size(), 1u) << opcode;
    EXPECT_EQ(header_of(answers(kApp)[0]).status, 0x3000008Au) << opcode;
    // The file is written after the answer (the clean-up context's critical-error handling).
    const auto file = nlohmann::json::parse(qyvtest::read_file(logs.file("critical_err_info_1_0")), nullptr, false);
    ASSERT_TRUE(file.contains("key_sync_info")) << opcode << file.dump();
    std::map<std::string, std::string> per_node;
    for (const auto& e : file["key_sync_info"][0]["opcode_status"]) per_node[e["node"]] = e["status"];
    EXPECT_EQ(per_node["0"], Vqx2ResultAsString(0)) << opcode;
    EXPECT_EQ(per_node["1"], Vqx2ResultAsString(RET_CLUSTER_OPERATION_TIMEOUT)) << opcode;
    EXPECT_EQ(per_node["2"], Vqx2ResultAsString(RET_CLUSTER_OPERATION_TIMEOUT)) << opcode;
    std::filesystem::remove(logs.file("critical_err_info_1_0"));
    handle_ha_ops_timeout();
  }
}

// A token list is answered with the entries the servers sent and no more: a server that answers
// with counts only (no entry) and claims any size does not size the application's answer.
TEST_F(KeyOps, TokenListAnswerHoldsOnlyTheEntriesServersSent) {
  constexpr uint32_t kHead = 20, kEntry = 84;
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = QD_LIST_TOKENS;
  h.inconnid = kApp;
  h.req_id = 51;
  h.out_len = static_cast<uint16_t>(kHead + 4 * kEntry);
  op_common_data cd{};
  cd.header = h;
  cd.server_conn = 100;
  cd.app_id = kNoApp;
  ASSERT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), 0);
  const uint64_t id = h.op_ctx;
  // Node 0: one entry (no approvers), all there is.
  Bytes one(kHead + kEntry, 0);
  orv::put_be32(one.data() + 12, kEntry);
  orv::put_be32(one.data() + 16, 1);
  std::fill(one.begin() + kHead, one.end(), 0x5A);
  orv::put_be16(one.data() + kHead + kQuorumTokenSize, 0);
  ASSERT_EQ(reply(id, 0, one, 0, QD_LIST_TOKENS), 0);
  // Node 1: counts only, claiming nearly 4 GiB of entries; node 2: none.
  Bytes counts(kHead, 0);
  orv::put_be32(counts.data() + 12, 0xF0000000u);
  orv::put_be32(counts.data() + 16, 3);
  ASSERT_EQ(reply(id, 1, counts, 0, QD_LIST_TOKENS), 0);
  ASSERT_EQ(reply(id, 2, Bytes(kHead, 0), 0, QD_LIST_TOKENS), 0);
  ASSERT_EQ(answers(kApp).size(), 1u);
  const Bytes a = answers(kApp)[0];
  ASSERT_EQ(a.size(), 56 + kHead + kEntry);
  EXPECT_EQ(orv::get_be32(a.data() + 56 + 12), kEntry);
  EXPECT_EQ(orv::get_be32(a.data() + 56 + 16), 1u);
  EXPECT_TRUE(std::equal(a.begin() + 56 + kHead, a.end(), one.begin() + kHead));
}

// A creation's answer reaches the creation gate before its operation can go. The engine answers
// the application from the reply (a refusal here) and the periodic work then destroys the
// context: a creation still open in the gate at that moment counted as never answered, and its
// server was made anew, failing the requests that the application sent it next (under load, one
// of 1000 refused key generations answered 0x30000080, or several 0x40000040 while no server was
// preferred). Both ways a server refuses a creation: in the reply's header and in its answer.
TEST_F(KeyOps, AnsweredCreationIsNotTakenForAnUnansweredOne) {
  struct Row {
    const char* what;
    int gstate;
    uint32_t header_status;
    Bytes payload;
    uint32_t want_status;
  };
  const Row rows[] = {
      {"refused in the header", OP_GSTATE_ERROR, 0xB1, {}, 0xB1},
      {"refused in the answer", OP_GSTATE_REPLY, 0, creation_reply(0xB1, 0), 0x30000080u},
  };
  for (const Row& r : rows) {
    {
      std::lock_guard l(fake_.m);
      fake_.apps.clear();
    }
    const uint64_t id = request(23, 1);
    ASSERT_EQ(last_rc_, -2) << r.what;
    // As the request path does for a creation it lets through to node 1.
    creation_gate::creation_sent(1, id, 5);
    ASSERT_EQ(creation_gate::outstanding_creations(1), 1u) << r.what;
    qyv_msg_fixed h{};
    h.msg_type = 'V';
    h.opcode = 23;
    h.op_ctx = id;
    h.status = r.header_status;
    op_common_data cd{};
    cd.header = h;
    cd.buf = r.payload.empty() ? nullptr : const_cast<uint8_t*>(r.payload.data());
    cd.buf_len = static_cast<int32_t>(r.payload.size());
    cd.server_conn = 1001;
    cd.app_id = kNoApp;
    (void)ovlt_op_context_sm_handler(&h, &cd, r.gstate);
    ASSERT_EQ(answers(kApp).size(), 1u) << r.what;
    EXPECT_EQ(header_of(answers(kApp)[0]).status, r.want_status) << r.what;
    EXPECT_EQ(creation_gate::outstanding_creations(1), 0u) << r.what;
    // The periodic work destroys the answered operation; node 1 stays as it is.
    handle_ha_ops_timeout();
    EXPECT_EQ(ha_ops_count(), 0u) << r.what;
    {
      PthreadLock g(&servers_[1]->synclock);
      EXPECT_EQ(servers_[1]->conn_state, LOGIN_TRUE) << r.what;
    }
    creation_gate::server_closed(1);
  }
}

// ---------------------------------------------------------------------------------------------
// Triple-DES key-usage mitigation

class TripleDes : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    clear_3des_key_usage_mitigation_list();
    set_des3_miti_sender(&daemon_send_3des_key_usage_miti);
  }
  void TearDown() override {
    clear_3des_key_usage_mitigation_list();
    set_des3_miti_sender(nullptr);
    del_all_tokens();
    Engine::TearDown();
  }
  // The mitigation requests a node's management connection was sent.
  std::vector<Bytes> requests(uint32_t node) {
    std::lock_guard l(fake_.m);
    return fake_.plain[100 + node];
  }
  static Bytes done_message(const Bytes& request, int64_t nsec_delta = 0) {
    Bytes b(request.begin() + 56, request.end());
    orv::put_le64(b.data() + 16, orv::get_le64(b.data() + 16) + static_cast<uint64_t>(nsec_delta));
    return b;
  }
};

TEST_F(TripleDes, RefusalStartsOneMitigationPerKeyAndServer) {
  server_data_t* s3 = add_server(3, LOGIN_TRUE);
  server_data_t* s7 = add_server(7, LOGIN_TRUE);
  server_data_t* s1 = add_server(1, APP_INIT_DONE);
  fake_.now = {5000, 250000};
  initiate_3des_key_usage_mitigation(0x1234, 0, s3);
  initiate_3des_key_usage_mitigation(0x1234, 0, s3);  // already under way there
  initiate_3des_key_usage_mitigation(0x1234, 0, s7);
  initiate_3des_key_usage_mitigation(0x1234, 0, s1);  // not logged in: nothing sent
  EXPECT_EQ(des3_miti_entries(), 2u);
  EXPECT_EQ(get_3des_key_usage_servers_to_exclude(0x1234), 0x88u);
  EXPECT_TRUE(is_3des_key_usage_miti_inprogress(0x1234, 3));
  EXPECT_FALSE(is_3des_key_usage_miti_inprogress(0x1234, 1));
  EXPECT_TRUE(requests(1).empty());
  // The request: type 20, the key in pending_req, the key and the start time little-endian.
  const auto r = requests(3);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 56u + 24);
  const qyv_msg_fixed h = header_of(r[0]);
  EXPECT_EQ(h.msg_type, 20);
  EXPECT_EQ(h.in_len, 24);
  EXPECT_EQ(h.pending_req.data, 0x1234u);
  EXPECT_EQ(h.inconnid, ~uint64_t{0});
  EXPECT_EQ(orv::get_le64(r[0].data() + 56), 0x1234u);
  EXPECT_EQ(orv::get_le64(r[0].data() + 64), 5000u);
  EXPECT_EQ(orv::get_le64(r[0].data() + 72), 250000000u);
  // Closing a server's connection drops its entries.
  del_server_3des_key_usage_mitigation_list(7);
  EXPECT_EQ(get_3des_key_usage_servers_to_exclude(0x1234), 0x08u);
}

TEST_F(TripleDes, CompletionMessageMustEchoTheRequestExactly) {
  server_data_t* s0 = add_server(0, LOGIN_TRUE);
  // An approval of the key on node 0 goes with a completed mitigation there.
  ha_approve_token_data d{};
  for (int i = 0; i < 32; ++i) d.server[i] = d.server_zone_id[i] = -1;
  d.server[0] = 0;
  d.server_zone_id[0] = 1;
  d.num_servers = 1;
  d.key_handle = 0x55;
  d.type = kTokenTypeUse;
  ASSERT_EQ(new_approved_token(0, &d), 0);
  initiate_3des_key_usage_mitigation(0x55, 0, s0);
  const Bytes req = requests(0).at(0);
  qyv_msg_fixed h{};
  for (int len : {23, 25}) {
    Bytes b = done_message(req);
    b.resize(static_cast<size_t>(len));
    handle_3des_key_usage_mitigation_msg(b.data(), s0, len, &h);
  }
  const Bytes off = done_message(req, 1);
  handle_3des_key_usage_mitigation_msg(off.data(), s0, 24, &h);
  EXPECT_EQ(des3_miti_entries(), 1u);  // one nanosecond off: not this entry
  const Bytes exact = done_message(req);
  handle_3des_key_usage_mitigation_msg(exact.data(), s0, 24, &h);
  EXPECT_EQ(des3_miti_entries(), 0u);
  EXPECT_EQ(is_mxn_key_approved(0x55, kTokenTypeUse, nullptr), 0);
}

TEST_F(TripleDes, EntriesExpireAfterMoreThan240Seconds) {
  server_data_t* s0 = add_server(0, LOGIN_TRUE);
  fake_.now = {10000, 0};
  initiate_3des_key_usage_mitigation(0x66, 0, s0);
  daemon_check_3des_key_usage_mitigation_status();  // the first check always runs
  fake_.now = {10240, 0};
  daemon_check_3des_key_usage_mitigation_status();
  EXPECT_EQ(des3_miti_entries(), 1u);  // 240 s old: stays
  fake_.now = {10241, 500};
  daemon_check_3des_key_usage_mitigation_status();  // within 3 s of the last check: skipped
  EXPECT_EQ(des3_miti_entries(), 1u);
  fake_.now = {10243, 0};
  daemon_check_3des_key_usage_mitigation_status();
  EXPECT_EQ(des3_miti_entries(), 0u);
}

// A session key: the insert waits for no operation or delete of the key still pending on its
// server, and is counted as outstanding there until its answer, its expiry or the server's loss.
TEST_F(TripleDes, SessionKeyInsertNeedsNothingPendingAndIsCountedOnItsServer) {
  server_data_t* s2 = add_server(2, LOGIN_TRUE);
  {
    std::lock_guard l(fake_.m);
    fake_.conns[1002] = s2;  // the worker's data-path connection
  }
  uint16_t app = 0, sess = 0;
  ASSERT_EQ(create_app(&app), 0);
  ASSERT_EQ(app_init(app), 0);
  ASSERT_EQ(create_session(&sess), 0);
  ASSERT_EQ(open_session(app, sess), 0);
  ASSERT_EQ(session_mark_privilege_app_sessions(app), 0);
  const uint32_t session = static_cast<uint32_t>(app) << 14 | sess;
  const uint64_t key = 0x40 | 0x20000;
  ASSERT_EQ(new_sesskey(session, key, 2), 0);
  const auto sent = [&](uint16_t opcode) {
    std::lock_guard l(fake_.m);
    int n = 0;
    for (const Sent& e : fake_.e2e) n += e.header.opcode == opcode;
    return n;
  };
  const auto outstanding = [&] {
    PthreadLock g(&s2->pending_cmd_lock);
    return s2->pending_crypto_req + s2->pending_sess_gen_req;
  };
  const auto daemon_answer = [&](uint16_t opcode) {
    qyv_msg_fixed h{};
    h.inconnid = ~uint64_t{0};
    h.msg_type = 86;
    h.opcode = opcode;
    h.pending_req.data = key;
    h.app_sess_handle = session;
    return h;
  };
  // The extract's answer: response header, object length 40 (8 + 16 n, as masked objects are),
  // the masked object.
  Bytes extracted(20 + 40, 0x5A);
  orv::put_be32(extracted.data(), 0);
  orv::put_be32(extracted.data() + 16, 40);
  const auto extract_answered = [&] {
    const qyv_msg_fixed h = daemon_answer(240);
    return handle_3des_key_extract_response(&h, s2, extracted.data(), static_cast<int>(extracted.size()));
  };
  const auto start = [&] {
    initiate_3des_key_usage_mitigation(key, session, s2);
    ASSERT_EQ(des3_miti_entries(), 1u);
  };

  // An encryption (type 87) and then an application's delete (86/17) of the key still pending on
  // the server: no insert, the mitigation ends.
  for (const auto& [type, opcode] : {std::pair<uint8_t, uint16_t>{87, 0x040E}, {86, 17}}) {
    start();
    qyv_msg_fixed op{};
    op.msg_type = type;
    op.opcode = opcode;
    op.inconnid = 55;
    ASSERT_TRUE(enqPendingReq(s2, 1002, &op, type == 86 ? key : (key & ~uint64_t{0x20000}))) << int(type);
    EXPECT_EQ(extract_answered(), 1);
    EXPECT_EQ(sent(241), 0);
    EXPECT_EQ(des3_miti_entries(), 0u);
    ASSERT_TRUE(deqPendingReq(s2, op.pending_req.data, nullptr));
  }
  EXPECT_EQ(sent(240), 2);
  // A pending request on another key does not hold the insert back; the insert is counted on the
  // server until its answer.
  start();
  qyv_msg_fixed other{};
  other.msg_type = 87;
  other.opcode = 0x040E;
  other.inconnid = 55;
  ASSERT_TRUE(enqPendingReq(s2, 1002, &other, 0x41 | 0x20000));
  const uint32_t base = outstanding();
  EXPECT_EQ(extract_answered(), 0);
  EXPECT_EQ(sent(241), 1);
  EXPECT_EQ(outstanding(), base + 1);
  const qyv_msg_fixed ins = daemon_answer(241);
  Bytes ok(24, 0);
  EXPECT_EQ(handle_3des_key_insert_response(&ins, s2, ok.data(), static_cast<int>(ok.size())), 0);
  EXPECT_EQ(outstanding(), base);
  EXPECT_EQ(des3_miti_entries(), 0u);
  // A repeated answer takes nothing back twice.
  EXPECT_EQ(handle_3des_key_insert_response(&ins, s2, ok.data(), static_cast<int>(ok.size())), 0);
  EXPECT_EQ(outstanding(), base);
  ASSERT_TRUE(deqPendingReq(s2, other.pending_req.data, nullptr));
  // An insert whose answer never comes: the count goes with the expired entry ...
  fake_.now = {20000, 0};
  start();
  EXPECT_EQ(extract_answered(), 0);
  EXPECT_EQ(outstanding(), 1u);
  daemon_check_3des_key_usage_mitigation_status();
  fake_.now = {20241, 1};
  daemon_check_3des_key_usage_mitigation_status();
  EXPECT_EQ(des3_miti_entries(), 0u);
  EXPECT_EQ(outstanding(), 0u);
  // ... or with the server's connection.
  start();
  EXPECT_EQ(extract_answered(), 0);
  EXPECT_EQ(outstanding(), 1u);
  del_server_3des_key_usage_mitigation_list(2);
  EXPECT_EQ(outstanding(), 0u);
  EXPECT_EQ(sent(241), 3);
}

TEST_F(TripleDes, WrapNeedsOneServerForBothKeys) {
  conf.c_lb.enable = true;
  ha_approve_token_data d{};
  for (int i = 0; i < 32; ++i) d.server[i] = d.server_zone_id[i] = -1;
  d.num_servers = 1;
  d.server[1] = 1;
  d.server_zone_id[1] = 1;
  d.key_handle = 0x10;  // wrapping key, manage approval on node 1
  d.type = kTokenTypeManage;
  ASSERT_EQ(new_approved_token(0, &d), 0);
  d.server[1] = -1;
  d.server[2] = 2;
  d.server_zone_id[2] = 1;
  d.key_handle = 0x20;  // key to wrap, use approval on node 2
  d.type = kTokenTypeUse;
  ASSERT_EQ(new_approved_token(0, &d), 0);
  // A wrap request body: request buffer (its key field naming nothing), one input descriptor, and
  // the 40-byte wrap command (wrapping key at 24, key to wrap at 32, big-endian): the command's
  // keys are what the server uses.
  Bytes body(HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE + 40, 0);
  body[1] = 1;                                       // incnt
  orv::put_le16(body.data() + 8, 40);                // dlen
  orv::put_le16(body.data() + HSM_REQUEST_BUFFER_SIZE + 4, 40);
  const size_t cmd = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE;
  orv::put_be64(body.data() + cmd + 24, 0x10);
  orv::put_be64(body.data() + cmd + 32, 0x20);
  qyv_msg_fixed h{};
  h.msg_type = 86;
  h.opcode = QD_WRAP_KEY2;
  int nodes[32];
  EXPECT_EQ(is_op_possible_on_single_node(h, body.data(), body.size(), nodes), 0x40000055u);
  // With a common server the request passes with it as the candidate.
  del_all_tokens();
  d.server[1] = 1;
  ASSERT_EQ(new_approved_token(0, &d), 0);  // key 0x20 on nodes 1 and 2
  d.server[2] = -1;
  d.key_handle = 0x10;
  d.type = kTokenTypeManage;
  ASSERT_EQ(new_approved_token(0, &d), 0);  // key 0x10 on node 1
  EXPECT_EQ(is_op_possible_on_single_node(h, body.data(), body.size(), nodes), 0u);
  EXPECT_EQ(nodes[0], 1);
  // Other requests pass with no node.
  h.opcode = 16;
  EXPECT_EQ(is_op_possible_on_single_node(h, body.data(), body.size(), nodes), 0u);
  EXPECT_EQ(nodes[0], -1);
}

// A single-key search that the last outstanding server leaves by closing has not looked
// everywhere: without a server that listed the key it fails (0x30000080), it does not report the
// key missing (0xA8); a time-out likewise answers 0x30000082.
TEST_F(KeyOps, SingleKeySearchCutShortFailsRatherThanReportingTheKeyMissing) {
  Bytes cmd(20, 0);
  orv::put_be64(cmd.data(), 0x77);
  Bytes not_found(24, 0);
  const uint64_t id = request(QD_FIND_OBJECTS_FROM_INDEX, 0, 0, cmd);
  ASSERT_EQ(last_rc_, 0);
  ASSERT_EQ(reply(id, 0, not_found, 0, QD_FIND_OBJECTS_FROM_INDEX), 0);
  ASSERT_EQ(reply(id, 1, not_found, 0, QD_FIND_OBJECTS_FROM_INDEX), 0);
  EXPECT_TRUE(answers(kApp).empty());
  cleanup_ha_ops_to_server(servers_[2]);
  ASSERT_EQ(answers(kApp).size(), 1u);
  EXPECT_EQ(header_of(answers(kApp)[0]).status, static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
  // Every server answering "not listed" is the key missing.
  const uint64_t id2 = request(QD_FIND_OBJECTS_FROM_INDEX, 0, 0, cmd);
  for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(reply(id2, n, not_found, 0, QD_FIND_OBJECTS_FROM_INDEX), 0);
  ASSERT_EQ(answers(kApp).size(), 2u);
  EXPECT_EQ(header_of(answers(kApp)[1]).status, static_cast<uint32_t>(RET_INVALID_OBJ_HANDLE));
}

// A key pair that reached too few servers names both keys in its per-node creation lines.
TEST_F(KeyOps, KeyPairBelowTheMinimumReportsBothKeysPerNode) {
  qyvtest::LogCapture log;
  only_node0_below(3);
  // Without the token flag the request is not refused up front: the rule applies at the answer.
  const uint64_t id = request(25, 0, 0);
  ASSERT_EQ(reply(id, 0, pair_reply(0x80, 0x81), 0, 25), 0);
  EXPECT_TRUE(log.contains("[create_object_min_nodes]Required number of servers(3) not available during Keypair "
                           "Generation for keys 128, 129"))
      << log.all();
  EXPECT_TRUE(log.contains("[create_object_min_nodes]Keys: 128, 129 created on node:0 [, 0], partition name:\n"))
      << log.all();
  EXPECT_TRUE(log.contains("[create_object_min_nodes]Keys: 128, 129 failed to create on node:1 [, 0], partition "
                           "name: with error: "))
      << log.all();
  EXPECT_FALSE(log.contains("[create_object_min_nodes]Key: ")) << log.all();
}

// The log lines that name a server give its node, host, port and partition; a key modification's
// extraction has lines of its own.
TEST_F(KeyOps, LinesNameTheServerAsTheOperationsDo) {
  struct Row {
    const char* what;
    Bytes extract;
    const char* line;
  };
  const Row rows[] = {
      {"refused", extract_reply(0xC6, 0, 0),
       "Extract masked object failed with response code 0xc6 for key 80 from node 0 [, 0], partition name:\n"},
      {"too long", extract_reply(0, 5121, 5121),
       "ExtractMaskedObjectResponse length is more than 5120 for key 80 from node 0 [, 0], partition name:\n"},
      {"extracted", extract_reply(0, 8, 8), "Extract masked object success for key 80 from node 0 [, 0], partition name:\n"},
  };
  for (const Row& r : rows) {
    qyvtest::LogCapture log;
    // The whole body: request buffer without descriptors, the 48-byte command (handle, the token
    // attribute 1 of one byte), the value.
    Bytes body(40 + 48 + 1, 0);
    orv::put_be64(body.data() + 40 + 24, 0x50);
    orv::put_be32(body.data() + 40 + 40, 1);
    orv::put_be32(body.data() + 40 + 44, 1);
    body[88] = 1;
    const uint64_t id = request(QD_MODIFY_OBJECT, 0, 0, body);
    ASSERT_EQ(last_rc_, -2) << r.what;
    ASSERT_EQ(reply(id, 0, Bytes(16, 0), 0, QD_MODIFY_OBJECT), 0) << r.what;
    (void)reply(id, 0, r.extract, 0, 240);
    EXPECT_TRUE(log.contains(r.line)) << r.what << log.all();
  }
  // A single-key search names the server that listed the key, and those that did not.
  qyvtest::LogCapture log;
  Bytes cmd(20, 0);
  orv::put_be64(cmd.data(), 0x77);
  Bytes listed(32, 0);
  orv::put_be32(listed.data() + 16, 1);
  orv::put_be64(listed.data() + 24, 0x77);
  const uint64_t id = request(QD_FIND_OBJECTS_FROM_INDEX, 0, 0, cmd);
  ASSERT_EQ(reply(id, 0, listed, 0, QD_FIND_OBJECTS_FROM_INDEX), 0);
  ASSERT_EQ(reply(id, 1, Bytes(24, 0), 0, QD_FIND_OBJECTS_FROM_INDEX), 0);
  EXPECT_TRUE(log.contains("Found key(119) in node 0 [, 0], partition name:\n")) << log.all();
  EXPECT_TRUE(log.contains("Key(119) not found in node 1 [, 0], partition name:\n")) << log.all();
}

TEST_F(TripleDes, FailedInsertNamesTheServer) {
  qyvtest::LogCapture log;
  server_data_t* s2 = add_server(2, LOGIN_TRUE);
  qyv_msg_fixed h{};
  h.msg_type = 0x56;
  h.opcode = 241;
  h.inconnid = ~uint64_t{0};
  h.pending_req.data = 0x40 | 0x20000;
  h.status = 0x81;
  EXPECT_EQ(handle_3des_key_insert_response(&h, s2, nullptr, 0), 1);
  EXPECT_TRUE(log.contains("3des key usage mitigation failed for session key 64 with response code 0x81 on node: 2 "
                           "[, 0], partition name:\n"))
      << log.all();
}

// ---------------------------------------------------------------------------------------------
// A creation's answer and the creation gate: only an answer the engine read closes the creation
// there; any other leaves it open, so that the operation's end makes the server anew (the key the
// server may have made is then ended with its sessions).

namespace {

// An application logged in (privileged session) whose creations are recorded as its keys.
struct LoggedIn {
  uint32_t session = 0;
  uint32_t app = 0;
};

LoggedIn log_in() {
  uint16_t app = 0, sess = 0;
  EXPECT_EQ(create_app(&app), 0);
  EXPECT_EQ(app_init(app), 0);
  EXPECT_EQ(create_session(&sess), 0);
  EXPECT_EQ(open_session(app, sess), 0);
  EXPECT_EQ(session_mark_privilege_app_sessions(app), 0);
  return {static_cast<uint32_t>(app) << 14 | sess, app};
}

class CreationAnswers : public KeyOps {
 protected:
  // A session-key creation (opcode 23) of `who`, let through to `node`, and recorded in the gate as
  // the request path records it.
  uint64_t creation(const LoggedIn& who, uint32_t node) {
    qyv_msg_fixed h{};
    h.msg_type = 'V';
    h.opcode = 23;
    h.inconnid = kApp;
    h.req_id = 50;
    h.srv.op_flags = 1;
    h.app_sess_handle = who.session;
    Bytes cmd(32, 0);
    op_common_data cd{};
    cd.header = h;
    cd.buf = cmd.data();
    cd.buf_len = static_cast<int32_t>(cmd.size());
    cd.server_conn = 100 + node;
    cd.app_id = who.app;
    EXPECT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), -2);
    creation_gate::creation_sent(node, h.op_ctx, who.app);
    return h.op_ctx;
  }
  // The server's answer (a reply or an error), on one of `node`'s connections.
  int answer(uint64_t id, uint32_t node, int gstate, const Bytes& payload, uint32_t status = 0) {
    return reply(id, node, payload, status, 23, gstate);
  }
  srv_conn_state state_of(uint32_t node) {
    PthreadLock g(&servers_[node]->synclock);
    return servers_[node]->conn_state;
  }
  void back_to_normal(uint32_t node) {
    creation_gate::server_closed(node);
    PthreadLock g(&servers_[node]->synclock);
    servers_[node]->conn_state = LOGIN_TRUE;
  }
  // References on the operation besides the engine's own (~0: it is gone or going).
  uint32_t refs(uint64_t id) {
    ovlt_op_context* c = is_op_ctx_valid(id);
    if (c == nullptr) return ~0u;
    uint32_t n = 0;
    {
      PthreadLock g(&c->lock);
      n = c->ref_count - 1;
    }
    dec_op_ctx_ref_count(c);
    return n;
  }
  // Whether a request of another application, on every server, naming a number the daemon does not
  // know is let through.
  bool let_through(const LoggedIn& other) {
    creation_gate::request_kind k;
    k.nodes = ~uint32_t{0};
    k.names_unknown = true;
    k.app = other.app;
    const Bytes msg(56, 0);
    creation_gate::ticket t;
    const creation_gate::verdict v = creation_gate::judge(k, 4711, peer_process{}, msg.data(), msg.size(), 0, &t);
    t.end();
    creation_gate::connection_closed(4711);
    return v == creation_gate::verdict::pass;
  }
};

constexpr uint64_t kNewKey = kSessionKeyBit | 0x31;

// A creation row whose reply handler fails for want of memory (as the tracker's record of a new
// key, a map insert, can): the request is let through to node 1.
int throwing_handler(ovlt_op_context* ctx, op_common_data* /*cd*/) {
  if (ctx->sent_count == 0) {
    set_node_result(ctx, 1, RET_SENT_TO_SERVER);
    ctx->sent_count = 1;
    return -2;
  }
  throw std::bad_alloc();
}
const ha_op_row kThrowingRow = {&t_create, &t_destroy, &t_timeout, &t_close, &throwing_handler};

// Writes the line, and fails (no memory) at the gate's release of a waiting request, as the
// vector that release grows can.
void failing_at_release(const char* line, void*) {
  if (strstr(line, "no longer waits for key creations") != nullptr) throw std::bad_alloc();
  fputs(line, stderr);
}

}  // namespace

// The creation times out and its operation goes before the server's answer: the server is made
// anew, and the late answer is refused.
TEST_F(CreationAnswers, AnswerAfterTheOperationWentMakesTheServerAnew) {
  const LoggedIn a = log_in();
  const uint64_t id = creation(a, 1);
  at(1000 + 421);
  handle_ha_ops_timeout();
  EXPECT_EQ(ha_ops_count(), 0u);
  EXPECT_EQ(state_of(1), SERVER_SET_RECONNECT);
  EXPECT_EQ(answer(id, 1, OP_GSTATE_REPLY, creation_reply(0, kNewKey)), -1);
  back_to_normal(1);
}

// The creation times out while the thread that has just read the server's answer holds the
// operation (as the reader does before it waits for the context's lock the time-out walk holds).
// The engine does not read that answer, so the key is nobody's: the creation stays open and the
// server is made anew, and meanwhile another application's request naming the number waits.
TEST_F(CreationAnswers, AnswerTheEngineDidNotReadLeavesTheCreationOpen) {
  const LoggedIn a = log_in();
  const uint64_t id = creation(a, 1);
  ovlt_op_context* in_flight = is_op_ctx_valid(id);  // the reader thread's reference
  ASSERT_NE(in_flight, nullptr);
  at(1000 + 421);
  handle_ha_ops_timeout();  // answers the application (time-out); the context waits to be freed
  ASSERT_EQ(answers(kApp).size(), 1u);
  EXPECT_EQ(header_of(answers(kApp)[0]).status, static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT));
  EXPECT_EQ(answer(id, 1, OP_GSTATE_REPLY, creation_reply(0, kNewKey)), -1);
  const LoggedIn b = log_in();
  EXPECT_FALSE(let_through(b)) << "a request naming the untracked key's number is let through";
  dec_op_ctx_ref_count(in_flight);
  handle_ha_ops_timeout();
  handle_ha_ops_timeout();
  EXPECT_EQ(ha_ops_count(), 0u);
  EXPECT_EQ(is_session_key_on_node(kNewKey, a.session, 1), 0);
  EXPECT_EQ(state_of(1), SERVER_SET_RECONNECT) << "the key the server made is untracked and the server stays as it is";
  back_to_normal(1);
}

// The same race between real threads: the answer read on its server's thread while the time-out
// walk runs. Each run ends with the key recorded or the server made anew.
TEST_F(CreationAnswers, AnswerRacingTheTimeOutLeavesNoUntrackedKey) {
  const LoggedIn a = log_in();
  constexpr int kRuns = 1000;
  int untracked = 0;
  long t = 1000;
  for (int i = 0; i < kRuns; ++i) {
    at(t);
    {
      std::lock_guard l(fake_.m);
      fake_.apps.clear();
    }
    const uint64_t key = kSessionKeyBit | (0x40 + static_cast<uint64_t>(i));
    const uint64_t id = creation(a, 1);
    t += 421;
    at(t);
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go.load()) {
      }
      (void)answer(id, 1, OP_GSTATE_REPLY, creation_reply(0, key));
    });
    go.store(true);
    handle_ha_ops_timeout();
    reader.join();
    handle_ha_ops_timeout();
    handle_ha_ops_timeout();
    ASSERT_EQ(ha_ops_count(), 0u) << "run " << i;
    untracked += is_session_key_on_node(key, a.session, 1) == 0 && state_of(1) != SERVER_SET_RECONNECT;
    back_to_normal(1);
  }
  EXPECT_EQ(untracked, 0) << "of " << kRuns << " runs";
}

// Several threads answer one creation at once (answers and errors) while the time-out walk and a
// lost server's clean-up run: every operation goes, none stays referenced.
TEST_F(CreationAnswers, ConcurrentAnswersToOneCreation) {
  const LoggedIn a = log_in();
  for (int i = 0; i < 200; ++i) {
    const uint64_t id = creation(a, 1);
    std::vector<std::thread> th;
    std::atomic<bool> go{false};
    for (int k = 0; k < 4; ++k)
      th.emplace_back([&, k] {
        while (!go.load()) {
        }
        if (k % 2 == 0)
          (void)answer(id, 1, OP_GSTATE_REPLY, creation_reply(0, kSessionKeyBit | (0x100 + static_cast<uint64_t>(i))));
        else
          (void)answer(id, 1, OP_GSTATE_ERROR, {}, 0xB1);
      });
    th.emplace_back([&] {
      while (!go.load()) {
      }
      cleanup_ha_ops_to_server(servers_[1]);
    });
    go.store(true);
    for (int k = 0; k < 20; ++k) handle_ha_ops_timeout();
    for (auto& t : th) t.join();
    handle_ha_ops_timeout();
    handle_ha_ops_timeout();
    ASSERT_EQ(ha_ops_count(), 0u) << i;
    EXPECT_EQ(refs(id), ~0u) << i;
    back_to_normal(1);
    std::lock_guard l(fake_.m);
    fake_.apps.clear();
  }
}

// The answer's handler fails for want of memory, which the server connection's read callback
// catches (the message fails, never the daemon): the creation stays open, and the operation is
// not left referenced (it times out and goes).
TEST_F(CreationAnswers, AnswerWhoseReadingFailedLeavesTheCreationOpen) {
  set_ha_op_row_for_tests(kTestOpcode, &kThrowingRow);
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = kTestOpcode;
  h.inconnid = kApp;
  h.req_id = 5;
  op_common_data cd{};
  cd.header = h;
  cd.server_conn = 1001;
  cd.app_id = kNoApp;
  ASSERT_EQ(ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST), -2);
  const uint64_t id = h.op_ctx;
  creation_gate::creation_sent(1, id, 5);
  EXPECT_THROW((void)answer(id, 1, OP_GSTATE_REPLY, creation_reply(0, kNewKey)), std::bad_alloc);
  EXPECT_EQ(creation_gate::outstanding_creations(1), 1u);
  EXPECT_EQ(refs(id), 0u);
  at(1000 + 421);
  handle_ha_ops_timeout();
  handle_ha_ops_timeout();
  EXPECT_EQ(ha_ops_count(), 0u);
  EXPECT_EQ(state_of(1), SERVER_SET_RECONNECT);
  back_to_normal(1);
}

// Memory fails while the gate releases the requests that waited for the creation (after the
// engine has read the answer, on the way out of the engine): that release fails, not the daemon.
TEST_F(CreationAnswers, NoMemoryWhileTheGateReleasesDoesNotEndTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LoggedIn a = log_in();
  const LoggedIn b = log_in();
  const uint64_t id = creation(a, 1);
  creation_gate::request_kind k;
  k.nodes = 1u << 1;
  k.names_unknown = true;
  k.app = b.app;
  const Bytes msg(56, 0);
  creation_gate::ticket t;
  ASSERT_EQ(creation_gate::judge(k, 4711, peer_process{}, msg.data(), msg.size(), 0, &t), creation_gate::verdict::held);
  EXPECT_EXIT(
      {
        qyv_log_set_writer(&failing_at_release, nullptr);
        const int rc = answer(id, 1, OP_GSTATE_REPLY, creation_reply(0, kNewKey));
        qyv_log_set_writer(nullptr, nullptr);
        _exit(rc == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  creation_gate::connection_closed(4711);
  back_to_normal(1);
}
