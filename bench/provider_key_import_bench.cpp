// Session keys made through the creation pipeline of a logged-in provider session on a three-node
// hsm_sim, from 1 and 8 concurrent tasks, by each way of making a key from existing material,
// next to generation of the same key in the same run:
//   - import of a known AES-256 value (two requests: the HSM wraps the plaintext, then imports the
//     wrapped bytes), against AES-256 generation (one request);
//   - ECDH derivation of an AES-128 key from a P-256 private key imported at start-up (the
//     multiplication of a host peer's point, then the two-step import of the x coordinate's first
//     16 bytes), against AES-128 generation.
// It prints (way keys/s) / (generation keys/s) per task count. On a shared machine run with
// --benchmark_repetitions=N; the ratios are then taken from the medians.
//
// Another way of making a key is one more row of kWays and one more case of make_key.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;
using AT = core::AttributeType;
using Bytes = std::vector<uint8_t>;

enum class Way { GenerateAes256, ImportAes256, GenerateAes128, EcdhAes128 };

struct WayRow {
  Way way;
  const char* benchmark;  // the benchmark's name
  const char* label;      // as the summary prints it
  std::optional<Way> versus;  // the generation it is compared with (none: it is a generation)
};
constexpr WayRow kWays[] = {
    {Way::GenerateAes256, "BM_GenerateAes256SessionKey", "AES-256 generation", std::nullopt},
    {Way::ImportAes256, "BM_ImportAes256SessionKey", "AES-256 import", Way::GenerateAes256},
    {Way::GenerateAes128, "BM_GenerateAes128SessionKey", "AES-128 generation", std::nullopt},
    {Way::EcdhAes128, "BM_EcdhDeriveAes128SessionKey", "AES-128 ECDH derivation", Way::GenerateAes128},
};
const WayRow& row_of(Way way) {
  for (const WayRow& row : kWays) {
    if (row.way == way) return row;
  }
  return kWays[0];
}

struct Setup : orv_bench::LoggedInCluster {
  std::unique_ptr<core::Key> ecdh_base;  // P-256, may derive
  core::EcPoint peer;
  std::vector<std::unique_ptr<core::Key>> kept;  // session keys live as long as their objects
  std::mutex kept_mu;
};
Setup* g_setup = nullptr;

const Bytes kAes256Value(32, 0x5C);
const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A P-256 key made on the host: its private value (32 bytes) and its public point.
struct HostKey {
  util::SecureBytes d;
  core::EcPoint point;
};
std::optional<HostKey> host_p256_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return std::nullopt;
  HostKey out;
  out.d.resize(32);
  BIGNUM* d = nullptr;
  uint8_t point[65];
  size_t len = 0;
  const bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                  BN_bn2binpad(d, out.d.data(), 32) == 32 &&
                  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) == 1 &&
                  len == sizeof point;
  BN_clear_free(d);
  EVP_PKEY_free(k);
  if (!ok) return std::nullopt;
  out.point = core::EcPoint(std::span<const uint8_t>(point + 1, 32), std::span<const uint8_t>(point + 33, 32));
  return out;
}

// The builder's key from `make` (generation, import or derivation), or nothing with a message.
template <typename Made, typename Make>
asio::awaitable<std::unique_ptr<core::Key>> key_of(Made made, const char* what, std::vector<core::Attribute> attributes,
                                                   Make make) {
  if (!made) co_return nullptr;
  for (auto& a : attributes) {
    if (!(*made)->add_attribute(std::move(a))) co_return nullptr;
  }
  auto key = co_await make(**made);
  if (!key) {
    std::fprintf(stderr, "%s: %s\n", what, key.error().display().c_str());
    co_return nullptr;
  }
  co_return std::move(*key);
}

