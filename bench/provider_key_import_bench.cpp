// AES session keys made through the creation pipeline of a logged-in provider session on a
// three-node hsm_sim, from 1 and 8 concurrent tasks, by each way of making one: generation (one
// request), import of a known AES-256 value (two requests: the HSM wraps the plaintext, then
// imports the wrapped bytes). Each way is printed next to generation of the same key in the same
// run: (way keys/s) / (generation keys/s), per task count. On a shared machine run with
// --benchmark_repetitions=N; the ratios are then taken from the medians.
//
// Another way of making the key is one more row of kWays and one more case of make_key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvelant/session/key_management/import/import_key.h"
#include "provider_bench_cluster.h"

namespace {

using namespace orvelant;
using AT = core::AttributeType;

enum class Way { Generation, Import };

struct WayRow {
  Way way;
  const char* benchmark;  // the benchmark's name
  const char* label;      // as the summary prints it
};
// Generation first: every other row is compared with it.
constexpr WayRow kWays[] = {
    {Way::Generation, "BM_GenerateAes256SessionKey", "generation"},
    {Way::Import, "BM_ImportAes256SessionKey", "import"},
};

struct Setup : orv_bench::LoggedInCluster {
  std::vector<std::unique_ptr<core::Key>> kept;  // session keys live as long as their objects
  std::mutex kept_mu;
};
Setup* g_setup = nullptr;

const std::vector<uint8_t> kAes256Value(32, 0x5C);

// One AES-256 session key made the way asked; the key object, or nothing on a failure.
asio::awaitable<std::unique_ptr<core::Key>> make_key(Way way) {
  switch (way) {
    case Way::Generation: {
      auto made = g_setup->session->create_aes_key_builder();
      if (!made) co_return nullptr;
      std::unique_ptr<core::SymmetricKeyBuilder> b = std::move(*made);
      if (!b->add_attribute(core::Attribute::of<AT::Size>(32))) co_return nullptr;
      auto key = co_await b->generate();
      if (!key) {
        std::fprintf(stderr, "generation: %s\n", key.error().display().c_str());
        co_return nullptr;
      }
      co_return std::move(*key);
    }
    case Way::Import: {
      auto made = g_setup->session->create_import_aes_key_builder();
      if (!made) co_return nullptr;
      std::unique_ptr<core::KeyImportBuilder> b = std::move(*made);
      if (!b->add_attribute(core::Attribute::of_bytes<AT::Value>(kAes256Value))) co_return nullptr;
      auto key = co_await b->import_key();
      if (!key) {
        std::fprintf(stderr, "import: %s\n", key.error().display().c_str());
        co_return nullptr;
      }
      co_return std::move(*key);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  if (!setup.start("bench_cu", "bench-cu-password")) return 1;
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
    return Way::Generation;
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int tasks : {1, 8}) {
    const double generation = reporter.rate(Way::Generation, tasks);
    for (const WayRow& row : kWays) {
      const double rate = reporter.rate(row.way, tasks);
      if (row.way == Way::Generation || generation <= 0 || rate <= 0) continue;
      std::printf("%d task(s): %s %.0f keys/s, generation %.0f keys/s, %s / generation %.2f\n", tasks, row.label, rate,
                  generation, row.label, rate / generation);
    }
  }
  setup.kept.clear();
  setup.stop();
  benchmark::Shutdown();
  return 0;
}
