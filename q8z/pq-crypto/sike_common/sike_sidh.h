// SIKE curve, isogeny and SIDH layer, written once for both parameter sets: x-only arithmetic
// on Montgomery curves over GF(p^2), the right-to-left three-point ladder, 4- and 3-isogenies
// walked along a strategy, the four SIDH operations and the byte encodings.
//
// S supplies the field (`F`, a sike::Field), the inversion window, the step and bit counts, the
// strategies, the generator tables with their loader, the starting constants of each side and
// the (A', C') pair Alice forms from her final constants.
//
// No branch and no memory address depends on a secret: the ladder's only secret-dependent step
// is the mask of `swap_points`; strategies, step counts and bit counts are public.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>

#include "pq-crypto/sike_common/sike_fp.h"

namespace q8z::pq::sike {

enum Side : unsigned { ALICE = 0, BOB = 1 };

template <class S>
struct Sidh {
    using F = typename S::F;
    static constexpr unsigned N = F::N;
    using felm_t = typename F::felm_t;
    using f2elm_t = typename F::f2elm_t;
    struct point_proj {
        f2elm_t X, Z;
    };
    static constexpr unsigned kW = S::kInvWindow;
    static constexpr size_t kFp2Bytes = 2 * S::kFpBytes;
    static constexpr size_t kPublicKeyBytes = 3 * kFp2Bytes;

    static void fp2mul(const f2elm_t a, const f2elm_t b, f2elm_t c) { F::fp2mul_mont(a, b, c); }
    static void fp2sqr(const f2elm_t a, f2elm_t c) { F::fp2sqr_mont(a, c); }
    static void fp2add(const f2elm_t a, const f2elm_t b, f2elm_t c) { F::fp2add(a, b, c); }
    static void fp2sub(const f2elm_t a, const f2elm_t b, f2elm_t c) { F::fp2sub(a, b, c); }
    static void fp2inv(f2elm_t a) { F::template fp2inv_mont<kW>(a); }
    // Sums and differences whose only use is a multiplication or a squaring: S may leave them
    // unreduced (below 4p).
    static void fp2add_lazy(const f2elm_t a, const f2elm_t b, f2elm_t c) { S::fp2add_lazy(a, b, c); }
    static void fp2sub_lazy(const f2elm_t a, const f2elm_t b, f2elm_t c) { S::fp2sub_lazy(a, b, c); }
    static void fp2one(f2elm_t a) {
        F::fp2zero(a);
        F::fpcopy(S::one, a[0]);
    }
    // a = k * 1 for a small public k >= 1.
    static void fp2small(f2elm_t a, unsigned k) {
        fp2one(a);
        f2elm_t one;
        fp2one(one);
        for (unsigned i = 1; i < k; ++i) fp2add(a, one, a);
    }

    // ---- curve arithmetic ----

