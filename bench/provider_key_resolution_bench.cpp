// Resolution of a token key's handle (session::get_hsm_handle) through a logged-in provider
// connection, from 1 and 8 concurrent tasks, next to one end-to-end HSM-information round trip on
// the same cluster: a key known on all three nodes (answered without a request; the background
// refresh asks nobody) and a key known on two of three (answered at once; each resolution's
// background refresh probes the third node, 191). The program starts a three-node hsm_sim in a
// temporary directory and prints, per task count, the resolution time over the round-trip time
// and the probes each case sent. On a shared machine run with --benchmark_repetitions=N; the
// ratios are then taken from the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvelant/session/key_operations.h"
#include "orvelant/util/async/join.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;

enum class Case { KnownEverywhere, KnownOnTwo, HsmInfo };

struct Setup : orv_bench::LoggedInCluster {
  uint64_t handle = 0;
};
Setup* g_setup = nullptr;
std::map<Case, size_t> g_probes;

size_t probes() {
  size_t n = 0;
  for (int node = 0; node < 3; ++node) n += g_setup->sim->trace_count(node, {{"opcode", 191}});
  return n;
}

asio::awaitable<bool> one(Case c) {
  if (c == Case::HsmInfo) {
    auto chosen = co_await g_setup->conn->get_hsm_connection(co_await g_setup->conn->get_hsm_connections());
    if (!chosen) co_return false;
    co_return static_cast<bool>(co_await cluster::get_device_info_from(chosen, std::nullopt));
  }
  std::vector<uint32_t> known = c == Case::KnownEverywhere ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{0, 1};
  keys::HsmKey key(std::make_shared<keys::PersistentHsmKey>(g_setup->handle, std::move(known)));
  auto r = co_await session::get_hsm_handle(g_setup->session, std::move(key));
  co_return r && r->availability_met;
}

void run(benchmark::State& state, Case c) {
  const size_t before = probes();
  orv_bench::run_rounds(state, g_setup->pool, [c] { return one(c); });
  // Let the background refreshes of this case end before the next case counts.
  g_setup->pool.run(g_setup->conn->background_tasks().wait_idle());
  g_probes[c] += probes() - before;
}

void BM_ResolveKnownEverywhere(benchmark::State& s) { run(s, Case::KnownEverywhere); }
void BM_ResolveKnownOnTwo(benchmark::State& s) { run(s, Case::KnownOnTwo); }
void BM_HsmInfoRoundTrip(benchmark::State& s) { run(s, Case::HsmInfo); }
BENCHMARK(BM_ResolveKnownEverywhere)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_ResolveKnownOnTwo)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_HsmInfoRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  if (!setup.start("bench_cu", "bench-cu-password")) return 1;
  const nlohmann::json seeded = setup.control({{"cmd", "seed_keys"}, {"count", 1}});
  setup.handle = seeded["handles"][0].get<uint64_t>();

  orv_bench::RateReporter<Case> reporter([](const std::string& f) {
    return f.find("Everywhere") != std::string::npos ? Case::KnownEverywhere
           : f.find("OnTwo") != std::string::npos    ? Case::KnownOnTwo
                                                     : Case::HsmInfo;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double info = reporter.rate(Case::HsmInfo, tasks);
    for (Case c : {Case::KnownEverywhere, Case::KnownOnTwo}) {
      const double resolve = reporter.rate(c, tasks);
      if (info > 0 && resolve > 0) {
        std::printf("%d task(s): %s %.0f/s, HSM information %.0f/s, resolution time / round-trip time %.3f\n",
                    tasks, c == Case::KnownEverywhere ? "known on all three" : "known on two of three", resolve,
                    info, info / resolve);
      }
    }
  }
  std::printf("probes (191) sent: known on all three %zu, known on two of three %zu\n",
              g_probes[Case::KnownEverywhere], g_probes[Case::KnownOnTwo]);
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
