package com.quendozxo.orvelant.jce.jni;

/** Crosses to the library as its ordinal. */
public enum HashAlgorithm {
  SHA1,
  SHA224,
  SHA256,
  SHA384,
  SHA512
}
