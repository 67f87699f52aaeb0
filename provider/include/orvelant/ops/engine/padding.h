// PKCS #7 padding removal on the host, for the padded decryptions whose final step has the last
// plain text from the HSM.
#pragma once

#include <cstdint>
#include <expected>

#include "orvelant/core/common_errors.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::ops::engine {

// The plain text without its padding (shortened in place), or DataLenRange (empty, or shorter
// than its padding) or DataInvalid (a padding length of 0 or above the block size, or padding
// bytes that differ from it). A refused plain text is wiped and nothing of it is logged.
std::expected<util::SecureBytes, core::CommonDataError> get_plaintext_with_padding_removed(
    util::SecureBytes plaintext, uint64_t block_size);

}  // namespace orvelant::ops::engine
