// The HMAC and CMAC failure tables as data: for every HSM status, the stream error each of the four
// operations reports, how many error lines it writes, and whether the failure counts against the
// connection (a system error, which the metrics record). Also the request and connection tables of
// CMAC, the mechanisms' numbers and the length rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/ops/mac_errors.h"

namespace orvelant::ops::mac {
namespace {

using FwKind = zeph1::FirmwareError::Kind;
using KU = core::CommonKeyUsageError;
using Level = util::log::Level;
using core::ErrorCause;
using namespace zeph1::cmac::sign_verify;

// The code is the same for every kind, so an error built again from the same kind equals the first
// one. The expected values below depend on this, since they rebuild the firmware error instead of
// receiving it.
zeph1::FirmwareError firmware(FwKind k) { return zeph1::make_firmware_error(k, 0x1234); }

template <typename E>
E provider(core::CommonProviderError::Kind k) {
  return E(core::CommonProviderError(k));
}
// The form in which an error without a mapping travels: a provider error of kind InternalError
// with the original inside. Comparing against it checks that the original was kept and not just
// that some internal error came out.
template <typename E>
E internal(core::Error e) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(e)));
}

// One status and what each operation makes of it. The common error is the same for the four
// unless a column says otherwise; `hmac_named` / `cmac_named` say whether the HMAC / CMAC tables name
// the status (named: mapped; not named: carried as an internal error).
struct Row {
  // The input of the row: each test step turns it into a firmware error with `firmware()`.
  FwKind status;
  // Empty when neither table names the status. It can be set while one of the two flags is false:
  // a refused key function has a result for CMAC, and HMAC ignores it.
  std::optional<core::Error> common;  // the named result, as a common error
  bool hmac_named;
  bool cmac_named;
  // Compared with the cause of the resulting error in all four operations, so a status may not
  // count for one operation and be free for another.
  bool counted;  // a system error: the metrics record it
};

// Builds the error that an operation should report for a row. `named` is the flag of the table in
// question, so the same row can expect a mapped error from CMAC and a carried one from HMAC.
template <typename E>
E expected_error(const Row& row, bool named) {
  if (!named || !row.common) return internal<E>(core::Error(firmware(row.status)));
  // The row holds its result behind the general error type, while E is constructed from the
  // concrete common errors. The casts find the concrete type again so that the matching
  // constructor is chosen.
  const auto* common = &row.common->get();
  if (const auto* p = dynamic_cast<const core::CommonProviderError*>(common)) return E(*p);
  if (const auto* d = dynamic_cast<const core::CommonDeviceError*>(common)) return E(*d);
  if (const auto* k = dynamic_cast<const KU*>(common)) return E(*k);
  if (const auto* a = dynamic_cast<const core::CommonAuthenticationError*>(common)) return E(*a);
  if (const auto* x = dynamic_cast<const core::CommonDataError*>(common)) return E(*x);
  // A row with a further type of common error needs a branch above. Until it has one the test
  // fails here, and the return below merely gives the function a value.
  ADD_FAILURE() << "unhandled common error " << common->debug();
  return internal<E>(core::Error(firmware(row.status)));
}

std::vector<Row> rows() {
  // Shortens the rows of key errors, which differ in their kind alone.
  const auto ku = [](KU::Kind k) { return core::Error(KU(k)); };
  return {
      {FwKind::FunctionFailed, core::Error(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)),
       true, true, true},
      {FwKind::DeviceFailure, core::Error(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError)), true,
       true, true},
      {FwKind::InvalidLength, core::Error(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)), true,
       true, false},
      {FwKind::UserNotLoggedIn,
       core::Error(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn)), true,
       true, false},
      {FwKind::InvalidObject, ku(KU::Kind::KeyHandleInvalid), true, true, false},
      {FwKind::InvalidKey, ku(KU::Kind::KeyHandleInvalid), true, true, false},
      {FwKind::KeyNotFound, ku(KU::Kind::KeyHandleInvalid), true, true, false},
      {FwKind::InvalidKeyLength, ku(KU::Kind::KeySizeRange), true, true, false},
      {FwKind::KeySize, ku(KU::Kind::KeySizeRange), true, true, false},
      {FwKind::KeyTypeInconsistent, ku(KU::Kind::KeyTypeInconsistent), true, true, false},
      // HMAC does not name a refused key function; CMAC does.
      {FwKind::KeyNotPermitted, ku(KU::Kind::KeyFunctionNotPermitted), false, true, false},
      // Unnamed statuses are carried; whether they count is the firmware error's own cause.
      {FwKind::Policy, std::nullopt, false, false, false},
      {FwKind::HsmResponseProcessing, std::nullopt, false, false, true},
      {FwKind::InternalError, std::nullopt, false, false, true},
  };
}

