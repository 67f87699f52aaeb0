package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.AddAttributeException;
import com.quendozxo.orvelant.jce.jni.exception.InternalException;
import com.quendozxo.orvelant.jce.jni.exception.KeyUsageException;
import com.quendozxo.orvelant.jce.jni.exception.KeyUsageExceptionCause;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Pattern;

/**
 * Java halves of the lifetime tests: one object of the library shared by Java threads, one of
 * which closes or deletes it while the others use it. Whatever the order, a user sees its calls
 * succeed or an exception of the library, never a crash, and the objects it did not close keep
 * working. Every loop is bounded; a thread waits for an event (a latch, a barrier), never for a
 * time. A failed check throws AssertionError.
 */
public final class LifetimeChecks {
  private LifetimeChecks() {}

  /** The most steps a user takes before it stops by itself. */
  static final int STEPS = 2000;
  static final int SHA256 = DigestMechanism.SHA256.ordinal();

  /** One step of a user; it may throw. */
  interface Step {
    void run() throws Exception;
  }

  /** What one thread threw, if anything. */
  static final class Outcome {
    final AtomicReference<Throwable> thrown = new AtomicReference<>();
    int steps;
  }

  static Thread start(Outcome outcome, Step body) {
    Thread t = new Thread(() -> {
      try {
        body.run();
      } catch (Throwable e) {
        outcome.thrown.set(e);
      }
    });
    t.start();
    return t;
  }

  /**
   * `users` threads run `step` until it throws or has run STEPS times; once each has run it at
   * least once, `end` runs on a thread of its own. The users' outcomes; `end` must not throw.
   */
  static List<Outcome> race(int users, Step step, Step end) throws Exception {
    return race(users, STEPS, step, end);
  }

  /** The same with at most `steps` steps for each user. */
  static List<Outcome> race(int users, int steps, Step step, Step end) throws Exception {
    CountDownLatch started = new CountDownLatch(users);
    List<Outcome> outcomes = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    for (int u = 0; u < users; u++) {
      Outcome o = new Outcome();
      outcomes.add(o);
      threads.add(start(o, () -> {
        try {
          while (o.steps < steps) {
            step.run();
            if (o.steps++ == 0) started.countDown();
          }
        } finally {
          if (o.steps == 0) started.countDown();
        }
      }));
    }
    Outcome closer = new Outcome();
    Thread ender = start(closer, () -> {
      started.await();
      end.run();
    });
    for (Thread t : threads) t.join();
    ender.join();
    if (closer.thrown.get() != null) {
      throw new AssertionError("the closing thread: " + SessionChecks.describe(closer.thrown.get()), closer.thrown.get());
    }
    return outcomes;
  }

  static final String UNEXPECTED = "Unexpected error with the Provider: Implementation error: ";

  /**
   * The refusal of a call on an object that was closed: InternalException for a null handle (the
   * Java object's field was cleared), a closed one (calls still in progress) or an unknown one
   * (the call read the field before the close, and the object has gone since).
   */
  static boolean gone(Throwable t, String javaClass) {
    return t instanceof InternalException
        && Pattern.matches(Pattern.quote(UNEXPECTED) + "(null|closed|unknown) " + javaClass + " handle", t.getMessage());
  }

  /** Every user either finished its steps or met the refusal of a closed object of `javaClass`. */
  static void expectGone(List<Outcome> outcomes, String javaClass, String what) {
    for (Outcome o : outcomes) {
      Throwable t = o.thrown.get();
      if (t != null && !gone(t, javaClass)) throw new AssertionError(what + ": " + SessionChecks.describe(t), t);
    }
  }

