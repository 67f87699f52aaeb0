package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class OrvelantVerify implements AutoCloseable {
  private long mNativeObj;

  OrvelantVerify(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void update(byte[] data) {
    do_update(mNativeObj, data);
  }

  public boolean complete(byte[] signature) {
    return do_complete(mNativeObj, signature);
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

  private static native void do_update(long self, byte[] data);
  private static native boolean do_complete(long self, byte[] signature);
  private static native void do_delete(long self);
}
