package com.quendozxo.orvelant.jce.provider.attributes;

/** Object classes; the library reads them by constant name and has no key for CERTIFICATE. */
public enum ObjectClassType {
  SECRET_KEY,
  PUBLIC_KEY,
  PRIVATE_KEY,
  CERTIFICATE
}
