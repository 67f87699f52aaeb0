// qyv_client_daemon against a three-node hsm_sim cluster: the ordered start-up of every server
// (management connection, then one data-path connection per event thread), recovery from wrong
// protocol versions and error replies, and a server that refuses connections at first.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_cluster.h"
#include "test_support.h"

namespace {

using nlohmann::json;

const std::string kDaemon = QYV_DAEMON_PATH;
const std::string kSim = HSM_SIM_PATH;
const std::string kPki = ORV_TEST_PKI_DIR;
constexpr int kWorkers = 2;

class Cluster : public qyvtest::SimCluster {
 public:
  Cluster(const qyvtest::TempDir& dir, int port0) : SimCluster(dir, kSim, kPki, port0) {}
  // Per connection of a node, the messages it received in order: a set-up or control message by
  // its type, a plain command as "c<opcode>", an end-to-end command as "e<opcode>". Keep-alives
  // are left out.
  std::map<uint64_t, std::vector<std::string>> conversations(int node) const {
    std::map<uint64_t, std::vector<std::string>> out;
    for (const auto& e : trace(node, {{"event", "message"}, {"data", false}})) {
      if (e["msg_type"] == 3) continue;
      const int type = e["msg_type"].get<int>();
      std::string tok;
      if (e["e2e_msg"] == 2)
        tok = "e" + std::to_string(e["opcode"].get<int>());
      else if ((type == 86 || type == 87) && e["e2e_msg"] == 0)
        tok = "c" + std::to_string(e["opcode"].get<int>());
      else
        tok = std::to_string(type);
      out[e["conn"].get<uint64_t>()].push_back(tok);
    }
    return out;
  }
};

const std::vector<std::string> kMgmt = {"10", "170", "244", "c146", "75", "67", "69", "e221", "e148", "e162"};
const std::vector<std::string> kData = {"245", "75", "67", "69", "e221", "e162"};

// A complete management conversation. After the daemon lost a server, the server may hand back
// the application id the daemon held before; the daemon then initialises another application
// (requests the server read before the loss must not run under the new sessions), so the
// initialisation step may come more than once.
bool is_mgmt(const std::vector<std::string>& msgs) {
  std::vector<std::string> once;
  for (const std::string& m : msgs)
    if (m != "c146" || once.empty() || once.back() != "c146") once.push_back(m);
  return once == kMgmt;
}

// True when the node's latest management conversation is complete and it has `kWorkers`
// complete data-path conversations after it. Until the node has answered the partition
// information once per connection of a start-up, nothing more is fetched.
bool node_ready(const Cluster& c, int node) {
  if (c.trace_count(node, {{"e2e_msg", 2}, {"opcode", 162}}) < 1 + kWorkers) return false;
  int mgmt = 0, data = 0;
  for (const auto& [conn, msgs] : c.conversations(node)) {
    if (is_mgmt(msgs)) ++mgmt;
    if (msgs == kData) ++data;
  }
  return mgmt >= 1 && data >= kWorkers;
}

bool all_ready(const Cluster& c) { return node_ready(c, 0) && node_ready(c, 1) && node_ready(c, 2); }

constexpr int kDaemonId = 31;

// `client` is merged into the configuration's client block.
std::unique_ptr<qyvtest::Process> start_daemon(const qyvtest::TempDir& dir, int server_port,
                                               const json& client = json::object()) {
  json cfg = qyvtest::daemon_config(kPki, kDaemonId, kWorkers, server_port);
  cfg["client"].update(client);
  return qyvtest::start_daemon_process(dir, kDaemon, cfg);
}

bool has(const qyvtest::Process& p, const std::string& text) { return p.output().find(text) != std::string::npos; }

void stop(qyvtest::Process& daemon) { qyvtest::stop_daemon(daemon); }

TEST(DaemonCluster, EveryServerComesUpInOrderAndStaysUp) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0);
  ASSERT_TRUE(cluster.alive());
  // Heartbeats after 100 ms of silence.
  auto daemon = start_daemon(dir, cluster.ports[0], {{"server_heartbeat_ms", 100}});
  ASSERT_TRUE(qyvtest::wait_for([&] { return all_ready(cluster); }))
      << daemon->output();
  for (int node = 0; node < 3; ++node) {
    // Exactly one management conversation and one data-path conversation per event thread.
    int mgmt = 0, data = 0;
    for (const auto& [conn, msgs] : cluster.conversations(node)) {
      EXPECT_TRUE(msgs == kMgmt || msgs == kData) << "node " << node << " conn " << conn << ": " << json(msgs).dump();
      mgmt += msgs == kMgmt;
      data += msgs == kData;
    }
    EXPECT_EQ(mgmt, 1) << "node " << node;
    EXPECT_EQ(data, kWorkers) << "node " << node;
  }
  // Three servers reached the application-initialised state; the one in the daemon's zone is
  // preferred.
  EXPECT_TRUE(qyvtest::wait_for([&] {
    const std::string out = daemon->output();
    size_t n = 0;
    for (size_t p = out.find("Trying to login to server"); p != std::string::npos;
         p = out.find("Trying to login to server", p + 1))
      ++n;
    return n == 3;
  }));
  // Once every server has been sent a keep-alive and answered it, nothing was closed.
  EXPECT_TRUE(qyvtest::wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (cluster.trace_count(node, {{"msg_type", 3}, {"replied", true}}) == 0) return false;
    return true;
  })) << daemon->output();
  for (int node = 0; node < 3; ++node)
    EXPECT_EQ(cluster.trace_count(node, {{"event", "close"}}), 0u) << "node " << node;
  EXPECT_FALSE(has(*daemon, "Keepalive : "));
  EXPECT_FALSE(has(*daemon, "idle for too long"));
  stop(*daemon);
}

