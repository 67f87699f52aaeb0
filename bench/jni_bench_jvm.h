// The JVM of a JNI benchmark: started once for the process with the test jar (ORV_BENCH_CLASSPATH)
// on its class path, BenchLoops found and the library (ORV_BENCH_LIBRARY) loaded through it. The
// environment variables of the same names, when set, replace both (a copy of an earlier build's
// jars and library, run beside the current one; the library is then found first through
// LD_LIBRARY_PATH too, so that the program and the VM share that copy).
//
// The JVM touches every page of its initial heap when it starts (-XX:+AlwaysPreTouch), as a
// long-running application's JVM has long since done: otherwise the first pass of allocation over
// the young generation, which is all a short benchmark makes, pays a kernel page fault and a page
// of zeroing per 4 KiB allocated (for a 4 KiB answer that is most of what a Java caller costs over
// a native one).
#pragma once

#include <jni.h>

#include <cstdlib>
#include <string>

namespace orv_bench {

struct BenchJvm {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jclass loops = nullptr;  // a global reference to BenchLoops
};

// False (with Java's exception described) when the JVM, the class or the library failed.
inline const char* bench_setting(const char* name, const char* built) {
  const char* given = std::getenv(name);
  return given != nullptr && *given != '\0' ? given : built;
}

inline bool start_bench_jvm(BenchJvm& jvm) {
  std::string classpath = std::string("-Djava.class.path=") + bench_setting("ORV_BENCH_CLASSPATH", ORV_BENCH_CLASSPATH);
  std::string pre_touch = "-XX:+AlwaysPreTouch";
  JavaVMOption options[2];
  options[0].optionString = classpath.data();
  options[1].optionString = pre_touch.data();
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = 2;
  args.options = options;
  if (JNI_CreateJavaVM(&jvm.vm, reinterpret_cast<void**>(&jvm.env), &args) != JNI_OK) return false;
  jclass local = jvm.env->FindClass("com/quendozxo/orvelant/jce/jni/BenchLoops");
  if (local == nullptr) return false;
  jvm.loops = static_cast<jclass>(jvm.env->NewGlobalRef(local));
  jmethodID load = jvm.env->GetStaticMethodID(jvm.loops, "load", "(Ljava/lang/String;)V");
  jvm.env->CallStaticVoidMethod(jvm.loops, load, jvm.env->NewStringUTF(bench_setting("ORV_BENCH_LIBRARY", ORV_BENCH_LIBRARY)));
  if (jvm.env->ExceptionCheck()) {
    jvm.env->ExceptionDescribe();
    return false;
  }
  return true;
}

}  // namespace orv_bench
