package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class OrvelantSignature implements AutoCloseable {
  private long mNativeObj;

  OrvelantSignature(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void update(byte[] data) {
    do_update(mNativeObj, data);
  }

  public byte[] complete() {
    return do_complete(mNativeObj);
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
  private static native byte[] do_complete(long self);
  private static native void do_delete(long self);
}
