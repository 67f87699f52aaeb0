// Key checks by initialisation probe: before a streaming encryption or decryption hands out its
// streams it may prove that the HSM accepts the key for that use. A probe is a request of the
// operation's kind with no room for its output; an HSM that may use the key answers it with
// InvalidLength (for RSA with the output length), any other answer says why the key cannot be
// used. The AES and triple-DES probes share one conversion table, the RSA probes have their own.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::ops::cipher {

inline constexpr std::string_view kEncryptDecryptKeyCheckTarget =
    "orvelant_provider::zeph1::session::validate_key_for_encrypt_decrypt";

// The failure of a key check (shared with the sign and verify checks); callers carry it over
// variant for variant into their own set-up error (core::convert_by_name).
using ops::ValidateKeyError;

using ConnectionPtr = std::shared_ptr<connection::HsmConnection>;
using ProbeResult = asio::awaitable<std::expected<void, ValidateKeyError>>;
using RsaProbeResult = asio::awaitable<std::expected<uint16_t, ValidateKeyError>>;

// The AES probes: one zero block, AES-CBC, no room for the result.
ProbeResult validate_key_for_aes_encrypt(ConnectionPtr connection, uint64_t key_handle,
                                         uint32_t session_handle);
ProbeResult validate_key_for_aes_decrypt(ConnectionPtr connection, uint64_t key_handle,
                                         uint32_t session_handle);
// The triple-DES probes; `key_reuse` carries the key handle in the request's extended header.
ProbeResult validate_key_for_des3_encrypt(ConnectionPtr connection, uint64_t key_handle,
                                          uint32_t session_handle, bool key_reuse);
ProbeResult validate_key_for_des3_decrypt(ConnectionPtr connection, uint64_t key_handle,
                                          uint32_t session_handle, bool key_reuse);
// The RSA PKCS#1 v1.5 probes: the output length the HSM reports (the modulus size in bytes).
RsaProbeResult validate_key_for_rsa_pkcs_encrypt(ConnectionPtr connection, uint64_t key_handle,
                                                 uint32_t session_handle);
RsaProbeResult validate_key_for_rsa_pkcs_decrypt(ConnectionPtr connection, uint64_t key_handle,
                                                 uint32_t session_handle);

// The conversions (each mapped firmware case logs the firmware error's text at error level).
// AES and triple-DES (an unexpected success, no firmware error, is an internal error); the RSA
// probes use the sign and verify checks' table, ops::validate_key_error_from_firmware_error.
// Unlike those checks, a probe's connection error is always an internal error.
ValidateKeyError from_symmetric_probe_firmware_error(const zeph1::FirmwareError& error);

}  // namespace orvelant::ops::cipher
