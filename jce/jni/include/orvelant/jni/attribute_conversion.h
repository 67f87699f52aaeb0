// Key attributes across JNI: a Java CoreAttribute (a KeyAttribute name and a value object) into a
// core Attribute for a builder, and the attributes a read returns into new CoreAttribute objects.
//
// Byte values are read with GetByteArrayRegion straight into wiping storage (util::SecureBytes),
// so key material never lies in a VM copy or in ordinary memory. Every value object's class is
// checked before one of its methods is called.
#pragma once

#include <jni.h>

#include <optional>
#include <span>
#include <string_view>

#include "orvelant/core/objects.h"
#include "orvelant/jni/marshal.h"

namespace orvelant::jni {

inline constexpr std::string_view kAttributeConversionTarget = "orvelant_jce::jni_auto_gen";

// The attribute, or nothing with a Java exception pending (thrown here, or the one that a method
// of the value object raised).
std::optional<core::Attribute> convert_java_attribute(JNIEnv* env, jobject attribute);

// The attributes as new CoreAttribute objects, in order; null with an exception pending when one
// has no Java form (UNEXPECTED_ERROR "Unknown attribute <name>", "Unsupported Object Class
// Certificate", a number beyond a Java int) or the VM refuses an object.
jobjectArray java_attribute_array(JNIEnv* env, std::span<const core::Attribute> attributes);

}  // namespace orvelant::jni
