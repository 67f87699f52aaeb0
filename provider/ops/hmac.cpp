/*
 * Signs and verifies messages with HMAC keys that an HSM holds, as streams whose updates only
 * collect data and whose final step sends the one HMAC request. An entry point first resolves the
 * key into a connection and handles, then builds a state object whose message buffer is shared by
 * the steps and the length calculator, so a length query counts the bytes buffered so far. An
 * update that would pass a bound is refused and remembered, and the final step answers with that
 * first refusal instead of asking the HSM. Verifying has the HSM compute the MAC again and
 * compares it here with the caller's.
 */
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <utility>

#include "firmware_refusal.h"
#include "mac_steps.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/ops/mac.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/zeph1/mac.h"

namespace orvelant::ops::mac {

namespace {

using core::HmacSignStreamError;
using core::HmacVerifyStreamError;

// The placeholders take the new total, then the bound. The text reaches the logger through
// fmt::runtime, so a changed number of placeholders is not caught at compile time.
constexpr std::string_view kTooLongText = "Data length {} for operation is larger than expected {}";

// How each operation logs a refused message piece (and, verifying, a refused MAC piece).
constexpr detail::LengthLog kSignMessageLog{kHmacSignTarget, kCommonTarget, kTooLongText};
// An overflowing total is logged under the operation's own target, a total over the bound under
// the common one.
constexpr detail::LengthLog kVerifyMessageLog{kHmacVerifyTarget, kCommonTarget, kTooLongText};
constexpr detail::LengthLog kVerifyMacLog{kHmacVerifyTarget, kCommonTarget, kTooLongText};

// The message's bound at a length query: the calculator's refusal, or nothing.
template <typename E>
asio::awaitable<std::optional<E>> refuse_query(std::shared_ptr<PendingBuffer> buffer, uint64_t input_length,
                                               uint64_t max_length) {
  // The lock covers only the reading of the size, so the answer describes the buffer at that
  // moment and an update that runs later can still be refused.
  auto r = co_await engine::lock_for_read(std::move(buffer));
  const uint64_t buffered = r->size();
  r.unlock();
  auto total = total_within(buffered, input_length, max_length);
  if (total) co_return std::nullopt;
  // Only this refusal is logged. The sum in the message cannot wrap here, because a wrapping sum
  // comes back as Overflow instead; the caller gets the same DataLenRange error for both.
  if (total.error() == LengthRefusal::TooLong) {
    ORV_ERROR(kCommonTarget, fmt::runtime(kTooLongText), buffered + input_length, max_length);
  }
  co_return detail::data_len_range<E>();
}

// The HSM's HMAC of the message, or the final item's error (reported into the metrics where the
// HSM answered). `log_target` is the operation's log target.
template <typename E>
asio::awaitable<std::expected<zeph1::ByteBuf, E>> hsm_hmac(
    MacTarget target, util::SecureBytes message, core::HashAlgorithm hash, std::string_view log_target,
    std::expected<zeph1::ByteBuf, E> (*outcome)(zeph1::HsmResponse, core::HashAlgorithm)) {
  using Result = std::expected<zeph1::ByteBuf, E>;
  auto request = zeph1::hmac::create_hmac_request(target.session_handle, target.key_handle, message, hash);
  // The request has been built from the message, so the plaintext is released now instead of
  // staying in this coroutine's frame while it waits for the HSM. Nothing below may read
  // `message`.
  util::SecureBytes().swap(message);
  if (!request) co_return Result(std::unexpected(ops::detail::internal_error<E>(core::Error(std::move(request.error())))));
  if (log_target == kHmacVerifyTarget) ORV_TRACE(log_target, "Successfully created HMAC Verify HSM request.");
  // The send needs to know which HSM session the key is bound to, if any, so that a key whose
  // session has ended can be told apart from other connection failures below.
  const std::optional<uint64_t> bound = keys::bound_hsm_session(target.key);
  auto response = co_await keys::send_naming_key(target.connection, bound, std::move(*request), target.session_handle);
  if (!response) {
    ORV_ERROR(log_target, "Connection error, {} during send_to_e2e", response.error().display());
    // An ended session is reported as an invalid key handle, since the key is what the caller can
    // no longer use. The remaining connection failures become internal errors that carry their
    // cause.
    if (engine::names_ended_session_key(response.error())) {
      co_return Result(std::unexpected(E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid))));
    }
    co_return Result(std::unexpected(ops::detail::internal_error<E>(core::Error(std::move(response.error())))));
  }
  if (log_target == kHmacVerifyTarget) ORV_TRACE(log_target, "Successfully received HMAC verify response from HSM.");
  auto mac = outcome(std::move(*response), hash);
  if (!mac) {
    // Only failures found in an HSM answer reach the metrics here; the request and connection
    // failures above have already returned. The error comes back from `reported` unchanged.
    auto counted = co_await detail::reported(target.connection, std::move(mac.error()));
    co_return Result(std::unexpected(std::move(counted)));
  }
  co_return mac;
}

}  // namespace

