package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;

/** Credentials for a login: a PIN, or a user name and a password. */
public final class AuthenticationStrategy implements AutoCloseable {
  private long mNativeObj;
  private Cleaner.Cleanable mCleanable;

  AuthenticationStrategy(long nativeObj) {
    this.mNativeObj = nativeObj;
    this.mCleanable = NativeCleaner.register(this, nativeObj, AuthenticationStrategy::do_delete);
  }

  long nativeObj() {
    return mNativeObj;
  }

  public static AuthenticationStrategy createPinStrategy(int userType, char[] pin) {
    return new AuthenticationStrategy(do_createPinStrategy(userType, pin));
  }

  public static AuthenticationStrategy createUsernamePasswordStrategy(int userType, String userName, char[] password) {
    return new AuthenticationStrategy(do_createUsernamePasswordStrategy(userType, userName, password));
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
      NativeCleaner.delete(mCleanable, handle, AuthenticationStrategy::do_delete);
    }
  }

  private static native long do_createPinStrategy(int userType, char[] pin);
  private static native long do_createUsernamePasswordStrategy(int userType, String userName, char[] password);
  private static native void do_delete(long self);
}
