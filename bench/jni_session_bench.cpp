// The cost of the Java road to an HSM: OperationContext.generateRandom(32) called from 1, 8 and
// 64 Java threads (BenchLoops.randomThreads, each thread on a context of its own) against a
// three-node hsm_sim cluster, next to the same requests through the C++ session's generate_random
// under block_on from as many native threads, on the same connection. One JVM and one simulator
// for the process. Items are calls: the ratio of the two items_per_second is the JNI and mapping
// overhead per call.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jni_bench_jvm.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/sdk/event_loop.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace {

using nlohmann::json;
using namespace orvelant;

constexpr int kCallsPerThread = 50;
constexpr jint kLength = 32;

JNIEnv* g_env = nullptr;
jclass g_loops = nullptr;
jobject g_connection = nullptr;
std::unique_ptr<hsm_sim::test::TempDir> g_dir;
std::unique_ptr<hsm_sim::test::SimProcess> g_sim;

bool start() {
  g_dir = std::make_unique<hsm_sim::test::TempDir>();
  json users = json::array({{{"name", "cu1"}, {"password", "cu1-password"}, {"type", "CU"}}});
  g_sim = std::make_unique<hsm_sim::test::SimProcess>(*g_dir, json{{"users", users}, {"log_level", "error"}});
  if (!g_sim->alive() || g_sim->nodes.empty()) return false;
  json block = qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, g_sim->nodes[0].port);
  block["options"] = {{"client_execution_timeout_in_seconds", 120}};
  const json config = {{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})},
                       {"logging", {{"log_type", "term"}, {"log_level", "error"}}}};
  const std::string path = g_dir->file("orvelant-jce.cfg");
  std::ofstream(path) << config.dump();

  orv_bench::BenchJvm jvm;
  if (!orv_bench::start_bench_jvm(jvm)) return false;
  g_env = jvm.env;
  g_loops = jvm.loops;
  jmethodID connect = g_env->GetStaticMethodID(
      g_loops, "connectAndLogin", "(Ljava/lang/String;Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/Connection;");
  jobject c = g_env->CallStaticObjectMethod(g_loops, connect, g_env->NewStringUTF(path.c_str()),
                                            g_env->NewStringUTF("cu1:cu1-password"));
  if (g_env->ExceptionCheck() || c == nullptr) {
    g_env->ExceptionDescribe();
    return false;
  }
  g_connection = g_env->NewGlobalRef(c);
  return true;
}

// The JavaConnection behind the Java Connection.
jni::JavaConnection* java_connection() {
  jclass cls = g_env->GetObjectClass(g_connection);
  jfieldID f = g_env->GetFieldID(cls, "mNativeObj", "J");
  auto c = jni::from_handle<jni::JavaConnection>(g_env->GetLongField(g_connection, f));
  g_env->DeleteLocalRef(cls);
  return c ? *c : nullptr;
}

void BM_JavaGenerateRandom(benchmark::State& state) {
  const auto threads = static_cast<jint>(state.range(0));
  jmethodID m = g_env->GetStaticMethodID(g_loops, "randomThreads", "(Lcom/quendozxo/orvelant/jce/jni/Connection;III)I");
  for (auto _ : state) {
    const jint good = g_env->CallStaticIntMethod(g_loops, m, g_connection, threads, kCallsPerThread, kLength);
    if (g_env->ExceptionCheck() || good != threads * kCallsPerThread) {
      g_env->ExceptionDescribe();
      state.SkipWithError("a Java call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * threads * kCallsPerThread);
}

void BM_NativeGenerateRandom(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  jni::JavaConnection* connection = java_connection();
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "jni_session_bench: could not start the simulator, the JVM or the connection\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_sim->stop();
  std::fflush(nullptr);
  // The JVM and the runtime's workers stay up to the end of the process: leave without running
  // destructors under them.
  std::_Exit(0);
}
