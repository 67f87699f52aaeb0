/*
 * Verifies an ECDSA signature with a key held in an HSM, as a stream of data and signature pieces.
 * ecdsa_verify sets up the connection and handles, optionally checks the key, opens a digest if a
 * hash is named, and starts reading the key's curve. Its driver then feeds pieces to
 * ecdsa_verify_update and ends with ecdsa_verify_final; both work on one shared VerifyState. The
 * final step decodes the collected signature for the curve and sends it with the digest or raw
 * value to the HSM. A signature that does not match is reported as an error, not as a status.
 */
#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "../mac_steps.h"
#include "frame.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/ops/ecdsa.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::ecdsa {

namespace {

namespace sv = zeph1::ecdsa::sign_verify;
using mac::detail::data_len_range;
using mac::detail::note_refusal;

// The two texts with a placeholder take one value each, the key handle and the session handle, so
// an edited text must keep its single pair of braces.
constexpr detail::FrameTexts kVerifyTexts{
    kVerifyTarget, "Successfully retrieved HSM key for ECDSA Verify", "HSM key handle is {} for ECDSA Verify",
    "Successfully retrieved HSM connection for ECDSA Verify", "Session handle is {} for ECDSA Verify"};

}  // namespace

// ---- the HSM's verdict ----

asio::awaitable<std::expected<void, EcdsaVerifyStreamError>> verify_on_hsm(
    EcdsaTarget target, util::SecureBytes data, const crypto::EcdsaDecodedSignature& signature, uint16_t prime_length) {
  // The signature is a reference, so the caller must keep it alive until this coroutine has
  // finished; ecdsa_verify_final does so by holding the decoded signature in its own frame while
  // it waits.
  const std::vector<uint8_t> r = signature.r();
  const std::vector<uint8_t> s = signature.s();
  auto request = sv::EcdsaVerify::create_request(target.session_handle, target.key_handle, data, r, s, prime_length);
  // Swapping with a temporary gives up the value as soon as the request is built, even if building
  // failed, instead of keeping it in the coroutine's frame until the HSM answers.
  util::SecureBytes().swap(data);
  if (!request) co_return std::unexpected(verify_error_from_request_error(request.error()));
  // The answer's status alone decides.
  co_return co_await detail::request_on_hsm<EcdsaVerifyStreamError>(
      std::move(target), std::move(*request), kVerifyTarget, "ECDSA Verify",
      [](zeph1::HsmResponse response) { return sv::EcdsaVerify::process_response(std::move(response)); },
      verify_error_from_connection_error, verify_error_from_firmware_error);
}

// ---- steps ----

asio::awaitable<VerifyItem> ecdsa_verify_update(std::shared_ptr<VerifyState> state, core::VerifyInputData piece) {
  // The kind of each piece picks its buffer, so this function takes signature and data pieces in
  // any order.
  if (piece.kind == core::VerifyInputData::Kind::Signature) {
    ORV_TRACE(kVerifyTarget, "Updating signature used for ECDSA verification");
    // The limit is checked under the write lock and before inserting, so the buffer never grows
    // past it through here. That also keeps the subtraction below from wrapping round, while
    // adding the sizes could overflow for a huge piece. With 10 bytes of room left, a piece of 10
    // is taken and one of 11 is refused whole.
    auto w = co_await engine::lock_for_write(state->signature);
    // The key's curve is known at the final step; no curve's signature is longer than this.
    if (piece.bytes.size() > crypto::kMaxEcdsaSignatureLength - w->size()) {
      ORV_ERROR(kVerifyTarget, "Signature length {} is larger than the longest ECDSA signature {}",
                w->size() + piece.bytes.size(), crypto::kMaxEcdsaSignatureLength);
      // The refusal is noted on the state as well as returned, since the final step looks there
      // first and must not verify what was collected without this piece.
      co_return VerifyItem(std::unexpected(note_refusal(
          *state, EcdsaVerifyStreamError(core::CommonSignatureVerificationError(
                      core::CommonSignatureVerificationError::Kind::SignatureDataLenRange)))));
    }
    w->insert(w->end(), piece.bytes.begin(), piece.bytes.end());
    w.unlock();
    co_return VerifyItem(core::VerifyStatus::InProgress);
  }
  // With a digest the data is hashed as it arrives and never buffered, so its total length is not
  // limited here.
  if (state->digest) {
    auto fed = co_await do_digest_update_operation(state->digest, piece.bytes);
    // The input is let go before the result is looked at, so it is dropped on failure as well.
    util::SecureBytes().swap(piece.bytes);
    if (!fed) {
      co_return VerifyItem(std::unexpected(
          note_refusal(*state, error_from_digest_operation_error<EcdsaVerifyStreamError>(fed.error()))));
    }
    co_return VerifyItem(core::VerifyStatus::InProgress);
  }
  ORV_TRACE(kVerifyTarget, "Updating the data buffer with additional data with size {}", piece.bytes.size());
  auto w = co_await engine::lock_for_write(state->data);
  // Without a digest the caller's data is itself the hash value. It is gathered here to be sent
  // whole, and a piece that cannot be appended is refused as a data length error.
  if (!detail::append_value(*w, piece.bytes)) {
    co_return VerifyItem(std::unexpected(note_refusal(*state, data_len_range<EcdsaVerifyStreamError>())));
  }
  w.unlock();
  co_return VerifyItem(core::VerifyStatus::InProgress);
}

