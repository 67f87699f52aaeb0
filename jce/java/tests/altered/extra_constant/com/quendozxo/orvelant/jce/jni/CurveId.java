package com.quendozxo.orvelant.jce.jni;

/** CurveId with a constant the library does not know (it must still load). */
public enum CurveId {
  PRIME192V1,
  PRIME256V1,
  SECP256K1,
  SECP224R1,
  SECP384R1,
  SECP521R1,
  BRAINPOOLP256R1
}
