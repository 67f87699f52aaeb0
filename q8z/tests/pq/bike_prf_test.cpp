// The BIKE pseudo-random function against AES-256-ECB of the little-endian block numbers
// (python3-cryptography), its draw boundaries and block limit; and the sampling built on it
// (masked rejection sampling, sparse vectors, odd-weight vectors) against the rules applied to
// that oracle stream.
#include <algorithm>
#include <bit>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pq-crypto/bike_r1/bike1_l1_r1.h"
#include "pq-crypto/bike_r2/bike1_l1_r2.h"
#include "tests/pq/kem_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z::pq::aes_ctr_prf_state;
using q8z::pq::kMaxAesInvocations;
using q8z_test::Bytes;
using q8z_test::derive;
using B1 = q8z::pq::bike_r1::Bike;
using B2 = q8z::pq::bike_r2::Bike;

// The first n bytes of the PRF stream of each seed: AES-256-ECB under the seed of the blocks
// i || 0^8 (i as 8 little-endian bytes), computed by python3-cryptography.
std::vector<Bytes> oracle_streams(const std::vector<Bytes> &seeds, size_t n) {
    std::ostringstream py;
    py << "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
       << "blocks = " << (n + 15) / 16 << "\n"
       << "for seed in [";
    for (const auto &s : seeds) py << "'" << q8z_test::to_hex(s) << "',";
    py << "]:\n"
       << "    enc = Cipher(algorithms.AES(bytes.fromhex(seed)), modes.ECB()).encryptor()\n"
       << "    data = b''.join(i.to_bytes(8, 'little') + bytes(8) for i in range(blocks))\n"
       << "    print(enc.update(data)[:" << n << "].hex())\n";
    std::istringstream lines(q8z_test::run_python(py.str()));
    std::vector<Bytes> out;
    for (std::string line; std::getline(lines, line);) out.push_back(q8z_test::from_hex(line));
    EXPECT_EQ(out.size(), seeds.size());
    return out;
}

std::vector<Bytes> test_seeds(const std::string &label, int count) {
    std::vector<Bytes> seeds;
    for (int i = 0; i < count; ++i) seeds.push_back(derive(label + " " + std::to_string(i), 32));
    return seeds;
}

Bytes draw(aes_ctr_prf_state &s, uint32_t len) {
    Bytes out(len + 1, 0xEE);  // one guard byte: a draw writes exactly len bytes
    EXPECT_EQ(q8z::pq::aes_ctr_prf(out.data(), &s, len), 0) << "len " << len;
    EXPECT_EQ(out.back(), 0xEE);
    out.pop_back();
    return out;
}

class BikePrfTest : public Q8zTest {};

// Draws of any sizes, in any split, continue one stream that equals the oracle's.
TEST_F(BikePrfTest, StreamIsAesEcbOfLittleEndianBlockNumbers) {
    const auto seeds = test_seeds("bike prf", 3);
    const auto streams = oracle_streams(seeds, 4096);
    const std::vector<std::vector<uint32_t>> splits = {
        {4096},
        {16, 16, 16, 4048},
        {1, 15, 16, 17, 0, 31, 32, 33, 0, 5, 11, 4, 1000, 2931},
        {3, 3, 3, 3, 3, 1, 2, 14, 48, 4016},
    };
    for (size_t k = 0; k < seeds.size(); ++k) {
        for (const auto &split : splits) {
            aes_ctr_prf_state s;
            ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, kMaxAesInvocations, seeds[k].data()), 0);
            Bytes got;
            for (uint32_t len : split) {
                const Bytes part = draw(s, len);
                got.insert(got.end(), part.begin(), part.end());
            }
            EXPECT_EQ(got, streams[k]) << "seed " << k;
        }
    }
    // Round 1 and round 2 reach the same function under their own names.
    aes_ctr_prf_state s1, s2;
    uint8_t a[40], b[40];
    ASSERT_EQ(q8z::pq::BIKE1_L1_R1_init_aes_ctr_prf_state(&s1, 10, seeds[0].data()), 0);
    ASSERT_EQ(q8z::pq::BIKE1_L1_R2_init_aes_ctr_prf_state(&s2, 10, seeds[0].data()), 0);
    ASSERT_EQ(q8z::pq::BIKE1_L1_R1_aes_ctr_prf(a, &s1, sizeof(a)), 0);
    ASSERT_EQ(q8z::pq::BIKE1_L1_R2_aes_ctr_prf(b, &s2, sizeof(b)), 0);
    EXPECT_EQ(Bytes(a, a + 40), Bytes(streams[0].begin(), streams[0].begin() + 40));
    EXPECT_EQ(Bytes(b, b + 40), Bytes(streams[0].begin(), streams[0].begin() + 40));
}

