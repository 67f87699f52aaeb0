// Hostile local processes against the bounded lines of qyv_client_daemon on a three-node hsm_sim
// cluster, a fourth round with the code in hand: floods of connections, log-ins and log-outs with
// the right password (joined to the cluster's log-in, and whole cluster log-in cycles), refused
// log-ins while a cluster log-in runs, key generations (made and refused by the servers), failed
// log-ins and the servers' answers to them, and refused requests with debug lines on. Each case
// counts the lines a flood wrote against the bound of a reason (12 lines in full and one count
// line per account and interval), waiting for answers and log lines only.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "daemon_app_support.h"
#include "test_support.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

struct Rig {
  explicit Rig(const json& client = json::object()) : cluster(dir, 0, users_config()) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], true, client.empty() ? json::object() : json{{"client", client}});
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

const std::string kCounted = "more requests refused: ";
const std::string kMarker = "Invalid input buffer for QD_APP_INITIALIZE";
Bytes short_set_up(uint32_t id) { return app_message('V', 146, 0, id, Bytes(4, 0)); }

// Lines of the log holding `what` (only those told in full when `full_only`).
size_t lines_in(const std::string& out, const std::string& what, bool full_only = false) {
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
    const size_t from = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    if (!full_only || out.substr(from, at - from).find(kCounted) == std::string::npos) ++n;
  }
  return n;
}
size_t lines_with(const Daemon& d, const std::string& what, bool full_only = false) {
  return lines_in(d.proc->output(), what, full_only);
}
size_t newlines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// A refused set-up on a connection of its own whose line is in the log: what the daemon wrote for
// requests answered before it is written by then (or is being written by another thread).
bool marked(const Daemon& d, uint32_t id) {
  const size_t before = lines_with(d, kMarker);
  RawApp m(test_daemon_id());
  return m.ask(short_set_up(id)).size() >= 56 && wait_for([&] { return lines_with(d, kMarker) > before; });
}

// Lines of one reason an account may write in an interval: its lines in full and one count.
constexpr size_t kAccountBound = 12 + 1;

