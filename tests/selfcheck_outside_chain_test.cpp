// selfcheck's three tests outside its chain in the test process, through qyv_client_daemon against
// a simulated cluster as the program runs them: modular exponentiation agrees with the host; the
// hash in parts and RC4 stop at their first step, the HSM context the daemon does not allocate for
// applications (against a node directly they run whole: selfcheck_outside_chain_sim_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "selfcheck.h"
#include "tool_session_support.h"
#include "vorlin/vorlin_result.h"

namespace {

using tooltest::ToolSession;

class SelfcheckOutsideTheChainThroughTheDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new ToolSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(session_->ready) << std::hex << session_->login;
    selfcheck::verbose = 1;
  }
  void TearDown() override { selfcheck::verbose = 0; }
  // The test's result and its progress texts.
  static std::pair<int, std::string> run(int (*test)(uint32_t)) {
    ::testing::internal::CaptureStdout();
    const int rc = test(session_->session);
    std::fflush(stdout);
    return {rc, ::testing::internal::GetCapturedStdout()};
  }
  static ToolSession* session_;
};
ToolSession* SelfcheckOutsideTheChainThroughTheDaemon::session_ = nullptr;

TEST_F(SelfcheckOutsideTheChainThroughTheDaemon, ModularExponentiationAgreesWithTheHost) {
  const auto [rc, out] = run(selfcheck::do_mod_exp);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\nVqx2ModExp (492):Done\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nVqx2ModExpWithKeyOnHSM (512):Done\n"), std::string::npos) << out;
}

TEST_F(SelfcheckOutsideTheChainThroughTheDaemon, ContextTestsStopAtTheDaemonsRefusal) {
  const std::string refused =
      "\nVqx2AllocContext3:Failed with error 1073741896:" + std::string(Vqx2ResultAsString(0x40000048)) + "\n";
  const auto [hash_rc, hash_out] = run(selfcheck::do_multi_call_hash);
  EXPECT_EQ(hash_rc, -1);
  EXPECT_EQ(hash_out, refused);
  const auto [rc4_rc, rc4_out] = run(selfcheck::do_rc4_encrypt_decrypt);
  EXPECT_EQ(rc4_rc, -1);
  EXPECT_NE(rc4_out.find(refused), std::string::npos) << rc4_out;
  EXPECT_NE(rc4_out.find("\nVqx2DeleteKey:Done\n"), std::string::npos) << "the key made before is deleted\n" << rc4_out;
}

}  // namespace
