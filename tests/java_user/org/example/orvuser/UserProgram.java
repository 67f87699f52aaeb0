package org.example.orvuser;

import com.quendozxo.orvelant.jce.jni.AuthenticationStrategy;
import com.quendozxo.orvelant.jce.jni.Connection;
import com.quendozxo.orvelant.jce.jni.CoreKey;
import com.quendozxo.orvelant.jce.jni.DeviceInfo;
import com.quendozxo.orvelant.jce.jni.OperationContext;
import com.quendozxo.orvelant.jce.jni.OrvelantCipher;
import com.quendozxo.orvelant.jce.jni.SymmetricKeyBuilder;
import com.quendozxo.orvelant.jce.jni.UserType;
import com.quendozxo.orvelant.jce.jni.exception.AttributeException;
import com.quendozxo.orvelant.jce.jni.exception.ProviderInitializationException;
import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Optional;

/**
 * Uses the provider's classes from a package (and a module) of its own. Modes:
 *
 * <pre>
 * session CONFIGURATION USER   connect, log in (password from ORVELANT_TEST_PASSWORD), make an
 *                              AES key, give an attribute a value of the wrong type, encrypt and
 *                              decrypt, log out
 * config CONFIGURATION...      start from each configuration, which cannot be used, in turn:
 *                              the exception's class and message
 * </pre>
 *
 * Each step prints one line; the program ends with status 0 when every step went as described.
 */
public final class UserProgram {
  private UserProgram() {}

  public static void main(String[] args) throws Exception {
    System.loadLibrary("orvelant_jce");
    Package jce = Connection.class.getPackage();
    System.out.println("module " + Connection.class.getModule().getName() + ", version "
        + jce.getImplementationVersion() + ", caller " + UserProgram.class.getModule().getName());
    if (args[0].equals("config")) {
      // One start-up per file, in this one process: each refusal is that file's own.
      for (int i = 1; i < args.length; ++i) {
        try (Connection connection = Connection.open(Optional.of(args[i]))) {
          System.out.println("unexpected: connected");
          System.exit(1);
        } catch (ProviderInitializationException e) {
          System.out.println("refused: " + e.getClass().getSimpleName() + ": " + e.getMessage());
        } catch (RuntimeException e) {
          System.out.println("failed: " + e.getClass().getSimpleName() + ": " + e.getMessage());
        }
      }
      return;
    }
    char[] password = System.getenv("ORVELANT_TEST_PASSWORD").toCharArray();
    try (Connection connection = Connection.open(Optional.of(args[1]))) {
      try (DeviceInfo info = connection.getDeviceInfo()) {
        System.out.println("connected: " + info.getDeviceModel());
      }
      OperationContext context = connection.borrowOperationContext();
      try {
        try (AuthenticationStrategy user = AuthenticationStrategy.createUsernamePasswordStrategy(
                 UserType.CRYPTO_USER.ordinal(), args[2], password)) {
          context.login(user);
        } finally {
          Arrays.fill(password, '\0');
        }
        System.out.println("logged in");
        try (SymmetricKeyBuilder builder = context.createAesKeyBuilder()) {
          try {
            builder.addAttribute(new CoreAttribute(KeyAttribute.SIZE, Boolean.TRUE));
            System.out.println("unexpected: a Boolean size was taken");
            System.exit(1);
          } catch (AttributeException e) {
            System.out.println("wrong type: " + e.getClass().getSimpleName() + ": " + e.getMessage());
          }
          builder.addAttribute(new CoreAttribute(KeyAttribute.SIZE, 128));
          builder.addAttribute(new CoreAttribute(KeyAttribute.TOKEN, Boolean.FALSE));
          builder.addAttribute(new CoreAttribute(KeyAttribute.ENCRYPT, Boolean.TRUE));
          builder.addAttribute(new CoreAttribute(KeyAttribute.DECRYPT, Boolean.TRUE));
          try (CoreKey key = builder.generate()) {
            byte[] message = "from a module of its own".getBytes(StandardCharsets.UTF_8);
            byte[] ciphertext;
            byte[] iv;
            try (OrvelantCipher encrypt = context.encryptAesGcm(key, null, new byte[0], 128L)) {
              ciphertext = concat(encrypt.update(message), encrypt.doFinal());
              iv = encrypt.cloneIv();
            }
            byte[] plaintext;
            try (OrvelantCipher decrypt = context.decryptAesGcm(key, iv, new byte[0], 128L)) {
              plaintext = concat(decrypt.update(ciphertext), decrypt.doFinal());
            }
            if (!Arrays.equals(message, plaintext)) throw new IllegalStateException("decryption gave other bytes");
            System.out.println("encrypted and decrypted");
          }
        }
      } finally {
        context.logout();
        connection.returnOperationContext(context);
        context.close();
      }
    }
    System.out.println("done");
  }

  private static byte[] concat(byte[] first, byte[] last) {
    byte[] a = first != null ? first : new byte[0];
    byte[] b = last != null ? last : new byte[0];
    byte[] out = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, out, a.length, b.length);
    return out;
  }
}
