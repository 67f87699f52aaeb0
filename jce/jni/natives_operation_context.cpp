// The natives of OperationContext. Each examines its arguments in a fixed order (the second
// handle, then the other parameters from left to right, the receiver last), calls one operation
// of the JavaSession once, and hands back its result or throws its exception.
#include "com_quendozxo_orvelant_jce_jni_OperationContext.h"
#include "com_quendozxo_orvelant_jce_jni_OrvelantDigest.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/natives.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions

namespace {

// Throws the error of a refused argument (and gives true).
template <typename T>
bool refused(JNIEnv* env, const JniResult<T>& r) {
  if (r) return false;
  r.error().throw_java_exception(env);
  return true;
}

void finish_void(JNIEnv* env, const JniResult<void>& r) {
  if (!r) r.error().throw_java_exception(env);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1login(JNIEnv* env, jclass, jlong self, jlong strategy) {
  auto s = from_handle<JavaAuthenticationStrategy>(strategy);
  if (refused(env, s)) return;
  on_handle<JavaSession>(env, self, 0, [&](JavaSession& session) {
    finish_void(env, session.login(**s));
    return 0;
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1logout(JNIEnv* env, jclass, jlong self) {
  on_handle<JavaSession>(env, self, 0, [&](JavaSession& session) {
    finish_void(env, session.logout());
    return 0;
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1deleteObject(JNIEnv* env, jclass, jlong self, jlong key) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return;
  on_handle<JavaSession>(env, self, 0, [&](JavaSession& session) {
    finish_void(env, session.delete_object(**k));
    return 0;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1generateRandom(JNIEnv* env, jclass, jlong self, jlong count) {
  auto length = jlong_to_u64(count);
  if (refused(env, length)) return nullptr;
  return on_handle<JavaSession>(env, self, jbyteArray{nullptr}, [&](JavaSession& session) {
    auto bytes = session.generate_random(*length);
    if (!bytes) {
      bytes.error().throw_java_exception(env);
      return jbyteArray{nullptr};
    }
    return new_byte_array(env, *bytes);
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1createDigest(JNIEnv* env, jclass, jlong self, jint mechanism) {
  auto m = digest_mechanism_from_jint(mechanism);
  if (refused(env, m)) return 0;
  return on_handle<JavaSession>(env, self, jlong{0}, [&](JavaSession& session) {
    auto streams = session.create_digest(*m);
    if (!streams) {
      streams.error().throw_java_exception(env);
      return jlong{0};
    }
    return into_handle(JavaDigestWrapper{std::move(*streams)});
  });
}

// Frees the JavaSession; a session it still holds is dropped, not given back to the pool.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaSession>(env, self);
}

// Ends the digest: its streams are dropped, which closes the input.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantDigest_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaDigestWrapper>(env, self);
}

}  // extern "C"
