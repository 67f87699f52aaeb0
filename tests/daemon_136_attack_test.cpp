// Another local process against qyv_client_daemon on a three-node hsm_sim cluster, with the code
// in hand: refusals that should cost the daemon a bounded amount of log whatever is refused and
// however the connections come and go; searches and the error query that should answer another
// application's session key as a number nobody holds; EAP-FAST requests that name another
// process's key or context; and an application that should hand its login only to root or the
// named account on the TCP socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_session.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

// The program is built twice: with the daemon's test support (everything but the last part), and
// with the client library's socket transport (the last part, which runs the library's own
// connection to the daemon).
#ifndef ORV_ATTACK_SOCKET_TRANSPORT

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint64_t kSessionBit = 0x20000;

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

uint64_t be64_at(const Bytes& b, size_t at) {
  if (b.size() < at + 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

uint32_t status_of(const Bytes& r) {
  if (r.size() < 56) return 0xFFFFFFFFu;
  return le32_at(r, 0) != 0 || r.size() < 60 || r[48] == 'W' ? le32_at(r, 0) : be32_at(r, 56);
}

// A request as the client library lays it out (request buffer, descriptors, inputs).
struct Req {
  uint8_t msg_type = 'W';
  uint16_t opcode = 0;
  uint16_t command_type = 1;
  uint64_t ctx = 0, key = 0;
  std::vector<Bytes> in;
  std::vector<uint16_t> out;
};
Bytes body_of(const Req& r) {
  Bytes b(40, 0);
  b[1] = static_cast<uint8_t>(r.in.size());
  b[2] = static_cast<uint8_t>(r.out.size());
  size_t dlen = 0, rlen = 0;
  for (const Bytes& i : r.in) dlen += i.size();
  for (uint16_t o : r.out) rlen += o;
  orv::put_le16(b.data() + 8, static_cast<uint16_t>(dlen));
  orv::put_le16(b.data() + 10, static_cast<uint16_t>(rlen));
  orv::put_le16(b.data() + 12, r.command_type);
  orv::put_le32(b.data() + 20, 20);
  orv::put_le64(b.data() + 24, r.ctx);
  orv::put_le64(b.data() + 32, r.key);
  for (const Bytes& i : r.in) {
    const uint8_t d[6] = {0, 0, static_cast<uint8_t>(i.size()), static_cast<uint8_t>(i.size() >> 8),
                          static_cast<uint8_t>(i.size()), static_cast<uint8_t>(i.size() >> 8)};
    b.insert(b.end(), d, d + 6);
  }
  for (uint16_t o : r.out) {
    const uint8_t d[6] = {1, 0, static_cast<uint8_t>(o), static_cast<uint8_t>(o >> 8), static_cast<uint8_t>(o),
                          static_cast<uint8_t>(o >> 8)};
    b.insert(b.end(), d, d + 6);
  }
  for (const Bytes& i : r.in) b.insert(b.end(), i.begin(), i.end());
  return b;
}

struct App {
  explicit App(int daemon_id) : raw(daemon_id) { open(); }
  explicit App(RawApp::Tcp tcp) : raw(tcp) { open(); }
  void open() {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool login() {
    return status_of(raw.ask(app_message('V', 13, session, ++req, login_body(session, kUser, kPassword)))) == 0;
  }
  Bytes ask(const Req& r) { return raw.ask(app_message(r.msg_type, r.opcode, session, ++req, body_of(r))); }
  uint32_t status(const Req& r) { return status_of(ask(r)); }
  // An AES key: a token key on every node, or a session key on the node that made it.
  uint64_t aes(bool token) {
    const uint8_t label[] = "atk";
    const Bytes r = raw.ask(packed_request(session, ++req, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                    label, 3, token ? 1 : 0, nullptr, &h, nullptr, nullptr, nullptr, p);
    }, token ? 1 : 0));
    return status_of(r) == 0 ? be64_at(r, 56 + 16) : 0;
  }
  // Find single key (191): the reply's status.
  uint32_t find_single(uint64_t handle) {
    const Bytes r = raw.ask(packed_request(session, ++req, [&](packet_info* p) {
      uint32_t count = 1;
      return Vqx2FindKeyFromIndex3(session, 0, handle, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, nullptr, 0, nullptr, 0, nullptr,
                                   0, nullptr, 0, nullptr, 0, nullptr, &count, p, nullptr);
    }));
    return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
  }
  // Find keys (205) with an empty template from index 0: every handle listed.
  std::vector<uint64_t> find_all(uint32_t room) {
    static const uint8_t kNone = 0;
    const Bytes r = raw.ask(packed_request(session, ++req, [&](packet_info* p) {
      uint32_t count = room;
      return Vqx2FindKeyFromIndexAsCountTemplate(session, 0, &kNone, 0, 0, nullptr, &count, p, nullptr);
    }));
    std::vector<uint64_t> out;
    for (size_t at = 56 + 24; at + 8 <= r.size(); at += 8)
      if (be64_at(r, at) != 0) out.push_back(be64_at(r, at));
    return out;
  }
  // The cluster error query ('U', operation 10): each node's result of the last request.
  std::map<int, uint32_t> error_state() {
    const Bytes r = raw.ask(app_message('U', 0, 0, ++req, {}, 10));
    std::map<int, uint32_t> out;
    if (r.size() != 56 + 256) return out;
    for (int i = 0; i < 32; ++i) {
      const uint32_t node = le32_at(r, 56 + 8 * i);
      if (node != 0xFFFFFFFFu) out[static_cast<int>(node)] = le32_at(r, 56 + 8 * i + 4);
    }
    return out;
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
  uint32_t req = 10;
};

int maker_of(uint64_t handle) { return static_cast<int>((handle >> 27) & 0x1F); }

size_t lines_with(const Daemon& d, const std::string& what) {
  const std::string out = d.proc->output();
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

// Runs `f` in a second process (as the account nobody when the test runs as root) and returns
// its lines; "failed" when it did not end well.
std::vector<std::string> in_another_process(const std::function<std::vector<std::string>()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return {"failed"};
  const pid_t pid = fork();
  if (pid < 0) return {"failed"};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string out;
    for (const std::string& l : f()) out += l + "\n";
    const auto n = static_cast<ssize_t>(out.size());
    _exit(write(fds[1], out.data(), out.size()) == n ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int wst = 0;
  std::vector<std::string> lines;
  if (waitpid(pid, &wst, 0) != pid || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) lines.push_back("failed");
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

struct Rig {
  explicit Rig(const json& client = json::object(), bool unix_socket = true) : cluster(dir, 0, users_config()) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], unix_socket, client.empty() ? json::object() : json{{"client", client}});
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

uint64_t next_seq(const Cluster& c, int node) { return c.control({{"cmd", "trace"}, {"node", node}, {"count", true}})["next"]; }
// End-to-end commands with this opcode a node was sent since `since`.
size_t sent_since(const Cluster& c, int node, int opcode, uint64_t since) {
  return c.trace(node, {{"since", since}, {"e2e_msg", 2}, {"opcode", opcode}, {"data", false}}).size();
}

// ---- Log growth -------------------------------------------------------------------------------

constexpr int kFlood = 2000;
// The first lines of a reason in full, a count line per interval, and slack for the lines a
// request logs once (log-in, application set-up).
constexpr size_t kBoundedLines = 12;

// One kind of refused request, sent kFlood times by one process, and the text of its line.
struct Flood {
  const char* what;
  const char* line;
  bool login;  // sent after a log-in
  std::function<Bytes(App&, uint32_t)> request;
};

// A process sends each kind of refused request kFlood times: the daemon's log grows by a bounded
// number of lines of that kind, whether the request needs a log-in or not. The application set-up
// requests are answered before any log-in, so any local process may send them.
void PrintTo(const Flood& f, std::ostream* os) { *os << f.what; }
class DaemonRefusalFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(DaemonRefusalFlood, OneProcessGrowsTheLogByABoundedNumberOfLines) {
  const Flood& f = GetParam();
  Rig s(json{{"max_applications_per_process", 2}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_NE(a.session, 0xFFFFFFFFu) << s.d.proc->output();
  if (f.login) {
    ASSERT_TRUE(a.login()) << s.d.proc->output();
  }
  // The second application of the process: the bound of 2 reached.
  ASSERT_EQ(be32_at(a.raw.ask(app_message('V', 146, 0, 5, Bytes(20, 0))), 56), 0u);
  const size_t before = lines_with(s.d, f.line);
  int answered = 0;
  for (int i = 0; i < kFlood; ++i) answered += !a.raw.ask(f.request(a, 1000 + static_cast<uint32_t>(i))).empty();
  ASSERT_EQ(answered, kFlood) << "every refused request is answered";
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, f.line) > before; })) << s.d.proc->output();
  const size_t grew = lines_with(s.d, f.line) - before;
  const std::string out = s.d.proc->output();
  const size_t at = out.rfind(f.line);
  const size_t from = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
  EXPECT_LE(grew, kBoundedLines) << kFlood << " requests: " << f.what << "; the last such line: "
                                 << out.substr(from, out.find('\n', at) - from);
}

// Refusals whose lines are bounded: the command of no row, the unknown daemon operation.
const Flood kBounded[] = {
    {"a command of no row", "Command is not supported.", true,
     [](App& a, uint32_t id) { return app_message('V', 0x7777, a.session, id, body_of(Req{'V', 0x7777, 0, 0, 0, {}, {}})); }},
    {"an unknown daemon operation", "Invalid command under APP_DAEMON_MSG", true,
     [](App&, uint32_t id) { return app_message('U', 0, 0, id, {}, 99); }},
};
// Refusals answered before any log-in (the application set-up past the process's bound or too
// short, a log-in naming an application that is not the process's own): any local process can
// send them without a password, and they are bounded as the others are.
const Flood kBeforeLogin[] = {
    {"log-ins naming another application each", "for QD_LOGIN", false,
     [](App&, uint32_t id) {
       const uint32_t sess = (id % 4000 + 100) << 16 | 1;
       return app_message('V', 13, sess, id, login_body(sess, kUser, kPassword));
     }},
    {"one more application past the process's bound", "applications: refusing another", false,
     [](App&, uint32_t id) { return app_message('V', 146, 0, id, Bytes(20, 0)); }},
    {"an application set-up too short", "Invalid input buffer for QD_APP_INITIALIZE", false,
     [](App&, uint32_t id) { return app_message('V', 146, 0, id, Bytes(4, 0)); }},
};
std::string flood_name(const ::testing::TestParamInfo<Flood>& p) {
  std::string n;
  bool up = true;
  for (const char* c = p.param.what; *c != 0; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      up = true;
      continue;
    }
    n += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    up = false;
  }
  return n;
}
INSTANTIATE_TEST_SUITE_P(Bounded, DaemonRefusalFlood, ::testing::ValuesIn(kBounded), flood_name);
INSTANTIATE_TEST_SUITE_P(BeforeLogin, DaemonRefusalFlood, ::testing::ValuesIn(kBeforeLogin), flood_name);

// A process at its bound of connections opens and closes one more, over and over: each is
// refused ("Process %d has %u connections open: refusing another", no log-in needed), and the log
// grows by a bounded number of lines about it.
TEST(DaemonRefusalChurn, ConnectionsPastTheProcesssBoundGrowTheLogBoundedly) {
  Rig s(json{{"max_connections_per_process", 2}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  RawApp held1(test_daemon_id()), held2(test_daemon_id());
  ASSERT_NE(held1.app_init(), 0xFFFFFFFFu) << s.d.proc->output();
  ASSERT_NE(held2.app_init(), 0xFFFFFFFFu) << s.d.proc->output();
  const std::string kLine = "connections open: refusing another";
  const size_t before = lines_with(s.d, kLine);
  int refused = 0;
  for (int i = 0; i < 500; ++i) {
    RawApp extra(test_daemon_id());
    if (!extra.ok()) continue;
    // A refused connection is closed unanswered: the reply is empty.
    refused += extra.ask(app_message('V', 146, 0, 1, Bytes(20, 0))).size() < 60;
  }
  ASSERT_GT(refused, 400) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine) > before; })) << s.d.proc->output();
  EXPECT_LE(lines_with(s.d, kLine) - before, kBoundedLines) << refused << " connections refused";
}

