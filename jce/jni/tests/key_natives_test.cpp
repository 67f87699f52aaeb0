// The key builder natives in a real JVM without an HSM: Java CoreAttribute objects through the
// attribute conversion (every value kind, the edge cases, a value of the wrong class under each
// kind), read attributes back into Java, the derivation, unwrap and import natives over recording
// builders (argument order, null arrays, the once-only rule), and the key-management mapping
// tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "com_quendozxo_orvelant_jce_jni_AesCmacKdfKeyDerivationBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder.h"
#include "com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder.h"
#include "jvm_environment.h"
#include "orvelant/jni/attribute_conversion.h"
#include "orvelant/jni/key_builders.h"
#include "orvelant/jni/key_error_mapping.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/sdk/event_loop.h"

namespace orvelant::jni {
namespace {

using testing::env;
using testing::take_exception;
using AT = core::AttributeType;
using core::Attribute;

// The start shared by the texts of the InternalExceptions that report an unexpected error. As a
// string_view it has to be turned into a std::string before another text is appended with +.
constexpr std::string_view kUnexpected = "InternalException: Unexpected error with the Provider: ";

// The pending exception as "<simple class name>: <message>" ("" when none).
std::string thrown() {
  // The first colon ends the class name, and the search for the dot runs backwards from there, so
  // dots in the message are not mistaken for package separators: in "a.b.DataException: x.y" the
  // colon is at 17 and the dot at 3, which leaves "DataException: x.y". Without a colon the whole
  // text is searched. Reading the exception also clears it, so a second call returns "".
  std::string t = take_exception(env());
  const size_t colon = t.find(':');
  const size_t dot = t.rfind('.', colon);
  return dot == std::string::npos ? t : t.substr(dot + 1);
}

// ---- Java values ----

class Locals {
 public:
  // Room for a table's worth of values at once (the checked JNI warns past its default of 32).
  Locals() { EXPECT_EQ(env()->EnsureLocalCapacity(512), 0); }
  // The tests run in native code with no return to Java that would free local references, so they
  // are released here, when the test's Locals goes out of scope. Values made through it must not
  // be used after that.
  ~Locals() {
    for (jobject o : refs_) env()->DeleteLocalRef(o);
  }
  // Takes over the reference and hands the same one back, so a helper can create and register a
  // value in one expression. The caller must not delete it as well.
  jobject keep(jobject o) {
    refs_.push_back(o);
    return o;
  }

 private:
  std::vector<jobject> refs_;
};

// Creates an object through a constructor with exactly one parameter: NewObjectA reads its
// arguments from an array of jvalue, and &v is an array of one. The caller must have set the union
// member that sig names, such as v.i for "(I)V", since the VM reads the member the signature asks
// for. The class reference can go at once because the object keeps its class alive.
jobject boxed(Locals& l, const char* cls, const char* sig, jvalue v) {
  jclass c = env()->FindClass(cls);
  jobject o = env()->NewObjectA(c, env()->GetMethodID(c, "<init>", sig), &v);
  env()->DeleteLocalRef(c);
  return l.keep(o);
}
jobject integer(Locals& l, jint i) {
  jvalue v{};
  v.i = i;
  return boxed(l, "java/lang/Integer", "(I)V", v);
}
jobject boolean(Locals& l, bool b) {
  jvalue v{};
  v.z = b ? JNI_TRUE : JNI_FALSE;
  return boxed(l, "java/lang/Boolean", "(Z)V", v);
}
// An empty vector yields a Java array of length zero, not null, which matters because the natives
// treat the two differently. The copy is skipped then, as data() of an empty vector may be null.
jbyteArray bytes(Locals& l, std::vector<uint8_t> b) {
  jbyteArray a = env()->NewByteArray(static_cast<jsize>(b.size()));
  if (!b.empty()) env()->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()), reinterpret_cast<const jbyte*>(b.data()));
  return static_cast<jbyteArray>(l.keep(a));
}
// NewString takes UTF-16 units and a length, so an embedded NUL or a lone surrogate reaches Java
// unchanged; NewStringUTF could not carry them this way. A plain literal converted to a view ends
// at its first NUL, so a caller with a NUL inside has to pass a string of explicit length.
jobject text(Locals& l, std::u16string_view s) {
  return l.keep(env()->NewString(reinterpret_cast<const jchar*>(s.data()), static_cast<jsize>(s.size())));
}
// Reads a static field whose type is the class that declares it, as enum constants are: the
// field's signature is built from the same path, "L" + path + ";". It therefore serves
// KeyAttribute, KeyType and ObjectClassType alike.
jobject constant(Locals& l, const char* cls, const char* name) {
  const std::string path = std::string("com/quendozxo/orvelant/jce/provider/attributes/") + cls;
  jclass c = env()->FindClass(path.c_str());
  jobject o = env()->GetStaticObjectField(c, env()->GetStaticFieldID(c, name, ("L" + path + ";").c_str()));
  env()->DeleteLocalRef(c);
  return l.keep(o);
}
// new CoreAttribute(KeyAttribute.<kind> or null, value)
jobject attribute(Locals& l, const char* kind, jobject value) {
  jclass c = env()->FindClass("com/quendozxo/orvelant/jce/provider/attributes/CoreAttribute");
  jmethodID ctor = env()->GetMethodID(c, "<init>",
                                      "(Lcom/quendozxo/orvelant/jce/provider/attributes/KeyAttribute;Ljava/lang/Object;)V");
  // A null kind becomes a null name in the Java object, which is how the table builds attributes
  // without a name. The constant stays registered in l until the test ends, so only the class
  // reference is released here.
  jobject k = kind == nullptr ? nullptr : constant(l, "KeyAttribute", kind);
  jobject o = env()->NewObject(c, ctor, k, value);
  env()->DeleteLocalRef(c);
  return l.keep(o);
}

using Expected = std::variant<Attribute, std::string>;

// Reads the pending exception only when there is no attribute, and clears it in doing so. The two
// prefixes keep the outcomes apart, and an empty result without an exception reads "thrown " with
// nothing after it, which matches no expected text.
std::string describe(const std::optional<Attribute>& a) {
  return a ? "attribute " + a->debug() : "thrown " + thrown();
}

class KeyNatives : public ::testing::Test {
 protected:
  // The terminal operations need the runtime, as the suite without one at the end shows, so it is
  // started once before the first test of this fixture.
  static void SetUpTestSuite() { ASSERT_TRUE(sdk::initialize_runtime()); }
};

