package com.quendozxo.orvelant.jce.jni;

/** Crosses to the library as its ordinal. */
public enum BDKType {
  TYPE_1,
  TYPE_2,
  TYPE_3
}
