// Marshalling of values between Java and native form.
#include "orvelant/jni/marshal.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/java_calls.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {
namespace {

constexpr std::string_view kTarget = "orvelant_jce::jni_lib::marshal";
// The Unicode replacement character, put in place of input that cannot be converted, in both
// directions.
constexpr char32_t kReplacement = 0xFFFD;
// Uses slashes, as FindClass requires, and ends in one so that a class name can be appended
// directly.
constexpr const char* kAttributesPackage = "com/quendozxo/orvelant/jce/provider/attributes/";

// Writes one code point in one to four bytes: U+20AC takes the third branch and becomes E2 82 AC.
// Surrogates and values above U+10FFFF are not tested here; utf16_to_utf8 sorts them out before it
// calls.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The name() of an enumeration constant of the attributes package, as text. Nothing for null, for
// an object of another class, or with the exception of a failed call into Java pending.
std::optional<std::string> constant_name(JNIEnv* env, jobject value, const char* class_name,
                                         std::string_view what) {
  if (value == nullptr) return std::nullopt;
  const std::string path = std::string(kAttributesPackage) + class_name;
  auto cls = call::find_class(env, path.c_str());
  if (!cls) return std::nullopt;  // its error pending
  // An object of another class has no constant name (calling the enumeration's method on it
  // would be undefined in the VM).
  const auto own_class = call::is_instance_of(env, value, *cls);
  // Stays empty for an object of another class or a failed lookup, so the class reference is
  // deleted once for all outcomes before the test. The method id outlives that reference because
  // the object keeps its class loaded.
  std::optional<jmethodID> name;
  if (own_class.value_or(false)) name = call::method_id(env, *cls, "name", "()Ljava/lang/String;");
  env->DeleteLocalRef(*cls);
  if (!name) return std::nullopt;
  auto text = call::object_method(env, value, *name);
  if (!text) {
    ORV_ERROR(kTarget, "Unable to get enum name from Java {} object", what);
    return std::nullopt;
  }
  if (*text == nullptr) return std::nullopt;
  std::optional<std::string> result;
  {
    // The inner scope makes JavaString release the characters before the reference to their string
    // is deleted below.
    JavaString s(env, static_cast<jstring>(*text));
    if (auto t = s.to_str()) result = std::move(*t);
  }
  env->DeleteLocalRef(*text);
  return result;
}

}  // namespace

// Strict mode gives nothing at the first unpaired surrogate or zero unit. Lossy mode puts U+FFFD
// in place of each such unit and always has a result, which to_str_lossy relies on when it
// dereferences without a test.
std::optional<std::string> utf16_to_utf8(std::span<const jchar> units, bool lossy) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // is not read past and falls to the branch for unpaired ones.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // D83D DE00, for example, gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
      // i skips the low half, which would otherwise be read again as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0) {
      if (!lossy) return std::nullopt;
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