// Processes that each had one refusal and went would hold the places of the requesters the daemon
// follows (a few hundred, each told with its first few refusals in full), and three more would use
// up the lines of the count they all share past that. A new process's first refusal would then be
// only counted, its cause never told, however long ago the others went. Any local process can do this
// without a log-in: an unknown daemon operation is refused before one is asked for. A process
// whose last connection closes gives its place up, so the new process's first refusal is told.
TEST(DaemonRefusalRequesters, GoneProcessesKeepANewProcesssFirstRefusalOutOfTheLog) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const std::string kLine = "Invalid command under APP_DAEMON_MSG";
  constexpr int kGone = 256 + 3;
  int done = 0;
  for (int i = 0; i < kGone; ++i) {
    const std::vector<std::string> r = in_another_process([] {
      RawApp a(test_daemon_id());
      return std::vector<std::string>{a.ask(app_message('U', 0, 0, 7, {}, 99)).size() >= 56 ? "refused" : "no answer"};
    });
    done += r == std::vector<std::string>{"refused"};
  }
  ASSERT_EQ(done, kGone) << s.d.proc->output();
  const size_t before = lines_with(s.d, kLine);
  // The new process: one refusal, then a request whose line is always written (the marker that
  // the refusal's line, if any, is in the log).
  const std::string kMarker = "Invalid input buffer for QD_APP_INITIALIZE";
  const size_t markers = lines_with(s.d, kMarker);
  RawApp fresh(test_daemon_id());
  ASSERT_GE(fresh.ask(app_message('U', 0, 0, 8, {}, 99)).size(), 56u);
  ASSERT_GE(fresh.ask(app_message('V', 146, 0, 9, Bytes(4, 0))).size(), 56u);
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kMarker) > markers; })) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kLine), before + 1) << "the new process's first refusal is not in the log";
}

