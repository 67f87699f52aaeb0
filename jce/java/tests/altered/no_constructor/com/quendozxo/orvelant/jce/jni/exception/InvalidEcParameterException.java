package com.quendozxo.orvelant.jce.jni.exception;

/** An exception class without the (cause, message) constructor the library builds it with. */
public class InvalidEcParameterException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  public InvalidEcParameterException(String message) {
    super(message);
  }
}
