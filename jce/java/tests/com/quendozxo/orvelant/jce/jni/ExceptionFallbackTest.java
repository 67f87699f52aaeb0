package com.quendozxo.orvelant.jce.jni;

/**
 * Runs with an InvalidEcParameterException that lacks the (cause, message) constructor first on
 * the class path: the library throws a plain java.lang.Exception with the message instead.
 */
public final class ExceptionFallbackTest {
  private ExceptionFallbackTest() {}

  public static void main(String[] args) throws Exception {
    Check.loadLibrary();
    Check.throwsExactly(Exception.class, null, "Provided EC Parameter is NULL.", "exception without its constructor",
        () -> JniUtility.ecParameterOidToCurveId(null));
    Check.equal(32, JniUtility.digestLength(2), "the library still works");
    Check.done();
  }
}
