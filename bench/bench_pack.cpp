// Packing of AES-ECB-sized requests: packs per second and heap allocations per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vorlin/vorlin_api.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

// C allocations made by code linked into this program (the library's packer among them).
extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t m);
void* __real_realloc(void* p, size_t n);
void* __wrap_malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(n, m);
}
void* __wrap_realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(p, n);
}
}

// C++ allocations. The replaced operators pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// One AES-ECB request as the cipher functions lay it out: the key handle as an 8-byte input, the
// data as a second input, one output of the data's size.
void BM_PackAesEcb(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5A);
  std::vector<uint8_t> out(n);
  uint8_t key_handle[8] = {0, 0, 0, 0, 0, 0, 0, 42};
  api_request_desc d;
  std::memset(&d, 0, sizeof d);
  d.opcode = 0x0201;
  d.command_type = 11;
  d.timeout = 10;
  d.key_handle = 42;
  d.incnt = 2;
  d.inptr[0] = reinterpret_cast<uintptr_t>(key_handle);
  d.insize[0] = 8;
  d.inptr[1] = reinterpret_cast<uintptr_t>(data.data());
  d.insize[1] = n;
  d.in_used[1] = n;
  d.outcnt = 1;
  d.outptr[0] = reinterpret_cast<uintptr_t>(out.data());
  d.outsize[0] = n;

  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    packet_info pkt{};
    if (pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &pkt) != 0) {
      state.SkipWithError("pack failed");
      break;
    }
    benchmark::DoNotOptimize(pkt.payload_buf);
    pzr_brennmoorvalex_cli_release_packet(&pkt);
  }
  const uint64_t allocs = g_allocs.load() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PackAesEcb)->Arg(32)->Arg(4096)->Arg(32752);

}  // namespace

BENCHMARK_MAIN();
