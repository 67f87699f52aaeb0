// End-to-end HSM-information round trips on one Ready HsmConnection (the product road: cluster
// records, server connections over q8z, the end-to-end channel) at 1, 8 and 64 concurrent tasks,
// next to plain version requests (message 10) on the same management server connection; and
// 100,000 of them by 64 and 256 concurrent tasks while a runtime worker is stalled now and then,
// none of which may fail.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "orvelant/cluster/config.h"
#include "orvelant/cluster/hsm_info.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/info.h"
#include "bench_sim_process.h"

namespace {

using namespace orvelant;
using hsm_sim::test::SimProcess;
using hsm_sim::test::TempDir;

// A file that cannot be opened yields an empty string rather than an error, so a missing
// certificate or key only shows later, when the string is used.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Callbacks the connection requires but the benchmark has no use for: cluster information is
// accepted and dropped, and a request for the connection pool is answered with "terminated", as
// there is no pool behind this single connection.
class NoHandler final : public connection::ClusterMessageReceiver {
 public:
  std::string debug() const override { return "bench"; }
  asio::awaitable<std::expected<void, connection::HandleClusterInfoMessageError>> handle_cluster_info_message(
      cluster::ClusterInfo) override {
    co_return std::expected<void, connection::HandleClusterInfoMessageError>{};
  }
  asio::awaitable<std::expected<std::shared_ptr<connection::MitigationTrackerSource>, connection::GetConnectionPoolError>>
  get_connection_pool_arc() override {
    co_return std::unexpected(connection::GetConnectionPoolError(connection::GetConnectionPoolError::Kind::ConnectionPoolTerminated));
  }
};

// Member order matters. The simulator is declared after its directory and so is destroyed first,
// and the threads use ctx, which therefore has to outlive them.
struct World {
  TempDir dir;
  std::unique_ptr<SimProcess> sim =
      orv_bench::start_sim_process(dir, nlohmann::json{{"log_level", "error"}, {"push_cluster_info", false}});
  asio::io_context ctx;
  // Without this guard ctx.run() would return as soon as it found no work, and the workers could
  // end before the first coroutine is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<connection::HsmConnection> conn;
  uint32_t handle = 0;

