// PKCS#7 padding of the padded AES and triple-DES encryptions (their decryptions remove it with
// the operation engine's padding removal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::ops::cipher {

// The pad length that was computed and could not be encoded in one byte.
struct Pkcs7EncryptPaddingErrorKinds {
  static constexpr std::string_view kTypeName = "Pkcs7EncryptPaddingError";
  enum class Kind : uint8_t { PadLength };
  static constexpr Kind kLast = Kind::PadLength;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("PadLength", "Padding length {} does not fit in one byte"),
  };
};
using Pkcs7EncryptPaddingError = core::ErrorFamily<Pkcs7EncryptPaddingErrorKinds>;

// Appends n bytes of value n, n = block_size - (length mod block_size) (1 to block_size: a whole
// block when the length is already aligned). `block_size` is a power of two; one above 255 fails
// and the data is wiped.
std::expected<util::SecureBytes, Pkcs7EncryptPaddingError> add_pkcs7_padding(util::SecureBytes data,
                                                                             size_t block_size);

}  // namespace orvelant::ops::cipher
