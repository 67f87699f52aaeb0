// HSM-information round trips through the provider's cluster connection, from 1, 8 and 64
// concurrent tasks: each request goes to the connection the load balancer chooses among the
// healthy ones (get_hsm_connections + get_hsm_connection), next to the same requests pinned to
// one connection. The program starts a three-node hsm_sim in a temporary directory, connects the
// provider to it (one configured node, the others discovered), and prints the balanced/pinned
// throughput ratio per task count at the end. On a shared machine, run with
// --benchmark_repetitions=N; the ratios are then taken from the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "orvelant/cluster/vorlin_connection.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;

struct Setup : orv_bench::LoggedInCluster {
  cluster::HsmConnectionPtr pinned;
};
Setup* g_setup = nullptr;

asio::awaitable<bool> one_request(std::shared_ptr<cluster::VorlinConnection> conn,
                                  cluster::HsmConnectionPtr pinned) {
  // An if, not `pinned ? pinned : co_await ...`: g++ 12 destroys the result of a conditional
  // expression with a co_await operand twice.
  cluster::HsmConnectionPtr chosen = std::move(pinned);
  if (!chosen) chosen = co_await conn->get_hsm_connection(co_await conn->get_hsm_connections());
  if (!chosen) co_return false;
  co_return static_cast<bool>(co_await cluster::get_device_info_from(chosen, std::nullopt));
}

void run(benchmark::State& state, bool balanced) {
  orv_bench::run_rounds(state, g_setup->pool,
                        [balanced] { return one_request(g_setup->conn, balanced ? nullptr : g_setup->pinned); });
}

void BM_HsmInfoBalanced(benchmark::State& state) { run(state, true); }
void BM_HsmInfoPinned(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HsmInfoBalanced)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_HsmInfoPinned)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  orv_bench::ConnectOptions how;
  how.login = false;
  if (!setup.start("bench_cu", "bench-cu-password", how)) return 1;
  setup.pinned = setup.first_hsm();

  orv_bench::RateReporter<bool> reporter(
      [](const std::string& f) { return f.find("Balanced") != std::string::npos; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8, 64}) {
    const double b = reporter.rate(true, tasks);
    const double p = reporter.rate(false, tasks);
    if (b > 0 && p > 0) {
      std::printf("%2d tasks: balanced %.0f/s, pinned %.0f/s, balanced/pinned %.2f\n", tasks, b, p, b / p);
    }
  }
  setup.pinned.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