TEST_F(KeyNatives, AttributeConversionTable) {
  // Each row can hold three references until the test ends: its value, the constant for its name
  // and the attribute object. That is why the values share one Locals with raised capacity.
  Locals l;
  // Builds the expected integers without leading zeros. The rows show that the conversion drops
  // them too: bytes 00 80 01 equal the integer 80 01, and both 00 00 and an empty array equal the
  // integer with no bytes.
  const auto big = [](std::vector<uint8_t> b) { return core::BigEndianUnsignedBigInteger(b); };
  // A caller's mistake in a value (null, another class, out of range) is an AttributeException.
  const std::string invalid = "AttributeException: Value of an attribute being specified is invalid: ";
  // The common start of the messages that name the attribute; null_value completes it, for example
  // to "The value of attribute SIGN is null".
  const std::string wrong = invalid + "The value of attribute ";
  const std::string null_object = std::string(kUnexpected) + "JNI call received a null object";
  const auto null_value = [&](const char* name) { return wrong + name + " is null"; };
  // Java gives SIZE in bits and the native attribute holds bytes: 256 becomes 256 / 8 = 32, and
  // 100 is refused because 4 bits remain. MODULUS_BITS is not scaled, so 2047 stays 2047. VALUE
  // keeps its leading zero, unlike the integer kinds. A null LABEL counts as an empty one, while a
  // null under the other kinds listed is an error. A label with a NUL, a surrogate pair or a lone
  // surrogate is refused as bad data.
  const struct {
    const char* kind;
    jobject value;
    Expected want;
  } rows[] = {
      {"SIZE", integer(l, 256), Attribute::of<AT::Size>(32)},
      {"SIZE", integer(l, 0), Attribute::of<AT::Size>(0)},
      {"SIZE", integer(l, 100),
       "AttributeException: Value of an attribute being specified is invalid: Invalid key size: 100 bits. Key size in "
       "bits should be multiple of 8"},
      {"SIZE", integer(l, -8), wrong + "SIZE is negative: out of range integral type conversion attempted"},
      {"MODULUS_BITS", integer(l, 2047), Attribute::of<AT::ModulusBits>(2047)},
      {"MODULUS", bytes(l, {0x00, 0x80, 0x01}), Attribute::of<AT::Modulus>(big({0x80, 0x01}))},
      {"PUBLIC_EXPONENT", bytes(l, {0x00, 0x00}), Attribute::of<AT::PublicExponent>(big({}))},
      {"PUBLIC_EXPONENT", bytes(l, {}), Attribute::of<AT::PublicExponent>(big({}))},
      {"PRIVATE_EXPONENT", bytes(l, {0x01, 0x02}), Attribute::of<AT::PrivateExponent>(big({0x01, 0x02}))},
      {"VALUE", bytes(l, {0x00, 0x11}), Attribute::of_bytes<AT::Value>(std::vector<uint8_t>{0x00, 0x11})},
      {"EC_PARAMS", bytes(l, {0x06, 0x01}), Attribute::of_bytes<AT::EcParams>(std::vector<uint8_t>{0x06, 0x01})},
      {"SIGN", boolean(l, true), Attribute::of<AT::Sign>(true)},
      {"SIGN", boolean(l, false), Attribute::of<AT::Sign>(false)},
      {"WRAP_WITH_TRUSTED", boolean(l, true), Attribute::of<AT::WrapWithTrusted>(true)},
      {"LABEL", nullptr, Attribute::of<AT::Label>("")},
      {"LABEL", text(l, u""), Attribute::of<AT::Label>("")},
      {"LABEL", text(l, u"caf\u00e9"), Attribute::of<AT::Label>("caf\xc3\xa9")},
      {"LABEL", text(l, std::u16string(u"a\0b", 3)), "DataException: The input data to the cryptographic operation was invalid."},
      {"LABEL", text(l, u"\U0001F600"), "DataException: The input data to the cryptographic operation was invalid."},
      {"LABEL", text(l, u"\xD800"), "DataException: The input data to the cryptographic operation was invalid."},
      {"KEY_TYPE", constant(l, "KeyType", "DESEDE"), Attribute::of<AT::KeyType>(core::KeyType::Des3)},
      {"OBJECT_CLASS", constant(l, "ObjectClassType", "PRIVATE_KEY"), Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey)},
      // Null values, null names.
      {nullptr, integer(l, 1), std::string(kUnexpected) + "Unknown attribute "},
      {nullptr, nullptr, std::string(kUnexpected) + "Unknown attribute "},
      {"OBJECT_CLASS", nullptr, null_value("OBJECT_CLASS")},
      {"KEY_TYPE", nullptr, null_value("KEY_TYPE")},
      {"SIGN", nullptr, null_value("SIGN")},
      {"SIZE", nullptr, null_value("SIZE")},
      {"MODULUS", nullptr, null_value("MODULUS")},
      {"VALUE", nullptr, null_value("VALUE")},
      // A value of another class than its name requires, under each kind.
      {"SIGN", integer(l, 1), wrong + "SIGN is not a java/lang/Boolean"},
      {"SIZE", boolean(l, true), wrong + "SIZE is not a java/lang/Integer"},
      {"VALUE", text(l, u"x"), wrong + "VALUE is not a byte[]"},
      {"MODULUS", integer(l, 3), wrong + "MODULUS is not a byte[]"},
      {"LABEL", integer(l, 3), wrong + "LABEL is not a java/lang/String"},
      {"KEY_TYPE", constant(l, "ObjectClassType", "SECRET_KEY"), wrong + "KEY_TYPE is not a com/quendozxo/orvelant/jce/provider/attributes/KeyType"},
      {"OBJECT_CLASS", text(l, u"SECRET_KEY"), wrong + "OBJECT_CLASS is not a com/quendozxo/orvelant/jce/provider/attributes/ObjectClassType"},
  };
  for (const auto& row : rows) {
    // Labels a failure with the kind and the index of the expected alternative: 0 for an
    // attribute, 1 for an exception text.
    const std::string where = fmt::format("{} {}", row.kind ? row.kind : "(null)", row.want.index());
    auto got = convert_java_attribute(env(), attribute(l, row.kind, row.value));
    if (const auto* a = std::get_if<Attribute>(&row.want)) {
      // The streamed text is evaluated only when the assertion fails, so describe does not consume
      // an exception on the good path. Stopping here also keeps the next line from dereferencing
      // an empty optional.
      ASSERT_TRUE(got) << where << ": " << describe(got);
      EXPECT_EQ(*got, *a) << where << ": " << got->debug();
    } else {
      // describe clears the exception it compares, so the next row again starts with none pending,
      // as the JNI calls that build its attribute require.
      EXPECT_EQ(describe(got), "thrown " + std::get<std::string>(row.want)) << where;
    }
  }
  // A null attribute object.
  EXPECT_EQ(describe(convert_java_attribute(env(), nullptr)), "thrown " + null_object);
}

