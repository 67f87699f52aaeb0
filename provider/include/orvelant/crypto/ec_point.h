// EC public points between the forms in which they reach the provider (an octet-string point of
// the EcPoint attribute, raw or DER, compressed or not; affine coordinates) and the forms the
// provider needs (an uncompressed point, its DER OCTET STRING, padded coordinates, a
// SubjectPublicKeyInfo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/crypto/asn1.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/crypto/plain_error.h"

namespace orvelant::crypto {

// The rows of the three point-decoding errors that share the common decoding.
namespace ec_rows {
constexpr core::KindRow kBigNumContextCreation =
    core::system_row("BigNumContextCreation", "Failed to create BigNum Context. Reason: {}");
constexpr core::KindRow kEcCurveToEcGroup =
    core::system_row("EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {}");
constexpr core::KindRow kEcPointCreation =
    core::system_row("EcPointCreation", "Failed to create Ec Point. Reason: {}");
constexpr core::KindRow kEmptyEcPointValue =
    core::caller_row("EmptyEcPointValue", "Ec Point value is empty. A value must be provided.");
constexpr core::KindRow kInputNotUncompressedEcPoint = core::caller_row(
    "InputNotUncompressedEcPoint", "Input data provided does not represent a uncompressed point.");
}  // namespace ec_rows

// Payloads: OpenSSL errors (BigNumContextCreation, EcPointCreation); the group conversion error
// (EcCurveToEcGroup).
struct UnCompressedEcPointInitErrorKinds {
  static constexpr std::string_view kTypeName = "UnCompressedEcPointInitError";
  enum class Kind : uint8_t {
    BigNumContextCreation,
    EcCurveToEcGroup,
    EcPointCreation,
    EmptyEcPointValue,
    InputNotCompressed,
  };
  static constexpr Kind kLast = Kind::InputNotCompressed;
  static constexpr core::KindRow kVariants[] = {
      ec_rows::kBigNumContextCreation,
      ec_rows::kEcCurveToEcGroup,
      ec_rows::kEcPointCreation,
      ec_rows::kEmptyEcPointValue,
      core::caller_row("InputNotCompressed",
                       "Input data provided does not represent a compressed point."),
  };
};
using UnCompressedEcPointInitError = core::ErrorFamily<UnCompressedEcPointInitErrorKinds>;

struct UnCompressedEcPointInitFromUncompressedBytesErrorKinds {
  static constexpr std::string_view kTypeName = "UnCompressedEcPointInitFromUncompressedBytesError";
  enum class Kind : uint8_t {
    BigNumContextCreation,
    EcCurveToEcGroup,
    EcPointCreation,
    EmptyEcPointValue,
    InputNotUncompressedEcPoint,
  };
  static constexpr Kind kLast = Kind::InputNotUncompressedEcPoint;
  static constexpr core::KindRow kVariants[] = {
      ec_rows::kBigNumContextCreation, ec_rows::kEcCurveToEcGroup,
      ec_rows::kEcPointCreation,       ec_rows::kEmptyEcPointValue,
      ec_rows::kInputNotUncompressedEcPoint,
  };
};
using UnCompressedEcPointInitFromUncompressedBytesError =
    core::ErrorFamily<UnCompressedEcPointInitFromUncompressedBytesErrorKinds>;

// Inner errors: DecodeDerEncodedPoint (DerEncodedEmptyEcPointValue); CheckDerEncodedEcPointError
// or DecodeDerEncodedPoint (InputNotDerEncodedEcPoint, whose cause and retry flag are the inner
// error's).
struct UnCompressedEcPointInitFromDerUncompressedBytesErrorKinds {
  static constexpr std::string_view kTypeName =
      "UnCompressedEcPointInitFromDerUncompressedBytesError";
  enum class Kind : uint8_t {
    BigNumContextCreation,
    EcCurveToEcGroup,
    EcPointCreation,
    EmptyEcPointValue,
    DerEncodedEmptyEcPointValue,
    InputNotUncompressedEcPoint,
    InputNotDerEncodedEcPoint,
    UnexpectedValidationError,
  };
  static constexpr Kind kLast = Kind::UnexpectedValidationError;
  static constexpr core::KindRow kVariants[] = {
      ec_rows::kBigNumContextCreation,
      ec_rows::kEcCurveToEcGroup,
      ec_rows::kEcPointCreation,
      ec_rows::kEmptyEcPointValue,
      {"DerEncodedEmptyEcPointValue", "Empty ec point value provided in DER encoding. Reason: {inner}",
       core::CauseRule::Caller, core::RetryRule::No, core::SourceRule::Inner},
      ec_rows::kInputNotUncompressedEcPoint,
      {"InputNotDerEncodedEcPoint", "Input data provided does not represent a DER encoded point.",
       core::CauseRule::Inner, core::RetryRule::Inner, core::SourceRule::Inner},
      {"UnexpectedValidationError", "Unexpected validation error. Reason: {inner}",
       core::CauseRule::Caller, core::RetryRule::No, core::SourceRule::Inner},
  };
};
using UnCompressedEcPointInitFromDerUncompressedBytesError =
    core::ErrorFamily<UnCompressedEcPointInitFromDerUncompressedBytesErrorKinds>;

struct CheckDerEncodedEcPointErrorKinds {
  static constexpr std::string_view kTypeName = "CheckDerEncodedEcPointError";
  enum class Kind : uint8_t { InputDataIsEmpty, InputNotDerEncoded, EncodingValidationFailed };
  static constexpr Kind kLast = Kind::EncodingValidationFailed;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("InputDataIsEmpty", "Input buffer provided with DER encoding is empty."),
      core::caller_row("InputNotDerEncoded",
                       "Input data provided doesn't represent a DER encoded Ec Point."),
      {"EncodingValidationFailed", "Failed to validate the encoding of the Ec Point. Reason: {inner}",
       core::CauseRule::Inner, core::RetryRule::Inner, core::SourceRule::Inner},
  };
};
using CheckDerEncodedEcPointError = core::ErrorFamily<CheckDerEncodedEcPointErrorKinds>;

