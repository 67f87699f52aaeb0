package com.quendozxo.orvelant.jce.jni;

import java.util.Optional;

/**
 * A short Java session for the demo: starts the provider from a configuration file, logs in
 * with the PIN in the environment variable DEMO_PIN ("user:password"), draws random bytes and
 * logs out.
 *
 * Usage: DemoSession <configuration file>   (-Dorvelant.jce.library names the library)
 */
public final class DemoSession {
  private DemoSession() {}

  public static void main(String[] args) {
    Check.loadLibrary();
    String pin = System.getenv("DEMO_PIN");
    if (args.length != 1 || pin == null) {
      System.err.println("usage: DEMO_PIN=user:password DemoSession <configuration file>");
      System.exit(2);
    }
    try (Connection connection = new Connection(Connection.init(Optional.of(args[0])))) {
      try (DeviceInfo info = connection.getDeviceInfo()) {
        System.out.println("init: " + info.getDeviceModel() + " (" + info.getDeviceManufacturerID() + "), "
            + connection.getSupportedOperationConfigs().length + " supported operations");
      }
      OperationContext context = connection.borrowOperationContext();
      char[] chars = pin.toCharArray();
      try (AuthenticationStrategy strategy = AuthenticationStrategy.createPinStrategy(0, chars)) {
        context.login(strategy);
      } finally {
        java.util.Arrays.fill(chars, '\0');
      }
      System.out.println("login: as " + pin.substring(0, Math.max(0, pin.indexOf(':'))));
      System.out.println("random: " + Check.hex(context.generateRandom(16)));
      context.logout();
      System.out.println("logout: done");
      connection.returnOperationContext(context);
      context.close();
    }
  }
}
