// The lifetimes of the library's native objects under several Java threads, through a real JVM
// (-Xcheck:jni, one per process, each case a process of its own) against a three-node simulated
// cluster: streams, contexts, connections, keys and builders closed or deleted while other threads
// use them, contexts closed with try-with-resources giving their sessions back, and the secret
// inputs of the natives kept out of the VM's element copies (counted through a JNI function table
// of our own, installed with JVMTI). The Java halves are the scenarios of
// LifetimeChecks; a crash of the VM or a sanitizer report fails the case.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jvmti.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "jvm_environment.h"
#include "orvelant/jni/marshal.h"
#include "process_support.h"
#include "provider_cluster_block.h"

namespace orvelant::jni {
namespace {

using nlohmann::json;
using testing::env;
using testing::take_exception;

constexpr const char* kChecks = "com/quendozxo/orvelant/jce/jni/LifetimeChecks";
constexpr const char* kConnection = "Lcom/quendozxo/orvelant/jce/jni/Connection;";
constexpr const char* kContext = "Lcom/quendozxo/orvelant/jce/jni/OperationContext;";
const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";

// The JNI functions that hand out the VM's own elements of an array, or a copy that the VM frees
// unwiped: while an ElementHook is in place, every call of them is counted, and those made from
// the library are counted apart.
std::atomic<int> g_element_calls{0};
std::atomic<int> g_library_element_calls{0};
const JNINativeInterface_* g_vm_functions = nullptr;  // the VM's own table

void count_element_call(const void* caller) {
  ++g_element_calls;
  Dl_info info{};
  if (dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "liborvelant_jce") != nullptr) {
    ++g_library_element_calls;
  }
}
jbyte* JNICALL byte_elements(JNIEnv* e, jbyteArray a, jboolean* copy) {
  count_element_call(__builtin_return_address(0));
  return g_vm_functions->GetByteArrayElements(e, a, copy);
}
jchar* JNICALL char_elements(JNIEnv* e, jcharArray a, jboolean* copy) {
  count_element_call(__builtin_return_address(0));
  return g_vm_functions->GetCharArrayElements(e, a, copy);
}
void* JNICALL critical_elements(JNIEnv* e, jarray a, jboolean* copy) {
  count_element_call(__builtin_return_address(0));
  return g_vm_functions->GetPrimitiveArrayCritical(e, a, copy);
}

class ElementHook {
 public:
  explicit ElementHook(jvmtiEnv* jvmti) : jvmti_(jvmti) {
    EXPECT_EQ(jvmti_->GetJNIFunctionTable(&vm_), JVMTI_ERROR_NONE);
    g_vm_functions = vm_;
    hooked_ = *vm_;
    hooked_.GetByteArrayElements = byte_elements;
    hooked_.GetCharArrayElements = char_elements;
    hooked_.GetPrimitiveArrayCritical = critical_elements;
    EXPECT_EQ(jvmti_->SetJNIFunctionTable(&hooked_), JVMTI_ERROR_NONE);
  }
  ~ElementHook() {
    EXPECT_EQ(jvmti_->SetJNIFunctionTable(vm_), JVMTI_ERROR_NONE);
    jvmti_->Deallocate(reinterpret_cast<unsigned char*>(vm_));
  }
  ElementHook(const ElementHook&) = delete;
  ElementHook& operator=(const ElementHook&) = delete;

