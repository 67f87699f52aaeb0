package com.quendozxo.orvelant.jce.jni;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Runs the independent oracles of the tests: the openssl command and Python's cryptography. */
final class Oracles {
  private Oracles() {}

  /** Runs a program to its end (at most 60 s) and gives its standard output; fails on status != 0. */
  static byte[] run(String... command) throws Exception {
    Process p = oracle(new ProcessBuilder(command)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    p.getOutputStream().close();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream in = p.getInputStream()) {
      in.transferTo(out);
    }
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      throw new IllegalStateException("timed out: " + Arrays.toString(command));
    }
    if (p.exitValue() != 0) throw new IllegalStateException("status " + p.exitValue() + ": " + Arrays.toString(command));
    return out.toByteArray();
  }

  /** The oracles run without the sanitizer runtime that the JVM of the sanitizer tree preloads. */
  static ProcessBuilder oracle(ProcessBuilder b) {
    b.environment().remove("LD_PRELOAD");
    return b;
  }

  static String runText(String... command) throws Exception {
    return new String(run(command), StandardCharsets.UTF_8);
  }

  /**
   * A new key from `openssl genpkey` in `dir`: {PKCS #8 DER, SubjectPublicKeyInfo DER}. The key's
   * PEM file (a private key in the clear) is removed once both encodings are read, so that `dir`
   * is empty again.
   */
  static byte[][] opensslKey(Path dir, String name, String... genpkeyArgs) throws Exception {
    Path pem = dir.resolve(name + ".pem");
    try {
      List<String> gen = new ArrayList<>(List.of("openssl", "genpkey", "-out", pem.toString()));
      gen.addAll(List.of(genpkeyArgs));
      run(gen.toArray(new String[0]));
      byte[] priv = run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pem.toString(), "-outform", "DER");
      byte[] pub = run("openssl", "pkey", "-in", pem.toString(), "-pubout", "-outform", "DER");
      return new byte[][] {priv, pub};
    } finally {
      Files.deleteIfExists(pem);
    }
  }

  /** The same in a temporary directory of its own, which is gone again when the key is returned. */
  static byte[][] opensslKey(String name, String... genpkeyArgs) throws Exception {
    Path dir = Files.createTempDirectory("orvelant-jni-test");
    try {
      return opensslKey(dir, name, genpkeyArgs);
    } finally {
      Files.deleteIfExists(dir);
    }
  }

  /** A new temporary directory, removed when the JVM exits if it is empty by then. */
  static Path tempDir() throws Exception {
    Path dir = Files.createTempDirectory("orvelant-jni-test");
    dir.toFile().deleteOnExit();
    return dir;
  }
}
