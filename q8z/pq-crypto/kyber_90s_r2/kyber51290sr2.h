// Kyber512-90s round 2 (row "kyber51290sr2"): its twiddle tables, constant-time helpers and
// IND-CPA layer. The symmetric primitives are SHA-2 (sha2.h) and AES-256-CTR (aes.h); the KEM
// entry points are declared in q8z/kem.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pq-crypto/kyber_common/kyber_kem.h"

namespace q8z::pq {

extern const std::array<int16_t, 128> KYBER51290S_zetas;
extern const std::array<int16_t, 128> KYBER51290S_zetas_inv;

uint8_t KYBER51290S_verify(const uint8_t *a, const uint8_t *b, size_t len);
void KYBER51290S_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b);

// Unlike the SHAKE variants, these can fail (libcrypto cannot set AES up): -1, nothing written.
int KYBER51290S_indcpa_keypair(uint8_t pk[800], uint8_t sk[768], kyber::random_source rng);
int KYBER51290S_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]);
void KYBER51290S_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]);

namespace kyber_90s_r2 {
// The KEM over a given random source (the entry points pass q8z_get_random_bytes).
int crypto_kem_keypair(uint8_t pk[800], uint8_t sk[1632], kyber::random_source rng);
int crypto_kem_enc(uint8_t ct[736], uint8_t ss[32], const uint8_t pk[800], kyber::random_source rng);
int crypto_kem_dec(uint8_t ss[32], const uint8_t ct[736], const uint8_t sk[1632]);
int gen_matrix(kyber::polyvec a[2], const uint8_t seed[32], bool transposed);
}  // namespace kyber_90s_r2

}  // namespace q8z::pq
