// RSA-PSS encoding and verification of a message hash on the host, and the digest table of the
// client API's hash types.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "lowlevel.h"
#include "orvtools/openssl_util.h"
#include "diag.h"

namespace {

using orvtools::lowlevel::PssResult;

// The common checks of both directions; 0 or the code after the message.
uint32_t check_pss_args(const uint8_t* em, const uint8_t* m_hash, uint32_t h_type, int mod_size, int s_len,
                        bool add) {
  if (em == nullptr || m_hash == nullptr) {
    orv_openssl_util::diag("NULL mHash or EM");
    return kErrArgumentsBad;
  }
  // Checked before the salt limit, so that get_hash_size below returns a real size and not 0.
  if (!is_valid_hash_for_pss(h_type)) {
    orv_openssl_util::diag("Invalid hashType");
    return kErrArgumentsBad;
  }
  // mod_size is in bytes: 128 to 512 means 1024 to 4096 bits.
  if (mod_size < 128 || mod_size > 512) {
    if (add)
      orv_openssl_util::diag("Invalid modulus size");
    else
      orv_openssl_util::diag("Invalid modulus size %d\n", mod_size);
    return kErrArgumentsBad;
  }
  const int h_len = static_cast<int>(get_hash_size(h_type));
  // The salt may not be longer than the hash and must fit beside it and two more bytes. For
  // SHA-512 with a 128-byte modulus the limit is min(64, 128 - 64 - 2) = 62; for SHA-256 it is 32.
  const int limit = std::min(h_len, mod_size - h_len - 2);
  if (s_len < 0 || s_len > limit) {
    orv_openssl_util::diag(add ? "Invalid salt length " : "Invalid salt length");
    return kErrArgumentsBad;
  }
  return 0;
}

// The caller's text in failed is printed for kFailed, which in verification covers a mismatch as
// well as an OpenSSL error.
uint32_t pss_result(PssResult r, const char* failed) {
  switch (r) {
    case PssResult::kOk: return 0;
    case PssResult::kNoMemory:
      orv_openssl_util::diag("Memory allocation failed");
      return kErrMemoryAllocFailure;
    case PssResult::kBadModulus:
      orv_openssl_util::diag("Failed to construct RSA padding");
      return kOpensslUtilError;
    case PssResult::kFailed:
    default:
      orv_openssl_util::diag("%s", failed);
      return kOpensslUtilError;
  }
}

}  // namespace

// The numbers do not follow digest size: 6 is SHA-224. kSizes in get_hash_size uses the same
// numbering, so the two must change together.
const EVP_MD* getHashMD(uint32_t type) {
  switch (type) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha256();
    case 4: return EVP_sha384();
    case 5: return EVP_sha512();
    case 6: return EVP_sha224();
    default: return nullptr;
  }
}

// Type 1, MD5, has a digest and a size but is not accepted for PSS.
bool is_valid_hash_for_pss(uint32_t type) { return type >= 2 && type <= 6; }

uint32_t get_hash_size(uint32_t hash_type) {
  static constexpr uint32_t kSizes[] = {0, 16, 20, 32, 48, 64, 28};
  return hash_type < std::size(kSizes) ? kSizes[hash_type] : 0;
}

// EM receives modSize bytes. mHash is a finished digest of get_hash_size(hType) bytes, not the
// message.
uint32_t ls_add_rsa_pss_padding(uint8_t* EM, const uint8_t* mHash, uint32_t hType, int modSize, int sLen) {
  if (const uint32_t rc = check_pss_args(EM, mHash, hType, modSize, sLen, true)) return rc;
  const EVP_MD* md = getHashMD(hType);
  if (md == nullptr) {
    orv_openssl_util::diag("getting EVP digest failed ");
    return kOpensslUtilError;
  }
  return pss_result(orvtools::lowlevel::pss_encode(EM, mHash, md, modSize, sLen), "Adding RSA padding failed");
}

// Returns 0 only on a match. An encoding made with a salt length other than sLen fails.
uint32_t ls_verify_rsa_pss_padding(const uint8_t* EM, const uint8_t* mHash, uint32_t hType, int modSize, int sLen) {
  if (const uint32_t rc = check_pss_args(EM, mHash, hType, modSize, sLen, false)) return rc;
  const EVP_MD* md = getHashMD(hType);
  if (md == nullptr) {
    orv_openssl_util::diag("getting EVP digest failed ");
    return kOpensslUtilError;
  }
  return pss_result(orvtools::lowlevel::pss_verify(EM, mHash, md, modSize, sLen), "verifying RSA padding failed");
}
