package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyType;
import com.quendozxo.orvelant.jce.provider.attributes.ObjectClassType;
import java.math.BigInteger;
import java.security.KeyFactory;
import java.security.interfaces.ECPublicKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.ECFieldFp;
import java.security.spec.ECParameterSpec;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Java halves of the key tests against the simulated cluster: generation, attribute reads,
 * search, label listing, persistence and the public key information, checked with the JDK's own
 * key factories. Each scenario throws AssertionError on a failed check.
 */
public final class KeyChecks {
  private KeyChecks() {}

  static final String UNEXPECTED = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
  static final byte[] P256 = hex("06082A8648CE3D030107");
  static final byte[] P384 = hex("06052B81040022");

  static byte[] hex(String h) {
    byte[] out = new byte[h.length() / 2];
    for (int i = 0; i < out.length; i++) out[i] = (byte) Integer.parseInt(h.substring(2 * i, 2 * i + 2), 16);
    return out;
  }

  public static CoreAttribute attr(KeyAttribute kind, Object value) {
    return new CoreAttribute(kind, value);
  }

  /**
   * The value a read request carries for an attribute: any value of the class the attribute's
   * name takes (only the name matters to the read).
   */
  static Object placeholder(KeyAttribute kind) {
    switch (kind.name()) {
      case "OBJECT_CLASS":
        return ObjectClassType.SECRET_KEY;
      case "KEY_TYPE":
        return KeyType.AES;
      case "LABEL":
        return "";
      case "MODULUS_BITS":
      case "SIZE":
        return Integer.valueOf(0);
      case "DECRYPT": case "DERIVE": case "ENCRYPT": case "EXTRACTABLE": case "LOCAL": case "PRIVATE":
      case "SIGN": case "TOKEN": case "UNWRAP": case "VERIFY": case "WRAP": case "WRAP_WITH_TRUSTED":
        return Boolean.FALSE;
      default:
        return new byte[0];
    }
  }

  /** The values a read gives, by attribute name. */
  static Map<String, Object> fetch(OperationContext c, CoreKey key, KeyAttribute... kinds) {
    try (GetAttributesBuilder b = c.createGetAttributesBuilder(key)) {
      for (KeyAttribute k : kinds) b.addAttribute(attr(k, placeholder(k)));
      CoreAttribute[] read = b.fetch();
      SessionChecks.expectEqual(kinds.length, read.length, "attributes read");
      Map<String, Object> out = new HashMap<>();
      for (int i = 0; i < read.length; i++) {
        SessionChecks.expectEqual(kinds[i], read[i].getAttributeType(), "attribute " + i + " in request order");
        out.put(read[i].getAttributeTypeAsName(), read[i].getAttributeValue());
      }
      return out;
    }
  }

  static CoreKey secretKey(OperationContext c, String kind, Integer bits, String label) {
    SymmetricKeyBuilder b = kind.equals("AES") ? c.createAesKeyBuilder()
        : kind.equals("DESEDE") ? c.createTripleDesKeyBuilder() : c.createGenericSecretKeyBuilder();
    try {
      if (bits != null) b.addAttribute(attr(KeyAttribute.SIZE, bits));
      b.addAttribute(attr(KeyAttribute.LABEL, label));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttribute(attr(KeyAttribute.ENCRYPT, Boolean.TRUE));
      return b.generate();
    } finally {
      b.close();
    }
  }