 private:
  jvmtiEnv* jvmti_;
  jniNativeInterface* vm_ = nullptr;
  jniNativeInterface hooked_{};
};

class LifetimeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    json block = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    block["options"] = {{"client_execution_timeout_in_seconds", 120}};
    path_ = dir_.file("orvelant-jce.cfg");
    std::ofstream(path_) << json{{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})}}.dump();
    JNIEnv* e = env();
    connection_ = e->NewGlobalRef(call_object("com/quendozxo/orvelant/jce/jni/SessionChecks", "open",
                                              fmt::format("(Ljava/lang/String;){}", kConnection).c_str(), str(path_)));
    ASSERT_NE(connection_, nullptr);
    context_ = e->NewGlobalRef(call_object("com/quendozxo/orvelant/jce/jni/SessionChecks", "loggedIn",
                                           fmt::format("({}Ljava/lang/String;Ljava/lang/String;){}", kConnection,
                                                       kContext)
                                               .c_str(),
                                           connection_, str(kUser), str(kUserPassword)));
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    JNIEnv* e = env();
    if (context_ != nullptr) e->DeleteGlobalRef(context_);
    if (connection_ != nullptr) e->DeleteGlobalRef(connection_);
  }

  jstring str(const std::string& s) { return env()->NewStringUTF(s.c_str()); }

  jobject call_object(const char* cls, const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = e->FindClass(cls);
    EXPECT_NE(c, nullptr) << take_exception(e);
    jmethodID m = e->GetStaticMethodID(c, method, sig);
    EXPECT_NE(m, nullptr) << take_exception(e);
    if (c == nullptr || m == nullptr) return nullptr;
    va_list ap;
    va_start(ap, sig);
    jobject o = e->CallStaticObjectMethodV(c, m, ap);
    va_end(ap);
    e->DeleteLocalRef(c);
    EXPECT_EQ(take_exception(e), "") << "in " << cls << "." << method;
    return o;
  }
  // A scenario of LifetimeChecks; a Java exception fails the test with its text.
  void check(const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = e->FindClass(kChecks);
    ASSERT_NE(c, nullptr) << take_exception(e);
    jmethodID m = e->GetStaticMethodID(c, method, sig);
    ASSERT_NE(m, nullptr) << take_exception(e);
    va_list ap;
    va_start(ap, sig);
    e->CallStaticVoidMethodV(c, m, ap);
    va_end(ap);
    e->DeleteLocalRef(c);
    EXPECT_EQ(take_exception(e), "") << "in LifetimeChecks." << method;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  std::string path_;
  jobject connection_ = nullptr;
  jobject context_ = nullptr;
};

TEST_F(LifetimeSim, StreamsClosedWhileInUse) {
  check("closeStreamsInUse", fmt::format("({}I)V", kContext).c_str(), context_, jint{3});
}

TEST_F(LifetimeSim, ContextClosedDuringSearch) {
  check("closeContextDuringSearch", fmt::format("({}{}I)V", kConnection, kContext).c_str(), connection_, context_, jint{5});
}

TEST_F(LifetimeSim, ContextReturnedDuringUse) {
  check("returnContextDuringUse", fmt::format("({}I)V", kConnection).c_str(), connection_, jint{5});
}

TEST_F(LifetimeSim, ConnectionClosedDuringBorrow) {
  check("closeConnectionDuringBorrow", "(Ljava/lang/String;I)V", str(path_), jint{2});
}

TEST_F(LifetimeSim, KeyClosedDuringEncryption) {
  check("keyGoesDuringEncryption", fmt::format("({}ZI)V", kContext).c_str(), context_, jboolean{JNI_FALSE}, jint{5});
}

TEST_F(LifetimeSim, KeyDeletedDuringEncryption) {
  check("keyGoesDuringEncryption", fmt::format("({}ZI)V", kContext).c_str(), context_, jboolean{JNI_TRUE}, jint{5});
}

TEST_F(LifetimeSim, BuilderSharedByThreads) {
  check("sharedBuilders", fmt::format("({}I)V", kContext).c_str(), context_, jint{20});
}

// Cipher, MAC and signature inputs and encoded private keys reach the library as copies it makes
// itself, into storage it wipes: the library never asks the VM for an array's elements.
TEST_F(LifetimeSim, SecretInputsAreNotTakenFromTheVm) {
  jvmtiEnv* jvmti = nullptr;
  ASSERT_EQ(testing::vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2), JNI_OK);
  {
    const ElementHook hook(jvmti);
    check("secretInputs", fmt::format("({})V", kContext).c_str(), context_);
    // The hook sees a call made here, outside the library.
    JNIEnv* e = env();
    jbyteArray probe = e->NewByteArray(4);
    e->ReleaseByteArrayElements(probe, e->GetByteArrayElements(probe, nullptr), JNI_ABORT);
    e->DeleteLocalRef(probe);
  }
  EXPECT_GE(g_element_calls.load(), 1);
  EXPECT_EQ(g_library_element_calls.load(), 0);
}

// 5000 is five times the pool's bound on sessions.
TEST_F(LifetimeSim, ClosedContextsGiveTheirSessionsBack) {
  check("contextsGoBack", fmt::format("({}{}I)V", kConnection, kContext).c_str(), connection_, context_, jint{5000});
}

}  // namespace
}  // namespace orvelant::jni
