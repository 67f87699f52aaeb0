// Helpers for memory and records handed over by the client API library, and the data-length
// check of streaming operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"

namespace orvelant::util {

using core::Arg;
using core::CauseRule;
using core::ErrorFamily;
using core::RetryRule;
using core::KindRow;

inline constexpr uint64_t kMaxItems = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct ExtractionErrorKinds {
  static constexpr std::string_view kTypeName = "ExtractionError";
  enum class Kind : uint8_t { InvalidLengthForNullPointer, TooManyItems };
  static constexpr Kind kLast = Kind::TooManyItems;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidLengthForNullPointer",
                       "Length for null pointer is expected to be 0. Found `{}`"),
      core::caller_row("TooManyItems",
                       "Expected number of items to be less than `{1}`. Found `{0}`"),
  };
};
using ExtractionError = ErrorFamily<ExtractionErrorKinds>;

struct ByteBufferExtractionErrorKinds {
  static constexpr std::string_view kTypeName = "ByteBufferExtractionError";
  enum class Kind : uint8_t { InvalidLengthForNullPointer, UnalignedByteLength, TooManyItems };
  static constexpr Kind kLast = Kind::TooManyItems;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidLengthForNullPointer",
                       "Length for null pointer is expected to be 0. Found `{}`"),
      core::caller_row("UnalignedByteLength",
                       "Expected pointer to be integral multiples of {1}. Found `{0}`"),
      core::caller_row("TooManyItems",
                       "Expected number of items to be less than `{1}`. Found `{0}`"),
  };
};
using ByteBufferExtractionError = ErrorFamily<ByteBufferExtractionErrorKinds>;
ByteBufferExtractionError to_byte_buffer_error(const ExtractionError& e);

// The element-conversion error.
struct ConversionErrorKinds {
  static constexpr std::string_view kTypeName = "ConversionError";
  enum class Kind : uint8_t {
    EmptySlice,
    InvalidLengthOfSlice,  // expected bytes, received bytes
    BadAlignment,          // required alignment
    SizeOfTypeTooLarge,    // size
    UndersizedSlice,
    InvalidUTF8,
    InvalidEnumValue,  // value, enum name
    IntConversionError,
  };
  static constexpr Kind kLast = Kind::IntConversionError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("EmptySlice", "Empty slice is not allowed."),
      core::caller_row("InvalidLengthOfSlice",
                       "Invalid length of slice. Expect {} bytes, but got {} bytes."),
      core::caller_row("BadAlignment", "Bad alignment, expect alignment of {}."),
      core::caller_row("SizeOfTypeTooLarge",
                       "Size of type {} is larger than the maximum signed machine-word value "
                       "9223372036854775807"),
      core::caller_row("UndersizedSlice", "Slice too short for given variable length type"),
      core::caller_row("InvalidUTF8", "Bytes are invalid UTF8"),
      core::caller_row("InvalidEnumValue", "Invalid numerical value of {} for enum {}"),
      core::caller_row("IntConversionError", "Invalid integer conversion"),
  };
};
using ConversionError = ErrorFamily<ConversionErrorKinds>;

struct MemoryFreeErrorKinds {
  static constexpr std::string_view kTypeName = "MemoryFreeError";
  enum class Kind : uint8_t { NullPointer };
  static constexpr Kind kLast = Kind::NullPointer;
  static constexpr KindRow kVariants[] = {
      {"MemoryFreeError", "Null pointer cannot be specified for free.", CauseRule::System,
       RetryRule::No},
  };
};
using MemoryFreeError = ErrorFamily<MemoryFreeErrorKinds>;

// Wipes `size` bytes of a block that the client API library allocated, then frees it. A null
// pointer is refused and nothing is freed.
std::expected<void, MemoryFreeError> free_malloced_pointer(void* block, size_t size);

// A borrowed range over (pointer, length) from the library: nothing for (null, 0).
std::expected<std::optional<std::span<const uint8_t>>, ExtractionError> get_slice(
    const uint8_t* p, uint64_t length);
// As get_slice, but an owned copy.
std::expected<std::optional<std::vector<uint8_t>>, ExtractionError> get_vec(const uint8_t* p,
                                                                            uint64_t length);

// Checks that a range is exactly one record of `size` bytes (the range is copied out by the
// caller, so no alignment is required).
std::expected<void, ConversionError> check_element(std::span<const uint8_t> bytes, size_t size);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);

// The number of fixed-size records in a buffer of records.
std::expected<uint64_t, ByteBufferExtractionError> record_count(uint64_t byte_length,
                                                                uint64_t record_size);

// Success when length <= limit; otherwise logs the overrun and gives DataLenRange.
std::expected<void, core::CommonDataError> ensure_data_size_u64_doesnt_exceed_limit(
    uint64_t length, uint64_t limit);

}  // namespace orvelant::util
