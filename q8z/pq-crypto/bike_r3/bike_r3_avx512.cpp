// BIKE round 3: the AVX-512 members of gf2x_ctx, sampling_ctx and decode_ctx. They use the
// AVX-512 foundation instructions only (what the processor flag reports), each function compiled
// for that set alone (target attribute) and reached only through a table filled when the
// processor reported it.
#include <immintrin.h>

#include "pq-crypto/bike_r3/bike_r3_core.h"

// gcc 12's AVX-512 intrinsics start their results from a deliberately undefined register, which
// its own uninitialised-use warnings report wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define Q8Z_AVX512 __attribute__((target("avx512f")))

namespace q8z::pq::bike_r3 {

namespace {

constexpr uint32_t kW = 8;  // words per register

// Unaligned forms are needed because the reduction loads at offset kRQw - 1 and the rotation at i
// + 1, which fall between register boundaries.
Q8Z_AVX512 inline __m512i load(const uint64_t *p) { return _mm512_loadu_si512(p); }
Q8Z_AVX512 inline void store(uint64_t *p, __m512i v) { _mm512_storeu_si512(p, v); }

}  // namespace

// ---- arithmetic ----

Q8Z_AVX512 void karatzuba_add1_avx512(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b,
                                      uint64_t len) {
    // With the 8-word base product no half is shorter than 8 words; with the 1-word base the
    // halves shrink to 4, 2 and 1, which a whole register would overrun.
    if (len % kW != 0) return karatzuba_add1_port(alah, blbh, a, b, len);  // halves below the step
    for (uint64_t i = 0; i < len; i += kW) {
        store(alah + i, _mm512_xor_si512(load(a + i), load(a + len + i)));
        store(blbh + i, _mm512_xor_si512(load(b + i), load(b + len + i)));
    }
}

Q8Z_AVX512 void karatzuba_add2_avx512(uint64_t *z, const uint64_t *x, const uint64_t *y, uint64_t len) {
    if (len % kW != 0) return karatzuba_add2_port(z, x, y, len);
    for (uint64_t i = 0; i < len; i += kW) store(z + i, _mm512_xor_si512(load(x + i), load(y + i)));
}

Q8Z_AVX512 void karatzuba_add3_avx512(uint64_t *c, const uint64_t *mid, uint64_t len) {
    if (len % kW != 0) return karatzuba_add3_port(c, mid, len);
    for (uint64_t i = 0; i < len; i += kW) {
        const __m512i m = load(mid + i);
        store(c + len + i, _mm512_xor_si512(load(c + len + i), _mm512_xor_si512(load(c + i), m)));
        store(c + 2 * len + i, _mm512_xor_si512(load(c + 2 * len + i), _mm512_xor_si512(load(c + 3 * len + i), m)));
    }
}

Q8Z_AVX512 void gf2x_red_avx512(pad_r_t *c, const dbl_pad_r_t *a) {
    const __m128i left = _mm_cvtsi32_si128(64 - kLastQwBits);
    const __m128i right = _mm_cvtsi32_si128(kLastQwBits);
    // Since r = 192 * 64 + 35, bit 12323 is bit 35 of word 192 and must fold onto bit 0: for i =
    // 0, mid brings word 192 down by 35 bits and hi adds word 193 shifted up by 29. The last pass
    // covers words 192..199, so it also writes into the padding.
    for (uint32_t i = 0; i < kRQw + kW - 1; i += kW) {  // 200 words
        const __m512i hi = _mm512_sll_epi64(load(&a->qw[i + kRQw]), left);
        const __m512i mid = _mm512_srl_epi64(load(&a->qw[i + kRQw - 1]), right);
        store(&c->qw[i], _mm512_xor_si512(load(&a->qw[i]), _mm512_xor_si512(hi, mid)));
    }
    // Folding leaves bits above coefficient 12322 in word 192 and leftovers in words 193..199.
    // Both are cleared, because later products and squares read the padding as zeros.
    c->qw[kRQw - 1] &= kLastQwMask;
    secure_clean(&c->qw[kRQw], sizeof(uint64_t) * (kPadQw - kRQw));
}

// Bit i of c = bit (i * l mod r) of a, sixteen positions per step (see k_sqr_avx2).
Q8Z_AVX512 void k_sqr_avx512(pad_r_t *c, const pad_r_t *a, size_t l) {
    const uint8_t *base = a->bytes();
    uint8_t *out = c->bytes();
    const auto l32 = static_cast<uint32_t>(l % kR);
    alignas(64) uint32_t first[16];
    // Lane j starts at j * l mod r and moves on by 16 * l mod r, so in step n it stands at (16n +
    // j) * l mod r.
    for (uint32_t j = 0; j < 16; ++j) first[j] = static_cast<uint32_t>((uint64_t{j} * l32) % kR);
    __m512i pos = _mm512_load_si512(first);
    const __m512i step = _mm512_set1_epi32(static_cast<int>((uint64_t{16} * l32) % kR));
    const __m512i r = _mm512_set1_epi32(static_cast<int>(kR));
    const __m512i r_minus_1 = _mm512_set1_epi32(static_cast<int>(kR - 1));
    const __m512i seven = _mm512_set1_epi32(7);
    const __m512i one = _mm512_set1_epi32(1);
    for (uint32_t i = 0; i < kRBytes - 1; i += 2) {
        // Each lane reads four bytes from byte pos / 8. That is at most 1540, so the read ends by
        // byte 1543, the last one of word 192.
        const __m512i g = _mm512_i32gather_epi32(_mm512_srli_epi32(pos, 3), base, 1);
        const __mmask16 bits = _mm512_test_epi32_mask(_mm512_srlv_epi32(g, _mm512_and_si512(pos, seven)), one);
        out[i] = static_cast<uint8_t>(bits);
        out[i + 1] = static_cast<uint8_t>(bits >> 8);
        pos = _mm512_add_epi32(pos, step);
        // Both terms were below r, so the sum is below 2r and one conditional subtraction is
        // enough.
        pos = _mm512_mask_sub_epi32(pos, _mm512_cmpgt_epi32_mask(pos, r_minus_1), pos, r);
    }
    {  // the last byte: positions 12320..12335, of which the first three are coefficients
        const __m512i g = _mm512_i32gather_epi32(_mm512_srli_epi32(pos, 3), base, 1);
        const __mmask16 bits = _mm512_test_epi32_mask(_mm512_srlv_epi32(g, _mm512_and_si512(pos, seven)), one);
        out[kRBytes - 1] = static_cast<uint8_t>(bits) & kLastByteMask;
    }
    // This clears bytes 1541..1543, the rest of word 192. Later words keep what c held, so c has
    // to arrive with zero padding.
    std::memset(out + kRBytes, 0, 8 * kRQw - kRBytes);
}

// ---- sampling ----

Q8Z_AVX512 void secure_set_bits_avx512(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size) {
    constexpr uint32_t kRegs = 8;  // 64 words per pass
    Cleaned<std::array<int64_t, kMaxWlistSize>> qw_pos;
    Cleaned<std::array<uint64_t, kMaxWlistSize>> bit_mask;
    const uint32_t n = w_size < kMaxWlistSize ? w_size : kMaxWlistSize;
    for (uint32_t j = 0; j < n; ++j) {
        // The difference is read as signed. With first_pos = 12323, position 12330 becomes bit 7
        // of word 0, while position 5 becomes -12318 and word -193, which equals no lane index and
        // sets nothing.
        const auto w = static_cast<int32_t>(wlist[j] - first_pos);
        qw_pos[j] = static_cast<int64_t>(w >> 6);
        bit_mask[j] = uint64_t{1} << (static_cast<uint32_t>(w) & 63);
    }
    const __m512i lane = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t k = 0; k < kPadQw; k += kRegs * kW) {
        __m512i idx[kRegs], acc[kRegs];
        for (uint32_t q = 0; q < kRegs; ++q) {
            idx[q] = _mm512_add_epi64(lane, _mm512_set1_epi64(k + q * kW));
            acc[q] = _mm512_setzero_si512();
        }
        // Each pass compares all n positions with all 64 of its word indexes, so the memory
        // accesses do not depend on where the bits are. A repeated position is or-ed in twice and
        // stays a single set bit.
        for (uint32_t j = 0; j < n; ++j) {
            const __m512i wq = _mm512_set1_epi64(qw_pos[j]);
            const __m512i bm = _mm512_set1_epi64(static_cast<int64_t>(bit_mask[j]));
            for (uint32_t q = 0; q < kRegs; ++q) {
                acc[q] = _mm512_mask_or_epi64(acc[q], _mm512_cmpeq_epi64_mask(idx[q], wq), acc[q], bm);
            }
        }
        for (uint32_t q = 0; q < kRegs; ++q) store(&r->qw[k + q * kW], acc[q]);
    }
}

