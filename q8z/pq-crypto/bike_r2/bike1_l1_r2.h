// BIKE-1 Level 1 round 2 (row "BIKE1r2-Level1"): r = 11779, three seeds per operation, the error
// vector derived from the products through SHA-384 and the PRF, implicit rejection in
// decapsulation. The KEM entry points are declared in q8z/kem.h.
#pragma once

#include <cstdint>

#include "pq-crypto/bike_common/bike1_core.h"

namespace q8z::pq {

namespace bike_r2 {

struct Params {
    static constexpr uint32_t kR = 11779;
};
using Bike = bike::Bike1<Params>;

constexpr uint32_t kSeeds = 3;
constexpr uint32_t kSkBytes = Bike::kSkSigma1 + Bike::kRSize;

// (e0, e1) = H(x0, x1): SHA-384 of x0 || x1 keys the PRF that draws the error vector.
int function_h(uint8_t *e_out, const uint8_t *x0, const uint8_t *x1);
// The first 32 bytes of SHA-384(x0 || x1 || ct).
int get_ss(uint8_t *ss, const uint8_t *x0, const uint8_t *x1, const uint8_t *ct);

using bike::secure_cmp;

}  // namespace bike_r2

extern template struct bike::Bike1<bike_r2::Params>;

Q8Z_BIKE1_ROUND_NAMES(BIKE1_L1_R2, bike_r2::Bike)

}  // namespace q8z::pq
