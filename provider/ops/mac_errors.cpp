/*
 * Turns what the HSM answers to HMAC and CMAC requests, and the failures on the way there, into
 * the error types of the sign and verify streams, and holds the length rules for messages and
 * MACs. An outcome function parses the response, maps a failure and, where a MAC comes back,
 * accepts it only at its exact length. Firmware errors are first sorted into a small set of
 * refusal reasons; a reason the stream error can express becomes that named error, and the rest
 * travel whole inside an internal error.
 */
#include "orvelant/ops/mac_errors.h"

#include <array>
#include <utility>

#include "firmware_refusal.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::mac {

using detail::FirmwareRefusal;
using zeph1::FirmwareError;
using namespace zeph1::cmac::sign_verify;

namespace {

// The reasons the HMAC tables name.
bool named_by_hmac(FirmwareRefusal r) {
  // The excluded reasons end up as internal errors for the signer. The verifier deals with
  // InvalidInputData itself before it asks here.
  return r != FirmwareRefusal::KeyNotPermitted && r != FirmwareRefusal::InvalidInputData &&
         r != FirmwareRefusal::Other;
}

// Returns null unless the table error is the FirmwareError variant and really holds one. The
// pointer refers to the object inside `e`, so it must not be used after `e` is gone.
const FirmwareError* firmware_error_in(const core::TableError& e) {
  if (e.variant_name() != "FirmwareError" || e.inner() == nullptr) return nullptr;
  return dynamic_cast<const FirmwareError*>(e.inner());
}


template <typename E>
E cmac_error_from_connection_error(const connection::HsmConnectionError& e, std::string_view operation) {
  // This test comes first so that an ended session is reported as an invalid key handle, whatever
  // the lost-connection test would say about the same error.
  if (engine::names_ended_session_key(e)) {
    return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  // Failures other than a lost connection keep their cause inside an internal error. Disconnected
  // carries no cause, so that case is logged before the details are dropped.
  if (!detail::is_lost_connection(e)) return detail::internal_error<E>(core::Error(e));
  ORV_ERROR(kCmacErrorTarget, "Received hsm connection error for Cmac {} operation. Error: {}", operation,
            e.display());
  return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
}

// F5: every firmware status is logged once; the named reasons map, InvalidInputData as `on_mismatch`
// gives, the rest is carried.
template <typename E>
E cmac_error_from_firmware_error(const FirmwareError& fw, std::string_view operation,
                                 std::optional<E> on_mismatch) {
  ORV_ERROR(kCmacErrorTarget, "Cmac {} operation received firmware error: {}", operation, fw.display());
  const FirmwareRefusal r = detail::refusal_of(fw.kind());
  // Verifying passes an error for this reason and signing passes none, in which case the reason
  // goes through the same mapping as the others.
  if (r == FirmwareRefusal::InvalidInputData && on_mismatch) return std::move(*on_mismatch);
  if (auto named = detail::refusal_as<E>(r)) return std::move(*named);
  return detail::internal_error<E>(core::Error(fw));
}

}  // namespace

// The MAC is the full digest, never truncated: 20 bytes for Sha1, 64 for Sha512.
uint64_t hmac_mac_length(core::HashAlgorithm hash) { return core::hash_size(hash); }

// The bound is chosen by hash and does not follow digest size: Sha224 allows less than Sha256. The
// update steps and the length calculators both take it from the operation's state, so a change
// here moves them together.
uint64_t hmac_max_message_length(core::HashAlgorithm hash) {
  using H = core::HashAlgorithm;
  switch (hash) {
    case H::Sha1: return 16288;
    case H::Sha224: return 16256;
    case H::Sha256: return 16288;
    case H::Sha384: return 16224;
    case H::Sha512: return 16224;
  }
  // Reached only by a value outside the enumerators. A bound of 0 then refuses any message that is
  // not empty.
  return 0;
}

// An empty result means the lengths agree. Otherwise the error holds the received length first: a
// 20-byte answer for Sha256 gives {20, 32}.
std::optional<UnexpectedMacLengthError> check_mac_length(uint64_t received, uint64_t expected) {
  if (received == expected) return std::nullopt;
  return UnexpectedMacLengthError(UnexpectedMacLengthError::Kind::UnexpectedMacLength, {received, expected});
}

// Reaching the limit exactly is allowed: with a limit of 16288 and 16000 bytes buffered, 288 more
// are accepted and 289 are TooLong.
std::expected<uint64_t, LengthRefusal> total_within(uint64_t buffered, uint64_t incoming, uint64_t limit) {
  uint64_t total = 0;
  // This must come before the comparison. Adding 1 to the largest 64-bit value wraps to 0, which
  // would pass as being within any limit.
  if (__builtin_add_overflow(buffered, incoming, &total)) return std::unexpected(LengthRefusal::Overflow);
  if (total > limit) return std::unexpected(LengthRefusal::TooLong);
  return total;
}

core::HmacSignStreamError hmac_sign_error_from_firmware_error(const FirmwareError& e) {
  using E = core::HmacSignStreamError;
  const FirmwareRefusal r = detail::refusal_of(e.kind());
  auto named = named_by_hmac(r) ? detail::refusal_as<E>(r) : std::nullopt;
  // `named` is empty both when the HMAC table leaves the reason out and when the stream error has
  // no value for it; the firmware error is kept whole in either case.
  if (!named) {
    ORV_ERROR(kHmacSignTarget, "Received unexpected FirmwareError {}", e.debug());
    return detail::internal_error<E>(core::Error(e));
  }
  ORV_ERROR(kHmacSignTarget, "{}", e.display());
  return std::move(*named);
}

core::HmacVerifyStreamError hmac_verify_error_from_firmware_error(const FirmwareError& e) {
  using E = core::HmacVerifyStreamError;
  const FirmwareRefusal r = detail::refusal_of(e.kind());
  std::optional<E> named;
  // The verifier's table differs from the signer's in this one reason, which becomes DataInvalid
  // here and an internal error there.
  if (r == FirmwareRefusal::InvalidInputData) {
    named = E(core::CommonDataError(core::CommonDataError::Kind::DataInvalid));
  } else if (named_by_hmac(r)) {
    named = detail::refusal_as<E>(r);
  }
  if (!named) return detail::internal_error<E>(core::Error(e));
  ORV_ERROR(kHmacErrorTarget, "{}", e.display());
  return std::move(*named);
}

core::CmacSignStreamError cmac_sign_error_from_request_error(const CreateCmacSignRequestError& e) {
  return detail::internal_error<core::CmacSignStreamError>(core::Error(e));
}

core::CmacVerifyStreamError cmac_verify_error_from_request_error(const CreateCmacVerifyRequestError& e) {
  using E = core::CmacVerifyStreamError;
  // A signature too large for the request is the caller's input at fault, so it gets a length
  // error of its own; other request failures are internal.
  if (e.kind() == CreateCmacVerifyRequestError::Kind::SignatureBufferTooLarge) {
    ORV_ERROR(kCmacErrorTarget, "{}", e.display());
    return E(core::CommonSignatureVerificationError(core::CommonSignatureVerificationError::Kind::SignatureDataLenRange));
  }
  return detail::internal_error<E>(core::Error(e));
}

core::CmacSignStreamError cmac_sign_error_from_connection_error(const connection::HsmConnectionError& e) {
  return cmac_error_from_connection_error<core::CmacSignStreamError>(e, "Sign");
}

core::CmacVerifyStreamError cmac_verify_error_from_connection_error(const connection::HsmConnectionError& e) {
  return cmac_error_from_connection_error<core::CmacVerifyStreamError>(e, "verify");
}

core::CmacSignStreamError cmac_sign_error_from_process_error(const ProcessCmacSignResponseError& e) {
  using E = core::CmacSignStreamError;
  // Signing has no signature to mismatch, so no replacement for InvalidInputData is given. A
  // processing error without a firmware error inside is internal.
  if (const FirmwareError* fw = firmware_error_in(e)) return cmac_error_from_firmware_error<E>(*fw, "sign", std::nullopt);
  return detail::internal_error<E>(core::Error(e));
}

core::CmacVerifyStreamError cmac_verify_error_from_process_error(const ProcessCmacVerifyResponseError& e) {
  using E = core::CmacVerifyStreamError;
  if (const FirmwareError* fw = firmware_error_in(e)) {
    // For CMAC the HSM does the comparing itself, and a wrong signature shows up as the
    // InvalidInputData status. It therefore surfaces as a SignatureInvalid error, whereas HMAC
    // verification returns an Invalid status.
    std::optional<E> mismatch =
        E(core::CommonSignatureVerificationError(core::CommonSignatureVerificationError::Kind::SignatureInvalid));
    return cmac_error_from_firmware_error<E>(*fw, "verify", std::move(mismatch));
  }
  return detail::internal_error<E>(core::Error(e));
}

namespace {

// The shared body of both HMAC outcomes: they differ only in the log target and in the function
// that maps a firmware error to E.
template <typename E>
std::expected<zeph1::ByteBuf, E> hmac_outcome(zeph1::HsmResponse response, core::HashAlgorithm hash,
                                              std::string_view log_target,
                                              E (*from_firmware)(const FirmwareError&)) {
  auto mac = zeph1::hmac::get_hmac_result(std::move(response));
  if (!mac) {
    ORV_ERROR(log_target, "Error from HSM during HMAC operation: {}", mac.error().display());
    return std::unexpected(from_firmware(mac.error()));
  }
  // The verifying final step compares as many bytes as the hash's MAC has, so an answer of another
  // length must not get past this point.
  if (auto wrong = check_mac_length(mac->size(), hmac_mac_length(hash))) {
    ORV_ERROR(log_target, "{}", wrong->display());
    return std::unexpected(detail::internal_error<E>(core::Error(std::move(*wrong))));
  }
  return std::move(*mac);
}

}  // namespace

std::expected<zeph1::ByteBuf, core::HmacSignStreamError> hmac_sign_outcome(zeph1::HsmResponse response,
                                                                           core::HashAlgorithm hash) {
  return hmac_outcome<core::HmacSignStreamError>(std::move(response), hash, kHmacSignTarget,
                                                 &hmac_sign_error_from_firmware_error);
}

std::expected<zeph1::ByteBuf, core::HmacVerifyStreamError> hmac_verify_outcome(zeph1::HsmResponse response,
                                                                               core::HashAlgorithm hash) {
  return hmac_outcome<core::HmacVerifyStreamError>(std::move(response), hash, kHmacVerifyTarget,
                                                   &hmac_verify_error_from_firmware_error);
}

std::expected<zeph1::ByteBuf, core::CmacSignStreamError> cmac_sign_outcome(zeph1::HsmResponse response) {
  auto mac = process_cmac_sign_response(std::move(response));
  if (!mac) return std::unexpected(cmac_sign_error_from_process_error(mac.error()));
  // The processor allows fewer than 16 bytes (none, even); a CMAC has exactly 16.
  if (auto wrong = check_mac_length(mac->size(), kCmacLength)) {
    ORV_ERROR(kCmacErrorTarget, "{}", wrong->display());
    return std::unexpected(detail::internal_error<core::CmacSignStreamError>(core::Error(std::move(*wrong))));
  }
  return std::move(*mac);
}

// No MAC comes back from a CMAC verification, so there is no length to check: a response that
// parses without error is itself the confirmation.
std::expected<void, core::CmacVerifyStreamError> cmac_verify_outcome(zeph1::HsmResponse response) {
  auto verified = CmacVerify::process_response(std::move(response));
  if (!verified) return std::unexpected(cmac_verify_error_from_process_error(verified.error()));
  return {};
}

core::CmacSignOperationError cmac_operation_error_from_validate_key_error(const ValidateKeyError& e) {
  // Every kind of the key check's error has a kind of the same name here.
  auto converted = core::convert_by_name<core::CmacSignOperationError>(e);
  if (converted) return std::move(*converted);
  // A variant name without a counterpart in the target type still yields an error, with the
  // original kept inside.
  return detail::internal_error<core::CmacSignOperationError>(core::Error(e));
}

}  // namespace orvelant::ops::mac
