package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * A hostile program at the library's boundary, each scenario a java process of its own (run by
 * jce_boundary_attack_tests against a simulated cluster):
 *
 * <ul>
 *   <li>exit MODE: threads loop Connection.open and close while the process ends, in one of the
 *       ways a program ends: "empty-optional" (the threads open with an empty Optional, so that
 *       they read the library's default configuration path while System.exit runs the static
 *       destructors), "hook" (a shutdown hook opens a connection and calls natives while the
 *       threads go on), "dropped" (the threads drop their connections unclosed and call System.gc(),
 *       so that the cleaner's thread deletes them while the exit runs), "halt" (Runtime.halt, no hooks), "sigterm" (the process sends itself
 *       SIGTERM, as a service manager stops a server). The process must end with the status it
 *       asked for (143 for SIGTERM) and report nothing.
 *   <li>oom: every native of the provider's classes, called with the heap filled to a few bytes
 *       short of full, at several levels of what is left: each call must give what it gives with
 *       the same arguments on an empty heap, or throw an Error (OutOfMemoryError). Never another
 *       answer, never null without an exception, never a plain java.lang.Exception.
 * </ul>
 *
 * <p>Usage: AttackChecks exit &lt;mode&gt; &lt;config&gt; &lt;threads&gt; &lt;status&gt;;
 * AttackChecks oom &lt;provider jar&gt; &lt;config&gt;; AttackChecks stale-handle &lt;config&gt;
 * &lt;user&gt; &lt;password&gt; &lt;provider jar&gt; &lt;test jar&gt;
 *
 * <p>stale-handle: a class loader loads the library, opens a connection, borrows and logs in an
 * operation context, keeps their handles' numbers and closes everything; once it is collected, a
 * new class loader loads the library again, opens and logs in objects of its own, and passes the
 * first loader's numbers to the natives: none of them may name a live object.
 *
 * <p>foreign-loader &lt;test jar&gt;: a class of a class loader that defines none of the
 * provider's classes (an application's start-up code) loads the library first; the provider's own
 * load is then refused, and the refusal must not send the reader to close objects of the provider
 * that the other loader never made.
 */
public final class AttackChecks {
  /** Opens per thread at most (a bound; the exit comes long before). */
  private static final int MAX_OPENS = 100_000;
  /** Chunks the heap is filled with, at most. */
  private static final int MAX_CHUNKS = 1 << 20;
  /** What is left free for each round of the oom scenario, in bytes. */
  private static final int[] FREE_BYTES = {0, 64, 256, 1024, 4096, 16384, 65536, 262144};

  private AttackChecks() {}

