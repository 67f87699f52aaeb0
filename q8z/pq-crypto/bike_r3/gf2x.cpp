// BIKE round 3: products, squares, k-fold squares and the inverse modulo x^r - 1, with the
// portable members of gf2x_ctx.
#include <bit>

#include "pq-crypto/bike_r3/bike_r3_core.h"
#include "pq-crypto/q8z_pq.h"

namespace q8z::pq::bike_r3 {

// ---- constant-time helpers ----

__attribute__((noinline)) uint8_t u8_barrier(uint8_t x) {
    // The empty assembly claims to read and change x, so the compiler cannot reason about a mask's
    // value and turn the masking into a branch.
    __asm__ volatile("" : "+r"(x));
    return x;
}
__attribute__((noinline)) uint32_t u32_barrier(uint32_t x) {
    __asm__ volatile("" : "+r"(x));
    return x;
}
__attribute__((noinline)) uint64_t u64_barrier(uint64_t x) {
    __asm__ volatile("" : "+r"(x));
    return x;
}

member_choice flags_choice() {
    // The values are positional and must follow the field order of member_choice.
    return {q8z_bike_r3_is_pclmul_enabled(), q8z_bike_r3_is_avx2_enabled(), q8z_bike_r3_is_avx512_enabled()};
}

// ---- portable members ----

void gf2x_mul_base_port(uint64_t *c, const uint64_t *a, const uint64_t *b) { Core::gf2x_mul_1x1(c, a[0], b[0]); }

void karatzuba_add1_port(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) {
        alah[i] = a[i] ^ a[len + i];
        blbh[i] = b[i] ^ b[len + i];
    }
}

void karatzuba_add2_port(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) z[i] = x[i] ^ y[i];
}

void karatzuba_add3_port(uint64_t *c, const uint64_t *mid, uint64_t len) {
    uint64_t *c0 = c;
    uint64_t *c1 = c + len;
    uint64_t *c2 = c + 2 * len;
    uint64_t *c3 = c + 3 * len;
    for (uint64_t i = 0; i < len; ++i) {
        const uint64_t m = mid[i];
        // mid holds the old c1 ^ c2, saved before the middle product replaced both. Adding it
        // together with an outer block restores the overwritten parts and completes the Karatsuba
        // sum.
        c1[i] ^= c0[i] ^ m;
        c2[i] ^= c3[i] ^ m;
    }
}

void gf2x_sqr_port(dbl_pad_r_t *c, const pad_r_t *a) {
    // Over GF(2) the cross terms of a square cancel, so word i alone determines words 2i and 2i +
    // 1 and no carrying between words is needed.
    for (uint32_t i = 0; i < kRQw; ++i) Core::gf2x_mul_1x1(&c->qw[2 * i], a->qw[i], a->qw[i]);
}

void k_sqr_port(pad_r_t *c, const pad_r_t *a, size_t l) {
    uint8_t *out = c->bytes();
    const uint8_t *in = a->bytes();
    // The output is cleared before the input is read, so c and a must be different objects.
    std::memset(out, 0, kRBytes);
    for (uint32_t i = 0; i < kRBytes; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            const uint64_t idx = 8 * i + j;
            // For squaring, l = 6162: output bit 1 takes input bit 6162, because 2 * 6162 = 12324,
            // which is 1 mod r.
            const uint64_t pos = (l * idx) % kR;  // public: l is a constant of the chain
            out[i] |= static_cast<uint8_t>(((in[pos >> 3] >> (pos & 7)) & 1) << j);
        }
    }
    // Indexes 12323..12327 wrap round and copy real coefficients (12323 reads position 0), so
    // those five bits are dropped.
    out[kRBytes - 1] &= kLastByteMask;
}

void gf2x_red_port(pad_r_t *c, const dbl_pad_r_t *a) {
    for (uint32_t i = 0; i < kRQw; ++i) {
        c->qw[i] = a->qw[i] ^ (a->qw[i + kRQw] << (64 - kLastQwBits)) ^ (a->qw[i + kRQw - 1] >> kLastQwBits);
    }
    c->qw[kRQw - 1] &= kLastQwMask;
    secure_clean(&c->qw[kRQw], sizeof(uint64_t) * (kPadQw - kRQw));
}

// ---- the table ----

