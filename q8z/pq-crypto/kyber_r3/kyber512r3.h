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

// The IND-CPA layer and the arithmetic under the KEM, with this variant's tables and primitives
// (the shared code of kyber_poly.h and kyber_kem.h). The key pair draws d from
// q8z_get_random_bytes: 0, or -1 when the draw fails (nothing written).
int q8z_kyber_512_r3_indcpa_keypair(uint8_t pk[800], uint8_t sk[768]);
void q8z_kyber_512_r3_indcpa_enc(uint8_t c[768], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]);
void q8z_kyber_512_r3_indcpa_dec(uint8_t m[32], const uint8_t c[768], const uint8_t sk[768]);

int16_t q8z_kyber_512_r3_montgomery_reduce(int32_t a);
int16_t q8z_kyber_512_r3_barrett_reduce(int16_t a);
int16_t q8z_kyber_512_r3_csubq(int16_t a);
void q8z_kyber_512_r3_ntt(int16_t r[256]);
void q8z_kyber_512_r3_invntt(int16_t r[256]);
void q8z_kyber_512_r3_basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta);
void q8z_kyber_512_r3_cbd_eta1(kyber::poly *r, const uint8_t buf[192]);
void q8z_kyber_512_r3_cbd_eta2(kyber::poly *r, const uint8_t buf[128]);

void q8z_kyber_512_r3_poly_tobytes(uint8_t r[384], kyber::poly *a);
void q8z_kyber_512_r3_poly_frombytes(kyber::poly *r, const uint8_t a[384]);
void q8z_kyber_512_r3_poly_compress(uint8_t r[128], kyber::poly *a);
void q8z_kyber_512_r3_poly_decompress(kyber::poly *r, const uint8_t a[128]);
void q8z_kyber_512_r3_poly_frommsg(kyber::poly *r, const uint8_t msg[32]);
void q8z_kyber_512_r3_poly_tomsg(uint8_t msg[32], kyber::poly *a);
void q8z_kyber_512_r3_poly_getnoise_eta1(kyber::poly *r, const uint8_t seed[32], uint8_t nonce);
void q8z_kyber_512_r3_poly_getnoise_eta2(kyber::poly *r, const uint8_t seed[32], uint8_t nonce);
void q8z_kyber_512_r3_poly_ntt(kyber::poly *r);
void q8z_kyber_512_r3_poly_invntt_tomont(kyber::poly *r);
void q8z_kyber_512_r3_poly_basemul_montgomery(kyber::poly *r, const kyber::poly *a, const kyber::poly *b);
void q8z_kyber_512_r3_poly_tomont(kyber::poly *r);
void q8z_kyber_512_r3_poly_reduce(kyber::poly *r);
void q8z_kyber_512_r3_poly_csubq(kyber::poly *r);
void q8z_kyber_512_r3_poly_add(kyber::poly *r, const kyber::poly *a, const kyber::poly *b);
void q8z_kyber_512_r3_poly_sub(kyber::poly *r, const kyber::poly *a, const kyber::poly *b);

void q8z_kyber_512_r3_polyvec_tobytes(uint8_t r[768], kyber::polyvec *a);
void q8z_kyber_512_r3_polyvec_frombytes(kyber::polyvec *r, const uint8_t a[768]);
void q8z_kyber_512_r3_polyvec_compress(uint8_t r[640], kyber::polyvec *a);
void q8z_kyber_512_r3_polyvec_decompress(kyber::polyvec *r, const uint8_t a[640]);
void q8z_kyber_512_r3_polyvec_ntt(kyber::polyvec *r);
void q8z_kyber_512_r3_polyvec_invntt_tomont(kyber::polyvec *r);
void q8z_kyber_512_r3_polyvec_pointwise_acc_montgomery(kyber::poly *r, const kyber::polyvec *a,
                                                       const kyber::polyvec *b);
void q8z_kyber_512_r3_polyvec_reduce(kyber::polyvec *r);
void q8z_kyber_512_r3_polyvec_csubq(kyber::polyvec *r);
void q8z_kyber_512_r3_polyvec_add(kyber::polyvec *r, const kyber::polyvec *a, const kyber::polyvec *b);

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
