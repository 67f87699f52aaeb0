// The cost of the Java road to an HSM: OperationContext.generateRandom(32) called from 1, 8 and
// 64 Java threads (BenchLoops.randomThreads, each thread on a context of its own) against a
// three-node hsm_sim cluster, next to the same requests through the C++ session's generate_random
// under block_on from as many native threads, on the same connection. One JVM and one simulator
// for the process. Items are calls: the ratio of the two items_per_second is the JNI and mapping
// overhead per call.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jni_bench_sim.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/sdk/event_loop.h"

namespace {

using nlohmann::json;
using namespace orvelant;

constexpr int kCallsPerThread = 50;
constexpr jint kLength = 32;

orv_bench::JniSimBench* g = nullptr;

void BM_JavaGenerateRandom(benchmark::State& state) {
  const auto threads = static_cast<jint>(state.range(0));
  jmethodID m = g->jvm.env->GetStaticMethodID(g->jvm.loops, "randomThreads", "(Lcom/quendozxo/orvelant/jce/jni/Connection;III)I");
  for (auto _ : state) {
    const jint good = g->jvm.env->CallStaticIntMethod(g->jvm.loops, m, g->connection, threads, kCallsPerThread, kLength);
    if (g->jvm.env->ExceptionCheck() || good != threads * kCallsPerThread) {
      g->jvm.env->ExceptionDescribe();
      state.SkipWithError("a Java call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * threads * kCallsPerThread);
}

void BM_NativeGenerateRandom(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  jni::JavaConnection* connection = g->java_connection();
  if (connection == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<std::shared_ptr<core::Session>> sessions;
  for (size_t t = 0; t < threads; ++t) {
    auto s = connection->get_session_from_pool();
    if (!s) {
      state.SkipWithError("no session");
      return;
    }
    sessions.push_back(*s);
  }
  std::atomic<size_t> good{0};
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          auto r = sdk::block_on(sessions[t]->generate_random(kLength));
          if (r && *r && (*r)->size() == static_cast<size_t>(kLength)) good.fetch_add(1);
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  for (auto& s : sessions) {
    jni::JavaSession holder(s);
    (void)connection->return_session_to_pool(holder);
  }
  if (good.load() != state.iterations() * threads * kCallsPerThread) state.SkipWithError("a native call failed");
  state.SetItemsProcessed(state.iterations() * threads * kCallsPerThread);
}

BENCHMARK(BM_JavaGenerateRandom)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeGenerateRandom)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { orv_bench::run_jni_sim_bench(argc, argv, g); }
