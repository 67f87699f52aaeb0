package com.quendozxo.orvelant.jce.jni;

/** A hardware or firmware version. */
public final class Version implements AutoCloseable {
  private long mNativeObj;

  Version(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public short getMajor() {
    return do_getMajor(mNativeObj);
  }

  public short getMinor() {
    return do_getMinor(mNativeObj);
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

  private static native short do_getMajor(long self);
  private static native short do_getMinor(long self);
  private static native String do_toString(long self);
  private static native void do_delete(long self);
}