asio::awaitable<VerifyItem> ecdsa_verify_final(std::shared_ptr<VerifyState> state, EcdsaTarget target,
                                               CurveFuture curve) {
  using E = EcdsaVerifyStreamError;
  util::SecureBytes data;
  // The data buffer exists only when no hash was named; with a digest this pointer is null.
  if (state->data) data = co_await engine::take_pending(state->data);
  // Both buffers are taken before the refusal is checked, so a refused operation does not leave
  // its input behind in the shared state.
  util::SecureBytes signature = co_await engine::take_pending(state->signature);
  if (state->refused) co_return VerifyItem(std::unexpected(*state->refused));
  if (state->digest) {
    // Reached only without a refusal. The digest takes the place of the raw value, and from here
    // on both ways are the same.
    auto digest = co_await do_digest_final_operation(state->digest);
    if (!digest) co_return VerifyItem(std::unexpected(error_from_digest_operation_error<E>(digest.error())));
    data = util::secure_copy(*digest);
  }
  // Waits for the read that ecdsa_verify started. If that read failed, this is where the caller
  // learns of it, as an internal error with the cause inside.
  auto curve_id = co_await curve.get();
  if (!curve_id) {
    co_return VerifyItem(std::unexpected(E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                                                     core::Error(std::move(curve_id.error()))))));
  }
  const uint16_t prime_length = crypto::prime_length(*curve_id);
  // The update step could only enforce the longest length of all curves. The exact check is made
  // here: 66 bytes are refused for a Prime256v1 key, whose signatures have 64.
  auto decoded = crypto::EcdsaDecodedSignature::from_signature_and_curve_id(
      std::vector<uint8_t>(signature.begin(), signature.end()), *curve_id);
  if (!decoded) co_return VerifyItem(std::unexpected(verify_error_from_decoding_error(decoded.error())));
  auto verified = co_await verify_on_hsm(std::move(target), std::move(data), *decoded, prime_length);
  if (!verified) co_return VerifyItem(std::unexpected(std::move(verified.error())));
  // Valid is the only status returned from this function. A mismatch comes back from the HSM as a
  // firmware error and has already left through the line above.
  co_return VerifyItem(core::VerifyStatus::Valid);
}

// ---- calculators ----

std::string EcdsaVerifyWithNoDigestExpectedLengthCalculator::debug() const {
  return fmt::format("EcdsaVerifyWithNoDigestExpectedLengthCalculator {{ maximum_input_length: {}, pending_data: {} }}",
                     kMaximumInputLength, mac::detail::pending_debug(pending_data_));
}

