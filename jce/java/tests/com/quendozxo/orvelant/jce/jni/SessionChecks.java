package com.quendozxo.orvelant.jce.jni;

import java.util.Arrays;
import java.util.HashSet;
import java.util.Optional;

/**
 * Java halves of the session tests run from GoogleTest programs with an embedded JVM: the
 * outcome of one call as text (for the tables of expected exceptions), and the scenarios against
 * the simulated cluster, which throw AssertionError on a failed check.
 */
public final class SessionChecks {
  private SessionChecks() {}

  static final int CRYPTO_USER = 0;
  static final int ADMIN = 1;

  /** Work whose outcome is wanted as text. */
  public interface Call {
    Object run() throws Exception;
  }

  /**
   * "ok" (followed by " " and the hex of a byte[] result, or its length for other arrays), or the
   * exception as "<class> <cause>: <message>".
   */
  public static String outcome(Call call) {
    try {
      Object r = call.run();
      if (r instanceof byte[]) return "ok " + Check.hex((byte[]) r);
      if (r instanceof Object[]) return "ok " + ((Object[]) r).length;
      return "ok";
    } catch (Throwable t) {
      return describe(t);
    }
  }

  static String describe(Throwable t) {
    String cause = "-";
    try {
      cause = String.valueOf(t.getClass().getMethod("getErrorCause").invoke(t));
    } catch (ReflectiveOperationException e) {
      // not one of the provider's exceptions
    }
    return t.getClass().getSimpleName() + " " + cause + ": " + t.getMessage();
  }

  static void expect(boolean condition, String what) {
    if (!condition) throw new AssertionError(what);
  }

  static void expectEqual(Object expected, Object actual, String what) {
    if (!java.util.Objects.equals(expected, actual)) {
      throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
    }
  }

  static void expectOutcome(String expected, Call call, String what) {
    expectEqual(expected, outcome(call), what);
  }

  // ---- single calls (the tables of the programs) ----

  public static String login(OperationContext context, AuthenticationStrategy strategy) {
    return outcome(() -> {
      context.login(strategy);
      return null;
    });
  }

  public static String logout(OperationContext context) {
    return outcome(() -> {
      context.logout();
      return null;
    });
  }

  public static String deleteObject(OperationContext context, CoreKey key) {
    return outcome(() -> {
      context.deleteObject(key);
      return null;
    });
  }

  public static String generateRandom(OperationContext context, long count) {
    return outcome(() -> context.generateRandom(count));
  }

  public static String createDigest(OperationContext context, int mechanism) {
    return outcome(() -> {
      context.createDigest(mechanism).close();
      return null;
    });
  }

  /** A PIN strategy made and released; the array must be as it was. */
  public static String pinStrategy(int userType, char[] pin) {
    char[] before = pin == null ? null : pin.clone();
    String r = outcome(() -> {
      AuthenticationStrategy.createPinStrategy(userType, pin).close();
      return null;
    });
    expect(Arrays.equals(before, pin), "the PIN array is unchanged");
    return r;
  }

  /** The same with a user name and a password. */
  public static String passwordStrategy(int userType, String name, char[] password) {
    char[] before = password == null ? null : password.clone();
    String r = outcome(() -> {
      AuthenticationStrategy.createUsernamePasswordStrategy(userType, name, password).close();
      return null;
    });
    expect(Arrays.equals(before, password), "the password array is unchanged");
    return r;
  }

  // ---- scenarios against the simulated cluster ----

  static Connection connect(Optional<String> path) {
    return new Connection(Connection.init(path));
  }

  /**
   * init with one form of its argument (0: null, 1: an empty Optional, 2: an Optional of `path`):
   * "ok <device label>" or the exception.
   */
  public static String initOutcome(int form, String path) {
    String[] label = new String[1];
    String r = outcome(() -> {
      long handle;
      switch (form) {
        case 0: handle = Connection.init(null); break;
        case 1: handle = Connection.init(Optional.empty()); break;
        default: handle = Connection.init(Optional.of(path)); break;
      }
      expect(handle != 0, "a handle");
      try (Connection c = new Connection(handle); DeviceInfo info = c.getDeviceInfo()) {
        label[0] = info.getDeviceLabel();
      }
      return null;
    });
    return label[0] == null ? r : r + " " + label[0];
  }