// ---- Searches -----------------------------------------------------------------------------------

// A victim's session keys, one on each node it comes to. Another process asks find single key
// (191) for each and for a number of the same shape that nobody holds, then the error query after
// each: the answers are the same, node for node. A search of every key (205) lists nothing of the
// victim's. The same questions about a session key of its own find it (the searches work).
TEST(DaemonSearchAttack, AnotherProcessesSessionKeyIsAnsweredAsANumberNobodyHolds) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  std::map<int, uint64_t> keys;
  for (int i = 0; i < 24 && keys.size() < 3; ++i) {
    const uint64_t k = victim.aes(false);
    ASSERT_NE(k, 0u) << s.d.proc->output();
    keys.emplace(maker_of(k), k);
  }
  ASSERT_GE(keys.size(), 2u) << "the victim's session keys all came to one node";
  const std::vector<std::string> out = in_another_process([&] {
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"no login"};
    const uint64_t own = a.aes(false);
    if (own == 0) return std::vector<std::string>{"no session key of its own"};
    const auto ask = [&](uint64_t h) {
      std::string l = "status " + std::to_string(a.find_single(h)) + " nodes";
      for (const auto& [node, rc] : a.error_state()) l += " " + std::to_string(node) + ":" + std::to_string(rc);
      return l;
    };
    std::vector<std::string> lines;
    for (const auto& [node, key] : keys) {
      // The same maker, a number nobody holds.
      const uint64_t absent = (key & ~uint64_t{0x7FFF}) | ((key + 0x1234) & 0x7FFF);
      const std::string nobody = ask(absent);
      for (const uint64_t h : {key, key | kSessionBit, key & ~kSessionBit})
        if (const std::string l = ask(h); l != nobody)
          lines.push_back("node " + std::to_string(node) + " key " + std::to_string(h) + ": " + l + " / absent: " + nobody);
    }
    int listed = 0, own_listed = 0;
    for (const uint64_t h : a.find_all(400)) {
      for (const auto& [node, key] : keys) listed += (h & ~kSessionBit) == (key & ~kSessionBit);
      own_listed += (h & ~kSessionBit) == (own & ~kSessionBit);
    }
    if (listed != 0) lines.push_back("the victim's keys listed " + std::to_string(listed) + " times");
    lines.push_back("own " + std::to_string(a.find_single(own)) + " listed " + std::to_string(own_listed));
    return lines;
  });
  ASSERT_FALSE(out.empty()) << s.d.proc->output();
  for (size_t i = 0; i + 1 < out.size(); ++i) ADD_FAILURE() << out[i];
  EXPECT_EQ(out.back(), "own 0 listed 1") << s.d.proc->output();
}

