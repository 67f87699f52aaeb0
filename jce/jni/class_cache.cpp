// The class cache and the work of the load and unload hooks. The classes are held by weak global
// references, so that the cache never keeps a class loader alive.
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/java_calls.h"
#include "orvelant/jni/natives.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "orvelant/tls/q8z.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {

// The globals.
#define ORV_JNI_ENUM_CONSTANT(NAME, CONSTANT) jfieldID FOREIGN_ENUM_##NAME##_##CONSTANT = nullptr;
#define ORV_JNI_OPERATION_TYPE_CONSTANTS
// Finds the Java classes, fields and methods the native code needs when the library loads, and
// keeps them in globals. The .def lists are expanded more than once under changing macro
// definitions: first to define the globals, then in build_entries to list each global's address
// with what belongs in it. load_class_cache walks that list in order and fills the globals,
// looking members up on the class that came last. release_classes drops the class references
// again, on unload or when a load fails partway.
#define ORV_JNI_HANDLE_CLASS(Name, NAME)     \
  jclass FOREIGN_CLASS_##NAME = nullptr; \
  jfieldID FOREIGN_CLASS_##NAME##_MNATIVEOBJ_FIELD = nullptr;
#define ORV_JNI_ENUM(Name, NAME, constants) \
  jclass FOREIGN_ENUM_##NAME = nullptr;     \
  constants
#define ORV_JNI_PLATFORM_CLASS(path, GLOBAL) jclass GLOBAL = nullptr;
#define ORV_JNI_PLATFORM_METHOD(CLASS, name, sig, GLOBAL) jmethodID GLOBAL = nullptr;
#define ORV_JNI_PLATFORM_FIELD(CLASS, name, sig, GLOBAL) jfieldID GLOBAL = nullptr;
#include "orvelant/jni/class_cache.def"
#undef ORV_JNI_PLATFORM_FIELD
#undef ORV_JNI_PLATFORM_METHOD
#undef ORV_JNI_PLATFORM_CLASS
#undef ORV_JNI_ENUM
#undef ORV_JNI_HANDLE_CLASS
#undef ORV_JNI_OPERATION_TYPE_CONSTANTS
// ORV_JNI_OPERATION_TYPE_CONSTANTS expands to nothing in the pass above because these globals are
// defined here, from the operation type list itself. build_entries reads the same list, so both
// sides agree on the names.
#define ORV_OPERATION_TYPE(name, java, ordinal, dflt) ORV_JNI_ENUM_CONSTANT(OPERATIONTYPE, java)
#include "orvelant/core/operation_types.def"
#undef ORV_OPERATION_TYPE
#undef ORV_JNI_ENUM_CONSTANT

#define ORV_JNI_EXCEPTION_BEGIN(cls) \
  jclass cls##ClassId = nullptr;     \
  jclass cls##CauseId = nullptr;
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message) jfieldID cls##cause##FieldId = nullptr;
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN

