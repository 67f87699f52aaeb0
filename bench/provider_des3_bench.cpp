// Triple-DES CBC encryption of 4 KiB chunks through a provider session's stream with
// `triple_des_key_reuse` on (key-handle extended header, every request under the session key's
// operation tracking), next to the same requests built with create_encrypt_des3_cbc_request and
// sent with send_to_management_e2e on the same HSM connection, in the same run, from 1 and 8 tasks.
// One stream operation is its set-up (no key probe: validate_key_at_init false), one chunk and the
// end of input (which sends nothing); the direct path sends the one request of the chunk. The
// program prints both rates and the ratio of the stream's time to the direct time. On a shared
// machine run with --benchmark_repetitions=N; the ratios are then taken from the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"
#include "provider_bench_cluster.h"
#include "provider_connection_link.h"

namespace {

using namespace orvelant;
using Bytes = std::vector<uint8_t>;

constexpr size_t kChunk = 4096;

enum class Case { Stream, Direct };

struct Setup : orv_bench::LoggedInCluster {
  cluster::HsmConnectionPtr hsm;
  uint32_t session_handle = 0;
  uint64_t handle = 0;
};
Setup* g_setup = nullptr;

asio::awaitable<bool> stream_once() {
  const auto key = keys::create_ephemeral_hsm_key(g_setup->handle, g_setup->hsm, std::nullopt, false);
  auto streams = co_await g_setup->session->des3_cbc_encrypt(key, core::Iv8{});
  if (!streams) co_return false;
  auto out = co_await streams->exchange(core::StreamBytes(kChunk, 0x5A));
  if (!out || !*out || !**out || (**out)->size() != kChunk) co_return false;
  auto last = co_await streams->finish();
  co_return last && *last;
}

asio::awaitable<bool> direct_once() {
  namespace zcbc = zeph1::des3_encrypt_decrypt::des3_cbc;
  const Bytes chunk(kChunk, 0x5A);
  auto request = zcbc::create_encrypt_des3_cbc_request(g_setup->handle, g_setup->session_handle, {}, chunk, kChunk, true);
  if (!request) co_return false;
  auto response = co_await g_setup->hsm->send_to_management_e2e(std::move(*request), g_setup->session_handle);
  if (!response) co_return false;
  auto out = zeph1::aes_encrypt_decrypt::aes_ecb::process_ecb_encrypt_response(std::move(*response));
  co_return out && out->size() == kChunk;
}

void BM_Des3CbcStream(benchmark::State& s) { orv_bench::run_rounds(s, g_setup->pool, [] { return stream_once(); }); }
void BM_Des3CbcDirect(benchmark::State& s) { orv_bench::run_rounds(s, g_setup->pool, [] { return direct_once(); }); }
BENCHMARK(BM_Des3CbcStream)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Des3CbcDirect)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  orv_bench::ConnectOptions how;
  how.provider_options = {{"triple_des_key_reuse", true},
                          {"validate_key_at_init", false},
                          {"disable_key_availability_check", true}};
  if (!setup.start("bench_cu", "bench-cu-password", how)) return 1;
  setup.hsm = setup.first_hsm();
  setup.session_handle = setup.pool.run(setup.hsm->get_hsm_management_session_handle()).value_or(0);
  // A session key of the logged-in user on that HSM, tracked as the key layer tracks session keys.
  zeph1::ConnectionLink link{&setup.pool, setup.hsm, setup.session_handle};
  using AT = core::AttributeType;
  setup.handle = zeph1::import_secret_key(link, setup.session_handle, Bytes(24, 0x3C), core::KeyType::Des3,
                                          {core::Attribute::of<AT::Encrypt>(true)});
  if (setup.handle == 0) {
    std::fprintf(stderr, "key import failed\n");
    return 1;
  }
  setup.pool.run(setup.conn->ephemeral_key_trackers().track(setup.handle));

  orv_bench::RateReporter<Case> reporter([](const std::string& f) {
    return f.find("Stream") != std::string::npos ? Case::Stream : Case::Direct;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double stream = reporter.rate(Case::Stream, tasks), direct = reporter.rate(Case::Direct, tasks);
    if (stream > 0 && direct > 0) {
      std::printf("%d task(s): 4 KiB triple-DES CBC stream %.0f/s, bare request %.0f/s, stream time / request time %.3f\n",
                  tasks, stream, direct, direct / stream);
    }
  }
  setup.hsm.reset();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
