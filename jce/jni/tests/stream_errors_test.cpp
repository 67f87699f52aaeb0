// The conversions of the streaming operations' errors into Java exceptions: the rows of their own,
// the common errors they wrap, the default, and the wait for an output item that delivers none
// (for every stream error type the contexts use); and those of key wrapping and unwrapping (the
// wrap contexts, the unwrap builders' creation and the unwraps).
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <tuple>

#include "orvelant/jni/stream_errors.h"
#include "orvelant/jni/wrap_errors.h"

namespace orvelant::jni {
namespace {

using namespace orvelant::core;  // NOLINT(google-build-using-namespace): the error families

// Puts the class, the cause name and the message into one string, so a single comparison covers
// all three. The cause alone selects the row, and so the class and cause name; the message comes
// from the exception. A missing key gives "KeyUsageException KEY_NOT_FOUND: Key not found".
std::string java(const ThrowJavaException& e) {
  const CauseRow& row = cause_row(e.cause());
  return std::string(row.class_name) + " " + std::string(row.cause_name) + ": " + e.message();
}

// A prefix, not a whole text: the rows append the text of the error that had no mapping of its
// own, or the fixed text of a failed wait.
const std::string kUnexpected = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
// A whole text, as is the next one: nothing from the stream error is appended, so different
// operations give Java the same string for the same fault.
const std::string kDataInvalid = "DataException DATA_INVALID: The input data to the cryptographic operation was invalid.";
const std::string kDataLenRange = "DataException DATA_LEN_RANGE: The input data to a cryptographic operation has a bad length.";

// One case of a table. The conversion is a std::function, so it runs only when the row is checked,
// and a row may capture locals of its test by reference; such rows must be checked before those
// locals go out of scope. The default for debug lets a row stop after the expected text.
struct Row {
  const char* what;
  std::function<ThrowJavaException()> convert;
  std::string expected;
  std::string debug = {};  // when set: the values the exception holds as well
};

// Each row's exception as Java shows it, and its debug form where the row gives one.
void expect_rows(std::span<const Row> rows) {
  for (const Row& r : rows) {
    // Converted once, so the text and the debug form are those of the same exception.
    const ThrowJavaException e = r.convert();
    // The expectation does not stop the loop, so one run reports each failing row, named by its
    // what.
    EXPECT_EQ(java(e), r.expected) << r.what;
    // An empty debug means that the row does not check the held values; it does not mean that they
    // are expected to be empty.
    if (!r.debug.empty()) {
      EXPECT_EQ(e.debug(), r.debug) << r.what;
    }
  }
}

TEST(StreamErrors, EveryRowAndKindReachesJavaAsMapped) {
  // The words in brackets name the route to the text. "Carried text" puts the argument alone after
  // "Reason:", as in "Reason: not 96". "The error's text" puts the whole display text there, which
  // is why the IV rows say "Reason" twice: "Reason: Iv invalid. Reason: not zero". "By kind" is a
  // wrapped common error, converted as that error. "Default" is kUnexpected followed by the
  // display text.
  const Row rows[] = {
      {"CTR counter overflow (carried text)",
       [] { return to_java(aes_ctr::StreamError(aes_ctr::StreamError::Kind::CounterOverflowed, {Arg("past 2^32")})); },
       "AesCtrCounterException EXHAUSTED: Counter for AES CTR operation has exhausted. Reason: past 2^32"},
      {"CTR data length (by kind)",
       [] { return to_java(aes_ctr::StreamError(CommonDataError(CommonDataError::Kind::DataLenRange))); }, kDataLenRange},
      {"CBC bad arguments (default)", [] { return to_java(aes_cbc::StreamError(aes_cbc::StreamError::Kind::ArgumentsBad)); },
       kUnexpected + "The argument(s) supplied to the function were in some way not appropriate."},
      {"ECB data invalid (by kind)",
       [] { return to_java(aes_ecb::StreamError(CommonDataError(CommonDataError::Kind::DataInvalid))); }, kDataInvalid},
      {"GCM stream data invalid (by kind)",
       [] { return to_java(aes_gcm::StreamError(CommonDataError(CommonDataError::Kind::DataInvalid))); }, kDataInvalid},
      {"GCM tag length (carried text)",
       [] { return to_java(aes_gcm::OperationError(aes_gcm::OperationError::Kind::TagLengthInvalid, {Arg("not 96")})); },
       "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: not 96"},
      {"GCM IV invalid (the error's text)",
       [] { return to_java(aes_gcm::OperationError(aes_gcm::OperationError::Kind::IvInvalid, {Arg("not zero")})); },
       "InvalidIvException IV_INVALID: Supplied IV is invalid. Reason: Iv invalid. Reason: not zero"},
      {"GCM IV size (the error's text)",
       [] { return to_java(aes_gcm::OperationError(aes_gcm::OperationError::Kind::IvSizeInvalid, {Arg("7 bytes")})); },
       "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: Iv size invalid. Reason: 7 bytes"},
      {"GCM IV required (default, not InvalidIvException)",
       [] { return to_java(aes_gcm::OperationError(aes_gcm::OperationError::Kind::IvRequired)); },
       kUnexpected + "IV is a required argument."},
      {"DUKPT IV required (default)",
       [] { return to_java(des3_dukpt::StreamError(des3_dukpt::StreamError::Kind::IvRequired)); },
       kUnexpected + "An IV is required for this operation but it was not provided."},
      {"OAEP stream digest",
       [] {
         // The digest is refused with the parameter exception of OAEP and not by the default; its
         // name ends the text.
         return to_java(RsaPkcsOaepEncryptDecryptStreamError(
             RsaPkcsOaepEncryptDecryptStreamError::Kind::UnsupportedHashAlgorithm, {Arg::name("Sha224")}));
       },
       "RsaPkcsOaepInvalidParametersException INVALID_MESSAGE_DIGEST: Supplied message digest is not supported. "
       "Reason: Sha224"},
      {"OAEP start mask generation (its hash shown)",
       [] {
         // Two hashes are carried and only the first is shown. They differ on purpose of the
         // check: if the conversion took the second one, the text would end in Sha256 and the row
         // would fail.
         return to_java(RsaPkcsOaepOperationError(RsaPkcsOaepOperationError::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                                  {Arg::name("Sha1"), Arg::name("Sha256")}));
       },
       "RsaPkcsOaepInvalidParametersException INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation "
       "function for supplied digest algorithm. Reason: Sha1"},
      {"PKCS#1 verify signature invalid",
       [] { return to_java(RsaPkcsVerifyStreamError(RsaPkcsVerifyStreamError::Kind::SignatureInvalid)); }, kDataInvalid},
      {"PKCS#1 verify signature length",
       [] { return to_java(RsaPkcsVerifyStreamError(RsaPkcsVerifyStreamError::Kind::SignatureDataLenRange)); },
       kDataLenRange},
      {"PKCS#1 verify signature missing (default)",
       [] { return to_java(RsaPkcsVerifyStreamError(RsaPkcsVerifyStreamError::Kind::SignatureMissing)); },
       kUnexpected + "The signature was not provided for verification."},
      {"PSS sign salt length",
       [] {
         // The length is passed as a number and appears twice: once in the exception's own
         // sentence and once in the error's display text, which follows "Error:".
         return to_java(RsaPkcsPssSignStreamError(RsaPkcsPssSignStreamError::Kind::InvalidSaltLength, {Arg(uint64_t{1000})}));
       },
       "RsaPkcsPssInvalidParametersException INVALID_SALT_LENGTH: Supplied salt length 1000 is invalid. Error: Salt "
       "length 1000 provided for RSA PKCS PSS operation is invalid."},
      {"PSS verify signature invalid (by kind)",
       [] {
         // Here the failure is a wrapped common verification error, while the PKCS#1 verify stream
         // above has a kind of its own for it. Both must give Java the same DATA_INVALID, so a
         // caller handles a wrong signature in one way for both schemes.
         return to_java(RsaPkcsPssVerifyStreamError(
             CommonSignatureVerificationError(CommonSignatureVerificationError::Kind::SignatureInvalid)));
       },
       kDataInvalid},
      {"ECDSA verify signature length (by kind)",
       [] {
         // The wrong length keeps its own cause, DATA_LEN_RANGE, and is not merged with a
         // signature that does not match.
         return to_java(EcdsaVerifyStreamError(
             CommonSignatureVerificationError(CommonSignatureVerificationError::Kind::SignatureDataLenRange)));
       },
       kDataLenRange},
      {"HMAC start algorithm (default)",
       [] { return to_java(HmacSignOperationError(HmacSignOperationError::Kind::UnsupportedAlgorithm)); },
       kUnexpected + "The requested HMAC algorithm is not supported by this provider."},
      {"CMAC stream data length (by kind)",
       [] { return to_java(CmacSignStreamError(CommonDataError(CommonDataError::Kind::DataLenRange))); }, kDataLenRange},
      {"CMAC start key handle (by kind)",
       [] { return to_java(CmacSignOperationError(CommonKeyUsageError(CommonKeyUsageError::Kind::KeyHandleInvalid))); },
       "KeyUsageException KEY_NOT_FOUND: Key not found"},
      {"wait: closed stream",
       [] { return to_java(sdk::ReceiveOutputError<HmacSignStreamError>::stream_closed()); },
       kUnexpected + "UX000: Unexpected closure of stream"},
      {"wait: no runtime",
       [] { return to_java(sdk::ReceiveOutputError<CmacSignStreamError>::runtime_not_initialized()); },
       kUnexpected + "UX000: The operation failed unexpectedly"},
      {"wait: the stream error by its own row",
       [] {
         // The wait wraps the stream error only to carry it. The conversion has to look inside, so
         // the counter overflow keeps its exception class and its text "x" and does not turn into
         // one of the fixed UX000 texts of the two rows above.
         return to_java(sdk::ReceiveOutputError<aes_ctr::StreamError>::inner(
             aes_ctr::StreamError(aes_ctr::StreamError::Kind::CounterOverflowed, {Arg("x")})));
       },
       "AesCtrCounterException EXHAUSTED: Counter for AES CTR operation has exhausted. Reason: x"},
  };
  // No row of this table gives a debug form, so comparing the text is enough.
  for (const Row& r : rows) EXPECT_EQ(java(r.convert()), r.expected) << r.what;
}

// A common error inside any stream error converts as that common error by itself.
TEST(StreamErrors, WrappedCommonErrorsConvertByTheirKind) {
  // The common errors are built once, and the same object goes both into the stream error and into
  // the direct conversion, so the two sides of a comparison can differ only by the wrapping.
  const CommonDeviceError lost(CommonDeviceError::Kind::Disconnected, {Arg("node 2")});
  const CommonDeviceError memory(CommonDeviceError::Kind::DeviceMemory);
  const CommonAuthenticationError expired(CommonAuthenticationError::Kind::PinExpired);
  // The expected side is computed and not written out: the rule under test is that wrapping
  // changes nothing, whatever the text is.
  EXPECT_EQ(java(to_java(aes_cbc::StreamError(lost))), java(to_java_exception(lost)));
  // Comparing two conversions would also pass if both were wrong in the same way, so the cause is
  // checked by its name as well.
  EXPECT_EQ(cause_row(to_java(aes_cbc::StreamError(lost)).cause()).cause_name, "DISCONNECTED");
  // Device errors do not share one cause: the lost connection above is DISCONNECTED, while
  // exhausted device memory is INTERNAL_ERROR.
  EXPECT_EQ(cause_row(to_java(HmacSignStreamError(memory)).cause()).cause_name, "INTERNAL_ERROR");
  // The same authentication error goes through two unrelated wrappers, a stream error here and an
  // operation error below, and must come out equal to the direct conversion both times.
  EXPECT_EQ(java(to_java(RsaPkcsPssSignStreamError(expired))), java(to_java_exception(expired)));
  EXPECT_EQ(java(to_java(aes_gcm::OperationError(expired))), java(to_java_exception(expired)));
}

// Every stream error type of the contexts has its wait conversion: the two fixed texts, and the
// stream error converted as it converts by itself.
template <typename... E>
void every_wait_conversion() {
  (
      [] {
        // The lambda is written once and called at once for each type of the pack; the fold over
        // the comma runs the calls in the order of the list. A closed stream carries no stream
        // error, so its text is the same for each type.
        EXPECT_EQ(java(to_java(sdk::ReceiveOutputError<E>::stream_closed())), kUnexpected + "UX000: Unexpected closure of stream");
        EXPECT_EQ(java(to_java(sdk::ReceiveOutputError<E>::runtime_not_initialized())),
                  kUnexpected + "UX000: The operation failed unexpectedly");
        // Each listed type must be constructible from a CommonDataError. That gives one error
        // value that fits them all, so no kind special to one operation is needed.
        const E data{CommonDataError(CommonDataError::Kind::DataLenRange)};
        // The wait must add nothing to the inner error, so both sides are converted and compared.
        EXPECT_EQ(java(to_java(sdk::ReceiveOutputError<E>::inner(data))), java(to_java(data)));
        // Fixes the text itself, since the comparison above would hold for two equally wrong
        // conversions.
        EXPECT_EQ(java(to_java(data)), kDataLenRange);
      }(),
      ...);
}

TEST(StreamErrors, EveryStreamErrorTypeHasItsWaitConversion) {
  // The types are listed by hand because nothing can be deduced from a call without arguments. A
  // type without a conversion for its wait fails to compile here, before any check runs. A new
  // stream error type is covered only once it is added to this list.
  every_wait_conversion<aes_cbc::StreamError, aes_ctr::StreamError, aes_ecb::StreamError, aes_gcm::StreamError,
                        des3_cbc::StreamError, des3_dukpt::StreamError, des3_ecb::StreamError,
                        RsaNoPaddingEncryptStreamError, RsaNoPaddingDecryptStreamError, RsaPkcsEncryptDecryptStreamError,
                        RsaPkcsOaepEncryptDecryptStreamError, EcdsaSignStreamError, EcdsaVerifyStreamError,
                        RsaPkcsSignStreamError, RsaPkcsVerifyStreamError, RsaPkcsPssSignStreamError,
                        RsaPkcsPssVerifyStreamError, HmacSignStreamError, CmacSignStreamError>();
}

// The whole text Java sees, the same for each mechanism. It names neither the mechanism nor the
// bytes, so the rows that use it also compare the debug form.
const std::string kInvalidIv = "AesWrapInvalidParameterException INVALID_IV: Invalid IV.";
// Starts in the middle of a sentence: each row puts its exception class, cause and "Cannot specify
// mask generation " in front. It ends in Sha1 because the rows that use it pass Sha1 first, and
// the first hash is the one shown.
const std::string kMgf = "function for supplied digest algorithm. Reason: Sha1";

TEST(WrapErrors, EveryRowAndKindReachesJavaAsMapped) {
  // One provider error is wrapped by several context and builder errors below. Those rows capture
  // it by reference, which holds because the table is checked inside this test.
  const CommonProviderError provider(CommonProviderError::Kind::FunctionFailed);
  // Built from the error's own display text, so the rows check that this text follows the default
  // prefix, without repeating its wording here.
  const std::string provider_text = kUnexpected + provider.display();
  // One fault can convert differently at each stage. A missing tag length falls to the default
  // when the GCM context is created but is TAG_LENGTH_INVALID when unwrapping. An invalid tag
  // length shows only its argument for the context ("Reason: not 96"), and the error's full text
  // for the unwrap. For the GCM unwrap a missing IV and an invalid one both become
  // IV_SIZE_INVALID, while the operation error tested further up sends the first to the default
  // and the second to IV_INVALID.
  const Row rows[] = {
      // Creating the wrap contexts.
      {"GCM context: AAD", [] { return to_java(CreateAesGcmWrapKeyContextError(CreateAesGcmWrapKeyContextError::Kind::AadInvalid)); },
       "AesGcmInvalidParametersException AAD_INVALID: Supplied AAD is invalid."},
      {"GCM context: tag length (the reason alone)",
       [] { return to_java(CreateAesGcmWrapKeyContextError(CreateAesGcmWrapKeyContextError::Kind::TagLengthInvalid, {Arg("not 96")})); },
       "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: not 96"},
      {"GCM context: tag length required (default)",
       [] { return to_java(CreateAesGcmWrapKeyContextError(CreateAesGcmWrapKeyContextError::Kind::TagLengthRequired)); },
       kUnexpected + "AES GCM Unwrap requires a tag length, but none was provided."},
      {"GCM context: provider (by kind)", [&] { return to_java(CreateAesGcmWrapKeyContextError(provider)); }, provider_text},
      {"AES key wrap context: IV of the zero padding",
       [] {
         // The error carries "[0, 0]", but the exception must hold eight zeros. The held bytes
         // therefore follow from the mechanism and are not copied from the error's argument.
         return to_java(CreateAesWrapKeyContextError(CreateAesWrapKeyContextError::Kind::InvalidIv,
                                                     {wrap_mechanism_arg(WrapMechanism::AesKeyWrapZeroPad), Arg::name("[0, 0]")}));
       },
       kInvalidIv, "INVALID_IV(\"AES zero padding\", [0, 0, 0, 0, 0, 0, 0, 0])"},
      {"AES key wrap context: IV of the PKCS#5 padding",
       [] {
         // The same rule with another mechanism: the error carries a single 166, and the exception
         // holds eight of them with the name of the PKCS#5 padding.
         return to_java(CreateAesWrapKeyContextError(CreateAesWrapKeyContextError::Kind::InvalidIv,
                                                     {wrap_mechanism_arg(WrapMechanism::AesKeyWrapPkcsPad), Arg::name("[166]")}));
       },
       kInvalidIv, "INVALID_IV(\"AES PKCS5 padding\", [166, 166, 166, 166, 166, 166, 166, 166])"},
      {"AES key wrap context: provider (by kind)", [&] { return to_java(CreateAesWrapKeyContextError(provider)); }, provider_text},
      {"RSA-AES context: key size (expected first)",
       [] {
         // The order of the arguments matters: the first is the expected size and the second the
         // one received. Swapped, the text would read "Expected 128 but got 256".
         return to_java(CreateRsaAesWrapKeyContextError(CreateRsaAesWrapKeyContextError::Kind::InvalidAesKeySize,
                                                        {Arg(uint64_t{256}), Arg(uint64_t{128})}));
       },
       "RsaAesInvalidParametersException INVALID_AES_KEY_SIZE: Invalid AES key size. Expected 256 but got 128"},
      {"RSA-AES context: MGF1 hash (shown first)",
       [] {
         // Sha1 is shown and Sha256 is dropped. The exception class is the one of RSA-AES,
         // although the same fault exists for plain OAEP.
         return to_java(CreateRsaAesWrapKeyContextError(
             CreateRsaAesWrapKeyContextError::Kind::UnsupportedMaskGenerationFunctionForDigest, {hash_arg(HashAlgorithm::Sha1), hash_arg(HashAlgorithm::Sha256)}));
       },
       "RsaAesInvalidParametersException INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation " + kMgf},
      {"RSA-OAEP context: MGF1 hash",
       [] {
         // The same pair of arguments as for RSA-AES, but the class is that of OAEP, so Java can
         // tell which mechanism refused its parameters. Sha384 must not appear in the text.
         return to_java(CreateRsaPkcsOaepWrapKeyContextError(
             CreateRsaPkcsOaepWrapKeyContextError::Kind::UnsupportedMaskGenerationFunctionForDigest,
             {hash_arg(HashAlgorithm::Sha1), hash_arg(HashAlgorithm::Sha384)}));
       },
       "RsaPkcsOaepInvalidParametersException INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation " + kMgf},
      {"RSA-OAEP context: provider (by kind)", [&] { return to_java(CreateRsaPkcsOaepWrapKeyContextError(provider)); }, provider_text},
      // Creating an unwrap builder.
      {"builder: refused combination",
       [] {
         // The error carries the key type and the object class, yet the text Java sees names
         // neither: it is fixed for each refused combination.
         return to_java(CreateUnwrapKeyBuilderError(CreateUnwrapKeyBuilderError::Kind::KeyTypeObjectClassNotSupported,
                                                    {key_type_arg(KeyType::Aes), object_class_arg(ObjectClass::PrivateKey)}));
       },
       "KeyUnwrapKeyNotSupportedException KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED: KeyType ObjectClass combination is not supported"},
      {"builder: provider (by kind)", [&] { return to_java(CreateUnwrapKeyBuilderError(provider)); }, provider_text},
      // Unwrapping.
      {"GCM unwrap: IV required is a wrong IV size",
       [] { return to_java(AesGcmUnwrapKeyError(AesGcmUnwrapKeyError::Kind::IvRequired)); },
       "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: AES GCM Unwrap requires an IV, but none "
       "was provided."},
      {"GCM unwrap: IV invalid is a wrong IV size",
       [] { return to_java(AesGcmUnwrapKeyError(AesGcmUnwrapKeyError::Kind::IvInvalid, {Arg("empty")})); },
       "InvalidIvException IV_SIZE_INVALID: Supplied IV size is invalid. Reason: Invalid IV provided for AES GCM Unwrap. "
       "Reason: empty"},
      {"GCM unwrap: tag length required",
       [] { return to_java(AesGcmUnwrapKeyError(AesGcmUnwrapKeyError::Kind::TagLengthRequired)); },
       "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: AES GCM Unwrap "
       "requires a tag length, but none was provided."},
      {"GCM unwrap: tag length invalid (the error's text)",
       [] { return to_java(AesGcmUnwrapKeyError(AesGcmUnwrapKeyError::Kind::TagLengthInvalid, {Arg("7")})); },
       "AesGcmInvalidParametersException TAG_LENGTH_INVALID: Supplied tag length is invalid. Reason: Invalid tag length "
       "provided for AES GCM Unwrap. Reason: 7"},
      {"GCM unwrap: data (by kind)",
       [] { return to_java(AesGcmUnwrapKeyError(CommonDataError(CommonDataError::Kind::DataInvalid))); },
       "DataException DATA_INVALID: The input data to the cryptographic operation was invalid."},
      {"no padding unwrap: IV (the default IV and the mechanism held)",
       [] { return to_java(AesNoPaddingUnwrapKeyError(AesNoPaddingUnwrapKeyError::Kind::InvalidIV, {Arg("any")})); },
       kInvalidIv, "INVALID_IV(\"AES no padding\", [166, 166, 166, 166, 166, 166, 166, 166])"},
      {"no padding unwrap: key creation (by kind)",
       [] { return to_java(AesNoPaddingUnwrapKeyError(key_creation_error("k1", 2))); },
       "KeyCreationException KEY_AVAILABILITY_NOT_MET: Key does not meet the availability requirements during creation."},
      {"PKCS#5 unwrap: attribute (by kind)",
       [] { return to_java(AesPkcs5PaddingUnwrapKeyError(CommonAttributeError(CommonAttributeError::Kind::IncompleteTemplate))); },
       "AttributeException INCOMPLETE_ATTRIBUTE_MAP: Attributes being specified are incomplete: " +
           CommonAttributeError(CommonAttributeError::Kind::IncompleteTemplate).display()},
      {"zero padding unwrap: session (by kind)",
       [] { return to_java(AesZeroPaddingUnwrapKeyError(CommonSessionError(CommonSessionError::Kind::SessionReadOnly))); },
       kUnexpected + CommonSessionError(CommonSessionError::Kind::SessionReadOnly).display()},
      {"CBC unwrap: authentication (by kind)",
       [] { return to_java(AesCbcUnwrapKeyError(CommonAuthenticationError(CommonAuthenticationError::Kind::UserNotLoggedIn))); },
       "AuthenticationException UNAUTHENTICATED: Unable to perform the requested operation because Provider is "
       "unauthenticated: " + CommonAuthenticationError(CommonAuthenticationError::Kind::UserNotLoggedIn).display() + "."},
      {"PKCS#1 unwrap: key handle (by kind)",
       [] { return to_java(RsaPkcsUnwrapKeyError(CommonKeyUsageError(CommonKeyUsageError::Kind::KeyHandleInvalid))); },
       "KeyUsageException KEY_NOT_FOUND: Key not found"},
      {"RSA-AES unwrap: key size (expected first)",
       [] { return to_java(RsaAesUnwrapKeyError(RsaAesUnwrapKeyError::Kind::InvalidAesKeySize, {Arg(uint64_t{256}), Arg(uint64_t{192})})); },
       "RsaAesInvalidParametersException INVALID_AES_KEY_SIZE: Invalid AES key size. Expected 256 but got 192"},
      {"RSA-AES unwrap: digest",
       [] { return to_java(RsaAesUnwrapKeyError(RsaAesUnwrapKeyError::Kind::UnsupportedHashAlgorithm, {hash_arg(HashAlgorithm::Sha224)})); },
       "RsaAesInvalidParametersException INVALID_MESSAGE_DIGEST: Supplied message digest is not supported: Sha224"},
      {"RSA-AES unwrap: MGF1 hash",
       [] {
         // Unwrapping has an error type of its own but must give the same class and text as
         // creating the RSA-AES context, so the mapping exists twice and both copies have to stay
         // in step.
         return to_java(RsaAesUnwrapKeyError(RsaAesUnwrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                             {hash_arg(HashAlgorithm::Sha1), hash_arg(HashAlgorithm::Sha512)}));
       },
       "RsaAesInvalidParametersException INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation " + kMgf},
      {"RSA-OAEP unwrap: digest",
       [] { return to_java(RsaPkcsOaepUnwrapKeyError(RsaPkcsOaepUnwrapKeyError::Kind::UnsupportedHashAlgorithm, {hash_arg(HashAlgorithm::Sha512)})); },
       "RsaPkcsOaepInvalidParametersException INVALID_MESSAGE_DIGEST: Supplied message digest is not supported. Reason: Sha512"},
      {"RSA-OAEP unwrap: MGF1 hash",
       [] {
         // The OAEP counterpart, again equal to the text of its context. Note that the digest rows
         // differ between the two mechanisms: RSA-AES writes "not supported: Sha224", and OAEP
         // writes "not supported. Reason: Sha512".
         return to_java(RsaPkcsOaepUnwrapKeyError(RsaPkcsOaepUnwrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                                  {hash_arg(HashAlgorithm::Sha1), hash_arg(HashAlgorithm::Sha256)}));
       },
       "RsaPkcsOaepInvalidParametersException INVALID_MASK_GENERATION_FUNCTION: Cannot specify mask generation " + kMgf},
      {"RSA-OAEP unwrap: device (by kind)",
       [] { return to_java(RsaPkcsOaepUnwrapKeyError(CommonDeviceError(CommonDeviceError::Kind::DeviceError))); },
       "InternalException INTERNAL_ERROR: System error with the Provider: " +
           CommonDeviceError(CommonDeviceError::Kind::DeviceError).display()},
  };
  // Goes through expect_rows because the three rows with an invalid IV also give a debug form.
  // Without it they would be indistinguishable, as their Java texts are the same.
  expect_rows(rows);
}

// A wrap through a context (either WrapError) that fails on a key is a KeyWrapException, the
// error's text held but not shown; every other kind by the rule.
TEST(WrapErrors, AWrapFailureReachesJavaByItsKind) {
  using W = wrap_key_context::WrapError;
  using G = aes_gcm::WrapError;
  // Shared by the rows of both WrapError types, which must give Java the same text for a key that
  // may not be extracted.
  const std::string unextractable =
      "KeyWrapException WRAPPED_KEY_UNEXTRACTABLE: The attributes of the key to be wrapped do not allow it to be extracted.";
  // Several different faults end in this one text: an invalid wrapping key, a template mismatch
  // and an unsupported key type. Only the debug form in each row tells them apart.
  const std::string wrapping = "KeyWrapException WRAPPING_KEY_INVALID: Key can not be used for wrapping.";
  // Serves as the input of its row and as the source of the expected text, so the wording is not
  // repeated. A read-only session has no cause of its own and ends in the default.
  const CommonSessionError read_only(CommonSessionError::Kind::SessionReadOnly);
  const CommonAuthenticationError not_logged_in(CommonAuthenticationError::Kind::UserNotLoggedIn);
  // In the rows with a KeyWrapException the fourth string is the debug form: the cause, then the
  // error's own text in brackets. A template mismatch, for example, shows Java "Key can not be
  // used for wrapping." and holds "There is a policy mismatch in the wrapping template." An
  // unextractable key holds no text, so only its cause name is expected. Missing and invalid tag
  // lengths fall to the default here, unlike in the GCM unwrap.
  const Row rows[] = {
      {"wrap: key unextractable", [] { return to_java(W(W::Kind::KeyUnextractable)); }, unextractable,
       "WRAPPED_KEY_UNEXTRACTABLE"},
      {"wrap: payload class", [] { return to_java(W(W::Kind::UnsupportedPayloadKeyClass, {Arg::name("PublicKey")})); },
       "KeyWrapException WRAPPED_KEY_INVALID: Key can not be wrapped.",
       "WRAPPED_KEY_INVALID(\"The key class PublicKey of the payload key is not valid for this operation.\")"},
      {"wrap: wrapping key invalid", [] { return to_java(W(W::Kind::WrappingKeyInvalid)); }, wrapping,
       "WRAPPING_KEY_INVALID(\"Key can not be used for wrapping.\")"},
      {"wrap: template mismatch", [] { return to_java(W(W::Kind::MismatchWrapTemplate)); }, wrapping,
       "WRAPPING_KEY_INVALID(\"There is a policy mismatch in the wrapping template.\")"},
      {"wrap: key usage (by kind)",
       [] { return to_java(W(CommonKeyUsageError(CommonKeyUsageError::Kind::KeyFunctionNotPermitted))); },
       "KeyUsageException KEY_FUNCTION_NOT_PERMITTED: An attempt has been made to use a key for a cryptographic purpose "
       "that the key's attributes are not set to allow it to do."},
      {"wrap: authentication (by kind)", [&] { return to_java(W(not_logged_in)); }, java(to_java_exception(not_logged_in))},
      {"GCM wrap: key unextractable", [] { return to_java(G(G::Kind::KeyUnextractable)); }, unextractable,
       "WRAPPED_KEY_UNEXTRACTABLE"},
      {"GCM wrap: wrapping key invalid", [] { return to_java(G(G::Kind::WrappingKeyInvalid)); }, wrapping,
       "WRAPPING_KEY_INVALID(\"Key can not be used for wrapping.\")"},
      {"GCM wrap: wrapping key type", [] { return to_java(G(G::Kind::UnsupportedWrappingKeyType)); }, wrapping,
       "WRAPPING_KEY_INVALID(\"Wrapping Key type is not supported by provider\")"},
      {"GCM wrap: operation active (default)", [] { return to_java(G(G::Kind::OperationActive)); },
       kUnexpected + G(G::Kind::OperationActive).display()},
      {"GCM wrap: tag length required (default)", [] { return to_java(G(G::Kind::TagLengthRequired)); },
       kUnexpected + "Tag length is a required argument."},
      {"GCM wrap: tag length invalid (default)", [] { return to_java(G(G::Kind::TagLengthInvalid, {Arg("not 96")})); },
       kUnexpected + "Tag length invalid. Reason: not 96"},
      {"GCM wrap: device lost (by kind)", [] { return to_java(G(CommonDeviceError(CommonDeviceError::Kind::Disconnected))); },
       "ProviderException DISCONNECTED: The underlying Provider connection was lost: Communication with the device was "
       "lost during the execution of the function."},
      {"GCM wrap: session (by kind)", [&] { return to_java(G(read_only)); }, kUnexpected + read_only.display()},
  };
  // The debug forms have to be compared here: a conversion that lost the held text, or mixed up
  // two faults of the wrapping key, would still give the right Java text.
  expect_rows(rows);
}

}  // namespace
}  // namespace orvelant::jni
