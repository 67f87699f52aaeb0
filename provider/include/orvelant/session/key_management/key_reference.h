// Key references: the bytes that stand for an EC or RSA key made in the HSM outside it. A
// reference of requested length L is the marker EA FC FC EE once (EC) or twice (RSA), the key's
// 64-bit handle in little-endian order, then as many whole markers as fit in what is left of L.
// Bytes without the markers are refused: such a key was not made in the HSM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"

namespace orvelant::session::key_management {

struct KeyReferenceErrorKinds {
  static constexpr std::string_view kTypeName = "KeyReferenceError";
  enum class Kind : uint8_t {
    UnsupportedKeyType,                    // KeyType
    BufferTooSmall,                        // length given, minimum length
    BuildAttribute,                        // the attribute builder's error
    MinimumKeyReferenceLengthOverflow,     // prefix length, handle length
    KeyReferenceRemainingLengthUnderflow,  // total length, minimum length
    KeyReferencePrefixDivideByZero,        // prefix length, marker length
    KeyReferenceSuffixDivideByZero,        // remaining length, marker length
    UnexpectedAttribute,                   // the attribute received (name)
    InvalidKeyReferencePrefix,
    InvalidKeyReferenceSuffix,
    UnexpectedLength,  // expected length, length found
  };
  static constexpr Kind kLast = Kind::UnexpectedLength;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("UnsupportedKeyType", "KeyType {} is not supported for KeyReference"),
      core::caller_row("BufferTooSmall",
                       "Input buffer length {} is too small for the KeyReference. Must be at least {}"),
      {"BuildAttribute", "Failed to move KeyReference into an owned Attribute. Inner error: {inner}",
       core::CauseRule::Caller, core::RetryRule::No, core::SourceRule::Inner},
      core::caller_row("MinimumKeyReferenceLengthOverflow",
                       "Checked addition of offset '{}' and key handle length '{}' resulted in an "
                       "overflow"),
      core::caller_row("KeyReferenceRemainingLengthUnderflow",
                       "Checked subtraction of total KeyReference length '{}' and minimum length "
                       "'{}' resulted in an underflow"),
      core::caller_row("KeyReferencePrefixDivideByZero",
                       "Checked division of offset length '{}' and KeyReference pattern length "
                       "'{}' resulted in a divide-by-zero error"),
      core::caller_row("KeyReferenceSuffixDivideByZero",
                       "Checked division of remaining KeyReference length '{}' and KeyReference "
                       "pattern length '{}' resulted in a divide-by-zero error"),
      {"UnexpectedAttribute", "Got an unexpected attribute when querying for KeyType for KeyReference",
       core::CauseRule::Caller, core::RetryRule::Yes},
      core::caller_row("InvalidKeyReferencePrefix",
                       "Key reference does not begin with expected pattern. This key is not created "
                       "in HSM"),
      core::caller_row("InvalidKeyReferenceSuffix",
                       "Key reference does not end with expected pattern. This key is not created in "
                       "HSM"),
      core::caller_row("UnexpectedLength", "Expect KeyReference to be {} bytes, but found {} bytes"),
  };
};
using KeyReferenceError = core::ErrorFamily<KeyReferenceErrorKinds>;

// The KeyReference attribute of the key `handle` of type `key_type`, requested `length` bytes
// long (the reference is up to 3 bytes shorter when the tail does not hold whole markers).
std::expected<core::Attribute, KeyReferenceError> construct_key_reference(size_t length,
                                                                          uint64_t handle,
                                                                          core::KeyType key_type);
// The handle a reference carries, for a key of type `key_type`.
std::expected<uint64_t, KeyReferenceError> extract_key_handle_from_key_reference(
    std::span<const uint8_t> reference, core::KeyType key_type);

}  // namespace orvelant::session::key_management
