// Version round trips (message 10) to a simulated HSM node: one ServerConnection over q8z with 1,
// 8 and 64 concurrent tasks, next to a blocking OpenSSL TLS client doing one request at a time.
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
#include <thread>

#include "orvelant/connection/server_connection.h"
#include "orvelant/util/log.h"
#include "bench_sim_process.h"

namespace {

using namespace orvelant;
using hsm_sim::test::SimProcess;
using hsm_sim::test::TempDir;

// Reads in binary mode so the bytes arrive unchanged; a file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// State shared by both benchmarks. Members are destroyed in reverse order, so the connection and
// the threads go before the io_context they use, and the simulator outlives them.
struct World {
  TempDir dir;
  std::unique_ptr<SimProcess> sim = orv_bench::start_sim_process(dir, nlohmann::json{{"log_level", "error"}});
  asio::io_context ctx;
  // Keeps run() from returning while no work is queued; without it the threads could exit before
  // the first coroutine is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::unique_ptr<connection::ServerConnection> conn;
  std::optional<connection::OutOfBandReceiver> oob;

  World() {
    util::log::set_level(util::log::Level::Off);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ctx.run(); });
    const std::string pki = ORV_TEST_PKI_DIR;
    auto auth = cluster::AuthenticationData::create(pki + "/cadir", pki + "/ca.crt", read_file(pki + "/client.crt"),
                                                    util::SecretString(read_file(pki + "/client.key")));
    cluster::HsmInfo hsm(sim->nodes.at(0).address, sim->nodes.at(0).port, std::nullopt, std::nullopt, true);
    auto [tx, rx] = connection::out_of_band_queue();
    oob.emplace(std::move(rx));
    // The get() below blocks this thread, so the threads running ctx must already be started. On
    // failure conn stays null, which the connection benchmark checks.
    auto f = asio::co_spawn(
        asio::make_strand(ctx),
        connection::ServerConnection::create(auth, cluster::NetworkData::create(cluster::AddressTranslation::Passthrough),
                                             hsm, std::move(tx)),
        asio::use_future);
    auto c = f.get();
    if (c) conn = std::move(*c);
  }
  // The connection is released while the threads still run. stop() then makes run() return even
  // with work pending, and the join must come before the vector is destroyed, because destroying a
  // joinable std::thread terminates the program.
  ~World() {
    conn.reset();
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

std::unique_ptr<World> g_world;
// Built on first use, so a run whose filter selects no benchmark starts no simulator.
World& world() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

zeph1::HsmRequest version_request() {
  zeph1::qyv_msg_fixed h;
  h.msg_type = 10;
  h.in_len = 2;
  return zeph1::HsmRequest::from_header_and_payload(h, util::ByteBuf::copy_of(std::vector<uint8_t>{2, 8}));
}

// The decrement is atomic and yields the new value, so exactly one task sees 0 and sets the
// promise, which would throw if set twice. With 8 tasks the results are 7 down to 0. A failure is
// counted before the decrement, so the waiting thread sees it.
asio::awaitable<void> one(connection::ServerConnection& c, std::shared_ptr<std::atomic<int>> left,
                          std::shared_ptr<std::promise<void>> done, std::shared_ptr<std::atomic<int>> failures) {
  auto r = co_await c.send(version_request(), cluster::OperationConfiguration::zeph1_default());
  if (!r) ++*failures;
  if (--*left == 0) done->set_value();
}

void BM_ServerConnectionQ8z(benchmark::State& state) {
  World& w = world();
  if (!w.conn) {
    state.SkipWithError("no connection to the simulator");
    return;
  }
  const int tasks = static_cast<int>(state.range(0));
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<int>>(tasks);
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    // A strand per task lets the tasks run in parallel on the four threads.
    for (int i = 0; i < tasks; ++i) asio::co_spawn(asio::make_strand(w.ctx), one(*w.conn, left, done, failures), asio::detached);
    f.get();
  }
  if (*failures) state.SkipWithError("requests failed");
  // One iteration is a full round: 100 iterations with 64 tasks count as 6400 requests.
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_ServerConnectionQ8z)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// Opens its own TLS connection before the timed loop, so the handshake is not measured.
void BM_BlockingOpenSslClient(benchmark::State& state) {
  World& w = world();
  hsm_sim::test::TlsClient client(ORV_TEST_PKI_DIR, w.sim->nodes.at(0).address, w.sim->nodes.at(0).port);
  if (!client.ok()) {
    state.SkipWithError("no TLS connection");
    return;
  }
  hsm_sim::Header h;
  h.msg_type = 10;
  h.in_len = 2;
  const uint8_t payload[2] = {2, 8};
  for (auto _ : state) {
    auto m = client.call(h, payload);
    if (!m) {
      state.SkipWithError("request failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingOpenSslClient)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_world.reset();  // the connection, its threads, then the simulator
  benchmark::Shutdown();
  return 0;
}
