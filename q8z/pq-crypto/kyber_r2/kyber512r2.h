// Kyber512 round 2 (row "kyber512r2"): SHA3-256 (H), SHA3-512 (G), SHAKE256 (KDF and PRF),
// SHAKE128 (matrix XOF, 4 blocks then 1), noise width 2 throughout, v compressed to 3 bits,
// 16-bit rejection sampling; its own constant-time compare and move. The KEM entry points are
// declared in q8z/kem.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pq-crypto/fips202/fips202.h"
#include "pq-crypto/kyber_common/kyber_kem.h"

namespace q8z::pq {

extern const std::array<int16_t, 128> KYBER512_zetas;
extern const std::array<int16_t, 128> KYBER512_zetas_inv;

// SHAKE128 absorb of seed || x || y (34 bytes); squeezes 168-byte blocks.
void KYBER512_kyber_shake128_absorb(fips202_kyber_r2::shake128ctx *s, const uint8_t seed[32], uint8_t x, uint8_t y);
void KYBER512_kyber_shake128_squeezeblocks(uint8_t *out, size_t nblocks, fips202_kyber_r2::shake128ctx *s);
// SHAKE256 of key || nonce (33 bytes).
void KYBER512_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce);

namespace kyber_r2 {

struct Params : kyber::Round2Shape {
    Q8Z_KYBER_SYMMETRIC_HOOKS
    struct Xof {
        static constexpr size_t kBlockBytes = SHAKE128_RATE;
        static constexpr size_t kFirstBlocks = 4;
        fips202_kyber_r2::shake128ctx ctx;
        ~Xof();
        int absorb(const uint8_t *seed, uint8_t x, uint8_t y);
        int squeezeblocks(uint8_t *out, size_t n);
    };
};

// The KEM over any random source; the entry points pass q8z_get_random_bytes.
using Kem = kyber::KyberKem<Params>;

}  // namespace kyber_r2

extern template struct kyber::KyberKem<kyber_r2::Params>;

// The variant's IND-CPA layer, noise, compare and move (kyber_kem.h).
Q8Z_KYBER_ROUND2_LAYER(KYBER512, void)

}  // namespace q8z::pq
