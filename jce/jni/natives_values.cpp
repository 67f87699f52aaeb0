// The natives of the key and key-material value classes: CoreKey, CoreKeyPair, EcPoint,
// EcParameter, EcPublicKey, EcPrivateKey, RsaPublicKey, RsaPrivateKey and
// RsaPrivateKeyCrtComponents. They read their object, move a key out of a pair, or free it.
#include "com_quendozxo_orvelant_jce_jni_CoreKey.h"
#include "com_quendozxo_orvelant_jce_jni_CoreKeyPair.h"
#include "com_quendozxo_orvelant_jce_jni_EcParameter.h"
#include "com_quendozxo_orvelant_jce_jni_EcPoint.h"
#include "com_quendozxo_orvelant_jce_jni_EcPrivateKey.h"
#include "com_quendozxo_orvelant_jce_jni_EcPublicKey.h"
#include "com_quendozxo_orvelant_jce_jni_RsaPrivateKey.h"
#include "com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents.h"
#include "com_quendozxo_orvelant_jce_jni_RsaPublicKey.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/values.h"

#include <type_traits>

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions
using orvelant::core::EcParameter;
using orvelant::core::EcPoint;
using orvelant::crypto::ec::EcPrivateKey;
using orvelant::crypto::ec::EcPublicKey;
using orvelant::crypto::rsa::RsaPrivateKey;
using orvelant::crypto::rsa::RsaPublicKey;

// The private numbers live in buffers that wipe themselves when released, and the getters copy
// them straight into the new Java array: no other native copy is left behind.
static_assert(std::is_same_v<decltype(EcPrivateKey::private_scalar), orvelant::util::SecureBytes>);
// If the type of d changes, the build stops here, before the getter below could hand out bytes
// from storage that does not wipe itself.
static_assert(std::is_same_v<decltype(RsaPrivateKey::d), orvelant::util::SecureBytes>);
// Checks p alone: the types of q, dmp1, dmq1 and iqmp are not compared here, so a change to one of
// them has to be looked at by hand.
static_assert(std::is_same_v<decltype(RsaCrtComponents::p), orvelant::util::SecureBytes>);

