package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The library at the two ends of its life in a JVM, each scenario a java process of its own
 * (run by jce_exit_sim_tests against a simulated cluster):
 *
 * <ul>
 *   <li>exit-while-opening: threads loop Connection.open and close while the main thread calls
 *       System.exit, so that the JVM's exit runs while they are inside the natives; the process
 *       must end with the status it asked for.
 *   <li>loader: a class loader loads the library, uses it and closes everything; it is collected,
 *       and a new class loader loads the library again and uses it. While the first is alive, a
 *       second one is refused in plain words.
 * </ul>
 *
 * <p>Usage: ExitChecks exit-while-opening &lt;config&gt; &lt;threads&gt; &lt;status&gt;; ExitChecks
 * loader &lt;config&gt; &lt;user&gt; &lt;password&gt; &lt;provider jar&gt; &lt;test jar&gt;
 */
public final class ExitChecks {
  /** Opens per thread at most (a bound; the exit comes long before). */
  private static final int MAX_OPENS = 100_000;

  private ExitChecks() {}

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "exit-while-opening":
        exitWhileOpening(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]));
        break;
      case "loader":
        loaders(args[1], args[2], args[3], args[4], args[5]);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }

  static void exitWhileOpening(String config, int threads, int status) throws InterruptedException {
    Check.loadLibrary();
    // Each thread counts down once it has opened and closed one connection: from then on all of
    // them are in their loops, most of the time inside Connection.init.
    CountDownLatch looping = new CountDownLatch(threads);
    AtomicInteger opened = new AtomicInteger();
    AtomicInteger refused = new AtomicInteger();
    for (int t = 0; t < threads; t++) {
      Thread thread = new Thread(() -> {
        for (int i = 0; i < MAX_OPENS; i++) {
          try (Connection c = Connection.open(Optional.of(config))) {
            if (c.nativeObj() != 0) opened.incrementAndGet();
          } catch (RuntimeException e) {
            if (refused.getAndIncrement() == 0) System.out.println("open refused: " + e);
          }
          if (i == 0) looping.countDown();
        }
      }, "opener-" + t);
      thread.start();
    }
    looping.await();
    System.out.println("exiting after " + opened.get() + " opens, " + refused.get() + " refused");
    System.out.flush();
    System.exit(status);
  }

  /** What a class loader of its own does with the library (ExitChecks.Use, defined by it). */
  static String use(ClassLoader loader, String lib, String config, String user, String password)
      throws ReflectiveOperationException {
    Class<?> c = loader.loadClass(ExitChecks.class.getName() + "$Use");
    return (String) c.getMethod("run", String.class, String.class, String.class, String.class)
        .invoke(null, lib, config, user, password);
  }

  static URLClassLoader loader(String providerJar, String testJar) throws Exception {
    URL[] urls = {Paths.get(providerJar).toUri().toURL(), Paths.get(testJar).toUri().toURL()};
    return new URLClassLoader(urls, ClassLoader.getPlatformClassLoader());
  }

  static void loaders(String config, String user, String password, String providerJar, String testJar)
      throws Exception {
    String lib = System.getProperty("orvelant.jce.library");
    URLClassLoader first = loader(providerJar, testJar);
    Check.equal("ok", use(first, lib, config, user, password), "the first class loader");

    // While the first loader lives, a second one is refused, in plain words.
    try (URLClassLoader second = loader(providerJar, testJar)) {
      Class<?> c = second.loadClass(OrvelantLibrary.class.getName());
      try {
        c.getMethod("load", String.class).invoke(null, lib);
        Check.isTrue(false, "a second class loader loaded the library while the first is alive");
      } catch (java.lang.reflect.InvocationTargetException e) {
        Throwable t = e.getCause();
        Check.equal(UnsatisfiedLinkError.class, t.getClass(), "the second loader's refusal");
        String m = String.valueOf(t.getMessage());
        Check.isTrue(m.startsWith("the native library " + lib + " cannot be loaded by this class loader: another class loader")
            && m.contains("close every object it made"), "the refusal says why: " + m);
      }
    }

    // Everything is closed: the first loader is collected.
    WeakReference<ClassLoader> gone = new WeakReference<>(first);
    first.close();
    first = null;
    final int collections = Check.collectUntilCleared(gone);
    Check.isTrue(gone.get() == null, "the first class loader is collected (after " + collections + " collections)");
    if (gone.get() == null) System.out.println("the first class loader collected after " + collections + " collections");

    // The VM unloads the library for it on its cleaner thread: a new loader may still be refused
    // until then, and loads it once that has run.
    String result = null;
    int attempts = 0;
    final long reloadStart = System.nanoTime();
    for (int i = 0; result == null && !Check.collectBoundPassed(reloadStart); i++) {
      attempts++;
      URLClassLoader third = loader(providerJar, testJar);
      try {
        result = use(third, lib, config, user, password);
      } catch (java.lang.reflect.InvocationTargetException e) {
        if (!(e.getCause() instanceof UnsatisfiedLinkError)) throw e;
        if (i == 0) System.out.println("not unloaded yet: " + e.getCause().getMessage());
        third.close();
        System.gc();
      }
    }
    Check.equal("ok", result, "a new class loader after the first was collected");
    if (result != null) System.out.println("a new class loader loaded and used the library at attempt " + attempts);
    Check.done();
  }

  /** Runs inside a class loader of its own: everything it makes, it closes. */
  public static final class Use {
    private Use() {}

    public static String run(String lib, String config, String user, String password) {
      OrvelantLibrary.load(lib);
      ClassLoader mine = Use.class.getClassLoader();
      // The cached exception classes are this loader's.
      try {
        JniUtility.ecPointAndCurveIdToBytes(1, null, new byte[32]);
        return "no exception for a null coordinate";
      } catch (RuntimeException e) {
        if (e.getClass().getClassLoader() != mine) return "an exception of another loader: " + e;
      }
      try (Connection connection = Connection.open(Optional.of(config))) {
        OperationConfig[] configs = connection.getSupportedOperationConfigs();
        for (OperationConfig c : configs) {
          if (c.getClass().getClassLoader() != mine) return "an OperationConfig of another loader";
          c.close();
        }
        OperationContext context = connection.borrowOperationContext();
        try {
          try (AuthenticationStrategy pin = AuthenticationStrategy.createPinStrategy(
                   UserType.CRYPTO_USER.ordinal(), (user + ":" + password).toCharArray())) {
            context.login(pin);
          }
          if (context.generateRandom(16).length != 16) return "random: a wrong length";
          context.logout();
        } finally {
          connection.returnOperationContext(context);
          context.close();
        }
      }
      return "ok";
    }
  }
}
