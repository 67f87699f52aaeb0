/*
 * Packs a 64-bit key handle into a byte string framed by repeated markers, and reads it back.
 * Building writes the prefix markers, the handle in little-endian order and as many whole markers
 * as still fit the requested length. Reading checks the same frame before it decodes the handle.
 * Both directions take the prefix size from the key type, so a reference has to be read with a
 * type that has the same prefix as the one it was built with.
 */
#include "orvelant/session/key_management/key_reference.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "orvelant/zeph1/attribute.h"

namespace orvelant::session::key_management {

namespace {

using RefKind = KeyReferenceError::Kind;

// The marker: 0xEEFCFCEA in little-endian order.
constexpr std::array<uint8_t, 4> kMarker = {0xEA, 0xFC, 0xFC, 0xEE};
constexpr size_t kHandleLength = 8;

// The prefix length of a key type: one marker for EC, two for RSA; no reference for secret keys.
std::expected<size_t, KeyReferenceError> prefix_length(core::KeyType key_type) {
  switch (key_type) {
    case core::KeyType::Ec: return kMarker.size();
    case core::KeyType::Rsa: return 2 * kMarker.size();
    case core::KeyType::Aes:
    case core::KeyType::Des3:
    case core::KeyType::GenericSecret: break;
  }
  return std::unexpected(KeyReferenceError(
      RefKind::UnsupportedKeyType, {core::Arg::name(std::string(core::to_string(key_type)))}));
}

// Whether `bytes` is the marker repeated.
bool markers(std::span<const uint8_t> bytes) {
  // An empty span counts as a match, which a reference with no suffix relies on.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != kMarker[i % kMarker.size()]) return false;
  }
  return true;
}

}  // namespace

std::expected<core::Attribute, KeyReferenceError> construct_key_reference(size_t length,
                                                                          uint64_t handle,
                                                                          core::KeyType key_type) {
  auto prefix = prefix_length(key_type);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  const size_t minimum = *prefix + kHandleLength;
  if (length < minimum) {
    return std::unexpected(KeyReferenceError(RefKind::BufferTooSmall, {length, minimum}));
  }
  // Rounds down to whole markers, so the result can be up to 3 bytes shorter than `length`. For EC
  // and length 22 the minimum is 4 + 8 = 12, (22 - 12) / 4 gives 2 markers, and 20 bytes come out.
  const size_t suffix_markers = (length - minimum) / kMarker.size();
  std::vector<uint8_t> bytes;
  bytes.reserve(minimum + suffix_markers * kMarker.size());
  for (size_t i = 0; i < *prefix / kMarker.size(); ++i) bytes.insert(bytes.end(), kMarker.begin(), kMarker.end());
  for (size_t i = 0; i < kHandleLength; ++i) bytes.push_back(static_cast<uint8_t>(handle >> (8 * i)));
  for (size_t i = 0; i < suffix_markers; ++i) bytes.insert(bytes.end(), kMarker.begin(), kMarker.end());
  auto attribute = zeph1::build_attribute_with_value(core::AttributeType::KeyReference, bytes);
  if (!attribute) {
    return std::unexpected(KeyReferenceError(RefKind::BuildAttribute, core::Error(std::move(attribute).error())));
  }
  return std::move(*attribute);
}

std::expected<uint64_t, KeyReferenceError> extract_key_handle_from_key_reference(
    std::span<const uint8_t> reference, core::KeyType key_type) {
  auto prefix = prefix_length(key_type);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  const size_t minimum = *prefix + kHandleLength;
  if (reference.size() < minimum) {
    return std::unexpected(KeyReferenceError(RefKind::BufferTooSmall, {reference.size(), minimum}));
  }
  if (!markers(reference.first(*prefix))) {
    return std::unexpected(KeyReferenceError(RefKind::InvalidKeyReferencePrefix));
  }
  // The whole markers that fit after the handle end the reference; the 1 to 3 bytes between the
  // handle and them, if any, are not examined.
  const size_t suffix_length = (reference.size() - minimum) / kMarker.size() * kMarker.size();
  // With 22 bytes and an EC key the suffix is 8 bytes, so bytes 14 to 21 are compared and bytes 12
  // and 13 are skipped.
  if (!markers(reference.last(suffix_length))) {
    return std::unexpected(KeyReferenceError(RefKind::InvalidKeyReferenceSuffix));
  }
  uint64_t handle = 0;
  for (size_t i = 0; i < kHandleLength; ++i) {
    // The cast has to come before the shift: a uint8_t promotes to int, which cannot be shifted by
    // 32 or more.
    handle |= static_cast<uint64_t>(reference[*prefix + i]) << (8 * i);
  }
  return handle;
}

}  // namespace orvelant::session::key_management
