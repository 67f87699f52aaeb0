// The fixed-size RSA-2048 signature (256 bytes) that login and password-change requests carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"

namespace orvelant::crypto {

// A signature of the wrong length (actual, expected).
struct ConversionErrorKinds {
  static constexpr std::string_view kTypeName = "ConversionError";
  enum class Kind : uint8_t { InvalidLength };
  static constexpr Kind kLast = Kind::InvalidLength;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("InvalidLength", "Invalid signature length: {}. The valid size is: {}"),
  };
};
using ConversionError = core::ErrorFamily<ConversionErrorKinds>;

class Sha256Rsa2048Signature {
 public:
  static constexpr size_t kSize = 256;
  // Exactly 256 bytes, copied; the vector is released.
  static std::expected<Sha256Rsa2048Signature, ConversionError> from_vec_u8(std::vector<uint8_t> v);

  static constexpr size_t len() { return kSize; }
  uint8_t* as_mut_ptr() { return bytes_.data(); }
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

 private:
  Sha256Rsa2048Signature() = default;
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace orvelant::crypto
