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
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * Every native of the provider's classes, called at each of the last frames of a deep recursion,
 * where the VM lets a native in but may refuse its calls back into Java: each call must give what
 * it gives with the same arguments on a shallow stack, or throw an Error (StackOverflowError,
 * OutOfMemoryError). Never another answer, never a plain java.lang.Exception or another exception
 * in place of the library's own. Connection.init gets the path of the test's cluster; every
 * connection it opens, deep or not, must be to that cluster (the test's user logs in on it), never
 * to the one that the default configuration file names.
 *
 * <p>Arguments: "deep", the configuration file, its cluster's user and password, the provider jar
 * and the number of frames; a connection opened deep is deleted there at once (the test counts the
 * connections the other cluster sees). Or "default", a user and a password: an empty Optional opens
 * the default file's cluster, on which the user logs in. Prints a summary line and "failures: N"; exits 1 after a failure.
 */
public final class DeepStackChecks {
  private DeepStackChecks() {}

  private static Method[] natives;
  private static Object[][] arguments;
  private static int initIndex = -1;
  private static Method deleteConnection;
  // What each of the last frames got: the result or the Throwable, and whether the call was made
  // (the frames touch nothing but these arrays while they are deep).
  private static Object[][] outcomes;
  private static boolean[][] called;
  private static boolean[] deletedDeep;
  private static int frames;
  private static final int THREADS = 8;

  public static void main(String[] args) throws Exception {
    Check.loadLibrary();
    if (args[0].equals("default")) {
      // The default file is what an empty Optional opens: its cluster's user logs in.
      try (Connection byDefault = Connection.open(Optional.empty())) {
        String failed = logsIn(byDefault, args[1], args[2]);
        Check.isTrue(failed == null, "the default file's cluster: " + failed);
      }
      Check.done();
      return;
    }
    String config = args[1];
    String user = args[2];
    String password = args[3];
    frames = Integer.parseInt(args[5]);
    collectNatives(args[4], config);
    outcomes = new Object[frames][natives.length];
    called = new boolean[frames][natives.length];
    deletedDeep = new boolean[frames];

    // What every native gives on a shallow stack.
    Object[] baseline = new Object[natives.length];
    for (int i = 0; i < natives.length; i++) baseline[i] = invoke(i);

    // Each of THREADS threads recurses to the end of its own stack and takes every THREADS-th of
    // the last frames: opening a connection takes a while, and the threads do it side by side.
    Thread[] deep = new Thread[THREADS];
    for (int t = 0; t < THREADS; t++) {
      final int lane = t;
      deep[t] = new Thread(null, () -> down(0, lane), "deep-" + t, 1 << 20);
      deep[t].start();
    }
    for (Thread t : deep) t.join();
    int framesRun = 0;
    for (int f = 0; f < frames; f++) {
      for (boolean c : called[f]) {
        if (c) {
          framesRun++;
          break;
        }
      }
    }

    Check.isTrue(initIndex >= 0 && deleteConnection != null, "Connection.init and do_delete are natives");
    // The shallow connection is to the path's cluster; those opened deep are deleted there, or
    // here when their delete met the end of the stack.
    List<Long> connections = new ArrayList<>();
    if (baseline[initIndex] instanceof Long) {
      try (Connection connection = new Connection((Long) baseline[initIndex])) {
        String failed = logsIn(connection, user, password);
        Check.isTrue(failed == null, "a connection opened with the path is not to its cluster: " + failed);
      }
    }
    int calls = 0;
    int errors = 0;
    int same = 0;
    int mismatches = 0;
    for (int f = 0; f < frames; f++) {
      for (int i = 0; i < natives.length; i++) {
        if (!called[f][i]) continue;
        calls++;
        Object got = outcomes[f][i];
        Throwable thrown = thrown(got);
        if (i == initIndex && thrown == null && got instanceof Long && !deletedDeep[f]) connections.add((Long) got);
        if (thrown instanceof Error) {
          errors++;
          continue;
        }
        String expected = describe(baseline[i]);
        String actual = describe(got);
        if (expected.equals(actual)) {
          same++;
          continue;
        }
        mismatches++;
        if (mismatches <= 40) {
          Check.isTrue(false, name(natives[i]) + " at frame " + f + " from the end: gave <" + actual
              + "> where a shallow call gives <" + expected + ">");
        }
      }
    }
    Check.equal(0, mismatches, "calls that gave another answer than on a shallow stack");
    Check.isTrue(errors > 0, "the recursion reached the end of the stack (some call threw an Error)");

    int opened = 0;
    for (int f = 0; f < frames; f++) {
      if (initIndex >= 0 && called[f][initIndex] && thrown(outcomes[f][initIndex]) == null) opened++;
    }
    for (long handle : connections) {
      try {
        new Connection(handle).close();
      } catch (RuntimeException e) {
        // deleted deep after all (the way back out of the delete met the end of the stack)
      }
    }
    System.out.println("natives " + natives.length + ", frames that called " + framesRun + ", calls " + calls
        + ", same as shallow " + same + ", errors " + errors + ", deep connections opened " + opened + " (deleted at their frame: " + (opened - connections.size())
        + ")");
    Check.done();
  }

  // Null when the user logs in on the connection's cluster; otherwise what failed.
  private static String logsIn(Connection connection, String user, String password) {
    OperationContext context = connection.borrowOperationContext();
    try (AuthenticationStrategy pin = AuthenticationStrategy.createPinStrategy(
             UserType.CRYPTO_USER.ordinal(), (user + ":" + password).toCharArray())) {
      context.login(pin);
      context.logout();
      return null;
    } catch (RuntimeException e) {
      return e.toString();
    } finally {
      connection.returnOperationContext(context);
      context.close();
    }
  }

  // Recurses to the end of the stack; on the way back each of the last `frames` frames of this
  // thread's lane calls every native. Returns how many frames back from the end this frame is, as
  // a count of the frames left to run (0: none).
  private static int down(int depth, int lane) {
    int left;
    try {
      left = down(depth + 1, lane);
    } catch (StackOverflowError e) {
      left = frames;
    }
    if (left <= 0) return 0;
    int f = frames - left;
    if (f % THREADS == lane) {
      try {
        atFrame(f);
      } catch (StackOverflowError e) {
        // this frame could not even run its loop
      }
    }
    return left - 1;
  }

  private static void atFrame(int f) {
    Object[] row = outcomes[f];
    boolean[] made = called[f];
    for (int i = 0; i < natives.length; i++) {
      made[i] = true;
      try {
        row[i] = natives[i].invoke(null, arguments[i]);
      } catch (Throwable t) {
        row[i] = t;
      }
      if (i == initIndex && row[i] instanceof Long) {
        try {
          deleteConnection.invoke(null, row[i]);
          deletedDeep[f] = true;
        } catch (Throwable t) {
          // deleted after the recursion
        }
      }
    }
  }

  private static Object invoke(int i) {
    try {
      return natives[i].invoke(null, arguments[i]);
    } catch (Throwable t) {
      return t;
    }
  }

  /** The exception an outcome holds, unwrapped from reflection; null for a value. */
  static Throwable thrown(Object outcome) {
    if (!(outcome instanceof Throwable)) return null;
    Throwable t = (Throwable) outcome;
    while (t instanceof InvocationTargetException && t.getCause() != null) t = t.getCause();
    return t;
  }

  /** An outcome in words: the exception with its cause, or the kind of value. */
  static String describe(Object outcome) {
    Throwable t = thrown(outcome);
    if (t != null) {
      String cause = "";
      try {
        cause = " " + t.getClass().getMethod("getErrorCause").invoke(t);
      } catch (ReflectiveOperationException e) {
        // not one of the library's exceptions
      }
      return "threw " + t.getClass().getName() + cause + ": " + t.getMessage();
    }
    if (outcome instanceof Long) return ((Long) outcome) == 0 ? "0" : "a handle";
    if (outcome instanceof byte[]) return "bytes " + Check.hex((byte[]) outcome);
    if (outcome instanceof Object[]) return "an array of " + ((Object[]) outcome).length;
    return "returned " + outcome;
  }

  static String name(Method m) {
    return m.getDeclaringClass().getSimpleName() + "." + m.getName();
  }

  // The natives of the jar's classes, with the arguments each gets: the test's configuration path
  // for an Optional, a forged handle 0 for a long (so that the natives that take objects run their
  // conversions before they refuse the handle), and values of each parameter's type.
  private static void collectNatives(String providerJar, String config) throws Exception {
    List<Method> found = new ArrayList<>();
    try (JarFile jar = new JarFile(providerJar)) {
      for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements(); ) {
        String entry = e.nextElement().getName();
        if (!entry.endsWith(".class")) continue;
        Class<?> c = Class.forName(entry.replace('/', '.').replaceAll("\\.class$", ""), false,
            DeepStackChecks.class.getClassLoader());
        for (Method m : c.getDeclaredMethods()) {
          if (Modifier.isNative(m.getModifiers())) found.add(m);
        }
      }
    }
    found.sort((a, b) -> name(a).compareTo(name(b)) != 0 ? name(a).compareTo(name(b))
                                                          : Arrays.toString(a.getParameterTypes())
                                                                .compareTo(Arrays.toString(b.getParameterTypes())));
    natives = found.toArray(new Method[0]);
    arguments = new Object[natives.length][];
    for (int i = 0; i < natives.length; i++) {
      Method m = natives[i];
      m.setAccessible(true);
      if (m.getDeclaringClass() == Connection.class && m.getName().equals("init")) initIndex = i;
      if (m.getDeclaringClass() == Connection.class && m.getName().equals("do_delete")) deleteConnection = m;
      Class<?>[] types = m.getParameterTypes();
      Object[] a = new Object[types.length];
      for (int p = 0; p < types.length; p++) a[p] = argument(types[p], config, "deep-stack");
      arguments[i] = a;
    }
  }

  /** A value of the parameter's type: handle 0 for a long, `text` for strings and labels. */
  static Object argument(Class<?> type, String config, String text) {
    if (type == long.class) return 0L;
    if (type == int.class) return 0;
    if (type == boolean.class) return false;
    if (type == byte[].class) return new byte[] {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (type == char[].class) return "1234".toCharArray();
    if (type == String.class) return text;
    if (type == Long.class) return 128L;
    if (type == Optional.class) return Optional.of(config);
    if (type == CoreAttribute.class) return new CoreAttribute(KeyAttribute.LABEL, text);
    if (type.isEnum()) return type.getEnumConstants()[0];
    if (type == Object.class) return text;
    return null;
  }
}