// Both limits are fixed once from the hash, so that the steps and the calculator work with the
// same numbers. For Sha256 they are 16288 message bytes and a 32-byte MAC.
std::shared_ptr<HmacSignState> make_hmac_sign_state(core::HashAlgorithm hash) {
  auto s = std::make_shared<HmacSignState>();
  s->hash = hash;
  s->max_message_length = hmac_max_message_length(hash);
  s->mac_length = hmac_mac_length(hash);
  return s;
}

// The MAC length serves twice when verifying: as the upper bound while pieces of the expected MAC
// arrive, and as the exact length that the final step demands.
std::shared_ptr<HmacVerifyState> make_hmac_verify_state(core::HashAlgorithm hash) {
  auto s = std::make_shared<HmacVerifyState>();
  s->hash = hash;
  s->max_message_length = hmac_max_message_length(hash);
  s->mac_length = hmac_mac_length(hash);
  return s;
}

// ---- steps ----

asio::awaitable<HmacSignItem> hmac_sign_update(std::shared_ptr<HmacSignState> state, core::StreamBytes chunk) {
  // The lock is held until this step returns, so the size check, the append and the noting of a
  // refusal happen as one step for others that lock the buffer.
  auto w = co_await engine::lock_for_write(state->message);
  if (!detail::append_within(*w, chunk, state->max_message_length, kSignMessageLog)) {
    // A refusal does not close the stream: a later chunk that fits is still appended and answered
    // with in-progress. The signature is nevertheless lost, because the final step looks at
    // `refused` first. This keeps a message with a missing chunk from being signed.
    co_return HmacSignItem(std::unexpected(detail::note_refusal(*state, detail::data_len_range<HmacSignStreamError>())));
  }
  ORV_TRACE(kHmacSignTarget, "Added chunk, total size of buffer is now {}.", w->size());
  co_return HmacSignItem(core::SignStatus<core::Bytes>::in_progress());
}

asio::awaitable<HmacSignItem> hmac_sign_final(std::shared_ptr<HmacSignState> state, MacTarget target) {
  ORV_TRACE(kHmacSignTarget, "Finalizing HMAC");
  // The message is taken out before the refusal is looked at, so a refused operation gives up its
  // buffered plaintext as well.
  util::SecureBytes message = co_await engine::take_pending(state->message);
  if (state->refused) co_return HmacSignItem(std::unexpected(*state->refused));
  auto outcome = &hmac_sign_outcome;
  auto mac = co_await hsm_hmac<HmacSignStreamError>(std::move(target), std::move(message), state->hash,
                                                    kHmacSignTarget, outcome);
  if (!mac) co_return HmacSignItem(std::unexpected(std::move(mac.error())));
  // The MAC is copied into the byte type the sign status carries. Its length has already been
  // checked against the hash by `hmac_sign_outcome`.
  core::Bytes bytes(mac->span().begin(), mac->span().end());
  co_return HmacSignItem(core::SignStatus<core::Bytes>::complete(std::move(bytes)));
}

