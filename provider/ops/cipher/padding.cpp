/*
 * Appends PKCS#7 padding, refusing pad lengths that do not fit in a byte.
 */
#include "orvelant/ops/cipher/padding.h"

namespace orvelant::ops::cipher {

std::expected<util::SecureBytes, Pkcs7EncryptPaddingError> add_pkcs7_padding(util::SecureBytes data,
                                                                             size_t block_size) {
  // The mask needs a power of two as block size. With blocks of 8, 13 bytes get 8 - 5 = 3 more and
  // 16 bytes get a whole 8.
  const size_t n = block_size - (data.size() & (block_size - 1));
  if (n > 255) {
    // SecureBytes wipes its storage as it goes.
    data.clear();
    return std::unexpected(Pkcs7EncryptPaddingError(Pkcs7EncryptPaddingError::Kind::PadLength, {n}));
  }
  data.insert(data.end(), n, static_cast<uint8_t>(n));
  return data;
}

}  // namespace orvelant::ops::cipher
