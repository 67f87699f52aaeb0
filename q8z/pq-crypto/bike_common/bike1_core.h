// BIKE-1 Level 1 rounds 1 and 2 below the KEM layer: sampling from the PRF, arithmetic in
// GF(2)[x]/(x^r - 1), the syndrome and the black-gray bit-flipping decoder. The two rounds differ
// only in r (and what follows from it), so the code is written once over a parameter struct P
// that supplies kR, the number of bits of a polynomial. Each round's source instantiates it and
// its header names the functions with the round's prefix (Q8Z_BIKE1_ROUND_NAMES).
//
// Bit vectors: bit i of a k-bit vector is bit i mod 8 of byte i/8, which on this little-endian
// platform is bit i mod 64 of 64-bit word i/64. An r-bit vector takes kRSize bytes; the bits above
// r in its last byte are zero. The padded form is the same bits at the start of a zero-filled
// buffer of 256 words (2048 bytes); a 2r-bit vector pads to 512 words. The product and the
// decoder work on padded forms. Position lists are 32-bit bit numbers in draw order, all distinct.
//
// Every routine returns 0 or -1 and leaves the library error state alone; every secret temporary
// is wiped with secure_clean before return.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "pq-crypto/bike_common/aes_ctr_prf.h"
#include "pq-crypto/bike_common/bike_defs.h"

namespace q8z::pq::bike {

// Sizes both rounds share.
constexpr uint32_t kD = 71;           // weight of each secret polynomial
constexpr uint32_t kT1 = 134;         // error weight, also the largest weight set_bits accepts
constexpr uint32_t kPaddedQw = 256;   // words of a padded r-bit vector
constexpr uint32_t kPaddedBytes = 8 * kPaddedQw;
constexpr uint32_t kSeedBytes = 32;
constexpr uint32_t kSsBytes = 32;
constexpr uint32_t kShaBytes = 48;    // SHA-384
constexpr uint8_t kThresholdFix = 37;  // threshold of the two corrective steps

using padded_r_t = std::array<uint64_t, kPaddedQw>;
using dbl_padded_r_t = std::array<uint64_t, 2 * kPaddedQw>;

template <class P>
struct Bike1 {
    static constexpr uint32_t kR = P::kR;
    static constexpr uint32_t kRSize = (kR + 7) / 8;
    static constexpr uint32_t kRQw = (kR + 63) / 64;
    static constexpr uint32_t kLastWordBits = kR % 64;
    static constexpr uint8_t kLastByteMask = static_cast<uint8_t>((1u << (kR % 8)) - 1);
    static constexpr uint32_t kN = 2 * kR;
    static constexpr uint32_t kNSize = (kN + 7) / 8;
    static constexpr uint32_t kSyndromeQw = 3 * kRQw;
    static constexpr uint32_t kCtBytes = 2 * kRSize;
    static constexpr uint32_t kPkBytes = 2 * kRSize;
    static constexpr uint32_t kSplitEBytes = 2 * kRSize;

    // Secret key: the two position lists (little-endian 32-bit), h0, h1, then (round 2) sigma0,
    // sigma1, each an r-bit vector.
    static constexpr uint32_t kSkWlistOffset[2] = {0, 4 * kD};
    static constexpr uint32_t kSkH0 = 8 * kD;
    static constexpr uint32_t kSkH1 = kSkH0 + kRSize;
    static constexpr uint32_t kSkSigma0 = kSkH1 + kRSize;
    static constexpr uint32_t kSkSigma1 = kSkSigma0 + kRSize;

    static_assert(kR % 8 == 3, "the last byte keeps 3 coefficient bits");
    static_assert(kLastWordBits != 0 && kRQw + 128 + 127 < kSyndromeQw && 2 * kR + 9 <= 128 * kRQw);
    static_assert(kRSize <= kPaddedBytes && kNSize <= 2 * kPaddedBytes);

