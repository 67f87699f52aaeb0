package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;

/** A connection to the HSM cluster and its session pool. */
public final class Connection implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  Connection(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, Connection::do_delete);
  }

  /**
   * Reads the configuration (the file given, or the default file when empty; the environment
   * variable ORVELANT_CONFIG_FILENAME, when set, names it in either case) and connects to every
   * HSM of its cluster. The connection holds a native object: close it when done. This is how
   * code in any package or module starts a connection.
   *
   * @throws com.quendozxo.orvelant.jce.jni.exception.ProviderInitializationException for a
   *     configuration that cannot be read or used, with the reason
   */
  public static Connection open(java.util.Optional<String> configPath) {
    return new Connection(init(configPath));
  }

  long nativeObj() {
    return mNativeObj;
  }

  public DeviceInfo getDeviceInfo() {
    try {
      return new DeviceInfo(do_getDeviceInfo(mNativeObj));
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OperationConfig[] getSupportedOperationConfigs() {
    try {
      OperationConfig[] configs = do_getSupportedOperationConfigs(mNativeObj);
      for (OperationConfig e : configs) e.registerNative();
      return configs;
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public OperationContext borrowOperationContext() {
    try {
      return NativeCleaner.keepsReachable(new OperationContext(do_borrowOperationContext(mNativeObj)), this);
    } finally {
      Reference.reachabilityFence(this);
    }
  }

  public void returnOperationContext(OperationContext context) {
    try {
      do_returnOperationContext(mNativeObj, context.nativeObj());
    } finally {
      Reference.reachabilityFence(this);
      Reference.reachabilityFence(context);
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
      NativeCleaner.delete(mCleanable, handle, Connection::do_delete);
    }
  }

  public static native long init(java.util.Optional<String> configPath);
  private static native long do_getDeviceInfo(long self);
  private static native OperationConfig[] do_getSupportedOperationConfigs(long self);
  private static native long do_borrowOperationContext(long self);
  private static native void do_returnOperationContext(long self, long context);
  private static native void do_delete(long self);
}