// Blocks computed by each draw, seen through the block budget: a draw served from the buffered
// bytes computes none, any other draw ends by refilling the buffer.
TEST_F(BikePrfTest, DrawBoundaries) {
    const auto seeds = test_seeds("bike prf boundaries", 1);
    const Bytes stream = oracle_streams(seeds, 128)[0];
    auto sub = [&](size_t from, size_t n) { return Bytes(stream.begin() + from, stream.begin() + from + n); };

    struct Step {
        uint32_t len;
        uint32_t blocks;  // computed by this draw
        uint8_t position_after;
    };
    const std::vector<std::vector<Step>> cases = {
        {{0, 0, 16}, {16, 2, 0}, {16, 0, 16}, {1, 1, 1}},  // 16 from new: output block + buffer
        {{5, 1, 5}, {11, 0, 16}, {0, 0, 16}, {1, 1, 1}},   // 5 + 11 fill the first block exactly
        {{17, 2, 1}, {15, 0, 16}, {32, 3, 0}},             // 32 after an empty buffer: 2 + refill
        {{15, 1, 15}, {2, 1, 1}, {47, 3, 0}},              // 15 left then 32 direct and a refill
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        aes_ctr_prf_state s;
        ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, 1000, seeds[0].data()), 0);
        EXPECT_EQ(s.position, 16);
        size_t offset = 0;
        uint32_t remaining = 1000;
        for (const Step &st : cases[c]) {
            EXPECT_EQ(draw(s, st.len), sub(offset, st.len)) << "case " << c << " len " << st.len;
            offset += st.len;
            remaining -= st.blocks;
            EXPECT_EQ(s.remaining_invocations, remaining) << "case " << c << " len " << st.len;
            EXPECT_EQ(s.position, st.position_after) << "case " << c << " len " << st.len;
        }
    }
}

// With a limit of one block, a first draw of 1 to 15 bytes succeeds and only draws from its
// buffered rest succeed afterwards; a first draw of 16 bytes or more fails. A limit of 0 is
// refused without a cipher context.
TEST_F(BikePrfTest, BlockLimit) {
    const auto seeds = test_seeds("bike prf limit", 1);
    const Bytes stream = oracle_streams(seeds, 16)[0];
    for (uint32_t first = 1; first < 16; ++first) {
        aes_ctr_prf_state s;
        ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, 1, seeds[0].data()), 0);
        EXPECT_EQ(draw(s, first), Bytes(stream.begin(), stream.begin() + first));
        EXPECT_EQ(s.remaining_invocations, 0u);
        const uint32_t rest = 16 - first;
        EXPECT_EQ(draw(s, rest), Bytes(stream.begin() + first, stream.end()));
        uint8_t out[1];
        EXPECT_EQ(q8z::pq::aes_ctr_prf(out, &s, 1), -1) << first;
        EXPECT_EQ(q8z::pq::aes_ctr_prf(out, &s, 0), 0);
    }
    for (uint32_t first : {16u, 17u, 100u}) {
        aes_ctr_prf_state s;
        ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, 1, seeds[0].data()), 0);
        Bytes out(first);
        EXPECT_EQ(q8z::pq::aes_ctr_prf(out.data(), &s, first), -1) << first;
    }

    aes_ctr_prf_state s;
    q8z_test::clear_errno();
    EXPECT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, 0, seeds[0].data()), -1);
    EXPECT_EQ(s.ks, nullptr);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_OK);  // PRF failures leave the error state alone
    uint8_t out[17];
    EXPECT_EQ(q8z::pq::aes_ctr_prf(out, &s, sizeof(out)), -1);  // never keyed
}

