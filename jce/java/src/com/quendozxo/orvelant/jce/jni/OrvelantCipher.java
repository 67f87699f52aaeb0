package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class OrvelantCipher implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  OrvelantCipher(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, OrvelantCipher::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] update(byte[] data) {
    try {
      return do_update(mNativeObj, data);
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

  public byte[] cloneIv() {
    try {
      return do_cloneIv(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public int getBlockSize() {
    try {
      return do_getBlockSize(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public int getOutputSize(int inputLength, boolean finalStep) {
    try {
      return do_getOutputSize(mNativeObj, inputLength, finalStep);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  /** Wraps {@code keyToWrap} under {@code wrappingKey} (wrap mode only). */
  public byte[] wrap(CoreKey wrappingKey, CoreKey keyToWrap) {
    try {
      return do_wrap(mNativeObj, wrappingKey.nativeObj(), keyToWrap.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(keyToWrap);
      Reference.reachabilityFence(wrappingKey);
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
      NativeCleaner.delete(mCleanable, handle, OrvelantCipher::do_delete);
    }
  }

  private static native byte[] do_update(long self, byte[] data);
  private static native byte[] do_doFinal(long self);
  private static native byte[] do_cloneIv(long self);
  private static native int do_getBlockSize(long self);
  private static native int do_getOutputSize(long self, int inputLength, boolean finalStep);
  private static native byte[] do_wrap(long self, long wrappingKey, long keyToWrap);
  private static native void do_delete(long self);
}