// ---- EAP-FAST -----------------------------------------------------------------------------------

// An EAP-FAST request ('V' 96/97, command type 0): the 48-byte command with the key's 4-byte handle
// at 28, the request buffer's key and context fields.
Req eap_fast(uint16_t opcode, uint32_t session, uint32_t command_key, uint64_t field_key, uint64_t ctx) {
  Bytes cmd(48, 0);
  orv::put_be32(cmd.data() + 12, session & 0x3FFFFFFF);
  orv::put_be32(cmd.data() + 28, command_key);
  return Req{'V', opcode, 0, ctx, field_key, {cmd}, {64}};
}

// Another process names the victim's session key in an EAP-FAST request (in the command, in the
// request buffer's key field, in both, with the field's upper half set) or the victim's context:
// each is refused and no node is sent the command. The same request with its own token key and
// context is forwarded.
TEST(DaemonEapFastAttack, AnotherProcessesKeyOrContextIsRefusedItsOwnForwarded) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const uint64_t vkey = victim.aes(false);
  ASSERT_NE(vkey, 0u) << s.d.proc->output();
  const Bytes vctx_r = victim.ask(Req{'Y', 1, 2, 0, 0, {}, {24}});
  ASSERT_EQ(status_of(vctx_r), 0u) << s.d.proc->output();
  const uint64_t vctx = be64_at(vctx_r, 56 + 16);
  ASSERT_NE(vctx, 0u);
  uint64_t since[3];
  for (int n = 0; n < 3; ++n) since[n] = next_seq(s.cluster, n);
  const std::vector<std::string> out = in_another_process([&] {
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"no login"};
    const uint64_t own = a.aes(true);
    const Bytes c = a.ask(Req{'Y', 1, 2, 0, 0, {}, {24}});
    const uint64_t own_ctx = status_of(c) == 0 ? be64_at(c, 56 + 16) : 0;
    if (own == 0 || own_ctx == 0) return std::vector<std::string>{"no key or context of its own"};
    const auto v32 = static_cast<uint32_t>(vkey);
    const auto o32 = static_cast<uint32_t>(own);
    struct Try {
      const char* what;
      uint32_t command_key;
      uint64_t field_key;
      uint64_t ctx;
    };
    const Try tries[] = {
        {"victim's key in the command", v32, 0, own_ctx},
        {"victim's key in command and field", v32, vkey, own_ctx},
        {"own key in the command, victim's in the field", o32, vkey, own_ctx},
        {"victim's key, field with its upper half set", v32, vkey | uint64_t{1} << 32, own_ctx},
        {"own key in the field with its upper half, victim's in the command", v32, own | uint64_t{1} << 40, own_ctx},
        {"victim's context", o32, own, vctx},
        {"victim's context, no key", 0, 0, vctx},
    };
    std::vector<std::string> lines;
    for (const uint16_t op : {uint16_t{96}, uint16_t{97}})
      for (const Try& t : tries)
        if (a.status(eap_fast(op, a.session, t.command_key, t.field_key, t.ctx)) == 0)
          lines.push_back(std::string("ran: ") + t.what + " opcode " + std::to_string(op));
    lines.push_back("refused all");
    // Its own: the command reaches a node (whatever the node makes of it).
    uint64_t mark[3];
    for (int n = 0; n < 3; ++n) mark[n] = next_seq(s.cluster, n);
    (void)a.status(eap_fast(96, a.session, o32, own, own_ctx));
    size_t reached = 0;
    for (int n = 0; n < 3; ++n) reached += sent_since(s.cluster, n, 96, mark[n]);
    lines.push_back("own reached " + std::to_string(reached));
    return lines;
  });
  ASSERT_GE(out.size(), 2u) << (out.empty() ? "" : out[0]) << s.d.proc->output();
  for (size_t i = 0; i + 2 < out.size(); ++i) ADD_FAILURE() << out[i];
  EXPECT_EQ(out[out.size() - 2], "refused all");
  EXPECT_EQ(out.back(), "own reached 1") << s.d.proc->output();
  // The attacker's own request is the only EAP-FAST command any node was sent.
  size_t sent = 0;
  for (int n = 0; n < 3; ++n) sent += sent_since(s.cluster, n, 96, since[n]) + sent_since(s.cluster, n, 97, since[n]);
  EXPECT_EQ(sent, 1u);
}

