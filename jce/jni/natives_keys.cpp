// The natives of the key builder classes and the key natives of OperationContext: key generation,
// import, unwrap, search, attribute reads, derivation, key information and persistence.
//
// An attribute native converts its CoreAttribute before it looks at the builder, so a bad
// attribute is reported first. A terminal native examines the key handle first, then its arrays
// from left to right (each borrowed once accepted, all released on every path), then its numbers,
// the receiver last.
#include "com_quendozxo_orvelant_jce_jni_AesCmacKdfKeyDerivationBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_AsymmetricKeyBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_EcPrivateKeyImportBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_EcPublicKeyImportBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_GetAttributesBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_OperationContext.h"
#include "com_quendozxo_orvelant_jce_jni_OrvelantObjectFinder.h"
#include "com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_RsaPublicKeyImportBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_SymmetricKeyBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_SymmetricKeyImportBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder.h"
#include "orvelant/jni/java_calls.h"
#include "orvelant/jni/attribute_conversion.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/natives.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions
using orvelant::core::Attribute;

namespace {

// Converts the attribute, then hands it to `add` on the builder behind `self`.
template <typename Holder, typename Add>
void add_attribute_native(JNIEnv* env, jlong self, jobject attribute, Add add) {
  guarded(env, [&] {
    auto converted = convert_java_attribute(env, attribute);
    // An empty result ends the call with nothing thrown here, unlike a refusal by `add` below,
    // whose error object still has to be turned into an exception.
    if (!converted) return;
    // The native returns nothing to Java, yet on_handle works with a value: the 0 given as
    // fallback and the 0 returned by the lambda just settle that type and are dropped.
    on_handle<Holder>(env, self, 0, [&](Holder& holder) {
      // The attribute is moved into the builder, so `converted` must not be read after this line.
      // The init-statement keeps `added` alive for the branch that throws its error.
      if (auto added = add(holder, std::move(*converted)); !added) added.error().throw_java_exception(env);
      return 0;
    });
  });
}

// The form for builders with a single add_attribute member. `Holder` has to be named at the call,
// since it does not occur in the parameters and cannot be deduced. The overload above is chosen by
// its fourth argument, which the asymmetric builder needs to tell its public template from its
// private one.
template <typename Holder>
void add_attribute_native(JNIEnv* env, jlong self, jobject attribute) {
  add_attribute_native<Holder>(env, self, attribute, [](Holder& h, Attribute a) { return h.add_attribute(std::move(a)); });
}

// A new handle for the value, or 0 with the error thrown.
template <typename T>
jlong handle_of(JNIEnv* env, JniResult<T> r) {
  // The error is thrown before the return because the 0 says nothing about the cause; the JVM
  // raises the pending exception as soon as the native has returned.
  if (!r) {
    r.error().throw_java_exception(env);
    return 0;
  }
  // The value is moved out of `r`, so its lifetime no longer ends with this call. T is deduced
  // from the result, which makes the type behind the handle follow what the operation returned.
  return new_handle(env, std::move(*r));
}

// The common path of generate, import, unwrap and derive: `run` gets the builder behind `self`,
// and the key it makes becomes a handle. Natives with further arguments check and capture those
// first and call this last, so `run` starts with its inputs already accepted.
template <typename Holder, typename Run>
jlong terminal_native(JNIEnv* env, jlong self, Run run) {
  return on_handle<Holder>(env, self, jlong{0}, [&](Holder& holder) { return handle_of(env, run(holder)); });
}

// The receiver's operation with a result that becomes a handle.
template <typename Op>
jlong session_native(JNIEnv* env, jlong self, Op op) {
  // Builders, EC parameters and EC points all pass through here, since handle_of deduces the value
  // type from what `op` returns. The fallback is written jlong{0} and not 0 so that it has the
  // same type as the handle.
  return on_handle<JavaSession>(env, self, jlong{0}, [&](JavaSession& s) { return handle_of(env, op(s)); });
}

// The key behind a key handle, held for the call; a refused handle throws and gives nothing.
std::optional<Ref<JavaKey>> key_argument(JNIEnv* env, jlong key) {
  // `k` is a result that holds a Ref, and the caller gets an optional that holds the same Ref.
  // That is why the natives write `**k`: the first star opens the optional, the second reaches the
  // JavaKey.
  auto k = from_handle<JavaKey>(key);
  if (!k) {
    k.error().throw_java_exception(env);
    return std::nullopt;
  }
  // The hold on the key moves to the caller, who must keep the optional in a local variable until
  // the operation has returned. Using it as a temporary would give up the hold too early.
  return std::move(*k);
}

// A required byte[] borrowed into `slot`; null throws DATA_POINTER_NULL (the arrays borrowed
// before it are released by their slots).
bool borrow(JNIEnv* env, jbyteArray array, std::optional<JavaByteArray>& slot) {
  // The JavaByteArray is built inside `slot`, which belongs to the caller, and `borrowed` gives
  // access to it there. The slot must therefore outlive each slice taken from it.
  auto borrowed = require_bytes(env, array, slot);
  if (!borrowed) {
    borrowed.error().throw_java_exception(env);
    return false;
  }
  // An array that was accepted can still answer false to ok(). Nothing is thrown for that here;
  // the false makes the caller return at once, before it takes a slice.
  return (*borrowed)->ok();
}

// True means that an exception is now pending and the caller has to return without further work.
// It reads the error and not the value, so it serves results of different value types.
template <typename R>
bool failed(JNIEnv* env, const JniResult<R>& r) {
  if (r) return false;
  r.error().throw_java_exception(env);
  return true;
}

// `r` is taken by value, so the native bytes stay alive until the Java array has been built from
// them.
jbyteArray bytes_result(JNIEnv* env, JniResult<orvelant::core::Bytes> r) {
  if (failed(env, r)) return nullptr;
  return new_byte_array(env, *r);
}

// A key operation of the receiver whose result is bytes.
template <typename Op>
jbyteArray key_bytes_native(JNIEnv* env, jlong self, jlong key, Op op) {
  // `k` stays in scope around the whole session call, so the key is held until the result has been
  // turned into a Java array. Both callers pass a lambda that captures nothing and just names the
  // session member to run.
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    auto k = key_argument(env, key);
    if (!k) return nullptr;
    return on_handle<JavaSession>(env, self, jbyteArray{nullptr}, [&](JavaSession& s) { return bytes_result(env, op(s, **k)); });
  });
}

