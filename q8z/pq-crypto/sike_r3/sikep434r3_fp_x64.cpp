// SIKE p434 round 3: the BMI2/ADX twins of the nine hot field routines. Every function here is
// compiled for BMI2 and ADX alone (target attribute: MULX, ADCX/ADOX through the carry
// intrinsics) and is only reached through the dispatchers when q8z_sikep434r3_asm_is_enabled
// answers true. Each gives the same digits as its portable form for every input in range.
#include <immintrin.h>

#include "pq-crypto/sike_r3/sikep434r3.h"

#define Q8Z_BMI2_ADX __attribute__((target("bmi2,adx")))

namespace q8z::pq {

const digit_t q8z_sike_p434_r3_asm_p434[7] = {
    0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFDC1767AE2FFFFFF,
    0x7BC65C783158AEA3, 0x6CFC5FD681C52056, 0x0002341F27177344,
};
const digit_t q8z_sike_p434_r3_asm_p434x2[7] = {
    0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFB82ECF5C5FFFFFF,
    0xF78CB8F062B15D47, 0xD9F8BFAD038A40AC, 0x0004683E4E2EE688,
};
const digit_t q8z_sike_p434_r3_asm_p434x4[7] = {
    0xFFFFFFFFFFFFFFFC, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xF705D9EB8BFFFFFF,
    0xEF1971E0C562BA8F, 0xB3F17F5A07148159, 0x0008D07C9C5DCD11,
};
const digit_t q8z_sike_p434_r3_asm_p434p1[7] = {
    0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0xFDC1767AE3000000,
    0x7BC65C783158AEA3, 0x6CFC5FD681C52056, 0x0002341F27177344,
};

namespace {

constexpr unsigned N = kSikeP434Words;
using u64 = unsigned long long;

Q8Z_BMI2_ADX inline unsigned char adc(unsigned char carry, digit_t a, digit_t b, digit_t &out) {
    u64 o;
    carry = _addcarryx_u64(carry, a, b, &o);
    out = o;
    return carry;
}

Q8Z_BMI2_ADX inline unsigned char sbb(unsigned char borrow, digit_t a, digit_t b, digit_t &out) {
    u64 o;
    borrow = _subborrow_u64(borrow, a, b, &o);
    out = o;
    return borrow;
}

Q8Z_BMI2_ADX inline void mulx(digit_t a, digit_t b, digit_t &lo, digit_t &hi) {
    u64 h;
    lo = _mulx_u64(a, b, &h);
    hi = h;
}

// c = a - b + kp over N digits.
Q8Z_BMI2_ADX inline void sub_plus(const digit_t *a, const digit_t *b, digit_t *c, const digit_t *kp) {
    digit_t t[N];
    unsigned char borrow = 0;
    for (unsigned i = 0; i < N; ++i) borrow = sbb(borrow, a[i], b[i], t[i]);
    unsigned char carry = 0;
    for (unsigned i = 0; i < N; ++i) carry = adc(carry, t[i], kp[i], c[i]);
}

// c = t + (kp AND mask) over N digits.
Q8Z_BMI2_ADX inline void add_masked(const digit_t *t, const digit_t *kp, digit_t mask, digit_t *c) {
    unsigned char carry = 0;
    for (unsigned i = 0; i < N; ++i) carry = adc(carry, t[i], kp[i] & mask, c[i]);
}

}  // namespace

Q8Z_BMI2_ADX void q8z_sike_p434_r3_fpadd434_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    digit_t t[N];
    unsigned char carry = 0;
    for (unsigned i = 0; i < N; ++i) carry = adc(carry, a[i], b[i], t[i]);
    unsigned char borrow = 0;
    for (unsigned i = 0; i < N; ++i) borrow = sbb(borrow, t[i], q8z_sike_p434_r3_asm_p434x2[i], t[i]);
    add_masked(t, q8z_sike_p434_r3_asm_p434x2, 0 - static_cast<digit_t>(borrow), c);
}