// What a read attribute became in Java: "NAME=value" with the value's toString (bytes as hex).
std::string java_form(jobject element) {
  JNIEnv* e = env();
  // All references made below belong to this frame and are freed together when it is popped, so
  // calling this in a loop does not pile them up. The result is a std::string and needs none of
  // them.
  EXPECT_EQ(e->PushLocalFrame(16), 0);
  // An object-returning call whose exception, if any, fails the test and yields null.
  const auto call = [e](jobject on, jclass cls, const char* method, const char* sig) -> jobject {
    // Looks the method up by name in cls, which may be a superclass of the object: toString is
    // found on Object and still runs the value's own override.
    jobject r = e->CallObjectMethod(on, e->GetMethodID(cls, method, sig));
    if (e->ExceptionCheck()) {
      // thrown() also clears the exception, so the calls that follow are allowed again; they see
      // null and carry on to the end of the frame.
      ADD_FAILURE() << method << ": " << thrown();
      return nullptr;
    }
    return r;
  };
  jclass c = e->GetObjectClass(element);
  auto* name = static_cast<jstring>(call(element, c, "getAttributeTypeAsName", "()Ljava/lang/String;"));
  jobject value = call(element, c, "getAttributeValue", "()Ljava/lang/Object;");
  // A missing name shows up as "(none)" in the compared text instead of being passed to the string
  // wrapper as null.
  std::string out = (name != nullptr ? JavaString(e, name).to_str_lossy() : std::string("(none)")) + "=";
  if (value == nullptr) {
    out += "null";
  } else if (e->IsInstanceOf(value, e->FindClass("[B"))) {
    // The wrapper lives only in this branch, so it is gone before the frame that holds value is
    // popped. Byte arrays are shown as hex because their own toString prints an identity, not the
    // content.
    JavaByteArray b(e, static_cast<jbyteArray>(value));
    for (uint8_t v : b.to_slice()) out += fmt::format("{:02x}", v);
  } else {
    auto* s = static_cast<jstring>(call(value, e->FindClass("java/lang/Object"), "toString", "()Ljava/lang/String;"));
    // The receiver is the value's Class object, so getSimpleName is looked up on java.lang.Class.
    // The class name is added to tell equal texts apart: an Integer 2048 gives "2048/Integer" and
    // a String of the same digits "2048/String".
    auto* cn = static_cast<jstring>(
        call(e->GetObjectClass(value), e->FindClass("java/lang/Class"), "getSimpleName", "()Ljava/lang/String;"));
    if (s != nullptr && cn != nullptr) out += JavaString(e, s).to_str_lossy() + "/" + JavaString(e, cn).to_str_lossy();
  }
  e->PopLocalFrame(nullptr);
  return out;
}

TEST_F(KeyNatives, ReadAttributesInJavaForm) {
  // One value for each Java form: enum constants, byte arrays, a string, integers and booleans.
  // The modulus has a leading zero on purpose, to see whether it survives the way into Java.
  const std::vector<Attribute> read = {
      Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey),
      Attribute::of<AT::KeyType>(core::KeyType::GenericSecret),
      Attribute::of_bytes<AT::KeyCheckValue>(std::vector<uint8_t>{0xab, 0x01}),
      Attribute::of<AT::Label>("caf\xc3\xa9"),
      Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger(std::vector<uint8_t>{0x00, 0x80, 0x01})),
      Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(std::vector<uint8_t>{1, 0, 1})),
      Attribute::of<AT::ModulusBits>(2048),
      Attribute::of<AT::Size>(32),
      Attribute::of<AT::Sign>(true),
      Attribute::of<AT::WrapWithTrusted>(false),
  };
  jobjectArray array = java_attribute_array(env(), read);
  ASSERT_NE(array, nullptr) << thrown();
  std::vector<std::string> got;
  for (jsize i = 0; i < env()->GetArrayLength(array); ++i) {
    jobject element = env()->GetObjectArrayElement(array, i);
    got.push_back(java_form(element));
  }
  // The elements must come in the order of the input. The modulus 00 80 01 arrives as 8001,
  // without its leading zero, while the exponent 01 00 01 has none to lose. SIZE stays at the
  // stored 32: this direction does not apply the factor of 8 that the conversion from Java divides
  // by. KeyCheckValue appears under the name KCV.
  EXPECT_EQ(got, (std::vector<std::string>{"OBJECT_CLASS=PUBLIC_KEY/ObjectClassType", "KEY_TYPE=GENERIC_SECRET/KeyType",
                                          "KCV=ab01", "LABEL=caf\xc3\xa9/String", "MODULUS=8001", "PUBLIC_EXPONENT=010001",
                                          "MODULUS_BITS=2048/Integer", "SIZE=32/Integer", "SIGN=true/Boolean",
                                          "WRAP_WITH_TRUSTED=false/Boolean"}));
  EXPECT_EQ(thrown(), "");

  // Attributes without a Java form end the whole read.
  const std::pair<Attribute, std::string> refused[] = {
      {Attribute::of_bytes<AT::EcPoint>(std::vector<uint8_t>{4}), "Unknown attribute EcPoint"},
      {Attribute::of_bytes<AT::EcParams>(std::vector<uint8_t>{6}), "Unknown attribute EcParams"},
      {Attribute::of_bytes<AT::Value>(std::vector<uint8_t>{1}), "Unknown attribute Value"},
      {Attribute::of<AT::Prime1>(core::BigEndianUnsignedBigInteger(std::vector<uint8_t>{7})), "Unknown attribute Prime1"},
      {Attribute::of<AT::Sensitive>(true), "Unknown attribute Sensitive"},
      {Attribute::of<AT::ObjectClass>(core::ObjectClass::Certificate), "Unsupported Object Class Certificate"},
      {Attribute::of<AT::Size>(uint64_t{1} << 31), "out of range integral type conversion attempted"},
      {Attribute::of<AT::ModulusBits>(uint32_t{1} << 31), "out of range integral type conversion attempted"},
  };
  // The attribute under test follows a SIGN that converts well, so a null array proves that a
  // valid first element does not lead to a partial result. The two numeric rows use 1 << 31 =
  // 2147483648, one more than the largest jint, 2147483647.
  for (const auto& [a, text] : refused) {
    const std::vector<Attribute> list = {Attribute::of<AT::Sign>(true), a};
    EXPECT_EQ(java_attribute_array(env(), list), nullptr) << a.debug();
    // Reading the text here also clears the exception before the next pass calls into Java again.
    EXPECT_EQ(thrown(), std::string(kUnexpected) + text);
  }
}

