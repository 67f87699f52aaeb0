// SIKE field arithmetic, written once for both primes: multi-precision digits, GF(p) in
// Montgomery form with every value in [0, 2p - 1], and GF(p^2) = GF(p)[i], i^2 = -1.
//
// `Mp<N>` holds the digit routines of an N-digit field, `PortableField<C>` the portable forms of
// the routines a processor twin may replace (C: the prime's constants), `Field<Ops>` everything
// built on top of them; Ops names which member of each hot routine runs (the portable one, or a
// dispatcher that asks the processor flag on every call).
//
// Constant time: no branch and no memory address depends on a field value. Carries and borrows
// come from the digit predicates; corrections add a constant under an all-ones or all-zeros mask;
// loop counts and the inversion exponent depend only on the prime.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q8z::pq::sike {

using digit_t = uint64_t;
inline constexpr unsigned kRadix = 64;

inline digit_t is_digit_nonzero_ct(digit_t x) { return (x | (0 - x)) >> (kRadix - 1); }
inline digit_t is_digit_zero_ct(digit_t x) { return 1 ^ is_digit_nonzero_ct(x); }
inline digit_t is_digit_lessthan_ct(digit_t x, digit_t y) { return (x ^ ((x ^ y) | ((x - y) ^ y))) >> (kRadix - 1); }

// out = a + b + carry_in; returns the carry out.
inline digit_t addc(digit_t carry_in, digit_t a, digit_t b, digit_t &out) {
    const digit_t t = a + carry_in;
    out = b + t;
    return is_digit_lessthan_ct(t, carry_in) | is_digit_lessthan_ct(out, t);
}

// out = a - b - borrow_in; returns the borrow out.
inline digit_t subc(digit_t borrow_in, digit_t a, digit_t b, digit_t &out) {
    const digit_t t = a - b;
    const digit_t borrow = is_digit_lessthan_ct(a, b) | (borrow_in & is_digit_zero_ct(t));
    out = t - borrow_in;
    return borrow;
}

// The 128-bit product of two digits from its four 32x32-bit partial products: c[0] low, c[1] high.
inline void digit_x_digit(digit_t a, digit_t b, digit_t *c) {
    constexpr digit_t kLow = 0xFFFFFFFFu;
    const digit_t al = a & kLow, ah = a >> 32, bl = b & kLow, bh = b >> 32;
    const digit_t albl = al * bl, albh = al * bh, ahbl = ah * bl, ahbh = ah * bh;
    const digit_t mid = (albl >> 32) + (ahbl & kLow) + (albh & kLow);
    c[0] = (albl & kLow) | (mid << 32);
    c[1] = ahbh + (ahbl >> 32) + (albh >> 32) + (mid >> 32);
}

// Adds a two-digit product into the three-digit accumulator (v, u, t).
inline void mac3(const digit_t uv[2], digit_t &v, digit_t &u, digit_t &t) {
    digit_t carry = addc(0, uv[0], v, v);
    carry = addc(carry, uv[1], u, u);
    t += carry;
}

template <unsigned N>
struct Mp {
    static constexpr unsigned kWords = N;

    static digit_t add(const digit_t *a, const digit_t *b, digit_t *c, unsigned k) {
        digit_t carry = 0;
        for (unsigned i = 0; i < k; ++i) carry = addc(carry, a[i], b[i], c[i]);
        return carry;
    }
    static digit_t sub(const digit_t *a, const digit_t *b, digit_t *c, unsigned k) {
        digit_t borrow = 0;
        for (unsigned i = 0; i < k; ++i) borrow = subc(borrow, a[i], b[i], c[i]);
        return borrow;
    }
    static void addfast(const digit_t *a, const digit_t *b, digit_t *c) { add(a, b, c, N); }
    static void addfastx2(const digit_t *a, const digit_t *b, digit_t *c) { add(a, b, c, 2 * N); }
    // c = a - b over 2N digits; an all-ones digit if it borrowed, else 0.
    static digit_t subfast(const digit_t *a, const digit_t *b, digit_t *c) { return 0 - sub(a, b, c, 2 * N); }
    static void shiftr1(digit_t *x, unsigned k) {
        for (unsigned i = 0; i + 1 < k; ++i) x[i] = (x[i] >> 1) ^ (x[i + 1] << (kRadix - 1));
        x[k - 1] >>= 1;
    }
    static void copy_words(const digit_t *a, digit_t *c, unsigned k) {
        for (unsigned i = 0; i < k; ++i) c[i] = a[i];
    }
    static void clear_words(digit_t *x, unsigned k) {
        for (unsigned i = 0; i < k; ++i) x[i] = 0;
    }
    // c = a * b, k-digit operands, 2k-digit result (c overlaps neither input); product scanning.
    static void mul(const digit_t *a, const digit_t *b, digit_t *c, unsigned k) {
        digit_t t = 0, u = 0, v = 0, uv[2];
        for (unsigned i = 0; i < k; ++i) {
            for (unsigned j = 0; j <= i; ++j) {
                digit_x_digit(a[j], b[i - j], uv);
                mac3(uv, v, u, t);
            }
            c[i] = v;
            v = u;
            u = t;
            t = 0;
        }
        for (unsigned i = k; i < 2 * k - 1; ++i) {
            for (unsigned j = i - k + 1; j < k; ++j) {
                digit_x_digit(a[j], b[i - j], uv);
                mac3(uv, v, u, t);
            }
            c[i] = v;
            v = u;
            u = t;
            t = 0;
        }
        c[2 * k - 1] = v;
    }
};

