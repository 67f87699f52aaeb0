// The engine steps of the RSA signature, PSS verification and OAEP encryption operations, and the
// requests their final steps send. Each operation's entry point (orvelant/ops/rsa/operations.h)
// resolves the key, learns the modulus size k and hands the update and final step of its state
// to the operation loop (orvelant/ops/engine/loop.h).
//
//   PKCS#1 v1.5 sign, no digest     collect at most k - 11 bytes; sign them as given
//   PKCS#1 v1.5 sign, with digest   hash on the host; sign the DigestInfo of the digest
//   PSS sign, no digest             collect exactly hLen bytes (the hash); encode on the host,
//                                   raw private-key operation on the HSM
//   PSS sign, with digest           hash on the host; as without digest
//   PSS verify, no digest           collect the hash (hLen) and the signature (k); raw public-key
//                                   operation on the HSM, the encoding checked on the host
//   PSS verify, with digest         hash on the host; as without digest
//   OAEP encrypt                    collect at most the operation's maximum plain-text length
//
// Updates only collect on the host; the final step sends one request over the whole message.
// A refused update (a piece over its bound, a failed host digest) is final for the operation:
// later pieces and the end of input answer that refusal again and nothing is sent, so a
// signature or cipher text over part of the caller's message is never delivered as a success.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/rsa_operations.h"
#include "orvelant/core/streams.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/zeph1/packet.h"
#include "orvelant/ops/digest.h"
#include "orvelant/ops/engine/locked.h"