// Clean-up releases the context and wipes every field; it is safe to repeat.
TEST_F(BikePrfTest, CleanupWipesTheState) {
    const auto seeds = test_seeds("bike prf cleanup", 1);
    aes_ctr_prf_state s;
    ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, kMaxAesInvocations, seeds[0].data()), 0);
    draw(s, 21);
    ASSERT_NE(s.ks, nullptr);
    q8z::pq::aes_ctr_prf_state_cleanup(&s);
    EXPECT_EQ(s.ks, nullptr);
    EXPECT_EQ(Bytes(s.counter, s.counter + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(s.buffer, s.buffer + 16), Bytes(16, 0));
    EXPECT_EQ(s.remaining_invocations, 0u);
    EXPECT_EQ(s.position, 0);
    q8z::pq::finalize_aes_ctr_prf(&s);
    EXPECT_EQ(s.ks, nullptr);
}

// ---- sampling ----

// The 4-byte little-endian word at off.
uint32_t le32(const Bytes &b, size_t off) {
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 | static_cast<uint32_t>(b[off + 2]) << 16 |
           static_cast<uint32_t>(b[off + 3]) << 24;
}

// get_rand_mod_len: values masked to the bit length of len (16 -> 31, r -> 16383, 2r -> 32767),
// the first one below len taken; exactly the words up to it are consumed.
template <class B>
void check_rand_mod_len(const std::vector<Bytes> &seeds, const std::vector<Bytes> &streams, uint32_t len,
                        uint32_t mask, bool *saw_redraw, bool *saw_masked_high) {
    for (size_t k = 0; k < seeds.size(); ++k) {
        size_t pos = 0;
        uint32_t expected = 0;
        for (;; pos += 4) {
            ASSERT_LT(pos + 8, streams[k].size());
            expected = le32(streams[k], pos) & mask;
            if (expected < len) break;
            *saw_redraw = true;
            if (expected < 2 * len) *saw_masked_high = true;
        }
        aes_ctr_prf_state s;
        ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, kMaxAesInvocations, seeds[k].data()), 0);
        uint32_t value = 0xFFFFFFFF;
        ASSERT_EQ(B::get_rand_mod_len(&value, len, &s), 0);
        EXPECT_EQ(value, expected) << "len " << len << " seed " << k;
        EXPECT_EQ(draw(s, 4), Bytes(streams[k].begin() + pos + 4, streams[k].begin() + pos + 8)) << "len " << len;
    }
}

TEST_F(BikePrfTest, RandModLenMasksAndRedraws) {
    const auto seeds = test_seeds("bike rand mod len", 24);
    const auto streams = oracle_streams(seeds, 256);
    struct Case {
        uint32_t len, mask;
    };
    {
        bool redraw = false, high = false;
        check_rand_mod_len<B1>(seeds, streams, 16, 31, &redraw, &high);
        EXPECT_TRUE(redraw && high);  // 16..31 were drawn and rejected
    }
    for (const Case c : {Case{B1::kR, 16383}, Case{2 * B1::kR, 32767}}) {
        bool redraw = false, high = false;
        check_rand_mod_len<B1>(seeds, streams, c.len, c.mask, &redraw, &high);
        EXPECT_TRUE(redraw) << c.len;
    }
    for (const Case c : {Case{B2::kR, 16383}, Case{2 * B2::kR, 32767}}) {
        bool redraw = false, high = false;
        check_rand_mod_len<B2>(seeds, streams, c.len, c.mask, &redraw, &high);
        EXPECT_TRUE(redraw) << c.len;
    }
    aes_ctr_prf_state s;
    ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, kMaxAesInvocations, seeds[0].data()), 0);
    uint32_t value = 0;
    EXPECT_EQ(B1::get_rand_mod_len(&value, 0, &s), -1);  // nothing is below 0
}

