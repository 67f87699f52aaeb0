/*
 * Signs a value, or the digest of streamed data, with an EC key held on the HSM. The entry point
 * sets up the key frame, starts one shared probe for the curve's prime length, and builds a driver
 * and a length calculator over a shared state. That state holds either a digest slot or a pending
 * buffer, never both, and the update steps choose their path by which one is set. The final step
 * takes the collected data, awaits the probe and sends the single sign request. The bounds on the
 * undigested value also serve other ECDSA code through the detail functions.
 */
#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <utility>

#include "../mac_steps.h"
#include "frame.h"
#include "orvelant/ops/ecdsa.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::ecdsa {

namespace {

namespace sv = zeph1::ecdsa::sign_verify;
using mac::detail::data_len_range;
using mac::detail::note_refusal;

// The first {} takes the total length including what is already buffered, the second the bound. It
// is formatted at run time, so a change of placeholders must match the arguments in
// refuse_value_query.
constexpr std::string_view kTooLongText = "Data length {} for operation is larger than expected {}";
// A refused piece of the value (to sign or to verify) is logged alike.
constexpr mac::detail::LengthLog kValueLog{kCommonTarget, kCommonTarget, kTooLongText};

// Filled by position, and all fields are string views: swapping two texts would still compile. The
// texts for the handle and the session each need their {}.
constexpr detail::FrameTexts kSignTexts{
    kSignTarget, "Successfully retrieved HSM key for ECDSA Sign", "HSM key handle is {} for ECDSA Sign",
    "Successfully retrieved HSM connection for ECDSA Sign", "Session handle is {} for ECDSA Sign"};

}  // namespace

namespace detail {

template <typename E>
asio::awaitable<std::optional<E>> refuse_value_query(std::shared_ptr<PendingBuffer> buffer, uint64_t input_length) {
  auto r = co_await engine::lock_for_read(std::move(buffer));
  // The size is copied out and the lock released at once, so the query does not hold up an update.
  // The answer is therefore a snapshot of the buffer at this moment.
  const uint64_t buffered = r->size();
  r.unlock();
  auto total = mac::total_within(buffered, input_length, kMaximumInputLength);
  if (total) co_return std::nullopt;
  // With 40 bytes buffered and 30 asked for, the total of 70 exceeds 64 and is logged. The sum is
  // formed again only in this branch, since in the overflow case it would wrap and log a
  // misleading number.
  if (total.error() == mac::LengthRefusal::TooLong) {
    ORV_ERROR(kCommonTarget, fmt::runtime(kTooLongText), buffered + input_length, kMaximumInputLength);
  }
  co_return data_len_range<E>();
}
// The template's body is in this source file, so both stream error types are instantiated here for
// callers elsewhere.
template asio::awaitable<std::optional<EcdsaSignStreamError>> refuse_value_query<EcdsaSignStreamError>(
    std::shared_ptr<PendingBuffer>, uint64_t);
template asio::awaitable<std::optional<EcdsaVerifyStreamError>> refuse_value_query<EcdsaVerifyStreamError>(
    std::shared_ptr<PendingBuffer>, uint64_t);

bool append_value(util::SecureBytes& buffer, const util::SecureBytes& piece) {
  return mac::detail::append_within(buffer, piece, kMaximumInputLength, kValueLog);
}

}  // namespace detail

// ---- the HSM's signature ----

asio::awaitable<std::expected<sv::Zeph1EcdsaSignature, EcdsaSignStreamError>> sign_on_hsm(EcdsaTarget target,
                                                                                          util::SecureBytes data,
                                                                                          uint16_t prime_length) {
  auto request = sv::EcdsaSign::create_request(target.session_handle, target.key_handle, data, prime_length);
  // The value is dropped as soon as the request is built, and before the result is checked, so it
  // does not linger during the wait for the HSM or on the failure path.
  util::SecureBytes().swap(data);
  if (!request) co_return std::unexpected(sign_error_from_request_error(request.error()));
  co_return co_await detail::request_on_hsm<EcdsaSignStreamError>(
      std::move(target), std::move(*request), kSignTarget, "ECDSA Sign",
      [](zeph1::HsmResponse response) { return sv::EcdsaSign::process_response(std::move(response)); },
      sign_error_from_connection_error, sign_error_from_process_error);
}

// ---- steps ----

namespace {

using SignStatus = core::SignStatus<std::unique_ptr<core::EcdsaSignature>>;

// The answer once the digest took a chunk (or refused it).
SignItem digested(SignState& state, const std::expected<void, DigestOperationError>& fed) {
  // The refusal goes through note_refusal with the state, as the final step looks at `refused`
  // before it signs anything.
  if (!fed) {
    return SignItem(
        std::unexpected(note_refusal(state, error_from_digest_operation_error<EcdsaSignStreamError>(fed.error()))));
  }
  return SignItem(SignStatus::in_progress());
}

// The answer once a piece of the value was offered to the pending value (its lock held).
SignItem appended(SignState& state, util::SecureBytes& value, const core::StreamBytes& chunk) {
  if (!detail::append_value(value, chunk)) {
    return SignItem(std::unexpected(note_refusal(state, data_len_range<EcdsaSignStreamError>())));
  }
  return SignItem(SignStatus::in_progress());
}

}  // namespace

