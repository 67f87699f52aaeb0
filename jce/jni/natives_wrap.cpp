// The key wrap and unwrap natives of OperationContext: ciphers in wrap mode, ciphers in unwrap mode
// and unwrap key builders. None of them blocks. Each examines its Java parameters from left to
// right (an enumeration int is range-checked, a count checked to be non-negative, a required array
// that is null refused), the receiver last, and returns the new object's handle.
#include "com_quendozxo_orvelant_jce_jni_OperationContext.h"
#include "orvelant/jni/java_calls.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/wrap_modes.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions
using orvelant::core::HashAlgorithm;

namespace {

// The handle of the object `make(session)` gives, or 0 with its exception pending.
template <typename Make>
jlong made_on(JNIEnv* env, jlong self, Make&& make) {
  // The explicit jlong return type is needed because the lambda returns both a plain 0 and a
  // handle, and deduction would reject the two types. The jlong{0} argument is what Java gets when
  // self names no live session or when a C++ exception leaves the lambda.
  return on_handle<JavaSession>(env, self, jlong{0}, [&](JavaSession& session) -> jlong {
    // Kept non-const so that the result can be moved out below; a const unique_ptr could be
    // neither moved nor copied. It must pass refused before it is dereferenced.
    auto made = make(session);
    if (refused(env, made)) return 0;
    using Made = std::remove_cvref_t<decltype(*made)>;
    // Dereferencing gives an lvalue reference, so without remove_cvref_t this comparison would be
    // false for every type. Ciphers arrive as unique_ptr<Cipher> and go into the table as
    // JavaCipherWrapper, so all of them share one handle type whatever their mechanism.
    if constexpr (std::is_same_v<Made, std::unique_ptr<Cipher>>) {
      return new_handle(env, JavaCipherWrapper{std::move(*made)});
    } else {
      // Anything else, here the unwrap key builders, is stored under its own type, which then also
      // has to be the type its handle is looked up with.
      return new_handle(env, std::move(*made));
    }
  });
}

// An unwrap-mode cipher: the receiver only has to be a live context (its session is not used).
jlong unwrap_init_native(JNIEnv* env, jlong self, UnwrapMode mode, jbyteArray iv) {
  // on_handle has a guard of its own, but it starts only once the receiver is looked up. This
  // outer one covers the argument conversions before it, whose C++ exceptions must not unwind into
  // the VM.
  return guarded(env, jlong{0}, [&]() -> jlong {
    // Declared outside the inner lambda because given.get() is used while the cipher is being
    // made, so the bytes have to outlive the whole made_on call. A null array counts as no IV and
    // is no error.
    OptionalBytes given(env, iv);
    if (call::pending(env)) return 0;
    // The session parameter is unnamed because only the lookup matters: a closed context is still
    // refused although the cipher is built from the mode and the IV alone.
    return made_on(env, self, [&](JavaSession&) { return unwrap_init(mode, given.get()); });
  });
}

// Shared body of the three AES key wrap natives. Unlike unwrap_init_native it hands the session on
// to the function that makes the cipher.
jlong aes_key_wrap_native(JNIEnv* env, jlong self, AesKeyWrapPadding padding, jbyteArray iv) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    OptionalBytes given(env, iv);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) { return aes_key_wrap(s, padding, given.get()); });
  });
}

// The key type and object class of the key to be unwrapped: absent for null or for a constant with
// no counterpart here. When a constant's name cannot be read, the exception of that call into Java
// stays pending and the caller returns at once (call::pending).
UnwrapTarget target_of(JNIEnv* env, jobject key_type, jobject object_class) {
  // Both members start out absent, so an early return hands back a target that is merely
  // incomplete. The return value does not show failure, which is why callers have to ask
  // call::pending before they use it.
  UnwrapTarget target;
  target.key_type = java_key_type_to_native_key_type(env, key_type);
  // JNI forbids most calls while an exception is pending, so the object class must not be looked
  // up after the key type has failed.
  if (call::pending(env)) return target;
  target.object_class = java_object_class_type_to_native_object_class(env, object_class);
  return target;
}

