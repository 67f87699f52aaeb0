// ECDSA sign and verify with an EC key held in the HSMs, as streaming operations on the operation
// loop (orvelant/ops/engine/loop.h).
//
// The update steps only collect on the host: the value to sign or verify (at most 64 bytes in
// all) or the message through a host digest, and, to verify, the signature bytes. The final step
// sends one request over the value or the digest. Signing needs the curve's prime length, which
// the HSM reports in its answer to the sign-initialisation probe: one shared run of that probe per
// operation, awaited by the start (when the provider option `validate_key_at_init` is set), the
// length calculator and the final step alike, or otherwise started in the background at once.
// Verification decodes the caller's signature (DER when it is canonical DER, else raw r || s) on
// the key's curve, which one shared attribute read started with the operation finds.
//
// Once an update was refused, the final step answers that refusal again and sends nothing: a
// signature, or a valid verdict, over part of the streamed value would stand for a value the
// caller did not send.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/core/streams.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ecdsa_signature.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/digest.h"
#include "orvelant/ops/engine/locked.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/session/attributes.h"
#include "orvelant/util/async/shared_future.h"
#include "orvelant/zeph1/ecdsa.h"

namespace orvelant::ops::ecdsa {

inline constexpr std::string_view kSignTarget = "orvelant_provider::zeph1::session::ecdsa::sign";
inline constexpr std::string_view kVerifyTarget = "orvelant_provider::zeph1::session::ecdsa::verify";
inline constexpr std::string_view kCommonTarget = "orvelant_provider::zeph1::session::common";

// The most a no-digest operation collects: the longest digest (SHA-512).
inline constexpr uint64_t kMaximumInputLength = 64;

using core::AsyncResult;
using core::EcdsaSignStreamError;
using core::EcdsaVerifyStreamError;
using OperationError = core::ecdsa::OperationError;
using engine::PendingBuffer;

using SignItem = core::StreamResult<core::SignStatus<std::unique_ptr<core::EcdsaSignature>>, EcdsaSignStreamError>;
using VerifyItem = core::StreamResult<core::VerifyStatus, EcdsaVerifyStreamError>;
using SignStreams = core::SignStreams<EcdsaSignStreamError, std::unique_ptr<core::EcdsaSignature>>;
using VerifyStreams = core::VerifyStreams<EcdsaVerifyStreamError>;

// The one run of the sign probe of an operation, and the one attribute read of the key's curve.
using PrimeLength = std::expected<uint16_t, ValidateEcKeyForSignAndGetPrimeLengthError>;
using PrimeLengthFuture = util::async::SharedFuture<PrimeLength>;
using CurveOfKey = std::expected<crypto::CurveId, session::GetCurveIdOfEcKeyError>;
using CurveFuture = util::async::SharedFuture<CurveOfKey>;

// ---- entry points ----

// `hash`: the message is digested on the host with it; none: the caller streams the value itself.
AsyncResult<SignStreams, OperationError> ecdsa_sign(std::shared_ptr<cluster::VorlinSession> session,
                                                    const core::Key& key, std::optional<core::HashAlgorithm> hash);
AsyncResult<VerifyStreams, OperationError> ecdsa_verify(std::shared_ptr<cluster::VorlinSession> session,
                                                        const core::Key& key, std::optional<core::HashAlgorithm> hash);

// ---- the frame ----

// Where an operation's requests go, and the key object they name, held for the stream's whole
// life (absent only in tests that name a bare handle).
struct EcdsaTarget {
  std::shared_ptr<connection::HsmConnection> connection;
  uint64_t key_handle = 0;
  uint32_t session_handle = 0;
  std::optional<keys::HsmKey> key;
};

struct SignInformation {
  EcdsaTarget target;
  PrimeLengthFuture prime_length;
};

// ---- the HSM requests of the final steps ----

asio::awaitable<std::expected<zeph1::ecdsa::sign_verify::Zeph1EcdsaSignature, EcdsaSignStreamError>> sign_on_hsm(
    EcdsaTarget target, util::SecureBytes data, uint16_t prime_length);
// Success: the HSM found the signature valid.
asio::awaitable<std::expected<void, EcdsaVerifyStreamError>> verify_on_hsm(
    EcdsaTarget target, util::SecureBytes data, const crypto::EcdsaDecodedSignature& signature, uint16_t prime_length);

// ---- the steps ----

// What the steps of one operation share. They are called one at a time (by the loop task or the
// stream's own calls), so the refusal needs no lock; the buffers have theirs, which the length
// calculator also takes. An operation holds only the buffers it uses: the value without digest,
// the running digest with one, and the signature when it verifies.
template <typename E>
struct StepState {
  std::shared_ptr<PendingBuffer> data;       // no digest
  std::shared_ptr<DigestSlot> digest;        // with digest
  std::shared_ptr<PendingBuffer> signature;  // verification
  std::optional<E> refused;                  // the first refused update
};
using SignState = StepState<EcdsaSignStreamError>;
using VerifyState = StepState<EcdsaVerifyStreamError>;

asio::awaitable<SignItem> ecdsa_sign_update(std::shared_ptr<SignState> state, core::StreamBytes chunk);
// The update at once, when the pending value's (or the digest's) lock is free; otherwise nothing,
// and `chunk` is left as it was.
std::optional<SignItem> ecdsa_sign_update_now(SignState& state, core::StreamBytes& chunk);
asio::awaitable<SignItem> ecdsa_sign_final(std::shared_ptr<SignState> state, SignInformation information);
asio::awaitable<VerifyItem> ecdsa_verify_update(std::shared_ptr<VerifyState> state, core::VerifyInputData piece);
asio::awaitable<VerifyItem> ecdsa_verify_final(std::shared_ptr<VerifyState> state, EcdsaTarget target,
                                               CurveFuture curve);

// ---- the length calculators ----

class EcdsaSignWithNoDigestExpectedLengthCalculator final : public core::GetExpectedOutputLength<EcdsaSignStreamError> {
 public:
  EcdsaSignWithNoDigestExpectedLengthCalculator(PrimeLengthFuture prime_length,
                                                std::shared_ptr<PendingBuffer> pending_data)
      : prime_length_(std::move(prime_length)), pending_data_(std::move(pending_data)) {}
  std::string debug() const override;
  // 2 x prime length (the r || s form) at the end, 0 before; Data(DataLenRange) when the value
  // would pass 64 bytes.
  AsyncResult<uint64_t, EcdsaSignStreamError> get_expected_output_length(uint64_t input_length, bool is_final) override;

