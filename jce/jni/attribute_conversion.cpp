// Key attributes across JNI.
#include "orvelant/jni/attribute_conversion.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>

#include "orvelant/jni/java_calls.h"
#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::jni {
namespace {

using AT = core::AttributeType;
constexpr std::string_view kTarget = kAttributeConversionTarget;
// The slash form is what JNI class lookup takes, and the type is `const char*` because
// `LocalClass` hands it on as a C string.
constexpr const char* kCoreAttributeClass = "com/quendozxo/orvelant/jce/provider/attributes/CoreAttribute";
constexpr std::string_view kNullObjectText = "JNI call received a null object";
constexpr std::string_view kKeyTypeClass = "com/quendozxo/orvelant/jce/provider/attributes/KeyType";
constexpr std::string_view kObjectClassClass = "com/quendozxo/orvelant/jce/provider/attributes/ObjectClassType";
// Shared by both directions: a negative Integer coming in, and a number or an array length above
// the Java int range going out.
constexpr std::string_view kOutOfRangeText = "out of range integral type conversion attempted";

// The Java class a name's value must have.
enum class JavaValue : uint8_t { ObjectClass, KeyType, Bytes, BigInt, Text, Integer, Boolean };

// One row serves both directions. `convert_java_attribute` finds it by name and
// `java_attribute_array` by type; `value` then picks the branch in `convert_value` or
// `java_value`.
struct NameRow {
  std::string_view name;  // the KeyAttribute constant
  AT type;
  // Must agree with the value type that the core attribute holds. Bytes and BigInt both take a
  // Java byte array and differ in the core type they become.
  JavaValue value;
};

// The names a builder accepts, compared byte for byte.
constexpr std::array<NameRow, 29> kNames{{
    {"OBJECT_CLASS", AT::ObjectClass, JavaValue::ObjectClass},
    {"KEY_TYPE", AT::KeyType, JavaValue::KeyType},
    {"EC_PARAMS", AT::EcParams, JavaValue::Bytes},
    {"EC_POINT", AT::EcPoint, JavaValue::Bytes},
    {"KCV", AT::KeyCheckValue, JavaValue::Bytes},
    {"VALUE", AT::Value, JavaValue::Bytes},
    {"LABEL", AT::Label, JavaValue::Text},
    {"CRT_COEFFICIENT", AT::Coefficient, JavaValue::BigInt},
    {"PRIME_EXPONENT_P", AT::Exponent1, JavaValue::BigInt},
    {"PRIME_EXPONENT_Q", AT::Exponent2, JavaValue::BigInt},
    {"MODULUS", AT::Modulus, JavaValue::BigInt},
    {"PRIME_P", AT::Prime1, JavaValue::BigInt},
    {"PRIME_Q", AT::Prime2, JavaValue::BigInt},
    {"PRIVATE_EXPONENT", AT::PrivateExponent, JavaValue::BigInt},
    {"PUBLIC_EXPONENT", AT::PublicExponent, JavaValue::BigInt},
    {"MODULUS_BITS", AT::ModulusBits, JavaValue::Integer},
    {"SIZE", AT::Size, JavaValue::Integer},
    {"DECRYPT", AT::Decrypt, JavaValue::Boolean},
    {"DERIVE", AT::Derive, JavaValue::Boolean},
    {"ENCRYPT", AT::Encrypt, JavaValue::Boolean},
    {"EXTRACTABLE", AT::Extractable, JavaValue::Boolean},
    {"LOCAL", AT::Local, JavaValue::Boolean},
    {"PRIVATE", AT::Private, JavaValue::Boolean},
    {"SIGN", AT::Sign, JavaValue::Boolean},
    {"TOKEN", AT::Token, JavaValue::Boolean},
    {"UNWRAP", AT::Unwrap, JavaValue::Boolean},
    {"VERIFY", AT::Verify, JavaValue::Boolean},
    {"WRAP", AT::Wrap, JavaValue::Boolean},
    {"WRAP_WITH_TRUSTED", AT::WrapWithTrusted, JavaValue::Boolean},
}};

// The pointer goes into the constant table, so it stays valid for the life of the program. Case
// counts: "LABEL" is found, "Label" gives null.
const NameRow* row_of_name(std::string_view name) {
  for (const auto& row : kNames) {
    if (row.name == name) return &row;
  }
  return nullptr;
}
// Each type stands in one row of the table, so the name found here is the one that the builder
// direction accepts for the same type.
const NameRow* row_of_type(AT type) {
  for (const auto& row : kNames) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Makes a refusal one `return` statement: `nullopt_t` converts to whichever optional the caller
// returns. Raising a Java exception does not unwind C++ frames, so the caller has to return at
// once and leave the exception pending.
std::nullopt_t fail(JNIEnv* env, const ThrowJavaException& e) {
  e.throw_java_exception(env);
  return std::nullopt;
}
std::nullopt_t null_object(JNIEnv* env) {
  return fail(env, exc::InternalException::UNEXPECTED_ERROR(std::string(kNullObjectText)));
}
// An attribute whose value is null: the caller's mistake, as a value of the wrong class is.
std::nullopt_t null_value(JNIEnv* env, std::string_view name) {
  return fail(env,
              exc::AttributeException::INVALID_ATTRIBUTE_VALUE(fmt::format("The value of attribute {} is null", name)));
}

// A local reference to a class, released on scope exit.
class LocalClass {
 public:
  // Null, with the VM's error pending, when the class cannot be had.
  LocalClass(JNIEnv* env, const char* name) : env_(env), cls_(call::find_class(env, name).value_or(nullptr)) {}
  // JNI allows DeleteLocalRef while an exception is pending, so this may run on the failure paths
  // too.
  ~LocalClass() {
    if (cls_ != nullptr) env_->DeleteLocalRef(cls_);
  }
  // A copy would delete the same local reference twice.
  LocalClass(const LocalClass&) = delete;
  LocalClass& operator=(const LocalClass&) = delete;
  jclass get() const { return cls_; }

 private:
  // A JNIEnv belongs to one thread, so an object of this class must be destroyed on the thread
  // that made it.
  JNIEnv* env_;
  jclass cls_;
};

// A value object of another class than its name requires: calling that class's method on it
// would be undefined in the VM, so it is refused, as the caller's mistake it is.
std::nullopt_t wrong_class(JNIEnv* env, std::string_view name, std::string_view java_class) {
  return fail(env, exc::AttributeException::INVALID_ATTRIBUTE_VALUE(
                       fmt::format("The value of attribute {} is not a {}", name, java_class)));
}

// True when `value` is of `cls`; false with the refusal thrown, or with the VM's exception pending
// when the class is missing.
bool of_class(JNIEnv* env, jobject value, const LocalClass& cls, std::string_view name, const char* java_class) {
  // Callers must refuse a null `value` first: JNI's IsInstanceOf answers true for null, so null
  // would pass this check. `java_class` serves the message alone, which is how the byte array
  // check can look up "[B" and still report "byte[]".
  if (cls.get() == nullptr) return false;
  const auto of = call::is_instance_of(env, value, cls.get());
  if (!of) return false;
  if (*of) return true;
  // The returned `nullopt` is dropped; what counts here is the exception it leaves pending.
  wrong_class(env, name, java_class);
  return false;
}

// A null Boolean is refused, not read as false.
std::optional<bool> boolean_value(JNIEnv* env, jobject value, std::string_view name) {
  if (value == nullptr) {
    ORV_ERROR(kTarget, "Java Boolean object ref is null");
    return null_value(env, name);
  }
  LocalClass cls(env, "java/lang/Boolean");
  if (!of_class(env, value, cls, name, "java/lang/Boolean")) return std::nullopt;
  auto method = call::method_id(env, cls.get(), "booleanValue", "()Z");
  if (!method) return std::nullopt;
  const auto flag = call::boolean_method(env, value, *method);
  // Nothing is thrown here, because the failed call has left its own exception pending; the log
  // line only adds context.
  if (!flag) {
    ORV_ERROR(kTarget, "Unable to get boolean value from Java Boolean object");
    return std::nullopt;
  }
  return *flag;
}

std::optional<uint32_t> integer_value(JNIEnv* env, jobject value, std::string_view name) {
  if (value == nullptr) {
    ORV_ERROR(kTarget, "Java Integer object ref is null");
    return null_value(env, name);
  }
  LocalClass cls(env, "java/lang/Integer");
  if (!of_class(env, value, cls, name, "java/lang/Integer")) return std::nullopt;
  auto method = call::method_id(env, cls.get(), "intValue", "()I");
  if (!method) return std::nullopt;
  const auto got = call::int_method(env, value, *method);
  if (!got) {
    ORV_ERROR(kTarget, "Unable to get int value from Java Integer object");
    return std::nullopt;
  }
  const jint number = *got;
  // Has to come before the cast. As unsigned, -8 would be 4294967288, a multiple of 8 that would
  // pass the key size check in `convert_value`.
  if (number < 0) {
    return fail(env, exc::AttributeException::INVALID_ATTRIBUTE_VALUE(
                         fmt::format("The value of attribute {} is negative: {}", name, kOutOfRangeText)));
  }
  return static_cast<uint32_t>(number);
}

// The array's bytes, copied by the VM straight into wiping storage.
std::optional<util::SecureBytes> bytes_value(JNIEnv* env, jobject value, std::string_view name) {
  // Null goes first because the class check below would let it through.
  if (value == nullptr) return null_value(env, name);
  LocalClass cls(env, "[B");
  if (!of_class(env, value, cls, name, "byte[]")) return std::nullopt;
  // The cast itself checks nothing; it relies on `of_class` having confirmed a byte array.
  JavaByteArray bytes(env, static_cast<jbyteArray>(value));
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).take();
}

// A label: the empty text for null. Text that the VM's modified UTF-8 cannot carry as valid UTF-8
// (U+0000, an unpaired surrogate, a character beyond U+FFFF) is refused with DATA_INVALID.
std::optional<std::string> label_value(JNIEnv* env, jobject value, std::string_view name) {
  // Null is accepted here, unlike in the other value readers, which refuse it with an exception.
  if (value == nullptr) return std::string();
  LocalClass cls(env, "java/lang/String");
  if (!of_class(env, value, cls, name, "java/lang/String")) return std::nullopt;
  auto text = JavaString(env, static_cast<jstring>(value)).to_str();
  if (!text) return fail(env, text.error());
  // The unsigned type matters: where plain `char` is signed, the byte 0xF0 is -16 and the
  // comparison below would never be true.
  for (unsigned char c : *text) {
    // UTF-8 lead bytes of three-byte sequences end at 0xEF. The euro sign, E2 82 AC, passes;
    // U+1F600, F0 9F 98 80, is refused.
    if (c >= 0xF0) return fail(env, exc::DataException::DATA_INVALID());  // a four-byte sequence
  }
  return std::move(*text);
}

// Turns the Java value into the core attribute that the row names. An empty result means that a
// Java exception is pending, so callers must not raise another.
std::optional<core::Attribute> convert_value(JNIEnv* env, const NameRow& row, jobject value) {
  switch (row.value) {
    case JavaValue::Boolean: {
      auto flag = boolean_value(env, value, row.name);
      if (!flag) return std::nullopt;
      // The result of `from_value` is dereferenced unchecked, here and in the two byte array
      // cases. This rests on the table: a new row must pair its type with a value kind that the
      // core accepts for it.
      return *core::Attribute::from_value(row.type, *flag);
    }
    case JavaValue::Integer: {
      auto number = integer_value(env, value, row.name);
      if (!number) return std::nullopt;
      // A modulus length stays in bits and skips the multiple-of-8 rule that applies to SIZE.
      if (row.type == AT::ModulusBits) return core::Attribute::of<AT::ModulusBits>(*number);
      // SIZE arrives in bits and is stored in bytes: 256 becomes 32, while 100 leaves a remainder
      // of 4 and is refused. Without this check the division would silently round down.
      if (*number % 8 != 0) {
        return fail(env, exc::AttributeException::INVALID_ATTRIBUTE_VALUE(fmt::format(
                             "Invalid key size: {} bits. Key size in bits should be multiple of 8", *number)));
      }
      return core::Attribute::of<AT::Size>(uint64_t{*number / 8});
    }
    case JavaValue::Bytes: {
      auto bytes = bytes_value(env, value, row.name);
      if (!bytes) return std::nullopt;
      return *core::Attribute::from_value(row.type, std::move(*bytes));
    }
    case JavaValue::BigInt: {
      // The Java side must supply a byte array here as well; a java.math.BigInteger object fails
      // the class check.
      auto bytes = bytes_value(env, value, row.name);
      if (!bytes) return std::nullopt;
      return *core::Attribute::from_value(row.type, core::BigEndianUnsignedBigInteger(*bytes));
    }
    case JavaValue::Text: {
      auto label = label_value(env, value, row.name);
      if (!label) return std::nullopt;
      return core::Attribute::of<AT::Label>(std::move(*label));
    }
    case JavaValue::KeyType: {
      auto type = java_key_type_to_native_key_type(env, value);
      // Must be asked before looking at `type`: an empty result can also mean a failed Java call,
      // and the refusal below would then be raised over an exception already pending.
      if (call::pending(env)) return std::nullopt;  // name() failed: its exception is the answer
      // The conversion gives the same empty result for null and for an unsuitable object, so the
      // two are told apart only here, to choose the message.
      if (!type) return value == nullptr ? null_value(env, row.name) : wrong_class(env, row.name, kKeyTypeClass);
      return core::Attribute::of<AT::KeyType>(*type);
    }
    case JavaValue::ObjectClass: {
      auto cls = java_object_class_type_to_native_object_class(env, value);
      if (call::pending(env)) return std::nullopt;  // name() failed: its exception is the answer
      if (!cls) return value == nullptr ? null_value(env, row.name) : wrong_class(env, row.name, kObjectClassClass);
      return core::Attribute::of<AT::ObjectClass>(*cls);
    }
  }
  // Every enumerator returns inside the switch; this line answers a `value` outside the
  // enumeration.
  return null_object(env);
}

// ---- the Java form of a read attribute ----

jobject new_boxed(JNIEnv* env, const char* class_name, const char* signature, jvalue arg) {
  // Calls a one-argument constructor, so the address of a single `jvalue` serves as the argument
  // array. `signature` must match the union member that the caller filled: "(I)V" with `i`, "(Z)V"
  // with `z`.
  LocalClass cls(env, class_name);
  if (cls.get() == nullptr) return nullptr;
  auto ctor = call::method_id(env, cls.get(), "<init>", signature);
  if (!ctor) return nullptr;
  return call::new_object_a(env, cls.get(), *ctor, &arg).value_or(nullptr);
}

// Reads a static field whose type is its own class, as enum constants are; hence the signature is
// built from the same path as the class. For "KeyType" it is "L", the full path of KeyType, then
// ";".
jobject java_constant(JNIEnv* env, const char* class_name, const char* constant) {
  const std::string path = std::string("com/quendozxo/orvelant/jce/provider/attributes/") + class_name;
  const std::string signature = "L" + path + ";";
  LocalClass cls(env, path.c_str());
  if (cls.get() == nullptr) return nullptr;
  auto field = call::static_field_id(env, cls.get(), constant, signature.c_str());
  if (!field) return nullptr;
  auto value = call::static_object_field(env, cls.get(), *field);
  // A field that holds null raises nothing in the VM. Callers take a null result to mean that an
  // exception is pending, so one is thrown here.
  if (value && *value == nullptr) {
    exc::InternalException::UNEXPECTED_ERROR(fmt::format("{}.{} is null", class_name, constant))
        .throw_java_exception(env);
  }
  return value.value_or(nullptr);
}

const char* key_type_constant(core::KeyType t) {
  switch (t) {
    case core::KeyType::Aes: return "AES";
    case core::KeyType::Des3: return "DESEDE";
    case core::KeyType::Ec: return "EC";
    case core::KeyType::GenericSecret: return "GENERIC_SECRET";
    case core::KeyType::Rsa: return "RSA";
  }
  // Reached only by a value that none of the cases names.
  return "AES";
}

// The counterpart of `fail` for functions that return a Java object: `nullptr_t` converts to the
// pointer type, and null tells the caller that an exception is pending.
std::nullptr_t unexpected(JNIEnv* env, std::string text) {
  exc::InternalException::UNEXPECTED_ERROR(std::move(text)).throw_java_exception(env);
  return nullptr;
}

// The value object of one read attribute; null with an exception pending.
jobject java_value(JNIEnv* env, const core::Attribute& a, const NameRow& row) {
  // `row` must be the one found for this attribute's type, since `std::get` throws a C++ exception
  // when the stored alternative differs. Secrecy is not checked here; `java_attribute_array`
  // filters before calling.
  const auto& v = a.value();
  switch (row.value) {
    case JavaValue::ObjectClass: {
      const auto c = std::get<core::ObjectClass>(v);
      switch (c) {
        case core::ObjectClass::SecretKey: return java_constant(env, "ObjectClassType", "SECRET_KEY");
        case core::ObjectClass::PublicKey: return java_constant(env, "ObjectClassType", "PUBLIC_KEY");
        case core::ObjectClass::PrivateKey: return java_constant(env, "ObjectClassType", "PRIVATE_KEY");
        case core::ObjectClass::Certificate: break;
      }
      return unexpected(env, "Unsupported Object Class Certificate");
    }
    case JavaValue::KeyType:
      return java_constant(env, "KeyType", key_type_constant(std::get<core::KeyType>(v)));
    case JavaValue::Bytes:
      return new_byte_array(env, std::get<util::SecureBytes>(v));
    case JavaValue::BigInt:
      return new_byte_array(env, std::get<core::BigEndianUnsignedBigInteger>(v).bytes());
    case JavaValue::Text: {
      // The label's bytes as the VM reads modified UTF-8 (they were checked when the label was set
      // through this library; the VM replaces what it cannot read).
      const auto& text = std::get<std::string>(v);
      return new_java_string(env, text);
    }
    case JavaValue::Integer: {
      // The two integer attributes are stored in different widths, and asking for the wrong one
      // would throw, so the type decides.
      const uint64_t number = a.type() == AT::ModulusBits ? std::get<uint32_t>(v) : std::get<uint64_t>(v);
      // Compared before narrowing: 2147483648 would otherwise reach Java as a negative number.
      if (number > static_cast<uint64_t>(std::numeric_limits<jint>::max())) {
        return unexpected(env, std::string(kOutOfRangeText));
      }
      jvalue arg{};
      arg.i = static_cast<jint>(number);
      return new_boxed(env, "java/lang/Integer", "(I)V", arg);
    }
    case JavaValue::Boolean: {
      jvalue arg{};
      arg.z = std::get<bool>(v) ? JNI_TRUE : JNI_FALSE;
      return new_boxed(env, "java/lang/Boolean", "(Z)V", arg);
    }
  }
  return nullptr;
}

}  // namespace

