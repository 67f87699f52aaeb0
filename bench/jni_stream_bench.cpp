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
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_rates.h"
#include "jni_bench_jvm.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/values.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/sdk/event_loop.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace {

using nlohmann::json;
using namespace orvelant;

constexpr int kUpdates = 64;
constexpr uint32_t kAesKeyType = 0x1F;
const std::string kUser = "cu1";
const std::string kPassword = "cu1-password";

struct Bench {
  std::unique_ptr<hsm_sim::test::TempDir> dir;
  std::unique_ptr<hsm_sim::test::SimProcess> sim;
  JNIEnv* env = nullptr;
  jclass loops = nullptr;
  jobject connection = nullptr;
  jobject context = nullptr;  // a logged-in OperationContext of `connection`
  jobject key = nullptr;      // a CoreKey of the seeded AES key
  uint64_t handle = 0;
  std::shared_ptr<core::Session> session;  // the session behind `context`
};
Bench* g = nullptr;

bool fail(const char* what) {
  if (g->env != nullptr && g->env->ExceptionCheck()) g->env->ExceptionDescribe();
  std::fprintf(stderr, "jni_stream_bench: %s\n", what);
  return false;
}

bool start(Bench& b) {
  b.dir = std::make_unique<hsm_sim::test::TempDir>();
  const json users = json::array({{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}});
  const json one_node = json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}});
  b.sim = std::make_unique<hsm_sim::test::SimProcess>(*b.dir, json{{"users", users}, {"nodes", one_node}, {"log_level", "error"}});
  if (!b.sim->alive() || b.sim->nodes.empty()) return fail("hsm_sim did not start");
  const json seeded = b.sim->control({{"cmd", "seed_keys"}, {"nodes", {0}}, {"value", std::string(64, 'a')}, {"key_type", kAesKeyType}});
  if (!seeded.value("ok", false)) return fail("the key was not seeded");
  b.handle = seeded["handles"][0].get<uint64_t>();

  json block = qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, b.sim->nodes[0].port);
  block["options"] = {{"client_execution_timeout_in_seconds", 120},
                      {"validate_key_at_init", false},
                      {"disable_key_availability_check", true}};  // one node
  const json config = {{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})},
                       {"logging", {{"log_type", "term"}, {"log_level", "error"}}}};
  const std::string path = b.dir->file("orvelant-jce.cfg");
  std::ofstream(path) << config.dump();

  orv_bench::BenchJvm jvm;
  if (!orv_bench::start_bench_jvm(jvm)) return fail("the JVM did not start");
  b.env = jvm.env;
  b.loops = jvm.loops;
  jmethodID connect = b.env->GetStaticMethodID(b.loops, "connect", "(Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/Connection;");
  jobject connection = b.env->CallStaticObjectMethod(b.loops, connect, b.env->NewStringUTF(path.c_str()));
  if (b.env->ExceptionCheck() || connection == nullptr) return fail("no connection");
  b.connection = b.env->NewGlobalRef(connection);
  jmethodID logged_in = b.env->GetStaticMethodID(
      b.loops, "loggedIn",
      "(Lcom/quendozxo/orvelant/jce/jni/Connection;Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/OperationContext;");
  const std::string pin = kUser + ":" + kPassword;
  jobject ctx = b.env->CallStaticObjectMethod(b.loops, logged_in, b.connection, b.env->NewStringUTF(pin.c_str()));
  if (b.env->ExceptionCheck() || ctx == nullptr) return fail("no logged-in operation context");
  b.context = b.env->NewGlobalRef(ctx);

  jclass ctx_class = b.env->GetObjectClass(b.context);
  auto java_session = jni::from_handle<jni::JavaSession>(
      b.env->GetLongField(b.context, b.env->GetFieldID(ctx_class, "mNativeObj", "J")));
  if (!java_session || *java_session == nullptr) return fail("no session behind the context");
  auto inner = (*java_session)->get_inner_session();
  if (!inner) return fail("no session behind the context");
  b.session = *inner;

  jclass key_class = b.env->FindClass("com/quendozxo/orvelant/jce/jni/CoreKey");
  const jlong key_handle = jni::into_handle(
      jni::JavaKey{std::make_unique<keys::HsmKey>(std::make_shared<keys::PersistentHsmKey>(b.handle))});
  jobject key = b.env->NewObject(key_class, b.env->GetMethodID(key_class, "<init>", "(J)V"), key_handle);
  if (b.env->ExceptionCheck() || key == nullptr) return fail("no CoreKey");
  b.key = b.env->NewGlobalRef(key);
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
  jmethodID m = g->env->GetStaticMethodID(g->loops, "cbcUpdates",
                                          "(Lcom/quendozxo/orvelant/jce/jni/OperationContext;"
                                          "Lcom/quendozxo/orvelant/jce/jni/CoreKey;II)J");
  for (auto _ : state) {
    const jlong out = g->env->CallStaticLongMethod(g->loops, m, g->context, g->key, chunk, jint{kUpdates});
    if (g->env->ExceptionCheck() || out != jlong{chunk} * kUpdates) {
      g->env->ExceptionDescribe();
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
  bench.sim->stop();
  std::fflush(nullptr);
  // The JVM and the runtime's workers stay up to the end of the process: leave without running
  // destructors under them.
  std::_Exit(0);
}