  public static void main(String[] args) throws Exception {
    // These scenarios load the library in class loaders of their own only.
    if (!args[0].equals("stale-handle") && !args[0].equals("foreign-loader")) Check.loadLibrary();
    switch (args[0]) {
      case "exit":
        exit(args[1], args[2], Integer.parseInt(args[3]), Integer.parseInt(args[4]));
        break;
      case "oom":
        oom(args[1], args[2]);
        break;
      case "foreign-loader":
        foreignLoader(args[1]);
        break;
      case "stale-handle":
        staleHandles(args[1], args[2], args[3], args[4], args[5]);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }

  // ---- the end of the process while natives run ----

  static void exit(String mode, String config, int threads, int status) throws Exception {
    Optional<String> path = mode.equals("empty-optional") ? Optional.empty() : Optional.of(config);
    CountDownLatch looping = new CountDownLatch(threads);
    AtomicInteger opened = new AtomicInteger();
    AtomicInteger refused = new AtomicInteger();
    for (int t = 0; t < threads; t++) {
      Thread thread = new Thread(() -> {
        for (int i = 0; i < MAX_OPENS; i++) {
          if (mode.equals("dropped")) {
            // Never closed: the cleaner's thread deletes them, inside the natives at exit too.
            try {
              if (Connection.open(path).nativeObj() != 0) opened.incrementAndGet();
            } catch (RuntimeException e) {
              if (refused.getAndIncrement() == 0) System.out.println("open refused: " + e);
            }
            if (i % 4 == 3) System.gc();
            if (i == 3) looping.countDown();
            continue;
          }
          try (Connection c = Connection.open(path)) {
            if (c.nativeObj() != 0) opened.incrementAndGet();
          } catch (RuntimeException e) {
            if (refused.getAndIncrement() == 0) System.out.println("open refused: " + e);
          }
          if (i == 0) looping.countDown();
        }
      }, "opener-" + t);
      // Daemon threads are not waited for at exit: they are inside the natives when it comes.
      thread.setDaemon(t % 2 == 0);
      thread.start();
    }
    if (mode.equals("hook") || mode.equals("sigterm")) {
      Runtime.getRuntime().addShutdownHook(new Thread(() -> {
        try (Connection c = Connection.open(Optional.of(config))) {
          for (OperationConfig oc : c.getSupportedOperationConfigs()) oc.close();
          JniUtility.ecPointAndCurveIdToBytes(1, new byte[32], new byte[32]);
        } catch (RuntimeException e) {
          System.out.println("hook: " + e);
        }
      }, "hook"));
    }
    looping.await();
    System.out.println("exiting after " + opened.get() + " opens, " + refused.get() + " refused");
    System.out.flush();
    switch (mode) {
      case "halt":
        Runtime.getRuntime().halt(status);
        break;
      case "sigterm": {
        Process kill = new ProcessBuilder("kill", "-TERM", Long.toString(ProcessHandle.current().pid()))
            .inheritIO().start();
        kill.waitFor();
        // The JVM ends on its own signal thread; this thread waits for it, bounded.
        for (int i = 0; i < MAX_OPENS; i++) {
          try (Connection c = Connection.open(Optional.of(config))) {
            if (c.nativeObj() != 0) opened.incrementAndGet();
          } catch (RuntimeException e) {
            refused.incrementAndGet();
          }
        }
        System.out.println("SIGTERM did not end the process");
        System.exit(1);
        break;
      }
      default:
        System.exit(status);
    }
  }

  // ---- the library loaded by a class loader without the provider ----

  static void foreignLoader(String testJar) throws Exception {
    String lib = System.getProperty("orvelant.jce.library");
    ClassLoader app = AttackChecks.class.getClassLoader();
    // Defines Check itself (its System.load binds the library to this loader) and takes every
    // other class, the provider's among them, from the application's class loader.
    java.net.URLClassLoader foreign = new java.net.URLClassLoader(
        new java.net.URL[] {java.nio.file.Paths.get(testJar).toUri().toURL()}, null) {
      @Override
      protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
        if (!name.equals(Check.class.getName())) return app.loadClass(name);
        synchronized (getClassLoadingLock(name)) {
          Class<?> c = findLoadedClass(name);
          return c != null ? c : findClass(name);
        }
      }
    };
    foreign.loadClass(Check.class.getName()).getMethod("loadLibrary").invoke(null);
    String refusal = null;
    try {
      OrvelantLibrary.load(lib);
    } catch (UnsatisfiedLinkError e) {
      refusal = String.valueOf(e.getMessage());
    }
    System.out.println("the provider's load: " + (refusal == null ? "loaded" : refusal));
    if (refusal != null) {
      Check.isTrue(!refusal.contains("Close every object of the provider"),
          "the refusal sends the reader to close provider objects that the holding loader never made: " + refusal);
    }
    Check.done();
  }

  // ---- handles of a class loader that is gone ----


  static java.net.URLClassLoader loader(String providerJar, String testJar) throws Exception {
    java.net.URL[] urls = {java.nio.file.Paths.get(providerJar).toUri().toURL(),
                           java.nio.file.Paths.get(testJar).toUri().toURL()};
    return new java.net.URLClassLoader(urls, ClassLoader.getPlatformClassLoader());
  }

  static void staleHandles(String config, String user, String password, String providerJar, String testJar)
      throws Exception {
    String lib = System.getProperty("orvelant.jce.library");
    java.net.URLClassLoader first = loader(providerJar, testJar);
    Object got = first.loadClass(Handles.class.getName()).getMethod("first", String.class, String.class, String.class, String.class)
        .invoke(null, lib, config, user, password);
    Check.isTrue(got instanceof long[], "the first loader's handles: " + got);
    long[] stale = got instanceof long[] ? (long[]) got : new long[0];
    got = null;
    java.lang.ref.WeakReference<ClassLoader> gone = new java.lang.ref.WeakReference<>(first);
    first.close();
    first = null;
    Check.collectUntilCleared(gone);
    Check.isTrue(gone.get() == null, "the first class loader is collected");
    String result = null;
    final long reloadStart = System.nanoTime();
    while (result == null && !Check.collectBoundPassed(reloadStart)) {
      java.net.URLClassLoader next = loader(providerJar, testJar);
      try {
        result = (String) next.loadClass(Handles.class.getName())
            .getMethod("again", String.class, String.class, String.class, String.class, long[].class)
            .invoke(null, lib, config, user, password, stale);
      } catch (InvocationTargetException e) {
        if (!(e.getCause() instanceof UnsatisfiedLinkError)) throw e;
        next.close();
        System.gc();
      }
    }
    Check.equal("ok", result, "the first loader's handles under a new loader");
    Check.done();
  }

