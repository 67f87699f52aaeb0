package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.DataException;
import com.quendozxo.orvelant.jce.jni.exception.DataExceptionCause;
import com.quendozxo.orvelant.jce.jni.exception.InternalException;
import com.quendozxo.orvelant.jce.jni.exception.InternalExceptionCause;
import com.quendozxo.orvelant.jce.jni.exception.InvalidEcParameterException;
import com.quendozxo.orvelant.jce.jni.exception.InvalidEcParameterExceptionCause;
import com.quendozxo.orvelant.jce.jni.exception.InvalidEcPointException;
import com.quendozxo.orvelant.jce.jni.exception.InvalidEcPointExceptionCause;
import com.quendozxo.orvelant.jce.jni.exception.InvalidPkcs8EncodedKeyException;
import com.quendozxo.orvelant.jce.jni.exception.InvalidPkcs8EncodedKeyExceptionCause;
import com.quendozxo.orvelant.jce.jni.exception.InvalidX509EncodedKeyException;
import com.quendozxo.orvelant.jce.jni.exception.InvalidX509EncodedKeyExceptionCause;
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.AlgorithmParameters;
import java.security.KeyFactory;
import java.security.interfaces.ECPrivateKey;
import java.security.interfaces.ECPublicKey;
import java.security.interfaces.RSAPrivateCrtKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.ECFieldFp;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECParameterSpec;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;

/**
 * JniUtility against independent oracles: the JDK's curve parameters and key factories, keys made
 * by the openssl command, points encoded by Python's cryptography, and openssl asn1parse.
 */
public final class UtilityTest {
  private UtilityTest() {}

  static final String SUPPORTED = "[Prime256v1, Secp384r1, Secp256k1, Secp224r1, Secp521r1]";
  static final String UNSUPPORTED_MESSAGE =
      "Provided EC Parameter is unsupported. Supported EC Parameters: " + SUPPORTED;

  /** The JDK's name of each curve, in CurveId order, and the identifier the library gives it. */
  static final String[] JDK_NAMES = {"secp192r1", "secp256r1", "secp256k1", "secp224r1", "secp384r1", "secp521r1"};

  /** The explicit parameters of a curve as the Java side holds them (BigInteger byte arrays). */
  static final class Explicit {
    byte[] seed;
    byte[] p;
    byte[] a;
    byte[] b;
    byte[] order;
    byte[] x;
    byte[] y;
    int cofactor;
    byte[] oidDer;

    Explicit(String jdkName) throws Exception {
      AlgorithmParameters params = AlgorithmParameters.getInstance("EC");
      params.init(new ECGenParameterSpec(jdkName));
      ECParameterSpec spec = params.getParameterSpec(ECParameterSpec.class);
      p = ((ECFieldFp) spec.getCurve().getField()).getP().toByteArray();
      a = spec.getCurve().getA().toByteArray();
      b = spec.getCurve().getB().toByteArray();
      order = spec.getOrder().toByteArray();
      x = spec.getGenerator().getAffineX().toByteArray();
      y = spec.getGenerator().getAffineY().toByteArray();
      cofactor = spec.getCofactor();
      oidDer = params.getEncoded();
    }

    int curveId() {
      return JniUtility.ecParameterToCurveId(seed, p, a, b, order, x, y, cofactor);
    }

    byte[] bytes() {
      return JniUtility.ecParameterToBytes(seed, p, a, b, order, x, y, cofactor);
    }
  }

  static BigInteger unsigned(byte[] b) {
    return new BigInteger(1, b);
  }

