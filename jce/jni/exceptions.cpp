// Building and throwing the Java exceptions, and the conversions of the core errors.
#include "orvelant/jni/exceptions.h"

#include <fmt/format.h>

#include <exception>
#include <new>

#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {
namespace {

constexpr std::string_view kTarget = "orvelant_jce::jni_lib::exception";
// Replaces a whole message that contains a NUL character; see `jni_throw_exception_with_cause`.
constexpr std::string_view kNulMessage =
    "Implementation Error: Using default message as `message` cannot be converted to CString";

// What is needed to build one exception: its class, the class whose static fields are its causes,
// and the signature of the constructor that takes a cause and a string. The classes are null while
// the cache is not loaded.
struct ClassRefs {
  jclass exception;
  jclass cause;
  const char* signature;
};

// The switch is generated from the list of exceptions: each class entry expands to one case. An
// entry X gives the case ExceptionClass::X, which returns XClassId, XCauseId and a signature
// naming XCause.
ClassRefs class_refs(ExceptionClass c) {
  switch (c) {
#define ORV_JNI_EXCEPTION_BEGIN(cls)                                                          \
  case ExceptionClass::cls:                                                                   \
    return {cls##ClassId, cls##CauseId,                                                       \
            "(Lcom/quendozxo/orvelant/jce/jni/exception/" #cls "Cause;Ljava/lang/String;)V"};
// The list also uses these two macros, so they must be defined, but they add nothing to this
// switch.
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message)
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
  }
  // Null classes make `jni_throw_exception_with_cause` fall back to the plain exception.
  return {nullptr, nullptr, ""};
}

// Uses the same list as `class_refs`, this time with one case per cause: an entry with class X and
// cause Y gives Cause::X_Y, which returns XYFieldId.
jfieldID cause_field(Cause c) {
  switch (c) {
#define ORV_JNI_EXCEPTION_BEGIN(cls)
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message) \
  case Cause::cls##_##cause:                      \
    return cls##cause##FieldId;
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
  }
  // A null field leads to the plain exception, like a null class.
  return nullptr;
}

// Takes the pending exception off the thread; true when it is an OutOfMemoryError, which is
// then thrown again (the VM has no room for anything else).
bool keep_out_of_memory(JNIEnv* env) {
  jthrowable pending = env->ExceptionOccurred();
  if (pending == nullptr) return false;
  // FindClass and IsInstanceOf may not be called while an exception is pending, so it is cleared
  // first and only the local reference keeps it.
  env->ExceptionClear();
  jclass oom = env->FindClass("java/lang/OutOfMemoryError");
  if (oom == nullptr) {
    // The failed lookup left an error of its own. Clearing it keeps the promise that a false
    // result leaves nothing pending, so the caller can go on making JNI calls.
    env->ExceptionClear();
    env->DeleteLocalRef(pending);
    return false;
  }
  const bool is_oom = env->IsInstanceOf(pending, oom) == JNI_TRUE;
  env->DeleteLocalRef(oom);
  if (is_oom) env->Throw(pending);
  env->DeleteLocalRef(pending);
  return is_oom;
}

// The plain java/lang/Exception that stands in when the proper exception cannot be built.
void throw_plain_exception(JNIEnv* env, std::string_view message) {
  jclass cls = JAVA_LANG_EXCEPTION;
  // Set only when the class is looked up here, so that the cached class reference is not deleted
  // at the end.
  jclass local = nullptr;
  if (cls == nullptr) {  // unloaded cache
    local = env->FindClass("java/lang/Exception");
    if (local == nullptr) return;  // its NoClassDefFoundError stays pending
    cls = local;
  }
  // ThrowNew reads modified UTF-8: build the string ourselves and throw the object.
  jstring text = new_java_string(env, message);
  // Each step runs only if the one before succeeded, because a failed step leaves an exception
  // pending and further JNI calls would then not be allowed.
  jmethodID ctor = text == nullptr ? nullptr : env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
  jobject obj = ctor == nullptr ? nullptr : env->NewObject(cls, ctor, text);
  if (obj == nullptr || env->Throw(static_cast<jthrowable>(obj)) != 0) {
    ORV_ERROR(kTarget, "JNI ThrowNew({}) failed for class {:#x} failed", message,
              reinterpret_cast<uintptr_t>(cls));
  }
  if (local != nullptr) env->DeleteLocalRef(local);
}

// The OutOfMemoryError of a native whose C++ work ran out of memory (built by the VM from a fixed
// text: nothing here allocates).
void throw_out_of_memory(JNIEnv* env) noexcept {
  // An exception that is already pending is kept, and it also rules out the FindClass below.
  if (env->ExceptionCheck() == JNI_TRUE) return;
  jclass oom = env->FindClass("java/lang/OutOfMemoryError");
  if (oom == nullptr) return;  // the VM's own error stays pending
  env->ThrowNew(oom, "orvelant_jce: no native memory left for the call");
  env->DeleteLocalRef(oom);
}

}  // namespace