// The OAEP digest and MGF1 hash, in this order; nothing (an exception pending) when one is refused.
std::optional<orvelant::core::RsaPkcsOaepParams> oaep_hashes(JNIEnv* env, jint digest, jint mgf) {
  auto d = hash_algorithm_from_jint(digest);
  // Stopping here means one exception at most: with both integers out of range, Java sees the one
  // for the digest and the MGF1 value is not examined.
  if (refused(env, d)) return std::nullopt;
  auto m = hash_algorithm_from_jint(mgf);
  if (refused(env, m)) return std::nullopt;
  return orvelant::core::RsaPkcsOaepParams::create(*d, *m);
}

// Shared body of the three AES key wrap builder natives, which differ only in the padding. The
// target is converted before the receiver is looked up, so a failed conversion is reported even
// when the context is closed.
jlong aes_key_wrap_builder_native(JNIEnv* env, jlong self, AesKeyWrapPadding padding, jobject key_type,
                                  jobject object_class) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const UnwrapTarget target = target_of(env, key_type, object_class);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) { return aes_key_wrap_unwrap_builder(s, target, padding); });
  });
}

}  // namespace

extern "C" {

// ---- wrap mode ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapNoPadding(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return aes_key_wrap_native(env, self, AesKeyWrapPadding::None, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapZeroPadding(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return aes_key_wrap_native(env, self, AesKeyWrapPadding::Zero, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapPkcs5Padding(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return aes_key_wrap_native(env, self, AesKeyWrapPadding::Pkcs5, iv);
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaAesWrap(JNIEnv* env, jclass, jlong self, jint digest, jint mgf, jlong aes_key_size) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    // An empty optional already means that an exception is pending, so callers test the optional
    // and need no call::pending of their own.
    const auto oaep = oaep_hashes(env, digest, mgf);
    if (!oaep) return 0;
    // A negative size has to be refused before it becomes unsigned: -1 converted directly would
    // turn into 18446744073709551615 bits. Which non-negative sizes are acceptable is not decided
    // here.
    auto bits = jlong_to_u64(aes_key_size);
    if (refused(env, bits)) return 0;
    return made_on(env, self, [&](JavaSession& s) { return rsa_aes_wrap(s, oaep->digest, oaep->mgf, *bits); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1wrapRsaPkcsOaep(JNIEnv* env, jclass, jlong self, jint digest, jint mgf) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const auto oaep = oaep_hashes(env, digest, mgf);
    if (!oaep) return 0;
    return made_on(env, self, [&](JavaSession& s) { return wrap_rsa_pkcs_oaep(s, oaep->digest, oaep->mgf); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsWrap(JNIEnv* env, jclass, jlong self) {
  // There are no Java arguments to convert, so no outer guard is needed; the one in on_handle
  // covers all the work.
  return made_on(env, self, [](JavaSession& s) { return rsa_pkcs_wrap(s); });
}

// The byte[] is the additional authenticated data (null: none).
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesGcmWrap(JNIEnv* env, jclass, jlong self, jbyteArray aad, jobject tag_length_bits) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    OptionalBytes given(env, aad);
    // Checked between the two conversions because reading the Long calls into Java again, which
    // must not happen with an exception pending.
    if (call::pending(env)) return 0;
    const auto tag = from_java_lang_long_to_native(env, tag_length_bits);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) { return aes_gcm_wrap(s, given.get(), tag); });
  });
}