// A process in the account `uid` (no change when the test does not run as root).
bool become(uid_t uid) {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// The error-state query without an application: answered at once with an error, no line.
Bytes plain_query(uint32_t id) { return app_message('U', 0, 0, id, {}, 10); }

// One application on its own connection, initialised, with one session.
struct App {
  App() : raw(test_daemon_id()) {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool ok() const { return raw.ok() && app != 0xFFFFFFFFu && session != 0xFFFFFFFFu; }
  // The header status, or the response code when the header's is 0.
  static uint32_t status(const Bytes& r) {
    if (r.size() < 56) return 0xFFFFFFFFu;
    if (le32_at(r, 0) != 0) return le32_at(r, 0);
    return r.size() >= 60 ? be32_at(r, 56) : 0;
  }
  Bytes login_message(const std::string& pswd) {
    return app_message('V', 13, session, ++req, login_body(session, kUser, pswd));
  }
  uint32_t login(const std::string& pswd = kPassword) { return status(raw.ask(login_message(pswd))); }
  uint32_t logout() { return status(raw.ask(app_message('V', 14, session, ++req, Bytes(40 + 20, 0)))); }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
  uint32_t req = 10;
};

constexpr uint32_t kRetry = 0x40000053u;

// A login while the daemon logs servers in again (after the last logout) is answered "retry":
// asked again until answered otherwise, within the hang guard.
uint32_t login_retrying(App& a) {
  uint32_t rc = kRetry;
  wait_for([&] { return (rc = a.login()) != kRetry; });
  return rc;
}

uint32_t logout_retrying(App& a) {
  uint32_t rc = kRetry;
  wait_for([&] { return (rc = a.logout()) != kRetry; });
  return rc;
}

// The texts that `grown` holds more than `bound` times, with their counts.
std::string over_bound(const std::string& grown, const std::vector<std::string>& texts, size_t bound) {
  std::string over;
  for (const std::string& t : texts)
    if (const size_t n = lines_in(grown, t); n > bound) over += "  " + std::to_string(n) + " x \"" + t + "\"\n";
  return over;
}

// The `k` most frequent kinds of line in `grown` (a line's level, function and text without its
// digits), with their counts: what a flood wrote, for the test's printout.
std::string top_lines(const std::string& grown, size_t k) {
  std::map<std::string, size_t> kinds;
  for (size_t at = 0, nl; (nl = grown.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = grown.substr(at, nl - at);
    const size_t tag = line.find("brennmoorValex ");
    if (tag != std::string::npos) line = line.substr(tag + 15);
    std::erase_if(line, [](char c) { return c >= '0' && c <= '9'; });
    ++kinds[line.substr(0, 90)];
  }
  std::vector<std::pair<size_t, std::string>> by_count;
  for (const auto& [line, n] : kinds) by_count.emplace_back(n, line);
  std::sort(by_count.rbegin(), by_count.rend());
  std::string out;
  for (size_t i = 0; i < std::min(k, by_count.size()); ++i)
    out += "  " + std::to_string(by_count[i].first) + " x " + by_count[i].second + "\n";
  return out;
}

// How often the most frequent kind of line of `grown` comes.
size_t most_frequent(const std::string& grown) {
  const std::string top = top_lines(grown, 1);
  return top.empty() ? 0 : std::stoul(top.substr(2));
}

// The log from `from` up to the last marker line.
std::string grown_since(const Daemon& d, size_t from) {
  const std::string out = d.proc->output();
  const size_t end = out.rfind(kMarker);
  return end == std::string::npos || end < from ? out.substr(std::min(from, out.size())) : out.substr(from, end - from);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection floods

namespace {

const std::vector<std::string> kConnectionLines = {"New Connection, conn:", "New App Connection: ID",
                                                   "listenmain connection closed", "Application closed connection"};

struct ConnFlood {
  const char* name;
  bool forked;  // each connection its own process (of the account nobody under root)
  int connections;
};

// One connection: opened, one request answered (so the daemon has taken it), closed.
bool one_connection(uint32_t i) {
  RawApp a(test_daemon_id());
  return a.ok() && a.ask(plain_query(i)).size() >= 56;
}

bool forked_connection(uint32_t i) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!become(65534)) _exit(2);
    _exit(one_connection(i) ? 0 : 1);
  }
  int wst = 0;
  return waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
}

class DaemonConnectionFlood : public ::testing::TestWithParam<ConnFlood> {};

}  // namespace

// Holds (a fault before): a process that opens and closes connections, one after another or each
// from a fresh process of one account, grows the log by nothing at the shipped INFO level. Before,
// four INFO lines per connection, without bound: "New Connection, conn:" (daemon_callbacks.cpp:38),
// "New App Connection: ID" (daemon_app_route.cpp:1982), "listenmain connection closed." (evmt/connection.cpp:511) and
// "Application closed connection" (daemon_app_route.cpp:2050). Measured: 2000 connections of one
// process wrote 8002 lines, 2000 of each; 300 processes of one account 1202, 300 of each. Now 0
// and 0: an application's connection lines are debug lines (a server connection's stay INFO).
// Mend was: write them at DEBUG (an accepted connection is an accepted request), or through the refusal
// log's per-requester bound as an event of the peer process (its first lines in full, then
// counted).
TEST_P(DaemonConnectionFlood, ConnectionFloodGrowsTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const ConnFlood& p = GetParam();
  ASSERT_TRUE(one_connection(1));
  ASSERT_TRUE(marked(s.d, 2));
  const size_t from = s.d.proc->output().size();
  int done = 0;
  for (int i = 0; i < p.connections; ++i) {
    const uint32_t id = 100 + static_cast<uint32_t>(i);
    done += p.forked ? forked_connection(id) : one_connection(id);
  }
  ASSERT_EQ(done, p.connections);
  ASSERT_TRUE(marked(s.d, 3));
  const std::string grown = grown_since(s.d, from);
  std::printf("%s: %d connections wrote %zu lines:", p.name, p.connections, newlines(grown));
  for (const std::string& t : kConnectionLines) std::printf(" %zu", lines_in(grown, t));
  std::printf("\n");
  EXPECT_EQ(over_bound(grown, kConnectionLines, kAccountBound), "") << p.connections << " connections";
  EXPECT_LE(newlines(grown), kConnectionLines.size() * kAccountBound) << grown.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Floods, DaemonConnectionFlood,
                         ::testing::Values(ConnFlood{"OneProcess", false, 2000}, ConnFlood{"Processes", true, 300}),
                         [](const ::testing::TestParamInfo<ConnFlood>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Log-ins with the right password

// Lines a log-in and a log-out with the right password write at INFO (a log-in joined to the
// cluster's, a whole cluster log-in and log-out).
const std::vector<std::string> kLoginLines = {" logged in",
                                              " logged out",
                                              "Client login request completed",
                                              "Updating app ",
                                              "Logged out of app",
                                              "Logout reply from server",
                                              "Logout successful in server",
                                              "Got response from all servers",
                                              "Setting client to logout pending state",
                                              "Login pending list is empty",
                                              "New preferred server node id",
                                              "New Connection, conn:",
                                              "connection closed",
                                              "Login/logout operation already in progress"};

// Holds (a fault before): with the cluster logged in by another application, a process that knows
// the password logs its own application in and out again and again; each log-in writes "App N logged in" and
// each log-out "App N logged out" at INFO (app_answers.cpp:917, :978): accepted requests with a
// line per request, without bound. Measured: 500 cycles wrote 1002 lines, 500 of each; now 0 (both
// are debug lines). Mend was:
// DLOG_DBG for both, as the other per-request lines of 1516c59 (or, if a log-in is to be audited,
// a bounded line per requester and interval).
TEST(DaemonLoginLines, JoinedLoginCyclesGrowTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App holder;
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder.login(), 0u) << s.d.proc->output().substr(0, 4000);
  App a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(), 0u);
  ASSERT_EQ(a.logout(), 0u);
  ASSERT_TRUE(marked(s.d, 3));
  const size_t from = s.d.proc->output().size();
  constexpr int kCycles = 500;
  int done = 0;
  for (int i = 0; i < kCycles; ++i) done += a.login() == 0 && a.logout() == 0;
  ASSERT_EQ(done, kCycles) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 4));
  const std::string grown = grown_since(s.d, from);
  std::printf("joined: %d log-in/log-out cycles wrote %zu lines (%zu \"logged in\", %zu \"logged out\")\n", kCycles,
              newlines(grown), lines_in(grown, " logged in"), lines_in(grown, " logged out"));
  EXPECT_EQ(over_bound(grown, kLoginLines, kAccountBound), "");
  EXPECT_LE(newlines(grown), 4 * kAccountBound) << grown.substr(0, 3000);
}

