// AES key wrap on the host: RFC 3394 (KW) and RFC 5649 (KWP) rounds, and the two padding
// mechanisms of the client API (4241: KWP; 4242: PKCS #5 padding, then OpenSSL's RFC 3394 wrap).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lowlevel.h"
#include "orvtools/openssl_util.h"
#include "diag.h"

namespace {

using orvtools::lowlevel::AesBlock;

constexpr uint8_t kKwDefaultIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
constexpr uint8_t kKwpPrefix[4] = {0xA6, 0x59, 0x59, 0xA6};
constexpr size_t kKwMax = size_t{1} << 53;
// Keeps the key length within the 32-bit length field of the KWP header.
constexpr size_t kKwpMax = size_t{1} << 31;
// Limit on the length after padding: an 8191-byte key plus one byte just fits, an 8192-byte key
// would need 8200 and is refused.
constexpr uint32_t kMaxPkcsPadded = 8192;

// A ^= t as a 32-bit big-endian number in bytes 4..7.
void xor_counter(uint8_t a[8], uint64_t t) {
  // For t = 0x123, a[7] takes 0x23 and a[6] takes 0x01. Below 256 the upper bytes would be XORed
  // with zero, so they are skipped.
  a[7] ^= static_cast<uint8_t>(t);
  if (t >= 256) {
    a[6] ^= static_cast<uint8_t>(t >> 8);
    a[5] ^= static_cast<uint8_t>(t >> 16);
    a[4] ^= static_cast<uint8_t>(t >> 24);
  }
}

// The six unwrap rounds over n semiblocks at r (in place), A in/out.
void unwrap_rounds(const AesBlock& dec, uint8_t a[8], uint8_t* r, size_t n) {
  uint8_t b[16];
  // Runs the wrap rounds backwards: the counter starts at the last value KW_AE used, 12 for two
  // semiblocks, and falls to 1. It goes into A before the decryption because KW_AE applied it
  // after the encryption.
  uint64_t t = 6 * static_cast<uint64_t>(n);
  for (int j = 0; j < 6; ++j) {
    for (size_t i = n; i-- > 0;) {
      xor_counter(a, t);
      std::memcpy(b, a, 8);
      std::memcpy(b + 8, r + 8 * i, 8);
      dec.apply(b);
      std::memcpy(a, b, 8);
      std::memcpy(r + 8 * i, b + 8, 8);
      --t;
    }
  }
  OPENSSL_cleanse(b, sizeof b);
}

const EVP_CIPHER* wrap_cipher(uint32_t keylen) {
  switch (keylen) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL's RFC 3394 wrap or unwrap of len bytes; the output length, or -1.
int rfc3394(bool wrap, const uint8_t* key, uint32_t keylen, const uint8_t* iv, const uint8_t* in, uint32_t len,
            uint8_t* out) {
  const EVP_CIPHER* c = wrap_cipher(keylen);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (c == nullptr || !ctx || key == nullptr) return -1;
  // OpenSSL refuses a wrap-mode cipher in a context without this flag, so it is set before the
  // init call.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, fin = 0;
  // A null iv selects OpenSSL's default; otherwise 8 bytes are read from it.
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key, iv, wrap ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1 || n <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &fin) != 1) {
    ERR_clear_error();
    return -1;
  }
  return n + fin;
}

}  // namespace

// Writes inlen + 8 bytes to out, with the final A in front, and returns that length or 0 on
// failure. A nonzero inverse runs the same rounds with AES decryption as the block function; it
// does not unwrap.
size_t KW_AE(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out,
             int inverse) {
  if (inlen % 8 != 0 || inlen < 8 || inlen > kKwMax || in == nullptr || out == nullptr) return 0;
  AesBlock cipher;
  if (!cipher.init(key, keylen, inverse != 0)) return 0;
  // memmove because the buffers may overlap: KWP_AE passes the same pointer for in and out.
  std::memmove(out + 8, in, inlen);
  uint8_t a[8], b[16];
  std::memcpy(a, iv != nullptr ? iv : kKwDefaultIv, 8);
  const size_t n = inlen / 8;
  // The counter runs on across all six rounds, from 1 to 6n: 16 input bytes make n = 2 and the
  // last value used 12.
  uint64_t t = 1;
  for (int j = 0; j < 6; ++j) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t* r = out + 8 + 8 * i;
      std::memcpy(b, a, 8);
      std::memcpy(b + 8, r, 8);
      cipher.apply(b);
      std::memcpy(a, b, 8);
      xor_counter(a, t);
      std::memcpy(r, b + 8, 8);
      ++t;
    }
  }
  std::memcpy(out, a, 8);
  OPENSSL_cleanse(b, sizeof b);
  return inlen + 8;
}

