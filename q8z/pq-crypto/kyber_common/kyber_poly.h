// Polynomial arithmetic shared by the three Kyber512 KEMs (round 3, round 2 and round-2 90s):
// n = 256, q = 3329, k = 2; signed 16-bit coefficients with lazy reduction (Montgomery, Barrett,
// conditional subtraction of q before every encoding); the NTT with root of unity 17.
//
// The variants differ only in their symmetric primitives, noise width, v compression and
// rejection sampling (kyber_kem.h); each has its own instance of the twiddle tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace q8z::pq::kyber {

inline constexpr int KYBER_N = 256;
inline constexpr int KYBER_Q = 3329;
inline constexpr int KYBER_K = 2;
inline constexpr size_t KYBER_SYMBYTES = 32;
inline constexpr size_t KYBER_POLYBYTES = 384;
inline constexpr size_t KYBER_POLYVECBYTES = KYBER_K * KYBER_POLYBYTES;               // 768
inline constexpr size_t KYBER_POLYVECCOMPRESSEDBYTES = KYBER_K * 320;                 // 640
inline constexpr size_t KYBER_PUBLICKEYBYTES = KYBER_POLYVECBYTES + KYBER_SYMBYTES;   // 800
inline constexpr size_t KYBER_INDCPA_SECRETKEYBYTES = KYBER_POLYVECBYTES;             // 768
inline constexpr size_t KYBER_SECRETKEYBYTES = KYBER_INDCPA_SECRETKEYBYTES + KYBER_PUBLICKEYBYTES + 2 * KYBER_SYMBYTES;  // 1632

// q^-1 mod 2^16 as a signed value; 2^32 mod q (to Montgomery form); 2^32 / 128 mod q.
inline constexpr int16_t QINV = -3327;
inline constexpr int16_t MONT_SQUARED = 1353;
inline constexpr int16_t INVNTT_SCALE = 1441;

struct poly {
    int16_t coeffs[KYBER_N];
};
struct polyvec {
    poly vec[KYBER_K];
};

// ---- twiddle tables, from their definitions ----

struct ZetaTables {
    std::array<int16_t, 128> zetas;
    std::array<int16_t, 128> zetas_inv;
};

// zetas[i] = 2^16 * 17^brv7(i) mod q. zetas_inv[k], k < 127: 2^16 * 17^-brv7(j) mod q with j
// running through 64..127, 32..63, ..., 2..3, 1 (the order the inverse transform uses them);
// zetas_inv[127] = 1441. All in 0..q-1.
constexpr ZetaTables make_zeta_tables() {
    auto mulmod = [](int64_t a, int64_t b) { return a * b % KYBER_Q; };
    auto powmod = [&](int64_t b, int e) {
        int64_t r = 1;
        for (int i = 0; i < e; ++i) r = mulmod(r, b);
        return r;
    };
    auto brv7 = [](int i) {
        int r = 0;
        for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
        return r;
    };
    const int64_t mont = (int64_t{1} << 16) % KYBER_Q;
    const int64_t inv17 = powmod(17, 255);  // 17 has order 256
    ZetaTables t{};
    for (int i = 0; i < 128; ++i) t.zetas[i] = static_cast<int16_t>(mulmod(mont, powmod(17, brv7(i))));
    int k = 0;
    for (int start = 64; start >= 1; start /= 2) {
        for (int j = start; j < 2 * start; ++j) t.zetas_inv[k++] = static_cast<int16_t>(mulmod(mont, powmod(inv17, brv7(j))));
    }
    t.zetas_inv[127] = INVNTT_SCALE;
    return t;
}

// ---- scalar reductions ----

int16_t montgomery_reduce(int32_t a);  // a * 2^-16 mod q, in -q+1 .. q-1, for |a| < q * 2^15
int16_t barrett_reduce(int16_t a);     // a mod q, in 0 .. q
int16_t csubq(int16_t a);              // 0 .. 2q-1 to 0 .. q-1, no branch
int16_t fqmul(int16_t a, int16_t b);   // montgomery_reduce(a * b)
uint32_t div_q(uint32_t x);            // floor(x / q) by a fixed reciprocal, for x < 2^23

void ntt(int16_t r[KYBER_N], const int16_t zetas[128]);
void invntt(int16_t r[KYBER_N], const int16_t zetas_inv[128]);
void basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta);

// ---- polynomials ----

void poly_tobytes(uint8_t r[KYBER_POLYBYTES], poly *a);  // csubq first
void poly_frombytes(poly *r, const uint8_t a[KYBER_POLYBYTES]);
void poly_compress(uint8_t *r, poly *a, int d);          // d = 4 (128 bytes) or 3 (96 bytes)
void poly_decompress(poly *r, const uint8_t *a, int d);
void poly_frommsg(poly *r, const uint8_t msg[KYBER_SYMBYTES]);
void poly_tomsg(uint8_t msg[KYBER_SYMBYTES], poly *a);
void poly_ntt(poly *r, const int16_t zetas[128]);                // followed by Barrett reduction
void poly_invntt_tomont(poly *r, const int16_t zetas_inv[128]);  // ends with the 1441 scaling
void poly_basemul_montgomery(poly *r, const poly *a, const poly *b, const int16_t zetas[128]);
void poly_tomont(poly *r);
void poly_reduce(poly *r);
void poly_csubq(poly *r);
void poly_add(poly *r, const poly *a, const poly *b);
void poly_sub(poly *r, const poly *a, const poly *b);

// Centered binomial noise from 64 * eta bytes (eta 2 or 3).
void cbd2(poly *r, const uint8_t buf[128]);
void cbd3(poly *r, const uint8_t buf[192]);

// Uniform sampling by rejection; both return the number of coefficients written (at most len).
// Round 3: 3-byte groups give two 12-bit values, taken below q.
unsigned rej_uniform_12(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen);
// Round 2: 16-bit little-endian values, taken at most 63250 and stored as v - (v >> 12) * q.
unsigned rej_uniform_16(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen);

// Round 2's own constant-time helpers: verify gives 0 when the strings are equal, else 1 (no
// early exit); cmov copies x over r when b is 1 and leaves r when b is 0 (no branch).
uint8_t verify(const uint8_t *a, const uint8_t *b, size_t len);
void cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b);

// ---- vectors ----

void polyvec_tobytes(uint8_t r[KYBER_POLYVECBYTES], polyvec *a);
void polyvec_frombytes(polyvec *r, const uint8_t a[KYBER_POLYVECBYTES]);
void polyvec_compress(uint8_t r[KYBER_POLYVECCOMPRESSEDBYTES], polyvec *a);  // 10 bits
void polyvec_decompress(polyvec *r, const uint8_t a[KYBER_POLYVECCOMPRESSEDBYTES]);
void polyvec_ntt(polyvec *r, const int16_t zetas[128]);
void polyvec_invntt_tomont(polyvec *r, const int16_t zetas_inv[128]);
void polyvec_pointwise_acc_montgomery(poly *r, const polyvec *a, const polyvec *b, const int16_t zetas[128]);
void polyvec_reduce(polyvec *r);
void polyvec_add(polyvec *r, const polyvec *a, const polyvec *b);

}  // namespace q8z::pq::kyber