// Never fails: malformed input becomes U+FFFD. A zero byte passes through as U+0000, unlike in
// strict utf16_to_utf8. The reserve suffices, since no sequence gives more units than it has
// bytes: four bytes make at most two units.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    char32_t c = kReplacement;
    size_t len = 1;
    size_t need = 0;
    char32_t min = 0;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // `need` counts the continuation bytes and `min` is the smallest value that requires this
      // length. C0, C1 and F5 upwards match no branch, because they could only begin overlong
      // forms or values beyond U+10FFFF; they are replaced as single bytes.
      need = 1, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, c = b & 0x07, min = 0x10000;
    }
    if (need > 0) {
      size_t k = 1;
      // k counts the bytes taken, lead included, and stops at the end of the text or at the first
      // byte that is not a continuation. A complete sequence leaves it at need + 1.
      for (; k <= need && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[i + k] & 0x3F);
      // E0 80 80 is complete but decodes to 0, below its min of 0x800, and is refused as overlong.
      if (k == need + 1 && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
        len = need + 1;
      } else {
        // A truncated sequence is replaced as one; an overlong form, a surrogate or a value
        // beyond U+10FFFF byte by byte.
        c = kReplacement;
        // E2 82 41 stops with k at 2: one replacement, then 41 is read as a letter of its own. ED
        // A0 80 is complete but a surrogate, so only the lead is skipped, and the two bytes after
        // it are replaced in turn, three replacements in all.
        len = k == need + 1 ? 1 : k;
      }
    } else if (b >= 0x80) {
      c = kReplacement;
    }
    if (c >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 less 0x10000 is 0xF600, which splits into D83D
      // and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

// Borrows the reference, which must stay valid until the destructor has run. A null string or an
// exception already pending leaves chars_ null, and the other methods go by that.
JavaString::JavaString(JNIEnv* env, jstring string) : env_(env), string_(string) {
  if (string_ != nullptr && !call::pending(env_)) {
    length_ = env_->GetStringLength(string_);
    chars_ = call::string_chars(env_, string_).value_or(nullptr);
  }
}

JavaString::~JavaString() {
  if (string_ != nullptr && chars_ != nullptr) call::release_string_chars(env_, string_, chars_);
}

// A null string gives empty text, not an error. Characters that strict conversion refuses give
// DATA_INVALID.
JniResult<std::string> JavaString::to_str() const {
  if (string_ == nullptr) return std::string();
  // The VM could not hand the characters over: its exception is the answer.
  if (chars_ == nullptr) return std::unexpected(ThrowJavaException::java_exception_pending());
  auto text = utf16_to_utf8({chars_, static_cast<size_t>(length_)}, false);
  if (!text) return std::unexpected(exc::DataException::DATA_INVALID());
  return std::move(*text);
}

// Null and a failed fetch both give empty text here; an exception from the fetch stays pending.
std::string JavaString::to_str_lossy() const {
  if (chars_ == nullptr) return std::string();
  return *utf16_to_utf8({chars_, static_cast<size_t>(length_)}, true);
}

// Takes a full copy, so nothing has to be released and later changes by Java are not seen. The
// array must not be null, as GetArrayLength does not allow it; require_bytes and OptionalBytes
// test that first.
JavaByteArray::JavaByteArray(JNIEnv* env, jbyteArray array) {
  if (call::pending(env)) return;
  const jsize length = env->GetArrayLength(array);
  try {
    // The length comes from Java and can be up to 2147483647. A C++ exception must not pass
    // through the VM's frames, so a failed allocation becomes an OutOfMemoryError in Java.
    bytes_.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    if (auto oom = call::find_class(env, "java/lang/OutOfMemoryError")) {
      call::throw_new(env, *oom, "no memory for a copy of a byte[] argument");
      env->DeleteLocalRef(*oom);
    }
    return;
  }
  // An empty array counts as copied without a call, since an empty vector may have no data pointer
  // to give. After a failed copy the bytes are dropped, so that zeros are not taken for the
  // argument.
  ok_ = length == 0 || call::byte_array_region(env, array, 0, length, reinterpret_cast<jbyte*>(bytes_.data()));
  if (!ok_) bytes_.clear();
}

// Copies the characters straight from the Java array into the buffer, with no ordinary heap copy
// between. Each jchar takes two bytes, so 8 characters need 16; an empty array still asks for one
// byte. The array must not be null.
JavaSecretChars::JavaSecretChars(JNIEnv* env, jcharArray array)
    : buffer_(util::MaybeMlockBuffer::allocate(
          std::max<size_t>(1, static_cast<size_t>(env->GetArrayLength(array)) * sizeof(jchar)))),
      length_(static_cast<size_t>(env->GetArrayLength(array))) {
  static_assert(sizeof(jchar) == sizeof(uint16_t));
  ok_ = !call::pending(env) &&
        (length_ == 0 ||
         call::char_array_region(env, array, 0, static_cast<jsize>(length_), reinterpret_cast<jchar*>(buffer_.data())));
}

// The span counts characters, not bytes, and is valid while this object lives. It is empty both
// for an empty array and for a failed copy, so its size alone does not tell the two apart.
std::span<const uint16_t> JavaSecretChars::units() const {
  if (!ok_) return {};
  return {reinterpret_cast<const uint16_t*>(buffer_.data()), length_};
}

// Keeps null apart from an empty array: null leaves array_ unset and get() gives nothing, while a
// byte[0] gives a span of length 0. The span points into the copy held here and must not outlive
// this object.
OptionalBytes::OptionalBytes(JNIEnv* env, jbyteArray array) {
  if (array != nullptr) array_.emplace(env, array);
}

std::optional<std::span<const uint8_t>> OptionalBytes::get() const {
  if (!array_) return std::nullopt;
  return array_->to_slice();
}

// Goes through UTF-16 because NewStringUTF expects the VM's modified UTF-8, in which characters
// above U+FFFF are encoded differently from standard UTF-8.
jstring new_java_string(JNIEnv* env, std::string_view utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  if (units.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) return nullptr;
  return call::new_string(env, reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()))
      .value_or(nullptr);
}

