#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../src/app_conn.h"
#include "../src/app_route.h"
#include "../src/lgn_hsm.h"
#include "../src/refusal_log.h"
#include "../src/rsrc_tracker.h"
#include "qyvd/daemon_conf.h"
#include "test_support.h"
#include "vorlin/wire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_sent_m;
std::map<connid, std::vector<Bytes>> g_sent;
std::vector<Bytes> g_forwarded;
bool g_preferred = false;

int fake_send(connid c, const uint8_t* p, size_t n) {
  std::lock_guard l(g_sent_m);
  g_sent[c].emplace_back(p, p + n);
  return 0;
}
bool fake_preferred() { return g_preferred; }
void fake_forward(connid, app_data*, uint8_t* msg, size_t len) { g_forwarded.emplace_back(msg, msg + len); }

void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t be32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

Bytes message(uint8_t msg_type, uint16_t opcode, uint32_t sess, uint32_t req_id, const Bytes& body,
              uint8_t operation = 0) {
  qyv_msg_fixed h{};
  h.msg_type = msg_type;
  h.opcode = opcode;
  h.sess_handle = sess;
  h.req_id = req_id;
  h.operation = operation;
  h.in_len = static_cast<uint16_t>(body.size());
  h.op_ctx = 0xdead;  // never trusted
  Bytes m(QYV_MSG_FIXED_SIZE);
  vorlin::wire::write_header(h, m.data());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Request buffer with the given descriptors and command bytes.
Bytes request_body(const Bytes& command, uint8_t incnt = 0, uint8_t outcnt = 0, const std::vector<uint16_t>& sizes = {}) {
  Bytes b(40, 0);
  b[1] = incnt;
  b[2] = outcnt;
  // dlen: the input bytes, as the library sends it (the daemon refuses any other value).
  unsigned dlen = 0;
  for (unsigned i = 0; i < incnt && i < sizes.size(); ++i) dlen += sizes[i];
  b[8] = static_cast<uint8_t>(dlen & 0xFF);
  b[9] = static_cast<uint8_t>((dlen >> 8) & 0xFF);
  for (unsigned i = 0; i < static_cast<unsigned>(incnt) + outcnt; ++i) {
    Bytes d(6, 0);
    d[0] = i < incnt ? 0 : 1;
    const uint16_t sz = i < sizes.size() ? sizes[i] : 0;
    d[4] = sz & 0xFF;
    d[5] = sz >> 8;
    b.insert(b.end(), d.begin(), d.end());
  }
  b.insert(b.end(), command.begin(), command.end());
  return b;
}

// A login request: user type, name, password (with its terminating zero) and flags.
Bytes login_body(uint32_t type, const char* user, const char* password, uint32_t flags) {
  Bytes c(64, 0);
  put_be32(c, 8, flags);
  put_be32(c, 20, type);
  memcpy(&c[28], user, strlen(user));
  put_be32(c, 60, static_cast<uint32_t>(strlen(password)));
  Bytes m = request_body(c);
  m.insert(m.end(), password, password + strlen(password) + 1);
  return m;
}

// Logins that differ from the identity alice/secret with flags 0 in one respect each.
struct Credential {
  const char* what;
  Bytes body;
};
std::vector<Credential> other_credentials() {
  return {{"other flags", login_body(1, "alice", "secret", 4)},
          {"password one longer", login_body(1, "alice", "secretx", 0)},
          {"password a prefix", login_body(1, "alice", "secre", 0)},
          {"other user", login_body(1, "alicex", "secret", 0)}};
}

// The same body with the request buffer's command type set.
Bytes typed(Bytes body, uint16_t command_type) {
  body[12] = static_cast<uint8_t>(command_type);
  body[13] = static_cast<uint8_t>(command_type >> 8);
  return body;
}
constexpr uint16_t kCrypto = 4, kContexts = 2;

qyv_msg_fixed header_of(const Bytes& m) {
  qyv_msg_fixed h{};
  EXPECT_TRUE(vorlin::wire::parse_header(m.data(), m.size(), h));
  return h;
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case starts with no refusal counted, so that its first refusals are logged in full.
    refusal_log::reset();
    rsrcs_flush();
    ASSERT_EQ(init_rsrc(), 0);
    memset(global_app, 0, sizeof global_app);
    glgn_info = glogin_info{};
    g_sent.clear();
    g_forwarded.clear();
    g_preferred = false;
    app_io_ops ops{&fake_send, &fake_preferred, &fake_forward};
    set_app_io(&ops);
    in_ = evbuffer_new();
  }
  void TearDown() override {
    evbuffer_free(in_);
    set_app_io(nullptr);
    rsrcs_flush();
  }
  app_data conn(pid_t pid) {
    app_data a{};
    a.appid = 0xFFFFFFFFu;
    a.peer.pid = pid;
    a.peer_counted = true;
    return a;
  }
  // Feeds bytes and runs the handler while it consumes.
  void feed(connid c, app_data& ad, const Bytes& m) {
    evbuffer_add(in_, m.data(), m.size());
    for (int i = 0; i < 16 && daemon_app_readcb(c, &ad, in_) > 0; ++i) {
    }
  }
  Bytes last(connid c) { return g_sent[c].empty() ? Bytes{} : g_sent[c].back(); }
  uint32_t app_init_on(connid c, app_data& ad) {
    feed(c, ad, message('V', 146, 0, 1, Bytes(20, 0)));
    const Bytes r = last(c);
    EXPECT_EQ(r.size(), 56u + 20);
    return be32(r, 56 + 16);
  }
  uint32_t open_session(connid c, app_data& ad, uint32_t appid_handle) {
    Bytes cmd(36, 0);
    put_be32(cmd, 16, 2);  // read-write
    feed(c, ad, message('V', 36, appid_handle, 2, request_body(cmd)));
    const Bytes r = last(c);
    EXPECT_EQ(be32(r, 56), 0u);
    return be32(r, 56 + 16);
  }
  // Opens a session of a logged-in application on connection c, with a server to forward to;
  // false when the application's sessions could not be marked logged in.
  bool logged_in_session(connid c, app_data& ad, uint32_t& session) {
    const uint32_t app = app_init_on(c, ad);
    session = open_session(c, ad, app);
    g_preferred = true;
    return session_mark_privilege_app_sessions(0) == 0;
  }
  evbuffer* in_ = nullptr;
};

