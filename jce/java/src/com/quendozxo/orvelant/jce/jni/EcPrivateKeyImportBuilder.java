package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class EcPrivateKeyImportBuilder implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  EcPrivateKeyImportBuilder(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, EcPrivateKeyImportBuilder::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public void addAttribute(CoreAttribute attribute) {
    try {
      do_addAttribute(mNativeObj, attribute);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public CoreKey importKey() {
    try {
      return new CoreKey(do_importKey(mNativeObj));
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
      NativeCleaner.delete(mCleanable, handle, EcPrivateKeyImportBuilder::do_delete);
    }
  }

  private static native void do_addAttribute(long self, CoreAttribute attribute);
  private static native long do_importKey(long self);
  private static native void do_delete(long self);
}
