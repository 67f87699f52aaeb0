// The natives of JniLogger: records of the Java side, written through the provider's logging
// front end with the target and message as given (the message is never a format).
#include "com_quendozxo_orvelant_jce_jni_JniLogger.h"
#include "orvelant/jni/natives.h"
#include "orvelant/jni/values.h"
#include "orvelant/util/log.h"

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions
using orvelant::util::log::Level;

namespace {

// Text that is not valid Unicode is written with U+FFFD in its place: a record cannot fail.
void emit(JNIEnv* env, Level level, jstring target, jstring message) {
  guarded(env, [&] {
    if (!orvelant::util::log::enabled(level)) return;
    const JavaString t(env, target);
    const JavaString m(env, message);
    orvelant::util::log::write(level, t.to_str_lossy(), m.to_str_lossy());
  });
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniLogger_trace(JNIEnv* env, jclass, jstring target, jstring message) {
  emit(env, Level::Trace, target, message);
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniLogger_debug(JNIEnv* env, jclass, jstring target, jstring message) {
  emit(env, Level::Debug, target, message);
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniLogger_info(JNIEnv* env, jclass, jstring target, jstring message) {
  emit(env, Level::Info, target, message);
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniLogger_warn(JNIEnv* env, jclass, jstring target, jstring message) {
  emit(env, Level::Warn, target, message);
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniLogger_error(JNIEnv* env, jclass, jstring target, jstring message) {
  emit(env, Level::Error, target, message);
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_JniLogger_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JniLoggerObject>(env, self);
}

}  // extern "C"
