package com.quendozxo.orvelant.jce.provider.attributes;

/** The attribute kinds of a key; the library reads and writes them by constant name. */
public enum KeyAttribute {
  OBJECT_CLASS,
  KEY_TYPE,
  EC_PARAMS,
  EC_POINT,
  KCV,
  VALUE,
  LABEL,
  CRT_COEFFICIENT,
  PRIME_EXPONENT_P,
  PRIME_EXPONENT_Q,
  MODULUS,
  PRIME_P,
  PRIME_Q,
  PRIVATE_EXPONENT,
  PUBLIC_EXPONENT,
  MODULUS_BITS,
  SIZE,
  DECRYPT,
  DERIVE,
  ENCRYPT,
  EXTRACTABLE,
  LOCAL,
  PRIVATE,
  SIGN,
  TOKEN,
  UNWRAP,
  VERIFY,
  WRAP,
  WRAP_WITH_TRUSTED
}
