// The placeholder PKCS#8 key of JniUtility.dummyRsaPrivateKeyPkcs8EncodingForKeyStore: OpenSSL
// frees no block that still holds a piece of the private exponent (its allocator is ours here,
// installed before OpenSSL's first allocation, and every block it frees is searched), and the
// encoding is the one OpenSSL's own PrivateKeyInfo encoder writes for the same numbers.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "orvelant/crypto/private_key_info.h"
#include "orvelant/jni/utility.h"

namespace {

// The pattern searched for: set while a case runs.
std::atomic<const uint8_t*> g_pattern{nullptr};
size_t g_pattern_size = 0;
std::atomic<int> g_freed_with_pattern{0};
constexpr size_t kWindow = 16;  // a piece of the exponent this long counts

bool holds_piece(const uint8_t* block, size_t size) {
  const uint8_t* pattern = g_pattern.load();
  if (pattern == nullptr || size < kWindow) return false;
  for (size_t start = 0; start + kWindow <= g_pattern_size; start += kWindow) {
    if (memmem(block, size, pattern + start, kWindow) != nullptr) return true;
  }
  return false;
}

void* probe_malloc(size_t n, const char*, int) { return std::malloc(n); }
void* probe_realloc(void* p, size_t n, const char*, int) {
  if (p != nullptr && holds_piece(static_cast<const uint8_t*>(p), malloc_usable_size(p))) ++g_freed_with_pattern;
  return std::realloc(p, n);
}
void probe_free(void* p, const char*, int) {
  if (p != nullptr && holds_piece(static_cast<const uint8_t*>(p), malloc_usable_size(p))) ++g_freed_with_pattern;
  std::free(p);
}

// Before main, and so before OpenSSL allocates anything in this program.
bool g_installed = CRYPTO_set_mem_functions(probe_malloc, probe_realloc, probe_free) == 1;

std::vector<uint8_t> exponent(size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
  d[0] |= 0x80;
  return d;
}

TEST(Pkcs8Placeholder, LeavesNoFreedBlockWithTheExponent) {
  ASSERT_TRUE(g_installed) << "OpenSSL allocated before the probe was installed";
  for (const size_t n : {size_t{64}, size_t{256}, size_t{512}}) {
    const std::vector<uint8_t> d = exponent(n, static_cast<uint8_t>(n));
    g_pattern_size = d.size();
    g_freed_with_pattern = 0;
    g_pattern = d.data();
    {
      auto der = orvelant::jni::utility::dummy_rsa_private_key_pkcs8_encoding_for_key_store(d);
      ASSERT_TRUE(der.has_value());
      EXPECT_NE(memmem(der->inner_secret().data(), der->inner_secret().size(), d.data(), d.size()), nullptr);
    }
    g_pattern = nullptr;
    EXPECT_EQ(g_freed_with_pattern.load(), 0) << "an exponent of " << n << " bytes";
  }
}

// OpenSSL's PrivateKeyInfo encoder, fed the same numbers, writes the same bytes.
TEST(Pkcs8Placeholder, IsWhatOpenSslsEncoderWrites) {
  using orvelant::core::BigEndianUnsignedBigInteger;
  std::vector<uint8_t> modulus(1024, 0xFF);
  modulus[0] = 0x7F;
  for (const std::vector<uint8_t>& d :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0x00, 0x00, 0x2a}, std::vector<uint8_t>{0x05}, exponent(256, 9),
        exponent(1024, 3)}) {
    auto ours = orvelant::jni::utility::dummy_rsa_private_key_pkcs8_encoding_for_key_store(d);
    ASSERT_TRUE(ours.has_value());
    auto theirs = orvelant::crypto::private_key_info::from_rsa_private_key_components_to_private_key_info_der_encoding(
        BigEndianUnsignedBigInteger(modulus), BigEndianUnsignedBigInteger(), BigEndianUnsignedBigInteger(d),
        BigEndianUnsignedBigInteger(), BigEndianUnsignedBigInteger(), BigEndianUnsignedBigInteger(),
        BigEndianUnsignedBigInteger(), BigEndianUnsignedBigInteger());
    ASSERT_TRUE(theirs.has_value());
    const auto a = ours->inner_secret();
    const auto b = theirs->inner_secret();
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(b.begin(), b.end()))
        << "an exponent of " << d.size() << " bytes";
  }
}

}  // namespace
