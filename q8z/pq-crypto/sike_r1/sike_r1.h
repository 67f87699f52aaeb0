// SIKE p503 round 1: the p503 field (Montgomery form, R = 2^512, portable only), the curve,
// isogeny and SIDH layer over it, and the KEM (row "SIKEp503r1-KEM"; its entry points are
// declared in q8z/kem.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pq-crypto/sike_common/sike_sidh.h"

namespace q8z::pq {

using sike::digit_t;

// A digit holds 64 bits, so 8 of them make the 512 bits of R. The prime takes 503, which leaves 9
// spare bits: even 4p, at 505 bits, fits without a carry out of the top word.
inline constexpr unsigned kSikeP503Words = 8;

extern const digit_t p503[8];
extern const digit_t p503x2[8];
extern const digit_t p503p1[8];
extern const digit_t Montgomery_R2_r1[8];
extern const digit_t Montgomery_one_r1[8];
// Raising a to this power, squaring twice and multiplying by a gives exponent (p - 3) + 1 = p - 2,
// which is the inverse of a nonzero a by Fermat.
extern const digit_t inv_exp_r1[8];  // (p - 3) / 4

// Generators in Montgomery form: xP real and imaginary part, xQ real part (its imaginary part is
// zero), xR real and imaginary part.
extern const digit_t A_gen_r1[5][8];
// Key generation uses both tables: a side's own generators feed its ladder, and the other side's
// are carried through the isogeny walk to become the public key.
extern const digit_t B_gen_r1[5][8];
// One entry fewer than Alice's 125 isogeny steps. The walk reads an entry each time it saves a
// point and takes one saved point back after each of its first 124 steps, so saves and entries
// must both total 124.
extern const uint32_t strat_Alice_r1[124];
extern const uint32_t strat_Bob_r1[158];

namespace sike_p503_r1 {

struct Consts {
    static constexpr unsigned kWords = kSikeP503Words;
    // p + 1 = 2^250 * 3^159 ends in 250 zero bits. That covers words 0 to 2 (192 bits) in full but
    // not word 3, which would need 256.
    static constexpr unsigned kZeroWords = 3;
    static constexpr const digit_t *p = p503;
    static constexpr const digit_t *p2 = p503x2;
    static constexpr const digit_t *pp1 = p503p1;
    static constexpr const digit_t *R2 = Montgomery_R2_r1;
    static constexpr const digit_t *one = Montgomery_one_r1;
    static constexpr const digit_t *inv_exp = inv_exp_r1;
};

// The using-declaration settles which kWords is meant, should the name be reachable through both
// bases.
struct Ops : sike::PortableField<Consts>, Consts {
    using Consts::kWords;
    // The squaring's a0 - a1 is reduced (fpsub503).
    static void fp2sqr_diff(const digit_t *a, const digit_t *b, digit_t *c) { fpsub(a, b, c); }
};

using F = sike::Field<Ops>;

// The compile-time parameter set that sike::Sidh reads as S. The step counts, strategy lengths and
// stack sizes depend on one another, so a change to one means rechecking the rest.
struct Params {
    using F = sike_p503_r1::F;
    // The table holds only odd powers, so a 5-bit window needs 2^4 = 16 entries.
    static constexpr unsigned kInvWindow = 5;  // table a, a^3, ..., a^31
    // Alice's 125 steps of degree 4 use up a point of order 4^125 = 2^250; Bob's 159 steps of
    // degree 3 use up one of order 3^159.
    static constexpr unsigned kMaxAlice = 125, kMaxBob = 159;
    // Ladder iterations, fixed so that they don't depend on the secret. 3^159 lies just above
    // 2^252, hence 253 for Bob. His scalar has 31 * 8 + 4 = 252 random bits, so it stays below the
    // order and the last iteration reads a zero bit. For Alice, bits 250 to 255 of the buffer are
    // not read.
    static constexpr unsigned kBitsAlice = 250, kBitsBob = 253;
    // The most points the walk may hold saved at once. It indexes its array by the running count
    // alone, so a strategy must not go deeper than this.
    static constexpr unsigned kStackAlice = 7, kStackBob = 8;
    static constexpr size_t kSecretBytesAlice = 32, kSecretBytesBob = 32;
    // 503 bits round up to 63 bytes, one less than the 64 of the 8 words. Two such halves make 126
    // bytes, and three x-coordinates make 378.
    static constexpr size_t kFpBytes = 63;
    static constexpr const uint32_t *strat_Alice = strat_Alice_r1;
    static constexpr const uint32_t *strat_Bob = strat_Bob_r1;
    static constexpr const digit_t (*A_gen)[8] = A_gen_r1;
    static constexpr const digit_t (*B_gen)[8] = B_gen_r1;
    static constexpr const digit_t *one = Montgomery_one_r1;

