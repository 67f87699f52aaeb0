// ECDSA P-256 signatures with SHA-256 over 1 KiB through a provider session against a three-node
// hsm_sim (the sign probe, the host digest and one sign request per signature), from 1 and 8
// concurrent tasks, next to the same signature made with EVP_DigestSign in this process; and, on
// the same cluster, an object search returning 3,301 keys (1,100 seeded on each node and the
// signing key) next to one page request of the HSM's find command. The program prints, per task
// count, the provider's signing time over the host's, and the search time over the page
// round-trip time. On a shared machine run with --benchmark_repetitions=N; the ratios are then
// taken from the medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/keys/hsm_key_builder.h"
#include "provider_bench_cluster.h"
#include "provider_connection_link.h"
#include "provider_find_cases.h"
#include "provider_key_import.h"

namespace {

using namespace orvelant;

enum class Case { ProviderSign, HostSign, Search, Page };
constexpr size_t kKeysPerNode = 1100;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct Setup : orv_bench::LoggedInCluster {
  std::unique_ptr<EVP_PKEY, PkeyFree> host_key;
  std::optional<keys::HsmKey> key;  // the same key, imported on one node
  std::vector<uint8_t> message = std::vector<uint8_t>(1024);
};
Setup* g_setup = nullptr;

asio::awaitable<bool> provider_sign() {
  auto streams = co_await g_setup->session->ecdsa_sign_with_digest(*g_setup->key, core::HashAlgorithm::Sha256);
  if (!streams) co_return false;
  auto answer = co_await streams->exchange(util::secure_copy(g_setup->message));
  if (!answer || !*answer) co_return false;
  auto last = co_await streams->finish();
  co_return last&&* last && (*last)->is_complete();
}

bool host_sign_once() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> sig(80);
  size_t length = sig.size();
  const bool ok = ctx != nullptr &&
                  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, g_setup->host_key.get()) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &length, g_setup->message.data(), g_setup->message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

asio::awaitable<bool> host_sign() { co_return host_sign_once(); }

// The seeded keys and the signing key.
asio::awaitable<bool> search() {
  co_return co_await orv_bench::search_all_keys(g_setup->session) == 3 * kKeysPerNode + 1;
}
asio::awaitable<bool> page() { co_return co_await orv_bench::find_page(g_setup->conn) == kKeysPerNode; }

void BM_ProviderEcdsaSignP256(benchmark::State& s) { orv_bench::run_rounds(s, g_setup->pool, provider_sign); }
void BM_HostEvpDigestSignP256(benchmark::State& s) { orv_bench::run_rounds(s, g_setup->pool, host_sign); }
void BM_Search3300Keys(benchmark::State& s) { orv_bench::run_rounds(s, g_setup->pool, search); }
void BM_FindPageRoundTrip(benchmark::State& s) { orv_bench::run_rounds(s, g_setup->pool, page); }
BENCHMARK(BM_ProviderEcdsaSignP256)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_HostEvpDigestSignP256)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Search3300Keys)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPageRoundTrip)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A P-256 key drawn on the host, as PKCS #8 DER for the import.
std::vector<uint8_t> draw_key(Setup& setup) {
  setup.host_key.reset(EVP_EC_gen("P-256"));
  if (!setup.host_key) return {};
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(setup.host_key.get());
  const int n = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, nullptr) : 0;
  std::vector<uint8_t> der(static_cast<size_t>(std::max(n, 0)));
  unsigned char* p = der.data();
  if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  // The message and the key are drawn on the host first; the key is then imported on one node.
  RAND_bytes(setup.message.data(), static_cast<int>(setup.message.size()));
  const auto pkcs8 = draw_key(setup);
  g_setup = &setup;
  if (!setup.start("bench_cu", "bench-cu-password")) return 1;
  auto hsm = setup.first_hsm();
  const auto session_handle = setup.pool.run(hsm->get_hsm_management_session_handle());
  if (pkcs8.empty() || !session_handle) {
    std::fprintf(stderr, "no key or no session handle\n");
    return 1;
  }
  zeph1::ConnectionLink link{&setup.pool, hsm, *session_handle};
  const uint64_t handle = zeph1::import_private_key(link, *session_handle, pkcs8, core::KeyType::Ec);
  if (handle == 0) {
    std::fprintf(stderr, "key import failed\n");
    return 1;
  }
  setup.key = keys::create_ephemeral_hsm_key(handle, hsm, std::nullopt, false);
  const uint32_t user = 2;  // the administrator is user 1
  for (int node = 0; node < 3; ++node) {
    setup.control(
        {{"cmd", "seed_keys"}, {"nodes", nlohmann::json::array({node})}, {"count", kKeysPerNode}, {"owner", user}});
  }

  orv_bench::RateReporter<Case> reporter([](const std::string& f) {
    return f.find("ProviderEcdsa") != std::string::npos ? Case::ProviderSign
           : f.find("HostEvp") != std::string::npos     ? Case::HostSign
           : f.find("Search") != std::string::npos      ? Case::Search
                                                        : Case::Page;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double provider = reporter.rate(Case::ProviderSign, tasks);
    const double host = reporter.rate(Case::HostSign, tasks);
    if (provider > 0 && host > 0) {
      std::printf("%d task(s): provider ECDSA sign %.0f/s, EVP_DigestSign %.0f/s, provider time / host time %.1f\n",
                  tasks, provider, host, host / provider);
    }
  }
  const double searches = reporter.rate(Case::Search, 1);
  const double pages = reporter.rate(Case::Page, 1);
  if (searches > 0 && pages > 0) {
    std::printf("search of 3301 keys %.1f/s, one 205 page round trip %.1f/s, search time / page round-trip time %.2f\n",
                searches, pages, pages / searches);
  }
  setup.key.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