// The positions generate_sparse_rep must give for a stream: masked words below len, a value
// equal to an earlier one drawn again.
std::vector<uint32_t> expected_positions(const Bytes &stream, uint32_t weight, uint32_t len, bool *saw_repeat) {
    const uint32_t mask = (1u << std::bit_width(len)) - 1;
    std::vector<uint32_t> out;
    for (size_t pos = 0; out.size() < weight; pos += 4) {
        if (pos + 4 > stream.size()) {
            ADD_FAILURE() << "stream too short";
            return out;
        }
        const uint32_t v = le32(stream, pos) & mask;
        if (v >= len) continue;
        if (std::find(out.begin(), out.end(), v) != out.end()) {
            *saw_repeat = true;
            continue;
        }
        out.push_back(v);
    }
    return out;
}

template <uint32_t weight, uint32_t len, uint32_t padded_len>
void check_sparse(const std::vector<Bytes> &seeds, const std::vector<Bytes> &streams, bool *saw_repeat,
                  int (*generate)(uint64_t *, uint32_t *, aes_ctr_prf_state *)) {
    for (size_t k = 0; k < seeds.size(); ++k) {
        const auto expected = expected_positions(streams[k], weight, len, saw_repeat);
        std::vector<uint64_t> a(padded_len / 8, 0);
        std::vector<uint32_t> wlist(weight, 0);
        aes_ctr_prf_state s;
        ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, kMaxAesInvocations, seeds[k].data()), 0);
        ASSERT_EQ(generate(a.data(), wlist.data(), &s), 0);
        EXPECT_EQ(wlist, expected) << "weight " << weight << " seed " << k;
        // Exactly the listed bits are set, nothing at or above len.
        std::vector<uint64_t> want(padded_len / 8, 0);
        for (uint32_t p : expected) want[p / 64] |= uint64_t{1} << (p % 64);
        EXPECT_EQ(a, want) << "weight " << weight << " seed " << k;
        EXPECT_EQ(std::set<uint32_t>(wlist.begin(), wlist.end()).size(), weight);
    }
}

// Exactly `weight` distinct positions below len, in draw order, a repeated value drawn again, and
// the vector has exactly those bits: secret polynomials (71 over r) and error vectors (134 over 2r)
// of both rounds.
TEST_F(BikePrfTest, SparseRepresentation) {
    const auto seeds = test_seeds("bike sparse", 20);
    const auto streams = oracle_streams(seeds, 2048);
    bool repeat_e1 = false, repeat_e2 = false, repeat_h = false;
    check_sparse<71, B1::kR, 2048>(seeds, streams, &repeat_h,
                                       q8z::pq::BIKE1_L1_R1_generate_sparse_rep<71, B1::kR, 2048>);
    check_sparse<71, B2::kR, 2048>(seeds, streams, &repeat_h,
                                       q8z::pq::BIKE1_L1_R2_generate_sparse_rep<71, B2::kR, 2048>);
    check_sparse<134, 2 * B1::kR, 4096>(seeds, streams, &repeat_e1,
                                            q8z::pq::BIKE1_L1_R1_generate_sparse_rep<134, 2 * B1::kR, 4096>);
    check_sparse<134, 2 * B2::kR, 4096>(seeds, streams, &repeat_e2,
                                            q8z::pq::BIKE1_L1_R2_generate_sparse_rep<134, 2 * B2::kR, 4096>);
    // About 40 % of the 134-position draws repeat a value: the redraw path ran.
    EXPECT_TRUE(repeat_e1);
    EXPECT_TRUE(repeat_e2);

    // secure_set_bits ORs into what is there.
    std::vector<uint64_t> a(256, 0);
    a[3] = 0x8000000000000000ULL;
    const uint32_t wl[3] = {0, 64 * 3 + 1, 64 * 255 + 63};
    q8z::pq::BIKE1_L1_R1_secure_set_bits<2048, 3>(a.data(), wl);
    EXPECT_EQ(a[0], 1u);
    EXPECT_EQ(a[3], 0x8000000000000002ULL);
    EXPECT_EQ(a[255], 0x8000000000000000ULL);
}

