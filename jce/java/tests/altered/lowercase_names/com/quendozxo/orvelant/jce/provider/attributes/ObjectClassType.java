package com.quendozxo.orvelant.jce.provider.attributes;

/** Object class names that differ from the provider's only in case. */
public enum ObjectClassType {
  secret_key,
  Private_Key
}