size_t error_lines(const testing::LogCapture& log, std::string_view target) {
  size_t n = 0;
  // The comparison yields 0 or 1, which is added to the count. The target is part of the
  // condition, so lines written under another target are not counted here; the tests compare with
  // the total where that matters.
  for (const auto& r : log.records()) n += r.level == Level::Error && r.target == target;
  return n;
}

// The cause is passed in instead of being read from `want`. Otherwise an error type that computes
// a wrong cause would be wrong on both sides and still compare equal.
template <typename E>
void expect_same(const E& got, const E& want, ErrorCause cause) {
  EXPECT_EQ(got, want) << got.debug() << " vs " << want.debug();
  EXPECT_EQ(got.display(), want.display());
  EXPECT_EQ(got.error_cause(), cause) << got.debug();
}

TEST(MacFailureTables, EveryStatusOfTheFourOperations) {
  for (const Row& row : rows()) {
    const auto fw = firmware(row.status);
    SCOPED_TRACE(fw.debug());
    // The row's flag becomes the cause expected of all four operations, also where the status is
    // carried: a carried Policy error stays a caller error although its wrapper is an internal
    // error.
    const ErrorCause cause = row.counted ? ErrorCause::SystemError : ErrorCause::CallerError;
    {
      // Every block opens a capture of its own, so the line counts belong to a single call.
      testing::LogCapture log;
      expect_same(hmac_sign_error_from_firmware_error(fw), expected_error<core::HmacSignStreamError>(row, row.hmac_named),
                  cause);
      // One line either way: the status's text, or "Received unexpected FirmwareError" with its debug form.
      ASSERT_EQ(log.messages(Level::Error).size(), 1u);
      const std::string want_line = row.hmac_named ? fw.display() : "Received unexpected FirmwareError " + fw.debug();
      EXPECT_EQ(log.messages(Level::Error)[0], want_line);
      EXPECT_EQ(error_lines(log, kHmacSignTarget), 1u);
    }
    {
      testing::LogCapture log;
      expect_same(hmac_verify_error_from_firmware_error(fw),
                  expected_error<core::HmacVerifyStreamError>(row, row.hmac_named), cause);
      // Unlike the signer, the HMAC verifier writes nothing for a status it does not name. The
      // count by target and the total must agree, so a line under a different target would be
      // noticed.
      EXPECT_EQ(error_lines(log, kHmacErrorTarget), row.hmac_named ? 1u : 0u);
      EXPECT_EQ(log.messages(Level::Error).size(), row.hmac_named ? 1u : 0u);
    }
    for (bool sign : {true, false}) {
      testing::LogCapture log;
      if (sign) {
        // The HMAC functions take the firmware error directly; the CMAC ones take the error of
        // processing a response, so the status is wrapped first and has to be unwrapped by the
        // mapping.
        const ProcessCmacSignResponseError e(ProcessCmacSignResponseError::Kind::FirmwareError, core::Error(fw));
        expect_same(cmac_sign_error_from_process_error(e), expected_error<core::CmacSignStreamError>(row, row.cmac_named),
                    cause);
      } else {
        const ProcessCmacVerifyResponseError e(ProcessCmacVerifyResponseError::Kind::FirmwareError, core::Error(fw));
        expect_same(cmac_verify_error_from_process_error(e),
                    expected_error<core::CmacVerifyStreamError>(row, row.cmac_named), cause);
      }
      // Every firmware status is logged once, named or not.
      const std::string want_line =
          std::string("Cmac ") + (sign ? "sign" : "verify") + " operation received firmware error: " + fw.display();
      // Comparing the whole list fixes the text and the number of lines at once; the count below
      // adds the target.
      EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{want_line});
      EXPECT_EQ(error_lines(log, kCmacErrorTarget), 1u);
    }
  }
}

