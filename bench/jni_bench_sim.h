// A JNI benchmark against its own simulator: hsm_sim in a temporary directory with the crypto user
// cu1, the provider's configuration file for it, the embedded JVM (jni_bench_jvm.h) and a Java
// Connection started from that file. One per process.
#pragma once

#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_sim_process.h"
#include "jni_bench_jvm.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/util/log.h"

namespace orv_bench {

struct JniSimBench {
  static constexpr const char* kPin = "cu1:cu1-password";

  std::unique_ptr<hsm_sim::test::TempDir> dir;
  std::unique_ptr<hsm_sim::test::SimProcess> sim;
  BenchJvm jvm;
  jobject connection = nullptr;  // a global reference to the Connection

  // The simulator (`sim_settings` over the user and a quiet log), the configuration with
  // `cluster_options` over the execution time-out, the JVM and the Connection. False (with the
  // reason on stderr) when any of them failed.
  bool start(const nlohmann::json& sim_settings = nlohmann::json::object(),
             const nlohmann::json& cluster_options = nlohmann::json::object()) {
    using nlohmann::json;
    dir = std::make_unique<hsm_sim::test::TempDir>();
    json settings = {{"users", json::array({{{"name", "cu1"}, {"password", "cu1-password"}, {"type", "CU"}}})},
                     {"log_level", "error"}};
    settings.update(sim_settings);
    sim = start_sim_process(*dir, settings);
    if (!sim->alive() || sim->nodes.empty()) return fail("hsm_sim did not start");
    const std::string path = write_jce_config(*dir, "orvelant-jce.cfg", sim->nodes[0].port, cluster_options);

    if (!start_bench_jvm(jvm)) return fail("the JVM did not start");
    jmethodID connect =
        jvm.env->GetStaticMethodID(jvm.loops, "connect", "(Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/Connection;");
    jobject c = jvm.env->CallStaticObjectMethod(jvm.loops, connect, jvm.env->NewStringUTF(path.c_str()));
    if (jvm.env->ExceptionCheck() || c == nullptr) return fail("no connection");
    connection = jvm.env->NewGlobalRef(c);
    return true;
  }

  // A context of the connection with cu1 logged in (a global reference), or null.
  jobject logged_in_context() {
    jmethodID logged_in = jvm.env->GetStaticMethodID(
        jvm.loops, "loggedIn",
        "(Lcom/quendozxo/orvelant/jce/jni/Connection;Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/OperationContext;");
    jobject ctx = jvm.env->CallStaticObjectMethod(jvm.loops, logged_in, connection, jvm.env->NewStringUTF(kPin));
    if (jvm.env->ExceptionCheck() || ctx == nullptr) {
      fail("no logged-in operation context");
      return nullptr;
    }
    return jvm.env->NewGlobalRef(ctx);
  }

  // The JavaConnection behind the Connection (it stays open, and the object with it, for the whole
  // program).
  orvelant::jni::JavaConnection* java_connection() const {
    jclass cls = jvm.env->GetObjectClass(connection);
    auto c = orvelant::jni::from_handle<orvelant::jni::JavaConnection>(
        jvm.env->GetLongField(connection, jvm.env->GetFieldID(cls, "mNativeObj", "J")));
    jvm.env->DeleteLocalRef(cls);
    return c ? &**c : nullptr;
  }

  bool fail(const char* what) const {
    if (jvm.env != nullptr && jvm.env->ExceptionCheck()) jvm.env->ExceptionDescribe();
    std::fprintf(stderr, "%s\n", what);
    return false;
  }
};

// The end of a JNI benchmark program: the simulator stops, its directory goes, output is flushed,
// and the process leaves without running destructors under the JVM and the runtime's workers,
// which stay up to the end. The provider's connections are still open when the simulator stops,
// so the provider's log is closed first: its readers' reports of the lost connections are noise.
[[noreturn]] inline void finish_jni_bench(JniSimBench& bench, int status = 0) {
  orvelant::util::log::set_level(orvelant::util::log::Level::Off);
  if (bench.sim) bench.sim->stop();
  if (bench.dir) {
    std::error_code ec;
    std::filesystem::remove_all(bench.dir->path(), ec);
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

// The main of a JNI benchmark program over one JniSimBench: the simulator and the JVM start, cu1
// logs in once for the connection (the benchmarks borrow contexts of their own), the registered
// benchmarks run and the program ends. `current` is the program's pointer to the running bench.
[[noreturn]] inline void run_jni_sim_bench(int argc, char** argv, JniSimBench*& current) {
  benchmark::Initialize(&argc, argv);
  JniSimBench bench;
  current = &bench;
  if (!bench.start() || bench.logged_in_context() == nullptr) finish_jni_bench(bench, 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  finish_jni_bench(bench);
}

}  // namespace orv_bench