  static void curvesFromExplicitParameters() throws Exception {
    for (int id = 0; id < JDK_NAMES.length; id++) {
      Explicit e = new Explicit(JDK_NAMES[id]);
      String what = "explicit parameters of " + JDK_NAMES[id];
      if (id == 0) {
        Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.UNSUPPORTED_EC_PARAMETER,
            UNSUPPORTED_MESSAGE, what, e::curveId);
        continue;
      }
      Check.equal(id, e.curveId(), what);
      Check.equal(e.oidDer, e.bytes(), what + " to OID DER");
      // The domain parameters the library builds for the curve are the JDK's.
      try (EcParameter mine = JniUtility.ecCurveIdToEcParameter(id)) {
        Check.equal(unsigned(e.p), unsigned(mine.getP()), what + ": p");
        Check.equal(unsigned(e.a), unsigned(mine.getA()), what + ": a");
        Check.equal(unsigned(e.b), unsigned(mine.getB()), what + ": b");
        Check.equal(unsigned(e.order), unsigned(mine.getOrder()), what + ": order");
        Check.equal((short) e.cofactor, mine.getCofactor(), what + ": cofactor");
        try (EcPoint g = mine.getEcPoint()) {
          Check.equal(unsigned(e.x), unsigned(g.getXCoordinate()), what + ": generator x");
          Check.equal(unsigned(e.y), unsigned(g.getYCoordinate()), what + ": generator y");
        }
        // With the curve's own seed the parameters still match; with another they do not.
        byte[] seed = mine.getSeed();
        if (seed != null) {
          e.seed = seed;
          Check.equal(id, e.curveId(), what + " with its seed");
          byte[] wrong = seed.clone();
          wrong[0] ^= 1;
          e.seed = wrong;
          Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.UNSUPPORTED_EC_PARAMETER,
              UNSUPPORTED_MESSAGE, what + " with a wrong seed", e::curveId);
          e.seed = null;
        }
      }
    }
    // secp256k1: a = 0 as one zero byte or as no bytes.
    Explicit k1 = new Explicit("secp256k1");
    k1.a = new byte[] {0};
    Check.equal(2, k1.curveId(), "secp256k1 with a = {0}");
    k1.a = new byte[0];
    Check.equal(2, k1.curveId(), "secp256k1 with a = {}");
    // The P-256 OID DER of the Part's example.
    Check.equal(Check.unhex("06082a8648ce3d030107"), new Explicit("secp256r1").bytes(), "P-256 OID DER");

    Explicit p256 = new Explicit("secp256r1");
    p256.p = null;
    p256.a = null;
    Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.MISSING_REQUIRED_FIELD,
        "Prime (p) of EC Parameter is required.", "p and a absent", p256::curveId);
    String[] fields = {"First coefficient (a)", "Second coefficient (b)", "Order", "Affine x-coordinate", "Affine y-coordinate"};
    for (int i = 0; i < fields.length; i++) {
      Explicit e = new Explicit("secp256r1");
      switch (i) {
        case 0: e.a = null; break;
        case 1: e.b = null; break;
        case 2: e.order = null; break;
        case 3: e.x = null; break;
        default: e.y = null; break;
      }
      Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.MISSING_REQUIRED_FIELD,
          fields[i] + " of EC Parameter is required.", fields[i] + " absent", e::bytes);
    }
    for (int cofactor : new int[] {256, -1, 300}) {
      Explicit e = new Explicit("secp256r1");
      e.cofactor = cofactor;
      Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.INVALID_COFACTOR,
          "Provided cofactor " + cofactor + " of EC Parameter is invalid because unable to convert to u8.",
          "cofactor " + cofactor, e::curveId);
    }
  }

  static void curvesFromOids() throws Exception {
    Check.equal(4, JniUtility.ecParameterOidToCurveId(Check.unhex("06052b81040022")), "P-384 OID");
    for (int id = 1; id < JDK_NAMES.length; id++) {
      Check.equal(id, JniUtility.ecParameterOidToCurveId(new Explicit(JDK_NAMES[id]).oidDer), "OID of " + JDK_NAMES[id]);
    }
    Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.UNSUPPORTED_EC_PARAMETER,
        UNSUPPORTED_MESSAGE, "P-384 OID and one more byte",
        () -> JniUtility.ecParameterOidToCurveId(Check.unhex("06052b8104002200")));
    Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.UNSUPPORTED_EC_PARAMETER,
        UNSUPPORTED_MESSAGE, "P-192 OID", () -> JniUtility.ecParameterOidToCurveId(new Explicit("secp192r1").oidDer));
    Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.NULL_EC_PARAMETER,
        "Provided EC Parameter is NULL.", "null OID", () -> JniUtility.ecParameterOidToCurveId(null));
    Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.UNSUPPORTED_EC_PARAMETER,
        UNSUPPORTED_MESSAGE, "parameters of Prime192v1", () -> JniUtility.ecCurveIdToEcParameter(0));
    try (EcParameter p256 = JniUtility.ecCurveIdToEcParameter(1); EcPoint g = p256.getEcPoint()) {
      Check.equal("6b17d1f2", Check.hex(g.getXCoordinate()).substring(0, 8), "P-256 generator x");
    }
  }

  static void pointEncoding() throws Exception {
    // Python's cryptography makes a key per curve and encodes its point: name x y encoding.
    String script = String.join("\n",
        "from cryptography.hazmat.primitives.asymmetric import ec",
        "from cryptography.hazmat.primitives import serialization as s",
        "for i, c in [(1, ec.SECP256R1()), (2, ec.SECP256K1()), (3, ec.SECP224R1()), (4, ec.SECP384R1()), (5, ec.SECP521R1())]:",
        "  k = ec.generate_private_key(c).public_key()",
        "  n = k.public_numbers()",
        "  print(i, format(n.x, 'x'), format(n.y, 'x'), k.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())");
    String out = Oracles.runText("/usr/bin/python3", "-c", script);
    int lines = 0;
    for (String line : out.split("\n")) {
      if (line.isBlank()) continue;
      String[] f = line.trim().split(" ");
      int id = Integer.parseInt(f[0]);
      byte[] x = new BigInteger(f[1], 16).toByteArray();
      byte[] y = new BigInteger(f[2], 16).toByteArray();
      Check.equal(Check.unhex(f[3]), JniUtility.ecPointAndCurveIdToBytes(id, x, y), "uncompressed point on curve " + id);
      lines++;
    }
    Check.equal(5, lines, "points from the oracle");

    Explicit p256 = new Explicit("secp256r1");
    byte[] encoded = JniUtility.ecPointAndCurveIdToBytes(1, p256.x, p256.y);
    Check.equal(65, encoded.length, "P-256 generator encoding length");
    Check.equal((byte) 4, encoded[0], "uncompressed form");
    byte[] yPlusOne = unsigned(p256.y).add(BigInteger.ONE).toByteArray();
    Throwable t = Check.throwsExactly(InvalidEcPointException.class, InvalidEcPointExceptionCause.EC_PUBLIC_KEY_CREATION,
        null, "point off the curve", () -> JniUtility.ecPointAndCurveIdToBytes(1, p256.x, yPlusOne));
    if (t != null) Check.isTrue(t.getMessage().startsWith("Failed to create EC public key from provided EC Point. Reason: "),
        "off-curve message: " + t.getMessage());
    Check.throwsExactly(InvalidEcPointException.class, InvalidEcPointExceptionCause.INVALID_X_COORDINATE,
        "Provided x coordinate of EC Point is invalid. Reason: X coordinate of EC Point is required",
        "x and y absent", () -> JniUtility.ecPointAndCurveIdToBytes(1, null, null));
    Check.throwsExactly(InvalidEcPointException.class, InvalidEcPointExceptionCause.INVALID_Y_COORDINATE,
        "Provided y coordinate of EC Point is invalid. Reason: Y coordinate of EC Point is required",
        "y absent", () -> JniUtility.ecPointAndCurveIdToBytes(1, p256.x, null));
    Check.throwsExactly(InvalidEcParameterException.class, InvalidEcParameterExceptionCause.UNSUPPORTED_EC_PARAMETER,
        UNSUPPORTED_MESSAGE, "point on Prime192v1", () -> JniUtility.ecPointAndCurveIdToBytes(0, p256.x, p256.y));
    Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
        "Unexpected error with the Provider: 9 not expected for CurveId", "curve 9",
        () -> JniUtility.ecPointAndCurveIdToBytes(9, p256.x, p256.y));
  }

  static void keyDecoders(Path dir) throws Exception {
    String[][] ecCurves = {{"P-256", "1"}, {"P-384", "4"}, {"P-521", "5"}, {"secp256k1", "2"}, {"P-224", "3"}};
    for (String[] c : ecCurves) {
      byte[][] key = Oracles.opensslKey(dir, "ec-" + c[0], "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + c[0]);
      int id = Integer.parseInt(c[1]);
      try (EcPublicKey pub = JniUtility.ecPublicKeyFromX509EncodedBytes(key[1]);
           EcPrivateKey priv = JniUtility.ecPrivateKeyFromPkcs8EncodedBytes(key[0]);
           EcPoint w = pub.getEcPoint();
           EcParameter params = priv.getEcParameter();
           EcParameter named = JniUtility.ecCurveIdToEcParameter(id)) {
        Check.equal(id, pub.getCurveId(), c[0] + " public key curve");
        Check.equal(Check.hex(named.getP()), Check.hex(params.getP()), c[0] + " private key parameters p");
        Check.equal(Check.hex(named.getOrder()), Check.hex(params.getOrder()), c[0] + " private key parameters order");
        Check.equal(named.getSeed() == null ? null : Check.hex(named.getSeed()),
            params.getSeed() == null ? null : Check.hex(params.getSeed()), c[0] + " private key parameters seed");
        Check.equal(named.getCofactor(), params.getCofactor(), c[0] + " private key parameters cofactor");
        if (!c[0].equals("secp256k1")) {  // the JDK 17 key factory has no secp256k1
          KeyFactory kf = KeyFactory.getInstance("EC");
          ECPublicKey jdkPub = (ECPublicKey) kf.generatePublic(new X509EncodedKeySpec(key[1]));
          ECPrivateKey jdkPriv = (ECPrivateKey) kf.generatePrivate(new PKCS8EncodedKeySpec(key[0]));
          Check.equal(jdkPub.getW().getAffineX(), unsigned(w.getXCoordinate()), c[0] + " public x");
          Check.equal(jdkPub.getW().getAffineY(), unsigned(w.getYCoordinate()), c[0] + " public y");
          Check.equal(jdkPriv.getS(), unsigned(priv.getKeyData()), c[0] + " private value");
        }
      }
    }
    byte[][] p192 = Oracles.opensslKey(dir, "ec-P-192", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-192");
    String notSupported = "Curve Prime192v1 of the provided key is not supported. Supported curves are " + SUPPORTED;
    Check.throwsExactly(InvalidX509EncodedKeyException.class, InvalidX509EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        "Provided X509 encoded key is invalid. Reason: " + notSupported, "P-192 public key",
        () -> JniUtility.ecPublicKeyFromX509EncodedBytes(p192[1]));
    Check.throwsExactly(InvalidPkcs8EncodedKeyException.class, InvalidPkcs8EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        "Provided PKCS8 encoded key is invalid. Reason: " + notSupported, "P-192 private key",
        () -> JniUtility.ecPrivateKeyFromPkcs8EncodedBytes(p192[0]));

    byte[][] rsa = Oracles.opensslKey(dir, "rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048");
    KeyFactory rf = KeyFactory.getInstance("RSA");
    RSAPrivateCrtKey jdkPriv = (RSAPrivateCrtKey) rf.generatePrivate(new PKCS8EncodedKeySpec(rsa[0]));
    RSAPublicKey jdkPub = (RSAPublicKey) rf.generatePublic(new X509EncodedKeySpec(rsa[1]));
    try (RsaPrivateKey priv = JniUtility.rsaPrivateKeyFromPkcs8EncodedBytes(rsa[0]);
         RsaPrivateKeyCrtComponents crt = priv.getCrtComponents();
         RsaPublicKey pub = JniUtility.rsaPublicKeyFromX509EncodedBytes(rsa[1])) {
      Check.equal(jdkPriv.getModulus(), unsigned(priv.getModulus()), "RSA modulus");
      Check.equal(jdkPriv.getPublicExponent(), unsigned(priv.getPublicExponent()), "RSA public exponent");
      Check.equal(jdkPriv.getPrivateExponent(), unsigned(priv.getPrivateExponent()), "RSA private exponent");
      Check.equal(jdkPriv.getPrimeP(), unsigned(crt.getPrimeP()), "RSA p");
      Check.equal(jdkPriv.getPrimeQ(), unsigned(crt.getPrimeQ()), "RSA q");
      Check.equal(jdkPriv.getPrimeExponentP(), unsigned(crt.getPrimeExponentP()), "RSA dp");
      Check.equal(jdkPriv.getPrimeExponentQ(), unsigned(crt.getPrimeExponentQ()), "RSA dq");
      Check.equal(jdkPriv.getCrtCoefficient(), unsigned(crt.getCoefficient()), "RSA qinv");
      Check.equal(jdkPub.getModulus(), unsigned(pub.getModulus()), "RSA public modulus");
      Check.equal(jdkPub.getPublicExponent(), unsigned(pub.getPublicExponent()), "RSA public key exponent");
      Check.isTrue(priv.getModulus()[0] != 0, "numbers without leading zero bytes");
    }
    Check.throwsExactly(InvalidX509EncodedKeyException.class, InvalidX509EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        null, "PKCS #8 given as X.509", () -> JniUtility.rsaPublicKeyFromX509EncodedBytes(rsa[0]));
    Check.throwsExactly(InvalidX509EncodedKeyException.class, InvalidX509EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        null, "truncated EC public key",
        () -> JniUtility.ecPublicKeyFromX509EncodedBytes(Arrays.copyOf(p192[1], p192[1].length - 5)));
    String required = "Encoded key is required and cannot be null";
    Check.throwsExactly(InvalidX509EncodedKeyException.class, InvalidX509EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        "Provided X509 encoded key is invalid. Reason: " + required, "null EC X.509",
        () -> JniUtility.ecPublicKeyFromX509EncodedBytes(null));
    Check.throwsExactly(InvalidX509EncodedKeyException.class, InvalidX509EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        "Provided X509 encoded key is invalid. Reason: " + required, "null RSA X.509",
        () -> JniUtility.rsaPublicKeyFromX509EncodedBytes(null));
    Check.throwsExactly(InvalidPkcs8EncodedKeyException.class, InvalidPkcs8EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        "Provided PKCS8 encoded key is invalid. Reason: " + required, "null EC PKCS #8",
        () -> JniUtility.ecPrivateKeyFromPkcs8EncodedBytes(null));
    Check.throwsExactly(InvalidPkcs8EncodedKeyException.class, InvalidPkcs8EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        "Provided PKCS8 encoded key is invalid. Reason: " + required, "null RSA PKCS #8",
        () -> JniUtility.rsaPrivateKeyFromPkcs8EncodedBytes(null));
    Check.throwsExactly(InvalidPkcs8EncodedKeyException.class, InvalidPkcs8EncodedKeyExceptionCause.INVALID_ENCODED_KEY,
        null, "empty RSA PKCS #8", () -> JniUtility.rsaPrivateKeyFromPkcs8EncodedBytes(new byte[0]));
  }

  /** The integers of the RSAPrivateKey inside a placeholder PrivateKeyInfo, as openssl reads them. */
  static String[] placeholderIntegers(Path dir, byte[] der) throws Exception {
    Path f = dir.resolve("placeholder.der");
    Files.write(f, der);
    // PrivateKeyInfo: SEQUENCE (4 bytes of header), version (3), algorithm (15): the private key
    // octets start at offset 22.
    String out = Oracles.runText("openssl", "asn1parse", "-inform", "DER", "-in", f.toString(), "-strparse", "22");
    return out.lines().filter(l -> l.contains("INTEGER")).map(l -> l.substring(l.lastIndexOf(':') + 1).trim())
        .toArray(String[]::new);
  }

  static void placeholderKey(Path dir) throws Exception {
    String modulus = "7F" + "FF".repeat(1023);
    String[] ints = placeholderIntegers(dir, JniUtility.dummyRsaPrivateKeyPkcs8EncodingForKeyStore(Check.unhex("00002a")));
    Check.equal(9, ints.length, "RSAPrivateKey integers");
    if (ints.length == 9) {
      Check.equal("00", ints[0], "version");
      Check.equal(modulus, ints[1], "modulus");
      Check.equal("00", ints[2], "public exponent");
      Check.equal("2A", ints[3], "private exponent");
      for (int i = 4; i < 9; i++) Check.equal("00", ints[i], "CRT value " + i);
    }
    ints = placeholderIntegers(dir, JniUtility.dummyRsaPrivateKeyPkcs8EncodingForKeyStore(new byte[0]));
    Check.equal("00", ints.length > 3 ? ints[3] : null, "private exponent of an empty array");
    byte[] der = JniUtility.dummyRsaPrivateKeyPkcs8EncodingForKeyStore(new byte[] {5});
    Check.equal("rsaEncryption", Oracles.runText("openssl", "asn1parse", "-inform", "DER", "-in",
        Files.write(dir.resolve("p2.der"), der).toString()).lines().filter(l -> l.contains("OBJECT"))
        .map(l -> l.substring(l.lastIndexOf(':') + 1).trim()).findFirst().orElse(""), "algorithm");
    Check.throwsExactly(DataException.class, DataExceptionCause.DATA_POINTER_NULL,
        "The input data pointer to the cryptographic operation was NULL.", "null placeholder input",
        () -> JniUtility.dummyRsaPrivateKeyPkcs8EncodingForKeyStore(null));
  }

  static void digestLengths() {
    int[] expected = {20, 28, 32, 48, 64};
    for (int i = 0; i < expected.length; i++) Check.equal(expected[i], JniUtility.digestLength(i), "digest length " + i);
    Check.throwsExactly(InternalException.class, InternalExceptionCause.UNEXPECTED_ERROR,
        "Unexpected error with the Provider: 5 not expected for DigestMechanism", "digest 5",
        () -> JniUtility.digestLength(5));
  }

  /** Usage: UtilityTest curves | keys (two halves, so that each stays short). */
  public static void main(String[] args) throws Exception {
    Check.loadLibrary();
    if (args.length == 1 && args[0].equals("curves")) {
      curvesFromExplicitParameters();
      curvesFromOids();
      pointEncoding();
      digestLengths();
    } else if (args.length == 1 && args[0].equals("keys")) {
      Path dir = Oracles.tempDir();
      try {
        keyDecoders(dir);
        placeholderKey(dir);
      } finally {
        try (var files = Files.list(dir)) {
          files.forEach(f -> f.toFile().delete());
        }
        Files.deleteIfExists(dir);
      }
    } else {
      throw new IllegalArgumentException("usage: UtilityTest curves | keys");
    }
    Check.done();
  }
}
