package com.quendozxo.orvelant.jce.jni;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The Java loops of the object-lifetime benchmark: a native call on a handle, an EcPoint made, used
 * and closed, an OperationContext borrowed, used and closed, each from one thread or from a crew of
 * long-lived threads; and a burst of threads that each make one native call and end.
 */
public final class LifetimeLoops {
  private LifetimeLoops() {}

  public static final int CALL = 0;
  public static final int EC_POINT = 1;
  public static final int CONTEXT = 2;

  /** A P-256 EcParameter (its getters read the object only). */
  public static EcParameter parameter() {
    return JniUtility.ecCurveIdToEcParameter(1);
  }

  /** n calls of getCofactor; gives the sum of the answers (P-256: n). */
  public static int calls(EcParameter p, int n) {
    int sum = 0;
    for (int i = 0; i < n; i++) sum += p.getCofactor();
    return sum;
  }

  /** n EcPoints made from `p`, their x coordinate read, closed; gives how many had 32 bytes. */
  public static int ecPoints(EcParameter p, int n) {
    int good = 0;
    for (int i = 0; i < n; i++) {
      try (EcPoint point = p.getEcPoint()) {
        if (point.getXCoordinate().length == 32) good++;
      }
    }
    return good;
  }

  /** n contexts borrowed from `c`, a search builder made and closed on each, closed; gives n. */
  public static int contexts(Connection c, int n) {
    int good = 0;
    for (int i = 0; i < n; i++) {
      try (OperationContext context = c.borrowOperationContext()) {
        context.createFindObjectsBuilder().close();
        good++;
      }
    }
    return good;
  }

  static int run(int what, EcParameter p, Connection c, int n) {
    switch (what) {
      case CALL:
        return calls(p, n);
      case EC_POINT:
        return ecPoints(p, n);
      case CONTEXT:
        return contexts(c, n);
      default:
        throw new IllegalArgumentException("loop " + what);
    }
  }

  /** One loop on the calling thread. */
  public static int once(int what, EcParameter p, Connection c, int n) {
    return run(what, p, c, n);
  }

  /** Threads started once that run a loop each when told. */
  public static final class Crew {
    private final Thread[] threads;
    private final Semaphore[] go;
    private final AtomicInteger good = new AtomicInteger();
    private volatile CountDownLatch done;
    private volatile boolean stopping;
    // The round's work, published by the semaphores.
    private int what;
    private EcParameter parameter;
    private Connection connection;
    private int n;

    public Crew(int size) {
      threads = new Thread[size];
      go = new Semaphore[size];
      for (int t = 0; t < size; t++) {
        go[t] = new Semaphore(0);
        final int me = t;
        threads[t] = new Thread(() -> serve(me), "lifetime-crew-" + t);
        threads[t].setDaemon(true);
        threads[t].start();
      }
    }

    private void serve(int me) {
      while (true) {
        go[me].acquireUninterruptibly();
        if (stopping) return;
        try {
          good.addAndGet(run(what, parameter, connection, n));
        } catch (RuntimeException e) {
          e.printStackTrace();
        }
        done.countDown();
      }
    }

    /** Every thread runs the loop `n` times (all on `p`, or on contexts of `c`); gives the sum of their answers. */
    public int round(int what, EcParameter p, Connection c, int n) throws InterruptedException {
      this.what = what;
      this.parameter = p;
      this.connection = c;
      this.n = n;
      good.set(0);
      done = new CountDownLatch(threads.length);
      for (Semaphore s : go) s.release();
      done.await();
      return good.get();
    }

    public void stop() throws InterruptedException {
      stopping = true;
      for (Semaphore s : go) s.release();
      for (Thread t : threads) t.join();
    }
  }

  /**
   * `count` threads alive at once, each of which calls getCofactor on `p` once, waits until all have
   * called, and ends; returns once all have ended. Gives the number of calls that answered 1.
   */
  public static int burst(EcParameter p, int count) throws InterruptedException {
    AtomicInteger good = new AtomicInteger();
    CountDownLatch called = new CountDownLatch(count);
    CountDownLatch end = new CountDownLatch(1);
    Thread[] threads = new Thread[count];
    for (int t = 0; t < count; t++) {
      threads[t] = new Thread(null, () -> {
        if (p.getCofactor() == 1) good.incrementAndGet();
        called.countDown();
        try {
          end.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }, "lifetime-burst", 256 * 1024);
      threads[t].setDaemon(true);
      threads[t].start();
    }
    called.await();
    end.countDown();
    for (Thread t : threads) t.join();
    return good.get();
  }
}