void gf2x_ctx_init(gf2x_ctx *ctx, member_choice choice) {
    if (choice.avx512) {
        ctx->karatzuba_add1 = karatzuba_add1_avx512;
        ctx->karatzuba_add2 = karatzuba_add2_avx512;
        ctx->karatzuba_add3 = karatzuba_add3_avx512;
        ctx->k_sqr = k_sqr_avx512;
        ctx->gf2x_red = gf2x_red_avx512;
    } else if (choice.avx2) {
        ctx->karatzuba_add1 = karatzuba_add1_avx2;
        ctx->karatzuba_add2 = karatzuba_add2_avx2;
        ctx->karatzuba_add3 = karatzuba_add3_avx2;
        ctx->k_sqr = k_sqr_avx2;
        ctx->gf2x_red = gf2x_red_avx2;
    } else {
        ctx->karatzuba_add1 = karatzuba_add1_port;
        ctx->karatzuba_add2 = karatzuba_add2_port;
        ctx->karatzuba_add3 = karatzuba_add3_port;
        ctx->k_sqr = k_sqr_port;
        ctx->gf2x_red = gf2x_red_port;
    }
    if (choice.pclmul) {
        // The length and the base product must change together: karatzuba stops at this length,
        // and the PCLMUL product reads 8 words from each operand and writes 16.
        ctx->mul_base_qwords = 8;
        ctx->gf2x_mul_base = gf2x_mul_base_pclmul;
        ctx->gf2x_sqr = gf2x_sqr_pclmul;
    } else {
        ctx->mul_base_qwords = 1;
        ctx->gf2x_mul_base = gf2x_mul_base_port;
        ctx->gf2x_sqr = gf2x_sqr_port;
    }
}

// ---- multiplication ----

namespace {

// Each level takes three halves, 3 * (pad/2 + pad/4 + ...), which stays below 3 * pad.
constexpr uint32_t kScratchQw = 3 * kPadQw;

// c (2 x pad words) = a * b where a and b have len significant words in a pad-word form (pad a
// power of two); c must be zero where the shorter products leave it alone. The scratch holds
// three h-word blocks of this level, the deeper levels use what follows.
void karatzuba(uint64_t *c, const uint64_t *a, const uint64_t *b, uint64_t len, uint64_t pad, uint64_t *scratch,
               const gf2x_ctx *ctx) {
    if (len <= ctx->mul_base_qwords) {
        ctx->gf2x_mul_base(c, a, b);
        return;
    }
    const uint64_t h = pad / 2;
    uint64_t *alah = scratch;
    uint64_t *blbh = scratch + h;
    uint64_t *tmp = scratch + 2 * h;
    uint64_t *next = scratch + 3 * h;
    karatzuba(c, a, b, h, h, next, ctx);
    if (len <= h) return;
    // With len = 193 and pad = 256, the halves have 128 and 65 words, and the 65 split again into
    // 64 and 1. That single word goes straight to the base product, which may read zero padding
    // after it.
    karatzuba(c + 2 * h, a + h, b + h, len - h, h, next, ctx);
    ctx->karatzuba_add1(alah, blbh, a, b, h);
    // This must follow both outer products and come before the middle one, which overwrites c + h
    // to c + 3 * h.
    ctx->karatzuba_add2(tmp, c + h, c + 2 * h, h);
    karatzuba(c + h, alah, blbh, h, h, next, ctx);
    ctx->karatzuba_add3(c, tmp, h);
}

}  // namespace

void gf2x_mod_add(pad_r_t *c, const pad_r_t *a, const pad_r_t *b) {
    for (uint32_t i = 0; i < kPadQw; ++i) c->qw[i] = a->qw[i] ^ b->qw[i];
}

void gf2x_mod_mul_with_ctx(pad_r_t *c, const pad_r_t *a, const pad_r_t *b, const gf2x_ctx *ctx) {
    Cleaned<dbl_pad_r_t> t;
    alignas(64) uint64_t scratch[kScratchQw];  // every word read is written first
    karatzuba(t.qw, a->qw, b->qw, kRQw, kPadQw, scratch, ctx);
    // c is first written here, after the whole product is in t, so it may be the same object as a
    // or b, as the inversion needs.
    ctx->gf2x_red(c, &t);
    secure_clean(scratch, sizeof(scratch));
}

void gf2x_mod_mul(pad_r_t *c, const pad_r_t *a, const pad_r_t *b) {
    gf2x_ctx ctx;
    gf2x_ctx_init(&ctx);
    gf2x_mod_mul_with_ctx(c, a, b, &ctx);
}

void gf2x_mod_sqr_in_place(pad_r_t *a, dbl_pad_r_t *buf, const gf2x_ctx *ctx) {
    ctx->gf2x_sqr(buf, a);
    ctx->gf2x_red(a, buf);
}

