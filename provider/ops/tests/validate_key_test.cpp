// The key checks' answer tables: for every probe, what each HSM status (and, for the ECDSA sign
// probe, each payload) becomes, and whether the refusal was logged at error level; what a failed
// round trip becomes. The round trips themselves run against hsm_sim (tests/provider_mac_sim_test).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"

namespace orvelant::ops {
namespace {

using Bytes = std::vector<uint8_t>;
using FwKind = zeph1::FirmwareError::Kind;
using KU = core::CommonKeyUsageError;
using Level = util::log::Level;

constexpr uint32_t kSuccess = 0;
// The three checks without a result take this status as proof of a usable key. Plain zero is an
// error to them, as the "plain success" row shows.
constexpr uint32_t kSanityOk = 0x123;

// The first named result code the provider reads as `k` (InvalidKey has none: the tables still
// name it, see StatusKindsWithoutACode).
std::optional<uint32_t> find_code(FwKind k) {
  // Success entries are passed over before their kind is compared. Where several codes share a
  // kind, table order decides, so the rows below probe one code for each kind they name.
  for (const auto& info : zeph1::result_code_table()) {
    if (!info.outcome.success && info.outcome.kind == k) return info.code;
  }
  return std::nullopt;
}
// A missing code is recorded as a failure without stopping the test, because ADD_FAILURE is not
// fatal. The fallback 0 equals kSuccess, so the row then probes plain success, and any mismatch it
// shows only follows from the failure recorded here.
uint32_t code_of(FwKind k) {
  auto c = find_code(k);
  if (!c) ADD_FAILURE() << "no result code for kind " << static_cast<int>(k);
  return c.value_or(0);
}

zeph1::HsmResponse reply(uint32_t status, const Bytes& payload = {}) {
  zeph1::qyv_msg_fixed h{};
  h.status = status;
  return zeph1::HsmResponse(h, zeph1::ByteBuf::copy_of(payload));
}

zeph1::FirmwareError firmware(FwKind k) {
  // The expected error is built from the status code, the way a reply carries it, and not straight
  // from the kind. A code read as success has no error to return, so HsmResponseProcessing comes
  // back instead and e.error() is not touched.
  auto e = zeph1::from_u32_to_firmware_error(code_of(k));
  return e ? zeph1::FirmwareError(FwKind::HsmResponseProcessing) : e.error();
}

ValidateKeyError key_usage(KU::Kind k) { return ValidateKeyError(KU(k)); }
ValidateKeyError device(core::CommonDeviceError::Kind k) { return ValidateKeyError(core::CommonDeviceError(k)); }
ValidateKeyError provider(core::CommonProviderError::Kind k) { return ValidateKeyError(core::CommonProviderError(k)); }
ValidateKeyError internal(core::Error e) {
  return ValidateKeyError(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(e)));
}
ValidateKeyError not_logged_in() {
  return ValidateKeyError(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
}

// The error-level lines of the key checks.
std::vector<std::string> refusal_lines(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    // Both conditions matter: trace lines under the same target and error lines of other targets
    // are left out, so a count of one means one refusal logged by the key checks.
    if (r.level == Level::Error && r.target == kValidateKeyTarget) out.push_back(r.message);
  }
  return out;
}

// ---- the three checks without a result ----

struct KeyCheckRow {
  const char* name;
  uint32_t status;
  // Absent: the key is usable.
  std::optional<ValidateKeyError> cmac_sign;
  std::optional<ValidateKeyError> cmac_verify;
  std::optional<ValidateKeyError> ec_verify;
  // One flag serves three checks, so it can't say that only one of them logs. The InvalidInputData
  // row is such a case: it holds false for the CMAC checks, and the test adds the EC line itself.
  bool logged;  // the firmware error's text at error level (same for all three where refused)
};

// Builds the table at run time because code_of looks the codes up and may record a failure in the
// running test. Kinds that share one answer are added by loops. The rows after them are those
// where the checks part ways: InvalidLength is usable for EC verify yet an error for CMAC, and
// plain success gives each check a different processor error.
std::vector<KeyCheckRow> key_check_rows() {
  using namespace zeph1::cmac::sign_verify;
  using zeph1::ecdsa::sign_verify::ProcessEcdsaVerifyInitResponseError;
  const auto same = [](ValidateKeyError e) { return std::optional<ValidateKeyError>(std::move(e)); };
  const auto fw_internal = [](FwKind k) { return internal(core::Error(firmware(k))); };
  std::vector<KeyCheckRow> rows = {
      {"sanity ok", kSanityOk, std::nullopt, std::nullopt, std::nullopt, false},
      {"function failed", code_of(FwKind::FunctionFailed), provider(core::CommonProviderError::Kind::FunctionFailed),
       provider(core::CommonProviderError::Kind::FunctionFailed),
       provider(core::CommonProviderError::Kind::FunctionFailed), true},
      {"key not permitted", code_of(FwKind::KeyNotPermitted), key_usage(KU::Kind::KeyFunctionNotPermitted),
       key_usage(KU::Kind::KeyFunctionNotPermitted), key_usage(KU::Kind::KeyFunctionNotPermitted), true},
      {"device failure", code_of(FwKind::DeviceFailure), device(core::CommonDeviceError::Kind::DeviceError),
       device(core::CommonDeviceError::Kind::DeviceError), device(core::CommonDeviceError::Kind::DeviceError), true},
      {"user not logged in", code_of(FwKind::UserNotLoggedIn), not_logged_in(), not_logged_in(), not_logged_in(),
       true},
      {"key type inconsistent", code_of(FwKind::KeyTypeInconsistent), key_usage(KU::Kind::KeyTypeInconsistent),
       key_usage(KU::Kind::KeyTypeInconsistent), key_usage(KU::Kind::KeyTypeInconsistent), true},
      // Unnamed statuses are carried, unlogged.
      {"bad arguments", code_of(FwKind::BadArguments), fw_internal(FwKind::BadArguments),
       fw_internal(FwKind::BadArguments), fw_internal(FwKind::BadArguments), false},
      {"policy", code_of(FwKind::Policy), fw_internal(FwKind::Policy), fw_internal(FwKind::Policy),
       fw_internal(FwKind::Policy), false},
  };
  for (FwKind k : {FwKind::InvalidObject, FwKind::KeyNotFound}) {
    rows.push_back({"invalid handle", code_of(k), key_usage(KU::Kind::KeyHandleInvalid),
                    key_usage(KU::Kind::KeyHandleInvalid), key_usage(KU::Kind::KeyHandleInvalid), true});
  }
  for (FwKind k : {FwKind::InvalidKeyLength, FwKind::KeySize}) {
    rows.push_back({"key size", code_of(k), key_usage(KU::Kind::KeySizeRange), key_usage(KU::Kind::KeySizeRange),
                    key_usage(KU::Kind::KeySizeRange), true});
  }
  // InvalidLength proves an EC key for verification; to a CMAC probe it is only carried, unlogged.
  rows.push_back({"invalid length", code_of(FwKind::InvalidLength), fw_internal(FwKind::InvalidLength),
                  fw_internal(FwKind::InvalidLength), std::nullopt, false});
  // The EC processor reads InvalidInputData as a key size fault (logged); CMAC carries it.
  rows.push_back({"invalid input data", code_of(FwKind::InvalidInputData), fw_internal(FwKind::InvalidInputData),
                  fw_internal(FwKind::InvalidInputData), same(key_usage(KU::Kind::KeySizeRange)), false});
  // Plain success is the processors' own error, carried whole.
  rows.push_back({"plain success", kSuccess,
                  internal(core::Error(ProcessCmacSignInitResponseError(
                      ProcessCmacSignInitResponseError::Kind::UnexpectedSignSuccess))),
                  internal(core::Error(ProcessCmacVerifyInitResponseError(
                      ProcessCmacVerifyInitResponseError::Kind::UnexpectedVerifySuccess))),
                  internal(core::Error(ProcessEcdsaVerifyInitResponseError(
                      ProcessEcdsaVerifyInitResponseError::Kind::UnexpectedVerifySuccess))),
                  false});
  return rows;
}

void expect_outcome(const char* row, const char* check, const std::expected<void, ValidateKeyError>& got,
                    const std::optional<ValidateKeyError>& want) {
  SCOPED_TRACE(std::string(row) + " / " + check);
  if (!want) {
    // The streamed text is evaluated only when the check fails, so error() is read only when there
    // is an error. The return below keeps the empty want from being dereferenced.
    EXPECT_TRUE(got) << got.error().debug();
    return;
  }
  // A fatal failure leaves this helper only, not the test: it keeps error() from being read on a
  // success, and the caller still goes on to its log count.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), *want) << got.error().debug() << " vs " << want->debug();
  EXPECT_EQ(got.error().display(), want->display());
  EXPECT_EQ(got.error().error_cause(), want->error_cause());
}

TEST(KeyCheckAnswers, EveryStatusOfTheThreeChecks) {
  for (const auto& row : key_check_rows()) {
    const auto logged_for = [&](const std::optional<ValidateKeyError>& want) { return want && row.logged; };
    {
      // Each probe gets its own capture in its own block. A shared one would add up the lines of
      // the three checks, and a row such as "device failure" would count 1, then 2, then 3.
      testing::LogCapture log;
      expect_outcome(row.name, "cmac sign", cmac_sign_probe_outcome(reply(row.status)), row.cmac_sign);
      EXPECT_EQ(refusal_lines(log).size(), logged_for(row.cmac_sign) ? 1u : 0u) << row.name << "\n" << log.all();
    }
    {
      testing::LogCapture log;
      expect_outcome(row.name, "cmac verify", cmac_verify_probe_outcome(reply(row.status)), row.cmac_verify);
      EXPECT_EQ(refusal_lines(log).size(), logged_for(row.cmac_verify) ? 1u : 0u) << row.name;
    }
    {
      testing::LogCapture log;
      expect_outcome(row.name, "ec verify", ec_verify_probe_outcome(reply(row.status)), row.ec_verify);
      // For InvalidInputData the flag is false because CMAC only carries it, but the EC processor
      // turns it into a key size fault, which is named and logged. The expected counts for that
      // row are therefore 0, 0 and 1.
      const bool ec_logged = logged_for(row.ec_verify) || row.status == code_of(FwKind::InvalidInputData);
      EXPECT_EQ(refusal_lines(log).size(), ec_logged ? 1u : 0u) << row.name;
    }
  }
}

// A kind no result code produces today is still named.
TEST(KeyCheckAnswers, StatusKindsWithoutACode) {
  // This is the premise: no table entry has this kind, so a status can't bring it about. If a code
  // for it is added, this fails as a sign that the kind now belongs in the tables above.
  EXPECT_FALSE(find_code(FwKind::InvalidKey));
  testing::LogCapture log;
  // Built straight from the kind, since firmware() would need a status code and record a failure.
  EXPECT_EQ(validate_key_error_from_firmware_error(zeph1::make_firmware_error(FwKind::InvalidKey)),
            key_usage(KU::Kind::KeyHandleInvalid));
  EXPECT_EQ(sign_check_error_from_firmware_error(zeph1::make_firmware_error(FwKind::InvalidKey)),
            ValidateEcKeyForSignAndGetPrimeLengthError(KU(KU::Kind::KeyHandleInvalid)));
  EXPECT_EQ(refusal_lines(log).size(), 2u);
}

// The line logged for a refusal is the firmware error's own text.
TEST(KeyCheckAnswers, RefusalLogsTheFirmwareText) {
  testing::LogCapture log;
  auto got = cmac_sign_probe_outcome(reply(code_of(FwKind::KeyTypeInconsistent)));
  ASSERT_FALSE(got);
  // Comparing the whole vector checks both that exactly one line was logged and that its text is
  // the firmware error's, not that of the key usage error returned.
  EXPECT_EQ(refusal_lines(log), std::vector<std::string>{firmware(FwKind::KeyTypeInconsistent).display()});
}

// Causes as the callers' metrics read them: a device fault is the system's, a refused key the
// caller's.
TEST(KeyCheckAnswers, CausesFollowTheCarriedError) {
  EXPECT_EQ(device(core::CommonDeviceError::Kind::Disconnected).error_cause(), core::ErrorCause::SystemError);
  EXPECT_EQ(provider(core::CommonProviderError::Kind::FunctionFailed).error_cause(), core::ErrorCause::SystemError);
  EXPECT_EQ(key_usage(KU::Kind::KeyFunctionNotPermitted).error_cause(), core::ErrorCause::CallerError);
  // The InternalError wrapper doesn't decide the cause: with InvalidLength inside, the answer is
  // CallerError, while the provider's FunctionFailed above is a SystemError.
  EXPECT_EQ(internal(core::Error(firmware(FwKind::InvalidLength))).error_cause(), core::ErrorCause::CallerError);
  EXPECT_EQ(internal(core::Error(firmware(FwKind::Policy))).display(), firmware(FwKind::Policy).display());
}

// ---- the ECDSA sign check ----

using SignCheckError = ValidateEcKeyForSignAndGetPrimeLengthError;

SignCheckError sign_unexpected(std::string reason) {
  return SignCheckError(SignCheckError::Kind::UnexpectedFailure, {core::Arg(std::move(reason))});
}

// One answer of the ECDSA sign probe. Unlike the other checks it also depends on the payload, and
// its success carries the prime length in bytes.
struct SignCheckRow {
  const char* name;
  uint32_t status;
  Bytes payload;
  std::expected<uint16_t, SignCheckError> want;
  bool logged;
};

// The usable answer here is the InvalidLength status, with the signature length in the payload's
// first two bytes, high byte first. Half of it is the prime length: 0x00 0x40 is 64 and gives 32,
// 0x00 0x84 is 132 and gives 66, while 0x00 0x41 is 65 and is refused as odd. Bytes after the
// first two are ignored. FunctionFailed is an unexpected failure in this check, with no error
// line, whereas the other three name and log it.
TEST(KeyCheckAnswers, EcSignProbeStatusesAndPayloads) {
  const uint32_t invalid_length = code_of(FwKind::InvalidLength);
  const std::vector<SignCheckRow> rows = {
      {"P-256", invalid_length, {0x00, 0x40}, uint16_t{32}, false},
      {"P-521", invalid_length, {0x00, 0x84}, uint16_t{66}, false},
      {"length with more after it", invalid_length, {0x00, 0x60, 0xAA, 0xBB}, uint16_t{48}, false},
      {"odd signature length", invalid_length, {0x00, 0x41},
       std::unexpected(sign_unexpected("HSM returned double prime length 65 that cannot be divided by 2")), false},
      {"plain success", kSuccess, {0x00, 0x40},
       std::unexpected(sign_unexpected("Unexpected success received for ECDSA sign init")), false},
      {"function failed", code_of(FwKind::FunctionFailed), {},
       std::unexpected(sign_unexpected(firmware(FwKind::FunctionFailed).display())), false},
      {"unnamed status", code_of(FwKind::BadArguments), {},
       std::unexpected(sign_unexpected(firmware(FwKind::BadArguments).display())), false},
      {"key type inconsistent", code_of(FwKind::KeyTypeInconsistent), {},
       std::unexpected(SignCheckError(KU(KU::Kind::KeyTypeInconsistent))), true},
      {"key not permitted", code_of(FwKind::KeyNotPermitted), {},
       std::unexpected(SignCheckError(KU(KU::Kind::KeyFunctionNotPermitted))), true},
      {"device failure", code_of(FwKind::DeviceFailure), {},
       std::unexpected(SignCheckError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError))), true},
      {"user not logged in", code_of(FwKind::UserNotLoggedIn), {},
       std::unexpected(SignCheckError(
           core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn))),
       true},
      {"key not found", code_of(FwKind::KeyNotFound), {},
       std::unexpected(SignCheckError(KU(KU::Kind::KeyHandleInvalid))), true},
      {"key size", code_of(FwKind::KeySize), {}, std::unexpected(SignCheckError(KU(KU::Kind::KeySizeRange))), true},
      // The processor reads InvalidInputData as a key size fault.
      {"invalid input data", code_of(FwKind::InvalidInputData), {},
       std::unexpected(SignCheckError(KU(KU::Kind::KeySizeRange))), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    auto got = ec_sign_probe_outcome(reply(row.status, row.payload));
    // Fatal, so that got and the wanted value agree on which side they hold before either is read.
    // It ends the whole test, so the rows after a mismatch don't run.
    ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? "" : got.error().debug());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_EQ(got.error(), row.want.error()) << got.error().debug() << " vs " << row.want.error().debug();
      EXPECT_EQ(got.error().display(), row.want.error().display());
    }
    EXPECT_EQ(refusal_lines(log).size(), row.logged ? 1u : 0u) << log.all();
  }
}

