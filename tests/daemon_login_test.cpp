// Cluster-wide login and logout through qyv_client_daemon against a three-node hsm_sim cluster:
// the first application's login logs the daemon's crypto user in on every server, later
// applications are admitted by the daemon itself, the last logout logs every server out and has
// it start up again; logins that reach only some servers are reported per node, written to a
// critical-error file, announced to the servers and handed to the alert script; a server that
// comes back is logged in again by the daemon alone; dual-factor logins are signed by a smart-card
// utility (a python3-cryptography stand-in).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app_support.h"
#include "test_support.h"
#include "vorlin/vorlin_sym.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint32_t kDualFactor = 0x40000000;

json users_config(const std::string& public_key = "") {
  json u = {{"name", kUser}, {"password", kPassword}, {"type", "CU"}};
  if (!public_key.empty()) u["public_key"] = public_key;
  return json{{"users", json::array({u})}};
}

// One application on its own connection: initialised, with one session.
struct App {
  explicit App(int daemon_id) : raw(daemon_id) {
    if (!raw.ok()) return;
    app = raw.app_init();
    const Bytes r = raw.ask(app_message('V', 36, app, 2, open_session_body()));
    session = be32_at(r, 56 + 16);
  }
  bool ok() const { return raw.ok() && app != 0xFFFFFFFFu && session != 0xFFFFFFFFu; }
  // Header status, and the response code of the answer's 16-byte response header.
  struct Answer {
    uint32_t status = 0xFFFFFFFFu;
    uint32_t code = 0xFFFFFFFFu;
  };
  Answer login(uint32_t req_id, const std::string& pswd = kPassword, uint32_t flags = 0) {
    return answer(raw.ask(app_message('V', 13, session, req_id, login_body(session, kUser, pswd, flags))));
  }
  // A login while the daemon logs servers in by itself is answered "retry" (0x40000053): asked
  // again until it is answered otherwise (within the hang guard).
  Answer login_retrying(uint32_t req_id) {
    Answer r;
    wait_for([&] { return (r = login(req_id)).status != 0x40000053u; });
    return r;
  }
  Answer logout(uint32_t req_id) {
    Bytes body(40 + 20, 0);
    return answer(raw.ask(app_message('V', 14, session, req_id, body)));
  }
  // The per-node results of an earlier request: rc by node (only the entries that name a node),
  // or the query's status as node -1.
  std::map<int, uint32_t> error_state(uint32_t req_id) {
    const Bytes r = raw.ask(app_message('U', 0, 0, req_id, {}, 10));
    std::map<int, uint32_t> out;
    if (r.size() != 56 + 256) {
      out[-1] = le32_at(r, 0);
      return out;
    }
    for (int i = 0; i < 32; ++i) {
      const uint32_t node = le32_at(r, 56 + 8 * i);
      if (node != 0xFFFFFFFFu) out[static_cast<int>(node)] = le32_at(r, 56 + 8 * i + 4);
    }
    return out;
  }
  static Answer answer(const Bytes& r) {
    Answer a;
    if (r.size() >= 56) a.status = le32_at(r, 0);
    if (r.size() >= 56 + 16) a.code = be32_at(r, 56);
    return a;
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
};

struct Rig {
  explicit Rig(const json& sim_extra = users_config(), const json& daemon_extra = json::object())
      : cluster(dir, 0, sim_extra) {
    if (!cluster.alive()) return;
    std::filesystem::create_directories(dir.file("logs"));
    write_file(dir.file("alert.sh"), "echo \"$1\" >> " + dir.file("alert.txt") + "\n");
    json extra = {{"client",
                   {{"logfiles_location", dir.file("logs")}, {"CriticalAlertScript", dir.file("alert.sh")}}}};
    for (const auto& [block, fields] : daemon_extra.items())
      for (const auto& [k, v] : fields.items()) extra[block][k] = v;
    d = start_daemon(dir, cluster.ports[0], true, extra);
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  void fault(int node, const json& f) {
    json req = f;
    req["cmd"] = "fault";
    req["node"] = node;
    req["msg_type"] = 86;
    req["opcode"] = 13;
    ASSERT_EQ(cluster.control(req)["ok"], true);
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

constexpr uint32_t kLoginFailure = 0xA3;

TEST(ClusterLogin, LoginAdmissionAndLastLogoutAcrossTheCluster) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok()) << s.d.proc->output();
  const App::Answer first = a.login(100);
  EXPECT_EQ(first.status, 0u) << s.d.proc->output();
  EXPECT_EQ(first.code, 0u);
  for (int node = 0; node < 3; ++node) EXPECT_EQ(answered(s.cluster, node, 13), std::vector<uint32_t>{0}) << node;
  auto results = a.error_state(100);
  EXPECT_EQ(results, (std::map<int, uint32_t>{{0, 0}, {1, 0}, {2, 0}}));

  // A second application is admitted by the daemon: no server hears of it.
  App b(test_daemon_id());
  ASSERT_TRUE(b.ok());
  const App::Answer second = b.login(200);
  EXPECT_EQ(second.status, 0u);
  EXPECT_EQ(second.code, 0u) << s.d.proc->output();
  // A wrong password is refused by the daemon itself.
  App c(test_daemon_id());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.login(300, "not-the-password").code, 0x40000049u);
  for (int node = 0; node < 3; ++node) EXPECT_EQ(answered(s.cluster, node, 13).size(), 1u) << node;