  /** Runs inside a class loader of its own. */
  public static final class Handles {
    private Handles() {}

    private static Method nativeOf(Class<?> c, String name, Class<?>... types) throws NoSuchMethodException {
      Method m = c.getDeclaredMethod(name, types);
      m.setAccessible(true);
      return m;
    }

    private static void login(OperationContext context, String user, String password) {
      try (AuthenticationStrategy pin = AuthenticationStrategy.createPinStrategy(
               UserType.CRYPTO_USER.ordinal(), (user + ":" + password).toCharArray())) {
        context.login(pin);
      }
    }

    /** Opens, logs in and closes everything; the handles' numbers. */
    public static long[] first(String lib, String config, String user, String password) {
      OrvelantLibrary.load(lib);
      try (Connection connection = Connection.open(Optional.of(config))) {
        OperationContext context = connection.borrowOperationContext();
        long[] numbers = {connection.nativeObj(), context.nativeObj()};
        login(context, user, password);
        if (context.generateRandom(16).length != 16) throw new IllegalStateException("random");
        connection.returnOperationContext(context);
        context.close();
        return numbers;
      }
    }

    /** With objects of its own open and logged in, the stale numbers are refused. */
    public static String again(String lib, String config, String user, String password, long[] stale)
        throws ReflectiveOperationException {
      OrvelantLibrary.load(lib);
      Method configs = nativeOf(Connection.class, "do_getSupportedOperationConfigs", long.class);
      Method borrow = nativeOf(Connection.class, "do_borrowOperationContext", long.class);
      Method random = nativeOf(OperationContext.class, "do_generateRandom", long.class, long.class);
      StringBuilder failed = new StringBuilder();
      // Several objects of this loader, so that a reused slot is likely.
      List<Connection> connections = new ArrayList<>();
      List<OperationContext> contexts = new ArrayList<>();
      try {
        for (int i = 0; i < 3; i++) {
          Connection c = Connection.open(Optional.of(config));
          connections.add(c);
          OperationContext context = c.borrowOperationContext();
          contexts.add(context);
          login(context, user, password);
        }
        Object[][] calls = {{configs, new Object[] {stale[0]}}, {borrow, new Object[] {stale[0]}},
                            {random, new Object[] {stale[1], 16L}}};
        for (Object[] call : calls) {
          Method m = (Method) call[0];
          try {
            Object r = m.invoke(null, (Object[]) call[1]);
            failed.append(m.getName()).append(" with a stale handle gave ").append(r).append("; ");
          } catch (InvocationTargetException e) {
            if (!(e.getCause() instanceof RuntimeException)) {
              failed.append(m.getName()).append(" threw ").append(e.getCause()).append("; ");
            }
          }
        }
      } finally {
        for (int i = 0; i < contexts.size(); i++) {
          connections.get(i).returnOperationContext(contexts.get(i));
          contexts.get(i).close();
        }
        for (Connection c : connections) c.close();
      }
      return failed.length() == 0 ? "ok" : failed.toString();
    }
  }

  // ---- out of memory in the middle of a native ----

  private static Object[] hoard = new Object[MAX_CHUNKS];
  private static int hoarded;

  // Fills the heap: chunks of decreasing size until the smallest no longer fits.
  private static void fill() {
    for (int size : new int[] {1 << 20, 1 << 16, 1 << 12, 1 << 8, 16}) {
      while (hoarded < MAX_CHUNKS) {
        byte[] chunk;
        try {
          chunk = new byte[size];
        } catch (OutOfMemoryError e) {
          break;
        }
        hoard[hoarded++] = chunk;
      }
    }
  }

  // Frees the last chunks until at least `bytes` are free again.
  private static void release(int bytes) {
    int freed = 0;
    while (freed < bytes && hoarded > 0) {
      freed += ((byte[]) hoard[--hoarded]).length;
      hoard[hoarded] = null;
    }
  }

