package com.quendozxo.orvelant.jce.jni;

import java.io.ByteArrayOutputStream;
import java.math.BigInteger;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.interfaces.RSAPrivateCrtKey;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import java.util.concurrent.atomic.AtomicReference;
import javax.crypto.Cipher;
import javax.crypto.Mac;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * Java halves of the streaming tests (ciphers, digests, MACs) against the simulated cluster. The
 * oracle is the JDK's own provider in the same VM; a failed check throws AssertionError.
 */
public final class StreamChecks {
  private StreamChecks() {}

  private static final SecureRandom RNG = new SecureRandom();
  static final int[] CHUNKINGS = {1, 15, 16, 17, 4096};
  static final String DROPPED =
      "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Implementation error: Trying to access streams which are already dropped.";
  static final String NULL_DATA =
      "DataException DATA_POINTER_NULL: The input data pointer to the cryptographic operation was NULL.";
  static final String NOT_IN_MODE =
      "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Operation not available for this cipher mode.";

  static byte[] random(int n) {
    byte[] b = new byte[n];
    RNG.nextBytes(b);
    return b;
  }

  static String hex(byte[] b) {
    return b == null ? "null" : Check.hex(b);
  }

  static void expectBytes(byte[] expected, byte[] actual, String what) {
    if (!Arrays.equals(expected, actual)) {
      throw new AssertionError(what + ": expected " + hex(expected) + " but was " + hex(actual));
    }
  }

  // ---- the provider's ciphers by JDK transformation name ----

  static boolean padded(String transformation) {
    return transformation.endsWith("PKCS5Padding");
  }

  static boolean hasIv(String transformation) {
    return !transformation.contains("/ECB/");
  }

  static boolean des3(String transformation) {
    return transformation.startsWith("DESede/");
  }

  static int blockSize(String transformation) {
    return des3(transformation) ? 8 : 16;
  }

  /** The provider's cipher for a transformation of the JDK. */
  static OrvelantCipher open(OperationContext ctx, CoreKey key, String transformation, boolean encrypt, byte[] iv) {
    switch (transformation) {
      case "AES/ECB/NoPadding":
        return encrypt ? ctx.encryptAesEcb(key) : ctx.decryptAesEcb(key);
      case "AES/ECB/PKCS5Padding":
        return encrypt ? ctx.encryptAesEcbPkcs7Padded(key) : ctx.decryptAesEcbPkcs7Padded(key);
      case "AES/CBC/NoPadding":
        return encrypt ? ctx.encryptAesCbcNoPadding(key, iv) : ctx.decryptAesCbcNoPadding(key, iv);
      case "AES/CBC/PKCS5Padding":
        return encrypt ? ctx.encryptAesCbcPadding(key, iv) : ctx.decryptAesCbcPadding(key, iv);
      case "AES/CTR/NoPadding":
        return encrypt ? ctx.encryptAesCtr(key, iv) : ctx.decryptAesCtr(key, iv);
      case "DESede/ECB/NoPadding":
        return encrypt ? ctx.encryptDes3Ecb(key) : ctx.decryptDes3Ecb(key);
      case "DESede/ECB/PKCS5Padding":
        return encrypt ? ctx.encryptDes3EcbPkcs7Padded(key) : ctx.decryptDes3EcbPkcs7Padded(key);
      case "DESede/CBC/NoPadding":
        return encrypt ? ctx.encryptDes3CbcNoPadding(key, iv) : ctx.decryptDes3CbcNoPadding(key, iv);
      case "DESede/CBC/PKCS5Padding":
        return encrypt ? ctx.encryptDes3CbcPadding(key, iv) : ctx.decryptDes3CbcPadding(key, iv);
      default:
        throw new IllegalArgumentException(transformation);
    }
  }

  /**
   * The length of a test message for a chunking: byte-wise on three blocks, the odd chunkings across
   * some twenty block boundaries, a page chunk on more than a page (each step is a round trip).
   */
  static int messageLength(int chunk, int tail) {
    return (chunk == 1 ? 0 : chunk < 4096 ? 320 : 4096) + tail;
  }

