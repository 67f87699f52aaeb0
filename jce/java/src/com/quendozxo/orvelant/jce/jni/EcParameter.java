package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class EcParameter implements AutoCloseable {
  private long mNativeObj;

  EcParameter(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getSeed() {
    return do_getSeed(mNativeObj);
  }

  public byte[] getP() {
    return do_getP(mNativeObj);
  }

  public byte[] getA() {
    return do_getA(mNativeObj);
  }

  public byte[] getB() {
    return do_getB(mNativeObj);
  }

  public byte[] getOrder() {
    return do_getOrder(mNativeObj);
  }

  public short getCofactor() {
    return do_getCofactor(mNativeObj);
  }

  public EcPoint getEcPoint() {
    return new EcPoint(do_getEcPoint(mNativeObj));
  }

  /** Frees the native object; later calls fail, a second close does nothing. */
  @Override
  public synchronized void close() {
    long handle = mNativeObj;
    if (handle != 0) {
      mNativeObj = 0;
      do_delete(handle);
    }
  }

  private static native byte[] do_getSeed(long self);
  private static native byte[] do_getP(long self);
  private static native byte[] do_getA(long self);
  private static native byte[] do_getB(long self);
  private static native byte[] do_getOrder(long self);
  private static native short do_getCofactor(long self);
  private static native long do_getEcPoint(long self);
  private static native void do_delete(long self);
}
