// SIKE p434 round 3 field constants and the dispatch of the hot field routines between their
// portable forms and the BMI2/ADX twins.
#include "pq-crypto/q8z_pq.h"
#include "pq-crypto/sike_r3/sikep434r3.h"

namespace q8z::pq {

// Holds the p434 constants and routes each hot field operation to its BMI2/ADX twin or its
// portable form. The routines come in two kinds: fpadd434 and fpsub434 bring results back below
// 2p, while the lazy ones skip that step, so their results must go on to a product and rdc_mont.
// Callers thus have to keep track of ranges, as nothing here checks them.
const digit_t q8z_sike_p434_r3_p434[7] = {
    0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFDC1767AE2FFFFFF,
    0x7BC65C783158AEA3, 0x6CFC5FD681C52056, 0x0002341F27177344,
};
const digit_t q8z_sike_p434_r3_p434x2[7] = {
    0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFB82ECF5C5FFFFFF,
    0xF78CB8F062B15D47, 0xD9F8BFAD038A40AC, 0x0004683E4E2EE688,
};
const digit_t q8z_sike_p434_r3_p434x4[7] = {
    0xFFFFFFFFFFFFFFFC, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xF705D9EB8BFFFFFF,
    0xEF1971E0C562BA8F, 0xB3F17F5A07148159, 0x0008D07C9C5DCD11,
};
const digit_t q8z_sike_p434_r3_p434p1[7] = {
    0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0xFDC1767AE3000000,
    0x7BC65C783158AEA3, 0x6CFC5FD681C52056, 0x0002341F27177344,
};
const digit_t q8z_sike_p434_r3_Montgomery_R2[7] = {
    0x28E55B65DCD69B30, 0xACEC7367768798C2, 0xAB27973F8311688D, 0x175CC6AF8D6C7C0B,
    0xABCD92BF2DDE347E, 0x69E16A61C7686D9A, 0x000025A89BCDD12A,
};
// R mod p, the Montgomery form of 1: 2^448 - 29740 p, hence the lowest digit 0x742C = 29740.
const digit_t q8z_sike_p434_r3_Montgomery_one[7] = {
    0x000000000000742C, 0x0000000000000000, 0x0000000000000000, 0xB90FF404FC000000,
    0xD801A4FB559FACD4, 0xE93254545F77410C, 0x0000ECEEA7BD2EDA,
};
const digit_t q8z_sike_p434_r3_inv_exp[7] = {
    0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFF705D9EB8BFFFFF,
    0x9EF1971E0C562BA8, 0x1B3F17F5A0714815, 0x00008D07C9C5DCD1,
};

namespace {
using P = sike_p434_r3::Portable;
bool twins() { return q8z_sikep434r3_asm_is_enabled(); }
}  // namespace

// Takes inputs below 2p and subtracts 2p from the sum, adding it back on a borrow. The result is
// below 2p but not always below p.
void q8z_sike_p434_r3_fpadd434(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_fpadd434_asm(a, b, c) : P::fpadd(a, b, c);
}
void q8z_sike_p434_r3_fpsub434(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_fpsub434_asm(a, b, c) : P::fpsub(a, b, c);
}
// Adds 2p whether or not a - b borrows: 0 - 1 gives 2p - 1, but 1 - 0 gives 2p + 1, outside the
// range fpadd434 expects.
void q8z_sike_p434_r3_mp_sub434_p2(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_mp_sub434_p2_asm(a, b, c) : P::sub_plus(a, b, c, q8z_sike_p434_r3_p434x2);
}
void q8z_sike_p434_r3_mp_sub434_p4(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_mp_sub434_p4_asm(a, b, c) : P::sub_plus(a, b, c, q8z_sike_p434_r3_p434x4);
}
// No reduction takes place and a carry out of the seventh digit is lost, so the sum must stay
// below 2^448.
void q8z_sike_p434_r3_mp_addfast(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_mp_add434_asm(a, b, c) : P::mp_addfast(a, b, c);
}
// The digit count is always 7.
void q8z_sike_p434_r3_mp_mul(const digit_t *a, const digit_t *b, digit_t *c, unsigned nwords) {
    twins() ? q8z_sike_p434_r3_mul434_asm(a, b, c) : sike::Mp<kSikeP434Words>::mul(a, b, c, nwords);
}
// Turns 14 digits into 7, giving ma / R mod p. An input below R * p yields a result below p + p =
// 2p.
void q8z_sike_p434_r3_rdc_mont(const digit_t *ma, digit_t *mc) {
    twins() ? q8z_sike_p434_r3_rdc434_asm(ma, mc) : P::rdc_mont(ma, mc);
}
// Subtracts over 14 digits; on a borrow p is added to the upper half, which adds p * R, a multiple
// of p, and makes the value non-negative.
void q8z_sike_p434_r3_mp_subaddfast(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_mp_subadd434x2_asm(a, b, c) : P::mp_subaddfast(a, b, c);
}
// Computes c - a - b in place over 14 digits, so c must already hold at least a + b. This suits
// Karatsuba's middle term: (1 + 2)(3 + 4) - 1 * 3 - 2 * 4 = 10 = 1 * 4 + 2 * 3.
void q8z_sike_p434_r3_mp_dblsubfast(const digit_t *a, const digit_t *b, digit_t *c) {
    twins() ? q8z_sike_p434_r3_mp_dblsub434x2_asm(a, b, c) : P::mp_dblsubfast(a, b, c);
}

}  // namespace q8z::pq
