// BIKE-1 rounds 1 and 2 arithmetic against independent oracles: the 64x64 base product against
// shift-and-XOR, the product modulo x^r - 1 against Python big-integer arithmetic, rotations of
// the periodic syndrome for every amount, decoder thresholds, the packed/split error vector and
// the round-1 parallel hash against hashlib.
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pq-crypto/bike_r1/bike1_l1_r1.h"
#include "pq-crypto/bike_r2/bike1_l1_r2.h"
#include "tests/pq/kem_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::derive;
using q8z_test::to_hex;
using B1 = q8z::pq::bike_r1::Bike;
using B2 = q8z::pq::bike_r2::Bike;
using Words = std::vector<uint64_t>;

class BikeArithTest : public Q8zTest {};

// ---- the base product ----

void shift_xor_mul(uint64_t a, uint64_t b, uint64_t out[2]) {
    out[0] = out[1] = 0;
    for (int i = 0; i < 64; ++i) {
        if (((b >> i) & 1) == 0) continue;
        out[0] ^= a << i;
        if (i > 0) out[1] ^= a >> (64 - i);
    }
}

TEST_F(BikeArithTest, BaseProductEqualsShiftAndXor) {
    std::mt19937_64 rng(49);
    std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 0}, {~0ULL, ~0ULL}, {1, ~0ULL}, {~0ULL, 1}, {0x8000000000000000ULL, 0x8000000000000000ULL},
    };
    for (int top = 0; top < 8; ++top) {  // every combination of the top three bits of b
        for (int k = 0; k < 64; ++k) {
            const uint64_t b = (rng() & 0x1FFFFFFFFFFFFFFFULL) | (static_cast<uint64_t>(top) << 61);
            cases.emplace_back(rng(), b);
        }
    }
    for (const auto &[a, b] : cases) {
        uint64_t got[2], want[2];
        q8z::pq::BIKE1_L1_R1_gf2x_mul_1x1(got, a, b);
        shift_xor_mul(a, b, want);
        EXPECT_EQ(got[0], want[0]) << std::hex << a << " " << b;
        EXPECT_EQ(got[1], want[1]) << std::hex << a << " " << b;
        q8z::pq::BIKE1_L1_R2_gf2x_mul_1x1(got, a, b);
        EXPECT_EQ(got[0], want[0]);
        EXPECT_EQ(got[1], want[1]);
    }
}

// ---- the product modulo x^r - 1 ----

// An r-bit vector (bits above r clear) from a list of set bits or from derived bytes.
template <class B>
Bytes vec_bits(std::initializer_list<uint32_t> bits) {
    Bytes v(B::kRSize, 0);
    for (uint32_t b : bits) v[b / 8] |= static_cast<uint8_t>(1 << (b % 8));
    return v;
}
template <class B>
Bytes vec_random(const std::string &label, int density_shift = 0) {
    Bytes v = derive(label, B::kRSize);
    if (density_shift > 0) {  // sparse: AND with further derived bytes
        for (int k = 0; k < density_shift; ++k) {
            const Bytes m = derive(label + " m" + std::to_string(k), B::kRSize);
            for (size_t i = 0; i < v.size(); ++i) v[i] &= m[i];
        }
    }
    v.back() &= 7;
    return v;
}

template <class B>
Words padded(const Bytes &v) {
    Words w(256, 0);
    std::memcpy(w.data(), v.data(), v.size());
    return w;
}

template <class B>
void check_mod_mul(int (*mod_mul)(uint64_t *, const uint64_t *, const uint64_t *)) {
    constexpr uint32_t r = B::kR;
    const Bytes all = [] {
        Bytes v(B::kRSize, 0xFF);
        v.back() = 7;
        return v;
    }();
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {vec_bits<B>({0}), vec_random<B>("mul a1")},               // 1 * a
        {vec_bits<B>({1}), vec_random<B>("mul a2")},               // x * a
        {vec_bits<B>({r - 1}), vec_bits<B>({r - 1})},              // x^(2r-2) = x^(r-2)
        {vec_bits<B>({r - 1}), vec_bits<B>({1})},                  // x^r = 1
        {vec_bits<B>({r - 1}), vec_random<B>("mul a3")},
        {all, all},
        {all, vec_random<B>("mul a4")},
        {Bytes(B::kRSize, 0), vec_random<B>("mul a5")},
        {vec_random<B>("mul d1"), vec_random<B>("mul d2")},
        {vec_random<B>("mul d3"), vec_random<B>("mul d4")},
        {vec_random<B>("mul s1", 6), vec_random<B>("mul d5")},     // sparse times dense
        {vec_random<B>("mul s2", 6), vec_random<B>("mul s3", 6)},
    };
    std::ostringstream py;
    py << "r = " << r << "\nfor a, b in [";
    for (const auto &[a, b] : cases) py << "('" << to_hex(a) << "','" << to_hex(b) << "'),";
    py << R"(]:
    a, b = int.from_bytes(bytes.fromhex(a), 'little'), int.from_bytes(bytes.fromhex(b), 'little')
    p = 0
    while b:
        low = b & -b
        p ^= a << (low.bit_length() - 1)
        b ^= low
    while p >> r:
        p = (p & ((1 << r) - 1)) ^ (p >> r)
    print(p.to_bytes()" << B::kRSize << R"(, 'little').hex())
)";
    std::istringstream lines(q8z_test::run_python(py.str()));
    for (const auto &[a, b] : cases) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        const Words pa = padded<B>(a), pb = padded<B>(b);
        Words c(512, 0xA5A5A5A5A5A5A5A5ULL);
        ASSERT_EQ(mod_mul(c.data(), pa.data(), pb.data()), 0);
        const auto *cb = reinterpret_cast<const uint8_t *>(c.data());
        EXPECT_EQ(to_hex(cb, B::kRSize), want) << "r " << r << " a " << to_hex(a).substr(0, 16);
        // Nothing at or above r: the rest of the last byte and every later word are zero.
        EXPECT_EQ(cb[B::kRSize - 1] & ~7, 0);
        EXPECT_TRUE(std::all_of(cb + B::kRSize, cb + 4096, [](uint8_t x) { return x == 0; }));
    }
}

