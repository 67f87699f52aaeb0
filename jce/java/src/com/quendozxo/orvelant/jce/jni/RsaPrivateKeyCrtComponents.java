package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class RsaPrivateKeyCrtComponents implements AutoCloseable {
  private long mNativeObj;

  RsaPrivateKeyCrtComponents(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getPrimeP() {
    return do_getPrimeP(mNativeObj);
  }

  public byte[] getPrimeQ() {
    return do_getPrimeQ(mNativeObj);
  }

  public byte[] getPrimeExponentP() {
    return do_getPrimeExponentP(mNativeObj);
  }

  public byte[] getPrimeExponentQ() {
    return do_getPrimeExponentQ(mNativeObj);
  }

  public byte[] getCoefficient() {
    return do_getCoefficient(mNativeObj);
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

  private static native byte[] do_getPrimeP(long self);
  private static native byte[] do_getPrimeQ(long self);
  private static native byte[] do_getPrimeExponentP(long self);
  private static native byte[] do_getPrimeExponentQ(long self);
  private static native byte[] do_getCoefficient(long self);
  private static native void do_delete(long self);
}
