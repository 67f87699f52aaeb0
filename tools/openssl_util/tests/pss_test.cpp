// RSA-PSS of a bare hash against the PKCS #1 v2.1 worked example and the openssl command line in
// both directions (our encoding raised to d verifies with openssl; openssl's signature recovered
// raw verifies here), and the salt limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvtools/openssl_util.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  out += "rc=" + std::to_string(::pclose(p));
  return out;
}

void write_bin(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes read_bin(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The hex bytes of the section titled `title` in a PKCS #1 example file.
Bytes section(const std::string& text, const std::string& title) {
  const size_t at = text.find(title);
  if (at == std::string::npos) return {};
  std::istringstream in(text.substr(at + title.size()));
  std::string line;
  std::getline(in, line);
  Bytes out;
  while (std::getline(in, line) && line.find_first_not_of(" \r") != std::string::npos) {
    std::istringstream w(line);
    for (std::string h; w >> h;) out.push_back(static_cast<uint8_t>(std::stoi(h, nullptr, 16)));
  }
  return out;
}

TEST(Pss, AcceptsTheWorkedExample) {
  std::ifstream in(std::string(ORV_VECTORS_DIR) + "/asymmetric/RSA/pkcs-1v2-1d2-vec/pss-int.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  const Bytes hash = section(ss.str(), "# Message hash:");
  const Bytes em = section(ss.str(), "# EM = maskedDB || hash || bc:");
  ASSERT_EQ(hash.size(), 20u);
  ASSERT_EQ(em.size(), 128u);
  EXPECT_EQ(ls_verify_rsa_pss_padding(em.data(), hash.data(), 2, 128, 20), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ls_verify_rsa_pss_padding(em.data(), hash.data(), 2, 128, 19), kOpensslUtilError);
  Bytes bad = em;
  bad[10] ^= 1;
  EXPECT_EQ(ls_verify_rsa_pss_padding(bad.data(), hash.data(), 2, 128, 20), kOpensslUtilError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("verifying RSA padding failed"), std::string::npos);
}

TEST(Pss, InteroperatesWithOpenssl) {
  qyvtest::TempDir dir;
  // A fixed RSA-2048 key pair of the build tree (mgmt_util/tests/make_rsa_test_keys).
  const std::string key = std::string(ORV_RSA_TEST_KEYS_DIR) + "/rsa2048-a.pem";
  ASSERT_TRUE(std::ifstream(key).good()) << key;
  Bytes hash(32);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 13 + 1);
  write_bin(dir.file("hash.bin"), hash);
  // Our encoding, raised to d by openssl, verifies as a PSS signature with salt 32.
  Bytes em(256);
  ASSERT_EQ(ls_add_rsa_pss_padding(em.data(), hash.data(), 3, 256, 32), 0u);
  EXPECT_EQ(em[0] & 0x80, 0);
  EXPECT_EQ(ls_verify_rsa_pss_padding(em.data(), hash.data(), 3, 256, 32), 0u);
  write_bin(dir.file("em.bin"), em);
  const std::string pk = " -inkey " + key + " ";
  // The raw private-key operation (EM^d mod n) is pkeyutl's decryption without padding.
  ASSERT_NE(run("openssl pkeyutl -decrypt" + pk + "-pkeyopt rsa_padding_mode:none -in " + dir.file("em.bin") + " -out " +
                dir.file("sig.bin") + " 2>&1")
                .find("rc=0"),
            std::string::npos);
  const std::string verify = "openssl pkeyutl -verify" + pk +
                             "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:";
  EXPECT_NE(run(verify + "32 -in " + dir.file("hash.bin") + " -sigfile " + dir.file("sig.bin") + " 2>&1")
                .find("Signature Verified Successfully"),
            std::string::npos);
  // openssl's PSS signature (salt 20), recovered raw, verifies here with salt 20 and not with 21.
  ASSERT_NE(run("openssl pkeyutl -sign" + pk +
                "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:20 -in " +
                dir.file("hash.bin") + " -out " + dir.file("sig2.bin") + " 2>&1")
                .find("rc=0"),
            std::string::npos);
  ASSERT_NE(run("openssl pkeyutl -verifyrecover" + pk + "-pkeyopt rsa_padding_mode:none -in " + dir.file("sig2.bin") +
                " -out " + dir.file("em2.bin") + " 2>&1")
                .find("rc=0"),
            std::string::npos);
  const Bytes em2 = read_bin(dir.file("em2.bin"));
  ASSERT_EQ(em2.size(), 256u);
  EXPECT_EQ(ls_verify_rsa_pss_padding(em2.data(), hash.data(), 3, 256, 20), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ls_verify_rsa_pss_padding(em2.data(), hash.data(), 3, 256, 21), kOpensslUtilError);
  testing::internal::GetCapturedStderr();
}

TEST(Pss, ArgumentChecks) {
  Bytes em(512), hash(64, 7);
  struct Case {
    uint32_t type;
    int mod, salt;
    uint32_t rc;
    const char* text;
  } cases[] = {
      {5, 128, 62, 0, ""},
      {5, 128, 63, kErrArgumentsBad, "Invalid salt length "},
      {3, 256, 32, 0, ""},
      {3, 256, 33, kErrArgumentsBad, "Invalid salt length "},
      {3, 256, -1, kErrArgumentsBad, "Invalid salt length "},
      {3, 256, 0, 0, ""},
      {1, 256, 16, kErrArgumentsBad, "Invalid hashType"},
      {7, 256, 16, kErrArgumentsBad, "Invalid hashType"},
      {3, 127, 16, kErrArgumentsBad, "Invalid modulus size"},
      {3, 513, 16, kErrArgumentsBad, "Invalid modulus size"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ls_add_rsa_pss_padding(em.data(), hash.data(), c.type, c.mod, c.salt), c.rc) << c.type << "/" << c.salt;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.text) << c.type << "/" << c.mod << "/" << c.salt;
    if (c.rc == 0) {
      EXPECT_EQ(ls_verify_rsa_pss_padding(em.data(), hash.data(), c.type, c.mod, c.salt), 0u);
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ls_add_rsa_pss_padding(nullptr, hash.data(), 3, 256, 16), kErrArgumentsBad);
  EXPECT_EQ(ls_verify_rsa_pss_padding(em.data(), hash.data(), 3, 100, 16), kErrArgumentsBad);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NULL mHash or EMInvalid modulus size 100\n");
}

}  // namespace
