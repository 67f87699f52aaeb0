// Kyber512 round 3 (row "kyber512r3"): SHA3-256 (H), SHA3-512 (G), SHAKE256 (KDF and PRF),
// SHAKE128 (matrix XOF, 3 blocks then 1), noise widths 3 and 2, v compressed to 4 bits;
// implicit rejection through the library's constant-time compare and copy. The KEM entry points
// are declared in q8z/kem.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pq-crypto/fips202/keccak.h"
#include "pq-crypto/kyber_common/kyber_kem.h"

namespace q8z::pq {

extern const std::array<int16_t, 128> q8z_kyber_512_r3_zetas;
extern const std::array<int16_t, 128> q8z_kyber_512_r3_zetas_inv;

// SHAKE128 absorb of rho || x || y (34 bytes) into a cleared state.
void q8z_kyber_512_r3_kyber_shake128_absorb(keccak_state *state, const uint8_t rho[32], uint8_t x, uint8_t y);
// SHAKE256 of key || nonce (33 bytes).
void q8z_kyber_512_r3_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce);

namespace kyber_r3 {

struct Params {
    static constexpr int kEta1 = 3;
    static constexpr int kEta2 = 2;
    static constexpr int kDv = 4;
    static constexpr size_t kRejGroup = 3;
    Q8Z_KYBER_SYMMETRIC_HOOKS
    struct Xof {
        static constexpr size_t kBlockBytes = SHAKE128_RATE;
        static constexpr size_t kFirstBlocks = 3;
        keccak_state st;
        int absorb(const uint8_t *seed, uint8_t x, uint8_t y);
        int squeezeblocks(uint8_t *out, size_t n);
    };
    static unsigned rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen);
    static uint8_t differs(const uint8_t *a, const uint8_t *b, size_t len);
    static int cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail);
};

// The KEM over any random source; the entry points pass q8z_get_random_bytes.
using Kem = kyber::KyberKem<Params>;

}  // namespace kyber_r3

extern template struct kyber::KyberKem<kyber_r3::Params>;

}  // namespace q8z::pq
