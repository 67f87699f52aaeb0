// Definitions of Bike1<P> (bike1_core.h); included only by the two round sources, which
// instantiate it.
#pragma once

#include <bit>

#include "orv/bytes.h"
#include "pq-crypto/bike_common/bike1_core.h"
#include "pq-crypto/pq_evp.h"

namespace q8z::pq::bike {

// ---- sampling ----

template <class P>
int Bike1<P>::get_rand_mod_len(uint32_t *value_out, uint32_t len, aes_ctr_prf_state *s) {
    if (len == 0) return -1;  // no value is below 0
    // The mask covers the bit width of len, so a draw is below the next power of two: len 10163
    // has 14 bits and gives mask 16383. The shift is done in 64 bits because a len with its top
    // bit set needs a shift by 32.
    const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << bit_scan_reverse(len)) - 1);
    // Values at or above len are drawn again instead of being reduced modulo len, which would
    // favour small results. The number of rounds therefore varies, and each one takes four more
    // bytes from s.
    do {
        // Four bytes straight into the (little-endian) value.
        if (aes_ctr_prf(reinterpret_cast<uint8_t *>(value_out), s, sizeof(*value_out)) != 0) return -1;
        *value_out &= mask;
    } while (*value_out >= len);
    return 0;
}

// Bits above r in the last byte are masked out of the count. Callers depend on this: decode and
// get_threshold pass a syndrome extended by dup, where those bits already belong to the second
// copy.
template <class P>
uint64_t Bike1<P>::r_bits_vector_weight(const uint8_t *v) {
    uint64_t w = 0;
    for (uint32_t i = 0; i < kRSize - 1; ++i) w += static_cast<uint64_t>(std::popcount(v[i]));
    return w + static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(v[kRSize - 1] & kLastByteMask)));
}

// Flips bit 0 only when the weight is even: weight 6 gives ~6 & 1 = 1, weight 7 gives 0.
template <class P>
void Bike1<P>::make_odd_weight(uint8_t *r) {
    r[0] ^= static_cast<uint8_t>(~r_bits_vector_weight(r) & 1);
}

template <class P>
int Bike1<P>::sample_uniform_r_bits_with_fixed_prf_context(uint8_t *r_out, aes_ctr_prf_state *s, bool odd) {
    if (aes_ctr_prf(r_out, s, kRSize) != 0) return -1;
    // The bytes hold more than r bits, and the excess is cleared so that the result is a
    // polynomial of degree below r.
    r_out[kRSize - 1] &= kLastByteMask;
    if (odd) make_odd_weight(r_out);
    return 0;
}

template <class P>
int Bike1<P>::sample_uniform_r_bits(uint8_t *r_out, const uint8_t seed[kSeedBytes], bool odd) {
    aes_ctr_prf_state s;
    if (init_aes_ctr_prf_state(&s, kMaxAesInvocations, seed) != 0) return -1;
    return sample_uniform_r_bits_with_fixed_prf_context(r_out, &s, odd);
}

// Compares entry ctr with every entry before it and returns 1 when none is equal. There is no
// early exit, so the time does not show where a duplicate sits; ctr 0 returns 1.
template <class P>
uint32_t Bike1<P>::is_new(const uint32_t *wlist, uint32_t ctr) {
    uint32_t seen = 0;
    for (uint32_t i = 0; i < ctr; ++i) seen |= secure_cmp32(wlist[i], wlist[ctr]);
    return seen ^ 1;
}

// ---- arithmetic ----

template <class P>
int Bike1<P>::gf2x_add(uint8_t *res, const uint8_t *a, const uint8_t *b, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) res[i] = a[i] ^ b[i];
    return 0;
}

// u[index & 7] read without a memory access that depends on the index (a holds secret bits):
// every entry is read and the wanted one kept by a mask.
inline uint64_t select_of_8(const uint64_t u[8], uint64_t index) {
    // Callers pass a shifted word without reducing it; only its low three bits choose the entry.
    index &= 7;
    uint64_t r = 0;
    for (uint64_t j = 0; j < 8; ++j) {
        const uint64_t x = index ^ j;
        const uint64_t keep = ((x | (0 - x)) >> 63) - 1;  // all ones when x == 0, else 0
        r |= u[j] & keep;
    }
    return r;
}

