// BIKE round 3: the AVX2 members of gf2x_ctx, sampling_ctx and decode_ctx. Every function that
// uses AVX2 instructions is compiled for AVX2 alone (target attribute) and is only reached through
// a table filled when the processor reported AVX2.
#include <immintrin.h>

#include "pq-crypto/bike_r3/bike_r3_core.h"

#define Q8Z_AVX2 __attribute__((target("avx2")))

namespace q8z::pq::bike_r3 {

namespace {

constexpr uint32_t kW = 4;  // words per register

Q8Z_AVX2 inline __m256i load(const uint64_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
Q8Z_AVX2 inline void store(uint64_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
// All ones when the 32-bit mask is all ones, in every lane.
Q8Z_AVX2 inline __m256i lanes_of(uint32_t m32) {
    return _mm256_set1_epi64x(static_cast<int64_t>(static_cast<int32_t>(m32)));
}

}  // namespace

// ---- arithmetic ----

Q8Z_AVX2 void karatzuba_add1_avx2(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b,
                                  uint64_t len) {
    if (len % kW != 0) return karatzuba_add1_port(alah, blbh, a, b, len);  // halves below the step
    for (uint64_t i = 0; i < len; i += kW) {
        store(alah + i, _mm256_xor_si256(load(a + i), load(a + len + i)));
        store(blbh + i, _mm256_xor_si256(load(b + i), load(b + len + i)));
    }
}

Q8Z_AVX2 void karatzuba_add2_avx2(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len) {
    if (len % kW != 0) return karatzuba_add2_port(z, x, y, len);
    for (uint64_t i = 0; i < len; i += kW) store(z + i, _mm256_xor_si256(load(x + i), load(y + i)));
}

Q8Z_AVX2 void karatzuba_add3_avx2(uint64_t *c, const uint64_t *mid, uint64_t len) {
    if (len % kW != 0) return karatzuba_add3_port(c, mid, len);
    for (uint64_t i = 0; i < len; i += kW) {
        const __m256i m = load(mid + i);
        store(c + len + i, _mm256_xor_si256(load(c + len + i), _mm256_xor_si256(load(c + i), m)));
        store(c + 2 * len + i, _mm256_xor_si256(load(c + 2 * len + i), _mm256_xor_si256(load(c + 3 * len + i), m)));
    }
}

Q8Z_AVX2 void gf2x_red_avx2(pad_r_t *c, const dbl_pad_r_t *a) {
    const __m128i left = _mm_cvtsi32_si128(64 - kLastQwBits);
    const __m128i right = _mm_cvtsi32_si128(kLastQwBits);
    for (uint32_t i = 0; i < kRQw + kW - 1; i += kW) {  // 196 words
        const __m256i hi = _mm256_sll_epi64(load(&a->qw[i + kRQw]), left);
        const __m256i mid = _mm256_srl_epi64(load(&a->qw[i + kRQw - 1]), right);
        store(&c->qw[i], _mm256_xor_si256(load(&a->qw[i]), _mm256_xor_si256(hi, mid)));
    }
    c->qw[kRQw - 1] &= kLastQwMask;
    secure_clean(&c->qw[kRQw], sizeof(uint64_t) * (kPadQw - kRQw));
}

// Bit i of c = bit (i * l mod r) of a: eight positions per step, each fetched by a gather of the
// 32 bits at its byte and a shift by its bit number. The positions follow from l alone, which is
// a public constant, so no address depends on a.
Q8Z_AVX2 void k_sqr_avx2(pad_r_t *c, const pad_r_t *a, size_t l) {
    const auto *base = reinterpret_cast<const int *>(a->bytes());
    uint8_t *out = c->bytes();
    const auto l32 = static_cast<uint32_t>(l % kR);
    alignas(32) uint32_t first[8];
    for (uint32_t j = 0; j < 8; ++j) first[j] = static_cast<uint32_t>((uint64_t{j} * l32) % kR);
    __m256i pos = _mm256_load_si256(reinterpret_cast<const __m256i *>(first));
    const __m256i step = _mm256_set1_epi32(static_cast<int>((uint64_t{8} * l32) % kR));
    const __m256i r = _mm256_set1_epi32(static_cast<int>(kR));
    const __m256i r_minus_1 = _mm256_set1_epi32(static_cast<int>(kR - 1));
    const __m256i seven = _mm256_set1_epi32(7);
    for (uint32_t i = 0; i < kRBytes; ++i) {
        const __m256i g = _mm256_i32gather_epi32(base, _mm256_srli_epi32(pos, 3), 1);
        const __m256i bit = _mm256_srlv_epi32(g, _mm256_and_si256(pos, seven));
        out[i] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(bit, 31))));
        pos = _mm256_add_epi32(pos, step);
        pos = _mm256_sub_epi32(pos, _mm256_and_si256(_mm256_cmpgt_epi32(pos, r_minus_1), r));
    }
    out[kRBytes - 1] &= kLastByteMask;
    std::memset(out + kRBytes, 0, 8 * kRQw - kRBytes);
}

// ---- sampling ----

