package com.quendozxo.orvelant.jce.jni;

import java.lang.ref.Cleaner;
import java.util.function.LongConsumer;

/**
 * The one Cleaner of the handle classes, so that a native object whose Java object a program drops
 * without closing it is freed once that object is collected. Each handle class registers the
 * native object it is given; the action is the class's delete of that handle and runs once: when
 * close() runs it (at once, through {@link #delete}), or else on the cleaner's thread once the Java
 * object is unreachable, never both. A context's delete gives its session back to its pool either
 * way.
 *
 * <p>A native holds its object for the whole call, so a delete that comes while calls are in
 * progress lets them finish. What the cleaner must not do is delete an object between the moment
 * a method reads its handle and the moment the native holds it: every method that passes handles
 * to a native keeps their Java objects reachable until the native has returned
 * (Reference.reachabilityFence).
 */
final class NativeCleaner {
  /*
   * The platform's own cleaner thread: a thread made here would keep, for its whole life, the
   * protection domains of the code that started it and the context class loader of that thread,
   * each of which names the class loader of these classes; and the thread ends only once this
   * class is gone, so that loader could never be collected.
   */
  private static final Cleaner CLEANER = Cleaner.create();

  private NativeCleaner() {}

  /** Registers the native object `handle` of `owner` (nothing for 0); its cleanable, or null. */
  static Cleaner.Cleanable register(Object owner, long handle, LongConsumer delete) {
    if (handle == 0) return null;
    return CLEANER.register(owner, () -> delete.accept(handle));
  }

  /**
   * Keeps `parent` reachable for as long as `child` is, and gives `child`: for an object whose native
   * object works through its maker's (a context through its connection's cluster, a stream or a
   * builder through its context's session), so that collecting a maker the program no longer names
   * never ends what it made while that is still in use.
   */
  static <T> T keepsReachable(T child, Object parent) {
    if (child != null) CLEANER.register(child, new Keeper(parent));
    return child;
  }

  /** Holds the parent of keepsReachable until the child is collected. */
  private static final class Keeper implements Runnable {
    private final Object mParent;

    Keeper(Object parent) {
      mParent = parent;
    }

    @Override
    public void run() {}
  }

  /**
   * Deletes the native object of close(): through its cleanable (which then never runs again), or,
   * for an object never registered, with `delete` itself.
   */
  static void delete(Cleaner.Cleanable cleanable, long handle, LongConsumer delete) {
    if (cleanable != null) {
      cleanable.clean();
    } else {
      delete.accept(handle);
    }
  }
}