namespace {

// A getter of a byte string: a new byte[] with a copy.
template <typename T, typename Field>
jbyteArray bytes_of(JNIEnv* env, jlong self, Field field) {
  // `field` returns a view into the object, and the Java array is made inside the callback, while
  // on_handle still holds that object. A getter that let the view escape the callback would read
  // memory that a delete may have freed. When the handle is refused, the result is null.
  return on_handle<T>(env, self, jbyteArray{nullptr},
                      [&](T& v) { return new_byte_array(env, field(v)); });
}

// Gives the different byte containers of these classes one common type without copying. The span
// is valid only as long as `b` is, so it must be taken from a field of the object and not from a
// temporary.
template <typename Bytes>
std::span<const uint8_t> view(const Bytes& b) {
  return {b.data(), b.size()};
}

// The member pointer selects which half of the pair is taken, so both natives share one body. This
// is a change to the pair and not a read: take() moves the key out of the slot.
jlong take_key(JNIEnv* env, jlong self, JavaKey JavaKeyPair::*slot) {
  // The key gets a JavaKey and a handle of its own, independent of the pair. The caller then has
  // two things to free: the new key and the pair it came from.
  return on_handle<JavaKeyPair>(env, self, jlong{0},
                                [&](JavaKeyPair& pair) { return new_handle(env, JavaKey{(pair.*slot).take()}); });
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_quendozxo_orvelant_jce_jni_CoreKey_do_1isDestroyed(JNIEnv* env, jclass, jlong self) {
  // Destroyed means that the wrapper is still there but holds no key, which is different from
  // deleted. The handle must therefore still be live; a refused handle answers false with an
  // exception pending, and that false says nothing about the key.
  return on_handle<JavaKey>(env, self, jboolean{JNI_FALSE},
                            [](JavaKey& k) { return k.get() ? jboolean{JNI_FALSE} : jboolean{JNI_TRUE}; });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_CoreKey_do_1delete(JNIEnv* env, jclass, jlong self) {
  // Frees the wrapper itself. After this the handle must not be used again, not even to ask
  // whether the key is destroyed.
  delete_native<JavaKey>(env, self);
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_CoreKeyPair_do_1takePrivateKey(JNIEnv* env, jclass, jlong self) {
  // The public key stays in the pair and can be taken separately, before or after this call.
  return take_key(env, self, &JavaKeyPair::private_key);
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_CoreKeyPair_do_1takePublicKey(JNIEnv* env, jclass, jlong self) {
  return take_key(env, self, &JavaKeyPair::public_key);
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_CoreKeyPair_do_1delete(JNIEnv* env, jclass, jlong self) {
  // Frees the pair with whatever it still holds. Keys taken out earlier live behind their own
  // handles and are not touched.
  delete_native<JavaKeyPair>(env, self);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPoint_do_1getXCoordinate(JNIEnv* env, jclass, jlong self) {
  // Returns the bytes as they are stored; no sign byte is added or removed here, so a Java caller
  // that builds a BigInteger from them has to treat them as an unsigned magnitude.
  return bytes_of<EcPoint>(env, self, [](EcPoint& p) { return view(p.x); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPoint_do_1getYCoordinate(JNIEnv* env, jclass, jlong self) {
  return bytes_of<EcPoint>(env, self, [](EcPoint& p) { return view(p.y); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPoint_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<EcPoint>(env, self);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getSeed(JNIEnv* env, jclass, jlong self) {
  return on_handle<EcParameter>(env, self, jbyteArray{nullptr}, [&](EcParameter& p) {
    // The seed is optional, which is why this getter does not use bytes_of. Null with no exception
    // pending means that the parameters have no seed; null with one pending means that the call
    // failed.
    return p.seed ? new_byte_array(env, view(*p.seed)) : nullptr;
  });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getP(JNIEnv* env, jclass, jlong self) {
  return bytes_of<EcParameter>(env, self, [](EcParameter& p) { return view(p.p); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getA(JNIEnv* env, jclass, jlong self) {
  return bytes_of<EcParameter>(env, self, [](EcParameter& p) { return view(p.a); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getB(JNIEnv* env, jclass, jlong self) {
  return bytes_of<EcParameter>(env, self, [](EcParameter& p) { return view(p.b); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getOrder(JNIEnv* env, jclass, jlong self) {
  return bytes_of<EcParameter>(env, self, [](EcParameter& p) { return view(p.order); });
}
JNIEXPORT jshort JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getCofactor(JNIEnv* env, jclass, jlong self) {
  // The braces forbid a narrowing conversion: if the cofactor field became a type whose values may
  // not fit in a signed 16-bit jshort, this line would stop compiling instead of cutting the
  // number off.
  return on_handle<EcParameter>(env, self, jshort{0}, [](EcParameter& p) { return jshort{p.cofactor}; });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1getEcPoint(JNIEnv* env, jclass, jlong self) {
  // The point is passed without std::move, so the parameters keep theirs and the getter can be
  // called again. Each call makes a new object that needs its own delete.
  return on_handle<EcParameter>(env, self, jlong{0}, [&](EcParameter& p) { return new_handle(env, p.ec_point); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_EcParameter_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<EcParameter>(env, self);
}

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPublicKey_do_1getCurveId(JNIEnv* env, jclass, jlong self) {
  // The curve is turned into the same int that JniUtility accepts and returns, so both sides have
  // to go through curve_id_as_jint and its counterpart.
  return on_handle<EcPublicKey>(env, self, jint{0}, [](EcPublicKey& k) { return curve_id_as_jint(k.curve); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPublicKey_do_1getEcPoint(JNIEnv* env, jclass, jlong self) {
  return on_handle<EcPublicKey>(env, self, jlong{0}, [&](EcPublicKey& k) { return new_handle(env, k.point); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPublicKey_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<EcPublicKey>(env, self);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPrivateKey_do_1getKeyData(JNIEnv* env, jclass, jlong self) {
  // The native buffer wipes itself, but the byte[] made here is an ordinary Java array which that
  // wiping does not reach. Clearing it is up to the Java caller.
  return bytes_of<EcPrivateKey>(env, self, [](EcPrivateKey& k) { return view(k.private_scalar); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPrivateKey_do_1getEcParameter(JNIEnv* env, jclass, jlong self) {
  // Hands out the parameters as a separate object, so they remain usable after the private key has
  // been deleted.
  return on_handle<EcPrivateKey>(env, self, jlong{0}, [&](EcPrivateKey& k) { return new_handle(env, k.parameters); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_EcPrivateKey_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<EcPrivateKey>(env, self);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents_do_1getPrimeP(JNIEnv* env, jclass, jlong self) {
  return bytes_of<RsaCrtComponents>(env, self, [](RsaCrtComponents& c) { return view(c.p); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents_do_1getPrimeQ(JNIEnv* env, jclass, jlong self) {
  return bytes_of<RsaCrtComponents>(env, self, [](RsaCrtComponents& c) { return view(c.q); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents_do_1getPrimeExponentP(JNIEnv* env, jclass, jlong self) {
  // The exponent for p is d mod (p - 1), stored and not computed here. With p = 11, q = 3 and d =
  // 7 it is 7 mod 10 = 7.
  return bytes_of<RsaCrtComponents>(env, self, [](RsaCrtComponents& c) { return view(c.dmp1); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents_do_1getPrimeExponentQ(JNIEnv* env, jclass, jlong self) {
  // The same for q: with the numbers above, 7 mod 2 = 1.
  return bytes_of<RsaCrtComponents>(env, self, [](RsaCrtComponents& c) { return view(c.dmq1); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents_do_1getCoefficient(JNIEnv* env, jclass, jlong self) {
  // The inverse of q modulo p, so the roles of p and q cannot be swapped. With p = 11 and q = 3 it
  // is 4, because 3 * 4 = 12 leaves 1 when divided by 11.
  return bytes_of<RsaCrtComponents>(env, self, [](RsaCrtComponents& c) { return view(c.iqmp); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyCrtComponents_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<RsaCrtComponents>(env, self);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKey_do_1getPrivateExponent(JNIEnv* env, jclass, jlong self) {
  // Secret like the CRT numbers: the Java array is a copy that outlives the wiping native buffer.
  return bytes_of<RsaPrivateKey>(env, self, [](RsaPrivateKey& k) { return view(k.d); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKey_do_1getPublicExponent(JNIEnv* env, jclass, jlong self) {
  return bytes_of<RsaPrivateKey>(env, self, [](RsaPrivateKey& k) { return view(k.e); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKey_do_1getModulus(JNIEnv* env, jclass, jlong self) {
  return bytes_of<RsaPrivateKey>(env, self, [](RsaPrivateKey& k) { return view(k.n); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKey_do_1getCrtComponents(JNIEnv* env, jclass, jlong self) {
  return on_handle<RsaPrivateKey>(env, self, jlong{0}, [&](RsaPrivateKey& k) {
    // A private key may come without CRT numbers; 0 with no exception pending says so, and Java
    // must not use it as a handle. Otherwise a second RsaCrtComponents is built, which the key
    // does not own, so deleting the key leaves it valid and it has to be deleted by itself.
    return k.crt ? new_handle(env, RsaCrtComponents(*k.crt)) : jlong{0};
  });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKey_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<RsaPrivateKey>(env, self);
}

JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPublicKey_do_1getPublicExponent(JNIEnv* env, jclass, jlong self) {
  return bytes_of<RsaPublicKey>(env, self, [](RsaPublicKey& k) { return view(k.e); });
}
JNIEXPORT jbyteArray JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPublicKey_do_1getModulus(JNIEnv* env, jclass, jlong self) {
  return bytes_of<RsaPublicKey>(env, self, [](RsaPublicKey& k) { return view(k.n); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_RsaPublicKey_do_1delete(JNIEnv* env, jclass, jlong self) {
  // A handle must be freed as the type it was made with, so the public and the private RSA key
  // each have their own delete native although both have n and e.
  delete_native<RsaPublicKey>(env, self);
}

}  // extern "C"
