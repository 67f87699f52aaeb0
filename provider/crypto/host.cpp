/*
 * Gives record types a readable name, wraps a byte vector as a SHA-256 hash once its length is
 * checked, and strips leading zeros from a big-endian number by passing it through a BIGNUM.
 */
#include "orvelant/crypto/host.h"

#include <openssl/bn.h>

#include <algorithm>
#include <limits>

#include "orvelant/crypto/ossl.h"

namespace orvelant::crypto {

std::string RecordType::debug() const {
  switch (value) {
    case CHANGE_CIPHER_SPEC: return "CHANGE_CIPHER_SPEC";
    case ALERT: return "ALERT";
    case HANDSHAKE: return "HANDSHAKE";
    case APPLICATION_DATA: return "APPLICATION_DATA";
    // An unlisted value keeps its number in the text: 99 gives "RecordType(99)".
    default: return "RecordType(" + std::to_string(value) + ")";
  }
}

// The length must match exactly before the copy, because the target array has a fixed size and
// std::copy does not check it.
std::expected<Sha256Hash, Sha256HashError> Sha256Hash::from_hashed_vec(std::vector<uint8_t> v) {
  if (v.size() != kSize) {
    return std::unexpected(Sha256HashError(Sha256HashError::Kind::InvalidLength, {v.size(), kSize}));
  }
  Sha256Hash h;
  std::copy(v.begin(), v.end(), h.bytes_.begin());
  return h;
}

// 00 00 01 02 becomes 01 02. Empty or all-zero input gives an empty vector, since the number zero
// has no bytes.
std::expected<std::vector<uint8_t>, TrimBigNumberLeadingZerosError> trim_big_number_leading_zeros(
    std::span<const uint8_t> big_endian) {
  using K = TrimBigNumberLeadingZerosError::Kind;
  // BN_bin2bn takes its length as an int, so a larger size must be refused before the cast.
  if (big_endian.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(TrimBigNumberLeadingZerosError(K::Conversion, {"input too long"}));
  }
  BignumPtr n(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
  if (!n) return std::unexpected(TrimBigNumberLeadingZerosError(K::Conversion, {OpenSslErrors::capture()}));
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(n.get())), 0);
  if (!out.empty()) BN_bn2bin(n.get(), out.data());
  return out;
}

}  // namespace orvelant::crypto
