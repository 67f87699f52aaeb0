// The natives of the streaming classes: OrvelantCipher, OrvelantSignature, OrvelantVerify,
// OrvelantDigest, HmacSign and AesCmacSign. A required array that is null is refused before the
// object is looked at. Each call holds the object and its gate for its whole length (these are
// classes of one call at a time).
#include "com_quendozxo_orvelant_jce_jni_AesCmacSign.h"
#include "com_quendozxo_orvelant_jce_jni_HmacSign.h"
#include "com_quendozxo_orvelant_jce_jni_OrvelantCipher.h"
#include "com_quendozxo_orvelant_jce_jni_OrvelantDigest.h"
#include "com_quendozxo_orvelant_jce_jni_OrvelantSignature.h"
#include "com_quendozxo_orvelant_jce_jni_OrvelantVerify.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/streaming.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions

namespace {

// The native copy of a required array; nothing (an exception pending) when it is null or the VM
// could not hand its elements over.
JavaByteArray* borrowed(JNIEnv* env, jbyteArray array, std::optional<JavaByteArray>& slot) {
  auto bytes = require_bytes(env, array, slot);
  if (!bytes) {
    bytes.error().throw_java_exception(env);
    return nullptr;
  }
  return (*bytes)->ok() ? *bytes : nullptr;
}

// A cipher step's output: a new array, or null when the step produced none or failed. The native
// copy is wiping storage: it is cleansed when it goes.
jbyteArray cipher_output(JNIEnv* env, JniResult<CipherOutput> output) {
  if (!output) {
    output.error().throw_java_exception(env);
    return nullptr;
  }
  if (!*output) return nullptr;
  return new_byte_array(env, **output);
}

jbyteArray bytes_or_throw(JNIEnv* env, JniResult<orvelant::core::Bytes> bytes) {
  if (!bytes) {
    bytes.error().throw_java_exception(env);
    return nullptr;
  }
  return new_byte_array(env, *bytes);
}

void void_or_throw(JNIEnv* env, const JniResult<void>& r) {
  if (!r) r.error().throw_java_exception(env);
}

// f(object, copy) on the object behind `self`, with the native copy of the required array `data`
// (refused before the object is looked at).
template <typename T, typename R, typename F>
R on_handle_with_array(JNIEnv* env, jlong self, jbyteArray data, R fallback, F&& f) {
  return guarded(env, fallback, [&]() -> R {
    std::optional<JavaByteArray> slot;
    JavaByteArray* bytes = borrowed(env, data, slot);
    if (bytes == nullptr) return fallback;
    return on_handle<T>(env, self, fallback, [&](T& object) { return std::forward<F>(f)(object, *bytes); });
  });
}

// f(object, chunk): the same with the copy itself, which goes on to the HSM as it is.
template <typename T, typename R, typename F>
R on_handle_with_chunk(JNIEnv* env, jlong self, jbyteArray data, R fallback, F&& f) {
  return on_handle_with_array<T>(env, self, data, fallback, [&](T& object, JavaByteArray& bytes) {
    return std::forward<F>(f)(object, std::move(bytes).take());
  });
}

// The update of a stream that answers nothing but success or an error.
template <typename T, typename F>
void update_of(JNIEnv* env, jlong self, jbyteArray data, F&& update) {
  on_handle_with_chunk<T>(env, self, data, 0, [&](T& object, orvelant::util::SecureBytes chunk) {
    void_or_throw(env, std::forward<F>(update)(object, std::move(chunk)));
    return 0;
  });
}

template <typename Wrapper>
void value_update(JNIEnv* env, jlong self, jbyteArray data) {
  update_of<Wrapper>(env, self, data, [](Wrapper& w, const orvelant::util::SecureBytes& chunk) { return w.update(chunk); });
}

template <typename Wrapper>
jbyteArray value_final(JNIEnv* env, jlong self) {
  return on_handle<Wrapper>(env, self, jbyteArray{nullptr}, [&](Wrapper& w) { return bytes_or_throw(env, w.do_final()); });
}

}  // namespace