  /** The whole stream through `c` in chunks of `chunk` bytes; the cipher is closed. */
  static byte[] stream(OrvelantCipher c, byte[] data, int chunk) {
    try (c) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      for (int at = 0; at < data.length; at += chunk) {
        byte[] part = c.update(Arrays.copyOfRange(data, at, Math.min(data.length, at + chunk)));
        if (part != null) out.writeBytes(part);
      }
      byte[] last = c.doFinal();
      if (last != null) out.writeBytes(last);
      return out.toByteArray();
    }
  }

  static byte[] jdk(String transformation, int mode, byte[] key, byte[] iv, byte[] data) throws Exception {
    Cipher c = Cipher.getInstance(transformation);
    SecretKeySpec k = new SecretKeySpec(key, des3(transformation) ? "DESede" : "AES");
    if (iv == null) {
      c.init(mode, k);
    } else {
      c.init(mode, k, new IvParameterSpec(iv));
    }
    return c.doFinal(data);
  }

  /**
   * One transformation (AES or triple-DES) against the JDK: the provider's encryption opened by
   * the JDK and the JDK's decrypted by the provider, in every chunking (small chunks on a message
   * of a few blocks, whole pages on a long one), the IV and block size reported, and a step that
   * completes no block gives null.
   */
  public static void againstJdk(OperationContext ctx, CoreKey key, byte[] keyBytes, String transformation)
      throws Exception {
    final int block = blockSize(transformation);
    for (int chunk : CHUNKINGS) {
      int length = messageLength(chunk, 3 * block);
      if (padded(transformation)) length += 5;
      if (transformation.contains("CTR")) length += 7;
      byte[] plain = random(length);
      byte[] iv = hasIv(transformation) ? random(block) : null;
      String what = transformation + " chunk " + chunk;
      byte[] expected = jdk(transformation, Cipher.ENCRYPT_MODE, keyBytes, iv, plain);
      expectBytes(expected, stream(open(ctx, key, transformation, true, iv), plain, chunk), what + " encrypt");
      expectBytes(plain, stream(open(ctx, key, transformation, false, iv), expected, chunk), what + " decrypt");
    }
    byte[] iv = hasIv(transformation) ? random(block) : null;
    try (OrvelantCipher c = open(ctx, key, transformation, true, iv)) {
      expectBytes(iv, c.cloneIv(), transformation + " cloneIv");
      SessionChecks.expectEqual(block, c.getBlockSize(), transformation + " block size");
      if (!transformation.contains("CTR")) {
        SessionChecks.expectEqual(null, c.update(new byte[block - 1]), transformation + " less than a block gives nothing");
        expectLength(c.update(new byte[1]), block);
      }
      c.doFinal();
      expectBytes(iv, c.cloneIv(), transformation + " cloneIv after doFinal");
    }
  }

  /** A known answer: the provider encrypts `plain` to `cipher` and decrypts it back. */
  public static void knownAnswer(OperationContext ctx, CoreKey key, String transformation, byte[] iv, byte[] plain,
      byte[] cipher) {
    final int block = blockSize(transformation);
    expectBytes(cipher, stream(open(ctx, key, transformation, true, iv), plain, block), transformation + " encrypt");
    expectBytes(plain, stream(open(ctx, key, transformation, false, iv), cipher, block), transformation + " decrypt");
  }

  // ---- AES-GCM ----

  /** A vector's decryption: the cipher text followed by its tag, in chunks of 16 bytes. */
  public static void gcmDecrypt(OperationContext ctx, CoreKey key, byte[] iv, byte[] aad, byte[] cipher, byte[] tag,
      byte[] plain) {
    byte[] sealed = Arrays.copyOf(cipher, cipher.length + tag.length);
    System.arraycopy(tag, 0, sealed, cipher.length, tag.length);
    OrvelantCipher c = ctx.decryptAesGcm(key, iv, aad, (long) tag.length * 8);
    SessionChecks.expectEqual(1, c.getBlockSize(), "GCM decryption block size");
    expectBytes(iv, c.cloneIv(), "GCM decryption IV");
    expectBytes(plain, stream(c, sealed, 16), "GCM decrypt");
  }

  /** The outcome of a decryption whose tag has one bit changed. */
  public static String gcmTamperedTag(OperationContext ctx, CoreKey key, byte[] iv, byte[] aad, byte[] cipher,
      byte[] tag) {
    byte[] sealed = Arrays.copyOf(cipher, cipher.length + tag.length);
    System.arraycopy(tag, 0, sealed, cipher.length, tag.length);
    sealed[sealed.length - 1] ^= 1;
    return SessionChecks.outcome(() -> stream(ctx.decryptAesGcm(key, iv, aad, (long) tag.length * 8), sealed, 16));
  }

  /**
   * Encryption with the IV the HSM chooses: no IV before doFinal, a 12-byte one after it, which
   * the JDK opens the output with; two encryptions get different IVs.
   */
  public static void gcmEncryptWithHsmIv(OperationContext ctx, CoreKey key, byte[] keyBytes) throws Exception {
    byte[] previous = null;
    for (int chunk : CHUNKINGS) {
      byte[] plain = random(messageLength(chunk, 40));
      byte[] aad = random(chunk % 20);
      OrvelantCipher c = ctx.encryptAesGcm(key, null, aad, 128L);
      SessionChecks.expectEqual(null, c.cloneIv(), "no IV before doFinal");
      SessionChecks.expectEqual(1, c.getBlockSize(), "GCM encryption block size");
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      for (int at = 0; at < plain.length; at += chunk) {
        byte[] part = c.update(Arrays.copyOfRange(plain, at, Math.min(plain.length, at + chunk)));
        if (part != null) out.writeBytes(part);
      }
      byte[] last = c.doFinal();
      if (last != null) out.writeBytes(last);
      byte[] iv = c.cloneIv();
      SessionChecks.expectOutcome(DROPPED, c::doFinal, "second doFinal");
      expectBytes(iv, c.cloneIv(), "the IV stays after doFinal");
      c.close();
      SessionChecks.expect(iv != null && iv.length == 12, "a 12-byte IV: " + hex(iv));
      SessionChecks.expect(!Arrays.equals(iv, previous), "a fresh IV each time");
      previous = iv;
      Cipher jdk = Cipher.getInstance("AES/GCM/NoPadding");
      jdk.init(Cipher.DECRYPT_MODE, new SecretKeySpec(keyBytes, "AES"), new GCMParameterSpec(128, iv));
      jdk.updateAAD(aad);
      expectBytes(plain, jdk.doFinal(out.toByteArray()), "JDK opens chunk " + chunk);
    }
  }

  // ---- digests and MACs ----

  static final String[] JDK_DIGESTS = {"SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
  static final String[] JDK_MACS = {"HmacSHA1", "HmacSHA224", "HmacSHA256", "HmacSHA384", "HmacSHA512"};

  /** Every digest mechanism against MessageDigest, in chunks, with empty chunks among them. */
  public static void digests(OperationContext ctx) throws Exception {
    for (int m = 0; m < JDK_DIGESTS.length; m++) {
      for (int length : new int[] {0, 1000}) {
        byte[] data = random(length);
        try (OrvelantDigest d = ctx.createDigest(m)) {
          d.update(new byte[0]);
          for (int at = 0; at < data.length; at += 333) d.update(Arrays.copyOfRange(data, at, Math.min(data.length, at + 333)));
          expectBytes(MessageDigest.getInstance(JDK_DIGESTS[m]).digest(data), d.doFinal(), JDK_DIGESTS[m]);
        }
      }
    }
  }

  /** Every HMAC hash against the JDK's Mac. */
  public static void hmacs(OperationContext ctx, CoreKey key, byte[] keyBytes) throws Exception {
    for (int h = 0; h < JDK_MACS.length; h++) {
      for (int length : new int[] {0, 1000}) {
        byte[] data = random(length);
        Mac mac = Mac.getInstance(JDK_MACS[h]);
        mac.init(new SecretKeySpec(keyBytes, JDK_MACS[h]));
        try (HmacSign s = ctx.hmacSign(key, h)) {
          for (int at = 0; at < data.length; at += 100) s.update(Arrays.copyOfRange(data, at, Math.min(data.length, at + 100)));
          expectBytes(mac.doFinal(data), s.doFinal(), JDK_MACS[h] + " of " + length);
        }
      }
    }
  }

  /** One AES-CMAC vector, whole and in chunks of 7 bytes. */
  public static void cmacVector(OperationContext ctx, CoreKey key, byte[] message, byte[] expected) {
    for (int chunk : new int[] {Math.max(1, message.length), 7}) {
      try (AesCmacSign s = ctx.aesCmacSign(key)) {
        SessionChecks.expectEqual((short) 16, s.getBlockSize(), "CMAC block size");
        for (int at = 0; at < message.length; at += chunk) s.update(Arrays.copyOfRange(message, at, Math.min(message.length, at + chunk)));
        expectBytes(expected, s.doFinal(), "CMAC in chunks of " + chunk);
        SessionChecks.expectEqual((short) 16, s.getBlockSize(), "CMAC block size after doFinal");
      }
    }
  }

  /** AES-CMAC is not offered by the JDK (so the vectors are the oracle). */
  public static boolean jdkHasCmac() {
    try {
      Mac.getInstance("AESCMAC");
      return true;
    } catch (java.security.NoSuchAlgorithmException e) {
      return false;
    }
  }

  // ---- lifecycle, refusals and argument checks ----

  static final class Case {
    final String what;
    final String expected;
    final SessionChecks.Call call;

    Case(String what, String expected, SessionChecks.Call call) {
      this.what = what;
      this.expected = expected;
      this.call = call;
    }
  }

  /**
   * The lifecycle of every streaming class and the refusals: each row's outcome as text; the
   * rows that differ come back as "<what>: expected <..> but was <..>" lines.
   */
  public static String lifecycle(OperationContext ctx, CoreKey aes, CoreKey hmac, CoreKey removed) {
    byte[] iv = random(16);
    OrvelantCipher cbc = ctx.encryptAesCbcPadding(aes, iv);
    OrvelantCipher ecb = ctx.encryptAesEcb(aes);
    OrvelantCipher gcm = ctx.encryptAesGcm(aes, null, new byte[0], 128L);
    OrvelantDigest digest = ctx.createDigest(2);
    HmacSign mac = ctx.hmacSign(hmac, 2);
    AesCmacSign cmac = ctx.aesCmacSign(aes);
    List<Case> cases = new ArrayList<>();
    String outOfRange = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Implementation error: "
        + "Error converting input length to u64. Error: out of range integral type conversion attempted";
    String lenRange = "DataException DATA_LEN_RANGE: The input data to a cryptographic operation has a bad length.";
    String ivSize = "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: The IV for ";
    String tag = "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: Tag length in bits should be a positive number";
    cases.add(new Case("null update", NULL_DATA, () -> cbc.update(null)));
    cases.add(new Case("empty update gives nothing", "ok", () -> cbc.update(new byte[0])));
    cases.add(new Case("size of 5 more", "ok", () -> expectSize(cbc.getOutputSize(5, false), 0)));
    cases.add(new Case("final size of 5 more", "ok", () -> expectSize(cbc.getOutputSize(5, true), 16)));
    cases.add(new Case("final size of nothing more", "ok", () -> expectSize(cbc.getOutputSize(0, true), 16)));
    cases.add(new Case("negative size", outOfRange, () -> cbc.getOutputSize(-1, false)));
    cases.add(new Case("size at 2^31", lenRange, () -> cbc.getOutputSize(Integer.MAX_VALUE, true)));
    cases.add(new Case("wrap on a stream", NOT_IN_MODE, () -> cbc.wrap(aes, aes)));
    cases.add(new Case("first doFinal gives the padding block", "ok", () -> expectLength(cbc.doFinal(), 16)));
    cases.add(new Case("second doFinal", DROPPED, () -> cbc.doFinal()));
    cases.add(new Case("update after doFinal", DROPPED, () -> cbc.update(new byte[16])));
    cases.add(new Case("size after doFinal", DROPPED, () -> cbc.getOutputSize(16, false)));
    cases.add(new Case("IV after doFinal", "ok " + hex(iv), () -> cbc.cloneIv()));
    cases.add(new Case("ECB has no IV", "ok", () -> ecb.cloneIv() == null ? null : "an IV"));
    cases.add(new Case("ECB 16 bytes", "ok", () -> expectLength(ecb.update(new byte[16]), 16)));
    cases.add(new Case("ECB final", "ok", () -> ecb.doFinal()));
    cases.add(new Case("ECB second final", DROPPED, () -> ecb.doFinal()));
    cases.add(new Case("GCM wrap", NOT_IN_MODE, () -> gcm.wrap(aes, aes)));
    cases.add(new Case("GCM negative size", outOfRange, () -> gcm.getOutputSize(-5, true)));
    cases.add(new Case("GCM final gives the tag", "ok", () -> expectLength(gcm.doFinal(), 16)));
    cases.add(new Case("GCM second final", DROPPED, () -> gcm.doFinal()));
    cases.add(new Case("digest null", NULL_DATA, () -> { digest.update(null); return null; }));
    cases.add(new Case("digest final", "ok", () -> expectLength(digest.doFinal(), 32)));
    cases.add(new Case("digest second final", DROPPED, () -> digest.doFinal()));
    cases.add(new Case("digest update after final", DROPPED, () -> { digest.update(new byte[1]); return null; }));
    cases.add(new Case("HMAC null", NULL_DATA, () -> { mac.update(null); return null; }));
    cases.add(new Case("HMAC final", "ok", () -> expectLength(mac.doFinal(), 32)));
    cases.add(new Case("HMAC second final", DROPPED, () -> mac.doFinal()));
    cases.add(new Case("CMAC null", NULL_DATA, () -> { cmac.update(null); return null; }));
    cases.add(new Case("CMAC final", "ok", () -> expectLength(cmac.doFinal(), 16)));
    cases.add(new Case("CMAC second final", DROPPED, () -> cmac.doFinal()));
    cases.add(new Case("CMAC update after final", DROPPED, () -> { cmac.update(new byte[1]); return null; }));
    cases.add(new Case("CMAC block size after final", "ok", () -> expectSize(cmac.getBlockSize(), 16)));
    cases.add(new Case("CBC IV of 15", ivSize + "encryption with AES/CBC/NoPadding must be 16 bytes.",
        () -> ctx.encryptAesCbcNoPadding(aes, new byte[15])));
    cases.add(new Case("CBC IV of 17", ivSize + "decryption with AES/CBC/PKCS5Padding must be 16 bytes.",
        () -> ctx.decryptAesCbcPadding(aes, new byte[17])));
    cases.add(new Case("CTR IV of 15", ivSize + "decryption with AES/CTR/NoPadding must be 16 bytes.",
        () -> ctx.decryptAesCtr(aes, new byte[15])));
    cases.add(new Case("IV checked before the key", ivSize + "encryption with AES/CTR/NoPadding must be 16 bytes.",
        () -> ctx.encryptAesCtr(removed, new byte[17])));
    cases.add(new Case("null IV", NULL_DATA, () -> ctx.encryptAesCbcNoPadding(aes, null)));
    cases.add(new Case("GCM null AAD", NULL_DATA, () -> ctx.encryptAesGcm(aes, null, null, 128L)));
    cases.add(new Case("GCM decrypt null IV", NULL_DATA, () -> ctx.decryptAesGcm(aes, null, new byte[0], 128L)));
    cases.add(new Case("GCM negative tag", tag, () -> ctx.encryptAesGcm(aes, null, new byte[0], -1L)));
    cases.add(new Case("GCM decrypt negative tag", tag, () -> ctx.decryptAesGcm(aes, new byte[12], new byte[0], -8L)));
    cases.add(new Case("HMAC hash 5", "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: 5 not expected for HashAlgorithm",
        () -> ctx.hmacSign(hmac, 5)));
    StringBuilder failures = new StringBuilder(failures(cases));
    for (AutoCloseable o : new AutoCloseable[] {cbc, ecb, gcm, digest, mac, cmac}) {
      try {
        o.close();
      } catch (Exception e) {
        failures.append("close: ").append(e).append('\n');
      }
    }
    return failures.toString();
  }

  /** The rows whose outcome differs, one line each. */
  static String failures(List<Case> cases) {
    StringBuilder failures = new StringBuilder();
    for (Case c : cases) {
      String got = SessionChecks.outcome(c.call);
      if (!got.equals(c.expected)) {
        failures.append(c.what).append(": expected <").append(c.expected).append("> but was <").append(got).append(">\n");
      }
    }
    return failures.toString();
  }

  /**
   * The refusals of the triple-DES, DUKPT and RSA initialisers and the lifecycle of a triple-DES
   * cipher and an RSA signature (`des3` a triple-DES key, `removed` an emptied CoreKey); the rows
   * that differ come back as lines.
   */
  public static String des3DukptRsaRefusals(OperationContext ctx, CoreKey des3, CoreKey removed) throws Exception {
    try (RsaPair rsa = new RsaPair(ctx, "refusals")) {
      return des3DukptRsaRefusals(ctx, des3, rsa.priv, removed);
    }
  }

  static String des3DukptRsaRefusals(OperationContext ctx, CoreKey des3, CoreKey rsa, CoreKey removed) {
    String ivSize = "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: The IV for ";
    String unexpected = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
    String notFound = "KeyUsageException KEY_NOT_FOUND: Key not found";
    byte[] ksn = new byte[10];
    byte[] iv8 = new byte[8];
    OrvelantCipher ecb = ctx.encryptDes3Ecb(des3);
    OrvelantCipher padded = ctx.encryptDes3EcbPkcs7Padded(des3);
    OrvelantSignature sign = ctx.rsaPkcsSign(rsa, SHA256);
    List<Case> cases = new ArrayList<>();
    cases.add(new Case("DES3 ECB has no IV", "ok", () -> ecb.cloneIv() == null ? null : "an IV"));
    cases.add(new Case("DES3 block size", "ok", () -> expectSize(ecb.getBlockSize(), 8)));
    cases.add(new Case("DES3 7 bytes give nothing", "ok", () -> ecb.update(new byte[7]) == null ? null : "output"));
    cases.add(new Case("DES3 final size", "ok", () -> expectSize(padded.getOutputSize(3, true), 8)));
    cases.add(new Case("DES3 padded final gives the padding block", "ok", () -> expectLength(padded.doFinal(), 8)));
    cases.add(new Case("DES3 second final", DROPPED, () -> padded.doFinal()));
    cases.add(new Case("DES3 CBC IV of 7", ivSize + "encryption with DESede/CBC/NoPadding must be 8 bytes.",
        () -> ctx.encryptDes3CbcNoPadding(des3, new byte[7])));
    cases.add(new Case("DES3 CBC IV of 9", ivSize + "decryption with DESede/CBC/PKCS5Padding must be 8 bytes.",
        () -> ctx.decryptDes3CbcPadding(des3, new byte[9])));
    cases.add(new Case("DES3 IV checked before the key", ivSize + "encryption with DESede/CBC/PKCS5Padding must be 8 bytes.",
        () -> ctx.encryptDes3CbcPadding(removed, new byte[16])));
    cases.add(new Case("DES3 null IV", NULL_DATA, () -> ctx.decryptDes3CbcNoPadding(des3, null)));
    cases.add(new Case("DES3 without key", notFound, () -> ctx.decryptDes3EcbPkcs7Padded(removed)));
    cases.add(new Case("DUKPT ECB without KSN",
        "InvalidKsnException KSN_REQUIRED: A KSN is required for this operation but it was not provided.",
        () -> ctx.decryptDes3DukptEcb(des3, 0, null, 0)));
    cases.add(new Case("DUKPT CBC without KSN and IV",
        "InvalidKsnException KSN_REQUIRED: A KSN is required for this operation but it was not provided.",
        () -> ctx.decryptDes3DukptCbc(des3, null, 1, null, 2)));
    cases.add(new Case("DUKPT CBC without IV",
        "InvalidIvException IV_REQUIRED: An IV is required for this operation, but it was not provided.",
        () -> ctx.decryptDes3DukptCbc(des3, null, 1, ksn, 2)));
    cases.add(new Case("DUKPT KSN of 9",
        "InvalidKsnException KSN_SIZE_INVALID: Supplied KSN size is invalid. Reason: The KSN for DUKPT decryption must be 10 bytes.",
        () -> ctx.decryptDes3DukptCbc(des3, iv8, 0, new byte[9], 0)));
    cases.add(new Case("DUKPT IV of 7", ivSize + "DES3 DUKPT CBC Decryption must be 8 bytes.",
        () -> ctx.decryptDes3DukptCbc(des3, new byte[7], 0, ksn, 0)));
    cases.add(new Case("DUKPT key size 2", unexpected + "2 not expected for DukptDes3KeySize",
        () -> ctx.decryptDes3DukptEcb(removed, 2, ksn, 0)));
    cases.add(new Case("DUKPT BDK type 3", unexpected + "3 not expected for BDKType",
        () -> ctx.decryptDes3DukptCbc(removed, iv8, 1, ksn, 3)));
    cases.add(new Case("DUKPT checks before the key", "InvalidKsnException KSN_REQUIRED: A KSN is required for this operation but it was not provided.",
        () -> ctx.decryptDes3DukptEcb(removed, 1, null, 2)));
    cases.add(new Case("DUKPT without key", notFound, () -> ctx.decryptDes3DukptEcb(removed, 1, ksn, 2)));
    cases.add(new Case("DUKPT ECB is not offered", DUKPT_ECB, () -> ctx.decryptDes3DukptEcb(des3, 1, ksn, 2)));
    cases.add(new Case("DUKPT CBC is not offered", DUKPT_CBC, () -> ctx.decryptDes3DukptCbc(des3, iv8, 0, ksn, 0)));
    cases.add(new Case("RSA sign digest 5", unexpected + "5 not expected for DigestMechanism", () -> ctx.rsaPkcsSign(removed, 5)));
    cases.add(new Case("RSA verify digest -2", unexpected + "-2 not expected for DigestMechanism", () -> ctx.rsaPkcsVerify(removed, -2)));
    cases.add(new Case("PSS salt -1", unexpected + "invalid jlong, in jlong => u64 conversion", () -> ctx.rsaPkcsPssSign(removed, -1L, SHA256)));
    cases.add(new Case("PSS without digest", unexpected + "-1 not expected for DigestMechanism", () -> ctx.rsaPkcsPssVerify(removed, 32L, -1)));
    cases.add(new Case("OAEP digest 5", unexpected + "5 not expected for HashAlgorithm", () -> ctx.encryptRsaPkcsOaep(removed, 5, 2)));
    cases.add(new Case("OAEP MGF1 digest -1", unexpected + "-1 not expected for HashAlgorithm", () -> ctx.decryptRsaPkcsOaep(removed, 2, -1)));
    cases.add(new Case("RSA PKCS without key", notFound, () -> ctx.encryptRsaPkcs(removed)));
    cases.add(new Case("raw RSA encryption without key", notFound, () -> ctx.encryptRsaNoPadding(removed)));
    cases.add(new Case("raw RSA decryption without key", notFound, () -> ctx.decryptRsaNoPadding(removed)));
    cases.add(new Case("OAEP without key", notFound, () -> ctx.decryptRsaPkcsOaep(removed, 2, 2)));
    cases.add(new Case("RSA sign without key", notFound, () -> ctx.rsaPkcsSign(removed, -1)));
    cases.add(new Case("RSA verify without key", notFound, () -> ctx.rsaPkcsVerify(removed, 2)));
    cases.add(new Case("PSS sign without key", notFound, () -> ctx.rsaPkcsPssSign(removed, 32L, 2)));
    cases.add(new Case("PSS verify without key", notFound, () -> ctx.rsaPkcsPssVerify(removed, 32L, 2)));
    cases.add(new Case("RSA sign null update", NULL_DATA, () -> { sign.update(null); return null; }));
    cases.add(new Case("RSA sign empty update", "ok", () -> { sign.update(new byte[0]); return null; }));
    cases.add(new Case("RSA sign complete", "ok", () -> expectLength(sign.complete(), 256)));
    cases.add(new Case("RSA sign second complete", DROPPED, () -> sign.complete()));
    cases.add(new Case("RSA sign update after complete", DROPPED, () -> { sign.update(new byte[1]); return null; }));
    String failed = failures(cases);
    for (AutoCloseable o : new AutoCloseable[] {ecb, padded, sign}) {
      try {
        o.close();
      } catch (Exception e) {
        failed += "close: " + e + "\n";
      }
    }
    return failed;
  }

  static final String DUKPT_ECB = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: "
      + "The following operation is not implemented: DES3 ECB DUKPT for BDK IPEK.";
  static final String DUKPT_CBC = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: "
      + "The following operation is not implemented: DES3 CBC DUKPT for BDK IPEK.";

  static Object expectSize(int got, int expected) {
    SessionChecks.expectEqual(expected, got, "size");
    return null;
  }

  static Object expectLength(byte[] got, int expected) {
    SessionChecks.expect(got != null && got.length == expected, "length " + expected + ": " + hex(got));
    return null;
  }

  /** The outcome of a call whose key no longer holds one (`key` is an emptied CoreKey). */
  public static String withRemovedKey(OperationContext ctx, CoreKey key, int which) {
    return SessionChecks.outcome(() -> {
      switch (which) {
        case 0: return ctx.encryptAesEcb(key);
        case 1: return ctx.decryptAesCbcNoPadding(key, new byte[16]);
        case 2: return ctx.encryptAesGcm(key, null, new byte[0], 128L);
        case 3: return ctx.hmacSign(key, 2);
        default: return ctx.aesCmacSign(key);
      }
    });
  }

  /** A cipher opened and left without doFinal; the caller deletes it. */
  public static OrvelantCipher openedCbc(OperationContext ctx, CoreKey key) {
    OrvelantCipher c = ctx.encryptAesCbcNoPadding(key, random(16));
    c.update(new byte[20]);
    return c;
  }

  /**
   * Two threads updating one CTR cipher at once: every update succeeds and the output, whatever
   * the interleaving, has the length of the input.
   */
  public static void twoThreadsOneCipher(OperationContext ctx, CoreKey key, int rounds) throws Exception {
    OrvelantCipher c = ctx.encryptAesCtr(key, random(16));
    AtomicReference<Throwable> failed = new AtomicReference<>();
    long[] produced = new long[2];
    Thread[] threads = new Thread[2];
    for (int t = 0; t < 2; t++) {
      final int me = t;
      threads[t] = new Thread(() -> {
        try {
          for (int i = 0; i < rounds; i++) {
            byte[] out = c.update(new byte[1 + (i % 40)]);
            if (out != null) produced[me] += out.length;
          }
        } catch (Throwable e) {
          failed.compareAndSet(null, e);
        }
      });
      threads[t].start();
    }
    for (Thread t : threads) t.join();
    if (failed.get() != null) throw new AssertionError("an update failed", failed.get());
    byte[] last = c.doFinal();
    c.close();
    long input = 0;
    for (int i = 0; i < rounds; i++) input += 1 + (i % 40);
    SessionChecks.expectEqual(2 * input, produced[0] + produced[1] + (last == null ? 0 : last.length), "output length");
  }

  // ---- RSA ----

  static final String[] JDK_HASHES = {"SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
  static final int SHA256 = 2;
  static final String INVALID_SIGNATURE =
      "DataException DATA_INVALID: The input data to the cryptographic operation was invalid.";

  /** An RSA key pair of the JDK with its halves imported into the HSM (private: sign, decrypt). */
  static final class RsaPair implements AutoCloseable {
    final KeyPair jdk;
    final CoreKey priv;
    final CoreKey pub;

    RsaPair(OperationContext ctx, String label) throws Exception {
      KeyPairGenerator g = KeyPairGenerator.getInstance("RSA");
      g.initialize(2048);
      jdk = g.generateKeyPair();
      RSAPrivateCrtKey k = (RSAPrivateCrtKey) jdk.getPrivate();
      priv = KeyOracleChecks.imported(ctx.createImportRsaPrivateKeyBuilder(), RsaPrivateKeyImportBuilder::addAttribute,
          RsaPrivateKeyImportBuilder::importKey, number(KeyAttribute.MODULUS, k.getModulus()),
          number(KeyAttribute.PUBLIC_EXPONENT, k.getPublicExponent()),
          number(KeyAttribute.PRIVATE_EXPONENT, k.getPrivateExponent()), number(KeyAttribute.PRIME_P, k.getPrimeP()),
          number(KeyAttribute.PRIME_Q, k.getPrimeQ()), number(KeyAttribute.PRIME_EXPONENT_P, k.getPrimeExponentP()),
          number(KeyAttribute.PRIME_EXPONENT_Q, k.getPrimeExponentQ()),
          number(KeyAttribute.CRT_COEFFICIENT, k.getCrtCoefficient()), KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE),
          KeyChecks.attr(KeyAttribute.SIGN, Boolean.TRUE), KeyChecks.attr(KeyAttribute.DECRYPT, Boolean.TRUE),
          KeyChecks.attr(KeyAttribute.LABEL, label + "-private"));
      pub = KeyOracleChecks.imported(ctx.createImportRsaPublicKeyBuilder(), RsaPublicKeyImportBuilder::addAttribute,
          RsaPublicKeyImportBuilder::importKey, number(KeyAttribute.MODULUS, k.getModulus()),
          number(KeyAttribute.PUBLIC_EXPONENT, k.getPublicExponent()), KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE),
          KeyChecks.attr(KeyAttribute.VERIFY, Boolean.TRUE), KeyChecks.attr(KeyAttribute.ENCRYPT, Boolean.TRUE),
          KeyChecks.attr(KeyAttribute.LABEL, label + "-public"));
    }

    /** A number attribute: its unsigned big-endian bytes. */
    static CoreAttribute number(KeyAttribute kind, BigInteger n) {
      byte[] raw = n.toByteArray();
      return KeyChecks.attr(kind, raw.length > 1 && raw[0] == 0 ? Arrays.copyOfRange(raw, 1, raw.length) : raw);
    }

    @Override
    public void close() {
      priv.close();
      pub.close();
    }
  }

  static byte[] signed(OrvelantSignature s, byte[] message, int chunk) {
    try (s) {
      for (int at = 0; at < message.length; at += chunk) s.update(Arrays.copyOfRange(message, at, Math.min(message.length, at + chunk)));
      return s.complete();
    }
  }

  static boolean verifies(OrvelantVerify v, byte[] message, byte[] signature) {
    try (v) {
      for (int at = 0; at < message.length; at += 300) v.update(Arrays.copyOfRange(message, at, Math.min(message.length, at + 300)));
      return v.complete(signature);
    }
  }

  /** "true" or "false" for a verification's outcome, else its exception as outcome() gives it. */
  static String verdict(java.util.concurrent.Callable<Boolean> verification) {
    String[] said = {null};
    String got = SessionChecks.outcome(() -> {
      said[0] = String.valueOf(verification.call());
      return null;
    });
    return said[0] != null ? said[0] : got;
  }

  static byte[] changed(byte[] b, int at) {
    byte[] c = b.clone();
    c[at] ^= 1;
    return c;
  }

  /**
   * `signature` with one bit of byte `at` changed, such that its RSA block under `pub` does not
   * end in 0xBC: the host PSS check refuses it as bad signature bytes whatever the random salt
   * made of the rest. (A block that happens to end in 0xBC, 1 in 512, fails salt recovery
   * instead, an internal error.)
   */
  static byte[] changedPss(byte[] signature, int at, java.security.interfaces.RSAPublicKey pub) {
    for (int bit = 0; bit < 8; bit++) {
      byte[] c = signature.clone();
      c[at] ^= (byte) (1 << bit);
      BigInteger block = new BigInteger(1, c).modPow(pub.getPublicExponent(), pub.getModulus());
      if ((block.intValue() & 0xff) != 0xbc) return c;
    }
    throw new AssertionError("every changed bit of byte " + at + " gives a block ending in 0xBC");
  }

  /** The DER DigestInfo of a SHA-256 digest (what PKCS#1 v1.5 signs). */
  static byte[] sha256DigestInfo(byte[] message) throws Exception {
    byte[] prefix = Check.unhex("3031300D060960864801650304020105000420");
    byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
    byte[] out = Arrays.copyOf(prefix, prefix.length + digest.length);
    System.arraycopy(digest, 0, out, prefix.length, digest.length);
    return out;
  }

  /**
   * RSA PKCS#1 v1.5 signatures with a known key pair: with each host digest the provider's
   * signature (from chunks) is the JDK's byte for byte and verifies there; without a digest, over
   * the DigestInfo the caller made, it is the same signature; the provider verifies the JDK's
   * (true). What a changed signature byte and a changed message give is returned, one line each.
   */
  public static String rsaPkcsSignatures(OperationContext ctx) throws Exception {
    StringBuilder out = new StringBuilder();
    try (RsaPair p = new RsaPair(ctx, "rsa-pkcs")) {
      byte[] message = random(1000);
      for (int d : new int[] {0, 1, 2, 3, 4}) {
        String name = JDK_HASHES[d].replace("-", "") + "withRSA";
        Signature jdk = Signature.getInstance(name);
        jdk.initSign(p.jdk.getPrivate());
        jdk.update(message);
        byte[] expected = jdk.sign();
        expectBytes(expected, signed(ctx.rsaPkcsSign(p.priv, d), message, 300), name + " by the provider");
        SessionChecks.expect(verifies(ctx.rsaPkcsVerify(p.pub, d), message, expected), name + ": the provider verifies the JDK's");
      }
      Signature jdk = Signature.getInstance("SHA256withRSA");
      jdk.initSign(p.jdk.getPrivate());
      jdk.update(message);
      byte[] expected = jdk.sign();
      byte[] info = sha256DigestInfo(message);
      expectBytes(expected, signed(ctx.rsaPkcsSign(p.priv, -1), info, info.length), "without digest over a DigestInfo");
      SessionChecks.expect(verifies(ctx.rsaPkcsVerify(p.pub, -1), info, expected), "without digest: verified");
      out.append(verdict(() -> verifies(ctx.rsaPkcsVerify(p.pub, SHA256), message, changed(expected, 7)))).append('\n');
      out.append(verdict(() -> verifies(ctx.rsaPkcsVerify(p.pub, SHA256), changed(message, 0), expected))).append('\n');
      out.append(verdict(() -> verifies(ctx.rsaPkcsVerify(p.pub, SHA256), message, Arrays.copyOf(expected, 255)))).append('\n');
    }
    return out.toString();
  }

  static Signature jdkPss(int digest, int salt) throws Exception {
    Signature s = Signature.getInstance("RSASSA-PSS");
    s.setParameter(new PSSParameterSpec(JDK_HASHES[digest], "MGF1", new MGF1ParameterSpec(JDK_HASHES[digest]), salt, 1));
    return s;
  }

  /**
   * RSA-PSS with a known key pair on SHA-1, SHA-256 and SHA-512 with salts of 0 and the digest's
   * length: the provider's signatures verify in the JDK; the JDK's verify through the provider
   * (true). A signature of the provider also verifies with `openssl pkeyutl` (file in `dir`).
   * What a changed signature byte and a changed message give is returned, one line each.
   */
  public static String rsaPssSignatures(OperationContext ctx) throws Exception {
    StringBuilder out = new StringBuilder();
    try (RsaPair p = new RsaPair(ctx, "rsa-pss")) {
      byte[] message = random(777);
      for (int d : new int[] {0, 2, 4}) {
        int length = MessageDigest.getInstance(JDK_HASHES[d]).getDigestLength();
        for (int salt : new int[] {0, length}) {
          String what = JDK_HASHES[d] + " salt " + salt;
          byte[] signature = signed(ctx.rsaPkcsPssSign(p.priv, salt, d), message, 100);
          Signature jdk = jdkPss(d, salt);
          jdk.initVerify(p.jdk.getPublic());
          jdk.update(message);
          SessionChecks.expect(jdk.verify(signature), what + ": the JDK verifies the provider's");
          jdk = jdkPss(d, salt);
          jdk.initSign(p.jdk.getPrivate());
          jdk.update(message);
          byte[] theirs = jdk.sign();
          SessionChecks.expect(verifies(ctx.rsaPkcsPssVerify(p.pub, salt, d), message, theirs),
              what + ": the provider verifies the JDK's");
        }
      }
      byte[] signature = signed(ctx.rsaPkcsPssSign(p.priv, 32, SHA256), message, 777);
      opensslVerifiesPss(p.jdk.getPublic().getEncoded(), message, signature);
      byte[] bad = changedPss(signature, 9, (java.security.interfaces.RSAPublicKey) p.jdk.getPublic());
      out.append(verdict(() -> verifies(ctx.rsaPkcsPssVerify(p.pub, 32, SHA256), message, bad))).append('\n');
      out.append(verdict(() -> verifies(ctx.rsaPkcsPssVerify(p.pub, 32, SHA256), changed(message, 5), signature))).append('\n');
    }
    return out.toString();
  }

  static void opensslVerifiesPss(byte[] publicKeyDer, byte[] message, byte[] signature) throws Exception {
    java.nio.file.Path dir = Oracles.tempDir();
    java.nio.file.Path key = dir.resolve("pub.der");
    java.nio.file.Path digest = dir.resolve("digest.bin");
    java.nio.file.Path sig = dir.resolve("sig.bin");
    try {
      java.nio.file.Files.write(key, publicKeyDer);
      java.nio.file.Files.write(digest, MessageDigest.getInstance("SHA-256").digest(message));
      java.nio.file.Files.write(sig, signature);
      String said = Oracles.runText("openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", key.toString(),
          "-in", digest.toString(), "-sigfile", sig.toString(), "-pkeyopt", "digest:sha256",
          "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32", "-pkeyopt", "rsa_mgf1_md:sha256");
      SessionChecks.expect(said.contains("Signature Verified Successfully"), "openssl pkeyutl: " + said);
    } finally {
      for (java.nio.file.Path f : new java.nio.file.Path[] {key, digest, sig}) java.nio.file.Files.deleteIfExists(f);
      java.nio.file.Files.deleteIfExists(dir);
    }
  }

  static byte[] crypted(OrvelantCipher c, byte[] data, int chunk) {
    return stream(c, data, chunk);
  }

  static Cipher jdkRsa(int mode, java.security.Key key, int oaepDigest) throws Exception {
    if (oaepDigest < 0) {
      Cipher c = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      c.init(mode, key);
      return c;
    }
    Cipher c = Cipher.getInstance("RSA/ECB/OAEPPadding");
    String h = JDK_HASHES[oaepDigest];
    c.init(mode, key, new OAEPParameterSpec(h, "MGF1", new MGF1ParameterSpec(h), PSource.PSpecified.DEFAULT));
    return c;
  }

  /**
   * RSA PKCS#1 v1.5 and OAEP (SHA-1, SHA-256, SHA-512, MGF1 on the same digest) with a known key
   * pair: the provider's encryptions (from chunks) open in the JDK and the JDK's open through the
   * provider. The outcomes of the refused parameters are returned, one line each.
   */
  public static String rsaEncryption(OperationContext ctx) throws Exception {
    StringBuilder out = new StringBuilder();
    try (RsaPair p = new RsaPair(ctx, "rsa-enc")) {
      for (int oaep : new int[] {-1, 0, 2, 4}) {
        String what = oaep < 0 ? "PKCS1" : "OAEP " + JDK_HASHES[oaep];
        int room = oaep < 0 ? 256 - 11 : 256 - 2 * MessageDigest.getInstance(JDK_HASHES[oaep]).getDigestLength() - 2;
        for (int length : new int[] {1, room}) {
          byte[] plain = random(length);
          final int o = oaep;
          OrvelantCipher enc = oaep < 0 ? ctx.encryptRsaPkcs(p.pub) : ctx.encryptRsaPkcsOaep(p.pub, o, o);
          SessionChecks.expectEqual(1, enc.getBlockSize(), what + " block size");
          SessionChecks.expectEqual(null, enc.cloneIv(), what + " has no IV");
          byte[] sealed = crypted(enc, plain, 50);
          SessionChecks.expectEqual(256, sealed.length, what + " output length");
          expectBytes(plain, jdkRsa(Cipher.DECRYPT_MODE, p.jdk.getPrivate(), oaep).doFinal(sealed), what + " opened by the JDK");
          byte[] theirs = jdkRsa(Cipher.ENCRYPT_MODE, p.jdk.getPublic(), oaep).doFinal(plain);
          OrvelantCipher dec = oaep < 0 ? ctx.decryptRsaPkcs(p.priv) : ctx.decryptRsaPkcsOaep(p.priv, o, o);
          expectBytes(plain, crypted(dec, theirs, 100), what + " of the JDK opened by the provider");
        }
      }
      // Raw RSA, both ways with the JDK's RSA/ECB/NoPadding, on a number below the modulus; the
      // provider reads the modulus from the HSM and refuses a number that is not below it.
      byte[] raw = random(256);
      raw[0] = 0;
      byte[] sealedRaw = crypted(ctx.encryptRsaNoPadding(p.pub), raw, 100);
      SessionChecks.expectEqual(256, sealedRaw.length, "raw RSA output length");
      Cipher jdkRaw = Cipher.getInstance("RSA/ECB/NoPadding");
      jdkRaw.init(Cipher.DECRYPT_MODE, p.jdk.getPrivate());
      expectBytes(raw, jdkRaw.doFinal(sealedRaw), "raw RSA opened by the JDK");
      jdkRaw.init(Cipher.ENCRYPT_MODE, p.jdk.getPublic());
      expectBytes(raw, crypted(ctx.decryptRsaNoPadding(p.priv), jdkRaw.doFinal(raw), 100), "raw RSA of the JDK opened by the provider");
      byte[] above = new byte[256];
      Arrays.fill(above, (byte) 0xFF);
      out.append(SessionChecks.outcome(() -> crypted(ctx.encryptRsaNoPadding(p.pub), above, 256))).append('\n');
      out.append(SessionChecks.outcome(() -> ctx.encryptRsaPkcsOaep(p.pub, SHA256, 0))).append('\n');
      out.append(SessionChecks.outcome(() -> ctx.decryptRsaPkcsOaep(p.priv, 5, SHA256))).append('\n');
      out.append(SessionChecks.outcome(() -> crypted(ctx.encryptRsaPkcs(p.pub), new byte[246], 246))).append('\n');
      // A block whose padding cannot decode whatever its random bytes (block type 1 where
      // encryption has 2), sealed with the JDK's raw RSA.
      byte[] wrongType = random(256);
      wrongType[0] = 0;
      wrongType[1] = 1;
      byte[] sealedWrongType = jdkRaw.doFinal(wrongType);
      out.append(SessionChecks.outcome(() -> crypted(ctx.decryptRsaPkcs(p.priv), sealedWrongType, 256))).append('\n');
    }
    return out.toString();
  }

  /** The curves the JDK signs on (OID, its ECDSA with SHA-256 and without a digest). */
  static final String[][] JDK_EC_CURVES = {
    {"06082A8648CE3D030107", "secp256r1"}, {"06052B81040022", "secp384r1"}, {"06052B81040023", "secp521r1"},
  };

  /**
   * ECDSA on the JDK's curves with a key pair the HSM generates: the provider's DER signatures,
   * made with a SHA-256 host digest from chunks and without a digest over a digest the caller made,
   * verify in the JDK with the public key the provider exports; the provider verifies its own and
   * refuses one with a changed byte or a changed message as an invalid signature.
   */
  public static void ecdsaAgainstJdk(OperationContext ctx) throws Exception {
    final int sha256 = 2;  // DigestMechanism index
    final int none = -1;
    for (String[] curve : JDK_EC_CURVES) {
      try {
        ecdsaOnCurve(ctx, curve, sha256, none);
      } catch (RuntimeException e) {
        throw new IllegalStateException(curve[1] + ": " + e, e);
      }
    }
  }

  static void ecdsaOnCurve(OperationContext ctx, String[] curve, int sha256, int none) throws Exception {
    String step = "key pair";
    try {
      try (CoreKeyPair p = KeyChecks.pair(ctx, false, Check.unhex(curve[0]), "ecdsa-" + curve[1])) {
        CoreKey priv = p.takePrivateKey();
        CoreKey pub = p.takePublicKey();
        step = "export";
        PublicKey jdkKey = KeyFactory.getInstance("EC").generatePublic(new X509EncodedKeySpec(ctx.getEncodedOfEcPoint(pub)));
        byte[] message = random(1000);
        byte[] signature;
        step = "sign";
        try (OrvelantSignature s = ctx.ecdsaSign(priv, sha256)) {
          for (int at = 0; at < message.length; at += 300) s.update(Arrays.copyOfRange(message, at, Math.min(message.length, at + 300)));
          signature = s.complete();
        }
        Signature jdk = Signature.getInstance("SHA256withECDSA");
        jdk.initVerify(jdkKey);
        jdk.update(message);
        SessionChecks.expect(jdk.verify(signature), curve[1] + ": the JDK verifies the provider's signature");

        byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
        byte[] raw;
        step = "sign without digest";
        try (OrvelantSignature s = ctx.ecdsaSign(priv, none)) {
          s.update(digest);
          raw = s.complete();
        }
        Signature noDigest = Signature.getInstance("NONEwithECDSA");
        noDigest.initVerify(jdkKey);
        noDigest.update(digest);
        SessionChecks.expect(noDigest.verify(raw), curve[1] + ": the JDK verifies a signature over a caller's digest");

        step = "verify";
        SessionChecks.expect(verified(ctx, pub, sha256, message, signature), curve[1] + ": the provider verifies its signature");
        // The HSM refuses a signature that does not verify: the provider reports it as an invalid
        // signature, which reaches Java as DATA_INVALID, not as false.
        final String invalid = "DataException DATA_INVALID: The input data to the cryptographic operation was invalid.";
        byte[] changed = signature.clone();
        changed[changed.length - 1] ^= 1;
        SessionChecks.expectEqual(invalid, SessionChecks.outcome(() -> verified(ctx, pub, sha256, message, changed)),
            curve[1] + ": a changed signature byte");
        byte[] other = message.clone();
        other[0] ^= 1;
        SessionChecks.expectEqual(invalid, SessionChecks.outcome(() -> verified(ctx, pub, sha256, other, signature)),
            curve[1] + ": a changed message");
        priv.close();
        pub.close();
      }
    } catch (RuntimeException e) {
      throw new IllegalStateException(step + ": " + e, e);
    }
  }

  static boolean verified(OperationContext ctx, CoreKey key, int digest, byte[] message, byte[] signature) {
    try (OrvelantVerify v = ctx.ecdsaVerify(key, digest)) {
      v.update(message);
      return v.complete(signature);
    }
  }

  /** The digest mechanism of ecdsaSign and ecdsaVerify: -1 is none, -2 and 5 are refused before the key is used. */
  public static String ecdsaDigestRange(OperationContext ctx, CoreKey removed) {
    StringBuilder out = new StringBuilder();
    for (int m : new int[] {-2, 5}) {
      out.append(SessionChecks.outcome(() -> ctx.ecdsaSign(removed, m))).append('\n');
      out.append(SessionChecks.outcome(() -> ctx.ecdsaVerify(removed, m))).append('\n');
    }
    out.append(SessionChecks.outcome(() -> ctx.ecdsaSign(removed, -1))).append('\n');
    return out.toString();
  }
}
