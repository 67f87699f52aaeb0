package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class RsaPrivateKey implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  RsaPrivateKey(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, RsaPrivateKey::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getPrivateExponent() {
    try {
      return do_getPrivateExponent(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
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

  public RsaPrivateKeyCrtComponents getCrtComponents() {
    try {
      long handle = do_getCrtComponents(mNativeObj);
      return handle == 0 ? null : new RsaPrivateKeyCrtComponents(handle);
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
      NativeCleaner.delete(mCleanable, handle, RsaPrivateKey::do_delete);
    }
  }

  private static native byte[] do_getPrivateExponent(long self);
  private static native byte[] do_getPublicExponent(long self);
  private static native byte[] do_getModulus(long self);
  private static native long do_getCrtComponents(long self);
  private static native void do_delete(long self);
}