    // Q = [2]P with (A24plus : C24) = (A + 2C : 4C).
    static void xDBL(const point_proj &P, point_proj &Q, const f2elm_t A24plus, const f2elm_t C24) {
        f2elm_t t0, t1;
        fp2sub_lazy(P.X, P.Z, t0);  // X - Z
        fp2add_lazy(P.X, P.Z, t1);  // X + Z
        fp2sqr(t0, t0);             // (X - Z)^2
        fp2sqr(t1, t1);             // (X + Z)^2
        fp2mul(C24, t0, Q.Z);       // C24 (X - Z)^2
        fp2mul(t1, Q.Z, Q.X);       // X2
        fp2sub_lazy(t1, t0, t1);    // (X + Z)^2 - (X - Z)^2
        fp2mul(A24plus, t1, t0);    // A24plus * that
        fp2add_lazy(Q.Z, t0, Q.Z);
        fp2mul(Q.Z, t1, Q.Z);       // Z2
    }
    static void xDBLe(const point_proj &P, point_proj &Q, const f2elm_t A24plus, const f2elm_t C24, unsigned e) {
        copy_point(P, Q);
        for (unsigned i = 0; i < e; ++i) xDBL(Q, Q, A24plus, C24);
    }
    // Q = [3]P with (A24minus : A24plus) = (A - 2C : A + 2C).
    static void xTPL(const point_proj &P, point_proj &Q, const f2elm_t A24minus, const f2elm_t A24plus) {
        f2elm_t t0, t1, t2, t3, t4, t5, t6;
        fp2sub(P.X, P.Z, t0);       // X - Z
        fp2sqr(t0, t2);             // (X - Z)^2
        fp2add(P.X, P.Z, t1);       // X + Z
        fp2sqr(t1, t3);             // (X + Z)^2
        fp2add(t1, t0, t4);         // 2X
        fp2sub(t1, t0, t0);         // 2Z
        fp2sqr(t4, t1);             // 4X^2
        fp2sub(t1, t3, t1);
        fp2sub(t1, t2, t1);         // 4X^2 - (X + Z)^2 - (X - Z)^2
        fp2mul(t3, A24plus, t5);    // A24plus (X + Z)^2
        fp2mul(t3, t5, t3);         // A24plus (X + Z)^4
        fp2mul(A24minus, t2, t6);   // A24minus (X - Z)^2
        fp2mul(t2, t6, t2);         // A24minus (X - Z)^4
        fp2sub(t2, t3, t3);         // T
        fp2sub(t5, t6, t2);
        fp2mul(t1, t2, t1);         // S
        fp2add(t3, t1, t2);
        fp2sqr(t2, t2);
        fp2mul(t4, t2, Q.X);        // 2X (T + S)^2
        fp2sub(t3, t1, t1);
        fp2sqr(t1, t1);
        fp2mul(t0, t1, Q.Z);        // 2Z (T - S)^2
    }
    static void xTPLe(const point_proj &P, point_proj &Q, const f2elm_t A24minus, const f2elm_t A24plus, unsigned e) {
        copy_point(P, Q);
        for (unsigned i = 0; i < e; ++i) xTPL(Q, Q, A24minus, A24plus);
    }

