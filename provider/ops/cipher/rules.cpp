/*
 * Does the arithmetic of the cipher streams: where pending data is cut into requests, how long the
 * output will be, how far an AES-CTR counter may run, and which AES-GCM tag and data lengths fit.
 * The length functions take pending and new bytes as one total, and is_final selects between an
 * update and the end of the stream; a length that cannot be served becomes DataLenRange. Limits
 * are tested before the unsigned sums and differences they protect. A counter must be asked for a
 * refusal before it is incremented, because the increment stops at the end without reporting
 * failure.
 */
#include "orvelant/ops/cipher/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "orvelant/util/log.h"

namespace orvelant::ops::cipher {

namespace {

using DataError = core::CommonDataError;

std::unexpected<DataError> data_len_range() { return std::unexpected(DataError(DataError::Kind::DataLenRange)); }

// m must not be zero. The result never exceeds n, so nothing can overflow: 25 with m = 8 gives 24.
uint64_t round_down(uint64_t n, uint64_t m) { return n - n % m; }

// Whole blocks only (the unpadded final rows).
LengthResult aligned_or_refused(uint64_t total, std::string_view target) {
  if (total % kAesBlockSize == 0) return total;
  ORV_ERROR(target, "Data is of length {} and is not block aligned. Data length should be a multiple of {}.", total,
            kAesBlockSize);
  return data_len_range();
}

// The next multiple of the block above total (a whole block more when total is aligned).
LengthResult padded_length(uint64_t total, uint64_t block = kAesBlockSize) {
  const uint64_t base = round_down(total, block);
  // Tested before adding, as the unsigned sum would wrap to a small length.
  if (base > std::numeric_limits<uint64_t>::max() - block) return data_len_range();
  return base + block;
}

}  // namespace

// Length of the next request, or 0 when the data has to wait. With blocks of 16 and the last one
// held back, 40 pending bytes leave 24 available, of which 16 are sent. request_limit must itself
// be a multiple of the block size, or a full request would end inside a block.
size_t next_request_length(size_t pending, const BlockRules& rules) {
  const size_t held = rules.hold_back_last_block ? rules.block_size : 0;
  // This test also keeps the subtraction below from wrapping.
  if (pending < rules.block_size + held) return 0;
  const size_t available = pending - held;
  return std::min(available - available % rules.block_size, rules.request_limit);
}

std::vector<size_t> request_lengths(size_t pending, const BlockRules& rules) {
  std::vector<size_t> out;
  // Every cut is above zero and at most pending, so the loop ends and the subtraction cannot wrap.
  for (size_t n = next_request_length(pending, rules); n > 0; n = next_request_length(pending, rules)) {
    out.push_back(n);
    pending -= n;
  }
  return out;
}

LengthResult total_length(uint64_t pending, uint64_t input) {
  if (pending > std::numeric_limits<uint64_t>::max() - input) return data_len_range();
  return pending + input;
}

LengthResult aes_ecb_encrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target) {
  if (!is_final) return total < kAesBlockSize ? 0 : round_down(total, kAesBlockSize);
  if (!padded) return aligned_or_refused(total, target);
  return padded_length(total);
}

LengthResult aes_ecb_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target) {
  if (!is_final) {
    if (total < kAesBlockSize) return 0;
    const uint64_t whole = round_down(total, kAesBlockSize);
    // Mirrors the block held back by next_request_length: a total of 40 has 32 in whole blocks and
    // yields 16.
    return padded ? whole - kAesBlockSize : whole;
  }
  if (!padded) return aligned_or_refused(total, target);
  if (total % kAesBlockSize == 0) return total;
  if (total >= std::numeric_limits<uint64_t>::max() - (kAesBlockSize - 1)) return data_len_range();
  // The padded final answers with the length before unpadding, rounded up to a block: 20 gives 32.
  // The test above it keeps this sum from wrapping.
  return round_down(total, kAesBlockSize) + kAesBlockSize;
}

namespace {

LengthResult cbc_encrypt_length(uint64_t total, bool is_final, bool padded, uint64_t block) {
  if (!is_final) return round_down(total, block);
  if (!padded) {
    if (total % block != 0) return data_len_range();
    return total;
  }
  return padded_length(total, block);
}

LengthResult cbc_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target, uint64_t block) {
  if (!is_final) {
    if (total < block) return 0;
    // Taking the held-back block off before rounding gives the same as doing it afterwards: with
    // blocks of 8, a padded total of 24 yields 16 and one of 15 yields 0.
    return padded ? round_down(total - block, block) : round_down(total, block);
  }
  if (total % block != 0) {
    ORV_ERROR(target, "Expected total input length to be a multiple of {}, got: {}", block, total);
    return data_len_range();
  }
  return total;
}

}  // namespace

LengthResult aes_cbc_encrypt_length(uint64_t total, bool is_final, bool padded) {
  return cbc_encrypt_length(total, is_final, padded, kAesBlockSize);
}

LengthResult aes_cbc_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target) {
  return cbc_decrypt_length(total, is_final, padded, target, kAesBlockSize);
}

LengthResult des3_ecb_encrypt_length(uint64_t total, bool is_final, bool padded) {
  if (!is_final) return round_down(total, kDes3BlockSize);
  if (padded) return padded_length(total, kDes3BlockSize);
  if (total % kDes3BlockSize != 0) return data_len_range();
  return total;
}

LengthResult des3_ecb_decrypt_length(uint64_t total, bool is_final, bool padded) {
  if (is_final) {
    // The final length must be aligned with or without padding; padded matters only to updates,
    // which keep one block back.
    if (total % kDes3BlockSize != 0) return data_len_range();
    return total;
  }
  if (total < kDes3BlockSize) return 0;
  return round_down(padded ? total - kDes3BlockSize : total, kDes3BlockSize);
}

