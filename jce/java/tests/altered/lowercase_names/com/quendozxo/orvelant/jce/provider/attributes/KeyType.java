package com.quendozxo.orvelant.jce.provider.attributes;

/** Key type names that differ from the provider's only in case. */
public enum KeyType {
  aes,
  Rsa,
  DESede
}