void repeated_squaring(pad_r_t *c, const pad_r_t *a, size_t k, dbl_pad_r_t *buf, const gf2x_ctx *ctx) {
    // Only kRBytes are copied, yet the first squaring reads whole words, so the padding of c must
    // already be zero.
    std::memcpy(c->qw, a->qw, kRBytes);
    for (size_t i = 0; i < k; ++i) gf2x_mod_sqr_in_place(c, buf, ctx);
}

// ---- inversion ----

namespace {

// Steps of the chain a^(2^(r-1) - 2): at step i, f = a^(2^(2^i) - 1) from f * f^(2^k0); where
// bit i of r - 2 is set, t collects f^(2^k1). Each l = 2^(-k) mod r, the multiplier with which
// k_sqr raises to the power 2^k.
struct inv_step {
    uint32_t k0, l0, k1, l1;
};
// r - 2 = 12321 = 1 + 32 + 4096 + 8192. Bit 0 is covered by starting t at a; the other bits are
// the three rows with a nonzero k1. If t = a^(2^n - 1), then k1 equals n and the row raises n by
// 2^i, so n runs 1, 33, 4129, 12321.
constexpr inv_step kInvChain[] = {
    {1, 6162, 0, 0},      {2, 3081, 0, 0},  {4, 3851, 0, 0},   {8, 5632, 0, 0},      {16, 22, 1, 6162},
    {32, 484, 0, 0},      {64, 119, 0, 0},  {128, 1838, 0, 0}, {256, 1742, 0, 0},    {512, 3106, 0, 0},
    {1024, 10650, 0, 0},  {2048, 1608, 33, 242},               {4096, 10157, 4129, 5717},
};
constexpr uint32_t kMaxRepeatedSquarings = 64;

// 2^(-k) mod r, the multiplier of the column's rule.
constexpr uint64_t inverse_power_of_two(uint64_t k) {
    uint64_t p = 1;
    for (uint64_t i = 0; i < k; ++i) p = (2 * p) % kR;
    for (uint64_t l = 1; l < kR; ++l) {
        if ((l * p) % kR == 1) return l;
    }
    return 0;
}

constexpr bool chain_follows_its_rule() {
    for (uint32_t i = 1; i <= std::size(kInvChain); ++i) {
        const inv_step &s = kInvChain[i - 1];
        const uint32_t k1 = ((kR - 2) >> i) & 1 ? (kR - 2) % (1u << i) : 0;
        if (s.k0 != (1u << (i - 1)) || s.k1 != k1 || s.l0 != inverse_power_of_two(s.k0)) return false;
        if (k1 != 0 && s.l1 != inverse_power_of_two(k1)) return false;
    }
    return true;
}
static_assert(chain_follows_its_rule(), "the inversion chain follows k0 = 2^(i-1), k1 = (r-2) mod 2^i, l = 2^-k");

void power_of_two(pad_r_t *g, const pad_r_t *f, uint32_t k, uint32_t l, dbl_pad_r_t *buf, const gf2x_ctx *ctx) {
    // Both ways give f^(2^k). Squaring costs k rounds, while k_sqr permutes the bits once whatever
    // k is, and it needs l to match k. In this chain it serves k = 128 and above.
    if (k <= kMaxRepeatedSquarings) {
        repeated_squaring(g, f, k, buf, ctx);
    } else {
        ctx->k_sqr(g, f, l);
    }
}

}  // namespace

void gf2x_mod_inv(pad_r_t *c, const pad_r_t *a) {
    gf2x_ctx ctx;
    gf2x_ctx_init(&ctx);
    Cleaned<pad_r_t> f, g, t;
    Cleaned<dbl_pad_r_t> buf;
    std::memcpy(f.qw, a->qw, kRBytes);
    std::memcpy(t.qw, a->qw, kRBytes);
    for (const inv_step &s : kInvChain) {
        power_of_two(&g, &f, s.k0, s.l0, &buf, &ctx);
        gf2x_mod_mul_with_ctx(&f, &f, &g, &ctx);
        if (s.k1 != 0) {
            power_of_two(&g, &f, s.k1, s.l1, &buf, &ctx);
            gf2x_mod_mul_with_ctx(&t, &t, &g, &ctx);
        }
    }
    // t is now a^(2^12321 - 1), and the last squaring doubles the exponent to 2^12322 - 2, which
    // is 2^(r-1) - 2.
    gf2x_mod_sqr_in_place(&t, &buf, &ctx);
    std::memcpy(c->qw, t.qw, kRBytes);
}

uint64_t r_bits_vector_weight(const uint8_t *a) { return Core::r_bits_vector_weight(a); }

}  // namespace q8z::pq::bike_r3