// Carry-less 64 by 64 bit product, low word in c2[0]. a is read in three-bit digits, each picking
// a precomputed multiple of b from u.
template <class P>
void Bike1<P>::gf2x_mul_1x1(uint64_t c2[2], uint64_t a, uint64_t b) {
    // A table entry is b1 times a polynomial of degree at most 2, so b1 is cut to 61 bits to keep
    // the shifted entries within 64.
    const uint64_t b1 = b & 0x1FFFFFFFFFFFFFFFULL;  // the top three bits are added at the end
    uint64_t u[8];
    u[0] = 0;
    u[1] = b1;
    u[2] = u[1] << 1;
    u[3] = u[2] ^ b1;
    u[4] = u[2] << 1;
    u[5] = u[4] ^ b1;
    u[6] = u[3] << 1;
    u[7] = u[6] ^ b1;

    // The digits at bits 0 and 3 are handled outside the loop, since i = 0 would shift g1 right by
    // 64, which is undefined.
    const uint64_t g0 = select_of_8(u, a >> 3);
    uint64_t low = select_of_8(u, a) ^ (g0 << 3);
    uint64_t high = g0 >> 61;
    for (uint32_t i = 6; i < 64; i += 6) {
        const uint64_t g1 = select_of_8(u, a >> i);
        const uint64_t g2 = select_of_8(u, a >> (i + 3));
        low ^= (g1 << i) ^ (g2 << (i + 3));
        high ^= (g1 >> (64 - i)) ^ (g2 >> (64 - (i + 3)));
    }
    // Adds a shifted by 61, 62 and 63 for the bits of b the table left out. A mask replaces the
    // branch on each bit.
    for (uint32_t i = 61; i < 64; ++i) {
        const uint64_t m = 0 - ((b >> i) & 1);
        low ^= (a << i) & m;
        high ^= (a >> (64 - i)) & m;
    }
    c2[0] = low;
    c2[1] = high;
}

// Prepares the middle product: the sums of the halves of a and b, and in tmp the two inner
// quarters of c. tmp must be saved now, because the middle product is about to overwrite those
// quarters.
template <class P>
void Bike1<P>::karatzuba_add1(uint64_t *alah, uint64_t *blbh, const uint64_t *a, const uint64_t *b, uint64_t *tmp,
                              const uint64_t *c, uint32_t h) {
    for (uint32_t i = 0; i < h; ++i) {
        alah[i] = a[i] ^ a[h + i];
        blbh[i] = b[i] ^ b[h + i];
        tmp[i] = c[h + i] ^ c[2 * h + i];
    }
}

// Finishes the middle part. c[h..3h) holds the middle product and tmp the XOR of the quarters it
// replaced, so adding tmp and the outer quarter beside each half gives the Karatsuba sum.
template <class P>
void Bike1<P>::karatzuba_add2(uint64_t *c, const uint64_t *tmp, uint32_t h) {
    for (uint32_t i = 0; i < h; ++i) {
        c[h + i] ^= c[i] ^ tmp[i];
        c[2 * h + i] ^= c[3 * h + i] ^ tmp[i];
    }
}

// Three half-size products replace four. n must be a power of two, since it is halved down to 1,
// and c takes 2n words. Each level uses 3h words of scratch, 3(n - 1) in total, so 3n is enough.
template <class P>
void Bike1<P>::karatzuba(uint64_t *c, const uint64_t *a, const uint64_t *b, uint32_t n, uint64_t *scratch) {
    if (n == 1) {
        gf2x_mul_1x1(c, a[0], b[0]);
        return;
    }
    const uint32_t h = n / 2;
    uint64_t *alah = scratch;
    uint64_t *blbh = scratch + h;
    uint64_t *tmp = scratch + 2 * h;
    uint64_t *next = scratch + 3 * h;
    // The low and high products fill the two halves of c. The three recursive calls can share next
    // because each is finished with it before the following one starts.
    karatzuba(c, a, b, h, next);
    karatzuba(c + 2 * h, a + h, b + h, h, next);
    karatzuba_add1(alah, blbh, a, b, tmp, c, h);
    karatzuba(c + h, alah, blbh, h, next);
    karatzuba_add2(c, tmp, h);
}