// C: kWords, kZeroWords (low digits of p + 1 that are zero) and the digit tables p, p2 (2p),
// pp1 (p + 1), R2 (R^2 mod p), one (R mod p), inv_exp ((p - 3) / 4).
template <class C>
struct PortableField {
    static constexpr unsigned N = C::kWords;
    using M = Mp<N>;

    static void mp_addfast(const digit_t *a, const digit_t *b, digit_t *c) { M::addfast(a, b, c); }
    static void mp_mul(const digit_t *a, const digit_t *b, digit_t *c) { M::mul(a, b, c, N); }

    // mc = ma * R^-1 mod p in [0, 2p - 1] for ma < R * p. The quotient digit of each step is the
    // accumulator's low digit (p = -1 modulo the zero low digits of p + 1), so the result is the
    // upper half of ma + q * (p + 1); products with the zero digits of p + 1 are skipped.
    static void rdc_mont(const digit_t *ma, digit_t *mc) {
        digit_t t = 0, u = 0, v = 0, uv[2];
        for (unsigned i = 0; i < N; ++i) mc[i] = 0;
        for (unsigned i = 0; i < N; ++i) {
            for (unsigned j = 0; j < i; ++j) {
                if (i - j < C::kZeroWords) continue;  // public index test
                digit_x_digit(mc[j], C::pp1[i - j], uv);
                mac3(uv, v, u, t);
            }
            digit_t carry = addc(0, v, ma[i], v);
            carry = addc(carry, u, 0, u);
            t += carry;
            mc[i] = v;
            v = u;
            u = t;
            t = 0;
        }
        for (unsigned i = N; i < 2 * N - 1; ++i) {
            for (unsigned j = i - N + 1; j < N; ++j) {
                if (i - j < C::kZeroWords) continue;
                digit_x_digit(mc[j], C::pp1[i - j], uv);
                mac3(uv, v, u, t);
            }
            digit_t carry = addc(0, v, ma[i], v);
            carry = addc(carry, u, 0, u);
            t += carry;
            mc[i - N] = v;
            v = u;
            u = t;
            t = 0;
        }
        addc(0, v, ma[2 * N - 1], mc[N - 1]);
    }

    // c = a + b - 2p, then 2p added back under the borrow's mask.
    static void fpadd(const digit_t *a, const digit_t *b, digit_t *c) {
        digit_t carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, a[i], b[i], c[i]);
        digit_t borrow = 0;
        for (unsigned i = 0; i < N; ++i) borrow = subc(borrow, c[i], C::p2[i], c[i]);
        const digit_t mask = 0 - borrow;
        carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, c[i], C::p2[i] & mask, c[i]);
    }
    // c = a - b, then 2p added under the borrow's mask.
    static void fpsub(const digit_t *a, const digit_t *b, digit_t *c) {
        digit_t borrow = 0;
        for (unsigned i = 0; i < N; ++i) borrow = subc(borrow, a[i], b[i], c[i]);
        const digit_t mask = 0 - borrow;
        digit_t carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, c[i], C::p2[i] & mask, c[i]);
    }
    // Lazy: c = a - b + k*p (k = 2 or 4) over N digits.
    static void sub_plus(const digit_t *a, const digit_t *b, digit_t *c, const digit_t *kp) {
        digit_t borrow = 0;
        for (unsigned i = 0; i < N; ++i) borrow = subc(borrow, a[i], b[i], c[i]);
        digit_t carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, c[i], kp[i], c[i]);
    }
    // Over 2N digits c = a - b; on a borrow p is added to the upper N digits.
    static void mp_subaddfast(const digit_t *a, const digit_t *b, digit_t *c) {
        const digit_t mask = M::subfast(a, b, c);
        digit_t carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, c[N + i], C::p[i] & mask, c[N + i]);
    }
    // c = c - a - b over 2N digits.
    static void mp_dblsubfast(const digit_t *a, const digit_t *b, digit_t *c) {
        M::sub(c, a, c, 2 * N);
        M::sub(c, b, c, 2 * N);
    }
};