// InvalidInputData: the HMAC signer carries it, the HMAC verifier reads bad data, the CMAC verifier a
// MAC that does not match (a caller error: never counted).
TEST(MacFailureTables, InvalidInputData) {
  // This status has no row above because a row holds one common result, while here the operations
  // disagree: two carry the status, one reports invalid data and one an invalid signature.
  const auto fw = firmware(FwKind::InvalidInputData);
  // One capture spans all four calls. The counts at the end therefore add up: one line for the
  // HMAC signer, one for the HMAC verifier, and two for CMAC, whose signer and verifier share a
  // target.
  testing::LogCapture log;
  EXPECT_EQ(hmac_sign_error_from_firmware_error(fw), internal<core::HmacSignStreamError>(core::Error(fw)));
  EXPECT_EQ(hmac_verify_error_from_firmware_error(fw),
            core::HmacVerifyStreamError(core::CommonDataError(core::CommonDataError::Kind::DataInvalid)));
  const ProcessCmacSignResponseError sign(ProcessCmacSignResponseError::Kind::FirmwareError, core::Error(fw));
  EXPECT_EQ(cmac_sign_error_from_process_error(sign), internal<core::CmacSignStreamError>(core::Error(fw)));
  const ProcessCmacVerifyResponseError verify(ProcessCmacVerifyResponseError::Kind::FirmwareError, core::Error(fw));
  const auto mismatch = cmac_verify_error_from_process_error(verify);
  EXPECT_EQ(mismatch, core::CmacVerifyStreamError(core::CommonSignatureVerificationError(
                          core::CommonSignatureVerificationError::Kind::SignatureInvalid)));
  EXPECT_EQ(mismatch.error_cause(), ErrorCause::CallerError);
  EXPECT_EQ(error_lines(log, kHmacSignTarget), 1u);
  EXPECT_EQ(error_lines(log, kHmacErrorTarget), 1u);
  EXPECT_EQ(error_lines(log, kCmacErrorTarget), 2u);
}

// A reply that is no firmware status (a payload of the wrong size): carried whole, unlogged, counted.
TEST(MacFailureTables, ProcessingFailuresAreInternal) {
  testing::LogCapture log;
  const ProcessCmacSignResponseError sign(ProcessCmacSignResponseError::Kind::UnexpectedFailure, {"too long"});
  const auto s = cmac_sign_error_from_process_error(sign);
  // The processing error itself is what gets wrapped, not something taken out of it, so its kind
  // and its arguments survive.
  EXPECT_EQ(s, internal<core::CmacSignStreamError>(core::Error(sign)));
  EXPECT_EQ(s.error_cause(), ErrorCause::SystemError);
  const ProcessCmacVerifyResponseError verify(ProcessCmacVerifyResponseError::Kind::UnexpectedFailure, {"payload"});
  EXPECT_EQ(cmac_verify_error_from_process_error(verify), internal<core::CmacVerifyStreamError>(core::Error(verify)));
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

TEST(MacFailureTables, CmacRequestAndConnectionErrors) {
  testing::LogCapture log;
  // A signature too large for the request is the one request error here that gets a meaning of its
  // own: a signature length error, logged with the text of the original.
  const CreateCmacVerifyRequestError big(CreateCmacVerifyRequestError::Kind::SignatureBufferTooLarge, {uint64_t{1}});
  EXPECT_EQ(cmac_verify_error_from_request_error(big),
            core::CmacVerifyStreamError(core::CommonSignatureVerificationError(
                core::CommonSignatureVerificationError::Kind::SignatureDataLenRange)));
  // Checked before the next call, so the list holds the line of the oversized signature and
  // nothing else.
  EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{big.display()});
  // A return code without a mapping is carried with the code still inside.
  const CreateCmacSignRequestError rc(CreateCmacSignRequestError::Kind::FfiUnhandledRc, {uint64_t{0x4000020F}});
  EXPECT_EQ(cmac_sign_error_from_request_error(rc), internal<core::CmacSignStreamError>(core::Error(rc)));

  // Drops what the request errors wrote, so that the list below covers the two connection errors
  // alone.
  log.clear();
  using CK = connection::HsmConnectionError::Kind;
  // Connecting and disconnected both become the same device error. The difference survives in the
  // log line, which quotes the connection error's own text.
  const connection::HsmConnectionError connecting(CK::ConnectingInProgress);
  EXPECT_EQ(cmac_sign_error_from_connection_error(connecting),
            core::CmacSignStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  EXPECT_EQ(cmac_verify_error_from_connection_error(connection::HsmConnectionError(CK::Disconnected)),
            core::CmacVerifyStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  EXPECT_EQ(log.messages(Level::Error),
            (std::vector<std::string>{
                "Received hsm connection error for Cmac Sign operation. Error: HSM is in the middle of connecting",
                "Received hsm connection error for Cmac verify operation. Error: HSM is disconnected"}));
  log.clear();
  // The timeout holds a DeviceFailure, which the firmware table would turn into a device error.
  // The mapping must go by the connection error's kind and not look inside: the timeout is carried
  // whole and nothing is logged.
  const connection::HsmConnectionError timeout(CK::Timeout, core::Error(firmware(FwKind::DeviceFailure)));
  EXPECT_EQ(cmac_sign_error_from_connection_error(timeout), internal<core::CmacSignStreamError>(core::Error(timeout)));
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

// A refused key check keeps its inner error, kind for kind.
TEST(MacFailureTables, KeyCheckErrorsKeepTheirKind) {
  // One entry for each of four common error types. The last one is an internal error around
  // InvalidLength, which on its own would map to a data length error; here it must stay wrapped.
  const std::vector<ValidateKeyError> checks = {
      ValidateKeyError(KU(KU::Kind::KeyFunctionNotPermitted)),
      ValidateKeyError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)),
      ValidateKeyError(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn)),
      ValidateKeyError(core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                                 core::Error(firmware(FwKind::InvalidLength)))),
  };
  for (const auto& check : checks) {
    const auto op = cmac_operation_error_from_validate_key_error(check);
    // The check's error and the operation's error are different types, so they are compared by
    // variant name, text and cause.
    EXPECT_EQ(op.variant_name(), check.variant_name());
    EXPECT_EQ(op.display(), check.display());
    EXPECT_EQ(op.error_cause(), check.error_cause());
  }
}

