package com.quendozxo.orvelant.jce.jni;

import java.util.Arrays;
import java.util.Objects;

/** The checks of the Java tests: each failure is printed, and done() exits 1 after any. */
public final class Check {
  private static int checks;
  private static int failures;

  private Check() {}

  /** Loads the library named by the system property orvelant.jce.library. */
  public static void loadLibrary() {
    String lib = System.getProperty("orvelant.jce.library");
    if (lib == null) throw new IllegalStateException("-Dorvelant.jce.library is not set");
    System.load(lib);
  }

  public static void isTrue(boolean condition, String what) {
    checks++;
    if (!condition) {
      failures++;
      System.out.println("FAILED: " + what);
    }
  }

  public static void equal(Object expected, Object actual, String what) {
    boolean same = expected instanceof byte[] && actual instanceof byte[]
        ? Arrays.equals((byte[]) expected, (byte[]) actual)
        : Objects.equals(expected, actual);
    isTrue(same, what + ": expected <" + show(expected) + "> but was <" + show(actual) + ">");
  }

  private static String show(Object o) {
    if (o instanceof byte[]) return hex((byte[]) o);
    return String.valueOf(o);
  }

  public static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) s.append(String.format("%02x", x & 0xff));
    return s.toString();
  }

  public static byte[] unhex(String h) {
    byte[] b = new byte[h.length() / 2];
    for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(h.substring(2 * i, 2 * i + 2), 16);
    return b;
  }

  /** Work that is expected to throw. */
  public interface Body {
    void run() throws Exception;
  }

  /**
   * Runs the body and checks that it throws an exception of exactly this class whose cause
   * accessor (getErrorCause, if the class has one) gives `cause` and whose message is `message`
   * (null: any message).
   */
  public static Throwable throwsExactly(Class<?> type, Object cause, String message, String what, Body body) {
    try {
      body.run();
    } catch (Throwable t) {
      equal(type.getName(), t.getClass().getName(), what + " (class)");
      if (cause != null) {
        Object actual = null;
        try {
          actual = t.getClass().getMethod("getErrorCause").invoke(t);
        } catch (ReflectiveOperationException e) {
          actual = "no getErrorCause: " + e;
        }
        equal(cause, actual, what + " (cause)");
      }
      if (message != null) equal(message, t.getMessage(), what + " (message)");
      return t;
    }
    isTrue(false, what + ": nothing thrown");
    return null;
  }

  /** Ends the test: prints the count and exits 1 after a failure. */
  public static void done() {
    System.out.println("checks: " + checks + ", failures: " + failures);
    if (failures > 0 || checks == 0) System.exit(1);
  }

  public static int failures() {
    return failures;
  }

  /**
   * Asks the VM to collect until `ref` is cleared or the bound passes (milliseconds, the system
   * property orv.test.collect.millis, 120000 by default: a loaded machine may take long to let a
   * closed connection's native threads end); returns the collections asked for.
   */
  public static int collectUntilCleared(java.lang.ref.Reference<?> ref) throws InterruptedException {
    final long deadline = System.nanoTime() + Long.getLong("orv.test.collect.millis", 120_000L) * 1_000_000L;
    int collections = 0;
    while (ref.get() != null && System.nanoTime() < deadline) {
      System.gc();
      collections++;
      if (ref.get() != null) Thread.sleep(5);
    }
    return collections;
  }

  /** Whether the bound of collectUntilCleared, started at `startNanos`, has passed. */
  public static boolean collectBoundPassed(long startNanos) {
    return System.nanoTime() - startNanos > Long.getLong("orv.test.collect.millis", 120_000L) * 1_000_000L;
  }
}
