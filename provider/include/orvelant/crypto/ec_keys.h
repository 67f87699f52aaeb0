// EC keys taken apart from X.509 SubjectPublicKeyInfo and PKCS #8 into the provider's EC
// vocabulary (curve, point coordinates, private scalar), and the explicit domain parameters of the
// provider's curves.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orvelant/core/objects.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/crypto/plain_error.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::crypto::ec {

// The reason text of an unsupported curve when the key names none (explicit parameters).
inline constexpr std::string_view kCurveUndetermined =
    "Unable to determine curve ID of the provided encoded bytes";

// Payloads: OpenSSL errors; UnsupportedCurve the reason text.
struct EcPublicKeyFromDerEncodedBytesErrorKinds {
  static constexpr std::string_view kTypeName = "EcPublicKeyFromDerEncodedBytesError";
  enum class Kind : uint8_t { Decode, UnsupportedCurve, BigNum, BigNumContext, Coordinates };
  static constexpr Kind kLast = Kind::Coordinates;
  static constexpr DisplayRow kVariants[] = {
      {"Decode", "Failed to decode the DER-encoded EC public key. Reason: {}"},
      {"UnsupportedCurve", "Provided EC curve is unsupported. Reason: {}"},
      {"BigNum", "Failed to create new BigNum. Reason: {}"},
      {"BigNumContext", "Failed to create new BigNumContext. Reason: {}"},
      {"Coordinates", "Failed to get coordinates of EC Group generator with internal error {}"},
  };
};
using EcPublicKeyFromDerEncodedBytesError = PlainError<EcPublicKeyFromDerEncodedBytesErrorKinds>;

// Payloads: OpenSSL errors; Seed the slice error's text; CofactorConversion the cofactor bytes
// (byte_list_arg).
struct EcParameterFromEcGroupErrorKinds {
  static constexpr std::string_view kTypeName = "EcParameterFromEcGroupError";
  enum class Kind : uint8_t {
    BigNum,
    BigNumContext,
    CurveComponents,
    Order,
    GeneratorCoordinates,
    Seed,
    CofactorConversion,
  };
  static constexpr Kind kLast = Kind::CofactorConversion;
  static constexpr DisplayRow kVariants[] = {
      {"BigNum", "Failed to create new BigNum with internal error {}"},
      {"BigNumContext", "Failed to create new BigNumContext with internal error {}"},
      {"CurveComponents", "Failed to get components of EC Group with internal error {}"},
      {"Order", "Failed to get order of EC Group with internal error {}"},
      {"GeneratorCoordinates", "Failed to get coordinates of EC Group generator with internal error {}"},
      {"Seed", "Failed to get seed of EC Group with internal error {}"},
      {"CofactorConversion", "Failed to convert cofactor {:?} of EC Group to u8"},
  };
};
using EcParameterFromEcGroupError = PlainError<EcParameterFromEcGroupErrorKinds>;

// Payloads: OpenSSL errors (Decode); the parameters error's text (Parameters); the reason text
// (UnsupportedCurve).
struct EcPrivateKeyFromPkcs8EncodedBytesErrorKinds {
  static constexpr std::string_view kTypeName = "EcPrivateKeyFromPkcs8EncodedBytesError";
  enum class Kind : uint8_t { Decode, Parameters, UnsupportedCurve };
  static constexpr Kind kLast = Kind::UnsupportedCurve;
  static constexpr DisplayRow kVariants[] = {
      {"Decode", "Failed to decode the PKCS8 encoded EC private key. Reason: {}"},
      {"Parameters", "{}"},
      {"UnsupportedCurve", "Provided EC curve is unsupported. Reason: {}"},
  };
};
using EcPrivateKeyFromPkcs8EncodedBytesError = PlainError<EcPrivateKeyFromPkcs8EncodedBytesErrorKinds>;

// Payloads: the input bytes (InvalidOid, byte_list_arg); the NID (nid_arg) and OpenSSL errors
// (InvalidNid); the parameters error's text (Parameters).
struct EcParameterFromOIDErrorKinds {
  static constexpr std::string_view kTypeName = "EcParameterFromOIDError";
  enum class Kind : uint8_t { InvalidOid, InvalidNid, Parameters };
  static constexpr Kind kLast = Kind::Parameters;
  static constexpr DisplayRow kVariants[] = {
      {"InvalidOid", "The provided EC param OID {:?} is invalid"},
      {"InvalidNid", "Invalid Nid {:?} is provided for EC Group with internal error {}"},
      {"Parameters", "{}"},
  };
};
using EcParameterFromOIDError = PlainError<EcParameterFromOIDErrorKinds>;

// An EC public key: its curve and its point (coordinates of minimal length).
struct EcPublicKey {
  CurveId curve;
  core::EcPoint point;

  static std::expected<EcPublicKey, EcPublicKeyFromDerEncodedBytesError> from_der_encoded_bytes(
      std::span<const uint8_t> der);
};

// An EC private key: the curve's domain parameters, the scalar (minimal length) and the curve.
struct EcPrivateKey {
  core::EcParameter parameters;
  util::SecureBytes private_scalar;
  CurveId curve;

  static std::expected<EcPrivateKey, EcPrivateKeyFromPkcs8EncodedBytesError>
  from_pkcs8_encoded_bytes(std::span<const uint8_t> der);
};

// The explicit domain parameters of a curve.
class EcParameterWrapper {
 public:
  // The parameters of the curve whose DER OID the bytes are.
  static std::expected<EcParameterWrapper, EcParameterFromOIDError> from_ec_param(
      std::span<const uint8_t> oid);
  // The parameters of a group (numbers of minimal length; the seed when the group has one).
  static std::expected<core::EcParameter, EcParameterFromEcGroupError> from_ec_group(
      const EC_GROUP* group);
  core::EcParameter into_inner() && { return std::move(inner_); }

 private:
  explicit EcParameterWrapper(core::EcParameter inner) : inner_(std::move(inner)) {}
  core::EcParameter inner_;
};

}  // namespace orvelant::crypto::ec
