package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class CoreKeyPair implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  CoreKeyPair(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, CoreKeyPair::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public CoreKey takePrivateKey() {
    try {
      return new CoreKey(do_takePrivateKey(mNativeObj));
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public CoreKey takePublicKey() {
    try {
      return new CoreKey(do_takePublicKey(mNativeObj));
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
      NativeCleaner.delete(mCleanable, handle, CoreKeyPair::do_delete);
    }
  }

  private static native long do_takePrivateKey(long self);
  private static native long do_takePublicKey(long self);
  private static native void do_delete(long self);
}
