package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyType;
import com.quendozxo.orvelant.jce.provider.attributes.ObjectClassType;
import java.security.Key;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.PublicKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.X509EncodedKeySpec;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import javax.crypto.spec.SecretKeySpec;

/**
 * Java halves of the key wrap tests against the simulated cluster: the provider's wrap-mode
 * ciphers opened by the JDK, keys the JDK wrapped unwrapped through the provider (the new key
 * checked by an operation the JDK repeats with the known value), the unwrap-mode ciphers and the
 * refusals. A failed check throws AssertionError; the tables return their failures as text.
 */
public final class WrapChecks {
  private WrapChecks() {}

  static final byte[] DEFAULT_IV = Check.unhex("a6a6a6a6a6a6a6a6");
  static final byte[] ZERO_IV = new byte[8];
  static final String UNEXPECTED = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
  static final String INVALID_IV = "AesWrapInvalidParameterException INVALID_IV: Invalid IV.";
  static final String KEY_NOT_FOUND = "KeyUsageException KEY_NOT_FOUND: Key not found";
  static final String MGF_SHA1 = "INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation function for supplied "
      + "digest algorithm. Reason: Sha1";
  static final int SHA1 = 0;
  static final int SHA256 = 2;

  // ---- AES key wrap: the three paddings, the JDK's transformation of each ----

  // The PKCS#5 padding of the HSM's key wrap fills to a multiple of 8 bytes, the JDK's
  // AES/KW/PKCS5Padding to one of 16; the JDK's side of that padding is AES/KW/NoPadding over the
  // key padded here.
  static final String[] JDK_KEY_WRAP = {"AES/KW/NoPadding", "AES/KWP/NoPadding", "AES/KW/NoPadding"};
  static final String[] MODE = {"no padding", "zero padding (RFC 5649)", "PKCS#5 padding"};

  static byte[] pkcs5(byte[] key) {
    int n = 8 - key.length % 8;
    byte[] out = Arrays.copyOf(key, key.length + n);
    Arrays.fill(out, key.length, out.length, (byte) n);
    return out;
  }

  static byte[] unpkcs5(byte[] padded) {
    int n = padded[padded.length - 1];
    SessionChecks.expect(n >= 1 && n <= 8, "PKCS#5 padding of 1 to 8 bytes: " + n);
    for (int i = padded.length - n; i < padded.length; i++) SessionChecks.expectEqual(n, (int) padded[i], "padding byte");
    return Arrays.copyOf(padded, padded.length - n);
  }
  static final byte[][] FIXED_IV = {DEFAULT_IV, ZERO_IV, DEFAULT_IV};

  static OrvelantCipher keyWrapCipher(OperationContext ctx, int padding, byte[] iv) {
    switch (padding) {
      case 0: return ctx.aesWrapNoPadding(iv);
      case 1: return ctx.aesWrapZeroPadding(iv);
      default: return ctx.aesWrapPkcs5Padding(iv);
    }
  }

  static UnwrapKeyBuilder keyWrapUnwrapper(OperationContext ctx, int padding, KeyType type) {
    switch (padding) {
      case 0: return ctx.aesWrapNoPaddingUnwrapBuilder(type, ObjectClassType.SECRET_KEY);
      case 1: return ctx.aesWrapZeroPaddingUnwrapBuilder(type, ObjectClassType.SECRET_KEY);
      default: return ctx.aesWrapPkcs5PaddingUnwrapBuilder(type, ObjectClassType.SECRET_KEY);
    }
  }

