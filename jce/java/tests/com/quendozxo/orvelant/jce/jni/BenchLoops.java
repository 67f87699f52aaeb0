package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.InvalidEcParameterException;

/** The Java loops of bench/jni_call_bench: n calls of a native from Java. */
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

  /** A connection started from a configuration file, with `user` logged in on it. */
  public static Connection connectAndLogin(String config, String pin) {
    Connection c = new Connection(Connection.init(java.util.Optional.of(config)));
    OperationContext context = c.borrowOperationContext();
    try (AuthenticationStrategy s = AuthenticationStrategy.createPinStrategy(0, pin.toCharArray())) {
      context.login(s);
    }
    c.returnOperationContext(context);
    context.close();
    return c;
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
}
