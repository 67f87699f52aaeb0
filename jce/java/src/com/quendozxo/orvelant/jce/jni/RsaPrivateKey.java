package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class RsaPrivateKey implements AutoCloseable {
  private long mNativeObj;

  RsaPrivateKey(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getPrivateExponent() {
    return do_getPrivateExponent(mNativeObj);
  }

  public byte[] getPublicExponent() {
    return do_getPublicExponent(mNativeObj);
  }

  public byte[] getModulus() {
    return do_getModulus(mNativeObj);
  }

  public RsaPrivateKeyCrtComponents getCrtComponents() {
    long handle = do_getCrtComponents(mNativeObj);
    return handle == 0 ? null : new RsaPrivateKeyCrtComponents(handle);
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

  private static native byte[] do_getPrivateExponent(long self);
  private static native byte[] do_getPublicExponent(long self);
  private static native byte[] do_getModulus(long self);
  private static native long do_getCrtComponents(long self);
  private static native void do_delete(long self);
}
