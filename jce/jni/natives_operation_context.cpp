// The natives of OperationContext. Each examines its arguments in a fixed order (the second
// handle, then the other parameters from left to right, the receiver last), calls one operation
// of the JavaSession once, and hands back its result or throws its exception.
#include "com_quendozxo_orvelant_jce_jni_OperationContext.h"
#include "orvelant/jni/java_calls.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/streaming.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions

namespace {

// For operations that have no value for Java. The caller goes on to its normal return in both
// cases, and the JVM raises the pending exception after that.
void finish_void(JNIEnv* env, const JniResult<void>& r) {
  if (!r) r.error().throw_java_exception(env);
}

// A new handle of class T for the value `make(session)` gives, or 0 with its exception pending.
template <typename T, typename Make>
jlong open_on(JNIEnv* env, jlong self, Make&& make) {
  return on_handle<JavaSession>(env, self, jlong{0}, [&](JavaSession& session) {
    // `make` runs after the receiver has been accepted; its other inputs were checked and captured
    // by the caller. It is called once, so an operation is not started twice for one call from
    // Java.
    auto made = make(session);
    if (!made) {
      made.error().throw_java_exception(env);
      // The lambda declares no return type, so its returns must agree on one. A plain 0 would be
      // an int and would not compile next to the jlong that new_handle gives.
      return jlong{0};
    }
    // The cipher functions give a bare std::unique_ptr<Cipher>, which has to be wrapped before it
    // becomes a handle. The test is made at compile time, so the wrapping is not compiled for the
    // signature, verification and MAC types. encryptAesEcb takes this branch, hmacSign the other.
    if constexpr (std::is_same_v<T, JavaCipherWrapper>) {
      return new_handle(env, JavaCipherWrapper{std::move(*made)});
    } else {
      // T is not named here: the handle takes its type from the value `make` gave. The T a caller
      // states must therefore be the type its function really returns.
      return new_handle(env, std::move(*made));
    }
  });
}

// A cipher opened with the key alone: `open(session, key)`.
template <typename Open>
jlong keyed_cipher(JNIEnv* env, jlong self, jlong key, Open&& open) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    // A true answer means the exception is already thrown. `k` holds a key just past this line, so
    // `**k` must not be read above it.
    if (refused(env, k)) return 0;
    // `k` belongs to the enclosing lambda and so holds the key until the cipher has been opened
    // and has its handle.
    return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) { return open(s, **k); });
  });
}

// A cipher keyed by a required IV: `open(session, key, iv)`.
template <typename Open>
jlong cipher_with_iv(JNIEnv* env, jlong self, jlong key, jbyteArray iv, Open&& open) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    std::optional<JavaByteArray> slot;
    auto bytes = require_bytes(env, iv, slot);
    // Two tests on one array: `refused` covers an error result, such as the one for a null IV, and
    // ok() covers an array that was accepted but cannot be used. The || keeps `*bytes` from being
    // read when there is no value.
    if (refused(env, bytes) || !(*bytes)->ok()) return 0;
    // The slice points into `slot`, which keeps the array borrowed until the enclosing lambda
    // ends. The length of the IV is not checked here; it reaches `open` as given.
    return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) { return open(s, **k, (*bytes)->to_slice()); });
  });
}

using BlockInit = JniResult<std::unique_ptr<Cipher>> (*)(const JavaSession&, const JavaKey&, Direction, bool);
using BlockIvInit = JniResult<std::unique_ptr<Cipher>> (*)(const JavaSession&, const JavaKey&, Direction, bool,
                                                           std::span<const uint8_t>);

