// Every call of the library into the VM that can run Java code or raise a Java exception goes
// through this file (scripts/check_jni_calls keeps it so): a method call, an object, string or
// array made, array elements copied, a field read or written, a class or member looked up, an
// exception thrown.
//
// Each call gives its answer, or nothing when the VM left an exception pending: near the end of
// the Java stack (StackOverflowError), out of memory, or whatever the Java code called threw. That
// exception is not ours to clear or to read as an answer: the native gives up at once, and the
// exception reaches its Java caller. A call made while an exception is already pending is not made
// at all (the VM forbids it), and gives nothing too. A call that gives no answer but leaves nothing
// pending (which the VM promises never to do) raises an InternalError, so that a native never
// returns without a result and without an exception.
#pragma once

#include <jni.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace orvelant::jni::call {

// Whether a Java exception is pending on this thread.
inline bool pending(JNIEnv* env) { return env->ExceptionCheck() == JNI_TRUE; }

namespace detail {
// Nothing, after a call that gave no answer: an InternalError naming the call unless the VM left
// its own exception pending.
void no_answer(JNIEnv* env, const char* what);

// The answer of a call that gives a reference the VM promises never to be null without an
// exception pending.
template <typename R>
std::optional<R> reference(JNIEnv* env, R r, const char* what) {
  if (pending(env)) {
    if (r != nullptr) env->DeleteLocalRef(r);
    return std::nullopt;
  }
  if (r == nullptr) {
    no_answer(env, what);
    return std::nullopt;
  }
  return r;
}

// The answer of a call whose result may be anything (a method's result, a field's value).
template <typename R>
std::optional<R> value(JNIEnv* env, R r) {
  if (pending(env)) {
    if constexpr (std::is_pointer_v<R>) {
      if (r != nullptr) env->DeleteLocalRef(r);
    }
    return std::nullopt;
  }
  return r;
}
}  // namespace detail

// ---- classes and members ----

std::optional<jclass> find_class(JNIEnv* env, const char* name);
std::optional<jmethodID> method_id(JNIEnv* env, jclass cls, const char* name, const char* signature);
std::optional<jfieldID> field_id(JNIEnv* env, jclass cls, const char* name, const char* signature);
std::optional<jfieldID> static_field_id(JNIEnv* env, jclass cls, const char* name, const char* signature);
// Whether `object` is of `cls` (a null object is of every class); nothing with an exception pending.
std::optional<bool> is_instance_of(JNIEnv* env, jobject object, jclass cls);

// ---- methods ----

template <typename... A>
std::optional<jobject> object_method(JNIEnv* env, jobject object, jmethodID method, A... args) {
  if (pending(env)) return std::nullopt;
  return detail::value(env, env->CallObjectMethod(object, method, args...));
}
template <typename... A>
std::optional<bool> boolean_method(JNIEnv* env, jobject object, jmethodID method, A... args) {
  if (pending(env)) return std::nullopt;
  const jboolean r = env->CallBooleanMethod(object, method, args...);
  if (pending(env)) return std::nullopt;
  return r == JNI_TRUE;
}
template <typename... A>
std::optional<jint> int_method(JNIEnv* env, jobject object, jmethodID method, A... args) {
  if (pending(env)) return std::nullopt;
  return detail::value(env, env->CallIntMethod(object, method, args...));
}
template <typename... A>
std::optional<jlong> long_method(JNIEnv* env, jobject object, jmethodID method, A... args) {
  if (pending(env)) return std::nullopt;
  return detail::value(env, env->CallLongMethod(object, method, args...));
}

// ---- objects ----

template <typename... A>
std::optional<jobject> new_object(JNIEnv* env, jclass cls, jmethodID constructor, A... args) {
  if (pending(env)) return std::nullopt;
  return detail::reference(env, env->NewObject(cls, constructor, args...), "NewObject");
}
// The same with the constructor's arguments in an array.
std::optional<jobject> new_object_a(JNIEnv* env, jclass cls, jmethodID constructor, const jvalue* args);
std::optional<jobject> alloc_object(JNIEnv* env, jclass cls);

// ---- fields ----

std::optional<jlong> long_field(JNIEnv* env, jobject object, jfieldID field);
bool set_long_field(JNIEnv* env, jobject object, jfieldID field, jlong value);
// A static field's value (may be null); reading it may initialise its class.
std::optional<jobject> static_object_field(JNIEnv* env, jclass cls, jfieldID field);

// ---- strings ----

std::optional<jstring> new_string(JNIEnv* env, const jchar* units, jsize length);
// The string's UTF-16 code units, to be handed back with release_string_chars.
std::optional<const jchar*> string_chars(JNIEnv* env, jstring string);
void release_string_chars(JNIEnv* env, jstring string, const jchar* chars);

// ---- arrays ----

std::optional<jbyteArray> new_byte_array(JNIEnv* env, jsize length);
std::optional<jobjectArray> new_object_array(JNIEnv* env, jsize length, jclass element_class);
bool byte_array_region(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* into);
bool set_byte_array_region(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* from);
bool char_array_region(JNIEnv* env, jcharArray array, jsize start, jsize length, jchar* into);
// The element (may be null).
std::optional<jobject> object_array_element(JNIEnv* env, jobjectArray array, jsize index);
bool set_object_array_element(JNIEnv* env, jobjectArray array, jsize index, jobject element);

// ---- exceptions ----

// Throws `exception`; false when the VM refused it (nothing is then pending from it).
bool throw_exception(JNIEnv* env, jthrowable exception);
// Throws a new exception of `cls` with an ASCII message.
bool throw_new(JNIEnv* env, jclass cls, const char* message);

// Runs `f` with the pending exception set aside, and puts that same exception back afterwards:
// for the clean-up calls of a native that is giving up (freeing what it made), which the VM does
// not allow while an exception is pending. What `f` raises itself is dropped; the caller's
// exception is never lost. With nothing pending, runs `f` as it is.
template <typename F>
void aside_pending(JNIEnv* env, F&& f) {
  jthrowable held = env->ExceptionOccurred();
  if (held != nullptr) env->ExceptionClear();
  std::forward<F>(f)();
  if (held != nullptr) {
    if (pending(env)) env->ExceptionClear();  // ours, from the clean-up
    env->Throw(held);
    env->DeleteLocalRef(held);
  }
}

// Whether `exception` is a LinkageError: the Java side lacks a class or member the library needs
// (nothing may be pending; false, with nothing pending, when the class cannot be had).
bool is_linkage_error(JNIEnv* env, jthrowable exception);

// Takes the pending exception off the thread when it is one that this library raised itself
// (`own(env, exception)` says so, called with nothing pending) and returns true; any other stays
// pending (false).
template <typename Own>
bool clear_own(JNIEnv* env, Own&& own) {
  jthrowable held = env->ExceptionOccurred();
  if (held == nullptr) return false;
  env->ExceptionClear();
  const bool ours = std::forward<Own>(own)(env, held);
  if (pending(env)) env->ExceptionClear();  // the question's own failure: the held one stays
  if (!ours) env->Throw(held);
  env->DeleteLocalRef(held);
  return ours;
}

}  // namespace orvelant::jni::call
