// Key references byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelant/session/key_management/key_reference.h"

namespace orvelant::session::key_management {
namespace {

using core::KeyType;
using Kind = KeyReferenceError::Kind;
using Bytes = std::vector<uint8_t>;

// Four bytes that open a reference and, repeated, also fill the space after the handle. A 12-byte
// EC reference has room for the opening one alone.
const Bytes kMarker = {0xEA, 0xFC, 0xFC, 0xEE};
// All eight bytes differ, so a swapped or shifted byte shows up in a comparison. In the reference
// they stand least significant first, hence 0x08 at the front of kHandleBytes.
constexpr uint64_t kHandle = 0x0102030405060708;
const Bytes kHandleBytes = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes markers(size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), kMarker.begin(), kMarker.end());
  return out;
}
// Builds a reference and returns its raw bytes. The checks are EXPECT rather than ASSERT because
// gtest's ASSERT macros need a void function; after a failure the helper returns an empty vector,
// so the caller's own comparison fails as well.
Bytes built(size_t length, uint64_t handle, KeyType type) {
  auto a = construct_key_reference(length, handle, type);
  EXPECT_TRUE(a.has_value()) << a.error().display();
  if (!a) return {};
  EXPECT_EQ(a->type(), core::AttributeType::KeyReference);
  const auto* bytes = a->get<util::SecureBytes>();
  EXPECT_NE(bytes, nullptr);
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

TEST(KeyReference, EcTwelveBytes) {
  const Bytes expected = {0xEA, 0xFC, 0xFC, 0xEE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(built(12, kHandle, KeyType::Ec), expected);
  EXPECT_EQ(extract_key_handle_from_key_reference(expected, KeyType::Ec).value(), kHandle);
}

TEST(KeyReference, RsaSixteenBytesAndFifteenTooFew) {
  // An RSA reference opens with two markers, so its minimum is 8 + 8 = 16 bytes against 4 + 8 = 12
  // for EC.
  const Bytes expected = concat({kMarker, kMarker, kHandleBytes});
  EXPECT_EQ(built(16, kHandle, KeyType::Rsa), expected);
  EXPECT_EQ(extract_key_handle_from_key_reference(expected, KeyType::Rsa).value(), kHandle);

  auto r = construct_key_reference(15, kHandle, KeyType::Rsa);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::BufferTooSmall);
  EXPECT_EQ(r.error().display(), "Input buffer length 15 is too small for the KeyReference. Must be at least 16");
  auto e = extract_key_handle_from_key_reference(Bytes(expected.begin(), expected.end() - 1), KeyType::Rsa);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "Input buffer length 15 is too small for the KeyReference. Must be at least 16");
  // An EC reference is not an RSA one: its handle stands where RSA expects the second marker.
  auto ec_as_rsa = extract_key_handle_from_key_reference(concat({kMarker, kHandleBytes, kMarker}), KeyType::Rsa);
  ASSERT_FALSE(ec_as_rsa.has_value());
  EXPECT_EQ(ec_as_rsa.error().kind(), Kind::InvalidKeyReferencePrefix);
}

TEST(KeyReference, EcSixtySixRequestedSixtyFourBuilt) {
  const Bytes reference = built(66, kHandle, KeyType::Ec);
  // Markers are added whole: 66 - 12 leaves 54 bytes, 54 / 4 gives 13 markers or 52 bytes, and the
  // result is 64 bytes long. The caller must take the length from the result, not from the
  // request.
  EXPECT_EQ(reference, concat({kMarker, kHandleBytes, markers(13)}));
  EXPECT_EQ(reference.size(), 64u);
  EXPECT_EQ(extract_key_handle_from_key_reference(reference, KeyType::Ec).value(), kHandle);
  // 66 bytes with two arbitrary bytes between the handle and the markers.
  const Bytes with_gap = concat({kMarker, kHandleBytes, {0x5A, 0xA5}, markers(13)});
  ASSERT_EQ(with_gap.size(), 66u);
  // The handle is read right after the prefix and the 13 markers are matched at the end, so the 54
  // % 4 = 2 bytes between them may hold other values.
  EXPECT_EQ(extract_key_handle_from_key_reference(with_gap, KeyType::Ec).value(), kHandle);
}

