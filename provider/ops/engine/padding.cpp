/*
 * Validates and strips padding in which each byte holds the padding length, returning the
 * shortened plaintext or a data error.
 */
#include "orvelant/ops/engine/padding.h"

#include "orvelant/ops/engine/loop.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::engine {

std::expected<util::SecureBytes, core::CommonDataError> get_plaintext_with_padding_removed(
    util::SecureBytes plaintext, uint64_t block_size) {
  using Kind = core::CommonDataError::Kind;
  // The plain text goes with the result: a refusal releases (and so wipes) it here.
  auto refuse = [&plaintext](Kind kind) {
    util::SecureBytes().swap(plaintext);
    return std::unexpected(core::CommonDataError(kind));
  };
  if (plaintext.empty()) {
    ORV_ERROR(kEngineTarget, "Expected plaintext in final to be non-empty");
    return refuse(Kind::DataLenRange);
  }
  const uint8_t n = plaintext.back();
  // Tested before the size, so a lone byte 9 with block size 8 is DataInvalid, not DataLenRange.
  if (n > block_size) {
    ORV_ERROR(kEngineTarget, "Found padding length greater than {} bytes: {}", block_size, static_cast<unsigned>(n));
    return refuse(Kind::DataInvalid);
  }
  // A zero would pass the loop below without a single comparison.
  if (n == 0) return refuse(Kind::DataInvalid);
  // Keeps the subtraction below from wrapping: 5, 5, 5 claims five bytes but has three.
  if (plaintext.size() < n) return refuse(Kind::DataLenRange);
  for (size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) {
      ORV_ERROR(kEngineTarget, "Padding bytes must all equal {}", static_cast<unsigned>(n));
      return refuse(Kind::DataInvalid);
    }
  }
  // 32 bytes ending in four 4s become 28; a full block of padding leaves an empty, successful
  // result.
  plaintext.resize(plaintext.size() - n);
  return plaintext;
}

}  // namespace orvelant::ops::engine