  // The second application's logout stays local; the last one logs every server out.
  EXPECT_EQ(b.logout(201).code, 0u);
  for (int node = 0; node < 3; ++node) EXPECT_TRUE(answered(s.cluster, node, 14).empty()) << node;
  const App::Answer last = a.logout(101);
  EXPECT_EQ(last.status, 0u);
  EXPECT_EQ(last.code, 0u);
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(answered(s.cluster, node, 14), std::vector<uint32_t>{0}) << node;
    // The node is started up again: a new management handshake after the logout.
    const json logout = messages(s.cluster, node, {{"e2e_msg", 2}, {"opcode", 14}, {"data", false}});
    ASSERT_FALSE(logout.empty()) << node;
    const uint64_t after = logout[0]["seq"].get<uint64_t>() + 1;
    EXPECT_TRUE(wait_for([&] { return s.cluster.trace_count(node, {{"msg_type", 244}, {"since", after}}) > 0; }))
        << node << s.d.proc->output();
  }
}

// A password shorter than any server takes (its encryption refuses the length) is a failed login,
// told with the length rule in the daemon's log; no server hears of it and a good login follows
// as usual. (One longer than the login record holds is refused as invalid input before.)
TEST(ClusterLogin, APasswordOfAnUnsendableLengthIsAFailedLogin) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok()) << s.d.proc->output();
  uint32_t req = 400;
  for (const std::string& pswd : {std::string("short"), std::string("six-ch")}) {
    const App::Answer r = a.login(req++, pswd);
    EXPECT_TRUE(r.status == kLoginFailure || r.code == kLoginFailure)
        << std::hex << r.status << " " << r.code << "\n" << s.d.proc->output();
    for (int node = 0; node < 3; ++node) EXPECT_TRUE(answered(s.cluster, node, 13).empty()) << node;
  }
  EXPECT_TRUE(wait_for([&] { return s.d.proc->output().find("min pswd len 7 and max pswd len 32") != std::string::npos; }))
      << s.d.proc->output();
  EXPECT_EQ(s.d.proc->output().find("Cluster operation failed"), std::string::npos) << s.d.proc->output();
  EXPECT_EQ(a.login(req).status, 0u) << s.d.proc->output();
}

