// What the provider benchmarks on a simulated cluster share: a three-node hsm_sim in a temporary
// directory with a provider connection to it and a read-write session logged in as a crypto user;
// rates and their ratios come from bench_rates.h.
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
#include "bench_rates.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/util/async/join.h"
#include "password_strategy.h"
#include "sim_cluster.h"
#include "test_support.h"

namespace orv_bench {

// How the provider meets the simulated cluster: the `options` of its cluster block, how many HSM
// connections to wait for, and whether the session logs in.
struct ConnectOptions {
  nlohmann::json provider_options = nlohmann::json::object();
  size_t connections = 3;
  bool login = true;
};

struct LoggedInCluster {
  // Out of line, like the rest of the start-up: constructing and destroying the pool, the
  // simulator and the connection instantiate much of Asio.
  LoggedInCluster();
  ~LoggedInCluster();
  LoggedInCluster(const LoggedInCluster&) = delete;
  LoggedInCluster& operator=(const LoggedInCluster&) = delete;

  qyvtest::TempDir dir;
  std::unique_ptr<qyvtest::SimCluster> sim;
  orvelant::util::async::testing::Pool pool{4};
  std::shared_ptr<orvelant::cluster::VorlinConnection> conn;
  std::shared_ptr<orvelant::cluster::VorlinSession> session;

  // Starts the three-node cluster with the crypto user (and `sim_settings` merged into the
  // simulator's configuration: more users, say) and connects; false (with a message on stderr)
  // when any step fails.
  bool start(const std::string& user, const std::string& password, const ConnectOptions& how = {},
             nlohmann::json sim_settings = nlohmann::json::object());

  // Connects the provider to the simulator node on `port`, waits for `how.connections` usable HSM
  // connections and opens a read-write session, logged in as the crypto user when `how.login`.
  bool connect(int port, const std::string& user, const std::string& password, const ConnectOptions& how = {});

  // The first usable HSM connection (the one every pinned case talks to).
  orvelant::cluster::HsmConnectionPtr first_hsm();

  // One request to the simulator's control socket and its reply (compiled once: it writes and
  // parses JSON).
  nlohmann::json control(const nlohmann::json& request) const;

  void stop();
};

// Runs `one` from `tasks` concurrent tasks per iteration on `pool` and counts what succeeded as
// per_s; a round in which one failed ends the case with an error. Compiled once (the rounds' join
// and the pool's wait): the call through `one` is the only indirection per task.
void run_rounds(benchmark::State& state, orvelant::util::async::testing::Pool& pool, int tasks,
                const std::function<asio::awaitable<bool>(int)>& one);

// The same with the task count as the benchmark's first argument and `one()` taking no index.
template <typename One>
void run_rounds(benchmark::State& state, orvelant::util::async::testing::Pool& pool, One one) {
  run_rounds(state, pool, static_cast<int>(state.range(0)), [&](int) { return one(); });
}

}  // namespace orv_bench
