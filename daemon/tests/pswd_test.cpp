// encrypt_pswd2 checked against the openssl command line as an independent decryptor.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qyvd/daemon_utils.h"
#include "qyvd/result_codes.h"
#include "test_support.h"

namespace {

// Encrypts passwords with encrypt_pswd2 and lets the openssl program decrypt them, so the check
// does not rely on the daemon's own cipher code. Key and IV travel as hex on the command line,
// ciphertext and plaintext through files in a temporary directory. The remaining tests need no
// decryptor: they compare IVs and return codes.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High digit first and zeros kept, so a 32-byte key gives exactly 64 digits.
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Decrypts with `openssl enc -d -aes-256-cbc -nopad`; returns the plaintext, or an empty vector.
std::vector<uint8_t> openssl_decrypt(const qyvtest::TempDir& dir, const uint8_t* key, const uint8_t* iv,
                                     const uint8_t* ct, size_t n) {
  std::string in = dir.file("ct.bin"), out = dir.file("pt.bin");
  qyvtest::write_file(in, std::string(reinterpret_cast<const char*>(ct), n));
  // Without -nopad openssl would strip the padding bytes that the test compares.
  std::string cmd = "openssl enc -d -aes-256-cbc -nopad -K " + hex(key, 32) + " -iv " + hex(iv, 16) + " -in '" +
                    in + "' -out '" + out + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[256];
  // Reads the output to its end so that the child cannot block on a full pipe while pclose waits
  // for it.
  while (fgets(buf, sizeof buf, p) != nullptr) {
  }
  if (pclose(p) != 0) return {};
  std::string s = qyvtest::read_file(out);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// out_len counts the 16-byte IV plus the padded ciphertext; pad is both the number and the value
// of the padding bytes. "passwrd" gives 7 + 4 (handle) + 4 (nonce) = 15, so pad 1 and 16 + 16 =
// 32; "password" fills the block exactly and gains a whole block of 16.
struct PswdCase {
  std::string pswd;
  size_t out_len;
  uint8_t pad;
};

TEST(EncryptPswd2, OpensslDecryptsToPasswordHandleNonceAndPadding) {
  qyvtest::TempDir dir;
  uint8_t pek[32];
  for (int i = 0; i < 32; ++i) pek[i] = static_cast<uint8_t>(0xA0 + i);
  const uint32_t handle = 0xC1234567;  // top two bits must be masked away
  const uint32_t nonce = 0x11223344;
  const PswdCase table[] = {{"passwrd", 32, 1}, {"password", 48, 16}, {std::string(32, 'p'), 64, 8},
                            {"abcdefghijklmnopqrstuvw", 48, 1}};
  for (const auto& c : table) {
    uint8_t out[64] = {};
    // Carries the nonce in and the output length back, so it must be set again before each call.
    uint32_t len = nonce;
    ASSERT_EQ(encrypt_pswd2(handle, c.pswd.data(), static_cast<uint32_t>(c.pswd.size()), out, &len, pek, 32), 0u);
    ASSERT_EQ(len, c.out_len) << c.pswd;
    std::vector<uint8_t> pt = openssl_decrypt(dir, pek, out, out + 16, len - 16);
    ASSERT_EQ(pt.size(), len - 16) << c.pswd;
    std::vector<uint8_t> want(c.pswd.begin(), c.pswd.end());
    // 0xC1234567 becomes 0x01234567, appended high byte first as 01 23 45 67; the nonce follows
    // low byte first as 44 33 22 11.
    const uint32_t h = handle & 0x3FFFFFFF;
    for (int s = 24; s >= 0; s -= 8) want.push_back(static_cast<uint8_t>(h >> s));
    for (int s = 0; s < 32; s += 8) want.push_back(static_cast<uint8_t>(nonce >> s));  // bytes as held in memory
    want.insert(want.end(), c.pad, c.pad);
    EXPECT_EQ(pt, want) << c.pswd;
  }
}

// Under CBC, a repeated IV with the same key and plaintext would repeat the whole output.
TEST(EncryptPswd2, FreshIvEachTime) {
  uint8_t pek[32] = {1};
  uint8_t a[64], b[64];
  uint32_t la = 7, lb = 7;
  ASSERT_EQ(encrypt_pswd2(1, "password", 8, a, &la, pek, 32), 0u);
  ASSERT_EQ(encrypt_pswd2(1, "password", 8, b, &lb, pek, 32), 0u);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
}

// Lengths 6 and 33 lie just outside the 7 and 32 that the decryption test accepts.
TEST(EncryptPswd2, RefusesBadArguments) {
  uint8_t pek[32] = {};
  uint8_t out[64];
  struct {
    const char* name;
    const char* pswd;
    uint32_t len;
    uint32_t nonce;
    const uint8_t* key;
    uint32_t key_len;
    uint32_t rc;
  } table[] = {
      {"null password", nullptr, 8, 5, pek, 32, ERR_ARGUMENTS_BAD},
      {"empty password", "", 0, 5, pek, 32, ERR_ARGUMENTS_BAD},
      {"6 characters", "abcdef", 6, 5, pek, 32, ERR_ARGUMENTS_BAD},
      {"33 characters", "abcdefghijklmnopqrstuvwxyz0123456", 33, 5, pek, 32, ERR_ARGUMENTS_BAD},
      {"zero nonce", "password", 8, 0, pek, 32, ERR_ARGUMENTS_BAD},
      {"no key", "password", 8, 5, nullptr, 0, RET_INVALID_INPUT},
      {"16-byte key", "password", 8, 5, pek, 16, RET_INVALID_INPUT},
  };
  for (const auto& t : table) {
    uint32_t len = t.nonce;
    EXPECT_EQ(encrypt_pswd2(9, t.pswd, t.len, out, &len, t.key, t.key_len), t.rc) << t.name;
  }
  uint32_t len = 5;
  EXPECT_EQ(encrypt_pswd(9, "password", 8, out, &len), RET_INVALID_INPUT);
}

}  // namespace
