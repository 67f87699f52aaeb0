package com.quendozxo.orvelant.jce.example;

import com.quendozxo.orvelant.jce.jni.AsymmetricKeyBuilder;
import com.quendozxo.orvelant.jce.jni.AuthenticationStrategy;
import com.quendozxo.orvelant.jce.jni.Connection;
import com.quendozxo.orvelant.jce.jni.CoreKey;
import com.quendozxo.orvelant.jce.jni.CoreKeyPair;
import com.quendozxo.orvelant.jce.jni.DeviceInfo;
import com.quendozxo.orvelant.jce.jni.DigestMechanism;
import com.quendozxo.orvelant.jce.jni.OperationContext;
import com.quendozxo.orvelant.jce.jni.OrvelantCipher;
import com.quendozxo.orvelant.jce.jni.OrvelantSignature;
import com.quendozxo.orvelant.jce.jni.OrvelantVerify;
import com.quendozxo.orvelant.jce.jni.SymmetricKeyBuilder;
import com.quendozxo.orvelant.jce.jni.UserType;
import com.quendozxo.orvelant.jce.provider.attributes.CoreAttribute;
import com.quendozxo.orvelant.jce.provider.attributes.KeyAttribute;
import java.io.ByteArrayOutputStream;
import java.io.Console;
import java.nio.charset.StandardCharsets;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.Optional;

/**
 * The provider's native library from Java, start to end: loads liborvelant_jce, connects to the
 * cluster named by a configuration file, logs a crypto user in, generates an AES-256 key and
 * encrypts and decrypts with it (AES-GCM, the HSM choosing the IV), generates an EC P-256 key pair
 * and signs with it (ECDSA with SHA-256, checked by the HSM and by the JDK), and logs out. Every
 * native object is freed once it is done with (try-with-resources, or close() in a finally block).
 *
 * <p>The classes are those of the package com.quendozxo.orvelant.jce.jni; the example is a
 * program of its own package, as an application's code would be (Connection.open starts the
 * connection).
 *
 * <pre>
 * java -Djava.library.path=DIR -cp orvelant-jce.jar:orvelant-jce-example.jar \
 *     com.quendozxo.orvelant.jce.example.Example CONFIGURATION_FILE CRYPTO_USER
 * </pre>
 *
 * DIR holds liborvelant_jce.so. The user's password comes from the environment variable
 * ORVELANT_EXAMPLE_PASSWORD, else it is asked for on the terminal.
 */
public final class Example {
  private Example() {}

  /** The DER encoding of the curve's object identifier (P-256, 1.2.840.10045.3.1.7). */
  private static final byte[] P256 = HexFormat.of().parseHex("06082a8648ce3d030107");

  public static void main(String[] args) throws Exception {
    if (args.length != 2) {
      System.err.println("usage: Example <configuration file> <crypto user>"
          + " (the password from ORVELANT_EXAMPLE_PASSWORD or the terminal)");
      System.exit(2);
    }
    char[] password = password(args[1]);
    System.loadLibrary("orvelant_jce");

    // Connection.open reads the configuration and connects to every HSM it names or discovers.
    try (Connection connection = Connection.open(Optional.of(args[0]))) {
      try (DeviceInfo info = connection.getDeviceInfo()) {
        System.out.println("connected: " + info.getDeviceModel() + " by " + info.getDeviceManufacturerID());
      }
      OperationContext context = connection.borrowOperationContext();
      try {
        try (AuthenticationStrategy user = AuthenticationStrategy.createUsernamePasswordStrategy(
                 UserType.CRYPTO_USER.ordinal(), args[1], password)) {
          context.login(user);
        } finally {
          Arrays.fill(password, '\0');
        }
        System.out.println("logged in as " + args[1]);
        try {
          encryptAndDecrypt(context);
          sign(context);
        } finally {
          context.logout();
          System.out.println("logged out");
        }
      } finally {
        connection.returnOperationContext(context);
        context.close();
      }
    }
  }

  private static char[] password(String user) {
    String fromEnvironment = System.getenv("ORVELANT_EXAMPLE_PASSWORD");
    if (fromEnvironment != null) return fromEnvironment.toCharArray();
    Console console = System.console();
    if (console == null) {
      System.err.println("Example: set ORVELANT_EXAMPLE_PASSWORD or run on a terminal");
      System.exit(2);
    }
    return console.readPassword("password of %s: ", user);
  }