// Inner errors: Asn1OctetStringError (Asn1OctetStringCreation), Asn1OctetStringReadInnerError
// (DecodingDerEncodingAsn1String).
struct DecodeDerEncodedPointKinds {
  static constexpr std::string_view kTypeName = "DecodeDerEncodedPoint";
  enum class Kind : uint8_t {
    Asn1OctetStringCreation,
    DecodingDerEncodingAsn1String,
    NoDataPresentInEncoded,
  };
  static constexpr Kind kLast = Kind::NoDataPresentInEncoded;
  static constexpr core::KindRow kVariants[] = {
      {"Asn1OctetStringCreation",
       "Failed to create Asn1OctetString from provided EC Point. Reason: {inner}",
       core::CauseRule::System, core::RetryRule::No, core::SourceRule::Inner},
      {"DecodingDerEncodingAsn1String", "Failed to decode der encoded Asn1 String. Reason: {inner}",
       core::CauseRule::Inner, core::RetryRule::Inner, core::SourceRule::Inner},
      core::system_row("NoDataPresentInEncoded", "Decoded Public Key point contains no data."),
  };
};
using DecodeDerEncodedPoint = core::ErrorFamily<DecodeDerEncodedPointKinds>;

// Inner errors: Asn1OctetStringError (Asn1OctetStringCreation), CheckDerEncodedEcPointError
// (EncodingValidationFailed).
struct DerEncodedEcPointInitErrorKinds {
  static constexpr std::string_view kTypeName = "DerEncodedEcPointInitError";
  enum class Kind : uint8_t {
    Asn1OctetStringCreation,
    EncodingValidationFailed,
    InputNotDerEncoded,
    InputDataIsEmpty,
  };
  static constexpr Kind kLast = Kind::InputDataIsEmpty;
  static constexpr DisplayRow kVariants[] = {
      {"Asn1OctetStringCreation",
       "Failed to create Asn1OctetString from provided EC Point. Reason: {inner}"},
      {"EncodingValidationFailed", "Failed to validate the encoding of the Ec Point. Reason: {inner}"},
      {"InputNotDerEncoded", "Input data provided doesn't represent a DER encoded Ec Point."},
      {"InputDataIsEmpty", "Input data provided is empty."},
  };
};
using DerEncodedEcPointInitError = PlainError<DerEncodedEcPointInitErrorKinds>;

// Inner error of DecodingDerEncodingAsn1String: Asn1OctetStringReadInnerError.
struct DerEncodedEcPointExtractionErrorKinds {
  static constexpr std::string_view kTypeName = "DerEncodedEcPointExtractionError";
  enum class Kind : uint8_t { NoDataPresentInEncoded, DecodingDerEncodingAsn1String };
  static constexpr Kind kLast = Kind::DecodingDerEncodingAsn1String;
  static constexpr DisplayRow kVariants[] = {
      {"NoDataPresentInEncoded", "Decoded Public Key point contains no data."},
      {"DecodingDerEncodingAsn1String", "Failed to decode der encoded Asn1 String. Reason: {inner}"},
  };
};
using DerEncodedEcPointExtractionError = PlainError<DerEncodedEcPointExtractionErrorKinds>;

