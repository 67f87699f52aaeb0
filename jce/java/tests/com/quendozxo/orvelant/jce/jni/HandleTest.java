package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.InternalException;
import com.quendozxo.orvelant.jce.jni.exception.InternalExceptionCause;

/**
 * Handles: a handle of 0 (a closed object), a handle of another class, a handle kept after its
 * object was closed and a handle never issued are refused before any use; values copied out of an
 * object outlive it.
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

    // A handle kept after its object was closed names nothing, even once another object of the
    // class took the old one's place; handles never issued are refused the same way.
    EcParameter first = JniUtility.ecCurveIdToEcParameter(1);
    long stale = first.nativeObj();
    first.close();
    try (EcParameter next = JniUtility.ecCurveIdToEcParameter(4)) {
      byte[] p384 = next.getP();
      String unknown = UNEXPECTED + "Implementation error: unknown EcParameter handle";
      Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR, unknown, "a stale handle",
          () -> new EcParameter(stale).getP());
      Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR, unknown,
          "closing through a stale handle", () -> new EcParameter(stale).close());
      for (long forged : new long[] {7, -1, Long.MIN_VALUE, Long.MAX_VALUE, 1L << 40, 0x7f3a_5c00_1010L}) {
        Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR, unknown,
            "a forged handle " + forged, () -> new EcParameter(forged).getP());
        Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
            UNEXPECTED + "Implementation error: unknown CoreKey handle", "a forged key handle " + forged,
            () -> new CoreKey(forged).close());
      }
      Check.equal(p384, next.getP(), "the object in the closed one's place is untouched");
    }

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