namespace {

constexpr std::string_view kTarget = "orvelant_jce::jni_auto_gen";
constexpr std::string_view kPackage = "com/quendozxo/orvelant/jce/jni/";
constexpr std::string_view kExceptionPackage = "com/quendozxo/orvelant/jce/jni/exception/";

using Kind = CacheEntry::Kind;

// The order of the entries is part of the result: each class must be followed by its own members
// before the next class is added, since the loader remembers one current class.
std::vector<CacheEntry> build_entries() {
  std::vector<CacheEntry> e;
  auto add_class = [&e](std::string path, jclass* global) {
    e.push_back({Kind::Class, std::move(path), {}, {}, global});
  };
  auto add_constant = [&e](std::string_view name, jfieldID* global) {
    const std::string path = e.back().class_path;  // the enumeration just added
    // The path comes from the last entry, so an add_class call must come first. A Java enum
    // constant is a static field of the enum's own type, hence a signature made of the same path
    // between "L" and ";".
    e.push_back({Kind::StaticField, path, std::string(name), "L" + path + ";", global});
  };

  // Table A: the handle classes with their mNativeObj.
#define ORV_JNI_HANDLE_CLASS(Name, NAME)                                                 \
  add_class(std::string(kPackage) + #Name, &FOREIGN_CLASS_##NAME);                       \
  e.push_back({Kind::Field, std::string(kPackage) + #Name, "mNativeObj", "J",            \
               &FOREIGN_CLASS_##NAME##_MNATIVEOBJ_FIELD});
#include "orvelant/jni/class_cache.def"
#undef ORV_JNI_HANDLE_CLASS

  // Table B: the enumerations and their constants (OperationType's in the order of their Java
  // integers).
  struct OperationConstant {
    std::string_view java;
    uint32_t ordinal;
    jfieldID* global;
  };
  std::vector<OperationConstant> operation_types = {
#define ORV_OPERATION_TYPE(name, java, ordinal, dflt) {#java, ordinal, &FOREIGN_ENUM_OPERATIONTYPE_##java},
#include "orvelant/core/operation_types.def"
#undef ORV_OPERATION_TYPE
  };
  // Sorting here makes the table follow the Java integers whatever order the list is written in.
  std::sort(operation_types.begin(), operation_types.end(),
            [](const OperationConstant& a, const OperationConstant& b) { return a.ordinal < b.ordinal; });
  auto add_operation_types = [&] {
    for (const OperationConstant& c : operation_types) add_constant(c.java, c.global);
  };
#define ORV_JNI_ENUM_CONSTANT(NAME, CONSTANT) add_constant(#CONSTANT, &FOREIGN_ENUM_##NAME##_##CONSTANT);
// Here the placeholder runs the sorted loop, so the constants land right behind the class that
// ORV_JNI_ENUM has just added.
#define ORV_JNI_OPERATION_TYPE_CONSTANTS add_operation_types();
#define ORV_JNI_ENUM(Name, NAME, constants)                        \
  add_class(std::string(kPackage) + #Name, &FOREIGN_ENUM_##NAME); \
  constants
#include "orvelant/jni/class_cache.def"
#undef ORV_JNI_ENUM
#undef ORV_JNI_OPERATION_TYPE_CONSTANTS
#undef ORV_JNI_ENUM_CONSTANT

  // Table C: the platform classes.
#define ORV_JNI_PLATFORM_CLASS(path, GLOBAL) add_class(path, &GLOBAL);
// CLASS is not used in the expansion. The member goes to whichever class was added last, so in the
// list it must stand below its own class.
#define ORV_JNI_PLATFORM_METHOD(CLASS, name, sig, GLOBAL) \
  e.push_back({Kind::Method, e.back().class_path, name, sig, &GLOBAL});
#define ORV_JNI_PLATFORM_FIELD(CLASS, name, sig, GLOBAL) \
  e.push_back({Kind::Field, e.back().class_path, name, sig, &GLOBAL});
#include "orvelant/jni/class_cache.def"
#undef ORV_JNI_PLATFORM_FIELD
#undef ORV_JNI_PLATFORM_METHOD
#undef ORV_JNI_PLATFORM_CLASS

  // Table D: each exception class, then its cause enumeration with the constants.
#define ORV_JNI_EXCEPTION_BEGIN(cls)                                    \
  add_class(std::string(kExceptionPackage) + #cls, &cls##ClassId);      \
  add_class(std::string(kExceptionPackage) + #cls "Cause", &cls##CauseId);
#define ORV_JNI_EXCEPTION_END(cls)
// The cause class is added after the exception class, which makes it the current one. With the two
// swapped, these constants would be looked up on the exception class and the load would fail.
#define ORV_JNI_CAUSE(cls, cause, shape, message) add_constant(#cause, &cls##cause##FieldId);
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
  return e;
}

std::string failure_text(const CacheEntry& entry) {
  switch (entry.kind) {
    case Kind::Class:
      return "FindClass failed for " + entry.class_path;
    case Kind::Field:
    case Kind::StaticField:
      return fmt::format("GetStaticFieldID for class {} method {} sig {} failed", entry.class_path,
                         entry.member, entry.signature);
    case Kind::Method:
      return fmt::format("GetMethodID for class {} method {} sig {} failed", entry.class_path,
                         entry.member, entry.signature);
  }
  return {};
}

void release_classes(JNIEnv* env) {
  for (const CacheEntry& entry : cache_entries()) {
    if (entry.kind != Kind::Class) continue;
    auto* global = static_cast<jclass*>(entry.global);
    if (*global != nullptr) env->DeleteWeakGlobalRef(*global);
    *global = nullptr;
  }
}

// Ends a failed load: the LinkageError of the failed lookup gives way to an UnsatisfiedLinkError
// with the item's text, which System.load then throws. The VM's own error (the end of the stack, no
// memory) is not ours to replace: it stays, and System.load throws it.
jint refuse_load(JNIEnv* env, const std::string& text) {
  ORV_ERROR(kTarget, "{}", text);
  if (env == nullptr) return JNI_ERR;
  const bool vm_error = call::pending(env) && !call::clear_own(env, call::is_linkage_error);
  release_classes(env);
  if (!vm_error) {
    if (auto error = call::find_class(env, "java/lang/UnsatisfiedLinkError")) {
      call::throw_new(env, *error, text.c_str());  // the texts are ASCII
      env->DeleteLocalRef(*error);
    }
  }
  return JNI_ERR;
}

// In a JVM the process's exit is the JVM's: System.exit (or a SIGTERM) runs the atexit handlers
// while Java threads inside natives and the runtime's workers go on in OpenSSL and q8z. So
// neither may register a clean-up that would free their state under those threads: OpenSSL's
// first initialisation is this one, with OPENSSL_INIT_NO_ATEXIT (nothing of the library touches
// OpenSSL before the VM calls the load hook, and no native runs before it), and q8z, started by
// the first Connection.init, is started without its exit clean-up. The process's end gives the
// memory back. Not a constructor: a program that links the library may still install its own
// allocator in OpenSSL before main.
void keep_shared_state_at_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  orvelant::tls::keep_state_at_exit();
}

}  // namespace

const std::vector<CacheEntry>& cache_entries() {
  // Never destroyed: a load hook may run while the process exits.
  static const auto* entries = new std::vector<CacheEntry>(build_entries());
  return *entries;
}

jint load_class_cache(JavaVM* vm) {
  ORV_DEBUG(kTarget, "JNI_OnLoad begin");
  if (vm == nullptr) return refuse_load(nullptr, "JNI_OnLoad called without a VM");
  JNIEnv* env = nullptr;
  const jint rc = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (rc != JNI_OK) {
    ORV_ERROR(kTarget, "JNI GetEnv in JNI_OnLoad failed, return code {}", rc);
    return JNI_ERR;
  }
  if (env == nullptr) return refuse_load(nullptr, "JNI GetEnv in JNI_OnLoad gave no environment");
  jclass current = nullptr;
  for (const CacheEntry& entry : cache_entries()) {
    switch (entry.kind) {
      case Kind::Class: {
        jclass local = call::find_class(env, entry.class_path.c_str()).value_or(nullptr);
        // A weak reference: a global one is a root of the collector, which would keep the class
        // loader that defined the class (and so the library it loaded) for ever. While a native
        // runs, its class's loader is alive and holds every class it defined, so the reference
        // stays valid; once that loader is collected, the VM runs the unload hook before another
        // loader can load the library and fill the cache again.
        jclass global = local == nullptr ? nullptr : static_cast<jclass>(env->NewWeakGlobalRef(local));
        if (local != nullptr) env->DeleteLocalRef(local);
        if (global == nullptr) return refuse_load(env, failure_text(entry));
        *static_cast<jclass*>(entry.global) = global;
        current = global;
        break;
      }
      case Kind::Field:
      case Kind::StaticField: {
        jfieldID id = entry.kind == Kind::Field
                          ? call::field_id(env, current, entry.member.c_str(), entry.signature.c_str()).value_or(nullptr)
                          : call::static_field_id(env, current, entry.member.c_str(), entry.signature.c_str())
                                .value_or(nullptr);
        if (id == nullptr) return refuse_load(env, failure_text(entry));
        *static_cast<jfieldID*>(entry.global) = id;
        break;
      }
      case Kind::Method: {
        jmethodID id = call::method_id(env, current, entry.member.c_str(), entry.signature.c_str()).value_or(nullptr);
        if (id == nullptr) return refuse_load(env, failure_text(entry));
        *static_cast<jmethodID*>(entry.global) = id;
        break;
      }
    }
  }
  return JNI_VERSION_1_6;
}

void unload_class_cache(JavaVM* vm) {
  ORV_DEBUG(kTarget, "JNI_OnUnLoad begin");
  if (vm == nullptr) return;
  JNIEnv* env = nullptr;
  // Global references cannot be deleted without an environment, so they are left as they are.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr) {
    return;
  }
  release_classes(env);
}

}  // namespace orvelant::jni

// The exported hooks.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  return orvelant::jni::guarded_hook("JNI_OnLoad", jint{JNI_ERR}, [&] {
    orvelant::jni::keep_shared_state_at_exit();
    return orvelant::jni::load_class_cache(vm);
  });
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* /*reserved*/) {
  // The unload hook has no result, so the 0 passed in and the 0 returned by the lambda are
  // discarded.
  orvelant::jni::guarded_hook("JNI_OnUnload", 0, [&] {
    orvelant::jni::unload_class_cache(vm);
    return 0;
  });
}
