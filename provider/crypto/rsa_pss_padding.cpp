// OpenSSL 3 deprecates the RSA object and the two PSS padding functions, and offers no EVP form of
// the padding alone (EVP signs with the private key). This file is the only place in the provider
// that calls them. The padding functions read nothing of the key but the size of its modulus, so
// each call builds a placeholder key of the right size that holds no key material: the modulus
// 2^(8k-1) + 2, public and private exponent zero.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "orvelant/crypto/rsa_pss_padding.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <optional>

#include "orvelant/crypto/ossl.h"
#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kUtilsTarget = "openssl_sys_binding::rsa_pkcs_pss_padding::utils";
constexpr std::string_view kSignTarget =
    "openssl_sys_binding::rsa_pkcs_pss_padding::add_padding_for_sign";
constexpr std::string_view kVerifyTarget =
    "openssl_sys_binding::rsa_pkcs_pss_padding::verify_padding_for_verify";

using RsaPtr = std::unique_ptr<RSA, OsslDeleter<RSA_free>>;
using InitError = RsaPkcsPssPaddingInitializationError;

// The returned digests are static objects of OpenSSL, so callers hold a plain pointer and free
// nothing.
const EVP_MD* digest_md(core::DigestMechanism mechanism) {
  switch (mechanism) {
    case core::DigestMechanism::DigestSha1: return EVP_sha1();
    case core::DigestMechanism::DigestSha224: return EVP_sha224();
    case core::DigestMechanism::DigestSha256: return EVP_sha256();
    case core::DigestMechanism::DigestSha384: return EVP_sha384();
    case core::DigestMechanism::DigestSha512: return EVP_sha512();
  }
  // Reached only by a value outside the listed enumerators, so callers get a digest and need no
  // null check.
  return EVP_sha256();
}

// The placeholder key for a modulus of `modulus_size` bytes.
std::expected<RsaPtr, InitError> build_rsa_key_for_rsa_pkcs_pss_padding(size_t modulus_size) {
  using K = InitError::Kind;
  // Zero is refused because 0 * 8 - 1 would wrap to SIZE_MAX, and the upper bound keeps the
  // multiplication itself from wrapping.
  if (modulus_size == 0 || modulus_size > SIZE_MAX / 8) {
    return std::unexpected(InitError(K::ModulusSizeBitCalculation, {modulus_size}));
  }
  // For a modulus of 256 bytes this is 256 * 8 - 1 = 2047, the highest bit of a 2048-bit number.
  const size_t top_bit = modulus_size * 8 - 1;
  // BN_set_bit takes the bit index as an int. The largest size that passes is 2^28 bytes, whose
  // top bit is exactly INT_MAX.
  if (top_bit > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(InitError(K::ModulusSizeBitsConversion, {top_bit}));
  }
  BignumPtr e(BN_new());
  if (!e) return std::unexpected(InitError(K::Allocation, {"public exponent", OpenSslErrors::capture()}));
  BignumPtr d(BN_new());
  if (!d) return std::unexpected(InitError(K::Allocation, {"private exponent", OpenSslErrors::capture()}));
  ORV_TRACE(kUtilsTarget, "Starting to setup the RSA key with modulus length.");
  BignumPtr n(BN_new());
  if (!n) return std::unexpected(InitError(K::Allocation, {"modulus", OpenSslErrors::capture()}));
  if (BN_set_bit(n.get(), 1) != 1) return std::unexpected(InitError(K::BitSet, {OpenSslErrors::capture()}));
  // With this bit set the modulus is exactly 8k bits long. The padding then covers 8k - 1 bits, so
  // it fills all k bytes and leaves the top bit of the first byte clear.
  if (BN_set_bit(n.get(), static_cast<int>(top_bit)) != 1) {
    return std::unexpected(InitError(K::ModulusSizeSet, {OpenSslErrors::capture()}));
  }
  RsaPtr rsa(RSA_new());
  // RSA_set0_key takes over the numbers only when it returns 1. On failure the smart pointers
  // still own and free them; on success they must be released, or each number would be freed
  // twice.
  if (!rsa || RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) {
    return std::unexpected(InitError(K::RsaBuilderCreation, {OpenSslErrors::capture()}));
  }
  // The key owns the three numbers now.
  static_cast<void>(n.release());
  static_cast<void>(e.release());
  static_cast<void>(d.release());
  return rsa;
}

// The RSA reason of the most recent queued error, if it came from the RSA library.
std::optional<int> last_rsa_reason(const OpenSslErrors& errors) {
  if (errors.empty()) return std::nullopt;
  const unsigned long last = errors.codes().back();
  // Reason codes are numbered per library, so the same number from another library would mean
  // something else.
  if (ERR_GET_LIB(last) != ERR_LIB_RSA) return std::nullopt;
  return ERR_GET_REASON(last);
}

}  // namespace

