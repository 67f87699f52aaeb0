package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class HmacSign implements AutoCloseable {
  private long mNativeObj;

  HmacSign(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void update(byte[] data) {
    do_update(mNativeObj, data);
  }

  public byte[] doFinal() {
    return do_doFinal(mNativeObj);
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
  private static native byte[] do_doFinal(long self);
  private static native void do_delete(long self);
}
