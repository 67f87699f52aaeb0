// The natives of Connection, OperationConfig, Version, DeviceInfo and AuthenticationStrategy:
// start-up, the device information, lending and taking back sessions, and the login strategies.
#include "com_quendozxo_orvelant_jce_jni_AuthenticationStrategy.h"
#include "com_quendozxo_orvelant_jce_jni_Connection.h"
#include "com_quendozxo_orvelant_jce_jni_DeviceInfo.h"
#include "com_quendozxo_orvelant_jce_jni_OperationConfig.h"
#include "com_quendozxo_orvelant_jce_jni_Version.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/natives.h"

#include <fmt/format.h>

using namespace orvelant::jni;  // NOLINT(google-build-using-namespace): the exported functions
using orvelant::core::DeviceInfo;
using orvelant::core::OperationConfig;
using orvelant::core::Version;

namespace {

// The Java UserType: 0 CRYPTO_USER, 1 ADMIN.
JniResult<orvelant::core::Role> role_from_user_type(jint user_type) {
  // The number arrives from Java unchecked, so the default branch has to catch whatever is neither
  // 0 nor 1. A 2, for instance, gives the text "2 not expected for UserType". The error is
  // returned as a value and not thrown here; the two strategy natives below throw it and stop.
  switch (user_type) {
    case 0:
      return orvelant::core::Role::crypto_user();
    case 1:
      return orvelant::core::Role::admin();
    default:
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(
          fmt::format("{} not expected for UserType", user_type)));
  }
}

// Keeps "no array given" apart from "an empty array": the first gives nullopt, the second a span
// that is present but has length 0. A span owns nothing, so the JavaSecretChars passed in must
// stay alive for as long as the result is used.
std::optional<std::span<const uint16_t>> units_of(const std::optional<JavaSecretChars>& chars) {
  if (!chars) return std::nullopt;
  return chars->units();
}

// Shared body of the natives that return text: it applies `field` to the object behind the handle
// and makes a Java string of the result. T cannot be deduced from the arguments, so each caller
// names it. A jlong carries no type, so that name must match the type the handle was made for.
template <typename T, typename F>
jstring string_of(JNIEnv* env, jlong self, F field) {
  return on_handle<T>(env, self, jstring{nullptr}, [&](T& v) { return new_java_string(env, field(v)); });
}

}  // namespace

