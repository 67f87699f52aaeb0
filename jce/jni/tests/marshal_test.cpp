// Marshalling of values between Java and native form, in the embedded JVM.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/jni/values.h"

namespace orvelant::jni {
namespace {

using testing::env;
using testing::take_exception;

// Calls that may raise: each is checked before the next JNI call.
template <typename... A>
jobject call_static(JNIEnv* e, jclass c, jmethodID m, A... args) {
  // The exception text is streamed only when the check fails, so take_exception runs only then.
  // EXPECT does not stop the test, so o is returned even after a failure.
  jobject o = e->CallStaticObjectMethod(c, m, args...);
  EXPECT_FALSE(e->ExceptionCheck()) << take_exception(e);
  return o;
}
template <typename... A>
jobject call(JNIEnv* e, jobject target, jmethodID m, A... args) {
  // The instance form of call_static, for the getters of a created attribute. The returned local
  // reference belongs to the caller.
  jobject o = e->CallObjectMethod(target, m, args...);
  EXPECT_FALSE(e->ExceptionCheck()) << take_exception(e);
  return o;
}

// The braced list is copied into a vector to give new_byte_array one contiguous range. An empty
// list gives an empty vector, whose data() may be null; the first case below relies on that input.
jbyteArray java_bytes(JNIEnv* e, std::initializer_list<uint8_t> b) {
  const std::vector<uint8_t> v(b);
  return new_byte_array(e, v);
}

TEST(Marshal, ByteArraysInAndOut) {
  JNIEnv* e = env();
  // A null array is a legal input here and reads as absent. An array of length 0 reads as present
  // with no bytes, so the two must not be merged.
  const OptionalBytes absent(e, nullptr);
  EXPECT_FALSE(absent.present());
  jbyteArray empty = java_bytes(e, {});
  ASSERT_NE(empty, nullptr);  // an empty result is an array, not null
  EXPECT_EQ(e->GetArrayLength(empty), 0);
  {
    // The braces end the view before the array's local reference is deleted at the end of the
    // test.
    const OptionalBytes present_empty(e, empty);
    ASSERT_TRUE(present_empty.present());
    EXPECT_TRUE(present_empty.get()->empty());
  }
  jbyteArray three = java_bytes(e, {1, 2, 3});
  {
    // The slot is the caller's storage and is declared before the result, so it is destroyed after
    // it.
    std::optional<JavaByteArray> slot;
    auto borrowed = require_bytes(e, three, slot);
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_EQ(std::vector<uint8_t>((*borrowed)->to_slice().begin(), (*borrowed)->to_slice().end()),
              (std::vector<uint8_t>{1, 2, 3}));
  }
  std::optional<JavaByteArray> slot;
  // The same null that OptionalBytes accepts is an error for require_bytes. The error comes back
  // as a value, and the last check of the test shows that no Java exception is left pending with
  // it.
  auto refused = require_bytes(e, nullptr, slot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause(), Cause::DataException_DATA_POINTER_NULL);
  e->DeleteLocalRef(empty);
  e->DeleteLocalRef(three);
  EXPECT_EQ(take_exception(e), "");
}

TEST(Marshal, NullableLong) {
  JNIEnv* e = env();
  // Null reads as absent and not as 0, so a caller can tell a missing number from a zero.
  EXPECT_EQ(from_java_lang_long_to_native(e, nullptr), std::nullopt);
  jclass long_class = e->FindClass("java/lang/Long");
  jmethodID value_of = e->GetStaticMethodID(long_class, "valueOf", "(J)Ljava/lang/Long;");
  // A value of Long's own cache of boxes, and both ends of the range (boxed afresh).
  for (const jlong value : {jlong{-128}, std::numeric_limits<jlong>::min(), std::numeric_limits<jlong>::max()}) {
    // Reading back both ends of the range shows that no jlong value is reserved to mean absent.
    // -128 is the lowest value for which Long.valueOf returns a shared box.
    jobject boxed = call_static(e, long_class, value_of, value);
    EXPECT_EQ(from_java_lang_long_to_native(e, boxed), value);
    e->DeleteLocalRef(boxed);
  }
  e->DeleteLocalRef(long_class);
  EXPECT_EQ(take_exception(e), "");
}

TEST(Marshal, OptionalString) {
  JNIEnv* e = env();
  jclass optional = e->FindClass("java/util/Optional");
  jmethodID empty = e->GetStaticMethodID(optional, "empty", "()Ljava/util/Optional;");
  jmethodID of = e->GetStaticMethodID(optional, "of", "(Ljava/lang/Object;)Ljava/util/Optional;");
  // The result has three outcomes: an error, a value without a string (absent), or a value with
  // one. Calling value() below also asserts that the read did not fail.
  auto read = [&](jobject o) { return from_java_optional_string(e, o); };

  // A null reference in place of the Optional reads the same as Optional.empty(), without an
  // error.
  EXPECT_EQ(read(nullptr).value(), std::nullopt);
  jobject none = call_static(e, optional, empty);
  EXPECT_EQ(read(none).value(), std::nullopt);  // get() raised; cleared
  EXPECT_EQ(take_exception(e), "");
  jstring path = new_java_string(e, "/tmp/x.cfg");
  jobject some = call_static(e, optional, of, path);
  EXPECT_EQ(read(some).value(), std::optional<std::string>("/tmp/x.cfg"));
  jstring blank = new_java_string(e, "");
  jobject some_blank = call_static(e, optional, of, blank);
  // An empty string that is present stays present: it must not collapse into the absent case
  // above.
  EXPECT_EQ(read(some_blank).value(), std::optional<std::string>(""));
  // A string that is not valid Unicode (an unpaired surrogate) is refused.
  const jchar lone[] = {'a', 0xD800};
  // NewString takes raw UTF-16 units and a count, so it can build a string with a lone surrogate,
  // which valid UTF-8 text could not express.
  jstring bad = e->NewString(lone, 2);
  jobject some_bad = call_static(e, optional, of, bad);
  auto refused = read(some_bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause(), Cause::DataException_DATA_INVALID);
  EXPECT_EQ(take_exception(e), "");
  // An Optional that holds something else than a String (raw types let a caller pass one).
  jclass integer = e->FindClass("java/lang/Integer");
  jobject number = call_static(e, integer, e->GetStaticMethodID(integer, "valueOf", "(I)Ljava/lang/Integer;"), jint{42});
  // Both values are objects but not Strings, so the read has to check the type before treating
  // them as text. The cast gives the braced list one element type, jobject. After each refusal
  // nothing may be pending, or the next JNI calls of the loop would run with an exception raised.
  for (jobject held : {number, static_cast<jobject>(java_bytes(e, {'/', 't'}))}) {
    jobject other = call_static(e, optional, of, held);
    auto not_text = read(other);
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error().cause(), Cause::DataException_DATA_INVALID);
    EXPECT_EQ(take_exception(e), "");
  }
}

TEST(Marshal, StringsAreValidUnicodeBothWays) {
  JNIEnv* e = env();
  // 0xDC00 is a low surrogate with no high surrogate before it, so the three units are not valid
  // UTF-16.
  const jchar lone[] = {'x', 0xDC00, 'y'};
  jstring bad = e->NewString(lone, 3);
  {
    JavaString s(e, bad);
    auto text = s.to_str();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().cause(), Cause::DataException_DATA_INVALID);
    // The strict read did not use up s, so the lossy read can follow it. The one bad unit becomes
    // one U+FFFD, which is EF BF BD in UTF-8, and the letters around it stay.
    EXPECT_EQ(s.to_str_lossy(), "x\xEF\xBF\xBDy");
  }
  const jchar nul[] = {'a', 0, 'b'};
  jstring with_nul = e->NewString(nul, 3);
  // U+0000 inside the text is refused too, although it is a valid code point. JNI's modified UTF-8
  // writes it as C0 80, which strict UTF-8 does not allow.
  EXPECT_FALSE(JavaString(e, with_nul).to_str().has_value());
  // A null string reads as empty text, unlike a null Long or Optional, which read as absent.
  EXPECT_EQ(JavaString(e, nullptr).to_str().value(), "");
  // Invalid UTF-8 going out becomes U+FFFD; nothing else changes.
  EXPECT_EQ(utf8_to_utf16("a\xC3(b"), u"a\uFFFD(b");
  // ED cannot be followed by A0 in valid UTF-8, so no two of these bytes belong together and each
  // is replaced by itself: three bytes, three U+FFFD.
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  // Three bytes become the one unit 20AC, and four bytes become the surrogate pair D83D DE00, so
  // the result has four units with the space.
  EXPECT_EQ(utf8_to_utf16("\xE2\x82\xAC \xF0\x9F\x98\x80"), u"\u20AC \U0001F600");
  EXPECT_EQ(take_exception(e), "");
}