// One session key made the way asked; the key object, or nothing on a failure. (The attributes
// are named before each co_await: g++ 12 does not compile a braced list inside one.)
asio::awaitable<std::unique_ptr<core::Key>> make_key(Way way) {
  cluster::VorlinSession& session = *g_setup->session;
  std::vector<core::Attribute> attributes;
  switch (way) {
    case Way::GenerateAes256:
    case Way::GenerateAes128: {
      attributes.push_back(core::Attribute::of<AT::Size>(uint64_t{way == Way::GenerateAes256 ? 32u : 16u}));
      auto generate = [](core::SymmetricKeyBuilder& b) { return b.generate(); };
      co_return co_await key_of(session.create_aes_key_builder(), "generation", std::move(attributes), generate);
    }
    case Way::ImportAes256: {
      attributes.push_back(core::Attribute::of_bytes<AT::Value>(kAes256Value));
      auto import = [](core::KeyImportBuilder& b) { return b.import_key(); };
      co_return co_await key_of(session.create_import_aes_key_builder(), "import", std::move(attributes), import);
    }
    case Way::EcdhAes128: {
      attributes.push_back(core::Attribute::of<AT::Size>(uint64_t{16}));
      auto derive = [](core::EcdhKeyDerivationBuilder& b) {
        return b.ecdh_derive_key(*g_setup->ecdh_base, core::EcdhParams::create(g_setup->peer, std::nullopt, std::nullopt));
      };
      co_return co_await key_of(session.ecdh_derive_aes_key_builder(), "ECDH derivation", std::move(attributes), derive);
    }
  }
  co_return nullptr;
}

asio::awaitable<bool> one(Way way) {
  std::unique_ptr<core::Key> key = co_await make_key(way);
  if (!key) co_return false;
  std::lock_guard lock(g_setup->kept_mu);
  g_setup->kept.push_back(std::move(key));
  co_return true;
}

// The P-256 base key of the ECDH rows, imported through the session with Derive true, and a host
// peer's point.
bool set_up_ecdh(Setup& setup) {
  auto own = host_p256_key();
  auto peer = host_p256_key();
  if (!own || !peer) {
    std::fprintf(stderr, "host keys failed\n");
    return false;
  }
  const std::vector<core::Attribute> attributes = {
      core::Attribute::of_bytes<AT::EcParams>(kP256Params),
      core::Attribute::of_bytes<AT::Value>(Bytes(own->d.begin(), own->d.end())),
      core::Attribute::of<AT::Derive>(true), core::Attribute::of<AT::Token>(false)};
  setup.ecdh_base = setup.pool.run(key_of(setup.session->create_import_ec_private_key_builder(), "base key import",
                                          attributes, [](core::KeyImportBuilder& b) { return b.import_key(); }));
  setup.peer = std::move(peer->point);
  return setup.ecdh_base != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  orv_bench::ConnectOptions how;
  how.provider_options = {{"ecdh_without_kdf", true}};
  if (!setup.start("bench_cu", "bench-cu-password", how) || !set_up_ecdh(setup)) return 1;
  for (const WayRow& row : kWays) {
    const Way way = row.way;
    benchmark::RegisterBenchmark(row.benchmark, [way](benchmark::State& state) {
      orv_bench::run_rounds(state, g_setup->pool, [way] { return one(way); });
    })->Arg(1)->Arg(8)->UseRealTime();
  }
  orv_bench::RateReporter<Way> reporter([](const std::string& function_name) {
    for (const WayRow& row : kWays) {
      if (function_name == row.benchmark) return row.way;
    }
    return Way::GenerateAes256;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    for (const WayRow& row : kWays) {
      if (!row.versus) continue;
      const double rate = reporter.rate(row.way, tasks);
      const double generation = reporter.rate(*row.versus, tasks);
      if (generation <= 0 || rate <= 0) continue;
      std::printf("%d task(s): %s %.0f keys/s, %s %.0f keys/s, ratio %.2f\n", tasks, row.label, rate,
                  row_of(*row.versus).label, generation, rate / generation);
    }
  }
  setup.kept.clear();
  setup.ecdh_base.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
