// The HMAC and CMAC steps and length calculators without an HSM: what the updates accept and
// refuse, what a refusal makes of the final step (it answers the refusal again and never touches
// the connection, which is absent here), the expected MAC's exact length, the calculators' answers,
// and a final request on a connection that is down (logged, not counted; a report on a connection
// that went down after the answer is only logged).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "mac_steps.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/mac.h"

namespace orvelant::ops::mac {
namespace {

using core::HashAlgorithm;
using core::VerifyStatus;
using Level = util::log::Level;
using util::async::testing::Pool;

core::StreamBytes bytes(size_t n, uint8_t fill = 0x61) { return core::StreamBytes(n, fill); }

core::HmacSignStreamError data_len_range() {
  return core::HmacSignStreamError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}

// The connection of a final step that must not send: none at all.
MacTarget nowhere() { return MacTarget{nullptr, 1, 1}; }

// Each call names its arguments first: a coroutine must not be given a temporary by value.
class MacSteps : public ::testing::Test {
 protected:
  template <typename State>
  auto update(const std::shared_ptr<State>& state, size_t n) {
    core::StreamBytes chunk = bytes(n);
    if constexpr (std::is_same_v<State, HmacSignState>) {
      return pool_.run(hmac_sign_update(state, std::move(chunk)));
    } else {
      return pool_.run(cmac_sign_update(state, std::move(chunk)));
    }
  }
  template <typename State, typename In>
  auto piece(const std::shared_ptr<State>& state, In item) {
    if constexpr (std::is_same_v<State, HmacVerifyState>) {
      return pool_.run(hmac_verify_update(state, std::move(item)));
    } else {
      return pool_.run(cmac_verify_update(state, std::move(item)));
    }
  }
  template <typename State>
  auto finish(const std::shared_ptr<State>& state, MacTarget target = nowhere()) {
    if constexpr (std::is_same_v<State, HmacSignState>) {
      return pool_.run(hmac_sign_final(state, std::move(target)));
    } else if constexpr (std::is_same_v<State, HmacVerifyState>) {
      return pool_.run(hmac_verify_final(state, std::move(target)));
    } else if constexpr (std::is_same_v<State, CmacSignState>) {
      return pool_.run(cmac_sign_final(state, std::move(target)));
    } else {
      return pool_.run(cmac_verify_final(state, std::move(target)));
    }
  }
  Pool pool_{2};
};

TEST_F(MacSteps, HmacSignBoundAndRefusalThatStands) {
  auto state = make_hmac_sign_state(HashAlgorithm::Sha256);
  EXPECT_TRUE(update(state, 16000));
  EXPECT_TRUE(update(state, 288));
  testing::LogCapture log;
  auto over = update(state, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), data_len_range());
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Data length 16289 for operation is larger than expected 16288"});
  // The refused chunk is dropped whole; a chunk that fits is still accepted...
  HmacSignExpectedLengthCalculator calc(HashAlgorithm::Sha256, state->max_message_length, state->message);
  EXPECT_EQ(pool_.run(calc.get_expected_output_length(0, true)), 32u);
  EXPECT_FALSE(pool_.run(calc.get_expected_output_length(1, true)));
  // ...but the final step answers the refusal and sends nothing (there is no connection).
  auto last = finish(state);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), data_len_range());
  // The message was taken out of the buffer.
  EXPECT_EQ(pool_.run(calc.get_expected_output_length(16288, true)), 32u);
}

// A chunk larger than the bound on its own is refused whole, the buffer keeps what it had.
TEST_F(MacSteps, HmacSingleChunkOverTheBound) {
  for (HashAlgorithm hash : {HashAlgorithm::Sha1, HashAlgorithm::Sha224, HashAlgorithm::Sha384}) {
    auto state = make_hmac_sign_state(hash);
    EXPECT_TRUE(update(state, 10));
    EXPECT_FALSE(update(state, state->max_message_length));
    HmacSignExpectedLengthCalculator calc(hash, state->max_message_length, state->message);
    EXPECT_EQ(pool_.run(calc.get_expected_output_length(state->max_message_length - 10, false)), 0u);
    EXPECT_FALSE(pool_.run(calc.get_expected_output_length(state->max_message_length - 9, false)));
  }
}

