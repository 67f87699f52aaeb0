package com.quendozxo.orvelant.jce.jni;

/** What an HSM reports about itself. */
public final class DeviceInfo implements AutoCloseable {
  private long mNativeObj;

  DeviceInfo(long nativeObj) {
    this.mNativeObj = nativeObj;
  }

  long nativeObj() {
    return mNativeObj;
  }

  public String getDeviceLabel() {
    return do_getDeviceLabel(mNativeObj);
  }

  public String getDeviceManufacturerID() {
    return do_getDeviceManufacturerID(mNativeObj);
  }

  public String getDeviceModel() {
    return do_getDeviceModel(mNativeObj);
  }

  public long getMaxPinLen() {
    return do_getMaxPinLen(mNativeObj);
  }

  public long getMinPinLen() {
    return do_getMinPinLen(mNativeObj);
  }

  public Version getHardwareVersion() {
    return new Version(do_getHardwareVersion(mNativeObj));
  }

  public Version getFirmwareVersion() {
    return new Version(do_getFirmwareVersion(mNativeObj));
  }

  public boolean getIsHardware() {
    return do_getIsHardware(mNativeObj);
  }

  @Override
  public String toString() {
    return do_toString(mNativeObj);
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

  private static native String do_getDeviceLabel(long self);
  private static native String do_getDeviceManufacturerID(long self);
  private static native String do_getDeviceModel(long self);
  private static native long do_getMaxPinLen(long self);
  private static native long do_getMinPinLen(long self);
  private static native long do_getHardwareVersion(long self);
  private static native long do_getFirmwareVersion(long self);
  private static native boolean do_getIsHardware(long self);
  private static native String do_toString(long self);
  private static native void do_delete(long self);
}
