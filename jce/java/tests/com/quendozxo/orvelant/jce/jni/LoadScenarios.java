package com.quendozxo.orvelant.jce.jni;

import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;
import java.util.Set;

/**
 * Loads the library against a Java side that differs from the provider's: a class hidden, or an
 * altered class (compiled into its own jar) put before the provider's jar. The classes are
 * defined by a class loader of their own, which is the one the load hook resolves them with.
 *
 * Usage: LoadScenarios <scenario> <provider jar> <test jar> [altered jar]
 */
public final class LoadScenarios {
  private LoadScenarios() {}

  static final class Filtering extends URLClassLoader {
    private final Set<String> hidden;

    Filtering(URL[] urls, Set<String> hidden) {
      super(urls, ClassLoader.getPlatformClassLoader());
      this.hidden = hidden;
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      if (hidden.contains(name)) throw new ClassNotFoundException(name);
      return super.loadClass(name, resolve);
    }
  }

  public static void main(String[] args) throws Exception {
    String scenario = args[0];
    String lib = System.getProperty("orvelant.jce.library");
    String pkg = "com.quendozxo.orvelant.jce.jni.";
    Set<String> hidden = Set.of();
    String expected = null;  // null: the load succeeds
    switch (scenario) {
      case "full":
        break;
      case "missing-constant":
        expected = "GetStaticFieldID for class com/quendozxo/orvelant/jce/jni/OperationType method "
            + "SP800_108_DERIVE_DES3 sig Lcom/quendozxo/orvelant/jce/jni/OperationType; failed";
        break;
      case "missing-exception-class":
        hidden = Set.of(pkg + "exception.InvalidKsnException");
        expected = "FindClass failed for com/quendozxo/orvelant/jce/jni/exception/InvalidKsnException";
        break;
      case "extra-constant":
        break;
      case "no-fence":
        hidden = Set.of(pkg + "JNIReachabilityFence");
        break;
      default:
        throw new IllegalArgumentException(scenario);
    }
    // The altered jar (if any) comes first.
    java.util.List<URL> urls = new java.util.ArrayList<>();
    if (args.length == 4) urls.add(Paths.get(args[3]).toUri().toURL());
    urls.add(Paths.get(args[1]).toUri().toURL());
    urls.add(Paths.get(args[2]).toUri().toURL());
    try (Filtering loader = new Filtering(urls.toArray(new URL[0]), hidden)) {
      Class<?> probe = loader.loadClass(pkg + "LoadProbe");
      String result = (String) probe.getMethod("tryLoad", String.class).invoke(null, lib);
      Check.equal(expected, result, scenario + ": load result");
      if (scenario.equals("extra-constant")) {
        Class<?> curve = loader.loadClass(pkg + "CurveId");
        Check.equal(7, curve.getEnumConstants().length, "the altered CurveId is the one loaded");
      }
    }
    Check.done();
  }
}
