/*
 * Reads RSA keys from PKCS #8, SubjectPublicKeyInfo or PEM into big-endian byte strings, and
 * encodes a public n and e as SubjectPublicKeyInfo DER. Each reader decodes to an EVP_PKEY, passes
 * it through only_kind to refuse other key types, and then copies the numbers out. A number that
 * is absent leaves its field empty, which is then reported by name.
 */
#include "orvelant/crypto/rsa_keys.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <array>
#include <climits>

#include "crypto/internal.h"
#include "orvelant/crypto/ossl.h"

namespace orvelant::crypto::rsa {

namespace {

using PrivateError = RsaPrivateKeyFromPkcs8EncodedBytesError;
using PublicError = RsaPublicKeyConversionError;

// n and e of a public key, e checked for emptiness first.
std::expected<RsaPublicKey, PublicError> public_numbers(const EVP_PKEY* key) {
  BignumPtr n = detail::pkey_bn_param(key, OSSL_PKEY_PARAM_RSA_N);
  BignumPtr e = detail::pkey_bn_param(key, OSSL_PKEY_PARAM_RSA_E);
  RsaPublicKey out;
  // Zero has no bytes in minimal form, so the emptiness checks below catch a zero value as well as
  // an absent one.
  if (e) out.e = detail::bn_to_bytes(e.get());
  if (n) out.n = detail::bn_to_bytes(n.get());
  if (out.e.empty()) return std::unexpected(PublicError(PublicError::Kind::EmptyValue, {kPublicExponent}));
  if (out.n.empty()) return std::unexpected(PublicError(PublicError::Kind::EmptyValue, {kModulus}));
  return out;
}

}  // namespace

std::expected<RsaPrivateKey, RsaPrivateKeyFromPkcs8EncodedBytesError>
RsaPrivateKey::from_pkcs8_encoded_bytes(std::span<const uint8_t> der) {
  // only_kind lets a failed decode through as null and queues a reason of its own for a key of
  // another type, so one null test covers both cases.
  EvpPkeyPtr key = detail::only_kind(detail::pkey_from_pkcs8(der, "RSA"), detail::KeyKind::Rsa);
  if (!key) return std::unexpected(PrivateError(PrivateError::Kind::Decode, {OpenSslErrors::capture()}));

  BignumPtr d = detail::pkey_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  BignumPtr e = detail::pkey_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  BignumPtr n = detail::pkey_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  RsaPrivateKey out;
  // The private exponent goes into secure bytes, while e and n are public and use plain vectors.
  if (d) out.d = detail::bn_to_secure_bytes(d.get());
  if (e) out.e = detail::bn_to_bytes(e.get());
  if (n) out.n = detail::bn_to_bytes(n.get());
  if (out.d.empty()) return std::unexpected(PrivateError(PrivateError::Kind::EmptyValue, {kPrivateExponent}));
  if (out.e.empty()) return std::unexpected(PrivateError(PrivateError::Kind::EmptyValue, {kPublicExponent}));
  if (out.n.empty()) return std::unexpected(PrivateError(PrivateError::Kind::EmptyValue, {kModulus}));

  // crt_values reports the index of the first absent number, and kCrtNames is read at that index,
  // so both lists must keep the same order. If only dmq1 is absent, the index is 3.
  static constexpr const char* kCrtParams[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::array<BignumPtr, 5> crt;
  // A borrowed view of `crt`, which must stay alive until crt_values has copied the numbers into
  // secure bytes.
  std::array<const BIGNUM*, 5> crt_view{};
  for (size_t i = 0; i < crt.size(); ++i) {
    crt[i] = detail::pkey_bn_param(key.get(), kCrtParams[i]);
    crt_view[i] = crt[i].get();
  }
  auto values = detail::crt_values(crt_view);
  if (!values) {
    return std::unexpected(
        PrivateError(PrivateError::Kind::MissingCrtValue, {kCrtNames[values.error()]}));
  }
  // Holds nothing when all five numbers are absent: such a key is accepted with n, e and d alone.
  // A partial set has already been refused above.
  out.crt = std::move(*values);
  return out;
}

std::expected<RsaPublicKey, RsaPublicKeyConversionError> RsaPublicKey::from_x509_encoded_bytes(
    std::span<const uint8_t> der) {
  EvpPkeyPtr key = detail::only_kind(detail::pkey_from_spki(der), detail::KeyKind::Rsa);
  if (!key) return std::unexpected(PublicError(PublicError::Kind::X509Decode, {OpenSslErrors::capture()}));
  return public_numbers(key.get());
}

std::expected<RsaPublicKey, RsaPublicKeyConversionError> RsaPublicKey::from_pem_key(std::string pem) {
  EvpPkeyPtr key;
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure the
  // string itself, so the size is bounded before the cast. A longer text leaves the key null and
  // ends as PemDecode.
  if (pem.size() <= static_cast<size_t>(INT_MAX)) {
    // The BIO reads directly from `pem` without copying it, so the string must not change or go
    // away while the BIO is in use.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  key = detail::only_kind(std::move(key), detail::KeyKind::Rsa);
  if (!key) return std::unexpected(PublicError(PublicError::Kind::PemDecode, {OpenSslErrors::capture()}));
  return public_numbers(key.get());
}

std::expected<std::vector<uint8_t>, RsaPublicKeyInfoEncodingError>
from_rsa_pubic_key_components_to_public_key_info_der_encoding(std::span<const uint8_t> n,
                                                              std::span<const uint8_t> e) {
  using E = RsaPublicKeyInfoEncodingError;
  // Passing through big numbers drops leading zeros, so a padded n encodes to the same DER as a
  // trimmed one.
  BignumPtr bn_n = detail::bn_from_bytes(n), bn_e = detail::bn_from_bytes(e);
  if (!bn_n || !bn_e) return std::unexpected(E(E::Kind::BigNum, {OpenSslErrors::capture()}));
  // The null `d` is what selects a public key.
  EvpPkeyPtr key = detail::rsa_pkey_from_numbers(bn_n.get(), bn_e.get(), nullptr);
  if (!key) return std::unexpected(E(E::Kind::RsaObject, {OpenSslErrors::capture()}));
  std::vector<uint8_t> der = detail::pkey_to_spki_der(key.get());
  // pkey_to_spki_der signals failure by an empty vector, as a real encoding has at least one byte.
  if (der.empty()) return std::unexpected(E(E::Kind::Der, {OpenSslErrors::capture()}));
  return der;
}

}  // namespace orvelant::crypto::rsa
