package com.quendozxo.orvelant.jce.jni;

import com.quendozxo.orvelant.jce.jni.exception.InternalException;
import com.quendozxo.orvelant.jce.jni.exception.InternalExceptionCause;
import com.quendozxo.orvelant.jce.jni.exception.ProviderException;
import com.quendozxo.orvelant.jce.jni.exception.ProviderExceptionCause;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Java halves of the tests of the library's native objects at their limits, run between steps of
 * a GoogleTest program that lowers the table's capacity, arms a failing task or counts the objects
 * the table holds: a full table, a task that throws, objects a program drops without closing them,
 * and a burst of threads. A failed check throws AssertionError.
 */
public final class NativeObjectChecks {
  private NativeObjectChecks() {}

  static final String LABEL = "native-objects-find";
  static final String BUSY = "There are too many operations happening at the same time: too many open native objects";

  /** What the full-table scenario works with, made while the table has room. */
  public static final class Prepared {
    DeviceInfo info;
    EcParameter parameter;
    int configs;
    List<CoreKey> keys = new ArrayList<>();
    SymmetricKeyBuilder[] builders = new SymmetricKeyBuilder[2];
    OrvelantObjectFinder[] finders = new OrvelantObjectFinder[2];
    CoreKey aes;
    final List<AutoCloseable> spares = new ArrayList<>();
  }

  static void expectBusy(SessionChecks.Call call, String what) {
    try {
      Object made = call.run();
      throw new AssertionError(what + ": made " + made + " in a full table");
    } catch (ProviderException e) {
      SessionChecks.expectEqual(ProviderExceptionCause.PROVIDER_BUSY, e.getErrorCause(), what);
      SessionChecks.expect(e.getMessage().startsWith(BUSY), what + ": " + e.getMessage());
    } catch (AssertionError e) {
      throw e;
    } catch (Throwable t) {
      throw new AssertionError(what + ": " + SessionChecks.describe(t), t);
    }
  }

  static SymmetricKeyBuilder aesBuilder(OperationContext c, String label) {
    SymmetricKeyBuilder b = c.createAesKeyBuilder();
    b.addAttribute(KeyChecks.attr(KeyAttribute.SIZE, 256));
    b.addAttribute(KeyChecks.attr(KeyAttribute.LABEL, label));
    b.addAttribute(KeyChecks.attr(KeyAttribute.TOKEN, Boolean.FALSE));
    b.addAttribute(KeyChecks.attr(KeyAttribute.ENCRYPT, Boolean.TRUE));
    return b;
  }

  /**
   * Objects of every family, made while the table has room, and the spare objects the scenario
   * closes; a context borrowed and closed, so that the pool holds an idle session.
   */
  public static Prepared prepare(Connection connection, OperationContext c) throws Exception {
    Prepared p = new Prepared();
    p.info = connection.getDeviceInfo();
    p.parameter = JniUtility.ecCurveIdToEcParameter(1);
    OperationConfig[] configs = connection.getSupportedOperationConfigs();
    p.configs = configs.length;
    for (OperationConfig config : configs) config.close();
    for (int i = 0; i < 3; i++) {
      try (SymmetricKeyBuilder b = aesBuilder(c, LABEL)) {
        p.keys.add(b.generate());
      }
    }
    for (int i = 0; i < p.builders.length; i++) p.builders[i] = aesBuilder(c, "native-objects-full");
    for (int i = 0; i < p.finders.length; i++) {
      p.finders[i] = c.createFindObjectsBuilder();
      p.finders[i].addAttribute(KeyChecks.attr(KeyAttribute.LABEL, LABEL));
    }
    p.aes = p.keys.get(0);
    connection.borrowOperationContext().close();
    // The objects the scenario closes to make room (the largest room it needs: the configurations).
    for (int i = 0; i < p.configs + 16; i++) p.spares.add(p.parameter.getEcPoint());
    return p;
  }

  /** Makes EcPoints until the table refuses one; gives how many it made. */
  static int fill(Prepared p) {
    for (int made = 0; made < 100_000; made++) {
      try {
        p.spares.add(p.parameter.getEcPoint());
      } catch (ProviderException e) {
        SessionChecks.expectEqual(ProviderExceptionCause.PROVIDER_BUSY, e.getErrorCause(), "the filling point");
        return made;
      }
    }
    throw new AssertionError("the table never filled");
  }

