package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;

/** Holds one native object of the provider library. */
public final class OrvelantObjectFinder implements AutoCloseable {
  private long mNativeObj;

  OrvelantObjectFinder(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void addAttribute(CoreAttribute attribute) {
    do_addAttribute(mNativeObj, attribute);
  }

  public CoreKey[] find() {
    return do_find(mNativeObj);
  }

  /** Frees the native object; later calls fail, a second close does nothing. */
  @Override
  public synchronized void close() {
    long handle = mNativeObj;
    if (handle != 0) {
      mNativeObj = 0;
      do_delete(handle);
    }
  }

  private static native void do_addAttribute(long self, CoreAttribute attribute);
  private static native CoreKey[] do_find(long self);
  private static native void do_delete(long self);
}