struct UnCompressedEcPointConversionErrorKinds {
  static constexpr std::string_view kTypeName = "UnCompressedEcPointConversionError";
  enum class Kind : uint8_t { BigNumContextCreation, Encoding };  // OpenSSL errors
  static constexpr Kind kLast = Kind::Encoding;
  static constexpr core::KindRow kVariants[] = {
      ec_rows::kBigNumContextCreation,
      core::system_row("Encoding",
                       "Failed to encode EC point to uncompressed binary representation. Reason: {}"),
  };
};
using UnCompressedEcPointConversionError = core::ErrorFamily<UnCompressedEcPointConversionErrorKinds>;

// Inner errors: UnCompressedEcPointConversionError, Asn1OctetStringFromNonDerBytesError,
// ToDerEncodingError, in kind order.
struct UnCompressedEcPointDerEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "UnCompressedEcPointDerEncodingError";
  enum class Kind : uint8_t { EcPointValueRetrieval, OctetStringCreationFailed, DerEncodingFailed };
  static constexpr Kind kLast = Kind::DerEncodingFailed;
  static constexpr core::KindRow kVariants[] = {
      {"EcPointValueRetrieval", "Failed to retrieve Ec point as buffer. Reason: {inner}",
       core::CauseRule::System, core::RetryRule::No, core::SourceRule::Inner},
      {"OctetStringCreationFailed", "EcPoint DER encoding failed. Reason: {inner}",
       core::CauseRule::System, core::RetryRule::No, core::SourceRule::Inner},
      {"DerEncodingFailed", "EcPoint DER encoding failed. Reason: {inner}", core::CauseRule::System,
       core::RetryRule::No, core::SourceRule::Inner},
  };
};
using UnCompressedEcPointDerEncodingError = core::ErrorFamily<UnCompressedEcPointDerEncodingErrorKinds>;

struct EcPublicKeyCheckErrorKinds {
  static constexpr std::string_view kTypeName = "EcPublicKeyCheckError";
  enum class Kind : uint8_t { PublicKeyCreation, PublicKeyVerification };  // OpenSSL errors
  static constexpr Kind kLast = Kind::PublicKeyVerification;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("PublicKeyCreation", "Failed to create Ec public key. Reason: {}"),
      core::system_row("PublicKeyVerification", "Public Key data verification failed. Reason: {}"),
  };
};
using EcPublicKeyCheckError = core::ErrorFamily<EcPublicKeyCheckErrorKinds>;

// Payloads: OpenSSL errors; the group conversion error's text (EcGroup).
struct UnCompressedEcPointInitFromCoordinatesErrorKinds {
  static constexpr std::string_view kTypeName = "UnCompressedEcPointInitFromCoordinatesError";
  enum class Kind : uint8_t { BigNum, EcPublicKey, EcGroup, EcPoint };
  static constexpr Kind kLast = Kind::EcPoint;
  static constexpr DisplayRow kVariants[] = {
      {"BigNum", "Failed to create BigNum. Reason: {}"},
      {"EcPublicKey", "Failed to create EC public key. Reason: {}"},
      {"EcGroup", "Failed to convert EC curve to EC Group. Reason: {}"},
      {"EcPoint", "Failed to create Ec Point. Reason: {}"},
  };
};
using UnCompressedEcPointInitFromCoordinatesError =
    PlainError<UnCompressedEcPointInitFromCoordinatesErrorKinds>;

// The decoding error of an EC public key (each payload the text of what failed: OpenSSL errors,
// the group conversion error, or a DER point error).
struct EcPointWrapperInitErrorKinds {
  static constexpr std::string_view kTypeName = "EcPointWrapperInitError";
  enum class Kind : uint8_t { BigNumContextCreation, EcCurveToEcGroup, EcPointCreation };
  static constexpr Kind kLast = Kind::EcPointCreation;
  static constexpr core::KindRow kVariants[] = {
      ec_rows::kBigNumContextCreation,
      ec_rows::kEcCurveToEcGroup,
      ec_rows::kEcPointCreation,
  };
};
using EcPointWrapperInitError = core::ErrorFamily<EcPointWrapperInitErrorKinds>;

struct EcPointCoordRetrievalErrorKinds {
  static constexpr std::string_view kTypeName = "EcPointCoordRetrievalError";
  enum class Kind : uint8_t { AffineCoordinatesRetrieval, BigNumContextCreation, BigNumCreation };
  static constexpr Kind kLast = Kind::BigNumCreation;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("AffineCoordinatesRetrieval",
                       "Failed to retrieve affine coordinates of the curve. Reason: {}"),
      ec_rows::kBigNumContextCreation,
      core::system_row("BigNumCreation", "Failed to create BigNum. Reason: {}"),
  };
};
using EcPointCoordRetrievalError = core::ErrorFamily<EcPointCoordRetrievalErrorKinds>;

