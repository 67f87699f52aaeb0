// Triple-DES with a key held in the HSM: one chunk per request in ECB and CBC mode, and the
// encrypt-init and decrypt-init key probes. As the AES commands, with 8-byte blocks and IVs; every
// builder can also put the key-handle extended header (20 bytes: type 1, size 8, the handle) in
// front of the payload. A status that maps to TooManyRecords is returned like any firmware error;
// the callers retry on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orvelant/zeph1/aes.h"

namespace orvelant::zeph1::des3_encrypt_decrypt {

using aes_encrypt_decrypt::common::ProcessDecryptInitResponseError;
using aes_encrypt_decrypt::common::ProcessEncryptInitResponseError;

namespace des3_ecb {

ORV_CIPHER_REQUEST_ERROR(CreateEncryptDes3EcbRequestError, TypeConversion,
                         core::caller_row("TypeConversion", "Failed to convert plaintext length {} into u16"),
                         "Failed to create encrypt Des3-Ecb request. Error: {inner}");
ORV_CIPHER_REQUEST_ERROR(CreateDecryptDes3EcbRequestError, TypeConversion,
                         core::caller_row("TypeConversion", "Failed to convert ciphertext length {} into u16"),
                         "Failed to create decrypt Des3-Ecb request. Error: {inner}");

std::expected<HsmRequest, CreateEncryptDes3EcbRequestError> create_encrypt_des3_ecb_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> plaintext,
    bool with_key_handle_header);
std::expected<HsmRequest, CreateDecryptDes3EcbRequestError> create_decrypt_des3_ecb_request(
    uint64_t key_handle, uint32_t session_handle, std::span<const uint8_t> ciphertext,
    bool with_key_handle_header);

}  // namespace des3_ecb

namespace des3_cbc {

ORV_CIPHER_REQUEST_ERROR(CreateEncryptDes3CbcRequestError, LengthTypeConversion,
                         aes_encrypt_decrypt::text_row("LengthTypeConversion"),
                         "Failed to create encrypt Des3-Cbc request. Error: {inner}");
ORV_CIPHER_REQUEST_ERROR(CreateDecryptDes3CbcRequestError, LengthTypeConversion,
                         aes_encrypt_decrypt::text_row("LengthTypeConversion"),
                         "Failed to create decrypt Des3-Cbc request. Error: {inner}");

// `output_length` 0 announces no output buffer.
std::expected<HsmRequest, CreateEncryptDes3CbcRequestError> create_encrypt_des3_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 8>& iv,
    std::span<const uint8_t> plaintext, size_t output_length, bool with_key_handle_header);
// Announces an output of the ciphertext's length.
std::expected<HsmRequest, CreateDecryptDes3CbcRequestError> create_decrypt_des3_cbc_request(
    uint64_t key_handle, uint32_t session_handle, const std::array<uint8_t, 8>& iv,
    std::span<const uint8_t> ciphertext, bool with_key_handle_header);

}  // namespace des3_cbc

namespace common {

// The output bytes. Encryption replies are read with aes_ecb::process_ecb_encrypt_response and CBC
// decryption replies with aes_cbc::process_cbc_decrypt_response; all three behave alike.
std::expected<ByteBuf, FirmwareError> process_des3_response(HsmResponse response);

// The probes fail with the inner error itself (a builder, bridge or extended-header error).
std::expected<HsmRequest, core::Error> create_encrypt_init_request_for_des3_key(
    uint64_t key_handle, uint32_t session_handle, bool with_key_handle_header);
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_des3_key(
    HsmResponse response);
std::expected<HsmRequest, core::Error> create_decrypt_init_request_for_des3_key(
    uint64_t key_handle, uint32_t session_handle, bool with_key_handle_header);
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_des3_key(
    HsmResponse response);

}  // namespace common

}  // namespace orvelant::zeph1::des3_encrypt_decrypt
