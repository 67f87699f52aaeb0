// BIKE Level 1 round 3 below the KEM layer: polynomial arithmetic modulo x^r - 1, sampling of
// the secret halves and error vectors, and the Black-Gray-Flip decoder.
//
// Every step that dominates the cost has a portable member and members for x86-64 vector
// extensions (AVX2, AVX-512, PCLMULQDQ). A small table of function pointers per family
// (gf2x_ctx, sampling_ctx, decode_ctx) is filled at the start of each operation from the
// processor flags that library initialisation set (q8z_bike_r3_is_*_enabled), so a member is
// only ever called on a processor that reported its instruction set. All members of a slot give
// bit-identical results; the choice changes speed only.
//
// The vector members are written with compiler intrinsics inside functions compiled for their
// instruction set (target attributes, bike_r3_avx2.cpp, bike_r3_avx512.cpp, bike_r3_pclmul.cpp),
// so the library itself still runs on any x86-64 processor. The AVX-512 members use the
// foundation instructions (AVX512F) only, which is what the flag reports.
//
// Bit vectors: coefficient i is bit i mod 8 of byte i/8, or bit i mod 64 of 64-bit word i/64.
// Nothing here fails except through the PRF; no routine sets the library error state. Secret
// temporaries are wiped with secure_clean before every return.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "pq-crypto/bike_common/aes_ctr_prf.h"
#include "pq-crypto/bike_common/bike_defs.h"

namespace q8z::pq::bike_r3 {

using bike::Cleaned;
using bike::secure_clean;

// ---- parameters and buffer forms ----

constexpr uint32_t kR = 12323;               // coefficients per polynomial
constexpr uint32_t kRBytes = 1541;           // bytes of a polynomial; the last carries 3 bits
constexpr uint32_t kRQw = 193;               // words of a polynomial; the last carries 35 bits
constexpr uint8_t kLastByteMask = 0x07;
constexpr uint64_t kLastQwMask = 0x7FFFFFFFFULL;
constexpr uint32_t kLastQwBits = 35;
constexpr uint32_t kPadQw = 256;             // words of a padded polynomial
constexpr uint32_t kPadBytes = 8 * kPadQw;
constexpr uint32_t kD = 71;                  // weight of each secret half
constexpr uint32_t kT = 134;                 // error weight
constexpr uint32_t kN = 2 * kR;              // error length in bits
constexpr uint32_t kMaxWlistSize = kT;       // the most entries secure_set_bits takes
constexpr uint32_t kSecretListEntries = 80;  // a secret half is drawn through 80 entries
constexpr uint32_t kErrorListEntries = 144;  // an error vector through 144
constexpr uint32_t kSeedBytes = 32;
constexpr uint32_t kMBytes = 32;
constexpr uint32_t kSsBytes = 32;
constexpr uint32_t kShaBytes = 48;
constexpr uint32_t kErrorBytes = 2 * kRBytes;  // an unpadded error pair
constexpr uint32_t kSyndromeQw = 584;        // 3 x 193 words rounded up to whole 64-byte lines
constexpr uint32_t kSlices = 8;              // bit-sliced counter slices
constexpr uint8_t kDelta = 3;                // gray margin
constexpr uint8_t kThresholdFix = 37;        // threshold of the black and gray passes
constexpr uint32_t kIterations = 5;

static_assert(kR == 64 * (kRQw - 1) + kLastQwBits && kRBytes == (kR + 7) / 8);

// Record layouts of the KEM.
constexpr uint32_t kPkBytes = kRBytes;
constexpr uint32_t kCtBytes = kRBytes + kMBytes;
constexpr uint32_t kSkWlist0 = 0;
constexpr uint32_t kSkWlist1 = 4 * kD;
constexpr uint32_t kSkH0 = 8 * kD;
constexpr uint32_t kSkH1 = kSkH0 + kRBytes;
constexpr uint32_t kSkPk = kSkH1 + kRBytes;
constexpr uint32_t kSkSigma = kSkPk + kRBytes;
constexpr uint32_t kSkBytes = kSkSigma + kMBytes;
static_assert(kSkH0 == 568 && kSkPk == 3650 && kSkBytes == 5223 && kCtBytes == 1573);

// A polynomial in its padded form: the r bits, zero above them.
struct alignas(64) pad_r_t {
    uint64_t qw[kPadQw];
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(qw); }
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(qw); }
};
// An unreduced product of two padded polynomials.
struct alignas(64) dbl_pad_r_t {
    uint64_t qw[2 * kPadQw];
};
// An error pair, each half padded.
struct alignas(64) pad_e_t {
    pad_r_t val[2];
};
// The syndrome after dup: bit j of words 0..577 is syndrome bit j mod r.
struct alignas(64) syndrome_t {
    uint64_t qw[kSyndromeQw];
};
// Bit-sliced counters: bit b of word w of slice k is bit k of the counter of position 64w + b.
struct alignas(64) upc_t {
    uint64_t slice[kSlices][kPadQw];
};
// An unpadded error pair: e0 (kRBytes) then e1.
struct alignas(64) e_t {
    uint8_t val[2][kRBytes];
};