// Ops: the constants of PortableField plus the hot routines mp_addfast, mp_mul, rdc_mont, fpadd,
// fpsub, mp_subaddfast, mp_dblsubfast and fp2sqr_diff (a0 - a1 in the form the GF(p^2) squaring
// feeds to a multiplication).
template <class Ops>
struct Field {
    static constexpr unsigned N = Ops::kWords;
    using M = Mp<N>;
    using felm_t = digit_t[N];
    using dfelm_t = digit_t[2 * N];
    using f2elm_t = felm_t[2];

    static void fpcopy(const digit_t *a, digit_t *c) { M::copy_words(a, c, N); }
    static void fpzero(digit_t *a) { M::clear_words(a, N); }
    static void fpadd(const digit_t *a, const digit_t *b, digit_t *c) { Ops::fpadd(a, b, c); }
    static void fpsub(const digit_t *a, const digit_t *b, digit_t *c) { Ops::fpsub(a, b, c); }
    // a = 2p - a (0 gives 2p, a representative of 0 that only multiplications receive).
    static void fpneg(digit_t *a) {
        digit_t borrow = 0;
        for (unsigned i = 0; i < N; ++i) borrow = subc(borrow, Ops::p2[i], a[i], a[i]);
    }
    // c = a / 2 mod p: p added when a is odd, then one shift (a + p < 3p stays below 2^(64N)).
    static void fpdiv2(const digit_t *a, digit_t *c) {
        const digit_t mask = 0 - (a[0] & 1);
        digit_t carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, a[i], Ops::p[i] & mask, c[i]);
        M::shiftr1(c, N);
    }
    // [0, 2p - 1] to [0, p - 1].
    static void fpcorrection(digit_t *a) {
        digit_t borrow = 0;
        for (unsigned i = 0; i < N; ++i) borrow = subc(borrow, a[i], Ops::p[i], a[i]);
        const digit_t mask = 0 - borrow;
        digit_t carry = 0;
        for (unsigned i = 0; i < N; ++i) carry = addc(carry, a[i], Ops::p[i] & mask, a[i]);
    }
    static void fpmul_mont(const digit_t *a, const digit_t *b, digit_t *c) {
        dfelm_t t;
        Ops::mp_mul(a, b, t);
        Ops::rdc_mont(t, c);
    }
    static void fpsqr_mont(const digit_t *a, digit_t *c) { fpmul_mont(a, a, c); }

    // a = a^((p - 3) / 4): a table of the odd powers a^3 .. a^(2^w - 1), each the previous times
    // a^2, then the public exponent walked from the top in windows of at most w bits ending in a
    // one (squarings, then a multiplication by a table entry or by a).
    template <unsigned w>
    static void fpinv_chain(digit_t *a) {
        constexpr unsigned kTable = 1u << (w - 1);  // a, a^3, ..., a^(2^w - 1)
        felm_t table[kTable], sq, acc;
        fpcopy(a, table[0]);
        fpsqr_mont(a, sq);
        for (unsigned k = 1; k < kTable; ++k) fpmul_mont(table[k - 1], sq, table[k]);
        auto bit = [](int i) -> unsigned { return static_cast<unsigned>(Ops::inv_exp[i / 64] >> (i % 64)) & 1u; };
        int i = static_cast<int>(N * kRadix) - 1;
        while (bit(i) == 0) --i;
        bool first = true;
        while (i >= 0) {
            if (bit(i) == 0) {
                fpsqr_mont(acc, acc);
                --i;
                continue;
            }
            int low = i - static_cast<int>(w) + 1;
            if (low < 0) low = 0;
            while (bit(low) == 0) ++low;
            unsigned value = 0;
            for (int k = i; k >= low; --k) value = (value << 1) | bit(k);
            if (first) {
                fpcopy(table[value >> 1], acc);
                first = false;
            } else {
                for (int k = i; k >= low; --k) fpsqr_mont(acc, acc);
                fpmul_mont(acc, table[value >> 1], acc);
            }
            i = low - 1;
        }
        fpcopy(acc, a);
    }
    // a = a^(p - 2): the chain's result squared twice, times a. Zero gives zero.
    template <unsigned w>
    static void fpinv(digit_t *a) {
        felm_t t;
        fpcopy(a, t);
        fpinv_chain<w>(t);
        fpsqr_mont(t, t);
        fpsqr_mont(t, t);
        fpmul_mont(a, t, a);
    }
    // c = a * R mod p for any a whose product with R^2 mod p is below R * p.
    static void to_mont(const digit_t *a, digit_t *c) { fpmul_mont(a, Ops::R2, c); }
    // c = a * R^-1 mod p, canonical.
    static void from_mont(const digit_t *a, digit_t *c) {
        felm_t one{};
        one[0] = 1;
        fpmul_mont(a, one, c);
        fpcorrection(c);
    }

    // ---- GF(p^2) ----
    static void fp2copy(const f2elm_t a, f2elm_t c) {
        fpcopy(a[0], c[0]);
        fpcopy(a[1], c[1]);
    }
    static void fp2zero(f2elm_t a) {
        fpzero(a[0]);
        fpzero(a[1]);
    }
    static void fp2add(const f2elm_t a, const f2elm_t b, f2elm_t c) {
        fpadd(a[0], b[0], c[0]);
        fpadd(a[1], b[1], c[1]);
    }
    static void fp2sub(const f2elm_t a, const f2elm_t b, f2elm_t c) {
        fpsub(a[0], b[0], c[0]);
        fpsub(a[1], b[1], c[1]);
    }
    static void fp2neg(f2elm_t a) {
        fpneg(a[0]);
        fpneg(a[1]);
    }
    static void fp2div2(const f2elm_t a, f2elm_t c) {
        fpdiv2(a[0], c[0]);
        fpdiv2(a[1], c[1]);
    }
    static void fp2correction(f2elm_t a) {
        fpcorrection(a[0]);
        fpcorrection(a[1]);
    }
    // c0 = (a0 + a1)(a0 - a1), c1 = 2 a0 a1.
    static void fp2sqr_mont(const f2elm_t a, f2elm_t c) {
        felm_t t1, t2, t3;
        Ops::mp_addfast(a[0], a[1], t1);
        Ops::fp2sqr_diff(a[0], a[1], t2);
        Ops::mp_addfast(a[0], a[0], t3);
        fpmul_mont(t1, t2, c[0]);
        fpmul_mont(t3, a[1], c[1]);
    }
    // Three N x N products, two reductions.
    static void fp2mul_mont(const f2elm_t a, const f2elm_t b, f2elm_t c) {
        felm_t t1, t2;
        dfelm_t tt1, tt2, tt3;
        Ops::mp_addfast(a[0], a[1], t1);
        Ops::mp_addfast(b[0], b[1], t2);
        Ops::mp_mul(a[0], b[0], tt1);
        Ops::mp_mul(a[1], b[1], tt2);
        Ops::mp_mul(t1, t2, tt3);
        Ops::mp_dblsubfast(tt1, tt2, tt3);
        Ops::mp_subaddfast(tt1, tt2, tt1);
        Ops::rdc_mont(tt3, c[1]);
        Ops::rdc_mont(tt1, c[0]);
    }
    // a = (a0 - a1 i) / (a0^2 + a1^2).
    template <unsigned w>
    static void fp2inv_mont(f2elm_t a) {
        felm_t t0, t1;
        fpsqr_mont(a[0], t0);
        fpsqr_mont(a[1], t1);
        fpadd(t0, t1, t0);
        fpinv<w>(t0);
        fpneg(a[1]);
        fpmul_mont(a[0], t0, a[0]);
        fpmul_mont(a[1], t0, a[1]);
    }
    static void to_fp2mont(const f2elm_t a, f2elm_t c) {
        to_mont(a[0], c[0]);
        to_mont(a[1], c[1]);
    }
    static void from_fp2mont(const f2elm_t a, f2elm_t c) {
        from_mont(a[0], c[0]);
        from_mont(a[1], c[1]);
    }
};

}  // namespace q8z::pq::sike