TEST_F(Intake, ApplicationIdentifiersAndSessions) {
  app_data a = conn(100), b = conn(200);
  EXPECT_EQ(app_init_on(1, a), 0x01000000u | (0u << 14));
  EXPECT_EQ(app_init_on(2, b), 0x01000000u | (1u << 14));
  const uint32_t s = open_session(1, a, 0x01000000u);
  EXPECT_EQ(s & 0x3ff, 0u);
  EXPECT_TRUE(is_sess_valid(s));
  // Session information: read-write public session.
  feed(1, a, message('V', 39, s, 3, Bytes(32, 0)));
  Bytes r = last(1);
  ASSERT_EQ(r.size(), 56u + 32);
  EXPECT_EQ(be32(r, 56), 0u);
  EXPECT_EQ(be32(r, 56 + 20), 2u);
  EXPECT_EQ(be32(r, 56 + 24), 2u);
  feed(1, a, message('V', 38, s, 4, Bytes(16, 0)));
  EXPECT_EQ(be32(last(1), 56), 0u);
  EXPECT_FALSE(is_sess_valid(s));
  feed(1, a, message('V', 147, 0x01000000u, 5, Bytes(16, 0)));
  EXPECT_EQ(be32(last(1), 56), 0u);
  EXPECT_FALSE(is_app_id_active(0));
  EXPECT_EQ(a.appid, 0xFFFFFFFFu);
}

TEST_F(Intake, ApplicationIdIsBoundToItsProcess) {
  app_data owner = conn(100);
  const uint32_t app = app_init_on(1, owner);
  const uint32_t s = open_session(1, owner, app);
  // Another process names the same application id on its first open-session: refused.
  app_data intruder = conn(200);
  Bytes cmd(36, 0);
  feed(2, intruder, message('V', 36, app, 7, request_body(cmd)));
  EXPECT_EQ(be32(last(2), 56), 129u);
  EXPECT_EQ(intruder.appid, 0xFFFFFFFFu);
  // Nor can it close the owner's session or read it.
  feed(2, intruder, message('V', 38, s, 8, Bytes(16, 0)));
  EXPECT_NE(be32(last(2), 56), 0u);
  EXPECT_TRUE(is_sess_valid(s));
  feed(2, intruder, message('V', 39, s, 9, Bytes(32, 0)));
  EXPECT_EQ(be32(last(2), 56), 144u);
  // A later process with the owner's pid but another start time is another process.
  app_data reused = conn(100);
  reused.peer.start = 12345;
  feed(3, reused, message('V', 36, app, 10, request_body(cmd)));
  EXPECT_EQ(be32(last(3), 56), 129u);
  feed(3, reused, message('V', 147, app, 11, Bytes(16, 0)));
  EXPECT_NE(be32(last(3), 56), 0u);
  EXPECT_TRUE(is_sess_valid(s));
  // A further thread of the owning process adopts it.
  app_data thread2 = conn(100);
  open_session(3, thread2, app);
  EXPECT_EQ(thread2.appid, (app >> 14) & 0x3ff);
}


