package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.InvalidEcParameterException;

/** The Java loops of the JNI benchmarks: n calls of a native from Java. */
public final class BenchLoops {
  private BenchLoops() {}

  public static void load(String lib) {
    System.load(lib);
  }

  /** Calls ecParameterOidToCurveId n times; gives the sum of the answers. */
  public static int oidLoop(byte[] oid, int n) {
    int sum = 0;
    for (int i = 0; i < n; i++) sum += JniUtility.ecParameterOidToCurveId(oid);
    return sum;
  }

  /**
   * Calls getCofactor n times on one P-256 EcParameter (a native that only reads its object): the
   * cost of a call on a handle. Gives the sum of the answers.
   */
  public static int handleLoop(int n) {
    try (EcParameter p = JniUtility.ecCurveIdToEcParameter(1)) {
      int sum = 0;
      for (int i = 0; i < n; i++) sum += p.getCofactor();
      return sum;
    }
  }

  /** The same with an OID the library refuses; gives the number of exceptions caught. */
  public static int unsupportedLoop(byte[] oid, int n) {
    int thrown = 0;
    for (int i = 0; i < n; i++) {
      try {
        JniUtility.ecParameterOidToCurveId(oid);
      } catch (InvalidEcParameterException e) {
        thrown++;
      }
    }
    return thrown;
  }

  /** A connection started from a configuration file. */
  public static Connection connect(String config) {
    return new Connection(Connection.init(java.util.Optional.of(config)));
  }

  /** A context of `c` logged in with `pin` ("user:password"). */
  public static OperationContext loggedIn(Connection c, String pin) {
    OperationContext context = c.borrowOperationContext();
    try (AuthenticationStrategy s = AuthenticationStrategy.createPinStrategy(0, pin.toCharArray())) {
      context.login(s);
    }
    return context;
  }

  /**
   * `threads` Java threads, each on a context of its own, each calling generateRandom(length)
   * `calls` times; gives the number of calls that returned `length` bytes.
   */
  public static int randomThreads(Connection c, int threads, int calls, int length) throws InterruptedException {
    java.util.concurrent.atomic.AtomicInteger good = new java.util.concurrent.atomic.AtomicInteger();
    OperationContext[] contexts = new OperationContext[threads];
    for (int t = 0; t < threads; t++) contexts[t] = c.borrowOperationContext();
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      OperationContext context = contexts[t];
      workers[t] = new Thread(() -> {
        for (int i = 0; i < calls; i++) {
          if (context.generateRandom(length).length == length) good.incrementAndGet();
        }
      });
      workers[t].start();
    }
    for (Thread w : workers) w.join();
    for (OperationContext context : contexts) {
      c.returnOperationContext(context);
      context.close();
    }
    return good.get();
  }

  /**
   * One AES-CBC encryption (no padding, zero IV) of `updates` chunks of `chunk` bytes, a Java array
   * each, then doFinal; gives the number of bytes the updates returned.
   */
  public static long cbcUpdates(OperationContext context, CoreKey key, int chunk, int updates) {
    long out = 0;
    try (OrvelantCipher c = context.encryptAesCbcNoPadding(key, new byte[16])) {
      for (int i = 0; i < updates; i++) {
        byte[] part = c.update(new byte[chunk]);
        if (part != null) out += part.length;
      }
      c.doFinal();
    }
    return out;
  }

  /** A template of ten attributes of an AES-256 session key, as the provider's Java side builds it. */
  public static com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute[] aesTemplate(String label) {
    return new com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute[] {
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.SIZE, 256),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.LABEL, label),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.TOKEN, Boolean.FALSE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.ENCRYPT, Boolean.TRUE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.DECRYPT, Boolean.TRUE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.WRAP, Boolean.FALSE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.UNWRAP, Boolean.FALSE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.DERIVE, Boolean.FALSE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.EXTRACTABLE, Boolean.FALSE),
      KeyChecks.attr(com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute.PRIVATE, Boolean.TRUE),
    };
  }

  /** n AES-256 session keys generated through SymmetricKeyBuilder with that template; gives how many came. */
  public static int aesKeys(Connection c, int n) {
    OperationContext context = c.borrowOperationContext();
    int good = 0;
    try {
      for (int i = 0; i < n; i++) {
        try (SymmetricKeyBuilder b = context.createAesKeyBuilder()) {
          for (com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute a : aesTemplate("bench")) b.addAttribute(a);
          try (CoreKey k = b.generate()) {
            if (!k.isDestroyed()) good++;
          }
        }
      }
    } finally {
      c.returnOperationContext(context);
      context.close();
    }
    return good;
  }
}
