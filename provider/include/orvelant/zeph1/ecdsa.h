// ECDSA with a key held in the HSM: signing a digest, verifying a signature, the sign-init probe
// (which also reports the curve's prime length) and the verify-init probe, and the signature
// object a sign reply becomes. Hashing is the callers'; the HSM receives the digest (0, 16, 20,
// 28, 32, 48 or 64 bytes; the client API library refuses other lengths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvelant/core/sign_verify.h"
#include "orvelant/crypto/plain_error.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1::ecdsa::sign_verify {

// Declares the request and reply halves of four HSM exchanges on an ECDSA key, together with the
// error families they report and the signature object. Each exchange is a struct of static
// functions: create_request builds an HsmRequest from a session and key handle, the caller gets it
// to the HSM, and the matching process function consumes the HsmResponse. Nothing is kept between
// the two calls, so the caller has to carry the prime length, which the sign-init reply yields,
// into the sign and verify requests.
inline constexpr size_t kMaxDigest = 65535;
// A P-521 prime takes 66 bytes, and r or s padded to a multiple of 8 then takes 72, so the largest
// NIST prime curve stays below this bound.
inline constexpr size_t kMaxPrimeLength = 80;

struct CreateEcdsaSignRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateEcdsaSignRequestError";
  // An overlong digest and one of the wrong length are separate kinds: kMaxDigest is the uint16_t
  // maximum, while the accepted lengths end at 64, so 33 bytes is well under the maximum and still
  // no hash length.
  enum class Kind : uint8_t { DataBufferTooLarge, DataBufferLengthInvalid, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Data buffer is too large for ECDSA sign"),
      core::caller_row("DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for ECDSA sign"),
      core::wraps_error("Internal", "ECDSA sign request creation failed with {inner}"),
  };
};
using CreateEcdsaSignRequestError = ErrorFamily<CreateEcdsaSignRequestErrorKinds>;

struct CreateEcdsaVerifyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateEcdsaVerifyRequestError";
  enum class Kind : uint8_t { DataBufferTooLarge, DataBufferLengthInvalid, Internal };
  static constexpr Kind kLast = Kind::Internal;
  // The too-large text has a {} slot here and none in the sign family, so an error of that kind
  // needs a value to show.
  static constexpr KindRow kVariants[] = {
      core::caller_row("DataBufferTooLarge", "Data buffer {} is too large for ECDSA Verify"),
      core::caller_row("DataBufferLengthInvalid", "Length of data buffer is not a valid Hash length for ECDSA Verify"),
      core::wraps_error("Internal", "ECDSA Verify request creation failed with {inner}"),
  };
};
using CreateEcdsaVerifyRequestError = ErrorFamily<CreateEcdsaVerifyRequestErrorKinds>;

struct ProcessEcdsaSignResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessEcdsaSignResponseError";
  enum class Kind : uint8_t { PayloadProcessing, UnexpectedFailure, FirmwareError };
  static constexpr Kind kLast = Kind::FirmwareError;
  static constexpr KindRow kVariants[] = {
      core::system_row("PayloadProcessing", "Failed to process HSM response payload: {}"),
      core::system_row("UnexpectedFailure", "Unexpected failure: {}"),
      firmware_error_row("FirmwareError"),
  };
};
using ProcessEcdsaSignResponseError = ErrorFamily<ProcessEcdsaSignResponseErrorKinds>;

// Display only: the ECDSA operations turn it into their own key-validation error.
struct ProcessEcdsaSignInitResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessEcdsaSignInitResponseError";
  // The HSM reports twice the prime length, so the value is halved: 64 gives 32 and 132 gives 66,
  // while an odd value such as 65 has no whole half and is refused. A plain success is an error
  // too, because the probe expects another outcome.
  enum class Kind : uint8_t { PayloadProcessing, FirmwareError, UnexpectedSignInitSuccess, OddDoublePrimeLength };
  static constexpr Kind kLast = Kind::OddDoublePrimeLength;
  static constexpr crypto::DisplayRow kVariants[] = {
      {"PayloadProcessing", "{inner}"},
      {"FirmwareError", "{inner}"},
      {"UnexpectedSignInitSuccess", "Unexpected success received for ECDSA sign init"},
      {"OddDoublePrimeLength", "HSM returned double prime length {} that cannot be divided by 2"},
  };
};
using ProcessEcdsaSignInitResponseError = crypto::PlainError<ProcessEcdsaSignInitResponseErrorKinds>;

struct ProcessEcdsaVerifyInitResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessEcdsaVerifyInitResponseError";
  enum class Kind : uint8_t { FirmwareError, UnexpectedVerifySuccess };
  static constexpr Kind kLast = Kind::UnexpectedVerifySuccess;
  static constexpr KindRow kVariants[] = {
      firmware_error_row("FirmwareError"),
      core::system_row("UnexpectedVerifySuccess", "Unexpected success received for EC verify init"),
  };
};
using ProcessEcdsaVerifyInitResponseError = ErrorFamily<ProcessEcdsaVerifyInitResponseErrorKinds>;

struct Zeph1EcdsaSignatureCreationErrorKinds {
  static constexpr std::string_view kTypeName = "Zeph1EcdsaSignatureCreationError";
  // r and s must be equally long and each at least prime_length: with 66, two 72-byte values pass,
  // 72 and 64 differ, and two of 64 are too short.
  enum class Kind : uint8_t { DifferentLengths, RTooShort, STooShort };
  static constexpr Kind kLast = Kind::STooShort;
  static constexpr crypto::DisplayRow kVariants[] = {
      {"DifferentLengths", "Length of first signature (r) {} is different from length of second signature (s) {}"},
      {"RTooShort", "Length of first signature (r) {} is smaller than expected {}"},
      {"STooShort", "Length of second signature (s) {} is smaller than expected {}"},
  };
};
using Zeph1EcdsaSignatureCreationError = crypto::PlainError<Zeph1EcdsaSignatureCreationErrorKinds>;

// A sign reply's r and s as the HSM returns them: each padded with trailing zero bytes to a
// multiple of 8; the value is the first `prime_length` bytes of each. Debug shows only the length.
class Zeph1EcdsaSignature final : public core::EcdsaSignature {
 public:
  // The one way to build the object from outside, as the constructor is private; its length checks
  // keep a later read of the first prime_length bytes inside both buffers.
  static std::expected<Zeph1EcdsaSignature, Zeph1EcdsaSignatureCreationError> create(core::Bytes r, core::Bytes s,
                                                                                     uint16_t prime_length);
  std::string debug() const override;
  // Callable only on an rvalue, so a named signature has to go through std::move; the same holds
  // for the other two conversions. Pick one form and treat the object as spent afterwards.
  std::expected<core::Bytes, core::EcdsaSignatureConversionError> into_concatenated_non_der_encoded_byte_array() &&
      override;
  // The DER ECDSA-Sig-Value of the first prime_length bytes of r and s.
  std::expected<core::Bytes, core::EcdsaSignatureConversionError> into_concatenated_der_encoded_byte_array() &&
      override;
  std::expected<std::pair<core::Bytes, core::Bytes>, core::EcdsaSignatureConversionError> into_r_and_s() &&
      override;
  uint16_t prime_length() const { return prime_length_; }

 private:
  Zeph1EcdsaSignature(core::Bytes r, core::Bytes s, uint16_t prime_length)
      : r_(std::move(r)), s_(std::move(s)), prime_length_(prime_length) {}
  // Still padded: a 66-byte value is held as 72 bytes with the six zeros at the end, so it must be
  // shortened from the back, not the front.
  core::Bytes r_;
  core::Bytes s_;
  uint16_t prime_length_;
};

struct EcdsaSign {
  static std::expected<HsmRequest, CreateEcdsaSignRequestError> create_request(uint32_t session_handle,
                                                                               uint64_t key_handle,
                                                                               std::span<const uint8_t> digest,
                                                                               uint16_t prime_length);
  // No prime length is passed in, so the one stored in the signature has to come out of the reply.
  static std::expected<Zeph1EcdsaSignature, ProcessEcdsaSignResponseError> process_response(HsmResponse response);
};

struct EcdsaVerify {
  static std::expected<HsmRequest, CreateEcdsaVerifyRequestError> create_request(
      uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> digest, std::span<const uint8_t> r,
      std::span<const uint8_t> s, uint16_t prime_length);
  // Success: the signature is valid; an invalid signature is a FirmwareError of the header status.
  static std::expected<void, FirmwareError> process_response(HsmResponse response);
};

struct EcdsaSignInit {
  static std::expected<HsmRequest, core::Error> create_request(uint32_t session_handle, uint64_t key_handle);
  // The curve's prime length in bytes.
  static std::expected<uint16_t, ProcessEcdsaSignInitResponseError> process_response_and_get_prime_length(
      HsmResponse response);
};

struct EcdsaVerifyInit {
  static std::expected<HsmRequest, core::Error> create_request(uint32_t session_handle, uint64_t key_handle);
  // Yields no length, unlike the sign-init probe; a plain success from the HSM is reported as
  // UnexpectedVerifySuccess.
  static std::expected<void, ProcessEcdsaVerifyInitResponseError> process_response(HsmResponse response);
};

}  // namespace orvelant::zeph1::ecdsa::sign_verify
