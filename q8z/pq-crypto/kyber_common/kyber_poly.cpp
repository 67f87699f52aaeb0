// Kyber512 polynomial arithmetic, encodings and sampling (shared by the three Kyber KEMs).
#include "pq-crypto/kyber_common/kyber_poly.h"

#include "orv/bytes.h"
#include "pq-crypto/pq_common.h"

namespace q8z::pq::kyber {

using q8z::pq::Wiped;

// ---- scalar reductions ----

int16_t montgomery_reduce(int32_t a) {
    // u = a * q^-1 truncated to 16 bits; (a - u q) is then a multiple of 2^16.
    const auto u = static_cast<int16_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(int32_t{QINV}));
    // t is a multiple of 2^16, so the shift is exact, and |a| < q * 2^15 keeps the result below q
    // in size. For a = 1: u = -3327, t = 11075584, result 169, which is 2^-16 mod q.
    const int32_t t = a - static_cast<int32_t>(u) * KYBER_Q;
    return static_cast<int16_t>(t >> 16);
}

int16_t barrett_reduce(int16_t a) {
    constexpr int32_t v = ((1 << 26) + KYBER_Q / 2) / KYBER_Q;  // 20159
    static_assert(v == 20159);
    // The shift rounds down, so a = -1 gives quotient -1 and result 3328. As v is rounded up, a =
    // -3329 gives quotient -2 and result q itself, so encoders still need csubq.
    const int32_t t = ((v * a) >> 26) * KYBER_Q;
    return static_cast<int16_t>(a - t);
}

int16_t csubq(int16_t a) {
    int32_t r = a - KYBER_Q;
    // The sign of r becomes a mask that adds q back: 3329 gives 0, 3328 stays 3328. Negative input
    // comes back unchanged, so it must be Barrett-reduced first.
    r += (r >> 31) & KYBER_Q;
    return static_cast<int16_t>(r);
}

// Twiddles carry a factor 2^16 that cancels the reduction's 2^-16, so fqmul(zeta, x) is the plain
// product mod q.
int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

uint32_t div_q(uint32_t x) {
    // ceil(2^35 / q); exact for every x below 2^23 (checked by a test over the whole range).
    constexpr uint64_t m = ((uint64_t{1} << 35) + KYBER_Q - 1) / KYBER_Q;
    // Multiply and shift avoids a divide, whose running time may depend on secret coefficients.
    // The largest input in this code is 3328 * 1024 + 1664 = 3409536, from polyvec_compress.
    return static_cast<uint32_t>((x * m) >> 35);
}

// ---- NTT ----

void ntt(int16_t r[KYBER_N], const int16_t zetas[128]) {
    // Entry 0 is skipped: the seven layers use 1 + 2 + ... + 64 = 127 twiddles. They stop at len 2
    // because q has no 512th root of unity, which leaves 128 coefficient pairs.
    unsigned k = 1;
    for (unsigned len = 128; len >= 2; len >>= 1) {
        for (unsigned start = 0; start < KYBER_N; start += 2 * len) {
            const int16_t zeta = zetas[k++];
            for (unsigned j = start; j < start + len; ++j) {
                const int16_t t = fqmul(zeta, r[j + len]);
                // t is below q in size, so input below q ends below 8q = 26632 after seven layers
                // and fits int16_t unreduced. This half is written first because both lines need
                // the old r[j].
                r[j + len] = static_cast<int16_t>(r[j] - t);
                r[j] = static_cast<int16_t>(r[j] + t);
            }
        }
    }
}

void invntt(int16_t r[KYBER_N], const int16_t zetas_inv[128]) {
    unsigned k = 0;
    for (unsigned len = 2; len <= 128; len <<= 1) {
        for (unsigned start = 0; start < KYBER_N; start += 2 * len) {
            const int16_t zeta = zetas_inv[k++];
            for (unsigned j = start; j < start + len; ++j) {
                const int16_t t = r[j];
                // Sums are reduced at once, since seven unreduced doublings would overflow
                // int16_t; the difference is bounded by fqmul instead.
                r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
                r[j + len] = fqmul(zeta, static_cast<int16_t>(t - r[j + len]));
            }
        }
    }
    // The seven layers multiplied the values by 128. Scaling by 1441 divides that out and leaves a
    // factor 2^16, which cancels the 2^-16 from basemul. The loops above stop at entry 126.
    for (unsigned j = 0; j < KYBER_N; ++j) r[j] = fqmul(r[j], zetas_inv[127]);
}

void basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
    // Multiplies a[0] + a[1]X by b[0] + b[1]X modulo X^2 - zeta, with 2^-16 left in both results.
    // r[0] is stored before r[1] reads a[0] and b[0], so r must not overlap the inputs.
    r[0] = static_cast<int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
    r[1] = static_cast<int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