// ---- recording builders ----

struct Seen {
  // Attributes the builder accepted, in order of arrival; refused ones are not listed.
  std::vector<Attribute> attributes;
  // This and the optionals below stay empty until a terminal operation fills them, so a test can
  // tell "not called" from "called with an empty value".
  std::optional<core::EcdhParams> ecdh;
  std::optional<core::Sp800_108KdfType> prf;
  std::optional<core::Sp800_108DataType> data;
  std::optional<core::Bytes> wrapped;
  // Two levels: the outer optional is empty while no unwrap has run, the inner one is empty when
  // an unwrap ran without an IV.
  std::optional<std::optional<core::Bytes>> iv;
  std::optional<uint64_t> base_handle;
  // Counts the terminal operations that reached a builder, including an import that then fails.
  // When several builders share one Seen the count covers them all.
  int actions = 0;
};

// Wraps a bare handle number in a key object, with no HSM behind it. The number is what the tests
// follow: each recording builder returns its own, from 0xd1 to 0xd4, so the result shows which
// builder ran.
std::unique_ptr<core::Key> new_key(uint64_t handle) {
  return std::make_unique<keys::HsmKey>(std::make_shared<keys::PersistentHsmKey>(handle));
}

// The attribute side: SIGN is refused as unsupported, the others recorded.
template <typename Base>
class Recording : public Base {
 public:
  // The record is shared, not owned by the builder alone, because the builder is moved into a
  // wrapper and may be destroyed before the test looks at what it saw.
  explicit Recording(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  std::expected<void, core::AddAttributeError> add_attribute(Attribute a) override {
    // Returns before the record is touched, so a refused SIGN leaves no trace in the attributes.
    // This gives the tests a dependable way to see an add_attribute error travel to Java.
    if (a.type() == AT::Sign) return std::unexpected(core::AddAttributeError(core::AddAttributeError::Kind::UnsupportedAttribute));
    seen_->attributes.push_back(std::move(a));
    return {};
  }
  std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError> add_sub_template(
      core::SubTemplateAttribute kind) override {
    // Sub-templates are refused for each kind, and the error carries the kind as its argument.
    return std::unexpected(
        core::AddSubTemplateError(core::AddSubTemplateError::Kind::UnsupportedSubTemplate, {core::sub_template_arg(kind)}));
  }

 protected:
  // The one place where derivation and unwrap builders record their call. The key must be an
  // HsmKey, as those from new_key are, because the result of as() is used without a check.
  void saw_key(const core::Key& k) {
    ++seen_->actions;
    seen_->base_handle = k.as<keys::HsmKey>()->hsm_handle();
  }
  std::shared_ptr<Seen> seen_;
};

// Stands in for the ECDH builder: notes the key and the parameters, then returns a fixed key. As
// this is a coroutine with the key taken by reference, the caller must keep the key alive until it
// has finished; the parameters are passed by value and live in the coroutine itself.
class RecordingEcdh final : public Recording<core::EcdhKeyDerivationBuilder> {
 public:
  using Recording::Recording;
  core::AsyncResult<std::unique_ptr<core::Key>, core::EcdhDeriveKeyError> ecdh_derive_key(const core::Key& k,
                                                                                         core::EcdhParams p) override {
    saw_key(k);
    seen_->ecdh = std::move(p);
    co_return new_key(0xd1);
  }
};

// The KDF counterpart: keeps the pseudo-random function and the input description separately so
// that a test can check each one.
class RecordingKdf final : public Recording<core::Sp800_108KeyDerivationBuilder> {
 public:
  using Recording::Recording;
  core::AsyncResult<std::unique_ptr<core::Key>, core::Sp800_108DeriveKeyError> sp800_108_derive_key(
      const core::Key& k, core::Sp800_108KdfType prf, core::Sp800_108DataType data) override {
    saw_key(k);
    seen_->prf = prf;
    seen_->data = std::move(data);
    co_return new_key(0xd2);
  }
};

// Keeps the wrapped bytes and the IV as they arrive, so a test can tell whether the two were
// exchanged on the way.
class RecordingUnwrap final : public Recording<core::AesNoPaddingUnwrapKeyBuilder> {
 public:
  using Recording::Recording;
  core::AsyncResult<std::unique_ptr<core::Key>, core::AesNoPaddingUnwrapKeyError> unwrap_key_aes_no_padding(
      const core::Key& k, core::Bytes wrapped, std::optional<core::Bytes> iv) override {
    saw_key(k);
    seen_->wrapped = std::move(wrapped);
    seen_->iv = std::move(iv);
    co_return new_key(0xd3);
  }
};

// Imports take no base key, so this one counts its action itself and leaves base_handle empty.
class RecordingImport final : public Recording<core::KeyImportBuilder> {
 public:
  // Without an error the import succeeds; with one, each call to the builder fails with it.
  RecordingImport(std::shared_ptr<Seen> seen, std::optional<core::KeyImportError> fails)
      : Recording(std::move(seen)), fails_(std::move(fails)) {}
  core::AsyncResult<std::unique_ptr<core::Key>, core::KeyImportError> import_key() override {
    // Counted before the error is returned, so a failed import still shows that the builder was
    // reached.
    ++seen_->actions;
    if (fails_) co_return std::unexpected(*fails_);
    co_return new_key(0xd4);
  }