// The waiting form of the update step. The digest reads `chunk` through a span, so the chunk must
// stay alive in this frame until the await is over and is emptied only then.
asio::awaitable<SignItem> ecdsa_sign_update(std::shared_ptr<SignState> state, core::StreamBytes chunk) {
  if (state->digest) {
    auto fed = co_await do_digest_update_operation(state->digest, chunk);
    util::SecureBytes().swap(chunk);
    co_return digested(*state, fed);
  }
  auto w = co_await engine::lock_for_write(state->data);
  co_return appended(*state, *w, chunk);
}

// The same without waiting. An empty optional means that nothing was consumed: the lock was busy,
// or the digest slot was empty, and `chunk` is still whole for the waiting form to take.
std::optional<SignItem> ecdsa_sign_update_now(SignState& state, core::StreamBytes& chunk) {
  if (state.digest) {
    auto fed = try_digest_update_now(state.digest, chunk);
    if (!fed) return std::nullopt;
    util::SecureBytes().swap(chunk);
    return digested(state, *fed);
  }
  auto w = PendingBuffer::try_write(state.data);
  if (!w) return std::nullopt;
  return appended(state, **w, chunk);
}

asio::awaitable<SignItem> ecdsa_sign_final(std::shared_ptr<SignState> state, SignInformation information) {
  using Status = SignStatus;
  util::SecureBytes data;
  // The pending value is taken out before the refusal is checked, so a refused operation also
  // leaves no data behind in the shared buffer.
  if (state->data) data = co_await engine::take_pending(state->data);
  if (state->refused) co_return SignItem(std::unexpected(*state->refused));
  const bool digested = static_cast<bool>(state->digest);
  if (digested) {
    // This empties the slot, so the digest can be finished only once; a second attempt gets
    // NotInitialized. The result goes into secure bytes and from here on is treated like an
    // undigested value.
    auto digest = co_await do_digest_final_operation(state->digest);
    if (!digest) {
      co_return SignItem(std::unexpected(error_from_digest_operation_error<EcdsaSignStreamError>(digest.error())));
    }
    data = util::secure_copy(*digest);
    ORV_TRACE(kSignTarget, "Total data length for ECDSA Sign with digest {}", data.size());
  } else {
    ORV_TRACE(kSignTarget, "Total data length for ECDSA Sign with no digest {}", data.size());
  }
  // Waits for the probe started with the operation, or gets its answer at once if it is already
  // known. When the key was not validated at initialisation, a bad key shows up here at the
  // latest, before a sign request is sent.
  auto prime_length = co_await information.prime_length.get();
  if (!prime_length) {
    co_return SignItem(std::unexpected(error_from_sign_check_error<EcdsaSignStreamError>(prime_length.error())));
  }
  if (digested) {
    ORV_TRACE(kSignTarget, "Prime length for ECDSA Sign with digest {}", *prime_length);
  } else {
    ORV_TRACE(kSignTarget, "Prime length for ECDSA Sign with no digest {}", *prime_length);
  }
  // The information is this call's own copy, so its target can be moved away.
  auto signature = co_await sign_on_hsm(std::move(information.target), std::move(data), *prime_length);
  if (!signature) co_return SignItem(std::unexpected(std::move(signature.error())));
  co_return SignItem(Status::complete(std::make_unique<sv::Zeph1EcdsaSignature>(std::move(*signature))));
}

// ---- calculators ----

namespace {

// The length of the r || s form at the end, 0 before, once the operation's sign probe answered.
AsyncResult<uint64_t, EcdsaSignStreamError> signature_length(PrimeLengthFuture prime_length, bool is_final) {
  using Result = std::expected<uint64_t, EcdsaSignStreamError>;
  // The probe is awaited even when the answer will be 0, so an unusable key is reported by the
  // first length query and not just by the last. A prime length of 32 gives 64 at the end: 32
  // bytes each for r and s.
  auto known = co_await prime_length.get();
  if (!known) co_return Result(std::unexpected(error_from_sign_check_error<EcdsaSignStreamError>(known.error())));
  co_return Result(is_final ? 2u * uint64_t{*known} : 0);
}

}  // namespace

std::string EcdsaSignWithNoDigestExpectedLengthCalculator::debug() const {
  return fmt::format(
      "EcdsaSignWithNoDigestExpectedLengthCalculator {{ validate_ec_key_for_sign_and_get_prime_length_future: {}, "
      "maximum_input_length: {}, pending_data: {} }}",
      prime_length_.ready() ? "ready" : "pending", kMaximumInputLength, mac::detail::pending_debug(pending_data_));
}