TEST(ClusterLogin, PartialLoginIsACriticalErrorReportedPerNode) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  s.fault(2, {{"action", "status"}, {"status", kLoginFailure}, {"inner", true}, {"count", 1}});
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  const App::Answer ans = a.login(7);
  EXPECT_EQ(ans.status, 0u) << s.d.proc->output();
  EXPECT_EQ(ans.code, 0u);
  EXPECT_EQ(a.error_state(7), (std::map<int, uint32_t>{{0, 0}, {1, 0}, {2, kLoginFailure}}));

  // The alert script was run with the path of the critical-error file (written before it runs),
  // which names node 2 with the text of its result and the others with success.
  std::string alert;
  ASSERT_TRUE(wait_for([&] {
    alert = read_file(s.dir.file("alert.txt"));
    return !alert.empty() && alert.back() == '\n';
  })) << s.d.proc->output();
  const std::string file = alert.substr(0, alert.size() - 1);
  const std::string name = std::filesystem::path(file).filename().string();
  EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(s.dir.file("logs")));
  EXPECT_EQ(name.rfind("critical_err_info_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.rfind('_') + 1), std::to_string(test_daemon_id())) << name;
  const json doc = json::parse(read_file(file), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << read_file(file);
  EXPECT_EQ(doc["opcode"], "Login");
  std::map<std::string, std::string> status;
  for (const auto& e : doc["cluster_status"]) status[e["node"]] = e["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"0", "HSM Return: SUCCESS"},
                                                          {"1", "HSM Return: SUCCESS"},
                                                          {"2", "HSM Error: RET_USER_LOGIN_FAILURE"}}));
  // The servers were told: message 18, a 280-byte record whose entry of node 2 is {2, 163}.
  for (int node : {0, 1}) {
    std::string data;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& e : messages(s.cluster, node, {{"msg_type", 18}})) data = e.value("data", "");
      return !data.empty();
    })) << node;
    ASSERT_EQ(data.size(), 2u * 280) << data;
    EXPECT_EQ(data.substr(0, 4), "0d00");                          // opcode 13
    EXPECT_EQ(data.substr(2 * (24 + 16), 16), "02000000a3000000");  // node 2: {2, 163}
    EXPECT_EQ(data.substr(2 * 24, 16), "0000000000000000");         // node 0: {0, 0}
  }
}

struct LoginFault {
  const char* name;
  std::vector<json> faults;  // by node (null: none)
  uint32_t status;           // to the application
  std::map<int, uint32_t> per_node;
};

class LoginFaults : public ::testing::TestWithParam<LoginFault> {};

TEST_P(LoginFaults, AnswerAndPerNodeResults) {
  const LoginFault& f = GetParam();
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  for (int node = 0; node < 3; ++node)
    if (!f.faults[node].is_null()) s.fault(node, f.faults[node]);
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  const App::Answer ans = a.login(11);
  EXPECT_EQ(ans.status, f.status) << s.d.proc->output();
  EXPECT_EQ(a.error_state(11), f.per_node);
  if (f.status != 0) {
    // With nobody logged in, the servers went back to waiting for a login: the next one reaches
    // every server again and succeeds.
    s.cluster.control({{"cmd", "clear_faults"}});
    EXPECT_EQ(a.login(12).status, 0u) << s.d.proc->output();
    for (int node = 0; node < 3; ++node) EXPECT_EQ(answered(s.cluster, node, 13).back(), 0u) << node;
  }
}

const json kStatus163 = {{"action", "status"}, {"status", kLoginFailure}, {"inner", true}, {"count", 1}};
const json kStatus164 = {{"action", "status"}, {"status", 0xA4}, {"inner", true}, {"count", 1}};

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFaults,
    ::testing::Values(
        LoginFault{"EveryNodeRefuses", {kStatus163, kStatus163, kStatus163}, kLoginFailure,
                   {{0, kLoginFailure}, {1, kLoginFailure}, {2, kLoginFailure}}},
        LoginFault{"NodesRefuseDifferently", {kStatus163, kStatus164, kStatus163}, 0x30000080,
                   {{0, kLoginFailure}, {1, 0xA4}, {2, kLoginFailure}}},
        LoginFault{"NodeDroppedMidLogin", {nullptr, nullptr, {{"action", "drop"}, {"count", 1}}}, 0,
                   {{0, 0}, {1, 0}, {2, 0x30000088}}}),
    [](const auto& i) { return std::string(i.param.name); });