AsyncResult<uint64_t, EcdsaVerifyStreamError>
EcdsaVerifyWithNoDigestExpectedLengthCalculator::get_expected_output_length(uint64_t input_length, bool is_final) {
  using Result = std::expected<uint64_t, EcdsaVerifyStreamError>;
  // A copy of the shared pointer is handed on, so the calculator keeps its own and can be asked
  // again.
  auto buffer = pending_data_;
  auto refused = co_await detail::refuse_value_query<EcdsaVerifyStreamError>(std::move(buffer), input_length);
  if (refused) co_return Result(std::unexpected(std::move(*refused)));
  ORV_TRACE(kVerifyTarget, "Expected verify length: {}, Expected Input Length: {}, is_final: {}", 0, input_length,
            is_final);
  // Verifying produces no output bytes, so the length is 0 whatever the input.
  co_return Result(uint64_t{0});
}

AsyncResult<uint64_t, EcdsaVerifyStreamError> EcdsaVerifyWithDigestExpectedLengthCalculator::get_expected_output_length(
    uint64_t input_length, bool is_final) {
  static_cast<void>(input_length);
  ORV_TRACE(kVerifyTarget, "Expected signature length: {}, is_final: {}", 0, is_final);
  co_return std::expected<uint64_t, EcdsaVerifyStreamError>(uint64_t{0});
}

// ---- entry point ----

AsyncResult<VerifyStreams, OperationError> ecdsa_verify(std::shared_ptr<cluster::VorlinSession> session,
                                                        const core::Key& key, std::optional<core::HashAlgorithm> hash) {
  using Result = std::expected<VerifyStreams, OperationError>;
  // The frame takes over the session passed in, but the digest and the curve read further down
  // still need one.
  auto own_session = session;
  auto frame = co_await detail::run_frame(std::move(session), key, kVerifyTexts);
  if (!frame) co_return Result(std::unexpected(std::move(frame.error())));
  const EcdsaTarget& target = frame->target;
  if (frame->validate_key_at_init) {
    auto valid = co_await validate_ec_key_for_verify(target.connection, target.key_handle, target.session_handle);
    if (!valid) {
      // Every kind of the key check's error has a kind of the same name here.
      auto same = core::convert_by_name<OperationError>(valid.error());
      co_return Result(
          std::unexpected(same ? std::move(*same)
                               : OperationError(core::CommonProviderError(
                                     core::CommonProviderError::Kind::InternalError, core::Error(valid.error())))));
    }
  }
  // The signature buffer is always made, and then exactly one of digest and data. The update and
  // final steps choose their way by whether the digest is set, so the two must not both be filled.
  auto state = std::make_shared<VerifyState>();
  state->signature = engine::make_pending_buffer();
  std::unique_ptr<core::GetExpectedOutputLength<EcdsaVerifyStreamError>> calculator;
  if (hash) {
    auto slot = co_await open_digest_slot(own_session, detail::digest_mechanism(*hash));
    if (!slot) co_return Result(std::unexpected(error_from_digest_error<OperationError>(slot.error())));
    state->digest = std::move(*slot);
    calculator = std::make_unique<EcdsaVerifyWithDigestExpectedLengthCalculator>();
  } else {
    state->data = engine::make_pending_buffer();
    // The calculator shares the buffer with the update step, so a length query can take into
    // account what has already been collected.
    calculator = std::make_unique<EcdsaVerifyWithNoDigestExpectedLengthCalculator>(state->data);
  }
  // The key's curve is read at once, in the background; the final step awaits the same read.
  auto executor = co_await asio::this_coro::executor;
  CurveFuture curve(session::get_curve_id_of_ec_key(std::move(own_session), key));
  curve.start(executor);
  // Both steps hold the state by shared pointer. The target is captured as a copy, because the
  // name above is only a reference into this coroutine's frame, which is gone once the streams are
  // returned.
  auto driver = engine::make_driver<core::VerifyInputData, VerifyItem>(
      executor, [state](core::VerifyInputData piece) { return ecdsa_verify_update(state, std::move(piece)); },
      [state, target, curve]() { return ecdsa_verify_final(state, target, curve); });
  co_return Result(VerifyStreams(std::move(driver), std::move(calculator)));
}

}  // namespace orvelant::ops::ecdsa