// Gives a local reference, or null with a Java exception pending. Array lengths are signed 32-bit
// in Java, so more than 2147483647 bytes is refused before the cast could make the length wrong.
jbyteArray new_byte_array(JNIEnv* env, std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    exc::InternalException::UNEXPECTED_ERROR("out of range integral type conversion attempted")
        .throw_java_exception(env);
    return nullptr;
  }
  const auto length = static_cast<jsize>(bytes.size());
  auto array = call::new_byte_array(env, length);
  if (!array) return nullptr;
  if (length > 0 &&
      !call::set_byte_array_region(env, *array, 0, length, reinterpret_cast<const jbyte*>(bytes.data()))) {
    // Deleting a local reference is permitted with an exception pending, so the unfilled array
    // does not stay behind.
    env->DeleteLocalRef(*array);
    return nullptr;
  }
  return *array;
}

// All or nothing: a text that cannot be made or stored drops the whole array, and the caller does
// not see one with null gaps.
jobjectArray new_string_array(JNIEnv* env, std::span<const std::string> texts) {
  if (texts.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    exc::InternalException::UNEXPECTED_ERROR("out of range integral type conversion attempted")
        .throw_java_exception(env);
    return nullptr;
  }
  auto string_class = call::find_class(env, "java/lang/String");
  if (!string_class) return nullptr;
  auto array = call::new_object_array(env, static_cast<jsize>(texts.size()), *string_class);
  env->DeleteLocalRef(*string_class);
  if (!array) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    jstring text = new_java_string(env, texts[i]);
    const bool stored = text != nullptr && call::set_object_array_element(env, *array, static_cast<jsize>(i), text);
    // Each text is let go as soon as the array holds it. Otherwise a long list would pile up one
    // local reference per entry until the native returns.
    if (text != nullptr) env->DeleteLocalRef(text);
    if (!stored) {
      env->DeleteLocalRef(*array);
      return nullptr;
    }
  }
  return *array;
}

// The caller owns the slot, and the returned pointer leads into it: it is valid until the slot is
// destroyed or filled again. Only null is refused here; whether the copy succeeded is for the
// JavaByteArray to tell.
JniResult<JavaByteArray*> require_bytes(JNIEnv* env, jbyteArray array,
                                        std::optional<JavaByteArray>& slot) {
  if (array == nullptr) return std::unexpected(exc::DataException::DATA_POINTER_NULL());
  slot.emplace(env, array);
  return &*slot;
}

// Nothing stands for null and also for a failed read, which leaves its exception pending. Zero and
// negative values come back as they are; jlong_to_u64 is there to refuse the negative ones.
std::optional<int64_t> from_java_lang_long_to_native(JNIEnv* env, jobject value) {
  if (value == nullptr) return std::nullopt;
  // Long is final and its value field is what longValue() returns: read it without a call into
  // Java (the natives' parameters are declared Long, so `value` is one).
  return call::long_field(env, value, JAVA_LANG_LONG_VALUE_FIELD);
}

