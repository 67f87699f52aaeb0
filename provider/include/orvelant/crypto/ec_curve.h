// The provider's six elliptic curves: their identifiers, OpenSSL NIDs, DER object identifiers and
// prime lengths, and the conversions from the forms in which a curve reaches the provider (the DER
// OID of the EcParams attribute, a NID) into an OpenSSL group.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/crypto/plain_error.h"

namespace orvelant::crypto {

enum class CurveId : uint8_t { Prime192v1, Prime256v1, Secp256k1, Secp224r1, Secp384r1, Secp521r1 };

// One row per curve, in CurveId order. Note the NID order: 714 is secp256k1, 713 secp224r1.
struct CurveRow {
  CurveId id;
  std::string_view name;
  int nid;
  std::array<uint8_t, 10> der_oid;  // tag 0x06, length, OID; `der_oid_length` bytes used
  uint8_t der_oid_length;
  uint16_t prime_length;
};
inline constexpr CurveRow kCurves[] = {
    {CurveId::Prime192v1, "Prime192v1", 409,
     {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10, 24},
    {CurveId::Prime256v1, "Prime256v1", 415,
     {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10, 32},
    {CurveId::Secp256k1, "Secp256k1", 714, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 7, 32},
    {CurveId::Secp224r1, "Secp224r1", 713, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7, 28},
    {CurveId::Secp384r1, "Secp384r1", 715, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7, 48},
    {CurveId::Secp521r1, "Secp521r1", 716, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7, 66},
};

constexpr const CurveRow& curve_row(CurveId id) { return kCurves[static_cast<size_t>(id)]; }
// Display and debug form: the identifier's name.
constexpr std::string_view to_string(CurveId id) { return curve_row(id).name; }
constexpr uint16_t prime_length(CurveId id) { return curve_row(id).prime_length; }
constexpr int curve_nid(CurveId id) { return curve_row(id).nid; }
// The DER OID, tag and length included.
inline std::span<const uint8_t> get_der_encoded_oid(CurveId id) {
  return std::span<const uint8_t>(curve_row(id).der_oid).first(curve_row(id).der_oid_length);
}
// 0x04 || X || Y.
constexpr size_t uncompressed_point_length(CurveId id) { return 2u * prime_length(id) + 1; }
// The DER OCTET STRING around an uncompressed point (a long-form length above 127 bytes).
constexpr size_t der_uncompressed_point_length(CurveId id) {
  const size_t n = uncompressed_point_length(id);
  return n + (n > 127 ? 3 : 2);
}
// The DER OCTET STRING around a compressed point (0x02 or 0x03, X).
constexpr size_t der_compressed_point_length(CurveId id) { return prime_length(id) + 1u + 2u; }
// The longest DER ECDSA-Sig-Value of a curve: two INTEGERs of up to prime_length + 1 bytes (a
// leading zero keeps them positive) in a SEQUENCE (a long-form length above 127 bytes). The raw
// r || s form is shorter.
constexpr size_t max_der_signature_length(CurveId id) {
  const size_t content = 2u * (2u + prime_length(id) + 1u);
  return content + (content > 127 ? 3u : 2u);
}
// The longest ECDSA signature of any curve.
inline constexpr size_t kMaxEcdsaSignatureLength = [] {
  size_t longest = 0;
  for (const CurveRow& row : kCurves) longest = std::max(longest, max_der_signature_length(row.id));
  return longest;
}();

// The curve whose DER OID the bytes are exactly; nothing for anything else.
std::optional<CurveId> curve_id_from_ec_params(std::span<const uint8_t> ec_params);

// A NID outside the six curves.
struct NidToCurveIdConversionErrorKinds {
  static constexpr std::string_view kTypeName = "NidToCurveIdConversionError";
  enum class Kind : uint8_t { NidToCurveIdConversionError /* NID */ };
  static constexpr Kind kLast = Kind::NidToCurveIdConversionError;
  static constexpr DisplayRow kVariants[] = {
      {"NidToCurveIdConversionError", "Nid {} is not supported."},
  };
};
using NidToCurveIdConversionError = PlainError<NidToCurveIdConversionErrorKinds>;

std::expected<CurveId, NidToCurveIdConversionError> curve_id_from_nid(int nid);

struct EcKeyCurveInitErrorKinds {
  static constexpr std::string_view kTypeName = "EcKeyCurveInitError";
  enum class Kind : uint8_t { EcParamToNid };
  static constexpr Kind kLast = Kind::EcParamToNid;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("EcParamToNid", "Ec parameter attribute conversion to NID failed."),
  };
};
using EcKeyCurveInitError = core::ErrorFamily<EcKeyCurveInitErrorKinds>;

// The text of a failed OID-to-curve conversion (written to the log by EcKeyCurve::from_ec_params).
struct CurveIdInitErrorKinds {
  static constexpr std::string_view kTypeName = "CurveIdInitError";
  enum class Kind : uint8_t { CurveIdInitError };
  static constexpr Kind kLast = Kind::CurveIdInitError;
  static constexpr DisplayRow kVariants[] = {
      {"CurveIdInitError", "Ec parameter attribute conversion to Curve Id failed."},
  };
};
using CurveIdInitError = PlainError<CurveIdInitErrorKinds>;

// Payload: the NID (nid_arg), the OpenSSL errors.
struct EcKeyParamsToEcGroupConversionErrorKinds {
  static constexpr std::string_view kTypeName = "EcKeyParamsToEcGroupConversionError";
  enum class Kind : uint8_t { EcKeyParamsToEcGroupConversionError };
  static constexpr Kind kLast = Kind::EcKeyParamsToEcGroupConversionError;
  static constexpr DisplayRow kVariants[] = {
      {"EcKeyParamsToEcGroupConversionError",
       "Failed to create EcGroup from provided Nid: {:?}. Reason: {}"},
  };
};
using EcKeyParamsToEcGroupConversionError = PlainError<EcKeyParamsToEcGroupConversionErrorKinds>;

struct PrimeRetrievalErrorKinds {
  static constexpr std::string_view kTypeName = "PrimeRetrievalError";
  enum class Kind : uint8_t {
    BigNumContextCreation,  // OpenSSL errors
    BigNumCreation,         // OpenSSL errors
    EcCurveToEcGroup,       // the group conversion error's text
    PrimeRetrieval,         // OpenSSL errors
  };
  static constexpr Kind kLast = Kind::PrimeRetrieval;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("BigNumContextCreation", "Failed to create BigNum Context. Reason: {}"),
      core::system_row("BigNumCreation", "Failed to create BigNum. Reason: {}"),
      core::system_row("EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {}"),
      core::system_row("PrimeRetrieval",
                       "Failed to retrieve the prime parameter set for Ec Group. Reason: {}"),
  };
};
using PrimeRetrievalError = core::ErrorFamily<PrimeRetrievalErrorKinds>;

// A curve of the provider as the key-handling code sees it (the same six values as CurveId).
class EcKeyCurve {
 public:
  constexpr EcKeyCurve(CurveId id) : id_(id) {}  // NOLINT(google-explicit-constructor): identity
  // The curve of an EcParams attribute value (a DER OID); logs and fails for any other value.
  static std::expected<EcKeyCurve, EcKeyCurveInitError> from_ec_params(
      std::span<const uint8_t> ec_params);

  constexpr CurveId curve_id() const { return id_; }
  constexpr int32_t to_raw_nid() const { return curve_nid(id_); }
  // A new OpenSSL group of the curve (named-curve encoding).
  std::expected<EcGroupPtr, EcKeyParamsToEcGroupConversionError> to_ec_group() const;
  // The field prime p, big-endian without leading zeros.
  std::expected<std::vector<uint8_t>, PrimeRetrievalError> into_prime_info() const;
  constexpr bool operator==(const EcKeyCurve&) const = default;

 private:
  CurveId id_;
};

}  // namespace orvelant::crypto