TEST(MacNumbers, PerMechanism) {
  using H = core::HashAlgorithm;
  // Each entry is the hash, the MAC length and the longest message, both in bytes. The longest
  // message does not follow from the MAC length: 20 and 32 bytes go with 16288, but 28 bytes with
  // 16256.
  const std::vector<std::tuple<H, uint64_t, uint64_t>> want = {
      {H::Sha1, 20, 16288}, {H::Sha224, 28, 16256}, {H::Sha256, 32, 16288}, {H::Sha384, 48, 16224},
      {H::Sha512, 64, 16224}};
  for (const auto& [hash, mac, max] : want) {
    EXPECT_EQ(hmac_mac_length(hash), mac);
    EXPECT_EQ(hmac_max_message_length(hash), max);
  }
}

TEST(MacNumbers, LengthRuleAndMacLength) {
  // The bound itself is allowed: 16000 + 288 is exactly 16288, and one byte more is refused in the
  // next line.
  EXPECT_EQ(total_within(16000, 288, 16288), 16288u);
  EXPECT_EQ(total_within(16288, 1, 16288), std::unexpected(LengthRefusal::TooLong));
  // The sum would wrap to 0 and pass any bound, so overflow must be found before the comparison.
  // With the largest possible bound no total can be too long, which leaves overflow as the sole
  // reason for this refusal.
  EXPECT_EQ(total_within(UINT64_MAX, 1, UINT64_MAX), std::unexpected(LengthRefusal::Overflow));
  EXPECT_EQ(total_within(0, 0, 0), 0u);
  // An empty result means that the length is right; otherwise the result holds the error.
  EXPECT_FALSE(check_mac_length(16, 16));
  for (uint64_t received : {0u, 8u, 15u, 17u}) {
    auto e = check_mac_length(received, 16);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_cause(), ErrorCause::SystemError);
    EXPECT_EQ(e->display(), fmt::format("The HSM returned a MAC of {} bytes where 16 bytes were expected", received));
  }
}

// ---- the final request's answer ----

zeph1::HsmResponse reply(uint32_t status, size_t payload_length) {
  // The braces set every header field to zero, so the status is the one field that varies between
  // replies.
  zeph1::qyv_msg_fixed h{};
  h.status = status;
  std::vector<uint8_t> payload(payload_length, 0x5A);
  return zeph1::HsmResponse(h, zeph1::ByteBuf::copy_of(payload));
}

// Looks up the numeric status for a kind, the reverse of what the response path does. The first
// failing entry of that kind wins. A kind without an entry gives 0, which the outcomes read as
// success, so the tests using it would then fail.
uint32_t code_of(FwKind k) {
  for (const auto& info : zeph1::result_code_table()) {
    if (!info.outcome.success && info.outcome.kind == k) return info.code;
  }
  return 0;
}