// ECB (padded or not) and CBC (padded or not) of AES and triple-DES.
jlong ecb(JNIEnv* env, jlong self, jlong key, BlockInit init, Direction direction, bool padded) {
  // `init` selects the algorithm and `padded` the padding, so the AES and triple-DES natives share
  // this function. The lambda reduces the four arguments of `init` to the two that keyed_cipher
  // supplies.
  return keyed_cipher(env, self, key,
                      [&](const JavaSession& s, const JavaKey& k) { return init(s, k, direction, padded); });
}
jlong cbc(JNIEnv* env, jlong self, jlong key, jbyteArray iv, BlockIvInit init, Direction direction, bool padded) {
  // `v` is the borrowed IV. It comes last in the call to `init` because BlockIvInit takes it after
  // the padding flag.
  return cipher_with_iv(env, self, key, iv, [&](const JavaSession& s, const JavaKey& k, std::span<const uint8_t> v) {
    return init(s, k, direction, padded, v);
  });
}
jlong ctr(JNIEnv* env, jlong self, jlong key, jbyteArray iv, Direction direction) {
  // Counter mode uses the block cipher as a key stream, so the data need not fill whole blocks: 20
  // bytes in give 20 bytes out. That is why there is no padding flag to pass.
  return cipher_with_iv(env, self, key, iv, [&](const JavaSession& s, const JavaKey& k, std::span<const uint8_t> v) {
    return aes_ctr_init(s, k, direction, v);
  });
}

jlong rsa_oaep(JNIEnv* env, jlong self, jlong key, jint digest, jint mgf, Direction direction) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // The OAEP hash and the hash of the mask generation function are separate settings and may
    // differ, so each has its own conversion. If both numbers are unknown, the exception is about
    // `digest`, which is converted first.
    auto d = hash_algorithm_from_jint(digest);
    if (refused(env, d)) return 0;
    auto m = hash_algorithm_from_jint(mgf);
    if (refused(env, m)) return 0;
    return open_on<JavaCipherWrapper>(env, self,
                                      [&](JavaSession& s) { return rsa_pkcs_oaep_init(s, **k, direction, *d, *m); });
  });
}

// A signature or verification with an optional digest mechanism (-1: none).
template <typename T, typename Open>
jlong with_optional_digest(JNIEnv* env, jlong self, jlong key, jint digest, Open&& open) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // Since -1 is accepted, a successful conversion does not yet mean there is a digest. `*d`
    // opens the result alone, and `open` receives what is inside, including the case of none.
    auto d = optional_digest_mechanism_from_jint(digest);
    if (refused(env, d)) return 0;
    // T cannot be deduced from the arguments, so the callers state it: a signature wrapper for
    // signing, a verify wrapper for verification.
    return open_on<T>(env, self, [&](JavaSession& s) { return open(s, **k, *d); });
  });
}

// An RSA-PSS signature or verification (salt length, then a required digest mechanism).
template <typename T, typename Open>
jlong pss(JNIEnv* env, jlong self, jlong key, jlong salt_length, jint digest, Open&& open) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // The Java long is signed, and a negative length such as -1 has no unsigned counterpart, so
    // the conversion can fail. Whether the salt fits the key and the digest is not examined here.
    auto salt = jlong_to_u64(salt_length);
    if (refused(env, salt)) return 0;
    // PSS builds its encoding with a hash, so this uses the conversion without a case for none,
    // unlike with_optional_digest.
    auto d = digest_mechanism_from_jint(digest);
    if (refused(env, d)) return 0;
    return open_on<T>(env, self, [&](JavaSession& s) { return open(s, **k, *salt, *d); });
  });
}

