// The lifetimes of the library's native objects under several Java threads, through a real JVM
// (-Xcheck:jni, one per process, each case a process of its own) against a three-node simulated
// cluster: streams, contexts, connections, keys and builders closed or deleted while other threads
// use them, contexts closed with try-with-resources giving their sessions back, and the secret
// inputs of the natives kept out of the VM's element copies (counted through a JNI function table
// of our own, installed with JVMTI). The Java halves are the scenarios of LifetimeChecks; a crash
// of the VM or a sanitizer report fails the case. And the objects at their limits
// (NativeObjectChecks): a full table (its capacity lowered) for each family of creating natives, a
// task that throws under a native, objects a program drops without closing them, and the records
// of a burst of threads that ended.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jvmti.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <malloc.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ORV_TEST_ASAN 1
#endif
#endif

#include "jvm_environment.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/sdk/event_loop.h"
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
  // A global reference in place of a local one.
  jobject e_global(jobject local) {
    if (local == nullptr) return nullptr;
    jobject g = env()->NewGlobalRef(local);
    env()->DeleteLocalRef(local);
    return g;
  }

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

  // A static method of NativeObjectChecks; a Java exception fails the test with its text.
  jvalue native_objects(const char* method, const char* sig, int result, ...) {
    JNIEnv* e = env();
    jvalue r{};
    jclass c = e->FindClass("com/quendozxo/orvelant/jce/jni/NativeObjectChecks");
    EXPECT_NE(c, nullptr) << take_exception(e);
    jmethodID m = c == nullptr ? nullptr : e->GetStaticMethodID(c, method, sig);
    EXPECT_NE(m, nullptr) << take_exception(e);
    if (m == nullptr) return r;
    va_list ap;
    va_start(ap, result);
    switch (result) {
      case 'L':
        r.l = e->CallStaticObjectMethodV(c, m, ap);
        break;
      case 'Z':
        r.z = e->CallStaticBooleanMethodV(c, m, ap);
        break;
      case 'I':
        r.i = e->CallStaticIntMethodV(c, m, ap);
        break;
      default:
        e->CallStaticVoidMethodV(c, m, ap);
        break;
    }
    va_end(ap);
    e->DeleteLocalRef(c);
    EXPECT_EQ(take_exception(e), "") << "in NativeObjectChecks." << method;
    return r;
  }

  // The session pool of the test's connection.
  std::shared_ptr<sdk::SessionPool> pool() {
    JNIEnv* e = env();
    jclass cls = e->GetObjectClass(connection_);
    const jlong handle = e->GetLongField(connection_, e->GetFieldID(cls, "mNativeObj", "J"));
    e->DeleteLocalRef(cls);
    auto c = from_handle<JavaConnection>(handle);
    return c ? (*c)->session_pool() : nullptr;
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

constexpr const char* kPrepared = "Lcom/quendozxo/orvelant/jce/jni/NativeObjectChecks$Prepared;";

// A full table (its capacity lowered to the objects it holds) is a ProviderException PROVIDER_BUSY
// for the creating native of every family, and the VM stays up; what the refused object would have
// held goes (a refused context's session goes back to the pool: the pool opens no new session for
// the next one); after one close (or as many as the result needs) the next creation succeeds.
TEST_F(LifetimeSim, AFullTableIsAJavaExceptionForEveryCreatingNative) {
  jobject prepared = e_global(native_objects("prepare", fmt::format("({}{}){}", kConnection, kContext, kPrepared).c_str(),
                                             'L', connection_, context_).l);
  ASSERT_NE(prepared, nullptr);
  const auto sessions = pool();
  ASSERT_NE(sessions, nullptr);
  const size_t opened = sessions->get_pool_size();
  const uint32_t live = handles::live_objects();
  const uint32_t capacity = handles::capacity();
  handles::set_capacity(live);
  native_objects("fullTable", fmt::format("({}{}{})V", kConnection, kContext, kPrepared).c_str(), 'V', connection_,
                 context_, prepared);
  handles::set_capacity(capacity);
  EXPECT_EQ(sessions->get_pool_size(), opened);
  native_objects("release", fmt::format("({})V", kPrepared).c_str(), 'V', prepared);
  env()->DeleteGlobalRef(prepared);
  EXPECT_LE(handles::live_objects(), live);
}

// A task that throws under a native (the block_on seam) is a Java exception with its text, for a
// context's, a connection's, the pool's and a stream's blocking calls; each call works again next.
TEST_F(LifetimeSim, ATaskThatThrowsIsAJavaException) {
  jobject key = e_global(native_objects("aesKey", fmt::format("({})Lcom/quendozxo/orvelant/jce/jni/CoreKey;", kContext).c_str(),
                                        'L', context_).l);
  ASSERT_NE(key, nullptr);
  const std::string sig = fmt::format("({}{}Lcom/quendozxo/orvelant/jce/jni/CoreKey;IZ)V", kConnection, kContext);
  for (jint which = 0; which < 4; ++which) {
    sdk::detail::fail_next_block_on_tasks(1);
    native_objects("failingTask", sig.c_str(), 'V', connection_, context_, key, which, jboolean{JNI_TRUE});
    sdk::detail::fail_next_block_on_tasks(0);
    native_objects("failingTask", sig.c_str(), 'V', connection_, context_, key, which, jboolean{JNI_FALSE});
  }
  env()->DeleteGlobalRef(key);
}

// The heap this process has in use (the sanitizer's count in the instrumented tree).
size_t heap_in_use() {
#ifdef ORV_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

constexpr int kCollections = 40;  // System.gc() calls at most, each followed by at most
constexpr int kPolls = 20;        // this many looks, this far apart, while the cleaner works
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Collections until `done()` (the cleaner's thread deletes what each one found meanwhile).
template <typename Done>
bool collect_until(Done done, std::function<void()> gc) {
  for (int c = 0; c < kCollections; ++c) {
    gc();
    for (int poll = 0; poll < kPolls; ++poll) {
      if (done()) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  return done();
}

// Objects a program drops: two million (half a million in the instrumented tree, where each costs
// ten times as much), two thirds of them without closing them (the rest closed while collections
// run). Once collected, the table holds what it held before and the native heap is back, but for
// the slots the table made meanwhile (it keeps them) and what the VM itself may have taken (less
// than 16 MiB); under ASan, no object went twice.
#ifdef ORV_TEST_ASAN
constexpr jint kDropped = 500'000;
#else
constexpr jint kDropped = 2'000'000;
#endif

TEST_F(LifetimeSim, DroppedObjectsAreFreedWhenCollected) {
  const uint32_t live = handles::live_objects();
  const uint32_t slots = handles::slots_made();
  const size_t heap = heap_in_use();
  native_objects("dropObjects", fmt::format("({}II)V", kConnection).c_str(), 'V', connection_, kDropped, jint{2});
  EXPECT_TRUE(collect_until([&] { return handles::live_objects() <= live; },
                            [&] { native_objects("gc", "()V", 'V'); }))
      << handles::live_objects() << " objects, " << live << " before";
  const size_t table = (handles::slots_made() - slots) * sizeof(handles::Slot);
  EXPECT_LT(heap_in_use(), heap + table + (size_t{16} << 20))
      << heap_in_use() << " bytes in use, " << heap << " before, " << table << " of them new slots";
}

// Contexts a program drops without closing them give their sessions back to the pool once they
// are collected: as many borrowed again afterwards take those sessions, and the pool opens none.
TEST_F(LifetimeSim, DroppedContextsGiveTheirSessionsBack) {
  const auto sessions = pool();
  ASSERT_NE(sessions, nullptr);
  const uint32_t live = handles::live_objects();
  constexpr jint kContexts = 20;
  native_objects("dropContexts", fmt::format("({}I)V", kConnection).c_str(), 'V', connection_, kContexts);
  const size_t opened = sessions->get_pool_size();
  EXPECT_TRUE(collect_until([&] { return handles::live_objects() <= live; },
                            [&] { native_objects("gc", "()V", 'V'); }))
      << handles::live_objects() << " objects, " << live << " before";
  native_objects("borrowContexts", fmt::format("({}I)V", kConnection).c_str(), 'V', connection_, kContexts);
  EXPECT_EQ(sessions->get_pool_size(), opened);
}

// A program that drops a connection and a context while a stream of that context and another
// context are in use: they keep working through collections, and the connection is collected
// once they are dropped too.
TEST_F(LifetimeSim, DroppedMakersStayWhileWhatTheyMadeIsInUse) {
  native_objects("droppedMakers", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V", 'V', str(path_),
                 str(kUser), str(kUserPassword), jint{10});
}

// After 4,000 threads that were alive at once, each of which made a native call, have ended, the
// records that a close looks at are those of before: the live threads' (the library's cleaner
// thread, if it took a record among them, moves down at its next call).
TEST_F(LifetimeSim, ClosesLookAtTheSameRecordsAfterABurstOfThreads) {
  const uint32_t in_use = handles::records_in_use();
  const uint32_t end = handles::records_end();
  EXPECT_EQ(native_objects("burst", "(I)I", 'I', jint{4000}).i, 4000);
  EXPECT_TRUE(collect_until([&] { return handles::records_in_use() <= in_use + 1 && handles::records_end() <= end + 1; },
                            [&] {
                              native_objects("dropOne", "()V", 'V');
                              native_objects("gc", "()V", 'V');
                            }))
      << handles::records_in_use() << " records in use and an end of " << handles::records_end() << ", " << in_use
      << " and " << end << " before";
}

}  // namespace
}  // namespace orvelant::jni
