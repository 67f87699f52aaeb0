// The natives of OperationContext. Each examines its arguments in a fixed order (the second
// handle, then the other parameters from left to right, the receiver last), calls one operation
// of the JavaSession once, and hands back its result or throws its exception.
#include "com_quendozxo_orvelant_jce_jni_OperationContext.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/streaming.h"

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

// A new handle of class T for the value `make(session)` gives, or 0 with its exception pending.
template <typename T, typename Make>
jlong open_on(JNIEnv* env, jlong self, Make&& make) {
  return on_handle<JavaSession>(env, self, jlong{0}, [&](JavaSession& session) {
    auto made = make(session);
    if (!made) {
      made.error().throw_java_exception(env);
      return jlong{0};
    }
    if constexpr (std::is_same_v<T, JavaCipherWrapper>) {
      return into_handle(JavaCipherWrapper{std::move(*made), {}});
    } else {
      return into_handle(std::move(*made));
    }
  });
}

jlong aes_ecb(JNIEnv* env, jlong self, jlong key, Direction direction, bool padded) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  return open_on<JavaCipherWrapper>(env, self,
                                    [&](JavaSession& s) { return aes_ecb_init(s, **k, direction, padded); });
}

// AES-CBC (padded or not) and AES-CTR (padded: nothing), keyed by an IV.
jlong aes_with_iv(JNIEnv* env, jlong self, jlong key, jbyteArray iv, Direction direction, bool ctr, bool padded) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  std::optional<JavaByteArray> slot;
  auto bytes = require_bytes(env, iv, slot);
  if (refused(env, bytes) || !(*bytes)->ok()) return 0;
  return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) {
    return ctr ? aes_ctr_init(s, **k, direction, (*bytes)->to_slice())
               : aes_cbc_init(s, **k, direction, padded, (*bytes)->to_slice());
  });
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
    return into_handle(JavaDigestWrapper(std::move(*streams)));
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesEcb(JNIEnv* env, jclass, jlong self, jlong key) {
  return aes_ecb(env, self, key, Direction::Encrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesEcbPkcs7Padded(JNIEnv* env, jclass, jlong self, jlong key) {
  return aes_ecb(env, self, key, Direction::Encrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesEcb(JNIEnv* env, jclass, jlong self, jlong key) {
  return aes_ecb(env, self, key, Direction::Decrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesEcbPkcs7Padded(JNIEnv* env, jclass, jlong self, jlong key) {
  return aes_ecb(env, self, key, Direction::Decrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesCbcNoPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return aes_with_iv(env, self, key, iv, Direction::Encrypt, false, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesCbcNoPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return aes_with_iv(env, self, key, iv, Direction::Decrypt, false, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesCbcPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return aes_with_iv(env, self, key, iv, Direction::Encrypt, false, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesCbcPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return aes_with_iv(env, self, key, iv, Direction::Decrypt, false, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesCtr(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return aes_with_iv(env, self, key, iv, Direction::Encrypt, true, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesCtr(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return aes_with_iv(env, self, key, iv, Direction::Decrypt, true, false);
}

// A null IV lets the HSM choose it; an empty one is passed on as empty.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesGcm(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv, jbyteArray aad, jobject tag_length_bits) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  OptionalBytes given_iv(env, iv);
  if (env->ExceptionCheck() == JNI_TRUE) return 0;
  std::optional<JavaByteArray> aad_slot;
  auto aad_bytes = require_bytes(env, aad, aad_slot);
  if (refused(env, aad_bytes) || !(*aad_bytes)->ok()) return 0;
  const auto tag = from_java_lang_long_to_native(env, tag_length_bits);
  if (env->ExceptionCheck() == JNI_TRUE) return 0;
  ORV_TRACE(kSessionTarget, "Calling encrypt_aes_gcm");
  return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) {
    return aes_gcm_encrypt_init(s, **k, given_iv.get(), (*aad_bytes)->to_slice(), tag);
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesGcm(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv, jbyteArray aad, jobject tag_length_bits) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  std::optional<JavaByteArray> iv_slot;
  auto iv_bytes = require_bytes(env, iv, iv_slot);
  if (refused(env, iv_bytes) || !(*iv_bytes)->ok()) return 0;
  std::optional<JavaByteArray> aad_slot;
  auto aad_bytes = require_bytes(env, aad, aad_slot);
  if (refused(env, aad_bytes) || !(*aad_bytes)->ok()) return 0;
  const auto tag = from_java_lang_long_to_native(env, tag_length_bits);
  if (env->ExceptionCheck() == JNI_TRUE) return 0;
  return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) {
    return aes_gcm_decrypt_init(s, **k, (*iv_bytes)->to_slice(), (*aad_bytes)->to_slice(), tag);
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1hmacSign(JNIEnv* env, jclass, jlong self, jlong key, jint hash) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  auto h = hash_algorithm_from_jint(hash);
  if (refused(env, h)) return 0;
  return open_on<JavaHmacSignWrapper>(env, self, [&](JavaSession& s) { return hmac_sign(s, **k, *h); });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1ecdsaSign(JNIEnv* env, jclass, jlong self, jlong key, jint digest) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  auto d = optional_digest_mechanism_from_jint(digest);
  if (refused(env, d)) return 0;
  return open_on<JavaSignatureWrapper>(env, self, [&](JavaSession& s) { return ecdsa_sign(s, **k, *d); });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1ecdsaVerify(JNIEnv* env, jclass, jlong self, jlong key, jint digest) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  auto d = optional_digest_mechanism_from_jint(digest);
  if (refused(env, d)) return 0;
  return open_on<JavaVerifyWrapper>(env, self, [&](JavaSession& s) { return ecdsa_verify(s, **k, *d); });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesCmacSign(JNIEnv* env, jclass, jlong self, jlong key) {
  auto k = from_handle<JavaKey>(key);
  if (refused(env, k)) return 0;
  return open_on<JavaAesCmacSignWrapper>(env, self, [&](JavaSession& s) { return aes_cmac_sign(s, **k); });
}

// Frees the JavaSession; a session it still holds is dropped, not given back to the pool.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaSession>(env, self);
}

}  // extern "C"