asio::awaitable<HmacVerifyItem> hmac_verify_update(std::shared_ptr<HmacVerifyState> state,
                                                   core::HmacVerifyInputData piece) {
  // Both buffers are locked whichever kind of piece arrives, the message first. Code that needs
  // both locks must keep this order, or two holders could wait for each other.
  auto message = co_await engine::lock_for_write(state->message);
  auto expected = co_await engine::lock_for_write(state->expected_mac);
  if (piece.kind == core::HmacVerifyInputData::Kind::Data) {
    ORV_TRACE(kHmacVerifyTarget, "Updating the plaintext with additional message data.");
    if (!detail::append_within(*message, piece.bytes, state->max_message_length, kVerifyMessageLog)) {
      co_return HmacVerifyItem(
          std::unexpected(detail::note_refusal(*state, detail::data_len_range<HmacVerifyStreamError>())));
    }
  } else {
    ORV_TRACE(kHmacVerifyTarget, "Updating signature used for HMAC signature verification.");
    // The expected MAC may come in several pieces, so the bound applies to their sum. With Sha256,
    // 20 bytes followed by 12 are accepted, while 20 followed by 13 are refused and the buffer
    // stays at 20.
    if (!detail::append_within(*expected, piece.bytes, state->mac_length, kVerifyMacLog)) {
      co_return HmacVerifyItem(std::unexpected(detail::note_refusal(
          *state, HmacVerifyStreamError(HmacVerifyStreamError::Kind::SignatureDataLenRange))));
    }
  }
  expected.unlock();
  message.unlock();
  co_return HmacVerifyItem(core::VerifyStatus::InProgress);
}

asio::awaitable<HmacVerifyItem> hmac_verify_final(std::shared_ptr<HmacVerifyState> state, MacTarget target) {
  util::SecureBytes message = co_await engine::take_pending(state->message);
  util::SecureBytes expected = co_await engine::take_pending(state->expected_mac);
  if (state->refused) co_return HmacVerifyItem(std::unexpected(*state->refused));
  // Updates have already kept the MAC from being too long, so this catches one that is short or
  // was never given. It returns before the HSM is asked, and it makes the comparison below read
  // the same number of bytes from both buffers.
  if (expected.size() != state->mac_length) {
    co_return HmacVerifyItem(std::unexpected(HmacVerifyStreamError(HmacVerifyStreamError::Kind::SignatureDataLenRange)));
  }
  auto outcome = &hmac_verify_outcome;
  auto mac = co_await hsm_hmac<HmacVerifyStreamError>(std::move(target), std::move(message), state->hash,
                                                      kHmacVerifyTarget, outcome);
  if (!mac) co_return HmacVerifyItem(std::unexpected(std::move(mac.error())));
  // Both are the MAC's length here; the comparison takes the same time wherever they differ.
  const bool equal = CRYPTO_memcmp(mac->span().data(), expected.data(), expected.size()) == 0;
  // A MAC that differs is a result, not an error: the stream item holds Invalid. Errors are kept
  // for operations that could not be carried out.
  co_return HmacVerifyItem(equal ? core::VerifyStatus::Valid : core::VerifyStatus::Invalid);
}

// ---- calculators ----

std::string HmacSignExpectedLengthCalculator::debug() const {
  return fmt::format("HmacSignExpectedLengthCalculator {{ algorithm: {}, max_length: {}, pending_buffer: {} }}",
                     core::to_string(algorithm_), max_length_, detail::pending_debug(pending_buffer_));
}

AsyncResult<uint64_t, HmacSignStreamError> HmacSignExpectedLengthCalculator::get_expected_output_length(
    uint64_t input_length, bool is_final) {
  using Result = std::expected<uint64_t, HmacSignStreamError>;
  ORV_TRACE(kHmacSignTarget, "Computing Sign Length. Expected Input Length: {}, is_final: {}", input_length, is_final);
  // The local copy of the shared pointer keeps the buffer alive while the query waits for its
  // lock.
  auto buffer = pending_buffer_;
  auto refused = co_await refuse_query<HmacSignStreamError>(std::move(buffer), input_length, max_length_);
  if (refused) co_return Result(std::unexpected(std::move(*refused)));
  // Updates hand out no bytes, so a query for one answers 0; the whole MAC comes with the final
  // item, 32 bytes for Sha256. The message bound has been applied in both cases.
  const uint64_t expected = is_final ? hmac_mac_length(algorithm_) : 0;
  ORV_TRACE(kHmacSignTarget, "Expected signature length: {}, Expected Input Length: {}, is_final: {}", expected,
            input_length, is_final);
  co_return Result(expected);
}

std::string HmacVerifyExpectedLengthCalculator::debug() const {
  return fmt::format("HmacVerifyExpectedLengthCalculator {{ max_length: {}, pending_buffer: {} }}", max_length_,
                     detail::pending_debug(pending_buffer_));
}

