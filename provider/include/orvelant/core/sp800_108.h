// The derivation data of an SP 800-108 key derivation: the counter width, the two forms of the
// data (label and context, or caller-built fixed input with the counter's place in it) and their
// error. The request marshaler turns these into the HSM's derivation record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"

namespace orvelant::core {

// The width of the derivation counter in bits, held unchanged (the marshaler accepts 8, 16, 24
// and 32).
struct Sp800_108CounterFormat {
  size_t width_bits = 0;
  static constexpr Sp800_108CounterFormat create(size_t width_bits) { return {width_bits}; }
  bool operator==(const Sp800_108CounterFormat&) const = default;
};

// Derivation data that cannot be used; wraps the reason.
struct Sp800_108DataErrorKinds {
  static constexpr std::string_view kTypeName = "Sp800_108DataError";
  enum class Kind : uint8_t { Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {wraps_error("Internal")};
};
using Sp800_108DataError = ErrorFamily<Sp800_108DataErrorKinds>;

// Fixed input built by the caller; the HSM places the counter at `counter_offset` within it.
// Invariant: counter_offset <= enc_info().size().
class Sp800_108FixedInputData {
 public:
  // Takes the bytes over. An offset beyond the end is refused (logged, the bytes released) with
  // DataInvalid; an offset equal to the length puts the counter after the input.
  static std::expected<Sp800_108FixedInputData, Sp800_108DataError> create(
      Sp800_108CounterFormat counter_format, std::vector<uint8_t> enc_info,
      uint32_t counter_offset);

  Sp800_108CounterFormat counter_format() const { return counter_format_; }
  std::span<const uint8_t> enc_info() const { return enc_info_; }
  uint32_t counter_offset() const { return counter_offset_; }
  bool operator==(const Sp800_108FixedInputData&) const = default;

 private:
  Sp800_108FixedInputData(Sp800_108CounterFormat f, std::vector<uint8_t> e, uint32_t o)
      : counter_format_(f), enc_info_(std::move(e)), counter_offset_(o) {}
  Sp800_108CounterFormat counter_format_;
  std::vector<uint8_t> enc_info_;
  uint32_t counter_offset_;
};

// The derivation data handed to a derivation, in one of two forms.
struct Sp800_108DataType {
  // Label and context; the HSM builds the fixed input.
  struct Counter {
    Sp800_108CounterFormat counter_format;
    // Width in bits of the encoded length of the derived keying material (16, 32 or 64).
    size_t dkm_length_bits = 0;
    // Set: that length is the sum of all PRF output segments; clear: of all derived keys.
    bool dkm_length_method = false;
    std::vector<uint8_t> label;
    std::vector<uint8_t> context;
    bool operator==(const Counter&) const = default;
  };
  using FixedInput = Sp800_108FixedInputData;

  std::variant<Counter, FixedInput> value;

  static Sp800_108DataType counter(Counter c) { return {std::move(c)}; }
  static Sp800_108DataType fixed_input(FixedInput f) { return {std::move(f)}; }
  const Counter* as_counter() const { return std::get_if<Counter>(&value); }
  const FixedInput* as_fixed_input() const { return std::get_if<FixedInput>(&value); }
  bool operator==(const Sp800_108DataType&) const = default;
};

}  // namespace orvelant::core
