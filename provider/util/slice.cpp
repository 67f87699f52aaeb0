/*
 * Checks raw pointers, lengths and encodings before they are used as spans, vectors or record
 * counts. get_slice and get_vec share check_raw and so report the same three outcomes: an error,
 * an absent value, or a present value that may be empty. The other checks stand alone and keep no
 * state.
 */
#include "orvelant/util/slice.h"

#include <cstdlib>

#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::util {

ByteBufferExtractionError to_byte_buffer_error(const ExtractionError& e) {
  using K = ByteBufferExtractionError::Kind;
  switch (e.kind()) {
    case ExtractionError::Kind::InvalidLengthForNullPointer:
      return ByteBufferExtractionError(K::InvalidLengthForNullPointer,
                                       {e.args().begin(), e.args().end()});
    case ExtractionError::Kind::TooManyItems:
      return ByteBufferExtractionError(K::TooManyItems, {e.args().begin(), e.args().end()});
  }
  // Reached only if the kind holds a value outside the enumerators handled above; it keeps the
  // return defined.
  return ByteBufferExtractionError(K::TooManyItems, {e.args().begin(), e.args().end()});
}

std::expected<void, MemoryFreeError> free_malloced_pointer(void* block, size_t size) {
  // Unlike std::free, null is reported as an error. For other pointers, size must not exceed the
  // allocation, because that many bytes are overwritten before the free.
  if (!block) return std::unexpected(MemoryFreeError(MemoryFreeError::Kind::NullPointer));
  cleanse(block, size);
  detail::notify_release({static_cast<const uint8_t*>(block), size}, false);
  std::free(block);
  return {};
}

namespace {
constexpr std::string_view kSliceTarget = "orvelant_utils::slice";

// Returns false for null with length 0, meaning absent, and true for a usable pointer, even with
// length 0. The null test comes first, so a null pointer with a huge length is reported as a
// null-pointer error, not as too many items.
std::expected<bool, ExtractionError> check_raw(const uint8_t* p, uint64_t length) {
  if (!p) {
    if (length == 0) return false;
    ORV_DEBUG(kSliceTarget, "Null pointer but length is {}.", length);
    return std::unexpected(
        ExtractionError(ExtractionError::Kind::InvalidLengthForNullPointer, {length}));
  }
  if (length > kMaxItems) {
    return std::unexpected(ExtractionError(ExtractionError::Kind::TooManyItems, {length, kMaxItems}));
  }
  ORV_TRACE(kSliceTarget, "Extracting from raw parts");
  return true;
}
}  // namespace

std::expected<std::optional<std::span<const uint8_t>>, ExtractionError> get_slice(
    const uint8_t* p, uint64_t length) {
  auto ok = check_raw(p, length);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return std::optional<std::span<const uint8_t>>();
  // The span borrows the caller's memory, which must outlive it; get_vec copies instead.
  return std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(p, length));
}

std::expected<std::optional<std::vector<uint8_t>>, ExtractionError> get_vec(const uint8_t* p,
                                                                            uint64_t length) {
  auto ok = check_raw(p, length);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(p, p + length));
}

std::expected<void, ConversionError> check_element(std::span<const uint8_t> bytes, size_t size) {
  ORV_TRACE("orvelant_utils::element", "Byte slice length: {}, expect element size {}",
            bytes.size(), size);
  // Empty input has its own error, even when the expected size is 0.
  if (bytes.empty()) return std::unexpected(ConversionError(ConversionError::Kind::EmptySlice));
  if (bytes.size() != size) {
    return std::unexpected(
        ConversionError(ConversionError::Kind::InvalidLengthOfSlice, {size, bytes.size()}));
  }
  return {};
}

bool is_valid_utf8(std::span<const uint8_t> s) {
  // Smallest code point allowed for each count of continuation bytes. It rejects overlong forms:
  // C0 80 decodes to 0, below 0x80.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The lead byte and its n continuation bytes must all remain: with n = 2, two bytes left is a
    // truncated sequence.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    // Also refuses encoded surrogates, such as ED A0 80, which decodes to 0xD800.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::expected<uint64_t, ByteBufferExtractionError> record_count(uint64_t byte_length,
                                                                uint64_t record_size) {
  // Testing for zero first keeps the remainder from dividing by zero. A length of 48 with records
  // of 16 gives 3, while 50 is unaligned.
  if (record_size == 0 || byte_length % record_size != 0) {
    return std::unexpected(ByteBufferExtractionError(
        ByteBufferExtractionError::Kind::UnalignedByteLength, {byte_length, record_size}));
  }
  const uint64_t count = byte_length / record_size;
  if (count > kMaxItems) {
    return std::unexpected(ByteBufferExtractionError(ByteBufferExtractionError::Kind::TooManyItems,
                                                     {count, kMaxItems}));
  }
  return count;
}

std::expected<void, core::CommonDataError> ensure_data_size_u64_doesnt_exceed_limit(
    uint64_t length, uint64_t limit) {
  // The limit is inclusive.
  if (length <= limit) return {};
  ORV_ERROR("orvelant_provider::common::validation",
            "Data length {} for this operation is larger than expected {}", length, limit);
  return std::unexpected(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}

}  // namespace orvelant::util