// ---- unwrap mode ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesCbcNoPaddingUnwrapInit(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return unwrap_init_native(env, self, UnwrapMode::AesCbcNoPadding, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesGcmUnwrapInit(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  // Only the IV is taken at this point; the additional data and the tag length are parameters of
  // the GCM unwrap builder.
  return unwrap_init_native(env, self, UnwrapMode::AesGcm, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapNoPaddingUnwrapInit(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return unwrap_init_native(env, self, UnwrapMode::AesKeyWrapNoPadding, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapZeroPaddingUnwrapInit(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return unwrap_init_native(env, self, UnwrapMode::AesKeyWrapZeroPadding, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapPkcs5PaddingUnwrapInit(JNIEnv* env, jclass, jlong self, jbyteArray iv) {
  return unwrap_init_native(env, self, UnwrapMode::AesKeyWrapPkcs5Padding, iv);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsUnwrapInit(JNIEnv* env, jclass, jlong self) {
  // This mode has no IV parameter, so a null array is passed and takes the same path as an IV that
  // Java left out.
  return unwrap_init_native(env, self, UnwrapMode::RsaPkcs, nullptr);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsOaepUnwrapInit(JNIEnv* env, jclass, jlong self) {
  // No hashes are passed here: the digest and MGF1 choice reaches the unwrap through the builder
  // native instead.
  return unwrap_init_native(env, self, UnwrapMode::RsaPkcsOaep, nullptr);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaAesUnwrapInit(JNIEnv* env, jclass, jlong self) {
  return unwrap_init_native(env, self, UnwrapMode::RsaAes, nullptr);
}

// ---- unwrap key builders ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapNoPaddingUnwrapBuilder(JNIEnv* env, jclass, jlong self, jobject key_type, jobject object_class) {
  return aes_key_wrap_builder_native(env, self, AesKeyWrapPadding::None, key_type, object_class);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapZeroPaddingUnwrapBuilder(JNIEnv* env, jclass, jlong self, jobject key_type, jobject object_class) {
  return aes_key_wrap_builder_native(env, self, AesKeyWrapPadding::Zero, key_type, object_class);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesWrapPkcs5PaddingUnwrapBuilder(JNIEnv* env, jclass, jlong self, jobject key_type, jobject object_class) {
  return aes_key_wrap_builder_native(env, self, AesKeyWrapPadding::Pkcs5, key_type, object_class);
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsUnwrapBuilder(JNIEnv* env, jclass, jlong self, jobject key_type, jobject object_class) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const UnwrapTarget target = target_of(env, key_type, object_class);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) { return rsa_pkcs_unwrap_builder(s, target); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesCbcNoPaddingUnwrapBuilder(JNIEnv* env, jclass, jlong self, jobject key_type, jobject object_class, jbyteArray iv) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const UnwrapTarget target = target_of(env, key_type, object_class);
    if (call::pending(env)) return 0;
    // The IV is optional here, so null passes through as absent, whereas the GCM builder refuses a
    // null IV.
    OptionalBytes given(env, iv);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) { return aes_cbc_no_padding_unwrap_builder(s, target, given.get()); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesGcmUnwrapBuilder(JNIEnv* env, jclass, jlong self, jobject key_type, jobject object_class, jbyteArray iv, jbyteArray aad, jobject tag_length_bits) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const UnwrapTarget target = target_of(env, key_type, object_class);
    if (call::pending(env)) return 0;
    // The slot holds the array object that iv_bytes points to, so it must stay in this scope until
    // the builder has been made.
    std::optional<JavaByteArray> iv_slot;
    auto iv_bytes = require_bytes(env, iv, iv_slot);
    // The order matters: iv_bytes may be dereferenced only after refused has returned false. An
    // array object that is not ok also ends the call with 0, before the other arguments are read.
    if (refused(env, iv_bytes) || !(*iv_bytes)->ok()) return 0;
    OptionalBytes given_aad(env, aad);
    if (call::pending(env)) return 0;
    const auto tag = from_java_lang_long_to_native(env, tag_length_bits);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) {
      return aes_gcm_unwrap_builder(s, target, (*iv_bytes)->to_slice(), given_aad.get(), tag);
    });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsOaepUnwrapBuilder(JNIEnv* env, jclass, jlong self, jint digest, jint mgf, jobject key_type, jobject object_class) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const auto oaep = oaep_hashes(env, digest, mgf);
    if (!oaep) return 0;
    const UnwrapTarget target = target_of(env, key_type, object_class);
    if (call::pending(env)) return 0;
    // The hashes go on as one parameter object, while the wrap native passes digest and mgf
    // separately.
    return made_on(env, self, [&](JavaSession& s) { return rsa_pkcs_oaep_unwrap_builder(s, target, *oaep); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaAesUnwrapBuilder(JNIEnv* env, jclass, jlong self, jint digest, jint mgf, jlong aes_key_size, jobject key_type, jobject object_class) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    // The conversions follow the parameter order, which fixes the exception Java sees: an invalid
    // digest together with a size of -1 reports the digest.
    const auto oaep = oaep_hashes(env, digest, mgf);
    if (!oaep) return 0;
    auto bits = jlong_to_u64(aes_key_size);
    if (refused(env, bits)) return 0;
    const UnwrapTarget target = target_of(env, key_type, object_class);
    if (call::pending(env)) return 0;
    return made_on(env, self, [&](JavaSession& s) {
      // The parameters are put together inside the lambda, so this happens only after the receiver
      // has been accepted; bits and oaep are captured by reference and still alive then.
      return rsa_aes_unwrap_builder(s, target, orvelant::core::RsaAesParams::create(*bits, *oaep));
    });
  });
}

}  // extern "C"