TEST(Marshal, UnsignedNumbersAndEnumerations) {
  // A plain cast would turn -1 into 18446744073709551615; the conversion refuses negative numbers
  // instead.
  auto u64 = jlong_to_u64(-1);
  ASSERT_FALSE(u64.has_value());
  EXPECT_EQ(u64.error().message(), "Unexpected error with the Provider: invalid jlong, in jlong => u64 conversion");
  EXPECT_EQ(jlong_to_u64(0).value(), 0u);
  // 1 << 32 is 4294967296, one more than the largest 32-bit value, which is accepted below. The
  // shift is done on a jlong because an int has too few bits for it.
  auto u32 = jlong_to_u32(jlong{1} << 32);
  ASSERT_FALSE(u32.has_value());
  EXPECT_EQ(u32.error().message(), "Unexpected error with the Provider: invalid jlong, in jlong => u32 conversion");
  EXPECT_EQ(jlong_to_u32(0xFFFFFFFF).value(), 0xFFFFFFFFu);
  // Each enumeration has its own set of numbers: 5 is a curve here, while the hash conversion
  // below refuses it. The refused number is part of the message.
  EXPECT_EQ(curve_id_from_jint(5).value(), crypto::CurveId::Secp521r1);
  EXPECT_EQ(curve_id_from_jint(-1).error().message(), "Unexpected error with the Provider: -1 not expected for CurveId");
  EXPECT_EQ(hash_algorithm_from_jint(5).error().message(),
            "Unexpected error with the Provider: 5 not expected for HashAlgorithm");
}

