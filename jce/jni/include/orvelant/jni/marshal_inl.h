// Templates of marshal.h.
#pragma once

#include <limits>

#include "orvelant/jni/java_calls.h"

namespace orvelant::jni {

template <typename HandleAt, typename FreeHandle>
jobjectArray new_handle_object_array(JNIEnv* env, jclass element_class, jfieldID native_obj_field,
                                     size_t count, HandleAt handle_at, FreeHandle free_handle) {
  if (count > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    exc::InternalException::UNEXPECTED_ERROR("out of range integral type conversion attempted")
        .throw_java_exception(env);
    return nullptr;
  }
  auto made_array = call::new_object_array(env, static_cast<jsize>(count), element_class);
  if (!made_array) return nullptr;
  jobjectArray array = *made_array;
  // A failure midway frees the handles the elements stored so far hold (their mNativeObj is
  // zeroed), so that the dropped array's objects own nothing; the exception stays pending.
  auto drop = [&](size_t stored) {
    call::aside_pending(env, [&] {
      for (size_t j = 0; j < stored; ++j) {
        auto element = call::object_array_element(env, array, static_cast<jsize>(j));
        if (!element || *element == nullptr) continue;
        if (auto handle = call::long_field(env, *element, native_obj_field)) free_handle(*handle);
        call::set_long_field(env, *element, native_obj_field, 0);
        env->DeleteLocalRef(*element);
      }
      env->DeleteLocalRef(array);
    });
    return nullptr;
  };
  for (size_t i = 0; i < count; ++i) {
    auto element = call::alloc_object(env, element_class);
    if (!element) return drop(i);
    auto made = handle_at(i);
    if (!made) {
      // A full table: the elements made so far go, and the values not yet made with the caller's.
      env->DeleteLocalRef(*element);
      made.error().throw_java_exception(env);
      return drop(i);
    }
    const jlong handle = *made;
    const bool stored = call::set_long_field(env, *element, native_obj_field, handle) &&
                        call::set_object_array_element(env, array, static_cast<jsize>(i), *element);
    env->DeleteLocalRef(*element);
    if (!stored) {
      free_handle(handle);
      return drop(i);
    }
  }
  return array;
}

}  // namespace orvelant::jni
