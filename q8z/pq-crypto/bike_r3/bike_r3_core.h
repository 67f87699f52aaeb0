// The round-3 sources share a few portable steps with rounds 1 and 2 (the windowed 64-bit base
// product, the syndrome duplication and rotation, weights and rejection draws); they are taken
// from the common BIKE body instantiated for r = 12323. Private to bike_r3/.
#pragma once

#include "pq-crypto/bike_common/bike1_core_impl.h"
#include "pq-crypto/bike_r3/bike_r3.h"

namespace q8z::pq::bike_r3 {

struct CoreParams {
    static constexpr uint32_t kR = bike_r3::kR;
};
using Core = bike::Bike1<CoreParams>;
static_assert(Core::kRSize == kRBytes && Core::kRQw == kRQw && Core::kSyndromeQw <= kSyndromeQw);

}  // namespace q8z::pq::bike_r3