// Checks the object's class, calls its two getters, finds the row by name and lets `convert_value`
// do the rest. An empty result comes with a Java exception pending.
std::optional<core::Attribute> convert_java_attribute(JNIEnv* env, jobject attribute) {
  if (attribute == nullptr) {
    ORV_ERROR(kTarget, "JCoreAttribute is null");
    return null_object(env);
  }
  jobject local = env->NewLocalRef(attribute);
  if (local == nullptr) {
    ORV_ERROR(kTarget, "JCoreAttribute local ref is null");
    return null_object(env);
  }
  // Frees the references on each return path. Without it, a caller converting many attributes in
  // one native call would pile up local references until control returned to Java.
  struct Locals {
    JNIEnv* env;
    // Slot 0 holds the attribute, 1 its name, 2 its value. Null slots are skipped, so an early
    // return may leave the later ones unset.
    jobject refs[3] = {nullptr, nullptr, nullptr};
    ~Locals() {
      for (jobject r : refs) {
        if (r != nullptr) env->DeleteLocalRef(r);
      }
    }
  } locals{env, {local}};
  LocalClass cls(env, kCoreAttributeClass);
  if (cls.get() == nullptr) return std::nullopt;
  // Checked before any getter is called, since using a method ID on an object of an unrelated
  // class is undefined in JNI.
  const auto is_attribute = call::is_instance_of(env, local, cls.get());
  if (!is_attribute) return std::nullopt;
  if (!*is_attribute) {
    return fail(env, exc::InternalException::UNEXPECTED_ERROR("The attribute is not a CoreAttribute"));
  }
  auto get_name = call::method_id(env, cls.get(), "getAttributeTypeAsName", "()Ljava/lang/String;");
  std::optional<jmethodID> get_value;
  // Looked up only if the first lookup succeeded, because JNI forbids such calls while an
  // exception is pending. Testing `get_value` alone therefore covers both failures.
  if (get_name) get_value = call::method_id(env, cls.get(), "getAttributeValue", "()Ljava/lang/Object;");
  if (!get_value) return std::nullopt;
  auto got_name = call::object_method(env, local, *get_name);
  if (!got_name) {
    ORV_ERROR(kTarget, "Unable to get attribute type from Java");
    return std::nullopt;
  }
  auto* name = static_cast<jstring>(*got_name);
  // Stored straight away, so that the name is released even if reading the value fails.
  locals.refs[1] = name;
  auto got_value = call::object_method(env, local, *get_value);
  if (!got_value) {
    ORV_ERROR(kTarget, "Unable to get attribute value from Java");
    return std::nullopt;
  }
  // May be null without being an error here; `convert_value` decides, accepting it for a label and
  // refusing it for the others.
  jobject value = *got_value;
  locals.refs[2] = value;
  // A null name becomes the empty text, which matches no row and ends as an unknown attribute.
  // Lossy conversion is enough, as the text is only compared and put into the message.
  const std::string name_text = name == nullptr ? std::string() : JavaString(env, name).to_str_lossy();
  const NameRow* row = row_of_name(name_text);
  if (row == nullptr) {
    return fail(env, exc::InternalException::UNEXPECTED_ERROR(fmt::format("Unknown attribute {}", name_text)));
  }
  return convert_value(env, *row, value);
}

