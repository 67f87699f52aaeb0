// OpenSSL below EVP, in one place: the AES block function and raw EMSA-PSS of a bare hash. Both
// are deprecated interfaces of OpenSSL 3 with no EVP equivalent at this level.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lowlevel.h"

#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>

namespace orvtools::lowlevel {

static_assert(sizeof(AES_KEY) <= 256, "an AES schedule fits the storage");

AesBlock::~AesBlock() { OPENSSL_cleanse(schedule_.data(), schedule_.size()); }

bool AesBlock::init(const uint8_t* key, size_t keylen, bool decrypt) {
  if (key == nullptr || (keylen != 16 && keylen != 24 && keylen != 32)) return false;
  decrypt_ = decrypt;
  auto* k = reinterpret_cast<AES_KEY*>(schedule_.data());
  const int bits = static_cast<int>(keylen * 8);
  return (decrypt ? AES_set_decrypt_key(key, bits, k) : AES_set_encrypt_key(key, bits, k)) == 0;
}

void AesBlock::apply(uint8_t block[16]) const {
  const auto* k = reinterpret_cast<const AES_KEY*>(schedule_.data());
  if (decrypt_)
    AES_decrypt(block, block, k);
  else
    AES_encrypt(block, block, k);
}

namespace {

struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// An RSA object whose modulus has exactly 8 * mod_size bits (bits 1 and 8 * mod_size - 1 set):
// only its size matters to the padding.
PssResult sized_rsa(int mod_size, std::unique_ptr<RSA, RsaFree>& out) {
  std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
  std::unique_ptr<BIGNUM, BnFree> n(BN_new()), e(BN_new());
  if (!rsa || !n || !e) return PssResult::kNoMemory;
  if (BN_set_bit(n.get(), 1) != 1 || BN_set_bit(n.get(), 8 * mod_size - 1) != 1 || BN_set_word(e.get(), 65537) != 1 ||
      RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
    ERR_clear_error();
    return PssResult::kBadModulus;
  }
  (void)n.release();
  (void)e.release();
  out = std::move(rsa);
  return PssResult::kOk;
}

}  // namespace

PssResult pss_encode(uint8_t* em, const uint8_t* m_hash, const EVP_MD* md, int mod_size, int salt_len) {
  std::unique_ptr<RSA, RsaFree> rsa;
  if (const PssResult r = sized_rsa(mod_size, rsa); r != PssResult::kOk) return r;
  if (RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), em, m_hash, md, md, salt_len) != 1) {
    ERR_clear_error();
    return PssResult::kFailed;
  }
  return PssResult::kOk;
}

PssResult pss_verify(const uint8_t* em, const uint8_t* m_hash, const EVP_MD* md, int mod_size, int salt_len) {
  std::unique_ptr<RSA, RsaFree> rsa;
  if (const PssResult r = sized_rsa(mod_size, rsa); r != PssResult::kOk) return r;
  if (RSA_verify_PKCS1_PSS_mgf1(rsa.get(), m_hash, md, md, em, salt_len) != 1) {
    ERR_clear_error();
    return PssResult::kFailed;
  }
  return PssResult::kOk;
}

}  // namespace orvtools::lowlevel
