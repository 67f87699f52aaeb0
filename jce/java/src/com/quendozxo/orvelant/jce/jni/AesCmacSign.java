package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class AesCmacSign implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  AesCmacSign(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, AesCmacSign::do_delete);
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

  public byte[] doFinal() {
    try {
      return do_doFinal(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public short getBlockSize() {
    try {
      return do_getBlockSize(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, AesCmacSign::do_delete);
    }
  }

  private static native void do_update(long self, byte[] data);
  private static native byte[] do_doFinal(long self);
  private static native short do_getBlockSize(long self);
  private static native void do_delete(long self);
}