 private:
  std::optional<core::KeyImportError> fails_;
};

// The handle owns the key, and the test must free it with delete_handle<JavaKey>. It stays valid
// across several derivations, since the natives only borrow it.
jlong key_handle(uint64_t hsm_handle) { return into_handle(JavaKey{new_key(hsm_handle)}).value(); }

// The handle of the key a terminal native returned (freed), or 0 with the exception's text.
std::pair<uint64_t, std::string> outcome(jlong returned) {
  // The exception is taken first in either case, so none is pending when the next native is
  // called. It is returned even beside a valid key, so a comparison with an empty text also proves
  // that a success threw nothing.
  std::string exception = thrown();
  if (returned == 0) return {0, exception};
  auto key = from_handle<JavaKey>(returned);
  // The number is copied out before the handle is deleted, because deleting it ends the key that
  // holds the number.
  const uint64_t h = (*key)->get()->as<keys::HsmKey>()->hsm_handle();
  (void)delete_handle<JavaKey>(returned);
  return {h, exception};
}

TEST_F(KeyNatives, EcdhDeriveKeyArgumentsAndOnceOnly) {
  Locals l;
  auto seen = std::make_shared<Seen>();
  // The builder moves into the handle, and the test keeps only the shared record. From here on it
  // is reached through the natives alone, as Java would reach it.
  const jlong builder = into_handle(JavaEcdhKeyDerivationBuilder(std::make_unique<RecordingEcdh>(seen))).value();
  const jlong key = key_handle(0x51);
  const std::string once = std::string(kUnexpected) + "Expected ECDH Key Derivation Builder to be used only once to build a key";
  using namespace std::string_literals;

  // Refused before the builder is touched: a bad key handle, a null array (x borrowed, then released).
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
                env(), nullptr, builder, 0, bytes(l, {1}), bytes(l, {2}))),
            std::make_pair(uint64_t{0}, std::string(kUnexpected) + "Implementation error: null CoreKey handle"));
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
                env(), nullptr, builder, key, bytes(l, {1}), nullptr)),
            std::make_pair(uint64_t{0}, "DataException: The input data pointer to the cryptographic operation was NULL."s));
  // Neither refusal reached the builder, and neither spent it, as the successful derivation
  // further down with the same handle confirms.
  EXPECT_EQ(seen->actions, 0);
  // Attributes: a refused one leaves the builder usable; an unknown name is reported as such.
  Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1addAttribute(
      env(), nullptr, builder, attribute(l, "SIGN", boolean(l, true)));
  // SIGN true converts without trouble, so this error comes from the builder's refusal and not
  // from the attribute conversion.
  EXPECT_EQ(thrown(), "AttributeException: An attribute being specified is not supported: Unsupported attribute");
  Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1addAttribute(
      env(), nullptr, builder, attribute(l, "SIZE", integer(l, 128)));
  EXPECT_EQ(thrown(), "");

  // The two coordinates differ in length and content, so exchanging them would change the point
  // that is compared below. The earlier errors have not used up the builder, and 0xd1 shows that
  // it ran.
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
                env(), nullptr, builder, key, bytes(l, {0x0a, 0x0b}), bytes(l, {0x0c}))),
            std::make_pair(uint64_t{0xd1}, ""s));
  ASSERT_TRUE(seen->ecdh);
  EXPECT_EQ(seen->ecdh->peer_point, core::EcPoint(std::vector<uint8_t>{0x0a, 0x0b}, std::vector<uint8_t>{0x0c}));
  // The native takes only the two coordinates, so shared data must be absent and the KDF must be
  // the value for none.
  EXPECT_FALSE(seen->ecdh->shared_data);
  EXPECT_EQ(seen->ecdh->kdf, core::EcdhParams::kNoKdf);
  EXPECT_EQ(seen->base_handle, 0x51u);
  // Only SIZE was recorded, as 128 bits / 8 = 16 bytes; the refused SIGN is missing.
  EXPECT_EQ(seen->attributes, std::vector<Attribute>{Attribute::of<AT::Size>(16)});

  // Spent: a second derivation and any attribute fail with the once-only text.
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
                env(), nullptr, builder, key, bytes(l, {1}), bytes(l, {2}))),
            std::make_pair(uint64_t{0}, once));
  // A null LABEL is a valid attribute in the conversion table, so the error can only come from the
  // builder being spent.
  Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1addAttribute(
      env(), nullptr, builder, attribute(l, "LABEL", nullptr));
  EXPECT_EQ(thrown(), once);
  // Still one: the second derivation was stopped before it reached the recording builder.
  EXPECT_EQ(seen->actions, 1);
  Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1delete(env(), nullptr, builder);

  // A deleted key spends the builder without reaching it.
  const jlong second = into_handle(JavaEcdhKeyDerivationBuilder(std::make_unique<RecordingEcdh>(seen))).value();
  // A valid handle to a JavaKey with no key inside. This differs from handle 0 above, which is
  // refused earlier with another text and leaves the builder open.
  const jlong empty = into_handle(JavaKey{}).value();
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
                env(), nullptr, second, empty, bytes(l, {1}), bytes(l, {2}))),
            std::make_pair(uint64_t{0}, "KeyUsageException: Key not found"s));
  // The same builder now gets a good key and still fails, so the attempt with the empty key has
  // used it up.
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1ecdhDeriveKey(
                env(), nullptr, second, key, bytes(l, {1}), bytes(l, {2}))),
            std::make_pair(uint64_t{0}, once));
  // The record is shared with the first builder, so the count of 1 is that builder's derivation
  // and the second one added nothing.
  EXPECT_EQ(seen->actions, 1);
  Java_com_quendozxo_orvelant_jce_jni_EcdhKeyDerivationBuilder_do_1delete(env(), nullptr, second);
  (void)delete_handle<JavaKey>(empty);
  (void)delete_handle<JavaKey>(key);
}

