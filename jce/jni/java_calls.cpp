// The library's calls into the VM (java_calls.h).
#include "orvelant/jni/java_calls.h"

namespace orvelant::jni::call {

namespace detail {
// Turns a missing answer from the VM into an InternalError, so that a caller returning nothing
// leaves a reason for Java. An exception already pending is kept: it is closer to the cause, and
// few JNI calls are allowed while one is pending.
void no_answer(JNIEnv* env, const char* what) {
  if (pending(env)) return;
  jclass error = env->FindClass("java/lang/InternalError");
  if (error == nullptr) return;  // the VM's own error is pending
  env->ThrowNew(error, what);
  env->DeleteLocalRef(error);
}
}  // namespace detail

using detail::reference;
using detail::value;

// Gives a local reference, which the caller deletes. With an exception already pending the VM is
// not asked and that exception stays; the same guard opens the lookups, field accessors and array
// copies below.
std::optional<jclass> find_class(JNIEnv* env, const char* name) {
  if (pending(env)) return std::nullopt;
  return reference(env, env->FindClass(name), "JNI FindClass gave no class");
}

// An id is not a reference: it needs no delete and holds for as long as its class stays loaded.
std::optional<jmethodID> method_id(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  if (pending(env)) return std::nullopt;
  jmethodID id = env->GetMethodID(cls, name, signature);
  // Tested before the null check, so that the VM's own NoSuchMethodError reaches Java and is not
  // replaced by the general InternalError.
  if (pending(env)) return std::nullopt;
  if (id == nullptr) {
    detail::no_answer(env, "JNI GetMethodID gave no method");
    return std::nullopt;
  }
  return id;
}

std::optional<jfieldID> field_id(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  if (pending(env)) return std::nullopt;
  jfieldID id = env->GetFieldID(cls, name, signature);
  if (pending(env)) return std::nullopt;
  if (id == nullptr) {
    detail::no_answer(env, "JNI GetFieldID gave no field");
    return std::nullopt;
  }
  return id;
}

// GetFieldID does not find static fields, hence a lookup of its own; the id goes with
// static_object_field, not with long_field.
std::optional<jfieldID> static_field_id(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  if (pending(env)) return std::nullopt;
  jfieldID id = env->GetStaticFieldID(cls, name, signature);
  if (pending(env)) return std::nullopt;
  if (id == nullptr) {
    detail::no_answer(env, "JNI GetStaticFieldID gave no field");
    return std::nullopt;
  }
  return id;
}

// JNI counts a null object as an instance of every class, so a caller that must tell null apart
// tests it first, as constant_name does.
std::optional<bool> is_instance_of(JNIEnv* env, jobject object, jclass cls) {
  if (pending(env)) return std::nullopt;
  const jboolean r = env->IsInstanceOf(object, cls);
  if (pending(env)) return std::nullopt;
  return r == JNI_TRUE;
}

// The VM does not check args: it must hold one jvalue for each constructor parameter, in order. An
// exception thrown by the constructor itself also ends as nothing.
std::optional<jobject> new_object_a(JNIEnv* env, jclass cls, jmethodID constructor, const jvalue* args) {
  if (pending(env)) return std::nullopt;
  return reference(env, env->NewObjectA(cls, constructor, args), "JNI NewObjectA gave no object");
}

// No constructor runs, so the fields hold zero or null until the caller sets them.
std::optional<jobject> alloc_object(JNIEnv* env, jclass cls) {
  if (pending(env)) return std::nullopt;
  return reference(env, env->AllocObject(cls), "JNI AllocObject gave no object");
}

std::optional<jlong> long_field(JNIEnv* env, jobject object, jfieldID field) {
  if (pending(env)) return std::nullopt;
  return value(env, env->GetLongField(object, field));
}

bool set_long_field(JNIEnv* env, jobject object, jfieldID field, jlong v) {
  if (pending(env)) return false;
  env->SetLongField(object, field, v);
  return !pending(env);
}

// A null field is an answer, not a failure: create_java_attribute tests the optional first and
// then the reference in it.
std::optional<jobject> static_object_field(JNIEnv* env, jclass cls, jfieldID field) {
  if (pending(env)) return std::nullopt;
  return value(env, env->GetStaticObjectField(cls, field));
}

std::optional<jstring> new_string(JNIEnv* env, const jchar* units, jsize length) {
  if (pending(env)) return std::nullopt;
  return reference(env, env->NewString(units, length), "JNI NewString gave no string");
}

// The characters belong to the VM and go back through release_string_chars with the same string
// and pointer; JavaString pairs the two calls. They need not end in a zero, so the length is asked
// for separately.
std::optional<const jchar*> string_chars(JNIEnv* env, jstring string) {
  if (pending(env)) return std::nullopt;
  const jchar* chars = env->GetStringChars(string, nullptr);
  if (pending(env)) {
    // The caller is about to get nothing and could not release these characters, so they are given
    // back here.
    if (chars != nullptr) env->ReleaseStringChars(string, chars);
    return std::nullopt;
  }
  if (chars == nullptr) {
    detail::no_answer(env, "JNI GetStringChars gave no characters");
    return std::nullopt;
  }
  return chars;
}

// Has no guard because JNI permits this release with an exception pending, and skipping it would
// leak the characters.
void release_string_chars(JNIEnv* env, jstring string, const jchar* chars) {
  env->ReleaseStringChars(string, chars);
}

std::optional<jbyteArray> new_byte_array(JNIEnv* env, jsize length) {
  if (pending(env)) return std::nullopt;
  return reference(env, env->NewByteArray(length), "JNI NewByteArray gave no array");
}

std::optional<jobjectArray> new_object_array(JNIEnv* env, jsize length, jclass element_class) {
  if (pending(env)) return std::nullopt;
  return reference(env, env->NewObjectArray(length, element_class, nullptr), "JNI NewObjectArray gave no array");
}

// The VM checks the range against the array and throws ArrayIndexOutOfBoundsException, but it
// cannot check that `into` has room for `length` elements.
bool byte_array_region(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* into) {
  if (pending(env)) return false;
  env->GetByteArrayRegion(array, start, length, into);
  return !pending(env);
}

bool set_byte_array_region(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* from) {
  if (pending(env)) return false;
  env->SetByteArrayRegion(array, start, length, from);
  return !pending(env);
}

bool char_array_region(JNIEnv* env, jcharArray array, jsize start, jsize length, jchar* into) {
  if (pending(env)) return false;
  env->GetCharArrayRegion(array, start, length, into);
  return !pending(env);
}

std::optional<jobject> object_array_element(JNIEnv* env, jobjectArray array, jsize index) {
  if (pending(env)) return std::nullopt;
  return value(env, env->GetObjectArrayElement(array, index));
}

// The array keeps its own hold on the element, so the caller may delete its local reference
// afterwards. An element of the wrong class raises ArrayStoreException and gives false.
bool set_object_array_element(JNIEnv* env, jobjectArray array, jsize index, jobject element) {
  if (pending(env)) return false;
  env->SetObjectArrayElement(array, index, element);
  return !pending(env);
}

// The exception must already be cleared from the thread: with one pending, find_class gives
// nothing, and the branch below clears it and answers false.
bool is_linkage_error(JNIEnv* env, jthrowable exception) {
  auto linkage = find_class(env, "java/lang/LinkageError");
  if (!linkage) {
    env->ExceptionClear();  // ours, from the lookup
    return false;
  }
  const bool is = is_instance_of(env, exception, *linkage).value_or(false);
  env->DeleteLocalRef(*linkage);
  return is;
}

// Throw answers 0 on success, so true means that the exception is now pending.
bool throw_exception(JNIEnv* env, jthrowable exception) { return env->Throw(exception) == 0; }

bool throw_new(JNIEnv* env, jclass cls, const char* message) { return env->ThrowNew(cls, message) == 0; }

}  // namespace orvelant::jni::call