// All or nothing: the result is a full array in the order of `attributes`, or null with an
// exception pending. An empty span gives an empty array.
jobjectArray java_attribute_array(JNIEnv* env, std::span<const core::Attribute> attributes) {
  LocalClass cls(env, kCoreAttributeClass);
  if (cls.get() == nullptr) return nullptr;
  // Guards the cast to `jsize` below, which could turn a larger count into a wrong or negative
  // length.
  if (attributes.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    return static_cast<jobjectArray>(unexpected(env, std::string(kOutOfRangeText)));
  }
  auto made = call::new_object_array(env, static_cast<jsize>(attributes.size()), cls.get());
  if (!made) return nullptr;
  jobjectArray array = *made;
  // Gives up the partly filled array. The exception must already be pending when this is called,
  // as it raises none itself.
  auto drop = [&]() -> jobjectArray {
    env->DeleteLocalRef(array);
    return nullptr;
  };
  for (size_t i = 0; i < attributes.size(); ++i) {
    const core::Attribute& a = attributes[i];
    const NameRow* row = row_of_type(a.type());
    // EcParams, EcPoint, Value and the private components have no Java form in a read.
    const bool readable = row != nullptr && row->type != AT::EcParams && row->type != AT::EcPoint &&
                          row->type != AT::Value && (row->value != JavaValue::BigInt || !a.is_secret());
    if (!readable) {
      unexpected(env, fmt::format("Unknown attribute {}", core::to_string(a.type())));
      return drop();
    }
    jobject value = java_value(env, a, *row);
    if (value == nullptr) return drop();
    // The copy into `std::string` supplies a terminated C string, which a `string_view` does not
    // promise; the temporary lives until the call returns.
    jobject element = create_java_attribute(env, std::string(row->name).c_str(), value);
    // Released before `element` is tested, so both outcomes free it. Together with the release of
    // `element` below, this keeps the number of local references steady however long the span is.
    env->DeleteLocalRef(value);
    if (element == nullptr) return drop();
    const bool stored = call::set_object_array_element(env, array, static_cast<jsize>(i), element);
    env->DeleteLocalRef(element);
    if (!stored) return drop();  // the VM's exception is the answer
  }
  return array;
}

}  // namespace orvelant::jni
