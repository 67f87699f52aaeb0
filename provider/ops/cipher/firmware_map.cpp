#include "orvelant/ops/cipher/firmware_map.h"

namespace orvelant::ops::cipher {

std::optional<Outcome> find_outcome(const FirmwareMap& map, zeph1::FirmwareError::Kind kind) {
  for (const auto& row : map.rows) {
    if (row.firmware == kind) return row.outcome;
  }
  return std::nullopt;
}

std::optional<Outcome> log_and_find(const FirmwareMap& map, const zeph1::FirmwareError& error,
                                    std::string_view target) {
  const auto outcome = find_outcome(map, error.kind());
  if (map.log_every_error) {
    ORV_ERROR(target, fmt::runtime(map.every_text), error.debug());
    if (!outcome && !map.unmapped_text.empty()) ORV_ERROR(target, fmt::runtime(map.unmapped_text), error.debug());
  } else if (outcome) {
    ORV_ERROR(target, "{}", error.display());
  }
  return outcome;
}

}  // namespace orvelant::ops::cipher
