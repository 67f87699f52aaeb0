package com.quendozxo.orvelant.jce.jni;

/**
 * Loads the native library for the provider's classes, on behalf of the class loader that defined
 * them (the one whose classes declare the natives), whichever class calls it.
 *
 * <p>A JVM lets one class loader at a time hold a native library. When the class loader that
 * loaded the library has been collected (every object of the provider it defined closed and
 * dropped), the JVM unloads the library for it and another class loader can load it again. While
 * that loader is alive, a second one is refused, and the error says so in these words rather than
 * in the JVM's.
 */
public final class OrvelantLibrary {
  /** What the JVM's refusal says when another class loader holds the library. */
  private static final String HELD_ELSEWHERE = "already loaded in another classloader";

  private OrvelantLibrary() {}

  /** Loads liborvelant_jce.so from java.library.path. */
  public static void load() {
    try {
      System.loadLibrary("orvelant_jce");
    } catch (UnsatisfiedLinkError e) {
      throw plain(e, "orvelant_jce");
    }
  }

  /** Loads the library file at this absolute path. */
  public static void load(String path) {
    try {
      System.load(path);
    } catch (UnsatisfiedLinkError e) {
      throw plain(e, path);
    }
  }

  private static UnsatisfiedLinkError plain(UnsatisfiedLinkError e, String library) {
    String message = e.getMessage();
    if (message == null || !message.contains(HELD_ELSEWHERE)) return e;
    UnsatisfiedLinkError plain = new UnsatisfiedLinkError("the native library " + library
        + " cannot be loaded by this class loader: another class loader of this JVM loaded it and"
        + " has not been collected yet, and a JVM lets one class loader at a time hold a native"
        + " library. That loader is either another copy of the provider (close every object it"
        + " made and drop it, then the library loads here) or one whose code called System.load or"
        + " System.loadLibrary for the library itself, which binds it to a loader without the"
        + " provider's classes: load the library only through OrvelantLibrary.load, or load"
        + " orvelant-jce.jar and the library once, from a class loader that every application"
        + " shares");
    plain.initCause(e);
    return plain;
  }
}
