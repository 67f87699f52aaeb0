/*
 * Checks whether a key may encrypt or decrypt by asking the HSM to start such an operation and
 * reading its answer; no payload is passed. The four symmetric entry points share one coroutine
 * that builds an init request, sends it over the connection and maps the reply, while the two RSA
 * ones run the same steps inline because their success carries a uint16_t. Failures to build or
 * send become internal errors, whereas a firmware refusal is mapped to a specific key validation
 * error. Calls share no mutable state, so they need no particular order.
 */
#include "orvelant/ops/cipher/validate_key.h"

#include <array>
#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/cipher/firmware_map.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"
#include "orvelant/zeph1/rsa.h"

namespace orvelant::ops::cipher {

namespace {

using FK = zeph1::FirmwareError::Kind;
namespace aes_common = zeph1::aes_encrypt_decrypt::common;
namespace des3_common = zeph1::des3_encrypt_decrypt::common;
using zeph1::rsa::rsa_pkcs::RsaPkcsDecryptInit;
using zeph1::rsa::rsa_pkcs::RsaPkcsEncryptInit;

// Several firmware kinds fold into one outcome, so callers cannot tell them apart: KeyNotPermitted
// and InvalidKey both arrive as KeyFunctionNotPermitted. Adding a row means raising the 9, because
// excess initialisers do not compile.
constexpr std::array<FirmwareMapRow, 9> kSymmetricProbeRows = {{
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::InvalidKey, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::LoginPending, Outcome::UserNotLoggedIn},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidObject, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::InvalidKeyLength, Outcome::KeySizeRange},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
}};

// Request, connection and unexpected outcomes: Provider(InternalError) holding them.
ValidateKeyError internal(core::Error inner) { return internal_error<ValidateKeyError>(std::move(inner)); }

// Ties a request builder to the parser for its reply, so one value must go through both
// build_probe and process_probe. A new enumerator needs a case in each, and an encrypting one must
// be added to encrypting() too.
enum class Probe : uint8_t { AesEncrypt, AesDecrypt, Des3Encrypt, Des3Decrypt };

// Affects the trace wording only, not which request is sent.
bool encrypting(Probe p) { return p == Probe::AesEncrypt || p == Probe::Des3Encrypt; }

// key_reuse reaches the DES3 builders only; the AES builders have no such parameter and the flag
// is ignored for them.
std::expected<zeph1::HsmRequest, core::Error> build_probe(Probe p, uint64_t key_handle, uint32_t session_handle,
                                                          bool key_reuse) {
  // Moves the request out on success and wraps the builder's own error type in core::Error. The
  // DES3 results already convert to the return type and skip this step.
  auto lift = [](auto r) -> std::expected<zeph1::HsmRequest, core::Error> {
    if (!r) return std::unexpected(core::Error(std::move(r).error()));
    return std::move(*r);
  };
  switch (p) {
    case Probe::AesEncrypt: return lift(aes_common::create_encrypt_init_request_for_aes_key(key_handle, session_handle));
    case Probe::AesDecrypt: return lift(aes_common::create_decrypt_init_request_for_aes_key(key_handle, session_handle));
    case Probe::Des3Encrypt:
      return des3_common::create_encrypt_init_request_for_des3_key(key_handle, session_handle, key_reuse);
    case Probe::Des3Decrypt:
      return des3_common::create_decrypt_init_request_for_des3_key(key_handle, session_handle, key_reuse);
  }
  // Reached only if p holds a value outside the enumerators; the caller then gets an error instead
  // of a request.
  return std::unexpected(core::Error(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
}

// The probe's answer: nothing for a usable key, else the outcome (a firmware error or an
// unexpected success) as the probe's error.
template <typename ResponseError>
std::expected<void, ValidateKeyError> symmetric_outcome(std::expected<void, ResponseError> answer) {
  if (answer) return {};
  const auto& e = answer.error();
  // The cast gives null both for another error type and for an absent inner error, so either case
  // falls through to the internal error below.
  if (const auto* fw = dynamic_cast<const zeph1::FirmwareError*>(e.inner())) {
    return std::unexpected(from_symmetric_probe_firmware_error(*fw));
  }
  return std::unexpected(internal(core::Error(e)));
}

std::expected<void, ValidateKeyError> process_probe(Probe p, zeph1::HsmResponse response) {
  switch (p) {
    case Probe::AesEncrypt:
      return symmetric_outcome(aes_common::process_encrypt_init_response_for_aes_key(std::move(response)));
    case Probe::AesDecrypt:
      return symmetric_outcome(aes_common::process_decrypt_init_response_for_aes_key(std::move(response)));
    case Probe::Des3Encrypt:
      return symmetric_outcome(des3_common::process_encrypt_init_response_for_des3_key(std::move(response)));
    case Probe::Des3Decrypt:
      return symmetric_outcome(des3_common::process_decrypt_init_response_for_des3_key(std::move(response)));
  }
  return {};
}

// The connection is taken by value so that the coroutine frame holds its own ConnectionPtr while
// the send is suspended.
ProbeResult symmetric_probe(ConnectionPtr connection, uint64_t key_handle, uint32_t session_handle, Probe probe,
                            bool key_reuse) {
  using Result = std::expected<void, ValidateKeyError>;
  // Views a string literal, so it stays valid across the co_await.
  const std::string_view direction = encrypting(probe) ? "encrypt" : "decrypt";
  auto request = build_probe(probe, key_handle, session_handle, key_reuse);
  if (!request) co_return Result(std::unexpected(internal(std::move(request).error())));
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Successfully created {} operation validation request.", direction);
  // The session handle is used twice: it is already part of the request, and the send call needs
  // it as well. Both must name the same session.
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(internal(core::Error(std::move(response).error()))));
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Received {} operation validation response.", direction);
  auto outcome = process_probe(probe, std::move(*response));
  if (!outcome) co_return outcome;
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "{} operation validation succeeded.", encrypting(probe) ? "Encrypt" : "Decrypt");
  co_return Result();
}

