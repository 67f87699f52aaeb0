package com.quendozxo.orvelant.jce.jni;

/**
 * Java halves of the tests that run in a JVM created by a GoogleTest program: the program loads
 * the library through load() and hands native objects it made to the methods below, which throw
 * AssertionError on a failed check.
 */
public final class EmbeddedChecks {
  private EmbeddedChecks() {}

  public static void load(String lib) {
    System.load(lib);
  }

  static void expect(boolean condition, String what) {
    if (!condition) throw new AssertionError(what);
  }

  /** A pair holding both keys: the first take of a slot moves the key, the second finds none. */
  public static void takeTwice(CoreKeyPair pair) {
    try (CoreKey first = pair.takePrivateKey(); CoreKey second = pair.takePrivateKey();
         CoreKey pub = pair.takePublicKey()) {
      expect(!first.isDestroyed(), "first private take holds the key");
      expect(second.isDestroyed(), "second private take holds no key");
      expect(!pub.isDestroyed(), "public take unaffected by the private takes");
      pair.close();
      expect(!first.isDestroyed(), "the key outlives its pair");
    }
  }

  /** Closes every key of a found array; each has a handle of its own. */
  public static void closeAll(CoreKey[] keys) {
    java.util.HashSet<Long> handles = new java.util.HashSet<>();
    for (CoreKey k : keys) {
      expect(handles.add(k.nativeObj()), "distinct handles");
      expect(!k.isDestroyed(), "each key present");
      k.close();
    }
  }

  /** An RSA private key without CRT components. */
  public static void noCrt(RsaPrivateKey key) {
    expect(key.getCrtComponents() == null, "no CRT components: handle 0");
    expect(key.getModulus().length == 3, "modulus as held");
    expect(key.getPrivateExponent().length == 0, "a zero component is an empty array");
    key.close();
  }

  public static void log(String target, String message) {
    JniLogger.warn(target, message);
    JniLogger.info(target, message);
  }

  /** A constant of an enumeration as another jar defines it (its own class loader). */
  public static Object foreignConstant(String jar, String enumClass, String name) throws Exception {
    java.net.URLClassLoader loader = new java.net.URLClassLoader(
        new java.net.URL[] {java.nio.file.Paths.get(jar).toUri().toURL()}, ClassLoader.getPlatformClassLoader());
    Class<?> c = loader.loadClass(enumClass);
    for (Object constant : c.getEnumConstants()) {
      if (((Enum<?>) constant).name().equals(name)) return constant;
    }
    throw new AssertionError("no constant " + name + " in " + enumClass);
  }

  public static void fences() {
    Object o = new Object();
    JNIReachabilityFence.reachabilityFence1(o);
    JNIReachabilityFence.reachabilityFence3(o, null, "x");
    JNIReachabilityFence.reachabilityFence8(o, o, o, o, o, o, o, o);
  }
}
