package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class EcParameter implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  EcParameter(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, EcParameter::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] getSeed() {
    try {
      return do_getSeed(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getP() {
    try {
      return do_getP(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getA() {
    try {
      return do_getA(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getB() {
    try {
      return do_getB(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public byte[] getOrder() {
    try {
      return do_getOrder(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public short getCofactor() {
    try {
      return do_getCofactor(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, EcParameter::do_delete);
    }
  }

  private static native byte[] do_getSeed(long self);
  private static native byte[] do_getP(long self);
  private static native byte[] do_getA(long self);
  private static native byte[] do_getB(long self);
  private static native byte[] do_getOrder(long self);
  private static native short do_getCofactor(long self);
  private static native long do_getEcPoint(long self);
  private static native void do_delete(long self);
}
