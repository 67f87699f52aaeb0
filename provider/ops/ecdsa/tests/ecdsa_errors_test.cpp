// The ECDSA failure tables as data: every firmware status the sign and verify requests may be
// answered with, the errors of the sign probe, the host digest, request building, the connection
// and signature decoding, each with the stream or start error it becomes and what is logged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/ops/ecdsa.h"

namespace orvelant::ops::ecdsa {
namespace {

using FwKind = zeph1::FirmwareError::Kind;
using KU = core::CommonKeyUsageError;
using Sig = core::CommonSignatureVerificationError;
using Data = core::CommonDataError;
using Level = util::log::Level;
namespace sv = zeph1::ecdsa::sign_verify;

// Compares whole message texts, at error level only, so a changed word or a lower level counts as
// not logged. A miss adds its own failure with everything captured, because the caller's
// EXPECT_TRUE alone would show only false.
bool logged(const orvelant::testing::LogCapture& log, const std::string& text) {
  for (const auto& m : log.messages(Level::Error)) {
    if (m == text) return true;
  }
  ADD_FAILURE() << "not logged: " << text << "\nlogged:\n" << log.all();
  return false;
}
size_t errors(const orvelant::testing::LogCapture& log) { return log.messages(Level::Error).size(); }

// The expected value for errors that have no public counterpart: the provider's InternalError with
// the given error inside. Equality then also checks which error was wrapped, not just that the
// result is internal.
template <typename E>
E internal(core::Error e) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(e)));
}

// A firmware status and what the sign and verify requests make of it (nothing: carried whole as
// an internal error).
struct FirmwareRow {
  FwKind status;
  // The two columns are separate types, so a row can expect different errors for the same status.
  // An empty column makes the loop below expect the firmware error inside an internal one.
  std::optional<EcdsaSignStreamError> sign;
  std::optional<EcdsaVerifyStreamError> verify;
};

TEST(EcdsaErrorTables, FirmwareStatusesOfSignAndVerify) {
  using Dev = core::CommonDeviceError;
  using Prov = core::CommonProviderError;
  // Builds both columns from one common error, which works because each stream error type can be
  // constructed from it. A status that the two operations report differently cannot go through
  // here and is pushed by hand.
  const auto both = [](auto common) {
    return std::pair{std::optional(EcdsaSignStreamError(common)), std::optional(EcdsaVerifyStreamError(common))};
  };
  std::vector<FirmwareRow> rows;
  const auto add = [&](FwKind k, auto common) {
    auto [s, v] = both(common);
    rows.push_back({k, s, v});
  };
  add(FwKind::FunctionFailed, Prov(Prov::Kind::FunctionFailed));
  add(FwKind::KeyNotPermitted, KU(KU::Kind::KeyFunctionNotPermitted));
  add(FwKind::DeviceFailure, Dev(Dev::Kind::DeviceError));
  add(FwKind::UserNotLoggedIn, core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
  // Three statuses share one public error, so a caller cannot tell a missing key from an unusable
  // one; the status itself shows up only in the log line checked below.
  for (FwKind k : {FwKind::InvalidObject, FwKind::InvalidKey, FwKind::KeyNotFound})
    add(k, KU(KU::Kind::KeyHandleInvalid));
  for (FwKind k : {FwKind::InvalidKeyLength, FwKind::KeySize}) add(k, KU(KU::Kind::KeySizeRange));
  add(FwKind::KeyTypeInconsistent, KU(KU::Kind::KeyTypeInconsistent));
  // The two rows in which the tables differ.
  rows.push_back({FwKind::InvalidLength, EcdsaSignStreamError(Data(Data::Kind::DataLenRange)),
                  EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureDataLenRange))});
  // The same status blames the data when signing but the signature when verifying. This is how a
  // signature that does not match reaches the verify caller: as SignatureInvalid.
  rows.push_back({FwKind::InvalidInputData, EcdsaSignStreamError(Data(Data::Kind::DataInvalid)),
                  EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureInvalid))});
  // With both columns empty, value_or falls through to the internal error. For Policy, for
  // example, both operations must return InternalError holding the Policy firmware error.
  for (FwKind k : {FwKind::BadArguments, FwKind::InvalidSession, FwKind::UnMappedErrorCode, FwKind::Policy}) {
    rows.push_back({k, std::nullopt, std::nullopt});
  }
  for (const auto& row : rows) {
    const auto fw = zeph1::make_firmware_error(row.status, 0x1234);
    SCOPED_TRACE(fw.debug());
    // A capture for each row, so a line logged for an earlier status cannot satisfy the checks of
    // this one.
    orvelant::testing::LogCapture log;
    // The sign mapping takes the error of processing a reply, which can be a firmware status or an
    // unreadable payload. The verify mapping takes the firmware error itself, as a verify reply
    // has nothing to read but its status.
    const sv::ProcessEcdsaSignResponseError process(sv::ProcessEcdsaSignResponseError::Kind::FirmwareError, {},
                                                    core::Error(fw));
    // The fallback wraps the firmware error alone, without the reply error around it, so sign and
    // verify carry the same cause.
    EXPECT_EQ(sign_error_from_process_error(process),
              row.sign.value_or(internal<EcdsaSignStreamError>(core::Error(fw))));
    EXPECT_EQ(verify_error_from_firmware_error(fw),
              row.verify.value_or(internal<EcdsaVerifyStreamError>(core::Error(fw))));
    // Every status is logged once by each.
    EXPECT_TRUE(logged(log, "ECDSA Sign operation received firmware error: " + fw.display()));
    EXPECT_TRUE(logged(log, "ECDSA Verify operation received firmware error: " + fw.display()));
  }
  // A sign reply that cannot be read is carried whole, unlogged.
  orvelant::testing::LogCapture log;
  // Here no firmware status exists to unwrap, so the reply error itself must be what the internal
  // error holds.
  const sv::ProcessEcdsaSignResponseError unreadable(sv::ProcessEcdsaSignResponseError::Kind::PayloadProcessing,
                                                     {"short"});
  EXPECT_EQ(sign_error_from_process_error(unreadable), internal<EcdsaSignStreamError>(core::Error(unreadable)));
  EXPECT_EQ(errors(log), 0u);
}

