package com.quendozxo.orvelant.jce.jni;

/** Holds one native object of the provider library. */
public final class OrvelantCipher implements AutoCloseable {
  private long mNativeObj;

  OrvelantCipher(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public byte[] update(byte[] data) {
    return do_update(mNativeObj, data);
  }

  public byte[] doFinal() {
    return do_doFinal(mNativeObj);
  }

  public byte[] cloneIv() {
    return do_cloneIv(mNativeObj);
  }

  public int getBlockSize() {
    return do_getBlockSize(mNativeObj);
  }

  public int getOutputSize(int inputLength, boolean finalStep) {
    return do_getOutputSize(mNativeObj, inputLength, finalStep);
  }

  /** Wraps {@code keyToWrap} under {@code wrappingKey} (wrap mode only). */
  public byte[] wrap(CoreKey wrappingKey, CoreKey keyToWrap) {
    return do_wrap(mNativeObj, wrappingKey.nativeObj(), keyToWrap.nativeObj());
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

  private static native byte[] do_update(long self, byte[] data);
  private static native byte[] do_doFinal(long self);
  private static native byte[] do_cloneIv(long self);
  private static native int do_getBlockSize(long self);
  private static native int do_getOutputSize(long self, int inputLength, boolean finalStep);
  private static native byte[] do_wrap(long self, long wrappingKey, long keyToWrap);
  private static native void do_delete(long self);
}