  /** A session key (not kept on the HSMs after the session) that encrypts and decrypts. */
  private static void encryptAndDecrypt(OperationContext context) {
    byte[] message = "a message for the HSM".getBytes(StandardCharsets.UTF_8);
    byte[] aad = "header".getBytes(StandardCharsets.UTF_8);
    try (SymmetricKeyBuilder builder = context.createAesKeyBuilder()) {
      builder.addAttribute(new CoreAttribute(KeyAttribute.SIZE, 256));
      builder.addAttribute(new CoreAttribute(KeyAttribute.TOKEN, Boolean.FALSE));
      builder.addAttribute(new CoreAttribute(KeyAttribute.ENCRYPT, Boolean.TRUE));
      builder.addAttribute(new CoreAttribute(KeyAttribute.DECRYPT, Boolean.TRUE));
      builder.addAttribute(new CoreAttribute(KeyAttribute.LABEL, "example-aes"));
      try (CoreKey key = builder.generate()) {
        System.out.println("AES-256 key generated");
        byte[] iv;
        byte[] ciphertext;
        // A null IV: the HSM chooses it; the stream hands it out after doFinal.
        try (OrvelantCipher encrypt = context.encryptAesGcm(key, null, aad, 128L)) {
          ciphertext = concat(encrypt.update(message), encrypt.doFinal());
          iv = encrypt.cloneIv();
        }
        byte[] plaintext;
        try (OrvelantCipher decrypt = context.decryptAesGcm(key, iv, aad, 128L)) {
          plaintext = concat(decrypt.update(ciphertext), decrypt.doFinal());
        }
        System.out.println("AES-GCM: " + message.length + " bytes encrypted to " + ciphertext.length
            + " (tag included), decrypted " + (Arrays.equals(message, plaintext) ? "to the same bytes" : "WRONGLY"));
        if (!Arrays.equals(message, plaintext)) throw new IllegalStateException("decryption gave other bytes");
      }
    }
  }

  /** An EC key pair on P-256 that signs; the HSM and the JDK verify the signature. */
  private static void sign(OperationContext context) throws Exception {
    byte[] message = "a message to sign".getBytes(StandardCharsets.UTF_8);
    final int sha256 = DigestMechanism.SHA256.ordinal();
    try (AsymmetricKeyBuilder builder = context.createEcKeyPairBuilder()) {
      builder.addAttributeToPublicTemplate(new CoreAttribute(KeyAttribute.EC_PARAMS, P256));
      builder.addAttributeToPublicTemplate(new CoreAttribute(KeyAttribute.TOKEN, Boolean.FALSE));
      builder.addAttributeToPublicTemplate(new CoreAttribute(KeyAttribute.VERIFY, Boolean.TRUE));
      builder.addAttributeToPrivateTemplate(new CoreAttribute(KeyAttribute.TOKEN, Boolean.FALSE));
      builder.addAttributeToPrivateTemplate(new CoreAttribute(KeyAttribute.SIGN, Boolean.TRUE));
      try (CoreKeyPair pair = builder.generate();
           CoreKey privateKey = pair.takePrivateKey();
           CoreKey publicKey = pair.takePublicKey()) {
        System.out.println("EC P-256 key pair generated");
        byte[] signature;
        try (OrvelantSignature signer = context.ecdsaSign(privateKey, sha256)) {
          signer.update(message);
          signature = signer.complete();
        }
        boolean byHsm;
        try (OrvelantVerify verifier = context.ecdsaVerify(publicKey, sha256)) {
          verifier.update(message);
          byHsm = verifier.complete(signature);
        }
        // The public key leaves the HSM as a SubjectPublicKeyInfo, which the JDK reads.
        PublicKey jdkKey = KeyFactory.getInstance("EC")
            .generatePublic(new X509EncodedKeySpec(context.getEncodedOfEcPoint(publicKey)));
        Signature jdk = Signature.getInstance("SHA256withECDSA");
        jdk.initVerify(jdkKey);
        jdk.update(message);
        boolean byJdk = jdk.verify(signature);
        System.out.println("ECDSA: " + signature.length + "-byte signature, verified by the HSM: " + byHsm
            + ", by the JDK: " + byJdk);
        if (!byHsm || !byJdk) throw new IllegalStateException("the signature did not verify");
      }
    }
  }

  private static byte[] concat(byte[] first, byte[] last) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    if (first != null) out.writeBytes(first);
    if (last != null) out.writeBytes(last);
    return out.toByteArray();
  }
}
