package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.InternalException;
import com.quendozxo.orvelant.jce.jni.exception.InternalExceptionCause;

/**
 * Handles: a handle of 0 (a closed object) and a handle of another class are refused before any
 * use; values copied out of an object outlive it.
 */
public final class HandleTest {
  private HandleTest() {}

  static final String UNEXPECTED = "Unexpected error with the Provider: ";

  public static void main(String[] args) throws Exception {
    Check.loadLibrary();
    EcParameter params = JniUtility.ecCurveIdToEcParameter(1);
    EcPoint generator = params.getEcPoint();
    EcPoint again = params.getEcPoint();
    Check.isTrue(generator.nativeObj() != again.nativeObj(), "a new point per call");
    again.close();
    byte[] seed = params.getSeed();
    params.close();
    params.close();  // a second close does nothing
    Check.equal("6b17d1f2", Check.hex(generator.getXCoordinate()).substring(0, 8), "point outlives its parameters");
    Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
        UNEXPECTED + "Implementation error: null EcParameter handle", "closed object", params::getP);
    Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
        UNEXPECTED + "Implementation error: null CoreKey handle", "handle 0", () -> new CoreKey(0).isDestroyed());
    Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
        UNEXPECTED + "Implementation error: the handle is not one of EcParameter", "a point's handle as parameters",
        () -> new EcParameter(generator.nativeObj()).getP());
    Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
        UNEXPECTED + "Implementation error: the handle is not one of RsaPublicKey", "delete through another class",
        () -> new RsaPublicKey(generator.nativeObj()).close());
    Check.equal("6b17d1f2", Check.hex(generator.getXCoordinate()).substring(0, 8), "point unharmed by the refusals");
    generator.close();

    Check.isTrue(seed != null && seed.length == 20, "P-256 has a 20-byte seed");
    try (EcParameter k1 = JniUtility.ecCurveIdToEcParameter(2)) {
      Check.equal(null, k1.getSeed(), "secp256k1 has no seed");
      Check.equal(0, k1.getA().length, "a = 0 is an empty array");
    }
    try (EcParameter p521 = JniUtility.ecCurveIdToEcParameter(5);
         EcParameter same = JniUtility.ecCurveIdToEcParameter(5)) {
      Check.equal(p521.getP(), same.getP(), "same curve, same p");
    }
    Check.done();
  }
}
