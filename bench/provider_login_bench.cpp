// Login on every HSM. The host side first: the password encryption of one login
// (encrypt_password_inner, a 16-byte password: 32 bytes of AES-256-CBC) next to bare EVP
// AES-256-CBC of the same 32 bytes. Then whole login+logout cycles of a provider session on a
// three-node simulated cluster next to a one-node cluster in the same run (each logout starts every
// HSM connection again, so a cycle holds one start-up per HSM). The program starts both hsm_sim
// clusters in temporary directories and prints the ratios at the end: the encryption's overhead
// over bare EVP, and (three-node cycle time) / (one-node cycle time), near 1 when the per-HSM
// phases run concurrently. On a shared machine, run with --benchmark_repetitions=N; the ratios are
// then taken from the medians.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/session/authentication.h"
#include "orvelant/util/log.h"
#include "ratio_reporter_main.h"
#include "sim_cluster.h"
#include "test_support.h"

namespace {

using namespace orvelant;
using nlohmann::json;

const std::string kUser = "bench_user";
const std::string kPassword = "bench-password-1";

class PasswordStrategy : public core::AuthenticationStrategy {
 public:
  core::AsyncResult<util::SecretString, core::AuthenticationMechanismConversionError> to_user_pin()
      const override {
    co_return util::SecretString(kPassword);
  }
  core::AsyncResult<core::UserCredential, core::AuthenticationMechanismConversionError>
  to_user_credential() const override {
    const std::vector<uint8_t> pw(kPassword.begin(), kPassword.end());
    co_return core::UserCredential::create(core::Role::crypto_user(), kUser, std::span<const uint8_t>(pw));
  }
};

// One simulated cluster with the provider connected to it and a read-write session.
struct Cluster {
  qyvtest::TempDir dir;
  std::unique_ptr<qyvtest::SimCluster> sim;
  std::shared_ptr<cluster::VorlinConnection> conn;
  std::shared_ptr<core::Session> session;
};

struct Setup {
  util::async::testing::Pool pool{4};
  std::map<int, std::unique_ptr<Cluster>> clusters;  // by node count
};
std::unique_ptr<Setup> g_setup;

std::unique_ptr<Cluster> start_cluster(Setup& s, int nodes) {
  auto c = std::make_unique<Cluster>();
  json extra = {{"users", json::array({{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
  if (nodes == 1) extra["nodes"] = json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}});
  c->sim = std::make_unique<qyvtest::SimCluster>(c->dir, HSM_SIM_PATH, ORV_TEST_PKI_DIR, 0, extra);
  if (!c->sim->alive()) return nullptr;
  const json element = {{"type", "zeph1"}, {"cluster", qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, c->sim->ports[0])}};
  cluster::VorlinConnectionOptions options;
  options.pool.executor = s.pool.ctx().get_executor();
  auto conn = s.pool.run(factory::zeph1::create_vorlin_connection(
      element, core::SdkVersion{1, 0, 0, core::SdkType::Jce, "linux", "bench"}, false, std::move(options)));
  if (!conn) {
    std::fprintf(stderr, "provider connection failed: %s\n", conn.error().display().c_str());
    return nullptr;
  }
  c->conn = *conn;
  const auto healthy = s.pool.run(c->conn->get_hsm_connections());
  if (healthy.size() != static_cast<size_t>(nodes)) {
    std::fprintf(stderr, "%zu of %d HSM connections healthy\n", healthy.size(), nodes);
    return nullptr;
  }
  auto session = s.pool.run(c->conn->open_session(core::SessionType::ReadWrite));
  if (!session) return nullptr;
  c->session = *session;
  return c;
}

Cluster* cluster_of(int nodes) {
  if (!g_setup) g_setup = std::make_unique<Setup>();
  auto& slot = g_setup->clusters[nodes];
  if (!slot) slot = start_cluster(*g_setup, nodes);
  return slot.get();
}

void teardown() {
  if (!g_setup) return;
  for (auto& [n, c] : g_setup->clusters) {
    if (!c) continue;
    c->session.reset();
    g_setup->pool.run(c->conn->close());  // every task of the connection ends before the pool
    c->conn.reset();
  }
  g_setup.reset();
}

void BM_EncryptPasswordInner(benchmark::State& state) {
  const util::SecretString password("sixteen-byte-pw!");  // 16 + 8 + 8 padding = 32 bytes
  std::vector<uint8_t> pek(32), iv(16);
  RAND_bytes(pek.data(), 32);
  RAND_bytes(iv.data(), 16);
  for (auto _ : state) {
    auto out = session::encrypt_password_inner(password, 0x1234, 0xCAFE, iv, pek);
    if (!out || out->size() != 48) {
      state.SkipWithError("encryption failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_EncryptPasswordInner);

void BM_BareEvpAes256Cbc(benchmark::State& state) {
  std::vector<uint8_t> key(32), iv(16), in(32), out(48);
  RAND_bytes(key.data(), 32);
  RAND_bytes(iv.data(), 16);
  RAND_bytes(in.data(), 32);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &l1, in.data(), 32) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("EVP failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareEvpAes256Cbc);

asio::awaitable<bool> cycle(std::shared_ptr<core::Session> session) {
  const PasswordStrategy strategy;
  auto in = co_await session->login(strategy);
  if (!in) co_return false;
  auto out = co_await session->logout();
  co_return out.has_value();
}

void BM_LoginLogoutCycle(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  Cluster* c = cluster_of(nodes);
  if (c == nullptr) {
    state.SkipWithError("the simulated cluster did not start");
    return;
  }
  for (auto _ : state) {
    auto s = c->session;
    if (!g_setup->pool.run(cycle(std::move(s)))) {
      state.SkipWithError("a login or logout failed");
      return;
    }
  }
}
BENCHMARK(BM_LoginLogoutCycle)->Arg(3)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per iteration of every case, per repetition; the ratios of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      seconds_[r.benchmark_name()].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() {
    const double inner = median(seconds_["BM_EncryptPasswordInner"]);
    const double bare = median(seconds_["BM_BareEvpAes256Cbc"]);
    const double three = median(seconds_["BM_LoginLogoutCycle/3/real_time"]);
    const double one = median(seconds_["BM_LoginLogoutCycle/1/real_time"]);
    if (inner > 0 && bare > 0) {
      std::printf("\nencrypt_password_inner %.0f ns, bare EVP AES-256-CBC %.0f ns, ratio %.2f\n", inner * 1e9,
                  bare * 1e9, inner / bare);
    }
    if (three > 0 && one > 0) {
      std::printf("login+logout cycle: three nodes %.1f ms, one node %.1f ms, three/one %.2f\n", three * 1e3,
                  one * 1e3, three / one);
    }
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  orvelant::util::log::set_level(orvelant::util::log::Level::Warn);  // the start-ups log at info
  const int status = orv_bench::run_with_ratio_reporter<RatioReporter>(argc, argv);
  teardown();
  return status;
}
