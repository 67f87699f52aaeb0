// Templates of marshal.h.
#pragma once

#include <limits>

namespace orvelant::jni {

template <typename HandleAt, typename FreeHandle>
jobjectArray new_handle_object_array(JNIEnv* env, jclass element_class, jfieldID native_obj_field,
                                     size_t count, HandleAt handle_at, FreeHandle free_handle) {
  if (count > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    exc::InternalException::UNEXPECTED_ERROR("out of range integral type conversion attempted")
        .throw_java_exception(env);
    return nullptr;
  }
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(count), element_class, nullptr);
  if (array == nullptr) return nullptr;
  // A failure midway frees the handles the elements stored so far hold (their mNativeObj is
  // zeroed), so that the dropped array's objects own nothing; the VM's exception stays pending.
  auto drop = [&](size_t stored) {
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    for (size_t j = 0; j < stored; ++j) {
      jobject element = env->GetObjectArrayElement(array, static_cast<jsize>(j));
      if (element == nullptr) continue;
      free_handle(env->GetLongField(element, native_obj_field));
      env->SetLongField(element, native_obj_field, 0);
      env->DeleteLocalRef(element);
    }
    env->DeleteLocalRef(array);
    if (pending != nullptr) {
      env->Throw(pending);
      env->DeleteLocalRef(pending);
    }
    return nullptr;
  };
  for (size_t i = 0; i < count; ++i) {
    jobject element = env->AllocObject(element_class);
    if (element == nullptr) return drop(i);
    auto made = handle_at(i);
    if (!made) {
      // A full table: the elements made so far go, and the values not yet made with the caller's.
      env->DeleteLocalRef(element);
      made.error().throw_java_exception(env);
      return drop(i);
    }
    const jlong handle = *made;
    env->SetLongField(element, native_obj_field, handle);
    env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
    env->DeleteLocalRef(element);
    if (env->ExceptionCheck()) {
      free_handle(handle);
      return drop(i);
    }
  }
  return array;
}

}  // namespace orvelant::jni