  /** A connection to the simulated cluster (kept by the caller, closed by closeConnection). */
  public static Connection open(String path) {
    return connect(Optional.of(path));
  }

  public static void closeConnection(Connection c) {
    c.close();
  }

  /** Device information and the supported operations. */
  public static void deviceInfo(Connection c, String expectedText, int operations) {
    try (DeviceInfo info = c.getDeviceInfo()) {
      // The device's clock goes last: 16 numbers.
      String text = info.toString();
      expect(text.startsWith(expectedText), "DeviceInfo.toString: " + text);
      expect(text.substring(expectedText.length()).matches("\\[(\\d{1,3}, ){15}\\d{1,3}\\] \\}"), "utcTime: " + text);
      expectEqual("zeph1", info.getDeviceLabel(), "label");
      expectEqual("Tessaly Semiconductors, Inc.", info.getDeviceManufacturerID(), "manufacturer");
      expectEqual("SIM-HSM", info.getDeviceModel(), "model");
      expectEqual(32L, info.getMaxPinLen(), "max PIN length");
      expectEqual(8L, info.getMinPinLen(), "min PIN length");
      expect(info.getIsHardware(), "hardware");
      Version hw = info.getHardwareVersion();
      try (Version again = info.getHardwareVersion(); Version fw = info.getFirmwareVersion()) {
        expect(hw.nativeObj() != again.nativeObj(), "each getter call gives a handle of its own");
        expectEqual("Version { major: 1, minor: 0 }", hw.toString(), "hardware version");
        hw.close();
        expectEqual((short) 1, again.getMajor(), "the other copy outlives the first");
        expectEqual((short) 0, again.getMinor(), "minor");
        expectEqual("Version { major: 3, minor: 4 }", fw.toString(), "firmware version");
      }
      expectEqual("zeph1", info.getDeviceLabel(), "the DeviceInfo outlives its versions");
    }
    OperationConfig[] configs = c.getSupportedOperationConfigs();
    expectEqual(operations, configs.length, "supported operations");
    HashSet<Long> handles = new HashSet<>();
    HashSet<Integer> types = new HashSet<>();
    for (OperationConfig config : configs) {
      expect(handles.add(config.nativeObj()), "a handle per OperationConfig");
      expect(types.add(config.getOperationType()), "one OperationConfig per operation type");
      String text = config.toString();
      expect(text.startsWith("OperationConfig { operation_type: ") && text.endsWith(" }"), text);
      config.close();
    }
  }

  /** Borrow, log in with a PIN, random bytes, the login errors, logout, return. */
  public static void loginRandomLogout(Connection c, String user, String password) {
    OperationContext context = c.borrowOperationContext();
    try (AuthenticationStrategy pin = AuthenticationStrategy.createPinStrategy(CRYPTO_USER, (user + ":" + password).toCharArray());
         AuthenticationStrategy named = AuthenticationStrategy.createUsernamePasswordStrategy(CRYPTO_USER, user, password.toCharArray())) {
      expectOutcome("LogoutException UNAUTHENTICATED: Unable to log out because the Provider is unauthenticated: "
          + "No valid login found to logout.", () -> {
            context.logout();
            return null;
          }, "logout without a login");
      context.login(pin);
      expectEqual(32, context.generateRandom(32).length, "32 random bytes");
      expectEqual(0, context.generateRandom(0).length, "no random bytes");
      expect(!Arrays.equals(context.generateRandom(16), context.generateRandom(16)), "random bytes differ");
      expectOutcome("AccountAlreadyLoggedInException ACCOUNT_ALREADY_LOGGED_IN: Account is already logged in on "
          + "the Provider: User is already logged in.", () -> {
            context.login(named);
            return null;
          }, "second login");
      context.logout();
      context.login(named);
      expectEqual(8, context.generateRandom(8).length, "random bytes after a login by name");
      context.logout();
    }
    c.returnOperationContext(context);
    context.close();
  }

