package com.quendozxo.orvelant.jce.jni;

import java.io.ByteArrayOutputStream;
import java.security.KeyFactory;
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
    return !transformation.startsWith("AES/ECB");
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
    SecretKeySpec k = new SecretKeySpec(key, "AES");
    if (iv == null) {
      c.init(mode, k);
    } else {
      c.init(mode, k, new IvParameterSpec(iv));
    }
    return c.doFinal(data);
  }

  /**
   * One transformation against the JDK: the provider's encryption opened by the JDK and the JDK's
   * decrypted by the provider, in every chunking (small chunks on a message of a few blocks, whole
   * pages on a long one), the IV and block size
   * reported, and a step that completes no block gives null.
   */
  public static void aesAgainstJdk(OperationContext ctx, CoreKey key, byte[] keyBytes, String transformation)
      throws Exception {
    for (int chunk : CHUNKINGS) {
      int length = messageLength(chunk, 48);
      if (padded(transformation)) length += 5;
      if (transformation.contains("CTR")) length += 7;
      byte[] plain = random(length);
      byte[] iv = hasIv(transformation) ? random(16) : null;
      String what = transformation + " chunk " + chunk;
      byte[] expected = jdk(transformation, Cipher.ENCRYPT_MODE, keyBytes, iv, plain);
      expectBytes(expected, stream(open(ctx, key, transformation, true, iv), plain, chunk), what + " encrypt");
      expectBytes(plain, stream(open(ctx, key, transformation, false, iv), expected, chunk), what + " decrypt");
    }
    byte[] iv = hasIv(transformation) ? random(16) : null;
    try (OrvelantCipher c = open(ctx, key, transformation, true, iv)) {
      expectBytes(iv, c.cloneIv(), transformation + " cloneIv");
      SessionChecks.expectEqual(16, c.getBlockSize(), transformation + " block size");
      if (!transformation.contains("CTR")) {
        SessionChecks.expectEqual(null, c.update(new byte[15]), transformation + " 15 bytes give nothing");
        expectLength(c.update(new byte[1]), 16);
      }
      c.doFinal();
      expectBytes(iv, c.cloneIv(), transformation + " cloneIv after doFinal");
    }
  }

  /** A known answer: the provider encrypts `plain` to `cipher` and decrypts it back. */
  public static void knownAnswer(OperationContext ctx, CoreKey key, String transformation, byte[] iv, byte[] plain,
      byte[] cipher) {
    expectBytes(cipher, stream(open(ctx, key, transformation, true, iv), plain, 16), transformation + " encrypt");
    expectBytes(plain, stream(open(ctx, key, transformation, false, iv), cipher, 16), transformation + " decrypt");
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
    StringBuilder failures = new StringBuilder();
    for (Case c : cases) {
      String got = SessionChecks.outcome(c.call);
      if (!got.equals(c.expected)) {
        failures.append(c.what).append(": expected <").append(c.expected).append("> but was <").append(got).append(">\n");
      }
    }
    for (AutoCloseable o : new AutoCloseable[] {cbc, ecb, gcm, digest, mac, cmac}) {
      try {
        o.close();
      } catch (Exception e) {
        failures.append("close: ").append(e).append('\n');
      }
    }
    return failures.toString();
  }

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