// Reduces modulo x^r + 1: bit r + j is added to bit j. Bit r sits at bit l of word w - 1, so each
// folded word is pieced together from two neighbours.
template <class P>
void Bike1<P>::red(uint64_t *c) {
    constexpr uint32_t w = kRQw;
    constexpr uint32_t l = kLastWordBits;
    // Ascending order matters: word w - 1 is read at i = 0, before the last step changes it.
    for (uint32_t i = 0; i < w; ++i) c[i] ^= (c[w - 1 + i] >> l) | (c[w + i] << (64 - l));
    // The bits from r up have been folded in and must now go, here and in the upper words.
    c[w - 1] &= (uint64_t{1} << l) - 1;
    secure_clean(c + w, 8 * w);
}

// Both inputs are read over all kPaddedQw words, so the words past r must be zero, and c needs
// twice that many words for the unreduced product.
template <class P>
int Bike1<P>::gf2x_mod_mul(uint64_t *c, const uint64_t *a, const uint64_t *b) {
    Cleaned<std::array<uint64_t, 3 * kPaddedQw>> scratch;
    karatzuba(c, a, b, kPaddedQw, scratch.data());
    red(c);
    return 0;
}

// ---- syndrome and decoder ----

template <class P>
void Bike1<P>::dup(uint64_t *s) {
    constexpr uint32_t w = kRQw;
    constexpr uint32_t l = kLastWordBits;
    s[w - 1] = (s[0] << l) | (s[w - 1] & ((uint64_t{1} << l) - 1));
    // Must ascend: from i = w - 1 on, the source words are ones this function has itself written.
    for (uint32_t i = 0; i < 2 * w - 1; ++i) s[w + i] = (s[i] >> (64 - l)) | (s[i + 1] << l);
}

// Bit p of out becomes bit p + bits of the periodic input, so in must have been through dup. For
// bits = 200, the word steps 2 and 1 are taken and 8 bits remain.
template <class P>
void Bike1<P>::rotate_right(uint64_t *out, const uint64_t *in, uint32_t bits) {
    // Whole words: shift by 128, 64, ..., 1 words where the remaining count allows, every step
    // done whatever the amount.
    std::memcpy(out, in, sizeof(uint64_t) * kSyndromeQw);
    uint32_t qw_num = bits >> 6;
    for (uint32_t idx = 128; idx >= 1; idx >>= 1) {
        const uint32_t m32 = secure_l32_mask(qw_num, idx);
        const uint64_t mask = 0 - static_cast<uint64_t>(m32 & 1);
        qw_num -= idx & m32;
        // After this step at most idx - 1 more words are shifted and the bit shift reads one
        // beyond, so kRQw + idx words must stay correct.
        for (uint32_t i = 0; i < kRQw + idx; ++i) out[i] = (out[i] & ~mask) | (out[i + idx] & mask);
    }
    // The remaining 0 to 63 bits.
    const uint32_t sh = bits & 63;
    const uint64_t mask = 0 - static_cast<uint64_t>((sh + 63) >> 6);  // all ones when sh != 0
    // For sh = 0 a shift by 64 would be undefined, so hs becomes 0 and the mask drops the
    // neighbour's term.
    const uint32_t hs = (64 - sh) & static_cast<uint32_t>(mask);
    for (uint32_t i = 0; i < kRQw; ++i) out[i] = (out[i] >> sh) | ((out[i + 1] << hs) & mask);
}

// The threshold rises with the syndrome weight and is truncated: weight 1000 gives 20.5021, so 20,
// and weight 0 gives 13.
template <class P>
uint8_t Bike1<P>::get_threshold(const uint64_t *s) {
    const auto weight = static_cast<uint32_t>(r_bits_vector_weight(reinterpret_cast<const uint8_t *>(s)));
    const double t = 0.0069721 * static_cast<double>(weight) + 13.53;
    return static_cast<uint8_t>(static_cast<uint32_t>(t));
}

