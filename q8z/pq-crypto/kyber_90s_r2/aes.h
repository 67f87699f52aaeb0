// Portable AES-128/AES-256 (FIPS 197), ECB and the AES-256-CTR keystream, and the Kyber512-90s
// XOF and PRF built on AES-256-CTR.
//
// Schedules live in the caller's storage (no allocation to fail). The byte-table cipher is not
// constant-time with respect to memory access, so the KEM never keys it with secrets: the PRF and
// XOF run libcrypto's AES-256 (aes256ctr.cpp), which gives the same bytes.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace q8z::pq {

// Round keys in FIPS 197 byte order, round key r at offset 16r.
struct aes128ctx {
    uint8_t sk[176];
};
struct aes256ctx {
    uint8_t sk[240];
};

// One schedule serves both directions; the for-encryption flag is ignored.
void PQX_AES128_ECB_load_schedule(const uint8_t key[16], aes128ctx *r, int for_encryption);
void PQX_AES256_ECB_load_schedule(const uint8_t key[32], aes256ctx *r, int for_encryption);
void PQX_AES256_CTR_load_schedule(const uint8_t key[32], aes256ctx *r);
// Wipe the schedule; a null schedule is ignored.
void PQX_AES128_free_schedule(aes128ctx *r);
void PQX_AES256_free_schedule(aes256ctx *r);

// ECB over whole 16-byte blocks (output may be the input). A length that is not a multiple of 16
// is refused with -1 and Q8Z_ERR_SAFETY, nothing written; else 0.
int PQX_AES128_ECB_enc_sch(const uint8_t *in, size_t len, const aes128ctx *ctx, uint8_t *out);
int PQX_AES128_ECB_dec_sch(const uint8_t *in, size_t len, const aes128ctx *ctx, uint8_t *out);
int PQX_AES256_ECB_enc_sch(const uint8_t *in, size_t len, const aes256ctx *ctx, uint8_t *out);
int PQX_AES256_ECB_dec_sch(const uint8_t *in, size_t len, const aes256ctx *ctx, uint8_t *out);
int PQX_AES128_ECB_enc(const uint8_t *in, size_t len, const uint8_t key[16], uint8_t *out);
int PQX_AES128_ECB_dec(const uint8_t *in, size_t len, const uint8_t key[16], uint8_t *out);
int PQX_AES256_ECB_enc(const uint8_t *in, size_t len, const uint8_t key[32], uint8_t *out);
int PQX_AES256_ECB_dec(const uint8_t *in, size_t len, const uint8_t key[32], uint8_t *out);

// outlen bytes of AES-256-CTR keystream: the counter block is the first 12 IV bytes and a 32-bit
// big-endian block counter (wrapping), starting at 0 for a 12-byte IV and at IV bytes 12..15 for
// a 16-byte IV. Any other IV length is refused with -1 and Q8Z_ERR_SAFETY; else 0.
int PQX_AES256_CTR_sch(const uint8_t *iv, size_t iv_len, const aes256ctx *ctx, uint8_t *out, size_t outlen);

// The 90s KEM's XOF state: libcrypto AES-256 keyed with the seed, nonce x, y, ten zeros, and the
// index of the next 16-byte keystream block.
struct aes256xof_ctx {
    EVP_CIPHER_CTX *cipher;
    uint8_t nonce[12];
    uint32_t counter;
};

// 0, or -1 with Q8Z_ERR_ALLOC / Q8Z_ERR_PQ_CRYPTO when libcrypto cannot set the cipher up (the
// context then holds nothing to release).
int KYBER51290S_aes256xof_absorb(aes256xof_ctx *s, const uint8_t key[32], uint8_t x, uint8_t y);
// 64 * nblocks bytes; the counter advances by 4 per block. 0, or -1 with Q8Z_ERR_PQ_CRYPTO.
int KYBER51290S_aes256xof_squeezeblocks(uint8_t *out, size_t nblocks, aes256xof_ctx *s);
void KYBER51290S_aes256xof_ctx_release(aes256xof_ctx *s);
// outlen bytes of AES-256-CTR under key with the nonce byte followed by 11 zeros, from block 0.
int KYBER51290S_aes256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce);

}  // namespace q8z::pq
