package com.quendozxo.orvelant.jce.jni;

/** One operation type that the cluster supports. */
public final class OperationConfig implements AutoCloseable {
  private long mNativeObj;

  OperationConfig(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public int getOperationType() {
    return do_getOperationType(mNativeObj);
  }

  @Override
  public String toString() {
    return do_toString(mNativeObj);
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

  private static native int do_getOperationType(long self);
  private static native String do_toString(long self);
  private static native void do_delete(long self);
}
