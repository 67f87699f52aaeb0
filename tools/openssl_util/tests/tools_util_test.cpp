// The tools' tables and password helpers, the zeroised HSM's password check, and the master key in
// a temporary key-file root with python3-cryptography as the oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "orvtools/tools_util.h"
#include "test_support.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(ToolsTables, Mechanisms) {
  EXPECT_EQ(get_sign_mechanism(16), 4166u);
  EXPECT_EQ(get_sign_mechanism(19), 4165u);
  EXPECT_EQ(get_sign_mechanism(0), 6u);
  EXPECT_EQ(get_sign_mechanism(20), kNoMechanism);
  EXPECT_EQ(get_wrap_mechanism(4), 4242u);
  EXPECT_EQ(get_wrap_mechanism(6), 4241u);
  EXPECT_EQ(get_wrap_mechanism(9), kNoMechanism);
  EXPECT_EQ(get_wrap_mechanism(12), 1u);
  EXPECT_EQ(get_derive_mechanism(0), 4176u);
  EXPECT_EQ(get_derive_mechanism(1), 33u);
  EXPECT_EQ(get_derive_mechanism(2), kNoMechanism);
  EXPECT_EQ(get_key_type(EVP_PKEY_EC), 3u);
  EXPECT_EQ(get_key_type(EVP_PKEY_ED25519), kKeyTypeAny);
  EXPECT_EQ(get_openssl_curve_id(2), 415);
  EXPECT_EQ(get_openssl_curve_id(16), 714);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_openssl_curve_id(17), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid EC Curve ID 17\n");
  EXPECT_EQ(get_hash_size(6), 28u);
  EXPECT_EQ(get_hash_size(7), 0u);
}

TEST(ToolsPasswords, CopyAndZeroizeCheck) {
  uint8_t out[256];
  uint32_t len = 0;
  for (uint32_t n : {6u, 33u}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(encrypt_pswd(0, std::string(n, 'p').c_str(), n, out, &len), kErrArgumentsBad);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "min pswd len 7 and max pswd len 32\n");
  }
  for (uint32_t n : {7u, 32u}) {
    std::fill(std::begin(out), std::end(out), 0xEE);
    const std::string p(n, 'q');
    ASSERT_EQ(encrypt_pswd(0, p.c_str(), n, out, &len), 0u);
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), p);
  }
  EXPECT_EQ(encrypt_pswd(0, nullptr, 8, out, &len), kErrArgumentsBad);
  // The zeroised HSM's password is a setting with the factory default.
  const char with_nul[10] = {'m', 'i', 'r', 't', 'h', 'a', 'l', '\0', 'x', 'y'};
  std::fill(std::begin(out), std::end(out), 0xEE);
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, with_nul, 10, out, &len), 0u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), std::string("mirthal\0\0\0\0", 11));
  const char trailing[10] = {'m', 'i', 'r', 't', 'h', 'a', 'l', 'x', '\0', '\0'};
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, trailing, 10, out, &len), kRetUserLoginFailure);
  ASSERT_TRUE(set_zeroize_default_password("factory7"));
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "mirthal", 7, out, &len), kRetUserLoginFailure);
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "factory7", 8, out, &len), 0u);
  ASSERT_TRUE(set_zeroize_default_password(nullptr));
  // Bounded copy.
  char d[8];
  EXPECT_EQ(t7fips_strncpy(d, "abcdefgh", sizeof d, 8), kErrInvalidStringOp);
  EXPECT_EQ(t7fips_strncpy(d, "ab", sizeof d, 5), 0u);
  EXPECT_EQ(std::string(d, 6), std::string("ab\0\0\0\0", 6));
}

TEST(ToolsKek, MasterKeyInATemporaryRoot) {
  qyvtest::TempDir dir;
  set_kek_file_root(dir.file("root").c_str());
  std::filesystem::create_directories(dir.file("root/kzbe1"));
  const uint32_t handle = 0x05000007u;  // files of suffix 5
  const std::string priv = dir.file("root/kzbe1/kek_pri_key.pem_5");
  const std::string pub = dir.file("root/kzbe1/kek_hsm_pub_key.pem_5");
  uint8_t nonce_in[32], nonce_out[256], mk[64];
  for (int i = 0; i < 32; ++i) nonce_in[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 256; ++i) nonce_out[i] = static_cast<uint8_t>(200 - i);
  nonce_out[0] = 0x00;
  ASSERT_EQ(generate_kek_ecc_key_pair("prime256v1", priv.c_str(), dir.file("own.pem").c_str()), 0u);
  ASSERT_EQ(generate_kek_ecc_key_pair("prime256v1", dir.file("hsm.pem").c_str(), pub.c_str()), 0u);
  ASSERT_EQ(compute_master_key(1, handle, 0, nonce_in, nonce_out, 32, "L", "S", mk), 0);
  const std::string ecdh =
      "/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; "
      "from cryptography.hazmat.primitives.asymmetric import ec; import hashlib; "
      "a=s.load_pem_private_key(open('" + priv + "','rb').read(),None); "
      "b=s.load_pem_public_key(open('" + pub + "','rb').read()); z=a.exchange(ec.ECDH(),b); "
      "print(hashlib.sha512(bytes(4)+z+b'L'+bytes.fromhex('" + hex(nonce_in, 32) + "')+bytes.fromhex('" +
      hex(nonce_out, 32) + "')+b'S').hexdigest())\"";
  EXPECT_EQ(hex(mk, 64) + "\n", run(ecdh));
  // Fewer than 32 bytes of HSM nonce are refused.
  EXPECT_EQ(compute_master_key(1, handle, 0, nonce_in, nonce_out, 31, "L", "S", mk), 128);

  ASSERT_EQ(generate_kek_rsa_key_pair(2048, priv.c_str(), dir.file("own.pem").c_str()), 0u);
  ASSERT_EQ(compute_master_key(1, handle, 1, nonce_in, nonce_out, 256, "L", "S", mk), 0);
  const std::string rsa =
      "/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; import hashlib; "
      "k=s.load_pem_private_key(open('" + priv + "','rb').read(),None); n=k.private_numbers(); "
      "c=int.from_bytes(bytes.fromhex('" + hex(nonce_out, 256) + "'),'big'); "
      "p=pow(c,n.d,n.public_numbers.n).to_bytes(256,'big'); "
      "print(hashlib.sha512(bytes(4)+p+b'L'+bytes.fromhex('" + hex(nonce_in, 32) + "')+bytes.fromhex('" +
      hex(nonce_out, 256) + "')+b'S').hexdigest())\"";
  EXPECT_EQ(hex(mk, 64) + "\n", run(rsa));
  // No key for another partition: the message names the full path.
  testing::internal::CaptureStderr();
  EXPECT_EQ(compute_master_key(1, 0x06000000u, 1, nonce_in, nonce_out, 256, "L", "S", mk), 128);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed loading the key from the file " +
                                                        dir.file("root/kzbe1/kek_pri_key.pem_6") + "\n"),
            std::string::npos);
  set_kek_file_root(nullptr);
}

}  // namespace