  World() {
    util::log::set_level(util::log::Level::Off);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ctx.run(); });
    const std::string pki = ORV_TEST_PKI_DIR;
    auto auth = cluster::AuthenticationData::create(pki + "/cadir", pki + "/owner.crt", read_file(pki + "/client.crt"),
                                                    util::SecretString(read_file(pki + "/client.key")));
    cluster::HsmInfo hsm(sim->nodes.at(0).address, sim->nodes.at(0).port, std::nullopt, std::nullopt, true);
    conn = connection::HsmConnection::create(auth, cluster::NetworkData::create(cluster::AddressTranslation::Passthrough),
                                             core::SdkVersion{}, std::make_shared<NoHandler>(), hsm,
                                             cluster::OperationConfiguration::zeph1_default());
    auto up = asio::co_spawn(asio::make_strand(ctx), [this]() -> asio::awaitable<bool> {
      auto r = co_await conn->connect_and_update_state();
      if (!r) co_return false;
      auto h = co_await conn->get_hsm_management_session_handle();
      if (h) handle = *h;
      co_return h.has_value();
    }(), asio::use_future);
    // A null conn is the mark of a failed start. The benchmarks test it before they use conn or
    // handle, so a handle left at 0 is not sent.
    if (!up.get()) conn.reset();
  }
  // The disconnect is itself a coroutine and needs running workers, so it is waited for before the
  // context stops. The joins come last because destroying a joinable std::thread terminates the
  // program.
  ~World() {
    if (conn) asio::co_spawn(ctx, conn->to_disconnected(), asio::use_future).get();
    conn.reset();
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

std::unique_ptr<World> g_world;
// Built on first use, so a run whose filter selects no benchmark starts no simulator. A World
// whose connection failed is kept too: later benchmarks skip instead of trying again.
World& world() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

zeph1::HsmRequest version_request() {
  zeph1::qyv_msg_fixed h;
  h.msg_type = 10;
  // Matches the two payload bytes below; change both together.
  h.in_len = 2;
  return zeph1::HsmRequest::from_header_and_payload(h, util::ByteBuf::copy_of(std::vector<uint8_t>{2, 8}));
}

// The counters and the promise are shared pointers taken by value, so they live in the coroutine
// frame across suspensions. The World is only a reference and must outlast the task.
asio::awaitable<void> one(World& w, bool e2e, std::shared_ptr<std::atomic<int>> left,
                          std::shared_ptr<std::promise<void>> done, std::shared_ptr<std::atomic<int>> failures) {
  bool ok;
  if (e2e) {
    auto r = co_await w.conn->send_to_management_e2e(*zeph1::create_get_hsm_info_request(w.handle), w.handle);
    ok = r && zeph1::verify_get_hsm_info_response(*r);
  } else {
    auto r = co_await w.conn->send_to_management_server(version_request());
    ok = r.has_value();
  }
  // Counted before the decrement below, so that when the last task releases the waiter every
  // failure of the round is already in the total.
  if (!ok) ++*failures;
  if (--*left == 0) done->set_value();
}

void run(benchmark::State& state, bool e2e) {
  World& w = world();
  if (!w.conn) {
    state.SkipWithError("no Ready connection to the simulator");
    return;
  }
  const int tasks = static_cast<int>(state.range(0));
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (auto _ : state) {
    // Fresh for each round, since a promise can be fulfilled only once. With 8 tasks the counter
    // goes from 8 to 0, and the task that reaches 0 ends the round.
    auto left = std::make_shared<std::atomic<int>>(tasks);
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    for (int i = 0; i < tasks; ++i) {
      asio::co_spawn(asio::make_strand(w.ctx), one(w, e2e, left, done, failures), asio::detached);
    }
    // Blocks the benchmark's own thread, which is not one of the four workers, so the requests
    // still make progress.
    f.get();
  }
  if (*failures) state.SkipWithError("requests failed");
  // One round is one request per task: 100 rounds of 8 tasks count as 800 items.
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_EndToEndHsmInfo(benchmark::State& state) { run(state, true); }
void BM_PlainVersion(benchmark::State& state) { run(state, false); }
// Real time is needed because the work happens on the worker threads while the measuring thread
// mostly waits.
BENCHMARK(BM_EndToEndHsmInfo)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainVersion)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// One task's loop: end-to-end round trips while the shared count lasts.
asio::awaitable<void> loop(World& w, std::shared_ptr<std::atomic<int>> left, std::shared_ptr<std::atomic<int>> tasks,
                           std::shared_ptr<std::promise<void>> done, std::shared_ptr<std::atomic<int>> failures) {
  // fetch_sub returns the value before the subtraction: the loop that reads 1 takes the last
  // request and one that reads 0 stops. Exactly the starting count is sent, and with 64 loops the
  // counter ends at -64.
  while (left->fetch_sub(1) > 0) {
    auto r = co_await w.conn->send_to_management_e2e(*zeph1::create_get_hsm_info_request(w.handle), w.handle);
    if (!(r && zeph1::verify_get_hsm_info_response(*r))) ++*failures;
  }
  // Loops are counted apart from requests, because a request count of zero only means that the
  // last one was claimed, while replies may still be outstanding.
  if (--*tasks == 0) done->set_value();
}

// 100,000 end-to-end round trips by `tasks` concurrent loops on the one connection while one
// runtime worker is stalled for 40 ms every 250 ms: a caller resumed late must still find its
// reply (the end-to-end channel's replay window holds 128 records). `failed` counts the requests
// that failed; the label says so when any did.
void BM_EndToEndWithAStalledWorker(benchmark::State& state) {
  using namespace std::chrono_literals;
  World& w = world();
  if (!w.conn) {
    state.SkipWithError("no Ready connection to the simulator");
    return;
  }
  constexpr int kOperations = 100000;
  const int tasks = static_cast<int>(state.range(0));
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (auto _ : state) {
    std::atomic<bool> running{true};
    std::thread staller([&] {
      while (running) {
        // The 250 ms pause is cut into 25 naps of 10 ms, so the final join does not have to sit
        // out a whole pause.
        for (int i = 0; i < 25 && running; ++i) std::this_thread::sleep_for(10ms);
        // The sleep runs as a handler on the context and so occupies one of its four workers. It
        // captures nothing, so it may still run after this round's locals are gone.
        asio::post(w.ctx, [] { std::this_thread::sleep_for(40ms); });
      }
    });
    auto left = std::make_shared<std::atomic<int>>(kOperations);
    auto active = std::make_shared<std::atomic<int>>(tasks);
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    for (int i = 0; i < tasks; ++i) {
      asio::co_spawn(asio::make_strand(w.ctx), loop(w, left, active, done, failures), asio::detached);
    }
    f.get();
    // Must be cleared before the join, or the staller would loop forever.
    running = false;
    staller.join();
  }
  // Failures are reported as a counter and a label instead of an error, which keeps the timing in
  // the results.
  state.counters["failed"] = failures->load();
  if (*failures) state.SetLabel(std::to_string(failures->load()) + " requests failed");
  state.SetItemsProcessed(state.iterations() * kOperations);
}
// One iteration already makes 100,000 requests, so the library is kept from choosing a larger
// number.
BENCHMARK(BM_EndToEndWithAStalledWorker)->Arg(64)->Arg(256)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Disconnects and joins the workers here, inside main, rather than during static destruction.
  g_world.reset();
  benchmark::Shutdown();
  return 0;
}
