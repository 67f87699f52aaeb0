// The class cache of orvelant_jce: process-wide globals, one per Java class (a weak global
// reference, so that the cache keeps no class loader alive), field id, method id or enumeration
// constant, filled by the load hook and cleared (the classes; ids are never freed) by the unload
// hook. Natives read them without a lock: the VM runs neither hook while a native of the library
// runs.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvelant::jni {

#define ORV_JNI_ENUM_CONSTANT(NAME, CONSTANT) extern jfieldID FOREIGN_ENUM_##NAME##_##CONSTANT;
#define ORV_JNI_OPERATION_TYPE_CONSTANTS
#define ORV_JNI_HANDLE_CLASS(Name, NAME) \
  extern jclass FOREIGN_CLASS_##NAME;    \
  extern jfieldID FOREIGN_CLASS_##NAME##_MNATIVEOBJ_FIELD;
#define ORV_JNI_ENUM(Name, NAME, constants) \
  extern jclass FOREIGN_ENUM_##NAME;        \
  constants
#define ORV_JNI_PLATFORM_CLASS(path, GLOBAL) extern jclass GLOBAL;
#define ORV_JNI_PLATFORM_METHOD(CLASS, name, sig, GLOBAL) extern jmethodID GLOBAL;
#define ORV_JNI_PLATFORM_FIELD(CLASS, name, sig, GLOBAL) extern jfieldID GLOBAL;
#include "orvelant/jni/class_cache.def"
#undef ORV_JNI_PLATFORM_FIELD
#undef ORV_JNI_PLATFORM_METHOD
#undef ORV_JNI_PLATFORM_CLASS
#undef ORV_JNI_ENUM
#undef ORV_JNI_HANDLE_CLASS
#undef ORV_JNI_OPERATION_TYPE_CONSTANTS

#define ORV_OPERATION_TYPE(name, java, ordinal, dflt) ORV_JNI_ENUM_CONSTANT(OPERATIONTYPE, java)
#include "orvelant/core/operation_types.def"
#undef ORV_OPERATION_TYPE
#undef ORV_JNI_ENUM_CONSTANT

#define ORV_JNI_EXCEPTION_BEGIN(cls) \
  extern jclass cls##ClassId;        \
  extern jclass cls##CauseId;
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message) extern jfieldID cls##cause##FieldId;
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN

inline constexpr size_t kCachedClassCount = 113;
inline constexpr size_t kCachedMemberCount = 208;

// One entry of the cache, in load order (for the hooks and for tests).
struct CacheEntry {
  enum class Kind : unsigned char { Class, Field, StaticField, Method };
  Kind kind;
  std::string class_path;  // JNI form
  std::string member;      // field, constant or method name; empty for a class
  std::string signature;   // empty for a class
  void* global;            // a jclass*, jfieldID* or jmethodID*
};
const std::vector<CacheEntry>& cache_entries();

// The work of JNI_OnLoad: fills every global and returns JNI_VERSION_1_6, or, at the first item
// that does not resolve, releases what it took, leaves java/lang/UnsatisfiedLinkError with the
// item's text pending and returns JNI_ERR.
jint load_class_cache(JavaVM* vm);
// The work of JNI_OnUnload: deletes the class globals and sets them to null.
void unload_class_cache(JavaVM* vm);

}  // namespace orvelant::jni