// A process's counts are shared by its connections and outlive them while a request still holds
// them: a connection the process opens again finds the request its earlier ones left outstanding.
// A connection past the process's bound is refused; once nothing holds the counts, they start
// afresh.
TEST(ProcessCounts, SharedByTheConnectionsOfAProcessWhileAnythingHoldsThem) {
  const int saved = conf.c_gen.max_connections_per_process;
  conf.c_gen.max_connections_per_process = 2;
  auto open = [](pid_t pid) {
    app_data* ad = create_app_data(0, -1);
    if (ad != nullptr) ad->peer = {pid, 7};
    return ad;
  };
  app_data* a = open(500);
  app_data* b = open(500);
  app_data* c = open(500);
  app_data* other = open(501);
  ASSERT_TRUE(a && b && c && other);
  ASSERT_TRUE(count_process_connection(a));
  ASSERT_TRUE(count_process_connection(b));
  EXPECT_FALSE(count_process_connection(c)) << "a third connection past the bound";
  ASSERT_TRUE(count_process_connection(other));
  EXPECT_EQ(a->counts->process, b->counts->process);
  EXPECT_NE(a->counts->process, other->counts->process);
  outstanding_claim left(a->counts);  // a request of `a`, outstanding when both connections close
  EXPECT_EQ(b->counts->process->outstanding.load(), 1u);
  EXPECT_EQ(other->counts->process->outstanding.load(), 0u);
  uncount_process_connection(a);
  uncount_process_connection(b);
  ASSERT_TRUE(count_process_connection(c));
  EXPECT_EQ(c->counts->process->outstanding.load(), 1u);
  left.release();
  EXPECT_EQ(c->counts->process->outstanding.load(), 0u);
  EXPECT_EQ(a->counts->outstanding.load(), 0u);
  uncount_process_connection(c);
  ASSERT_TRUE(count_process_connection(c));
  EXPECT_EQ(c->counts->process->outstanding.load(), 0u);
  for (app_data* ad : {a, b, c, other}) {
    uncount_process_connection(ad);
    app_conn_closed(0, ad, false);
  }
  conf.c_gen.max_connections_per_process = saved;
}

// A user's processes share a bound, however many processes they are (connections whose process
// was not found count as one process of their user); once all applications together are past it,
// a process of another user still gets its first few connections, and no more.
TEST(ProcessCounts, AUsersProcessesShareABoundAndOthersStillGetAFew) {
  qyvtest::LogCapture quiet;
  const int saved_p = conf.c_gen.max_connections_per_process, saved_u = conf.c_gen.max_connections_per_uid;
  conf.c_gen.max_connections_per_process = 100;
  conf.c_gen.max_connections_per_uid = 10;
  std::vector<app_data*> open;
  auto connect = [&](pid_t pid, uid_t uid) {
    app_data* ad = create_app_data(0, -1);
    if (ad == nullptr) return false;
    ad->peer = {pid, pid != 0 ? 7u : 0u};
    ad->uid = uid;
    ad->uid_known = true;
    open.push_back(ad);
    return count_process_connection(ad);
  };
  int first = 0, small = 0, hidden = 0, other_user = 0, third_user = 0;
  for (int i = 0; i < 8; ++i) first += connect(600, 1000);
  // Many processes of the user with few connections each: the user's bound holds them too.
  for (pid_t pid = 601; pid < 611; ++pid) small += connect(pid, 1000);
  for (int i = 0; i < 12; ++i) hidden += connect(0, 1000);
  for (int i = 0; i < 3; ++i) other_user += connect(700, 2000);
  for (int i = 0; i < 12; ++i) third_user += connect(800, 3000);
  EXPECT_EQ(first, 8);
  EXPECT_EQ(small, 2) << "a user's processes with few connections each went past the user's bound";
  EXPECT_EQ(hidden, 0) << "processes not found are their user's";
  EXPECT_EQ(other_user, 3) << "every application's count is over the bound, but this process has few";
  EXPECT_EQ(third_user, 8) << "past the bound of all applications, a process gets a few connections only";
  for (app_data* ad : open) {
    uncount_process_connection(ad);
    app_conn_closed(0, ad, false);
  }
  app_data* again = nullptr;
  EXPECT_TRUE((again = create_app_data(0, -1)) != nullptr && (again->peer = {600, 7}, again->uid = 1000,
                                                               again->uid_known = true, count_process_connection(again)));
  if (again != nullptr) {
    uncount_process_connection(again);
    app_conn_closed(0, again, false);
  }
  conf.c_gen.max_connections_per_process = saved_p;
  conf.c_gen.max_connections_per_uid = saved_u;
}

// A connection that initialises two applications owns both: its close releases both, and a
// later finalise of the first one from another connection finds nothing of the closed record.
TEST_F(Intake, ClosingAConnectionReleasesEveryApplicationItInitialised) {
  qyvtest::LogCapture quiet;
  for (int i = 0; i < 1100; ++i) {
    const connid c = 1000 + i;
    app_data* ad = create_app_data(c, -1);
    ASSERT_NE(ad, nullptr);
    ad->peer.pid = 100;
    const uint32_t first = app_init_on(c, *ad);
    ASSERT_NE(first, 0u) << "round " << i;
    ASSERT_EQ(be32(last(c), 56), 0u) << "round " << i << ": ids ran out";
    const uint32_t second = app_init_on(c, *ad);
    ASSERT_EQ(be32(last(c), 56), 0u) << "round " << i << ": ids ran out";
    app_conn_closed(c, ad, false);
    EXPECT_FALSE(is_app_id_active((first >> 14) & 0x3ff));
    EXPECT_FALSE(is_app_id_active((second >> 14) & 0x3ff));
    if (i == 0) {
      // The same process finalises the first application on another connection.
      app_data other = conn(100);
      feed(2, other, message('V', 147, first, 5, Bytes(16, 0)));
      EXPECT_NE(be32(last(2), 56), 0u);
    }
  }
  app_data late = conn(300);
  app_init_on(3, late);
  EXPECT_EQ(be32(last(3), 56), 0u);
}

