package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class EcPublicKey implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  EcPublicKey(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, EcPublicKey::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public int getCurveId() {
    try {
      return do_getCurveId(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public EcPoint getEcPoint() {
    try {
      return new EcPoint(do_getEcPoint(mNativeObj));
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
      NativeCleaner.delete(mCleanable, handle, EcPublicKey::do_delete);
    }
  }

  private static native int do_getCurveId(long self);
  private static native long do_getEcPoint(long self);
  private static native void do_delete(long self);
}
