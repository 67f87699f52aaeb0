// BIKE-1 Level 1 round 1 (row "BIKE1r1-Level1"): r = 10163, two seeds per operation, the shared
// secret from the parallel SHA-384 hash of the packed error vector, decapsulation failing on a
// ciphertext that does not decode. The KEM entry points are declared in q8z/kem.h.
#pragma once

#include <cstdint>

#include "pq-crypto/bike_common/bike1_core.h"

namespace q8z::pq {

namespace bike_r1 {

struct Params {
    static constexpr uint32_t kR = 10163;
};
using Bike = bike::Bike1<Params>;

constexpr uint32_t kSeeds = 2;
constexpr uint32_t kSkBytes = Bike::kSkH1 + Bike::kRSize;

// (e0, e1) back to the packed 2r-bit form (kNSize bytes).
void merge_e(uint8_t *packed, const uint8_t *split);

// The parallel hash: slices of the input hashed apart, then one hash over the slice digests and
// the remainder.
constexpr uint32_t kMaxMbSlices = 8;
constexpr uint32_t kSliceRem = 111;
constexpr uint32_t compute_slice_len(uint32_t la) { return (la / kMaxMbSlices - kSliceRem) / 128 * 128 + kSliceRem; }

}  // namespace bike_r1

extern template struct bike::Bike1<bike_r1::Params>;

Q8Z_BIKE1_ROUND_NAMES(BIKE1_L1_R1, bike_r1::Bike)

// SHA-384 of len bytes of m (libcrypto); 0, or -1 when libcrypto fails.
int BIKE1_L1_R1_sha(uint8_t out48[48], uint32_t len, const uint8_t *m);
// SHA-384 of `num` consecutive slices of slice_len bytes of m, digests one after the other.
int BIKE1_L1_R1_sha_mb(uint8_t *out, const uint8_t *m, uint32_t slice_len, uint32_t num);

// out48 = SHA-384(y0 || ... || y7 || the last la - 8s bytes of m), yi = SHA-384 of slice i of s
// bytes (s = compute_slice_len(la)).
template <uint32_t la>
int BIKE1_L1_R1_parallel_hash(uint8_t out48[48], const uint8_t *m) {
    static_assert(la / bike_r1::kMaxMbSlices >= bike_r1::kSliceRem, "(la / MAX_MB_SLICES) >= SLICE_REM");
    constexpr uint32_t s = bike_r1::compute_slice_len(la);
    constexpr uint32_t rem = la - bike_r1::kMaxMbSlices * s;
    constexpr uint32_t digests = bike_r1::kMaxMbSlices * bike::kShaBytes;
    static_assert(digests + rem <= 1408);
    bike::Cleaned<std::array<uint8_t, 1408>> work;
    if (BIKE1_L1_R1_sha_mb(work.data(), m, s, 4) != 0 ||
        BIKE1_L1_R1_sha_mb(work.data() + 4 * bike::kShaBytes, m + 4 * s, s, 4) != 0) {
        return -1;
    }
    std::memcpy(work.data() + digests, m + bike_r1::kMaxMbSlices * s, rem);
    return BIKE1_L1_R1_sha(out48, digests + rem, work.data());
}

}  // namespace q8z::pq