  /** Wrong passwords: refused until the failure that reaches the simulator's limit locks the user. */
  public static void wrongPasswordLocks(Connection c, String user, int limit) {
    try (OperationContext context = c.borrowOperationContext();
         AuthenticationStrategy wrong = AuthenticationStrategy.createUsernamePasswordStrategy(CRYPTO_USER, user, "not-the-password".toCharArray())) {
      for (int i = 0; i < limit - 1; i++) {
        expectOutcome("FailedLoginException INCORRECT_CREDENTIALS: Incorrect credentials are passed for this "
            + "operation: Incorrect authentication credentials.", () -> {
              context.login(wrong);
              return null;
            }, "wrong password, attempt " + (i + 1));
      }
      expectOutcome("AccountLockedException ACCOUNT_LOCKED: Account is locked on the Provider: Too many invalid "
          + "authentication attempts, user locked.", () -> {
            context.login(wrong);
            return null;
          }, "the failure that reaches the limit");
      c.returnOperationContext(context);
    }
  }

  /** The pool's limit, returning twice and using a returned context. */
  public static void pool(Connection c, int limit, CoreKey key) {
    OperationContext[] borrowed = new OperationContext[limit];
    for (int i = 0; i < limit; i++) borrowed[i] = c.borrowOperationContext();
    expectOutcome("ProviderException PROVIDER_BUSY: There are too many operations happening at the same time: "
        + "Reached max number of sessions in session pool: " + limit, () -> c.borrowOperationContext(), "one more borrow");
    OperationContext first = borrowed[0];
    c.returnOperationContext(first);
    String gone = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
    expectOutcome(gone + "Session has already been returned to the pool", () -> {
      c.returnOperationContext(first);
      return null;
    }, "returned twice");
    String empty = gone + "Expected Java Session to contain valid session";
    try (AuthenticationStrategy pin = AuthenticationStrategy.createPinStrategy(CRYPTO_USER, "a:b".toCharArray())) {
      expectOutcome(empty, () -> {
        first.login(pin);
        return null;
      }, "login on a returned context");
    }
    expectOutcome(empty, () -> {
      first.logout();
      return null;
    }, "logout on a returned context");
    expectOutcome(empty, () -> {
      first.deleteObject(key);
      return null;
    }, "deleteObject on a returned context");
    expect(key.isDestroyed(), "the key is consumed all the same");
    // A borrow after the return gets that session back: no new session, so the limit holds.
    OperationContext again = c.borrowOperationContext();
    for (OperationContext o : borrowed) {
      if (o != first) c.returnOperationContext(o);
      o.close();
    }
    c.returnOperationContext(again);
    again.close();
  }

  /** Logs in on a borrowed context for the deletion scenario; the context stays borrowed. */
  public static OperationContext loggedIn(Connection c, String user, String password) {
    OperationContext context = c.borrowOperationContext();
    try (AuthenticationStrategy pin = AuthenticationStrategy.createPinStrategy(CRYPTO_USER, (user + ":" + password).toCharArray())) {
      context.login(pin);
    }
    return context;
  }

  /** Two connections in one JVM: each works, before and after the other's start-up. */
  public static void twoConnections(String path, String user, String password) {
    Connection first = open(path);
    OperationContext a = loggedIn(first, user, password);
    expectEqual(16, a.generateRandom(16).length, "the first connection");
    Connection second = open(path);
    expect(first.nativeObj() != second.nativeObj(), "two connections");
    OperationContext b = loggedIn(second, user, password);
    expectEqual(4, b.generateRandom(4).length, "the second connection");
    expectEqual(16, a.generateRandom(16).length, "the first connection after the second start-up");
    b.logout();
    second.returnOperationContext(b);
    b.close();
    second.close();
    expectEqual(16, a.generateRandom(16).length, "the first connection after the second is released");
    a.logout();
    first.returnOperationContext(a);
    a.close();
    first.close();
  }
}
