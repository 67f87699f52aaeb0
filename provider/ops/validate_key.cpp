/*
 * Finds out whether a key held by the HSM can be used for ECDSA or CMAC signing or verification by
 * sending the matching init request and reading the answer. Each check builds its request, awaits
 * the round trip and hands the response to a probe outcome function; a failed round trip goes to a
 * connection mapping instead. The zeph1 processors decide which answers prove the key usable, and
 * the mappings turn their errors into the caller's error type. Named refusals are logged at error
 * level on the way; the rest are carried or reduced to text, unlogged.
 */
#include "orvelant/ops/validate_key.h"

#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"
#include "firmware_refusal.h"

namespace orvelant::ops {

namespace {

using zeph1::FirmwareError;
using zeph1::HsmRequest;
using zeph1::HsmResponse;

using detail::FirmwareRefusal;

ValidateKeyError internal(core::Error e) { return detail::internal_error<ValidateKeyError>(std::move(e)); }

// The statuses a key check names (logged) and those it only carries: InvalidLength (the ECDSA
// processors read it as usable before this), InvalidInputData (read as KeySize by the ECDSA
// processors) and every unnamed status.
bool named_by_key_checks(FirmwareRefusal r) {
  // A list of exceptions, so a new FirmwareRefusal value counts as named until it is added here.
  return r != FirmwareRefusal::InvalidLength && r != FirmwareRefusal::InvalidInputData && r != FirmwareRefusal::Other;
}

ValidateEcKeyForSignAndGetPrimeLengthError sign_check_failure(std::string reason) {
  using E = ValidateEcKeyForSignAndGetPrimeLengthError;
  return E(E::Kind::UnexpectedFailure, {core::Arg(std::move(reason))});
}


const FirmwareError* firmware_error_in(const core::TableError& e) {
  // The variant is matched by name because the processors' error types differ and share only
  // TableError. The pointer returned is borrowed from e and must not outlive it; null means there
  // is no firmware error to map.
  if (e.variant_name() != "FirmwareError" || e.inner() == nullptr) return nullptr;
  return dynamic_cast<const FirmwareError*>(e.inner());
}

template <typename Processed>
std::expected<void, ValidateKeyError> key_check_outcome(Processed processed) {
  if (processed) return {};
  return std::unexpected(validate_key_error_from_probe_error(processed.error()));
}

// Trace texts of one probe. They are used as format strings, so a brace in them would be read as a
// replacement field.
struct ProbeTexts {
  std::string_view created;
  std::string_view received;
};
constexpr ProbeTexts kEcSignTexts{"Successfully created EC Sign init HSM request",
                                  "Successfully received EC Sign init response from HSM"};
constexpr ProbeTexts kCmacSignTexts{"Successfully created Cmac sign init HSM request",
                                    "Successfully received CMAC Sign init response from HSM"};
constexpr ProbeTexts kCmacVerifyTexts{"Successfully created Cmac Verify init HSM request",
                                      "Successfully received CMAC Verify init response from HSM"};
constexpr ProbeTexts kEcVerifyTexts{"Successfully created EC Verify init HSM request",
                                    "Successfully received EC Verify init response from HSM"};

using KeyProbeOutcome = std::expected<void, ValidateKeyError> (*)(HsmResponse);

// One probe of the three checks without a result: build, send, read.
asio::awaitable<std::expected<void, ValidateKeyError>> run_key_check(HsmConnectionPtr connection,
                                                                    uint32_t session_handle,
                                                                    std::expected<HsmRequest, core::Error> request,
                                                                    ProbeTexts texts, KeyProbeOutcome outcome) {
  using Result = std::expected<void, ValidateKeyError>;
  // A request that could not be built becomes an error here, before anything is sent, so the
  // callers pass their result on unchecked.
  if (!request) co_return Result(std::unexpected(internal(std::move(request.error()))));
  ORV_TRACE(kValidateKeyTarget, fmt::runtime(texts.created));
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(validate_key_error_from_connection_error(std::move(response.error()))));
  ORV_TRACE(kValidateKeyTarget, fmt::runtime(texts.received));
  co_return outcome(std::move(*response));
}

}  // namespace

