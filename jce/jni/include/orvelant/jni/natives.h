// Helpers of the exported natives: the guard every native runs its work under, the work on the
// receiver's native object, and errors turned into the pending Java exception and the native's
// "no result" value.
//
// The body of every exported native is one call of guarded, guarded_hook, on_handle or
// delete_native (each runs its work under the guard), or calls nothing at all; no C++ exception
// leaves a native (scripts/check_jni_natives checks the sources).
#pragma once

#include <jni.h>

#include <type_traits>
#include <utility>

#include "orvelant/jni/handles.h"
#include "orvelant/jni/marshal.h"

namespace orvelant::jni {

// The guard: f() (the native's work), or `fallback` when it throws, with the Java exception of
// throw_for_current_exception (exceptions.h) pending; the holds and borrows of the work are let go
// as the exception leaves them.
template <typename R, typename F>
R guarded(JNIEnv* env, R fallback, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw_for_current_exception(env);
    return fallback;
  }
}

// The same for a native that returns nothing.
template <typename F>
void guarded(JNIEnv* env, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    throw_for_current_exception(env);
  }
}

// The guard of the load and unload hooks, which have no JNIEnv: the exception is logged.
template <typename R, typename F>
R guarded_hook(const char* hook, R fallback, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    log_current_exception(hook);
    return fallback;
  }
}

// The value of `r`, or, for an error, `fallback` with the error's exception pending.
template <typename R>
R finish(JNIEnv* env, JniResult<R> r, R fallback) {
  if (!r) {
    r.error().throw_java_exception(env);
    return fallback;
  }
  return std::move(*r);
}

// True, with the error's exception pending, when `r` holds an error (a refused argument).
template <typename T>
bool refused(JNIEnv* env, const JniResult<T>& r) {
  if (r) return false;
  r.error().throw_java_exception(env);
  return true;
}

// A new handle for `value`, or 0 with the exception of a full table pending (the value is then
// destroyed, with what it held).
template <typename T>
jlong new_handle(JNIEnv* env, T value) {
  return finish(env, into_handle(std::move(value)), jlong{0});
}

// Calls f(object) with the object behind the handle `self` of class T, held for the whole call,
// under the guard; a refused handle throws and gives `fallback`.
template <typename T, typename R, typename F>
R on_handle(JNIEnv* env, jlong self, R fallback, F&& f) noexcept {
  return guarded(env, fallback, [&]() -> R {
    handles::Refusal why{};
    std::optional<Ref<T>> object;
    if (!hold(self, object, why)) [[unlikely]] {
      handles::refusal(why, HandleTraits<T>::kJavaClass).throw_java_exception(env);
      return fallback;
    }
    return std::forward<F>(f)(**object);
  });
}

// The delete native of class T, under the guard: the object goes once the calls in progress on it
// have left.
template <typename T>
void delete_native(JNIEnv* env, jlong self) noexcept {
  guarded(env, [&] {
    auto deleted = delete_handle<T>(self);
    if (!deleted) deleted.error().throw_java_exception(env);
  });
}

}  // namespace orvelant::jni