// Must be called from inside a catch handler: the bare `throw` raises the handled exception again
// to sort it by type, and without one it would end the process.
void throw_for_current_exception(JNIEnv* env) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(env);
  } catch (const std::exception& e) {
    // Logging and formatting can allocate and so throw themselves. Without this inner try, such an
    // exception would leave a noexcept function and terminate the process; instead it ends as an
    // OutOfMemoryError.
    try {
      ORV_ERROR(kTarget, "A native ended with a C++ exception: {}", e.what());
      // A Java exception that the native had already raised wins; the C++ one is then only logged.
      if (env->ExceptionCheck() == JNI_FALSE) {
        exc::InternalException::UNEXPECTED_ERROR(fmt::format("Implementation error: {}", e.what()))
            .throw_java_exception(env);
      }
    } catch (...) {
      throw_out_of_memory(env);
    }
  } catch (...) {
    // The same guard as above, for thrown types that do not derive from std::exception and so have
    // no text to report.
    try {
      ORV_ERROR(kTarget, "A native ended with a C++ exception of an unknown type");
      if (env->ExceptionCheck() == JNI_FALSE) {
        exc::InternalException::UNEXPECTED_ERROR(std::string("Implementation error: an unknown C++ exception"))
            .throw_java_exception(env);
      }
    } catch (...) {
      throw_out_of_memory(env);
    }
  }
}

// Like `throw_for_current_exception`, this needs a current exception, but it raises nothing in
// Java. The outer try swallows a failure of the logging itself, since nothing may escape a
// noexcept function.
void log_current_exception(const char* hook) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      ORV_ERROR(kTarget, "{} ended with a C++ exception: {}", hook, e.what());
    } catch (...) {
      ORV_ERROR(kTarget, "{} ended with a C++ exception of an unknown type", hook);
    }
  } catch (...) {
  }
}

// Two curves A and B give "[A, B]", and an empty span gives "[]".
std::string curve_list_text(std::span<const crypto::CurveId> curves) {
  std::string s = "[";
  for (size_t i = 0; i < curves.size(); ++i) {
    if (i > 0) s += ", ";
    s += crypto::to_string(curves[i]);
  }
  return s + "]";
}

// Only the shown arguments fill the template; the held ones appear in `debug` alone.
std::string ThrowJavaException::message() const {
  return core::render_template(cause_row(cause_).message, shown_, nullptr);
}

std::string ThrowJavaException::debug() const {
  // Shown arguments come first and held ones after them, so their positions in the debug text
  // follow that order.
  std::vector<core::Arg> all = shown_;
  all.insert(all.end(), held_.begin(), held_.end());
  return core::render_debug(cause_row(cause_).cause_name, all, nullptr);
}

void ThrowJavaException::throw_java_exception(JNIEnv* env) const {
  const ClassRefs refs = class_refs(exception_class());
  // The string made by `message` lives until this call returns, which is as long as the view
  // parameter needs it.
  jni_throw_exception_with_cause(env, refs.exception, refs.signature, refs.cause,
                                 cause_field(cause_), message());
}

// Reads the cause object from its static field, passes it with the text to the constructor and
// throws the result. When a step fails, a pending OutOfMemoryError is kept, and any other failure
// ends in the plain exception. No Java exception may be pending on entry, because the JNI calls
// here do not allow one.
void jni_throw_exception_with_cause(JNIEnv* env, jclass exception_class,
                                    const char* constructor_signature, jclass cause_class,
                                    jfieldID cause_field, std::string_view message) {
  // The message is replaced as a whole, not cut at the NUL. The view then points at a constant, so
  // its lifetime is no concern.
  if (message.find('\0') != std::string_view::npos) message = kNulMessage;
  if (exception_class == nullptr || cause_class == nullptr || cause_field == nullptr) {
    // The cache is not loaded (or was unloaded): no class to build.
    throw_plain_exception(env, message);
    return;
  }
  jstring text = new_java_string(env, message);
  if (text == nullptr) {
    // The order matters: `keep_out_of_memory` first takes the failed step's exception off the
    // thread, which `throw_plain_exception` needs for its own JNI calls.
    if (!keep_out_of_memory(env)) throw_plain_exception(env, message);
    return;
  }
  jobject cause = env->GetStaticObjectField(cause_class, cause_field);
  // A static field can also hold null without any error. Nothing is pending then,
  // `keep_out_of_memory` returns false and the plain exception is thrown.
  if (cause == nullptr || env->ExceptionCheck()) {
    if (!keep_out_of_memory(env)) throw_plain_exception(env, message);
    env->DeleteLocalRef(text);
    return;
  }
  jmethodID ctor = env->GetMethodID(exception_class, "<init>", constructor_signature);
  // The arguments follow the order in the signature from `class_refs`: cause first, then text.
  jobject exception = ctor == nullptr ? nullptr : env->NewObject(exception_class, ctor, cause, text);
  if (exception == nullptr) {
    // NoSuchMethodError (a class without the constructor), or the VM refused the object.
    if (!keep_out_of_memory(env)) throw_plain_exception(env, message);
  } else if (env->Throw(static_cast<jthrowable>(exception)) != 0) {
    ORV_ERROR(kTarget, "JNI ThrowNew({}) failed for class {:#x} failed", message,
              reinterpret_cast<uintptr_t>(exception_class));
    throw_plain_exception(env, message);
  }
  // DeleteLocalRef is allowed with an exception pending, and the VM keeps its own reference to the
  // thrown object.
  if (exception != nullptr) env->DeleteLocalRef(exception);
  env->DeleteLocalRef(cause);
  env->DeleteLocalRef(text);
}