    // P of order 4 spans the kernel: the image curve (A24plus, C24) = (4X^4, 4Z^4) and the
    // evaluation coefficients (4Z^2, X - Z, X + Z).
    static void get_4_isog(const point_proj &P, f2elm_t A24plus, f2elm_t C24, f2elm_t coeff[3]) {
        fp2sub(P.X, P.Z, coeff[1]);
        fp2add(P.X, P.Z, coeff[2]);
        fp2sqr(P.Z, coeff[0]);
        fp2add(coeff[0], coeff[0], coeff[0]);   // 2Z^2
        fp2sqr(coeff[0], C24);                  // 4Z^4
        fp2add(coeff[0], coeff[0], coeff[0]);   // 4Z^2
        fp2sqr(P.X, A24plus);
        fp2add(A24plus, A24plus, A24plus);      // 2X^2
        fp2sqr(A24plus, A24plus);               // 4X^4
    }
    static void eval_4_isog(point_proj &Q, const f2elm_t coeff[3]) {
        f2elm_t t0, t1;
        fp2add_lazy(Q.X, Q.Z, t0);
        fp2sub_lazy(Q.X, Q.Z, t1);
        fp2mul(t0, coeff[1], Q.X);  // u
        fp2mul(t1, coeff[2], Q.Z);  // w
        fp2mul(t0, t1, t0);
        fp2mul(t0, coeff[0], t0);   // t
        fp2add_lazy(Q.X, Q.Z, t1);  // u + w
        fp2sub_lazy(Q.X, Q.Z, Q.Z); // u - w
        fp2sqr(t1, t1);
        fp2sqr(Q.Z, Q.Z);
        fp2add_lazy(t1, t0, Q.X);
        fp2sub_lazy(Q.Z, t0, t0);
        fp2mul(Q.X, t1, Q.X);       // ((u + w)^2 + t)(u + w)^2
        fp2mul(Q.Z, t0, Q.Z);       // (u - w)^2 ((u - w)^2 - t)
    }
    // P of order 3 spans the kernel: the image curve (A24minus, A24plus) and (X - Z, X + Z).
    static void get_3_isog(const point_proj &P, f2elm_t A24minus, f2elm_t A24plus, f2elm_t coeff[2]) {
        f2elm_t t0, t1, t2, t3, t4;
        fp2sub(P.X, P.Z, coeff[0]);
        fp2sqr(coeff[0], t0);       // (X - Z)^2
        fp2add(P.X, P.Z, coeff[1]);
        fp2sqr(coeff[1], t1);       // (X + Z)^2
        fp2add(t0, t1, t2);
        fp2add(coeff[0], coeff[1], t3);
        fp2sqr(t3, t3);             // 4X^2
        fp2sub(t3, t2, t3);         // 4X^2 - (X - Z)^2 - (X + Z)^2
        fp2add(t1, t3, t2);         // 4X^2 - (X - Z)^2
        fp2add(t3, t0, t3);         // 4X^2 - (X + Z)^2
        fp2add(t3, t0, t4);
        fp2add(t4, t4, t4);
        fp2add(t1, t4, t4);         // 8X^2 - (X + Z)^2 + 2(X - Z)^2
        fp2mul(t2, t4, A24minus);
        fp2add(t1, t2, t4);
        fp2add(t4, t4, t4);
        fp2add(t0, t4, t4);         // 8X^2 + 2(X + Z)^2 - (X - Z)^2
        fp2mul(t3, t4, A24plus);
    }
    static void eval_3_isog(point_proj &Q, const f2elm_t coeff[2]) {
        f2elm_t t0, t1, t2;
        fp2add_lazy(Q.X, Q.Z, t0);
        fp2sub_lazy(Q.X, Q.Z, t1);
        fp2mul(t0, coeff[0], t0);
        fp2mul(t1, coeff[1], t1);
        fp2add_lazy(t0, t1, t2);
        fp2sub_lazy(t1, t0, t0);
        fp2sqr(t2, t2);
        fp2sqr(t0, t0);
        fp2mul(Q.X, t2, Q.X);
        fp2mul(Q.Z, t0, Q.Z);
    }
    // Three inversions for the price of one.
    static void inv_3_way(f2elm_t z1, f2elm_t z2, f2elm_t z3) {
        f2elm_t t0, t1, t2, t3;
        fp2mul(z1, z2, t0);
        fp2mul(z3, t0, t1);
        fp2inv(t1);
        fp2mul(z3, t1, t2);
        fp2mul(t2, z2, t3);
        fp2mul(t2, z1, z2);
        F::fp2copy(t3, z1);
        fp2mul(t0, t1, z3);
    }
    // The coefficient of the Montgomery curve through the affine xP, xQ, xR with R = Q - P.
    static void get_A(const f2elm_t xP, const f2elm_t xQ, const f2elm_t xR, f2elm_t A) {
        f2elm_t t0, t1, one;
        fp2one(one);
        fp2add(xP, xQ, t1);
        fp2mul(xP, xQ, t0);
        fp2mul(xR, t1, A);
        fp2add(t0, A, A);
        fp2mul(t0, xR, t0);
        fp2sub(A, one, A);
        fp2add(t0, t0, t0);
        fp2add(t1, xR, t1);
        fp2add(t0, t0, t0);
        fp2sqr(A, A);
        fp2inv(t0);
        fp2mul(A, t0, A);
        fp2sub(A, t1, A);
    }
    // j = 256 (A^2 - 3C^2)^3 / (C^4 (A^2 - 4C^2)).
    static void j_inv(const f2elm_t A, const f2elm_t C, f2elm_t jinv) {
        f2elm_t t0, t1;
        fp2sqr(A, jinv);
        fp2sqr(C, t1);
        fp2add(t1, t1, t0);
        fp2sub(jinv, t0, t0);
        fp2sub(t0, t1, t0);         // A^2 - 3C^2
        fp2sub(t0, t1, jinv);       // A^2 - 4C^2
        fp2sqr(t1, t1);             // C^4
        fp2mul(jinv, t1, jinv);
        fp2add(t0, t0, t0);
        fp2add(t0, t0, t0);
        fp2sqr(t0, t1);
        fp2mul(t0, t1, t0);
        fp2add(t0, t0, t0);
        fp2add(t0, t0, t0);
        fp2inv(jinv);
        fp2mul(jinv, t0, jinv);
    }
    // P <- [2]P, Q <- P + Q, xPQ the affine x of P - Q; A24 = (A + 2) / 4.
    static void xDBLADD(point_proj &P, point_proj &Q, const f2elm_t xPQ, const f2elm_t A24) {
        f2elm_t s, d, e, t0, t1;
        fp2add_lazy(P.X, P.Z, s);
        fp2sub_lazy(P.X, P.Z, d);
        fp2sub_lazy(Q.X, Q.Z, t0);
        fp2add_lazy(Q.X, Q.Z, t1);
        fp2mul(s, t0, t0);          // s (XQ - ZQ)
        fp2mul(d, t1, t1);          // d (XQ + ZQ)
        fp2sqr(s, s);
        fp2sqr(d, d);
        fp2sub_lazy(s, d, e);       // 4 XP ZP
        fp2mul(s, d, P.X);
        fp2mul(A24, e, P.Z);
        fp2add_lazy(P.Z, d, P.Z);
        fp2mul(P.Z, e, P.Z);
        fp2add_lazy(t0, t1, Q.X);
        fp2sub_lazy(t0, t1, Q.Z);
        fp2sqr(Q.X, Q.X);
        fp2sqr(Q.Z, Q.Z);
        fp2mul(Q.Z, xPQ, Q.Z);
    }
    static void swap_points(point_proj &P, point_proj &Q, digit_t mask) {
        for (unsigned h = 0; h < 2; ++h) {
            for (unsigned i = 0; i < N; ++i) {
                digit_t t = mask & (P.X[h][i] ^ Q.X[h][i]);
                P.X[h][i] ^= t;
                Q.X[h][i] ^= t;
                t = mask & (P.Z[h][i] ^ Q.Z[h][i]);
                P.Z[h][i] ^= t;
                Q.Z[h][i] ^= t;
            }
        }
    }
    // R = x(P + [m]Q), right to left, over the side's bit count.
    static void LADDER3PT(const f2elm_t xP, const f2elm_t xQ, const f2elm_t xPQ, const digit_t *m, unsigned side,
                          point_proj &R, const f2elm_t A) {
        point_proj R0, R2;
        f2elm_t A24;
        const unsigned nbits = side == ALICE ? S::kBitsAlice : S::kBitsBob;
        fp2small(A24, 2);
        fp2add(A, A24, A24);
        F::fp2div2(A24, A24);
        F::fp2div2(A24, A24);
        F::fp2copy(xQ, R0.X);
        fp2one(R0.Z);
        F::fp2copy(xPQ, R2.X);
        fp2one(R2.Z);
        F::fp2copy(xP, R.X);
        fp2one(R.Z);
        digit_t prevbit = 0;
        for (unsigned i = 0; i < nbits; ++i) {
            const digit_t bit = (m[i / kRadix] >> (i % kRadix)) & 1;
            const digit_t swap = bit ^ prevbit;
            prevbit = bit;
            swap_points(R, R2, 0 - swap);
            xDBLADD(R0, R2, R.X, A24);
            fp2mul(R2.X, R.Z, R2.X);
        }
        swap_points(R, R2, 0 - prevbit);
        wipe(R0);
        wipe(R2);
    }

