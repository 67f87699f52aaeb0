package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** Holds one native object of the provider library. */
public final class UnwrapKeyBuilder implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  UnwrapKeyBuilder(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, UnwrapKeyBuilder::do_delete);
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

  public CoreKey unwrap(CoreKey unwrappingKey, byte[] wrappedKey) {
    try {
      return new CoreKey(do_unwrap(mNativeObj, unwrappingKey.nativeObj(), wrappedKey));
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(unwrappingKey);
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
      NativeCleaner.delete(mCleanable, handle, UnwrapKeyBuilder::do_delete);
    }
  }

  private static native void do_addAttribute(long self, CoreAttribute attribute);
  private static native long do_unwrap(long self, long unwrappingKey, byte[] wrappedKey);
  private static native void do_delete(long self);
}