TEST_F(KeyNatives, AesCmacKdfInputChecksInOrder) {
  Locals l;
  auto seen = std::make_shared<Seen>();
  const jlong key = key_handle(0x52);
  const std::string once =
      std::string(kUnexpected) + "Expected AES CMAC Key Derivation Builder to be used only once to build a key";
  const std::string u32 = std::string(kUnexpected) + "invalid jlong, in jlong => u32 conversion";
  const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Keeps the argument order in one place; b is the builder, k the key and offset the position of
  // the counter in the input.
  auto derive = [&](jlong b, jlong k, jbyteArray input, jlong offset) {
    return outcome(Java_com_quendozxo_orvelant_jce_jni_AesCmacKdfKeyDerivationBuilder_do_1aesCmacKdfDeriveKey(
        env(), nullptr, b, k, input, offset));
  };
  // Each call gives an unused builder on the same record, so the action count covers all of them.
  // The caller has to delete each handle.
  auto fresh = [&] { return into_handle(JavaAesCmacKdfKeyDerivationBuilder(std::make_unique<RecordingKdf>(seen))).value(); };

  // Refused by the native: the builder stays open.
  const jlong b1 = fresh();
  EXPECT_EQ(derive(b1, key, nullptr, 0).second, "DataException: The input data pointer to the cryptographic operation was NULL.");
  EXPECT_EQ(derive(b1, key, bytes(l, ten), -1).second, u32);
  // The offset must fit an unsigned 32-bit number. Both sides of the range are tried: -1 lies
  // below it, and 1 << 32 = 4294967296 is one above its maximum, 4294967295.
  EXPECT_EQ(derive(b1, key, bytes(l, ten), jlong{1} << 32).second, u32);
  // The builder's own order: once-only, empty input, offset, key.
  EXPECT_EQ(derive(b1, key, bytes(l, {}), 0).second,
            std::string(kUnexpected) + "The fixed input data of the key derivation is empty");
  // The arguments are good this time, so the text shows that the empty input of the call before
  // has spent b1. The earlier null array and bad offsets had not, or that call would have reported
  // this text instead.
  EXPECT_EQ(derive(b1, key, bytes(l, ten), 0).second, once);
  const jlong b2 = fresh();
  // The input has ten bytes, so offset 11 lies past its end. Offset 10 is the last one allowed and
  // puts the counter right after the data, as the successful call with b4 uses it.
  EXPECT_EQ(derive(b2, key, bytes(l, ten), 11).second,
            std::string(kUnexpected) + core::CommonDataError(core::CommonDataError::Kind::DataInvalid).display());
  const jlong b3 = fresh();
  const jlong empty = into_handle(JavaKey{}).value();
  // Input and offset are valid here, so the only thing left to refuse is the missing key.
  EXPECT_EQ(derive(b3, empty, bytes(l, ten), 10).second, "KeyUsageException: Key not found");
  EXPECT_EQ(seen->actions, 0);

  const jlong b4 = fresh();
  // The same arguments as for b3 but with a real key, which now reaches the builder and returns
  // its 0xd2.
  EXPECT_EQ(derive(b4, key, bytes(l, ten), 10), std::make_pair(uint64_t{0xd2}, std::string()));
  EXPECT_EQ(seen->prf, core::Sp800_108KdfType::aes_cmac());
  ASSERT_TRUE(seen->data);
  // The pointer is null when the data has another form than fixed input, so it is checked before
  // it is used.
  const auto* fixed = seen->data->as_fixed_input();
  ASSERT_NE(fixed, nullptr);
  // The counter is 16 bits wide and sits at the offset that was passed, 10. The ten input bytes
  // must arrive unchanged, with no room for the counter cut into them.
  EXPECT_EQ(fixed->counter_format().width_bits, 16u);
  EXPECT_EQ(fixed->counter_offset(), 10u);
  EXPECT_EQ(std::vector<uint8_t>(fixed->enc_info().begin(), fixed->enc_info().end()), ten);
  EXPECT_EQ(seen->base_handle, 0x52u);
  // Spent builders need deleting too: using one up does not release its handle.
  for (jlong b : {b1, b2, b3, b4}) Java_com_quendozxo_orvelant_jce_jni_AesCmacKdfKeyDerivationBuilder_do_1delete(env(), nullptr, b);
  (void)delete_handle<JavaKey>(empty);
  (void)delete_handle<JavaKey>(key);
}

TEST_F(KeyNatives, UnwrapHandsOverBytesAndParameters) {
  Locals l;
  auto seen = std::make_shared<Seen>();
  const jlong key = key_handle(0x53);
  // The IV is fixed when the mechanism is built, not passed with the unwrap, so the native later
  // takes just the key and the wrapped bytes. The test checks that A6 A6 still arrives with them.
  UnwrapKeyBuilder mechanism{UnwrapKeyBuilder::AesNoPadding{std::make_unique<RecordingUnwrap>(seen), core::Bytes{0xa6, 0xa6}}};
  const jlong builder = into_handle(JavaUnwrapKeyBuilder(std::make_unique<UnwrapKeyBuilder>(std::move(mechanism)))).value();
  // A null array is refused before the builder is spent; the unwrap further down succeeds with the
  // same handle.
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder_do_1unwrap(env(), nullptr, builder, key, nullptr)).second,
            "DataException: The input data pointer to the cryptographic operation was NULL.");
  Java_com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder_do_1addAttribute(env(), nullptr, builder,
                                                                         attribute(l, "LABEL", text(l, u"unwrapped")));
  EXPECT_EQ(thrown(), "");
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder_do_1unwrap(env(), nullptr, builder, key,
                                                                                    bytes(l, {9, 8, 7}))),
            std::make_pair(uint64_t{0xd3}, std::string()));
  EXPECT_EQ(seen->wrapped, (core::Bytes{9, 8, 7}));
  // Checks the outer optional first, that an unwrap recorded its IV at all, since the next line
  // dereferences it. That line then compares the inner one, which must hold the two bytes.
  ASSERT_TRUE(seen->iv);
  EXPECT_EQ(*seen->iv, std::optional<core::Bytes>(core::Bytes{0xa6, 0xa6}));
  EXPECT_EQ(seen->attributes, std::vector<Attribute>{Attribute::of<AT::Label>("unwrapped")});
  // Nonempty input and the same key, so only the spent builder explains the failure. Its text says
  // "unwrap a key" where the other builders say "build a key".
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder_do_1unwrap(env(), nullptr, builder, key,
                                                                                    bytes(l, {1}))).second,
            std::string(kUnexpected) + "Expected Unwrap Key Builder to be used only once to unwrap a key");
  Java_com_quendozxo_orvelant_jce_jni_UnwrapKeyBuilder_do_1delete(env(), nullptr, builder);
  (void)delete_handle<JavaKey>(key);
}

TEST_F(KeyNatives, ImportKeyOnceAndItsErrors) {
  auto seen = std::make_shared<Seen>();
  const std::string once = std::string(kUnexpected) + "Expected Rsa Private Import Key Builder to be used only once to build a key";
  // No error is set, so the first import succeeds and the second must fail just because the
  // builder was used.
  const jlong ok = into_handle(JavaRsaPrivateKeyImportBuilder(std::make_unique<RecordingImport>(seen, std::nullopt))).value();
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder_do_1importKey(env(), nullptr, ok)),
            std::make_pair(uint64_t{0xd4}, std::string()));
  EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder_do_1importKey(env(), nullptr, ok)).second,
            once);
  // The common errors in the rows convert to KeyImportError, so one table covers an error of the
  // import itself and errors from the shared families.
  const struct {
    core::KeyImportError error;
    std::string want;
  } rows[] = {
      {core::KeyImportError(core::KeyImportError::Kind::ReadOnlyConnection),
       std::string(kUnexpected) + std::string(core::kReadOnlyConnectionText)},
      {core::CommonKeyCreationError(core::CommonKeyCreationError::Kind::CommonKeyCreationError),
       "KeyCreationException: "},
      {core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed),
       std::string(kUnexpected) + "The requested function could not be performed."},
  };
  for (const auto& row : rows) {
    // Each row needs a builder of its own, since the first import spends it whether it succeeds or
    // not.
    const jlong b = into_handle(JavaRsaPrivateKeyImportBuilder(std::make_unique<RecordingImport>(seen, row.error))).value();
    const std::string got =
        outcome(Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder_do_1importKey(env(), nullptr, b)).second;
    // Compares only the beginning, so a row may leave out the detail that follows:
    // "KeyCreationException: " checks 22 characters, which settles the class but not its message.
    // A shorter text still fails, because substr then returns what there is.
    EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.error.debug();
    // The builder would return the row's error again if it were reached a second time, so getting
    // the once-only text proves that it was not.
    EXPECT_EQ(outcome(Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder_do_1importKey(env(), nullptr, b)).second,
              once) << "a failed import spends the builder";
    Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder_do_1delete(env(), nullptr, b);
  }
  Java_com_quendozxo_orvelant_jce_jni_RsaPrivateKeyImportBuilder_do_1delete(env(), nullptr, ok);
}

