package com.quendozxo.orvelant.jce.jni;

/** Keeps the objects passed to it reachable until the call. */
public final class JNIReachabilityFence {
  private JNIReachabilityFence() {}

  public static native void reachabilityFence1(Object o1);
  public static native void reachabilityFence2(Object o1, Object o2);
  public static native void reachabilityFence3(Object o1, Object o2, Object o3);
  public static native void reachabilityFence4(Object o1, Object o2, Object o3, Object o4);
  public static native void reachabilityFence5(Object o1, Object o2, Object o3, Object o4, Object o5);
  public static native void reachabilityFence6(Object o1, Object o2, Object o3, Object o4, Object o5, Object o6);
  public static native void reachabilityFence7(Object o1, Object o2, Object o3, Object o4, Object o5, Object o6, Object o7);
  public static native void reachabilityFence8(Object o1, Object o2, Object o3, Object o4, Object o5, Object o6, Object o7, Object o8);
}