    // Five table rows supply six field elements, the sixth being the zero imaginary part of XQ.
    // The outputs follow the order of the ladder's arguments.
    static void init_basis(const digit_t (*gen)[8], F::f2elm_t XP, F::f2elm_t XQ, F::f2elm_t XR);
    // Alice (A24plus, C24) = (1, 2) (the pair (A + 2C, 4C) halved), Bob (A24minus, A24plus) =
    // (-2, 2); A = 0.
    template <unsigned side>
    static void start_constants(F::f2elm_t c0, F::f2elm_t c1, F::f2elm_t A);
    // p503 reduces every sum and difference.
    static void fp2add_lazy(const F::f2elm_t a, const F::f2elm_t b, F::f2elm_t c) { F::fp2add(a, b, c); }
    // Callers must allow for results up to 4p from the lazy forms, and a reduced result meets that
    // bound too.
    static void fp2sub_lazy(const F::f2elm_t a, const F::f2elm_t b, F::f2elm_t c) { F::fp2sub(a, b, c); }
    // A' = A24plus - C24 / 2, C' = C24 / 4.
    static void alice_final(const F::f2elm_t A24plus, const F::f2elm_t C24, F::f2elm_t A, F::f2elm_t C);
};

using Sidh = sike::Sidh<Params>;

}  // namespace sike_p503_r1

// The p503 field under its round-1 names (the portable routines of sike_fp.h over this prime).
namespace sike_p503_r1 {
using Mp = sike::Mp<kSikeP503Words>;
}  // namespace sike_p503_r1
inline digit_t mp_add_r1(const digit_t *a, const digit_t *b, digit_t *c, unsigned nwords) {
    return sike_p503_r1::Mp::add(a, b, c, nwords);
}
inline digit_t mp_sub_r1(const digit_t *a, const digit_t *b, digit_t *c, unsigned nwords) {
    return sike_p503_r1::Mp::sub(a, b, c, nwords);
}
// There is no length argument here: the width is fixed by Mp<kSikeP503Words>.
inline void mp_addfast_r1(const digit_t *a, const digit_t *b, digit_t *c) { sike_p503_r1::Mp::addfast(a, b, c); }
inline void mp_addfastx2_r1(const digit_t *a, const digit_t *b, digit_t *c) { sike_p503_r1::Mp::addfastx2(a, b, c); }
inline digit_t mp_subfast_r1(const digit_t *a, const digit_t *b, digit_t *c) {
    return sike_p503_r1::Mp::subfast(a, b, c);
}
inline void mp_shiftr1_r1(digit_t *x, unsigned nwords) { sike_p503_r1::Mp::shiftr1(x, nwords); }
inline void digit_x_digit_r1(digit_t a, digit_t b, digit_t *c) { sike::digit_x_digit(a, b, c); }
inline void mp_mul_r1(const digit_t *a, const digit_t *b, digit_t *c, unsigned nwords) {
    sike_p503_r1::Mp::mul(a, b, c, nwords);
}
// This one goes through Ops because a reduction needs the prime, while Mp knows only the word
// count.
inline void rdc_mont_r1(const digit_t *ma, digit_t *mc) { sike_p503_r1::Ops::rdc_mont(ma, mc); }
inline void copy_words_r1(const digit_t *a, digit_t *c, unsigned nwords) { sike_p503_r1::Mp::copy_words(a, c, nwords); }
inline void clear_words_r1(digit_t *x, unsigned nwords) { sike_p503_r1::Mp::clear_words(x, nwords); }

inline void fpcopy503(const digit_t *a, digit_t *c) { sike_p503_r1::F::fpcopy(a, c); }
inline void fpzero503(digit_t *a) { sike_p503_r1::F::fpzero(a); }
inline void fpadd503(const digit_t *a, const digit_t *b, digit_t *c) { sike_p503_r1::F::fpadd(a, b, c); }
inline void fpsub503(const digit_t *a, const digit_t *b, digit_t *c) { sike_p503_r1::F::fpsub(a, b, c); }
inline void fpneg503(digit_t *a) { sike_p503_r1::F::fpneg(a); }
inline void fpdiv2_503(const digit_t *a, digit_t *c) { sike_p503_r1::F::fpdiv2(a, c); }
inline void fpcorrection503(digit_t *a) { sike_p503_r1::F::fpcorrection(a); }
inline void fpmul503_mont(const digit_t *a, const digit_t *b, digit_t *c) { sike_p503_r1::F::fpmul_mont(a, b, c); }
inline void fpsqr503_mont(const digit_t *a, digit_t *c) { sike_p503_r1::F::fpsqr_mont(a, c); }
// The window comes from Params, so this inversion uses the same setting as the curve code.
inline void fpinv503_mont(digit_t *a) { sike_p503_r1::F::fpinv<sike_p503_r1::Params::kInvWindow>(a); }
inline void fpinv503_chain_mont(digit_t *a) { sike_p503_r1::F::fpinv_chain<sike_p503_r1::Params::kInvWindow>(a); }
inline void to_mont_r1(const digit_t *a, digit_t *c) { sike_p503_r1::F::to_mont(a, c); }
inline void from_mont_r1(const digit_t *a, digit_t *c) { sike_p503_r1::F::from_mont(a, c); }

// Row 0 is the real part and row 1 the imaginary part.
inline void fp2copy503(const digit_t a[2][8], digit_t c[2][8]) { sike_p503_r1::F::fp2copy(a, c); }
inline void fp2add503(const digit_t a[2][8], const digit_t b[2][8], digit_t c[2][8]) {
    sike_p503_r1::F::fp2add(a, b, c);
}
inline void fp2sub503(const digit_t a[2][8], const digit_t b[2][8], digit_t c[2][8]) {
    sike_p503_r1::F::fp2sub(a, b, c);
}
inline void fp2neg503(digit_t a[2][8]) { sike_p503_r1::F::fp2neg(a); }
inline void fp2div2_503(const digit_t a[2][8], digit_t c[2][8]) { sike_p503_r1::F::fp2div2(a, c); }
inline void fp2correction503(digit_t a[2][8]) { sike_p503_r1::F::fp2correction(a); }
inline void fp2sqr503_mont(const digit_t a[2][8], digit_t c[2][8]) { sike_p503_r1::F::fp2sqr_mont(a, c); }
inline void fp2mul503_mont(const digit_t a[2][8], const digit_t b[2][8], digit_t c[2][8]) {
    sike_p503_r1::F::fp2mul_mont(a, b, c);
}
inline void fp2inv503_mont(digit_t a[2][8]) { sike_p503_r1::F::fp2inv_mont<sike_p503_r1::Params::kInvWindow>(a); }
inline void to_fp2mont_r1(const digit_t a[2][8], digit_t c[2][8]) { sike_p503_r1::F::to_fp2mont(a, c); }
inline void from_fp2mont_r1(const digit_t a[2][8], digit_t c[2][8]) { sike_p503_r1::F::from_fp2mont(a, c); }

#define Q8Z_SIKE_P503_NAME(x) x##_r1
// In the generated xDBLe_r1 and xTPLe_r1 the int count e is cast to unsigned, so it must not be
// negative. get_4_isog_r1 writes three coefficients and get_3_isog_r1 two, and coeff must have
// room for them.
Q8Z_SIKE_CURVE_NAMES(Q8Z_SIKE_P503_NAME, sike_p503_r1::Sidh, sike_p503_r1::F::f2elm_t)
#undef Q8Z_SIKE_P503_NAME
inline void xDBLADD_r1(sike_p503_r1::Sidh::point_proj *P, sike_p503_r1::Sidh::point_proj *Q, const digit_t xPQ[2][8],
                       const digit_t A24[2][8]) {
    // A24 is the single value (A + 2) / 4, not the projective pair xDBL_r1 takes; for A = 0 it is
    // 1/2. When the difference point has Z other than 1, Q's X must afterwards be multiplied by
    // that Z, as LADDER3PT does.
    sike_p503_r1::Sidh::xDBLADD(*P, *Q, xPQ, A24);
}
inline void swap_points_r1(sike_p503_r1::Sidh::point_proj *P, sike_p503_r1::Sidh::point_proj *Q, digit_t mask) {
    // The mask must be 0 (keep) or all ones (swap), formed as 0 - bit. Another value would mix
    // bits of the two points.
    sike_p503_r1::Sidh::swap_points(*P, *Q, mask);
}

void fp2_encode_r1(const digit_t x[2][8], uint8_t *enc);
void fp2_decode_r1(const uint8_t *enc, digit_t x[2][8]);

// SIDH: both secrets are 32-byte buffers read as 4 little-endian digits; public keys 378 bytes,
// j-invariants 126.
int EphemeralKeyGeneration_A_r1(const uint8_t *private_key_a, uint8_t *public_key_a);
// In SikeKem the long-term key pair is Bob's. Alice's side makes the ephemeral key, which dec
// generates again to compare with the ciphertext.
int EphemeralKeyGeneration_B_r1(const uint8_t *private_key_b, uint8_t *public_key_b);
int EphemeralSecretAgreement_A_r1(const uint8_t *private_key_a, const uint8_t *public_key_b, uint8_t *shared_secret_a);
// Both sides end on isomorphic curves, so their j-invariants agree, and dec can rebuild the mask
// that enc put on the message.
int EphemeralSecretAgreement_B_r1(const uint8_t *private_key_b, const uint8_t *public_key_a, uint8_t *shared_secret_b);

// Bob's secret scalar: 32 random bytes, the last one ANDed with 0x0F. 0, or -1 when the random
// source fails.
int random_mod_order_B_r1(uint8_t *random_digits);

}  // namespace q8z::pq
