// Kyber512-90s round 2 (row "kyber51290sr2"): SHA-256 (H and KDF), SHA-512 (G), AES-256-CTR as
// PRF and as matrix XOF (9 blocks of 64 bytes, then 1), noise width 2, v compressed to 3 bits,
// 16-bit rejection sampling. Unlike the SHAKE variants its IND-CPA steps can fail (libcrypto
// cannot set AES up). The KEM entry points are declared in q8z/kem.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pq-crypto/kyber_90s_r2/aes.h"
#include "pq-crypto/kyber_common/kyber_kem.h"

namespace q8z::pq {

extern const std::array<int16_t, 128> KYBER51290S_zetas;
extern const std::array<int16_t, 128> KYBER51290S_zetas_inv;

namespace kyber_90s_r2 {

struct Params : kyber::Round2Shape {
    Q8Z_KYBER_SYMMETRIC_HOOKS
    struct Xof {
        static constexpr size_t kBlockBytes = 64;
        static constexpr size_t kFirstBlocks = 9;
        aes256xof_ctx ctx{};
        ~Xof();
        int absorb(const uint8_t *seed, uint8_t x, uint8_t y);
        int squeezeblocks(uint8_t *out, size_t n);
    };
};

// The KEM over any random source; the entry points pass q8z_get_random_bytes.
using Kem = kyber::KyberKem<Params>;

}  // namespace kyber_90s_r2

extern template struct kyber::KyberKem<kyber_90s_r2::Params>;

// The variant's IND-CPA layer, noise, compare and move (kyber_kem.h). Encryption and noise sampling
// fail (-1) when libcrypto fails under the AES-256 PRF or XOF.
Q8Z_KYBER_ROUND2_LAYER(KYBER51290S, int)

}  // namespace q8z::pq