extern "C" {

// ---- OrvelantCipher ----

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1update(JNIEnv* env, jclass, jlong self, jbyteArray data) {
  return on_handle_with_chunk<JavaCipherWrapper>(env, self, data, jbyteArray{nullptr},
                                                 [&](JavaCipherWrapper& w, orvelant::util::SecureBytes chunk) {
                                                   return cipher_output(env, w.cipher->update(std::move(chunk)));
                                                 });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1doFinal(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaCipherWrapper>(env, self, jbyteArray{nullptr},
                                  [&](JavaCipherWrapper& w) { return cipher_output(env, w.cipher->do_final()); });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1cloneIv(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaCipherWrapper>(env, self, jbyteArray{nullptr}, [&](JavaCipherWrapper& w) {
    auto iv = w.cipher->get_iv();
    return iv ? new_byte_array(env, *iv) : nullptr;
  });
}

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1getBlockSize(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaCipherWrapper>(env, self, jint{0}, [&](JavaCipherWrapper& w) {
    return static_cast<jint>(w.cipher->get_block_size());
  });
}

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1getOutputSize(JNIEnv* env, jclass, jlong self, jint length, jboolean is_final) {
  return on_handle<JavaCipherWrapper>(env, self, jint{0}, [&](JavaCipherWrapper& w) {
    return finish<jint>(env, w.cipher->get_output_size(length, is_final == JNI_TRUE), 0);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1wrap(JNIEnv* env, jclass, jlong self, jlong wrapping_key, jlong key_to_wrap) {
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    auto wrapping = from_handle<JavaKey>(wrapping_key);
    if (!wrapping) {
      wrapping.error().throw_java_exception(env);
      return nullptr;
    }
    auto wrapped = from_handle<JavaKey>(key_to_wrap);
    if (!wrapped) {
      wrapped.error().throw_java_exception(env);
      return nullptr;
    }
    return on_handle<JavaCipherWrapper>(env, self, jbyteArray{nullptr}, [&](JavaCipherWrapper& w) {
      return bytes_or_throw(env, w.cipher->wrap(**wrapping, **wrapped));
    });
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantCipher_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaCipherWrapper>(env, self);
}

// ---- OrvelantSignature, OrvelantVerify ----

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantSignature_do_1update(JNIEnv* env, jclass, jlong self, jbyteArray data) {
  update_of<JavaSignatureWrapper>(env, self, data, [](JavaSignatureWrapper& w, orvelant::util::SecureBytes chunk) {
    return w.signature->update(std::move(chunk));
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantSignature_do_1complete(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaSignatureWrapper>(env, self, jbyteArray{nullptr}, [&](JavaSignatureWrapper& w) {
    return bytes_or_throw(env, w.signature->complete());
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantSignature_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaSignatureWrapper>(env, self);
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantVerify_do_1update(JNIEnv* env, jclass, jlong self, jbyteArray data) {
  update_of<JavaVerifyWrapper>(env, self, data, [](JavaVerifyWrapper& w, orvelant::util::SecureBytes chunk) {
    return w.verify->update(std::move(chunk));
  });
}

JNIEXPORT jboolean JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantVerify_do_1complete(JNIEnv* env, jclass, jlong self, jbyteArray signature) {
  return guarded(env, jboolean{JNI_FALSE}, [&]() -> jboolean {
    const auto complete = [&](JavaVerifyWrapper& w, const JavaByteArray& given) {
      auto verified = w.verify->complete(given.to_slice());
      if (!verified) {
        verified.error().throw_java_exception(env);
        return jboolean{JNI_FALSE};
      }
      return *verified ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE};
    };
    return on_handle_with_array<JavaVerifyWrapper>(env, self, signature, jboolean{JNI_FALSE}, complete);
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantVerify_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaVerifyWrapper>(env, self);
}

// ---- OrvelantDigest, HmacSign, AesCmacSign ----

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantDigest_do_1update(JNIEnv* env, jclass, jlong self, jbyteArray data) {
  value_update<JavaDigestWrapper>(env, self, data);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantDigest_do_1doFinal(JNIEnv* env, jclass, jlong self) {
  return value_final<JavaDigestWrapper>(env, self);
}

// Ends the digest: a digest without its final step has its input closed, then its output dropped.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantDigest_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaDigestWrapper>(env, self);
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_HmacSign_do_1update(JNIEnv* env, jclass, jlong self, jbyteArray data) {
  value_update<JavaHmacSignWrapper>(env, self, data);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_HmacSign_do_1doFinal(JNIEnv* env, jclass, jlong self) {
  return value_final<JavaHmacSignWrapper>(env, self);
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_HmacSign_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaHmacSignWrapper>(env, self);
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_AesCmacSign_do_1update(JNIEnv* env, jclass, jlong self, jbyteArray data) {
  value_update<JavaAesCmacSignWrapper>(env, self, data);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_AesCmacSign_do_1doFinal(JNIEnv* env, jclass, jlong self) {
  return value_final<JavaAesCmacSignWrapper>(env, self);
}

// The AES block size; the object is not read.
JNIEXPORT jshort JNICALL Java_com_quendozxo_orvelant_jce_jni_AesCmacSign_do_1getBlockSize(JNIEnv*, jclass, jlong) {
  return 16;
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_AesCmacSign_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaAesCmacSignWrapper>(env, self);
}

}  // extern "C"