// A server whose management connection drops after the login is logged in again when it comes
// back, with no application involved.
TEST(ClusterLogin, ServerThatComesBackIsLoggedInAgain) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(5).status, 0u) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "close_management"}, {"node", 1}})["closed"], 1);
  EXPECT_TRUE(wait_for([&] { return answered(s.cluster, 1, 13) == std::vector<uint32_t>{0, 0}; }))
      << s.d.proc->output();
  for (int node : {0, 2}) EXPECT_EQ(answered(s.cluster, node, 13).size(), 1u) << node;
}

// A random-number request of an application's session, packed by the client library: it goes to
// whichever server the load balancer picks.
Bytes random_request(uint32_t session, uint32_t req_id) {
  uint8_t out[16];
  return packed_request(session, req_id, [&](packet_info* p) { return GenerateFipsRandom(session, out, sizeof out, p); });
}

constexpr uint32_t kE2eSessionsInvalid = 0x4440008A;

// The node and connection a hold fault stopped; node -1 while none is held.
std::pair<int, uint64_t> held_connection(const Cluster& c) {
  for (int n = 0; n < 3; ++n)
    for (const auto& e : c.trace(n, {{"event", "hold"}})) return {n, e["conn"].get<uint64_t>()};
  return {-1, 0};
}

// Six random-number requests of each application, all answered; and the connections of `node`
// that carried them (end-to-end commands with the request's opcode), none refused for its session.
std::set<uint64_t> serve_random_requests(const Rig& s, std::initializer_list<App*> apps, uint32_t first_id, int node) {
  uint16_t opcode = 0;
  for (uint32_t i = 0; i < 6; ++i)
    for (App* app : apps) {
      const Bytes m = random_request(app->session, first_id + i);
      opcode = static_cast<uint16_t>(m[20] | m[21] << 8);
      EXPECT_EQ(App::answer(app->raw.ask(m)).status, 0u) << i << s.d.proc->output();
    }
  std::set<uint64_t> served;
  for (const auto& e : messages(s.cluster, node, {{"e2e_msg", 2}, {"opcode", opcode}, {"data", false}})) {
    served.insert(e["conn"].get<uint64_t>());
    EXPECT_NE(e["status"], kE2eSessionsInvalid) << e.dump();
  }
  return served;
}

// A rig with two applications opened one after the other, so on different event threads:
// between them they use every data connection. The first is logged in.
struct TwoApps {
  TwoApps() {
    ready = s.ready && a.ok() && b.ok() && a.login(1).status == 0;
  }
  Rig s;
  App a{test_daemon_id()};
  App b{test_daemon_id()};
  bool ready = false;
};

// Where applications' connections go among the event threads, seen from node 0 as the data
// connections that carry their requests: by default each new one goes to the next thread (the
// first two use both of the node's data connections); with connections_per_event_thread 2 the
// first thread takes two before the second is used (the first two share one data connection, the
// third has the other).
TEST(ClusterLogin, ApplicationConnectionsFillAnEventThreadUpToTheConfiguredBound) {
  for (const int bound : {0, 2}) {
    SCOPED_TRACE(bound);
    Rig s{users_config(), bound > 0 ? json{{"client", {{"connections_per_event_thread", bound}}}} : json::object()};
    App a{test_daemon_id()};
    App b{test_daemon_id()};
    App c{test_daemon_id()};
    ASSERT_TRUE(s.ready && a.ok() && b.ok() && c.ok()) << s.d.proc->output();
    ASSERT_EQ(a.login(1).status, 0u);
    ASSERT_EQ(b.login(2).status, 0u);
    ASSERT_EQ(c.login(3).status, 0u);
    s.cluster.control({{"cmd", "clear_trace"}, {"node", 0}});
    const std::set<uint64_t> first_two = serve_random_requests(s, {&a, &b}, 10, 0);
    s.cluster.control({{"cmd", "clear_trace"}, {"node", 0}});
    const std::set<uint64_t> third = serve_random_requests(s, {&c}, 20, 0);
    ASSERT_EQ(third.size(), 1u);
    if (bound == 0) {
      EXPECT_EQ(first_two.size(), static_cast<size_t>(kWorkers));
    } else {
      ASSERT_EQ(first_two.size(), 1u);
      EXPECT_NE(*first_two.begin(), *third.begin());
    }
  }
}