Q8Z_BMI2_ADX void q8z_sike_p434_r3_fpsub434_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    digit_t t[N];
    unsigned char borrow = 0;
    for (unsigned i = 0; i < N; ++i) borrow = sbb(borrow, a[i], b[i], t[i]);
    add_masked(t, q8z_sike_p434_r3_asm_p434x2, 0 - static_cast<digit_t>(borrow), c);
}

Q8Z_BMI2_ADX void q8z_sike_p434_r3_mp_sub434_p2_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    sub_plus(a, b, c, q8z_sike_p434_r3_asm_p434x2);
}

Q8Z_BMI2_ADX void q8z_sike_p434_r3_mp_sub434_p4_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    sub_plus(a, b, c, q8z_sike_p434_r3_asm_p434x4);
}

Q8Z_BMI2_ADX void q8z_sike_p434_r3_mp_add434_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    unsigned char carry = 0;
    for (unsigned i = 0; i < N; ++i) carry = adc(carry, a[i], b[i], c[i]);
}

// Operand scanning: each row a[i] * b adds its low halves at digit i and its high halves at
// digit i + 1, two carry chains.
Q8Z_BMI2_ADX void q8z_sike_p434_r3_mul434_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    digit_t r[2 * N] = {};
    for (unsigned i = 0; i < N; ++i) {
        digit_t lo[N], hi[N];
        for (unsigned j = 0; j < N; ++j) mulx(a[i], b[j], lo[j], hi[j]);
        unsigned char c1 = 0;
        for (unsigned j = 0; j < N; ++j) c1 = adc(c1, r[i + j], lo[j], r[i + j]);
        r[i + N] = c1;
        unsigned char c2 = 0;
        for (unsigned j = 0; j < N; ++j) c2 = adc(c2, r[i + j + 1], hi[j], r[i + j + 1]);
    }
    for (unsigned i = 0; i < 2 * N; ++i) c[i] = r[i];
}

// Montgomery reduction by operand scanning: digit i of the running sum is the quotient digit q_i,
// q_i (p + 1) is added from digit i + 3 on (the three low digits of p + 1 are zero), and the
// result is the upper half.
Q8Z_BMI2_ADX void q8z_sike_p434_r3_rdc434_asm(const digit_t *ma, digit_t *mc) {
    constexpr unsigned kZero = 3;
    digit_t t[2 * N];
    for (unsigned i = 0; i < 2 * N; ++i) t[i] = ma[i];
    for (unsigned i = 0; i < N; ++i) {
        const digit_t q = t[i];
        digit_t lo[N], hi[N];
        for (unsigned j = kZero; j < N; ++j) mulx(q, q8z_sike_p434_r3_asm_p434p1[j], lo[j], hi[j]);
        unsigned char c1 = 0;
        for (unsigned j = kZero; j < N; ++j) c1 = adc(c1, t[i + j], lo[j], t[i + j]);
        for (unsigned k = i + N; k < 2 * N; ++k) c1 = adc(c1, t[k], 0, t[k]);
        unsigned char c2 = 0;
        for (unsigned j = kZero; j < N; ++j) c2 = adc(c2, t[i + j + 1], hi[j], t[i + j + 1]);
        for (unsigned k = i + N + 1; k < 2 * N; ++k) c2 = adc(c2, t[k], 0, t[k]);
    }
    for (unsigned i = 0; i < N; ++i) mc[i] = t[N + i];
}

Q8Z_BMI2_ADX void q8z_sike_p434_r3_mp_subadd434x2_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    unsigned char borrow = 0;
    for (unsigned i = 0; i < 2 * N; ++i) borrow = sbb(borrow, a[i], b[i], c[i]);
    add_masked(c + N, q8z_sike_p434_r3_asm_p434, 0 - static_cast<digit_t>(borrow), c + N);
}

Q8Z_BMI2_ADX void q8z_sike_p434_r3_mp_dblsub434x2_asm(const digit_t *a, const digit_t *b, digit_t *c) {
    unsigned char b1 = 0, b2 = 0;
    for (unsigned i = 0; i < 2 * N; ++i) {
        b1 = sbb(b1, c[i], a[i], c[i]);
        b2 = sbb(b2, c[i], b[i], c[i]);
    }
}

}  // namespace q8z::pq
