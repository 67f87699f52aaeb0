// HSM-information round trips through the provider's cluster connection, from 1, 8 and 64
// concurrent tasks: each request goes to the connection the load balancer chooses among the
// healthy ones (get_hsm_connections + get_hsm_connection), next to the same requests pinned to
// one connection. The program starts a three-node hsm_sim in a temporary directory, connects the
// provider to it (one configured node, the others discovered), and prints the balanced/pinned
// throughput ratio per task count at the end. On a shared machine, run with
// --benchmark_repetitions=N; the ratios are then taken from the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/util/async/join.h"
#include "sim_cluster.h"
#include "test_support.h"

namespace {

using namespace orvelant;
using nlohmann::json;

struct Setup {
  qyvtest::TempDir dir;
  std::unique_ptr<qyvtest::SimCluster> sim;
  util::async::testing::Pool pool{4};
  std::shared_ptr<cluster::VorlinConnection> conn;
  cluster::HsmConnectionPtr pinned;
};
Setup* g_setup = nullptr;
std::map<std::pair<bool, int>, std::vector<double>> g_rates;  // (balanced, tasks) -> items/s

asio::awaitable<bool> one_request(std::shared_ptr<cluster::VorlinConnection> conn,
                                  cluster::HsmConnectionPtr pinned) {
  // An if, not `pinned ? pinned : co_await ...`: g++ 12 destroys the result of a conditional
  // expression with a co_await operand twice.
  cluster::HsmConnectionPtr chosen = std::move(pinned);
  if (!chosen) chosen = co_await conn->get_hsm_connection(co_await conn->get_hsm_connections());
  if (!chosen) co_return false;
  co_return static_cast<bool>(co_await cluster::get_device_info_from(chosen, std::nullopt));
}

asio::awaitable<size_t> round(int tasks, bool balanced) {
  std::vector<asio::awaitable<bool>> all;
  for (int i = 0; i < tasks; ++i) {
    all.push_back(one_request(g_setup->conn, balanced ? nullptr : g_setup->pinned));
  }
  const auto ok = co_await util::async::join_all(std::move(all));
  co_return static_cast<size_t>(std::count(ok.begin(), ok.end(), true));
}

void run(benchmark::State& state, bool balanced) {
  const int tasks = static_cast<int>(state.range(0));
  size_t done = 0;
  for (auto _ : state) {
    const size_t ok = g_setup->pool.run(round(tasks, balanced));
    if (ok != static_cast<size_t>(tasks)) {
      state.SkipWithError("a request failed");
      return;
    }
    done += ok;
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_HsmInfoBalanced(benchmark::State& state) { run(state, true); }
void BM_HsmInfoPinned(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HsmInfoBalanced)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_HsmInfoPinned)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const bool balanced = r.run_name.function_name.find("Balanced") != std::string::npos;
      const int tasks = std::stoi(r.run_name.args);  // the name ends in "/real_time"
      auto it = r.counters.find("requests_per_s");
      if (it != r.counters.end()) g_rates[{balanced, tasks}].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  setup.sim = std::make_unique<qyvtest::SimCluster>(setup.dir, HSM_SIM_PATH, ORV_TEST_PKI_DIR, 0);
  if (!setup.sim->alive()) {
    std::fprintf(stderr, "hsm_sim did not start\n");
    return 1;
  }
  const json config = {{"type", "zeph1"}, {"cluster", qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, setup.sim->ports[0])}};
  cluster::VorlinConnectionOptions options;
  options.pool.executor = setup.pool.ctx().get_executor();
  auto conn = setup.pool.run(cluster::VorlinConnection::create(
      config, core::SdkVersion{1, 0, 0, core::SdkType::Jce, "linux", "bench"}, false, options));
  if (!conn) {
    std::fprintf(stderr, "provider connection failed: %s\n", conn.error().display().c_str());
    return 1;
  }
  setup.conn = *conn;
  const auto healthy = setup.pool.run(setup.conn->get_hsm_connections());
  std::fprintf(stderr, "healthy HSM connections: %zu\n", healthy.size());
  if (healthy.empty()) return 1;
  setup.pinned = healthy.front();

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8, 64}) {
    const double b = median(g_rates[{true, tasks}]);
    const double p = median(g_rates[{false, tasks}]);
    if (b > 0 && p > 0) {
      std::printf("%2d tasks: balanced %.0f/s, pinned %.0f/s, balanced/pinned %.2f\n", tasks, b, p,
                  b / p);
    }
  }
  setup.pinned.reset();
  setup.pool.run(setup.conn->close());  // every task of the connection ends before the pool
  setup.conn.reset();
  benchmark::Shutdown();
  return 0;
}
