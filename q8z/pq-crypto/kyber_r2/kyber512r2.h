// Kyber512 round 2 (row "kyber512r2"): its twiddle tables, symmetric glue and IND-CPA layer.
// The KEM entry points are declared in q8z/kem.h.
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
uint8_t KYBER512_verify(const uint8_t *a, const uint8_t *b, size_t len);
void KYBER512_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b);

// Draws d from rng; -1 when the draw fails (nothing written).
int KYBER512_indcpa_keypair(uint8_t pk[800], uint8_t sk[768], kyber::random_source rng);
void KYBER512_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]);
void KYBER512_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]);

namespace kyber_r2 {
// The KEM over a given random source (the entry points pass q8z_get_random_bytes).
int crypto_kem_keypair(uint8_t pk[800], uint8_t sk[1632], kyber::random_source rng);
int crypto_kem_enc(uint8_t ct[736], uint8_t ss[32], const uint8_t pk[800], kyber::random_source rng);
int crypto_kem_dec(uint8_t ss[32], const uint8_t ct[736], const uint8_t sk[1632]);
int gen_matrix(kyber::polyvec a[2], const uint8_t seed[32], bool transposed);
}  // namespace kyber_r2

}  // namespace q8z::pq
