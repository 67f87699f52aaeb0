// RSA keys taken apart from PKCS #8, X.509 SubjectPublicKeyInfo and PEM, and an RSA public key
// encoded as SubjectPublicKeyInfo. Private numbers are returned in wiped buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/crypto/plain_error.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::crypto::rsa {

// The names of the components in messages, in this order.
inline constexpr std::string_view kPrivateExponent = "PrivateExponent (d)";
inline constexpr std::string_view kPublicExponent = "PublicExponent (e)";
inline constexpr std::string_view kModulus = "Modulus (n)";
inline constexpr std::string_view kCrtNames[] = {"PrimeP (p)", "PrimeQ (q)", "PrimeExponentP (dmp1)",
                                                 "PrimeExponentQ (dmq1)", "Coefficient (iqmp)"};

// Payloads: OpenSSL errors (Decode); the component's name (MissingCrtValue, EmptyValue).
struct RsaPrivateKeyFromPkcs8EncodedBytesErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPrivateKeyFromPkcs8EncodedBytesError";
  enum class Kind : uint8_t { Decode, MissingCrtValue, EmptyValue };
  static constexpr Kind kLast = Kind::EmptyValue;
  static constexpr DisplayRow kVariants[] = {
      {"Decode", "Failed to decode the PKCS8 encoded RSA private key. Reason: {}"},
      {"MissingCrtValue", "The CRT component {} is required but it is missing"},
      {"EmptyValue", "The value of {} cannot be empty"},
  };
};
using RsaPrivateKeyFromPkcs8EncodedBytesError = PlainError<RsaPrivateKeyFromPkcs8EncodedBytesErrorKinds>;

// Payloads: OpenSSL errors (X509Decode, PemDecode); the component's name (EmptyValue).
struct RsaPublicKeyConversionErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPublicKeyConversionError";
  enum class Kind : uint8_t { X509Decode, PemDecode, EmptyValue };
  static constexpr Kind kLast = Kind::EmptyValue;
  static constexpr DisplayRow kVariants[] = {
      {"X509Decode", "Failed to decode the X509 encoded RSA public key. Reason: {}"},
      {"PemDecode", "Failed to decode the PEM formatted RSA public key. Reason: {}"},
      {"EmptyValue", "The value of {} cannot be empty"},
  };
};
using RsaPublicKeyConversionError = PlainError<RsaPublicKeyConversionErrorKinds>;

struct RsaPublicKeyInfoEncodingErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPublicKeyInfoEncodingError";
  enum class Kind : uint8_t { BigNum, RsaObject, Der };  // OpenSSL errors
  static constexpr Kind kLast = Kind::Der;
  static constexpr DisplayRow kVariants[] = {
      {"BigNum", "Failed to convert private key component to BigNum: {}"},
      {"RsaObject", "Failed to create RSA public key object for DER encoding: {}"},
      {"Der", "Failed to create the DER encoding: {}"},
  };
};
using RsaPublicKeyInfoEncodingError = PlainError<RsaPublicKeyInfoEncodingErrorKinds>;

// The CRT values of a private key: p, q, dmp1, dmq1, iqmp.
struct RsaCrtValues {
  util::SecureBytes p, q, dmp1, dmq1, iqmp;
};

// Big-endian numbers of minimal length.
struct RsaPrivateKey {
  std::vector<uint8_t> n;
  std::vector<uint8_t> e;
  util::SecureBytes d;
  std::optional<RsaCrtValues> crt;

  static std::expected<RsaPrivateKey, RsaPrivateKeyFromPkcs8EncodedBytesError>
  from_pkcs8_encoded_bytes(std::span<const uint8_t> der);
};

struct RsaPublicKey {
  std::vector<uint8_t> n;
  std::vector<uint8_t> e;

  static std::expected<RsaPublicKey, RsaPublicKeyConversionError> from_x509_encoded_bytes(
      std::span<const uint8_t> der);
  // The first "PUBLIC KEY" PEM block of the text.
  static std::expected<RsaPublicKey, RsaPublicKeyConversionError> from_pem_key(std::string pem);
};

// The SubjectPublicKeyInfo DER of the key (n, e).
std::expected<std::vector<uint8_t>, RsaPublicKeyInfoEncodingError>
from_rsa_pubic_key_components_to_public_key_info_der_encoding(std::span<const uint8_t> n,
                                                              std::span<const uint8_t> e);

}  // namespace orvelant::crypto::rsa
