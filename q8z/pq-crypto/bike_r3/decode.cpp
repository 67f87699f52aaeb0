// BIKE round 3: the Black-Gray-Flip decoder with the portable members of decode_ctx.
#include "pq-crypto/bike_r3/bike_r3_core.h"

namespace q8z::pq::bike_r3 {

// ---- portable members ----

void rotate_right_port(syndrome_t *out, const syndrome_t *in, uint32_t bitscount) {
    Core::rotate_right(out->qw, in->qw, bitscount);
}

void dup_port(syndrome_t *s) { Core::dup(s->qw); }

// Bit w of all slices together forms one counter, slice 0 lowest. Adding is a ripple of half
// adders: a counter of 3 plus 1 clears slices 0 and 1 and sets slice 2. v serves as the carry and
// is destroyed; a carry out of the last slice used is dropped.
void bit_sliced_adder_port(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices) {
    uint64_t *v = rotated_syndrome->qw;
    for (size_t k = 0; k < num_of_slices; ++k) {
        for (uint32_t w = 0; w < kRQw; ++w) {
            const uint64_t x = upc->slice[k][w];
            upc->slice[k][w] = x ^ v[w];
            v[w] = x & v[w];
        }
    }
}

// This subtracts val from all counters at once, modulo 256, with m spreading bit k of val over a
// word. A count of 40 less 36 leaves 4 with slice 7 clear; 35 less 36 leaves 0xFF with slice 7
// set. The borrow has to be zero before slice 0.
void bit_slice_full_subtract_port(upc_t *upc, uint8_t val) {
    Cleaned<std::array<uint64_t, kRQw>> borrow;
    for (uint32_t k = 0; k < kSlices; ++k) {
        const uint64_t m = 0 - static_cast<uint64_t>((val >> k) & 1);
        for (uint32_t w = 0; w < kRQw; ++w) {
            const uint64_t x = upc->slice[k][w];
            const uint64_t b = borrow[w];
            upc->slice[k][w] = x ^ m ^ b;
            borrow[w] = (~x & m & ~b) | ((~x | m) & b);
        }
    }
}

void decode_ctx_init(decode_ctx *ctx, member_choice choice) {
    if (choice.avx512) {
        *ctx = {rotate_right_avx512, dup_avx512, bit_sliced_adder_avx512, bit_slice_full_subtract_avx512};
    } else if (choice.avx2) {
        *ctx = {rotate_right_avx2, dup_avx2, bit_sliced_adder_avx2, bit_slice_full_subtract_avx2};
    } else {
        *ctx = {rotate_right_port, dup_port, bit_sliced_adder_port, bit_slice_full_subtract_port};
    }
}

// ---- the decoder ----

uint8_t get_threshold(const syndrome_t *s) {
    constexpr uint32_t kMinThreshold = 36;
    const auto w = static_cast<uint32_t>(r_bits_vector_weight(reinterpret_cast<const uint8_t *>(s->qw)));
    const double x = 0.0069722 * static_cast<double>(w) + 13.53;
    // The fraction is cut off: weight 4000 gives 41.4 and so 41, while weight 3000 gives 34.4, so
    // 34, which the mask below raises to 36.
    const auto th = static_cast<uint32_t>(x);
    const uint32_t below = u32_barrier(~bike::secure_l32_mask(th, kMinThreshold));  // all ones when th < 36
    return static_cast<uint8_t>((th & ~below) | (kMinThreshold & below));
}

void compute_syndrome(syndrome_t *s, const pad_r_t *c0, const pad_r_t *h0, const decode_ctx *ctx) {
    Cleaned<pad_r_t> p;
    gf2x_mod_mul(&p, c0, h0);
    std::memcpy(s->qw, p.qw, kRBytes);
    // With the copy that dup appends, a cyclic rotation becomes a plain right shift, so
    // rotate_right relies on this step.
    ctx->dup(s);
}

void recompute_syndrome(syndrome_t *s, const pad_r_t *c0, const pad_r_t *h0, const pad_r_t *pk, const e_t *e,
                        const decode_ctx *ctx) {
    Cleaned<pad_r_t> tmp, e0, e1;
    std::memcpy(e0.qw, e->val[0], kRBytes);
    std::memcpy(e1.qw, e->val[1], kRBytes);
    // Because c0 = e0 + e1 * pk for the true error, the sum is zero once e is right, and so is the
    // syndrome. Otherwise it is the syndrome of the error still left.
    gf2x_mod_mul(&tmp, &e1, pk);
    gf2x_mod_add(&tmp, &tmp, c0);
    gf2x_mod_add(&tmp, &tmp, &e0);
    compute_syndrome(s, &tmp, h0, ctx);
}

namespace {

// The counters of one half against th: for every listed position, the syndrome rotated by it is
// added through only as many slices as the count can reach so far; then th is subtracted, so
// slice 7 is 1 exactly where the count is below th.
void count_unsatisfied(upc_t *upc, syndrome_t *rot, const syndrome_t *s, const uint32_t *wlist, uint8_t th,
                       const decode_ctx *ctx) {
    // The caller reuses upc for both halves, so the first half's counters must not leak into the
    // second.
    secure_clean(upc, sizeof(*upc));
    for (uint32_t j = 0; j < kD; ++j) {
        ctx->rotate_right(rot, s, wlist[j]);
        // After j = 3 a count can be 4, which needs three slices; after the last position 71 needs
        // seven, so slice 7 is still free to act as the sign.
        ctx->bit_sliced_adder(upc, rot, bike::bit_scan_reverse(j + 1));
    }
    ctx->bit_slice_full_subtract(upc, th);
}

const uint8_t *sign_bytes(const upc_t &upc) { return reinterpret_cast<const uint8_t *>(upc.slice[kSlices - 1]); }

}  // namespace

void find_err1(e_t *e, e_t *black, e_t *gray, const syndrome_t *s, const uint32_t *const wlist[2], uint8_t th,
               const decode_ctx *ctx) {
    Cleaned<syndrome_t> rot;
    Cleaned<upc_t> upc;
    for (uint32_t i = 0; i < 2; ++i) {
        count_unsatisfied(&upc, &rot, s, wlist[i], th, ctx);
        const uint8_t *below = sign_bytes(upc);
        for (uint32_t k = 0; k < kRBytes; ++k) {
            const auto msb = static_cast<uint8_t>(~below[k]);
            black->val[i][k] = msb;
            e->val[i][k] ^= msb;
        }
        // The last byte holds only three coefficients. The inversion above sets stray bits past
        // them, which would otherwise count in the weight of e.
        e->val[i][kRBytes - 1] &= kLastByteMask;
        // Adding kDelta to every counter below r: those within kDelta of th reach it.
        for (uint32_t k = 0; k < kDelta; ++k) {
            // The fill is repeated each round because the adder consumes rot as its carry. All
            // slices take part so that a counter at -1 (0xFF) can ripple to 0 and clear its sign.
            std::memset(rot.qw, 0xFF, kRBytes);
            ctx->bit_sliced_adder(&upc, &rot, kSlices);
        }
        for (uint32_t k = 0; k < kRBytes; ++k) {
            // below points into upc, so it now shows the signs after the additions. Positions
            // already in black are left out, which keeps the two sets disjoint.
            gray->val[i][k] = static_cast<uint8_t>(~below[k] & ~black->val[i][k]);
        }
    }
}

void find_err2(e_t *e, const e_t *marked, const syndrome_t *s, const uint32_t *const wlist[2], uint8_t th,
               const decode_ctx *ctx) {
    Cleaned<syndrome_t> rot;
    Cleaned<upc_t> upc;
    for (uint32_t i = 0; i < 2; ++i) {
        count_unsatisfied(&upc, &rot, s, wlist[i], th, ctx);
        const uint8_t *below = sign_bytes(upc);
        // Only marked positions can change, and a bit that find_err1 flipped is flipped back if
        // its new count still reaches th.
        for (uint32_t k = 0; k < kRBytes; ++k) e->val[i][k] ^= static_cast<uint8_t>(marked->val[i][k] & ~below[k]);
        e->val[i][kRBytes - 1] &= kLastByteMask;
    }
}

int decode_with_ctx(e_t *e, const uint8_t *ct, const uint8_t *sk, const decode_ctx *ctx) {
    Cleaned<e_t> black, gray;
    Cleaned<pad_r_t> c0, h0;
    Cleaned<std::array<uint32_t, kD>> wlist0, wlist1;
    Cleaned<syndrome_t> s;
    pad_r_t pk{};  // public
    std::memcpy(c0.qw, ct, kRBytes);
    std::memcpy(h0.qw, sk + kSkH0, kRBytes);
    std::memcpy(pk.qw, sk + kSkPk, kRBytes);
    for (uint32_t j = 0; j < kD; ++j) {
        wlist0[j] = orv::get_le32(sk + kSkWlist0 + 4 * j);
        wlist1[j] = orv::get_le32(sk + kSkWlist1 + 4 * j);
    }
    const uint32_t *const wlist[2] = {wlist0.data(), wlist1.data()};

    compute_syndrome(&s, &c0, &h0, ctx);
    std::memset(e, 0, sizeof(*e));
    // The number of rounds is fixed, with no early exit on a zero syndrome, so the running time
    // does not show when decoding succeeded. Each change to e is followed by a new syndrome, since
    // the next counts depend on it.
    for (uint32_t iter = 0; iter < kIterations; ++iter) {
        const uint8_t th = get_threshold(&s);
        find_err1(e, &black, &gray, &s, wlist, th, ctx);
        recompute_syndrome(&s, &c0, &h0, &pk, e, ctx);
        if (iter == 0) {
            find_err2(e, &black, &s, wlist, kThresholdFix, ctx);
            recompute_syndrome(&s, &c0, &h0, &pk, e, ctx);
            find_err2(e, &gray, &s, wlist, kThresholdFix, ctx);
            recompute_syndrome(&s, &c0, &h0, &pk, e, ctx);
        }
    }
    return r_bits_vector_weight(reinterpret_cast<const uint8_t *>(s.qw)) == 0 ? 0 : -1;
}

int decode(e_t *e, const uint8_t *ct, const uint8_t *sk) {
    decode_ctx ctx;
    decode_ctx_init(&ctx);
    return decode_with_ctx(e, ct, sk, &ctx);
}

}  // namespace q8z::pq::bike_r3