TEST_F(BikeArithTest, ModMulEqualsBigIntegerProduct) {
    check_mod_mul<B1>(q8z::pq::BIKE1_L1_R1_gf2x_mod_mul);
    check_mod_mul<B2>(q8z::pq::BIKE1_L1_R2_gf2x_mod_mul);
}

// a * x is a rotated left by one bit, bit r-1 moving to bit 0; a * 1 is a.
template <class B>
void check_times_x() {
    Bytes a = vec_random<B>("times x");
    a[(B::kR - 1) / 8] |= static_cast<uint8_t>(1 << ((B::kR - 1) % 8));  // bit r-1 set
    const Words pa = padded<B>(a), one = padded<B>(vec_bits<B>({0})), x = padded<B>(vec_bits<B>({1}));
    Words c(512);
    ASSERT_EQ(B::gf2x_mod_mul(c.data(), pa.data(), one.data()), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(c.data()), reinterpret_cast<uint8_t *>(c.data()) + B::kRSize), a);
    ASSERT_EQ(B::gf2x_mod_mul(c.data(), pa.data(), x.data()), 0);
    const auto *cb = reinterpret_cast<const uint8_t *>(c.data());
    auto bit = [](const uint8_t *v, uint32_t i) { return (v[i / 8] >> (i % 8)) & 1; };
    for (uint32_t i = 0; i < B::kR; ++i) {
        ASSERT_EQ(bit(cb, i), bit(a.data(), (i + B::kR - 1) % B::kR)) << i;
    }
}

TEST_F(BikeArithTest, TimesOneAndTimesX) {
    check_times_x<B1>();
    check_times_x<B2>();
}

// ---- rotation ----

// Rotating the periodic syndrome right by k and reading bit j gives bit (j + k) mod r, for every
// k from 0 to r-1 (each expected vector is the previous one rotated by one bit).
template <class B>
void check_rotations(void (*rotate)(uint64_t *, const uint64_t *, uint32_t)) {
    constexpr uint32_t r = B::kR, w = B::kRQw;
    const Bytes s_bytes = vec_random<B>("rotate");
    typename B::syndrome_t s{};
    std::memcpy(s.data(), s_bytes.data(), B::kRSize);
    B::dup(s.data());
    const uint64_t last_mask = (uint64_t{1} << (r % 64)) - 1;

    Words want(w);
    std::memcpy(want.data(), s_bytes.data(), B::kRSize);
    typename B::syndrome_t out{};
    int mismatches = 0;
    for (uint32_t k = 0; k < r; ++k) {
        rotate(out.data(), s.data(), k);
        Words got(out.begin(), out.begin() + w);
        got[w - 1] &= last_mask;
        if (got != want && ++mismatches <= 3) ADD_FAILURE() << "r " << r << " rotation by " << k;
        // want rotated right by one more bit
        const uint64_t bit0 = want[0] & 1;
        for (uint32_t i = 0; i + 1 < w; ++i) want[i] = (want[i] >> 1) | (want[i + 1] << 63);
        want[w - 1] >>= 1;
        want[(r - 1) / 64] |= bit0 << ((r - 1) % 64);
    }
    EXPECT_EQ(mismatches, 0);

    // A few amounts bit by bit, straight from the definition.
    auto bit = [](const uint8_t *v, uint32_t i) { return (v[i / 8] >> (i % 8)) & 1; };
    for (uint32_t k : {0u, 1u, 63u, 64u, 127u, 128u, 4097u, r - 64, r - 1}) {
        rotate(out.data(), s.data(), k);
        const auto *ob = reinterpret_cast<const uint8_t *>(out.data());
        for (uint32_t j = 0; j < r; ++j) {
            ASSERT_EQ(bit(ob, j), bit(s_bytes.data(), (j + k) % r)) << "k " << k << " j " << j;
        }
    }
    // Amounts past r (a corrupt position list) stay inside the buffer (checked by ASan).
    for (uint32_t k : {r, 2 * r, 0x3FFFFFu, 0xFFFFFFFFu}) rotate(out.data(), s.data(), k);
}

