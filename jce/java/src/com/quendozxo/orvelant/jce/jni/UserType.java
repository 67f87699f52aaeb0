package com.quendozxo.orvelant.jce.jni;

/** Crosses to the library as its ordinal. */
public enum UserType {
  CRYPTO_USER,
  ADMIN
}
