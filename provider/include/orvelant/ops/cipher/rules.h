// The arithmetic of the cipher streams, apart from any I/O: how pending input is cut into HSM
// requests (block size, request limit, the last block a padded decryption holds back), the
// expected output lengths the calculators answer, the AES-CTR counter block and the AES-GCM tag
// length and request budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"

namespace orvelant::ops::cipher {

// What a block-cipher family plugs into the frame.
struct BlockRules {
  size_t block_size = 16;
  size_t request_limit = 0;           // the most bytes of one update request (whole blocks)
  bool hold_back_last_block = false;  // padded decryption: the last block waits for the final step
};

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAesEcbRequestLimit = 16288;  // 0x3FA0, 1018 blocks
inline constexpr size_t kAesCbcRequestLimit = 16272;  // 0x3F90, 1017 blocks
inline constexpr size_t kAesCtrRequestLimit = 16256;  // 0x3F80, 1016 blocks

constexpr BlockRules aes_ecb_rules(bool hold_back) { return {kAesBlockSize, kAesEcbRequestLimit, hold_back}; }
constexpr BlockRules aes_cbc_rules(bool hold_back) { return {kAesBlockSize, kAesCbcRequestLimit, hold_back}; }
constexpr BlockRules aes_ctr_rules() { return {kAesBlockSize, kAesCtrRequestLimit, false}; }

inline constexpr size_t kDes3BlockSize = 8;
inline constexpr size_t kDes3EcbRequestLimit = 16288;  // 0x3FA0, 2036 blocks
inline constexpr size_t kDes3CbcRequestLimit = 16272;  // 0x3F90, 2034 blocks

constexpr BlockRules des3_ecb_rules(bool hold_back) { return {kDes3BlockSize, kDes3EcbRequestLimit, hold_back}; }
constexpr BlockRules des3_cbc_rules(bool hold_back) { return {kDes3BlockSize, kDes3CbcRequestLimit, hold_back}; }

// The length of the next request an update sends with `pending` bytes buffered: the pending
// length (less the held-back block) rounded down to whole blocks, at most the limit; 0 when fewer
// than one block (two when one is held back) are pending.
size_t next_request_length(size_t pending, const BlockRules& rules);
// Every request one update sends, in order.
std::vector<size_t> request_lengths(size_t pending, const BlockRules& rules);

// ---- expected output lengths (total: pending + asked-about input) ----

using LengthResult = std::expected<uint64_t, core::CommonDataError>;

// total = pending + input; an overflow of 64 bits is DataLenRange.
LengthResult total_length(uint64_t pending, uint64_t input);

// `target` names the log target of the error lines the rules write.
LengthResult aes_ecb_encrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target);
LengthResult aes_ecb_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target);
LengthResult aes_cbc_encrypt_length(uint64_t total, bool is_final, bool padded);
LengthResult aes_cbc_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target);
// Triple-DES: as the AES rules with 8-byte blocks, except that an ECB decryption's final total
// must be whole blocks padded or not, and the ECB rules log nothing.
LengthResult des3_ecb_encrypt_length(uint64_t total, bool is_final, bool padded);
LengthResult des3_ecb_decrypt_length(uint64_t total, bool is_final, bool padded);
LengthResult des3_cbc_encrypt_length(uint64_t total, bool is_final, bool padded);
LengthResult des3_cbc_decrypt_length(uint64_t total, bool is_final, bool padded, std::string_view target);
// The bound is 2^36 bytes (2^32 counter blocks).
inline constexpr uint64_t kAesCtrMaxLength = uint64_t{1} << 36;
LengthResult aes_ctr_length(uint64_t total, bool is_final, uint64_t max_length, bool encrypt, std::string_view target);
LengthResult aes_gcm_length(uint64_t total, bool is_final, uint64_t max_length, uint64_t tag_length,
                            bool iv_in_data, bool encrypt, std::string_view target);

// ---- AES-CTR ----

// The counter block of one operation: a fixed 12-byte prefix and a 32-bit big-endian block
// counter. `position` counts from the caller's counter up to 2^32, where the counter is used up.
class CounterBlock {
 public:
  static constexpr uint64_t kEnd = uint64_t{1} << 32;
  static constexpr std::string_view kExhaustedText = "Counter has overflowed during the AES-CTR operation.";
  static constexpr std::string_view kWillOverflowText = "Counter will overflow during AES-CTR operation.";

  explicit CounterBlock(const std::array<uint8_t, 16>& initial);
  // The prefix followed by the counter, big-endian.
  std::array<uint8_t, 16> get_counter_block() const;
  uint32_t counter() const { return static_cast<uint32_t>(position_); }
  bool exhausted() const { return position_ == kEnd; }
  // Why a request of `blocks` blocks must not be sent (its keystream would reuse counter values),
  // or nothing when it may.
  std::optional<std::string_view> refusal(uint64_t blocks) const;
  // After a request of `blocks` blocks (which refusal() admitted): the counter advances; reaching
  // 2^32 exactly uses it up (logged at warning).
  void increment_counter(uint64_t blocks, std::string_view target);

 private:
  std::array<uint8_t, 12> prefix_{};
  uint64_t position_ = 0;
};

// Blocks of a request of `length` bytes (a partial last block counts).
constexpr uint64_t blocks_of(uint64_t length) { return (length + kAesBlockSize - 1) / kAesBlockSize; }

// ---- AES-GCM ----

inline constexpr uint64_t kAesGcmRequestBudget = 16264;  // 0x3F88
inline constexpr size_t kAesGcmIvLength = 12;

// The tag length in bytes for 64, 96 or 128 bits; an error without text when absent, with the
// reason text otherwise.
std::expected<uint64_t, std::optional<std::string>> tag_length_in_bits_maybe_to_tag_length_in_bytes(
    std::optional<uint64_t> tag_len_bits);

// What the one request of a GCM message leaves for the data: 16264 less the AAD rounded up to 8
// and, for encryption, the tag. Nothing when the AAD and tag alone exceed the budget.
std::optional<uint64_t> aes_gcm_max_length(uint64_t aad_length, uint64_t tag_length, bool encrypt);

}  // namespace orvelant::ops::cipher
