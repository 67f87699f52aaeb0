package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class CoreKey implements AutoCloseable {
  private long mNativeObj;

  CoreKey(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public boolean isDestroyed() {
    return do_isDestroyed(mNativeObj);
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

  private static native boolean do_isDestroyed(long self);
  private static native void do_delete(long self);
}
