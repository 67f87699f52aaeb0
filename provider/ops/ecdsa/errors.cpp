/*
 * Turns the failures met during ECDSA signing and verification into the error types of the two
 * streams and of the operation's start. Each source of failure (sign probe, digest, request
 * building, connection, firmware answer, signature decoding) has its own converter, and what finds
 * no specific kind ends as an internal error that carries the cause. The templates are defined
 * here and instantiated explicitly for the error types that need them, so a new target type needs
 * its own instantiation line.
 */
#include <utility>

#include "../firmware_refusal.h"
#include "orvelant/ops/ecdsa.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::ecdsa {

namespace {

using ops::detail::FirmwareRefusal;
using ops::detail::internal_error;
using zeph1::FirmwareError;
namespace sv = zeph1::ecdsa::sign_verify;
using Sig = core::CommonSignatureVerificationError;

template <typename E>
E mechanism_invalid() {
  return E(core::CommonMechanismUsageError(core::CommonMechanismUsageError::Kind::MechanismInvalid));
}

// The order decides the answer: an error that names an ended session key is reported as an invalid
// key handle before the connection is looked at, and whatever is not a lost connection becomes an
// internal error. Only the lost connection is logged here, with `text` as a runtime format whose
// single {} takes the error.
template <typename E>
E connection_error(const connection::HsmConnectionError& e, std::string_view target, std::string_view text) {
  if (engine::names_ended_session_key(e)) {
    return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  if (!ops::detail::is_lost_connection(e)) return internal_error<E>(core::Error(e));
  ORV_ERROR(target, fmt::runtime(text), e.display());
  return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
}

// The firmware table both requests share; the two rows in which they differ come from the caller.
template <typename E>
E firmware_error(const FirmwareError& fw, E invalid_length, E invalid_input) {
  const FirmwareRefusal r = ops::detail::refusal_of(fw.kind());
  // The caller's two rows go first, so they win over whatever the shared conversion by name would
  // give for the same refusals. A refusal with no counterpart in E keeps the firmware error as the
  // cause of an internal one.
  if (r == FirmwareRefusal::InvalidLength) return invalid_length;
  if (r == FirmwareRefusal::InvalidInputData) return invalid_input;
  if (auto named = ops::detail::refusal_as<E>(r)) return std::move(*named);
  return internal_error<E>(core::Error(fw));
}

}  // namespace

template <typename E>
E error_from_sign_check_error(const ValidateEcKeyForSignAndGetPrimeLengthError& e) {
  using K = ValidateEcKeyForSignAndGetPrimeLengthError::Kind;
  // Settled before the conversion by name, so an unexpected failure is internal with the whole
  // error as its cause.
  if (e.kind() == K::UnexpectedFailure) return internal_error<E>(core::Error(e));
  // Authentication, Device and KeyUsage have kinds of the same name, with the same inner value.
  if (auto same = core::convert_by_name<E>(e)) return std::move(*same);
  return internal_error<E>(core::Error(e));
}
template EcdsaSignStreamError error_from_sign_check_error<EcdsaSignStreamError>(
    const ValidateEcKeyForSignAndGetPrimeLengthError&);
template OperationError error_from_sign_check_error<OperationError>(const ValidateEcKeyForSignAndGetPrimeLengthError&);

template <typename E>
E error_from_digest_error(const core::DigestError& e) {
  using K = core::DigestError::Kind;
  // The kinds that break share the internal error after the switch. A missing login stays an
  // authentication error, so the caller can tell it from a provider failure.
  switch (e.kind()) {
    case K::InvalidMechanismError:
    case K::UnsupportedMechanismError: return mechanism_invalid<E>();
    case K::UserNotLoggedIn:
      return E(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    case K::GenericError:
    case K::InvalidSessionError:
    case K::ProviderError: break;
  }
  return internal_error<E>(core::Error(e));
}
template OperationError error_from_digest_error<OperationError>(const core::DigestError&);
template EcdsaSignStreamError error_from_digest_error<EcdsaSignStreamError>(const core::DigestError&);
template EcdsaVerifyStreamError error_from_digest_error<EcdsaVerifyStreamError>(const core::DigestError&);

template <typename E>
E error_from_digest_operation_error(const DigestOperationError& e) {
  // Only a failure of the digest itself is unwrapped, so that its kind picks the error. Others,
  // such as NotInitialized from a slot whose digest was already taken, become internal errors.
  if (e.kind() == DigestOperationError::Kind::Digest && e.inner() != nullptr) {
    if (const auto* digest = dynamic_cast<const core::DigestError*>(e.inner()))
      return error_from_digest_error<E>(*digest);
  }
  return internal_error<E>(core::Error(e));
}
template EcdsaSignStreamError error_from_digest_operation_error<EcdsaSignStreamError>(const DigestOperationError&);
template EcdsaVerifyStreamError error_from_digest_operation_error<EcdsaVerifyStreamError>(const DigestOperationError&);

// A request that could not be built for a reason other than an internal one is blamed on the
// length of the caller's data.
EcdsaSignStreamError sign_error_from_request_error(const sv::CreateEcdsaSignRequestError& e) {
  if (e.kind() == sv::CreateEcdsaSignRequestError::Kind::Internal) {
    return internal_error<EcdsaSignStreamError>(core::Error(e));
  }
  ORV_ERROR(kSignTarget, "Failed to create ECDSA Sign request. Internal error: {}", e.display());
  return EcdsaSignStreamError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}

EcdsaVerifyStreamError verify_error_from_request_error(const sv::CreateEcdsaVerifyRequestError& e) {
  if (e.kind() == sv::CreateEcdsaVerifyRequestError::Kind::Internal) {
    return internal_error<EcdsaVerifyStreamError>(core::Error(e));
  }
  ORV_ERROR(kVerifyTarget, "Failed to create ECDSA Verify request. Internal error: {}", e.display());
  return EcdsaVerifyStreamError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}

EcdsaSignStreamError sign_error_from_connection_error(const connection::HsmConnectionError& e) {
  return connection_error<EcdsaSignStreamError>(
      e, kSignTarget, "Received hsm connection error for ECDSA Sign stream operation. Internal error: {}");
}

EcdsaVerifyStreamError verify_error_from_connection_error(const connection::HsmConnectionError& e) {
  return connection_error<EcdsaVerifyStreamError>(
      e, kVerifyTarget, "Received hsm connection error for ECDSA Verify operation. Internal error: {}");
}

EcdsaSignStreamError sign_error_from_process_error(const sv::ProcessEcdsaSignResponseError& e) {
  using E = EcdsaSignStreamError;
  // `fw` stays null unless the kind says firmware and the inner error really is a FirmwareError. A
  // null here means the answer failed in some other way, which is reported as internal and not
  // logged.
  const auto* fw = e.kind() == sv::ProcessEcdsaSignResponseError::Kind::FirmwareError && e.inner() != nullptr
                       ? dynamic_cast<const FirmwareError*>(e.inner())
                       : nullptr;
  if (fw == nullptr) return internal_error<E>(core::Error(e));
  ORV_ERROR(kSignTarget, "ECDSA Sign operation received firmware error: {}", fw->display());
  return firmware_error<E>(*fw, E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)),
                           E(core::CommonDataError(core::CommonDataError::Kind::DataInvalid)));
}

EcdsaVerifyStreamError verify_error_from_firmware_error(const FirmwareError& e) {
  using E = EcdsaVerifyStreamError;
  ORV_ERROR(kVerifyTarget, "ECDSA Verify operation received firmware error: {}", e.display());
  // The same two refusals that signing reports as data errors are reported here as signature
  // errors: a wrong length as SignatureDataLenRange, invalid input as SignatureInvalid.
  return firmware_error<E>(e, E(Sig(Sig::Kind::SignatureDataLenRange)), E(Sig(Sig::Kind::SignatureInvalid)));
}

EcdsaVerifyStreamError verify_error_from_decoding_error(const crypto::EcdsaDecodedSignatureCreationError& e) {
  using E = EcdsaVerifyStreamError;
  ORV_ERROR(kVerifyTarget, "Failed to create decoded ECDSA signature. Internal error: {}", e.display());
  // Only a wrong length is told apart; a signature that fails to decode for another reason counts
  // as invalid.
  if (e.kind() == crypto::EcdsaDecodedSignatureCreationError::Kind::InvalidLength) {
    return E(Sig(Sig::Kind::SignatureDataLenRange));
  }
  return E(Sig(Sig::Kind::SignatureInvalid));
}

}  // namespace orvelant::ops::ecdsa