// A payload too short to hold the length: an unexpected failure naming the processor's reason.
TEST(KeyCheckAnswers, EcSignProbeShortPayload) {
  // Sizes 0 and 1 are both short of the two bytes the length needs, and no other size is.
  for (const Bytes& payload : {Bytes{}, Bytes{0x00}}) {
    auto got = ec_sign_probe_outcome(reply(code_of(FwKind::InvalidLength), payload));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), SignCheckError::Kind::UnexpectedFailure);
    EXPECT_EQ(got.error().error_cause(), core::ErrorCause::SystemError);
    EXPECT_FALSE(got.error().retryable());
  }
}

// ---- failed round trips ----

TEST(KeyCheckAnswers, ConnectionErrors) {
  using CK = connection::HsmConnectionError::Kind;
  for (CK k : {CK::Disconnected, CK::ConnectingInProgress}) {
    const connection::HsmConnectionError e(k);
    EXPECT_EQ(validate_key_error_from_connection_error(e), device(core::CommonDeviceError::Kind::Disconnected));
    EXPECT_EQ(sign_check_error_from_connection_error(e),
              SignCheckError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  }
  const auto login = connection::login_error("127.0.0.1:1", core::LoginError(core::LoginError::Kind::Disconnected));
  EXPECT_EQ(validate_key_error_from_connection_error(login), device(core::CommonDeviceError::Kind::Disconnected));
  // A time-out is neither: carried by the three checks, its text in the sign check's reason.
  const connection::HsmConnectionError timeout(CK::Timeout, core::Error(firmware(FwKind::DeviceFailure)));
  testing::LogCapture log;
  // The time-out wraps a DeviceFailure firmware error, yet the answer is not a device error and
  // nothing is logged: an error inside a connection error is not taken as the HSM's answer to the
  // probe.
  EXPECT_EQ(validate_key_error_from_connection_error(timeout), internal(core::Error(timeout)));
  EXPECT_EQ(sign_check_error_from_connection_error(timeout), sign_unexpected(timeout.display()));
  EXPECT_TRUE(refusal_lines(log).empty());
}

// Any processor whose FirmwareError kind carries the status maps like the probes; other kinds
// are carried whole.
TEST(KeyCheckAnswers, ProcessorErrors) {
  using zeph1::cmac::sign_verify::ProcessCmacSignResponseError;
  // None of the probes above returns this error type. It is mapped all the same, because the
  // mapping goes by the variant name and the inner type, not by the processor's own type.
  const ProcessCmacSignResponseError refused(ProcessCmacSignResponseError::Kind::FirmwareError,
                                             core::Error(firmware(FwKind::KeyNotPermitted)));
  EXPECT_EQ(validate_key_error_from_probe_error(refused), key_usage(KU::Kind::KeyFunctionNotPermitted));
  // There is no firmware error inside, so the mapping has no status to name and has to keep the
  // error as it is.
  const ProcessCmacSignResponseError odd(ProcessCmacSignResponseError::Kind::UnexpectedFailure, {"odd"});
  EXPECT_EQ(validate_key_error_from_probe_error(odd), internal(core::Error(odd)));
}

}  // namespace
}  // namespace orvelant::ops
