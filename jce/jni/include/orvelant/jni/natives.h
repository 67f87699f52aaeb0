// Helpers of the exported natives: run the work on the receiver's native object and turn an
// error into the pending Java exception and the native's "no result" value.
#pragma once

#include <jni.h>

#include <type_traits>
#include <utility>

#include "orvelant/jni/handles.h"
#include "orvelant/jni/marshal.h"

namespace orvelant::jni {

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

// Calls f(object) with the object behind the handle `self` of class T, held for the whole call; a
// refused handle throws and gives `fallback`.
template <typename T, typename R, typename F>
R on_handle(JNIEnv* env, jlong self, R fallback, F&& f) {
  handles::Refusal why{};
  std::optional<Ref<T>> object;
  if (!hold(self, object, why)) [[unlikely]] {
    handles::refusal(why, HandleTraits<T>::kJavaClass).throw_java_exception(env);
    return fallback;
  }
  return std::forward<F>(f)(**object);
}

// The delete native of class T: the object goes once the calls in progress on it have left.
template <typename T>
void delete_native(JNIEnv* env, jlong self) {
  auto deleted = delete_handle<T>(self);
  if (!deleted) deleted.error().throw_java_exception(env);
}

}  // namespace orvelant::jni
