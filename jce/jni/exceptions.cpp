// Building and throwing the Java exceptions, and the conversions of the core errors.
#include "orvelant/jni/exceptions.h"

#include <fmt/format.h>

#include <exception>
#include <new>

#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/java_calls.h"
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

// After a failed step of building an exception: true, with nothing pending, when what the VM
// raised is a LinkageError (the Java side lacks the class, constant or constructor, and a plain
// exception may stand in); anything else (StackOverflowError, OutOfMemoryError, what the
// constructor threw) stays pending and is what the caller gets.
bool missing_on_java_side(JNIEnv* env) {
  if (!call::pending(env)) return true;  // a VM that gave no answer and raised nothing
  return call::clear_own(env, call::is_linkage_error);
}

// The plain java/lang/Exception that stands in when the Java side cannot build the proper one.
void throw_plain_exception(JNIEnv* env, std::string_view message) {
  if (call::pending(env)) return;
  jclass cls = JAVA_LANG_EXCEPTION;
  jclass local = nullptr;
  if (cls == nullptr) {  // unloaded cache
    auto found = call::find_class(env, "java/lang/Exception");
    if (!found) return;  // its error stays pending
    local = cls = *found;
  }
  // ThrowNew reads modified UTF-8: build the string ourselves and throw the object.
  jstring text = new_java_string(env, message);
  std::optional<jmethodID> ctor;
  if (text != nullptr) ctor = call::method_id(env, cls, "<init>", "(Ljava/lang/String;)V");
  std::optional<jobject> obj;
  if (ctor) obj = call::new_object(env, cls, *ctor, text);
  if (obj) {
    if (!call::throw_exception(env, static_cast<jthrowable>(*obj))) {
      ORV_ERROR(kTarget, "JNI ThrowNew({}) failed for class {:#x} failed", message,
                reinterpret_cast<uintptr_t>(cls));
    }
    env->DeleteLocalRef(*obj);
  }
  // Otherwise the VM's error (out of memory, the end of the stack) is pending and is what the
  // caller gets.
  if (text != nullptr) env->DeleteLocalRef(text);
  if (local != nullptr) env->DeleteLocalRef(local);
}

// The OutOfMemoryError of a native whose C++ work ran out of memory (built by the VM from a fixed
// text: nothing here allocates).
void throw_out_of_memory(JNIEnv* env) noexcept {
  if (call::pending(env)) return;
  auto oom = call::find_class(env, "java/lang/OutOfMemoryError");
  if (!oom) return;  // the VM's own error stays pending
  call::throw_new(env, *oom, "orvelant_jce: no native memory left for the call");
  env->DeleteLocalRef(*oom);
}

}  // namespace

void throw_for_current_exception(JNIEnv* env) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(env);
  } catch (const std::exception& e) {
    try {
      ORV_ERROR(kTarget, "A native ended with a C++ exception: {}", e.what());
      if (!call::pending(env)) {
        exc::InternalException::UNEXPECTED_ERROR(fmt::format("Implementation error: {}", e.what()))
            .throw_java_exception(env);
      }
    } catch (...) {
      throw_out_of_memory(env);
    }
  } catch (...) {
    try {
      ORV_ERROR(kTarget, "A native ended with a C++ exception of an unknown type");
      if (!call::pending(env)) {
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

std::string ThrowJavaException::message() const {
  if (java_pending_) return "the exception of a call into Java";
  return core::render_template(cause_row(cause_).message, shown_, nullptr);
}

std::string ThrowJavaException::debug() const {
  if (java_pending_) return "JAVA_EXCEPTION_PENDING";
  std::vector<core::Arg> all = shown_;
  all.insert(all.end(), held_.begin(), held_.end());
  return core::render_debug(cause_row(cause_).cause_name, all, nullptr);
}

void ThrowJavaException::throw_java_exception(JNIEnv* env) const {
  if (java_pending_) {
    // The VM's exception is already pending; should it have gone, the native still must not
    // return without one.
    if (!call::pending(env)) {
      exc::InternalException::UNEXPECTED_ERROR("a call into Java failed without an exception")
          .throw_java_exception(env);
    }
    return;
  }
  const ClassRefs refs = class_refs(exception_class());
  jni_throw_exception_with_cause(env, refs.exception, refs.signature, refs.cause,
                                 cause_field(cause_), message());
}

void jni_throw_exception_with_cause(JNIEnv* env, jclass exception_class,
                                    const char* constructor_signature, jclass cause_class,
                                    jfieldID cause_field, std::string_view message) {
  // A call into Java that failed before this throw left its exception: that one reaches the
  // caller, not one that would stand for it.
  if (call::pending(env)) return;
  if (message.find('\0') != std::string_view::npos) message = kNulMessage;
  if (exception_class == nullptr || cause_class == nullptr || cause_field == nullptr) {
    // The cache is not loaded (or was unloaded): no class to build.
    throw_plain_exception(env, message);
    return;
  }
  // A step that fails leaves the VM's exception pending; only a Java side that lacks the
  // exception's members gives way to the plain exception.
  auto fall_back = [&] {
    if (missing_on_java_side(env)) throw_plain_exception(env, message);
  };
  jstring text = new_java_string(env, message);
  if (text == nullptr) return;  // the VM's error (no room for the message) is pending
  auto cause = call::static_object_field(env, cause_class, cause_field);
  if (!cause || *cause == nullptr) {
    if (cause && *cause == nullptr) {
      // A cause constant that is null: the Java side's class is not what the library needs.
      throw_plain_exception(env, message);
    } else {
      fall_back();
    }
    env->DeleteLocalRef(text);
    return;
  }
  std::optional<jobject> exception;
  auto ctor = call::method_id(env, exception_class, "<init>", constructor_signature);
  if (ctor) exception = call::new_object(env, exception_class, *ctor, *cause, text);
  if (!exception) {
    fall_back();
  } else {
    if (!call::throw_exception(env, static_cast<jthrowable>(*exception))) {
      ORV_ERROR(kTarget, "JNI ThrowNew({}) failed for class {:#x} failed", message,
                reinterpret_cast<uintptr_t>(exception_class));
      throw_plain_exception(env, message);
    }
    env->DeleteLocalRef(*exception);
  }
  env->DeleteLocalRef(*cause);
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
