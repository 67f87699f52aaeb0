// JNIReachabilityFence: natives that do nothing, so that the objects passed stay reachable until
// the call.
#include "com_quendozxo_orvelant_jce_jni_JNIReachabilityFence.h"

extern "C" {

// The empty bodies work because the JVM cannot see into a native method: it has to make the call
// and keep the references passed until then. The call belongs after the last use of the objects'
// native handles, or a cleaner could free them earlier.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence1(JNIEnv*, jclass, jobject) {}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence2(JNIEnv*, jclass, jobject, jobject) {}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence3(JNIEnv*, jclass, jobject, jobject, jobject) {}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence4(JNIEnv*, jclass, jobject, jobject, jobject, jobject) {}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence5(JNIEnv*, jclass, jobject, jobject, jobject, jobject, jobject) {}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence6(JNIEnv*, jclass, jobject, jobject, jobject, jobject, jobject, jobject) {}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence7(JNIEnv*, jclass, jobject, jobject, jobject, jobject, jobject, jobject, jobject) {}
// The digit in each name is the number of objects taken, from 1 to 8. The distinct names avoid
// overloads, so the exported symbols need no signature suffix.
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JNIReachabilityFence_reachabilityFence8(JNIEnv*, jclass, jobject, jobject, jobject, jobject, jobject, jobject, jobject, jobject) {}

}  // extern "C"
