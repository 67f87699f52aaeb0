/*
 * Starts one Java VM before the tests run and gives them its environment, a way to call Java
 * checks and a way to read thrown exceptions. A static registers the gtest environment, whose
 * SetUp fills two globals; the accessors and call_check read them, so they yield null before
 * SetUp. The JNIEnv is valid only on the thread that ran SetUp.
 */
#include "jvm_environment.h"

#include <cstdarg>
#include <vector>

namespace orvelant::jni::testing {
namespace {

JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;

class JvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string classpath = std::string("-Djava.class.path=") + ORV_TEST_CLASSPATH;
    std::vector<JavaVMOption> options(2);
    options[0].optionString = classpath.data();
    options[1].optionString = const_cast<char*>("-Xcheck:jni");
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    // An option the VM does not know makes its creation fail instead of being dropped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    ASSERT_EQ(JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&g_env), &args), JNI_OK);
    jstring lib = g_env->NewStringUTF(ORV_TEST_LIBRARY);  // an ASCII path
    call_check("load", "(Ljava/lang/String;)V", lib);
    g_env->DeleteLocalRef(lib);
  }
  // The JVM is left to the end of the process: destroying it waits for its threads.
};

// Runs during static initialization, so the environment is known before the tests start; gtest
// owns and deletes the object.
const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

}  // namespace

JavaVM* vm() { return g_vm; }
JNIEnv* env() { return g_env; }

std::string take_exception(JNIEnv* env) {
  jthrowable t = env->ExceptionOccurred();
  if (t == nullptr) return {};
  // The exception is cleared first because FindClass and the calls after it must not run while one
  // is pending; t still refers to it.
  env->ExceptionClear();
  jclass object = env->FindClass("java/lang/Object");
  jmethodID to_string = env->GetMethodID(object, "toString", "()Ljava/lang/String;");
  auto* text = static_cast<jstring>(env->CallObjectMethod(t, to_string));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    text = nullptr;
  }
  std::string result = "(no text)";
  if (text != nullptr) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    result = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
  }
  env->DeleteLocalRef(object);
  env->DeleteLocalRef(t);
  return result;
}

void call_check(const char* method, const char* signature, ...) {
  JNIEnv* e = g_env;
  ASSERT_NE(e, nullptr);
  jclass cls = e->FindClass("com/quendozxo/orvelant/jce/jni/EmbeddedChecks");
  ASSERT_NE(cls, nullptr) << take_exception(e);
  jmethodID m = e->GetStaticMethodID(cls, method, signature);
  ASSERT_NE(m, nullptr) << take_exception(e);
  va_list ap;
  va_start(ap, signature);
  e->CallStaticVoidMethodV(cls, m, ap);
  va_end(ap);
  e->DeleteLocalRef(cls);
  EXPECT_EQ(take_exception(e), "") << "in EmbeddedChecks." << method;
}

jobject new_handle_object(JNIEnv* env, jclass cls, jfieldID field, jlong handle) {
  jobject o = env->AllocObject(cls);
  if (o != nullptr) env->SetLongField(o, field, handle);
  return o;
}

}  // namespace orvelant::jni::testing