// The path serves twice: as it stands for FindClass, and between "L" and ";" as the field's type,
// since an enum constant is a static field of its own class. The class and the constant must
// exist. The caller gets a local reference.
jobject constant(JNIEnv* e, const char* cls, const char* name) {
  const std::string path = std::string("com/quendozxo/orvelant/jce/provider/attributes/") + cls;
  jclass c = e->FindClass(path.c_str());
  jfieldID f = e->GetStaticFieldID(c, name, ("L" + path + ";").c_str());
  jobject o = e->GetStaticObjectField(c, f);
  e->DeleteLocalRef(c);
  return o;
}

TEST(Marshal, ObjectClassAndKeyTypeByName) {
  JNIEnv* e = env();
  EXPECT_EQ(java_object_class_type_to_native_object_class(e, nullptr), std::nullopt);
  EXPECT_EQ(java_object_class_type_to_native_object_class(e, constant(e, "ObjectClassType", "SECRET_KEY")), core::ObjectClass::SecretKey);
  EXPECT_EQ(java_object_class_type_to_native_object_class(e, constant(e, "ObjectClassType", "PUBLIC_KEY")), core::ObjectClass::PublicKey);
  EXPECT_EQ(java_object_class_type_to_native_object_class(e, constant(e, "ObjectClassType", "PRIVATE_KEY")), core::ObjectClass::PrivateKey);
  // CERTIFICATE is a real Java constant without a native counterpart in this mapping; it reads as
  // absent and not as an error.
  EXPECT_EQ(java_object_class_type_to_native_object_class(e, constant(e, "ObjectClassType", "CERTIFICATE")), std::nullopt);
  // The names need not match the native ones: DESEDE maps to Des3.
  const std::pair<const char*, core::KeyType> types[] = {{"AES", core::KeyType::Aes}, {"DESEDE", core::KeyType::Des3},
      {"EC", core::KeyType::Ec}, {"GENERIC_SECRET", core::KeyType::GenericSecret}, {"RSA", core::KeyType::Rsa}};
  for (const auto& [name, type] : types) {
    EXPECT_EQ(java_key_type_to_native_key_type(e, constant(e, "KeyType", name)), type) << name;
  }
  EXPECT_EQ(java_key_type_to_native_key_type(e, nullptr), std::nullopt);
  EXPECT_EQ(take_exception(e), "");
}