TEST(EcdsaErrorTables, SignProbeDigestRequestAndConnectionErrors) {
  using Check = ValidateEcKeyForSignAndGetPrimeLengthError;
  const KU inconsistent(KU::Kind::KeyTypeInconsistent);
  const core::CommonDeviceError disconnected(core::CommonDeviceError::Kind::Disconnected);
  // The probe's error, at the start and in a step alike.
  EXPECT_EQ(error_from_sign_check_error<OperationError>(Check(inconsistent)), OperationError(inconsistent));
  EXPECT_EQ(error_from_sign_check_error<EcdsaSignStreamError>(Check(disconnected)), EcdsaSignStreamError(disconnected));
  // 65 is odd and cannot be halved into a prime length. The probe reports this as an unexpected
  // failure rather than a key usage error, so it must come out as internal with its text intact.
  const Check odd(Check::Kind::UnexpectedFailure, {"HSM returned double prime length 65 that cannot be divided by 2"});
  EXPECT_EQ(error_from_sign_check_error<EcdsaSignStreamError>(odd), internal<EcdsaSignStreamError>(core::Error(odd)));

  // The host digest.
  using D = core::DigestError;
  const core::CommonMechanismUsageError invalid(core::CommonMechanismUsageError::Kind::MechanismInvalid);
  // An invalid mechanism, and further down an unsupported one, both become MechanismInvalid, while
  // a missing login keeps its meaning as an authentication error.
  EXPECT_EQ(error_from_digest_error<OperationError>(D(D::Kind::InvalidMechanismError)), OperationError(invalid));
  EXPECT_EQ(error_from_digest_error<OperationError>(D(D::Kind::UserNotLoggedIn)),
            OperationError(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn)));
  // A provider failure has no public counterpart, so the digest error is kept whole inside the
  // internal one, its library text included.
  const D generic(D::Kind::ProviderError, {"libcrypto"});
  EXPECT_EQ(error_from_digest_error<OperationError>(generic), internal<OperationError>(core::Error(generic)));
  // A digest operation error may hold a digest error. It must be unwrapped first and then mapped
  // like a bare one: SHA-1 unsupported gives MechanismInvalid, not an internal error.
  const DigestOperationError wrapped(DigestOperationError::Kind::Digest,
                                     core::Error(D(D::Kind::UnsupportedMechanismError,
                                                   {core::digest_mechanism_arg(core::DigestMechanism::DigestSha1)})));
  EXPECT_EQ(error_from_digest_operation_error<EcdsaVerifyStreamError>(wrapped), EcdsaVerifyStreamError(invalid));
  // This kind holds no digest error to unwrap, so the operation error itself becomes the cause.
  const DigestOperationError dropped(DigestOperationError::Kind::OutputStreamDrop);
  EXPECT_EQ(error_from_digest_operation_error<EcdsaSignStreamError>(dropped),
            internal<EcdsaSignStreamError>(core::Error(dropped)));

  // Request building: a value of no digest's length is a data error, logged.
  {
    orvelant::testing::LogCapture log;
    const sv::CreateEcdsaSignRequestError length(sv::CreateEcdsaSignRequestError::Kind::DataBufferLengthInvalid);
    EXPECT_EQ(sign_error_from_request_error(length), EcdsaSignStreamError(Data(Data::Kind::DataLenRange)));
    EXPECT_TRUE(logged(log,
                       "Failed to create ECDSA Sign request. Internal error: Length of data buffer "
                       "is not a valid Hash length for ECDSA sign"));
    // Verify also reports Data here, not Signature: the value to be checked has the wrong length.
    // Compare the InvalidLength firmware row, where verify answers with the signature's length
    // error.
    const sv::CreateEcdsaVerifyRequestError verify_length(
        sv::CreateEcdsaVerifyRequestError::Kind::DataBufferLengthInvalid);
    EXPECT_EQ(verify_error_from_request_error(verify_length), EcdsaVerifyStreamError(Data(Data::Kind::DataLenRange)));
    EXPECT_TRUE(logged(log,
                       "Failed to create ECDSA Verify request. Internal error: Length of data "
                       "buffer is not a valid Hash length for ECDSA Verify"));
  }

  // The connection: lost is Device(Disconnected), logged; anything else internal, unlogged.
  using HK = connection::HsmConnectionError::Kind;
  // A connection still being set up counts as lost, the same as a dropped one, so both kinds must
  // give the same error.
  for (HK k : {HK::Disconnected, HK::ConnectingInProgress}) {
    orvelant::testing::LogCapture log;
    const connection::HsmConnectionError e(k);
    EXPECT_EQ(sign_error_from_connection_error(e), EcdsaSignStreamError(disconnected));
    EXPECT_EQ(verify_error_from_connection_error(e), EcdsaVerifyStreamError(disconnected));
    // Exactly two lines, one from each mapping; a count of three would mean that one of them logs
    // twice.
    EXPECT_EQ(errors(log), 2u);
  }
}

