/*
 * Computes an exponential delay, base * 2^n capped at max: base 100 and n 3 give 800. The factor
 * stops at 2^32 - 1, and overflow yields max.
 */
#include "orvelant/util/retry.h"

#include <limits>

namespace orvelant::util::retry {

Duration exponential_duration_generator(uint32_t n, Duration base, Duration max) {
  const uint64_t factor = n >= 32 ? std::numeric_limits<uint32_t>::max()
                                  : std::min<uint64_t>(uint64_t{1} << n, std::numeric_limits<uint32_t>::max());
  Duration::rep product = 0;
  if (__builtin_mul_overflow(base.count(), static_cast<Duration::rep>(factor), &product)) return max;
  return std::min(Duration(product), max);
}

}  // namespace orvelant::util::retry