// A node's management link drops while one of its old data connections is still busy with a
// request; the daemon starts the node up again (the node hands the new channels the handles of
// the old ones) and logs it in again; only then does the old connection end. Every connection of
// the node keeps serving the applications.
TEST(ClusterLogin, OldConnectionEndingLateLeavesTheNewChannelsInService) {
  TwoApps t;
  ASSERT_TRUE(t.ready) << t.s.d.proc->output();
  auto& [s, a, b, ready] = t;
  ASSERT_EQ(b.login(2).status, 0u);
  const Bytes held = random_request(b.session, 3);
  ASSERT_FALSE(held.empty());
  const int msg_type = held[48], opcode = held[20] | held[21] << 8;
  ASSERT_EQ(s.cluster.control({{"cmd", "fault"}, {"msg_type", msg_type}, {"opcode", opcode}, {"action", "hold"},
                               {"count", 1}})["ok"],
            true);
  ASSERT_TRUE(b.raw.put(held));
  std::pair<int, uint64_t> held_at;
  ASSERT_TRUE(wait_for([&] { return (held_at = held_connection(s.cluster)).first >= 0; })) << s.d.proc->output();
  const auto [node, old_conn] = held_at;
  ASSERT_EQ(s.cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  ASSERT_EQ(s.cluster.control({{"cmd", "close_management"}, {"node", node}})["closed"], 1);
  ASSERT_TRUE(wait_for([&] { return answered(s.cluster, node, 13).size() == 2; }))
      << s.d.proc->output();
  // The request on the closed connection was answered by the daemon itself.
  EXPECT_EQ(App::answer(b.raw.ask({})).status, 0x30000088u);
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}, {"node", node}})["released"], 1);
  ASSERT_TRUE(wait_for([&] { return s.cluster.trace_count(node, {{"event", "close"}, {"conn", old_conn}}) > 0; }))
      << s.d.proc->output();
  s.cluster.control({{"cmd", "clear_trace"}, {"node", node}});
  EXPECT_EQ(serve_random_requests(s, {&a, &b}, 10, node).size(), static_cast<size_t>(kWorkers));
}

// After the last logout every server starts up again. One data connection of node 1 waits for
// its authorisation (the node has not looked at it yet): node 1 is not logged in, and no
// application request goes its way, until the node answers it; the other nodes serve meanwhile.
TEST(ClusterLogin, ServerIsLoggedInOnlyOnceEveryDataConnectionIsAuthorised) {
  constexpr int kHeld = 1;
  TwoApps t;
  ASSERT_TRUE(t.ready) << t.s.d.proc->output();
  auto& [s, a, b, ready] = t;
  // The node's next authorisations: its management session's, its first data connection's, then
  // the one that is held.
  ASSERT_EQ(s.cluster.control({{"cmd", "fault"}, {"node", kHeld}, {"msg_type", 86}, {"opcode", 221}, {"action", "hold"},
                               {"skip", 1 + kWorkers - 1}, {"count", 1}})["ok"],
            true);
  ASSERT_EQ(a.logout(2).status, 0u);
  ASSERT_TRUE(wait_for([&] { return held_connection(s.cluster).first == kHeld; }))
      << s.d.proc->output();
  // The login waits for the first ready server, then b is admitted by the daemon.
  ASSERT_EQ(a.login_retrying(3).status, 0u) << s.d.proc->output();
  ASSERT_EQ(b.login_retrying(4).status, 0u);
  EXPECT_TRUE(serve_random_requests(s, {&a, &b}, 10, kHeld).empty());
  EXPECT_EQ(answered(s.cluster, kHeld, 13).size(), 1u) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}, {"node", kHeld}})["released"], 1);
  ASSERT_TRUE(wait_for([&] { return answered(s.cluster, kHeld, 13).size() == 2; }))
      << s.d.proc->output();
  s.cluster.control({{"cmd", "clear_trace"}, {"node", kHeld}});
  EXPECT_EQ(serve_random_requests(s, {&a, &b}, 20, kHeld).size(), static_cast<size_t>(kWorkers));
}

