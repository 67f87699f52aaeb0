package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;

/** Curve and key encodings that need no HSM. */
public final class JniUtility implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  JniUtility(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, JniUtility::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public static int digestLength(int digestMechanism) {
    return do_digestLength(digestMechanism);
  }

  public static int ecParameterToCurveId(byte[] seed, byte[] p, byte[] a, byte[] b, byte[] order, byte[] x, byte[] y, int cofactor) {
    return do_ecParameterToCurveId(seed, p, a, b, order, x, y, cofactor);
  }

  public static byte[] ecPointAndCurveIdToBytes(int curveId, byte[] x, byte[] y) {
    return do_ecPointAndCurveIdToBytes(curveId, x, y);
  }

  public static EcParameter ecCurveIdToEcParameter(int curveId) {
    return new EcParameter(do_ecCurveIdToEcParameter(curveId));
  }

  public static int ecParameterOidToCurveId(byte[] oid) {
    return do_ecParameterOidToCurveId(oid);
  }

  public static EcPublicKey ecPublicKeyFromX509EncodedBytes(byte[] encoded) {
    return new EcPublicKey(do_ecPublicKeyFromX509EncodedBytes(encoded));
  }

  public static EcPrivateKey ecPrivateKeyFromPkcs8EncodedBytes(byte[] encoded) {
    return new EcPrivateKey(do_ecPrivateKeyFromPkcs8EncodedBytes(encoded));
  }

  public static RsaPrivateKey rsaPrivateKeyFromPkcs8EncodedBytes(byte[] encoded) {
    return new RsaPrivateKey(do_rsaPrivateKeyFromPkcs8EncodedBytes(encoded));
  }

  public static RsaPublicKey rsaPublicKeyFromX509EncodedBytes(byte[] encoded) {
    return new RsaPublicKey(do_rsaPublicKeyFromX509EncodedBytes(encoded));
  }

  /**
   * Frees the native object now (otherwise it goes once this object is collected); later calls
   * fail, a second close does nothing.
   */
  @Override
  public synchronized void close() {
    long handle = mNativeObj;
    if (handle != 0) {
      mNativeObj = 0;
      NativeCleaner.delete(mCleanable, handle, JniUtility::do_delete);
    }
  }

  public static native byte[] dummyRsaPrivateKeyPkcs8EncodingForKeyStore(byte[] privateExponent);
  private static native int do_digestLength(int digestMechanism);
  private static native int do_ecParameterToCurveId(byte[] seed, byte[] p, byte[] a, byte[] b, byte[] order, byte[] x, byte[] y, int cofactor);
  public static native byte[] ecParameterToBytes(byte[] seed, byte[] p, byte[] a, byte[] b, byte[] order, byte[] x, byte[] y, int cofactor);
  private static native byte[] do_ecPointAndCurveIdToBytes(int curveId, byte[] x, byte[] y);
  private static native long do_ecCurveIdToEcParameter(int curveId);
  private static native int do_ecParameterOidToCurveId(byte[] oid);
  private static native long do_ecPublicKeyFromX509EncodedBytes(byte[] encoded);
  private static native long do_ecPrivateKeyFromPkcs8EncodedBytes(byte[] encoded);
  private static native long do_rsaPrivateKeyFromPkcs8EncodedBytes(byte[] encoded);
  private static native long do_rsaPublicKeyFromX509EncodedBytes(byte[] encoded);
  private static native void do_delete(long self);
}
