// Partition-information round trips (getPartitionInfo) against one simulated HSM node: through the
// shell's request handler in plain form and end to end, next to the same request sent plain by
// the client API's simulator transport (installed behind the same handler hook, so both plain
// paths run the same library function). After the runs it prints the shell/direct ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "hsm_sim/config.h"
#include "hsm_sim/sim.h"
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "sim_transport.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_shell_send.h"

namespace {

// ORV_TEST_PKI_DIR comes from the build and must be a string literal naming a directory; the file
// names below are appended to it with a leading slash.
const std::string kPki = ORV_TEST_PKI_DIR;
// Created by start() and stopped by main after both clients have disconnected, so the node
// outlives every benchmark.
std::unique_ptr<hsm_sim::Simulator> g_sim;

// Has the signature of the shell's handler hook, so it can stand in for
// qyv_mgmt_common_request_handler. The device index is ignored: requests go out through the
// simulator transport, which start() must have connected first.
uint32_t direct_handler(int32_t /*device*/, uint32_t mode, api_request_desc* desc) {
  return vorlin::simsend::send_request(desc, HSM_VQX1_OPERATION, mode, nullptr);
}

// Brings up the node, the shell's two connections and the transport's own, in that order, and
// gives false at the first step that fails.
bool start() {
  hsm_sim::Config cfg;
  cfg.log_level = "quiet";
  hsm_sim::NodeConfig n;
  n.tls = {kPki + "/ca.crt", kPki + "/server.crt", kPki + "/server.key"};
  n.firmware = {kPki + "/owner.crt", kPki + "/firmware.crt", kPki + "/firmware.key"};
  n.certificates = {{4, kPki + "/owner.crt"}, {8, kPki + "/firmware.crt"}};
  cfg.nodes.push_back(n);
  g_sim = std::make_unique<hsm_sim::Simulator>(std::move(cfg));
  if (g_sim->start()) return false;
  // The address and port are read from the running simulator, since the configuration above sets
  // neither.
  const auto node = g_sim->addresses().at(0);

  // Server 0 gets its end-to-end channel; server 1, the same node, stays plain (no owner
  // certificate file).
  nlohmann::json srv = {{"enable", "yes"},          {"hostname", node.address},
                        {"port", node.port},        {"certificate", kPki + "/client.crt"},
                        {"pkey", kPki + "/client.key"}, {"CAfile", kPki + "/ca.crt"},
                        {"CApath", ""}};
  // Two copies of one entry, so the servers differ only in name and owner certificate and the
  // plain and end-to-end figures stay comparable.
  nlohmann::json e2e = srv, plain = srv;
  e2e["name"] = "e2e";
  e2e["owner_cert_path"] = kPki + "/owner.crt";
  plain["name"] = "plain";
  plain["owner_cert_path"] = kPki + "/none.crt";
  // The order in this array matters: the checks below and the benchmarks take index 0 as end to
  // end and index 1 as plain.
  const std::string text = nlohmann::json{{"servers", {e2e, plain}}, {"disconnect_wait", 0}}.dump();

  // The shell's start-up reports go to /dev/null.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler;
  ssl_library_init();
  // The && chain reads qyv_servers only after parsing and connecting have succeeded. The last two
  // checks make sure each benchmark measures the channel its name promises.
  const bool ok = parse_config_text(text.data(), text.size(), "bench") == 0 && connect_to_servers(&conf) == 0 &&
                  set_servers_encrypted_state() == 0 && server_uses_e2e(qyv_servers[0]) &&
                  !server_uses_e2e(qyv_servers[1]);
  // Flushed while descriptor 1 still points at /dev/null; otherwise buffered reports would appear
  // on the real output after the restore.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  if (!ok) return false;
  std::string why;
  return vorlin::simsend::connect({node.address, node.port, kPki + "/ca.crt", kPki + "/client.crt",
                                   kPki + "/client.key", 5000},
                                  &why);
}

// Sets the hook itself, so the result does not depend on which benchmark ran before. On an error
// it must leave the loop by hand, because SkipWithError does not end a range-for loop.
void run_shell(benchmark::State& state, mgmt_server* s) {
  qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler;
  PartitionInfo info{};
  for (auto _ : state) {
    if (getPartitionInfo(s, s->partition_name, &info) != 0) {
      state.SkipWithError("getPartitionInfo failed");
      break;
    }
  }
  // This yields the items_per_second counter that RatioReporter reads; without it the ratio would
  // print as 0.00.
  state.SetItemsProcessed(state.iterations());
}

void BM_ShellPlain(benchmark::State& state) { run_shell(state, qyv_servers[1]); }
void BM_ShellEndToEnd(benchmark::State& state) { run_shell(state, qyv_servers[0]); }

void BM_DirectSimTransport(benchmark::State& state) {
  qyv_mgmt_request_handler_func_pointer = direct_handler;
  PartitionInfo info{};
  for (auto _ : state) {
    // 11 is the length of the partition name without its terminating zero.
    if (Vqx2GetPartitionInfoDirect(0, "PARTITION_1", 11, &info) != 0) {
      state.SkipWithError("direct request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler;
}

// Real time is used because a round trip is mostly waiting, which the CPU time of this thread
// would not show.
BENCHMARK(BM_DirectSimTransport)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ShellPlain)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ShellEndToEnd)->MinTime(1.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      // The options become part of the name, so it is cut at the first slash:
      // "BM_ShellPlain/min_time:1.000/real_time" is stored as "BM_ShellPlain", the key PrintRatios
      // looks up.
      if (it != r.counters.end()) rates_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto rate = [&](const char* n) {
      auto it = rates_.find(n);
      return it == rates_.end() ? 0.0 : it->second;
    };
    const double direct = rate("BM_DirectSimTransport");
    // Without a direct rate, for example when a filter left that case out, there is nothing to
    // divide by. With direct at 20000/s and plain at 18000/s the line shows 0.90.
    if (direct == 0) return;
    std::printf("\nshell plain / direct: %.2f   shell end to end / direct: %.2f\n", rate("BM_ShellPlain") / direct,
                rate("BM_ShellEndToEnd") / direct);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "shell_bench: the simulated node or the shell's connections did not come up\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // The ratios must leave the buffer before descriptor 1 is turned to /dev/null, where it stays
  // until exit to swallow the disconnect reports.
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  disconnect_servers();
  vorlin::simsend::disconnect();
  g_sim->stop();
  return 0;
}
