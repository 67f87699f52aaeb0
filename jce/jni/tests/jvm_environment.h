// One JVM per test process, created before the first test (a JVM cannot be created twice in a
// process) with the provider's jar and the test jar on its class path and -Xcheck:jni; the
// library this program links is then loaded into it with System.load, so that the VM's natives
// and the tests share one class cache.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <string>

namespace orvelant::jni::testing {

JavaVM* vm();
JNIEnv* env();

// The pending Java exception as "<class>: <message>" (cleared), or "" when none is pending.
std::string take_exception(JNIEnv* env);

// Calls a static method of com.quendozxo.orvelant.jce.jni.EmbeddedChecks; a thrown exception
// fails the test with its text.
void call_check(const char* method, const char* signature, ...);

// A new Java object of a handle class holding `handle` (no constructor runs).
jobject new_handle_object(JNIEnv* env, jclass cls, jfieldID field, jlong handle);

}  // namespace orvelant::jni::testing
