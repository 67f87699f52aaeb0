// LoggedInCluster's start-up and shutdown (provider_bench_cluster.h), compiled once for every
// benchmark that starts its own cluster rather than in each of them: none of it is measured.
#include "provider_bench_cluster.h"

namespace orv_bench {

LoggedInCluster::LoggedInCluster() = default;
LoggedInCluster::~LoggedInCluster() = default;

bool LoggedInCluster::start(const std::string& user, const std::string& password, const ConnectOptions& how,
                            nlohmann::json sim_settings) {
  using nlohmann::json;
  // Users supplied by the caller are kept and the login user is appended, so one given user
  // results in two.
  json users = sim_settings.contains("users") ? sim_settings["users"] : json::array();
  users.push_back({{"name", user}, {"password", password}, {"type", "CU"}});
  sim_settings["users"] = std::move(users);
  sim = std::make_unique<qyvtest::SimCluster>(dir, HSM_SIM_PATH, ORV_TEST_PKI_DIR, 0, sim_settings);
  if (!sim->alive()) {
    std::fprintf(stderr, "hsm_sim did not start\n");
    return false;
  }
  // Only the first node's port is handed over; connect() then waits until the provider has the
  // requested number of connections.
  return connect(sim->ports[0], user, password, how);
}

// A failure after the connection is made leaves conn set, so stop() is still what closes it. The
// session member is assigned only at the end.
bool LoggedInCluster::connect(int port, const std::string& user, const std::string& password,
                              const ConnectOptions& how) {
  using nlohmann::json;
  using namespace orvelant;
  json block = qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, port);
  if (!how.provider_options.empty()) block["options"] = how.provider_options;
  const json config = {{"type", "zeph1"}, {"cluster", block}};
  cluster::VorlinConnectionOptions options;
  // The connection's work runs on this pool, which therefore has to outlive it; stop() relies on
  // that.
  options.pool.executor = pool.ctx().get_executor();
  auto made = pool.run(factory::zeph1::create_vorlin_connection(
      config, core::SdkVersion{1, 0, 0, core::SdkType::Jce, "linux", "bench"}, false, std::move(options)));
  if (!made) {
    std::fprintf(stderr, "provider connection failed: %s\n", made.error().display().c_str());
    return false;
  }
  conn = *made;
  // Polls up to 600 times with 100 ms between tries, about a minute. The loop also ends on
  // timeout, so the count is read again below to tell the two outcomes apart.
  for (int i = 0; i < 600 && pool.run(conn->get_hsm_connections()).size() < how.connections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pool.run(conn->get_hsm_connections()).size() < how.connections) {
    std::fprintf(stderr, "the HSM connections did not come up\n");
    return false;
  }
  auto opened = pool.run(conn->open_session(core::SessionType::ReadWrite));
  if (!opened) {
    std::fprintf(stderr, "no session\n");
    return false;
  }
  const orvelant::testing::PasswordStrategy strategy(core::Role::crypto_user(), user, password);
  if (how.login && !pool.run((*opened)->login(strategy))) {
    std::fprintf(stderr, "login failed\n");
    return false;
  }
  session = std::dynamic_pointer_cast<cluster::VorlinSession>(*opened);
  return true;
}

// Reads the current list on each call and needs it to be non-empty, which connect() has waited for
// unless how.connections is 0.
orvelant::cluster::HsmConnectionPtr LoggedInCluster::first_hsm() {
  return pool.run(conn->get_hsm_connections()).at(0);
}

// Needs the simulator created by start(); connect() alone does not make one.
nlohmann::json LoggedInCluster::control(const nlohmann::json& request) const { return sim->control(request); }

void run_rounds(benchmark::State& state, orvelant::util::async::testing::Pool& pool, int tasks,
                const std::function<asio::awaitable<bool>(int)>& one) {
  // The coroutine reaches its captures through this lambda object, so it is kept in a named
  // variable that outlives each pool.run().
  auto round = [&]() -> asio::awaitable<size_t> {
    // An asio awaitable does not run until it is awaited, so the whole round is collected first
    // and join_all then runs it together.
    std::vector<asio::awaitable<bool>> all;
    for (int i = 0; i < tasks; ++i) all.push_back(one(i));
    const auto ok = co_await orvelant::util::async::join_all(std::move(all));
    co_return static_cast<size_t>(std::count(ok.begin(), ok.end(), true));
  };
  size_t done = 0;
  for (auto _ : state) {
    const size_t ok = pool.run(round());
    if (ok != static_cast<size_t>(tasks)) {
      // Returning here skips the counters below, so a failed case reports no rate: with 8 tasks, 7
      // successes already end it.
      state.SkipWithError("a request failed");
      return;
    }
    done += ok;
  }
  // Counts single operations, not rounds: 100 iterations of 8 tasks give 800 items, and over 2
  // seconds per_s is 400.
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

// Drops the session before closing its connection. It also works after a failed start, when conn
// may be null, and can be called twice. The simulator keeps running until the struct is destroyed.
void LoggedInCluster::stop() {
  session.reset();
  if (conn) pool.run(conn->close());  // every task of the connection ends before the pool
  conn.reset();
}

}  // namespace orv_bench