// Holds (a fault before): one process logs the cluster in and out (its application the only one
// logged in), again
// and again: every cycle is accepted and writes its progress at INFO, "Updating app N as logged
// in" (lgn_hsm.cpp:125),
// "Logged out of app" and "App N logged out" (lgn_ha_ops.cpp:644, :647), per server "Logout reply
// from server" and "Logout successful in server" (lgn_ha_ops.cpp:811, :816), "Got response from
// all servers" (lgn_ha_ops.cpp:818); and the last log-out starts every server connection again,
// whose set-up writes some 25 INFO lines per connection ("Started Job for app initiate to server",
// "initialize PARTITION_", "Connected to server", "Handshake done, established SSL with firmware",
// "Got Partition Info", "Authorize session SUCCESS", "Connection lost with Server", ...).
// Measured: 30 cycles wrote 3434 to 3645 lines (some 115 a cycle; 147 "Started Job for app
// initiate to server", 95 "New Connection", 30 of each log-in/log-out line; 4477 in a later run).
// Now 146 lines for 30 cycles, at most 3 of any kind: the per-request progress lines are debug
// lines, the cluster logged in or out is a line the request caused (bounded under its requester),
// and so are the lines of the server connections its last log-out restarted. Mend was: the log-in's
// and log-out's progress lines at DEBUG, as the log-in's own progress lines already are; the set-up of
// a server connection that a client's log-out caused is one line per server (its outcome), the
// steps at DEBUG, or its lines bounded as a consequence of the request (refusal_log::consequence
// is the means 1516c59 has for that).
TEST(DaemonLoginLines, ClusterLoginCyclesGrowTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(login_retrying(a), 0u) << s.d.proc->output().substr(0, 4000);
  ASSERT_EQ(a.logout(), 0u);
  ASSERT_TRUE(marked(s.d, 3));
  const size_t from = s.d.proc->output().size();
  constexpr int kCycles = 30;
  int done = 0;
  std::string failed;
  for (int i = 0; i < kCycles; ++i) {
    const uint32_t in = login_retrying(a), out = in == 0 ? logout_retrying(a) : 0;
    if (in == 0 && out == 0)
      ++done;
    else
      failed += " " + std::to_string(in) + "/" + std::to_string(out);
  }
  ASSERT_EQ(done, kCycles) << "log-in/log-out:" << failed;
  ASSERT_TRUE(marked(s.d, 4));
  const std::string grown = grown_since(s.d, from);
  std::printf("cluster: %d log-in/log-out cycles wrote %zu lines:\n", kCycles, newlines(grown));
  std::printf("%s", top_lines(grown, 25).c_str());
  EXPECT_EQ(over_bound(grown, kLoginLines, kAccountBound), "");
}

