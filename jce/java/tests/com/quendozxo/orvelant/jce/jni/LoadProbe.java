package com.quendozxo.orvelant.jce.jni;

/** Loads the library from the class loader that defined this class (see LoadScenarios). */
public final class LoadProbe {
  private LoadProbe() {}

  /** Null when the library loaded and a native answers; else what went wrong. */
  public static String tryLoad(String lib) {
    try {
      System.load(lib);
    } catch (UnsatisfiedLinkError e) {
      return e.getMessage();
    }
    int length = JniUtility.digestLength(DigestMechanism.SHA256.ordinal());
    return length == 32 ? null : "digestLength(SHA256) gave " + length;
  }
}
