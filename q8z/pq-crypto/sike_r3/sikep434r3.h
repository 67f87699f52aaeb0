// SIKE p434 round 3: the p434 field (Montgomery form, R = 2^448) with its processor twins, the
// curve, isogeny and SIDH layer over it, and the KEM (row "SIKEp434r3-KEM"; its entry points are
// declared in q8z/kem.h).
//
// Nine hot field routines ask q8z_sikep434r3_asm_is_enabled on every call and run their BMI2/ADX
// twin when it answers true; both give the same digits for every input in range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pq-crypto/sike_common/sike_sidh.h"

namespace q8z::pq {

using sike::digit_t;

inline constexpr unsigned kSikeP434Words = 7;

extern const digit_t q8z_sike_p434_r3_p434[7];
extern const digit_t q8z_sike_p434_r3_p434x2[7];
extern const digit_t q8z_sike_p434_r3_p434x4[7];
extern const digit_t q8z_sike_p434_r3_p434p1[7];
extern const digit_t q8z_sike_p434_r3_Montgomery_R2[7];
extern const digit_t q8z_sike_p434_r3_Montgomery_one[7];
extern const digit_t q8z_sike_p434_r3_inv_exp[7];  // (p - 3) / 4
// The twins' own copies of p, 2p, 4p and p + 1.
extern const digit_t q8z_sike_p434_r3_asm_p434[7];
extern const digit_t q8z_sike_p434_r3_asm_p434x2[7];
extern const digit_t q8z_sike_p434_r3_asm_p434x4[7];
extern const digit_t q8z_sike_p434_r3_asm_p434p1[7];

// Generators xP, xQ, xR (real and imaginary parts) of each side, in Montgomery form.
extern const digit_t q8z_sike_p434_r3_A_gen[6][7];
extern const digit_t q8z_sike_p434_r3_B_gen[6][7];
extern const uint32_t q8z_sike_p434_r3_strat_Alice[107];
extern const uint32_t q8z_sike_p434_r3_strat_Bob[136];

// ---- the dispatched routines and their twins ----
void q8z_sike_p434_r3_fpadd434(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_fpsub434(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_sub434_p2(const digit_t *a, const digit_t *b, digit_t *c);  // lazy a - b + 2p
void q8z_sike_p434_r3_mp_sub434_p4(const digit_t *a, const digit_t *b, digit_t *c);  // lazy a - b + 4p
void q8z_sike_p434_r3_mp_addfast(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_mul(const digit_t *a, const digit_t *b, digit_t *c, unsigned nwords);
void q8z_sike_p434_r3_rdc_mont(const digit_t *ma, digit_t *mc);
void q8z_sike_p434_r3_mp_subaddfast(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_dblsubfast(const digit_t *a, const digit_t *b, digit_t *c);

void q8z_sike_p434_r3_fpadd434_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_fpsub434_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_sub434_p2_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_sub434_p4_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_add434_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mul434_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_rdc434_asm(const digit_t *ma, digit_t *mc);
void q8z_sike_p434_r3_mp_subadd434x2_asm(const digit_t *a, const digit_t *b, digit_t *c);
void q8z_sike_p434_r3_mp_dblsub434x2_asm(const digit_t *a, const digit_t *b, digit_t *c);

namespace sike_p434_r3 {

struct Consts {
    static constexpr unsigned kWords = kSikeP434Words;
    static constexpr unsigned kZeroWords = 3;
    static constexpr const digit_t *p = q8z_sike_p434_r3_p434;
    static constexpr const digit_t *p2 = q8z_sike_p434_r3_p434x2;
    static constexpr const digit_t *pp1 = q8z_sike_p434_r3_p434p1;
    static constexpr const digit_t *R2 = q8z_sike_p434_r3_Montgomery_R2;
    static constexpr const digit_t *one = q8z_sike_p434_r3_Montgomery_one;
    static constexpr const digit_t *inv_exp = q8z_sike_p434_r3_inv_exp;
};

// The portable forms of the dispatched routines.
using Portable = sike::PortableField<Consts>;

struct Ops : Consts {
    static void mp_addfast(const digit_t *a, const digit_t *b, digit_t *c) { q8z_sike_p434_r3_mp_addfast(a, b, c); }
    static void mp_mul(const digit_t *a, const digit_t *b, digit_t *c) { q8z_sike_p434_r3_mp_mul(a, b, c, kWords); }
    static void rdc_mont(const digit_t *ma, digit_t *mc) { q8z_sike_p434_r3_rdc_mont(ma, mc); }
    static void fpadd(const digit_t *a, const digit_t *b, digit_t *c) { q8z_sike_p434_r3_fpadd434(a, b, c); }
    static void fpsub(const digit_t *a, const digit_t *b, digit_t *c) { q8z_sike_p434_r3_fpsub434(a, b, c); }
    static void mp_subaddfast(const digit_t *a, const digit_t *b, digit_t *c) {
        q8z_sike_p434_r3_mp_subaddfast(a, b, c);
    }
    static void mp_dblsubfast(const digit_t *a, const digit_t *b, digit_t *c) {
        q8z_sike_p434_r3_mp_dblsubfast(a, b, c);
    }
    // The squaring's a0 - a1 stays unreduced: a0 - a1 + 4p < 6p feeds a product below R p.
    static void fp2sqr_diff(const digit_t *a, const digit_t *b, digit_t *c) { q8z_sike_p434_r3_mp_sub434_p4(a, b, c); }
};

using F = sike::Field<Ops>;
inline constexpr unsigned kInvWindow = 6;  // table a, a^3, ..., a^63

struct Params {
    using F = sike_p434_r3::F;
    static constexpr unsigned kInvWindow = sike_p434_r3::kInvWindow;
    static constexpr unsigned kMaxAlice = 108, kMaxBob = 137;
    static constexpr unsigned kBitsAlice = 216, kBitsBob = 217;
    static constexpr unsigned kStackAlice = 7, kStackBob = 8;
    static constexpr size_t kSecretBytesAlice = 27, kSecretBytesBob = 28;
    static constexpr size_t kFpBytes = 55;
    static constexpr const uint32_t *strat_Alice = q8z_sike_p434_r3_strat_Alice;
    static constexpr const uint32_t *strat_Bob = q8z_sike_p434_r3_strat_Bob;
    static constexpr const digit_t (*A_gen)[7] = q8z_sike_p434_r3_A_gen;
    static constexpr const digit_t (*B_gen)[7] = q8z_sike_p434_r3_B_gen;
    static constexpr const digit_t *one = q8z_sike_p434_r3_Montgomery_one;

    // Six field elements: xP, xQ, xR, real part first.
    static void init_basis(const digit_t (*gen)[7], F::f2elm_t XP, F::f2elm_t XQ, F::f2elm_t XR);
    // Alice (A24plus, C24) = (8, 4), Bob (A24minus, A24plus) = (4, 8); A = 6.
    template <unsigned side>
    static void start_constants(F::f2elm_t c0, F::f2elm_t c1, F::f2elm_t A);
    // Unreduced sums and differences (mp2_add, mp2_sub_p2) for the curve formulas.
    static void fp2add_lazy(const F::f2elm_t a, const F::f2elm_t b, F::f2elm_t c);
    static void fp2sub_lazy(const F::f2elm_t a, const F::f2elm_t b, F::f2elm_t c);
    // A' = 2 (2 A24plus - C24), C' = C24.
    static void alice_final(const F::f2elm_t A24plus, const F::f2elm_t C24, F::f2elm_t A, F::f2elm_t C);
};

using Sidh = sike::Sidh<Params>;

}  // namespace sike_p434_r3

// Scalar bytes to digits (and field bytes to digits): the top digit cleared, nbytes
// little-endian bytes copied in.
void q8z_sike_p434_r3_decode_to_digits(const uint8_t *x, digit_t *dec, size_t nbytes, size_t ndigits);
void q8z_sike_p434_r3_fp2_encode(const digit_t x[2][7], uint8_t *enc);
void q8z_sike_p434_r3_fp2_decode(const uint8_t *enc, digit_t x[2][7]);
// Lazy GF(p^2) sum (both halves with mp_addfast) and difference (both halves a - b + 2p): only
// for values that feed a multiplication or a squaring.
void q8z_sike_p434_r3_mp2_add(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]);
void q8z_sike_p434_r3_mp2_sub_p2(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]);

// The rest of the p434 field under its global names (the routines of sike_fp.h over this prime's
// dispatched members).
inline digit_t q8z_sike_p434_r3_mp_add(const digit_t *a, const digit_t *b, digit_t *c, unsigned nwords) {
    return sike::Mp<7>::add(a, b, c, nwords);
}
inline void q8z_sike_p434_r3_mp_shiftr1(digit_t *x, unsigned nwords) { sike::Mp<7>::shiftr1(x, nwords); }
inline void q8z_sike_p434_r3_digit_x_digit(digit_t a, digit_t b, digit_t *c) { sike::digit_x_digit(a, b, c); }
inline void q8z_sike_p434_r3_copy_words(const digit_t *a, digit_t *c, unsigned nwords) {
    sike::Mp<7>::copy_words(a, c, nwords);
}
inline void q8z_sike_p434_r3_fpcopy(const digit_t *a, digit_t *c) { sike_p434_r3::F::fpcopy(a, c); }
inline void q8z_sike_p434_r3_fpzero(digit_t *a) { sike_p434_r3::F::fpzero(a); }
inline void q8z_sike_p434_r3_fpneg434(digit_t *a) { sike_p434_r3::F::fpneg(a); }
inline void q8z_sike_p434_r3_fpdiv2_434(const digit_t *a, digit_t *c) { sike_p434_r3::F::fpdiv2(a, c); }
inline void q8z_sike_p434_r3_fpcorrection434(digit_t *a) { sike_p434_r3::F::fpcorrection(a); }
inline void q8z_sike_p434_r3_fp2copy(const digit_t a[2][7], digit_t c[2][7]) { sike_p434_r3::F::fp2copy(a, c); }
inline void q8z_sike_p434_r3_fp2add(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]) {
    sike_p434_r3::F::fp2add(a, b, c);
}
inline void q8z_sike_p434_r3_fp2sub(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]) {
    sike_p434_r3::F::fp2sub(a, b, c);
}
inline void q8z_sike_p434_r3_fp2div2(const digit_t a[2][7], digit_t c[2][7]) { sike_p434_r3::F::fp2div2(a, c); }
inline void q8z_sike_p434_r3_fp2sqr_mont(const digit_t a[2][7], digit_t c[2][7]) {
    sike_p434_r3::F::fp2sqr_mont(a, c);
}
inline void q8z_sike_p434_r3_fp2mul_mont(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]) {
    sike_p434_r3::F::fp2mul_mont(a, b, c);
}
inline void q8z_sike_p434_r3_fp2inv_mont(digit_t a[2][7]) {
    sike_p434_r3::F::fp2inv_mont<sike_p434_r3::kInvWindow>(a);
}