// Computes c0*h0 + c1*h1. With the key built by calc_pk, both products contain m*g*h0*h1, which
// cancels and leaves e0*h0 + e1*h1, dependent on the error alone.
template <class P>
int Bike1<P>::compute_syndrome(uint64_t *s, const uint8_t *ct, const uint8_t *sk) {
    Cleaned<padded_r_t> h0, h1, c0, c1;
    Cleaned<dbl_padded_r_t> s0, s1;
    std::memcpy(h0.data(), sk + kSkH0, kRSize);
    std::memcpy(h1.data(), sk + kSkH1, kRSize);
    std::memcpy(c0.data(), ct, kRSize);
    std::memcpy(c1.data(), ct + kRSize, kRSize);
    if (gf2x_mod_mul(s0.data(), c0.data(), h0.data()) != 0 || gf2x_mod_mul(s1.data(), c1.data(), h1.data()) != 0) {
        return -1;
    }
    auto *s0b = reinterpret_cast<uint8_t *>(s0.data());
    gf2x_add(s0b, s0b, reinterpret_cast<const uint8_t *>(s1.data()), kRSize);
    std::memcpy(s, s0b, kRSize);
    // The copy above fills only kRSize bytes; dup sets every bit from r upward, including what s
    // held before in its last word.
    dup(s);
    return 0;
}

// Syndrome of ct with the current guess e added. It becomes zero once e equals the real error, as
// the remaining error is then zero.
template <class P>
int Bike1<P>::recompute_syndrome(uint64_t *s, const uint8_t *ct, const uint8_t *sk, const uint8_t *e) {
    Cleaned<std::array<uint8_t, kCtBytes>> tmp_ct;
    gf2x_add(tmp_ct.data(), ct, e, kRSize);
    gf2x_add(tmp_ct.data() + kRSize, ct + kRSize, e + kRSize, kRSize);
    return compute_syndrome(s, tmp_ct.data(), sk);
}

// Adds one bit to each of many counters at once: upc[k] holds bit k of every counter and v the
// bits to add. v is left holding the carries, so callers must refill it; a carry out of the last
// slice is lost.
template <class P>
void Bike1<P>::bit_sliced_adder(upc_t &upc, uint64_t *v, uint32_t slices) {
    for (uint32_t k = 0; k < slices; ++k) {
        for (uint32_t j = 0; j < kRQw; ++j) {
            const uint64_t carry = upc[k][j] & v[j];
            upc[k][j] ^= v[j];
            v[j] = carry;
        }
    }
}

// Subtracts t from every counter modulo 256 with a bitwise borrow. Slice 7 then acts as a sign:
// counter 20 with t = 23 gives 253, whose top bit is set.
template <class P>
void Bike1<P>::bit_slice_full_subtract(upc_t &upc, uint8_t t) {
    Cleaned<std::array<uint64_t, kRQw>> borrow;
    for (uint32_t k = 0; k < 8; ++k) {
        const uint64_t tk = 0 - static_cast<uint64_t>((t >> k) & 1);
        for (uint32_t j = 0; j < kRQw; ++j) {
            const uint64_t a = upc[k][j];
            const uint64_t b = borrow[j];
            upc[k][j] = a ^ tk ^ b;
            borrow[j] = (~a & tk & ~b) | ((~a | tk) & b);
        }
    }
}

// Counts, for each position p, how many syndrome bits p + wlist[j] are set, then subtracts the
// threshold. A set bit in the result means the counter is below it. The pointer leads into upc[7],
// so later additions to upc change what it shows.
template <class P>
const uint8_t *Bike1<P>::upc_below(upc_t &upc, const uint64_t *s, const uint32_t *wlist, uint64_t *work,
                                   uint8_t threshold) {
    // find_err1 and find_err2 use the same upc for both halves, so old counters must go first.
    secure_clean(upc.data(), sizeof(upc));
    for (uint32_t j = 0; j < kD; ++j) {
        rotate_right(work, s, wlist[j]);
        // After j + 1 additions no counter exceeds j + 1: higher slices cannot change.
        bit_sliced_adder(upc, work, bit_scan_reverse(j + 1));
    }
    bit_slice_full_subtract(upc, threshold);
    return reinterpret_cast<const uint8_t *>(upc[7].data());
}