// Without a runtime every terminal operation fails with its member's text and spends the builder;
// the suite runs in a process of its own, which never starts the runtime.
TEST(KeyNativesWithoutRuntime, EachMemberNamesTheMissingRuntime) {
  // The runtime belongs to the whole process, and this test means something only before it is
  // started. If the KeyNatives suite ran first in the same process the test is skipped, not
  // failed.
  if (sdk::runtime_initialized()) GTEST_SKIP() << "the runtime of another suite in this process is running";
  auto seen = std::make_shared<Seen>();
  // None of these importers is set to fail, so an error seen below cannot be theirs.
  auto importer = [&] { return std::make_unique<RecordingImport>(seen, std::nullopt); };
  // The wrappers are plain objects here, without handles, because the rows call the C++ functions
  // beneath the natives. Errors then come back as results to inspect, not as pending Java
  // exceptions.
  JavaSymmetricKeyImportBuilder symmetric(importer());
  JavaRsaPrivateKeyImportBuilder rsa_private(importer());
  JavaRsaPublicKeyImportBuilder rsa_public(importer());
  JavaEcPrivateKeyImportBuilder ec_private(importer());
  JavaEcPublicKeyImportBuilder ec_public(importer());
  JavaEcdhKeyDerivationBuilder ecdh(std::make_unique<RecordingEcdh>(seen));
  JavaAesCmacKdfKeyDerivationBuilder kdf(std::make_unique<RecordingKdf>(seen));
  const JavaKey key{new_key(0x54)};
  // Ten bytes of value 7. With 10 as the KDF's offset this input passes the checks of the previous
  // tests, so the missing runtime is the first thing that can fail.
  const std::vector<uint8_t> ten(10, 7);
  // The text shared by the members without a message of their own: the EC imports and both
  // derivations. The symmetric and RSA imports each name their operation instead.
  const std::string spawn = "Internal error: Spawn blocking failed because runtime not initialized";
  const struct {
    const char* member;
    // The functions capture the builders by reference, so calling one twice works on the same
    // builder; the second call depends on this.
    std::function<JniResult<JavaKey>()> run;
    std::string want;
  } rows[] = {
      {"symmetric import", [&] { return import_key(symmetric); },
       "Failed to import symmetric key because runtime is not initialized"},
      {"RSA private import", [&] { return import_key(rsa_private); },
       "Failed to import rsa private key because runtime is not initialized"},
      {"RSA public import", [&] { return import_key(rsa_public); },
       "Failed to import rsa public key because runtime is not initialized"},
      {"EC private import", [&] { return import_key(ec_private); }, spawn},
      {"EC public import", [&] { return import_key(ec_public); }, spawn},
      {"ECDH", [&] { return ecdh_derive_key(ecdh, key, ten, ten); }, spawn},
      {"AES-CMAC KDF", [&] { return aes_cmac_kdf_derive_key(kdf, key, ten, 10); }, spawn},
  };
  for (const auto& row : rows) {
    auto r = row.run();
    ASSERT_FALSE(r) << row.member;
    // The cause is checked apart from the message, because a JniResult keeps the two separately
    // and only the natives turn them into a Java exception.
    EXPECT_EQ(r.error().cause(), Cause::InternalException_UNEXPECTED_ERROR) << row.member;
    EXPECT_EQ(r.error().message(), "Unexpected error with the Provider: " + row.want) << row.member;
    // The second run must fail differently. If the first failure had left the builder unspent, the
    // missing runtime would be reported again with the same text. Only the difference is checked,
    // not the wording.
    auto again = row.run();
    ASSERT_FALSE(again) << row.member;
    EXPECT_NE(again.error().message(), r.error().message()) << row.member << ": the failed operation spent the builder";
  }
  // The operations failed before the work was handed to a builder, even though each wrapper was
  // spent.
  EXPECT_EQ(seen->actions, 0) << "no builder ran";
}

// ---- the mapping tables ----

std::string java_text(const ThrowJavaException& e) {
  // Puts class, cause and message into one text. The cause is needed because one class serves
  // several: an InternalException can stand for INTERNAL_ERROR or UNEXPECTED_ERROR, and the class
  // alone would not show which row of a table was picked.
  return fmt::format("{} {}: {}", cause_row(e.cause()).class_name, cause_row(e.cause()).cause_name, e.message());
}