  /** Closes `n` of the spare objects. */
  static void free(Prepared p, int n) throws Exception {
    SessionChecks.expect(p.spares.size() >= n, "enough spare objects to close");
    for (int i = 0; i < n; i++) p.spares.remove(p.spares.size() - 1).close();
  }

  /**
   * With the table full, the creating native of each family throws PROVIDER_BUSY and the VM stays
   * up; after one close (or as many as the result needs), the same call succeeds. Families: a
   * value getter, the two array results, a builder's terminal, a stream, and a borrowed context.
   */
  public static void fullTable(Connection connection, OperationContext c, Prepared p) throws Exception {
    fill(p);
    expectBusy(() -> p.info.getHardwareVersion(), "a value getter");
    free(p, 1);
    p.info.getHardwareVersion().close();

    fill(p);
    expectBusy(connection::getSupportedOperationConfigs, "an array result, first element");
    free(p, 2);
    expectBusy(connection::getSupportedOperationConfigs, "an array result, second element");
    // The element made before the refusal went again: the room is as it was.
    p.info.getFirmwareVersion().close();
    free(p, p.configs - 2);
    OperationConfig[] configs = connection.getSupportedOperationConfigs();
    SessionChecks.expectEqual(p.configs, configs.length, "the configurations once there is room");
    for (OperationConfig config : configs) config.close();

    fill(p);
    expectBusy(p.finders[0]::find, "a search's keys");
    free(p, 3);
    CoreKey[] found = p.finders[1].find();
    SessionChecks.expectEqual(3, found.length, "the keys once there is room");
    for (CoreKey k : found) k.close();

    fill(p);
    expectBusy(p.builders[0]::generate, "a builder's terminal");
    free(p, 1);
    try (CoreKey k = p.builders[1].generate()) {
      SessionChecks.expect(!k.isDestroyed(), "the key of the second builder");
    }

    fill(p);
    expectBusy(() -> c.encryptAesEcb(p.aes), "a stream");
    free(p, 1);
    try (OrvelantCipher cipher = c.encryptAesEcb(p.aes)) {
      SessionChecks.expectEqual(16, cipher.update(new byte[16]).length, "the stream once there is room");
    }

    fill(p);
    expectBusy(connection::borrowOperationContext, "a borrowed context");
    free(p, 1);
    try (OperationContext borrowed = connection.borrowOperationContext()) {
      SessionChecks.expect(borrowed.nativeObj() != 0, "a context once there is room");
    }
  }

  /** Closes what the full-table scenario made. */
  public static void release(Prepared p) throws Exception {
    free(p, p.spares.size());
    for (SymmetricKeyBuilder b : p.builders) b.close();
    for (OrvelantObjectFinder f : p.finders) f.close();
    for (CoreKey k : p.keys) k.close();
    p.parameter.close();
    p.info.close();
  }

  static final String FAILED_TASK =
      "Unexpected error with the Provider: Implementation error: the task failed (test seam of block_on)";

  /**
   * One blocking call whose task the program armed to throw: it gives InternalException with the
   * task's text, and the same call succeeds afterwards. `which`: 0 generateRandom, 1
   * getDeviceInfo, 2 borrowOperationContext, 3 a cipher's update.
   */
  public static void failingTask(Connection connection, OperationContext c, CoreKey aes, int which, boolean armed) throws Exception {
    SessionChecks.Call call;
    switch (which) {
      case 0:
        call = () -> c.generateRandom(16);
        break;
      case 1:
        call = () -> {
          connection.getDeviceInfo().close();
          return null;
        };
        break;
      case 2:
        call = () -> {
          connection.borrowOperationContext().close();
          return null;
        };
        break;
      default:
        call = () -> {
          try (OrvelantCipher cipher = c.encryptAesEcb(aes)) {
            return cipher.update(new byte[16]);
          }
        };
        break;
    }
    if (armed) {
      try {
        call.run();
        throw new AssertionError("call " + which + " succeeded with its task armed to fail");
      } catch (InternalException e) {
        SessionChecks.expectEqual(InternalExceptionCause.UNEXPECTED_ERROR, e.getErrorCause(), "call " + which);
        SessionChecks.expectEqual(FAILED_TASK, e.getMessage(), "call " + which);
      }
    } else {
      call.run();
    }
  }

  /** The AES key of the failing-task scenario. */
  public static CoreKey aesKey(OperationContext c) {
    try (SymmetricKeyBuilder b = aesBuilder(c, "native-objects-task")) {
      return b.generate();
    }
  }

  /** The objects a maker of dropObjects makes between two calls of System.gc(). */
  static final int PER_COLLECTION = 50_000;