    using syndrome_t = std::array<uint64_t, kSyndromeQw>;
    using split_e_t = std::array<uint8_t, kSplitEBytes>;  // e0 then e1, kRSize bytes each
    using wlist_t = std::array<uint32_t, kD>;
    // Unsatisfied-parity-check counters of one half, bit-sliced: slice k holds bit k of every
    // counter (only the first kRQw words of a slice are used).
    using upc_t = std::array<std::array<uint64_t, kRQw>, 8>;

    // ---- sampling ----

    // A uniform value below len from 4-byte little-endian draws masked to the bits of len; a
    // value not below len is drawn again. len 0 is refused.
    static int get_rand_mod_len(uint32_t *value_out, uint32_t len, aes_ctr_prf_state *s);
    // Hamming weight of an r-bit vector (the unused bits of the last byte are ignored).
    static uint64_t r_bits_vector_weight(const uint8_t *v);
    // Flips coefficient 0 when the weight of the r bits is even.
    static void make_odd_weight(uint8_t *r);
    // kRSize bytes of the PRF, the last byte masked to r bits; odd weight on request.
    static int sample_uniform_r_bits_with_fixed_prf_context(uint8_t *r_out, aes_ctr_prf_state *s, bool odd);
    // The same from a fresh state keyed with seed.
    static int sample_uniform_r_bits(uint8_t *r_out, const uint8_t seed[kSeedBytes], bool odd);

    // 1 when wlist[ctr] equals none of wlist[0..ctr-1], else 0 (all entries always compared).
    static uint32_t is_new(const uint32_t *wlist, uint32_t ctr);

    // ORs the listed bits into the a_len_bytes bytes at a; every word is visited for every
    // position, so neither the accesses nor the work depend on the positions.
    template <uint32_t a_len_bytes, uint32_t weight>
    static void secure_set_bits(uint64_t *a, const uint32_t *wlist) {
        static_assert(a_len_bytes % 8 == 0, "a_len_bytes % 8 == 0");
        static_assert(weight <= kT1, "weight <= MAX_WEIGHT");
        Cleaned<std::array<uint64_t, weight>> qw_pos, bit_mask;
        for (uint32_t i = 0; i < weight; ++i) {
            qw_pos[i] = wlist[i] >> 6;
            bit_mask[i] = uint64_t{1} << (wlist[i] & 63);
        }
        for (uint32_t j = 0; j < a_len_bytes / 8; ++j) {
            uint64_t tmp = 0;
            for (uint32_t i = 0; i < weight; ++i) {
                tmp |= bit_mask[i] & (0 - static_cast<uint64_t>(secure_cmp32(static_cast<uint32_t>(qw_pos[i]), j)));
            }
            a[j] |= tmp;
        }
    }

    // A len-bit vector with exactly `weight` bits set at distinct random positions below len, in
    // the zero-filled padded buffer a_out of padded_len bytes; the positions, in draw order, go
    // to wlist_out. A position equal to an earlier one is drawn again.
    template <uint32_t weight, uint32_t len, uint32_t padded_len>
    static int generate_sparse_rep(uint64_t *a_out, uint32_t *wlist_out, aes_ctr_prf_state *s) {
        static_assert(padded_len % 64 == 0, "padded_len % 64 == 0");
        static_assert(static_cast<uint64_t>(padded_len) * 8 >= len, "(padded_len * 8) >= len");
        static_assert(weight > 0 && weight <= len);
        uint32_t ctr = 0;
        do {
            if (get_rand_mod_len(&wlist_out[ctr], len, s) != 0) return -1;
            ctr += is_new(wlist_out, ctr);
        } while (ctr < weight);
        std::memset(a_out, 0, (len + 7) / 8);
        secure_set_bits<padded_len, weight>(a_out, wlist_out);
        return 0;
    }

    // ---- arithmetic ----

