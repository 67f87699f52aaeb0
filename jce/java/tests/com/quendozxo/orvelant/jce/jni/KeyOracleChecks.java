package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyType;
import com.quendozxo.orvelant.jce.provider.attributes.ObjectClassType;
import java.math.BigInteger;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.Signature;
import java.security.interfaces.ECPrivateKey;
import java.security.interfaces.ECPublicKey;
import java.security.interfaces.RSAPrivateCrtKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.ECFieldFp;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;
import java.util.Map;
import java.util.function.BiConsumer;
import java.util.function.Function;
import javax.crypto.Cipher;
import javax.crypto.KeyAgreement;
import javax.crypto.KeyGenerator;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * Keys whose value the JDK or openssl knows, brought into the cluster through the import
 * builders or derived there, checked against the JDK: the imported or derived key is used through
 * the provider (an AES block, an HMAC, an ECDSA signature) and the result compared with what the
 * JDK computes from the known value; attributes read back are compared with the source.
 */
public final class KeyOracleChecks {
  private KeyOracleChecks() {}

  static final int SHA256 = 2;  // DigestMechanism and HashAlgorithm index
  static final byte[] BLOCK = Check.unhex("00112233445566778899AABBCCDDEEFF");

  static CoreAttribute attr(KeyAttribute kind, Object value) {
    return KeyChecks.attr(kind, value);
  }

  /** One attribute read back. */
  static Object read(OperationContext c, CoreKey key, KeyAttribute kind) {
    return KeyChecks.fetch(c, key, kind).get(kind.name());
  }

  /** Imports through `b` (its add and import operations) with the attributes given; the builder is closed. */
  static <B extends AutoCloseable> CoreKey imported(B b, BiConsumer<B, CoreAttribute> add, Function<B, CoreKey> run,
      CoreAttribute... attributes) throws Exception {
    try (b) {
      for (CoreAttribute a : attributes) add.accept(b, a);
      return run.apply(b);
    }
  }

  static CoreKey imported(SymmetricKeyImportBuilder b, CoreAttribute... attributes) throws Exception {
    return imported(b, SymmetricKeyImportBuilder::addAttribute, SymmetricKeyImportBuilder::importKey, attributes);
  }

