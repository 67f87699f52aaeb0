package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class RsaPublicKey implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  RsaPublicKey(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, RsaPublicKey::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getPublicExponent() {
    try {
      return do_getPublicExponent(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getModulus() {
    try {
      return do_getModulus(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, RsaPublicKey::do_delete);
    }
  }

  private static native byte[] do_getPublicExponent(long self);
  private static native byte[] do_getModulus(long self);
  private static native void do_delete(long self);
}