Q8Z_AVX512 int is_new_avx512(const uint32_t *wlist, uint32_t ctr) {
    const __m512i v = _mm512_set1_epi32(static_cast<int>(wlist[ctr]));
    for (uint32_t i = 0; i < ctr; i += 16) {
        const uint32_t left = ctr - i;
        // For ctr = 20 the second group has left = 4 and the mask 0xF. Entry ctr must stay out of
        // the comparison, as it would match itself.
        const auto in_range = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __m512i group = _mm512_loadu_si512(wlist + i);
        if (_mm512_mask_cmpeq_epi32_mask(in_range, group, v) != 0) return 0;  // only that it repeated shows
    }
    return 1;
}

// ---- decoder ----

namespace {

// Words to carry through each whole-word step (by step size 1, 2, 4, ..., 128): enough for the
// later steps and the bit shift, which reads words 0..200.
constexpr uint32_t kRotSpan[8] = {208, 216, 224, 232, 248, 280, 328, 456};

}  // namespace

Q8Z_AVX512 void rotate_right_avx512(syndrome_t *out, const syndrome_t *in, uint32_t bitscount) {
    std::memcpy(out->qw, in->qw, sizeof(out->qw));
    uint32_t qw = bitscount >> 6;
    // The word count is split into powers of two, largest first, and every level runs whether or
    // not it moves anything. For bitscount = 200, qw is 3 and q is 8: levels 1 and 0 move the data
    // by 2 and 1 words, then the bit shift does the last 8.
    for (int level = 7; level >= 0; --level) {
        const uint32_t step = 1u << level;
        const uint32_t m32 = bike::secure_l32_mask(qw, step);  // all ones when step words remain
        qw -= step & m32;
        const auto m = static_cast<__mmask8>(m32);
        // A level must leave correct every word that the next one reads. Level 0 writes 208 words
        // and reads up to word 208, so level 1 has to deliver 209, which its span of 216 covers. A
        // change to one span must be checked against its neighbours.
        for (uint32_t i = 0; i < kRotSpan[level]; i += kW) {
            // Both candidates are loaded whatever the mask says. Going upwards is required, as the
            // shift is in place and reads words that later passes overwrite.
            store(&out->qw[i], _mm512_mask_blend_epi64(m, load(&out->qw[i]), load(&out->qw[i + step])));
        }
    }
    const uint32_t q = bitscount & 63;  // a shift by 64 gives zero, so q = 0 needs no mask
    const __m128i right = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i left = _mm_cvtsi32_si128(static_cast<int>(64 - q));
    for (uint32_t i = 0; i < kRQw + kW - 1; i += kW) {
        const __m512i lo = load(&out->qw[i]);
        const __m512i hi = load(&out->qw[i + 1]);
        // Both loads must come before this store, because hi overlaps seven of the words being
        // replaced.
        store(&out->qw[i], _mm512_or_si512(_mm512_srl_epi64(lo, right), _mm512_sll_epi64(hi, left)));
    }
}