// Passes the uint16_t through unchanged on success. Unlike symmetric_outcome, it tests the error
// kind before looking at the inner error, and it maps firmware errors with
// validate_key_error_from_firmware_error instead of the symmetric table.
template <typename ResponseError>
std::expected<uint16_t, ValidateKeyError> rsa_outcome(std::expected<uint16_t, ResponseError> answer) {
  if (answer) return *answer;
  const auto& e = answer.error();
  if (e.kind() == ResponseError::Kind::Firmware) {
    if (const auto* fw = dynamic_cast<const zeph1::FirmwareError*>(e.inner())) {
      return std::unexpected(validate_key_error_from_firmware_error(*fw));
    }
  }
  // Collects non-firmware kinds as well as a Firmware kind whose inner error is not a
  // FirmwareError.
  return std::unexpected(internal(core::Error(e)));
}

}  // namespace

ValidateKeyError from_symmetric_probe_firmware_error(const zeph1::FirmwareError& error) {
  // Built at compile time over the static row table, so no call pays for setting it up.
  static constexpr FirmwareMap kMap{kSymmetricProbeRows};
  return map_firmware_error<ValidateKeyError>(kMap, error, kEncryptDecryptKeyCheckTarget);
}

// The false fills the key_reuse parameter, which build_probe does not read for AES.
ProbeResult validate_key_for_aes_encrypt(ConnectionPtr connection, uint64_t key_handle, uint32_t session_handle) {
  co_return co_await symmetric_probe(std::move(connection), key_handle, session_handle, Probe::AesEncrypt, false);
}
ProbeResult validate_key_for_aes_decrypt(ConnectionPtr connection, uint64_t key_handle, uint32_t session_handle) {
  co_return co_await symmetric_probe(std::move(connection), key_handle, session_handle, Probe::AesDecrypt, false);
}
// key_reuse is handed to the request builder unchanged; it plays no part in reading the reply.
ProbeResult validate_key_for_des3_encrypt(ConnectionPtr connection, uint64_t key_handle, uint32_t session_handle,
                                          bool key_reuse) {
  co_return co_await symmetric_probe(std::move(connection), key_handle, session_handle, Probe::Des3Encrypt,
                                     key_reuse);
}
ProbeResult validate_key_for_des3_decrypt(ConnectionPtr connection, uint64_t key_handle, uint32_t session_handle,
                                          bool key_reuse) {
  co_return co_await symmetric_probe(std::move(connection), key_handle, session_handle, Probe::Des3Decrypt,
                                     key_reuse);
}

// Returns the uint16_t taken from the HSM's reply, or the mapped error.
RsaProbeResult validate_key_for_rsa_pkcs_encrypt(ConnectionPtr connection, uint64_t key_handle,
                                                 uint32_t session_handle) {
  using Result = std::expected<uint16_t, ValidateKeyError>;
  // The RSA builders take the session handle first, the reverse of the AES and DES3 builders. Both
  // are plain integers, so check the order when copying a call from one family to the other.
  auto request = RsaPkcsEncryptInit::create_encrypt_init_request(session_handle, key_handle);
  if (!request) co_return Result(std::unexpected(internal(core::Error(std::move(request).error()))));
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Successfully created encrypt operation validation request.");
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(internal(core::Error(std::move(response).error()))));
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Received encrypt operation validation response.");
  auto length = rsa_outcome(RsaPkcsEncryptInit::process_encrypt_init_response(std::move(*response)));
  if (length) ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Encrypt operation validation succeeded.");
  // Returns either result as it stands; the test above only decides whether success is traced.
  co_return length;
}

// Follows the same build, send and map steps as the encrypt probe, with the decrypt request and
// its matching parser.
RsaProbeResult validate_key_for_rsa_pkcs_decrypt(ConnectionPtr connection, uint64_t key_handle,
                                                 uint32_t session_handle) {
  using Result = std::expected<uint16_t, ValidateKeyError>;
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Validating key can be used for decryption.");
  auto request = RsaPkcsDecryptInit::create_decrypt_init_request(session_handle, key_handle);
  if (!request) co_return Result(std::unexpected(internal(core::Error(std::move(request).error()))));
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Successfully created decrypt operation validation request.");
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return Result(std::unexpected(internal(core::Error(std::move(response).error()))));
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Received decrypt operation validation response.");
  ORV_TRACE(kEncryptDecryptKeyCheckTarget, "Processing private key RSA PKCS Decrypt Init Response");
  co_return rsa_outcome(RsaPkcsDecryptInit::process_response(std::move(*response)));
}

}  // namespace orvelant::ops::cipher