// Names are compared exactly: constants whose names differ only in case read as absent.
TEST(Marshal, ObjectClassAndKeyTypeNamesAreCaseSensitive) {
  JNIEnv* e = env();
  jclass checks = e->FindClass("com/quendozxo/orvelant/jce/jni/EmbeddedChecks");
  jmethodID foreign = e->GetStaticMethodID(checks, "foreignConstant",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;");
  // The class name is written with dots here, while FindClass takes slashes.
  auto constant_of = [&](const char* cls, const char* name) {
    return call_static(e, checks, foreign, new_java_string(e, ORV_TEST_LOWERCASE_JAR),
                       new_java_string(e, cls), new_java_string(e, name));
  };
  for (const char* name : {"aes", "Rsa", "DESede"}) {
    jobject c = constant_of("com.quendozxo.orvelant.jce.provider.attributes.KeyType", name);
    // A null constant would also read as absent, so without this check a failed lookup would let
    // the next expectation pass for the wrong reason.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(java_key_type_to_native_key_type(e, c), std::nullopt) << name;
  }
  for (const char* name : {"secret_key", "Private_Key"}) {
    jobject c = constant_of("com.quendozxo.orvelant.jce.provider.attributes.ObjectClassType", name);
    // Needed for the same reason as in the loop above: null converts to nullopt as well.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(java_object_class_type_to_native_object_class(e, c), std::nullopt) << name;
  }
  EXPECT_EQ(take_exception(e), "");
}

TEST(Marshal, CreateJavaAttribute) {
  JNIEnv* e = env();
  jstring label = new_java_string(e, "my key");
  jobject attribute = create_java_attribute(e, "LABEL", label);
  ASSERT_NE(attribute, nullptr) << take_exception(e);
  jclass cls = e->GetObjectClass(attribute);
  jmethodID value = e->GetMethodID(cls, "getAttributeValue", "()Ljava/lang/Object;");
  jmethodID kind = e->GetMethodID(cls, "getAttributeTypeAsName", "()Ljava/lang/String;");
  jobject held = call(e, attribute, value);
  // The attribute must hold the very object it was given and not an equal copy. JNI can give one
  // object several local references, so IsSameObject is used and not a comparison of pointers.
  EXPECT_TRUE(e->IsSameObject(held, label));
  auto* name = static_cast<jstring>(call(e, attribute, kind));
  EXPECT_EQ(JavaString(e, name).to_str().value(), "LABEL");
  // An unknown kind: no object, the VM's NoSuchFieldError pending.
  EXPECT_EQ(create_java_attribute(e, "NO_SUCH_KIND", label), nullptr);
  EXPECT_NE(take_exception(e).find("NoSuchFieldError"), std::string::npos);
}

TEST(Marshal, ReachabilityFencesDoNothing) { testing::call_check("fences", "()V"); }

// Counts its destructions through a pointer it does not own, so the counter must outlive the key.
// Equality is identity, which agrees with the constant hash.
struct CountingKey final : core::Key {
  explicit CountingKey(int* destroyed) : destroyed_(destroyed) {}
  ~CountingKey() override { ++*destroyed_; }
  std::string debug() const override { return "CountingKey"; }
  size_t hash() const override { return 0; }
  bool equals(const core::Key& o) const override { return &o == this; }
  std::optional<uint64_t> get_static_u64_reference() const override { return std::nullopt; }
  int* destroyed_;
};

TEST(Marshal, ArraysOfHandleObjects) {
  JNIEnv* e = env();
  int destroyed = 0;
  std::vector<jlong> handles;
  jobjectArray keys = new_handle_object_array(
      e, FOREIGN_CLASS_COREKEY, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD, 3,
      [&](size_t) -> JniResult<jlong> {
        // Turning the key into a handle hands over its ownership; the vector keeps only the
        // number. Handles are pushed in creation order, so the loop below also shows that element
        // i was made by call i.
        handles.push_back(into_handle(JavaKey{std::make_unique<CountingKey>(&destroyed)}).value());
        return handles.back();
      },
      [](jlong h) { (void)delete_handle<JavaKey>(h); });
  ASSERT_NE(keys, nullptr) << take_exception(e);
  ASSERT_EQ(e->GetArrayLength(keys), 3);
  for (jsize i = 0; i < 3; ++i) {
    jobject k = e->GetObjectArrayElement(keys, i);
    EXPECT_EQ(e->GetLongField(k, FOREIGN_CLASS_COREKEY_MNATIVEOBJ_FIELD), handles[static_cast<size_t>(i)]);
    e->DeleteLocalRef(k);
  }
  // The objects are closed from Java while the counter is still in scope. Exactly 3 destructions
  // means that no key was leaked.
  testing::call_check("closeAll", "([Lcom/quendozxo/orvelant/jce/jni/CoreKey;)V", keys);
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace orvelant::jni
