package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;

/** Writes records of the Java side into the provider log. */
public final class JniLogger implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  JniLogger(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, JniLogger::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  /**
   * Frees the native object now (otherwise it goes once this object is collected); later calls
   * fail, a second close does nothing.
   */
  @Override
  public synchronized void close() {
    long handle = mNativeObj;
    if (handle != 0) {
      mNativeObj = 0;
      NativeCleaner.delete(mCleanable, handle, JniLogger::do_delete);
    }
  }

  public static native void trace(String target, String message);
  public static native void debug(String target, String message);
  public static native void info(String target, String message);
  public static native void warn(String target, String message);
  public static native void error(String target, String message);
  private static native void do_delete(long self);
}