// A null reference and an empty Optional both give no text, and a held string gives its text. A
// held object of another class is DATA_INVALID, and a failed call into Java is answered with that
// call's own exception.
JniResult<std::optional<std::string>> from_java_optional_string(JNIEnv* env, jobject optional) {
  using Text = std::optional<std::string>;
  const auto java_failed = [] { return std::unexpected(ThrowJavaException::java_exception_pending()); };
  if (optional == nullptr) return Text();
  // A reference of its own, which Local deletes on every return below; the caller's stays
  // untouched.
  jobject local = env->NewLocalRef(optional);
  if (local == nullptr) return Text();
  struct Local {
    JNIEnv* env;
    jobject ref;
    ~Local() { env->DeleteLocalRef(ref); }
  } held{env, local};
  // An empty Optional is told by isPresent(), never by a failure of get(): a call into Java can
  // fail for reasons of its own (the end of the stack, no memory), and its exception is the answer.
  auto is_present = call::method_id(env, JAVA_UTIL_OPTIONAL, "isPresent", "()Z");
  if (!is_present) return java_failed();
  auto present = call::boolean_method(env, local, *is_present);
  if (!present) return java_failed();
  if (!*present) return Text();
  auto value = call::object_method(env, local, JAVA_UTIL_OPTIONAL_IS_PRESENT_METHOD);  // get()
  if (!value) return java_failed();
  if (*value == nullptr) return Text(std::string());
  struct Value {
    JNIEnv* env;
    jobject ref;
    ~Value() { env->DeleteLocalRef(ref); }
  } held_value{env, *value};
  // Raw types let a caller put anything in the Optional.
  auto is_string = call::is_instance_of(env, *value, JAVA_LANG_STRING);
  if (!is_string) return java_failed();
  if (!*is_string) return std::unexpected(exc::DataException::DATA_INVALID());
  // The temporary JavaString ends with this statement and so releases its characters before
  // held_value deletes the reference to the string.
  JniResult<std::string> text = JavaString(env, static_cast<jstring>(*value)).to_str();
  if (!text) return std::unexpected(std::move(text.error()));
  return Text(std::move(*text));
}

// Without the test, -1 would turn into 18446744073709551615.
JniResult<uint64_t> jlong_to_u64(jlong value) {
  if (value < 0) {
    return std::unexpected(
        exc::InternalException::UNEXPECTED_ERROR("invalid jlong, in jlong => u64 conversion"));
  }
  return static_cast<uint64_t>(value);
}

// 4294967295 is the largest value accepted; the cast alone would turn 4294967296 into 0.
JniResult<uint32_t> jlong_to_u32(jlong value) {
  if (value < 0 || value > static_cast<jlong>(std::numeric_limits<uint32_t>::max())) {
    return std::unexpected(
        exc::InternalException::UNEXPECTED_ERROR("invalid jlong, in jlong => u32 conversion"));
  }
  return static_cast<uint32_t>(value);
}

namespace {
// Accepts 0 to count - 1: with a count of 5, 4 passes and 5 is refused. The cast is right only
// while the native constants are numbered from 0 without gaps, so the counts passed below must
// change together with the enumerations and the Java side.
template <typename E>
JniResult<E> enum_from_jint(jint value, int count, std::string_view name) {
  if (value < 0 || value >= count) {
    return std::unexpected(
        exc::InternalException::UNEXPECTED_ERROR(fmt::format("{} not expected for {}", value, name)));
  }
  return static_cast<E>(value);
}
}  // namespace

JniResult<crypto::CurveId> curve_id_from_jint(jint value) {
  return enum_from_jint<crypto::CurveId>(value, 6, "CurveId");
}
jint curve_id_as_jint(crypto::CurveId id) { return static_cast<jint>(id); }
JniResult<core::DigestMechanism> digest_mechanism_from_jint(jint value) {
  return enum_from_jint<core::DigestMechanism>(value, 5, "DigestMechanism");
}
JniResult<std::optional<core::DigestMechanism>> optional_digest_mechanism_from_jint(jint value) {
  // Only -1 means absent; -2 goes on to the range check and is refused like any other bad value.
  if (value == -1) return std::optional<core::DigestMechanism>{};
  auto m = digest_mechanism_from_jint(value);
  if (!m) return std::unexpected(std::move(m).error());
  return std::optional<core::DigestMechanism>(*m);
}
JniResult<core::HashAlgorithm> hash_algorithm_from_jint(jint value) {
  return enum_from_jint<core::HashAlgorithm>(value, 5, "HashAlgorithm");
}
// The result is the checked number itself, 0 or 1, not a native enumeration.
JniResult<uint8_t> dukpt_des3_key_size_from_jint(jint value) {
  return enum_from_jint<uint8_t>(value, 2, "DukptDes3KeySize");
}
JniResult<uint8_t> bdk_type_from_jint(jint value) { return enum_from_jint<uint8_t>(value, 3, "BDKType"); }

