// The key-agreement helpers against independent tools: python's hashlib for the derivation, the
// openssl command line for the key files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "orvtools/openssl_util.h"
#include "test_support.h"

namespace {

using qyvtest::TempDir;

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

TEST(KekAgreement, KdfIsSha512OverCounterSecretLabelNoncesAndSerial) {
  const uint8_t pmk[5] = {1, 2, 3, 4, 5};
  uint8_t s_nonce[32], t_nonce[40];
  for (int i = 0; i < 32; ++i) s_nonce[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 40; ++i) t_nonce[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* label;
    const char* serial;
    uint32_t tgt_len;
  };
  for (const Case& c : {Case{"KEK label", "5.3G1941-ICM000001", 32}, Case{"", "", 40}, Case{"x", "", 0}}) {
    uint8_t mk[kMasterKeyLen] = {};
    EXPECT_EQ(KDF(pmk, sizeof pmk, c.label, 32, s_nonce, c.tgt_len, t_nonce, nullptr, nullptr, c.serial, mk), 0u);
    const std::string py = "/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.sha512(bytes(4)+bytes.fromhex('" +
                           hex(pmk, sizeof pmk) + "')+b'" + c.label + "'+bytes.fromhex('" + hex(s_nonce, 32) +
                           "')+bytes.fromhex('" + hex(t_nonce, c.tgt_len) + "')+b'" + c.serial +
                           "').hexdigest())\"";
    EXPECT_EQ(hex(mk, sizeof mk) + "\n", run(py)) << c.label;
  }
}

TEST(KekAgreement, KeyPairsAreWrittenInTheirPemFormsAndLoadBack) {
  TempDir dir;
  const std::string ec_priv = dir.file("ec_pri.pem"), ec_pub = dir.file("ec_pub.pem");
  ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", ec_priv.c_str(), ec_pub.c_str()), 0u);
  const std::string ec_text = qyvtest::read_file(ec_priv);
  EXPECT_LT(ec_text.find("-----BEGIN EC PARAMETERS-----"), ec_text.find("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_NE(run("openssl pkey -pubin -in " + ec_pub + " -noout -text 2>&1").find("secp521r1"), std::string::npos);

  const std::string rsa_priv = dir.file("rsa_pri.pem"), rsa_pub = dir.file("rsa_pub.pem");
  ASSERT_EQ(generate_kek_rsa_key_pair(1024, rsa_priv.c_str(), rsa_pub.c_str()), 0u);
  EXPECT_NE(qyvtest::read_file(rsa_priv).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(run("openssl pkey -pubin -in " + rsa_pub + " -noout -text 2>&1").find("1024 bit"), std::string::npos);

  // Loading: PEM and DER, private and public.
  EVP_PKEY* k = load_pkey(ec_priv.c_str(), kKeyFormatPem, kKeyPrivate);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_EC);
  EVP_PKEY_free(k);
  k = load_pkey(rsa_pub.c_str(), kKeyFormatPem, kKeyPublic);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(k), 1024);
  EVP_PKEY_free(k);
  const std::string der = dir.file("rsa_pub.der");
  run("openssl pkey -pubin -in " + rsa_pub + " -outform DER -out " + der);
  k = load_pkey(der.c_str(), kKeyFormatDer, kKeyPublic);
  ASSERT_NE(k, nullptr);
  EVP_PKEY_free(k);

  EXPECT_EQ(load_pkey(nullptr, kKeyFormatPem, kKeyPublic), nullptr);
  EXPECT_EQ(load_pkey(dir.file("absent.pem").c_str(), kKeyFormatPem, kKeyPrivate), nullptr);
  EXPECT_EQ(load_pkey(rsa_pub.c_str(), 3, kKeyPublic), nullptr);
  EXPECT_EQ(load_pkey(rsa_pub.c_str(), kKeyFormatPem, kKeyPrivate), nullptr);  // not a private key
  EXPECT_EQ(generate_kek_ecc_key_pair("no-such-curve", ec_priv.c_str(), ec_pub.c_str()), kOpensslUtilError);
  EXPECT_EQ(generate_kek_rsa_key_pair(2048, (dir.path() + "/missing/x.pem").c_str(), rsa_pub.c_str()),
            kOpensslUtilError);
}

}  // namespace