size_t KW_AD(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out) {
  if (inlen < 16 || in == nullptr || out == nullptr) return 0;
  const size_t m = inlen - 8;
  if (m % 8 != 0 || m > kKwMax) return 0;
  AesBlock dec;
  if (!dec.init(key, keylen, true)) return 0;
  uint8_t a[8];
  std::memcpy(a, in, 8);
  std::memmove(out, in + 8, m);
  unwrap_rounds(dec, a, out, m / 8);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  const bool ok = CRYPTO_memcmp(a, iv != nullptr ? iv : kKwDefaultIv, 8) == 0;
  OPENSSL_cleanse(a, sizeof a);
  if (ok) return m;
  // Unauthenticated key bytes never stay behind.
  OPENSSL_cleanse(out, m);
  return 0;
}

size_t KWP_AE(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out,
              int inverse) {
  if (inlen > kKwpMax || in == nullptr || out == nullptr) return 0;
  // The outer modulo turns 8 into 0 for exact multiples: 20 bytes get 4 of padding, 24 get none.
  const size_t pad = (8 - inlen % 8) % 8;
  uint8_t aiv[8];
  // Only 4 bytes of iv are read. The unpadded length follows in big-endian order, 00 00 00 14 for
  // 20 bytes, and KWP_AD uses it to find the padding.
  std::memcpy(aiv, iv != nullptr ? iv : kKwpPrefix, 4);
  aiv[4] = static_cast<uint8_t>(inlen >> 24);
  aiv[5] = static_cast<uint8_t>(inlen >> 16);
  aiv[6] = static_cast<uint8_t>(inlen >> 8);
  aiv[7] = static_cast<uint8_t>(inlen);
  // A key of 1 to 8 bytes fits with the header in one block, which is encrypted once without the
  // rounds. An empty input does not match here and is refused by KW_AE.
  if (inlen + pad == 8) {
    AesBlock cipher;
    if (!cipher.init(key, keylen, inverse != 0)) return 0;
    uint8_t block[16] = {};
    std::memcpy(block, aiv, 8);
    std::memcpy(block + 8, in, inlen);
    cipher.apply(block);
    std::memcpy(out, block, 16);
    OPENSSL_cleanse(block, sizeof block);
    return 16;
  }
  // out must hold inlen + pad + 8 bytes: the padded copy is built at its start, and KW_AE then
  // shifts it by 8 to make room for A.
  std::memmove(out, in, inlen);
  std::memset(out + inlen, 0, pad);
  return KW_AE(key, keylen, aiv, out, inlen + pad, out, inverse);
}

// out needs room for all inlen bytes, not just the key, because the header is recovered at its
// start and then shifted away.
size_t KWP_AD(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out) {
  if (inlen % 8 != 0 || inlen < 16 || inlen > kKwpMax || in == nullptr || out == nullptr) return 0;
  const uint8_t* prefix = iv != nullptr ? iv : kKwpPrefix;
  AesBlock dec;
  if (!dec.init(key, keylen, true)) return 0;
  if (inlen == 16) {
    std::memmove(out, in, 16);
    dec.apply(out);
  } else {
    uint8_t a[8];
    std::memcpy(a, in, 8);
    std::memmove(out + 8, in + 8, inlen - 8);
    unwrap_rounds(dec, a, out + 8, (inlen - 8) / 8);
    std::memcpy(out, a, 8);
    OPENSSL_cleanse(a, sizeof a);
  }
  const size_t m = inlen - 8;
  const uint32_t mli = static_cast<uint32_t>(out[4]) << 24 | static_cast<uint32_t>(out[5]) << 16 |
                       static_cast<uint32_t>(out[6]) << 8 | out[7];
  // The length must end in the last semiblock: with m = 24, only 17 to 24 pass. This also bounds
  // the padding loop, which starts at mli.
  bool ok = CRYPTO_memcmp(out, prefix, 4) == 0 && mli > m - 8 && mli <= m;
  std::memmove(out, out + 8, m);
  if (ok) {
    uint8_t pad_bits = 0;
    for (size_t i = mli; i < m; ++i) pad_bits |= out[i];
    ok = pad_bits == 0;
  }
  if (ok) return mli;
  // Every failure leaves nothing of the unwrapped data behind.
  OPENSSL_cleanse(out, inlen);
  return 0;
}

