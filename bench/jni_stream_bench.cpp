// The cost of the Java streaming road: one AES-256-CBC encryption of 64 updates of 16 B and of
// 16 KiB each, through OrvelantCipher.update from Java (BenchLoops.cbcUpdates: a Java array per
// update, one blocking native call each), next to the same stream driven through the provider
// session's message streams from a native thread, one block_on per step as the natives do, on the
// same session and key, in the same run. One embedded JVM and one hsm_sim node for the process.
// After the run the program prints both rates and the ratio of the Java time to the native time
// per update (the JNI, copying and blocking overhead per chunk). On a shared machine run with
// --benchmark_repetitions=N; the ratios then come from the medians.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_rates.h"
#include "jni_bench_sim.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/values.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/sdk/event_loop.h"

namespace {

using nlohmann::json;
using namespace orvelant;

constexpr int kUpdates = 64;
constexpr uint32_t kAesKeyType = 0x1F;

struct Bench : orv_bench::JniSimBench {
  jobject context = nullptr;  // a logged-in OperationContext of the connection
  jobject key = nullptr;      // a CoreKey of the seeded AES key
  uint64_t handle = 0;
  std::shared_ptr<core::Session> session;  // the session behind `context`
};
Bench* g = nullptr;

bool start(Bench& b) {
  const json one_node = json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}});
  const json options = {{"validate_key_at_init", false}, {"disable_key_availability_check", true}};  // one node
  if (!b.start({{"nodes", one_node}}, options)) return false;
  const json seeded = orv_bench::sim_control(*b.sim, {{"cmd", "seed_keys"}, {"nodes", {0}}, {"value", std::string(64, 'a')}, {"key_type", kAesKeyType}});
  if (!seeded.value("ok", false)) return b.fail("the key was not seeded");
  b.handle = seeded["handles"][0].get<uint64_t>();
  b.context = b.logged_in_context();
  if (b.context == nullptr) return false;
  JNIEnv* env = b.jvm.env;

  jclass ctx_class = env->GetObjectClass(b.context);
  auto java_session = jni::from_handle<jni::JavaSession>(env->GetLongField(b.context, env->GetFieldID(ctx_class, "mNativeObj", "J")));
  if (!java_session) return b.fail("no session behind the context");
  auto inner = (*java_session)->get_inner_session();
  if (!inner) return b.fail("no session behind the context");
  b.session = *inner;

  jclass key_class = env->FindClass("com/quendozxo/orvelant/jce/jni/CoreKey");
  const jlong key_handle = jni::into_handle(
      jni::JavaKey{std::make_unique<keys::HsmKey>(std::make_shared<keys::PersistentHsmKey>(b.handle))}).value();
  jobject key = env->NewObject(key_class, env->GetMethodID(key_class, "<init>", "(J)V"), key_handle);
  if (env->ExceptionCheck() || key == nullptr) return b.fail("no CoreKey");
  b.key = env->NewGlobalRef(key);
  return true;
}

// Items are updates; per_s (updates per second) is the rate the ratios use.
void count_updates(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.SetBytesProcessed(state.iterations() * kUpdates * state.range(0));
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kUpdates), benchmark::Counter::kIsRate);
}

void BM_JavaCbcUpdates(benchmark::State& state) {
  const auto chunk = static_cast<jint>(state.range(0));
  jmethodID m = g->jvm.env->GetStaticMethodID(g->jvm.loops, "cbcUpdates",
                                          "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;"
                                          "Lcom/quendozxo/orvelant/jce/jni/CoreKey;II)J");
  for (auto _ : state) {
    const jlong out = g->jvm.env->CallStaticLongMethod(g->jvm.loops, m, g->context, g->key, chunk, jint{kUpdates});
    if (g->jvm.env->ExceptionCheck() || out != jlong{chunk} * kUpdates) {
      g->jvm.env->ExceptionDescribe();
      state.SkipWithError("the Java stream failed");
      break;
    }
  }
  count_updates(state);
}

// The same stream from a native thread: start, one exchange per chunk and the end of input, each
// under block_on.
bool native_stream(size_t chunk) {
  keys::HsmKey key(std::make_shared<keys::PersistentHsmKey>(g->handle));
  auto started = sdk::block_on(g->session->aes_cbc_encrypt(key, core::Iv16{}));
  if (!started || !*started) return false;
  auto& streams = **started;
  const std::vector<uint8_t> data(chunk, 0);
  size_t out = 0;
  for (int i = 0; i < kUpdates; ++i) {
    auto r = sdk::block_on(streams.exchange(core::StreamBytes(data.begin(), data.end())));
    if (!r || !*r || !**r || !***r) return false;
    out += (***r)->size();
  }
  auto last = sdk::block_on(streams.finish());
  return last && *last && out == chunk * kUpdates;
}

void BM_NativeCbcUpdates(benchmark::State& state) {
  const auto chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (!native_stream(chunk)) {
      state.SkipWithError("the native stream failed");
      break;
    }
  }
  count_updates(state);
}

BENCHMARK(BM_JavaCbcUpdates)->Arg(16)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeCbcUpdates)->Arg(16)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench bench;
  g = &bench;
  if (!start(bench)) return 1;
  enum class Road { Java, Native };
  orv_bench::RateReporter<Road> reporter(
      [](const std::string& f) { return f.find("Java") != std::string::npos ? Road::Java : Road::Native; });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* chunk : {"16", "16384"}) {
    const double java = reporter.rate(Road::Java, chunk);
    const double native = reporter.rate(Road::Native, chunk);
    if (java > 0 && native > 0) {
      std::printf("%5s B per update: Java %.0f updates/s, native %.0f updates/s, Java time / native time %.3f\n",
                  chunk, java, native, native / java);
    }
  }
  benchmark::Shutdown();
  bench.session.reset();
  orv_bench::finish_jni_bench(bench);
}