// The sign calculator with 100 bytes buffered (SHA-256): 16188 more is the bound.
TEST_F(MacSteps, HmacCalculators) {
  auto state = make_hmac_sign_state(HashAlgorithm::Sha256);
  ASSERT_TRUE(update(state, 100));
  HmacSignExpectedLengthCalculator sign(HashAlgorithm::Sha256, state->max_message_length, state->message);
  EXPECT_EQ(pool_.run(sign.get_expected_output_length(16188, true)), 32u);
  EXPECT_EQ(pool_.run(sign.get_expected_output_length(16188, false)), 0u);
  testing::LogCapture log;
  auto over = pool_.run(sign.get_expected_output_length(16189, true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), data_len_range());
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Data length 16289 for operation is larger than expected 16288"});
  log.clear();
  // An overflowing total is refused without a line.
  EXPECT_FALSE(pool_.run(sign.get_expected_output_length(UINT64_MAX, true)));
  EXPECT_TRUE(log.messages(Level::Error).empty());
  EXPECT_EQ(sign.debug(),
            "HmacSignExpectedLengthCalculator { algorithm: Sha256, max_length: 16288, pending_buffer: 100 bytes }");

  auto vstate = make_hmac_verify_state(HashAlgorithm::Sha512);
  HmacVerifyExpectedLengthCalculator verify(vstate->max_message_length, vstate->message);
  EXPECT_EQ(pool_.run(verify.get_expected_output_length(16224, true)), 0u);
  EXPECT_EQ(pool_.run(verify.get_expected_output_length(16224, false)), 0u);
  EXPECT_FALSE(pool_.run(verify.get_expected_output_length(16225, true)));
}

// Pieces of the message and of the expected MAC in any order; the MAC is bounded by its length and
// must have exactly that length at the end, else nothing is sent.
TEST_F(MacSteps, HmacVerifyPieces) {
  using In = core::HmacVerifyInputData;
  using E = core::HmacVerifyStreamError;
  {
    auto state = make_hmac_verify_state(HashAlgorithm::Sha256);
    EXPECT_EQ(piece(state, In::signature(bytes(16))), VerifyStatus::InProgress);
    EXPECT_EQ(piece(state, In::data(bytes(5))), VerifyStatus::InProgress);
    EXPECT_EQ(piece(state, In::signature(bytes(15))), VerifyStatus::InProgress);
    // 31 bytes: refused at the end, no request.
    auto last = finish(state);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), E(E::Kind::SignatureDataLenRange));
  }
  {
    auto state = make_hmac_verify_state(HashAlgorithm::Sha256);
    EXPECT_TRUE(piece(state, In::signature(bytes(32))));
    auto over = piece(state, In::signature(bytes(1)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), E(E::Kind::SignatureDataLenRange));
    // Now 32 bytes are collected, yet the refusal stands.
    auto last = finish(state);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), E(E::Kind::SignatureDataLenRange));
  }
  {
    auto state = make_hmac_verify_state(HashAlgorithm::Sha1);
    EXPECT_TRUE(piece(state, In::signature(bytes(20))));
    EXPECT_FALSE(piece(state, In::data(bytes(16289))));
    auto last = finish(state);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)));
  }
}