// ---------------------------------------------------------------------------------------------
// Refused log-ins while a cluster log-in runs

namespace {

// The servers keep the log-in's answer back until the test lets it go: the cluster log-in runs
// for as long as the test wants (as with slow servers), so that every request of the flood meets
// it.
struct HeldLogin {
  explicit HeldLogin(Rig& rig) : s(rig) {
    for (int node = 0; node < 3; ++node)
      ok = ok && s.cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 86}, {"opcode", 13},
                                    {"action", "defer"}})["ok"] == true;
  }
  bool release() {
    return s.cluster.control({{"cmd", "clear_faults"}})["ok"] == true &&
           s.cluster.control({{"cmd", "release"}})["ok"] == true;
  }
  // Every node has the log-in waiting.
  bool waiting() {
    for (int node = 0; node < 3; ++node)
      if (s.cluster.trace_count(node, {{"e2e_msg", 2}, {"opcode", 13}}) < 1) return false;
    return true;
  }
  Rig& s;
  bool ok = true;
};

const std::vector<std::string> kInProgressLines = {
    "Login of different user in progress", "Login/logout operation already in progress",
    "Adding login request to pending list", "Failed to add login to pending list"};

}  // namespace

// Holds (a fault before): while a cluster log-in runs (its servers slow to answer), any local
// process with an
// application of its own (no log-in needed) sends log-ins with another password, all pipelined on
// one connection; each is refused ("retry") and writes four lines, none through the refusal log:
// "Login/logout operation already in progress:1" INFO (app_intake.cpp:204), "Adding login request
// to pending list as a login is running" INFO (app_intake.cpp:218) and "Login of different user in
// progress" ERR (lgn_hsm.cpp:254), and "Failed to add login to pending list. Error:1073741907" ERR
// (app_intake.cpp:221). Measured: 1000 refused log-ins wrote 4003 lines, 1000 of each of the four;
// now 6 (3 of each ERR line, the two INFO lines at DEBUG). Mend was: the two INFO lines at DEBUG
// (they are the progress of one request) and the refusal as
// DLOG_REFUSED_ERR (likewise "Login in progress whose identity is not known yet", lgn_hsm.cpp:248).
TEST(DaemonLoginInProgress, RefusedLoginsDuringALoginGrowTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim, attacker;
  ASSERT_TRUE(victim.ok() && attacker.ok());
  HeldLogin held(s);
  ASSERT_TRUE(held.ok);
  ASSERT_TRUE(victim.raw.put(victim.login_message(kPassword)));
  ASSERT_TRUE(wait_for([&] { return held.waiting(); })) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 3));
  const size_t from = s.d.proc->output().size();
  constexpr int kLogins = 1000;
  Bytes all;
  for (int i = 0; i < kLogins; ++i) {
    const Bytes m = attacker.login_message("not-the-password");
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(attacker.raw.put(all));
  int refused = 0;
  for (int i = 0; i < kLogins; ++i) {
    const Bytes r = attacker.raw.receive(kHangGuard);
    ASSERT_GE(r.size(), 56u) << i << " answered\n" << s.d.proc->output().substr(0, 4000);
    refused += App::status(r) != 0;
  }
  EXPECT_EQ(refused, kLogins);
  ASSERT_TRUE(marked(s.d, 4));
  const std::string grown = grown_since(s.d, from);
  ASSERT_TRUE(held.release());
  const Bytes done = victim.raw.receive(kHangGuard);
  ASSERT_GE(done.size(), 56u);
  EXPECT_EQ(App::status(done), 0u) << "the held log-in itself";
  std::printf("in progress: %d refused log-ins wrote %zu lines:", kLogins, newlines(grown));
  for (const std::string& t : kInProgressLines) std::printf(" %zu", lines_in(grown, t));
  std::printf("\n");
  EXPECT_EQ(over_bound(grown, kInProgressLines, kAccountBound), "");
  EXPECT_LE(newlines(grown), kInProgressLines.size() * kAccountBound) << grown.substr(0, 3000);
}