// An idle daemon's log at INFO, over as many heartbeat and keep-alive rounds as 30 seconds hold
// at the default intervals (the intervals shortened, the rounds counted on the servers): no
// keep-alive lines, no pointer values, every line with its time, tag and level.
TEST(DaemonCluster, AnIdleDaemonLogsAtInfoOnlyWhatHappensOnePrefixedLineEach) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0);
  ASSERT_TRUE(cluster.alive());
  auto daemon = start_daemon(dir, cluster.ports[0],
                             {{"log_level", "INFO"},
                              {"server_heartbeat_ms", 50},
                              {"keepalive_interval_ms", 50},
                              {"worker_keepalive_interval_ms", 50}});
  ASSERT_TRUE(qyvtest::wait_for([&] { return all_ready(cluster); })) << daemon->output();
  // 30 s at the default intervals: 30 heartbeats, 10 keep-alives on each management connection
  // and 6 on each data-path connection; counted past the start-up, on every server.
  std::vector<uint64_t> since(3);
  for (int node = 0; node < 3; ++node) {
    const json t = cluster.control({{"cmd", "trace"}, {"node", node}, {"count", true}});
    ASSERT_TRUE(t.is_object() && t.contains("next")) << t.dump();
    since[node] = t["next"].get<uint64_t>();
  }
  constexpr size_t kRounds = 30 + 10 + 6 * kWorkers;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (cluster.trace_count(node, {{"msg_type", 3}, {"replied", true}, {"since", since[node]}}) < kRounds)
        return false;
    return true;
  })) << daemon->output();
  stop(*daemon);
  const std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ brennmoorValex (ERR|INF): [A-Za-z_0-9]+: .*$)");
  const std::regex pointer(R"(0x[0-9a-fA-F]{8,}|\(nil\))");
  std::istringstream lines(daemon->output());
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
    EXPECT_FALSE(std::regex_search(line, pointer)) << line;
    std::string lower = line;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("keepalive"), std::string::npos) << line;
  }
  EXPECT_GT(n, 0u);
}

struct VersionCase {
  int major, minor;
};

class WrongVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(WrongVersion, DisconnectsAndReconnects) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0);
  ASSERT_TRUE(cluster.alive());
  const auto v = GetParam();
  json r = cluster.control({{"cmd", "fault"}, {"node", 0}, {"action", "version"}, {"msg_type", 10},
                            {"version", {v.major, v.minor}}, {"count", 1}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto daemon = start_daemon(dir, cluster.ports[0]);
  const std::string line = "Version Mismatch with qyv-server, received: " + std::to_string(v.major) + "." +
                           std::to_string(v.minor) + ", supported range: 2.3 to 2.3";
  ASSERT_TRUE(qyvtest::wait_for([&] { return has(*daemon, line); })) << daemon->output();
  ASSERT_TRUE(qyvtest::wait_for([&] { return node_ready(cluster, 0); }))
      << daemon->output();
  // The refused connection went no further than the version exchange.
  int refused = 0;
  for (const auto& [conn, msgs] : cluster.conversations(0)) refused += msgs == std::vector<std::string>{"10", "170"};
  EXPECT_EQ(refused, 1);
  stop(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Versions, WrongVersion, ::testing::Values(VersionCase{2, 4}, VersionCase{1, 3}),
                         [](const auto& param_info) {
                           return "v" + std::to_string(param_info.param.major) + "_" +
                                  std::to_string(param_info.param.minor);
                         });

struct StatusCase {
  const char* name;
  const char* action;  // "status": error reply; "short": truncated payload; "malformed": garbled payload
  int msg_type;
  int opcode;  // -1: any
};

class ErrorReply : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ErrorReply, ResetsAndReconnectsTheServer) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0);
  ASSERT_TRUE(cluster.alive());
  const auto c = GetParam();
  json fault = {{"cmd", "fault"}, {"node", 0}, {"action", c.action}, {"msg_type", c.msg_type},
                {"status", 0x4000021C}, {"count", 1}};
  if (c.opcode >= 0) fault["opcode"] = c.opcode;
  ASSERT_EQ(cluster.control(fault)["ok"], true);
  auto daemon = start_daemon(dir, cluster.ports[0]);
  ASSERT_TRUE(qyvtest::wait_for([&] { return node_ready(cluster, 0); }))
      << daemon->output();
  // The server saw a conversation that stopped at the refused message, then a complete one.
  int broken = 0;
  for (const auto& [conn, msgs] : cluster.conversations(0)) broken += !is_mgmt(msgs) && msgs != kData;
  EXPECT_GE(broken, 1);
  stop(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Steps, ErrorReply,
                         ::testing::Values(StatusCase{"ServerInfo", "status", 244, -1},
                                           StatusCase{"AppInit", "status", 86, 146},
                                           StatusCase{"E2eInit", "status", 75, -1},
                                           StatusCase{"ShortServerInfo", "short", 244, -1},
                                           StatusCase{"ShortAppInit", "short", 86, 146},
                                           StatusCase{"GarbledHsmInfo", "malformed", 86, 148},
                                           StatusCase{"GarbledFirmwareFlight", "malformed", 67, -1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DaemonCluster, ServerThatRefusesAtFirstIsReachedLater) {
  qyvtest::TempDir dir;
  const int port = qyvtest::free_port();
  ASSERT_GT(port, 0);
  auto daemon = start_daemon(dir, port);
  ASSERT_TRUE(qyvtest::wait_for([&] { return has(*daemon, "Init connection"); })) << daemon->output();
  Cluster cluster(dir, port);
  ASSERT_TRUE(cluster.alive());
  ASSERT_EQ(cluster.ports[0], port);
  EXPECT_TRUE(qyvtest::wait_for([&] { return node_ready(cluster, 0); }))
      << daemon->output();
  stop(*daemon);
}

TEST(DaemonCluster, ServerThatStopsAnsweringKeepAlivesIsTakenOutAndReconnected) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0);
  ASSERT_TRUE(cluster.alive());
  // Heartbeats after 100 ms of silence, out of service after 300 ms; management keep-alives every
  // 200 ms, the connection lost after two seconds without an answer.
  auto daemon = start_daemon(dir, cluster.ports[0],
                             {{"server_heartbeat_ms", 100}, {"server_idle_limit_ms", 300},
                              {"keepalive_interval_ms", 200}, {"keepalive_timeout_ms", 2000}});
  ASSERT_TRUE(qyvtest::wait_for([&] { return node_ready(cluster, 0); }))
      << daemon->output();
  // From now on node 0 takes keep-alives without answering them.
  ASSERT_EQ(cluster.control({{"cmd", "fault"}, {"node", 0}, {"action", "silence"}, {"msg_type", 3}})["ok"], true);
  EXPECT_TRUE(qyvtest::wait_for([&] { return has(*daemon, "idle for too long. Temporarily disabling server"); }))
      << daemon->output();
  EXPECT_TRUE(qyvtest::wait_for([&] { return has(*daemon, "Keepalive : "); })) << daemon->output();
  // The server is connected again and runs the whole start-up once more.
  EXPECT_TRUE(qyvtest::wait_for(
      [&] {
        int mgmt = 0;
        for (const auto& [conn, msgs] : cluster.conversations(0)) mgmt += is_mgmt(msgs);
        return mgmt >= 2;
      }))
      << daemon->output();
  stop(*daemon);
}

TEST(DaemonCluster, UnreachableConfiguredServerRecoversTheClusterFromItsFile) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0);
  ASSERT_TRUE(cluster.alive());
  // An earlier run left the cluster file: two zones with the other two nodes; the configured
  // server (a port where nothing listens) is not in it.
  const int port = cluster.ports[0];
  json file = {{"version", 4},
               {"servers",
                {{"zones",
                  {{{"Zoneid", 1},
                    {"server_list", {{{"hostname", "127.0.0.2"}, {"port", port}, {"nodeid", 1}, {"enabled", "yes"}}}}},
                   {{"Zoneid", 2},
                    {"server_list",
                     {{{"hostname", "127.0.0.3"}, {"port", port}, {"nodeid", 2}, {"enabled", "yes"}}}}}}}}}};
  const std::string state = dir.file("root/daemon/" + std::to_string(kDaemonId));
  std::filesystem::create_directories(state);
  qyvtest::write_file(state + "/cluster.info", file.dump());
  const int closed_port = qyvtest::free_port();
  auto daemon = start_daemon(dir, closed_port);
  ASSERT_TRUE(qyvtest::wait_for([&] { return node_ready(cluster, 1) && node_ready(cluster, 2); }))
      << daemon->output();
  EXPECT_TRUE(has(*daemon, "Reading cluster_info file at: " + state + "/cluster.info"));
  EXPECT_TRUE(has(*daemon, "Removing server [127.0.0.1 : " + std::to_string(closed_port) + "] from cluster"));
  stop(*daemon);
}

}  // namespace
