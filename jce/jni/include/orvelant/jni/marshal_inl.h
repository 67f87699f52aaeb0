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
  for (size_t i = 0; i < count; ++i) {
    jobject element = env->AllocObject(element_class);
    if (element == nullptr) {
      env->DeleteLocalRef(array);
      return nullptr;
    }
    const jlong handle = handle_at(i);
    env->SetLongField(element, native_obj_field, handle);
    env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
    env->DeleteLocalRef(element);
    if (env->ExceptionCheck()) {
      free_handle(handle);
      env->DeleteLocalRef(array);
      return nullptr;
    }
  }
  return array;
}

}  // namespace orvelant::jni
