// What the provider benchmarks on a simulated cluster share: a three-node hsm_sim in a temporary
// directory with a provider connection to it and a read-write session logged in as a crypto user,
// and a console reporter that keeps each case's rate per task count (the per_s counter) so that
// ratios between cases can be printed after the run, from the medians of the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_test_util.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/util/async/join.h"
#include "password_strategy.h"
#include "sim_cluster.h"
#include "test_support.h"

namespace orv_bench {

struct LoggedInCluster {
  qyvtest::TempDir dir;
  std::unique_ptr<qyvtest::SimCluster> sim;
  orvelant::util::async::testing::Pool pool{4};
  std::shared_ptr<orvelant::cluster::VorlinConnection> conn;
  std::shared_ptr<orvelant::cluster::VorlinSession> session;

  // Starts the cluster with the crypto user, connects, waits for the three HSMs and logs in; false
  // (with a message on stderr) when any step fails.
  bool start(const std::string& user, const std::string& password) {
    using nlohmann::json;
    using namespace orvelant;
    const json users = json::array({{{"name", user}, {"password", password}, {"type", "CU"}}});
    sim = std::make_unique<qyvtest::SimCluster>(dir, HSM_SIM_PATH, ORV_TEST_PKI_DIR, 0, json{{"users", users}});
    if (!sim->alive()) {
      std::fprintf(stderr, "hsm_sim did not start\n");
      return false;
    }
    const json config = {{"type", "zeph1"}, {"cluster", qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, sim->ports[0])}};
    cluster::VorlinConnectionOptions options;
    options.pool.executor = pool.ctx().get_executor();
    auto made = pool.run(factory::zeph1::create_vorlin_connection(
        config, core::SdkVersion{1, 0, 0, core::SdkType::Jce, "linux", "bench"}, false, std::move(options)));
    if (!made) {
      std::fprintf(stderr, "provider connection failed: %s\n", made.error().display().c_str());
      return false;
    }
    conn = *made;
    for (int i = 0; i < 600 && pool.run(conn->get_hsm_connections()).size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto opened = pool.run(conn->open_session(core::SessionType::ReadWrite));
    const orvelant::testing::PasswordStrategy strategy(core::Role::crypto_user(), user, password);
    if (!opened || !pool.run((*opened)->login(strategy))) {
      std::fprintf(stderr, "login failed\n");
      return false;
    }
    session = std::dynamic_pointer_cast<cluster::VorlinSession>(*opened);
    return true;
  }
  void stop() {
    session.reset();
    if (conn) pool.run(conn->close());
    conn.reset();
  }
};

// Runs `one` from `tasks` concurrent tasks per iteration on `pool` and counts what succeeded as
// per_s; a round in which one failed ends the case with an error.
template <typename One>
void run_rounds(benchmark::State& state, orvelant::util::async::testing::Pool& pool, One one) {
  const int tasks = static_cast<int>(state.range(0));
  auto round = [&]() -> asio::awaitable<size_t> {
    std::vector<asio::awaitable<bool>> all;
    for (int i = 0; i < tasks; ++i) all.push_back(one());
    const auto ok = co_await orvelant::util::async::join_all(std::move(all));
    co_return static_cast<size_t>(std::count(ok.begin(), ok.end(), true));
  };
  size_t done = 0;
  for (auto _ : state) {
    const size_t ok = pool.run(round());
    if (ok != static_cast<size_t>(tasks)) {
      state.SkipWithError("a request failed");
      return;
    }
    done += ok;
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rates (per_s) by case and task count (the benchmark's argument); `classify` names the case of a
// benchmark function.
template <typename Case>
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::function<Case(const std::string& function_name)> classify)
      : classify_(std::move(classify)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("per_s");
      if (it != r.counters.end()) {
        rates_[{classify_(r.run_name.function_name), std::stoi(r.run_name.args)}].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median rate of a case at a task count (0: none measured).
  double rate(Case c, int tasks) const {
    auto it = rates_.find({c, tasks});
    return it == rates_.end() ? 0 : median(it->second);
  }

 private:
  std::function<Case(const std::string&)> classify_;
  std::map<std::pair<Case, int>, std::vector<double>> rates_;
};

}  // namespace orv_bench