// Checks the arguments before OpenSSL sees them, then writes the padded digest into a block of
// `modulus_size` bytes, ready for the private-key operation. An oversized salt length is reported
// before a wrong digest length.
std::expected<std::vector<uint8_t>, RsaPkcsPssSignPaddingError> RsaPkcsPssPadding::add_padding(
    std::vector<uint8_t> digest, core::DigestMechanism mechanism, size_t modulus_size,
    uint64_t salt_length) {
  using E = RsaPkcsPssSignPaddingError;
  ORV_TRACE(kSignTarget, "Starting RSA PKCS PSS padding.");
  const EVP_MD* md = digest_md(mechanism);
  // The bound keeps the cast below from turning negative; OpenSSL reads negative salt lengths as
  // special modes, not as lengths.
  if (salt_length > static_cast<uint64_t>(INT_MAX)) {
    return std::unexpected(E(E::Kind::SaltLengthConversion, {salt_length}));
  }
  const uint16_t expected_length = core::length_bytes(mechanism);
  // OpenSSL gets only a pointer to the digest and reads as many bytes as `md` produces, so a
  // shorter vector would be read past its end.
  if (digest.size() != expected_length) {
    return std::unexpected(E(E::Kind::DigestLengthMismatch, {digest.size(), expected_length}));
  }
  auto rsa = build_rsa_key_for_rsa_pkcs_pss_padding(modulus_size);
  if (!rsa) return std::unexpected(E(E::Kind::Initialization, std::move(rsa.error())));
  ORV_TRACE(kSignTarget, "Successfully created rsa key object for RSA PKCS PSS padding.");
  // OpenSSL writes as many bytes as the modulus has, so the buffer needs its full size beforehand.
  std::vector<uint8_t> out(modulus_size, 0);
  // `md` is passed twice: once as the message digest and once as the digest of the MGF1 mask.
  if (RSA_padding_add_PKCS1_PSS_mgf1(rsa->get(), out.data(), digest.data(), md, md,
                                     static_cast<int>(salt_length)) < 1) {
    OpenSslErrors errors = OpenSslErrors::capture();
    // No case is 0, so an empty queue or an error from another library goes to the default.
    switch (last_rsa_reason(errors).value_or(0)) {
      // The salt counts too: SHA-256 with a 256-byte modulus leaves 256 - 32 - 2 = 222 bytes for
      // it, so a salt of 223 ends here.
      case RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE:
        return std::unexpected(E(E::Kind::DataTooLargeForKeySize, {digest.size(), modulus_size}));
      case RSA_R_SLEN_CHECK_FAILED:
        return std::unexpected(E(E::Kind::InvalidSaltLength, {salt_length}));
      default: return std::unexpected(E(E::Kind::Padding, {errors}));
    }
  }
  ORV_TRACE(kSignTarget, "Successfully added RSA PKCS PSS padding to digest message.");
  return out;
}

// Expects the block that the public-key operation recovered from the signature, and checks it
// against the digest. Success carries no value; a failed check is mapped from OpenSSL's last RSA
// reason to an error kind.
std::expected<void, RsaPkcsPssVerifyPaddingError> RsaPkcsPssPadding::verify_padding(
    std::vector<uint8_t> encoded_message, std::vector<uint8_t> digest,
    core::DigestMechanism mechanism, size_t modulus_size, uint64_t salt_length) {
  using E = RsaPkcsPssVerifyPaddingError;
  // A non-negative length makes OpenSSL demand exactly that many salt bytes; a negative one could
  // make it accept whatever length it finds.
  if (salt_length > static_cast<uint64_t>(INT_MAX)) {
    return std::unexpected(E(E::Kind::SaltLengthConversion, {salt_length}));
  }
  const uint16_t expected_length = core::length_bytes(mechanism);
  if (digest.size() != expected_length) {
    return std::unexpected(E(E::Kind::DigestLengthMismatch, {digest.size(), expected_length}));
  }
  // OpenSSL is not told the length of the block and reads as many bytes as the modulus has, so
  // both sizes must agree.
  if (encoded_message.size() != modulus_size) {
    return std::unexpected(E(E::Kind::ModulusSizeMismatch, {modulus_size, encoded_message.size()}));
  }
  const EVP_MD* md = digest_md(mechanism);
  auto rsa = build_rsa_key_for_rsa_pkcs_pss_padding(modulus_size);
  if (!rsa) return std::unexpected(E(E::Kind::Initialization, std::move(rsa.error())));
  ORV_TRACE(kVerifyTarget, "Successfully created rsa key object to verify RSA PKCS PSS padding.");
  if (RSA_verify_PKCS1_PSS_mgf1(rsa->get(), digest.data(), md, md, encoded_message.data(),
                                static_cast<int>(salt_length)) > 0) {
    ORV_TRACE(kVerifyTarget, "Successfully verified RSA PKCS PSS padding.");
    return {};
  }
  OpenSslErrors errors = OpenSslErrors::capture();
  switch (last_rsa_reason(errors).value_or(0)) {
    case RSA_R_BAD_SIGNATURE: return std::unexpected(E(E::Kind::SignatureMismatch));
    // Both are format failures: stray high bits in the first byte, or a wrong trailer byte at the
    // end.
    case RSA_R_FIRST_OCTET_INVALID:
    case RSA_R_LAST_OCTET_INVALID: return std::unexpected(E(E::Kind::InvalidSignatureBytes));
    case RSA_R_SLEN_RECOVERY_FAILED: return std::unexpected(E(E::Kind::SaltLengthRecovery));
    case RSA_R_SLEN_CHECK_FAILED:
      return std::unexpected(E(E::Kind::InvalidSaltLength, {salt_length}));
    // A salt too long for the modulus also lands here, since its reason has no case of its own as
    // it has in add_padding.
    default: return std::unexpected(E(E::Kind::Padding, {errors}));
  }
}

}  // namespace orvelant::crypto
