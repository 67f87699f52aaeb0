// The cluster-wide user listing of a provider session (every node listed concurrently, page by
// page, and the answers merged) next to the per-HSM listing of one node over the same connection,
// in the same run. The program starts a three-node hsm_sim whose nodes hold 100 users each and
// prints (three-node merged listing time) / (one node's listing time) at the end: near 1 shows
// that the nodes are listed concurrently and that the merge is cheap. On a shared machine, run
// with --benchmark_repetitions=N; the ratio is then taken from the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "orvelant/session/session.h"
#include "orvelant/session/user_management.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;
using nlohmann::json;

// The configured users of every node (the benchmark's crypto user among them): with the initial
// administrator, 100.
constexpr int kConfiguredUsers = 99;

struct Setup : orv_bench::LoggedInCluster {
  cluster::HsmConnectionPtr one;
};
Setup* g_setup = nullptr;

enum class Case { Cluster, Node };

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  json users = json::array();
  for (int i = 0; i + 1 < kConfiguredUsers; ++i) {
    users.push_back({{"name", "user_" + std::to_string(i)}, {"password", "user-pw-123"}, {"type", "CU"}});
  }
  orv_bench::ConnectOptions how;
  how.login = false;
  if (!setup.start("bench_cu", "bench-cu-password", how, json{{"users", users}})) return 1;
  setup.one = setup.first_hsm();

  orv_bench::RateReporter<Case> reporter(
      [](const std::string& f) { return f.find("Cluster") != std::string::npos ? Case::Cluster : Case::Node; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double cluster = reporter.rate(Case::Cluster, "");
  const double node = reporter.rate(Case::Node, "");
  if (cluster > 0 && node > 0) {
    std::printf("three-node merged listing %.3f ms, one node %.3f ms, merged/one node %.2f\n", 1e3 / cluster,
                1e3 / node, node / cluster);
  }
  setup.one.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
