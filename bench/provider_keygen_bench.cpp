// AES-256 key generation through a logged-in provider session on a three-node hsm_sim, from 1 and
// 8 concurrent tasks: token keys through the whole creation pipeline (generation, masked object,
// insertion on the two other nodes, key-cache notices), session keys through the pipeline
// (generation only, tracked by the session), and the bare generation request (23) built by the
// marshaler and sent on one connection, in the same run. It prints, per task count, the bare
// requests per second over the pipeline's keys per second: what replication and the pipeline
// cost. On a shared machine run with --benchmark_repetitions=N; the ratios are then taken from
// the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/session/key_management/generation.h"
#include "orvelant/util/async/join.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;
using AT = core::AttributeType;

enum class Case { TokenKeys, SessionKeys, BareRequest };

struct Setup : orv_bench::LoggedInCluster {
  cluster::HsmConnectionPtr first;
  uint32_t first_session_handle = 0;
  std::vector<std::unique_ptr<core::Key>> kept;  // session keys live as long as their objects
  std::mutex kept_mu;
};
Setup* g_setup = nullptr;

std::unique_ptr<core::SymmetricKeyBuilder> aes256(bool token) {
  auto made = g_setup->session->create_aes_key_builder();
  if (!made) return nullptr;
  std::unique_ptr<core::SymmetricKeyBuilder> b = std::move(*made);
  if (!b->add_attribute(core::Attribute::of<AT::Size>(32))) return nullptr;
  if (token && !b->add_attribute(core::Attribute::of<AT::Token>(true))) return nullptr;
  return b;
}

asio::awaitable<bool> one(Case c) {
  if (c == Case::BareRequest) {
    // What the pipeline sends for a session key.
    core::AttributeTemplate attributes{core::Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                       core::Attribute::of<AT::KeyType>(core::KeyType::Aes),
                                       core::Attribute::of<AT::Size>(32), core::Attribute::of<AT::Token>(false),
                                       core::Attribute::of<AT::Derive>(false)};
    auto request = zeph1::symmetric_key_generation::create_generate_symmetric_key_pkcs_request(
        g_setup->first_session_handle, std::move(attributes), zeph1::SubTemplates{});
    if (!request) co_return false;
    auto response = co_await g_setup->first->send_to_management_e2e(std::move(*request), g_setup->first_session_handle);
    if (!response) {
      std::fprintf(stderr, "bare request: %s\n", response.error().display().c_str());
      co_return false;
    }
    auto handle = zeph1::symmetric_key_generation::process_generate_symmetric_key_response(std::move(*response));
    if (!handle) std::fprintf(stderr, "bare request: %s\n", handle.error().display().c_str());
    co_return static_cast<bool>(handle);
  }
  std::unique_ptr<core::SymmetricKeyBuilder> builder = aes256(c == Case::TokenKeys);
  if (!builder) co_return false;
  auto key = co_await builder->generate();
  if (!key) co_return false;
  if (c == Case::SessionKeys) {
    std::lock_guard lock(g_setup->kept_mu);
    g_setup->kept.push_back(std::move(*key));
  }
  co_return true;
}

void run(benchmark::State& state, Case c) {
  orv_bench::run_rounds(state, g_setup->pool, [c] { return one(c); });
}

void BM_PipelineTokenKeysOnThreeNodes(benchmark::State& s) { run(s, Case::TokenKeys); }
void BM_PipelineSessionKeys(benchmark::State& s) { run(s, Case::SessionKeys); }
void BM_BareGenerationRequest(benchmark::State& s) { run(s, Case::BareRequest); }
BENCHMARK(BM_PipelineTokenKeysOnThreeNodes)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_PipelineSessionKeys)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_BareGenerationRequest)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  if (!setup.start("bench_cu", "bench-cu-password")) return 1;
  setup.first = setup.first_hsm();
  setup.first_session_handle = *setup.pool.run(setup.first->get_hsm_management_session_handle());

  orv_bench::RateReporter<Case> reporter([](const std::string& f) {
    return f.find("Token") != std::string::npos     ? Case::TokenKeys
           : f.find("Session") != std::string::npos ? Case::SessionKeys
                                                    : Case::BareRequest;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double bare = reporter.rate(Case::BareRequest, tasks);
    for (Case c : {Case::TokenKeys, Case::SessionKeys}) {
      const double pipeline = reporter.rate(c, tasks);
      if (bare > 0 && pipeline > 0) {
        std::printf("%d task(s): %s %.0f/s, bare generation requests %.0f/s, bare / pipeline %.2f\n", tasks,
                    c == Case::TokenKeys ? "token keys on three nodes" : "session keys", pipeline, bare,
                    bare / pipeline);
      }
    }
  }
  setup.kept.clear();
  setup.first.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