    // res = a XOR b over bytes (in place allowed).
    static int gf2x_add(uint8_t *res, const uint8_t *a, const uint8_t *b, uint32_t bytes);
    // The 128-bit carry-less product of a and b (c2[0] low word), by 3-bit windows of a.
    static void gf2x_mul_1x1(uint64_t c2[2], uint64_t a, uint64_t b);
    // Karatsuba steps over half size h.
    static void karatzuba_add1(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b,
                               uint64_t *tmp, const uint64_t *c, uint32_t h);
    static void karatzuba_add2(uint64_t *c, const uint64_t *tmp, uint32_t h);
    // c (2n words) = a * b (n words each, n a power of two); scratch of 3n words.
    static void karatzuba(uint64_t *c, const uint64_t *a, const uint64_t *b, uint32_t n, uint64_t *scratch);
    // Reduction modulo x^r - 1 of a product: the first kRQw words get the result, zero above r;
    // words kRQw to 2*kRQw-1 are wiped.
    static void red(uint64_t *c);
    // c = a * b mod x^r - 1 (a, b padded r-bit vectors; c 512 words, the result in its first kRQw
    // words). Cannot fail; returns 0.
    static int gf2x_mod_mul(uint64_t *c, const uint64_t *a, const uint64_t *b);

    // ---- syndrome and decoder ----

    // Makes the syndrome buffer periodic with period r over all its words, from its first r bits.
    static void dup(uint64_t *s);
    // Bit j of out = bit j + bits of the periodic syndrome in (bits 0 to r-1; any value is safe).
    static void rotate_right(uint64_t *out, const uint64_t *in, uint32_t bits);
    // 0.0069721 * weight(s) + 13.53, truncated.
    static uint8_t get_threshold(const uint64_t *s);
    // s = c0*h0 + c1*h1, made periodic.
    static int compute_syndrome(uint64_t *s, const uint8_t *ct, const uint8_t *sk);
    // The syndrome of (c0 + e0, c1 + e1).
    static int recompute_syndrome(uint64_t *s, const uint8_t *ct, const uint8_t *sk, const uint8_t *e);
    // Adds the first kRQw words of v to every counter (v is consumed).
    static void bit_sliced_adder(upc_t &upc, uint64_t *v, uint32_t slices);
    // Subtracts t from every counter; slice 7 is then 1 exactly where the counter was below t.
    static void bit_slice_full_subtract(upc_t &upc, uint8_t t);
    // The counters of one half (for each listed position, the syndrome rotated by it) compared
    // with the threshold: the returned bytes (slice 7) have a 1 where the counter was below it.
    static const uint8_t *upc_below(upc_t &upc, const uint64_t *s, const uint32_t *wlist, uint64_t *work,
                                    uint8_t threshold);
    static void find_err1(uint8_t *e, uint8_t *black, uint8_t *gray, const uint64_t *s, const wlist_t *wlist,
                          uint8_t threshold);
    static void find_err2(uint8_t *e, const uint8_t *pos, const uint64_t *s, const wlist_t *wlist, uint8_t threshold);
    // Five iterations whatever the data; 0 when the final syndrome is zero, else -1. The caller's
    // syndrome is not modified.
    static int decode(uint8_t *e, const uint64_t *s, const uint8_t *ct, const uint8_t *sk);

    // ---- KEM pieces both rounds share ----

    // The packed 2r-bit error vector (e0 in bits 0 to r-1, e1 after it) as (e0, e1).
    static void split_e(uint8_t *split, const uint8_t *packed);
    // The position lists of a secret key.
    static void read_wlists(wlist_t wlist[2], const uint8_t *sk);
    static void write_wlist(uint8_t *sk, int i, const uint32_t *wlist);
    // h_i (weight kD over r bits) from the PRF into its padded buffer; its positions and bytes go
    // into the secret key.
    static int sample_secret_poly(uint8_t *sk, int i, uint64_t *h, aes_ctr_prf_state *prf);
    // pk = (g*h1, g*h0) with g of odd weight sampled from seed.
    static int calc_pk(uint8_t *pk, const uint8_t seed[kSeedBytes], const uint64_t *h0, const uint64_t *h1);
    // ct = (m*f0 + e0, m*f1 + e1) as byte vectors; the products go to x0, x1 (kRSize bytes each).
    static int encrypt_products(uint8_t *x0, uint8_t *x1, const uint8_t *pk, const uint8_t seed[kSeedBytes]);
    // SHA-384 of len bytes (through libcrypto).
    static int sha384(uint8_t out[kShaBytes], const uint8_t *m, size_t len);
};

}  // namespace q8z::pq::bike

