// Processes started by the cross-component tests: a three-node hsm_sim cluster, reached through
// its control socket, and qyv_client_daemon configured for it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hsm_sim/control_client.h"
#include "provider_cluster_block.h"
#include "process_config.h"
#include "test_support.h"

namespace qyvtest {

// Sends one request line to the control socket at `path`; the reply line, empty when there is
// none within 5 s.
using hsm_sim::control_request;

// hsm_sim (`sim`) with three nodes: 127.0.0.1 and 127.0.0.2 in zone 1, 127.0.0.3 in zone 2, the
// first on `port0` (0: a free port), the others on free ports, serving the test PKI in `pki`.
// The constructor waits for the ready file; `ports` stays empty when it did not come. Stopped
// with SIGTERM by the destructor. `extra` adds settings to the configuration (users, say).
class SimCluster {
 public:
  SimCluster(const TempDir& dir, const std::string& sim, const std::string& pki, int port0,
             const nlohmann::json& extra = nlohmann::json::object())
      : dir_(dir) {
    using nlohmann::json;
    json cfg = {{"control_socket", dir.file("ctl.sock")},
                {"ready_file", dir.file("ready.json")},
                {"log_level", "error"},
                {"tls", {{"ca", pki + "/ca.crt"}, {"cert", pki + "/server.crt"}, {"key", pki + "/server.key"}}},
                {"firmware", {{"cert", pki + "/firmware.crt"}, {"key", pki + "/firmware.key"}}},
                {"nodes",
                 {{{"address", "127.0.0.1"}, {"port", port0}, {"node_id", 0}, {"zone_id", 1}},
                  {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}, {"zone_id", 1}},
                  {{"address", "127.0.0.3"}, {"port", 0}, {"node_id", 2}, {"zone_id", 2}}}}};
    if (extra.is_object()) cfg.update(extra);
    write_file(dir.file("sim.json"), cfg.dump());
    proc_ = std::make_unique<Process>(std::vector<std::string>{sim, "--config", dir.file("sim.json")},
                                      dir.file("sim.txt"));
    wait_for([&] { return std::filesystem::exists(dir.file("ready.json")); });
    json ready = json::parse(read_file(dir.file("ready.json")), nullptr, false);
    if (!ready.is_discarded())
      for (const auto& n : ready["nodes"]) ports.push_back(n["port"].get<int>());
  }
  ~SimCluster() { stop(SIGTERM); }
  SimCluster(const SimCluster&) = delete;
  SimCluster& operator=(const SimCluster&) = delete;

  void stop(int sig) {
    {
      std::lock_guard<std::mutex> l(control_m_);
      control_.reset();
    }
    proc_->signal(sig);
    proc_->wait();
  }
  // One request on the cluster's control connection (opened on first use, and again after a
  // failure); the answer, discarded when none came.
  nlohmann::json control(const nlohmann::json& req) const {
    std::lock_guard<std::mutex> l(control_m_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!control_ || !control_->ok())
        control_ = std::make_unique<hsm_sim::ControlConnection>(dir_.file("ctl.sock"), std::chrono::seconds(60));
      const std::string reply = control_->request(req.dump());
      if (!reply.empty()) return nlohmann::json::parse(reply, nullptr, false);
    }
    return nlohmann::json::parse("", nullptr, false);
  }
  // The entries of a node's trace that `filter` keeps (the simulator's trace filters: event,
  // conn, msg_type, opcode, e2e_msg, status, replied, note, since; "data": false leaves the bytes
  // out). Empty when the simulator did not answer.
  nlohmann::json trace(int node, const nlohmann::json& filter = nlohmann::json::object()) const {
    nlohmann::json req = filter;
    req["cmd"] = "trace";
    req["node"] = node;
    nlohmann::json t = control(req);
    return t.is_object() && t.contains("trace") ? t["trace"] : nlohmann::json::array();
  }
  // How many entries of a node's trace `filter` keeps (0 when the simulator did not answer).
  size_t trace_count(int node, const nlohmann::json& filter) const {
    nlohmann::json req = filter;
    req["cmd"] = "trace";
    req["node"] = node;
    req["count"] = true;
    nlohmann::json t = control(req);
    return t.is_object() && t.contains("count") ? t["count"].get<size_t>() : 0;
  }
  bool alive() const { return !ports.empty(); }
  std::vector<int> ports;

 private:
  const TempDir& dir_;
  std::unique_ptr<Process> proc_;
  mutable std::mutex control_m_;
  mutable std::unique_ptr<hsm_sim::ControlConnection> control_;
};

// The daemon's configuration for a cluster whose first server listens on 127.0.0.1:`server_port`:
// TLS to the servers with the test PKI in `pki`, `workers` event threads, reconnection after
// 100 ms, the servers of the cluster information connected after 50 ms, zone 1, applications on
// a free TCP port. Keep-alives and heartbeats go out at their usual intervals, but a server is
// taken out of service for its silence, or a connection for its unanswered keep-alives, only
// after ten minutes (kSilenceLimitMs): on a loaded machine an answer can take seconds, and only
// the tests of those time-outs set them short.
inline constexpr int kSilenceLimitMs = 600000;

inline nlohmann::json daemon_config(const std::string& pki, int daemon_id, int workers, int server_port) {
  auto cfg = process_config(free_port(), daemon_id);
  cfg["ssl"] = {{"certificate", pki + "/client.crt"}, {"pkey", pki + "/client.key"}, {"CApath", pki + "/cadir"},
                {"server_ssl", "yes"}, {"server_ch_ssl_ciphers", "default"}};
  cfg["client"]["e2e_owner_crt_path"] = pki + "/owner.crt";
  cfg["client"]["workers"] = workers;
  cfg["client"]["reconnect_interval"] = 1;
  cfg["client"]["reconnect_interval_ms"] = 100;
  cfg["client"]["cluster_update_delay_ms"] = 50;
  cfg["client"]["server_idle_limit_ms"] = kSilenceLimitMs;
  cfg["client"]["keepalive_timeout_ms"] = kSilenceLimitMs;
  cfg["client"]["worker_keepalive_timeout_ms"] = kSilenceLimitMs;
  // Raw test connections often ask the daemon things without naming an application, and wait.
  cfg["client"]["idle_connection_timeout_ms"] = kSilenceLimitMs;
  cfg["client"]["zoneid"] = 1;
  cfg["server"] = {{"hostname", "127.0.0.1"}, {"port", server_port}};
  return cfg;
}

// Starts the daemon program `daemon` with `cfg` written to daemon.cfg in `dir`, its output going
// to daemon.txt and its root directory being root in `dir`.
inline std::unique_ptr<Process> start_daemon_process(const TempDir& dir, const std::string& daemon,
                                                     const nlohmann::json& cfg) {
  write_file(dir.file("daemon.cfg"), cfg.dump());
  return std::make_unique<Process>(std::vector<std::string>{daemon, dir.file("daemon.cfg")}, dir.file("daemon.txt"),
                                   std::vector<std::string>{"ORVELANT_ROOT=" + dir.file("root")});
}

// Stops a daemon with SIGTERM and expects it to exit with status 0.
inline void stop_daemon(Process& daemon) {
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.output();
}

}  // namespace qyvtest
