// How values cross JNI: borrowed strings and arrays, new strings and byte arrays, the nullable
// Long and the Optional string, numbers that must be unsigned, enumerations as int, the
// ObjectClassType and KeyType constants by name, CoreAttribute objects and arrays of handle
// objects.
//
// Strings cross in UTF-16, never in the VM's modified UTF-8: a Java string becomes UTF-8 text
// through its UTF-16 code units (an unpaired surrogate or U+0000 makes it invalid), and text
// becomes a Java string through UTF-16 (an invalid UTF-8 sequence becomes U+FFFD).
#pragma once

#include <jni.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvelant/core/objects.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/jni/exceptions.h"
#include "orvelant/util/secret.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::jni {

template <typename T>
using JniResult = std::expected<T, ThrowJavaException>;

// A Java string borrowed for one native call (GetStringChars, released on scope exit).
class JavaString {
 public:
  JavaString(JNIEnv* env, jstring string);
  ~JavaString();
  JavaString(const JavaString&) = delete;
  JavaString& operator=(const JavaString&) = delete;

  bool is_null() const { return string_ == nullptr; }
  // The text as UTF-8; the empty text for a null string. A string that is not valid Unicode
  // (an unpaired surrogate) or holds U+0000 is refused with DataException DATA_INVALID.
  JniResult<std::string> to_str() const;
  // The same, with every such character replaced by U+FFFD (for log records, which cannot fail).
  std::string to_str_lossy() const;

 private:
  JNIEnv* env_;
  jstring string_;
  const jchar* chars_ = nullptr;
  jsize length_ = 0;
};

// The bytes of a Java byte[] for one native call, copied by the VM (GetByteArrayRegion) straight
// into storage that is wiped when this object goes. The VM is never asked for its elements: its
// copy of them would be freed unwiped, and cipher, MAC and signature inputs and encoded private
// keys come this way. The Java array is never written.
class JavaByteArray {
 public:
  JavaByteArray(JNIEnv* env, jbyteArray array);  // array not null
  JavaByteArray(const JavaByteArray&) = delete;
  JavaByteArray& operator=(const JavaByteArray&) = delete;
  // Empty when the bytes could not be copied (an exception is then pending, and the native
  // returns at once).
  std::span<const uint8_t> to_slice() const { return {bytes_.data(), bytes_.size()}; }
  bool ok() const { return ok_; }
  // The copy itself.
  util::SecureBytes take() && { return std::move(bytes_); }

 private:
  util::SecureBytes bytes_;
  bool ok_ = false;
};

// A Java char[] holding a secret (a PIN, a password) as UTF-16 code units, copied with
// GetCharArrayRegion into a native buffer that is locked where possible and wiped when this
// object goes: the VM is never asked for its elements, so no unwiped VM copy is left behind, and
// the Java array is never written.
class JavaSecretChars {
 public:
  JavaSecretChars(JNIEnv* env, jcharArray array);  // array not null
  JavaSecretChars(const JavaSecretChars&) = delete;
  JavaSecretChars& operator=(const JavaSecretChars&) = delete;
  // False when the VM could not copy the units (an exception is then pending).
  bool ok() const { return ok_; }
  std::span<const uint16_t> units() const;

 private:
  util::MaybeMlockBuffer buffer_;
  size_t length_ = 0;
  bool ok_ = false;
};

// An optional byte[] parameter: absent for null; an array of length 0 is present and empty.
// The borrow lives as long as the returned object.
class OptionalBytes {
 public:
  OptionalBytes(JNIEnv* env, jbyteArray array);
  bool present() const { return array_.has_value(); }
  std::optional<std::span<const uint8_t>> get() const;

 private:
  std::optional<JavaByteArray> array_;
};

// Text conversions (exposed for tests).
// UTF-16 to UTF-8; nothing for an unpaired surrogate or U+0000 unless `lossy` (then U+FFFD).
std::optional<std::string> utf16_to_utf8(std::span<const jchar> units, bool lossy);
// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// A new Java string; null with an exception pending when the VM cannot make it.
jstring new_java_string(JNIEnv* env, std::string_view utf8);
// A new String[] of the texts, in order; null with an exception pending when the VM cannot make it.
jobjectArray new_string_array(JNIEnv* env, std::span<const std::string> texts);
// A new Java byte[] with a copy of the bytes; null with an exception pending when the VM cannot
// make it, or (InternalException) when the bytes are more than a Java array holds.
jbyteArray new_byte_array(JNIEnv* env, std::span<const uint8_t> bytes);

// A required byte[]: null is refused with DataException DATA_POINTER_NULL.
JniResult<JavaByteArray*> require_bytes(JNIEnv* env, jbyteArray array, std::optional<JavaByteArray>& slot);

// The value of a nullable java/lang/Long.
std::optional<int64_t> from_java_lang_long_to_native(JNIEnv* env, jobject value);
// The text of a java/util/Optional<String>: absent for null or an empty Optional, the empty text
// for an Optional holding null. Refuses a string that is not valid Unicode (DATA_INVALID).
JniResult<std::optional<std::string>> from_java_optional_string(JNIEnv* env, jobject optional);

// Numbers that must fit an unsigned type.
JniResult<uint64_t> jlong_to_u64(jlong value);
JniResult<uint32_t> jlong_to_u32(jlong value);

// Enumerations crossing as int; a value outside the mapping is refused with InternalException
// UNEXPECTED_ERROR "<n> not expected for <Enumeration>".
JniResult<crypto::CurveId> curve_id_from_jint(jint value);
jint curve_id_as_jint(crypto::CurveId id);
JniResult<core::DigestMechanism> digest_mechanism_from_jint(jint value);
// -1: none; otherwise as digest_mechanism_from_jint.
JniResult<std::optional<core::DigestMechanism>> optional_digest_mechanism_from_jint(jint value);
JniResult<core::HashAlgorithm> hash_algorithm_from_jint(jint value);
// DukptDes3KeySize (0 128-bit, 1 192-bit), as its ordinal.
JniResult<uint8_t> dukpt_des3_key_size_from_jint(jint value);
// The BDKType constant's ordinal: 0 TYPE_1, 1 TYPE_2, 2 TYPE_3.
JniResult<uint8_t> bdk_type_from_jint(jint value);

// ObjectClassType and KeyType constants by name (absent for null, for an unknown name, or when
// name() raises, whose exception is left pending).
std::optional<core::ObjectClass> java_object_class_type_to_native_object_class(JNIEnv* env, jobject value);
std::optional<core::KeyType> java_key_type_to_native_key_type(JNIEnv* env, jobject value);

// A new CoreAttribute(KeyAttribute.<kind_name>, value); null with an exception pending when the
// kind or the class is missing.
jobject create_java_attribute(JNIEnv* env, const char* kind_name, jobject value);

// A new array of `count` objects of a handle class, made without running a constructor, whose
// mNativeObj fields are set by `handle_at(i)` (a handle, or the exception of a full table). Null
// with an exception pending on failure (the handles stored so far, and that of the element that
// failed, are freed by `free_handle`).
template <typename HandleAt, typename FreeHandle>
jobjectArray new_handle_object_array(JNIEnv* env, jclass element_class, jfieldID native_obj_field,
                                     size_t count, HandleAt handle_at, FreeHandle free_handle);

}  // namespace orvelant::jni

#include "orvelant/jni/marshal_inl.h"