// The round's functions under the names of its prefix (in the enclosing namespace).
#define Q8Z_BIKE1_ROUND_NAMES(prefix, Impl)                                                                      \
    inline int prefix##_init_aes_ctr_prf_state(aes_ctr_prf_state *s, uint32_t max_invocations,                  \
                                               const uint8_t *seed) {                                           \
        return init_aes_ctr_prf_state(s, max_invocations, seed);                                                \
    }                                                                                                           \
    inline int prefix##_aes_ctr_prf(uint8_t *out, aes_ctr_prf_state *s, uint32_t len) {                         \
        return aes_ctr_prf(out, s, len);                                                                        \
    }                                                                                                           \
    inline int prefix##_sample_uniform_r_bits_with_fixed_prf_context(uint8_t *r_out, aes_ctr_prf_state *s,      \
                                                                     bool odd) {                                \
        return Impl::sample_uniform_r_bits_with_fixed_prf_context(r_out, s, odd);                               \
    }                                                                                                           \
    template <uint32_t weight, uint32_t len, uint32_t padded_len>                                               \
    inline int prefix##_generate_sparse_rep(uint64_t *a_out, uint32_t *wlist_out, aes_ctr_prf_state *s) {       \
        return Impl::template generate_sparse_rep<weight, len, padded_len>(a_out, wlist_out, s);                \
    }                                                                                                           \
    template <uint32_t a_len_bytes, uint32_t weight>                                                            \
    inline void prefix##_secure_set_bits(uint64_t *a, const uint32_t *wlist) {                                  \
        Impl::template secure_set_bits<a_len_bytes, weight>(a, wlist);                                          \
    }                                                                                                           \
    inline uint64_t prefix##_r_bits_vector_weight(const uint8_t *v) { return Impl::r_bits_vector_weight(v); }   \
    inline int prefix##_gf2x_add(uint8_t *res, const uint8_t *a, const uint8_t *b, uint32_t bytes) {            \
        return Impl::gf2x_add(res, a, b, bytes);                                                                \
    }                                                                                                           \
    inline int prefix##_gf2x_mod_mul(uint64_t *c, const uint64_t *a, const uint64_t *b) {                       \
        return Impl::gf2x_mod_mul(c, a, b);                                                                     \
    }                                                                                                           \
    inline void prefix##_gf2x_mul_1x1(uint64_t *c2, uint64_t a, uint64_t b) { Impl::gf2x_mul_1x1(c2, a, b); }   \
    inline void prefix##_karatzuba_add1(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b,   \
                                        uint64_t *tmp, const uint64_t *c, uint32_t h) {                         \
        Impl::karatzuba_add1(alah, blbh, a, b, tmp, c, h);                                                      \
    }                                                                                                           \
    inline void prefix##_karatzuba_add2(uint64_t *c, const uint64_t *tmp, uint32_t h) {                         \
        Impl::karatzuba_add2(c, tmp, h);                                                                        \
    }                                                                                                           \
    inline void prefix##_red(uint64_t *c) { Impl::red(c); }                                                     \
    inline void prefix##_rotate_right(uint64_t *out, const uint64_t *in, uint32_t bits) {                       \
        Impl::rotate_right(out, in, bits);                                                                      \
    }                                                                                                           \
    inline int prefix##_compute_syndrome(uint64_t *s, const uint8_t *ct, const uint8_t *sk) {                   \
        return Impl::compute_syndrome(s, ct, sk);                                                               \
    }                                                                                                           \
    inline int prefix##_decode(uint8_t *e, const uint64_t *s, const uint8_t *ct, const uint8_t *sk) {           \
        return Impl::decode(e, s, ct, sk);                                                                      \
    }                                                                                                           \
    inline void prefix##_split_e(uint8_t *split, const uint8_t *packed) { Impl::split_e(split, packed); }
