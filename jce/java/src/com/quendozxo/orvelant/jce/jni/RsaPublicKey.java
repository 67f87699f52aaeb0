package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class RsaPublicKey implements AutoCloseable {
  private long mNativeObj;

  RsaPublicKey(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getPublicExponent() {
    return do_getPublicExponent(mNativeObj);
  }

  public byte[] getModulus() {
    return do_getModulus(mNativeObj);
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

  private static native byte[] do_getPublicExponent(long self);
  private static native byte[] do_getModulus(long self);
  private static native void do_delete(long self);
}