// ---- polynomials ----

void poly_csubq(poly *r) {
    for (auto &c : r->coeffs) c = csubq(c);
}

void poly_reduce(poly *r) {
    for (auto &c : r->coeffs) c = barrett_reduce(c);
}

void poly_tomont(poly *r) {
    // Multiplying by 2^32 and reducing by 2^-16 leaves c * 2^16 mod q, which undoes the factor
    // left by a base multiplication.
    for (auto &c : r->coeffs) c = montgomery_reduce(static_cast<int32_t>(c) * MONT_SQUARED);
}

void poly_add(poly *r, const poly *a, const poly *b) {
    // Nothing is reduced here, so the caller must keep sums within int16_t; r may be a or b.
    for (int i = 0; i < KYBER_N; ++i) r->coeffs[i] = static_cast<int16_t>(a->coeffs[i] + b->coeffs[i]);
}

void poly_sub(poly *r, const poly *a, const poly *b) {
    for (int i = 0; i < KYBER_N; ++i) r->coeffs[i] = static_cast<int16_t>(a->coeffs[i] - b->coeffs[i]);
}

void poly_tobytes(uint8_t r[KYBER_POLYBYTES], poly *a) {
    // Changes a in place; coefficients must be in 0..2q-1, or they would not fit 12 bits. The pair
    // 0x123, 0xABC packs as 23 C1 AB.
    poly_csubq(a);
    for (int i = 0; i < KYBER_N / 2; ++i) {
        const auto t0 = static_cast<uint16_t>(a->coeffs[2 * i]);
        const auto t1 = static_cast<uint16_t>(a->coeffs[2 * i + 1]);
        r[3 * i] = static_cast<uint8_t>(t0);
        r[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
        r[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
    }
}

void poly_frombytes(poly *r, const uint8_t a[KYBER_POLYBYTES]) {
    for (int i = 0; i < KYBER_N / 2; ++i) {
        r->coeffs[2 * i] = static_cast<int16_t>((a[3 * i] | (a[3 * i + 1] << 8)) & 0xFFF);
        r->coeffs[2 * i + 1] = static_cast<int16_t>((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4));
    }
}

namespace {

// round(2^d x / q) mod 2^d for x in 0..q-1.
inline uint8_t compress_coeff(int16_t x, int d) {
    // The mask wraps values near q round to 0: x = 3328 with d = 4 gives 54912 / 3329 = 16, stored
    // as 0.
    return static_cast<uint8_t>(div_q((static_cast<uint32_t>(x) << d) + KYBER_Q / 2) & ((1u << d) - 1));
}

// round(q t / 2^d).
inline int16_t decompress_coeff(uint32_t t, int d) {
    return static_cast<int16_t>((t * KYBER_Q + (1u << (d - 1))) >> d);
}

}  // namespace

void poly_compress(uint8_t *r, poly *a, int d) {
    poly_csubq(a);
    // A d other than 4 falls through to the 3-bit packing, so only 4 and 3 are valid.
    if (d == 4) {
        for (int i = 0; i < KYBER_N / 2; ++i) {
            r[i] = static_cast<uint8_t>(compress_coeff(a->coeffs[2 * i], 4) | (compress_coeff(a->coeffs[2 * i + 1], 4) << 4));
        }
        return;
    }
    for (int i = 0; i < KYBER_N / 8; ++i) {  // d == 3: 8 coefficients in 3 bytes
        uint8_t t[8];
        for (int j = 0; j < 8; ++j) t[j] = compress_coeff(a->coeffs[8 * i + j], 3);
        // t[2] and t[5] straddle byte borders. The values 1, 2, 3, 4, 5, 6, 7, 0 pack as D1 58 1F.
        r[3 * i] = static_cast<uint8_t>(t[0] | (t[1] << 3) | (t[2] << 6));
        r[3 * i + 1] = static_cast<uint8_t>((t[2] >> 2) | (t[3] << 1) | (t[4] << 4) | (t[5] << 7));
        r[3 * i + 2] = static_cast<uint8_t>((t[5] >> 1) | (t[6] << 2) | (t[7] << 5));
    }
}

void poly_decompress(poly *r, const uint8_t *a, int d) {
    if (d == 4) {
        for (int i = 0; i < KYBER_N / 2; ++i) {
            r->coeffs[2 * i] = decompress_coeff(a[i] & 15u, 4);
            r->coeffs[2 * i + 1] = decompress_coeff(a[i] >> 4, 4);
        }
        return;
    }
    for (int i = 0; i < KYBER_N / 8; ++i) {
        const uint32_t a0 = a[3 * i], a1 = a[3 * i + 1], a2 = a[3 * i + 2];
        const uint32_t t[8] = {a0 & 7,         (a0 >> 3) & 7, ((a0 >> 6) | (a1 << 2)) & 7, (a1 >> 1) & 7,
                               (a1 >> 4) & 7,  ((a1 >> 7) | (a2 << 1)) & 7, (a2 >> 2) & 7, a2 >> 5};
        for (int j = 0; j < 8; ++j) r->coeffs[8 * i + j] = decompress_coeff(t[j], 3);
    }
}

void poly_frommsg(poly *r, const uint8_t msg[KYBER_SYMBYTES]) {
    for (int i = 0; i < KYBER_N / 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            // A set bit becomes an all-ones mask and yields 1665, about q/2; a clear bit yields 0,
            // with no branch on the message.
            const auto mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
            r->coeffs[8 * i + j] = static_cast<int16_t>(mask & ((KYBER_Q + 1) / 2));
        }
    }
}

void poly_tomsg(uint8_t msg[KYBER_SYMBYTES], poly *a) {
    poly_csubq(a);
    for (int i = 0; i < KYBER_N / 8; ++i) {
        uint8_t byte = 0;
        // Coefficients 833..2496, those nearer q/2 than 0 or q, decode to 1, so moderate noise is
        // rounded away.
        for (int j = 0; j < 8; ++j) byte = static_cast<uint8_t>(byte | (compress_coeff(a->coeffs[8 * i + j], 1) << j));
        msg[i] = byte;
    }
}

void poly_ntt(poly *r, const int16_t zetas[128]) {
    ntt(r->coeffs, zetas);
    poly_reduce(r);
}

void poly_invntt_tomont(poly *r, const int16_t zetas_inv[128]) { invntt(r->coeffs, zetas_inv); }

void poly_basemul_montgomery(poly *r, const poly *a, const poly *b, const int16_t zetas[128]) {
    for (int i = 0; i < KYBER_N / 4; ++i) {
        // Neighbouring pairs live modulo X^2 - zeta and X^2 + zeta, so 64 twiddles serve 128
        // pairs.
        basemul(&r->coeffs[4 * i], &a->coeffs[4 * i], &b->coeffs[4 * i], zetas[64 + i]);
        basemul(&r->coeffs[4 * i + 2], &a->coeffs[4 * i + 2], &b->coeffs[4 * i + 2],
                static_cast<int16_t>(-zetas[64 + i]));
    }
}

// ---- noise ----

void cbd2(poly *r, const uint8_t buf[128]) {
    for (int i = 0; i < KYBER_N / 8; ++i) {
        const uint32_t t = orv::get_le32(buf + 4 * i);
        // Adds neighbouring bits in parallel; each 2-bit field holds 0..2, so nothing carries. The
        // nibble 0111 gives 2 - 1 = 1.
        const uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
        for (int j = 0; j < 8; ++j) {
            const auto a = static_cast<int16_t>((d >> (4 * j)) & 3);
            const auto b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
            r->coeffs[8 * i + j] = static_cast<int16_t>(a - b);
        }
    }
}

void cbd3(poly *r, const uint8_t buf[192]) {
    for (int i = 0; i < KYBER_N / 4; ++i) {
        // Built from three bytes because a 4-byte load for the last group would read past
        // buf[191].
        const uint32_t t = buf[3 * i] | (uint32_t{buf[3 * i + 1]} << 8) | (uint32_t{buf[3 * i + 2]} << 16);
        // Each 3-bit field counts three bits, 0..3, so coefficients fall in -3..3.
        const uint32_t d = (t & 0x00249249) + ((t >> 1) & 0x00249249) + ((t >> 2) & 0x00249249);
        for (int j = 0; j < 4; ++j) {
            const auto a = static_cast<int16_t>((d >> (6 * j)) & 7);
            const auto b = static_cast<int16_t>((d >> (6 * j + 3)) & 7);
            r->coeffs[4 * i + j] = static_cast<int16_t>(a - b);
        }
    }
}

// ---- uniform sampling ----

unsigned rej_uniform_12(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
    unsigned ctr = 0;
    size_t pos = 0;
    while (ctr < len && pos + 3 <= buflen) {
        const uint16_t d1 = static_cast<uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
        const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
        pos += 3;
        if (d1 < KYBER_Q) r[ctr++] = static_cast<int16_t>(d1);
        // The first value may have filled the last slot, so ctr is checked again before writing.
        if (ctr < len && d2 < KYBER_Q) r[ctr++] = static_cast<int16_t>(d2);
    }
    return ctr;
}

unsigned rej_uniform_16(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
    unsigned ctr = 0;
    size_t pos = 0;
    while (ctr < len && pos + 2 <= buflen) {
        uint32_t v = buf[pos] | (uint32_t{buf[pos + 1]} << 8);
        pos += 2;
        // 19q = 63251 is the largest multiple of q below 2^16; keeping only smaller values leaves
        // every residue equally likely.
        if (v < 19 * KYBER_Q) {
            // The result is congruent to v but not always below q: 61439 becomes 61439 - 14 * 3329
            // = 14833, which still fits int16_t.
            v -= (v >> 12) * KYBER_Q;
            r[ctr++] = static_cast<int16_t>(v);
        }
    }
    return ctr;
}

// ---- constant-time helpers ----

uint8_t verify(const uint8_t *a, const uint8_t *b, size_t len) {
    uint64_t r = 0;
    for (size_t i = 0; i < len; ++i) r |= static_cast<uint64_t>(a[i] ^ b[i]);
    // Any nonzero r is at most 255, so its negation has the top bit set and gives 1; zero gives 0.
    return static_cast<uint8_t>((-r) >> 63);
}

void cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b) {
    // b must be 0 or 1, giving mask 0x00 or 0xFF; other values would mix the two strings.
    const auto mask = static_cast<uint8_t>(-b);
    for (size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(r[i] ^ (mask & (x[i] ^ r[i])));
}

// ---- vectors ----

void polyvec_tobytes(uint8_t r[KYBER_POLYVECBYTES], polyvec *a) {
    for (int i = 0; i < KYBER_K; ++i) poly_tobytes(r + i * KYBER_POLYBYTES, &a->vec[i]);
}

void polyvec_frombytes(polyvec *r, const uint8_t a[KYBER_POLYVECBYTES]) {
    for (int i = 0; i < KYBER_K; ++i) poly_frombytes(&r->vec[i], a + i * KYBER_POLYBYTES);
}

void polyvec_compress(uint8_t r[KYBER_POLYVECCOMPRESSEDBYTES], polyvec *a) {
    for (int i = 0; i < KYBER_K; ++i) {
        poly_csubq(&a->vec[i]);
        for (int j = 0; j < KYBER_N / 4; ++j) {
            uint16_t t[4];
            for (int k = 0; k < 4; ++k) {
                t[k] = static_cast<uint16_t>(div_q((static_cast<uint32_t>(a->vec[i].coeffs[4 * j + k]) << 10) + KYBER_Q / 2) &
                                             0x3FF);
            }
            uint8_t *o = r + 320 * i + 5 * j;
            o[0] = static_cast<uint8_t>(t[0]);
            // Four 10-bit values fill five bytes: 1, 2, 3, 4 pack as 01 08 30 00 01.
            o[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
            o[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
            o[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
            o[4] = static_cast<uint8_t>(t[3] >> 2);
        }
    }
}

void polyvec_decompress(polyvec *r, const uint8_t a[KYBER_POLYVECCOMPRESSEDBYTES]) {
    for (int i = 0; i < KYBER_K; ++i) {
        for (int j = 0; j < KYBER_N / 4; ++j) {
            const uint8_t *in = a + 320 * i + 5 * j;
            const uint32_t t[4] = {(in[0] | (uint32_t{in[1]} << 8)), (uint32_t{in[1]} >> 2) | (uint32_t{in[2]} << 6),
                                   (uint32_t{in[2]} >> 4) | (uint32_t{in[3]} << 4),
                                   (uint32_t{in[3]} >> 6) | (uint32_t{in[4]} << 2)};
            for (int k = 0; k < 4; ++k) r->vec[i].coeffs[4 * j + k] = decompress_coeff(t[k] & 0x3FF, 10);
        }
    }
}

void polyvec_ntt(polyvec *r, const int16_t zetas[128]) {
    for (auto &p : r->vec) poly_ntt(&p, zetas);
}

void polyvec_invntt_tomont(polyvec *r, const int16_t zetas_inv[128]) {
    for (auto &p : r->vec) poly_invntt_tomont(&p, zetas_inv);
}

void polyvec_pointwise_acc_montgomery(poly *r, const polyvec *a, const polyvec *b, const int16_t zetas[128]) {
    Wiped<poly> t;  // products with the secret vector in decryption
    poly_basemul_montgomery(r, &a->vec[0], &b->vec[0], zetas);
    for (int i = 1; i < KYBER_K; ++i) {
        poly_basemul_montgomery(&t, &a->vec[i], &b->vec[i], zetas);
        // Each product is below 2q in size, so two of them stay below 4q = 13316 and one reduction
        // at the end is enough.
        poly_add(r, r, &t);
    }
    poly_reduce(r);
}

void polyvec_reduce(polyvec *r) {
    for (auto &p : r->vec) poly_reduce(&p);
}

void polyvec_add(polyvec *r, const polyvec *a, const polyvec *b) {
    for (int i = 0; i < KYBER_K; ++i) poly_add(&r->vec[i], &a->vec[i], &b->vec[i]);
}

}  // namespace q8z::pq::kyber