// Uniform r-bit vectors: the round's byte size of the stream with the last byte masked; odd-weight
// sampling differs from the raw draw only in coefficient 0, and only when the raw weight is even.
// A fixed-context draw costs 80 (round 1) or 93 (round 2) blocks.
template <class B>
void check_uniform(const std::vector<Bytes> &seeds, const std::vector<Bytes> &streams, uint32_t blocks,
                   int (*fixed)(uint8_t *, aes_ctr_prf_state *, bool)) {
    int even = 0, odd = 0;
    for (size_t k = 0; k < seeds.size(); ++k) {
        Bytes raw(streams[k].begin(), streams[k].begin() + B::kRSize);
        raw.back() &= 7;
        Bytes plain(B::kRSize), odd_w(B::kRSize);
        ASSERT_EQ(B::sample_uniform_r_bits(plain.data(), seeds[k].data(), false), 0);
        EXPECT_EQ(plain, raw);
        {
            aes_ctr_prf_state s;
            ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&s, kMaxAesInvocations, seeds[k].data()), 0);
            ASSERT_EQ(fixed(odd_w.data(), &s, true), 0);
            EXPECT_EQ(s.remaining_invocations, kMaxAesInvocations - blocks);
        }
        EXPECT_EQ(B::r_bits_vector_weight(odd_w.data()) % 2, 1u);
        Bytes diff(B::kRSize);
        for (size_t i = 0; i < diff.size(); ++i) diff[i] = raw[i] ^ odd_w[i];
        Bytes want(B::kRSize, 0);
        if (B::r_bits_vector_weight(raw.data()) % 2 == 0) {
            want[0] = 1;
            ++even;
        } else {
            ++odd;
        }
        EXPECT_EQ(diff, want) << "seed " << k;
    }
    EXPECT_GT(even, 0);
    EXPECT_GT(odd, 0);
}

TEST_F(BikePrfTest, UniformAndOddWeightSampling) {
    const auto seeds = test_seeds("bike uniform", 10);
    const auto streams = oracle_streams(seeds, 1473);
    check_uniform<B1>(seeds, streams, 80, q8z::pq::BIKE1_L1_R1_sample_uniform_r_bits_with_fixed_prf_context);
    check_uniform<B2>(seeds, streams, 93, q8z::pq::BIKE1_L1_R2_sample_uniform_r_bits_with_fixed_prf_context);
}

// The weight ignores the 5 unused bits of the last byte.
TEST_F(BikePrfTest, VectorWeightIgnoresUnusedBits) {
    Bytes v1(B1::kRSize, 0xFF), v2(B2::kRSize, 0xFF);
    EXPECT_EQ(q8z::pq::BIKE1_L1_R1_r_bits_vector_weight(v1.data()), B1::kR);
    EXPECT_EQ(q8z::pq::BIKE1_L1_R2_r_bits_vector_weight(v2.data()), B2::kR);
    Bytes z(B1::kRSize, 0);
    z.back() = 0xF8;
    EXPECT_EQ(B1::r_bits_vector_weight(z.data()), 0u);
    z.back() = 0xFC;
    EXPECT_EQ(B1::r_bits_vector_weight(z.data()), 1u);
}

}  // namespace