// A request that names another process's application does not make that application this
// connection's, and a session opened for the connection's own application stays in it.
TEST_F(Intake, NamingAnotherProcesssApplicationAdoptsNothing) {
  app_data victim = conn(100), other = conn(200);
  const uint32_t victim_app = app_init_on(1, victim);
  const uint32_t own_app = app_init_on(2, other);
  feed(2, other, message('V', 39, victim_app | 5, 3, Bytes(32, 0)));  // names the victim's app
  const uint32_t s = open_session(2, other, own_app);
  EXPECT_EQ(get_session_app_id(s), static_cast<int>((own_app >> 14) & 0x3ff));
  feed(1, victim, message('V', 147, victim_app, 5, Bytes(16, 0)));
  EXPECT_EQ(be32(last(1), 56), 0u);
  EXPECT_TRUE(is_sess_valid(s));
}

// Two workers serve two connections of one process at once: sessions opened on one are read on
// the other (the per-session slot and type records are shared; ThreadSanitizer checks them).
TEST_F(Intake, TwoWorkersOpenAndReadSessionsAtOnce) {
  qyvtest::LogCapture quiet;
  app_data owner = conn(100);
  const uint32_t app = app_init_on(1, owner);
  auto worker = [&](connid c) {
    app_data ad = conn(100);
    evbuffer* in = evbuffer_new();
    auto ask = [&](const Bytes& m) {
      evbuffer_add(in, m.data(), m.size());
      while (daemon_app_readcb(c, &ad, in) > 0) {
      }
      std::lock_guard l(g_sent_m);
      return g_sent[c].back();
    };
    for (int i = 0; i < 300; ++i) {
      Bytes cmd(36, 0);
      put_be32(cmd, 16, 2);
      const Bytes r = ask(message('V', 36, app, 1, request_body(cmd)));
      if (be32(r, 56) != 0) continue;  // all session indexes in use for a moment
      const uint32_t s = be32(r, 56 + 16);
      EXPECT_EQ(be32(ask(message('V', 39, s, 2, Bytes(32, 0))), 56), 0u);
      ask(message('V', 38, s, 3, Bytes(16, 0)));
    }
    evbuffer_free(in);
  };
  std::thread t1(worker, 11), t2(worker, 12);
  t1.join();
  t2.join();
}

TEST_F(Intake, ControlMessagesAndRefusals) {
  app_data a = conn(100);
  feed(1, a, message('U', 255, 0, 0x40000000, {}, 8));
  Bytes r = last(1);
  ASSERT_EQ(r.size(), 58u);
  EXPECT_EQ(header_of(r).status, 0u);
  EXPECT_EQ(header_of(r).out_len, 2u);
  EXPECT_EQ(r[56], 2);
  EXPECT_EQ(r[57], 3);
  feed(1, a, message('U', 255, 0, 0x40000001, {}, 10));
  EXPECT_EQ(header_of(last(1)).status, 0x40000048u);  // no application named yet
  feed(1, a, message('U', 255, 0, 0x40000002, {}, 4));
  EXPECT_EQ(header_of(last(1)).status, 0x40000048u);
  g_preferred = true;
  feed(1, a, message('V', 0, 0, 5, request_body({})));  // zeroise
  EXPECT_EQ(header_of(last(1)).status, 0x40000048u);
  feed(1, a, message('A', 5, 0, 6, request_body({})));  // unknown message type: not forwarded
  EXPECT_EQ(header_of(last(1)).status, 0x40000048u);
  EXPECT_TRUE(g_forwarded.empty());
}

TEST_F(Intake, IncompleteMessageWaitsAndSizesAreChecked) {
  app_data a = conn(100);
  uint32_t s = 0;
  ASSERT_TRUE(logged_in_session(1, a, s));
  // Input descriptor says 64 bytes, only 10 came.
  Bytes body = request_body({}, 1, 0, {64});
  body.resize(body.size() + 10, 0xAB);
  Bytes m = message('W', 0x060E, s, 9, typed(body, kCrypto));
  const size_t before = g_sent[1].size();
  evbuffer_add(in_, m.data(), m.size() - 1);
  EXPECT_EQ(daemon_app_readcb(1, &a, in_), 0u);  // incomplete: nothing consumed, nothing sent
  EXPECT_EQ(g_sent[1].size(), before);
  evbuffer_add(in_, m.data() + m.size() - 1, 1);
  EXPECT_EQ(daemon_app_readcb(1, &a, in_), m.size());
  EXPECT_EQ(header_of(last(1)).status, 0x4000004Bu);
  EXPECT_TRUE(g_forwarded.empty());
  // A consistent request of a logged-in session is forwarded with op_ctx cleared.
  Bytes ok = request_body({}, 1, 0, {10});
  ok.resize(ok.size() + 10, 0xCD);
  feed(1, a, message('W', 0x060E, s, 10, typed(ok, kCrypto)));
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(header_of(g_forwarded[0]).op_ctx, 0u);
  EXPECT_EQ(header_of(g_forwarded[0]).inconnid, 1u);
}