  // A plain loop: a call that the VM would resolve now could fail on the full heap.
  private static void empty() {
    while (hoarded > 0) hoard[--hoarded] = null;
  }

  static void oom(String providerJar, String config) throws Exception {
    List<Method> natives = natives(providerJar);
    int count = natives.size();
    Object[][] arguments = new Object[count][];
    int initIndex = -1;
    Method deleteConnection = null;
    for (int i = 0; i < count; i++) {
      Method m = natives.get(i);
      m.setAccessible(true);
      if (m.getDeclaringClass() == Connection.class && m.getName().equals("init")) initIndex = i;
      if (m.getDeclaringClass() == Connection.class && m.getName().equals("do_delete")) deleteConnection = m;
      Class<?>[] types = m.getParameterTypes();
      Object[] a = new Object[types.length];
      for (int p = 0; p < types.length; p++) a[p] = DeepStackChecks.argument(types[p], config, "attack");
      arguments[i] = a;
    }
    Check.isTrue(initIndex >= 0 && deleteConnection != null, "Connection.init and do_delete are natives");

    Object[] baseline = new Object[count];
    for (int i = 0; i < count; i++) baseline[i] = invoke(natives.get(i), arguments[i]);
    if (initIndex >= 0 && baseline[initIndex] instanceof Long) invoke(deleteConnection, new Object[] {baseline[initIndex]});

    // Everything the rounds run outside the natives, run once on an empty heap (resolved now).
    fill();
    release(1);
    empty();
    Object[][] outcomes = new Object[FREE_BYTES.length][count];
    for (int r = 0; r < FREE_BYTES.length; r++) {
      Object[] row = outcomes[r];
      fill();
      release(FREE_BYTES[r]);
      for (int i = 0; i < count; i++) {
        try {
          row[i] = natives.get(i).invoke(null, arguments[i]);
        } catch (Throwable t) {
          row[i] = t;
        }
        if (i == initIndex && row[i] instanceof Long) {
          // Deleted on an empty heap below when this delete fails.
          try {
            deleteConnection.invoke(null, row[i]);
            row[i] = "deleted";
          } catch (Throwable t) {
            // left for the end
          }
        }
      }
      empty();
    }

    int calls = 0;
    int errors = 0;
    int same = 0;
    int mismatches = 0;
    for (int r = 0; r < FREE_BYTES.length; r++) {
      for (int i = 0; i < count; i++) {
        calls++;
        Object got = outcomes[r][i];
        if (i == initIndex && "deleted".equals(got)) {
          same++;
          continue;
        }
        if (i == initIndex && got instanceof Long) {
          invoke(deleteConnection, new Object[] {got});
        }
        Throwable thrown = DeepStackChecks.thrown(got);
        if (thrown instanceof Error) {
          errors++;
          continue;
        }
        String expected = DeepStackChecks.describe(baseline[i]);
        String actual = DeepStackChecks.describe(got);
        if (expected.equals(actual)) {
          same++;
          continue;
        }
        mismatches++;
        if (mismatches <= 40) {
          Check.isTrue(false, DeepStackChecks.name(natives.get(i)) + " with " + FREE_BYTES[r] + " bytes free: gave <" + actual
              + "> where on an empty heap it gives <" + expected + ">");
        }
      }
    }
    Check.equal(0, mismatches, "calls that gave another answer than on an empty heap");
    Check.isTrue(errors > 0, "the heap was full (some call threw an Error)");
    System.out.println("natives " + count + ", calls " + calls + ", same as on an empty heap " + same + ", errors " + errors);
    Check.done();
  }

  private static Object invoke(Method m, Object[] a) {
    try {
      return m.invoke(null, a);
    } catch (Throwable t) {
      return t;
    }
  }

  private static List<Method> natives(String providerJar) throws Exception {
    List<Method> found = new ArrayList<>();
    try (JarFile jar = new JarFile(providerJar)) {
      for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements(); ) {
        String entry = e.nextElement().getName();
        if (!entry.endsWith(".class")) continue;
        Class<?> c = Class.forName(entry.replace('/', '.').replaceAll("\\.class$", ""), false,
            AttackChecks.class.getClassLoader());
        for (Method m : c.getDeclaredMethods()) {
          if (Modifier.isNative(m.getModifiers())) found.add(m);
        }
      }
    }
    found.sort(java.util.Comparator.comparing((Method m) -> DeepStackChecks.name(m))
                   .thenComparing(m -> Arrays.toString(m.getParameterTypes())));
    return found;
  }
}