struct EcPublicKeyToOpenSSLDerEncodedBytesErrorKinds {
  static constexpr std::string_view kTypeName = "EcPublicKeyToOpenSSLDerEncodedBytesError";
  enum class Kind : uint8_t { Create, Convert };  // OpenSSL errors
  static constexpr Kind kLast = Kind::Convert;
  static constexpr DisplayRow kVariants[] = {
      {"Create", "Failed to create EC public key with internal error {}"},
      {"Convert", "Failed to convert EC public key to DER encoded bytes with error {}"},
  };
};
using EcPublicKeyToOpenSSLDerEncodedBytesError =
    PlainError<EcPublicKeyToOpenSSLDerEncodedBytesErrorKinds>;

// A point of a curve, held as an OpenSSL point with its group.
class UnCompressedEcPoint {
 public:
  // From affine coordinates (big-endian); the point must lie on the curve.
  static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromCoordinatesError>
  try_from_coordinates(EcKeyCurve curve, std::span<const uint8_t> x, std::span<const uint8_t> y);
  // From 0x02/0x03 || X.
  static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitError>
  try_from_compressed_ec_point_bytes(EcKeyCurve curve, std::span<const uint8_t> bytes);
  // From 0x04 || X || Y.
  static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromUncompressedBytesError>
  try_from_uncompressed_ec_point_bytes(EcKeyCurve curve, std::span<const uint8_t> bytes);
  // From the DER OCTET STRING around 0x04 || X || Y.
  static std::expected<UnCompressedEcPoint, UnCompressedEcPointInitFromDerUncompressedBytesError>
  try_from_der_encoded_uncompressed_ec_point_bytes(EcKeyCurve curve, std::span<const uint8_t> bytes);

  // 0x04 || X || Y.
  std::expected<std::vector<uint8_t>, UnCompressedEcPointConversionError> into_bytes() &&;
  // The DER OCTET STRING around 0x04 || X || Y.
  std::expected<std::vector<uint8_t>, UnCompressedEcPointDerEncodingError>
  try_into_der_encoded_ec_point() &&;
  // Whether the point is a valid public key of its curve.
  std::expected<void, EcPublicKeyCheckError> check_public_key() const;

  EcKeyCurve curve() const { return curve_; }

 private:
  UnCompressedEcPoint(EcKeyCurve curve, EcGroupPtr group, EcPointPtr point)
      : curve_(curve), group_(std::move(group)), point_(std::move(point)) {}
  friend struct EcPointDecoding;
  EcKeyCurve curve_;
  EcGroupPtr group_;
  EcPointPtr point_;
};

// A DER OCTET STRING whose length fits a point of the curve.
class DerEncodedEcPoint {
 public:
  // The input must start with 0x04 and be as long as the DER of an uncompressed or a compressed
  // point of the curve, and be exactly one DER OCTET STRING.
  static std::expected<DerEncodedEcPoint, DerEncodedEcPointInitError> create(
      const EcKeyCurve& curve, std::span<const uint8_t> bytes);
  // The content bytes.
  std::expected<std::vector<uint8_t>, DerEncodedEcPointExtractionError> into_value() &&;

 private:
  explicit DerEncodedEcPoint(Asn1OctetString s) : s_(std::move(s)) {}
  Asn1OctetString s_;
};

// An EC public key as it reaches the provider: affine coordinates, or one byte string holding an
// encoded point (its octet form, or the DER OCTET STRING around it).
using EcPublicKeyEncoded = std::variant<core::EcPoint, std::vector<uint8_t>>;

// A point of a curve with the curve's prime length.
class EcPointWrapper {
 public:
  // A point in any octet form OpenSSL reads (compressed, uncompressed, hybrid); it must lie on
  // the curve.
  static std::expected<EcPointWrapper, EcPointWrapperInitError> from_octet_formatted_point(
      std::span<const uint8_t> bytes, EcKeyCurve curve);
  static std::expected<EcPointWrapper, EcPointWrapperInitError> from_ec_public_key_encoded(
      EcKeyCurve curve, const EcPublicKeyEncoded& encoded);

  // The X.509 SubjectPublicKeyInfo DER (named curve, uncompressed point).
  std::expected<std::vector<uint8_t>, EcPublicKeyToOpenSSLDerEncodedBytesError>
  public_key_to_openssl_der_encoded_bytes() const;
  // The affine coordinates, each left-padded to the prime length.
  std::expected<core::EcPoint, EcPointCoordRetrievalError> into_ec_point() &&;

  EcKeyCurve curve() const { return curve_; }
  uint16_t prime_length() const { return prime_length_; }

 private:
  EcPointWrapper(EcKeyCurve curve, EcGroupPtr group, EcPointPtr point)
      : curve_(curve),
        group_(std::move(group)),
        point_(std::move(point)),
        prime_length_(crypto::prime_length(curve.curve_id())) {}
  EcKeyCurve curve_;
  EcGroupPtr group_;
  EcPointPtr point_;
  uint16_t prime_length_;
};

}  // namespace orvelant::crypto
