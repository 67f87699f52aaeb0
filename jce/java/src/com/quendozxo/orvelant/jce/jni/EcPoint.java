package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class EcPoint implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  EcPoint(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, EcPoint::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getXCoordinate() {
    try {
      return do_getXCoordinate(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getYCoordinate() {
    try {
      return do_getYCoordinate(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, EcPoint::do_delete);
    }
  }

  private static native byte[] do_getXCoordinate(long self);
  private static native byte[] do_getYCoordinate(long self);
  private static native void do_delete(long self);
}
