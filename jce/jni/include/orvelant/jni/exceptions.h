// The Java exceptions of orvelant_jce.
//
// Every failure that a native reports reaches Java as an exception of one of the classes of
// com/quendozxo/orvelant/jce/jni/exception, built as `new <X>(cause, message)`. On the native side
// such a failure is one value of ThrowJavaException: the exception class and cause constant (one
// `Cause` of the list in java_exceptions.def), the values the message shows and those it only
// holds. The factories are named as the Java side names them:
// `exc::InternalException::UNEXPECTED_ERROR("reason")`.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/crypto/host.h"
#include "orvelant/crypto/ec_curve.h"

namespace orvelant::jni {

// The exception classes, in the order of the list.
enum class ExceptionClass : uint8_t {
#define ORV_JNI_EXCEPTION_BEGIN(cls) cls,
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message)
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
};
inline constexpr size_t kExceptionClassCount = 29;

// Every cause constant of every class, named <Class>_<CAUSE>, in the order of the list.
enum class Cause : uint8_t {
#define ORV_JNI_EXCEPTION_BEGIN(cls)
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message) cls##_##cause,
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
};
inline constexpr size_t kCauseCount = 65;

struct CauseRow {
  ExceptionClass exception;
  std::string_view class_name;  // e.g. "KeyUsageException"
  std::string_view cause_name;  // e.g. "KEY_NOT_FOUND"
  std::string_view message;     // "{}" takes the shown values in order
  bool holds_text;              // one text, held but not shown (its message is fixed)
};
inline constexpr CauseRow kCauseRows[] = {
#define ORV_JNI_EXCEPTION_BEGIN(cls)
#define ORV_JNI_EXCEPTION_END(cls)
#define ORV_JNI_CAUSE(cls, cause, shape, message) \
  {ExceptionClass::cls, #cls, #cause, message, std::string_view(#shape) == "Hidden"},
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
};
static_assert(std::size(kCauseRows) == kCauseCount);
constexpr const CauseRow& cause_row(Cause c) { return kCauseRows[static_cast<size_t>(c)]; }

// The owned error value of a native: one Java exception to throw.
class ThrowJavaException {
 public:
  ThrowJavaException(Cause cause, std::vector<core::Arg> shown, std::vector<core::Arg> held)
      : cause_(cause), shown_(std::move(shown)), held_(std::move(held)) {}

  // The failure of a call into Java (java_calls.h): the exception the VM left pending is the one
  // the caller gets, so throwing this value leaves it as it is.
  static ThrowJavaException java_exception_pending() {
    ThrowJavaException e(Cause::InternalException_UNEXPECTED_ERROR, {}, {});
    e.java_pending_ = true;
    return e;
  }
  bool is_java_exception_pending() const { return java_pending_; }

  Cause cause() const { return cause_; }
  ExceptionClass exception_class() const { return cause_row(cause_).exception; }
  // The Java message: the cause's text with the shown values filled in.
  std::string message() const;
  // The cause name, then every value (shown and held) in parentheses: DATA_POINTER_NULL,
  // INTERNAL_ERROR("...").
  std::string debug() const;
  // Leaves the Java exception pending on `env`; never fails (see jni_throw_exception_with_cause).
  // An exception already pending stays in its place.
  void throw_java_exception(JNIEnv* env) const;

 private:
  Cause cause_;
  std::vector<core::Arg> shown_;
  std::vector<core::Arg> held_;
  bool java_pending_ = false;
};

// A list of curves as messages show it: [Prime256v1, Secp384r1].
std::string curve_list_text(std::span<const crypto::CurveId> curves);

namespace exc {
#define ORV_JNI_PARAMS_None
#define ORV_JNI_VALUES_None {}, {}
#define ORV_JNI_PARAMS_Reason std::string reason
#define ORV_JNI_VALUES_Reason {core::Arg(std::move(reason))}, {}
#define ORV_JNI_PARAMS_Hidden std::string reason
#define ORV_JNI_VALUES_Hidden {}, {core::Arg(std::move(reason))}
#define ORV_JNI_PARAMS_Reason2 std::string reason, std::string detail
#define ORV_JNI_VALUES_Reason2 {core::Arg(std::move(reason))}, {core::Arg(std::move(detail))}
#define ORV_JNI_PARAMS_IvHidden std::string reason, std::span<const uint8_t> iv
#define ORV_JNI_VALUES_IvHidden \
  {}, {core::Arg(std::move(reason)), core::Arg::name(core::debug_bytes(iv))}
#define ORV_JNI_PARAMS_Sizes uint64_t expected, uint64_t actual
#define ORV_JNI_VALUES_Sizes {core::Arg(expected), core::Arg(actual)}, {}
#define ORV_JNI_PARAMS_Salt uint64_t salt_length, std::string reason
#define ORV_JNI_VALUES_Salt {core::Arg(salt_length), core::Arg(std::move(reason))}, {}
#define ORV_JNI_PARAMS_Curves std::span<const crypto::CurveId> curves
#define ORV_JNI_VALUES_Curves {core::Arg::name(curve_list_text(curves))}, {}
#define ORV_JNI_PARAMS_Cofactor int32_t cofactor
#define ORV_JNI_VALUES_Cofactor {core::Arg(cofactor)}, {}

#define ORV_JNI_EXCEPTION_BEGIN(cls) struct cls {
#define ORV_JNI_EXCEPTION_END(cls) \
  }                                \
  ;
#define ORV_JNI_CAUSE(cls, cause, shape, message)                            \
  static ThrowJavaException cause(ORV_JNI_PARAMS_##shape) {                  \
    return ThrowJavaException(Cause::cls##_##cause, ORV_JNI_VALUES_##shape); \
  }
#include "orvelant/jni/java_exceptions.def"
#undef ORV_JNI_CAUSE
#undef ORV_JNI_EXCEPTION_END
#undef ORV_JNI_EXCEPTION_BEGIN
}  // namespace exc

// Builds `new <exception_class>(cause constant, message)` and throws it. A message holding a NUL
// byte is replaced by a fixed text. An exception already pending (the failure of a call into
// Java) stays, and nothing is built. When the exception cannot be built because the Java side
// lacks its class, constant or constructor (a LinkageError), a plain java/lang/Exception with the
// message is thrown instead; any other failure to build it (StackOverflowError, OutOfMemoryError,
// what a constructor threw) is what the caller gets. On return an exception is pending unless the
// VM refused every throw (which is logged).
void jni_throw_exception_with_cause(JNIEnv* env, jclass exception_class,
                                    const char* constructor_signature, jclass cause_class,
                                    jfieldID cause_field, std::string_view message);

// Inside a catch handler: turns the exception being handled into a pending Java exception
// (std::bad_alloc into OutOfMemoryError, any other into InternalException UNEXPECTED_ERROR with its
// text) and logs it; a Java exception already pending stays. (The guard of the natives, natives.h.)
void throw_for_current_exception(JNIEnv* env) noexcept;
// The same for a hook without a JNIEnv (the load and unload hooks): the exception is logged.
void log_current_exception(const char* hook) noexcept;

// The conversions of the core errors.
ThrowJavaException to_java_exception(const core::CommonAuthenticationError& e);
ThrowJavaException to_java_exception(const core::CommonDeviceError& e);
ThrowJavaException to_java_exception(const core::CommonAttributeError& e);
ThrowJavaException to_java_exception(const core::CommonKeyUsageError& e);
ThrowJavaException to_java_exception(const core::CommonKeyCreationError& e);
ThrowJavaException to_java_exception(const core::CommonProviderError& e);
ThrowJavaException to_java_exception(const core::CommonSessionError& e);
ThrowJavaException to_java_exception(const core::CommonMechanismUsageError& e);
ThrowJavaException to_java_exception(const crypto::TrimBigNumberLeadingZerosError& e);

}  // namespace orvelant::jni
