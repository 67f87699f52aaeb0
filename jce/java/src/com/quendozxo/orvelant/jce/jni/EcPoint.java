package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class EcPoint implements AutoCloseable {
  private long mNativeObj;

  EcPoint(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getXCoordinate() {
    return do_getXCoordinate(mNativeObj);
  }

  public byte[] getYCoordinate() {
    return do_getYCoordinate(mNativeObj);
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

  private static native byte[] do_getXCoordinate(long self);
  private static native byte[] do_getYCoordinate(long self);
  private static native void do_delete(long self);
}