    // ---- encodings ----

    static void encode_to_bytes(const digit_t *x, uint8_t *enc, size_t nbytes) {
        for (size_t i = 0; i < nbytes; ++i) enc[i] = static_cast<uint8_t>(x[i / 8] >> (8 * (i % 8)));
    }
    // Clears the digits, then nbytes little-endian bytes into them.
    static void decode_to_digits(const uint8_t *x, digit_t *dec, size_t nbytes, size_t ndigits) {
        for (size_t i = 0; i < ndigits; ++i) dec[i] = 0;
        for (size_t i = 0; i < nbytes; ++i) dec[i / 8] |= static_cast<digit_t>(x[i]) << (8 * (i % 8));
    }
    static void fp2_encode(const f2elm_t x, uint8_t *enc) {
        f2elm_t t;
        F::from_fp2mont(x, t);
        encode_to_bytes(t[0], enc, S::kFpBytes);
        encode_to_bytes(t[1], enc + S::kFpBytes, S::kFpBytes);
    }
    static void fp2_decode(const uint8_t *enc, f2elm_t x) {
        decode_to_digits(enc, x[0], S::kFpBytes, N);
        decode_to_digits(enc + S::kFpBytes, x[1], S::kFpBytes, N);
        F::to_fp2mont(x, x);
    }

    // ---- isogeny walk ----

