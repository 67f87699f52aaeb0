// The object search of a provider session over 3,300 keys (1,100 on each of three nodes, so every
// node answers one full page and one empty page) next to one page request of the HSM's find
// command (205, 1,100 handles) on the same cluster. The program starts a three-node hsm_sim in a
// temporary directory and prints the search time over the page round-trip time. On a shared
// machine run with --benchmark_repetitions=N; the ratio is then taken from the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/session/find_objects.h"
#include "orvelant/zeph1/objects.h"
#include "password_strategy.h"
#include "sim_cluster.h"
#include "test_support.h"

namespace {

using namespace orvelant;
using nlohmann::json;

const std::string kUser = "bench_cu";
const std::string kPassword = "bench-cu-password";
constexpr size_t kKeysPerNode = 1100;

struct PasswordStrategy : orvelant::testing::PasswordStrategy {
  PasswordStrategy() : orvelant::testing::PasswordStrategy(core::Role::crypto_user(), kUser, kPassword) {}
};

enum class Case { Search, Page };

struct Setup {
  qyvtest::TempDir dir;
  std::unique_ptr<qyvtest::SimCluster> sim;
  util::async::testing::Pool pool{4};
  std::shared_ptr<cluster::VorlinConnection> conn;
  std::shared_ptr<cluster::VorlinSession> session;
};
Setup* g_setup = nullptr;
std::map<Case, std::vector<double>> g_rates;  // items/s

// One whole search: the number of keys the stream delivered.
asio::awaitable<size_t> search() {
  auto builder = g_setup->session->create_find_objects_builder();
  if (!builder) co_return 0;
  auto streams = co_await (*builder)->build_find_objects_stream();
  if (!streams) co_return 0;
  size_t n = 0;
  for (;;) {
    auto item = co_await streams->receive();
    if (!item) break;
    if (*item) ++n;
  }
  co_return n;
}

// One page request on one node: the handles it listed.
asio::awaitable<size_t> page() {
  auto candidates = co_await g_setup->conn->get_hsm_connections();
  auto chosen = co_await g_setup->conn->get_hsm_connection(std::move(candidates));
  if (!chosen) co_return 0;
  auto session = co_await chosen->get_hsm_management_session_handle();
  if (!session) co_return 0;
  auto request = zeph1::find_objects::create_find_objects_from_index_request(*session, 0, {}, {});
  if (!request) co_return 0;
  auto [packet, count] = std::move(*request);
  auto response = co_await chosen->send_to_management_e2e(std::move(packet), *session);
  if (!response) co_return 0;
  auto handles = zeph1::find_objects::process_find_objects_response(std::move(*response), count);
  co_return handles ? handles->size() : 0;
}

void run(benchmark::State& state, Case c) {
  const size_t want = c == Case::Search ? 3 * kKeysPerNode : kKeysPerNode;
  size_t rounds = 0;
  for (auto _ : state) {
    const size_t got = g_setup->pool.run(c == Case::Search ? search() : page());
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

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const Case c = r.run_name.function_name.find("Search") != std::string::npos ? Case::Search : Case::Page;
      auto it = r.counters.find("per_s");
      if (it != r.counters.end()) g_rates[c].push_back(it->second.value);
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
  const json users = json::array({{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}});
  setup.sim = std::make_unique<qyvtest::SimCluster>(setup.dir, HSM_SIM_PATH, ORV_TEST_PKI_DIR, 0,
                                                    json{{"users", users}});
  if (!setup.sim->alive()) {
    std::fprintf(stderr, "hsm_sim did not start\n");
    return 1;
  }
  const json config = {{"type", "zeph1"}, {"cluster", qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, setup.sim->ports[0])}};
  cluster::VorlinConnectionOptions options;
  options.pool.executor = setup.pool.ctx().get_executor();
  auto conn = setup.pool.run(factory::zeph1::create_vorlin_connection(
      config, core::SdkVersion{1, 0, 0, core::SdkType::Jce, "linux", "bench"}, false, std::move(options)));
  if (!conn) {
    std::fprintf(stderr, "provider connection failed: %s\n", conn.error().display().c_str());
    return 1;
  }
  setup.conn = *conn;
  for (int i = 0; i < 600 && setup.pool.run(setup.conn->get_hsm_connections()).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto opened = setup.pool.run(setup.conn->open_session(core::SessionType::ReadWrite));
  const PasswordStrategy strategy;
  if (!opened || !setup.pool.run((*opened)->login(strategy))) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  setup.session = std::dynamic_pointer_cast<cluster::VorlinSession>(*opened);
  const uint32_t user = 2;  // the administrator is user 1
  for (int node = 0; node < 3; ++node) {
    setup.sim->control({{"cmd", "seed_keys"}, {"nodes", json::array({node})}, {"count", kKeysPerNode}, {"owner", user}});
  }

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double searches = median(g_rates[Case::Search]);
  const double pages = median(g_rates[Case::Page]);
  if (searches > 0 && pages > 0) {
    std::printf("search of 3300 keys %.1f/s, one 205 page round trip %.1f/s, search time / page round-trip time %.2f\n",
                searches, pages, pages / searches);
  }
  setup.session.reset();
  opened->reset();
  setup.pool.run(setup.conn->close());
  setup.conn.reset();
  benchmark::Shutdown();
  return 0;
}
