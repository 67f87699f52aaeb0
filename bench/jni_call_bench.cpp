// The cost of the JNI boundary: JniUtility.ecParameterOidToCurveId called from Java in a loop
// (BenchLoops in the test jar) with the P-384 OID, and with an OID it refuses (each call builds
// and throws an InvalidEcParameterException that Java catches), next to
// crypto::curve_id_from_ec_params called directly on the same bytes; and a native on a handle
// (EcParameter.getCofactor) called from Java, next to the handle's lookup alone (the object held
// for one call and let go), and the table's two ways of holding an object from 1 and 8 threads;
// and the conversion of a boxed java.lang.Long (the AES-GCM natives' tag length) called directly. One JVM for the process. Items are calls: the reports'
// items_per_second give the ns per call.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "jni_bench_jvm.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/jni/values.h"

namespace {

constexpr uint8_t kP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kUnsupported[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22, 0x00};
constexpr int kCallsPerIteration = 1000;

JNIEnv* g_env = nullptr;
jclass g_loops = nullptr;

bool start_jvm() {
  orv_bench::BenchJvm jvm;
  if (!orv_bench::start_bench_jvm(jvm)) return false;
  g_env = jvm.env;
  g_loops = jvm.loops;
  return true;
}

jbyteArray java_bytes(const uint8_t* b, size_t n) {
  jbyteArray a = g_env->NewByteArray(static_cast<jsize>(n));
  g_env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte*>(b));
  return a;
}

void run_loop(benchmark::State& state, const char* method, const uint8_t* oid, size_t n, jint expect) {
  jmethodID m = g_env->GetStaticMethodID(g_loops, method, "([BI)I");
  jbyteArray bytes = java_bytes(oid, n);
  for (auto _ : state) {
    const jint r = g_env->CallStaticIntMethod(g_loops, m, bytes, kCallsPerIteration);
    if (g_env->ExceptionCheck() || r != expect) {
      g_env->ExceptionClear();
      state.SkipWithError("unexpected result from the Java loop");
      break;
    }
  }
  g_env->DeleteLocalRef(bytes);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

void BM_JavaLoop_SupportedOid(benchmark::State& state) {
  run_loop(state, "oidLoop", kP384, sizeof kP384, 4 * kCallsPerIteration);
}
BENCHMARK(BM_JavaLoop_SupportedOid);

void BM_JavaLoop_UnsupportedOidThrows(benchmark::State& state) {
  run_loop(state, "unsupportedLoop", kUnsupported, sizeof kUnsupported, kCallsPerIteration);
}
BENCHMARK(BM_JavaLoop_UnsupportedOidThrows);

void BM_JavaLoop_HandleGetter(benchmark::State& state) {
  jmethodID m = g_env->GetStaticMethodID(g_loops, "handleLoop", "(I)I");
  for (auto _ : state) {
    const jint r = g_env->CallStaticIntMethod(g_loops, m, kCallsPerIteration);
    if (g_env->ExceptionCheck() || r != kCallsPerIteration) {  // P-256 has cofactor 1
      g_env->ExceptionClear();
      state.SkipWithError("unexpected result from the Java loop");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_JavaLoop_HandleGetter);

void BM_Direct_HandleLookup(benchmark::State& state) {
  auto parameter = orvelant::crypto::ec::EcParameterWrapper::from_ec_param(kP256);
  if (!parameter) {
    state.SkipWithError("no P-256 parameters");
    return;
  }
  const jlong handle = orvelant::jni::into_handle(std::move(*parameter).into_inner()).value();
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      auto held = orvelant::jni::from_handle<orvelant::core::EcParameter>(handle);
      benchmark::DoNotOptimize(held);
    }
  }
  (void)orvelant::jni::delete_handle<orvelant::core::EcParameter>(handle);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_Direct_HandleLookup);

// The two ways the table lets a call hold an object, from 1 and 8 threads on one shared object:
// a claim in the thread's own record (the way of every class but the streams and builders) and a
// holder counted in the slot's state word (theirs), which is an atomic read-modify-write on a line
// that every holder of the object writes. Items are holds (hold and let go).
struct HoldBench {
  jlong claimed = 0;
  jlong counted = 0;
};
HoldBench& hold_bench() {
  static HoldBench b;
  static const bool made = [] {
    b.claimed = orvelant::jni::handles::insert(&b, 0x1001, [](void*) {}, false);
    b.counted = orvelant::jni::handles::insert(&b, 0x1003, [](void*) {}, true);
    return true;
  }();
  (void)made;
  return b;
}

void BM_Direct_ClaimedHold(benchmark::State& state) {
  const jlong handle = hold_bench().claimed;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      orvelant::jni::handles::Claim claim;
      orvelant::jni::handles::Refusal why{};
      if (!orvelant::jni::handles::acquire(handle, 0x1001, claim, why)) {
        state.SkipWithError("refused");
        return;
      }
      orvelant::jni::handles::release(claim);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_Direct_ClaimedHold)->Threads(1)->Threads(8)->UseRealTime();

void BM_Direct_CountedHold(benchmark::State& state) {
  const jlong handle = hold_bench().counted;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      orvelant::jni::handles::Slot* slot = nullptr;
      orvelant::jni::handles::Refusal why{};
      if (!orvelant::jni::handles::acquire_counted(handle, 0x1003, slot, why)) {
        state.SkipWithError("refused");
        return;
      }
      orvelant::jni::handles::release_counted(slot);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_Direct_CountedHold)->Threads(1)->Threads(8)->UseRealTime();

void BM_Direct_CurveIdFromEcParams(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      auto id = orvelant::crypto::curve_id_from_ec_params(kP384);
      benchmark::DoNotOptimize(id);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_Direct_CurveIdFromEcParams);

void BM_Direct_BoxedLongToNative(benchmark::State& state) {
  jclass long_class = g_env->FindClass("java/lang/Long");
  jmethodID value_of = g_env->GetStaticMethodID(long_class, "valueOf", "(J)Ljava/lang/Long;");
  jobject boxed = g_env->CallStaticObjectMethod(long_class, value_of, jlong{128});
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      auto value = orvelant::jni::from_java_lang_long_to_native(g_env, boxed);
      benchmark::DoNotOptimize(value);
    }
  }
  g_env->DeleteLocalRef(boxed);
  g_env->DeleteLocalRef(long_class);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_Direct_BoxedLongToNative);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_jvm()) {
    std::fprintf(stderr, "jni_call_bench: cannot start the JVM or load the library\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