  /** Unwraps into a session key that may encrypt and sign; the builder is closed. */
  static CoreKey unwrapped(UnwrapKeyBuilder b, CoreKey unwrapping, byte[] wrapped) {
    try {
      b.addAttribute(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttribute(KeyChecks.attr(KeyAttribute.ENCRYPT, Boolean.TRUE));
      b.addAttribute(KeyChecks.attr(KeyAttribute.SIGN, Boolean.TRUE));
      return b.unwrap(unwrapping, wrapped);
    } finally {
      b.close();
    }
  }

  /**
   * Each padding both ways: the provider wraps `payload` (twice through one cipher) and the JDK
   * unwraps it under the KEK's value; the JDK wraps a fresh AES key and the provider unwraps it.
   * AES/KW/PKCS5Padding of the JDK 17 is present but pads to 16 bytes (checked).
   */
  public static void aesKeyWrapAgainstJdk(OperationContext ctx, CoreKey kek, byte[] kekValue, CoreKey payload,
      byte[] payloadValue) throws Exception {
    SecretKeySpec kekSpec = new SecretKeySpec(kekValue, "AES");
    Cipher sixteen = Cipher.getInstance("AES/KW/PKCS5Padding");
    sixteen.init(Cipher.WRAP_MODE, kekSpec);
    SessionChecks.expectEqual(32 + 16 + 8, sixteen.wrap(new SecretKeySpec(payloadValue, "AES")).length,
        "the JDK's PKCS5Padding fills a 32-byte key to 48 bytes");
    for (int padding = 0; padding < 3; padding++) {
      try {
        keyWrapBothWays(ctx, kek, kekSpec, payload, payloadValue, padding);
      } catch (RuntimeException e) {
        throw new AssertionError(MODE[padding] + ": " + SessionChecks.describe(e), e);
      }
    }
  }

  static void keyWrapBothWays(OperationContext ctx, CoreKey kek, SecretKeySpec kekSpec, CoreKey payload,
      byte[] payloadValue, int padding) throws Exception {
    String what = MODE[padding];
    boolean pkcs5 = padding == 2;
    Cipher jdk = Cipher.getInstance(JDK_KEY_WRAP[padding]);
    try (OrvelantCipher w = keyWrapCipher(ctx, padding, null)) {
      StreamChecks.expectBytes(FIXED_IV[padding], w.cloneIv(), what + " IV");
      SessionChecks.expectEqual(16, w.getBlockSize(), what + " block size");
      byte[] first = w.wrap(kek, payload);
      StreamChecks.expectBytes(first, w.wrap(kek, payload), what + ": a second wrap through the same cipher");
      jdk.init(Cipher.UNWRAP_MODE, kekSpec);
      byte[] opened = jdk.unwrap(first, "AES", Cipher.SECRET_KEY).getEncoded();
      StreamChecks.expectBytes(payloadValue, pkcs5 ? unpkcs5(opened) : opened, what + ": the JDK opens the provider's wrap");
    }
    byte[] fresh = StreamChecks.random(32);
    jdk.init(Cipher.WRAP_MODE, kekSpec);
    byte[] wrapped = jdk.wrap(new SecretKeySpec(pkcs5 ? pkcs5(fresh) : fresh, "AES"));
    try (CoreKey made = unwrapped(keyWrapUnwrapper(ctx, padding, KeyType.AES), kek, wrapped)) {
      KeyOracleChecks.sameAesBlock(ctx, made, fresh, what + ": the provider opens the JDK's wrap");
    }
  }

  /**
   * One known answer of SP 800-38F (KW or KWP): the provider wraps the secret P under K to exactly
   * C, and unwraps C into a secret whose HMAC is that of P.
   */
  public static void keyWrapVector(OperationContext ctx, CoreKey kek, CoreKey plain, boolean kwp, byte[] p, byte[] c)
      throws Exception {
    int padding = kwp ? 1 : 0;
    try (OrvelantCipher w = keyWrapCipher(ctx, padding, null)) {
      StreamChecks.expectBytes(c, w.wrap(kek, plain), "C");
    }
    try (CoreKey made = unwrapped(keyWrapUnwrapper(ctx, padding, KeyType.GENERIC_SECRET), kek, c)) {
      KeyOracleChecks.sameHmac(ctx, made, p, "P unwrapped");
    }
  }

  // ---- AES-GCM and AES-CBC ----

  /**
   * AES-GCM both ways (the HSM chooses the wrap's IV, which the cipher reports after the wrap; the
   * JDK opens the wrapped key with it and the AAD), and AES-CBC without padding from the JDK into
   * the provider.
   */
  public static void aesGcmAndCbcAgainstJdk(OperationContext ctx, CoreKey kek, byte[] kekValue, CoreKey payload,
      byte[] payloadValue) throws Exception {
    SecretKeySpec kekSpec = new SecretKeySpec(kekValue, "AES");
    byte[] aad = StreamChecks.random(20);
    try (OrvelantCipher w = ctx.aesGcmWrap(aad, 128L)) {
      SessionChecks.expectEqual(16, w.getBlockSize(), "GCM wrap block size (the AES block of its context)");
      byte[] wrapped = w.wrap(kek, payload);
      byte[] iv = w.cloneIv();
      SessionChecks.expect(iv != null && iv.length == 12, "the HSM's 12-byte IV after the wrap: " + StreamChecks.hex(iv));
      Cipher jdk = Cipher.getInstance("AES/GCM/NoPadding");
      jdk.init(Cipher.DECRYPT_MODE, kekSpec, new GCMParameterSpec(128, iv));
      jdk.updateAAD(aad);
      StreamChecks.expectBytes(payloadValue, jdk.doFinal(wrapped), "the JDK opens the provider's AES-GCM wrap");
    }
    byte[] fresh = StreamChecks.random(32);
    byte[] iv = StreamChecks.random(12);
    Cipher seal = Cipher.getInstance("AES/GCM/NoPadding");
    seal.init(Cipher.ENCRYPT_MODE, kekSpec, new GCMParameterSpec(128, iv));
    seal.updateAAD(aad);
    try (CoreKey made = unwrapped(ctx.aesGcmUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, iv, aad, 128L), kek,
        seal.doFinal(fresh))) {
      KeyOracleChecks.sameAesBlock(ctx, made, fresh, "the provider opens the JDK's AES-GCM wrap");
    }
    byte[] cbcIv = StreamChecks.random(16);
    byte[] cbc = StreamChecks.jdk("AES/CBC/NoPadding", Cipher.ENCRYPT_MODE, kekValue, cbcIv, fresh);
    try (CoreKey made = unwrapped(ctx.aesCbcNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, cbcIv), kek,
        cbc)) {
      KeyOracleChecks.sameAesBlock(ctx, made, fresh, "the provider opens the JDK's AES-CBC encryption of a key");
    }
  }

  /**
   * The refusals of the AES-GCM, AES-CBC and RSA-OAEP wrap contexts and unwraps as Java sees them;
   * the AES-GCM wrap cipher has no IV before its first wrap.
   */
  public static String gcmCbcAndOaepRefusals(OperationContext ctx, CoreKey kek, CoreKey payload, CoreKey removed) {
    String tagInvalid = "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: ";
    String noTag = "AES GCM Unwrap requires a tag length, but none was provided.";
    OrvelantCipher gcm = ctx.aesGcmWrap(null, 128L);
    List<StreamChecks.Case> cases = new ArrayList<>();
    cases.add(new StreamChecks.Case("GCM wrap cipher before a wrap", "ok", () -> gcm.cloneIv()));
    cases.add(new StreamChecks.Case("GCM wrap cipher update", StreamChecks.NOT_IN_MODE, () -> gcm.update(new byte[16])));
    cases.add(new StreamChecks.Case("GCM wrap with an empty key", KEY_NOT_FOUND, () -> gcm.wrap(kek, removed)));
    cases.add(new StreamChecks.Case("GCM wrap without a tag length", UNEXPECTED + noTag, () -> ctx.aesGcmWrap(null, null)));
    cases.add(new StreamChecks.Case("GCM wrap with a tag of 100 bits (the reason alone)",
        tagInvalid + "Tag length 100 should be a multiple of 32 between 64 bits and 128 bits", () -> ctx.aesGcmWrap(null, 100L)));
    cases.add(new StreamChecks.Case("GCM unwrap without a tag length", tagInvalid + noTag,
        () -> unwrapped(ctx.aesGcmUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, new byte[12], null, null), kek,
            new byte[48])));
    cases.add(new StreamChecks.Case("GCM unwrap with an IV of 11",
        "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: Invalid IV provided for AES GCM Unwrap. "
            + "Reason: Invalid IV length 11, expect 12 bytes",
        () -> unwrapped(ctx.aesGcmUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, new byte[11], null, 128L), kek,
            new byte[48])));
    cases.add(new StreamChecks.Case("OAEP wrap digests differ", "RsaPkcsOaepInvalidParametersException " + MGF_SHA1,
        () -> ctx.wrapRsaPkcsOaep(SHA256, SHA1)));
    cases.add(new StreamChecks.Case("OAEP unwrap digests differ", "RsaPkcsOaepInvalidParametersException " + MGF_SHA1,
        () -> unwrapped(ctx.rsaPkcsOaepUnwrapBuilder(SHA256, SHA1, KeyType.AES, ObjectClassType.SECRET_KEY), kek,
            new byte[256])));
    cases.add(new StreamChecks.Case("RSA unwraps bring back secret keys only",
        "KeyUnwrapKeyNotSupportedException KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED: KeyType ObjectClass combination is not supported",
        () -> ctx.rsaPkcsUnwrapBuilder(KeyType.RSA, ObjectClassType.PRIVATE_KEY)));
    cases.add(new StreamChecks.Case("CBC unwrap into a refused pair",
        "KeyUnwrapKeyNotSupportedException KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED: KeyType ObjectClass combination is not supported",
        () -> ctx.aesCbcNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.PUBLIC_KEY, new byte[16])));
    String failures = StreamChecks.failures(cases);
    gcm.close();
    return failures;
  }

  /**
   * Wraps the HSM refuses, through an AES key wrap and an AES-GCM wrap cipher: under a key that may
   * not wrap, and of a key whose attributes keep it in the HSM.
   */
  public static String refusedWraps(OperationContext ctx, CoreKey kek, CoreKey payload, CoreKey unextractable) {
    String wrapping = "KeyWrapException WRAPPING_KEY_INVALID: Key can not be used for wrapping.";
    String kept = "KeyWrapException WRAPPED_KEY_UNEXTRACTABLE: The attributes of the key to be wrapped do not allow it "
        + "to be extracted.";
    try (OrvelantCipher kw = ctx.aesWrapNoPadding(null); OrvelantCipher gcm = ctx.aesGcmWrap(null, 128L)) {
      List<StreamChecks.Case> cases = new ArrayList<>();
      cases.add(new StreamChecks.Case("AES key wrap under a key that may not wrap", wrapping, () -> kw.wrap(payload, kek)));
      cases.add(new StreamChecks.Case("AES key wrap of an unextractable key", kept, () -> kw.wrap(kek, unextractable)));
      cases.add(new StreamChecks.Case("AES-GCM wrap under a key that may not wrap", wrapping, () -> gcm.wrap(payload, kek)));
      cases.add(new StreamChecks.Case("AES-GCM wrap of an unextractable key", kept, () -> gcm.wrap(kek, unextractable)));
      return StreamChecks.failures(cases);
    }
  }

  // ---- RSA ----

  static OAEPParameterSpec oaep(String hash) {
    MGF1ParameterSpec mgf = hash.equals("SHA-1") ? MGF1ParameterSpec.SHA1 : MGF1ParameterSpec.SHA256;
    return new OAEPParameterSpec(hash, "MGF1", mgf, PSource.PSpecified.DEFAULT);
  }

  /** An RSA-2048 session key pair of the HSM: the public half may wrap, the private half unwrap. */
  static CoreKeyPair hsmPair(OperationContext c, String label) {
    try (AsymmetricKeyBuilder b = c.createRsaKeyPairBuilder()) {
      b.addAttributeToPublicTemplate(KeyChecks.attr(KeyAttribute.MODULUS_BITS, 2048));
      b.addAttributeToPublicTemplate(KeyChecks.attr(KeyAttribute.PUBLIC_EXPONENT, new byte[] {1, 0, 1}));
      b.addAttributeToPublicTemplate(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttributeToPublicTemplate(KeyChecks.attr(KeyAttribute.WRAP, Boolean.TRUE));
      b.addAttributeToPublicTemplate(KeyChecks.attr(KeyAttribute.LABEL, label + "-public"));
      b.addAttributeToPrivateTemplate(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttributeToPrivateTemplate(KeyChecks.attr(KeyAttribute.UNWRAP, Boolean.TRUE));
      b.addAttributeToPrivateTemplate(KeyChecks.attr(KeyAttribute.LABEL, label + "-private"));
      return b.generate();
    }
  }

  /** The JDK's RSA public key imported as a session key that may wrap. */
  static CoreKey importedPublic(OperationContext c, RSAPublicKey jdk) throws Exception {
    return KeyOracleChecks.imported(c.createImportRsaPublicKeyBuilder(), RsaPublicKeyImportBuilder::addAttribute,
        RsaPublicKeyImportBuilder::importKey, StreamChecks.RsaPair.number(KeyAttribute.MODULUS, jdk.getModulus()),
        StreamChecks.RsaPair.number(KeyAttribute.PUBLIC_EXPONENT, jdk.getPublicExponent()),
        KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE), KeyChecks.attr(KeyAttribute.WRAP, Boolean.TRUE));
  }

  /** RSA-AES as the JDK forms it: OAEP of a fresh AES-256 key, then RFC 5649 of the payload under it. */
  static byte[] jdkRsaAesWrap(PublicKey rsa, String hash, byte[] payload) throws Exception {
    byte[] temporary = StreamChecks.random(32);
    Cipher head = Cipher.getInstance("RSA/ECB/OAEPPadding");
    head.init(Cipher.ENCRYPT_MODE, rsa, oaep(hash));
    byte[] a = head.doFinal(temporary);
    Cipher body = Cipher.getInstance("AES/KWP/NoPadding");
    body.init(Cipher.WRAP_MODE, new SecretKeySpec(temporary, "AES"));
    byte[] b = body.wrap(new SecretKeySpec(payload, "AES"));
    byte[] out = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, out, a.length, b.length);
    return out;
  }

  static byte[] jdkRsaAesUnwrap(KeyPair jdk, String hash, byte[] wrapped) throws Exception {
    int n = (((RSAPublicKey) jdk.getPublic()).getModulus().bitLength() + 7) / 8;
    Cipher head = Cipher.getInstance("RSA/ECB/OAEPPadding");
    head.init(Cipher.DECRYPT_MODE, jdk.getPrivate(), oaep(hash));
    byte[] temporary = head.doFinal(Arrays.copyOfRange(wrapped, 0, n));
    Cipher body = Cipher.getInstance("AES/KWP/NoPadding");
    body.init(Cipher.UNWRAP_MODE, new SecretKeySpec(temporary, "AES"));
    return body.unwrap(Arrays.copyOfRange(wrapped, n, wrapped.length), "AES", Cipher.SECRET_KEY).getEncoded();
  }

  /**
   * The RSA keys of both directions: a JDK pair whose public half is imported as a session key
   * that may wrap, and an HSM pair whose public half the JDK wraps under.
   */
  static final class RsaKeys implements AutoCloseable {
    final KeyPair jdk;
    final CoreKey wrapping;
    final CoreKey hsmPublic;
    final CoreKey hsmPrivate;
    final PublicKey hsmPublicForJdk;

    RsaKeys(OperationContext ctx, String label) throws Exception {
      KeyPairGenerator g = KeyPairGenerator.getInstance("RSA");
      g.initialize(2048);
      jdk = g.generateKeyPair();
      wrapping = importedPublic(ctx, (RSAPublicKey) jdk.getPublic());
      try (CoreKeyPair hsm = hsmPair(ctx, label)) {
        hsmPublic = hsm.takePublicKey();
        hsmPrivate = hsm.takePrivateKey();
      }
      hsmPublicForJdk = KeyFactory.getInstance("RSA").generatePublic(new X509EncodedKeySpec(ctx.rsaToPublicKeyDer(hsmPublic)));
    }

    @Override
    public void close() {
      wrapping.close();
      hsmPublic.close();
      hsmPrivate.close();
    }
  }

  /**
   * RSA-AES with SHA-1 and SHA-256 both ways: the provider wraps under the JDK's imported public
   * key and the JDK opens it; the JDK wraps under the HSM's public key and the provider unwraps.
   */
  public static void rsaAesAgainstJdk(OperationContext ctx, CoreKey payload, byte[] payloadValue) throws Exception {
    try (RsaKeys keys = new RsaKeys(ctx, "rsa-aes")) {
      for (int hash : new int[] {SHA1, SHA256}) {
        String name = hash == SHA1 ? "SHA-1" : "SHA-256";
        try (OrvelantCipher w = ctx.rsaAesWrap(hash, hash, 256)) {
          SessionChecks.expect(w.cloneIv() == null, "RSA-AES has no IV");
          SessionChecks.expectEqual(1, w.getBlockSize(), "RSA-AES block size");
          StreamChecks.expectBytes(payloadValue, jdkRsaAesUnwrap(keys.jdk, name, w.wrap(keys.wrapping, payload)),
              "the JDK opens the provider's RSA-AES " + name);
        }
        byte[] fresh = StreamChecks.random(32);
        try (CoreKey made = unwrapped(ctx.rsaAesUnwrapBuilder(hash, hash, 256, KeyType.AES, ObjectClassType.SECRET_KEY),
            keys.hsmPrivate, jdkRsaAesWrap(keys.hsmPublicForJdk, name, fresh))) {
          KeyOracleChecks.sameAesBlock(ctx, made, fresh, "the provider opens the JDK's RSA-AES " + name);
        }
      }
    }
  }

  /**
   * RSA-OAEP (SHA-1, SHA-256) and PKCS#1 v1.5 both ways, as rsaAesAgainstJdk; the JDK takes the
   * OAEP parameters explicitly, MGF1 with the digest's hash.
   */
  public static void rsaOaepAndPkcsAgainstJdk(OperationContext ctx, CoreKey payload, byte[] payloadValue) throws Exception {
    try (RsaKeys keys = new RsaKeys(ctx, "rsa-oaep")) {
      for (int hash : new int[] {SHA1, SHA256, -1}) {
        String name = hash == SHA1 ? "SHA-1" : hash == SHA256 ? "SHA-256" : "PKCS#1 v1.5";
        try (OrvelantCipher w = hash < 0 ? ctx.rsaPkcsWrap() : ctx.wrapRsaPkcsOaep(hash, hash)) {
          SessionChecks.expect(w.cloneIv() == null, name + " has no IV");
          SessionChecks.expectEqual(1, w.getBlockSize(), name + " block size");
          Cipher open = jdkRsa(hash, name, Cipher.UNWRAP_MODE, keys.jdk.getPrivate());
          StreamChecks.expectBytes(payloadValue,
              open.unwrap(w.wrap(keys.wrapping, payload), "AES", Cipher.SECRET_KEY).getEncoded(),
              "the JDK opens the provider's " + name);
        }
        byte[] fresh = StreamChecks.random(32);
        byte[] wrapped = jdkRsa(hash, name, Cipher.WRAP_MODE, keys.hsmPublicForJdk).wrap(new SecretKeySpec(fresh, "AES"));
        UnwrapKeyBuilder b = hash < 0 ? ctx.rsaPkcsUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY)
            : ctx.rsaPkcsOaepUnwrapBuilder(hash, hash, KeyType.AES, ObjectClassType.SECRET_KEY);
        try (CoreKey made = unwrapped(b, keys.hsmPrivate, wrapped)) {
          KeyOracleChecks.sameAesBlock(ctx, made, fresh, "the provider opens the JDK's " + name);
        }
      }
    }
  }

  /** The JDK's RSA cipher: OAEP with the hash for MGF1 too, or PKCS#1 v1.5 (hash -1). */
  static Cipher jdkRsa(int hash, String name, int mode, Key key) throws Exception {
    Cipher c = Cipher.getInstance(hash < 0 ? "RSA/ECB/PKCS1Padding" : "RSA/ECB/OAEPPadding");
    if (hash < 0) {
      c.init(mode, key);
    } else {
      c.init(mode, key, oaep(name));
    }
    return c;
  }

  // ---- refusals, unwrap-mode ciphers and lifecycle ----

  /** The IV (hex, or -) and block size an unwrap-mode cipher reports, or the exception. */
  static String reported(SessionChecks.Call open) {
    try (OrvelantCipher c = (OrvelantCipher) open.run()) {
      byte[] iv = c.cloneIv();
      return (iv == null ? "-" : Check.hex(iv)) + " " + c.getBlockSize();
    } catch (Throwable t) {
      return SessionChecks.describe(t);
    }
  }

  static CoreKey unwrapOnce(UnwrapKeyBuilder b, CoreKey key, byte[] wrapped) {
    return b.unwrap(key, wrapped);
  }

  /**
   * The refusals of the wrap and unwrap entries and of the wrap-mode and unwrap-mode ciphers, the
   * errors of the wrap rows as Java sees them, and the builders' once-only rule; some on a context
   * whose session was given back.
   */
  public static String refusals(Connection conn, OperationContext ctx, CoreKey kek, CoreKey payload, CoreKey removed) {
    try (OperationContext returned = conn.borrowOperationContext()) {
      conn.returnOperationContext(returned);
      return refusals(ctx, returned, kek, payload, removed);
    }
  }

  static String refusals(OperationContext ctx, OperationContext returned, CoreKey kek, CoreKey payload,
      CoreKey removed) {
    byte[] iv16 = StreamChecks.random(16);
    byte[] iv12 = StreamChecks.random(12);
    String ivSize = "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: ";
    String ivRequired = "InvalidIvException IV_REQUIRED: An IV is required for this operation, but it was not provided.";
    String tag = "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: Tag "
        + "length in bits should be a positive number";
    String notInMode = StreamChecks.NOT_IN_MODE;
    String unsupportedType = "KeyUsageException UNSUPPORTED_KEY_TYPE: Key type is not supported.";
    String combination = "KeyUnwrapKeyNotSupportedException KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED: KeyType ObjectClass "
        + "combination is not supported";
    String once = UNEXPECTED + "Expected Unwrap Key Builder to be used only once to unwrap a key";
    OrvelantCipher w = ctx.aesWrapNoPadding(DEFAULT_IV);
    OrvelantCipher u = ctx.aesCbcNoPaddingUnwrapInit(iv16);
    UnwrapKeyBuilder spent = ctx.aesWrapNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY);
    UnwrapKeyBuilder gone = ctx.aesWrapNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY);
    UnwrapKeyBuilder nothing = ctx.aesWrapNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY);
    UnwrapKeyBuilder size = ctx.rsaAesUnwrapBuilder(SHA256, SHA256, 128, KeyType.AES, ObjectClassType.SECRET_KEY);
    UnwrapKeyBuilder mgf = ctx.rsaAesUnwrapBuilder(SHA256, SHA1, 256, KeyType.AES, ObjectClassType.SECRET_KEY);
    List<StreamChecks.Case> cases = new ArrayList<>();
    // Wrap-mode ciphers.
    cases.add(new StreamChecks.Case("wrap cipher update", notInMode, () -> w.update(new byte[16])));
    cases.add(new StreamChecks.Case("wrap cipher doFinal", notInMode, () -> w.doFinal()));
    cases.add(new StreamChecks.Case("wrap cipher output size", notInMode, () -> w.getOutputSize(16, true)));
    cases.add(new StreamChecks.Case("wrap cipher IV", "ok " + Check.hex(DEFAULT_IV), () -> w.cloneIv()));
    cases.add(new StreamChecks.Case("empty wrapping key", KEY_NOT_FOUND, () -> w.wrap(removed, payload)));
    cases.add(new StreamChecks.Case("empty key to wrap", KEY_NOT_FOUND, () -> w.wrap(kek, removed)));
    cases.add(new StreamChecks.Case("the cipher still wraps", "ok", () -> StreamChecks.expectLength(w.wrap(kek, payload), 24)));
    cases.add(new StreamChecks.Case("zero padding refuses A6", INVALID_IV, () -> ctx.aesWrapZeroPadding(DEFAULT_IV)));
    cases.add(new StreamChecks.Case("no padding refuses 7 bytes", INVALID_IV, () -> ctx.aesWrapNoPadding(new byte[7])));
    cases.add(new StreamChecks.Case("PKCS#5 refuses zeros", INVALID_IV, () -> ctx.aesWrapPkcs5Padding(ZERO_IV)));
    cases.add(new StreamChecks.Case("RSA-AES key size", "RsaAesInvalidParametersException INVALID_AES_KEY_SIZE: Invalid AES key size. "
        + "Expected 256 but got 128", () -> ctx.rsaAesWrap(SHA256, SHA256, 128)));
    cases.add(new StreamChecks.Case("RSA-AES digests differ", "RsaAesInvalidParametersException " + MGF_SHA1,
        () -> ctx.rsaAesWrap(SHA256, SHA1, 256)));
    cases.add(new StreamChecks.Case("RSA-AES negative size", UNEXPECTED + "invalid jlong, in jlong => u64 conversion",
        () -> ctx.rsaAesWrap(SHA256, SHA256, -1)));
    cases.add(new StreamChecks.Case("RSA-AES hash 5", UNEXPECTED + "5 not expected for HashAlgorithm", () -> ctx.rsaAesWrap(5, SHA256, 256)));
    cases.add(new StreamChecks.Case("OAEP hash -1", UNEXPECTED + "-1 not expected for HashAlgorithm", () -> ctx.wrapRsaPkcsOaep(SHA256, -1)));
    cases.add(new StreamChecks.Case("GCM wrap negative tag", tag, () -> ctx.aesGcmWrap(null, -1L)));
    cases.add(new StreamChecks.Case("GCM wrap negative tag, context returned", tag, () -> returned.aesGcmWrap(null, -1L)));
    cases.add(new StreamChecks.Case("wrap on a returned context", UNEXPECTED + "Expected Java Session to contain valid session",
        () -> returned.aesWrapNoPadding(null)));
    cases.add(new StreamChecks.Case("RSA PKCS#1 wrap on a returned context", UNEXPECTED + "Expected Java Session to contain valid session",
        () -> returned.rsaPkcsWrap()));
    // Unwrap-mode ciphers: the IV and block size they report.
    cases.add(new StreamChecks.Case("CBC unwrap cipher update", notInMode, () -> u.update(new byte[16])));
    cases.add(new StreamChecks.Case("CBC unwrap cipher wrap", notInMode, () -> u.wrap(kek, payload)));
    cases.add(new StreamChecks.Case("CBC unwrap cipher output size", notInMode, () -> u.getOutputSize(1, false)));
    cases.add(new StreamChecks.Case("CBC unwrap cipher doFinal", notInMode, () -> u.doFinal()));
    String[][] reports = {
        {"CBC", Check.hex(iv16) + " 16", reported(() -> ctx.aesCbcNoPaddingUnwrapInit(iv16))},
        {"CBC without IV", ivRequired, reported(() -> ctx.aesCbcNoPaddingUnwrapInit(null))},
        {"CBC IV of 15", ivSize + "The IV for unwrap with AES/CBC/NoPadding must be 16 bytes.",
            reported(() -> ctx.aesCbcNoPaddingUnwrapInit(new byte[15]))},
        {"GCM", Check.hex(iv12) + " 1", reported(() -> ctx.aesGcmUnwrapInit(iv12))},
        {"GCM without IV", "- 1", reported(() -> ctx.aesGcmUnwrapInit(null))},
        {"KW without IV", Check.hex(DEFAULT_IV) + " 16", reported(() -> ctx.aesWrapNoPaddingUnwrapInit(null))},
        {"KW with its IV", Check.hex(DEFAULT_IV) + " 16", reported(() -> ctx.aesWrapNoPaddingUnwrapInit(DEFAULT_IV))},
        {"KW with zeros", INVALID_IV, reported(() -> ctx.aesWrapNoPaddingUnwrapInit(ZERO_IV))},
        {"KWP without IV", Check.hex(ZERO_IV) + " 16", reported(() -> ctx.aesWrapZeroPaddingUnwrapInit(null))},
        {"KWP with zeros", Check.hex(ZERO_IV) + " 16", reported(() -> ctx.aesWrapZeroPaddingUnwrapInit(ZERO_IV))},
        {"KWP with A6", INVALID_IV, reported(() -> ctx.aesWrapZeroPaddingUnwrapInit(DEFAULT_IV))},
        {"KW PKCS#5 without IV", Check.hex(DEFAULT_IV) + " 16", reported(() -> ctx.aesWrapPkcs5PaddingUnwrapInit(null))},
        {"KW PKCS#5 with 9 bytes", INVALID_IV, reported(() -> ctx.aesWrapPkcs5PaddingUnwrapInit(new byte[9]))},
        {"RSA PKCS#1", "- 1", reported(() -> ctx.rsaPkcsUnwrapInit())},
        {"RSA-OAEP", "- 1", reported(() -> ctx.rsaPkcsOaepUnwrapInit())},
        {"RSA-AES", "- 1", reported(() -> ctx.rsaAesUnwrapInit())},
        {"RSA PKCS#1 on a returned context", "- 1", reported(() -> returned.rsaPkcsUnwrapInit())},
        {"KW on a returned context", Check.hex(DEFAULT_IV) + " 16", reported(() -> returned.aesWrapNoPaddingUnwrapInit(null))},
    };
    // Unwrap builders: the entries' checks in their order.
    cases.add(new StreamChecks.Case("CBC builder without IV", ivRequired,
        () -> ctx.aesCbcNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, null)));
    cases.add(new StreamChecks.Case("CBC builder IV of 15", ivSize + "Expect IV size of 16",
        () -> ctx.aesCbcNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, new byte[15])));
    cases.add(new StreamChecks.Case("IV checked before the key type", ivRequired,
        () -> ctx.aesCbcNoPaddingUnwrapBuilder(null, ObjectClassType.SECRET_KEY, null)));
    cases.add(new StreamChecks.Case("unknown key type", unsupportedType,
        () -> ctx.aesCbcNoPaddingUnwrapBuilder(null, ObjectClassType.SECRET_KEY, iv16)));
    cases.add(new StreamChecks.Case("unknown object class", unsupportedType, () -> ctx.rsaPkcsUnwrapBuilder(KeyType.AES, null)));
    cases.add(new StreamChecks.Case("GCM builder null IV", StreamChecks.NULL_DATA,
        () -> ctx.aesGcmUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, null, null, 128L)));
    cases.add(new StreamChecks.Case("GCM builder negative tag", tag,
        () -> ctx.aesGcmUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, iv12, null, -1L)));
    cases.add(new StreamChecks.Case("GCM builder negative tag, context returned", tag,
        () -> returned.aesGcmUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY, iv12, null, -1L)));
    cases.add(new StreamChecks.Case("refused combination", combination,
        () -> ctx.aesWrapNoPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.PRIVATE_KEY)));
    cases.add(new StreamChecks.Case("RSA-AES refused combination", combination,
        () -> ctx.rsaAesUnwrapBuilder(SHA256, SHA256, 256, KeyType.RSA, ObjectClassType.SECRET_KEY)));
    cases.add(new StreamChecks.Case("builder on a returned context", UNEXPECTED + "Expected Java Session to contain valid session",
        () -> returned.aesWrapZeroPaddingUnwrapBuilder(KeyType.AES, ObjectClassType.SECRET_KEY)));
    cases.add(new StreamChecks.Case("OAEP builder hash 7", UNEXPECTED + "7 not expected for HashAlgorithm",
        () -> ctx.rsaPkcsOaepUnwrapBuilder(7, SHA256, KeyType.AES, ObjectClassType.SECRET_KEY)));
    cases.add(new StreamChecks.Case("RSA-AES builder negative size", UNEXPECTED + "invalid jlong, in jlong => u64 conversion",
        () -> ctx.rsaAesUnwrapBuilder(SHA256, SHA256, -256, KeyType.AES, ObjectClassType.SECRET_KEY)));
    // Unwrapping: the unwrap rows, and the builder spent whatever the outcome.
    cases.add(new StreamChecks.Case("unwrap null bytes", StreamChecks.NULL_DATA, () -> unwrapOnce(nothing, kek, null)));
    cases.add(new StreamChecks.Case("a null array leaves the builder", "ok", () -> {
      unwrapOnce(nothing, kek, w.wrap(kek, payload)).close();
      return null;
    }));
    cases.add(new StreamChecks.Case("unwrap with an empty key", KEY_NOT_FOUND, () -> unwrapOnce(gone, removed, new byte[24])));
    cases.add(new StreamChecks.Case("the empty key spent the builder", once, () -> unwrapOnce(gone, kek, new byte[24])));
    cases.add(new StreamChecks.Case("attribute after the builder was spent", once,
        () -> { gone.addAttribute(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE)); return null; }));
    cases.add(new StreamChecks.Case("unwrap", "ok", () -> {
      spent.addAttribute(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE));
      unwrapOnce(spent, kek, w.wrap(kek, payload)).close();
      return null;
    }));
    cases.add(new StreamChecks.Case("second unwrap", once, () -> unwrapOnce(spent, kek, new byte[24])));
    cases.add(new StreamChecks.Case("RSA-AES unwrap key size", "RsaAesInvalidParametersException INVALID_AES_KEY_SIZE: Invalid AES "
        + "key size. Expected 256 but got 128", () -> unwrapOnce(size, kek, new byte[300])));
    cases.add(new StreamChecks.Case("RSA-AES unwrap digests differ", "RsaAesInvalidParametersException " + MGF_SHA1,
        () -> unwrapOnce(mgf, kek, new byte[300])));
    String failures = StreamChecks.failures(cases);
    for (String[] r : reports) {
      if (!r[1].equals(r[2])) failures += "unwrap mode " + r[0] + ": expected <" + r[1] + "> but was <" + r[2] + ">\n";
    }
    for (AutoCloseable o : new AutoCloseable[] {w, u, spent, gone, nothing, size, mgf}) {
      try {
        o.close();
      } catch (Exception e) {
        failures += "close: " + e + "\n";
      }
    }
    return failures;
  }
}
