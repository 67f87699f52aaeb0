// Seal and open of end-to-end records for 16 B, 1 KiB, 8 KiB and 16 KiB payloads.
#include <benchmark/benchmark.h>

#include <vector>

#include "e2e_test_util.h"
#include "orv/e2e.h"

namespace {

void BM_E2eSeal(benchmark::State& state) {
  auto pair = orv::e2e_test::make_memory_pair();
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto sealed = pair.client->seal(plain);
    if (!sealed) state.SkipWithError(sealed.error().message().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Opening needs a fresh sequence number per record: records are sealed ahead in batches, outside
// the timed region, and opened in order.
void BM_E2eOpen(benchmark::State& state) {
  auto pair = orv::e2e_test::make_memory_pair();
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<orv::E2eSealed> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(*pair.server->seal(plain));
      next = 0;
      state.ResumeTiming();
    }
    const auto& rec = batch[next++];
    auto opened = pair.client->open(rec.record, rec.seq);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_E2eSeal)->Arg(16)->Arg(1024)->Arg(8192)->Arg(16384);
BENCHMARK(BM_E2eOpen)->Arg(16)->Arg(1024)->Arg(8192)->Arg(16384);

}  // namespace