Q8Z_AVX2 void secure_set_bits_avx2(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size) {
    constexpr uint32_t kRegs = 4;  // 16 words per pass
    Cleaned<std::array<int64_t, kMaxWlistSize>> qw_pos;
    Cleaned<std::array<uint64_t, kMaxWlistSize>> bit_mask;
    const uint32_t n = w_size < kMaxWlistSize ? w_size : kMaxWlistSize;
    for (uint32_t j = 0; j < n; ++j) {
        const auto w = static_cast<int32_t>(wlist[j] - first_pos);
        qw_pos[j] = static_cast<int64_t>(w >> 6);
        bit_mask[j] = uint64_t{1} << (static_cast<uint32_t>(w) & 63);
    }
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    for (uint32_t k = 0; k < kPadQw; k += kRegs * kW) {
        __m256i idx[kRegs], acc[kRegs];
        for (uint32_t q = 0; q < kRegs; ++q) {
            idx[q] = _mm256_add_epi64(lane, _mm256_set1_epi64x(k + q * kW));
            acc[q] = _mm256_setzero_si256();
        }
        for (uint32_t j = 0; j < n; ++j) {
            const __m256i wq = _mm256_set1_epi64x(qw_pos[j]);
            const __m256i bm = _mm256_set1_epi64x(static_cast<int64_t>(bit_mask[j]));
            for (uint32_t q = 0; q < kRegs; ++q) {
                acc[q] = _mm256_or_si256(acc[q], _mm256_and_si256(_mm256_cmpeq_epi64(idx[q], wq), bm));
            }
        }
        for (uint32_t q = 0; q < kRegs; ++q) store(&r->qw[k + q * kW], acc[q]);
    }
}

Q8Z_AVX2 int is_new_avx2(const uint32_t *wlist, uint32_t ctr) {
    const __m256i v = _mm256_set1_epi32(static_cast<int>(wlist[ctr]));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t i = 0; i < ctr; i += 8) {
        const __m256i in_range = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(ctr - i)), lane);
        const __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(wlist + i));
        const __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi32(group, v), in_range);
        if (!_mm256_testz_si256(eq, eq)) return 0;  // a repeated draw: only that it repeated shows
    }
    return 1;
}

// ---- decoder ----

namespace {

// Words to carry through each whole-word step (by step size 1, 2, 4, ..., 128): enough for the
// later steps and the bit shift, which reads words 0..196.
constexpr uint32_t kRotSpan[8] = {200, 204, 208, 216, 232, 264, 328, 456};

}  // namespace

Q8Z_AVX2 void rotate_right_avx2(syndrome_t *out, const syndrome_t *in, uint32_t bitscount) {
    std::memcpy(out->qw, in->qw, sizeof(out->qw));
    uint32_t qw = bitscount >> 6;
    for (int level = 7; level >= 0; --level) {
        const uint32_t step = 1u << level;
        const uint32_t m32 = bike::secure_l32_mask(qw, step);  // all ones when step words remain
        qw -= step & m32;
        const __m256i m = lanes_of(m32);
        for (uint32_t i = 0; i < kRotSpan[level]; i += kW) {
            store(&out->qw[i], _mm256_blendv_epi8(load(&out->qw[i]), load(&out->qw[i + step]), m));
        }
    }
    // The remaining 0..63 bits; a shift by 64 gives zero, so q = 0 needs no mask.
    const uint32_t q = bitscount & 63;
    const __m128i right = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i left = _mm_cvtsi32_si128(static_cast<int>(64 - q));
    for (uint32_t i = 0; i < kRQw + kW - 1; i += kW) {
        const __m256i lo = load(&out->qw[i]);
        const __m256i hi = load(&out->qw[i + 1]);
        store(&out->qw[i], _mm256_or_si256(_mm256_srl_epi64(lo, right), _mm256_sll_epi64(hi, left)));
    }
}

Q8Z_AVX2 void dup_avx2(syndrome_t *s) { Core::dup(s->qw); }

Q8Z_AVX2 void bit_sliced_adder_avx2(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices) {
    uint64_t *v = rotated_syndrome->qw;
    constexpr uint32_t kVec = kRQw - kRQw % kW;  // 192 words in registers, the last one alone
    for (size_t k = 0; k < num_of_slices; ++k) {
        uint64_t *slice = upc->slice[k];
        for (uint32_t w = 0; w < kVec; w += kW) {
            const __m256i x = load(slice + w);
            const __m256i y = load(v + w);
            store(slice + w, _mm256_xor_si256(x, y));
            store(v + w, _mm256_and_si256(x, y));
        }
        const uint64_t x = slice[kRQw - 1];
        slice[kRQw - 1] = x ^ v[kRQw - 1];
        v[kRQw - 1] &= x;
    }
}

Q8Z_AVX2 void bit_slice_full_subtract_avx2(upc_t *upc, uint8_t val) {
    Cleaned<std::array<uint64_t, kRQw>> borrow;
    constexpr uint32_t kVec = kRQw - kRQw % kW;
    for (uint32_t k = 0; k < kSlices; ++k) {
        const uint64_t m = 0 - static_cast<uint64_t>((val >> k) & 1);
        const __m256i mv = _mm256_set1_epi64x(static_cast<int64_t>(m));
        uint64_t *slice = upc->slice[k];
        for (uint32_t w = 0; w < kVec; w += kW) {
            const __m256i x = load(slice + w);
            const __m256i b = load(borrow.data() + w);
            store(slice + w, _mm256_xor_si256(_mm256_xor_si256(x, mv), b));
            // (~x & m & ~b) | ((~x | m) & b)
            const __m256i nx = _mm256_andnot_si256(x, _mm256_set1_epi64x(-1));
            const __m256i t1 = _mm256_andnot_si256(b, _mm256_and_si256(nx, mv));
            const __m256i t2 = _mm256_and_si256(_mm256_or_si256(nx, mv), b);
            store(borrow.data() + w, _mm256_or_si256(t1, t2));
        }
        const uint64_t x = slice[kRQw - 1];
        const uint64_t b = borrow[kRQw - 1];
        slice[kRQw - 1] = x ^ m ^ b;
        borrow[kRQw - 1] = (~x & m & ~b) | ((~x | m) & b);
    }
}

}  // namespace q8z::pq::bike_r3
