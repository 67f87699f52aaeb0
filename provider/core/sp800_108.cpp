/*
 * Builds the fixed input data for SP 800-108 key derivation after checking that the counter offset
 * lies within enc_info.
 */
#include "orvelant/core/sp800_108.h"

#include "orvelant/util/log.h"

namespace orvelant::core {

namespace {
constexpr std::string_view kTarget = "orvelant_core::session::sp800_108_key_derivation::prf_data";
}

std::expected<Sp800_108FixedInputData, Sp800_108DataError> Sp800_108FixedInputData::create(
    Sp800_108CounterFormat counter_format, std::vector<uint8_t> enc_info,
    uint32_t counter_offset) {
  // An offset equal to the size is allowed, so 0 works with empty enc_info and 4 with four bytes,
  // but 5 is refused.
  if (counter_offset > enc_info.size()) {
    ORV_ERROR(kTarget, "The counter offset can't be larger than the size of enc_info.");
    return std::unexpected(Sp800_108DataError(Sp800_108DataError::Kind::Internal,
                                              CommonDataError(CommonDataError::Kind::DataInvalid)));
  }
  return Sp800_108FixedInputData(counter_format, std::move(enc_info), counter_offset);
}

}  // namespace orvelant::core
