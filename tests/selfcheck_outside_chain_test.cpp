// selfcheck's three tests outside its chain in the test process, through qyv_client_daemon against
// a simulated cluster as the program runs them: modular exponentiation agrees with the host; the
// hash in parts and RC4 run whole in contexts the daemon tracks for the application, as against a
// node directly (selfcheck_outside_chain_sim_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "selfcheck.h"
#include "tool_session_support.h"
#include "vorlin/vorlin_result.h"

namespace {

using tooltest::ToolSession;

class SelfcheckOutsideTheChainThroughTheDaemon : public ::testing::Test {
 protected:
  // Every request on the preferred server: selfcheck's RC4 makes a session key and then its
  // contexts without naming it, which a balanced daemon may place on other servers (and then
  // refuses the key with 0x40000055).
  static void SetUpTestSuite() { session_ = new ToolSession(0, {{"loadbalance", {{"enable", "no"}}}}); }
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

TEST_F(SelfcheckOutsideTheChainThroughTheDaemon, ContextTestsRunInContextsOfTheirOwn) {
  const auto [hash_rc, hash_out] = run(selfcheck::do_multi_call_hash);
  EXPECT_EQ(hash_rc, 0) << hash_out;
  EXPECT_NE(hash_out.find("\nVqx2AllocContext3:Done\n"), std::string::npos) << hash_out;
  EXPECT_NE(hash_out.find("\nVqx2FreeContext3:Done\n"), std::string::npos) << hash_out;
  const auto [rc4_rc, rc4_out] = run(selfcheck::do_rc4_encrypt_decrypt);
  EXPECT_EQ(rc4_rc, 0) << rc4_out;
  EXPECT_NE(rc4_out.find("\n>>>Comparing Encrypted and Decrypted messages:Done\n"), std::string::npos) << rc4_out;
  EXPECT_NE(rc4_out.find("\nVqx2DeleteKey:Done\n"), std::string::npos) << rc4_out << session_->rig.d.proc->output();
}

}  // namespace