// The client library sends command type 2 as message type 'Y' (FIPS random numbers, contexts):
// forwarded like a cryptographic command; context allocation goes on only in that form, and is
// refused as 'W' or with the DMA bit.
TEST_F(Intake, CommandTypeTwoIsForwardedLikeCryptographicCommands) {
  app_data a = conn(100);
  uint32_t s = 0;
  ASSERT_TRUE(logged_in_session(1, a, s));
  Bytes fips = typed(request_body({}, 0, 1, {1024}), kContexts);
  feed(1, a, message('Y', 5, s, 20, fips));
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(header_of(g_forwarded[0]).msg_type, 'Y');
  EXPECT_EQ(header_of(g_forwarded[0]).req_id, 20u);
  feed(1, a, message('Y', 1, s, 21, typed(request_body({}, 0, 1, {24}), kContexts)));
  ASSERT_EQ(g_forwarded.size(), 2u);
  EXPECT_EQ(header_of(g_forwarded[1]).req_id, 21u);
  for (const auto& [type, opcode] : {std::pair{uint8_t{'W'}, uint16_t{1}}, std::pair{uint8_t{'Y'}, uint16_t{0x81}}}) {
    feed(1, a, message(type, opcode, s, 21, typed(request_body({}, 0, 1, {24}), kContexts)));
    EXPECT_EQ(header_of(last(1)).status, 0x40000048u) << type;
  }
  // Nor in the library's rarer message types.
  for (uint8_t type : {uint8_t{'q'}, uint8_t{'r'}, uint8_t{'s'}}) {
    feed(1, a, message(type, 5, s, 22, fips));
    EXPECT_EQ(header_of(last(1)).status, 0x40000048u) << type;
  }
  EXPECT_EQ(g_forwarded.size(), 2u);
}

// A server runs the command a request's command type and opcode name, whatever message type
// carries it: a command is taken only as the command table has it, in the message type the client
// library sends it in (management commands as 'V', where the daemon answers, guards or refuses
// them; class 2 as 'Y' or 'V'; decrypt-and-re-encrypt as 'q' or 'W'); the management wrap and
// unwrap of the old numbering and the session authorisation are never forwarded.
TEST_F(Intake, CommandsOnlyInTheirOwnMessageType) {
  app_data a = conn(100);
  uint32_t s = 0;
  ASSERT_TRUE(logged_in_session(1, a, s));
  const Bytes cmd(40, 0);
  struct Row {
    uint8_t msg_type;
    uint16_t command_type;
    uint16_t opcode;
  };
  std::vector<Row> refused;
  for (uint8_t type : {uint8_t{'W'}, uint8_t{'X'}, uint8_t{'Y'}}) {
    for (uint16_t op : {13, 14, 36, 37, 38, 39, 146, 147, 17, 21, 23, 221})
      for (uint16_t ct : {0, 3, 0xFEFF}) refused.push_back({type, ct, op});
  }
  refused.push_back({'V', kCrypto, 0x060E});
  refused.push_back({'V', 15, 0x0101});
  refused.push_back({'W', 9, 4});
  refused.push_back({'X', kCrypto, 0x060E});
  refused.push_back({'Y', 9, 4});
  for (uint16_t op : {26, 27, 221}) refused.push_back({'V', 0, op});
  // Context allocation other than the library's 'Y' form.
  for (const auto& [type, op] : {std::pair{'Y', 0x81}, std::pair{'V', 1}, std::pair{'V', 0x81}, std::pair{'W', 1}})
    refused.push_back({static_cast<uint8_t>(type), kContexts, static_cast<uint16_t>(op)});
  uint32_t req = 100;
  for (const Row& r : refused) {
    feed(1, a, message(r.msg_type, r.opcode, s, ++req, typed(request_body(cmd, 1, 0, {40}), r.command_type)));
    EXPECT_EQ(header_of(last(1)).status, 0x40000048u)
        << r.msg_type << " type " << r.command_type << " opcode " << r.opcode;
    EXPECT_EQ(header_of(last(1)).req_id, req);
  }
  EXPECT_TRUE(g_forwarded.empty());
  // Each class in its own message type goes on (class 2 also as 'V' and class 15 also as 'W', as
  // the daemon's own build of the library sends them).
  const Row forwarded[] = {{'W', kCrypto, 0x060E}, {'q', 15, 0x0101}, {'W', 15, 0x0101}, {'X', 9, 4},
                           {'Y', kContexts, 5}, {'V', kContexts, 5}, {'Y', kContexts, 1}};
  for (const Row& r : forwarded)
    feed(1, a, message(r.msg_type, r.opcode, s, ++req, typed(request_body(cmd, 1, 0, {40}), r.command_type)));
  EXPECT_EQ(g_forwarded.size(), std::size(forwarded));
}

