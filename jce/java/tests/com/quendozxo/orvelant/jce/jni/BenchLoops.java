package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.InvalidEcParameterException;

/** The Java loops of bench/jni_call_bench: n calls of a native from Java. */
public final class BenchLoops {
  private BenchLoops() {}

  public static void load(String lib) {
    System.load(lib);
  }

  /** Calls ecParameterOidToCurveId n times; gives the sum of the answers. */
  public static int oidLoop(byte[] oid, int n) {
    int sum = 0;
    for (int i = 0; i < n; i++) sum += JniUtility.ecParameterOidToCurveId(oid);
    return sum;
  }

  /** The same with an OID the library refuses; gives the number of exceptions caught. */
  public static int unsupportedLoop(byte[] oid, int n) {
    int thrown = 0;
    for (int i = 0; i < n; i++) {
      try {
        JniUtility.ecParameterOidToCurveId(oid);
      } catch (InvalidEcParameterException e) {
        thrown++;
      }
    }
    return thrown;
  }
}
