package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class OrvelantSignature implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  OrvelantSignature(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, OrvelantSignature::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void update(byte[] data) {
    try {
      do_update(mNativeObj, data);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] complete() {
    try {
      return do_complete(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, OrvelantSignature::do_delete);
    }
  }

  private static native void do_update(long self, byte[] data);
  private static native byte[] do_complete(long self);
  private static native void do_delete(long self);
}
