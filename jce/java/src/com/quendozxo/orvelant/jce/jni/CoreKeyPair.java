package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class CoreKeyPair implements AutoCloseable {
  private long mNativeObj;

  CoreKeyPair(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public CoreKey takePrivateKey() {
    return new CoreKey(do_takePrivateKey(mNativeObj));
  }

  public CoreKey takePublicKey() {
    return new CoreKey(do_takePublicKey(mNativeObj));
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

  private static native long do_takePrivateKey(long self);
  private static native long do_takePublicKey(long self);
  private static native void do_delete(long self);
}
