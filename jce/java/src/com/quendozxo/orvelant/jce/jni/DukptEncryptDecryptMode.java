package com.quendozxo.orvelant.jce.jni;

/** Crosses to the library as its ordinal. */
public enum DukptEncryptDecryptMode {
  CBC,
  ECB
}
