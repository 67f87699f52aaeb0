package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class EcPrivateKey implements AutoCloseable {
  private long mNativeObj;

  EcPrivateKey(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getKeyData() {
    return do_getKeyData(mNativeObj);
  }

  public EcParameter getEcParameter() {
    return new EcParameter(do_getEcParameter(mNativeObj));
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

  private static native byte[] do_getKeyData(long self);
  private static native long do_getEcParameter(long self);
  private static native void do_delete(long self);
}
