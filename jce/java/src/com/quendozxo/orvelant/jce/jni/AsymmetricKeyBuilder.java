package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;

/** Holds one native object of the provider library. */
public final class AsymmetricKeyBuilder implements AutoCloseable {
  private long mNativeObj;

  AsymmetricKeyBuilder(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void addAttributeToPublicTemplate(CoreAttribute attribute) {
    do_addAttributeToPublicTemplate(mNativeObj, attribute);
  }

  public void addAttributeToPrivateTemplate(CoreAttribute attribute) {
    do_addAttributeToPrivateTemplate(mNativeObj, attribute);
  }

  public CoreKeyPair generate() {
    return new CoreKeyPair(do_generate(mNativeObj));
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

  private static native void do_addAttributeToPublicTemplate(long self, CoreAttribute attribute);
  private static native void do_addAttributeToPrivateTemplate(long self, CoreAttribute attribute);
  private static native long do_generate(long self);
  private static native void do_delete(long self);
}