static_assert(sizeof(pad_r_t) == 2048 && sizeof(dbl_pad_r_t) == 4096 && sizeof(pad_e_t) == 4096 &&
              sizeof(syndrome_t) == 4672 && sizeof(upc_t) == 16384 && sizeof(e_t::val) == kErrorBytes);

// ---- constant-time helpers ----

// Identity, kept out of line so a mask built from a secret is combined with AND and OR and never
// turned into a branch.
uint8_t u8_barrier(uint8_t x);
uint32_t u32_barrier(uint32_t x);
uint64_t u64_barrier(uint64_t x);

// ---- arithmetic (gf2x.cpp) ----

struct gf2x_ctx {
    uint64_t mul_base_qwords;
    void (*gf2x_mul_base)(uint64_t *c, const uint64_t *a, const uint64_t *b);
    void (*karatzuba_add1)(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b, uint64_t len);
    void (*karatzuba_add2)(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len);
    void (*karatzuba_add3)(uint64_t *c, const uint64_t *mid, uint64_t len);
    void (*gf2x_sqr)(dbl_pad_r_t *c, const pad_r_t *a);
    void (*k_sqr)(pad_r_t *c, const pad_r_t *a, size_t l);
    void (*gf2x_red)(pad_r_t *c, const dbl_pad_r_t *a);
};

// Which members the tables take: normally the processor flags; tests pass any combination.
struct member_choice {
    bool pclmul;
    bool avx2;
    bool avx512;
};
member_choice flags_choice();

void gf2x_ctx_init(gf2x_ctx *ctx, member_choice choice = flags_choice());

// Members. The base multipliers write 2 x mul_base_qwords words of c from mul_base_qwords words
// of a and b. The Karatsuba adders: alah = a_lo ^ a_hi and blbh = b_lo ^ b_hi (halves of len
// words); z = x ^ y; c1 ^= c0 ^ mid, c2 ^= c3 ^ mid (quarters of len words). A vector adder given a
// length that is not a multiple of its step hands the work to the portable one.
void gf2x_mul_base_port(uint64_t *c, const uint64_t *a, const uint64_t *b);
void gf2x_mul_base_pclmul(uint64_t *c, const uint64_t *a, const uint64_t *b);
void karatzuba_add1_port(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b, uint64_t len);
void karatzuba_add1_avx2(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b, uint64_t len);
void karatzuba_add1_avx512(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b, uint64_t len);
void karatzuba_add2_port(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len);
void karatzuba_add2_avx2(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len);
void karatzuba_add2_avx512(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len);
void karatzuba_add3_port(uint64_t *c, const uint64_t *mid, uint64_t len);
void karatzuba_add3_avx2(uint64_t *c, const uint64_t *mid, uint64_t len);
void karatzuba_add3_avx512(uint64_t *c, const uint64_t *mid, uint64_t len);
// c = a squared, unreduced (words 0..385 written).
void gf2x_sqr_port(dbl_pad_r_t *c, const pad_r_t *a);
void gf2x_sqr_pclmul(dbl_pad_r_t *c, const pad_r_t *a);
// c = a^(2^k) where 2^k * l = 1 mod r: bit i of c is bit (i * l mod r) of a. Writes c's first
// kRBytes bytes (the vector members also the next 3, which come out zero).
void k_sqr_port(pad_r_t *c, const pad_r_t *a, size_t l);
void k_sqr_avx2(pad_r_t *c, const pad_r_t *a, size_t l);
void k_sqr_avx512(pad_r_t *c, const pad_r_t *a, size_t l);
// c = a mod x^r - 1 (all 256 words of c written).
void gf2x_red_port(pad_r_t *c, const dbl_pad_r_t *a);
void gf2x_red_avx2(pad_r_t *c, const dbl_pad_r_t *a);
void gf2x_red_avx512(pad_r_t *c, const dbl_pad_r_t *a);

