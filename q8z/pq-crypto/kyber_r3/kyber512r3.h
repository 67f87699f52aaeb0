// Kyber512 round 3 (row "kyber512r3"): its twiddle tables, symmetric glue and IND-CPA layer.
// The KEM entry points are declared in q8z/kem.h.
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

// Draws d from rng; -1 when the draw fails (nothing written).
int q8z_kyber_512_r3_indcpa_keypair(uint8_t pk[800], uint8_t sk[768], kyber::random_source rng);
void q8z_kyber_512_r3_indcpa_enc(uint8_t c[768], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]);
void q8z_kyber_512_r3_indcpa_dec(uint8_t m[32], const uint8_t c[768], const uint8_t sk[768]);

namespace kyber_r3 {
// The KEM over a given random source (the entry points pass q8z_get_random_bytes).
int crypto_kem_keypair(uint8_t pk[800], uint8_t sk[1632], kyber::random_source rng);
int crypto_kem_enc(uint8_t ct[768], uint8_t ss[32], const uint8_t pk[800], kyber::random_source rng);
int crypto_kem_dec(uint8_t ss[32], const uint8_t ct[768], const uint8_t sk[1632]);
int gen_matrix(kyber::polyvec a[2], const uint8_t seed[32], bool transposed);
}  // namespace kyber_r3

}  // namespace q8z::pq
