package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class RsaPrivateKeyCrtComponents implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  RsaPrivateKeyCrtComponents(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, RsaPrivateKeyCrtComponents::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getPrimeP() {
    try {
      return do_getPrimeP(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getPrimeQ() {
    try {
      return do_getPrimeQ(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getPrimeExponentP() {
    try {
      return do_getPrimeExponentP(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getPrimeExponentQ() {
    try {
      return do_getPrimeExponentQ(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getCoefficient() {
    try {
      return do_getCoefficient(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, RsaPrivateKeyCrtComponents::do_delete);
    }
  }

  private static native byte[] do_getPrimeP(long self);
  private static native byte[] do_getPrimeQ(long self);
  private static native byte[] do_getPrimeExponentP(long self);
  private static native byte[] do_getPrimeExponentQ(long self);
  private static native byte[] do_getCoefficient(long self);
  private static native void do_delete(long self);
}
