package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** What an HSM reports about itself. */
public final class DeviceInfo implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  DeviceInfo(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, DeviceInfo::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public String getDeviceLabel() {
    try {
      return do_getDeviceLabel(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public String getDeviceManufacturerID() {
    try {
      return do_getDeviceManufacturerID(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public String getDeviceModel() {
    try {
      return do_getDeviceModel(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public long getMaxPinLen() {
    try {
      return do_getMaxPinLen(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public long getMinPinLen() {
    try {
      return do_getMinPinLen(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public Version getHardwareVersion() {
    try {
      return new Version(do_getHardwareVersion(mNativeObj));
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public Version getFirmwareVersion() {
    try {
      return new Version(do_getFirmwareVersion(mNativeObj));
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public boolean getIsHardware() {
    try {
      return do_getIsHardware(mNativeObj);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  @Override
  public String toString() {
    try {
      return do_toString(mNativeObj);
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
      NativeCleaner.delete(mCleanable, handle, DeviceInfo::do_delete);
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
