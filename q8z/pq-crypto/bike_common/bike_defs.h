// What every BIKE source shares: the wipe the optimiser cannot remove, self-wiping temporaries,
// and the small constant-time helpers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "pq-crypto/pq_common.h"

namespace q8z::pq::bike {

static_assert(std::endian::native == std::endian::little,
              "BIKE bit vectors are read as little-endian 64-bit words");

// Zero-fills n bytes through a function pointer held in a volatile variable, so the compiler
// cannot prove the stores dead and drop them.
void secure_clean(void *p, size_t n);

// A temporary that is zeroed when created and wiped with secure_clean when it goes out of scope,
// on every exit path.
template <class T>
using Cleaned = Wiped<T, secure_clean>;

// The number of significant bits of v (0 for 0).
constexpr uint32_t bit_scan_reverse(uint64_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

// 1 when a equals b, else 0, without a branch.
constexpr uint32_t secure_cmp32(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>((static_cast<uint64_t>(a ^ b) - 1) >> 63);
}

// All ones when v1 >= v2 as signed 32-bit values, else 0, without a branch.
constexpr uint32_t secure_l32_mask(uint32_t v1, uint32_t v2) {
    const int64_t d = static_cast<int64_t>(static_cast<int32_t>(v1)) - static_cast<int64_t>(static_cast<int32_t>(v2));
    const uint64_t below = static_cast<uint64_t>(d) >> 63;  // 1 when v1 < v2
    return static_cast<uint32_t>(below - 1);
}

// 1 when the len bytes of a and b are equal, else 0; every byte is compared, no early exit.
inline uint32_t secure_cmp(const uint8_t *a, const uint8_t *b, uint32_t len) {
    uint8_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
    return secure_cmp32(acc, 0);
}

}  // namespace q8z::pq::bike
