// The cost of holding and closing the library's native objects from Java (LifetimeLoops in the
// test jar), from one Java thread and from a crew of eight: a native call on a handle
// (EcParameter.getCofactor, the eight threads on one shared object), an EcPoint made, read and
// closed, and an OperationContext borrowed from a connection to a three-node hsm_sim, used (a
// search builder made and closed) and closed. The cases run once before and once after a burst of
// 4,000 Java threads that were alive together, each of which made one native call and ended: what
// such threads leave behind must not make later closes dearer. Items are loops: items_per_second
// gives the ns per call, per EcPoint and per context (real time: the crew's threads do the work).
//
// Run it in registration order (no random interleaving): the burst runs between the two halves.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <string>

#include "jni_bench_sim.h"

namespace {

constexpr jint kCall = 0;
constexpr jint kEcPoint = 1;
constexpr jint kContext = 2;
constexpr jint kBurstThreads = 4000;

orv_bench::JniSimBench* g = nullptr;
jclass g_lifetime = nullptr;   // LifetimeLoops
jobject g_parameter = nullptr;  // the EcParameter every loop uses

// Loops per round, per thread: a round takes a few milliseconds.
jint loops_of(jint what) {
  switch (what) {
    case kCall:
      return 20000;
    case kEcPoint:
      return 2000;
    default:
      return 100;
  }
}

bool prepare() {
  JNIEnv* env = g->jvm.env;
  jclass local = env->FindClass("com/quendozxo/orvelant/jce/jni/LifetimeLoops");
  if (local == nullptr) return g->fail("no LifetimeLoops");
  g_lifetime = static_cast<jclass>(env->NewGlobalRef(local));
  jmethodID parameter = env->GetStaticMethodID(g_lifetime, "parameter", "()Lcom/quendozxo/orvelant/jce/jni/EcParameter;");
  jobject p = env->CallStaticObjectMethod(g_lifetime, parameter);
  if (env->ExceptionCheck() || p == nullptr) return g->fail("no EcParameter");
  g_parameter = env->NewGlobalRef(p);
  return true;
}

// The answer a loop of n gives when every step worked.
jint expected(jint n) { return n; }

void run(benchmark::State& state, jint what, int threads) {
  JNIEnv* env = g->jvm.env;
  const jint n = loops_of(what);
  jobject crew = nullptr;
  jmethodID round = nullptr;
  jmethodID once = env->GetStaticMethodID(g_lifetime, "once",
                                          "(ILcom/quendozxo/orvelant/jce/jni/EcParameter;Lcom/quendozxo/orvelant/jce/jni/Connection;I)I");
  jclass crew_class = env->FindClass("com/quendozxo/orvelant/jce/jni/LifetimeLoops$Crew");
  if (threads > 1) {
    crew = env->NewObject(crew_class, env->GetMethodID(crew_class, "<init>", "(I)V"), static_cast<jint>(threads));
    round = env->GetMethodID(crew_class, "round",
                             "(ILcom/quendozxo/orvelant/jce/jni/EcParameter;Lcom/quendozxo/orvelant/jce/jni/Connection;I)I");
  }
  const jint want = expected(n) * threads;
  for (auto _ : state) {
    const jint got = crew == nullptr ? env->CallStaticIntMethod(g_lifetime, once, what, g_parameter, g->connection, n)
                                     : env->CallIntMethod(crew, round, what, g_parameter, g->connection, n);
    if (env->ExceptionCheck() || got != want) {
      env->ExceptionDescribe();
      state.SkipWithError("a loop failed");
      break;
    }
  }
  if (crew != nullptr) {
    env->CallVoidMethod(crew, env->GetMethodID(crew_class, "stop", "()V"));
    env->DeleteLocalRef(crew);
  }
  env->DeleteLocalRef(crew_class);
  state.SetItemsProcessed(state.iterations() * n * threads);
}

void BM_Call(benchmark::State& state) { run(state, kCall, static_cast<int>(state.range(0))); }
void BM_EcPoint(benchmark::State& state) { run(state, kEcPoint, static_cast<int>(state.range(0))); }
void BM_Context(benchmark::State& state) { run(state, kContext, static_cast<int>(state.range(0))); }

void BM_Burst(benchmark::State& state) {
  JNIEnv* env = g->jvm.env;
  jmethodID burst = env->GetStaticMethodID(g_lifetime, "burst", "(Lcom/quendozxo/orvelant/jce/jni/EcParameter;I)I");
  for (auto _ : state) {
    if (env->CallStaticIntMethod(g_lifetime, burst, g_parameter, kBurstThreads) != kBurstThreads ||
        env->ExceptionCheck()) {
      env->ExceptionDescribe();
      state.SkipWithError("a burst thread failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurstThreads);
}

void register_half(const std::string& when) {
  benchmark::RegisterBenchmark(("BM_Call/" + when).c_str(), BM_Call)->Arg(1)->Arg(8)->UseRealTime();
  benchmark::RegisterBenchmark(("BM_EcPoint/" + when).c_str(), BM_EcPoint)->Arg(1)->Arg(8)->UseRealTime();
  benchmark::RegisterBenchmark(("BM_Context/" + when).c_str(), BM_Context)->Arg(1)->Arg(8)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv_bench::JniSimBench bench;
  g = &bench;
  if (!bench.start() || !prepare()) orv_bench::finish_jni_bench(bench, 1);
  register_half("before");
  benchmark::RegisterBenchmark("BM_Burst4000Threads", BM_Burst)->Iterations(1)->UseRealTime();
  register_half("after");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orv_bench::finish_jni_bench(bench);
}
