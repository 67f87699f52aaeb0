package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** A hardware or firmware version. */
public final class Version implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  Version(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, Version::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public short getMajor() {
    try {
      return do_getMajor(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public short getMinor() {
    try {
      return do_getMinor(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  @Override
  public String toString() {
    try {
      return do_toString(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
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
      NativeCleaner.delete(mCleanable, handle, Version::do_delete);
    }
  }

  private static native short do_getMajor(long self);
  private static native short do_getMinor(long self);
  private static native String do_toString(long self);
  private static native void do_delete(long self);
}