// ---- mappings ----

ValidateKeyError validate_key_error_from_firmware_error(FirmwareError e) {
  const FirmwareRefusal r = detail::refusal_of(e.kind());
  // KeyNotFound, for example, becomes KeyHandleInvalid and is logged; BadArguments has no name
  // here and leaves by the next line as an internal error, unlogged. Only that path moves from e,
  // and it returns, so the log line still has its text.
  auto named = named_by_key_checks(r) ? detail::refusal_as<ValidateKeyError>(r) : std::nullopt;
  if (!named) return internal(core::Error(std::move(e)));
  ORV_ERROR(kValidateKeyTarget, "{}", e.display());
  return std::move(*named);
}

ValidateEcKeyForSignAndGetPrimeLengthError sign_check_error_from_firmware_error(FirmwareError e) {
  const FirmwareRefusal r = detail::refusal_of(e.kind());
  // FunctionFailed is left out on top of the shared exceptions: the other checks report it as a
  // provider error and log it, while here it ends as UnexpectedFailure with only the firmware
  // text, unlogged.
  auto named = named_by_key_checks(r) && r != FirmwareRefusal::FunctionFailed
                   ? detail::refusal_as<ValidateEcKeyForSignAndGetPrimeLengthError>(r)
                   : std::nullopt;
  if (!named) return sign_check_failure(e.display());
  ORV_ERROR(kValidateKeyTarget, "{}", e.display());
  return std::move(*named);
}