TEST(EcdsaErrorTables, SignatureDecodingFailures) {
  // A Prime256v1 signature is r followed by s, 32 bytes each, 64 in all. The lengths 63 and 66
  // fail on length. With 64 zero bytes r and s are 0, and with 64 bytes of 0xFF they exceed the
  // curve's order, so both fail on value. An empty signature counts as invalid, not as a wrong
  // length.
  const std::vector<std::pair<std::vector<uint8_t>, EcdsaVerifyStreamError>> rows = {
      {std::vector<uint8_t>(63, 1), EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureDataLenRange))},
      {std::vector<uint8_t>(66, 1), EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureDataLenRange))},
      {std::vector<uint8_t>(64, 0), EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureInvalid))},
      {std::vector<uint8_t>(64, 0xFF), EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureInvalid))},
      {{}, EcdsaVerifyStreamError(Sig(Sig::Kind::SignatureInvalid))},
  };
  for (const auto& [bytes, want] : rows) {
    SCOPED_TRACE(bytes.size());
    auto decoded = crypto::EcdsaDecodedSignature::from_signature_and_curve_id(bytes, crypto::CurveId::Prime256v1);
    // Must be an ASSERT: the lines below read decoded.error(), which may not be touched if
    // decoding succeeded.
    ASSERT_FALSE(decoded);
    orvelant::testing::LogCapture log;
    EXPECT_EQ(verify_error_from_decoding_error(decoded.error()), want);
    EXPECT_TRUE(logged(log, "Failed to create decoded ECDSA signature. Internal error: " + decoded.error().display()));
  }
}

}  // namespace
}  // namespace orvelant::ops::ecdsa