// ---------------------------------------------------------------------------------------------
// Requests the servers refuse

namespace {

// An AES session key of `len` bytes, packed by the client library (7: no server makes one).
Bytes aes_key(const App& a, uint32_t req_id, uint32_t len) {
  const uint8_t label[] = "k";
  return packed_request(a.session, req_id, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, len, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 1, 0, nullptr, &h, nullptr, nullptr, nullptr, p);
  });
}

Bytes odd_aes_key(const App& a, uint32_t id) { return aes_key(a, id, 7); }
Bytes good_aes_key(const App& a, uint32_t id) { return aes_key(a, id, 32); }

// Find keys (205) with an empty template from index 0.
Bytes find_keys(const App& a, uint32_t req_id) {
  static const uint8_t kNone = 0;
  return packed_request(a.session, req_id, [&](packet_info* p) {
    uint32_t count = 16;
    return Vqx2FindKeyFromIndexAsCountTemplate(a.session, 0, &kNone, 0, 0, nullptr, &count, p, nullptr);
  });
}

struct KeyFlood {
  const char* name;
  Bytes (*request)(const App& a, uint32_t req_id);
  bool refused;
  int requests;
};

class DaemonKeyRequests : public ::testing::TestWithParam<KeyFlood> {};

}  // namespace

// Holds (a fault before; with a log-in): a logged-in process's key requests wrote lines at INFO per
// request, whether the servers make the key, find keys or refuse the request.
// - Every request the daemon sends through an operation context (key creations) writes "Command
//   will wait till timeout if server disconnects" (daemon_app_route.cpp:546): enqPendingReq
//   records no pending entry for a request with an op_ctx (daemon_app_route.cpp:589) and the
//   caller takes that for a failure.
// - A made key writes "Session key N generated on node" (key_ha_ops.cpp:264) and "Key Generation
//   success for key" (key_gen_reply_handler); a key search writes per request "handler called
//   state" 4 times (key_find_ops.cpp:315), per server "Find key reply from node", "Server N's Find
//   key complete" and "Found N handles" (key_find_ops.cpp:258, :273, :145), and "number of key
//   handles", "number of app key idx" (key_find_ops.cpp:173, :174): lines of accepted requests
//   that 1516c59 left at INFO (key_ha_ops.cpp, key_find_ops.cpp, ha_ops.cpp and token_ha_ops.cpp
//   hold some 70 DLOG_INF).
// - A request a server refuses writes the server's answer, "Response code: N" INFO and "Received
//   corrupted error info." ERR (dump_error_info, common/src/e2e_packet.cpp:154 and :166: the
//   reply's first fragment is shorter than a trace, and not empty). 1516c59 holds these lines back
//   while the reply is read (daemon_srv_reader.cpp:228) but writes them as they came whenever the
//   reply is not a log-in's (e2e_trace_release(false), daemon_srv_reader.cpp:258).
// Measured: 1000 refused generations (AES of 7 bytes, 0xb1) wrote 3002 lines, 1000 of each of the
// three; 300 made ones 902 lines, 300 of each of three; 300 searches 5102 lines (1200 "handler
// called state", 900 of each per-server line). Now 1, 0 and 0 lines (the first refusals' server
// traces were told in full before the flood). Mend was: the per-request progress lines of the HA
// operations at DEBUG; "Command will wait" only for a request without an op_ctx that is not
// recorded; the held lines released as a refusal of the reply's requester (the pending request's,
// as the log-in's reply handler does with p->who) whenever the reply's code is not 0.
// Holds too (a fault before): every request is answered as the first one was, and no server is made
// anew on the way. Before, the engine told the creation gate that a creation was answered only
// after it had let the operation go; the periodic work (every 10 ms) could destroy the answered
// operation in between, and the gate took the creation for one never answered and made its server
// anew ("Key creation on node N was never answered"), failing the next requests sent there: under
// load (8 programs side by side with 9 busy loops on 9 CPUs) 5 of 300 runs of "Refused" had one
// request answered 0x30000080 or seven 0x40000040 while no server was preferred.
TEST_P(DaemonKeyRequests, KeyRequestsGrowTheLogBoundedly) {
  const KeyFlood& p = GetParam();
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(login_retrying(a), 0u) << s.d.proc->output().substr(0, 4000);
  const Bytes first = p.request(a, 20);
  ASSERT_FALSE(first.empty());
  const uint32_t code = App::status(a.raw.ask(first));
  ASSERT_NE(code, 0xFFFFFFFFu);
  ASSERT_EQ(code != 0, p.refused) << std::hex << code;
  ASSERT_TRUE(marked(s.d, 3));
  const size_t from = s.d.proc->output().size();
  const int requests = p.requests;
  int answered = 0;
  std::map<uint32_t, int> others;  // answers with another code, by code
  for (int i = 0; i < requests; ++i) {
    const uint32_t rc = App::status(a.raw.ask(p.request(a, 100 + static_cast<uint32_t>(i))));
    if (rc == code) {
      ++answered;
    } else {
      ++others[rc];
    }
  }
  std::string odd;
  for (const auto& [rc, n] : others) {
    char one[32];
    std::snprintf(one, sizeof one, " %d x 0x%x", n, rc);
    odd += one;
  }
  EXPECT_EQ(answered, requests) << "answered otherwise:" << odd << "\n" << s.d.proc->output().substr(from, 8000);
  ASSERT_TRUE(marked(s.d, 4));
  const std::string grown = grown_since(s.d, from);
  std::printf("%s (0x%x): %d wrote %zu lines:\n%s", p.name, code, requests, newlines(grown),
              top_lines(grown, 6).c_str());
  EXPECT_LE(most_frequent(grown), kAccountBound);
  // The servers stay as they were, also when the last request is the one a fault would follow.
  EXPECT_EQ(lines_in(grown, "Connection lost with Server"), 0u) << grown.substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(Keys, DaemonKeyRequests,
                         ::testing::Values(KeyFlood{"Refused", &odd_aes_key, true, 1000},
                                           KeyFlood{"Made", &good_aes_key, false, 300},
                                           KeyFlood{"Found", &find_keys, false, 300}),
                         [](const ::testing::TestParamInfo<KeyFlood>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Failed log-ins and the servers' answers to them

namespace {

constexpr const char* kLoginFailed = "Login failed with response code 0x";

struct FailedLogin {
  const char* name;
  const char* user;
  const char* password;
  const char* first_line;  // a line of the first failure, told in full
};

// Log-ins the servers refuse while the cluster is not logged in: a name nobody has, and the
// crypto user's name with a wrong password.
const FailedLogin kFailedLogins[] = {
    {"UnknownName", "nobody_here", "wrong-pass", kLoginFailed},
    {"WrongPassword", "crypto_user", "not-the-password", kLoginFailed},
};
// A password shorter than any server takes: refused by the daemon before a server hears of it.
const FailedLogin kShortPassword = {"OneCharacterPassword", "crypto_user", "x", "min pswd len"};

uint32_t failed_login(App& a, const FailedLogin& f) {
  return App::status(a.raw.ask(app_message('V', 13, a.session, ++a.req, login_body(a.session, f.user, f.password))));
}

// A process of the account `uid` that makes `n` log-ins of `f` on a connection of its own and
// ends; true when each was refused.
bool failing_process(uid_t uid, int n, const FailedLogin& f) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!become(uid)) _exit(2);
    App a;
    if (!a.ok()) _exit(3);
    for (int i = 0; i < n; ++i) {
      const uint32_t rc = failed_login(a, f);
      if (rc == 0 || rc == 0xFFFFFFFFu) _exit(1);
    }
    _exit(0);
  }
  int wst = 0;
  return waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
}

class DaemonFailedLogins : public ::testing::TestWithParam<FailedLogin> {};

// 1000 log-ins of `f` on one connection: the first one's line is in full, and no kind of line is
// written more often than a reason's bound.
void flood_failed_logins(const FailedLogin& f) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a;
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(marked(s.d, 3));
  const size_t from = s.d.proc->output().size();
  const uint32_t code = failed_login(a, f);
  ASSERT_NE(code, 0u);
  ASSERT_NE(code, 0xFFFFFFFFu);
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, f.first_line) >= 1; })) << s.d.proc->output().substr(0, 4000);
  // Refused, each: the servers may answer later ones otherwise (a user locked after failures).
  constexpr int kLogins = 1000;
  int refused = 0;
  for (int i = 1; i < kLogins; ++i) {
    const uint32_t rc = failed_login(a, f);
    refused += rc != 0 && rc != 0xFFFFFFFFu;
  }
  EXPECT_EQ(refused, kLogins - 1);
  ASSERT_TRUE(marked(s.d, 4));
  const std::string grown = grown_since(s.d, from);
  std::printf("%s (0x%x): %d failed log-ins wrote %zu lines:\n%s", f.name, code, kLogins, newlines(grown),
              top_lines(grown, 6).c_str());
  EXPECT_GE(lines_in(grown, f.first_line, true), 1u);
  EXPECT_LE(most_frequent(grown), kAccountBound);
  EXPECT_LE(newlines(grown), 6 * kAccountBound) << grown.substr(0, 3000);
}

}  // namespace

