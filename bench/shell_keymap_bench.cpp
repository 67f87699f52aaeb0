// getKeyDiffMap over three simulated nodes holding the same 102,400 keys, next to the listing of
// those keys alone (the three servers' key lists fetched, nothing compared). The map compares
// sorted lists, so it should cost little more than the listing; after the runs the program prints
// the map/listing ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "hsm_sim/config.h"
#include "hsm_sim/sim.h"
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "sim_login.h"
#include "vorlin/vorlin_shell_send.h"

namespace {

const std::string kPki = ORV_TEST_PKI_DIR;
constexpr int kNodes = 3;
// Used twice: as the count to seed in start() and as the count each listing must return.
constexpr uint64_t kKeys = 102400;
std::unique_ptr<hsm_sim::Simulator> g_sim;
// Seconds per iteration by full benchmark name, written by RatioReporter and read in main.
std::map<std::string, double> g_seconds;

// Standard output to /dev/null while alive (the shell's reports).
class Quiet {
 public:
  // The flush comes first so that text printed earlier still reaches the real output and not
  // /dev/null.
  Quiet() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  // Flushes into /dev/null before putting the saved descriptor back, so no muted text slips out
  // afterwards.
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

bool start() {
  hsm_sim::Config cfg;
  cfg.log_level = "quiet";
  for (int i = 0; i < kNodes; ++i) {
    hsm_sim::NodeConfig n;
    n.address = "127.0.0." + std::to_string(i + 1);
    n.node_id = static_cast<uint32_t>(i);
    n.tls = {kPki + "/ca.crt", kPki + "/server.crt", kPki + "/server.key"};
    n.firmware = {kPki + "/owner.crt", kPki + "/firmware.crt", kPki + "/firmware.key"};
    n.certificates = {{4, kPki + "/owner.crt"}, {8, kPki + "/firmware.crt"}};
    cfg.nodes.push_back(n);
  }
  // The name, password and type must match the login_server call below, or start() fails.
  cfg.settings.users = {{"co1", "co1-pass-123", 2, ""}};
  g_sim = std::make_unique<hsm_sim::Simulator>(std::move(cfg));
  if (g_sim->start()) return false;
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& node : g_sim->addresses()) {
    servers.push_back({{"enable", "yes"},
                       {"name", "node"},
                       {"hostname", node.address},
                       {"port", node.port},
                       {"certificate", kPki + "/client.crt"},
                       {"pkey", kPki + "/client.key"},
                       {"CAfile", kPki + "/ca.crt"},
                       {"CApath", ""},
                       {"e2e_encryption", {{"owner_cert_path", kPki + "/owner.crt"}}}});
  }
  const std::string text = nlohmann::json{{"servers", servers}, {"disconnect_wait", 0}}.dump();
  // Lives to the end of the function, so the early returns below restore standard output too.
  Quiet q;
  qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler;
  ssl_library_init();
  // Evaluated left to right: the configuration fills conf before the connections are made from it,
  // and the encrypted state is set up on connected servers.
  if (parse_config_text(text.data(), text.size(), "bench") != 0 || connect_to_servers(&conf) != 0 ||
      set_servers_encrypted_state() != 0) {
    return false;
  }
  // Every node needs its own login, since the listing benchmark asks each server for its keys
  // separately.
  for (int i = 0; i < kNodes; ++i) {
    if (shelltest::login_server(*qyv_servers[i], 2, "co1", "co1-pass-123") != 0) return false;
  }
  // Keys are seeded through the simulator's control interface rather than made one by one over the
  // shell's connections. A reply without an "ok" field counts as failure.
  const auto answer = nlohmann::json::parse(
      g_sim->control(nlohmann::json{{"cmd", "seed_keys"}, {"count", kKeys}, {"owner", 2u}}.dump()));
  return answer.value("ok", false);
}

// Quiet is set up outside the timed loop, so the redirection is not measured, and it ends with the
// function, before the reporter prints.
void BM_KeyDiffMap(benchmark::State& state) {
  Quiet q;
  for (auto _ : state) {
    if (dump_key_sync_info(qyv_servers[0], 0, "/dev/null") != 0) state.SkipWithError("map failed");
  }
}

void BM_ListKeys(benchmark::State& state) {
  Quiet q;
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      mgmt_server* s = qyv_servers[i];
      // Allocated once per server and kept there, so later iterations reuse the buffer.
      if (s->key_list == nullptr) s->key_list = static_cast<uint64_t*>(std::calloc(kMgmtKeyListSize, sizeof(uint64_t)));
      // The count is checked as well as the return code, so a short listing cannot pass as a fast
      // one and distort the ratio.
      if (get_node_keys(s, 0, s->key_list, &s->key_count) != 0 || s->key_count != static_cast<int32_t>(kKeys)) {
        state.SkipWithError("listing failed");
      }
    }
  }
}

// Both the fixed count and the real-time option show up in the reported name,
// "BM_ListKeys/iterations:5/real_time". Changing either here means changing the lookups in main.
BENCHMARK(BM_ListKeys)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_KeyDiffMap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Keeps the real time per iteration of each run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The accumulated time covers the whole run, so it is divided: 2.5 s over 5 iterations is
      // stored as 0.5.
      if (r.iterations > 0) g_seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "shell_keymap_bench: the simulated cluster did not start\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Looking up a name that did not run inserts 0, and the test below then leaves the ratio out,
  // which also avoids dividing by zero.
  const double map = g_seconds["BM_KeyDiffMap/iterations:5/real_time"];
  const double list = g_seconds["BM_ListKeys/iterations:5/real_time"];
  // The limit is only printed for the reader; the exit status does not depend on it. A map of 0.6
  // s against a listing of 0.5 s prints 1.20.
  if (map > 0 && list > 0) std::printf("map/listing ratio: %.2f (limit 1.50)\n", map / list);
  {
    // The servers are disconnected, muted, while the nodes still run; the simulator stops after
    // that.
    Quiet q;
    disconnect_servers();
  }
  g_sim->stop();
  benchmark::Shutdown();
  return 0;
}