  /** AES-256, triple-DES and a generic secret: generated, read back, persisted; the builder's once-only rule. */
  public static void symmetricKeys(OperationContext c, String prefix) {
    CoreKey aes = secretKey(c, "AES", 256, prefix + "-aes");
    Map<String, Object> read = fetch(c, aes, KeyAttribute.SIZE, KeyAttribute.KEY_TYPE, KeyAttribute.OBJECT_CLASS,
        KeyAttribute.LABEL, KeyAttribute.ENCRYPT, KeyAttribute.TOKEN);
    SessionChecks.expectEqual(Integer.valueOf(32), read.get("SIZE"), "SIZE 256 bits reads back as 32 bytes");
    SessionChecks.expectEqual(KeyType.AES, read.get("KEY_TYPE"), "key type");
    SessionChecks.expectEqual(ObjectClassType.SECRET_KEY, read.get("OBJECT_CLASS"), "object class");
    SessionChecks.expectEqual(prefix + "-aes", read.get("LABEL"), "label");
    SessionChecks.expectEqual(Boolean.TRUE, read.get("ENCRYPT"), "encrypt");
    SessionChecks.expectEqual(Boolean.FALSE, read.get("TOKEN"), "a session key");

    CoreKey des3 = secretKey(c, "DESEDE", null, prefix + "-des3");
    SessionChecks.expectEqual(KeyType.DESEDE, fetch(c, des3, KeyAttribute.KEY_TYPE).get("KEY_TYPE"), "triple-DES");
    CoreKey generic = secretKey(c, "GENERIC_SECRET", 256, prefix + "-generic");
    Map<String, Object> g = fetch(c, generic, KeyAttribute.KEY_TYPE, KeyAttribute.SIZE);
    SessionChecks.expectEqual(KeyType.GENERIC_SECRET, g.get("KEY_TYPE"), "generic secret");
    SessionChecks.expectEqual(Integer.valueOf(32), g.get("SIZE"), "generic secret size");

    // Key material is never read.
    String value = SessionChecks.outcome(() -> fetch(c, aes, KeyAttribute.LABEL, KeyAttribute.VALUE));
    SessionChecks.expect(value.startsWith("AttributeException SENSITIVE_ATTRIBUTE: "), "VALUE refused: " + value);
    SessionChecks.expect(value.endsWith(". Error: AttributeSensitive"), "the per-attribute error: " + value);

    // Persisting: a session key becomes a token key; a second persist counts as done.
    SessionChecks.expectOutcome("ok", () -> { c.persistKey(aes); return null; }, "persist");
    SessionChecks.expectEqual(Boolean.TRUE, fetch(c, aes, KeyAttribute.TOKEN).get("TOKEN"), "persisted");
    SessionChecks.expectOutcome("ok", () -> { c.persistKey(aes); return null; }, "persist again");

    // Once only: the builder is spent by its first generate; a bad attribute is still reported first.
    try (SymmetricKeyBuilder b = c.createAesKeyBuilder()) {
      b.addAttribute(attr(KeyAttribute.SIZE, 128));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.generate().close();
      SessionChecks.expectOutcome(UNEXPECTED + "Expected Symmetric Key Builder to be used only once to build a key",
          b::generate, "second generate");
      SessionChecks.expectOutcome(UNEXPECTED + "JavaSymmetricKeyBuilder should be constructed first before use",
          () -> { b.addAttribute(attr(KeyAttribute.LABEL, "late")); return null; }, "attribute after generate");
      SessionChecks.expectOutcome(UNEXPECTED + "Unknown attribute ",
          () -> { b.addAttribute(attr(null, "x")); return null; }, "bad attribute first");
    }
    // A refused attribute leaves the builder usable.
    try (SymmetricKeyBuilder b = c.createAesKeyBuilder()) {
      SessionChecks.expectOutcome(
          "AttributeException INVALID_ATTRIBUTE_VALUE: Value of an attribute being specified is invalid: "
              + "Invalid key size: 100 bits. Key size in bits should be multiple of 8",
          () -> { b.addAttribute(attr(KeyAttribute.SIZE, 100)); return null; }, "SIZE 100");
      b.addAttribute(attr(KeyAttribute.SIZE, 192));
      b.addAttribute(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      try (CoreKey k = b.generate()) {
        SessionChecks.expectEqual(Integer.valueOf(24), fetch(c, k, KeyAttribute.SIZE).get("SIZE"), "AES-192");
      }
    }
    SessionChecks.expectOutcome(UNEXPECTED + "This operation is not supported.",
        c::createPaymentPreviewKeyPairBuilder, "payment preview");
    for (CoreKey k : List.of(aes, des3, generic)) k.close();
  }

  static CoreKeyPair pair(OperationContext c, boolean rsa, byte[] curve, String label) {
    try (AsymmetricKeyBuilder b = rsa ? c.createRsaKeyPairBuilder() : c.createEcKeyPairBuilder()) {
      if (rsa) {
        b.addAttributeToPublicTemplate(attr(KeyAttribute.MODULUS_BITS, 2048));
        b.addAttributeToPublicTemplate(attr(KeyAttribute.PUBLIC_EXPONENT, new byte[] {0, 1, 0, 1}));
      } else {
        b.addAttributeToPublicTemplate(attr(KeyAttribute.EC_PARAMS, curve));
      }
      b.addAttributeToPublicTemplate(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttributeToPublicTemplate(attr(KeyAttribute.LABEL, label + "-public"));
      b.addAttributeToPrivateTemplate(attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttributeToPrivateTemplate(attr(KeyAttribute.SIGN, Boolean.TRUE));
      b.addAttributeToPrivateTemplate(attr(KeyAttribute.LABEL, label + "-private"));
      CoreKeyPair p = b.generate();
      SessionChecks.expectOutcome(UNEXPECTED + "Expected Asymmetric Key Builder to be used once to build a key pair",
          b::generate, "second generate");
      return p;
    }
  }

  static byte[] unsigned(BigInteger n, int length) {
    byte[] raw = n.toByteArray();
    byte[] out = new byte[length];
    int copy = Math.min(raw.length, length);
    System.arraycopy(raw, raw.length - copy, out, length - copy, copy);
    return out;
  }

  /** RSA-2048, EC P-256 and P-384 pairs: their public parts in the JDK's key factories. */
  public static void keyPairs(OperationContext c, String prefix) throws Exception {
    try (CoreKeyPair p = pair(c, true, null, prefix + "-rsa")) {
      CoreKey pub = p.takePublicKey();
      CoreKey priv = p.takePrivateKey();
      SessionChecks.expect(p.takePrivateKey().isDestroyed(), "a slot is taken once");
      Map<String, Object> read = fetch(c, pub, KeyAttribute.KEY_TYPE, KeyAttribute.OBJECT_CLASS, KeyAttribute.MODULUS,
          KeyAttribute.PUBLIC_EXPONENT, KeyAttribute.MODULUS_BITS, KeyAttribute.LABEL);
      SessionChecks.expectEqual(KeyType.RSA, read.get("KEY_TYPE"), "RSA");
      SessionChecks.expectEqual(ObjectClassType.PUBLIC_KEY, read.get("OBJECT_CLASS"), "public");
      SessionChecks.expectEqual(Integer.valueOf(2048), read.get("MODULUS_BITS"), "modulus bits");
      SessionChecks.expectEqual(prefix + "-rsa-public", read.get("LABEL"), "public template's label");
      SessionChecks.expectEqual(prefix + "-rsa-private", fetch(c, priv, KeyAttribute.LABEL).get("LABEL"),
          "private template's label");
      RSAPublicKey jdk = (RSAPublicKey) KeyFactory.getInstance("RSA")
          .generatePublic(new X509EncodedKeySpec(c.rsaToPublicKeyDer(pub)));
      SessionChecks.expectEqual(2048, jdk.getModulus().bitLength(), "modulus length");
      SessionChecks.expectEqual(BigInteger.valueOf(65537), jdk.getPublicExponent(), "exponent");
      SessionChecks.expect(Arrays.equals(unsigned(jdk.getModulus(), 256), (byte[]) read.get("MODULUS")),
          "MODULUS as read is the encoded modulus");
      SessionChecks.expect(Arrays.equals(new byte[] {1, 0, 1}, (byte[]) read.get("PUBLIC_EXPONENT")),
          "exponent without leading zero");
      pub.close();
      priv.close();
    }
    for (byte[] curve : new byte[][] {P256, P384}) {
      try (CoreKeyPair p = pair(c, false, curve, prefix + "-ec")) {
        CoreKey pub = p.takePublicKey();
        ECPublicKey jdk = (ECPublicKey) KeyFactory.getInstance("EC")
            .generatePublic(new X509EncodedKeySpec(c.getEncodedOfEcPoint(pub)));
        ECParameterSpec spec = jdk.getParams();
        int length = (((ECFieldFp) spec.getCurve().getField()).getP().bitLength() + 7) / 8;
        try (EcPoint point = c.getEcPointWithXAndYCoordinates(pub)) {
          SessionChecks.expect(Arrays.equals(unsigned(jdk.getW().getAffineX(), length), point.getXCoordinate()), "x");
          SessionChecks.expect(Arrays.equals(unsigned(jdk.getW().getAffineY(), length), point.getYCoordinate()), "y");
        }
        try (EcParameter params = c.getEcParameter(pub)) {
          SessionChecks.expectEqual(((ECFieldFp) spec.getCurve().getField()).getP(), new BigInteger(1, params.getP()), "p");
          SessionChecks.expectEqual(spec.getCurve().getA(), new BigInteger(1, params.getA()), "a");
          SessionChecks.expectEqual(spec.getCurve().getB(), new BigInteger(1, params.getB()), "b");
          SessionChecks.expectEqual(spec.getOrder(), new BigInteger(1, params.getOrder()), "order");
          SessionChecks.expectEqual(spec.getCofactor(), (int) params.getCofactor(), "cofactor");
          try (EcPoint g = params.getEcPoint()) {
            SessionChecks.expectEqual(spec.getGenerator().getAffineX(), new BigInteger(1, g.getXCoordinate()), "gx");
          }
        }
        Map<String, Object> read = fetch(c, pub, KeyAttribute.KEY_TYPE);
        SessionChecks.expectEqual(KeyType.EC, read.get("KEY_TYPE"), "EC");
        SessionChecks.expectOutcome(UNEXPECTED + "Unknown attribute EcPoint",
            () -> fetch(c, pub, KeyAttribute.KEY_TYPE, KeyAttribute.EC_POINT), "EC_POINT has no Java form in a read");
        SessionChecks.expectOutcome(UNEXPECTED + "Unknown attribute EcParams",
            () -> fetch(c, pub, KeyAttribute.EC_PARAMS), "nor EC_PARAMS");
        pub.close();
      }
    }
  }

  static String[] labelsOf(OperationContext c, CoreKey[] keys) {
    String[] out = new String[keys.length];
    for (int i = 0; i < keys.length; i++) out[i] = (String) fetch(c, keys[i], KeyAttribute.LABEL).get("LABEL");
    Arrays.sort(out);
    return out;
  }

  /** Search by label and by class, an empty result, the finder's once-only rule and the label list. */
  @SuppressWarnings("try")  // the keys of the try are there to be found, not used
  public static void search(OperationContext c, String prefix) {
    SessionChecks.expectEqual(0, c.findAllLabels().length, "no key yet: an empty array");
    try (CoreKey a = secretKey(c, "AES", 128, prefix + "-a"); CoreKey b = secretKey(c, "AES", 128, prefix + "-b");
        CoreKeyPair p = pair(c, false, P256, prefix + "-ec")) {
      try (OrvelantObjectFinder f = c.createFindObjectsBuilder()) {
        f.addAttribute(attr(KeyAttribute.LABEL, prefix + "-a"));
        CoreKey[] found = f.find();
        SessionChecks.expectEqual(1, found.length, "by label");
        SessionChecks.expect(Arrays.equals(new String[] {prefix + "-a"}, labelsOf(c, found)), "the labelled key");
        for (CoreKey k : found) k.close();
        SessionChecks.expectOutcome(UNEXPECTED + "Implementation error: The underlying object has already been consumed.",
            f::find, "second find");
        SessionChecks.expectOutcome(UNEXPECTED + "JavaFindObjectsBuilder should be constructed first before use.",
            () -> { f.addAttribute(attr(KeyAttribute.LABEL, "x")); return null; }, "attribute after find");
      }
      try (OrvelantObjectFinder f = c.createFindObjectsBuilder()) {
        f.addAttribute(attr(KeyAttribute.OBJECT_CLASS, ObjectClassType.SECRET_KEY));
        CoreKey[] found = f.find();
        SessionChecks.expect(Arrays.equals(new String[] {prefix + "-a", prefix + "-b"}, labelsOf(c, found)),
            "by class: " + Arrays.toString(labelsOf(c, found)));
        for (CoreKey k : found) k.close();
      }
      try (OrvelantObjectFinder f = c.createFindObjectsBuilder()) {
        f.addAttribute(attr(KeyAttribute.OBJECT_CLASS, ObjectClassType.PRIVATE_KEY));
        f.addAttribute(attr(KeyAttribute.LABEL, prefix + "-a"));
        SessionChecks.expectEqual(0, f.find().length, "nothing matches: an empty array");
      }
      String[] labels = c.findAllLabels();
      Arrays.sort(labels);
      SessionChecks.expect(Arrays.equals(new String[] {prefix + "-a", prefix + "-b", prefix + "-ec-private",
          prefix + "-ec-public"}, labels), "all labels: " + Arrays.toString(labels));
    }
  }

  /**
   * A session key found by a search shares its life with the key object that made it: the maker
   * closed, the found key still names the key; once it is closed too, the key goes (the caller
   * checks the nodes).
   */
  public static void sharedSessionKey(OperationContext c, String prefix) {
    CoreKey made = secretKey(c, "AES", 128, prefix);
    CoreKey[] found;
    try (OrvelantObjectFinder f = c.createFindObjectsBuilder()) {
      f.addAttribute(attr(KeyAttribute.LABEL, prefix));
      found = f.find();
    }
    SessionChecks.expectEqual(1, found.length, "the session key is found");
    made.close();
    for (int i = 0; i < 3; i++) {
      SessionChecks.expectEqual(prefix, fetch(c, found[0], KeyAttribute.LABEL).get("LABEL"),
          "the found key outlives the object that made it");
    }
    found[0].close();
  }

  /** Key operations on a key that was deleted, and on a context whose session was returned. */
  public static void emptiedKeysAndContexts(Connection conn, OperationContext c) {
    CoreKey k = secretKey(c, "AES", 128, "doomed");
    c.deleteObject(k);
    String notFound = "KeyUsageException KEY_NOT_FOUND: Key not found";
    SessionChecks.expectOutcome(notFound, () -> { c.persistKey(k); return null; }, "persist");
    SessionChecks.expectOutcome(notFound, () -> c.rsaToPublicKeyDer(k), "rsa info");
    SessionChecks.expectOutcome(notFound, () -> c.getEncodedOfEcPoint(k), "ec info");
    SessionChecks.expectOutcome(notFound, () -> c.createGetAttributesBuilder(k), "attributes");
    OperationContext returned = conn.borrowOperationContext();
    conn.returnOperationContext(returned);
    String empty = UNEXPECTED + "Expected Java Session to contain valid session";
    SessionChecks.expectOutcome(notFound, () -> returned.createGetAttributesBuilder(k), "the key is examined first");
    SessionChecks.expectOutcome(empty, () -> { returned.persistKey(k); return null; }, "the session is examined first");
    SessionChecks.expectOutcome(empty, returned::createAesKeyBuilder, "builder");
    SessionChecks.expectOutcome(empty, returned::findAllLabels, "labels");
    SessionChecks.expectOutcome("KeyUsageException UNSUPPORTED_KEY_TYPE: Key type is not supported.",
        () -> returned.initEcdhDerivedKeyBuilder(KeyType.RSA), "key type before session");
    SessionChecks.expectOutcome("KeyUsageException UNSUPPORTED_KEY_TYPE: Key type is not supported.",
        () -> returned.initAesCmacKdfDerivedKeyBuilder(null), "no key type");
    SessionChecks.expectOutcome(UNEXPECTED + "This operation is not supported.",
        returned::createPaymentPreviewKeyPairBuilder, "payment preview without session");
    returned.close();
    k.close();
  }
}