Q8Z_AVX512 void dup_avx512(syndrome_t *s) { Core::dup(s->qw); }

Q8Z_AVX512 void bit_sliced_adder_avx512(upc_t *upc, syndrome_t *rotated_syndrome, size_t num_of_slices) {
    uint64_t *v = rotated_syndrome->qw;
    constexpr uint32_t kVec = kRQw - kRQw % kW;  // 192 words in registers, the last one alone
    for (size_t k = 0; k < num_of_slices; ++k) {
        uint64_t *slice = upc->slice[k];
        for (uint32_t w = 0; w < kVec; w += kW) {
            const __m512i x = load(slice + w);
            const __m512i y = load(v + w);
            store(slice + w, _mm512_xor_si512(x, y));
            // v now carries into the next slice, so the caller's rotated syndrome is used up. Word
            // 192 gets the same step below in plain 64-bit arithmetic, which keeps the accesses
            // within kRQw words.
            store(v + w, _mm512_and_si512(x, y));
        }
        const uint64_t x = slice[kRQw - 1];
        slice[kRQw - 1] = x ^ v[kRQw - 1];
        v[kRQw - 1] &= x;
    }
}

Q8Z_AVX512 void bit_slice_full_subtract_avx512(upc_t *upc, uint8_t val) {
    Cleaned<std::array<uint64_t, kRQw>> borrow;
    constexpr uint32_t kVec = kRQw - kRQw % kW;
    for (uint32_t k = 0; k < kSlices; ++k) {
        const uint64_t m = 0 - static_cast<uint64_t>((val >> k) & 1);
        const __m512i mv = _mm512_set1_epi64(static_cast<int64_t>(m));
        uint64_t *slice = upc->slice[k];
        for (uint32_t w = 0; w < kVec; w += kW) {
            const __m512i x = load(slice + w);
            const __m512i b = load(borrow.data() + w);
            store(slice + w, _mm512_xor_si512(_mm512_xor_si512(x, mv), b));
            // (~x & m & ~b) | ((~x | m) & b)
            const __m512i nx = _mm512_andnot_si512(x, _mm512_set1_epi64(-1));
            const __m512i t1 = _mm512_andnot_si512(b, _mm512_and_si512(nx, mv));
            const __m512i t2 = _mm512_and_si512(_mm512_or_si512(nx, mv), b);
            store(borrow.data() + w, _mm512_or_si512(t1, t2));
        }
        const uint64_t x = slice[kRQw - 1];
        const uint64_t b = borrow[kRQw - 1];
        slice[kRQw - 1] = x ^ m ^ b;
        borrow[kRQw - 1] = (~x & m & ~b) | ((~x | m) & b);
    }
}

}  // namespace q8z::pq::bike_r3