  static CoreKey secretKey(OperationContext c, boolean aes, String label) {
    try (SymmetricKeyBuilder b = aes ? c.createAesKeyBuilder() : c.createGenericSecretKeyBuilder()) {
      b.addAttribute(KeyChecks.attr(KeyAttribute.SIZE, 256));
      b.addAttribute(KeyChecks.attr(KeyAttribute.LABEL, label));
      b.addAttribute(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE));
      b.addAttribute(KeyChecks.attr(aes ? KeyAttribute.ENCRYPT : KeyAttribute.SIGN, Boolean.TRUE));
      if (aes) b.addAttribute(KeyChecks.attr(KeyAttribute.DECRYPT, Boolean.TRUE));
      return b.generate();
    }
  }

  /** A streaming object as the races drive it. */
  interface Stream extends AutoCloseable {
    void update(byte[] data);
    void finish();
    @Override
    void close();
  }

  interface StreamMaker {
    Stream make();
  }

  static final class Kind {
    final String javaClass;
    final int updates;  // the most updates of one block the stream takes
    final StreamMaker maker;
    Kind(String javaClass, int updates, StreamMaker maker) {
      this.javaClass = javaClass;
      this.updates = updates;
      this.maker = maker;
    }
  }

  /**
   * The blocks an HMAC-SHA-256 takes: its whole message travels in one request, so the library
   * refuses the update that would take it past 16288 bytes (DATA_LEN_RANGE), the stream's own
   * answer, not one of a close.
   */
  static final int HMAC_SHA256_BLOCKS = 16288 / 16;

  static List<Kind> streamKinds(OperationContext c, CoreKey aes, CoreKey generic, CoreKey ecPrivate) {
    List<Kind> kinds = new ArrayList<>();
    kinds.add(new Kind("OrvelantCipher", STEPS, () -> {
      OrvelantCipher s = c.encryptAesCbcNoPadding(aes, new byte[16]);
      return new Stream() {
        public void update(byte[] d) { s.update(d); }
        public void finish() { s.doFinal(); }
        public void close() { s.close(); }
      };
    }));
    kinds.add(new Kind("OrvelantDigest", STEPS, () -> {
      OrvelantDigest s = c.createDigest(SHA256);
      return new Stream() {
        public void update(byte[] d) { s.update(d); }
        public void finish() { s.doFinal(); }
        public void close() { s.close(); }
      };
    }));
    kinds.add(new Kind("HmacSign", HMAC_SHA256_BLOCKS, () -> {
      HmacSign s = c.hmacSign(generic, HashAlgorithm.SHA256.ordinal());
      return new Stream() {
        public void update(byte[] d) { s.update(d); }
        public void finish() { s.doFinal(); }
        public void close() { s.close(); }
      };
    }));
    kinds.add(new Kind("OrvelantSignature", STEPS, () -> {
      OrvelantSignature s = c.ecdsaSign(ecPrivate, SHA256);
      return new Stream() {
        public void update(byte[] d) { s.update(d); }
        public void finish() { s.complete(); }
        public void close() { s.close(); }
      };
    }));
    return kinds;
  }

  /**
   * Cipher, digest, MAC and signature streams closed while a thread updates them, and while a
   * thread runs their final step: the user meets a refusal, never freed memory.
   */
  public static void closeStreamsInUse(OperationContext c, int rounds) throws Exception {
    try (CoreKey aes = secretKey(c, true, "lifetime-aes");
         CoreKey generic = secretKey(c, false, "lifetime-hmac");
         CoreKeyPair pair = KeyChecks.pair(c, false, KeyChecks.P256, "lifetime-ec");
         CoreKey ecPrivate = pair.takePrivateKey()) {
      byte[] block = new byte[16];
      for (Kind kind : streamKinds(c, aes, generic, ecPrivate)) {
        for (int round = 0; round < rounds; round++) {
          Stream s = kind.maker.make();
          expectGone(race(1, kind.updates, () -> s.update(block), s::close), kind.javaClass, kind.javaClass + " update");
          s.close();  // a second close does nothing
          // The final step: the close comes once the user is about to run it.
          Stream f = kind.maker.make();
          f.update(block);
          CountDownLatch finishing = new CountDownLatch(1);
          Outcome o = new Outcome();
          Thread user = start(o, () -> {
            finishing.countDown();
            f.finish();
          });
          finishing.await();
          f.close();
          user.join();
          if (o.thrown.get() != null && !gone(o.thrown.get(), kind.javaClass)) {
            throw new AssertionError(kind.javaClass + " final step: " + SessionChecks.describe(o.thrown.get()), o.thrown.get());
          }
        }
      }
    }
  }

  /**
   * An operation context closed while threads list the key labels through it (three keys to
   * list, made through the logged-in context `owner`).
   */
  public static void closeContextDuringSearch(Connection connection, OperationContext owner, int rounds)
      throws Exception {
    List<CoreKey> keys = new ArrayList<>();
    for (int k = 0; k < 3; k++) keys.add(secretKey(owner, true, "lifetime-listed-" + k));
    for (int round = 0; round < rounds; round++) {
      OperationContext c = connection.borrowOperationContext();
      expectGone(race(2, c::findAllLabels, c::close), "OperationContext", "findAllLabels");
    }
    SessionChecks.expect(owner.findAllLabels().length >= 3, "the other context still lists the keys");
    for (CoreKey k : keys) k.close();
  }

  /**
   * An operation context given back to the pool while threads draw random bytes through it: each
   * draw runs on the session or finds the context empty.
   */
  public static void returnContextDuringUse(Connection connection, int rounds) throws Exception {
    String empty = "Unexpected error with the Provider: Expected Java Session to contain valid session";
    for (int round = 0; round < rounds; round++) {
      try (OperationContext c = connection.borrowOperationContext()) {
        for (Outcome o : race(2, () -> c.generateRandom(8), () -> connection.returnOperationContext(c))) {
          Throwable t = o.thrown.get();
          if (t != null && !(t instanceof InternalException && t.getMessage().equals(empty))) {
            throw new AssertionError("generateRandom: " + SessionChecks.describe(t), t);
          }
        }
      }
    }
  }

  /** A connection closed while threads borrow contexts from it (each connection started afresh). */
  public static void closeConnectionDuringBorrow(String configPath, int rounds) throws Exception {
    for (int round = 0; round < rounds; round++) {
      Connection connection = new Connection(Connection.init(Optional.of(configPath)));
      expectGone(race(3, () -> connection.borrowOperationContext().close(), connection::close),
          "Connection", "borrowOperationContext");
    }
  }

  /**
   * A key closed (or deleted from the HSMs) while threads encrypt with it: every encryption runs
   * with the key it started with or is refused; the other key is untouched.
   */
  public static void keyGoesDuringEncryption(OperationContext c, boolean delete, int rounds) throws Exception {
    byte[] block = new byte[16];
    try (CoreKey bystander = secretKey(c, true, "lifetime-bystander")) {
      for (int round = 0; round < rounds; round++) {
        CoreKey key = secretKey(c, true, "lifetime-doomed");
        Step encrypt = () -> {
          try (OrvelantCipher cipher = c.encryptAesEcb(key)) {
            cipher.update(block);
            cipher.doFinal();
          }
        };
        Step end = delete ? () -> c.deleteObject(key) : key::close;
        for (Outcome o : race(2, encrypt, end)) {
          Throwable t = o.thrown.get();
          // Deleted: later encryptions find no key; one the HSMs were running meets their own answer.
          boolean expected = delete
              ? (t instanceof KeyUsageException && ((KeyUsageException) t).getErrorCause() == KeyUsageExceptionCause.KEY_NOT_FOUND)
                  || (t instanceof InternalException && t.getMessage().contains("Key/Token not found"))
              : gone(t, "CoreKey");
          if (t != null && !expected) throw new AssertionError((delete ? "delete" : "close") + " during encryption: " + SessionChecks.describe(t), t);
        }
        if (delete) {
          SessionChecks.expect(key.isDestroyed(), "the deleted key is gone for later callers");
          key.close();
        }
        try (OrvelantCipher cipher = c.encryptAesEcb(bystander)) {
          SessionChecks.expectEqual(16, cipher.update(block).length, "the other key still encrypts");
        }
      }
    }
  }

  static final KeyAttribute[] TEMPLATE = {KeyAttribute.SIZE, KeyAttribute.LABEL, KeyAttribute.TOKEN,
      KeyAttribute.ENCRYPT, KeyAttribute.DECRYPT, KeyAttribute.EXTRACTABLE};

  /** How often each thread adds its attribute to the shared builder. */
  static final int ADDS = 20;

  static Object templateValue(KeyAttribute kind) {
    switch (kind.name()) {
      case "SIZE": return 256;
      case "LABEL": return "lifetime-shared-builder";
      case "TOKEN": return Boolean.FALSE;
      default: return Boolean.TRUE;
    }
  }

  /**
   * One AES key builder shared by threads: attributes added from several threads at once all
   * arrive; two threads generating from it get one key between them; attributes added while
   * another thread closes the builder are refused once it is closed.
   */
  public static void sharedBuilders(OperationContext c, int rounds) throws Exception {
    for (int round = 0; round < rounds; round++) {
      SymmetricKeyBuilder b = c.createAesKeyBuilder();
      CyclicBarrier together = new CyclicBarrier(TEMPLATE.length);
      List<Outcome> adders = new ArrayList<>();
      List<Thread> threads = new ArrayList<>();
      for (KeyAttribute kind : TEMPLATE) {
        Outcome o = new Outcome();
        adders.add(o);
        threads.add(start(o, () -> {
          together.await();
          for (int i = 0; i < ADDS; i++) {
            try {
              b.addAttribute(KeyChecks.attr(kind, templateValue(kind)));
            } catch (AddAttributeException duplicate) {
              // the attribute is already there
            }
          }
        }));
      }
      for (Thread t : threads) t.join();
      for (Outcome o : adders) {
        if (o.thrown.get() != null) throw new AssertionError("concurrent addAttribute: " + SessionChecks.describe(o.thrown.get()), o.thrown.get());
      }
      // Two threads generate: one key, and the once-only refusal for the other.
      CyclicBarrier both = new CyclicBarrier(2);
      List<CoreKey> made = java.util.Collections.synchronizedList(new ArrayList<>());
      List<Outcome> generators = new ArrayList<>();
      threads.clear();
      for (int g = 0; g < 2; g++) {
        Outcome o = new Outcome();
        generators.add(o);
        threads.add(start(o, () -> {
          both.await();
          made.add(b.generate());
        }));
      }
      for (Thread t : threads) t.join();
      SessionChecks.expectEqual(1, made.size(), "one key from one builder");
      for (Outcome o : generators) {
        Throwable t = o.thrown.get();
        if (t != null && !(t instanceof InternalException && t.getMessage().equals(
            "Unexpected error with the Provider: Expected Symmetric Key Builder to be used only once to build a key"))) {
          throw new AssertionError("second generate: " + SessionChecks.describe(t), t);
        }
      }
      try (CoreKey key = made.get(0)) {
        SessionChecks.expectEqual("lifetime-shared-builder",
            KeyChecks.fetch(c, key, KeyAttribute.LABEL).get("LABEL"), "the label added concurrently");
      }
      b.close();
      // Attributes added while the builder is closed.
      SymmetricKeyBuilder doomed = c.createAesKeyBuilder();
      int[] label = {0};
      List<Outcome> outcomes = race(2, () -> {
        try {
          doomed.addAttribute(KeyChecks.attr(KeyAttribute.LABEL, "l" + label[0]++));
        } catch (AddAttributeException duplicate) {
          // a second label is refused; the builder is still there
        }
      }, doomed::close);
      expectGone(outcomes, "SymmetricKeyBuilder", "addAttribute");
    }
  }

  /**
   * The natives that take secret inputs, from two threads at once: cipher, MAC and signature data
   * and encoded private keys (the program that calls this counts how the library reads them).
   */
  public static void secretInputs(OperationContext c) throws Exception {
    java.security.KeyPairGenerator rsa = java.security.KeyPairGenerator.getInstance("RSA");
    rsa.initialize(2048);
    java.security.KeyPair rsaPair = rsa.generateKeyPair();
    java.security.KeyPairGenerator ec = java.security.KeyPairGenerator.getInstance("EC");
    ec.initialize(256);
    byte[] ecPkcs8 = ec.generateKeyPair().getPrivate().getEncoded();
    byte[] d = ((java.security.interfaces.RSAPrivateKey) rsaPair.getPrivate()).getPrivateExponent().toByteArray();
    byte[] secret = new byte[64];
    java.util.Arrays.fill(secret, (byte) 0x5a);
    try (CoreKey aes = secretKey(c, true, "lifetime-secret-aes");
         CoreKey generic = secretKey(c, false, "lifetime-secret-hmac");
         CoreKeyPair pair = KeyChecks.pair(c, false, KeyChecks.P256, "lifetime-secret-ec");
         CoreKey ecPrivate = pair.takePrivateKey()) {
      Step uses = () -> {
        byte[] encrypted;
        try (OrvelantCipher e = c.encryptAesCbcNoPadding(aes, new byte[16])) {
          encrypted = e.update(secret);
          e.doFinal();
        }
        try (OrvelantCipher e = c.decryptAesCbcNoPadding(aes, new byte[16])) {
          SessionChecks.expect(java.util.Arrays.equals(secret, e.update(encrypted)), "decrypted");
          e.doFinal();
        }
        try (HmacSign m = c.hmacSign(generic, HashAlgorithm.SHA256.ordinal())) {
          m.update(secret);
          SessionChecks.expectEqual(32, m.doFinal().length, "HMAC-SHA256");
        }
        try (OrvelantSignature sign = c.ecdsaSign(ecPrivate, SHA256)) {
          sign.update(secret);
          SessionChecks.expect(sign.complete().length > 0, "a signature");
        }
        try (RsaPrivateKey k = JniUtility.rsaPrivateKeyFromPkcs8EncodedBytes(rsaPair.getPrivate().getEncoded())) {
          SessionChecks.expect(k.getPrivateExponent().length > 0, "RSA private key read");
        }
        try (EcPrivateKey k = JniUtility.ecPrivateKeyFromPkcs8EncodedBytes(ecPkcs8)) {
          // The scalar's bytes without leading zeros: 32 but for one key in 256.
          final int n = k.getKeyData().length;
          SessionChecks.expect(n > 0 && n <= 32, "EC private key read: " + n + " bytes");
        }
        SessionChecks.expect(JniUtility.dummyRsaPrivateKeyPkcs8EncodingForKeyStore(d).length > 0, "placeholder PKCS#8");
      };
      Outcome[] outcomes = {new Outcome(), new Outcome()};
      Thread first = start(outcomes[0], uses);
      Thread second = start(outcomes[1], uses);
      first.join();
      second.join();
      for (Outcome o : outcomes) {
        if (o.thrown.get() != null) {
          throw new AssertionError("secret inputs: " + SessionChecks.describe(o.thrown.get()), o.thrown.get());
        }
      }
    }
  }

  /**
   * Contexts borrowed and closed with try-with-resources by two threads, `count` in all, while
   * the logged-in context `held` stays borrowed: each close gives its session back, so every
   * borrow succeeds.
   */
  public static void contextsGoBack(Connection connection, OperationContext held, int count) throws Exception {
    {
      List<Outcome> outcomes = new ArrayList<>();
      List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < 2; t++) {
        Outcome o = new Outcome();
        outcomes.add(o);
        threads.add(start(o, () -> {
          for (int i = 0; i < count / 2; i++) {
            try (OperationContext c = connection.borrowOperationContext()) {
              SessionChecks.expect(c.nativeObj() != 0, "a context");
              o.steps++;
            }
          }
        }));
      }
      for (Thread t : threads) t.join();
      for (Outcome o : outcomes) {
        if (o.thrown.get() != null) throw new AssertionError("borrow " + (o.steps + 1) + ": " + SessionChecks.describe(o.thrown.get()), o.thrown.get());
      }
      SessionChecks.expectEqual(16, held.generateRandom(16).length, "the context held throughout");
    }
  }
}