// pIV supplies 4 bytes for kMechAesKeyWrapPad but 8 for kMechAesKeyWrapPkcsPad. wrappedKeyLen is
// written on success and not read as a capacity, so pWrappedKey must be large enough beforehand.
uint32_t wrap_key_on_host(uint32_t /*sess_handle*/, uint32_t ulKeyLen, const uint8_t* pKey, uint32_t wrappingKeyLen,
                          const uint8_t* pWrappingKey, uint32_t* wrappedKeyLen, uint8_t* pWrappedKey,
                          const uint8_t* pIV, uint32_t mech) {
  if (mech == kMechAesKeyWrapPad) {
    const size_t n = KWP_AE(pWrappingKey, wrappingKeyLen, pIV, pKey, ulKeyLen, pWrappedKey, 0);
    if (n == 0) return kOpensslUtilError;
    if (wrappedKeyLen != nullptr) *wrappedKeyLen = static_cast<uint32_t>(n);
    return 0;
  }
  if (mech == kMechAesKeyWrapPkcsPad) {
    // The result is 1 to 8, never 0: a 20-byte key gets 4 and a 16-byte key gets 8, both padding
    // to 24 and wrapping to 32 bytes.
    const uint32_t pad = 8 - ulKeyLen % 8;
    // Summed in 64 bits so that a length near the 32-bit maximum cannot wrap round to a small one.
    if (static_cast<uint64_t>(ulKeyLen) + pad > kMaxPkcsPadded) return kErrDataLenRange;
    if (pKey == nullptr && ulKeyLen != 0) return kErrInvalidInput;
    // The padding goes into a private copy: the caller's key buffer ends at ulKeyLen.
    std::vector<uint8_t> padded(ulKeyLen + pad, static_cast<uint8_t>(pad));
    if (ulKeyLen != 0) std::memcpy(padded.data(), pKey, ulKeyLen);
    const int n = pWrappedKey != nullptr
                      ? rfc3394(true, pWrappingKey, wrappingKeyLen, pIV, padded.data(),
                                static_cast<uint32_t>(padded.size()), pWrappedKey)
                      : -1;
    OPENSSL_cleanse(padded.data(), padded.size());
    if (n < 0) {
      orv_openssl_util::diag("AES_wrap_key failed");
      return 0xFFFFFFFFu;
    }
    if (wrappedKeyLen != nullptr) *wrappedKeyLen = static_cast<uint32_t>(n);
    return 0;
  }
  orv_openssl_util::diag("Error : Invalid mechansim %u\n", mech);
  return kErrInvalidInput;
}

uint32_t unwrap_key_on_host(uint32_t /*sess_handle*/, uint32_t wrappedKeyLen, const uint8_t* pWrappedKey,
                            uint32_t wrappingKeyLen, const uint8_t* pWrappingKey, uint32_t* ulKeyLen, uint8_t* pKey,
                            const uint8_t* pIV, uint32_t mech) {
  if (mech == kMechAesKeyWrapPad) {
    const size_t n = KWP_AD(pWrappingKey, wrappingKeyLen, pIV, pWrappedKey, wrappedKeyLen, pKey);
    if (n == 0) return kOpensslUtilError;
    if (ulKeyLen != nullptr) *ulKeyLen = static_cast<uint32_t>(n);
    return 0;
  }
  if (mech == kMechAesKeyWrapPkcsPad) {
    int n = -1;
    // Refused arguments leave n at -1 and so share the failure path below.
    if (pWrappedKey != nullptr && pKey != nullptr && wrappedKeyLen >= 16 && wrappedKeyLen % 8 == 0)
      n = rfc3394(false, pWrappingKey, wrappingKeyLen, pIV, pWrappedKey, wrappedKeyLen, pKey);
    // The last byte names the padding: 1 to 8 bytes, no more than were unwrapped. Anything else
    // is refused like a failed unwrap and the output wiped.
    const bool ok = n > 0 && pKey[n - 1] >= 1 && pKey[n - 1] <= 8 && pKey[n - 1] <= n;
    if (!ok) {
      if (n > 0) OPENSSL_cleanse(pKey, static_cast<size_t>(n));
      orv_openssl_util::diag("AES_unwrap_key failed");
      return 0xFFFFFFFFu;
    }
    // 24 unwrapped bytes ending in 4 give a key length of 20.
    if (ulKeyLen != nullptr) *ulKeyLen = static_cast<uint32_t>(n - pKey[n - 1]);
    return 0;
  }
  orv_openssl_util::diag("Error: Invalid mechansim %u\n", mech);
  return kErrInvalidInput;
}