AsyncResult<uint64_t, HmacVerifyStreamError> HmacVerifyExpectedLengthCalculator::get_expected_output_length(
    uint64_t input_length, bool is_final) {
  using Result = std::expected<uint64_t, HmacVerifyStreamError>;
  ORV_TRACE(kHmacVerifyTarget, "Computing Verify Length. Expected Input Length: {}, is_final: {}", input_length,
            is_final);
  auto buffer = pending_buffer_;
  // Only the message buffer and its bound count here; bytes of the expected MAC collected so far
  // play no part.
  auto refused = co_await refuse_query<HmacVerifyStreamError>(std::move(buffer), input_length, max_length_);
  if (refused) co_return Result(std::unexpected(std::move(*refused)));
  ORV_TRACE(kHmacVerifyTarget, "Expected signature length: {}, Expected Input Length: {}, is_final: {}", 0,
            input_length, is_final);
  // Verifying yields a status and no output bytes, so the length is 0 for updates and for the
  // final item alike.
  co_return Result(uint64_t{0});
}

// ---- entry points ----

namespace {

// The frame of both operations: the key's handle, its connection and session handle, or the
// start error (the signer logs the failed connection choice).
asio::awaitable<std::expected<MacTarget, core::HmacSignOperationError>> hmac_target(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, std::string_view log_target) {
  using Result = std::expected<MacTarget, core::HmacSignOperationError>;
  engine::SetUpLog log{log_target};
  auto set_up = co_await engine::set_up_key_operation(std::move(session), key, log);
  if (!set_up) {
    if (log_target == kHmacSignTarget && set_up.error().connection_choice) {
      ORV_ERROR(kHmacSignTarget, "{}", set_up.error().cause_text());
    }
    // Signing and verifying share this set-up error type, which is why `hmac_verify` also returns
    // a HmacSignOperationError when it cannot start.
    co_return Result(std::unexpected(set_up.error().to_operation_error<core::HmacSignOperationError>()));
  }
  co_return Result(
      MacTarget{std::move(set_up->connection), set_up->key_handle, set_up->session_handle, std::move(set_up->key)});
}

}  // namespace

AsyncResult<core::SignStreams<HmacSignStreamError>, core::HmacSignOperationError> hmac_sign(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, core::HashAlgorithm hash) {
  using Streams = core::SignStreams<HmacSignStreamError>;
  using Result = std::expected<Streams, core::HmacSignOperationError>;
  // The key is resolved before any stream exists, so an unusable key fails this call and not a
  // later update.
  auto target = co_await hmac_target(std::move(session), key, kHmacSignTarget);
  if (!target) co_return Result(std::unexpected(std::move(target.error())));
  auto state = make_hmac_sign_state(hash);
  auto executor = co_await asio::this_coro::executor;
  // The step lambdas share ownership of the state, and the final one keeps its own copy of the
  // target. The steps take both by value, so their coroutines do not depend on this function's
  // frame, which is gone once the streams are returned.
  auto driver = engine::make_driver<core::StreamBytes, HmacSignItem>(
      executor, [state](core::StreamBytes chunk) { return hmac_sign_update(state, std::move(chunk)); },
      [state, where = *target]() { return hmac_sign_final(state, where); });
  auto calculator =
      std::make_unique<HmacSignExpectedLengthCalculator>(hash, state->max_message_length, state->message);
  co_return Result(Streams(std::move(driver), std::move(calculator)));
}

AsyncResult<core::HmacVerifyStreams<HmacVerifyStreamError>, core::HmacSignOperationError> hmac_verify(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, core::HashAlgorithm hash) {
  using Streams = core::HmacVerifyStreams<HmacVerifyStreamError>;
  using Result = std::expected<Streams, core::HmacSignOperationError>;
  auto target = co_await hmac_target(std::move(session), key, kHmacVerifyTarget);
  if (!target) co_return Result(std::unexpected(std::move(target.error())));
  auto state = make_hmac_verify_state(hash);
  auto executor = co_await asio::this_coro::executor;
  auto driver = engine::make_driver<core::HmacVerifyInputData, HmacVerifyItem>(
      executor, [state](core::HmacVerifyInputData piece) { return hmac_verify_update(state, std::move(piece)); },
      [state, where = *target]() { return hmac_verify_final(state, where); });
  // The calculator gets the very buffer that the update step fills, not a copy; with a separate
  // buffer its answers would ignore earlier pieces.
  auto calculator = std::make_unique<HmacVerifyExpectedLengthCalculator>(state->max_message_length, state->message);
  co_return Result(Streams(std::move(driver), std::move(calculator)));
}

}  // namespace orvelant::ops::mac