extern "C" {

// ---- Connection ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_Connection_init(JNIEnv* env, jclass, jobject config_path) {
  // The return type of the lambda is spelled out because its exits differ: a plain 0 is an int and
  // new_handle gives a jlong, which would not deduce to one type.
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto path = from_java_optional_string(env, config_path);
    if (!path) {
      // Throwing through JNI only marks an exception as pending in the Java thread; the C++ code
      // runs on. Each throw in these natives is therefore followed by its own return, here before
      // any connection is created.
      path.error().throw_java_exception(env);
      return 0;
    }
    auto connection = JavaConnection::create(std::move(*path));
    if (!connection) {
      connection.error().throw_java_exception(env);
      return 0;
    }
    // The connection moves into the handle, and from then on the Java object owns it through that
    // number. It is given up through the delete native of Connection, which names the same type.
    return new_handle(env, std::move(*connection));
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_Connection_do_1getDeviceInfo(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaConnection>(env, self, jlong{0}, [&](JavaConnection& c) {
    auto info = c.get_device_info();
    if (!info) {
      info.error().throw_java_exception(env);
      // This lambda has no written return type, so the failure value must be a jlong like the
      // result of new_handle; a bare 0 would not compile.
      return jlong{0};
    }
    // The device information gets a handle of its own, separate from that of the connection, and
    // is freed through the delete native of DeviceInfo.
    return new_handle(env, std::move(*info));
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_quendozxo_orvelant_jce_jni_Connection_do_1getSupportedOperationConfigs(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaConnection>(env, self, jobjectArray{nullptr}, [&](JavaConnection& c) {
    auto configs = c.get_supported_operation_configs();
    if (!configs) {
      configs.error().throw_java_exception(env);
      return jobjectArray{nullptr};
    }
    // The first lambda turns element i into a native handle for a Java OperationConfig, and the
    // second frees such a handle again. Both must agree on the type OperationConfig, since the
    // number alone does not tell what it points to.
    return new_handle_object_array(
        env, FOREIGN_CLASS_OPERATIONCONFIG, FOREIGN_CLASS_OPERATIONCONFIG_MNATIVEOBJ_FIELD, configs->size(),
        [&](size_t i) { return into_handle((*configs)[i]); },
        [](jlong handle) { (void)delete_handle<OperationConfig>(handle); });
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_Connection_do_1borrowOperationContext(JNIEnv* env, jclass, jlong self) {
  return on_handle<JavaConnection>(env, self, jlong{0}, [&](JavaConnection& c) {
    auto session = c.get_session_from_pool();
    if (!session) {
      session.error().throw_java_exception(env);
      return jlong{0};
    }
    // The pooled session is wrapped together with the pool it came from, and the handle holds that
    // JavaSession. The return native below and the OperationContext natives read the handle back
    // as this same type.
    return new_handle(env, JavaSession(std::move(*session), c.session_pool()));
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_Connection_do_1returnOperationContext(JNIEnv* env, jclass, jlong self, jlong context) {
  guarded(env, [&] {
    // The context is looked up before the connection, so if both handles are bad, the error of the
    // context is the one thrown.
    auto session = from_handle<JavaSession>(context);
    if (!session) {
      session.error().throw_java_exception(env);
      return;
    }
    // on_handle needs a value to pass back even though this native is void, so the 0 here and the
    // one returned by the lambda carry no meaning.
    on_handle<JavaConnection>(env, self, 0, [&](JavaConnection& c) {
      // The first star opens the result and the second the reference inside it. This native only
      // hands the session over; it does not delete the context handle itself.
      auto returned = c.return_session_to_pool(**session);
      if (!returned) returned.error().throw_java_exception(env);
      return 0;
    });
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_Connection_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<JavaConnection>(env, self);
}

// ---- OperationConfig ----

JNIEXPORT jint JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationConfig_do_1getOperationType(JNIEnv* env, jclass, jlong self) {
  // The braces around the converted operation type let the compiler refuse a narrowing conversion,
  // so a wider result from as_jint would fail to build and not be cut silently.
  return on_handle<OperationConfig>(env, self, jint{0},
                                    [](OperationConfig& c) { return jint{orvelant::core::as_jint(c.operation_type)}; });
}
JNIEXPORT jstring JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationConfig_do_1toString(JNIEnv* env, jclass, jlong self) {
  return string_of<OperationConfig>(env, self, [](OperationConfig& c) { return c.debug(); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_OperationConfig_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<OperationConfig>(env, self);
}

// ---- Version ----

JNIEXPORT jshort JNICALL Java_com_quendozxo_orvelant_jce_jni_Version_do_1getMajor(JNIEnv* env, jclass, jlong self) {
  // A jshort is signed with 16 bits, so a version number of 200 arrives as 200, where a Java byte
  // would show -56. The cast also gives the lambda the same type as the fallback value.
  return on_handle<Version>(env, self, jshort{0}, [](Version& v) { return static_cast<jshort>(v.major); });
}
JNIEXPORT jshort JNICALL Java_com_quendozxo_orvelant_jce_jni_Version_do_1getMinor(JNIEnv* env, jclass, jlong self) {
  return on_handle<Version>(env, self, jshort{0}, [](Version& v) { return static_cast<jshort>(v.minor); });
}
JNIEXPORT jstring JNICALL Java_com_quendozxo_orvelant_jce_jni_Version_do_1toString(JNIEnv* env, jclass, jlong self) {
  return string_of<Version>(env, self, [](Version& v) { return v.debug(); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_Version_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<Version>(env, self);
}

// ---- DeviceInfo ----

JNIEXPORT jstring JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getDeviceLabel(JNIEnv* env, jclass, jlong self) {
  // The lambda deduces a plain value as its return type, so the label is copied out and the
  // DeviceInfo keeps its own.
  return string_of<DeviceInfo>(env, self, [](DeviceInfo& d) { return d.deviceLabel; });
}
JNIEXPORT jstring JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getDeviceManufacturerID(JNIEnv* env, jclass, jlong self) {
  return string_of<DeviceInfo>(env, self, [](DeviceInfo& d) { return d.deviceManufacturerID; });
}
JNIEXPORT jstring JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getDeviceModel(JNIEnv* env, jclass, jlong self) {
  return string_of<DeviceInfo>(env, self, [](DeviceInfo& d) { return d.deviceModel; });
}
// Unsigned 32-bit numbers reach Java's long without sign extension.
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getMaxPinLen(JNIEnv* env, jclass, jlong self) {
  // Widening to 64 bits keeps the number positive: 4294967295 stays 4294967295, where a Java int
  // would show it as -1.
  return on_handle<DeviceInfo>(env, self, jlong{0}, [](DeviceInfo& d) { return static_cast<jlong>(d.maxPinLen); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getMinPinLen(JNIEnv* env, jclass, jlong self) {
  return on_handle<DeviceInfo>(env, self, jlong{0}, [](DeviceInfo& d) { return static_cast<jlong>(d.minPinLen); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getHardwareVersion(JNIEnv* env, jclass, jlong self) {
  // The version is passed without a move, so the DeviceInfo keeps it and can be asked again. Each
  // successful call makes another handle, and each of those has to be freed through the delete
  // native of Version.
  return on_handle<DeviceInfo>(env, self, jlong{0}, [&](DeviceInfo& d) { return new_handle(env, d.hardwareVersion); });
}
JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getFirmwareVersion(JNIEnv* env, jclass, jlong self) {
  return on_handle<DeviceInfo>(env, self, jlong{0}, [&](DeviceInfo& d) { return new_handle(env, d.firmwareVersion); });
}
JNIEXPORT jboolean JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1getIsHardware(JNIEnv* env, jclass, jlong self) {
  // Both arms are wrapped in jboolean because JNI_TRUE and JNI_FALSE are plain integer constants;
  // without that the lambda would return an int, unlike the fallback value.
  return on_handle<DeviceInfo>(env, self, jboolean{JNI_FALSE},
                               [](DeviceInfo& d) { return d.isHardware ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE}; });
}
JNIEXPORT jstring JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1toString(JNIEnv* env, jclass, jlong self) {
  return string_of<DeviceInfo>(env, self, [](DeviceInfo& d) { return d.debug(); });
}
JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_DeviceInfo_do_1delete(JNIEnv* env, jclass, jlong self) {
  delete_native<DeviceInfo>(env, self);
}

// ---- AuthenticationStrategy ----

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_AuthenticationStrategy_do_1createPinStrategy(JNIEnv* env, jclass, jint user_type, jcharArray pin) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    // The user type is checked before the PIN is touched, so a bad number ends the call without
    // the secret characters having been taken from Java.
    auto role = role_from_user_type(user_type);
    if (!role) {
      role.error().throw_java_exception(env);
      return 0;
    }
    std::optional<JavaSecretChars> chars;  // null: no PIN
    // The holder is built in place inside the optional, so no temporary holder of the PIN has to
    // be moved or destroyed.
    if (pin != nullptr) chars.emplace(env, pin);
    if (chars && !chars->ok()) return 0;
    // units_of only gives a view, so `chars` has to outlive this call; it stays in scope until the
    // lambda ends. A null PIN arrives as nullopt, an empty array as a span of length 0, and the
    // strategy can tell them apart.
    auto strategy = JavaAuthenticationStrategy::create_pin_strategy(std::move(*role), units_of(chars));
    if (!strategy) {
      strategy.error().throw_java_exception(env);
      return 0;
    }
    return new_handle(env, std::move(*strategy));
  });
}

JNIEXPORT jlong JNICALL Java_com_quendozxo_orvelant_jce_jni_AuthenticationStrategy_do_1createUsernamePasswordStrategy(JNIEnv* env, jclass, jint user_type, jstring user_name, jcharArray password) {
  return guarded(env, jlong{0}, [&]() -> jlong {
    auto role = role_from_user_type(user_type);
    if (!role) {
      role.error().throw_java_exception(env);
      return 0;
    }
    // The name is converted after the role and before the password. With a bad name and a bad
    // password together, the error of the name is thrown and the password is never taken from
    // Java.
    auto name = JavaString(env, user_name).to_str();
    if (!name) {
      name.error().throw_java_exception(env);
      return 0;
    }
    std::optional<JavaSecretChars> chars;  // null: no password
    if (password != nullptr) chars.emplace(env, password);
    if (chars && !chars->ok()) return 0;
    // Role and name are moved and are spent after this line, while the password goes in as a view
    // of `chars`, which must still be alive here.
    auto strategy = JavaAuthenticationStrategy::create_username_password_strategy(std::move(*role), std::move(*name),
                                                                                 units_of(chars));
    if (!strategy) {
      strategy.error().throw_java_exception(env);
      return 0;
    }
    return new_handle(env, std::move(*strategy));
  });
}

JNIEXPORT void JNICALL Java_com_quendozxo_orvelant_jce_jni_AuthenticationStrategy_do_1delete(JNIEnv* env, jclass, jlong self) {
  // The type must be the one that both create natives put behind the handle.
  delete_native<JavaAuthenticationStrategy>(env, self);
}

}  // extern "C"
