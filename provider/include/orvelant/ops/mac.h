// HMAC and AES-CMAC sign and verify on an HSM key, as streaming operations on the operation loop
// (orvelant/ops/engine/loop.h).
//
// The update steps only collect the message (and, to verify, the expected MAC) on the host; the
// final step sends one request over the whole message. HMAC verification compares on the host, in
// constant time; CMAC verification is the HSM's, and a MAC that does not match is the error
// Signature(SignatureInvalid). CMAC proves the key with an initialisation request before it
// returns its streams when the provider option `validate_key_at_init` is set.
//
// Once an update was refused (a message or MAC over its bound), the final step answers that
// refusal again and sends nothing: a MAC or verdict over part of the streamed message would stand
// for a message the caller did not send. A verification's expected MAC must have exactly the
// mechanism's length at the end, else it is refused without a request.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/core/streams.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/locked.h"
#include "orvelant/ops/mac_errors.h"

namespace orvelant::ops::mac {

using core::AsyncResult;
using engine::PendingBuffer;

using HmacSignItem = core::StreamResult<core::SignStatus<core::Bytes>, core::HmacSignStreamError>;
using HmacVerifyItem = core::StreamResult<core::VerifyStatus, core::HmacVerifyStreamError>;
using CmacSignItem = core::StreamResult<core::SignStatus<core::Bytes>, core::CmacSignStreamError>;
using CmacVerifyItem = core::StreamResult<core::VerifyStatus, core::CmacVerifyStreamError>;

// ---- entry points ----

AsyncResult<core::SignStreams<core::HmacSignStreamError>, core::HmacSignOperationError> hmac_sign(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, core::HashAlgorithm hash);
AsyncResult<core::HmacVerifyStreams<core::HmacVerifyStreamError>, core::HmacSignOperationError> hmac_verify(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, core::HashAlgorithm hash);
AsyncResult<core::SignStreams<core::CmacSignStreamError>, core::CmacSignOperationError> cmac_sign(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key);
AsyncResult<core::VerifyStreams<core::CmacVerifyStreamError>, core::CmacSignOperationError> cmac_verify(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key);

// ---- the steps ----

// What the steps of one operation share. The loop task calls them one at a time, so the refusal
// needs no lock; the buffers have theirs, which the length calculator also takes.
template <typename E>
struct MacStepState {
  std::shared_ptr<PendingBuffer> message = engine::make_pending_buffer();
  std::shared_ptr<PendingBuffer> expected_mac = engine::make_pending_buffer();  // verification only
  uint64_t max_message_length = 0;
  uint64_t mac_length = 0;
  core::HashAlgorithm hash = core::HashAlgorithm::Sha256;  // HMAC only
  std::optional<E> refused;  // the first refused update
};
using HmacSignState = MacStepState<core::HmacSignStreamError>;
using HmacVerifyState = MacStepState<core::HmacVerifyStreamError>;
using CmacSignState = MacStepState<core::CmacSignStreamError>;
using CmacVerifyState = MacStepState<core::CmacVerifyStreamError>;

std::shared_ptr<HmacSignState> make_hmac_sign_state(core::HashAlgorithm hash);
std::shared_ptr<HmacVerifyState> make_hmac_verify_state(core::HashAlgorithm hash);
std::shared_ptr<CmacSignState> make_cmac_sign_state();
std::shared_ptr<CmacVerifyState> make_cmac_verify_state();

// Where the final request goes, and the key object it names, held for the stream's whole life
// (a session key is not let go, nor deleted by its release, under a running stream; absent only
// in tests that name a bare handle).
struct MacTarget {
  std::shared_ptr<connection::HsmConnection> connection;
  uint64_t key_handle = 0;
  uint32_t session_handle = 0;
  std::optional<keys::HsmKey> key;
};

asio::awaitable<HmacSignItem> hmac_sign_update(std::shared_ptr<HmacSignState> state, core::StreamBytes chunk);
asio::awaitable<HmacSignItem> hmac_sign_final(std::shared_ptr<HmacSignState> state, MacTarget target);
asio::awaitable<HmacVerifyItem> hmac_verify_update(std::shared_ptr<HmacVerifyState> state,
                                                   core::HmacVerifyInputData piece);
asio::awaitable<HmacVerifyItem> hmac_verify_final(std::shared_ptr<HmacVerifyState> state, MacTarget target);
asio::awaitable<CmacSignItem> cmac_sign_update(std::shared_ptr<CmacSignState> state, core::StreamBytes chunk);
asio::awaitable<CmacSignItem> cmac_sign_final(std::shared_ptr<CmacSignState> state, MacTarget target);
asio::awaitable<CmacVerifyItem> cmac_verify_update(std::shared_ptr<CmacVerifyState> state,
                                                   core::VerifyInputData piece);
asio::awaitable<CmacVerifyItem> cmac_verify_final(std::shared_ptr<CmacVerifyState> state, MacTarget target);

// ---- the length calculators ----

class HmacSignExpectedLengthCalculator final : public core::GetExpectedOutputLength<core::HmacSignStreamError> {
 public:
  HmacSignExpectedLengthCalculator(core::HashAlgorithm algorithm, uint64_t max_length,
                                   std::shared_ptr<PendingBuffer> pending_buffer)
      : algorithm_(algorithm), max_length_(max_length), pending_buffer_(std::move(pending_buffer)) {}
  // "HmacSignExpectedLengthCalculator { algorithm: Sha256, max_length: 16288, pending_buffer: 100 bytes }"
  std::string debug() const override;
  // The MAC's length at the end, 0 before; Data(DataLenRange) when the message would pass its bound.
  AsyncResult<uint64_t, core::HmacSignStreamError> get_expected_output_length(uint64_t input_length,
                                                                             bool is_final) override;

 private:
  core::HashAlgorithm algorithm_;
  uint64_t max_length_;
  std::shared_ptr<PendingBuffer> pending_buffer_;
};

class HmacVerifyExpectedLengthCalculator final
    : public core::GetExpectedOutputLength<core::HmacVerifyStreamError> {
 public:
  HmacVerifyExpectedLengthCalculator(uint64_t max_length, std::shared_ptr<PendingBuffer> pending_buffer)
      : max_length_(max_length), pending_buffer_(std::move(pending_buffer)) {}
  std::string debug() const override;
  // Always 0 (a verdict carries no bytes).
  AsyncResult<uint64_t, core::HmacVerifyStreamError> get_expected_output_length(uint64_t input_length,
                                                                               bool is_final) override;

 private:
  uint64_t max_length_;
  std::shared_ptr<PendingBuffer> pending_buffer_;
};

template <typename E>
class CmacExpectedLengthCalculator final : public core::GetExpectedOutputLength<E> {
 public:
  explicit CmacExpectedLengthCalculator(std::shared_ptr<PendingBuffer> pending_buffer)
      : pending_buffer_(std::move(pending_buffer)) {}
  // "CmacSignExpectedLengthCalculator { maximum_input_length: 16000, pending_buffer: 0 bytes }"
  std::string debug() const override;
  // Signing: 16 at the end, 0 before; verification: 0.
  AsyncResult<uint64_t, E> get_expected_output_length(uint64_t input_length, bool is_final) override;

 private:
  std::shared_ptr<PendingBuffer> pending_buffer_;
};
using CmacSignExpectedLengthCalculator = CmacExpectedLengthCalculator<core::CmacSignStreamError>;
using CmacVerifyExpectedLengthCalculator = CmacExpectedLengthCalculator<core::CmacVerifyStreamError>;

}  // namespace orvelant::ops::mac
