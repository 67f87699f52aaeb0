package com.quendozxo.orvelant.jce.provider.attributes;

/** Key types; the library reads them by constant name. */
public enum KeyType {
  AES,
  DESEDE,
  EC,
  GENERIC_SECRET,
  RSA
}