// Each entry of the table passes an error together with the mapping of the operation it came from,
// since the same error can end up as different exceptions. This needs neither the runtime nor a
// Java object.
TEST(KeyErrorMapping, RowsOfEachFamily) {
  using namespace mapping;
  using core::CommonAuthenticationError;
  using core::CommonDeviceError;
  using core::CommonKeyUsageError;
  // Wrapped inside other errors below, to see whether their mapping shows the text of the inner
  // error or their own.
  const auto inner = core::Error(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
  // The expected texts are taken from the errors' own display, so the rows check which message is
  // passed on and not how it is worded.
  const std::string failed = core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed).display();
  const std::string device_lost = CommonDeviceError(CommonDeviceError::Kind::Disconnected).display();
  const auto read_only = core::attribute_read_only_error(Attribute::of<AT::Local>(true));
  const core::AddAttributeError internal(core::AddAttributeError::Kind::Internal, inner);
  // Rows come in pairs where the operation or the nesting decides. An internal error while adding
  // an attribute is INTERNAL_ERROR for key management but UNEXPECTED_ERROR for generation. For
  // reading attributes, the error's own Disconnected kind becomes a ProviderException, while a
  // device error of the same name nested in it stays an UNEXPECTED_ERROR. The limit in the text
  // about too many keys, 18446744073709551615, is the largest unsigned 64-bit number.
  const struct {
    std::string got;
    std::string want;
  } rows[] = {
      {java_text(map_error<core::AddAttributeError>(read_only, kAddAttributeKeyManagement)),
       "AttributeException ATTRIBUTE_READ_ONLY: Unable to modify Read Only attribute: " + read_only.display()},
      {java_text(map_error<core::AddAttributeError>(read_only, kAddAttributeGeneration)),
       "AddAttributeException ATTRIBUTE_READ_ONLY: Supplied attribute is read only. " + read_only.display()},
      {java_text(map_error<core::AddAttributeError>(internal, kAddAttributeKeyManagement)),
       "InternalException INTERNAL_ERROR: System error with the Provider: " + failed},
      {java_text(map_error<core::AddAttributeError>(internal, kAddAttributeGeneration)),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: " + failed},
      {java_text(map_error<core::FindObjectsError>(core::FindObjectsError(core::FindObjectsError::Kind::Disconnected), kFindObjects)),
       "ProviderException DISCONNECTED: The underlying Provider connection was lost: " + device_lost},
      {java_text(map_error<core::FindObjectsError>(core::FindObjectsError(core::FindObjectsError::Kind::IncompleteTemplate), kFindObjects)),
       "AttributeException INCOMPLETE_ATTRIBUTE_MAP: Attributes being specified are incomplete: Incomplete template"},
      {java_text(map_error<core::FindObjectsError>(core::FindObjectsError(core::FindObjectsError::Kind::InconsistentTemplate), kFindObjects)),
       "AttributeException INCONSISTENT_TEMPLATE: Attributes being specified are inconsistent: Inconsistent template"},
      {java_text(map_error<core::FindObjectsError>(core::FindObjectsError(core::FindObjectsError::Kind::TooManyKeysFound, {uint64_t{3}}), kFindObjects)),
       "InternalException INTERNAL_ERROR: System error with the Provider: Expected to find utmost 18446744073709551615 keys. Found 3 keys"},
      {java_text(map_error<core::FindObjectsError>(core::FindObjectsError(core::FindObjectsError::Kind::UserNotLoggedIn), kFindObjects)),
       "AuthenticationException UNAUTHENTICATED: Unable to perform the requested operation because Provider is unauthenticated: No appropriate user is logged in to perform the desired action."},
      {java_text(map_error<core::GetObjectAttributesError>(core::GetObjectAttributesError(core::GetObjectAttributesError::Kind::InvalidObject), kGetObjectAttributes)),
       "KeyUsageException KEY_NOT_FOUND: Key not found"},
      {java_text(map_error<core::GetObjectAttributesError>(core::GetObjectAttributesError(core::GetObjectAttributesError::Kind::Disconnected), kGetObjectAttributes)),
       "ProviderException DISCONNECTED: The underlying Provider connection was lost: Underlying connection to provider was lost"},
      {java_text(map_error<core::GetObjectAttributesError>(core::GetObjectAttributesError(CommonDeviceError(CommonDeviceError::Kind::Disconnected)), kGetObjectAttributes)),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: " + device_lost},
      {java_text(to_java_exception(core::GetAttributeErrorResponse{AT::Value, core::GetAttributeError(core::GetAttributeError::Kind::AttributeSensitive), std::nullopt})),
       "AttributeException SENSITIVE_ATTRIBUTE: The specified attribute can not be retrieved from the HSM: Error getting attribute Discriminant(6). Error: AttributeSensitive"},
      {java_text(to_java_exception(core::GetAttributeErrorResponse{AT::Label, core::GetAttributeError(core::GetAttributeError::Kind::Internal, inner), std::nullopt})),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: Error getting attribute Discriminant(8). Error: Internal(" + inner.debug() + ")"},
      {java_text(to_java_exception(session::GetAttributesError(session::GetAttributesError::Kind::UnexpectedNumberOfResponse, {uint64_t{2}, uint64_t{1}}))),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: IE000: Expected exactly 2 attribute response, but got 1"},
      {java_text(map_error<core::CreateGetAttributesBuilderError>(core::CreateGetAttributesBuilderError(core::CreateGetAttributesBuilderError::Kind::UnsupportedObject), kCreateGetAttributesBuilder)),
       "KeyUsageException UNSUPPORTED_KEY_TYPE: Key type is not supported."},
      {java_text(map_error<core::CreateGetAttributesBuilderError>(core::CreateGetAttributesBuilderError(core::CreateGetAttributesBuilderError::Kind::InvalidSession), kCreateGetAttributesBuilder)),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: The session provided is not valid"},
      {java_text(map_error<core::FindObjectsBuilderError>(core::FindObjectsBuilderError(core::FindObjectsBuilderError::Kind::Internal, inner), kFindObjectsBuilder)),
       "InternalException INTERNAL_ERROR: System error with the Provider: " + failed},
      {java_text(map_error<core::EcdhDeriveKeyError>(core::EcdhDeriveKeyError(core::EcdhDeriveKeyError::Kind::EcPointDerDecoding, inner), kEcdhDeriveKey)),
       "KeyUsageException KEY_TYPE_INCONSISTENT: The specified key is not the correct type of key to use with the specified mechanism."},
      {java_text(map_error<core::GenerateKeyError>(core::GenerateKeyError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)), kGenerateKey)),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: " + failed},
      {java_text(map_error<core::PersistKeyError>(core::PersistKeyError(CommonKeyUsageError(CommonKeyUsageError::Kind::KeyHandleInvalid)), kPersistKey)),
       "KeyUsageException KEY_NOT_FOUND: Key not found"},
      {java_text(map_error<core::PersistKeyError>(core::PersistKeyError(CommonKeyUsageError(CommonKeyUsageError::Kind::KeyFunctionNotPermitted)), kPersistKey)),
       "KeyUsageException KEY_FUNCTION_NOT_PERMITTED: An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to allow it to do."},
      {java_text(map_error<core::PersistKeyError>(core::PersistKeyError(CommonKeyUsageError(CommonKeyUsageError::Kind::KeySizeRange)), kPersistKey)),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: " + CommonKeyUsageError(CommonKeyUsageError::Kind::KeySizeRange).display()},
      {java_text(map_error<core::PersistKeyError>(core::PersistKeyError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly)), kPersistKey)),
       "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: A write operation was attempted on a read-only session"},
  };
  // The mappings have already run while the table was built, so only finished strings are compared
  // here, and a mismatch does not stop the remaining rows.
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);

  // An already persistent key is no exception; the other persist errors are.
  EXPECT_FALSE(map_persist_key_error_to_result(
      core::PersistKeyError(core::PersistKeyError::Kind::KeyAlreadyPersistent, {core::Arg::name("0x42")})));
  // The result is set when there is an exception to throw and empty when the caller may go on as
  // if the key had just been persisted.
  EXPECT_TRUE(map_persist_key_error_to_result(
      core::PersistKeyError(CommonAuthenticationError(CommonAuthenticationError::Kind::UserNotLoggedIn))));
}

}  // namespace
}  // namespace orvelant::jni