  /** One AES block encrypted by the provider with `key` and by the JDK with `value`: equal. */
  static void sameAesBlock(OperationContext c, CoreKey key, byte[] value, String what) throws Exception {
    Cipher jdk = Cipher.getInstance("AES/ECB/NoPadding");
    jdk.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(value, "AES"));
    StreamChecks.expectBytes(jdk.doFinal(BLOCK), StreamChecks.stream(c.encryptAesEcb(key), BLOCK, 16), what);
  }

  /** HMAC-SHA256 of a message computed by the provider with `key` and by the JDK with `value`: equal. */
  static void sameHmac(OperationContext c, CoreKey key, byte[] value, String what) throws Exception {
    byte[] message = StreamChecks.random(100);
    Mac jdk = Mac.getInstance("HmacSHA256");
    jdk.init(new SecretKeySpec(value, "HmacSHA256"));
    try (HmacSign s = c.hmacSign(key, SHA256)) {
      s.update(message);
      StreamChecks.expectBytes(jdk.doFinal(message), s.doFinal(), what);
    }
  }

  static byte[] unsigned(BigInteger n, int length) {
    return KeyChecks.unsigned(n, length);
  }

  static int fieldLength(ECPublicKey k) {
    return (((ECFieldFp) k.getParams().getCurve().getField()).getP().bitLength() + 7) / 8;
  }

  /** The uncompressed encoding 04 || x || y of a JDK public point. */
  static byte[] uncompressed(ECPublicKey k) {
    int n = fieldLength(k);
    byte[] out = new byte[1 + 2 * n];
    out[0] = 4;
    System.arraycopy(unsigned(k.getW().getAffineX(), n), 0, out, 1, n);
    System.arraycopy(unsigned(k.getW().getAffineY(), n), 0, out, 1 + n, n);
    return out;
  }

  static byte[] withLeadingZero(byte[] b) {
    byte[] out = new byte[b.length + 1];
    System.arraycopy(b, 0, out, 1, b.length);
    return out;
  }

  /** The compressed encoding 02/03 || x of a JDK public point. */
  static byte[] compressed(ECPublicKey k) {
    int n = fieldLength(k);
    byte[] out = new byte[1 + n];
    out[0] = (byte) (k.getW().getAffineY().testBit(0) ? 3 : 2);
    System.arraycopy(unsigned(k.getW().getAffineX(), n), 0, out, 1, n);
    return out;
  }

  /** The point as a DER OCTET STRING around its uncompressed encoding (every JDK curve's fits a short length). */
  static byte[] derOctetString(ECPublicKey k) {
    byte[] point = uncompressed(k);
    byte[] out = new byte[2 + point.length];
    out[0] = 4;
    out[1] = (byte) point.length;
    System.arraycopy(point, 0, out, 2, point.length);
    return out;
  }

  /**
   * Secret keys made by the JDK's key generators: AES-128 and AES-256 encrypt a block as the JDK
   * does with the same value, a generic secret computes the JDK's HMAC-SHA256; SIZE reads back in
   * bytes. The key value is never readable.
   */
  public static void importedSecretKeys(OperationContext c) throws Exception {
    for (int bits : new int[] {128, 256}) {
      KeyGenerator g = KeyGenerator.getInstance("AES");
      g.init(bits);
      byte[] value = g.generateKey().getEncoded();
      try (CoreKey k = imported(c.createImportAesKeyBuilder(), attr(KeyAttribute.VALUE, value),
               attr(KeyAttribute.TOKEN, Boolean.FALSE), attr(KeyAttribute.ENCRYPT, Boolean.TRUE))) {
        sameAesBlock(c, k, value, "AES-" + bits);
        Map<String, Object> r = KeyChecks.fetch(c, k, KeyAttribute.SIZE, KeyAttribute.KEY_TYPE, KeyAttribute.OBJECT_CLASS);
        SessionChecks.expectEqual(Integer.valueOf(bits / 8), r.get("SIZE"), "AES-" + bits + " size");
        SessionChecks.expectEqual(KeyType.AES, r.get("KEY_TYPE"), "AES-" + bits + " type");
        SessionChecks.expectEqual(ObjectClassType.SECRET_KEY, r.get("OBJECT_CLASS"), "AES-" + bits + " class");
        String value2 = SessionChecks.outcome(() -> read(c, k, KeyAttribute.VALUE));
        SessionChecks.expect(value2.startsWith("AttributeException SENSITIVE_ATTRIBUTE: "), "VALUE refused: " + value2);
      }
    }
    // Triple-DES: imported and read back (its ciphers are not reached from Java yet).
    byte[] des3 = KeyGenerator.getInstance("DESede").generateKey().getEncoded();
    try (CoreKey k = imported(c.createImportTripleDesKeyBuilder(), attr(KeyAttribute.VALUE, des3),
             attr(KeyAttribute.TOKEN, Boolean.FALSE))) {
      Map<String, Object> r = KeyChecks.fetch(c, k, KeyAttribute.KEY_TYPE, KeyAttribute.SIZE);
      SessionChecks.expectEqual(KeyType.DESEDE, r.get("KEY_TYPE"), "triple-DES type");
      SessionChecks.expectEqual(Integer.valueOf(24), r.get("SIZE"), "triple-DES size");
    }
    byte[] secret = KeyGenerator.getInstance("HmacSHA256").generateKey().getEncoded();
    try (CoreKey k = imported(c.createImportGenericSecretKeyBuilder(), attr(KeyAttribute.VALUE, secret),
             attr(KeyAttribute.TOKEN, Boolean.FALSE), attr(KeyAttribute.SIGN, Boolean.TRUE))) {
      sameHmac(c, k, secret, "HMAC-SHA256 of the imported generic secret");
      SessionChecks.expectEqual(Integer.valueOf(secret.length), read(c, k, KeyAttribute.SIZE), "generic secret size");
    }
    // A refused import spends the builder all the same; a refused attribute does not.
    try (SymmetricKeyImportBuilder b = c.createImportAesKeyBuilder()) {
      b.addAttribute(attr(KeyAttribute.VALUE, new byte[15]));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      SessionChecks.expectOutcome("AttributeException INVALID_ATTRIBUTE_VALUE: Value of an attribute being specified is "
          + "invalid: Attribute Value for (Unknown) is invalid", b::importKey, "a 15-byte AES value, refused by the HSM");
      SessionChecks.expectOutcome(KeyChecks.UNEXPECTED + "Expected Symmetric Import Key Builder to be used only once to build a key",
          b::importKey, "second import");
    }
  }

  /**
   * An RSA-2048 key made by openssl: the private key imported from the components the JDK's
   * KeyFactory reads from its PKCS #8 form, the public key from its modulus and exponent. Both read
   * back the source's modulus, exponent and size, and export the source's SubjectPublicKeyInfo.
   */
  public static void importedRsaKeys(OperationContext c) throws Exception {
    byte[][] der = Oracles.opensslKey("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048");
    KeyFactory f = KeyFactory.getInstance("RSA");
    RSAPrivateCrtKey source = (RSAPrivateCrtKey) f.generatePrivate(new PKCS8EncodedKeySpec(der[0]));
    byte[] modulus = unsigned(source.getModulus(), 256);
    byte[] exponent = source.getPublicExponent().toByteArray();
    CoreKey priv = imported(c.createImportRsaPrivateKeyBuilder(), RsaPrivateKeyImportBuilder::addAttribute,
        RsaPrivateKeyImportBuilder::importKey, attr(KeyAttribute.MODULUS, modulus),
        attr(KeyAttribute.PUBLIC_EXPONENT, exponent),
        attr(KeyAttribute.PRIVATE_EXPONENT, unsigned(source.getPrivateExponent(), 256)),
        attr(KeyAttribute.PRIME_P, unsigned(source.getPrimeP(), 128)),
        attr(KeyAttribute.PRIME_Q, unsigned(source.getPrimeQ(), 128)),
        attr(KeyAttribute.PRIME_EXPONENT_P, unsigned(source.getPrimeExponentP(), 128)),
        attr(KeyAttribute.PRIME_EXPONENT_Q, unsigned(source.getPrimeExponentQ(), 128)),
        attr(KeyAttribute.CRT_COEFFICIENT, unsigned(source.getCrtCoefficient(), 128)),
        attr(KeyAttribute.TOKEN, Boolean.FALSE), attr(KeyAttribute.SIGN, Boolean.TRUE));
    CoreKey pub = imported(c.createImportRsaPublicKeyBuilder(), RsaPublicKeyImportBuilder::addAttribute,
        RsaPublicKeyImportBuilder::importKey, attr(KeyAttribute.MODULUS, modulus),
        attr(KeyAttribute.PUBLIC_EXPONENT, exponent), attr(KeyAttribute.TOKEN, Boolean.FALSE),
        attr(KeyAttribute.VERIFY, Boolean.TRUE));
    Object[][] cases = {{priv, ObjectClassType.PRIVATE_KEY, "private"}, {pub, ObjectClassType.PUBLIC_KEY, "public"}};
    for (Object[] k : cases) {
      CoreKey key = (CoreKey) k[0];
      String what = "RSA " + k[2] + ": ";
      Map<String, Object> r = KeyChecks.fetch(c, key, KeyAttribute.KEY_TYPE, KeyAttribute.OBJECT_CLASS,
          KeyAttribute.MODULUS, KeyAttribute.PUBLIC_EXPONENT, KeyAttribute.MODULUS_BITS);
      SessionChecks.expectEqual(KeyType.RSA, r.get("KEY_TYPE"), what + "type");
      SessionChecks.expectEqual(k[1], r.get("OBJECT_CLASS"), what + "class");
      StreamChecks.expectBytes(modulus, (byte[]) r.get("MODULUS"), what + "modulus");
      StreamChecks.expectBytes(Check.unhex("010001"), (byte[]) r.get("PUBLIC_EXPONENT"), what + "exponent");
      SessionChecks.expectEqual(Integer.valueOf(2048), r.get("MODULUS_BITS"), what + "modulus bits");
      StreamChecks.expectBytes(der[1], c.rsaToPublicKeyDer(key), what + "the source's SubjectPublicKeyInfo");
      key.close();
    }
  }

  /**
   * EC keys made by openssl on the JDK's curves. The private key (curve and private value from the
   * JDK's KeyFactory) signs through the provider and the JDK verifies with the source's public key;
   * the public key (curve and the point in one of the three forms the import takes) verifies the
   * JDK's signature through the provider. Both export the source's point and curve.
   */
  public static void importedEcKeys(OperationContext c) throws Exception {
    KeyFactory f = KeyFactory.getInstance("EC");
    String[] opensslNames = {"P-256", "P-384", "P-521"};  // in the order of JDK_EC_CURVES
    for (int i = 0; i < opensslNames.length; i++) {
      String[] curve = StreamChecks.JDK_EC_CURVES[i];
      String what = curve[1] + ": ";
      byte[][] der = Oracles.opensslKey(curve[1], "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + opensslNames[i]);
      ECPrivateKey sourcePriv = (ECPrivateKey) f.generatePrivate(new PKCS8EncodedKeySpec(der[0]));
      ECPublicKey sourcePub = (ECPublicKey) f.generatePublic(new X509EncodedKeySpec(der[1]));
      byte[] params = Check.unhex(curve[0]);
      byte[] point = i == 0 ? derOctetString(sourcePub) : i == 1 ? compressed(sourcePub) : uncompressed(sourcePub);
      CoreKey priv = imported(c.createImportEcPrivateKeyBuilder(), EcPrivateKeyImportBuilder::addAttribute,
          EcPrivateKeyImportBuilder::importKey, attr(KeyAttribute.EC_PARAMS, params),
          attr(KeyAttribute.VALUE, unsigned(sourcePriv.getS(), fieldLength(sourcePub))),
          attr(KeyAttribute.TOKEN, Boolean.FALSE), attr(KeyAttribute.SIGN, Boolean.TRUE));
      CoreKey pub = imported(c.createImportEcPublicKeyBuilder(), EcPublicKeyImportBuilder::addAttribute,
          EcPublicKeyImportBuilder::importKey, attr(KeyAttribute.EC_PARAMS, params), attr(KeyAttribute.EC_POINT, point),
          attr(KeyAttribute.TOKEN, Boolean.FALSE), attr(KeyAttribute.VERIFY, Boolean.TRUE));
      byte[] message = StreamChecks.random(500);
      byte[] signature;
      try (OrvelantSignature s = c.ecdsaSign(priv, SHA256)) {
        s.update(message);
        signature = s.complete();
      }
      Signature jdk = Signature.getInstance("SHA256withECDSA");
      jdk.initVerify(sourcePub);
      jdk.update(message);
      SessionChecks.expect(jdk.verify(signature), what + "the JDK verifies the imported private key's signature");
      jdk.initSign(sourcePriv);
      jdk.update(message);
      byte[] jdkSignature = jdk.sign();
      SessionChecks.expect(StreamChecks.verified(c, pub, SHA256, message, jdkSignature),
          what + "the imported public key verifies the JDK's signature");
      byte[] changed = jdkSignature.clone();
      changed[changed.length - 1] ^= 1;
      SessionChecks.expectEqual("DataException DATA_INVALID: The input data to the cryptographic operation was invalid.",
          SessionChecks.outcome(() -> StreamChecks.verified(c, pub, SHA256, message, changed)), what + "a changed signature");
      for (CoreKey key : new CoreKey[] {priv, pub}) {
        SessionChecks.expectEqual(KeyType.EC, read(c, key, KeyAttribute.KEY_TYPE), what + "type");
        try (EcPoint p = c.getEcPointWithXAndYCoordinates(key)) {
          int n = fieldLength(sourcePub);
          StreamChecks.expectBytes(unsigned(sourcePub.getW().getAffineX(), n), p.getXCoordinate(), what + "x");
          StreamChecks.expectBytes(unsigned(sourcePub.getW().getAffineY(), n), p.getYCoordinate(), what + "y");
        }
        ECPublicKey exported = (ECPublicKey) f.generatePublic(new X509EncodedKeySpec(c.getEncodedOfEcPoint(key)));
        SessionChecks.expectEqual(sourcePub.getW(), exported.getW(), what + "exported point");
        SessionChecks.expectEqual(sourcePub.getParams().getOrder(), exported.getParams().getOrder(), what + "exported curve");
        key.close();
      }
    }
  }

  /** An EC key pair of the HSM on `curve` whose private key may derive. */
  static CoreKeyPair derivingPair(OperationContext c, byte[] curve) {
    try (AsymmetricKeyBuilder b = c.createEcKeyPairBuilder()) {
      b.addAttributeToPublicTemplate(attr(KeyAttribute.EC_PARAMS, curve));
      b.addAttributeToPublicTemplate(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttributeToPrivateTemplate(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttributeToPrivateTemplate(attr(KeyAttribute.DERIVE, Boolean.TRUE));
      return b.generate();
    }
  }

  /**
   * ECDH between a private key of the HSM and a key pair of the JDK, on the JDK's curves: the raw
   * shared secret equals the JDK's KeyAgreement("ECDH") result, and an AES key derived from it
   * encrypts a block as the JDK does with the leading bytes of that secret. The derive builder is
   * spent by its first use.
   */
  public static void ecdhAgainstJdk(OperationContext c) throws Exception {
    for (String[] curve : StreamChecks.JDK_EC_CURVES) {
      String what = curve[1] + ": ";
      KeyPairGenerator g = KeyPairGenerator.getInstance("EC");
      g.initialize(new ECGenParameterSpec(curve[1]));
      KeyPair peer = g.generateKeyPair();
      ECPublicKey peerPub = (ECPublicKey) peer.getPublic();
      int n = fieldLength(peerPub);
      byte[] x = unsigned(peerPub.getW().getAffineX(), n);
      byte[] y = unsigned(peerPub.getW().getAffineY(), n);
      try (CoreKeyPair pair = derivingPair(c, Check.unhex(curve[0]))) {
        CoreKey priv = pair.takePrivateKey();
        CoreKey pub = pair.takePublicKey();
        PublicKey hsmPub = KeyFactory.getInstance("EC").generatePublic(new X509EncodedKeySpec(c.getEncodedOfEcPoint(pub)));
        KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
        agreement.init(peer.getPrivate());
        agreement.doPhase(hsmPub, true);
        byte[] shared = agreement.generateSecret();
        StreamChecks.expectBytes(shared, c.ecdhWithoutDerivation(priv, x, y), what + "raw shared secret");
        // The derived key holds the leading bytes of the shared secret.
        for (int bits : new int[] {128, 256}) {
          if (bits / 8 > shared.length) continue;
          try (CoreKey derived = ecdhDerived(c, KeyType.AES, bits, priv, x, y)) {
            sameAesBlock(c, derived, Arrays.copyOf(shared, bits / 8), what + "AES-" + bits + " derived by ECDH");
            SessionChecks.expectEqual(Integer.valueOf(bits / 8), read(c, derived, KeyAttribute.SIZE), what + "derived size");
          }
        }
        try (CoreKey derived = ecdhDerived(c, KeyType.GENERIC_SECRET, 256, priv, x, y)) {
          sameHmac(c, derived, Arrays.copyOf(shared, 32), what + "HMAC with a generic secret derived by ECDH");
        }
        // The peer's coordinates as given: a leading zero byte changes nothing; a point that is not
        // on the curve is refused before the private key is used with it, on both paths.
        final String notOnCurve = "KeyUsageException KEY_TYPE_INCONSISTENT: The specified key is not the correct type "
            + "of key to use with the specified mechanism.";
        byte[] offCurve = y.clone();
        offCurve[offCurve.length - 1] ^= 1;
        Object[][] peers = {
          {"leading zero bytes", withLeadingZero(x), withLeadingZero(y), "ok " + Check.hex(shared)},
          {"y changed", x, offCurve, notOnCurve},
          {"empty coordinates", new byte[0], new byte[0], notOnCurve},
          {"zero coordinates", new byte[n], new byte[n], notOnCurve},
          {"coordinates past the field", new byte[4096], new byte[4096], notOnCurve},
        };
        for (Object[] p : peers) {
          byte[] px = (byte[]) p[1];
          byte[] py = (byte[]) p[2];
          SessionChecks.expectOutcome((String) p[3], () -> c.ecdhWithoutDerivation(priv, px, py), what + "raw ECDH, " + p[0]);
        }
        SessionChecks.expectOutcome(notOnCurve, () -> ecdhDerived(c, KeyType.AES, 128, priv, x, offCurve),
            what + "ECDH derivation with a point off the curve");
        priv.close();
        pub.close();
      }
    }
  }

  /** A session key of `type` and `bits` derived by ECDH from `priv` and the peer point (x, y); the builder is spent. */
  static CoreKey ecdhDerived(OperationContext c, KeyType type, int bits, CoreKey priv, byte[] x, byte[] y) {
    try (EcdhKeyDerivationBuilder b = c.initEcdhDerivedKeyBuilder(type)) {
      b.addAttribute(attr(KeyAttribute.SIZE, bits));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttribute(attr(type == KeyType.AES ? KeyAttribute.ENCRYPT : KeyAttribute.SIGN, Boolean.TRUE));
      CoreKey derived = b.ecdhDeriveKey(priv, x, y);
      SessionChecks.expectOutcome(KeyChecks.UNEXPECTED + "Expected ECDH Key Derivation Builder to be used only once to build a key",
          () -> b.ecdhDeriveKey(priv, x, y), "second derive");
      return derived;
    }
  }

  /** A base key of value `ki` for the SP 800-108 derivation. */
  static CoreKey derivationBase(OperationContext c, byte[] ki) throws Exception {
    return imported(c.createImportAesKeyBuilder(), attr(KeyAttribute.VALUE, ki), attr(KeyAttribute.TOKEN, Boolean.FALSE),
        attr(KeyAttribute.DERIVE, Boolean.TRUE));
  }

  /**
   * One counter-mode row with AES-CMAC (16-bit counter): the key of `ko.length` bytes derived from
   * a key of value `ki` with the counter at `offset` in `fixed` computes as the JDK does with `ko`:
   * as an AES key (a block encrypted) and as a generic secret (an HMAC).
   */
  public static void kbkdfRow(OperationContext c, byte[] ki, byte[] fixed, long offset, byte[] ko, String what)
      throws Exception {
    try (CoreKey base = derivationBase(c, ki)) {
      for (KeyType type : new KeyType[] {KeyType.AES, KeyType.GENERIC_SECRET}) {
        try (AesCmacKdfKeyDerivationBuilder b = c.initAesCmacKdfDerivedKeyBuilder(type)) {
          b.addAttribute(attr(KeyAttribute.SIZE, ko.length * 8));
          b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
          b.addAttribute(attr(type == KeyType.AES ? KeyAttribute.ENCRYPT : KeyAttribute.SIGN, Boolean.TRUE));
          try (CoreKey derived = b.aesCmacKdfDeriveKey(base, fixed, offset)) {
            if (type == KeyType.AES) {
              sameAesBlock(c, derived, ko, what + " as AES");
            } else {
              sameHmac(c, derived, ko, what + " as a generic secret");
            }
          }
        }
      }
    }
  }

  /** The derivation's refusals against the cluster: the counter past the fixed input, a base key that may not derive. */
  public static void kbkdfRefusals(OperationContext c) throws Exception {
    byte[] ki = StreamChecks.random(16);
    byte[] fixed = StreamChecks.random(10);
    try (CoreKey base = derivationBase(c, ki); AesCmacKdfKeyDerivationBuilder b = c.initAesCmacKdfDerivedKeyBuilder(KeyType.AES)) {
      b.addAttribute(attr(KeyAttribute.SIZE, 128));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      SessionChecks.expectOutcome(KeyChecks.UNEXPECTED + "The input data to the cryptographic operation was invalid.",
          () -> b.aesCmacKdfDeriveKey(base, fixed, 11), "offset 11 for 10 bytes");
      SessionChecks.expectOutcome(KeyChecks.UNEXPECTED
              + "Expected AES CMAC Key Derivation Builder to be used only once to build a key",
          () -> b.aesCmacKdfDeriveKey(base, fixed, 10), "the refused input spent the builder");
    }
    try (CoreKey base = imported(c.createImportAesKeyBuilder(), attr(KeyAttribute.VALUE, ki),
             attr(KeyAttribute.TOKEN, Boolean.FALSE), attr(KeyAttribute.DERIVE, Boolean.FALSE));
        AesCmacKdfKeyDerivationBuilder b = c.initAesCmacKdfDerivedKeyBuilder(KeyType.AES)) {
      b.addAttribute(attr(KeyAttribute.SIZE, 128));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      SessionChecks.expectOutcome("KeyUsageException KEY_FUNCTION_NOT_PERMITTED: An attempt has been made to use a key "
          + "for a cryptographic purpose that the key's attributes are not set to allow it to do.",
          () -> b.aesCmacKdfDeriveKey(base, fixed, 10), "a base key that may not derive");
    }
  }

  /**
   * The base derivation key import is not offered: its digests and BDK type are checked as every
   * enumeration is, then it refuses, with or without a session.
   */
  public static void bdkImportRefused(Connection conn, OperationContext c) {
    String notOffered = KeyChecks.UNEXPECTED + "This operation is not supported.";
    OperationContext returned = conn.borrowOperationContext();
    conn.returnOperationContext(returned);
    Object[][] cases = {
      {c, 2, 2, 0, notOffered}, {c, 0, 4, 2, notOffered}, {returned, 2, 2, 1, notOffered},
      {c, 5, 2, 0, KeyChecks.UNEXPECTED + "5 not expected for HashAlgorithm"},
      {c, 2, -1, 0, KeyChecks.UNEXPECTED + "-1 not expected for HashAlgorithm"},
      {c, 2, 2, 3, KeyChecks.UNEXPECTED + "3 not expected for BDKType"},
      {returned, 2, 2, -1, KeyChecks.UNEXPECTED + "-1 not expected for BDKType"},
    };
    for (Object[] k : cases) {
      OperationContext on = (OperationContext) k[0];
      int h1 = (Integer) k[1];
      int h2 = (Integer) k[2];
      int type = (Integer) k[3];
      SessionChecks.expectOutcome((String) k[4], () -> on.importBdkKeyBuilder(h1, h2, type),
          "importBdkKeyBuilder(" + h1 + ", " + h2 + ", " + type + ")" + (on == returned ? " without session" : ""));
    }
    returned.close();
  }
}