// Requests of a logged-in session that cannot go to a server: a body too short for a request
// buffer is the router's to refuse (operation failed), whatever message type carries it; more than
// 32 descriptors fail the request; context allocation as 'W' is refused with a line of its own.
TEST_F(Intake, MalformedRequestsOfALoggedInSession) {
  app_data a = conn(100);
  uint32_t s = 0;
  ASSERT_TRUE(logged_in_session(1, a, s));
  app_io_ops ops{&fake_send, &fake_preferred, &send_to_server};
  set_app_io(&ops);
  uint32_t req = 30;
  for (uint8_t type : {uint8_t{'W'}, uint8_t{'X'}, uint8_t{'Y'}}) {
    feed(1, a, message(type, 0x060E, s, ++req, Bytes(10, 0)));
    EXPECT_EQ(header_of(last(1)).status, 0xADu) << type;
    EXPECT_EQ(header_of(last(1)).req_id, req);
  }
  for (uint8_t field : {1, 2}) {
    Bytes many = typed(request_body({}), kCrypto);
    many[field] = 33;
    feed(1, a, message('W', 0x060E, s, ++req, many));
    EXPECT_EQ(header_of(last(1)).status, 0x4000004Cu) << int{field};
  }
  qyvtest::LogCapture log;
  feed(1, a, message('W', 1, s, ++req, typed(request_body({}, 0, 1, {24}), kContexts)));
  EXPECT_EQ(header_of(last(1)).status, 0x40000048u);
  EXPECT_TRUE(log.contains("INF: ") && log.contains(": Context allocation request not allowed\n")) << log.all();
  EXPECT_FALSE(log.contains("Command is not supported.")) << log.all();
  EXPECT_TRUE(g_forwarded.empty());
}

TEST_F(Intake, NotLoggedInRefusesOnlyThatRequest) {
  app_data a = conn(100);
  const uint32_t app = app_init_on(1, a);
  const uint32_t s = open_session(1, a, app);
  g_preferred = true;
  Bytes two = message('W', 0x060E, s, 21, typed(request_body({}), kCrypto));
  const Bytes info = message('V', 39, s, 22, Bytes(32, 0));
  two.insert(two.end(), info.begin(), info.end());
  const size_t before = g_sent[1].size();
  feed(1, a, two);
  ASSERT_EQ(g_sent[1].size(), before + 2);
  const Bytes refused = g_sent[1][before];
  ASSERT_EQ(refused.size(), 56u);
  qyv_msg_fixed z{};
  z.req_id = 21;
  z.status = 0x40000050;
  Bytes want(56);
  vorlin::wire::write_header(z, want.data());
  EXPECT_EQ(refused, want);  // zero except status and req_id
  EXPECT_EQ(be32(g_sent[1][before + 1], 56), 0u);  // the next buffered request was still answered
  // Without any server the same request is refused the same way; an unknown session gets 0x40000051.
  g_preferred = false;
  feed(1, a, message('W', 0x060E, s, 23, typed(request_body({}), kCrypto)));
  EXPECT_EQ(header_of(last(1)).status, 0x40000050u);
  g_preferred = true;
  feed(1, a, message('W', 0x060E, s + 5, 24, typed(request_body({}), kCrypto)));
  EXPECT_EQ(header_of(last(1)).status, 0x40000051u);
}