ThrowJavaException to_java_exception(const core::CommonAuthenticationError& e) {
  using K = core::CommonAuthenticationError::Kind;
  switch (e.kind()) {
    case K::PinExpired:
      return exc::AuthenticationException::AUTHENTICATION_EXPIRED(e.display());
    case K::UserNotLoggedIn:
      return exc::AuthenticationException::UNAUTHENTICATED(e.display());
  }
  // A value outside the enumerators becomes an internal error, not a claim about the user's login.
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}

ThrowJavaException to_java_exception(const core::CommonDeviceError& e) {
  using K = core::CommonDeviceError::Kind;
  switch (e.kind()) {
    case K::Disconnected:
      return exc::ProviderException::DISCONNECTED(e.display());
    case K::DeviceMemory:
    // Both kinds share one cause, so only the display text tells them apart in Java.
    case K::DeviceError:
      return exc::InternalException::INTERNAL_ERROR(e.display());
  }
  return exc::InternalException::INTERNAL_ERROR(e.display());
}

ThrowJavaException to_java_exception(const core::CommonAttributeError& e) {
  using K = core::CommonAttributeError::Kind;
  switch (e.kind()) {
    case K::AttributeReadOnly:
      return exc::AttributeException::ATTRIBUTE_READ_ONLY(e.display());
    case K::InvalidAttribute:
    // A bad sub-template is reported like a bad attribute; the difference survives only in the
    // text.
    case K::InvalidSubTemplate:
      return exc::AttributeException::INVALID_ATTRIBUTE(e.display());
    case K::InvalidAttributeValue:
      return exc::AttributeException::INVALID_ATTRIBUTE_VALUE(e.display());
    case K::IncompleteTemplate:
      return exc::AttributeException::INCOMPLETE_ATTRIBUTE_MAP(e.display());
    case K::InvalidTemplate:
      return exc::AttributeException::INCONSISTENT_TEMPLATE(e.display());
  }
  return exc::AttributeException::INVALID_ATTRIBUTE(e.display());
}

// Unlike the attribute conversion, this one passes no display text, so the cause alone carries the
// information.
ThrowJavaException to_java_exception(const core::CommonKeyUsageError& e) {
  using K = core::CommonKeyUsageError::Kind;
  switch (e.kind()) {
    case K::KeyAvailabilityCheckFailed:
      return exc::KeyUsageException::KEY_AVAILABILITY_CHECK_FAILED();
    case K::KeyFunctionNotPermitted:
      return exc::KeyUsageException::KEY_FUNCTION_NOT_PERMITTED();
    case K::KeyHandleInvalid:
      return exc::KeyUsageException::KEY_NOT_FOUND();
    case K::KeySizeRange:
      return exc::KeyUsageException::KEY_SIZE_RANGE();
    case K::KeyTypeInconsistent:
      return exc::KeyUsageException::KEY_TYPE_INCONSISTENT();
    case K::UnsupportedKeyType:
      return exc::KeyUsageException::UNSUPPORTED_KEY_TYPE();
  }
  // Shares the result of an invalid key handle.
  return exc::KeyUsageException::KEY_NOT_FOUND();
}

// The kind is not looked at: each error of this family gets the same cause, and its text carries
// the details.
ThrowJavaException to_java_exception(const core::CommonKeyCreationError& e) {
  return exc::KeyCreationException::KEY_AVAILABILITY_NOT_MET(e.display());
}
// This family and the three below have no Java cause of their own and surface as unexpected
// internal errors with their text.
ThrowJavaException to_java_exception(const core::CommonProviderError& e) {
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}
ThrowJavaException to_java_exception(const core::CommonSessionError& e) {
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}
ThrowJavaException to_java_exception(const core::CommonMechanismUsageError& e) {
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}
ThrowJavaException to_java_exception(const crypto::TrimBigNumberLeadingZerosError& e) {
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}

}  // namespace orvelant::jni