// Flips in e the positions whose counter reached the threshold and records them as black; near
// misses are recorded as gray. With threshold 20, counters from 20 up are black and 17 to 19 are
// gray.
template <class P>
void Bike1<P>::find_err1(uint8_t *e, uint8_t *black, uint8_t *gray, const uint64_t *s, const wlist_t *wlist,
                         uint8_t threshold) {
    Cleaned<upc_t> upc;
    Cleaned<syndrome_t> work;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t *sign = upc_below(upc, s, wlist[i].data(), work.data(), threshold);
        uint8_t *e_i = e + i * kRSize;
        uint8_t *black_i = black + i * kRSize;
        uint8_t *gray_i = gray + i * kRSize;
        for (uint32_t k = 0; k < kRSize; ++k) {
            black_i[k] = static_cast<uint8_t>(~sign[k]);  // counter reached the threshold
            e_i[k] ^= black_i[k];
        }
        e_i[kRSize - 1] &= kLastByteMask;
        // Counters within 3 of the threshold are gray.
        for (uint32_t k = 0; k < 3; ++k) {
            // Refilled each time because the adder turns work into carries. Three additions of 1
            // lift a difference of -3 to 0, which clears its sign bit.
            std::memset(work.data(), 0xFF, kRSize);
            bit_sliced_adder(upc, work.data(), 8);
        }
        // sign now shows the raised counters, while black_i was stored before the additions;
        // removing black leaves the near misses.
        for (uint32_t k = 0; k < kRSize; ++k) gray_i[k] = static_cast<uint8_t>(~sign[k] & ~black_i[k]);
    }
}

// Flips only positions marked in pos whose counter, under the new syndrome, still reaches the
// threshold. For a black position this takes back the flip made by find_err1.
template <class P>
void Bike1<P>::find_err2(uint8_t *e, const uint8_t *pos, const uint64_t *s, const wlist_t *wlist, uint8_t threshold) {
    Cleaned<upc_t> upc;
    Cleaned<syndrome_t> work;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t *sign = upc_below(upc, s, wlist[i].data(), work.data(), threshold);
        uint8_t *e_i = e + i * kRSize;
        const uint8_t *pos_i = pos + i * kRSize;
        for (uint32_t k = 0; k < kRSize; ++k) e_i[k] ^= static_cast<uint8_t>(pos_i[k] & ~sign[k]);
        e_i[kRSize - 1] &= kLastByteMask;
    }
}

// Runs five rounds whatever happens and succeeds only if the final syndrome is zero. Once it is
// zero, further rounds do no harm: all counters are 0 and the threshold is 13, so nothing flips.
template <class P>
int Bike1<P>::decode(uint8_t *e, const uint64_t *s_in, const uint8_t *ct, const uint8_t *sk) {
    Cleaned<split_e_t> black, gray;
    Cleaned<syndrome_t> s;
    Cleaned<std::array<wlist_t, 2>> wlist;
    std::memset(e, 0, kSplitEBytes);
    std::memcpy(s.data(), s_in, sizeof(uint64_t) * kSyndromeQw);
    dup(s.data());
    read_wlists(wlist.data(), sk);

    for (uint32_t iter = 0; iter < 5; ++iter) {
        const uint8_t threshold = get_threshold(s.data());
        find_err1(e, black.data(), gray.data(), s.data(), wlist.data(), threshold);
        if (recompute_syndrome(s.data(), ct, sk, e) != 0) return -1;
        // The first round alone rechecks its black and gray positions. The syndrome is recomputed
        // after each change to e, so the gray step sees the effect of the black one.
        if (iter == 0) {
            find_err2(e, black.data(), s.data(), wlist.data(), kThresholdFix);
            if (recompute_syndrome(s.data(), ct, sk, e) != 0) return -1;
            find_err2(e, gray.data(), s.data(), wlist.data(), kThresholdFix);
            if (recompute_syndrome(s.data(), ct, sk, e) != 0) return -1;
        }
    }
    return r_bits_vector_weight(reinterpret_cast<const uint8_t *>(s.data())) == 0 ? 0 : -1;
}

// ---- KEM pieces ----

