package com.quendozxo.orvelant.jce.jni;

/** Crosses to the library as its ordinal. */
public enum DukptDes3KeySize {
  BITS128,
  BITS192
}
