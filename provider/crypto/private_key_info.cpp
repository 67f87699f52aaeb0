/*
 * Builds EC and RSA private keys from their raw numbers and encodes them as PKCS #8 PrivateKeyInfo
 * DER. The EC path has two steps, create() to derive the public point and check the key, then a
 * consuming call that encodes it; the RSA path does everything in one function. Both end in the
 * same encoder, which writes into a secure-memory BIO and returns the content as a SecretVec. Each
 * step that fails has its own error kind, and OpenSSL's reasons are captured right at the failing
 * call.
 */
#include "orvelant/crypto/private_key_info.h"

#include <openssl/encoder.h>

#include <array>

#include "crypto/internal.h"
#include "orvelant/util/log.h"

namespace orvelant::crypto::private_key_info {

namespace {
constexpr std::string_view kEncodeTarget = "openssl_sys_binding::private_key_info_encoding::encode";
constexpr std::string_view kEcTarget = "openssl_sys_binding::private_key_info_encoding::ec";
constexpr std::string_view kRsaTarget = "openssl_sys_binding::private_key_info_encoding::rsa";

using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OsslDeleter<OSSL_ENCODER_CTX_free>>;
}  // namespace

// Borrows the key: the caller keeps ownership and must hold it until this returns. A null key is
// reported as an error of its own before OpenSSL is involved.
std::expected<util::SecretVec, PrivateKeyInfoEncodingError>
from_pkey_ptr_to_private_key_info_der_encoding(const EVP_PKEY* pkey) {
  using E = PrivateKeyInfoEncodingError;
  if (pkey == nullptr) return std::unexpected(E(E::Kind::NullPKeyPointer));
  ORV_TRACE(kEncodeTarget, "Creating memory bio for DER encoding of PKEY.");
  auto bio = MemBio::create();
  if (!bio) return std::unexpected(E(E::Kind::MemBioInit, {bio.error()}));
  ORV_TRACE(kEncodeTarget, "Starting DER encoding of PKEY.");
  // The encoder writes straight into the secure-heap BIO.
  EncoderCtxPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER",
                                                      "PrivateKeyInfo", nullptr));
  // A missing encoder context and a failed write share one error kind, because the queued OpenSSL
  // codes tell them apart.
  if (!encoder || OSSL_ENCODER_to_bio(encoder.get(), bio->get()) != 1) {
    return std::unexpected(E(E::Kind::DerEncoding, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kEncodeTarget, "Successfully created DER encoding. Reading result from BIO.");
  // get_buf() consumes the BIO, so it can run only after the encoder has written everything.
  auto der = std::move(*bio).get_buf();
  if (!der) return std::unexpected(E(E::Kind::ReadBioError, std::move(der.error())));
  return std::move(*der);
}

// The caller supplies only the scalar; the public point is computed here, so the two cannot
// disagree through bad input. The scalar's range is not tested on entry but by the key check at
// the end.
std::expected<EcPrivateKey, EcPrivateKeyInitError> EcPrivateKey::create(
    EcKeyCurve curve, std::span<const uint8_t> private_scalar) {
  using E = EcPrivateKeyInitError;
  BignumPtr scalar = detail::bn_from_bytes(private_scalar, /*secret=*/true);
  if (!scalar) return std::unexpected(E(E::Kind::BigNumConversion, {OpenSslErrors::capture()}));
  auto group = curve.to_ec_group();
  if (!group) return std::unexpected(E(E::Kind::EcCurveToEcGroup, {group.error()}));
  ORV_TRACE(kEcTarget, "Successfully converted Ec Curve to Ec Group.");
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(E(E::Kind::BigNumContextCreation, {OpenSslErrors::capture()}));
  EcPointPtr point(EC_POINT_new(group->get()));
  if (!point) return std::unexpected(E(E::Kind::EcPointCreation, {OpenSslErrors::capture()}));
  ORV_TRACE(kEcTarget, "Created EC public key point from ec group.");
  // With the last two operands null this computes scalar x G alone. The scalar goes in the
  // generator's position, not in that of a second point.
  if (EC_POINT_mul(group->get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::unexpected(E(E::Kind::PublicKeyPointCalculation, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kEcTarget, "Successfully derived public key point.");
  // The key is built from the curve's name, so its encodings name the curve by its OID.
  EvpPkeyPtr key = detail::ec_pkey_from_point(curve.to_raw_nid(), group->get(), point.get(), scalar.get());
  if (!key) return std::unexpected(E(E::Kind::PrivateKeyCreation, {OpenSslErrors::capture()}));
  ORV_TRACE(kEcTarget, "Successfully create EC private key object from private key components.");
  // The multiplication does not notice a scalar outside [1, order): order + 1 gives the same point
  // as 1, and 0 gives the point at infinity. The full check, with the private part included, is
  // what refuses such keys, so it must come before the object is returned.
  if (!detail::ec_pkey_check(key.get(), true)) {
    return std::unexpected(E(E::Kind::PrivateKeyVerification, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kEcTarget, "Successfully verified the EC private key object.");
  return EcPrivateKey(std::move(key));
}

// Works on an rvalue and moves the key out, so the key is freed on return whether or not encoding
// succeeds. A second call on the same object finds no key and gives PKeyInitialization.
std::expected<util::SecretVec, EcPrivateKeyEncodingError>
EcPrivateKey::into_private_key_info_der_encoding() && {
  using E = EcPrivateKeyEncodingError;
  const EvpPkeyPtr key = std::move(key_);
  if (!key) return std::unexpected(E(E::Kind::PKeyInitialization, {OpenSslErrors::capture()}));
  ORV_TRACE(kEcTarget, "Initiated PKey object for DER encoding of private key.");
  auto der = from_pkey_ptr_to_private_key_info_der_encoding(key.get());
  if (!der) return std::unexpected(E(E::Kind::Encoding, std::move(der.error())));
  ORV_TRACE(kEcTarget, "Successfully encoded the private key components in DER encoding.");
  return std::move(*der);
}

// Used for all eight RSA numbers, so the public n and e are also created as secret ones; that
// costs little and keeps a single path for the components.
std::expected<BignumPtr, OpenSslErrors> from_big_endian_unsigned_big_integer_to_big_num(
    const core::BigEndianUnsignedBigInteger& component) {
  BignumPtr n = detail::bn_from_bytes(component.bytes(), /*secret=*/true);
  if (!n) return std::unexpected(OpenSslErrors::capture());
  return n;
}

std::expected<util::SecretVec, RsaPrivateKeyInfoEncodingError>
from_rsa_private_key_components_to_private_key_info_der_encoding(
    core::BigEndianUnsignedBigInteger n, core::BigEndianUnsignedBigInteger e,
    core::BigEndianUnsignedBigInteger d, core::BigEndianUnsignedBigInteger p,
    core::BigEndianUnsignedBigInteger q, core::BigEndianUnsignedBigInteger dmp1,
    core::BigEndianUnsignedBigInteger dmq1, core::BigEndianUnsignedBigInteger iqmp) {
  using E = RsaPrivateKeyInfoEncodingError;
  // The order fixes the indexes used below: 0 to 2 are n, e and d, and 3 to 7 are p, q, dmp1, dmq1
  // and iqmp. rsa_pkey_from_numbers pairs the last five with parameter names by position, so
  // swapping two here would file a value under the wrong name.
  const std::array<const core::BigEndianUnsignedBigInteger*, 8> components = {
      &n, &e, &d, &p, &q, &dmp1, &dmq1, &iqmp};
  // Owns the numbers, while `crt` below holds only borrowed pointers, so this array must live
  // until the key has been built.
  std::array<BignumPtr, 8> numbers;
  for (size_t i = 0; i < components.size(); ++i) {
    auto number = from_big_endian_unsigned_big_integer_to_big_num(*components[i]);
    // The first component that fails ends the call; those already converted are wiped and freed
    // with the array.
    if (!number) return std::unexpected(E(E::Kind::BigNumConversion, {number.error()}));
    numbers[i] = std::move(*number);
  }
  const std::array<const BIGNUM*, 5> crt = {numbers[3].get(), numbers[4].get(), numbers[5].get(),
                                            numbers[6].get(), numbers[7].get()};
  EvpPkeyPtr key =
      detail::rsa_pkey_from_numbers(numbers[0].get(), numbers[1].get(), numbers[2].get(), crt);
  // `d` is never null here, so the key is built as a key pair, which the PrivateKeyInfo encoding
  // needs.
  if (!key) return std::unexpected(E(E::Kind::RsaPrivateKeyCreation, {OpenSslErrors::capture()}));
  ORV_TRACE(kRsaTarget, "Successfully created rsa private key object for der encoding.");
  ORV_TRACE(kRsaTarget, "Created PKey from rsa private key. Encoding it to DER.");
  auto der = from_pkey_ptr_to_private_key_info_der_encoding(key.get());
  if (!der) return std::unexpected(E(E::Kind::Encoding, std::move(der.error())));
  ORV_TRACE(kRsaTarget, "Successfully encoded private key. Proceeding with import.");
  return std::move(*der);
}

}  // namespace orvelant::crypto::private_key_info