// Holds: a flood of failed log-ins on one connection, each sent to the servers (the cluster is
// not logged in), writes its first refusal in full (the log-in's failure, with the servers'
// answers held back while their replies were read and written as that refusal's lines), and
// after that at most a reason's bound of any line, whatever the name and password: the servers'
// answers to the crypto user's name with a wrong password are bounded as those to a name nobody
// has. A good log-in still follows.
TEST_P(DaemonFailedLogins, AFloodOfFailedLoginsIsBoundedAndItsFirstToldInFull) { flood_failed_logins(GetParam()); }

// Holds (a fault before): any local process with an application of its own, no password
// needed, sends log-ins with a one-character password while the cluster is not logged in: the
// daemon refuses each
// before a server hears of it and writes four ERR lines per request, none through the refusal
// log: "min pswd len 7 and max pswd len 32" (daemon_pswd.cpp:28), "Login command failed.
// Responding to all pending login requests" (lgn_ha_ops.cpp:562), "Failed to handle HA operation
// 13 in state machine" (ha_ops.cpp:576) and "Failed to handle HA operation" (app_intake.cpp:97);
// with servers whose password encryption fails, "Password encryption failed" and "Failed to login
// on server" per server too (lgn_ha_ops.cpp:169, :227). Measured: 1000 log-ins wrote 4002 lines,
// 1000 of each; now 12, 3 of each, all bounded refusals of the requester. 1516c59 made a failed
// log-in a bounded refusal only where a server answers it (login_hsm_reply_handler). Mend was: the
// password-length refusal as DLOG_REFUSED_ERR under the
// requester of the log-in (p->who is set by then), and the lines that follow it on the same
// path (the state machine's, the intake's) inside a refusal_log::consequence, or at DEBUG.
TEST(DaemonFailedLoginsLocal, AFloodOfShortPasswordLoginsIsBounded) { flood_failed_logins(kShortPassword); }