AsyncResult<uint64_t, EcdsaSignStreamError> EcdsaSignWithNoDigestExpectedLengthCalculator::get_expected_output_length(
    uint64_t input_length, bool is_final) {
  using Result = std::expected<uint64_t, EcdsaSignStreamError>;
  // A copy of the pointer goes into the check, so the calculator keeps its own for later queries.
  // The buffer is the one the update steps fill, hence the bound covers earlier pieces plus
  // `input_length`.
  auto buffer = pending_data_;
  auto refused = co_await detail::refuse_value_query<EcdsaSignStreamError>(std::move(buffer), input_length);
  if (refused) co_return Result(std::unexpected(std::move(*refused)));
  auto expected = co_await signature_length(prime_length_, is_final);
  if (expected) ORV_TRACE(kSignTarget, "is_final: {} and expected signature length: {}", is_final, *expected);
  co_return expected;
}

std::string EcdsaSignWithDigestExpectedLengthCalculator::debug() const {
  return fmt::format(
      "EcdsaSignWithDigestExpectedLengthCalculator {{ validate_ec_key_for_sign_and_get_prime_length_future: {} }}",
      prime_length_.ready() ? "ready" : "pending");
}

AsyncResult<uint64_t, EcdsaSignStreamError> EcdsaSignWithDigestExpectedLengthCalculator::get_expected_output_length(
    uint64_t input_length, bool is_final) {
  // The input is hashed to a fixed length, so its size neither limits the query nor changes the
  // signature's length.
  static_cast<void>(input_length);
  auto expected = co_await signature_length(prime_length_, is_final);
  if (expected) ORV_TRACE(kSignTarget, "Expected signature length: {}, is_final: {}", *expected, is_final);
  co_return expected;
}

// ---- entry point ----

AsyncResult<SignStreams, OperationError> ecdsa_sign(std::shared_ptr<cluster::VorlinSession> session,
                                                    const core::Key& key, std::optional<core::HashAlgorithm> hash) {
  using Result = std::expected<SignStreams, OperationError>;
  auto state = std::make_shared<SignState>();
  // run_frame takes `session` by move, and the digest slot needs the session again later.
  auto digest_session = session;
  auto frame = co_await detail::run_frame(std::move(session), key, kSignTexts);
  if (!frame) co_return Result(std::unexpected(std::move(frame.error())));
  const EcdsaTarget& target = frame->target;
  // One sign probe for the whole operation, whoever awaits it first.
  PrimeLengthFuture prime_length(
      validate_ec_key_for_sign_and_get_prime_length(target.connection, target.key_handle, target.session_handle));
  auto executor = co_await asio::this_coro::executor;
  if (frame->validate_key_at_init) {
    // With validation on, a key that cannot sign fails the start itself. Otherwise the probe runs
    // in the background and its failure reaches the caller through a length query or the final
    // step.
    auto known = co_await prime_length.get();
    if (!known) co_return Result(std::unexpected(error_from_sign_check_error<OperationError>(known.error())));
    ORV_TRACE(kSignTarget, "Successfully retrieved the prime length {} for ECDSA sign operation during sign init",
              *known);
  } else {
    prime_length.start(executor);
  }
  std::unique_ptr<core::GetExpectedOutputLength<EcdsaSignStreamError>> calculator;
  if (hash) {
    calculator = std::make_unique<EcdsaSignWithDigestExpectedLengthCalculator>(prime_length);
    // Opening the slot checks the login again, so a session that is not logged in fails here with
    // an authentication error.
    auto slot = co_await open_digest_slot(std::move(digest_session), detail::digest_mechanism(*hash));
    if (!slot) co_return Result(std::unexpected(error_from_digest_error<OperationError>(slot.error())));
    state->digest = std::move(*slot);
  } else {
    state->data = engine::make_pending_buffer();
    // The calculator shares the state's buffer, so the buffer has to exist before the calculator
    // is made.
    calculator = std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(prime_length, state->data);
  }
  // The steps hold the state by shared pointer and the target by copy, because `target` refers
  // into `frame`, which ends with this coroutine. The last callback is the update without waiting.
  auto driver = engine::make_driver<core::StreamBytes, SignItem>(
      executor, [state](core::StreamBytes chunk) { return ecdsa_sign_update(state, std::move(chunk)); },
      [state, information = SignInformation{target, prime_length}]() { return ecdsa_sign_final(state, information); },
      [state](core::StreamBytes& chunk) { return ecdsa_sign_update_now(*state, chunk); });
  co_return Result(SignStreams(std::move(driver), std::move(calculator)));
}

}  // namespace orvelant::ops::ecdsa
