// The conversions of the streaming operations' errors into Java exceptions: the rows of their own,
// the common errors they wrap, the default, and the wait for an output item that delivers none
// (for every stream error type the contexts use).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "orvelant/jni/stream_errors.h"

namespace orvelant::jni {
namespace {

using namespace orvelant::core;  // NOLINT(google-build-using-namespace): the error families

std::string java(const ThrowJavaException& e) {
  const CauseRow& row = cause_row(e.cause());
  return std::string(row.class_name) + " " + std::string(row.cause_name) + ": " + e.message();
}

const std::string kUnexpected = "InternalException UNEXPECTED_ERROR: Unexpected error with the Provider: ";
const std::string kDataInvalid = "DataException DATA_INVALID: The input data to the cryptographic operation was invalid.";
const std::string kDataLenRange = "DataException DATA_LEN_RANGE: The input data to a cryptographic operation has a bad length.";

struct Row {
  const char* what;
  std::function<ThrowJavaException()> convert;
  std::string expected;
};

TEST(StreamErrors, EveryRowAndKindReachesJavaAsMapped) {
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
         return to_java(RsaPkcsOaepEncryptDecryptStreamError(
             RsaPkcsOaepEncryptDecryptStreamError::Kind::UnsupportedHashAlgorithm, {Arg::name("Sha224")}));
       },
       "RsaPkcsOaepInvalidParametersException INVALID_MESSAGE_DIGEST: Supplied message digest is not supported. "
       "Reason: Sha224"},
      {"OAEP start mask generation (its hash shown)",
       [] {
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
         return to_java(RsaPkcsPssSignStreamError(RsaPkcsPssSignStreamError::Kind::InvalidSaltLength, {Arg(uint64_t{1000})}));
       },
       "RsaPkcsPssInvalidParametersException INVALID_SALT_LENGTH: Supplied salt length 1000 is invalid. Error: Salt "
       "length 1000 provided for RSA PKCS PSS operation is invalid."},
      {"PSS verify signature invalid (by kind)",
       [] {
         return to_java(RsaPkcsPssVerifyStreamError(
             CommonSignatureVerificationError(CommonSignatureVerificationError::Kind::SignatureInvalid)));
       },
       kDataInvalid},
      {"ECDSA verify signature length (by kind)",
       [] {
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
         return to_java(sdk::ReceiveOutputError<aes_ctr::StreamError>::inner(
             aes_ctr::StreamError(aes_ctr::StreamError::Kind::CounterOverflowed, {Arg("x")})));
       },
       "AesCtrCounterException EXHAUSTED: Counter for AES CTR operation has exhausted. Reason: x"},
  };
  for (const Row& r : rows) EXPECT_EQ(java(r.convert()), r.expected) << r.what;
}

// A common error inside any stream error converts as that common error by itself.
TEST(StreamErrors, WrappedCommonErrorsConvertByTheirKind) {
  const CommonDeviceError lost(CommonDeviceError::Kind::Disconnected, {Arg("node 2")});
  const CommonDeviceError memory(CommonDeviceError::Kind::DeviceMemory);
  const CommonAuthenticationError expired(CommonAuthenticationError::Kind::PinExpired);
  EXPECT_EQ(java(to_java(aes_cbc::StreamError(lost))), java(to_java_exception(lost)));
  EXPECT_EQ(cause_row(to_java(aes_cbc::StreamError(lost)).cause()).cause_name, "DISCONNECTED");
  EXPECT_EQ(cause_row(to_java(HmacSignStreamError(memory)).cause()).cause_name, "INTERNAL_ERROR");
  EXPECT_EQ(java(to_java(RsaPkcsPssSignStreamError(expired))), java(to_java_exception(expired)));
  EXPECT_EQ(java(to_java(aes_gcm::OperationError(expired))), java(to_java_exception(expired)));
}

// Every stream error type of the contexts has its wait conversion: the two fixed texts, and the
// stream error converted as it converts by itself.
template <typename... E>
void every_wait_conversion() {
  (
      [] {
        EXPECT_EQ(java(to_java(sdk::ReceiveOutputError<E>::stream_closed())), kUnexpected + "UX000: Unexpected closure of stream");
        EXPECT_EQ(java(to_java(sdk::ReceiveOutputError<E>::runtime_not_initialized())),
                  kUnexpected + "UX000: The operation failed unexpectedly");
        const E data{CommonDataError(CommonDataError::Kind::DataLenRange)};
        EXPECT_EQ(java(to_java(sdk::ReceiveOutputError<E>::inner(data))), java(to_java(data)));
        EXPECT_EQ(java(to_java(data)), kDataLenRange);
      }(),
      ...);
}

TEST(StreamErrors, EveryStreamErrorTypeHasItsWaitConversion) {
  every_wait_conversion<aes_cbc::StreamError, aes_ctr::StreamError, aes_ecb::StreamError, aes_gcm::StreamError,
                        des3_cbc::StreamError, des3_dukpt::StreamError, des3_ecb::StreamError,
                        RsaNoPaddingEncryptStreamError, RsaNoPaddingDecryptStreamError, RsaPkcsEncryptDecryptStreamError,
                        RsaPkcsOaepEncryptDecryptStreamError, EcdsaSignStreamError, EcdsaVerifyStreamError,
                        RsaPkcsSignStreamError, RsaPkcsVerifyStreamError, RsaPkcsPssSignStreamError,
                        RsaPkcsPssVerifyStreamError, HmacSignStreamError, CmacSignStreamError>();
}

}  // namespace
}  // namespace orvelant::jni