template <class P>
void Bike1<P>::split_e(uint8_t *split, const uint8_t *packed) {
    uint8_t *e0 = split;
    uint8_t *e1 = split + kRSize;
    std::memcpy(e0, packed, kRSize);
    e0[kRSize - 1] &= kLastByteMask;
    constexpr uint32_t lo = kR % 8;  // bits of e0 in the shared byte
    for (uint32_t i = 0; i < kRSize - 1; ++i) {
        e1[i] = static_cast<uint8_t>((packed[kRSize + i] << (8 - lo)) | (packed[kRSize - 1 + i] >> lo));
    }
    // Done apart from the loop, which would read one byte past the end of packed here.
    e1[kRSize - 1] = static_cast<uint8_t>((packed[2 * kRSize - 2] >> lo) & kLastByteMask);
}

template <class P>
void Bike1<P>::read_wlists(wlist_t wlist[2], const uint8_t *sk) {
    for (int i = 0; i < 2; ++i) {
        for (uint32_t j = 0; j < kD; ++j) wlist[i][j] = orv::get_le32(sk + kSkWlistOffset[i] + 4 * j);
    }
}

template <class P>
void Bike1<P>::write_wlist(uint8_t *sk, int i, const uint32_t *wlist) {
    for (uint32_t j = 0; j < kD; ++j) orv::put_le32(sk + kSkWlistOffset[i] + 4 * j, wlist[j]);
}

// Stores the polynomial in sk twice: as a list of positions for the decoder's rotations and as
// bits for the syndrome product. Both must describe the same polynomial.
template <class P>
int Bike1<P>::sample_secret_poly(uint8_t *sk, int i, uint64_t *h, aes_ctr_prf_state *prf) {
    Cleaned<wlist_t> wlist;
    if (generate_sparse_rep<kD, kR, kPaddedBytes>(h, wlist.data(), prf) != 0) return -1;
    write_wlist(sk, i, wlist.data());
    std::memcpy(sk + (i == 0 ? kSkH0 : kSkH1), h, kRSize);
    return 0;
}

// pk is (g*h1, g*h0). The factors are crossed on purpose, so that the multiples of m cancel in
// compute_syndrome.
template <class P>
int Bike1<P>::calc_pk(uint8_t *pk, const uint8_t seed[kSeedBytes], const uint64_t *h0, const uint64_t *h1) {
    Cleaned<padded_r_t> g;
    Cleaned<dbl_padded_r_t> f0, f1;
    // g has odd weight because an even one would be divisible by x + 1, a factor of x^r + 1, and
    // so have no inverse.
    if (sample_uniform_r_bits(reinterpret_cast<uint8_t *>(g.data()), seed, true) != 0) return -1;
    if (gf2x_mod_mul(f0.data(), g.data(), h1) != 0 || gf2x_mod_mul(f1.data(), g.data(), h0) != 0) return -1;
    std::memcpy(pk, f0.data(), kRSize);
    std::memcpy(pk + kRSize, f1.data(), kRSize);
    return 0;
}

// Both halves must use the same m, or the two products would not cancel in compute_syndrome. Here
// m may have either parity.
template <class P>
int Bike1<P>::encrypt_products(uint8_t *x0, uint8_t *x1, const uint8_t *pk, const uint8_t seed[kSeedBytes]) {
    Cleaned<padded_r_t> m, f0, f1;
    Cleaned<dbl_padded_r_t> p0, p1;
    if (sample_uniform_r_bits(reinterpret_cast<uint8_t *>(m.data()), seed, false) != 0) return -1;
    std::memcpy(f0.data(), pk, kRSize);
    std::memcpy(f1.data(), pk + kRSize, kRSize);
    if (gf2x_mod_mul(p0.data(), m.data(), f0.data()) != 0 || gf2x_mod_mul(p1.data(), m.data(), f1.data()) != 0) {
        return -1;
    }
    std::memcpy(x0, p0.data(), kRSize);
    std::memcpy(x1, p1.data(), kRSize);
    return 0;
}

template <class P>
int Bike1<P>::sha384(uint8_t out[kShaBytes], const uint8_t *m, size_t len) {
    const EVP_MD *md = sha384_md();
    unsigned int n = 0;
    // The length is checked as well, so a digest of another size counts as a failure.
    if (md == nullptr || EVP_Digest(m, len, out, &n, md, nullptr) != 1 || n != kShaBytes) return -1;
    return 0;
}

}  // namespace q8z::pq::bike