TEST_F(MacSteps, CmacBoundsAndRefusals) {
  using In = core::VerifyInputData;
  using SE = core::CmacSignStreamError;
  using VE = core::CmacVerifyStreamError;
  const auto signature_len_range = VE(
      core::CommonSignatureVerificationError(core::CommonSignatureVerificationError::Kind::SignatureDataLenRange));
  auto sign = make_cmac_sign_state();
  EXPECT_TRUE(update(sign, 10000));
  EXPECT_TRUE(update(sign, 6000));
  CmacSignExpectedLengthCalculator calc(sign->message);
  EXPECT_EQ(pool_.run(calc.get_expected_output_length(0, true)), 16u);
  EXPECT_EQ(pool_.run(calc.get_expected_output_length(0, false)), 0u);
  testing::LogCapture log;
  EXPECT_FALSE(pool_.run(calc.get_expected_output_length(1, true)));
  auto over = update(sign, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SE(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)));
  EXPECT_EQ(log.messages(Level::Error),
            (std::vector<std::string>{"Data length 16001 for this operation is larger than expected 16000",
                                      "Data length 16001 for this operation is larger than expected 16000"}));
  auto last = finish(sign);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), over.error());
  EXPECT_EQ(calc.debug(), "CmacSignExpectedLengthCalculator { maximum_input_length: 16000, pending_buffer: 0 bytes }");

  // The expected CMAC: 8 and 8 bytes are one; a prefix (or nothing) is refused at the end.
  for (size_t n : {size_t{0}, size_t{8}, size_t{15}}) {
    auto verify = make_cmac_verify_state();
    EXPECT_TRUE(piece(verify, In::data(bytes(48))));
    if (n > 0) {
      EXPECT_TRUE(piece(verify, In::signature(bytes(n))));
    }
    auto refused = finish(verify);
    ASSERT_FALSE(refused) << n;
    EXPECT_EQ(refused.error(), signature_len_range);
  }
  auto verify = make_cmac_verify_state();
  EXPECT_TRUE(piece(verify, In::signature(bytes(8))));
  EXPECT_TRUE(piece(verify, In::signature(bytes(8))));
  log.clear();
  EXPECT_FALSE(piece(verify, In::signature(bytes(1))));
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Signature length 17 for this operation is larger than expected 16"});
  auto last_verify = finish(verify);
  ASSERT_FALSE(last_verify);
  EXPECT_EQ(last_verify.error(), signature_len_range);
  CmacVerifyExpectedLengthCalculator vcalc(verify->message);
  EXPECT_EQ(pool_.run(vcalc.get_expected_output_length(16000, true)), 0u);
}

// A final request on a connection that is not up: HMAC carries the connection error, CMAC reads a
// lost device; both log it, neither counts it.
TEST_F(MacSteps, FinalOnAConnectionThatIsDown) {
  core::SdkVersion sdk{5, 3, 0, core::SdkType::Jce, "linux", "test"};
  auto down = connection::HsmConnection::create_plain("127.0.0.1", 1, "", std::chrono::seconds(1), sdk, nullptr, {});
  const MacTarget target{down, 1, 1};
  testing::LogCapture log;
  auto hmac_state = make_hmac_sign_state(HashAlgorithm::Sha256);
  ASSERT_TRUE(update(hmac_state, 10));
  auto hmac = finish(hmac_state, target);
  ASSERT_FALSE(hmac);
  const connection::HsmConnectionError disconnected(connection::HsmConnectionError::Kind::Disconnected);
  EXPECT_EQ(hmac.error(), core::HmacSignStreamError(core::CommonProviderError(
                              core::CommonProviderError::Kind::InternalError, core::Error(disconnected))));
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Connection error, HSM is disconnected during send_to_e2e"});
  log.clear();
  auto cmac = finish(make_cmac_sign_state(), target);
  ASSERT_FALSE(cmac);
  EXPECT_EQ(cmac.error(), core::CmacSignStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Received hsm connection error for Cmac Sign operation. Error: HSM is disconnected"});
  EXPECT_TRUE(log.messages(Level::Warn).empty());

  // The HSM answered with a system failure, and the connection went down before the report: the
  // report only warns, and the failure is still the final item, unchanged.
  log.clear();
  const auto failure = core::HmacSignStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
  auto copy = failure;
  auto reported = pool_.run(detail::reported(down, std::move(copy)));
  EXPECT_EQ(reported, failure);
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{"UX000: Failed to retrieve metrics: HSM is disconnected"});
}

}  // namespace
}  // namespace orvelant::ops::mac