// The key type of a derivation builder: absent for null or a constant with no counterpart here.
// When the constant's name cannot be read, the exception of that call into Java stays pending and
// the caller returns at once (call::pending).
std::optional<orvelant::core::KeyType> key_type_argument(JNIEnv* env, jobject type) {
  // Two outcomes come back as an empty optional: no type, which is passed on to the builder, and a
  // failed read of the constant. The return value does not tell them apart, so a new caller has to
  // test for a pending exception before using it.
  return java_key_type_to_native_key_type(env, type);
}

}  // namespace

extern "C" {

// ---- OperationContext: builders ----

#define ORV_SESSION_BUILDER_NATIVE(Method, operation)                                                            \
  JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1##Method(JNIEnv* env, jclass, \
                                                                                            jlong self) {        \
    return session_native(env, self, [](JavaSession& s) { return s.operation(); });                             \
  }
// JNI writes an underscore inside a Java name as _1, so do_1createAesKeyBuilder is bound to the
// Java method do_createAesKeyBuilder. The first macro argument must match the Java name exactly,
// or the JVM will not find the function; the second is the JavaSession member to call.
ORV_SESSION_BUILDER_NATIVE(createAesKeyBuilder, create_aes_key_builder)
ORV_SESSION_BUILDER_NATIVE(createGenericSecretKeyBuilder, create_generic_secret_key_builder)
ORV_SESSION_BUILDER_NATIVE(createTripleDesKeyBuilder, create_triple_des_key_builder)
ORV_SESSION_BUILDER_NATIVE(createRsaKeyPairBuilder, create_rsa_key_pair_builder)
ORV_SESSION_BUILDER_NATIVE(createEcKeyPairBuilder, create_ec_key_pair_builder)
ORV_SESSION_BUILDER_NATIVE(createImportAesKeyBuilder, create_import_aes_key_builder)
ORV_SESSION_BUILDER_NATIVE(createImportTripleDesKeyBuilder, create_import_triple_des_key_builder)
ORV_SESSION_BUILDER_NATIVE(createImportGenericSecretKeyBuilder, create_import_generic_secret_key_builder)
ORV_SESSION_BUILDER_NATIVE(createImportRsaPublicKeyBuilder, create_import_rsa_public_key_builder)
ORV_SESSION_BUILDER_NATIVE(createImportRsaPrivateKeyBuilder, create_import_rsa_private_key_builder)
ORV_SESSION_BUILDER_NATIVE(createImportEcPublicKeyBuilder, create_import_ec_public_key_builder)
ORV_SESSION_BUILDER_NATIVE(createImportEcPrivateKeyBuilder, create_import_ec_private_key_builder)
ORV_SESSION_BUILDER_NATIVE(createFindObjectsBuilder, create_find_objects_builder)
#undef ORV_SESSION_BUILDER_NATIVE

