// The object search of a provider session over 3,300 keys (1,100 on each of three nodes, so every
// node answers one full page and one empty page) next to one page request of the HSM's find
// command (205, 1,100 handles) on the same cluster. The program starts a three-node hsm_sim in a
// temporary directory and prints the search time over the page round-trip time. On a shared
// machine run with --benchmark_repetitions=N; the ratio is then taken from the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "provider_bench_cluster.h"
#include "provider_find_cases.h"

namespace {

using namespace orvelant;
using nlohmann::json;

const std::string kUser = "bench_cu";
const std::string kPassword = "bench-cu-password";
constexpr size_t kKeysPerNode = 1100;

enum class Case { Search, Page };

orv_bench::LoggedInCluster* g_setup = nullptr;

void run(benchmark::State& state, Case c) {
  const size_t want = c == Case::Search ? 3 * kKeysPerNode : kKeysPerNode;
  size_t rounds = 0;
  for (auto _ : state) {
    const size_t got = g_setup->pool.run(c == Case::Search ? orv_bench::search_all_keys(g_setup->session)
                                                          : orv_bench::find_page(g_setup->conn));
    if (got != want) {
      state.SkipWithError("unexpected number of keys");
      return;
    }
    ++rounds;
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kIsRate);
}

void BM_Search3300Keys(benchmark::State& s) { run(s, Case::Search); }
void BM_FindPageRoundTrip(benchmark::State& s) { run(s, Case::Page); }
BENCHMARK(BM_Search3300Keys)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPageRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv_bench::LoggedInCluster setup;
  g_setup = &setup;
  if (!setup.start(kUser, kPassword)) return 1;
  const uint32_t user = 2;  // the administrator is user 1
  for (int node = 0; node < 3; ++node) {
    setup.control({{"cmd", "seed_keys"}, {"nodes", json::array({node})}, {"count", kKeysPerNode}, {"owner", user}});
  }

  orv_bench::RateReporter<Case> reporter(
      [](const std::string& f) { return f.find("Search") != std::string::npos ? Case::Search : Case::Page; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double searches = reporter.rate(Case::Search, "");
  const double pages = reporter.rate(Case::Page, "");
  if (searches > 0 && pages > 0) {
    std::printf("search of 3300 keys %.1f/s, one 205 page round trip %.1f/s, search time / page round-trip time %.2f\n",
                searches, pages, pages / searches);
  }
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
