// BIKE round 3: the PCLMULQDQ members of gf2x_ctx (the 512-bit base product and the square),
// compiled for that instruction alone (target attribute) and reached only through a table filled
// when the processor reported it.
#include <immintrin.h>

#include "pq-crypto/bike_r3/bike_r3.h"

#define Q8Z_PCLMUL __attribute__((target("pclmul")))

namespace q8z::pq::bike_r3 {

namespace {

Q8Z_PCLMUL inline __m128i load(const uint64_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
Q8Z_PCLMUL inline void store(uint64_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// 128 x 128 -> 256 bits by Karatsuba from three carry-less multiplications.
Q8Z_PCLMUL inline void mul128(__m128i &lo, __m128i &hi, __m128i a, __m128i b) {
    const __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i t2 = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i am = _mm_xor_si128(a, _mm_unpackhi_epi64(a, a));  // low word: a0 ^ a1
    const __m128i bm = _mm_xor_si128(b, _mm_unpackhi_epi64(b, b));
    const __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(am, bm, 0x00), _mm_xor_si128(t0, t2));
    lo = _mm_xor_si128(t0, _mm_slli_si128(t1, 8));
    hi = _mm_xor_si128(t2, _mm_srli_si128(t1, 8));
}

// c[0..3] = (a_lo + a_hi x^128) * (b_lo + b_hi x^128) as four 128-bit parts, by one Karatsuba
// step: nine carry-less multiplications. The parts are written, not accumulated.
Q8Z_PCLMUL void gf2x_mul4_int(__m128i c[4], __m128i a_lo, __m128i a_hi, __m128i b_lo, __m128i b_hi) {
    __m128i l0, l1, h0, h1, m0, m1;
    mul128(l0, l1, a_lo, b_lo);
    mul128(h0, h1, a_hi, b_hi);
    mul128(m0, m1, _mm_xor_si128(a_lo, a_hi), _mm_xor_si128(b_lo, b_hi));
    c[0] = l0;
    c[1] = _mm_xor_si128(l1, _mm_xor_si128(m0, _mm_xor_si128(l0, h0)));
    c[2] = _mm_xor_si128(h0, _mm_xor_si128(m1, _mm_xor_si128(l1, h1)));
    c[3] = h1;
}

}  // namespace

// 8 x 8 words -> 16 words by one Karatsuba step on 256-bit halves.
Q8Z_PCLMUL void gf2x_mul_base_pclmul(uint64_t *c, const uint64_t *a, const uint64_t *b) {
    __m128i av[4], bv[4], l[4], h[4], m[4];
    for (int i = 0; i < 4; ++i) {
        av[i] = load(a + 2 * i);
        bv[i] = load(b + 2 * i);
    }
    gf2x_mul4_int(l, av[0], av[1], bv[0], bv[1]);
    gf2x_mul4_int(h, av[2], av[3], bv[2], bv[3]);
    gf2x_mul4_int(m, _mm_xor_si128(av[0], av[2]), _mm_xor_si128(av[1], av[3]), _mm_xor_si128(bv[0], bv[2]),
                  _mm_xor_si128(bv[1], bv[3]));
    store(c + 0, l[0]);
    store(c + 2, l[1]);
    store(c + 4, _mm_xor_si128(_mm_xor_si128(m[0], l[0]), _mm_xor_si128(l[2], h[0])));
    store(c + 6, _mm_xor_si128(_mm_xor_si128(m[1], l[1]), _mm_xor_si128(l[3], h[1])));
    store(c + 8, _mm_xor_si128(_mm_xor_si128(m[2], h[2]), _mm_xor_si128(l[2], h[0])));
    store(c + 10, _mm_xor_si128(_mm_xor_si128(m[3], h[3]), _mm_xor_si128(l[3], h[1])));
    store(c + 12, h[2]);
    store(c + 14, h[3]);
}

// Words 2i, 2i + 1 of c = the carry-less square of word i of a, for i = 0..193 (word 193 is
// padding and gives zeros).
Q8Z_PCLMUL void gf2x_sqr_pclmul(dbl_pad_r_t *c, const pad_r_t *a) {
    for (uint32_t i = 0; i < kRQw + 1; i += 2) {
        const __m128i x = load(&a->qw[i]);
        store(&c->qw[2 * i], _mm_clmulepi64_si128(x, x, 0x00));
        store(&c->qw[2 * i + 2], _mm_clmulepi64_si128(x, x, 0x11));
    }
}

}  // namespace q8z::pq::bike_r3