 private:
  PrimeLengthFuture prime_length_;
  std::shared_ptr<PendingBuffer> pending_data_;
};

class EcdsaSignWithDigestExpectedLengthCalculator final : public core::GetExpectedOutputLength<EcdsaSignStreamError> {
 public:
  explicit EcdsaSignWithDigestExpectedLengthCalculator(PrimeLengthFuture prime_length)
      : prime_length_(std::move(prime_length)) {}
  std::string debug() const override;
  AsyncResult<uint64_t, EcdsaSignStreamError> get_expected_output_length(uint64_t input_length, bool is_final) override;

 private:
  PrimeLengthFuture prime_length_;
};

class EcdsaVerifyWithNoDigestExpectedLengthCalculator final
    : public core::GetExpectedOutputLength<EcdsaVerifyStreamError> {
 public:
  explicit EcdsaVerifyWithNoDigestExpectedLengthCalculator(std::shared_ptr<PendingBuffer> pending_data)
      : pending_data_(std::move(pending_data)) {}
  std::string debug() const override;
  // Always 0; Data(DataLenRange) when the value would pass 64 bytes.
  AsyncResult<uint64_t, EcdsaVerifyStreamError> get_expected_output_length(uint64_t input_length,
                                                                           bool is_final) override;

 private:
  std::shared_ptr<PendingBuffer> pending_data_;
};

class EcdsaVerifyWithDigestExpectedLengthCalculator final
    : public core::GetExpectedOutputLength<EcdsaVerifyStreamError> {
 public:
  std::string debug() const override { return "EcdsaVerifyWithDigestExpectedLengthCalculator"; }
  AsyncResult<uint64_t, EcdsaVerifyStreamError> get_expected_output_length(uint64_t input_length,
                                                                           bool is_final) override;
};

// ---- error tables ----

// The sign probe's failure, for the start (OperationError) and the steps (EcdsaSignStreamError):
// Authentication, Device and KeyUsage keep their inner value, UnexpectedFailure is
// Provider(InternalError) holding it.
template <typename E>
E error_from_sign_check_error(const ValidateEcKeyForSignAndGetPrimeLengthError& e);
// A failure of the host digest: at the start (DigestError) or in a step (DigestOperationError).
// InvalidMechanismError and UnsupportedMechanismError are Mechanism(MechanismInvalid),
// UserNotLoggedIn Authentication(UserNotLoggedIn), everything else Provider(InternalError).
template <typename E>
E error_from_digest_error(const core::DigestError& e);
template <typename E>
E error_from_digest_operation_error(const DigestOperationError& e);
// A request that could not be built: a value of a length no digest has (or too long) is
// Data(DataLenRange), logged; anything else Provider(InternalError).
EcdsaSignStreamError sign_error_from_request_error(const zeph1::ecdsa::sign_verify::CreateEcdsaSignRequestError& e);
EcdsaVerifyStreamError verify_error_from_request_error(
    const zeph1::ecdsa::sign_verify::CreateEcdsaVerifyRequestError& e);
// A request that found no connection: Device(Disconnected), logged; anything else
// Provider(InternalError).
EcdsaSignStreamError sign_error_from_connection_error(const connection::HsmConnectionError& e);
EcdsaVerifyStreamError verify_error_from_connection_error(const connection::HsmConnectionError& e);
// The HSM's refusal of a sign request (a firmware status is logged, then mapped; InvalidLength and
// InvalidInputData are data errors) and of a verify request (the same, except that InvalidLength
// is Signature(SignatureDataLenRange) and InvalidInputData, a signature that does not match,
// Signature(SignatureInvalid)).
EcdsaSignStreamError sign_error_from_process_error(const zeph1::ecdsa::sign_verify::ProcessEcdsaSignResponseError& e);
EcdsaVerifyStreamError verify_error_from_firmware_error(const zeph1::FirmwareError& e);
// A signature that could not be decoded (logged): a length error is
// Signature(SignatureDataLenRange), r or s out of range Signature(SignatureInvalid).
EcdsaVerifyStreamError verify_error_from_decoding_error(const crypto::EcdsaDecodedSignatureCreationError& e);

}  // namespace orvelant::ops::ecdsa