namespace orvelant::ops::rsa {

inline constexpr std::string_view kValidationTarget = "orvelant_provider::common::validation";
inline constexpr std::string_view kPkcsSignTarget =
    "orvelant_provider::zeph1::session::rsa_pkcs::sign_verify::sign::common";
inline constexpr std::string_view kPssSignTarget = "orvelant_provider::zeph1::session::rsa_pkcs_pss::sign::common";
inline constexpr std::string_view kPssVerifyTarget =
    "orvelant_provider::zeph1::session::rsa_pkcs_pss::verify::common";
inline constexpr std::string_view kOaepTarget = "orvelant_provider::zeph1::session::rsa_pkcs_oaep::encrypt";

using engine::PendingBuffer;

// Where an operation's one request goes, and the key object it names, held for the stream's
// whole life (absent only before set-up and in tests that name a bare handle).
struct RsaTarget {
  cluster::HsmConnectionPtr connection;
  uint64_t key_handle = 0;
  uint32_t session_handle = 0;
  std::optional<keys::HsmKey> key;
};

// One request naming the target's key on its connection and management session, bound to the
// key's HSM session (keys/session_binding.h).
asio::awaitable<std::expected<zeph1::HsmResponse, connection::HsmConnectionError>> send_naming_key(
    const RsaTarget& target, zeph1::HsmRequest request);

using PkcsSignItem = core::StreamResult<core::SignStatus<core::Bytes>, core::RsaPkcsSignStreamError>;
using PssSignItem = core::StreamResult<core::SignStatus<core::Bytes>, core::RsaPkcsPssSignStreamError>;
using PssVerifyItem = core::StreamResult<core::VerifyStatus, core::RsaPkcsPssVerifyStreamError>;
using OaepItem =
    core::StreamResult<std::optional<core::StreamBytes>, core::RsaPkcsOaepEncryptDecryptStreamError>;

// The running host hash of a PSS operation with digest (a Hash; empty only if it could not be
// renewed after a final step).
using HashSlot = engine::Locked<std::optional<Hash>>;
std::expected<std::shared_ptr<HashSlot>, core::DigestError> make_hash_slot(core::DigestMechanism mechanism);

// The first refusal of an operation, which its later steps answer again.
template <typename E>
struct Refusal {
  std::optional<E> first;
  E note(E e) {
    if (!first) first = e;
    return e;
  }
};

inline constexpr std::string_view kTooLongText = "Data length {} for this operation is larger than expected {}";

// Appends `piece` when buffer + piece stays within `limit` (equal is allowed); otherwise logs
// `too_long` (new total, limit) at error level under `target` and leaves the buffer as it was.
// An overflow of the total refuses without that line.
bool append_within_limit(util::SecureBytes& buffer, std::span<const uint8_t> piece, uint64_t limit,
                         std::string_view target, std::string_view too_long = kTooLongText);

// ---- PKCS#1 v1.5 signature ----

struct PkcsSignNoDigestState {
  RsaTarget target;
  uint64_t modulus_size = 0;
  uint64_t limit = 0;  // modulus size - 11
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();
  Refusal<core::RsaPkcsSignStreamError> refused;
};
struct PkcsSignDigestState {
  RsaTarget target;
  uint64_t modulus_size = 0;
  uint64_t limit = 0;  // modulus size - 11
  core::DigestMechanism mechanism = core::DigestMechanism::DigestSha256;
  std::shared_ptr<DigestSlot> digest;
  Refusal<core::RsaPkcsSignStreamError> refused;
};

asio::awaitable<PkcsSignItem> rsa_pkcs_sign_no_digest_update(std::shared_ptr<PkcsSignNoDigestState> state,
                                                              core::StreamBytes chunk);
// Holds the pending buffer's write lock for its whole request (a length query waits for the
// signature) and leaves the buffer as it was.
asio::awaitable<PkcsSignItem> rsa_pkcs_sign_no_digest_final(std::shared_ptr<PkcsSignNoDigestState> state);
asio::awaitable<PkcsSignItem> rsa_pkcs_sign_digest_update(std::shared_ptr<PkcsSignDigestState> state,
                                                           core::StreamBytes chunk);
asio::awaitable<PkcsSignItem> rsa_pkcs_sign_digest_final(std::shared_ptr<PkcsSignDigestState> state);
// The updates at once, when the pending buffer's (or the digest's) lock is free; otherwise
// nothing, and `chunk` is left as it was.
std::optional<PkcsSignItem> rsa_pkcs_sign_no_digest_update_now(PkcsSignNoDigestState& state, core::StreamBytes& chunk);
std::optional<PkcsSignItem> rsa_pkcs_sign_digest_update_now(PkcsSignDigestState& state, core::StreamBytes& chunk);

// One PKCS#1 v1.5 signing request over `data` (already encoded: a DigestInfo or the caller's
// block) with the target's key; `output_size` is the modulus size. `data` and `target` must stay
// valid until the call completes.
asio::awaitable<std::expected<core::Bytes, core::RsaPkcsSignStreamError>> do_rsa_pkcs_sign_on_hsm(
    const RsaTarget& target, std::span<const uint8_t> data, uint64_t output_size);

// ---- PSS ----

struct PssParameters {
  core::DigestMechanism mechanism = core::DigestMechanism::DigestSha256;
  uint64_t modulus_size = 0;
  uint64_t salt_length = 0;
};

struct PssSignState {
  RsaTarget target;
  PssParameters pss;
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();  // without digest
  std::shared_ptr<HashSlot> hash;                                            // with digest
  Refusal<core::RsaPkcsPssSignStreamError> refused;
};
struct PssVerifyState {
  RsaTarget target;
  PssParameters pss;
  std::shared_ptr<PendingBuffer> message = engine::make_pending_buffer();  // without digest
  std::shared_ptr<HashSlot> hash;                                            // with digest
  std::shared_ptr<PendingBuffer> signature = engine::make_pending_buffer();
  Refusal<core::RsaPkcsPssVerifyStreamError> refused;
};

asio::awaitable<PssSignItem> rsa_pkcs_pss_sign_no_digest_update(std::shared_ptr<PssSignState> state,
                                                                 core::StreamBytes chunk);
asio::awaitable<PssSignItem> rsa_pkcs_pss_sign_digest_update(std::shared_ptr<PssSignState> state,
                                                              core::StreamBytes chunk);
// Without digest the hash is the collected bytes; with digest the running hash's value (a fresh
// hash takes its place).
asio::awaitable<PssSignItem> rsa_pkcs_pss_sign_final(std::shared_ptr<PssSignState> state);
asio::awaitable<PssVerifyItem> rsa_pkcs_pss_verify_update(std::shared_ptr<PssVerifyState> state,
                                                          core::VerifyInputData piece);
asio::awaitable<PssVerifyItem> rsa_pkcs_pss_verify_final(std::shared_ptr<PssVerifyState> state);

// The PSS encoding of `hash` on the host, then the raw private-key operation on the HSM.
asio::awaitable<std::expected<core::Bytes, core::RsaPkcsPssSignStreamError>> do_rsa_pkcs_pss_sign_on_hsm(
    RsaTarget target, core::Bytes hash, PssParameters pss);
// The raw public-key operation on the HSM, then the encoding checked on the host: Valid, or
// Invalid for an encoding of another hash.
asio::awaitable<std::expected<core::VerifyStatus, core::RsaPkcsPssVerifyStreamError>>
do_rsa_pkcs_pss_verify_on_hsm(RsaTarget target, core::Bytes signature, core::Bytes hash, PssParameters pss);

// ---- OAEP encryption ----

struct OaepEncryptState {
  RsaTarget target;
  core::HashAlgorithm hash = core::HashAlgorithm::Sha256;  // OAEP and MGF1 hash
  uint64_t modulus_size = 0;                                // the cipher text's length
  uint64_t max_message_length = 0;
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();
  Refusal<core::RsaPkcsOaepEncryptDecryptStreamError> refused;
};

asio::awaitable<OaepItem> rsa_pkcs_oaep_encrypt_update(std::shared_ptr<OaepEncryptState> state,
                                                        core::StreamBytes chunk);
asio::awaitable<OaepItem> rsa_pkcs_oaep_encrypt_final(std::shared_ptr<OaepEncryptState> state);

// ---- conversions shared with the operations' other steps ----

core::RsaPkcsSignStreamError pkcs_sign_error_from_connection_error(const connection::HsmConnectionError& e);
core::RsaPkcsPssSignStreamError pss_sign_error_from_connection_error(const connection::HsmConnectionError& e);
core::RsaPkcsPssVerifyStreamError pss_verify_error_from_connection_error(const connection::HsmConnectionError& e);
core::RsaPkcsOaepEncryptDecryptStreamError oaep_error_from_connection_error(const connection::HsmConnectionError& e);
core::RsaPkcsSignStreamError pkcs_sign_error_from_digest_error(const DigestOperationError& e);

}  // namespace orvelant::ops::rsa