#else  // ORV_ATTACK_SOCKET_TRANSPORT

// ---- Whom the application trusts on TCP ---------------------------------------------------------

// A process of the application's own account (nobody, when the test runs as root) holds the
// daemon's TCP port while the daemon is down, and does not accept the application's connection
// until the application is done with it: the owner the application finds for the connection's
// other end is then that of a socket nobody has accepted yet. Or it holds the port with a
// dual-stack IPv6 listener, whose connections /proc/net/tcp does not list. With the default
// settings the application refuses the socket (0x40000040) and the squatter receives nothing.
struct Squat {
  const char* what;
  int family;
};
class DaemonTcpSquat : public ::testing::TestWithParam<Squat> {};

TEST_P(DaemonTcpSquat, TheApplicationsOwnAccountReceivesNothingByDefault) {
  const Squat& q = GetParam();
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t app = fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(result[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const int l = socket(q.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) _exit(3);
    uint16_t port = 0;
    if (q.family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) _exit(4);
      port = ntohs(a.sin_port);
    } else {
      const int off = 0;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      socklen_t n = sizeof a;
      if (setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
          bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        _exit(4);
      port = ntohs(a.sin6_port);
    }
    if (listen(l, 4) != 0) _exit(5);
    unsetenv("brennmoorvalex_daemon_uid");
    setenv("brennmoorvalex_daemon_socket_type", "TCPSOCKET", 1);
    setenv("brennmoorvalex_daemon_tcp_port", std::to_string(port).c_str(), 1);
    setenv("brennmoorvalex_daemon_id", std::to_string(test_daemon_id()).c_str(), 1);
    uint32_t id = 0;
    const uint32_t rc = Vqx2Initialize3(0, 0, "PARTITION_1", &id);
    // Only now is the connection accepted: whatever the application sent waits in it.
    uint32_t got = 0;
    pollfd pl{l, POLLIN, 0};
    if (poll(&pl, 1, 0) == 1) {
      const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      uint8_t buf[4096];
      const ssize_t r = c >= 0 ? recv(c, buf, sizeof buf, MSG_DONTWAIT) : -1;
      if (r > 0) got = static_cast<uint32_t>(r);
    }
    const uint32_t answer[2] = {rc, got};
    _exit(write(result[1], answer, sizeof answer) == sizeof answer ? 0 : 6);
  }
  close(result[1]);
  uint32_t answer[2] = {0, 0};
  const bool answered = read(result[0], answer, sizeof answer) == sizeof answer;
  close(result[0]);
  int st = 0;
  ASSERT_EQ(waitpid(app, &st, 0), app);
  ASSERT_TRUE(answered) << q.what << ": the application's process ended with status " << st;
  EXPECT_EQ(answer[1], 0u) << q.what << ": bytes the squatter received";
  EXPECT_EQ(answer[0], 0x40000040u) << q.what;
}

const Squat kSquats[] = {{"an IPv4 listener that has not accepted", AF_INET},
                         {"a dual-stack IPv6 listener", AF_INET6}};
std::string squat_name(const ::testing::TestParamInfo<Squat>& p) { return p.param.family == AF_INET ? "Unaccepted" : "DualStack"; }
INSTANTIATE_TEST_SUITE_P(Listeners, DaemonTcpSquat, ::testing::ValuesIn(kSquats), squat_name);

#endif  // ORV_ATTACK_SOCKET_TRANSPORT

}  // namespace