TEST_F(Intake, LoginFromTheCachedClusterLogin) {
  app_data a = conn(100), b = conn(200);
  const uint32_t app_a = app_init_on(1, a);
  const uint32_t app_b = app_init_on(2, b);
  const uint32_t sa = open_session(1, a, app_a);
  const uint32_t sb = open_session(2, b, app_b);
  // Without a server and with nobody logged in, a login cannot run.
  Bytes cmd(64, 0);
  put_be32(cmd, 20, 1);
  memcpy(&cmd[28], "alice", 5);
  put_be32(cmd, 60, 6);
  Bytes login = request_body(cmd);
  const char pw[] = "secret";
  login.insert(login.end(), pw, pw + 7);
  feed(2, b, message('V', 13, sb, 30, login));
  EXPECT_EQ(header_of(last(2)).status, 0x40000040u);
  // Application a is logged in through the cluster; b logs in from the cache.
  g_preferred = true;
  ASSERT_EQ(session_mark_privilege_app_sessions((app_a >> 14) & 0x3ff), 0);
  global_app[(app_a >> 14) & 0x3ff].state = STATE_LOGGEDIN;
  glgn_info.app_lgn_count = 1;
  strcpy(glgn_info.user_name, "alice");
  strcpy(glgn_info.password, "secret");
  glgn_info.ulFlags = 0;
  // Anything but the cached user, password and flags is another user: the password is compared
  // over its whole field, so neither a longer one nor a prefix of the cached one passes.
  std::vector<Credential> wrongs = other_credentials();
  wrongs.push_back({"not a crypto user", login_body(2, "alice", "secret", 0)});
  for (const auto& w : wrongs) {
    feed(2, b, message('V', 13, sb, 31, w.body));
    EXPECT_EQ(be32(last(2), 56), 0x40000049u) << w.what;
    EXPECT_EQ(glgn_info.app_lgn_count, 1) << w.what;
  }
  Bytes unterminated = login;
  unterminated.back() = 'x';
  feed(2, b, message('V', 13, sb, 32, unterminated));
  EXPECT_EQ(header_of(last(2)).status, 0x4000004Cu);
  feed(2, b, message('V', 13, sb, 33, login));
  EXPECT_EQ(be32(last(2), 56), 0u);
  EXPECT_EQ(glgn_info.app_lgn_count, 2);
  EXPECT_TRUE(is_sess_privileged(sb, -1));
  // Process 200 cannot ride on a's session.
  feed(2, b, message('W', 0x060E, sa, 34, typed(request_body({}), kCrypto)));
  EXPECT_EQ(header_of(last(2)).status, 0x40000051u);  // not a session of this process
  EXPECT_TRUE(g_forwarded.empty());
  // Closing a's only session leaves b logged in: count drops to 1, no cluster logout.
  feed(1, a, message('V', 38, sa, 35, Bytes(16, 0)));
  EXPECT_EQ(be32(last(1), 56), 0u);
  EXPECT_EQ(glgn_info.app_lgn_count, 1);
  EXPECT_EQ(glgn_info.state, CLIENT_LOGIN_LOGOUT_OP_COMPLETE);
  // The last logged-in application closes its only session: a cluster logout is due.
  feed(2, b, message('V', 38, sb, 36, Bytes(16, 0)));
  EXPECT_EQ(be32(last(2), 56), 0u);
  EXPECT_EQ(glgn_info.app_lgn_count, 1);
  EXPECT_EQ(glgn_info.state, CLIENT_IN_LOGOUT_RETRY);
  EXPECT_TRUE(glgn_info.logout_waiting);
}

// While a cluster login waits, a further application's login joins it only with the identity
// being logged in: any other credential is told to retry and is not queued, so it can never be
// answered with that login's outcome.
TEST_F(Intake, ALoginJoinsAPendingLoginOnlyWithItsIdentity) {
  app_data a = conn(100), b = conn(200);
  const uint32_t app_a = app_init_on(1, a);
  const uint32_t app_b = app_init_on(2, b);
  open_session(1, a, app_a);
  const uint32_t sb = open_session(2, b, app_b);
  g_preferred = true;
  qyv_msg_fixed first{};
  first.msg_type = 'V';
  first.opcode = 13;
  first.sess_handle = app_a;
  {
    PthreadLock g(&login_pending_lock);
    ASSERT_EQ(add_app_to_pending_login_list_no_lock(1, first, (app_a >> 14) & 0x3ff, nullptr), 1);
  }
  uint32_t req = 30;
  // The login that waits has not recorded its identity yet (as between its queueing and its start,
  // or its start and its recording): nobody joins it, whatever the credentials, for they cannot
  // be compared.
  std::vector<Credential> all = other_credentials();
  all.push_back({"the identity about to be recorded", login_body(1, "alice", "secret", 0)});
  for (const clinet_login_state state : {CLIENT_LOGIN_LOGOUT_OP_COMPLETE, CLIENT_IN_LOGIN}) {
    glgn_info.state = state;
    for (const auto& w : all) {
      const size_t sent = g_sent[2].size();
      feed(2, b, message('V', 13, sb, ++req, w.body));
      ASSERT_EQ(g_sent[2].size(), sent + 1) << w.what << " " << state;
      EXPECT_EQ(header_of(last(2)).status, 0x40000053u) << w.what << " " << state;
      EXPECT_EQ(login_pending_count(), 1u) << w.what << " " << state;
      EXPECT_EQ(glgn_info.user_name[0], '\0') << w.what << " " << state;
    }
  }
  glgn_info.state = CLIENT_LOGIN_LOGOUT_OP_COMPLETE;
  strcpy(glgn_info.user_name, "alice");
  strcpy(glgn_info.password, "secret");
  glgn_info.ulFlags = 0;
  for (const auto& w : other_credentials()) {
    const size_t sent = g_sent[2].size();
    feed(2, b, message('V', 13, sb, ++req, w.body));
    ASSERT_EQ(g_sent[2].size(), sent + 1) << w.what;
    EXPECT_EQ(header_of(last(2)).status, 0x40000053u) << w.what;
    EXPECT_EQ(login_pending_count(), 1u) << w.what;
  }
  // The same identity joins: queued, answered when the cluster login ends.
  const size_t sent = g_sent[2].size();
  feed(2, b, message('V', 13, sb, ++req, login_body(1, "alice", "secret", 0)));
  EXPECT_EQ(g_sent[2].size(), sent);
  EXPECT_EQ(login_pending_count(), 2u);
  remove_conn_from_pending_login_reqs(2);
  remove_conn_from_pending_login_reqs(1);
  EXPECT_EQ(login_pending_count(), 0u);
}

}  // namespace

