// The end-to-end channel of one server connection: a TLS 1.2 session with the HSM firmware whose
// records travel inside HSM messages (orv::E2eChannel does the record protection).
//
// Set-up: the E2E initialisation exchange (75/74) gives the session handle, then the hello step
// (67/68) and the key-exchange step (69/71) carry the handshake flights. Afterwards each request
// is sealed into one record and each reply record opened under the sequence number the firmware
// sent with it, so replies may come back in any order. The channel's lock covers one seal or one
// open; a record that fails to open leaves the channel usable.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "orv/e2e.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {

inline constexpr std::string_view kE2eTarget =
    "orvelant_provider::zeph1::hsm_connection::e2e_encryption::e2e_encryption";
inline constexpr std::string_view kE2eErrorTarget =
    "orvelant_provider::zeph1::hsm_connection::e2e_encryption::error";
inline constexpr std::string_view kNegotiateTarget =
    "orvelant_provider::zeph1::hsm_connection::e2e_encryption::openssl_connector::negotiate_future";
// The most handshake bytes one step carries to the HSM.
inline constexpr size_t kHandshakeReadBufferSize = 8136;

// ---- errors ----

// The out-of-order window's refusals (orv::E2eSeqWindow).
struct SetSequenceNumberErrorKinds {
  static constexpr std::string_view kTypeName = "SetSequenceNumberError";
  enum class Kind : uint8_t { HandlingFailed, AboveWindow, BelowWindow, AlreadyProcessed };
  static constexpr Kind kLast = Kind::AlreadyProcessed;
  static constexpr KindRow kVariants[] = {
      core::system_row("HandlingFailed", "Error handling sequence number"),
      core::system_row("AboveWindow", "Sequence number {} is outside of window."),
      core::system_row("BelowWindow", "Sequence number {} is outside of window."),
      core::system_row("AlreadyProcessed", "Sequence number {} has already been processed."),
  };
};
using SetSequenceNumberError = ErrorFamily<SetSequenceNumberErrorKinds>;

// Building and negotiating the TLS client.
struct EstablishE2eErrorKinds {
  static constexpr std::string_view kTypeName = "EstablishE2eError";
  enum class Kind : uint8_t {
    CertFile,        // path, error text
    MinTlsVersion,   // version, error text
    MaxTlsVersion,   // version, error text
    Internal,        // error text
    InvalidFutureState,
  };
  static constexpr Kind kLast = Kind::InvalidFutureState;
  static constexpr KindRow kVariants[] = {
      core::caller_row("CertFile", "Unable to process cert file: {}. Error: {}"),
      core::system_row("MinTlsVersion", "Unable to set Minimum Tls version: {:?}. Error: {}"),
      core::system_row("MaxTlsVersion", "Unable to set Maximum Tls version: {:?}. Error: {}"),
      core::system_row("Internal", "Unable to establish E2E. Error: {}", true),
      core::system_row("InvalidFutureState", "Invalid future state found when negotiating E2E"),
  };
};
using EstablishE2eError = ErrorFamily<EstablishE2eErrorKinds>;

struct E2eEncryptionErrorKinds {
  static constexpr std::string_view kTypeName = "E2eEncryptionError";
  enum class Kind : uint8_t {
    InvalidCACertPath,  // path
    InvalidTlsVersion,  // EstablishE2eError
    ServerConnection,   // the server connection's request error
    HandshakeStepRequestFailed,   // type, reason
    HandshakeStepResponseFailed,  // type, reason
    NegotiateFailed,              // text
    E2eIoServerStreamReadFailed,
    E2eInitializeFailed,
    E2eInitializeResponseFailed,
    EncryptFailed,
    EncryptFormattingFailed,
    DecryptFailed,
    E2eResponseHeaderFailed,
    E2eResponseLengthExceeded,
    E2eResponseFormattingFailed,
    Disconnected,  // text
    ServerResponseError,  // FirmwareError
  };
  static constexpr Kind kLast = Kind::ServerResponseError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidCACertPath", "Invalid Certificate Authority file location: {}."),
      {"InvalidTlsVersion", "Invalid cipherset used for e2e handshake. Error: {inner}",
       CauseRule::System, RetryRule::No, SourceRule::Inner},
      detail::inner_row("ServerConnection", "{inner}"),
      core::system_row("HandshakeStepRequestFailed",
                       "E2E handshake step. Request type failed: {}. Reason: {}", true),
      core::system_row("HandshakeStepResponseFailed",
                       "E2E handshake step. Response type failed: {}. Reason: {}", true),
      core::system_row("NegotiateFailed", "TLS negotiation failed. Internal error: {}.", true),
      core::system_row("E2eIoServerStreamReadFailed", "Failed to read from the server stream.", true),
      core::system_row("E2eInitializeFailed", "Failed to initialize E2E with the HSM.", true),
      core::system_row("E2eInitializeResponseFailed",
                       "Failed to process initialize response from the HSM.", true),
      core::system_row("EncryptFailed", "Failed to encrypt using E2e session keys.", true),
      core::system_row("EncryptFormattingFailed", "Failed to format encrypted request.", true),
      core::system_row("DecryptFailed", "Failed to decrypt using e2e.", true),
      core::system_row("E2eResponseHeaderFailed", "E2E response header processing failed.", true),
      core::system_row("E2eResponseLengthExceeded",
                       "E2E response received with length larger than allowed maximum.", true),
      core::system_row("E2eResponseFormattingFailed", "E2E response payload processing failed."),
      core::system_row("Disconnected", "E2E connection to the HSM is disconnected. Error: {}"),
      {"ServerResponseError", "Received error from the server. Error: {inner}", CauseRule::Inner,
       RetryRule::Inner, SourceRule::None},
  };
};
using E2eEncryptionError = ErrorFamily<E2eEncryptionErrorKinds>;

