// What the BIKE round 3 tests share: the member combinations this processor can run, a guard that
// forces one of them through the library's flags, and random padded polynomials.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "pq-crypto/bike_r3/bike_r3.h"
#include "pq-crypto/q8z_pq.h"
#include "tests/q8z_test_util.h"

namespace q8z_test::bike_r3 {

namespace b3 = q8z::pq::bike_r3;

struct Combo {
    std::string name;
    b3::member_choice choice;
};

// Every combination of the PCLMUL, AVX2 and AVX-512 members that this processor can run, the
// portable one first (AVX-512 without AVX2 is not a separate path: AVX-512 takes precedence).
inline std::vector<Combo> combos() {
    std::vector<Combo> out;
    for (bool pclmul : {false, true}) {
        if (pclmul && !q8z_cpu_supports_bike_r3_pclmul()) continue;
        const std::string p = pclmul ? "+pclmul" : "";
        out.push_back({"portable" + p, {pclmul, false, false}});
        if (q8z_cpu_supports_bike_r3_avx2()) out.push_back({"avx2" + p, {pclmul, true, false}});
        if (q8z_cpu_supports_bike_r3_avx512()) out.push_back({"avx512" + p, {pclmul, true, true}});
    }
    return out;
}

// Forces one combination through the library's processor flags for the guard's lifetime, then
// sets the flags from the processor again.
class ForcedMembers {
  public:
    explicit ForcedMembers(const b3::member_choice &c) {
        EXPECT_TRUE(q8z_result_is_ok(q8z_bike_r3_choose_opt_for_testing(c.pclmul, c.avx2, c.avx512)));
    }
    ~ForcedMembers() { EXPECT_EQ(q8z_pq_init(), 0); }
    ForcedMembers(const ForcedMembers &) = delete;
    ForcedMembers &operator=(const ForcedMembers &) = delete;
};

// A polynomial of r random bits in padded form; with `junk`, the 5 bits above r in the last byte
// are set as well.
inline b3::pad_r_t random_poly(std::mt19937_64 &rng, bool junk = false) {
    b3::pad_r_t p{};
    for (uint32_t i = 0; i < b3::kRQw; ++i) p.qw[i] = rng();
    p.qw[b3::kRQw - 1] &= b3::kLastQwMask;
    if (junk) p.bytes()[b3::kRBytes - 1] |= 0xF8;
    return p;
}

// A padded polynomial with `weight` distinct random coefficients set (odd weights are invertible).
inline b3::pad_r_t sparse_poly(std::mt19937_64 &rng, uint32_t weight) {
    b3::pad_r_t p{};
    for (uint32_t n = 0; n < weight;) {
        const auto pos = static_cast<uint32_t>(rng() % b3::kR);
        if ((p.qw[pos / 64] >> (pos % 64)) & 1) continue;
        p.qw[pos / 64] |= uint64_t{1} << (pos % 64);
        ++n;
    }
    return p;
}

inline Bytes poly_bytes(const b3::pad_r_t &p) { return Bytes(p.bytes(), p.bytes() + b3::kRBytes); }

inline b3::pad_r_t poly_of(const Bytes &b) {
    b3::pad_r_t p{};
    std::memcpy(p.qw, b.data(), std::min<size_t>(b.size(), b3::kRBytes));
    return p;
}

}  // namespace q8z_test::bike_r3