    template <unsigned side>
    static void walk(point_proj &R, f2elm_t c0, f2elm_t c1, point_proj *images, unsigned nimages) {
        constexpr unsigned kMax = side == ALICE ? S::kMaxAlice : S::kMaxBob;
        constexpr unsigned kStack = side == ALICE ? S::kStackAlice : S::kStackBob;
        const uint32_t *strat = side == ALICE ? S::strat_Alice : S::strat_Bob;
        point_proj pts[kStack];
        unsigned pts_index[kStack];
        f2elm_t coeff[3];
        unsigned npts = 0, index = 0, k = 0;
        for (unsigned row = 1; row < kMax; ++row) {
            while (index < kMax - row) {
                copy_point(R, pts[npts]);
                pts_index[npts++] = index;
                const unsigned m = strat[k++];
                if constexpr (side == ALICE) {
                    xDBLe(R, R, c0, c1, 2 * m);
                } else {
                    xTPLe(R, R, c0, c1, m);
                }
                index += m;
            }
            step<side>(R, c0, c1, coeff);
            for (unsigned i = 0; i < npts; ++i) eval<side>(pts[i], coeff);
            for (unsigned i = 0; i < nimages; ++i) eval<side>(images[i], coeff);
            copy_point(pts[npts - 1], R);
            index = pts_index[--npts];
        }
        step<side>(R, c0, c1, coeff);
        for (unsigned i = 0; i < nimages; ++i) eval<side>(images[i], coeff);
        OPENSSL_cleanse(pts, sizeof(pts));
        OPENSSL_cleanse(coeff, sizeof(coeff));
    }

    // ---- SIDH ----

    template <unsigned side>
    static int EphemeralKeyGeneration(const uint8_t *secret, uint8_t *pk) {
        point_proj R, phi[3];
        f2elm_t XP, XQ, XR, A, c0, c1;
        digit_t m[4];
        S::init_basis(side == ALICE ? S::A_gen : S::B_gen, XP, XQ, XR);
        S::init_basis(side == ALICE ? S::B_gen : S::A_gen, phi[0].X, phi[1].X, phi[2].X);
        for (auto &p : phi) fp2one(p.Z);
        S::template start_constants<side>(c0, c1, A);
        decode_to_digits(secret, m, side == ALICE ? S::kSecretBytesAlice : S::kSecretBytesBob, 4);
        LADDER3PT(XP, XQ, XR, m, side, R, A);
        walk<side>(R, c0, c1, phi, 3);
        inv_3_way(phi[0].Z, phi[1].Z, phi[2].Z);
        for (unsigned i = 0; i < 3; ++i) {
            fp2mul(phi[i].X, phi[i].Z, phi[i].X);
            fp2_encode(phi[i].X, pk + i * kFp2Bytes);
        }
        OPENSSL_cleanse(m, sizeof(m));
        wipe(R);
        OPENSSL_cleanse(c0, sizeof(c0));
        OPENSSL_cleanse(c1, sizeof(c1));
        return 0;
    }

    template <unsigned side>
    static int EphemeralSecretAgreement(const uint8_t *secret, const uint8_t *peer_pk, uint8_t *shared) {
        point_proj R;
        f2elm_t PK[3], A, c0, c1, jinv, Af, Cf;
        digit_t m[4];
        for (unsigned i = 0; i < 3; ++i) fp2_decode(peer_pk + i * kFp2Bytes, PK[i]);
        get_A(PK[0], PK[1], PK[2], A);
        f2elm_t two;
        fp2small(two, 2);
        if constexpr (side == ALICE) {
            fp2add(A, two, c0);   // A24plus = A + 2
            fp2small(c1, 4);      // C24 = 4
        } else {
            fp2sub(A, two, c0);   // A24minus = A - 2
            fp2add(A, two, c1);   // A24plus = A + 2
        }
        decode_to_digits(secret, m, side == ALICE ? S::kSecretBytesAlice : S::kSecretBytesBob, 4);
        LADDER3PT(PK[0], PK[1], PK[2], m, side, R, A);
        walk<side>(R, c0, c1, nullptr, 0);
        if constexpr (side == ALICE) {
            S::alice_final(c0, c1, Af, Cf);
        } else {
            fp2add(c1, c0, Af);
            fp2add(Af, Af, Af);   // 2 (A24plus + A24minus)
            fp2sub(c1, c0, Cf);   // A24plus - A24minus
        }
        j_inv(Af, Cf, jinv);
        fp2_encode(jinv, shared);
        OPENSSL_cleanse(m, sizeof(m));
        wipe(R);
        OPENSSL_cleanse(c0, sizeof(c0));
        OPENSSL_cleanse(c1, sizeof(c1));
        OPENSSL_cleanse(Af, sizeof(Af));
        OPENSSL_cleanse(Cf, sizeof(Cf));
        OPENSSL_cleanse(jinv, sizeof(jinv));
        return 0;
    }

