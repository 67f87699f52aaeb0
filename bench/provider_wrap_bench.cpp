// Key wrap through a logged-in provider session on a three-node hsm_sim, from 1 and 8 concurrent
// tasks: an AES-256 token key wrapped under an AES-256 token key with `wrap_key_aes_no_pad`
// (resolution of both keys, the choice of an HSM holding both, the class check beside the wrap
// request), next to the bare wrap request (225) built by the marshaler and sent on one
// connection, in the same run. It prints, per task count, the session's time per wrap over the
// bare request's: what resolution, class check and availability rule cost. Beside it the AES-GCM
// unwrap of a wrapped AES-256 key into a new token key: through the session's unwrap builder and
// the creation pipeline (template checks, defaults, the unwrap request, replication to the two other
// nodes) next to the bare unwrap request (226) with the same template on one connection: what the
// pipeline costs. On a shared machine run with --benchmark_repetitions=N; the ratios are then
// taken from the medians.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/unwrap.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;
using AT = core::AttributeType;

enum class Case { SessionWrap, BareRequest, PipelineGcmUnwrap, BareGcmUnwrapRequest };

constexpr uint64_t kGcmTagBits = 128;

struct Setup : orv_bench::LoggedInCluster {
  cluster::HsmConnectionPtr first;
  uint32_t first_session_handle = 0;
  std::unique_ptr<core::Key> kek;
  std::unique_ptr<core::Key> payload;
  // The payload wrapped under the key-encryption key with AES-GCM.
  core::AesGcm::WrappedWithIv gcm;
};
Setup* g_setup = nullptr;

// An AES-256 token key on the three nodes that may wrap and be wrapped.
std::unique_ptr<core::Key> token_aes256(Setup& setup) {
  auto made = setup.session->create_aes_key_builder();
  if (!made) return nullptr;
  std::unique_ptr<core::SymmetricKeyBuilder> b = std::move(*made);
  for (auto a : {core::Attribute::of<AT::Size>(32), core::Attribute::of<AT::Token>(true),
                 core::Attribute::of<AT::Wrap>(true), core::Attribute::of<AT::Unwrap>(true),
                 core::Attribute::of<AT::Extractable>(true)}) {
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

// What the unwrapped key is made of, besides its class and type.
std::vector<core::Attribute> unwrapped_key_attributes() {
  return {core::Attribute::of<AT::Token>(true), core::Attribute::of<AT::Encrypt>(true)};
}

asio::awaitable<bool> gcm_unwrap(Case c) {
  if (c == Case::BareGcmUnwrapRequest) {
    std::array<uint8_t, zeph1::aes_gcm_wrap_unwrap::kGcmIvFieldSize> iv_block{};
    std::copy(g_setup->gcm.iv.begin(), g_setup->gcm.iv.end(), iv_block.begin());
    core::AttributeTemplate attributes = {core::Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                          core::Attribute::of<AT::KeyType>(core::KeyType::Aes)};
    for (auto& a : unwrapped_key_attributes()) attributes.push_back(std::move(a));
    auto request = zeph1::aes_gcm_wrap_unwrap::create_aes_gcm_unwrap_key_request(
        g_setup->first_session_handle, util::secure_copy(g_setup->gcm.wrapped), handle_of(*g_setup->kek), iv_block,
        std::nullopt, kGcmTagBits / 8, std::move(attributes), {});
    if (!request) co_return false;
    auto response = co_await g_setup->first->send_to_management_e2e(std::move(*request), g_setup->first_session_handle);
    if (!response) {
      std::fprintf(stderr, "bare unwrap request: %s\n", response.error().display().c_str());
      co_return false;
    }
    auto handle = zeph1::unwrap::process_unwrap_key_response(std::move(*response));
    if (!handle) std::fprintf(stderr, "bare unwrap request: %s\n", handle.error().display().c_str());
    co_return handle.has_value();
  }
  auto made = g_setup->session->create_aes_gcm_unwrap_key_builder(core::KeyType::Aes, core::ObjectClass::SecretKey);
  if (!made) co_return false;
  std::unique_ptr<core::AesGcmUnwrapKeyBuilder> builder = std::move(*made);
  for (auto& a : unwrapped_key_attributes()) {
    if (!builder->add_attribute(std::move(a))) co_return false;
  }
  auto key = co_await builder->unwrap_key_aes_gcm(*g_setup->kek, g_setup->gcm.wrapped, g_setup->gcm.iv, {}, kGcmTagBits);
  if (!key) std::fprintf(stderr, "pipeline unwrap: %s\n", key.error().display().c_str());
  co_return key.has_value();
}

asio::awaitable<bool> one(Case c) {
  if (c == Case::PipelineGcmUnwrap || c == Case::BareGcmUnwrapRequest) co_return co_await gcm_unwrap(c);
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
void BM_PipelineAesGcmUnwrap(benchmark::State& s) { run(s, Case::PipelineGcmUnwrap); }
void BM_BareAesGcmUnwrapRequest(benchmark::State& s) { run(s, Case::BareGcmUnwrapRequest); }
BENCHMARK(BM_PipelineAesGcmUnwrap)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_BareAesGcmUnwrapRequest)->Arg(1)->Arg(8)->UseRealTime();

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
  auto gcm = setup.pool.run(setup.session->wrap_key_aes_gcm(*setup.kek, *setup.payload, std::nullopt, {}, kGcmTagBits));
  if (!gcm) {
    std::fprintf(stderr, "AES-GCM wrap: %s\n", gcm.error().display().c_str());
    return 1;
  }
  setup.gcm = std::move(*gcm);

  orv_bench::RateReporter<Case> reporter([](const std::string& f) {
    if (f.find("Unwrap") != std::string::npos) {
      return f.find("Pipeline") != std::string::npos ? Case::PipelineGcmUnwrap : Case::BareGcmUnwrapRequest;
    }
    return f.find("Session") != std::string::npos ? Case::SessionWrap : Case::BareRequest;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double bare = reporter.rate(Case::BareRequest, tasks);
    const double session = reporter.rate(Case::SessionWrap, tasks);
    if (bare > 0 && session > 0) {
      std::printf("%d task(s): session wraps %.0f/s, bare wrap requests %.0f/s, session time / bare time %.2f\n",
                  tasks, session, bare, bare / session);
    }
    const double bare_unwrap = reporter.rate(Case::BareGcmUnwrapRequest, tasks);
    const double pipeline = reporter.rate(Case::PipelineGcmUnwrap, tasks);
    if (bare_unwrap > 0 && pipeline > 0) {
      std::printf("%d task(s): AES-GCM unwraps through the pipeline %.0f/s, bare unwrap requests %.0f/s, "
                  "pipeline time / bare time %.2f\n",
                  tasks, pipeline, bare_unwrap, bare_unwrap / pipeline);
    }
  }
  setup.kek.reset();
  setup.payload.reset();
  setup.first.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