TEST_F(BikeArithTest, RotationByEveryAmount) {
    check_rotations<B1>(q8z::pq::BIKE1_L1_R1_rotate_right);
    check_rotations<B2>(q8z::pq::BIKE1_L1_R2_rotate_right);
}

// ---- thresholds ----

// The threshold of a periodic syndrome whose first r bits have the given weight (the copies
// above r do not count).
template <class B>
int threshold_of_weight(uint32_t weight) {
    typename B::syndrome_t s{};
    for (uint32_t i = 0; i < weight; ++i) s[i / 64] |= uint64_t{1} << (i % 64);
    B::dup(s.data());
    return B::get_threshold(s.data());
}

// 0.0069721 * weight + 13.53, truncated: 13 for a zero syndrome, 84 (round 1) and 95 (round 2)
// for weight r.
TEST_F(BikeArithTest, Thresholds) {
    EXPECT_EQ(threshold_of_weight<B1>(0), 13);
    EXPECT_EQ(threshold_of_weight<B2>(0), 13);
    EXPECT_EQ(threshold_of_weight<B1>(1000), 20);
    EXPECT_EQ(threshold_of_weight<B2>(5000), 48);
    EXPECT_EQ(threshold_of_weight<B1>(B1::kR), 84);
    EXPECT_EQ(threshold_of_weight<B2>(B2::kR), 95);
}

// ---- error vector forms ----

// split_e puts bits 0..r-1 of the packed vector in e0 and bits r..2r-1 in e1; merge_e (round 1)
// undoes it byte for byte.
template <class B>
void check_split(void (*split)(uint8_t *, const uint8_t *)) {
    for (int k = 0; k < 4; ++k) {
        Bytes packed = derive("split " + std::to_string(k), B::kNSize);
        if (k == 1) std::fill(packed.begin(), packed.end(), 0xFF);
        packed.back() &= 0x3F;  // 2r bits: the last byte holds 6
        Bytes s(2 * B::kRSize, 0xEE);
        split(s.data(), packed.data());
        auto bit = [](const Bytes &v, size_t off, uint32_t i) { return (v[off + i / 8] >> (i % 8)) & 1; };
        for (uint32_t i = 0; i < B::kR; ++i) {
            ASSERT_EQ(bit(s, 0, i), bit(packed, 0, i)) << i;
            ASSERT_EQ(bit(s, B::kRSize, i), bit(packed, 0, B::kR + i)) << i;
        }
        EXPECT_EQ(s[B::kRSize - 1] & ~7, 0);
        EXPECT_EQ(s[2 * B::kRSize - 1] & ~7, 0);
        if constexpr (B::kR == B1::kR) {
            Bytes back(B::kNSize + 1, 0xEE);
            q8z::pq::bike_r1::merge_e(back.data(), s.data());
            EXPECT_EQ(back.back(), 0xEE);  // writes exactly 2541 bytes
            back.pop_back();
            EXPECT_EQ(back, packed);
        }
    }
}

TEST_F(BikeArithTest, SplitAndMergeErrorVector) {
    check_split<B1>(q8z::pq::BIKE1_L1_R1_split_e);
    check_split<B2>(q8z::pq::BIKE1_L1_R2_split_e);
}

// ---- the round-1 parallel hash ----

// SHA-384 over the eight 239-byte slice digests and the 629-byte remainder, recomputed with
// hashlib; the slices alone are SHA-384 of their bytes.
TEST_F(BikeArithTest, ParallelHashEqualsHashlib) {
    static_assert(q8z::pq::bike_r1::compute_slice_len(2541) == 239);
    std::ostringstream py;
    py << "import hashlib\n";
    std::vector<Bytes> inputs = {derive("parallel 1", 2541), derive("parallel 2", 2541), Bytes(2541, 0)};
    py << "for m in [";
    for (const auto &m : inputs) py << "'" << to_hex(m) << "',";
    py << R"(]:
    m = bytes.fromhex(m)
    ys = b''.join(hashlib.sha384(m[239 * i:239 * (i + 1)]).digest() for i in range(8))
    assert len(m) - 8 * 239 == 629
    print(hashlib.sha384(ys + m[8 * 239:]).hexdigest())
)";
    std::istringstream lines(q8z_test::run_python(py.str()));
    for (const auto &m : inputs) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        uint8_t out[48];
        ASSERT_EQ(q8z::pq::BIKE1_L1_R1_parallel_hash<2541>(out, m.data()), 0);
        EXPECT_EQ(to_hex(out, 48), want);
    }
    uint8_t four[4 * 48];
    const Bytes m = inputs[0];
    ASSERT_EQ(q8z::pq::BIKE1_L1_R1_sha_mb(four, m.data() + 239, 239, 4), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Bytes(four + 48 * i, four + 48 * (i + 1)),
                  q8z_test::evp_hash("SHA384", Bytes(m.begin() + 239 * (i + 1), m.begin() + 239 * (i + 2)), 48));
    }
}

}  // namespace