  /**
   * `threads` threads make `count` Version objects in all and drop them, closing every third one
   * themselves first (the rest go when collected), while another thread calls System.gc() each
   * time a maker has made PER_COLLECTION more, so that closes and the cleaner's deletes run at the
   * same time.
   */
  public static void dropObjects(Connection connection, int count, int threads) throws Exception {
    try (DeviceInfo info = connection.getDeviceInfo()) {
      CountDownLatch done = new CountDownLatch(threads);
      java.util.concurrent.Semaphore made = new java.util.concurrent.Semaphore(0);
      AtomicReference<Throwable> thrown = new AtomicReference<>();
      List<Thread> makers = new ArrayList<>();
      for (int t = 0; t < threads; t++) {
        makers.add(new Thread(() -> {
          try {
            for (int i = 0; i < count / threads; i++) {
              Version v = info.getHardwareVersion();
              if (i % 3 == 0) v.close();
              if (i % PER_COLLECTION == PER_COLLECTION - 1) made.release();
            }
          } catch (Throwable e) {
            thrown.compareAndSet(null, e);
          } finally {
            done.countDown();
            made.release();
          }
        }));
      }
      Thread collector = new Thread(() -> {
        try {
          while (done.getCount() > 0) {
            made.acquire();
            System.gc();
          }
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      });
      for (Thread m : makers) m.start();
      collector.start();
      for (Thread m : makers) m.join();
      collector.join();
      if (thrown.get() != null) throw new AssertionError("making objects: " + SessionChecks.describe(thrown.get()), thrown.get());
    }
  }

  /** `count` contexts borrowed from `connection` at once, and dropped without being closed. */
  public static void dropContexts(Connection connection, int count) {
    List<OperationContext> held = new ArrayList<>();
    for (int i = 0; i < count; i++) held.add(connection.borrowOperationContext());
    held.clear();
  }

  /** `count` contexts borrowed at once, then closed. */
  public static void borrowContexts(Connection connection, int count) throws Exception {
    List<OperationContext> held = new ArrayList<>();
    for (int i = 0; i < count; i++) held.add(connection.borrowOperationContext());
    for (OperationContext c : held) c.close();
  }

  /** A collection: what it finds unreachable goes to the cleaners' threads. */
  public static void gc() {
    System.gc();
  }

  /**
   * `count` threads alive at once, each of which makes one native call and ends
   * (LifetimeLoops.burst). Gives the number of calls that answered.
   */
  public static int burst(int count) throws InterruptedException {
    try (EcParameter p = JniUtility.ecCurveIdToEcParameter(1)) {
      return LifetimeLoops.burst(p, count);
    }
  }

  /**
   * Makers a program drops while what they made is in use: a stream whose context was dropped at
   * once, and a context alone, of a connection the program drops as well. Through `collections`
   * collections the connection stays reachable and both keep working (were it collected, its
   * cluster would go with it); once they are dropped too, the connection is collected (at most
   * `collections` more, each followed by a pause for the cleaner's thread).
   */
  public static void droppedMakers(String path, String user, String password, int collections) throws Exception {
    Connection connection = SessionChecks.open(path);
    OperationContext c = SessionChecks.loggedIn(connection, user, password);
    CoreKey key = aesKey(c);
    OrvelantCipher cipher = connection.borrowOperationContext().encryptAesEcb(key);
    OperationContext alone = connection.borrowOperationContext();
    java.lang.ref.WeakReference<Connection> made = new java.lang.ref.WeakReference<>(connection);
    connection = null;
    c = null;
    for (int i = 0; i < collections; i++) {
      System.gc();
      if (made.get() == null) throw new AssertionError("the connection was collected while its contexts were in use");
      byte[] out = cipher.update(new byte[16]);
      if (out == null || out.length != 16) throw new AssertionError("the stream gave " + (out == null ? "null" : out.length + " bytes"));
      if (alone.generateRandom(8).length != 8) throw new AssertionError("the context gave no random bytes");
    }
    cipher.close();
    key.close();
    cipher = null;
    alone = null;
    for (int i = 0; i < collections && made.get() != null; i++) {
      System.gc();
      Thread.sleep(25);
    }
    if (made.get() != null) throw new AssertionError("the connection stayed reachable once nothing it made was");
  }

  /** One object dropped (the library's cleaner thread deletes it once it is collected). */
  public static void dropOne() {
    JniUtility.ecCurveIdToEcParameter(1);
  }
}