// After the last logout node 2 refuses the authorisation of one data connection: the daemon
// starts the node up again before it logs it in, and the applications never meet the refused
// session.
TEST(ClusterLogin, RefusedAuthorisationStartsTheServerUpAgainBeforeItServes) {
  constexpr int kRefusing = 2;
  TwoApps t;
  ASSERT_TRUE(t.ready) << t.s.d.proc->output();
  auto& [s, a, b, ready] = t;
  ASSERT_EQ(s.cluster.control({{"cmd", "fault"}, {"node", kRefusing}, {"msg_type", 86}, {"opcode", 221},
                               {"action", "status"}, {"status", 0x8B}, {"inner", true}, {"skip", 1}, {"count", 1}})["ok"],
            true);
  ASSERT_EQ(a.logout(2).status, 0u);
  ASSERT_EQ(a.login_retrying(3).status, 0u) << s.d.proc->output();
  ASSERT_EQ(b.login_retrying(4).status, 0u);
  ASSERT_TRUE(wait_for([&] { return answered(s.cluster, kRefusing, 13).size() == 2; }))
      << s.d.proc->output();
  // The periodic work started the node up again as soon as the refusal came, not a read time-out
  // of its management connection later.
  EXPECT_EQ(s.d.proc->output().find("connection timedout, closing."), std::string::npos) << s.d.proc->output();
  // The refusal, then a whole start-up (management session and every data connection) after it.
  // Between them, the refused start-up's other data connections: authorised, or answered
  // "application sessions invalid" (0x4440008A) when the node was already started up again.
  const std::vector<uint32_t> auths = answered(s.cluster, kRefusing, 221);
  const auto refused = std::find(auths.begin(), auths.end(), 0x8Bu);
  ASSERT_NE(refused, auths.end()) << s.d.proc->output();
  ASSERT_GE(auths.end() - refused, 2 + kWorkers) << ::testing::PrintToString(auths);
  const auto restart = auths.end() - (1 + kWorkers);
  EXPECT_EQ(std::count(restart, auths.end(), 0u), 1 + kWorkers) << ::testing::PrintToString(auths);
  EXPECT_EQ(std::count(refused + 1, restart, 0u) + std::count(refused + 1, restart, 0x4440008Au), restart - refused - 1)
      << ::testing::PrintToString(auths);
  s.cluster.control({{"cmd", "clear_trace"}});
  for (int node = 0; node < 3; ++node)
    EXPECT_EQ(serve_random_requests(s, {&a, &b}, 10 + 20 * node, node).size(), static_cast<size_t>(kWorkers)) << node;
}