LengthResult des3_cbc_encrypt_length(uint64_t total, bool is_final, bool padded) {
  return cbc_encrypt_length(total, is_final, padded, kDes3BlockSize);
}

LengthResult des3_cbc_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target) {
  return cbc_decrypt_length(total, is_final, padded, target, kDes3BlockSize);
}

LengthResult aes_ctr_length(uint64_t total, bool is_final, uint64_t max_length, bool encrypt, std::string_view target) {
  if (total > max_length) {
    if (encrypt) {
      ORV_ERROR(target, "Maximum size {} of AES CTR encrypt request reached. Plaintext length: {}", max_length, total);
      ORV_ERROR(target, "{}", DataError(DataError::Kind::DataLenRange).display());
    } else {
      ORV_ERROR(target, "Maximum size {} of AES CTR decrypt request reached. Ciphertext length: {}", max_length,
                total);
    }
    return data_len_range();
  }
  // The end may fall inside a block: 110 bytes give 110 here, but 96 in an update.
  if (is_final) return total;
  return round_down(total, kAesBlockSize);
}

LengthResult aes_gcm_length(uint64_t total, bool is_final, uint64_t max_length, uint64_t tag_length,
                            bool iv_in_data, bool encrypt, std::string_view target) {
  if (total > max_length) {
    ORV_ERROR(target, "Maximum size {} of AES GCM {} request reached. {} length: {}", max_length,
              encrypt ? "encrypt" : "decrypt", encrypt ? "Plaintext" : "Ciphertext", total);
    return data_len_range();
  }
  // No output is expected before the end; only the final answer counts the tag and, if it travels
  // with the data, the IV. With a 16-byte tag and a 12-byte IV, 100 bytes encrypt to 128, and 28
  // bytes decrypt to 0.
  if (!is_final) return 0;
  const uint64_t extra = tag_length + (iv_in_data ? kAesGcmIvLength : 0);
  if (encrypt) return total_length(total, extra);
  if (total < extra) return data_len_range();
  return total - extra;
}

CounterBlock::CounterBlock(const std::array<uint8_t, 16>& initial) {
  std::copy_n(initial.begin(), prefix_.size(), prefix_.begin());
  // The last four bytes are read big-endian into 64 bits, which leaves room for the position just
  // past the largest 32-bit counter.
  position_ = (uint64_t{initial[12]} << 24) | (uint64_t{initial[13]} << 16) | (uint64_t{initial[14]} << 8) |
              uint64_t{initial[15]};
}

std::array<uint8_t, 16> CounterBlock::get_counter_block() const {
  std::array<uint8_t, 16> block{};
  std::copy(prefix_.begin(), prefix_.end(), block.begin());
  const uint32_t c = counter();
  block[12] = static_cast<uint8_t>(c >> 24);
  block[13] = static_cast<uint8_t>(c >> 16);
  block[14] = static_cast<uint8_t>(c >> 8);
  block[15] = static_cast<uint8_t>(c);
  return block;
}

// Zero blocks pass even on a used-up counter. From FF FF FF FF one block is still accepted, but
// two are refused. The subtraction cannot wrap, since increment_counter never moves the position
// beyond kEnd.
std::optional<std::string_view> CounterBlock::refusal(uint64_t blocks) const {
  if (blocks == 0) return std::nullopt;
  if (exhausted()) return kExhaustedText;
  if (blocks > kEnd - position_) return kWillOverflowText;
  return std::nullopt;
}

void CounterBlock::increment_counter(uint64_t blocks, std::string_view target) {
  ORV_TRACE(target, "counter block is currently: {}(0x{:08X})", counter(), counter());
  position_ = std::min(position_ + blocks, kEnd);
  if (exhausted()) {
    ORV_WARN(target,
             "Counter has been maxed. The next attempt to use this counter for an operation will result in overflow");
  }
  ORV_TRACE(target, "counter block incremented to: {}(0x{:08X})", counter(), counter());
}

std::expected<uint64_t, std::optional<std::string>> tag_length_in_bits_maybe_to_tag_length_in_bytes(
    std::optional<uint64_t> tag_len_bits) {
  // An absent length gives an empty error and a bad one gives a text, so callers can tell the two
  // apart.
  if (!tag_len_bits) return std::unexpected(std::nullopt);
  const uint64_t bits = *tag_len_bits;
  if (bits >= 64 && bits <= 128 && bits % 32 == 0) return bits / 8;
  return std::unexpected(
      fmt::format("Tag length {} should be a multiple of 32 between {} bits and {} bits", bits, 64, 128));
}

// Data bytes left in the budget once the AAD, rounded up to 8, and for encryption the tag are
// counted. An AAD of 20 counts as 24, so a 16-byte tag leaves 40 less than the budget.
std::optional<uint64_t> aes_gcm_max_length(uint64_t aad_length, uint64_t tag_length, bool encrypt) {
  if (aad_length > std::numeric_limits<uint64_t>::max() - 7) return std::nullopt;
  const uint64_t rounded = (aad_length + 7) / 8 * 8;
  const uint64_t used = rounded + (encrypt ? tag_length : 0);
  // rounded is tested on its own because the sum can wrap: 2^64 - 8 plus a tag of 16 would come
  // out as 8.
  if (rounded > kAesGcmRequestBudget || used > kAesGcmRequestBudget) return std::nullopt;
  return kAesGcmRequestBudget - used;
}

}  // namespace orvelant::ops::cipher