  private:
    static void copy_point(const point_proj &P, point_proj &Q) {
        F::fp2copy(P.X, Q.X);
        F::fp2copy(P.Z, Q.Z);
    }
    static void wipe(point_proj &P) { OPENSSL_cleanse(&P, sizeof(P)); }
    template <unsigned side>
    static void step(const point_proj &R, f2elm_t c0, f2elm_t c1, f2elm_t coeff[3]) {
        if constexpr (side == ALICE) {
            get_4_isog(R, c0, c1, coeff);
        } else {
            get_3_isog(R, c0, c1, coeff);
        }
    }
    template <unsigned side>
    static void eval(point_proj &Q, const f2elm_t coeff[3]) {
        if constexpr (side == ALICE) {
            eval_4_isog(Q, coeff);
        } else {
            eval_3_isog(Q, coeff);
        }
    }
};

}  // namespace q8z::pq::sike

// The curve and isogeny routines of one prime under its global names: NAME(x) forms the name of
// routine x (q8z_sike_p434_r3_x, x_r1), S is the prime's Sidh and E its f2elm_t element type.
// Points are updated in place where input and output are the same point.
#define Q8Z_SIKE_CURVE_NAMES(NAME, S, E)                                                                       \
    inline void NAME(xDBL)(const S::point_proj *P, S::point_proj *Q, const E A24plus, const E C24) {           \
        S::xDBL(*P, *Q, A24plus, C24);                                                                       \
    }                                                                                                         \
    inline void NAME(xDBLe)(const S::point_proj *P, S::point_proj *Q, const E A24plus, const E C24, int e) {   \
        S::xDBLe(*P, *Q, A24plus, C24, static_cast<unsigned>(e));                                            \
    }                                                                                                         \
    inline void NAME(xTPL)(const S::point_proj *P, S::point_proj *Q, const E A24minus, const E A24plus) {      \
        S::xTPL(*P, *Q, A24minus, A24plus);                                                                  \
    }                                                                                                         \
    inline void NAME(xTPLe)(const S::point_proj *P, S::point_proj *Q, const E A24minus, const E A24plus,       \
                            int e) {                                                                          \
        S::xTPLe(*P, *Q, A24minus, A24plus, static_cast<unsigned>(e));                                       \
    }                                                                                                         \
    inline void NAME(get_4_isog)(const S::point_proj *P, E A24plus, E C24, E *coeff) {                       \
        S::get_4_isog(*P, A24plus, C24, coeff);                                                              \
    }                                                                                                         \
    inline void NAME(eval_4_isog)(S::point_proj *Q, E *coeff) { S::eval_4_isog(*Q, coeff); }                 \
    inline void NAME(get_3_isog)(const S::point_proj *P, E A24minus, E A24plus, E *coeff) {                  \
        S::get_3_isog(*P, A24minus, A24plus, coeff);                                                         \
    }                                                                                                         \
    inline void NAME(eval_3_isog)(S::point_proj *Q, const E *coeff) { S::eval_3_isog(*Q, coeff); }           \
    inline void NAME(inv_3_way)(E z1, E z2, E z3) { S::inv_3_way(z1, z2, z3); }                               \
    inline void NAME(get_A)(const E xP, const E xQ, const E xR, E A) { S::get_A(xP, xQ, xR, A); }            \
    inline void NAME(j_inv)(const E A, const E C, E jinv) { S::j_inv(A, C, jinv); }                          \
    inline void NAME(LADDER3PT)(const E xP, const E xQ, const E xPQ, const sike::digit_t *m, unsigned side,   \
                                S::point_proj *R, const E A) {                                               \
        S::LADDER3PT(xP, xQ, xPQ, m, side, *R, A);                                                           \
    }