ValidateKeyError validate_key_error_from_connection_error(HsmConnectionError e) {
  // Tested before the lost-connection case, so an ended session is reported as an invalid key
  // handle whatever is_lost_connection says of it.
  if (e.kind() == HsmConnectionError::Kind::HsmSessionEnded) {
    return ValidateKeyError(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  if (detail::is_lost_connection(e)) return ValidateKeyError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  return internal(core::Error(std::move(e)));
}

ValidateEcKeyForSignAndGetPrimeLengthError sign_check_error_from_connection_error(const HsmConnectionError& e) {
  if (detail::is_lost_connection(e)) {
    return ValidateEcKeyForSignAndGetPrimeLengthError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  return sign_check_failure(e.display());
}

ValidateKeyError validate_key_error_from_probe_error(const core::TableError& processor_error) {
  if (const FirmwareError* fw = firmware_error_in(processor_error)) return validate_key_error_from_firmware_error(*fw);
  // The parameter is only a borrowed base reference, so the error is cloned to get one that can be
  // owned and returned.
  return internal(core::Error(processor_error.clone()));
}

// The HSM proves a key usable for signing by answering InvalidLength with the signature length,
// which the processor halves: payload 0x00 0x40 is 64 and returns 32. A firmware error goes
// through the sign mapping; anything else, such as an odd length, a short payload or plain
// success, becomes UnexpectedFailure with the processor's text.
std::expected<uint16_t, ValidateEcKeyForSignAndGetPrimeLengthError> ec_sign_probe_outcome(HsmResponse response) {
  using Processor = zeph1::ecdsa::sign_verify::EcdsaSignInit;
  using PE = zeph1::ecdsa::sign_verify::ProcessEcdsaSignInitResponseError;
  auto prime = Processor::process_response_and_get_prime_length(std::move(response));
  if (prime) {
    ORV_TRACE(kValidateKeyTarget, "Successfully processed EC Sign init response from HSM");
    return *prime;
  }
  const PE& e = prime.error();
  if (e.kind() == PE::Kind::FirmwareError && e.inner() != nullptr) {
    if (const auto* fw = e.inner()->as<FirmwareError>()) return std::unexpected(sign_check_error_from_firmware_error(*fw));
  }
  return std::unexpected(sign_check_failure(e.display()));
}

std::expected<void, ValidateKeyError> cmac_sign_probe_outcome(HsmResponse response) {
  return key_check_outcome(zeph1::cmac::sign_verify::CmacSignInit::process_response(std::move(response)));
}

std::expected<void, ValidateKeyError> cmac_verify_probe_outcome(HsmResponse response) {
  return key_check_outcome(zeph1::cmac::sign_verify::CmacVerifyInit::process_response(std::move(response)));
}

// InvalidLength already counts as success in this processor, so it doesn't reach the mapping. The
// same status from a CMAC probe does, and comes back as an internal error.
std::expected<void, ValidateKeyError> ec_verify_probe_outcome(HsmResponse response) {
  return key_check_outcome(zeph1::ecdsa::sign_verify::EcdsaVerifyInit::process_response(std::move(response)));
}

// ---- checks ----

asio::awaitable<std::expected<uint16_t, ValidateEcKeyForSignAndGetPrimeLengthError>>
validate_ec_key_for_sign_and_get_prime_length(HsmConnectionPtr connection, uint64_t key_handle,
                                              uint32_t session_handle) {
  using Result = std::expected<uint16_t, ValidateEcKeyForSignAndGetPrimeLengthError>;
  // The session handle comes first here, the reverse of this function's own parameter order. Both
  // are plain integers, so a swap could compile unnoticed.
  auto request = zeph1::ecdsa::sign_verify::EcdsaSignInit::create_request(session_handle, key_handle);
  if (!request) co_return Result(std::unexpected(sign_check_failure(request.error().display())));
  ORV_TRACE(kValidateKeyTarget, fmt::runtime(kEcSignTexts.created));
  // The round trip is written out here and not left to run_key_check, because this check has its
  // own error type and returns a length.
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(sign_check_error_from_connection_error(response.error())));
  ORV_TRACE(kValidateKeyTarget, fmt::runtime(kEcSignTexts.received));
  co_return ec_sign_probe_outcome(std::move(*response));
}

asio::awaitable<std::expected<void, ValidateKeyError>> validate_aes_key_for_cmac_sign(HsmConnectionPtr connection,
                                                                                     uint64_t key_handle,
                                                                                     uint32_t session_handle) {
  auto request = zeph1::cmac::sign_verify::CmacSignInit::create_request(session_handle, key_handle);
  // Request, texts and outcome must belong to the same probe. The outcome functions of the three
  // checks share one signature, so a mix-up would compile.
  KeyProbeOutcome outcome = &cmac_sign_probe_outcome;
  co_return co_await run_key_check(std::move(connection), session_handle, std::move(request), kCmacSignTexts, outcome);
}

asio::awaitable<std::expected<void, ValidateKeyError>> validate_aes_key_for_cmac_verify(HsmConnectionPtr connection,
                                                                                       uint64_t key_handle,
                                                                                       uint32_t session_handle) {
  auto request = zeph1::cmac::sign_verify::CmacVerifyInit::create_request(session_handle, key_handle);
  KeyProbeOutcome outcome = &cmac_verify_probe_outcome;
  co_return co_await run_key_check(std::move(connection), session_handle, std::move(request), kCmacVerifyTexts,
                                   outcome);
}

asio::awaitable<std::expected<void, ValidateKeyError>> validate_ec_key_for_verify(HsmConnectionPtr connection,
                                                                                 uint64_t key_handle,
                                                                                 uint32_t session_handle) {
  auto request = zeph1::ecdsa::sign_verify::EcdsaVerifyInit::create_request(session_handle, key_handle);
  KeyProbeOutcome outcome = &ec_verify_probe_outcome;
  co_return co_await run_key_check(std::move(connection), session_handle, std::move(request), kEcVerifyTexts,
                                   outcome);
}

}  // namespace orvelant::ops
