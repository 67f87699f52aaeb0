package com.quendozxo.orvelant.jce.jni;

/** A connection to the HSM cluster and its session pool. */
public final class Connection implements AutoCloseable {
  private long mNativeObj;

  Connection(long nativeObj) {
    this.mNativeObj = nativeObj;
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
    return new DeviceInfo(do_getDeviceInfo(mNativeObj));
  }

  public OperationConfig[] getSupportedOperationConfigs() {
    return do_getSupportedOperationConfigs(mNativeObj);
  }

  public OperationContext borrowOperationContext() {
    return new OperationContext(do_borrowOperationContext(mNativeObj));
  }

  public void returnOperationContext(OperationContext context) {
    do_returnOperationContext(mNativeObj, context.nativeObj());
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

  public static native long init(java.util.Optional<String> configPath);
  private static native long do_getDeviceInfo(long self);
  private static native OperationConfig[] do_getSupportedOperationConfigs(long self);
  private static native long do_borrowOperationContext(long self);
  private static native void do_returnOperationContext(long self, long context);
  private static native void do_delete(long self);
}