E2eEncryptionError from_establish_error(EstablishE2eError e);
E2eEncryptionError from_sequence_error(const SetSequenceNumberError& e);
E2eEncryptionError from_prepare_response_error(const zeph1::PrepareE2eResponseError& e);
// The window's refusal of `seq` as the error of the out-of-order stream.
SetSequenceNumberError sequence_error(orv::E2eErrc code, uint64_t seq);
// The connection error an end-to-end failure becomes (logging the causes it drops).
HsmConnectionError to_connection_error(const E2eEncryptionError& e);

// ---- the TLS client context ----

// TLS 1.2 only, the AES-128-GCM suites, no compression, no tickets; trusts exactly the first
// certificate of `ca_file`; the verify callback tolerates expired certificates in the chain.
std::expected<orv::SslCtxPtr, EstablishE2eError> build_e2e_client_context(const std::string& ca_file);
// The verify callback (exposed for tests).
int certificate_verification_callback(int preverify_ok, X509_STORE_CTX* store);

// ---- the channel ----

// Sends one set-up request and waits for its reply (the server connection's send with the
// 20-second time-out); a failure is already an E2eEncryptionError (ServerConnection).
using E2eExchange = std::function<asio::awaitable<std::expected<zeph1::HsmResponse, E2eEncryptionError>>(
    zeph1::HsmRequest)>;

class E2eConnection {
 public:
  // Runs the initialisation exchange and both handshake steps over `exchange`. A missing CA file
  // fails before anything is sent.
  static asio::awaitable<std::expected<std::shared_ptr<E2eConnection>, E2eEncryptionError>> create(
      E2eExchange exchange, uint8_t management_flag, std::string ca_file, uint32_t application_id);

  uint32_t e2e_session_handle() const { return session_handle_; }

  // Seals `plaintext` (a formatted packet request's payload) into one record under the next
  // write sequence number and writes it over `payload`, the zeroed payload of the request
  // zeph1::create_e2e_encrypt_frame made of it.
  std::expected<void, E2eEncryptionError> seal_into(std::span<const uint8_t> plaintext, std::span<uint8_t> payload,
                                                    int32_t frag0_rlen, int32_t frag1_rlen);
  std::expected<zeph1::EncryptedRecordWithSequenceNumber, E2eEncryptionError> encrypt(
      std::span<const uint8_t> plaintext);
  // The decrypted reply (status and payload of the inner reply).
  std::expected<zeph1::HsmResponse, E2eEncryptionError> process_e2e_response(zeph1::HsmResponse response);
  std::expected<util::ByteBuf, E2eEncryptionError> decrypt(std::span<const uint8_t> record,
                                                           uint64_t sequence_number);

  E2eConnection(uint32_t handle, orv::E2eChannel channel)
      : session_handle_(handle), channel_(std::move(channel)) {}

 private:
  uint32_t session_handle_;
  orv::E2eChannel channel_;  // thread-safe; one lock per seal or open
};

// The set-up pieces (exposed for tests).
zeph1::HsmRequest create_e2e_encrypt_init_request(uint32_t application_id, uint8_t management_flag);
std::expected<uint32_t, E2eEncryptionError> process_e2e_encrypt_init_response(
    const zeph1::HsmResponse& response);
std::expected<void, E2eEncryptionError> check_e2e_handshake_response(
    const zeph1::HsmResponse& response, uint8_t expected_type);

}  // namespace orvelant::connection
