package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class EcPrivateKey implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  EcPrivateKey(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, EcPrivateKey::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getKeyData() {
    try {
      return do_getKeyData(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public EcParameter getEcParameter() {
    try {
      return new EcParameter(do_getEcParameter(mNativeObj));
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
      NativeCleaner.delete(mCleanable, handle, EcPrivateKey::do_delete);
    }
  }

  private static native byte[] do_getKeyData(long self);
  private static native long do_getEcParameter(long self);
  private static native void do_delete(long self);
}
