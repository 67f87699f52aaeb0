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

  /** The operations of RoadCallers. */
  public static final int GCM_ENCRYPT = 0;
  public static final int ECDSA_SIGN = 1;
  public static final int RSA_PKCS_SIGN = 2;

  /** One operation on `context`: an AES-GCM encryption (HSM-chosen IV, no AAD, 128-bit tag) or a SHA-256 signature of `data`. */
  static boolean roadOperation(OperationContext context, int operation, CoreKey key, byte[] data) {
    switch (operation) {
      case GCM_ENCRYPT:
        try (OrvelantCipher c = context.encryptAesGcm(key, null, new byte[0], Long.valueOf(128))) {
          byte[] part = c.update(data);
          byte[] last = c.doFinal();
          return (part == null ? 0 : part.length) + (last == null ? 0 : last.length) == data.length + 16;
        }
      case ECDSA_SIGN:
        try (OrvelantSignature s = context.ecdsaSign(key, DigestMechanism.SHA256.ordinal())) {
          s.update(data);
          return s.complete().length > 0;
        }
      case RSA_PKCS_SIGN:
        try (OrvelantSignature s = context.rsaPkcsSign(key, DigestMechanism.SHA256.ordinal())) {
          s.update(data);
          return s.complete().length > 0;
        }
      default:
        throw new IllegalArgumentException("operation " + operation);
    }
  }

  /**
   * Long-lived callers of the road benchmark: `threads` Java threads started once, each on a context
   * of its own, that run rounds of operations (see roadOperation) when told, so that no round pays
   * for starting threads or borrowing contexts.
   */
  public static final class RoadCallers {
    private final Connection connection;
    private final OperationContext[] contexts;
    private final Thread[] workers;
    private final java.util.concurrent.Semaphore[] go;
    private final java.util.concurrent.atomic.AtomicInteger failed = new java.util.concurrent.atomic.AtomicInteger();
    // The round's work; written before the callers are released (the semaphores publish it).
    private int operation;
    private CoreKey key;
    private int calls;
    private byte[] data;
    private java.util.concurrent.CountDownLatch done;
    private boolean closing;

    public RoadCallers(Connection c, int threads) {
      connection = c;
      contexts = new OperationContext[threads];
      workers = new Thread[threads];
      go = new java.util.concurrent.Semaphore[threads];
      for (int t = 0; t < threads; t++) {
        contexts[t] = c.borrowOperationContext();
        go[t] = new java.util.concurrent.Semaphore(0);
        final int caller = t;
        workers[t] = new Thread(() -> serve(caller));
        workers[t].setDaemon(true);
        workers[t].start();
      }
    }

    private void serve(int caller) {
      while (true) {
        go[caller].acquireUninterruptibly();
        if (closing) return;
        for (int i = 0; i < calls; i++) {
          try {
            if (!roadOperation(contexts[caller], operation, key, data)) failed.incrementAndGet();
          } catch (RuntimeException e) {
            if (failed.getAndIncrement() == 0) e.printStackTrace();
          }
        }
        done.countDown();
      }
    }

    /**
     * One round: the first `callers` threads each run `calls` operations with `key` over `data`. The
     * time counts from their release to the end of the last one. Gives the nanoseconds taken when
     * every operation succeeded, else minus the number of failed operations (the first failure's
     * exception is printed).
     */
    public long round(int operation, CoreKey key, int callers, int calls, byte[] data) throws InterruptedException {
      if (callers > workers.length) throw new IllegalArgumentException(callers + " callers of " + workers.length);
      this.operation = operation;
      this.key = key;
      this.calls = calls;
      this.data = data;
      done = new java.util.concurrent.CountDownLatch(callers);
      failed.set(0);
      long start = System.nanoTime();
      for (int t = 0; t < callers; t++) go[t].release();
      done.await();
      long took = System.nanoTime() - start;
      return failed.get() == 0 ? Math.max(took, 1) : -failed.get();
    }

    /** Stops the threads and gives the contexts back. */
    public void close() throws InterruptedException {
      closing = true;
      for (java.util.concurrent.Semaphore s : go) s.release();
      for (Thread w : workers) w.join();
      for (OperationContext context : contexts) {
        connection.returnOperationContext(context);
        context.close();
      }
    }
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