TEST(KeyReference, SecretKeysHaveNone) {
  for (KeyType t : {KeyType::Aes, KeyType::Des3, KeyType::GenericSecret}) {
    auto r = construct_key_reference(64, kHandle, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::UnsupportedKeyType);
    EXPECT_EQ(r.error().display(),
              "KeyType " + std::string(core::to_string(t)) + " is not supported for KeyReference");
    // The bytes are a well-formed RSA reference, so the refusal can come from the key type alone
    // and not from the markers.
    auto e = extract_key_handle_from_key_reference(built(64, kHandle, KeyType::Rsa), t);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), Kind::UnsupportedKeyType);
  }
  EXPECT_EQ(construct_key_reference(64, kHandle, KeyType::Aes).error().display(),
            "KeyType Aes is not supported for KeyReference");
}

TEST(KeyReference, AlteredMarkersAreRefused) {
  for (KeyType t : {KeyType::Ec, KeyType::Rsa}) {
    // Forty bytes leave no gap for either type: 4 + 8 + 7 markers for EC and 8 + 8 + 6 markers for
    // RSA. Each byte outside the handle therefore belongs to a marker and must be noticed when it
    // changes.
    const Bytes good = built(40, kHandle, t);
    const size_t prefix = t == KeyType::Ec ? 4 : 8;
    for (size_t i = 0; i < good.size(); ++i) {
      Bytes altered = good;
      // Flipping one bit guarantees a value other than the original, whatever the byte was.
      altered[i] ^= 0x01;
      auto r = extract_key_handle_from_key_reference(altered, t);
      if (i >= prefix && i < prefix + 8) {
        // A changed handle byte is a different handle.
        ASSERT_TRUE(r.has_value());
        EXPECT_NE(*r, kHandle);
        continue;
      }
      ASSERT_FALSE(r.has_value()) << i;
      if (i < prefix) {
        EXPECT_EQ(r.error().kind(), Kind::InvalidKeyReferencePrefix);
        EXPECT_EQ(r.error().display(),
                  "Key reference does not begin with expected pattern. This key is not created in HSM");
      } else {
        EXPECT_EQ(r.error().kind(), Kind::InvalidKeyReferenceSuffix);
        EXPECT_EQ(r.error().display(),
                  "Key reference does not end with expected pattern. This key is not created in HSM");
      }
    }
  }
}

TEST(KeyReference, EveryLengthAndHandleComesBack) {
  for (KeyType t : {KeyType::Ec, KeyType::Rsa}) {
    const size_t prefix = t == KeyType::Ec ? 4 : 8;
    for (uint64_t handle : {uint64_t{0}, uint64_t{5}, uint64_t{0x20005}, kHandle, ~uint64_t{0}}) {
      // Forty consecutive lengths from the minimum upwards meet each remainder modulo 4 ten times.
      for (size_t length = prefix + 8; length < prefix + 8 + 40; ++length) {
        const Bytes reference = built(length, handle, t);
        // Integer division drops the remainder: for RSA and length 23 this is 16 + 7 / 4 * 4 = 20.
        EXPECT_EQ(reference.size(), prefix + 8 + (length - prefix - 8) / 4 * 4);
        EXPECT_EQ(extract_key_handle_from_key_reference(reference, t).value(), handle);
      }
    }
  }
}

TEST(KeyReference, ErrorsAreTheCallersAndOnlyAnUnexpectedAttributeIsRetryable) {
  // Walks the kinds by number, so UnexpectedLength has to remain the last enumerator for the loop
  // to reach them all.
  for (size_t k = 0; k <= static_cast<size_t>(Kind::UnexpectedLength); ++k) {
    const auto kind = static_cast<Kind>(k);
    // BuildAttribute carries a nested core::Error, while the other kinds are built from a pair of
    // numbers. The inner error's values do not matter here.
    KeyReferenceError e = kind == Kind::BuildAttribute
                              ? KeyReferenceError(kind, core::Error(KeyReferenceError(Kind::BufferTooSmall, {1, 2})))
                              : KeyReferenceError(kind, {1, 2});
    EXPECT_EQ(e.error_cause(), core::ErrorCause::CallerError) << e.debug();
    EXPECT_EQ(e.retryable(), kind == Kind::UnexpectedAttribute) << e.debug();
  }
  // The first number is the expected length and the second the one found.
  EXPECT_EQ(KeyReferenceError(Kind::UnexpectedLength, {12, 10}).display(),
            "Expect KeyReference to be 12 bytes, but found 10 bytes");
}

}  // namespace
}  // namespace orvelant::session::key_management