// Not offered: throws whether or not the context holds a session.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1createPaymentPreviewKeyPairBuilder(
    JNIEnv* env, jclass, jlong self) {
  return session_native(env, self, [](JavaSession& s) { return s.create_payment_preview_keypair_builder(); });
}

// Not offered: the enumerations are checked as every native checks them, then the import refuses
// whether or not the context holds a session.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1importBdkKeyBuilder(
    JNIEnv* env, jclass, jlong self, jint hash1, jint hash2, jint bdk_type) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    // The lambda runs at once and stops at the first value refused, so one exception is thrown
    // even if several are bad. With hash2 and bdk_type both unknown, hash1 passes, the error for
    // hash2 is returned and bdk_type is not examined. The converted values are dropped, as the
    // import takes no arguments.
    const std::optional<ThrowJavaException> refused = [&]() -> std::optional<ThrowJavaException> {
      // `h` ends with this if statement, so its error is moved out into the returned optional
      // instead of being referred to.
      if (auto h = hash_algorithm_from_jint(hash1); !h) return std::move(h).error();
      if (auto h = hash_algorithm_from_jint(hash2); !h) return std::move(h).error();
      if (auto t = bdk_type_from_jint(bdk_type); !t) return std::move(t).error();
      return std::nullopt;
    }();
    if (refused) {
      refused->throw_java_exception(env);
      return 0;
    }
    return session_native(env, self, [](JavaSession& s) { return s.import_bdk_key_builder(); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1createGetAttributesBuilder(
    JNIEnv* env, jclass, jlong self, jlong key) {
  // `k` is declared outside the session call and captured by reference, so the key stays held
  // until the new builder has its handle.
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = key_argument(env, key);
    if (!k) return 0;
    return session_native(env, self, [&](JavaSession& s) { return s.create_get_attributes_builder(**k); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1initEcdhDerivedKeyBuilder(
    JNIEnv* env, jclass, jlong self, jobject key_type) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const auto type = key_type_argument(env, key_type);
    // Without this test a failed read would look like an absent key type: a builder would be
    // created, and JNI calls would go on while an exception is pending.
    if (call::pending(env)) return 0;
    return session_native(env, self, [&](JavaSession& s) { return s.init_ecdh_derived_key_builder(type); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1initAesCmacKdfDerivedKeyBuilder(
    JNIEnv* env, jclass, jlong self, jobject key_type) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const auto type = key_type_argument(env, key_type);
    // The same rule as for the ECDH builder: an empty `type` is passed on as it is, except when a
    // pending exception is the reason for it.
    if (call::pending(env)) return 0;
    return session_native(env, self, [&](JavaSession& s) { return s.init_aes_cmac_kdf_derived_key_builder(type); });
  });
}

// ---- OperationContext: key information, persistence, ECDH and labels ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1getEcParameter(JNIEnv* env, jclass,
                                                                                              jlong self, jlong key) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = key_argument(env, key);
    if (!k) return 0;
    // The value becomes a handle and not a byte array, unlike the encoded point and the public key
    // DER below, so this goes through session_native instead of key_bytes_native.
    return session_native(env, self, [&](JavaSession& s) { return s.get_ec_parameter(**k); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1getEcPointWithXAndYCoordinates(
    JNIEnv* env, jclass, jlong self, jlong key) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = key_argument(env, key);
    if (!k) return 0;
    return session_native(env, self, [&](JavaSession& s) { return s.get_ec_point_with_x_and_y_coordinates(**k); });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1getEncodedOfEcPoint(
    JNIEnv* env, jclass, jlong self, jlong key) {
  return key_bytes_native(env, self, key, [](JavaSession& s, JavaKey& k) { return s.get_encoded_of_ec_point(k); });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1rsaToPublicKeyDer(
    JNIEnv* env, jclass, jlong self, jlong key) {
  return key_bytes_native(env, self, key, [](JavaSession& s, JavaKey& k) { return s.rsa_to_public_key_der(k); });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1persistKey(JNIEnv* env, jclass,
                                                                                         jlong self, jlong key) {
  guarded(env, [&] {
    auto k = key_argument(env, key);
    if (!k) return;
    // Persisting gives Java no value. A refusal leaves its exception pending, and the answer of
    // `failed` is dropped because no later step is left to skip.
    on_handle<JavaSession>(env, self, 0, [&](JavaSession& s) {
      (void)failed(env, s.persist_key(**k));
      return 0;
    });
  });
}

// The shared secret is copied into the Java array; its native copy is wiped when it goes.
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1ecdhWithoutDerivation(
    JNIEnv* env, jclass, jlong self, jlong key, jbyteArray x, jbyteArray y) {
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    auto k = key_argument(env, key);
    if (!k) return nullptr;
    std::optional<JavaByteArray> xs, ys;
    // The || stops at the first array refused. With x null, y is not touched and one exception is
    // thrown; with x good and y null, the return destroys `xs`, which releases x.
    if (!borrow(env, x, xs) || !borrow(env, y, ys)) return nullptr;
    return on_handle<JavaSession>(env, self, jbyteArray{nullptr}, [&](JavaSession& s) -> jbyteArray {
      auto secret = s.ecdh_without_derivation(**k, xs->to_slice(), ys->to_slice());
      if (failed(env, secret)) return nullptr;
      // The array is built from `secret` in place. Passing the secret on by value would put
      // another native copy of it in memory.
      return new_byte_array(env, *secret);
    });
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationContext_do_1findAllLabels(JNIEnv* env,
                                                                                                    jclass, jlong self) {
  return on_handle<JavaSession>(env, self, jobjectArray{nullptr}, [&](JavaSession& s) -> jobjectArray {
    auto labels = s.find_all_labels();
    // This looks at the result and not at its size, so a search that finds no labels is no failure
    // and still goes on to new_string_array.
    if (failed(env, labels)) return nullptr;
    return new_string_array(env, *labels);
  });
}

// ---- the attribute natives ----

#define ORV_ADD_ATTRIBUTE_NATIVE(Class, Holder)                                                                    \
  JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_##Class##_do_1addAttribute(JNIEnv* env, jclass,       \
                                                                                      jlong self, jobject attr) { \
    add_attribute_native<Holder>(env, self, attr);                                                                 \
  }
// Each line pairs a Java class with the holder type behind its handles, and the import and delete
// lists below must use the same pairs. OrvelantObjectFinder is the one whose holder,
// JavaFindObjectsBuilder, does not simply repeat the class name. AsymmetricKeyBuilder is left out
// because it has two templates.
ORV_ADD_ATTRIBUTE_NATIVE(GetAttributesBuilder, JavaGetAttributesBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(OrvelantObjectFinder, JavaFindObjectsBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(SymmetricKeyBuilder, JavaSymmetricKeyBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(UnwrapKeyBuilder, JavaUnwrapKeyBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(EcdhKeyDerivationBuilder, JavaEcdhKeyDerivationBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(SymmetricKeyImportBuilder, JavaSymmetricKeyImportBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(RsaPublicKeyImportBuilder, JavaRsaPublicKeyImportBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(RsaPrivateKeyImportBuilder, JavaRsaPrivateKeyImportBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(EcPublicKeyImportBuilder, JavaEcPublicKeyImportBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(EcPrivateKeyImportBuilder, JavaEcPrivateKeyImportBuilder)
ORV_ADD_ATTRIBUTE_NATIVE(AesCmacKdfKeyDerivationBuilder, JavaAesCmacKdfKeyDerivationBuilder)
#undef ORV_ADD_ATTRIBUTE_NATIVE

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_AsymmetricKeyBuilder_do_1addAttributeToPublicTemplate(
    JNIEnv* env, jclass, jlong self, jobject attribute) {
  // Both asymmetric natives resolve the same holder, and the lambda decides which template
  // receives the attribute.
  add_attribute_native<JavaAsymmetricKeyBuilder>(env, self, attribute, [](JavaAsymmetricKeyBuilder& h, Attribute a) {
    return add_attribute_to_public_template(h, std::move(a));
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_AsymmetricKeyBuilder_do_1addAttributeToPrivateTemplate(
    JNIEnv* env, jclass, jlong self, jobject attribute) {
  // Swapping the two template functions would still compile, as they take the same arguments, but
  // attributes meant for the private key would then end up in the public template.
  add_attribute_native<JavaAsymmetricKeyBuilder>(env, self, attribute, [](JavaAsymmetricKeyBuilder& h, Attribute a) {
    return add_attribute_to_private_template(h, std::move(a));
  });
}

// ---- the terminal natives ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_SymmetricKeyBuilder_do_1generate(JNIEnv* env, jclass,
                                                                                           jlong self) {
  // Which `generate` runs depends on the type of `h`: a JavaSymmetricKeyBuilder here, a
  // JavaAsymmetricKeyBuilder in the next native, although the lambda text is the same.
  return terminal_native<JavaSymmetricKeyBuilder>(env, self, [](auto& h) { return generate(h); });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_AsymmetricKeyBuilder_do_1generate(JNIEnv* env, jclass,
                                                                                            jlong self) {
  // One handle comes back for the whole pair; its type is that of the value `generate` gives, not
  // JavaKey by assumption.
  return terminal_native<JavaAsymmetricKeyBuilder>(env, self, [](auto& h) { return generate(h); });
}

// An import takes no argument besides the receiver, so whatever it needs must have been added to
// the builder beforehand.
#define ORV_IMPORT_NATIVE(Class, Holder)                                                                       \
  JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_##Class##_do_1importKey(JNIEnv* env, jclass,     \
                                                                                    jlong self) {             \
    return terminal_native<Holder>(env, self, [](auto& h) { return import_key(h); });                         \
  }
ORV_IMPORT_NATIVE(SymmetricKeyImportBuilder, JavaSymmetricKeyImportBuilder)
ORV_IMPORT_NATIVE(RsaPublicKeyImportBuilder, JavaRsaPublicKeyImportBuilder)
ORV_IMPORT_NATIVE(RsaPrivateKeyImportBuilder, JavaRsaPrivateKeyImportBuilder)
ORV_IMPORT_NATIVE(EcPublicKeyImportBuilder, JavaEcPublicKeyImportBuilder)
ORV_IMPORT_NATIVE(EcPrivateKeyImportBuilder, JavaEcPrivateKeyImportBuilder)
#undef ORV_IMPORT_NATIVE

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder_do_1unwrap(JNIEnv* env, jclass, jlong self,
                                                                                      jlong key, jbyteArray wrapped) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = key_argument(env, key);
    if (!k) return 0;
    std::optional<JavaByteArray> bytes;
    // The array is given back when `bytes` is destroyed at the end of this lambda, after unwrap
    // has returned. Locals go in reverse order, so the array is released before the hold on the
    // key.
    if (!borrow(env, wrapped, bytes)) return 0;
    return terminal_native<JavaUnwrapKeyBuilder>(env, self, [&](auto& h) { return unwrap(h, **k, bytes->to_slice()); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
    JNIEnv* env, jclass, jlong self, jlong key, jbyteArray x, jbyteArray y) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = key_argument(env, key);
    if (!k) return 0;
    std::optional<JavaByteArray> xs, ys;
    if (!borrow(env, x, xs) || !borrow(env, y, ys)) return 0;
    // The inputs are the same as for do_ecdhWithoutDerivation, but the outcome is a handle, so
    // this native puts no secret bytes into a Java array.
    return terminal_native<JavaEcdhKeyDerivationBuilder>(
        env, self, [&](auto& h) { return ecdh_derive_key(h, **k, xs->to_slice(), ys->to_slice()); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_AesCmacKdfKeyDerivationBuilder_do_1aesCmacKdfDeriveKey(
    JNIEnv* env, jclass, jlong self, jlong key, jbyteArray fixed_input, jlong counter_offset) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto k = key_argument(env, key);
    if (!k) return 0;
    std::optional<JavaByteArray> input;
    if (!borrow(env, fixed_input, input)) return 0;
    // A Java long can hold values that an unsigned 32-bit number cannot, such as -1 or 4294967296,
    // so the conversion gives a result that has to be checked before `*offset` is read.
    auto offset = jlong_to_u32(counter_offset);
    if (failed(env, offset)) return 0;
    // The lambda refers to `k`, `input` and `offset` without copying them. This works because
    // terminal_native runs it before returning and does not keep it.
    return terminal_native<JavaAesCmacKdfKeyDerivationBuilder>(
        env, self, [&](auto& h) { return aes_cmac_kdf_derive_key(h, **k, input->to_slice(), *offset); });
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_quendozxo_orvelant_jce_jni_OrvelantObjectFinder_do_1find(JNIEnv* env, jclass,
                                                                                              jlong self) {
  return on_handle<JavaFindObjectsBuilder>(env, self, jobjectArray{nullptr}, [&](auto& h) -> jobjectArray {
    auto keys = find(h);
    if (failed(env, keys)) return nullptr;
    // Each key found is moved out of `keys` into a handle of its own, which is then stored in the
    // native handle field of a Java CoreKey object. Once moved, a key is no longer freed with the
    // vector, so the array builder also gets a function that deletes a handle, as a JavaKey, the
    // type it was made from.
    return new_handle_object_array(
        env, FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD, keys->size(),
        [&](size_t i) { return into_handle(std::move((*keys)[i])); },
        [](jlong handle) { (void)delete_handle<JavaKey>(handle); });
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_quendozxo_orvelant_jce_jni_GetAttributesBuilder_do_1fetch(JNIEnv* env, jclass,
                                                                                               jlong self) {
  return on_handle<JavaGetAttributesBuilder>(env, self, jobjectArray{nullptr}, [&](auto& h) -> jobjectArray {
    auto attributes = fetch(h);
    if (failed(env, attributes)) return nullptr;
    // The Java array is built while `attributes` is still in scope. A failed fetch has already
    // returned null above, so Java does not get a partly filled array from it.
    return java_attribute_array(env, *attributes);
  });
}

// ---- delete: frees the holder with whatever it still holds ----

#define ORV_DELETE_NATIVE(Class, Holder)                                                                           \
  JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_##Class##_do_1delete(JNIEnv* env, jclass, jlong self) { \
    delete_native<Holder>(env, self);                                                                              \
  }
// AsymmetricKeyBuilder is in this list though not in the attribute list, because its attributes go
// through two natives of its own while its deletion is like the others. A new builder class needs
// a line here, or its Java side has no native to free the holder with.
ORV_DELETE_NATIVE(GetAttributesBuilder, JavaGetAttributesBuilder)
ORV_DELETE_NATIVE(OrvelantObjectFinder, JavaFindObjectsBuilder)
ORV_DELETE_NATIVE(AsymmetricKeyBuilder, JavaAsymmetricKeyBuilder)
ORV_DELETE_NATIVE(SymmetricKeyBuilder, JavaSymmetricKeyBuilder)
ORV_DELETE_NATIVE(UnwrapKeyBuilder, JavaUnwrapKeyBuilder)
ORV_DELETE_NATIVE(EcdhKeyDerivationBuilder, JavaEcdhKeyDerivationBuilder)
ORV_DELETE_NATIVE(SymmetricKeyImportBuilder, JavaSymmetricKeyImportBuilder)
ORV_DELETE_NATIVE(RsaPublicKeyImportBuilder, JavaRsaPublicKeyImportBuilder)
ORV_DELETE_NATIVE(RsaPrivateKeyImportBuilder, JavaRsaPrivateKeyImportBuilder)
ORV_DELETE_NATIVE(EcPublicKeyImportBuilder, JavaEcPublicKeyImportBuilder)
ORV_DELETE_NATIVE(EcPrivateKeyImportBuilder, JavaEcPrivateKeyImportBuilder)
ORV_DELETE_NATIVE(AesCmacKdfKeyDerivationBuilder, JavaAesCmacKdfKeyDerivationBuilder)
#undef ORV_DELETE_NATIVE

}  // extern "C"
