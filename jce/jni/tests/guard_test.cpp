// The guard of the natives: a C++ exception that leaves a native's work becomes a pending Java
// exception and the native's failure value, the objects the work held are let go on the way out,
// and a Java exception already pending stays.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "jvm_environment.h"
#include "orvelant/jni/natives.h"

namespace orvelant::jni {
namespace {

struct GuardProbe {
  int* destroyed = nullptr;
  explicit GuardProbe(int* d) : destroyed(d) {}
  GuardProbe(GuardProbe&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
  ~GuardProbe() {
    if (destroyed != nullptr) ++*destroyed;
  }
};

}  // namespace

template <>
struct HandleTraits<GuardProbe> {
  static constexpr std::string_view kJavaClass = "GuardProbe";
};

namespace {

using testing::env;
using testing::take_exception;

constexpr std::string_view kUnexpected = "com.quendozxo.orvelant.jce.jni.exception.InternalException: "
                                         "Unexpected error with the Provider: Implementation error: ";

// Each kind of C++ exception, thrown while the work holds an object: the native gives its failure
// value, the Java exception names the cause, and the object was let go (a delete destroys it at
// once, a second one is refused).
TEST(Guard, ACppExceptionBecomesAJavaExceptionAndTheFailureValue) {
  JNIEnv* e = env();
  struct Case {
    const char* what;
    void (*thrower)();
    std::string expected;
  };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("the work failed"); },
       std::string(kUnexpected) + "the work failed"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); },
       "java.lang.OutOfMemoryError: orvelant_jce: no native memory left for the call"},
      {"an int", [] { throw 42; }, std::string(kUnexpected) + "an unknown C++ exception"},
  };
  for (const Case& c : cases) {
    int destroyed = 0;
    const jlong handle = into_handle(GuardProbe(&destroyed)).value();
    const jlong r = on_handle<GuardProbe>(e, handle, jlong{-7}, [&](GuardProbe&) -> jlong {
      c.thrower();
      return 1;
    });
    EXPECT_EQ(r, -7) << c.what;
    EXPECT_EQ(take_exception(e), c.expected) << c.what;
    delete_native<GuardProbe>(e, handle);
    EXPECT_EQ(take_exception(e), "") << c.what;
    EXPECT_EQ(destroyed, 1) << c.what;
    delete_native<GuardProbe>(e, handle);
    EXPECT_NE(take_exception(e), "") << c.what;
  }
  // A native without a result.
  guarded(e, [] { throw std::logic_error("no result"); });
  EXPECT_EQ(take_exception(e), std::string(kUnexpected) + "no result");
}

// A Java exception the work left pending before it threw stays the one Java sees.
TEST(Guard, AJavaExceptionAlreadyPendingStays) {
  JNIEnv* e = env();
  const jstring r = guarded(e, jstring{nullptr}, []() -> jstring {
    JNIEnv* inner = env();
    jclass cls = inner->FindClass("java/lang/IllegalStateException");
    inner->ThrowNew(cls, "thrown first");
    inner->DeleteLocalRef(cls);
    throw std::runtime_error("thrown second");
  });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_exception(e), "java.lang.IllegalStateException: thrown first");
}

// The load and unload hooks' guard has no JNIEnv: it logs and gives the failure value.
TEST(Guard, TheHooksGuardGivesItsFailureValue) {
  EXPECT_EQ(guarded_hook("a hook", jint{JNI_ERR}, []() -> jint { throw std::runtime_error("no load"); }), JNI_ERR);
  EXPECT_EQ(guarded_hook("a hook", jint{JNI_ERR}, [] { return jint{JNI_VERSION_1_6}; }), JNI_VERSION_1_6);
}

}  // namespace
}  // namespace orvelant::jni
