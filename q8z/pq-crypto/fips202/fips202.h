// The four sets of SHA-3 / SHAKE / cSHAKE entry points the KEMs call, all over the one Keccak
// core (keccak.h). Every state lives in caller storage: nothing here allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pq-crypto/fips202/keccak.h"

namespace q8z::pq {

// SIKE p503 round 1: cSHAKE256 with an empty function name and the 2-byte customisation string
// formed by the customisation value, low byte first.
void cshake256_simple_absorb_r1(uint64_t state[25], uint16_t cstm, const uint8_t *in, uint64_t inlen);
void cshake256_simple_r1(uint8_t *out, uint64_t outlen, uint16_t cstm, const uint8_t *in, uint64_t inlen);

// SIKE p434 round 3: one-shot SHAKE256.
void q8z_sike_p434_r3_shake256(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen);

// Kyber512 round 3: SHAKE states in the caller's 25 lanes; absorb clears the state first.
void q8z_kyber_512_r3_shake128_absorb(keccak_state *state, const uint8_t *in, uint64_t inlen);
void q8z_kyber_512_r3_shake128_squeezeblocks(uint8_t *out, uint64_t nblocks, keccak_state *state);
void q8z_kyber_512_r3_shake256_absorb(keccak_state *state, const uint8_t *in, uint64_t inlen);
void q8z_kyber_512_r3_shake256_squeezeblocks(uint8_t *out, uint64_t nblocks, keccak_state *state);
void q8z_kyber_512_r3_shake256(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen);
void q8z_kyber_512_r3_sha3_256(uint8_t out[32], const uint8_t *in, uint64_t inlen);
void q8z_kyber_512_r3_sha3_512(uint8_t out[64], const uint8_t *in, uint64_t inlen);

// Kyber512 round 2. Its SHAKE contexts hold the state itself (caller storage, so there is no
// allocation to fail); release wipes it.
namespace fips202_kyber_r2 {

struct shake128ctx {
    keccak_state st;
};
struct shake256ctx {
    keccak_state st;
};

void shake128_absorb(shake128ctx *state, const uint8_t *in, uint64_t inlen);
void shake128_squeezeblocks(uint8_t *out, uint64_t nblocks, shake128ctx *state);
void shake128_ctx_clone(shake128ctx *dest, const shake128ctx *src);
void shake128_ctx_release(shake128ctx *state);
void shake128(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen);

void shake256_absorb(shake256ctx *state, const uint8_t *in, uint64_t inlen);
void shake256_squeezeblocks(uint8_t *out, uint64_t nblocks, shake256ctx *state);
void shake256_ctx_clone(shake256ctx *dest, const shake256ctx *src);
void shake256_ctx_release(shake256ctx *state);
void shake256_kyber(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen);

void sha3_256(uint8_t out[32], const uint8_t *in, uint64_t inlen);
void sha3_512(uint8_t out[64], const uint8_t *in, uint64_t inlen);

}  // namespace fips202_kyber_r2

}  // namespace q8z::pq
