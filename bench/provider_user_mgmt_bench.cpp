// The cluster-wide user listing of a provider session (every node listed concurrently, page by
// page, and the answers merged) next to the per-HSM listing of one node over the same connection,
// in the same run. The program starts a three-node hsm_sim whose nodes hold 100 users each and
// prints (three-node merged listing time) / (one node's listing time) at the end: near 1 shows
// that the nodes are listed concurrently and that the merge is cheap. On a shared machine, run
// with --benchmark_repetitions=N; the ratio is then taken from the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/session/session.h"
#include "orvelant/session/user_management.h"
#include "sim_cluster.h"
#include "test_support.h"

namespace {

using namespace orvelant;
using nlohmann::json;

// The configured users of every node: with the initial administrator, 100.
constexpr int kConfiguredUsers = 99;

struct Setup {
  qyvtest::TempDir dir;
  std::unique_ptr<qyvtest::SimCluster> sim;
  util::async::testing::Pool pool{4};
  std::shared_ptr<cluster::VorlinConnection> conn;
  std::shared_ptr<core::Session> session;
  cluster::HsmConnectionPtr one;
};
Setup* g_setup = nullptr;
std::map<std::string, std::vector<double>> g_seconds;  // case -> seconds per listing

void BM_ClusterListUsers(benchmark::State& state) {
  for (auto _ : state) {
    auto users = g_setup->pool.run(g_setup->session->list_users_operation_builder()->commit());
    if (!users || users->size() != kConfiguredUsers + 1) {
      state.SkipWithError("the listing failed");
      return;
    }
  }
}
void BM_NodeListUsers(benchmark::State& state) {
  for (auto _ : state) {
    auto one = g_setup->one;
    auto users = g_setup->pool.run(session::list_users_wrapper(std::move(one)));
    if (!users || users->size() != kConfiguredUsers + 1) {
      state.SkipWithError("the listing failed");
      return;
    }
  }
}
BENCHMARK(BM_ClusterListUsers)->UseRealTime();
BENCHMARK(BM_NodeListUsers)->UseRealTime();

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      g_seconds[r.run_name.function_name].push_back(r.real_accumulated_time /
                                                    static_cast<double>(r.iterations));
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
  json users = json::array();
  for (int i = 0; i < kConfiguredUsers; ++i) {
    users.push_back({{"name", "user_" + std::to_string(i)}, {"password", "user-pw-123"}, {"type", "CU"}});
  }
  setup.sim = std::make_unique<qyvtest::SimCluster>(setup.dir, HSM_SIM_PATH, ORV_TEST_PKI_DIR, 0,
                                                    json{{"users", users}});
  if (!setup.sim->alive()) {
    std::fprintf(stderr, "hsm_sim did not start\n");
    return 1;
  }
  const json config = {{"type", "zeph1"}, {"cluster", qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, setup.sim->ports[0])}};
  cluster::VorlinConnectionOptions options;
  options.pool.executor = setup.pool.ctx().get_executor();
  options.make_session = session::make_vorlin_session;
  auto conn = setup.pool.run(cluster::VorlinConnection::create(
      config, core::SdkVersion{1, 0, 0, core::SdkType::Jce, "linux", "bench"}, false, options));
  if (!conn) {
    std::fprintf(stderr, "provider connection failed: %s\n", conn.error().display().c_str());
    return 1;
  }
  setup.conn = *conn;
  const auto usable = setup.pool.run(setup.conn->get_hsm_connections());
  std::fprintf(stderr, "usable HSM connections: %zu\n", usable.size());
  if (usable.size() != 3) return 1;
  setup.one = usable.front();
  auto opened = setup.pool.run(setup.conn->open_session(core::SessionType::ReadWrite));
  if (!opened) return 1;
  setup.session = *opened;

  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double cluster = median(g_seconds["BM_ClusterListUsers"]);
  const double node = median(g_seconds["BM_NodeListUsers"]);
  if (cluster > 0 && node > 0) {
    std::printf("three-node merged listing %.3f ms, one node %.3f ms, merged/one node %.2f\n",
                cluster * 1e3, node * 1e3, cluster / node);
  }
  setup.session.reset();
  setup.one.reset();
  setup.pool.run(setup.conn->close());
  setup.conn.reset();
  benchmark::Shutdown();
  return 0;
}
