// AES-256-CBC encryption through a provider session's message streams, next to the same requests
// built with the command marshaler (create_encrypt_aes_cbc_request) and sent with
// send_to_management_e2e on the same HSM connection, in the same run: chunks of 16 B, 4 KiB and
// 64 KiB, from 1 and 8 concurrent operations, against one hsm_sim node. One stream operation is its
// set-up (no key probe: validate_key_at_init false), one chunk and the end of input; the direct
// path sends the same requests (the chunk cut at 16272 bytes, then the final request without
// data). The program prints, per chunk size and operation count, both rates and the ratio of the
// stream's time to the direct time. On a shared machine run with --benchmark_repetitions=N; the
// ratios are then taken from the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/cipher/rules.h"
#include "orvelant/zeph1/aes.h"
#include "provider_bench_one_node.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

enum class Path { Stream, Direct };

struct Setup : orv_bench::OneNodeBench {
  uint64_t handle = 0;
};
Setup* g_setup = nullptr;

asio::awaitable<bool> stream_once(Bytes chunk) {
  keys::HsmKey key(std::make_shared<keys::PersistentHsmKey>(g_setup->handle, std::vector<uint32_t>{0}));
  auto streams = co_await g_setup->session->aes_cbc_encrypt(key, core::Iv16{});
  if (!streams) co_return false;
  core::StreamBytes item(chunk.begin(), chunk.end());
  auto out = co_await streams->exchange(std::move(item));
  if (!out || !*out || !**out || (**out)->size() != chunk.size()) co_return false;
  auto last = co_await streams->finish();
  co_return last && *last;
}

asio::awaitable<bool> direct_once(Bytes chunk) {
  namespace zcbc = zeph1::aes_encrypt_decrypt::aes_cbc;
  std::array<uint8_t, 16> iv{};
  size_t offset = 0;
  // The slices the stream sends, then its final request without data.
  for (bool last = false; !last;) {
    const size_t n = std::min(chunk.size() - offset, ops::cipher::kAesCbcRequestLimit);
    last = n == 0;
    std::span<const uint8_t> data(chunk.data() + offset, n);
    auto request = zcbc::create_encrypt_aes_cbc_request(g_setup->handle, g_setup->session_handle, iv, data, n);
    if (!request) co_return false;
    auto response = co_await g_setup->hsm->send_to_management_e2e(std::move(*request), g_setup->session_handle);
    if (!response) co_return false;
    auto out = zcbc::process_cbc_encrypt_response(std::move(*response));
    if (!out || out->size() != n) co_return false;
    if (n >= 16) std::copy(out->span().end() - 16, out->span().end(), iv.begin());
    offset += n;
  }
  co_return true;
}

void run(benchmark::State& state, Path path) {
  const auto size = static_cast<size_t>(state.range(0));
  const int operations = static_cast<int>(state.range(1));
  orv_bench::run_rounds(state, g_setup->pool, operations, [&](int i) {
    Bytes chunk(size, static_cast<uint8_t>(i));
    return path == Path::Stream ? stream_once(std::move(chunk)) : direct_once(std::move(chunk));
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * operations * static_cast<int64_t>(size));
}

void BM_Stream(benchmark::State& s) { run(s, Path::Stream); }
void BM_Direct(benchmark::State& s) { run(s, Path::Direct); }
void sizes(benchmark::internal::Benchmark* b) {
  for (int size : {16, 4096, 65536}) {
    for (int operations : {1, 8}) b->Args({size, operations});
  }
  b->UseRealTime();
}
BENCHMARK(BM_Stream)->Apply(sizes);
BENCHMARK(BM_Direct)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  if (!setup.start_node()) return 1;
  // The AES-256 key, a token key of known value on the node.
  setup.handle = zeph1::import_secret_key(
      *setup.link, setup.started.session, Bytes(32, 0x5A), core::KeyType::Aes,
      {core::Attribute::of<core::AttributeType::Token>(true), core::Attribute::of<core::AttributeType::Encrypt>(true)});
  if (setup.handle == 0) {
    std::fprintf(stderr, "key import failed\n");
    return 1;
  }
  if (!setup.connect_to_node({{"disable_key_availability_check", true}, {"validate_key_at_init", false}})) return 1;

  orv_bench::RateReporter<Path> reporter(
      [](const std::string& f) { return f.find("Stream") != std::string::npos ? Path::Stream : Path::Direct; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int size : {16, 4096, 65536}) {
    for (int operations : {1, 8}) {
      const std::string args = std::to_string(size) + "/" + std::to_string(operations);
      const double stream = reporter.rate(Path::Stream, args);
      const double direct = reporter.rate(Path::Direct, args);
      if (stream > 0 && direct > 0) {
        std::printf("%6d B, %d operation(s): stream %.0f/s, direct %.0f/s, stream time / direct time %.3f\n", size,
                    operations, stream, direct, direct / stream);
      }
    }
  }
  setup.stop_all();
  benchmark::Shutdown();
  return 0;
}
