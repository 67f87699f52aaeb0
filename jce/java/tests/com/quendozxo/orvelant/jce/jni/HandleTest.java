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

    // Handles cannot be guessed: none of 100 live points is named by its slot with a generation
    // from 1 to 64 (where generations counted up from 1 would be) or with one of 64 generations
    // spread over the whole range, and no two of them have the same generation.
    java.util.List<EcPoint> live = new java.util.ArrayList<>();
    try (EcParameter maker = JniUtility.ecCurveIdToEcParameter(1)) {
      for (int i = 0; i < 100; i++) live.add(maker.getEcPoint());
    }
    java.util.Set<Long> generations = new java.util.HashSet<>();
    String unknownPoint = UNEXPECTED + "Implementation error: unknown EcPoint handle";
    int tried = 0;
    int guessed = 0;
    for (EcPoint point : live) {
      long h = point.nativeObj();
      long index = h & 0xFF_FFFFL;
      generations.add(h >>> 24);
      for (int k = 0; k < 128; k++) {
        long generation = k < 64 ? k + 1 : ((k - 64L) << 34) | 0x2_5bd1_e995L;
        long forged = (generation << 24) | index;
        if (forged == h) {
          guessed++;
          continue;
        }
        tried++;
        Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR, unknownPoint,
            "a guessed generation " + generation, () -> new EcPoint(forged).getXCoordinate());
      }
    }
    Check.equal(0, guessed, "live points whose handle was among the guesses");
    Check.isTrue(tried >= 100 * 127, "the guesses were tried");
    Check.equal(100, generations.size(), "the live points' generations differ");
    for (EcPoint point : live) {
      Check.equal("6b17d1f2", Check.hex(point.getXCoordinate()).substring(0, 8), "a live point unharmed by the guesses");
      point.close();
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
