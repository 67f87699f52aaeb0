/*
 * Looks up what a firmware error means to a cipher by scanning the rows of the given map.
 * find_outcome just answers, while log_and_find also logs as the map asks; both go through
 * find_row, so they agree on the outcome.
 */
#include "orvelant/ops/cipher/firmware_map.h"

namespace orvelant::ops::cipher {

namespace {

// The first matching row wins, and nullptr means the error has no row.
const FirmwareMapRow* find_row(const FirmwareMap& map, zeph1::FirmwareError::Kind kind) {
  for (const auto& row : map.rows) {
    if (row.firmware == kind) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<Outcome> find_outcome(const FirmwareMap& map, zeph1::FirmwareError::Kind kind) {
  const auto* row = find_row(map, kind);
  return row ? std::optional<Outcome>(row->outcome) : std::nullopt;
}

std::optional<Outcome> log_and_find(const FirmwareMap& map, const zeph1::FirmwareError& error,
                                    std::string_view target) {
  const auto* row = find_row(map, error.kind());
  // Such a map can log an error without a row twice; the other maps stay silent about it.
  if (map.log_every_error) {
    ORV_ERROR(target, fmt::runtime(map.every_text), error.debug());
    if (!row && !map.unmapped_text.empty()) ORV_ERROR(target, fmt::runtime(map.unmapped_text), error.debug());
  } else if (row && !row->quiet) {
    ORV_ERROR(target, "{}", error.display());
  }
  return row ? std::optional<Outcome>(row->outcome) : std::nullopt;
}

}  // namespace orvelant::ops::cipher