// A server's hang notices, one kind per node: a stage-2 hang and its recovery (node 0) and a
// stage-1 hang and its recovery (node 1) leave the node logged in, so the last logout reaches it;
// a hang (node 2) takes the node out of service, so the logout skips it.
TEST(ClusterLogin, HangNoticesTakeAServerOutAndRecoveryBringsItBack) {
  struct Notices {
    int node;
    std::vector<std::pair<int, int>> notices;  // {msg_type, operation}, in order
    const char* last_log;
  };
  const Notices per_node[] = {
      {0, {{112, 2}, {113, 0}}, "Got hang recovery message from server: 0"},
      {1, {{111, 0}, {113, 0}}, "Got hang recovery message from server: 1"},
      {2, {{112, 1}}, "Got hang message from server: 2"},
  };
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(5).status, 0u) << s.d.proc->output();
  for (const Notices& n : per_node) {
    for (const auto& [type, op] : n.notices)
      ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", n.node}, {"msg_type", type}, {"operation", op}})["sent"],
                1);
    ASSERT_TRUE(wait_for([&] { return s.d.proc->output().find(n.last_log) != std::string::npos; }))
        << n.node << s.d.proc->output();
  }
  EXPECT_EQ(s.d.proc->output().find("Got out of order hang message"), std::string::npos);
  EXPECT_EQ(a.logout(6).status, 0u) << s.d.proc->output();
  EXPECT_EQ(answered(s.cluster, 0, 14), std::vector<uint32_t>{0}) << s.d.proc->output();
  EXPECT_EQ(answered(s.cluster, 1, 14), std::vector<uint32_t>{0}) << s.d.proc->output();
  EXPECT_TRUE(answered(s.cluster, 2, 14).empty()) << s.d.proc->output();
}

// ---------------------------------------------------------------------------------------------
// Dual factor

// A stand-in for the smart-card utility: it answers the daemon's greeting, then signs every
// digest it is sent (RSA PKCS#1 v1.5 over the SHA-256 digest) with the user's private key.
const char* kUtility = R"(import socket, struct, sys, time
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils
port, keyfile, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
key = serialization.load_pem_private_key(open(keyfile, "rb").read(), None)
s = None
for _ in range(500):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.02)
def read(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b
read(10)
s.sendall(struct.pack("<iiBB", 1, 0, 2, 4))
while True:
    req = read(8213)
    cmd, ctx, idx = struct.unpack_from("<iQB", req, 0)
    digest = req[13:45]
    sig = key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
    s.sendall(struct.pack("<iQB", 0, ctx, idx) + sig + bytes(8213 - 13 - 256))
    with open(log, "a") as f:
        f.write("signed %d\n" % idx)
)";

struct DualFactor {
  DualFactor() {
    Process gen({"/usr/bin/openssl", "genrsa", "-out", keys.file("user.key"), "2048"}, keys.file("gen.txt"));
    gen.wait();
    Process pub({"/usr/bin/openssl", "rsa", "-in", keys.file("user.key"), "-pubout", "-out", keys.file("user.pub")},
                keys.file("pub.txt"));
    pub.wait();
  }
  TempDir keys;
  int port = free_port();
  json daemon_extra() const {
    return {{"dualfactor", {{"enable", "yes"}, {"port", port}, {"dualfactor_ssl", "no"}}}};
  }
};

TEST(ClusterLogin, DualFactorLoginIsSignedByTheUtility) {
  DualFactor df;
  Rig s(users_config(df.keys.file("user.pub")), df.daemon_extra());
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  write_file(s.dir.file("utility.py"), kUtility);
  Process utility({"/usr/bin/python3", s.dir.file("utility.py"), std::to_string(df.port), df.keys.file("user.key"),
                   s.dir.file("signed.txt")},
                  s.dir.file("utility.txt"));
  ASSERT_TRUE(wait_for([&] { return s.d.proc->output().find("Dual Factor Client version received") != std::string::npos; }))
      << s.d.proc->output() << utility.output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  // Without the second factor the user cannot log in.
  EXPECT_EQ(a.login(1).status, kLoginFailure) << s.d.proc->output();
  const App::Answer ans = a.login(2, kPassword, kDualFactor);
  EXPECT_EQ(ans.status, 0u) << s.d.proc->output() << utility.output();
  EXPECT_EQ(a.error_state(2), (std::map<int, uint32_t>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(read_file(s.dir.file("signed.txt")).size(), std::string("signed 0\nsigned 1\nsigned 2\n").size());
}

// Another local process that connects to the dual-factor listener and then sends nothing: it
// prints "greeted" once the daemon has taken it as the listener's one client, and "closed" when
// the daemon closes it ("gave up" after 30 s).
const char* kSquatter = R"(import socket, sys, time
port = int(sys.argv[1])
s = None
for _ in range(500):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.02)
s.settimeout(30)
got = b""
try:
    while len(got) < 10:
        c = s.recv(10 - len(got))
        if not c:
            break
        got += c
    if len(got) == 10:
        print("greeted", flush=True)
    while s.recv(4096):
        pass
    print("closed", flush=True)
except socket.timeout:
    print("gave up", flush=True)
except OSError:
    print("closed", flush=True)
)";

