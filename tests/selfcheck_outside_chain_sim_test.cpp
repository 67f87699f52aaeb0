// selfcheck's three tests outside its chain against one simulated node directly (the client API's
// send path to a node, no daemon, which refuses the HSM contexts two of them work in): the hash in
// three parts against the host's digests, RC4 there and back in two contexts, and modular
// exponentiation against the host's, with host operands and with RSA public-key objects. Also the
// chain's ECDSA test, whose progress names each curve by its number in the test's report.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "selfcheck.h"
#include "sim_cluster_fixture.h"

namespace {

// The bytes of each "hash" dump on standard error, as lowercase hex.
std::vector<std::string> hash_dumps(const std::string& err) {
  std::vector<std::string> out;
  for (size_t at = err.find("hash\n"); at != std::string::npos; at = err.find("hash\n", at + 5)) {
    std::istringstream in(err.substr(at + 5));
    std::string hex;
    for (std::string line; std::getline(in, line) && line.size() > 4 && std::isxdigit(line[0]);) {
      std::istringstream words(line.substr(4));
      for (std::string w; words >> w;) hex += w;
    }
    out.push_back(hex);
  }
  return out;
}

std::string host_digest(const char* name, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_get_digestbyname(name), nullptr);
  std::string hex = vorlin::simtest::to_hex(md, len);
  hex.resize(128, '0');  // the dump shows the whole 64-byte buffer
  return hex;
}

class SelfcheckOutsideTheChain : public vorlin::simtest::SimCluster {
 protected:
  size_t node_count() const override { return 1; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimCluster::SetUp());
    selfcheck::verbose = 1;
  }
  void TearDown() override {
    selfcheck::verbose = 0;
    SimCluster::TearDown();
  }
  // The test's result, its standard output and its standard error.
  struct Run {
    int rc = -1;
    std::string out, err;
  };
  Run run(int (*test)(uint32_t)) {
    Run r;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.rc = test(alice().session);
    std::fflush(stdout);
    r.err = ::testing::internal::GetCapturedStderr();
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
  }
};

TEST_F(SelfcheckOutsideTheChain, MultiPartHashGivesTheDigestOfTheThreeParts) {
  const Run r = run(selfcheck::do_multi_call_hash);
  EXPECT_EQ(r.rc, 0) << r.out;
  const std::string text = "Hash Test 1Hash Test 2Hash Test 3";
  const std::vector<std::string> want = {host_digest("SHA1", text), host_digest("SHA256", text),
                                         host_digest("SHA384", text), host_digest("SHA512", text),
                                         host_digest("SHA224", text)};
  EXPECT_EQ(hash_dumps(r.err), want) << r.err;
  EXPECT_NE(r.out.find("\nVqx2AllocContext3:Done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nVqx2FreeContext3:Done\n"), std::string::npos) << r.out;
}

TEST_F(SelfcheckOutsideTheChain, Rc4ThereAndBackInTwoContexts) {
  const Run r = run(selfcheck::do_rc4_encrypt_decrypt);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n>>>Comparing Encrypted and Decrypted messages:Done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nVqx2DeleteKey:Done\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(SelfcheckOutsideTheChain, ModularExponentiationAgreesWithTheHost) {
  const Run r = run(selfcheck::do_mod_exp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  for (int n = 17; n <= 512; n += 25) {
    EXPECT_NE(r.out.find("\nVqx2ModExp (" + std::to_string(n) + "):Done\n"), std::string::npos) << n;
  }
  for (int n = 128; n <= 512; n += 128) {
    EXPECT_NE(r.out.find("\nVqx2CreatePublicKey (" + std::to_string(n) + "):Done\n"), std::string::npos) << n;
    EXPECT_NE(r.out.find("\nVqx2ModExpWithKeyOnHSM (" + std::to_string(n) + "):Done\n"), std::string::npos) << n;
  }
  EXPECT_EQ(r.err, "");
}

TEST_F(SelfcheckOutsideTheChain, EcdsaProgressNamesTheCurvesByTheirNumbers) {
  const Run r = run(selfcheck::do_ecdsa);
  EXPECT_EQ(r.rc, 0) << r.out;
  // P-256 2, P-384 3, secp256k1 5; five hash types (2 to 6) each.
  for (int curve : {2, 3, 5}) {
    for (int ht = 2; ht <= 6; ++ht) {
      const std::string line =
          "\nECDSA sign/verify test for curve " + std::to_string(curve) + ", hash_type " + std::to_string(ht) + "\n";
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
  }
  EXPECT_EQ(r.out.find("for curve 34"), std::string::npos) << r.out;
}

}  // namespace
