// Key wrap through a logged-in provider session on a three-node hsm_sim, from 1 and 8 concurrent
// tasks: an AES-256 token key wrapped under an AES-256 token key with `wrap_key_aes_no_pad`
// (resolution of both keys, the choice of an HSM holding both, the class check beside the wrap
// request), next to the bare wrap request (225) built by the marshaler and sent on one
// connection, in the same run. It prints, per task count, the session's time per wrap over the
// bare request's: what resolution, class check and availability rule cost. On a shared machine
// run with --benchmark_repetitions=N; the ratios are then taken from the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;
using AT = core::AttributeType;

enum class Case { SessionWrap, BareRequest };

struct Setup : orv_bench::LoggedInCluster {
  cluster::HsmConnectionPtr first;
  uint32_t first_session_handle = 0;
  std::unique_ptr<core::Key> kek;
  std::unique_ptr<core::Key> payload;
};
Setup* g_setup = nullptr;

// An AES-256 token key on the three nodes that may wrap and be wrapped.
std::unique_ptr<core::Key> token_aes256(Setup& setup) {
  auto made = setup.session->create_aes_key_builder();
  if (!made) return nullptr;
  std::unique_ptr<core::SymmetricKeyBuilder> b = std::move(*made);
  for (auto a : {core::Attribute::of<AT::Size>(32), core::Attribute::of<AT::Token>(true),
                 core::Attribute::of<AT::Wrap>(true), core::Attribute::of<AT::Extractable>(true)}) {
    if (!b->add_attribute(std::move(a))) return nullptr;
  }
  auto key = setup.pool.run(b->generate());
  if (!key) {
    std::fprintf(stderr, "key generation: %s\n", key.error().display().c_str());
    return nullptr;
  }
  return std::move(*key);
}

uint64_t handle_of(const core::Key& key) { return key.as<keys::HsmKey>()->hsm_handle(); }

asio::awaitable<bool> one(Case c) {
  if (c == Case::BareRequest) {
    auto request = zeph1::wrap_key::create_wrap_key_request(
        g_setup->first_session_handle, handle_of(*g_setup->kek), handle_of(*g_setup->payload),
        core::WrapMechanism::AesKeyWrapNoPad, std::nullopt, 8192, std::vector<uint8_t>(8, 0xA6), false);
    if (!request) co_return false;
    auto response = co_await g_setup->first->send_to_management_e2e(std::move(*request), g_setup->first_session_handle);
    if (!response) {
      std::fprintf(stderr, "bare request: %s\n", response.error().display().c_str());
      co_return false;
    }
    auto wrapped = zeph1::wrap_key::process_wrap_key_response_blob(std::move(*response));
    if (!wrapped) std::fprintf(stderr, "bare request: %s\n", wrapped.error().display().c_str());
    co_return wrapped.has_value() && wrapped->size() == 40;
  }
  std::optional<core::Bytes> no_iv;
  auto wrapped = co_await g_setup->session->wrap_key_aes_no_pad(*g_setup->kek, *g_setup->payload, std::move(no_iv));
  if (!wrapped) std::fprintf(stderr, "session wrap: %s\n", wrapped.error().display().c_str());
  co_return wrapped.has_value() && wrapped->size() == 40;
}

void run(benchmark::State& state, Case c) {
  orv_bench::run_rounds(state, g_setup->pool, [c] { return one(c); });
}

void BM_SessionWrapAesNoPad(benchmark::State& s) { run(s, Case::SessionWrap); }
void BM_BareWrapRequest(benchmark::State& s) { run(s, Case::BareRequest); }
BENCHMARK(BM_SessionWrapAesNoPad)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_BareWrapRequest)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  if (!setup.start("bench_cu", "bench-cu-password")) return 1;
  setup.first = setup.first_hsm();
  setup.first_session_handle = *setup.pool.run(setup.first->get_hsm_management_session_handle());
  setup.kek = token_aes256(setup);
  setup.payload = token_aes256(setup);
  if (!setup.kek || !setup.payload) return 1;

  orv_bench::RateReporter<Case> reporter(
      [](const std::string& f) { return f.find("Session") != std::string::npos ? Case::SessionWrap : Case::BareRequest; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double bare = reporter.rate(Case::BareRequest, tasks);
    const double session = reporter.rate(Case::SessionWrap, tasks);
    if (bare > 0 && session > 0) {
      std::printf("%d task(s): session wraps %.0f/s, bare wrap requests %.0f/s, session time / bare time %.2f\n",
                  tasks, session, bare, bare / session);
    }
  }
  setup.kek.reset();
  setup.payload.reset();
  setup.first.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