// Triple-DES DUKPT decryption; `iv` is read for CBC only.
jlong dukpt(JNIEnv* env, jlong self, jlong key, DukptMode mode, jbyteArray iv, jint key_size, jbyteArray ksn,
            jint bdk_type) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // Stays empty for ECB. It is declared outside the if so that, for CBC, the IV bytes remain
    // available until the cipher has been opened.
    std::optional<OptionalBytes> given_iv;
    if (mode == DukptMode::Cbc) {
      given_iv.emplace(env, iv);
      // Constructing an OptionalBytes returns no result to test, so a failure shows as a pending
      // exception. A null IV is not refused at this point, in contrast to the plain CBC natives.
      if (call::pending(env)) return 0;
    }
    auto size = dukpt_des3_key_size_from_jint(key_size);
    if (refused(env, size)) return 0;
    // The KSN is read after the key size because that is the parameter order. With a bad key size,
    // the KSN array is not touched at all.
    OptionalBytes given_ksn(env, ksn);
    if (call::pending(env)) return 0;
    auto bdk = bdk_type_from_jint(bdk_type);
    if (refused(env, bdk)) return 0;
    // The fields are filled by position: mode, IV, key size, KSN, BDK type. The IV and the KSN
    // come from the same kind of object, so exchanging them would be easy to miss. In ECB mode
    // `given_iv` is empty and the IV field becomes nullopt.
    const DukptParameters p{mode, given_iv ? given_iv->get() : std::nullopt, *size, given_ksn.get(), *bdk};
    return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) { return des3_dukpt_decrypt_init(s, **k, p); });
  });
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1login(JNIEnv* env, jclass, jlong self, jlong strategy) {
  guarded(env, [&] {
    // `s` is the authentication strategy here and not the session. It is held until login has
    // returned.
    auto s = from_handle<JavaAuthenticationStrategy>(strategy);
    if (refused(env, s)) return;
    on_handle<JavaSession>(env, self, 0, [&](JavaSession& session) {
      finish_void(env, session.login(**s));
      return 0;
    });
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1logout(JNIEnv* env, jclass, jlong self) {
  // There is no argument besides the receiver, so the work starts directly with the session.
  on_handle<JavaSession>(env, self, 0, [&](JavaSession& session) {
    finish_void(env, session.logout());
    return 0;
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1deleteObject(JNIEnv* env, jclass, jlong self, jlong key) {
  guarded(env, [&] {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return;
    on_handle<JavaSession>(env, self, 0, [&](JavaSession& session) {
      // The object is deleted through the session. This native does not free the key handle
      // itself, and `k` still holds the JavaKey while the deletion runs.
      finish_void(env, session.delete_object(**k));
      return 0;
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1generateRandom(JNIEnv* env, jclass, jlong self, jlong count) {
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    // The count is converted before the session is looked at, so a negative one is refused without
    // asking for random bytes. No upper limit is applied here; a very large count goes to the
    // session as it is.
    auto length = jlong_to_u64(count);
    if (refused(env, length)) return nullptr;
    return on_handle<JavaSession>(env, self, jbyteArray{nullptr}, [&](JavaSession& session) {
      auto bytes = session.generate_random(*length);
      if (!bytes) {
        bytes.error().throw_java_exception(env);
        // The null has to carry the array type, because the lambda's return type is deduced and a
        // bare nullptr would not agree with the return below.
        return jbyteArray{nullptr};
      }
      return new_byte_array(env, *bytes);
    });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1createDigest(JNIEnv* env, jclass, jlong self, jint mechanism) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto m = digest_mechanism_from_jint(mechanism);
    if (refused(env, m)) return 0;
    return on_handle<JavaSession>(env, self, jlong{0}, [&](JavaSession& session) {
      auto streams = session.create_digest(*m);
      if (!streams) {
        streams.error().throw_java_exception(env);
        return jlong{0};
      }
      // The wrapping is written out here because open_on wraps cipher values alone and would turn
      // any other value into a handle unwrapped.
      return new_handle(env, JavaDigestWrapper(std::move(*streams)));
    });
  });
}

// Unpadded ECB works on whole AES blocks of 16 bytes: 32 bytes of data fit, 20 do not. The length
// is not checked at this point, as the data comes after the cipher has been opened.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesEcb(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, aes_ecb_init, Direction::Encrypt, false);
}
// PKCS#7 adds at least one byte, so 20 bytes of data become 32, and 16 bytes also become 32,
// because a full block of padding is added.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesEcbPkcs7Padded(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, aes_ecb_init, Direction::Encrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesEcb(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, aes_ecb_init, Direction::Decrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesEcbPkcs7Padded(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, aes_ecb_init, Direction::Decrypt, true);
}
// The AES CBC natives differ in the last two arguments alone, direction and padding. A cipher must
// be decrypted with the padding setting it was encrypted with, or the padding bytes come back as
// data or are looked for where there are none.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesCbcNoPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, aes_cbc_init, Direction::Encrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesCbcNoPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, aes_cbc_init, Direction::Decrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesCbcPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, aes_cbc_init, Direction::Encrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesCbcPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, aes_cbc_init, Direction::Decrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesCtr(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return ctr(env, self, key, iv, Direction::Encrypt);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesCtr(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return ctr(env, self, key, iv, Direction::Decrypt);
}

// A null IV lets the HSM choose it; an empty one is passed on as empty.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptAesGcm(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv, jbyteArray aad, jobject tag_length_bits) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // An OptionalBytes is used instead of require_bytes because null is a permitted value here.
    // The later get() carries the difference between null and empty on to the encryption.
    OptionalBytes given_iv(env, iv);
    if (call::pending(env)) return 0;
    std::optional<JavaByteArray> aad_slot;
    // The additional data is required even if there is none to authenticate: a null array is
    // refused, so a caller without such data has to pass an array all the same.
    auto aad_bytes = require_bytes(env, aad, aad_slot);
    if (refused(env, aad_bytes) || !(*aad_bytes)->ok()) return 0;
    // The tag length is a boxed Long, so reading it calls into Java and can leave an exception
    // pending. The returned value would not show that, hence the test before it is used.
    const auto tag = from_java_lang_long_to_native(env, tag_length_bits);
    if (call::pending(env)) return 0;
    // This is written once the key and the parameters have been accepted but before the receiver
    // is examined, so the record does not prove that the session was usable.
    ORV_TRACE(kSessionTarget, "Calling encrypt_aes_gcm");
    return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) {
      return aes_gcm_encrypt_init(s, **k, given_iv.get(), (*aad_bytes)->to_slice(), tag);
    });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptAesGcm(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv, jbyteArray aad, jobject tag_length_bits) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    std::optional<JavaByteArray> iv_slot;
    // Decryption needs the very IV used for encryption, as both the key stream and the tag depend
    // on it. Null therefore has no meaning here and is refused.
    auto iv_bytes = require_bytes(env, iv, iv_slot);
    if (refused(env, iv_bytes) || !(*iv_bytes)->ok()) return 0;
    // A slot of its own: putting the additional data into `iv_slot` would replace the borrowed IV
    // while it is still needed for the call below.
    std::optional<JavaByteArray> aad_slot;
    auto aad_bytes = require_bytes(env, aad, aad_slot);
    if (refused(env, aad_bytes) || !(*aad_bytes)->ok()) return 0;
    const auto tag = from_java_lang_long_to_native(env, tag_length_bits);
    if (call::pending(env)) return 0;
    return open_on<JavaCipherWrapper>(env, self, [&](JavaSession& s) {
      return aes_gcm_decrypt_init(s, **k, (*iv_bytes)->to_slice(), (*aad_bytes)->to_slice(), tag);
    });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1hmacSign(JNIEnv* env, jclass, jlong self, jlong key, jint hash) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // HMAC always needs a hash, so there is no case for none. The number is read with the hash
    // algorithm conversion, as for OAEP, and not with the digest mechanism conversion that the
    // signature natives use.
    auto h = hash_algorithm_from_jint(hash);
    if (refused(env, h)) return 0;
    return open_on<JavaHmacSignWrapper>(env, self, [&](JavaSession& s) { return hmac_sign(s, **k, *h); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1ecdsaSign(JNIEnv* env, jclass, jlong self, jlong key, jint digest) {
  // Signing and verification share the argument checks and differ in the wrapper type and the
  // function. The two must be changed together, since the handle takes its type from the
  // function's result.
  return with_optional_digest<JavaSignatureWrapper>(env, self, key, digest, ecdsa_sign);
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1ecdsaVerify(JNIEnv* env, jclass, jlong self, jlong key, jint digest) {
  return with_optional_digest<JavaVerifyWrapper>(env, self, key, digest, ecdsa_verify);
}

// Triple-DES has blocks of 8 bytes, so unpadded data must come in multiples of 8: 24 bytes fit, 20
// do not.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptDes3Ecb(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, des3_ecb_init, Direction::Encrypt, false);
}
// With blocks of 8 bytes, PKCS#7 turns 20 bytes into 24 and 8 bytes into 16.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptDes3EcbPkcs7Padded(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, des3_ecb_init, Direction::Encrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptDes3CbcNoPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, des3_cbc_init, Direction::Encrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptDes3CbcPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, des3_cbc_init, Direction::Encrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptRsaPkcs(JNIEnv* env, jclass, jlong self, jlong key) {
  // The padding of PKCS#1 v1.5 takes at least 11 bytes, so a 2048-bit key, with 256 bytes per
  // block, has room for at most 245 bytes of data.
  return keyed_cipher(env, self, key, [](const JavaSession& s, const JavaKey& k) { return rsa_pkcs_init(s, k, Direction::Encrypt); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptRsaPkcsOaep(JNIEnv* env, jclass, jlong self, jlong key, jint digest, jint mgf) {
  // OAEP costs twice the hash length plus 2 bytes. With a 2048-bit key and SHA-256 that leaves 256
  // - 64 - 2 = 190 bytes for the data.
  return rsa_oaep(env, self, key, digest, mgf, Direction::Encrypt);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptDes3Ecb(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, des3_ecb_init, Direction::Decrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptDes3EcbPkcs7Padded(JNIEnv* env, jclass, jlong self, jlong key) {
  return ecb(env, self, key, des3_ecb_init, Direction::Decrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptDes3CbcNoPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, des3_cbc_init, Direction::Decrypt, false);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptDes3CbcPadding(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv) {
  return cbc(env, self, key, iv, des3_cbc_init, Direction::Decrypt, true);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptRsaPkcs(JNIEnv* env, jclass, jlong self, jlong key) {
  return keyed_cipher(env, self, key, [](const JavaSession& s, const JavaKey& k) { return rsa_pkcs_init(s, k, Direction::Decrypt); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptRsaPkcsOaep(JNIEnv* env, jclass, jlong self, jlong key, jint digest, jint mgf) {
  return rsa_oaep(env, self, key, digest, mgf, Direction::Decrypt);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1encryptRsaNoPadding(JNIEnv* env, jclass, jlong self, jlong key) {
  return keyed_cipher(env, self, key, [](const JavaSession& s, const JavaKey& k) { return rsa_no_padding_init(s, k, Direction::Encrypt); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptRsaNoPadding(JNIEnv* env, jclass, jlong self, jlong key) {
  return keyed_cipher(env, self, key, [](const JavaSession& s, const JavaKey& k) { return rsa_no_padding_init(s, k, Direction::Decrypt); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptDes3DukptCbc(JNIEnv* env, jclass, jlong self, jlong key, jbyteArray iv, jint key_size, jbyteArray ksn, jint bdk_type) {
  return dukpt(env, self, key, DukptMode::Cbc, iv, key_size, ksn, bdk_type);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1decryptDes3DukptEcb(JNIEnv* env, jclass, jlong self, jlong key, jint key_size, jbyteArray ksn, jint bdk_type) {
  // ECB chains no blocks and so has no IV; the nullptr merely fills the parameter, which `dukpt`
  // does not read in this mode.
  return dukpt(env, self, key, DukptMode::Ecb, nullptr, key_size, ksn, bdk_type);
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsSign(JNIEnv* env, jclass, jlong self, jlong key, jint digest) {
  return with_optional_digest<JavaSignatureWrapper>(env, self, key, digest, rsa_pkcs_sign);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsVerify(JNIEnv* env, jclass, jlong self, jlong key, jint digest) {
  return with_optional_digest<JavaVerifyWrapper>(env, self, key, digest, rsa_pkcs_verify);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsPssSign(JNIEnv* env, jclass, jlong self, jlong key, jlong salt_length, jint digest) {
  // The salt length is converted before the digest, so it is reported first if both are bad. For
  // scale: with a 2048-bit key and SHA-256, the longest salt that fits is 256 - 32 - 2 = 222
  // bytes.
  return pss<JavaSignatureWrapper>(env, self, key, salt_length, digest, rsa_pkcs_pss_sign);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaPkcsPssVerify(JNIEnv* env, jclass, jlong self, jlong key, jlong salt_length, jint digest) {
  return pss<JavaVerifyWrapper>(env, self, key, salt_length, digest, rsa_pkcs_pss_verify);
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1aesCmacSign(JNIEnv* env, jclass, jlong self, jlong key) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = from_handle<JavaKey>(key);
    if (refused(env, k)) return 0;
    // CMAC is built on the block cipher itself, so there is no hash to choose and the key is the
    // sole argument to check before the session.
    return open_on<JavaAesCmacSignWrapper>(env, self, [&](JavaSession& s) { return aes_cmac_sign(s, **k); });
  });
}

// Closes the JavaSession; once the calls in progress have left, a session it still holds goes back
// to the pool it came from.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaSession>(env, self);
}

}  // extern "C"