// The HSM's MAC must have exactly the mechanism's length: a short or long reply is the HSM's fault
// (a system error, so the metrics count it), never a MAC and never a mismatch.
TEST(MacAnswers, ExactMacLength) {
  using H = core::HashAlgorithm;
  for (H hash : {H::Sha1, H::Sha224, H::Sha256, H::Sha384, H::Sha512}) {
    // The expected length comes from the table that the MacNumbers test pins to literal numbers.
    const size_t len = hmac_mac_length(hash);
    SCOPED_TRACE(len);
    auto good = hmac_sign_outcome(reply(0, len), hash);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->size(), len);
    EXPECT_TRUE(hmac_verify_outcome(reply(0, len), hash));
    // For SHA-256 these are 0, 16, 31 and 33 bytes: empty, half, one short and one over.
    for (size_t wrong : {size_t{0}, len / 2, len - 1, len + 1}) {
      testing::LogCapture log;
      auto sign = hmac_sign_outcome(reply(0, wrong), hash);
      ASSERT_FALSE(sign);
      const auto want = UnexpectedMacLengthError(UnexpectedMacLengthError::Kind::UnexpectedMacLength,
                                                 {uint64_t{wrong}, uint64_t{len}});
      EXPECT_EQ(sign.error(), internal<core::HmacSignStreamError>(core::Error(want)));
      EXPECT_EQ(sign.error().error_cause(), ErrorCause::SystemError);
      auto verify = hmac_verify_outcome(reply(0, wrong), hash);
      ASSERT_FALSE(verify);
      EXPECT_EQ(verify.error(), internal<core::HmacVerifyStreamError>(core::Error(want)));
      // Signer and verifier each write the same line once, so it appears twice.
      EXPECT_EQ(log.messages(Level::Error), (std::vector<std::string>{want.display(), want.display()}));
    }
  }
  ASSERT_TRUE(cmac_sign_outcome(reply(0, 16)));
  // Lengths below 16 reach the exact length check; longer ones are stopped earlier and are tested
  // separately below.
  for (size_t wrong : {0u, 8u, 15u}) {
    auto sign = cmac_sign_outcome(reply(0, wrong));
    ASSERT_FALSE(sign);
    EXPECT_EQ(sign.error(), internal<core::CmacSignStreamError>(core::Error(UnexpectedMacLengthError(
                                UnexpectedMacLengthError::Kind::UnexpectedMacLength, {uint64_t{wrong}, uint64_t{16}}))));
    EXPECT_EQ(sign.error().error_cause(), ErrorCause::SystemError);
  }
  // Longer than 16: the processor's own refusal, carried.
  auto long_mac = cmac_sign_outcome(reply(0, 17));
  ASSERT_FALSE(long_mac);
  EXPECT_EQ(long_mac.error().error_cause(), ErrorCause::SystemError);
  // The text is searched for within the displayed error, so this holds even if the wrapper adds
  // words around it.
  EXPECT_NE(long_mac.error().display().find("Expected signature to be at most 16 bytes but got 17 bytes"),
            std::string::npos);
}

// A refused request is logged as the HSM's error, then mapped by the table.
TEST(MacAnswers, FirmwareStatusGoesThroughTheTable) {
  testing::LogCapture log;
  // A status from the real table is needed, since the reply carries a bare number that must be
  // turned back into the right kind.
  const uint32_t status = code_of(FwKind::KeyTypeInconsistent);
  auto sign = hmac_sign_outcome(reply(status, 0), core::HashAlgorithm::Sha256);
  ASSERT_FALSE(sign);
  EXPECT_EQ(sign.error(), core::HmacSignStreamError(KU(KU::Kind::KeyTypeInconsistent)));
  // Built with the same status as the reply, so that its text matches the logged one exactly.
  const auto fw = zeph1::make_firmware_error(FwKind::KeyTypeInconsistent, status);
  // Two lines in this order: the first when the reply is found to be a refusal, the second when
  // the table maps it.
  EXPECT_EQ(log.messages(Level::Error),
            (std::vector<std::string>{"Error from HSM during HMAC operation: " + fw.display(), fw.display()}));
  // For CMAC verification this status means that the MAC does not match, so the error must be of
  // the signature variant.
  auto verify = cmac_verify_outcome(reply(code_of(FwKind::InvalidInputData), 0));
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().variant_name(), "Signature");
  // A successful verification has no payload. A single byte with status 0 is already refused.
  EXPECT_TRUE(cmac_verify_outcome(reply(0, 0)));
  EXPECT_FALSE(cmac_verify_outcome(reply(0, 1)));
}

}  // namespace
}  // namespace orvelant::ops::mac
