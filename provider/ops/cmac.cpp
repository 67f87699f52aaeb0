/*
 * Computes and checks AES CMACs on an HSM for messages that arrive in pieces. An entry point
 * resolves the key and connection, has the key checked if the options ask for it, and hands back a
 * driver whose two callbacks share one state object. Updates append to buffers in that state; the
 * final step takes the buffers and sends the message in a single request. A refused piece is
 * remembered in the state, so the final step fails without contacting the HSM. The length
 * calculator returned beside the driver reads the same message buffer.
 */
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "mac_steps.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/ops/mac.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/zeph1/mac.h"

namespace orvelant::ops::mac {

namespace {

using core::CmacSignStreamError;
using core::CmacVerifyStreamError;
namespace cmac = zeph1::cmac::sign_verify;

// Shared by the update steps and the length calculator, so a message that is too long is logged
// under one target wherever it is noticed.
constexpr std::string_view kCmacValidationTarget = "orvelant_provider::common::validation";

// Serves both ways an expected MAC can have the wrong size: growing too long during updates, and
// being too short at the end.
CmacVerifyStreamError signature_len_range() {
  return CmacVerifyStreamError(
      core::CommonSignatureVerificationError(core::CommonSignatureVerificationError::Kind::SignatureDataLenRange));
}

// A refused message piece is logged as the shared size check logs it; an overflow is not.
constexpr detail::LengthLog kMessageLog{"", kCmacValidationTarget, "Data length {} for this operation is larger than expected {}"};
constexpr detail::LengthLog kExpectedMacLog{"", kCmacVerifyTarget,
                                            "Signature length {} for this operation is larger than expected {}"};

}  // namespace

// The update step reads its limit from the state, while the length calculator uses
// kCmacMaxMessageLength directly. The two must stay equal, or a length the calculator accepts
// could be refused by the update.
std::shared_ptr<CmacSignState> make_cmac_sign_state() {
  auto s = std::make_shared<CmacSignState>();
  s->max_message_length = kCmacMaxMessageLength;
  s->mac_length = kCmacLength;
  return s;
}

// Here mac_length also acts as the cap on the expected MAC bytes collected by cmac_verify_update.
std::shared_ptr<CmacVerifyState> make_cmac_verify_state() {
  auto s = std::make_shared<CmacVerifyState>();
  s->max_message_length = kCmacMaxMessageLength;
  s->mac_length = kCmacLength;
  return s;
}

// ---- steps ----

asio::awaitable<CmacSignItem> cmac_sign_update(std::shared_ptr<CmacSignState> state, core::StreamBytes chunk) {
  // The write lock is held until the function returns, so the size check and the append count as
  // one step for other users of the buffer.
  auto w = co_await engine::lock_for_write(state->message);
  if (!detail::append_within(*w, chunk, state->max_message_length, kMessageLog)) {
    co_return CmacSignItem(std::unexpected(detail::note_refusal(*state, detail::data_len_range<CmacSignStreamError>())));
  }
  co_return CmacSignItem(core::SignStatus<core::Bytes>::in_progress());
}

asio::awaitable<CmacSignItem> cmac_sign_final(std::shared_ptr<CmacSignState> state, MacTarget target) {
  // Taken before the refusal test, so the buffered message leaves the shared state even when the
  // operation has already failed.
  util::SecureBytes message = co_await engine::take_pending(state->message);
  if (state->refused) co_return CmacSignItem(std::unexpected(*state->refused));
  auto request = cmac::create_cmac_sign_request(target.session_handle, target.key_handle, message);
  // The swap hands the buffer to a temporary that dies at the semicolon, so the message is not
  // kept in this coroutine frame while the HSM call is awaited.
  util::SecureBytes().swap(message);
  if (!request) co_return CmacSignItem(std::unexpected(cmac_sign_error_from_request_error(request.error())));
  ORV_TRACE(kCmacSignTarget, "Successfully created CMAC sign request");
  const std::optional<uint64_t> bound = keys::bound_hsm_session(target.key);
  auto response = co_await keys::send_naming_key(target.connection, bound, std::move(*request), target.session_handle);
  if (!response) co_return CmacSignItem(std::unexpected(cmac_sign_error_from_connection_error(response.error())));
  ORV_TRACE(kCmacSignTarget, "Successfully received CMAC sign response from HSM");
  auto mac = cmac_sign_outcome(std::move(*response));
  if (!mac) {
    // Errors found in the HSM's answer pass through detail::reported together with the connection;
    // request and connection errors above return directly.
    auto counted = co_await detail::reported(target.connection, std::move(mac.error()));
    co_return CmacSignItem(std::unexpected(std::move(counted)));
  }
  ORV_TRACE(kCmacSignTarget, "Successfully processed CMAC sign response");
  // Copies the MAC into a buffer that the returned status owns, since mac ends with this
  // coroutine.
  core::Bytes bytes(mac->span().begin(), mac->span().end());
  co_return CmacSignItem(core::SignStatus<core::Bytes>::complete(std::move(bytes)));
}

// One stream carries both message and signature pieces. Each kind has its own buffer, so the two
// may be interleaved, but the order within a kind matters because pieces are appended.
asio::awaitable<CmacVerifyItem> cmac_verify_update(std::shared_ptr<CmacVerifyState> state,
                                                   core::VerifyInputData piece) {
  // Both locks are taken, message first, whichever kind arrives. Other code that holds both must
  // keep this order, or two coroutines could wait on each other.
  auto message = co_await engine::lock_for_write(state->message);
  auto expected = co_await engine::lock_for_write(state->expected_mac);
  if (piece.kind == core::VerifyInputData::Kind::Signature) {
    ORV_TRACE(kCmacVerifyTarget, "Updating signature used for Aes Cmac signature verification.");
    if (!detail::append_within(*expected, piece.bytes, state->mac_length, kExpectedMacLog)) {
      co_return CmacVerifyItem(std::unexpected(detail::note_refusal(*state, signature_len_range())));
    }
  } else {
    ORV_TRACE(kCmacVerifyTarget, "Updating the plaintext with additional message data.");
    if (!detail::append_within(*message, piece.bytes, state->max_message_length, kMessageLog)) {
      co_return CmacVerifyItem(
          std::unexpected(detail::note_refusal(*state, detail::data_len_range<CmacVerifyStreamError>())));
    }
  }
  // Releases the locks in reverse order; the refusal paths above leave that to the guards'
  // destruction.
  expected.unlock();
  message.unlock();
  co_return CmacVerifyItem(core::VerifyStatus::InProgress);
}

asio::awaitable<CmacVerifyItem> cmac_verify_final(std::shared_ptr<CmacVerifyState> state, MacTarget target) {
  util::SecureBytes message = co_await engine::take_pending(state->message);
  // Excess bytes were refused during the updates, so the size test below is left to catch short
  // values: pieces of 10 and 5 bytes give 15 and are rejected, while 10 and 6 give 16 and go on.
  util::SecureBytes expected = co_await engine::take_pending(state->expected_mac);
  if (state->refused) co_return CmacVerifyItem(std::unexpected(*state->refused));
  // An HSM compares only the bytes it is given: a shorter expected CMAC (a prefix, or none) would
  // let a forged message pass. Exactly 16 bytes, else nothing is sent.
  if (expected.size() != kCmacLength) co_return CmacVerifyItem(std::unexpected(signature_len_range()));
  auto request = cmac::CmacVerify::create_request(target.session_handle, target.key_handle, message, expected);
  // Drops the message before the wait, as in cmac_sign_final, and also before the early return for
  // a failed request.
  util::SecureBytes().swap(message);
  if (!request) co_return CmacVerifyItem(std::unexpected(cmac_verify_error_from_request_error(request.error())));
  ORV_TRACE(kCmacVerifyTarget, "Successfully created CMAC verify request");
  const std::optional<uint64_t> bound = keys::bound_hsm_session(target.key);
  auto response = co_await keys::send_naming_key(target.connection, bound, std::move(*request), target.session_handle);
  if (!response) co_return CmacVerifyItem(std::unexpected(cmac_verify_error_from_connection_error(response.error())));
  ORV_TRACE(kCmacVerifyTarget, "Successfully received CMAC verify response from HSM");
  auto verified = cmac_verify_outcome(std::move(*response));
  if (!verified) {
    auto counted = co_await detail::reported(target.connection, std::move(verified.error()));
    co_return CmacVerifyItem(std::unexpected(std::move(counted)));
  }
  ORV_TRACE(kCmacVerifyTarget, "Successfully processed CMAC verify response");
  // Reached only once cmac_verify_outcome has accepted the answer. Every earlier exit returns an
  // error, so callers must not look for a separate status that means a failed check.
  co_return CmacVerifyItem(core::VerifyStatus::Valid);
}

// ---- calculators ----

template <typename E>
std::string CmacExpectedLengthCalculator<E>::debug() const {
  const std::string pending = detail::pending_debug(pending_buffer_);
  // The error type is what tells the two instantiations apart, so it also selects the printed
  // name.
  constexpr bool sign = std::is_same_v<E, CmacSignStreamError>;
  return fmt::format("{} {{ maximum_input_length: {}, pending_buffer: {} }}",
                     sign ? "CmacSignExpectedLengthCalculator" : "CmacVerifyExpectedLengthCalculator",
                     kCmacMaxMessageLength, pending);
}

// Predicts the output of the next step without changing the buffer. Signing yields 0 for an update
// and 16 for the final step; verifying yields 0 for both. A total over the message limit gives an
// error even when the output would be 0.
template <typename E>
AsyncResult<uint64_t, E> CmacExpectedLengthCalculator<E>::get_expected_output_length(uint64_t input_length,
                                                                                    bool is_final) {
  using Result = std::expected<uint64_t, E>;
  // Copies the pointer so that the move into the lock call leaves the member usable for later
  // queries.
  auto buffer = pending_buffer_;
  auto r = co_await engine::lock_for_read(std::move(buffer));
  const uint64_t buffered = r->size();
  // Only the size is needed, so the lock is released before the arithmetic and logging and does
  // not hold up updates.
  r.unlock();
  auto total = total_within(buffered, input_length, kCmacMaxMessageLength);
  if (!total) {
    // An overflow is not logged because the sum in the message would itself have wrapped: 1
    // buffered byte plus an input of 18446744073709551615 would print as 0.
    if (total.error() == LengthRefusal::TooLong) {
      ORV_ERROR(kCmacValidationTarget, "Data length {} for this operation is larger than expected {}",
                buffered + input_length, kCmacMaxMessageLength);
    }
    co_return Result(std::unexpected(detail::data_len_range<E>()));
  }
  if constexpr (std::is_same_v<E, CmacSignStreamError>) {
    const uint64_t expected = is_final ? kCmacLength : 0;
    ORV_TRACE(kCmacSignTarget, "Expected cmac signature length: {}, Expected input length: {}, is_final: {}",
              expected, input_length, is_final);
    co_return Result(expected);
  } else {
    ORV_TRACE(kCmacVerifyTarget, "Expected verify length: {}, Expected Input Length: {}, is_final: {}", 0,
              input_length, is_final);
    co_return Result(uint64_t{0});
  }
}

// The template's members are defined in this source file, so another error type would need its own
// instantiation here to link.
template class CmacExpectedLengthCalculator<CmacSignStreamError>;
template class CmacExpectedLengthCalculator<CmacVerifyStreamError>;

// ---- entry points ----

namespace {

// The frame of both operations with the key check that `validate_key_at_init` asks for.
template <bool Sign>
asio::awaitable<std::expected<MacTarget, core::CmacSignOperationError>> cmac_target(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key) {
  using Result = std::expected<MacTarget, core::CmacSignOperationError>;
  constexpr std::string_view target = Sign ? kCmacSignTarget : kCmacVerifyTarget;
  // Decides only whether a trace is written; a key of another type is not rejected here but passed
  // on to set_up_key_operation.
  if (key.as<keys::HsmKey>() != nullptr) {
    ORV_TRACE(target, Sign ? "Successfully retrieved HSM key for CMAC Sign"
                           : "Successfully retrieved HSM key for CMAC Verify");
  }
  // Keeps a second reference because session is moved into the set-up call, and the provider
  // connection is still to be read from it.
  auto internal_session = session;
  engine::SetUpLog log{target};
  auto set_up = co_await engine::set_up_key_operation(std::move(session), key, log);
  if (!set_up) {
    // Only a failure marked connection_choice is logged here; the rest are returned without a line
    // from this function.
    if (set_up.error().connection_choice) ORV_ERROR(target, "{}", set_up.error().cause_text());
    co_return Result(std::unexpected(set_up.error().template to_operation_error<core::CmacSignOperationError>()));
  }
  ORV_TRACE(target, Sign ? "Successfully retrieved HSM connection for CMAC Sign."
                         : "Successfully retrieved HSM connection for CMAC Verify.");
  MacTarget where{std::move(set_up->connection), set_up->key_handle, set_up->session_handle, std::move(set_up->key)};
  auto provider = internal_session->internal().provider_connection_arc();
  // Without a provider connection the key options cannot be read, so the operation ends as
  // Disconnected instead of skipping the check.
  if (!provider) {
    co_return Result(std::unexpected(
        core::CmacSignOperationError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  // With the option off, the extra validation call is skipped and an unsuitable key is not noticed
  // before the final step.
  if (!provider->key_options().validate_key_at_init) co_return Result(std::move(where));
  // Validation consumes this copy, leaving the connection in where for the final step.
  auto connection = where.connection;
  // A default-constructed value means success, but the branch compiled for Sign always overwrites
  // it before it is tested.
  std::expected<void, ValidateKeyError> valid;
  if constexpr (Sign) {
    valid = co_await validate_aes_key_for_cmac_sign(std::move(connection), where.key_handle, where.session_handle);
  } else {
    valid = co_await validate_aes_key_for_cmac_verify(std::move(connection), where.key_handle, where.session_handle);
  }
  if (!valid) co_return Result(std::unexpected(cmac_operation_error_from_validate_key_error(valid.error())));
  ORV_TRACE(target, Sign ? "Successfully validated the key can be used for CMAC sign"
                         : "Successfully validated the key can be used for CMAC verify");
  co_return Result(std::move(where));
}

}  // namespace

// The key is held by reference across suspensions, so the caller must keep it alive until the
// returned coroutine has finished.
AsyncResult<core::SignStreams<CmacSignStreamError>, core::CmacSignOperationError> cmac_sign(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key) {
  using Streams = core::SignStreams<CmacSignStreamError>;
  using Result = std::expected<Streams, core::CmacSignOperationError>;
  auto target = co_await cmac_target<true>(std::move(session), key);
  if (!target) co_return Result(std::unexpected(std::move(target.error())));
  auto state = make_cmac_sign_state();
  auto executor = co_await asio::this_coro::executor;
  // The callbacks run after this coroutine has ended, so they capture the shared state pointer and
  // a copy of the target instead of references to locals.
  auto driver = engine::make_driver<core::StreamBytes, CmacSignItem>(
      executor, [state](core::StreamBytes chunk) { return cmac_sign_update(state, std::move(chunk)); },
      [state, where = *target]() { return cmac_sign_final(state, where); });
  // Receives the live message buffer, so its answers follow what the updates have appended so far.
  auto calculator = std::make_unique<CmacSignExpectedLengthCalculator>(state->message);
  co_return Result(Streams(std::move(driver), std::move(calculator)));
}

// Set-up failures use the signing operation's error type here too, because both operations go
// through cmac_target; errors from the stream itself are CmacVerifyStreamError.
AsyncResult<core::VerifyStreams<CmacVerifyStreamError>, core::CmacSignOperationError> cmac_verify(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key) {
  using Streams = core::VerifyStreams<CmacVerifyStreamError>;
  using Result = std::expected<Streams, core::CmacSignOperationError>;
  auto target = co_await cmac_target<false>(std::move(session), key);
  if (!target) co_return Result(std::unexpected(std::move(target.error())));
  auto state = make_cmac_verify_state();
  auto executor = co_await asio::this_coro::executor;
  auto driver = engine::make_driver<core::VerifyInputData, CmacVerifyItem>(
      executor, [state](core::VerifyInputData piece) { return cmac_verify_update(state, std::move(piece)); },
      [state, where = *target]() { return cmac_verify_final(state, where); });
  // Only the message buffer is watched; bytes of the expected MAC do not count towards the
  // calculator's total.
  auto calculator = std::make_unique<CmacVerifyExpectedLengthCalculator>(state->message);
  co_return Result(Streams(std::move(driver), std::move(calculator)));
}

}  // namespace orvelant::ops::mac