// Matches by name and not by ordinal, so reordering the Java constants does no harm, but renaming
// one does. Nothing is the answer for null, for a name not listed and for a failed call; only the
// last leaves an exception pending.
std::optional<core::ObjectClass> java_object_class_type_to_native_object_class(JNIEnv* env,
                                                                               jobject value) {
  const auto name = constant_name(env, value, "ObjectClassType", "ObjectClassType");
  if (!name) return std::nullopt;
  if (*name == "SECRET_KEY") return core::ObjectClass::SecretKey;
  if (*name == "PUBLIC_KEY") return core::ObjectClass::PublicKey;
  if (*name == "PRIVATE_KEY") return core::ObjectClass::PrivateKey;
  return std::nullopt;
}

// A constant added on the Java side gives nothing until it is listed here. The names need not
// agree on both sides: DESEDE becomes Des3.
std::optional<core::KeyType> java_key_type_to_native_key_type(JNIEnv* env, jobject value) {
  const auto name = constant_name(env, value, "KeyType", "KeyType");
  if (!name) return std::nullopt;
  if (*name == "AES") return core::KeyType::Aes;
  if (*name == "DESEDE") return core::KeyType::Des3;
  if (*name == "EC") return core::KeyType::Ec;
  if (*name == "GENERIC_SECRET") return core::KeyType::GenericSecret;
  if (*name == "RSA") return core::KeyType::Rsa;
  return std::nullopt;
}

// Each step runs only if the one before it succeeded, and the releases at the end cover whatever
// was obtained by then. Gives a local reference, or null with an exception pending. `value` stays
// the caller's and is not deleted.
jobject create_java_attribute(JNIEnv* env, const char* kind_name, jobject value) {
  const std::string core_path = std::string(kAttributesPackage) + "CoreAttribute";
  const std::string kind_path = std::string(kAttributesPackage) + "KeyAttribute";
  auto core_attribute = call::find_class(env, core_path.c_str());
  if (!core_attribute) return nullptr;
  auto ctor = call::method_id(env, *core_attribute, "<init>",
      "(Lcom/quendozxo/orvelant/jce/provider/attributes/KeyAttribute;Ljava/lang/Object;)V");
  std::optional<jclass> key_attribute;
  if (ctor) key_attribute = call::find_class(env, kind_path.c_str());
  std::optional<jfieldID> kind_field;
  if (key_attribute) {
    kind_field = call::static_field_id(env, *key_attribute, kind_name,
                                       "Lcom/quendozxo/orvelant/jce/provider/attributes/KeyAttribute;");
  }
  std::optional<jobject> kind;
  if (kind_field) kind = call::static_object_field(env, *key_attribute, *kind_field);
  std::optional<jobject> result;
  // ctor is certainly set here: kind is read only after key_attribute was found, and that lookup
  // runs only with a constructor.
  if (kind && *kind != nullptr) result = call::new_object(env, *core_attribute, *ctor, *kind, value);
  // A static field that holds null raises nothing in the VM, so an exception is thrown here;
  // without it Java would get null and no reason.
  if (kind && *kind == nullptr) {
    exc::InternalException::UNEXPECTED_ERROR(fmt::format("KeyAttribute.{} is null", kind_name))
        .throw_java_exception(env);
  }
  if (kind && *kind != nullptr) env->DeleteLocalRef(*kind);
  if (key_attribute) env->DeleteLocalRef(*key_attribute);
  env->DeleteLocalRef(*core_attribute);
  return result.value_or(nullptr);
}

}  // namespace orvelant::jni