#define Q8Z_SIKE_P434_NAME(x) q8z_sike_p434_r3_##x
Q8Z_SIKE_CURVE_NAMES(Q8Z_SIKE_P434_NAME, sike_p434_r3::Sidh, sike_p434_r3::F::f2elm_t)
#undef Q8Z_SIKE_P434_NAME

// SIDH: Alice's secret is 27 bytes, Bob's 28; public keys 330 bytes, j-invariants 110.
int q8z_sike_p434_r3_EphemeralKeyGeneration_A(const uint8_t *private_key_a, uint8_t *public_key_a);
int q8z_sike_p434_r3_EphemeralKeyGeneration_B(const uint8_t *private_key_b, uint8_t *public_key_b);
int q8z_sike_p434_r3_EphemeralSecretAgreement_A(const uint8_t *private_key_a, const uint8_t *public_key_b,
                                                uint8_t *shared_secret_a);
int q8z_sike_p434_r3_EphemeralSecretAgreement_B(const uint8_t *private_key_b, const uint8_t *public_key_a,
                                                uint8_t *shared_secret_b);

// Bob's secret scalar: 28 random bytes, the last one ANDed with 0x01. 0, or -1 when the random
// source fails.
int q8z_sike_p434_r3_random_mod_order_B(uint8_t *random_digits);

}  // namespace q8z::pq
