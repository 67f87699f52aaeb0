package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** One operation type that the cluster supports. */
public final class OperationConfig implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  OperationConfig(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, OperationConfig::do_delete);
  }

  /**
   * Registers the native object of an object the library made without running a constructor (an
   * element of an array it returned).
   */
  void registerNative() {
    mCleanable = NativeCleaner.register(this, mNativeObj, OperationConfig::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public int getOperationType() {
    try {
      return do_getOperationType(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, OperationConfig::do_delete);
    }
  }

  private static native int do_getOperationType(long self);
  private static native String do_toString(long self);
  private static native void do_delete(long self);
}