// The listener serves one client at a time: a process that takes the slot and never finishes the
// handshake is closed at the idle time-out, and the utility then gets in and signs; the utility,
// which finished its handshake, keeps the slot (a second idler is refused at once) and stays
// connected past that time-out (an application connection accepted after it that names no
// application is closed at its own).
TEST(ClusterLogin, AnIdleConnectionDoesNotHoldTheDualFactorSlot) {
  DualFactor df;
  json extra = df.daemon_extra();
  extra["client"]["idle_connection_timeout_ms"] = 1000;
  extra["client"]["log_level"] = "DEBUG";  // a peer's connection closed unsettled is a DEBUG line
  Rig s(users_config(df.keys.file("user.pub")), extra);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  write_file(s.dir.file("squatter.py"), kSquatter);
  write_file(s.dir.file("utility.py"), kUtility);
  const auto idler = [&](const std::string& name) {
    return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", s.dir.file("squatter.py"),
                                                              std::to_string(df.port)},
                                     s.dir.file(name));
  };
  auto first = idler("first.txt");
  ASSERT_TRUE(wait_for([&] { return first->output().find("greeted") != std::string::npos; })) << first->output();
  ASSERT_TRUE(wait_for([&] { return first->output().find("closed") != std::string::npos; }))
      << "an idle connection kept the dual factor listener's slot\n" << s.d.proc->output();
  Process utility({"/usr/bin/python3", s.dir.file("utility.py"), std::to_string(df.port), df.keys.file("user.key"),
                   s.dir.file("signed.txt")},
                  s.dir.file("utility.txt"));
  ASSERT_TRUE(wait_for([&] { return s.d.proc->output().find("Dual Factor Client version received") != std::string::npos; }))
      << s.d.proc->output() << utility.output();
  auto second = idler("second.txt");
  ASSERT_TRUE(wait_for([&] { return second->output().find("closed") != std::string::npos; })) << second->output();
  EXPECT_EQ(second->output().find("greeted"), std::string::npos) << "a second client was taken beside the utility";
  RawApp later(test_daemon_id());
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later.receive(kHangGuard).empty());
  ASSERT_TRUE(wait_for([&] { return s.d.proc->output().find("named no application within") != std::string::npos; }));
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.login(2, kPassword, kDualFactor).status, 0u) << s.d.proc->output() << utility.output();
}

TEST(ClusterLogin, DualFactorLoginWithoutTheUtilityFailsOnEveryNode) {
  DualFactor df;
  Rig s(users_config(df.keys.file("user.pub")), df.daemon_extra());
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.login(3, kPassword, kDualFactor).status, 0x30000080u) << s.d.proc->output();
  EXPECT_EQ(a.error_state(3), (std::map<int, uint32_t>{{0, 0xF7}, {1, 0xF7}, {2, 0xF7}}));
  for (int node = 0; node < 3; ++node) EXPECT_TRUE(answered(s.cluster, node, 13).empty()) << node;
}

}  // namespace
