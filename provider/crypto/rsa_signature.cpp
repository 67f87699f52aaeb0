/*
 * Turns a byte vector into a fixed-size signature by copying it, and refuses any length but kSize
 * with an error naming both lengths.
 */
#include "orvelant/crypto/rsa_signature.h"

#include <algorithm>

namespace orvelant::crypto {

std::expected<Sha256Rsa2048Signature, ConversionError> Sha256Rsa2048Signature::from_vec_u8(
    std::vector<uint8_t> v) {
  if (v.size() != kSize) {
    return std::unexpected(ConversionError(ConversionError::Kind::InvalidLength, {v.size(), kSize}));
  }
  Sha256Rsa2048Signature s;
  std::copy(v.begin(), v.end(), s.bytes_.begin());
  return s;
}

}  // namespace orvelant::crypto
