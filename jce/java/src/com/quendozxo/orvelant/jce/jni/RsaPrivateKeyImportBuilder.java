package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;

/** Holds one native object of the provider library. */
public final class RsaPrivateKeyImportBuilder implements AutoCloseable {
  private long mNativeObj;

  RsaPrivateKeyImportBuilder(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void addAttribute(CoreAttribute attribute) {
    do_addAttribute(mNativeObj, attribute);
  }

  public CoreKey importKey() {
    return new CoreKey(do_importKey(mNativeObj));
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
  private static native long do_importKey(long self);
  private static native void do_delete(long self);
}
