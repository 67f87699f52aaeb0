package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class CoreKey implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  CoreKey(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, CoreKey::do_delete);
  }

  /**
   * Registers the native object of an object the library made without running a constructor (an
   * element of an array it returned).
   */
  void registerNative() {
    mCleanable = NativeCleaner.register(this, mNativeObj, CoreKey::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public boolean isDestroyed() {
    try {
      return do_isDestroyed(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, CoreKey::do_delete);
    }
  }

  private static native boolean do_isDestroyed(long self);
  private static native void do_delete(long self);
}
