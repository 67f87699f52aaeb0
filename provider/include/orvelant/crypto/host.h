// Small host-side helpers: TLS record content types, a fixed-length SHA-256 value and the minimal
// big-endian form of an unsigned integer.
//
// The end-to-end channel's record sequence numbers are carried explicitly by the shared record
// layer (orv/e2e.h: a sealed record reports its write number, open() takes the read number), so
// nothing here reaches into a TLS object for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"

namespace orvelant::crypto {

// A TLS record content type (RFC 5246).
struct RecordType {
  static constexpr uint8_t CHANGE_CIPHER_SPEC = 20;
  static constexpr uint8_t ALERT = 21;
  static constexpr uint8_t HANDSHAKE = 22;
  static constexpr uint8_t APPLICATION_DATA = 23;

  uint8_t value = 0;
  static constexpr bool is_application_data(uint8_t type) { return type == APPLICATION_DATA; }
  // The name of a known type, else the number.
  std::string debug() const;
};

struct Sha256HashErrorKinds {
  static constexpr std::string_view kTypeName = "Sha256HashError";
  enum class Kind : uint8_t { InvalidLength /* given, expected */ };
  static constexpr Kind kLast = Kind::InvalidLength;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("InvalidLength", "Invalid hash length: {}. Expected hash length: {} bytes."),
  };
};
using Sha256HashError = core::ErrorFamily<Sha256HashErrorKinds>;

class Sha256Hash {
 public:
  static constexpr size_t kSize = 32;
  static std::expected<Sha256Hash, Sha256HashError> from_hashed_vec(std::vector<uint8_t> v);
  static constexpr size_t len() { return kSize; }
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

 private:
  Sha256Hash() = default;
  std::array<uint8_t, kSize> bytes_{};
};

struct TrimBigNumberLeadingZerosErrorKinds {
  static constexpr std::string_view kTypeName = "TrimBigNumberLeadingZerosError";
  enum class Kind : uint8_t { Conversion /* OpenSSL errors */ };
  static constexpr Kind kLast = Kind::Conversion;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("Conversion", "Failed to convert big number slice to big number. Reason: {}."),
  };
};
using TrimBigNumberLeadingZerosError = core::ErrorFamily<TrimBigNumberLeadingZerosErrorKinds>;

// The same unsigned number without leading zero bytes (all zeros or nothing: empty).
std::expected<std::vector<uint8_t>, TrimBigNumberLeadingZerosError> trim_big_number_leading_zeros(
    std::span<const uint8_t> big_endian);

}  // namespace orvelant::crypto