// c = a ^ b over all 256 words (c may be a or b).
void gf2x_mod_add(pad_r_t *c, const pad_r_t *a, const pad_r_t *b);
// c = a * b mod x^r - 1 (c may be a or b).
void gf2x_mod_mul(pad_r_t *c, const pad_r_t *a, const pad_r_t *b);
void gf2x_mod_mul_with_ctx(pad_r_t *c, const pad_r_t *a, const pad_r_t *b, const gf2x_ctx *ctx);
// c's first kRBytes bytes = a^(2^(r-1) - 2), the inverse of every invertible a (c's padding must be
// zero already).
void gf2x_mod_inv(pad_r_t *c, const pad_r_t *a);
void gf2x_mod_sqr_in_place(pad_r_t *a, dbl_pad_r_t *buf, const gf2x_ctx *ctx);
void repeated_squaring(pad_r_t *c, const pad_r_t *a, size_t k, dbl_pad_r_t *buf, const gf2x_ctx *ctx);
// The number of set coefficients among the first r (the bits above r are ignored).
uint64_t r_bits_vector_weight(const uint8_t *a);

// ---- sampling (sampling.cpp) ----

struct sampling_ctx {
    void (*secure_set_bits)(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size);
    int (*is_new)(const uint32_t *wlist, uint32_t ctr);
};

void sampling_ctx_init(sampling_ctx *ctx, member_choice choice = flags_choice());

// Writes all 256 words of r: exactly the listed positions p with first_pos <= p < first_pos +
// 16384, less first_pos. Every entry is compared with every word. The weight limit of the
// portable member is a compile-time check at the callers (set_bits below).
void secure_set_bits_port(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size);
void secure_set_bits_avx2(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size);
void secure_set_bits_avx512(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size);
// 1 when wlist[ctr] differs from every one of wlist[0..ctr-1], else 0. The vector members read
// whole groups of 8 or 16 entries past ctr, hence the 80- and 144-entry lists.
int is_new_port(const uint32_t *wlist, uint32_t ctr);
int is_new_avx2(const uint32_t *wlist, uint32_t ctr);
int is_new_avx512(const uint32_t *wlist, uint32_t ctr);

// The weight limit of the bit setter, checked where the count is known: at compile time.
template <uint32_t w_size>
void set_bits(const sampling_ctx &ctx, pad_r_t *r, uint32_t first_pos, const uint32_t *wlist) {
    static_assert(w_size <= kMaxWlistSize, "w_size <= MAX_WLIST_SIZE");
    ctx.secure_set_bits(r, first_pos, wlist, w_size);
}

// A uniform value below len from 4-byte draws masked to the bit length of len.
int get_rand_mod_len(uint32_t *out, uint32_t len, aes_ctr_prf_state *prf);
// n distinct values below z in list[0..n-1], in draw order; a repeated value is drawn again.
int generate_indices_mod_z(uint32_t *list, uint32_t n, uint32_t z, aes_ctr_prf_state *prf, const sampling_ctx *ctx);
// A secret half: 71 distinct positions below r set in p and listed in draw order. The PRF state
// continues its stream. p and list are written only on success.
int generate_sparse_rep(pad_r_t *p, uint32_t *list, aes_ctr_prf_state *prf);
// An error vector of weight 134 below 2r drawn with a PRF keyed with seed, split into e0 (the
// positions below r) and e1 (the others, less r); the padding of both halves is zero.
int generate_error_vector(pad_e_t *e, const uint8_t seed[kSeedBytes]);

