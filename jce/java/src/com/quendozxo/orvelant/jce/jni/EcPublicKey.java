package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class EcPublicKey implements AutoCloseable {
  private long mNativeObj;

  EcPublicKey(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public int getCurveId() {
    return do_getCurveId(mNativeObj);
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

  private static native int do_getCurveId(long self);
  private static native long do_getEcPoint(long self);
  private static native void do_delete(long self);
}
