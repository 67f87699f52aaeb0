package com.quendozxo.orvelant.jce.jni;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.TreeSet;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * The library's exported natives against the jar: every native method of the provider's classes
 * (found by reflection) has its exported function under its JNI name, except those of the list
 * of natives not built yet, and the library exports no other Java_ function.
 *
 * Usage: NativeSymbolsTest <provider jar> <not-yet-built list>
 */
public final class NativeSymbolsTest {
  private NativeSymbolsTest() {}

  /** The JNI short name of a native method. */
  static String jniName(Method m) {
    return "Java_" + mangle(m.getDeclaringClass().getName().replace('.', '/')) + "_" + mangle(m.getName());
  }

  static String mangle(String s) {
    StringBuilder b = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (c == '/') b.append('_');
      else if (c == '_') b.append("_1");
      else if (c == ';') b.append("_2");
      else if (c == '[') b.append("_3");
      else if (c < 0x80 && Character.isLetterOrDigit(c)) b.append(c);
      else b.append(String.format("_0%04x", (int) c));
    }
    return b.toString();
  }

  public static void main(String[] args) throws Exception {
    String lib = System.getProperty("orvelant.jce.library");
    TreeSet<String> natives = new TreeSet<>();
    int classesWithNatives = 0;
    try (JarFile jar = new JarFile(args[0])) {
      for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements(); ) {
        String name = e.nextElement().getName();
        if (!name.endsWith(".class")) continue;
        Class<?> c = Class.forName(name.replace('/', '.').replaceAll("\\.class$", ""), false,
            NativeSymbolsTest.class.getClassLoader());
        boolean any = false;
        for (Method m : c.getDeclaredMethods()) {
          if (!Modifier.isNative(m.getModifiers())) continue;
          Check.isTrue(natives.add(jniName(m)), "one native per name: " + jniName(m));
          Check.isTrue(Modifier.isStatic(m.getModifiers()), "static native: " + jniName(m));
          any = true;
        }
        if (any) classesWithNatives++;
      }
    }
    Check.equal(238, natives.size(), "natives of the jar");
    Check.equal(36, classesWithNatives, "classes with natives");

    TreeSet<String> pending = new TreeSet<>();
    for (String line : Files.readAllLines(Paths.get(args[1]), StandardCharsets.UTF_8)) {
      line = line.trim();
      if (line.isEmpty() || line.startsWith("#")) continue;
      Check.isTrue(natives.contains(line), "listed as not built but not a native: " + line);
      Check.isTrue(pending.add(line), "listed twice: " + line);
    }

    TreeSet<String> exported = new TreeSet<>();
    boolean onLoad = false;
    boolean onUnload = false;
    Process nm = Oracles.oracle(new ProcessBuilder("nm", "-D", "--defined-only", lib)).redirectErrorStream(true).start();
    List<String> output = new ArrayList<>();
    try (BufferedReader r = new BufferedReader(new InputStreamReader(nm.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line; (line = r.readLine()) != null; ) output.add(line);
    }
    Check.equal(0, nm.waitFor(), "nm -D exit status");
    for (String line : output) {
      String[] f = line.trim().split("\\s+");
      String symbol = f[f.length - 1];
      if (symbol.startsWith("Java_")) {
        Check.equal("T", f[f.length - 2], "function symbol " + symbol);
        exported.add(symbol);
      }
      onLoad |= symbol.equals("JNI_OnLoad");
      onUnload |= symbol.equals("JNI_OnUnload");
    }
    Check.isTrue(onLoad && onUnload, "JNI_OnLoad and JNI_OnUnload exported");

    for (String n : natives) {
      if (pending.contains(n)) {
        Check.isTrue(!exported.contains(n), "built now, take it off the not-built list: " + n);
      } else {
        Check.isTrue(exported.contains(n), "not exported: " + n);
      }
    }
    for (String e : exported) Check.isTrue(natives.contains(e), "exported but no such native: " + e);
    Check.done();
  }
}
