// The natives of JniUtility: curve and key encodings that need no HSM.
#include "com_quendozxo_orvelant_jce_jni_JniUtility.h"
#include "orvelant/jni/java_calls.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/utility.h"
#include "orvelant/jni/values.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions
namespace utility = orvelant::jni::utility;

namespace {

// The explicit domain parameters, borrowed for one call.
struct EcParameterArgs {
  // Each member holds one Java array for as long as the struct lives, and match() reads them
  // through get(). The struct therefore has to stay in scope until match() has returned, which is
  // why both callers keep it as a local.
  OptionalBytes seed, p, a, b, order, x, y;
  EcParameterArgs(JNIEnv* env, jbyteArray seed_, jbyteArray p_, jbyteArray a_, jbyteArray b_,
                  jbyteArray order_, jbyteArray x_, jbyteArray y_)
      : seed(env, seed_), p(env, p_), a(env, a_), b(env, b_), order(env, order_), x(env, x_), y(env, y_) {}
  // Call this only after call::pending has come back false: an array that could not be read is
  // reported through the pending exception, not through this result. The cofactor is handed on as
  // it came from Java, with no range check here. The result carries both the curve and its OID,
  // and each caller uses one of them.
  JniResult<utility::CurveAndOid> match(jint cofactor) const {
    return utility::ec_parameter_to_curve_id_and_oid(seed.get(), p.get(), a.get(), b.get(),
                                                     order.get(), x.get(), y.get(), cofactor);
  }
};

// Turns a result into the jlong that Java keeps. The value is moved out of `r` into a new handle
// of type T; an error becomes a Java exception and 0. Java discards a native's return value when
// an exception is pending, so that 0 is not seen as a handle.
template <typename T>
jlong handle_or_throw(JNIEnv* env, JniResult<T> r) {
  if (!r) {
    r.error().throw_java_exception(env);
    return 0;
  }
  return new_handle(env, std::move(*r));
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_dummyRsaPrivateKeyPkcs8EncodingForKeyStore(
    JNIEnv* env, jclass, jbyteArray private_exponent) {
  // The lambda names its return type because its branches return both nullptr and a jbyteArray,
  // from which the compiler could not deduce a single type.
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    // `bytes` ends up pointing into this slot, so the slot is declared first and must outlive the
    // encoding call below.
    std::optional<JavaByteArray> borrowed;
    auto bytes = require_bytes(env, private_exponent, borrowed);
    if (!bytes) {
      bytes.error().throw_java_exception(env);
      return nullptr;
    }
    // A second kind of failure: the array was not null, but its elements could not be fetched. The
    // exception is already pending then, so nothing more is thrown.
    if (call::pending(env)) return nullptr;
    auto der = utility::dummy_rsa_private_key_pkcs8_encoding_for_key_store((*bytes)->to_slice());
    if (!der) {
      der.error().throw_java_exception(env);
      return nullptr;
    }
    // The encoding leaves its secret wrapper only here, to be copied into the Java array; that
    // copy is then in the hands of the Java caller.
    return new_byte_array(env, der->inner_secret());
  });
}

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1digestLength(JNIEnv* env, jclass, jint mechanism) {
  return guarded(env, jint{0}, [&]() -> jint {
    auto m = digest_mechanism_from_jint(mechanism);
    if (!m) {
      m.error().throw_java_exception(env);
      return 0;
    }
    // The length counts bytes, not bits: a 256-bit digest gives 32.
    return static_cast<jint>(orvelant::core::length_bytes(*m));
  });
}

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1ecParameterToCurveId(
    JNIEnv* env, jclass, jbyteArray seed, jbyteArray p, jbyteArray a, jbyteArray b, jbyteArray order,
    jbyteArray x, jbyteArray y, jint cofactor) {
  return guarded(env, jint{0}, [&]() -> jint {
    // Seven arrays are taken up at once, and the single check that follows covers them all.
    const EcParameterArgs args(env, seed, p, a, b, order, x, y);
    if (call::pending(env)) return 0;  // the VM could not hand an array over
    auto r = args.match(cofactor);
    if (!r) {
      r.error().throw_java_exception(env);
      return 0;
    }
    // Only the curve half of the match is used; ecParameterToBytes runs the same match and returns
    // the OID half.
    return curve_id_as_jint(r->curve);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_ecParameterToBytes(
    JNIEnv* env, jclass, jbyteArray seed, jbyteArray p, jbyteArray a, jbyteArray b, jbyteArray order,
    jbyteArray x, jbyteArray y, jint cofactor) {
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    const EcParameterArgs args(env, seed, p, a, b, order, x, y);
    if (call::pending(env)) return nullptr;
    auto r = args.match(cofactor);
    if (!r) {
      r.error().throw_java_exception(env);
      return nullptr;
    }
    return new_byte_array(env, r->oid);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1ecPointAndCurveIdToBytes(
    JNIEnv* env, jclass, jint curve_id, jbyteArray x, jbyteArray y) {
  return guarded(env, jbyteArray{nullptr}, [&]() -> jbyteArray {
    // The curve number is converted before the arrays are touched, so an unknown number is
    // reported first, whatever x and y hold.
    auto curve = curve_id_from_jint(curve_id);
    if (!curve) {
      curve.error().throw_java_exception(env);
      return nullptr;
    }
    const OptionalBytes xs(env, x), ys(env, y);
    if (call::pending(env)) return nullptr;
    auto point = utility::ec_point_and_curve_id_to_bytes(*curve, xs.get(), ys.get());
    if (!point) {
      point.error().throw_java_exception(env);
      return nullptr;
    }
    return new_byte_array(env, *point);
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1ecCurveIdToEcParameter(
    JNIEnv* env, jclass, jint curve_id) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto curve = curve_id_from_jint(curve_id);
    if (!curve) {
      curve.error().throw_java_exception(env);
      return 0;
    }
    // No array is read here, so no pending check is needed before the call.
    return handle_or_throw(env, utility::ec_curve_id_to_ec_parameter(*curve));
  });
}

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1ecParameterOidToCurveId(
    JNIEnv* env, jclass, jbyteArray oid) {
  return guarded(env, jint{0}, [&]() -> jint {
    const OptionalBytes bytes(env, oid);
    if (call::pending(env)) return 0;
    auto curve = utility::ec_parameter_oid_to_curve_id(bytes.get());
    if (!curve) {
      curve.error().throw_java_exception(env);
      return 0;
    }
    // Goes through the counterpart of curve_id_from_jint rather than a plain cast, so that the
    // number returned is one the natives taking a curve id understand.
    return curve_id_as_jint(*curve);
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1ecPublicKeyFromX509EncodedBytes(
    JNIEnv* env, jclass, jbyteArray encoded) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const OptionalBytes bytes(env, encoded);
    if (call::pending(env)) return 0;
    // `bytes` is destroyed when the lambda returns, while the handle lives on in Java. The key
    // behind the handle must therefore own its data and not keep a view of this buffer. The same
    // holds for the three key parsers below.
    return handle_or_throw(env, utility::ec_public_key_from_x509_encoded_bytes(bytes.get()));
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1ecPrivateKeyFromPkcs8EncodedBytes(
    JNIEnv* env, jclass, jbyteArray encoded) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const OptionalBytes bytes(env, encoded);
    if (call::pending(env)) return 0;
    // PKCS#8 is the private key container and X.509 the public one, so the parsers are not
    // interchangeable even for the same curve.
    return handle_or_throw(env, utility::ec_private_key_from_pkcs8_encoded_bytes(bytes.get()));
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1rsaPrivateKeyFromPkcs8EncodedBytes(
    JNIEnv* env, jclass, jbyteArray encoded) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const OptionalBytes bytes(env, encoded);
    if (call::pending(env)) return 0;
    return handle_or_throw(env, utility::rsa_private_key_from_pkcs8_encoded_bytes(bytes.get()));
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1rsaPublicKeyFromX509EncodedBytes(
    JNIEnv* env, jclass, jbyteArray encoded) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    const OptionalBytes bytes(env, encoded);
    if (call::pending(env)) return 0;
    return handle_or_throw(env, utility::rsa_public_key_from_x509_encoded_bytes(bytes.get()));
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniUtility_do_1delete(JNIEnv* env, jclass, jlong self) {
  // The template argument decides which type the handle is treated as, so it has to agree with the
  // type the handle was created for.
  delete_native<Utility>(env, self);
}

}  // extern "C"
