// The two places where the host helpers need OpenSSL below its EVP interface: the AES block
// function of the key-wrap rounds (one block at a time, with a schedule built once per call) and
// EMSA-PSS encoding and verification of a bare hash for a modulus of a given size. Only
// lowlevel.cpp sees the deprecated interfaces behind them.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvtools::lowlevel {

// An AES key schedule for encryption or decryption, wiped on destruction.
class AesBlock {
 public:
  AesBlock() = default;
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  // keylen 16, 24 or 32; false for any other length.
  bool init(const uint8_t* key, size_t keylen, bool decrypt);
  // One 16-byte block in place (encryption or decryption, as initialised).
  void apply(uint8_t block[16]) const;

 private:
  alignas(16) std::array<unsigned char, 256> schedule_{};
  bool decrypt_ = false;
};

// Results of the PSS helpers.
enum class PssResult { kOk, kNoMemory, kBadModulus, kFailed };

// EMSA-PSS (PKCS #1 v2.1) of mHash into em (mod_size bytes) for a modulus of 8 * mod_size bits,
// digest md for hash and MGF1, a random salt of salt_len bytes.
PssResult pss_encode(uint8_t* em, const uint8_t* m_hash, const EVP_MD* md, int mod_size, int salt_len);
// The verification of em against mHash with the salt length fixed to salt_len.
PssResult pss_verify(const uint8_t* em, const uint8_t* m_hash, const EVP_MD* md, int mod_size, int salt_len);

}  // namespace orvtools::lowlevel
