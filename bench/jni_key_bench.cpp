// The cost of the Java road for key generation: an AES-256 session key generated through
// SymmetricKeyBuilder from Java (a ten-attribute template, BenchLoops.aesKeys) next to the same
// generation through the C++ session's key builder under block_on, and the conversion of that
// ten-attribute Java template alone (convert_java_attribute) next to building the same template
// in C++. One JVM and one three-node simulator for the process. Items are keys or templates: the
// ratios of the pairs are the JNI and attribute-conversion overhead against one replicated key
// creation.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <string>
#include <vector>

#include "jni_bench_sim.h"
#include "orvelant/jni/attribute_conversion.h"
#include "orvelant/sdk/event_loop.h"

namespace {

using namespace orvelant;
using AT = core::AttributeType;

constexpr jint kKeysPerIteration = 5;

orv_bench::JniSimBench* g = nullptr;

std::vector<core::Attribute> native_template() {
  return {core::Attribute::of<AT::Size>(32),         core::Attribute::of<AT::Label>("bench"),
          core::Attribute::of<AT::Token>(false),     core::Attribute::of<AT::Encrypt>(true),
          core::Attribute::of<AT::Decrypt>(true),    core::Attribute::of<AT::Wrap>(false),
          core::Attribute::of<AT::Unwrap>(false),    core::Attribute::of<AT::Derive>(false),
          core::Attribute::of<AT::Extractable>(false), core::Attribute::of<AT::Private>(true)};
}

void BM_JavaAes256Generate(benchmark::State& state) {
  jmethodID m = g->jvm.env->GetStaticMethodID(g->jvm.loops, "aesKeys", "(Lcom/quendozxo/orvelant/jce/jni/Connection;I)I");
  for (auto _ : state) {
    if (g->jvm.env->CallStaticIntMethod(g->jvm.loops, m, g->connection, kKeysPerIteration) != kKeysPerIteration ||
        g->jvm.env->ExceptionCheck()) {
      g->jvm.env->ExceptionDescribe();
      state.SkipWithError("a Java generation failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeysPerIteration);
}

// One AES-256 key through the session's builder; false when any step fails.
bool native_generate(core::Session& session) {
  auto builder = session.create_aes_key_builder();
  if (!builder) return false;
  for (auto& a : native_template()) {
    if (!(*builder)->add_attribute(std::move(a))) return false;
  }
  auto key = sdk::block_on((*builder)->generate());
  return key && *key;
}

void BM_NativeAes256Generate(benchmark::State& state) {
  jni::JavaConnection* connection = g->java_connection();
  if (connection == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  auto session = connection->get_session_from_pool();
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    for (jint i = 0; i < kKeysPerIteration; ++i) {
      if (!native_generate(**session)) {
        state.SkipWithError("a native generation failed");
        break;
      }
    }
  }
  jni::JavaSession holder(*session);
  (void)connection->return_session_to_pool(holder);
  state.SetItemsProcessed(state.iterations() * kKeysPerIteration);
}

void BM_JavaTemplateConversion(benchmark::State& state) {
  jmethodID m = g->jvm.env->GetStaticMethodID(g->jvm.loops, "aesTemplate",
                                         "(Ljava/lang/String;)[Lcom/quendozxo/orvelant/jce/provider/attributes/CoreAttribute;");
  auto* array = static_cast<jobjectArray>(g->jvm.env->CallStaticObjectMethod(g->jvm.loops, m, g->jvm.env->NewStringUTF("bench")));
  std::vector<jobject> attributes;
  for (jsize i = 0; i < g->jvm.env->GetArrayLength(array); ++i) attributes.push_back(g->jvm.env->GetObjectArrayElement(array, i));
  for (auto _ : state) {
    for (jobject a : attributes) {
      auto converted = jni::convert_java_attribute(g->jvm.env, a);
      if (!converted) {
        state.SkipWithError("a conversion failed");
        return;
      }
      benchmark::DoNotOptimize(converted);
    }
  }
  for (jobject a : attributes) g->jvm.env->DeleteLocalRef(a);
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeTemplate(benchmark::State& state) {
  for (auto _ : state) {
    auto t = native_template();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JavaAes256Generate)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeAes256Generate)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JavaTemplateConversion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { orv_bench::run_jni_sim_bench(argc, argv, g); }
