package com.quendozxo.orvelant.jce.jni;

/** Crosses to the library as its ordinal. */
public enum CurveId {
  PRIME192V1,
  PRIME256V1,
  SECP256K1,
  SECP224R1,
  SECP384R1,
  SECP521R1
}
