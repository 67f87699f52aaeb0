// PKCS #8 PrivateKeyInfo DER from key components: any OpenSSL key, an EC private scalar on one of
// the provider's curves (named-curve parameters), and the eight numbers of an RSA private key.
// The results hold private keys and are returned in wiped, memory-locked buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/mem_bio.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/util/secret.h"

namespace orvelant::crypto {

// Payloads: OpenSSL errors (MemBioInit, DerEncoding); inner BioReadError (ReadBioError).
struct PrivateKeyInfoEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "PrivateKeyInfoEncodingError";
  enum class Kind : uint8_t { MemBioInit, ReadBioError, DerEncoding, NullPKeyPointer };
  static constexpr Kind kLast = Kind::NullPKeyPointer;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("MemBioInit", "Failed to initialize Asn1Type. Error: {}.", true),
      core::wraps_error("ReadBioError"),
      core::system_row("DerEncoding", "Der encoding of PKey failed: {}"),
      core::caller_row("NullPKeyPointer", "Null pkey provided for encoding operation not permitted."),
  };
};
using PrivateKeyInfoEncodingError = core::ErrorFamily<PrivateKeyInfoEncodingErrorKinds>;

// Payloads: OpenSSL errors; EcCurveToEcGroup the group conversion error's text.
struct EcPrivateKeyInitErrorKinds {
  static constexpr std::string_view kTypeName = "EcPrivateKeyInitError";
  enum class Kind : uint8_t {
    BigNumConversion,
    EcCurveToEcGroup,
    EcPointCreation,
    BigNumContextCreation,
    PrivateKeyCreation,
    PrivateKeyVerification,
    PublicKeyPointCalculation,
  };
  static constexpr Kind kLast = Kind::PublicKeyPointCalculation;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("BigNumConversion", "Failed to convert private key component to BigNum: {}"),
      core::system_row("EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {}"),
      core::system_row("EcPointCreation", "Failed to create Ec Point. Reason: {}"),
      core::system_row("BigNumContextCreation", "Failed to create BigNum Context. Reason: {}"),
      core::system_row("PrivateKeyCreation", "Failed to create Ec Private Key. Reason: {}"),
      core::system_row("PrivateKeyVerification", "Private Key data verification failed. Reason: {}"),
      core::system_row("PublicKeyPointCalculation", "Public Key data verification failed. Reason: {}"),
  };
};
using EcPrivateKeyInitError = core::ErrorFamily<EcPrivateKeyInitErrorKinds>;

namespace pkcs8_rows {
// A PrivateKeyInfoEncodingError, shown, caused and flagged as itself.
constexpr core::KindRow kEncoding = {"Encoding", "{inner}", core::CauseRule::Inner,
                                     core::RetryRule::Inner, core::SourceRule::None};
}  // namespace pkcs8_rows

struct EcPrivateKeyEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "EcPrivateKeyEncodingError";
  enum class Kind : uint8_t { Encoding, PKeyInitialization /* OpenSSL errors */ };
  static constexpr Kind kLast = Kind::PKeyInitialization;
  static constexpr core::KindRow kVariants[] = {
      pkcs8_rows::kEncoding,
      core::system_row("PKeyInitialization", "Failed to initialize private object from EC key: {}"),
  };
};
using EcPrivateKeyEncodingError = core::ErrorFamily<EcPrivateKeyEncodingErrorKinds>;

struct RsaPrivateKeyInfoEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPrivateKeyInfoEncodingError";
  enum class Kind : uint8_t {
    Encoding,               // inner PrivateKeyInfoEncodingError
    RsaPrivateKeyCreation,  // OpenSSL errors
    PKeyInitialization,     // OpenSSL errors
    BigNumConversion,       // OpenSSL errors
  };
  static constexpr Kind kLast = Kind::BigNumConversion;
  static constexpr core::KindRow kVariants[] = {
      pkcs8_rows::kEncoding,
      core::system_row("RsaPrivateKeyCreation",
                       "Failed to create RSA private key object for DER encoding: {}"),
      core::system_row("PKeyInitialization", "Failed to initialize private object from RSA key: {}"),
      core::system_row("BigNumConversion", "Failed to convert private key component to BigNum: {}"),
  };
};
using RsaPrivateKeyInfoEncodingError = core::ErrorFamily<RsaPrivateKeyInfoEncodingErrorKinds>;

namespace private_key_info {

// The PKCS #8 PrivateKeyInfo DER of a key (borrowed; null is refused).
std::expected<util::SecretVec, PrivateKeyInfoEncodingError>
from_pkey_ptr_to_private_key_info_der_encoding(const EVP_PKEY* pkey);

// An EC private key on one of the provider's curves, with the public point derived from the
// scalar and the pair checked.
class EcPrivateKey {
 public:
  static std::expected<EcPrivateKey, EcPrivateKeyInitError> create(
      EcKeyCurve curve, std::span<const uint8_t> private_scalar);
  // PKCS #8 with the curve as its named-curve OID.
  std::expected<util::SecretVec, EcPrivateKeyEncodingError> into_private_key_info_der_encoding() &&;

 private:
  explicit EcPrivateKey(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

// One component as a big number (in the secure heap; wiped when freed).
std::expected<BignumPtr, OpenSslErrors> from_big_endian_unsigned_big_integer_to_big_num(
    const core::BigEndianUnsignedBigInteger& component);

// PKCS #8 of an RSA private key from its eight numbers; the numbers are not checked against each
// other.
std::expected<util::SecretVec, RsaPrivateKeyInfoEncodingError>
from_rsa_private_key_components_to_private_key_info_der_encoding(
    core::BigEndianUnsignedBigInteger n, core::BigEndianUnsignedBigInteger e,
    core::BigEndianUnsignedBigInteger d, core::BigEndianUnsignedBigInteger p,
    core::BigEndianUnsignedBigInteger q, core::BigEndianUnsignedBigInteger dmp1,
    core::BigEndianUnsignedBigInteger dmq1, core::BigEndianUnsignedBigInteger iqmp);

}  // namespace private_key_info
}  // namespace orvelant::crypto