INSTANTIATE_TEST_SUITE_P(Logins, DaemonFailedLogins, ::testing::ValuesIn(kFailedLogins),
                         [](const ::testing::TestParamInfo<FailedLogin>& i) { return std::string(i.param.name); });

// Holds (root only): a failed log-in's lines are its requester's. Processes of one account spend
// that account's lines in full of failed log-ins (and the servers' answers to them); a process of
// another account then fails one log-in, and its failure is told in full: the lines of a log-in's
// reply, read on a server connection's thread, are counted for the process that asked for it, not
// for whoever that thread served last.
TEST(DaemonFailedLoginOwner, AFailedLoginIsCountedForItsOwnRequester) {
  if (geteuid() != 0) GTEST_SKIP() << "the host lacks root for the test: it needs two accounts";
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const FailedLogin& f = kFailedLogins[1];
  // Five processes of the account nobody, four failed log-ins each: more than the account's 12
  // lines in full.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(failing_process(65534, 4, f)) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 3));
  const size_t attacker = lines_with(s.d, kLoginFailed, true);
  EXPECT_LE(attacker, 12u) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(failing_process(43001, 1, f)) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 4));
  // Each server's refusal is a line of its own: the other account's first ones are in full.
  EXPECT_GT(lines_with(s.d, kLoginFailed, true), attacker) << "the other account's failure is not in the log";
}

// ---------------------------------------------------------------------------------------------
// Debug lines

// Holds: a flood of refused requests (an unknown operation) at INFO writes the refusal's first
// lines in full and then counts them. DEBUG is a level for diagnosis, not one the configuration
// ships with: there every request writes its debug lines (measured before: 2000 refused requests
// wrote 2020 lines at DEBUG, 2001 of "Client daemon recieved msg_type 85 and opcode 0"), and the
// bound is not promised. Measured at INFO: 3 lines, the refusal's three in full.
TEST(DaemonRefusedAtInfo, RefusedRequestsGrowTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_TRUE(marked(s.d, 2));
  const size_t from = s.d.proc->output().size();
  RawApp a(test_daemon_id());
  constexpr int kRequests = 2000;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i)
    answered += a.ask(app_message('U', 0, 0, 100 + static_cast<uint32_t>(i), {}, 99)).size() >= 56;
  EXPECT_EQ(answered, kRequests);
  ASSERT_TRUE(marked(s.d, 3));
  const std::string grown = grown_since(s.d, from);
  std::printf("info: %d refused requests wrote %zu lines:\n%s", kRequests, newlines(grown),
              top_lines(grown, 6).c_str());
  EXPECT_LE(most_frequent(grown), kAccountBound);
}