// The uniform samplers of the earlier rounds in their round-3 form (nothing in the KEM calls
// them): kRBytes bytes of the PRF, the last masked to r bits; with odd, coefficient 0 is flipped
// when the weight is even.
int sample_uniform_r_bits_with_fixed_prf_context(pad_r_t *r, aes_ctr_prf_state *prf, bool odd);
int sample_uniform_r_bits(pad_r_t *r, const uint8_t seed[kSeedBytes], bool odd);

// ---- decoder (decode.cpp) ----

struct decode_ctx {
    void (*rotate_right)(syndrome_t *out, const syndrome_t *in, uint32_t bitscount);
    void (*dup)(syndrome_t *s);
    void (*bit_sliced_adder)(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices);
    void (*bit_slice_full_subtract)(upc_t *upc, uint8_t val);
};

void decode_ctx_init(decode_ctx *ctx, member_choice choice = flags_choice());

// Bit i of out = bit i + bitscount of in for every i below 193 x 64 (in after dup, bitscount < r);
// no branch and no address depends on the amount.
void rotate_right_port(syndrome_t *out, const syndrome_t *in, uint32_t bitscount);
void rotate_right_avx2(syndrome_t *out, const syndrome_t *in, uint32_t bitscount);
void rotate_right_avx512(syndrome_t *out, const syndrome_t *in, uint32_t bitscount);
// Makes bit j of words 0..577 equal syndrome bit j mod r.
void dup_port(syndrome_t *s);
void dup_avx2(syndrome_t *s);
void dup_avx512(syndrome_t *s);
// Adds words 0..192 of the vector as one bit to every counter through the lowest slices; the
// vector is consumed (it ends as the carry out).
void bit_sliced_adder_port(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices);
void bit_sliced_adder_avx2(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices);
void bit_sliced_adder_avx512(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices);
// Subtracts val from every counter (words 0..192); slice 7 is then 1 where the counter was below.
void bit_slice_full_subtract_port(upc_t *upc, uint8_t val);
void bit_slice_full_subtract_avx2(upc_t *upc, uint8_t val);
void bit_slice_full_subtract_avx512(upc_t *upc, uint8_t val);

// max(36, trunc(0.0069722 * weight + 13.53)), the minimum chosen by mask.
uint8_t get_threshold(const syndrome_t *s);
// s = c0 * h0, duplicated.
void compute_syndrome(syndrome_t *s, const pad_r_t *c0, const pad_r_t *h0, const decode_ctx *ctx);
// s = the syndrome of c0 + e0 + e1 * pk against h0.
void recompute_syndrome(syndrome_t *s, const pad_r_t *c0, const pad_r_t *h0, const pad_r_t *pk, const e_t *e,
                        const decode_ctx *ctx);
void find_err1(e_t *e, e_t *black, e_t *gray, const syndrome_t *s, const uint32_t *const wlist[2], uint8_t th,
               const decode_ctx *ctx);
void find_err2(e_t *e, const e_t *marked, const syndrome_t *s, const uint32_t *const wlist[2], uint8_t th,
               const decode_ctx *ctx);
// Five iterations whatever the data: 0 when the syndrome ends zero, else -1; e holds the decoded
// error in either case. ct: the ciphertext record; sk: the private-key record.
int decode(e_t *e, const uint8_t *ct, const uint8_t *sk);
int decode_with_ctx(e_t *e, const uint8_t *ct, const uint8_t *sk, const decode_ctx *ctx);

// ---- KEM functions (bike_r3_kem.cpp) ----

// H: the error vector drawn with the PRF keyed with m itself.
int function_h(pad_e_t *e, const uint8_t m[kMBytes]);
// L: the first 32 bytes of SHA-384(e0 || e1), each half its kRBytes unpadded bytes.
int function_l(uint8_t out[kMBytes], const pad_e_t *e);
// K: the first 32 bytes of SHA-384(m || c0 || c1).
int function_k(uint8_t out[kSsBytes], const uint8_t m[kMBytes], const uint8_t ct[kCtBytes]);

}  // namespace q8z::pq::bike_r3
