// ECDSA signatures between their two forms: the DER ECDSA-Sig-Value and the fixed-width r || s
// that the HSM takes and returns (each integer exactly the curve's prime length).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/plain_error.h"

namespace orvelant::crypto {

// Payloads: the NID (nid_arg) and OpenSSL errors (EcKeyCurveToEcGroup); OpenSSL errors (the
// other kinds with "{}").
struct EcdsaSignatureValidationErrorKinds {
  static constexpr std::string_view kTypeName = "EcdsaSignatureValidationError";
  enum class Kind : uint8_t {
    EcKeyCurveToEcGroup,
    BigNumberInitialization,
    BigNumberContextInitialization,
    GetOrderFromEcGroup,
    RToBigNumber,
    SToBigNumber,
    RIsNotPositive,
    SIsNotPositive,
    InvalidRComparingToOrder,
    InvalidSComparingToOrder,
  };
  static constexpr Kind kLast = Kind::InvalidSComparingToOrder;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("EcKeyCurveToEcGroup",
                       "Failed to create EcGroup from provided Nid: {:?}. Reason: {}"),
      core::system_row("BigNumberInitialization", "Failed to create new BigNumber. Error: {}.", true),
      core::system_row("BigNumberContextInitialization",
                       "Failed to create new BigNumberContext. Error: {}.", true),
      core::system_row("GetOrderFromEcGroup", "Failed to get order from EC group. Error: {}."),
      core::system_row("RToBigNumber", "Failed to convert padded `r` to big number. Error: {}."),
      core::caller_row("SToBigNumber", "Failed to convert padded `s` to big number. Error: {}."),
      core::caller_row("RIsNotPositive", "`r` is invalid because it is not positive"),
      core::caller_row("SIsNotPositive", "`s` is invalid because it is not positive"),
      core::caller_row("InvalidRComparingToOrder",
                       "`r` is invalid because it should be smaller than order"),
      core::caller_row("InvalidSComparingToOrder",
                       "`s` is invalid because it should be smaller than order"),
  };
};
using EcdsaSignatureValidationError = core::ErrorFamily<EcdsaSignatureValidationErrorKinds>;

// InvalidLength carries the reason text; Validation the EcdsaSignatureValidationError (inner()).
struct EcdsaDecodedSignatureCreationErrorKinds {
  static constexpr std::string_view kTypeName = "EcdsaDecodedSignatureCreationError";
  enum class Kind : uint8_t { InvalidLength, Validation };
  static constexpr Kind kLast = Kind::Validation;
  static constexpr DisplayRow kVariants[] = {
      {"InvalidLength", "The length of signature is invalid. Reason: {}"},
      {"Validation", "{inner}"},
  };
};
using EcdsaDecodedSignatureCreationError = PlainError<EcdsaDecodedSignatureCreationErrorKinds>;

struct EcdsaEncodedSignatureCreationErrorKinds {
  static constexpr std::string_view kTypeName = "EcdsaEncodedSignatureCreationError";
  enum class Kind : uint8_t { RToBigNumber, SToBigNumber, EcdsaSigCreation, DerEncoding };
  static constexpr Kind kLast = Kind::DerEncoding;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("RToBigNumber", "Failed to convert padded `r` to big number. Error: {}."),
      core::caller_row("SToBigNumber", "Failed to convert padded `s` to big number. Error: {}."),
      core::caller_row("EcdsaSigCreation", "Failed to create a new EcdsaSig. Error: {}."),
      core::caller_row("DerEncoding", "Failed to DER encode EcdsaSig structure. Error: {}."),
  };
};
using EcdsaEncodedSignatureCreationError = core::ErrorFamily<EcdsaEncodedSignatureCreationErrorKinds>;

// r and s, big-endian unsigned.
class EcdsaDecodedSignature {
 public:
  // A DER ECDSA-Sig-Value (the whole input, in DER) or else raw r || s; r and s are padded to the
  // curve's prime length and must lie in [1, order).
  static std::expected<EcdsaDecodedSignature, EcdsaDecodedSignatureCreationError>
  from_signature_and_curve_id(std::vector<uint8_t> signature, CurveId curve);
  // r and s as given: no padding, no check.
  static EcdsaDecodedSignature from_r_and_s(std::vector<uint8_t> r, std::vector<uint8_t> s) {
    return EcdsaDecodedSignature(std::move(r), std::move(s));
  }

  std::vector<uint8_t> r() const { return r_; }
  std::vector<uint8_t> s() const { return s_; }
  // The DER ECDSA-Sig-Value (minimal INTEGERs).
  std::expected<std::vector<uint8_t>, EcdsaEncodedSignatureCreationError>
  into_der_encoded_signature() const;

 private:
  EcdsaDecodedSignature(std::vector<uint8_t> r, std::vector<uint8_t> s)
      : r_(std::move(r)), s_(std::move(s)) {}
  std::vector<uint8_t> r_;
  std::vector<uint8_t> s_;
};

}  // namespace orvelant::crypto
