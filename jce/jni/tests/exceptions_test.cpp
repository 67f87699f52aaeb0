// Every cause of every exception class, thrown from C++ into the JVM: the Java side gets the
// class, the cause constant and the exact message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jvm_environment.h"
#include "orvelant/jni/class_cache.h"
#include "orvelant/jni/exceptions.h"
#include "orvelant/jni/marshal.h"

namespace orvelant::jni {
namespace {

using testing::env;
using testing::take_exception;

// What Java sees of one thrown exception, copied into C++ strings so that it outlives the JNI
// references it was read from. When nothing was thrown all three stay empty, and no expected row
// matches that.
struct Thrown {
  // Class.getName gives dots, while the descriptors and FindClass in this file take slashes.
  std::string class_name;  // binary name with dots
  // A text in parentheses stands here when the accessor is missing, throws or returns null, so the
  // failed comparison shows which of these happened.
  std::string cause;       // getErrorCause().name(), or "" without one
  std::string message;
};

// Turns the result of a Java call that returns a String into UTF-8. The call runs as the argument,
// before this body, so an exception it threw is still pending here and has to be looked at first.
// Failures come back as texts in parentheses, which makes the caller's comparison fail with a
// readable reason instead of stopping the test.
std::string to_text(JNIEnv* e, jobject s) {
  if (e->ExceptionCheck()) return "(exception: " + take_exception(e) + ")";
  if (s == nullptr) return "(null)";
  // The cast is unchecked: callers may pass only the results of methods declared to return
  // java.lang.String, as getName, getMessage and name are.
  JavaString js(e, static_cast<jstring>(s));
  // A string that has no UTF-8 form gives the text "(invalid)", which differs from every expected
  // value.
  return js.to_str().value_or("(invalid)");
}

// Throws `x` and takes the pending exception apart.
Thrown throw_and_catch(const ThrowJavaException& x) {
  JNIEnv* e = env();
  // The frame collects the local references made below, so that a loop over many rows doesn't pile
  // them up in the test's own frame. It is closed by PopLocalFrame at the end, so an early return
  // between the two would leave it open.
  EXPECT_EQ(e->PushLocalFrame(16), 0);
  // This leaves the exception pending in the JVM and returns normally to C++; nothing is thrown on
  // the C++ side.
  x.throw_java_exception(e);
  Thrown result;
  // Gives a local reference to the exception but leaves it pending, hence the explicit clear
  // below.
  jthrowable t = e->ExceptionOccurred();
  if (t != nullptr) {
    // JNI allows hardly any calls while an exception is pending, so it must be cleared before the
    // lookups and method calls that follow. The reference t stays valid.
    e->ExceptionClear();
    // The runtime class of the object, not a class looked up by an expected name, so a wrong class
    // shows up in the comparison.
    jclass cls = e->GetObjectClass(t);
    // getName is a method of java.lang.Class, and the object it is called on is cls itself; the
    // method id therefore comes from Class and not from the exception's class.
    jclass class_class = e->FindClass("java/lang/Class");
    jmethodID get_name = e->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    result.class_name = to_text(e, e->CallObjectMethod(cls, get_name));
    jclass throwable = e->FindClass("java/lang/Throwable");
    // The id is looked up on Throwable, which serves every exception class; CallObjectMethod still
    // dispatches to an override if the class has one.
    jmethodID get_message = e->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
    result.message = to_text(e, e->CallObjectMethod(t, get_message));
    // The generated accessor returns the cause enumeration's own type.
    const std::string simple = result.class_name.substr(result.class_name.rfind('.') + 1);
    // A JNI descriptor has to name the exact return type. For
    // com.quendozxo.orvelant.jce.jni.exception.KeyWrapException the simple name is
    // KeyWrapException, and the descriptor ends in exception/KeyWrapExceptionCause; so each
    // exception class must have a cause type named after it in the same package.
    const std::string sig = "()Lcom/quendozxo/orvelant/jce/jni/exception/" + simple + "Cause;";
    jmethodID get_cause = e->GetMethodID(cls, "getErrorCause", sig.c_str());
    // A failed lookup returns null and leaves a NoSuchMethodError pending; the else branch at the
    // end takes it, so that it can't disturb the calls after it.
    if (get_cause != nullptr) {
      jobject cause = e->CallObjectMethod(t, get_cause);
      // The result of a call that threw means nothing, so the exception is checked before the
      // reference is compared with null.
      if (e->ExceptionCheck()) {
        result.cause = "(exception: " + take_exception(e) + ")";
      } else if (cause == nullptr) {
        result.cause = "(null)";
      } else {
        // Enum.name() is final and gives the constant's declared name whatever toString does, and
        // one lookup on Enum fits the cause type of every exception class.
        jclass enum_class = e->FindClass("java/lang/Enum");
        jmethodID name = e->GetMethodID(enum_class, "name", "()Ljava/lang/String;");
        result.cause = to_text(e, e->CallObjectMethod(cause, name));
      }
    } else {
      // The text of the pending NoSuchMethodError becomes the cause, which shows the descriptor
      // problem in the failed comparison.
      result.cause = "(no getErrorCause: " + take_exception(e) + ")";
    }
  }
  // Whatever the reading above left pending would otherwise surface in the next row or test, far
  // from where it arose. An empty text means that nothing was pending.
  EXPECT_EQ(take_exception(e), "");
  // Frees all local references of the frame at once. Null is passed because no Java object is
  // handed to the caller: the result holds only C++ strings.
  e->PopLocalFrame(nullptr);
  return result;
}

// One expected outcome. The exception is made by a function and not stored, so it is built while
// the test runs, under that row's trace, and not during static initialization. Arguments written
// as "hidden" are values the exception holds but must not show in its Java message.
struct Row {
  std::function<ThrowJavaException()> make;
  const char* cls;
  const char* cause;
  const char* message;
};

// The order matters: the expected message lists the curves as they stand here, "[Prime256v1,
// Secp384r1]". The array is at namespace scope, so the lambda in the table can use it without a
// capture.
constexpr crypto::CurveId kTwo[] = {crypto::CurveId::Prime256v1, crypto::CurveId::Secp384r1};

// The expected texts are written out here, not taken from the library's list.
const Row kRows[] = {
    {[] { return exc::AuthenticationException::AUTHENTICATION_EXPIRED("r"); }, "AuthenticationException", "AUTHENTICATION_EXPIRED", "Unable to perform the requested operation because credentials have expired: r."},
    {[] { return exc::AuthenticationException::UNAUTHENTICATED("r"); }, "AuthenticationException", "UNAUTHENTICATED", "Unable to perform the requested operation because Provider is unauthenticated: r."},
    {[] { return exc::InvalidKsnException::KSN_SIZE_INVALID("r"); }, "InvalidKsnException", "KSN_SIZE_INVALID", "Supplied KSN size is invalid. Reason: r"},
    {[] { return exc::InvalidKsnException::KSN_REQUIRED(); }, "InvalidKsnException", "KSN_REQUIRED", "A KSN is required for this operation but it was not provided."},
    {[] { return exc::InvalidEcPointException::INVALID_X_COORDINATE("r"); }, "InvalidEcPointException", "INVALID_X_COORDINATE", "Provided x coordinate of EC Point is invalid. Reason: r"},
    {[] { return exc::InvalidEcPointException::INVALID_Y_COORDINATE("r"); }, "InvalidEcPointException", "INVALID_Y_COORDINATE", "Provided y coordinate of EC Point is invalid. Reason: r"},
    {[] { return exc::InvalidEcPointException::EC_PUBLIC_KEY_CREATION("r"); }, "InvalidEcPointException", "EC_PUBLIC_KEY_CREATION", "Failed to create EC public key from provided EC Point. Reason: r"},
    {[] { return exc::ProviderException::PROVIDER_BUSY("r"); }, "ProviderException", "PROVIDER_BUSY", "There are too many operations happening at the same time: r"},
    {[] { return exc::ProviderException::DISCONNECTED("r"); }, "ProviderException", "DISCONNECTED", "The underlying Provider connection was lost: r"},
    {[] { return exc::RsaPkcsOaepInvalidParametersException::INVALID_MESSAGE_DIGEST("r"); }, "RsaPkcsOaepInvalidParametersException", "INVALID_MESSAGE_DIGEST", "Supplied message digest is not supported. Reason: r"},
    {[] { return exc::RsaPkcsOaepInvalidParametersException::INVALID_MASK_GENERATION_FUNCTION("r", "hidden"); }, "RsaPkcsOaepInvalidParametersException", "INVALID_MASK_GENERATION_FUNCTION", "Cannot specify mask generation function for supplied digest algorithm. Reason: r"},
    {[] { return exc::AesCtrCounterException::EXHAUSTED("r"); }, "AesCtrCounterException", "EXHAUSTED", "Counter for AES CTR operation has exhausted. Reason: r"},
    {[] { return exc::InvalidEcParameterException::UNSUPPORTED_EC_PARAMETER(kTwo); }, "InvalidEcParameterException", "UNSUPPORTED_EC_PARAMETER", "Provided EC Parameter is unsupported. Supported EC Parameters: [Prime256v1, Secp384r1]"},
    {[] { return exc::InvalidEcParameterException::UNSUPPORTED_EC_FIELD(); }, "InvalidEcParameterException", "UNSUPPORTED_EC_FIELD", "Provided EC Field is unsupported."},
    {[] { return exc::InvalidEcParameterException::INVALID_COFACTOR(300); }, "InvalidEcParameterException", "INVALID_COFACTOR", "Provided cofactor 300 of EC Parameter is invalid because unable to convert to u8."},
    {[] { return exc::InvalidEcParameterException::MISSING_REQUIRED_FIELD("Order"); }, "InvalidEcParameterException", "MISSING_REQUIRED_FIELD", "Order of EC Parameter is required."},
    {[] { return exc::InvalidEcParameterException::NULL_EC_PARAMETER(); }, "InvalidEcParameterException", "NULL_EC_PARAMETER", "Provided EC Parameter is NULL."},
    {[] { return exc::KeyRemovalException::KEY_NOT_FOUND(); }, "KeyRemovalException", "KEY_NOT_FOUND", "Key was not found in the cluster."},
    {[] { return exc::AttributeException::ATTRIBUTE_READ_ONLY("r"); }, "AttributeException", "ATTRIBUTE_READ_ONLY", "Unable to modify Read Only attribute: r"},
    {[] { return exc::AttributeException::UNSUPPORTED_ATTRIBUTE("r"); }, "AttributeException", "UNSUPPORTED_ATTRIBUTE", "An attribute being specified is not supported: r"},
    {[] { return exc::AttributeException::DUPLICATE_ATTRIBUTE("r"); }, "AttributeException", "DUPLICATE_ATTRIBUTE", "Duplicate attributes provided by application: r"},
    {[] { return exc::AttributeException::INVALID_ATTRIBUTE("r"); }, "AttributeException", "INVALID_ATTRIBUTE", "An attribute being specified is invalid: r"},
    {[] { return exc::AttributeException::INVALID_ATTRIBUTE_VALUE("r"); }, "AttributeException", "INVALID_ATTRIBUTE_VALUE", "Value of an attribute being specified is invalid: r"},
    {[] { return exc::AttributeException::INCONSISTENT_TEMPLATE("r"); }, "AttributeException", "INCONSISTENT_TEMPLATE", "Attributes being specified are inconsistent: r"},
    {[] { return exc::AttributeException::INCOMPLETE_ATTRIBUTE_MAP("r"); }, "AttributeException", "INCOMPLETE_ATTRIBUTE_MAP", "Attributes being specified are incomplete: r"},
    {[] { return exc::AttributeException::SENSITIVE_ATTRIBUTE("r"); }, "AttributeException", "SENSITIVE_ATTRIBUTE", "The specified attribute can not be retrieved from the HSM: r"},
    {[] { return exc::LogoutException::UNAUTHENTICATED("r"); }, "LogoutException", "UNAUTHENTICATED", "Unable to log out because the Provider is unauthenticated: r."},
    {[] { return exc::FailedLoginException::INCORRECT_CREDENTIALS("r"); }, "FailedLoginException", "INCORRECT_CREDENTIALS", "Incorrect credentials are passed for this operation: r."},
    {[] { return exc::KeyUnwrapKeyNotSupportedException::KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED(); }, "KeyUnwrapKeyNotSupportedException", "KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED", "KeyType ObjectClass combination is not supported"},
    {[] { return exc::InvalidX509EncodedKeyException::INVALID_ENCODED_KEY("r"); }, "InvalidX509EncodedKeyException", "INVALID_ENCODED_KEY", "Provided X509 encoded key is invalid. Reason: r"},
    {[] { const uint8_t iv[] = {1, 2}; return exc::AesWrapInvalidParameterException::INVALID_IV("r", iv); }, "AesWrapInvalidParameterException", "INVALID_IV", "Invalid IV."},
    {[] { return exc::RsaAesInvalidParametersException::INVALID_AES_KEY_SIZE(32, 17); }, "RsaAesInvalidParametersException", "INVALID_AES_KEY_SIZE", "Invalid AES key size. Expected 32 but got 17"},
    {[] { return exc::RsaAesInvalidParametersException::INVALID_MASK_GENERATION_FUNCTION("r", "hidden"); }, "RsaAesInvalidParametersException", "INVALID_MASK_GENERATION_FUNCTION", "Cannot specify mask generation function for supplied digest algorithm. Reason: r"},
    {[] { return exc::RsaAesInvalidParametersException::INVALID_MESSAGE_DIGEST("r"); }, "RsaAesInvalidParametersException", "INVALID_MESSAGE_DIGEST", "Supplied message digest is not supported: r"},
    {[] { return exc::DataException::DATA_POINTER_NULL(); }, "DataException", "DATA_POINTER_NULL", "The input data pointer to the cryptographic operation was NULL."},
    {[] { return exc::DataException::DATA_INVALID(); }, "DataException", "DATA_INVALID", "The input data to the cryptographic operation was invalid."},
    {[] { return exc::DataException::DATA_LEN_RANGE(); }, "DataException", "DATA_LEN_RANGE", "The input data to a cryptographic operation has a bad length."},
    {[] { return exc::InternalException::UNEXPECTED_ERROR("r"); }, "InternalException", "UNEXPECTED_ERROR", "Unexpected error with the Provider: r"},
    {[] { return exc::InternalException::INTERNAL_ERROR("r"); }, "InternalException", "INTERNAL_ERROR", "System error with the Provider: r"},
    {[] { return exc::AccountLockedException::ACCOUNT_LOCKED("r"); }, "AccountLockedException", "ACCOUNT_LOCKED", "Account is locked on the Provider: r."},
    {[] { return exc::InvalidIvException::IV_SIZE_INVALID("r"); }, "InvalidIvException", "IV_SIZE_INVALID", "Supplied IV size is invalid. Reason: r"},
    {[] { return exc::InvalidIvException::IV_INVALID("r"); }, "InvalidIvException", "IV_INVALID", "Supplied IV is invalid. Reason: r"},
    {[] { return exc::InvalidIvException::IV_REQUIRED(); }, "InvalidIvException", "IV_REQUIRED", "An IV is required for this operation, but it was not provided."},
    {[] { return exc::KeyUsageException::KEY_AVAILABILITY_CHECK_FAILED(); }, "KeyUsageException", "KEY_AVAILABILITY_CHECK_FAILED", "Key does not meet the availability requirements."},
    {[] { return exc::KeyUsageException::KEY_FUNCTION_NOT_PERMITTED(); }, "KeyUsageException", "KEY_FUNCTION_NOT_PERMITTED", "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to allow it to do."},
    {[] { return exc::KeyUsageException::KEY_SIZE_RANGE(); }, "KeyUsageException", "KEY_SIZE_RANGE", "The supplied key's size is outside the range of key sizes that it can handle."},
    {[] { return exc::KeyUsageException::KEY_TYPE_INCONSISTENT(); }, "KeyUsageException", "KEY_TYPE_INCONSISTENT", "The specified key is not the correct type of key to use with the specified mechanism."},
    {[] { return exc::KeyUsageException::UNSUPPORTED_KEY_TYPE(); }, "KeyUsageException", "UNSUPPORTED_KEY_TYPE", "Key type is not supported."},
    {[] { return exc::KeyUsageException::KEY_NOT_FOUND(); }, "KeyUsageException", "KEY_NOT_FOUND", "Key not found"},
    {[] { return exc::KeyCreationException::KEY_AVAILABILITY_NOT_MET("hidden"); }, "KeyCreationException", "KEY_AVAILABILITY_NOT_MET", "Key does not meet the availability requirements during creation."},
    {[] { return exc::AccountAlreadyLoggedInException::ACCOUNT_ALREADY_LOGGED_IN("r"); }, "AccountAlreadyLoggedInException", "ACCOUNT_ALREADY_LOGGED_IN", "Account is already logged in on the Provider: r."},
    {[] { return exc::RsaPkcsPssInvalidParametersException::INVALID_SALT_LENGTH(70, "r"); }, "RsaPkcsPssInvalidParametersException", "INVALID_SALT_LENGTH", "Supplied salt length 70 is invalid. Error: r"},
    {[] { return exc::CredentialExpiredException::CREDENTIAL_EXPIRED("r"); }, "CredentialExpiredException", "CREDENTIAL_EXPIRED", "Incorrect credentials are passed for this operation: r."},
    {[] { return exc::AddAttributeException::ATTRIBUTE_READ_ONLY("r"); }, "AddAttributeException", "ATTRIBUTE_READ_ONLY", "Supplied attribute is read only. r"},
    {[] { return exc::AddAttributeException::UNSUPPORTED_ATTRIBUTE("r"); }, "AddAttributeException", "UNSUPPORTED_ATTRIBUTE", "Supplied attribute is not supported. r"},
    {[] { return exc::AddAttributeException::DUPLICATE_ATTRIBUTE("r"); }, "AddAttributeException", "DUPLICATE_ATTRIBUTE", "Duplicate attribute provided. r"},
    {[] { return exc::AddAttributeException::INVALID_ATTRIBUTE_VALUE("r"); }, "AddAttributeException", "INVALID_ATTRIBUTE_VALUE", "Attribute value is invalid. r"},
    {[] { return exc::AddAttributeException::INCOMPLETE_ATTRIBUTE_MAP(); }, "AddAttributeException", "INCOMPLETE_ATTRIBUTE_MAP", "Attributes being specified are incomplete."},
    {[] { return exc::InvalidPkcs8EncodedKeyException::INVALID_ENCODED_KEY("r"); }, "InvalidPkcs8EncodedKeyException", "INVALID_ENCODED_KEY", "Provided PKCS8 encoded key is invalid. Reason: r"},
    {[] { return exc::AesGcmInvalidParametersException::TAG_LENGTH_INVALID("r"); }, "AesGcmInvalidParametersException", "TAG_LENGTH_INVALID", "Supplied tag length is invalid. Reason: r"},
    {[] { return exc::AesGcmInvalidParametersException::AAD_INVALID(); }, "AesGcmInvalidParametersException", "AAD_INVALID", "Supplied AAD is invalid."},
    {[] { return exc::KeyWrapException::WRAPPED_KEY_INVALID("hidden"); }, "KeyWrapException", "WRAPPED_KEY_INVALID", "Key can not be wrapped."},
    {[] { return exc::KeyWrapException::WRAPPING_KEY_INVALID("hidden"); }, "KeyWrapException", "WRAPPING_KEY_INVALID", "Key can not be used for wrapping."},
    {[] { return exc::KeyWrapException::WRAPPED_KEY_UNEXTRACTABLE(); }, "KeyWrapException", "WRAPPED_KEY_UNEXTRACTABLE", "The attributes of the key to be wrapped do not allow it to be extracted."},
    {[] { return exc::ProviderInitializationException::INVALID_CONFIG("r"); }, "ProviderInitializationException", "INVALID_CONFIG", "Invalid config when initializing Provider: r"},
};

// Sends the exception through the JVM and compares all three parts. The class is given by its
// simple name, such as "DataException", and the package is added here. The checks are EXPECTs, so
// a wrong class doesn't hide a wrong cause or message.
void expect_thrown(const ThrowJavaException& x, const std::string& cls, const std::string& cause,
                   const std::string& message) {
  const Thrown t = throw_and_catch(x);
  EXPECT_EQ(t.class_name, "com.quendozxo.orvelant.jce.jni.exception." + cls);
  EXPECT_EQ(t.cause, cause);
  EXPECT_EQ(t.message, message);
}

// Runs each row twice over: first against the library's own list of causes, then through the JVM.
TEST(JavaExceptions, EveryCauseReachesJavaWithItsClassCauseAndMessage) {
  // A cause added to the library needs a row here too; without one the counts differ and the test
  // stops before the loop.
  ASSERT_EQ(std::size(kRows), kCauseCount);
  for (const Row& row : kRows) {
    // Names the row, for example "KeyWrapException.WRAPPED_KEY_INVALID", in each failure below,
    // since all rows share the same lines.
    SCOPED_TRACE(std::string(row.cls) + "." + row.cause);
    const ThrowJavaException x = row.make();
    // These two look at the C++ side alone. If they pass and the comparison after them fails, the
    // trouble lies in the throw or in the Java classes and not in the list.
    EXPECT_EQ(cause_row(x.cause()).class_name, row.cls);
    EXPECT_EQ(cause_row(x.cause()).cause_name, row.cause);
    expect_thrown(x, row.cls, row.cause, row.message);
  }
}

// The debug form is the cause name with the held value quoted in parentheses, or the bare name
// when the cause holds nothing. The message, which is what Java gets, leaves the value out.
TEST(JavaExceptions, HeldValuesAppearInTheDebugFormOnly) {
  const auto x = exc::KeyWrapException::WRAPPING_KEY_INVALID("kept");
  EXPECT_EQ(x.message(), "Key can not be used for wrapping.");
  EXPECT_EQ(x.debug(), "WRAPPING_KEY_INVALID(\"kept\")");
  EXPECT_EQ(exc::DataException::DATA_POINTER_NULL().debug(), "DATA_POINTER_NULL");
}

// The kind inside a core error picks the exception class as well as the cause, and the core
// error's own text goes in as the reason where the message has a place for one.
TEST(JavaExceptions, CoreErrorsConvertByTheirKind) {
  using A = core::CommonAuthenticationError;
  // The template adds a period after a reason that ends in one.
  expect_thrown(to_java_exception(A(A::Kind::PinExpired)), "AuthenticationException", "AUTHENTICATION_EXPIRED",
                "Unable to perform the requested operation because credentials have expired: The specified PIN has expired..");
  using K = core::CommonKeyUsageError;
  // KeyRemovalException has a KEY_NOT_FOUND as well, but with the text "Key was not found in the
  // cluster."; the message compared here is the one of KeyUsageException.
  const Thrown t = throw_and_catch(to_java_exception(K(K::Kind::KeyHandleInvalid)));
  EXPECT_EQ(t.cause, "KEY_NOT_FOUND");
  EXPECT_EQ(t.message, "Key not found");
  using D = core::CommonDeviceError;
  // Two kinds of the same core error type end in different Java classes: a lost connection is a
  // ProviderException, a device error an InternalException.
  expect_thrown(to_java_exception(D(D::Kind::Disconnected)), "ProviderException", "DISCONNECTED",
                "The underlying Provider connection was lost: Communication with the device was lost during the execution of the function.");
  expect_thrown(to_java_exception(D(D::Kind::DeviceError)), "InternalException", "INTERNAL_ERROR",
                "System error with the Provider: A problem has occurred with the device.");
  using T = core::CommonAttributeError;
  // The cause's name differs from the kind's: InvalidTemplate arrives as INCONSISTENT_TEMPLATE,
  // with the core text as the reason.
  expect_thrown(to_java_exception(T(T::Kind::InvalidTemplate)), "AttributeException", "INCONSISTENT_TEMPLATE",
                "Attributes being specified are inconsistent: Invalid template");
}

// A C string would end at the NUL, so the whole message is replaced, the template's opening words
// included, while class and cause stay as they were.
TEST(JavaExceptions, MessageWithNulGetsTheDefaultText) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of three characters. A plain literal would be read up to the
  // NUL as "a", and the case under test would not arise.
  expect_thrown(exc::InternalException::UNEXPECTED_ERROR("a\0b"s), "InternalException", "UNEXPECTED_ERROR",
                "Implementation Error: Using default message as `message` cannot be converted to CString");
}

// Covers both directions: C++ text to a Java string, inside an exception and directly, and the
// Java string back to UTF-8.
TEST(JavaExceptions, CharactersBeyondTheBasicPlaneReachJavaIntact) {
  // U+1F600 in UTF-8; its modified UTF-8 form differs, so NewStringUTF would be wrong here.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The character goes through the exception's constructor message and comes back through
  // getMessage and to_text.
  const Thrown t = throw_and_catch(exc::InternalException::UNEXPECTED_ERROR("smile " + emoji));
  EXPECT_EQ(t.message, "Unexpected error with the Provider: smile " + emoji);
  JNIEnv* e = env();
  jstring s = new_java_string(e, emoji);
  // The calls below need a real string, so a null ends the test here.
  ASSERT_NE(s, nullptr);
  // GetStringLength counts UTF-16 units. U+1F600 less 0x10000 is 0xF600, whose upper and lower ten
  // bits give the units D83D and DE00, hence 2 for four bytes of UTF-8.
  EXPECT_EQ(e->GetStringLength(s), 2);  // one surrogate pair
  // A failed conversion gives the empty string, which can't equal the four bytes expected.
  EXPECT_EQ(JavaString(e, s).to_str().value_or(""), emoji);
  // No local frame surrounds this string, unlike the references in throw_and_catch, so it is let
  // go by hand.
  e->DeleteLocalRef(s);
}

}  // namespace
}  // namespace orvelant::jni