namespace {

bool g_cache = false;
int g_parked = 0;
bool fake_cached(uint16_t opcode, uint8_t* out, size_t cap, size_t* len) {
  const size_t n = opcode == 148 ? 664 : 264;
  if (!g_cache || cap < n) return false;
  memset(out, 0, n);
  out[20] = static_cast<uint8_t>(opcode);  // marks whose cache it is
  *len = n;
  return true;
}
bool fake_partition(char out[16]) {
  memset(out, 0, 16);
  memcpy(out, "PARTITION_1", 11);
  return true;
}
bool fake_firmware(char out[64]) {
  memset(out, 0, 64);
  memcpy(out, "Simulated HSM firmware 3.04.05", 30);
  return true;
}
int fake_park(connid, const qyv_msg_fixed&) { return g_parked++ == 0 ? 0 : 1; }

class IntakeWithServers : public Intake {
 protected:
  void SetUp() override {
    Intake::SetUp();
    g_cache = false;
    g_parked = 0;
    app_io_ops ops{&fake_send, &fake_preferred, &fake_forward, &fake_cached, &fake_partition, &fake_firmware,
                   &fake_park};
    set_app_io(&ops);
  }
};

TEST_F(IntakeWithServers, FirmwareVersionNeedsRoomForFiftyBytes) {
  g_preferred = true;
  app_data a = conn(0);
  Bytes m = message('V', 152, 0, 7, request_body({}));
  qyv_msg_fixed h = header_of(m);
  h.out_len = 49;
  vorlin::wire::write_header(h, m.data());
  feed(1, a, m);
  EXPECT_EQ(header_of(last(1)).status, 0x4000004Cu);
  // The reply is the 50-byte field, whatever room the request declares.
  h.out_len = 0xFFFF;
  vorlin::wire::write_header(h, m.data());
  feed(1, a, m);
  const Bytes r = last(1);
  ASSERT_EQ(r.size(), 56u + 50);
  EXPECT_EQ(header_of(r).out_len, 50u);
  EXPECT_EQ(header_of(r).status, 0u);
  EXPECT_EQ(header_of(r).req_id, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 56)), "Simulated HSM firmware 3.04.05");
  EXPECT_TRUE(g_forwarded.empty());
}

TEST_F(IntakeWithServers, PartitionInformationAsksForTheDaemonsPartition) {
  g_preferred = true;
  app_data a = conn(0);
  Bytes cmd(36, 0);
  memcpy(cmd.data() + 20, "OTHER_PARTITION", 15);
  feed(1, a, message('V', 162, 0, 3, request_body(cmd, 1, 1, {36, 264})));
  ASSERT_EQ(g_forwarded.size(), 1u);
  const Bytes& f = g_forwarded[0];
  const size_t name_at = 56 + 40 + 12 + 20;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + name_at), 16), std::string("PARTITION_1\0\0\0\0\0", 16));
  EXPECT_EQ(header_of(f).inconnid, 1u);
}

TEST_F(IntakeWithServers, WithoutServersInformationComesFromTheCacheAndListingsWait) {
  app_data a = conn(0);
  // Nothing cached yet.
  feed(1, a, message('V', 148, 0, 4, request_body({}, 0, 1, {748})));
  EXPECT_EQ(header_of(last(1)).status, 0x40000040u);
  g_cache = true;
  for (uint16_t op : {148, 162}) {
    Bytes cmd(op == 162 ? 36 : 0, 0);
    feed(1, a, message('V', op, 0, 5, request_body(cmd, op == 162 ? 1 : 0, 1, op == 162 ? std::vector<uint16_t>{36, 264}
                                                                                       : std::vector<uint16_t>{748})));
    const Bytes r = last(1);
    ASSERT_EQ(r.size(), 56u + (op == 148 ? 664 : 264)) << op;
    EXPECT_EQ(header_of(r).status, 0u);
    EXPECT_EQ(r[56 + 20], static_cast<uint8_t>(op));
  }
  // A user listing is not answered: it stays in the input, and so does what follows it.
  const size_t before = g_sent[1].size();
  Bytes cmd(28, 0);
  const Bytes listing = message('V', 253, 0, 6, request_body(cmd, 1, 1, {28, 24}));
  const Bytes version = message('U', 0, 0, 8, {}, 8);
  evbuffer_add(in_, listing.data(), listing.size());
  evbuffer_add(in_, version.data(), version.size());
  EXPECT_EQ(daemon_app_readcb(1, &a, in_), 0u);
  EXPECT_EQ(daemon_app_readcb(1, &a, in_), 0u);
  EXPECT_EQ(g_sent[1].size(), before);
  EXPECT_EQ(evbuffer_get_length(in_), listing.size() + version.size());
  EXPECT_EQ(g_parked, 2);
}

}  // namespace
