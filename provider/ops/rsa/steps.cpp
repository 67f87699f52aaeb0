// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelant/ops/rsa/steps.h"

#include "orvelant/keys/session_binding.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <limits>
#include <utility>

#include "firmware.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/crypto/digest_info.h"
#include "orvelant/crypto/rsa_pss_padding.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/rsa.h"

namespace orvelant::ops::rsa {

namespace {

using core::RsaPkcsOaepEncryptDecryptStreamError;
using core::RsaPkcsPssSignStreamError;
using core::RsaPkcsPssVerifyStreamError;
using core::RsaPkcsSignStreamError;
using KU = core::CommonKeyUsageError;
using SigErr = core::CommonSignatureVerificationError;
namespace zrsa = zeph1::rsa;
using detail::firmware_of;
using detail::reported;

// Any stream error type that can be built from a `CommonDataError` works as `E`. The return type
// names nothing deducible, so callers spell `E` out, as in
// `data_len_range<RsaPkcsSignStreamError>()`.
template <typename E>
E data_len_range() {
  return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
}
template <typename E>
E key_size_range() {
  return E(KU(KU::Kind::KeySizeRange));
}
RsaPkcsPssVerifyStreamError signature_error(SigErr::Kind k) { return RsaPkcsPssVerifyStreamError(SigErr(k)); }

// A connection error of a request: a lost connection is logged (`prefix` then the error's text)
// and is Device(Disconnected); any other is carried whole as an internal error.
template <typename E>
E from_connection_error(const connection::HsmConnectionError& e, std::string_view target, std::string_view prefix) {
  // Tested before the lost-connection check, so an error that satisfies both tests is given out as
  // an invalid key handle and is not logged. Swapping the two tests would change what callers see
  // for such an error.
  if (engine::names_ended_session_key(e)) {
    return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  if (engine::is_lost_hsm_connection(e)) {
    ORV_ERROR(target, "{}{}", prefix, e.display());
    return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  // The whole connection error travels inside the internal error, so its cause can still be read
  // further up.
  return cipher::internal_error<E>(core::Error(e));
}


// The length check of a collected hash (PSS): exactly the mechanism's digest length.
template <typename E>
std::optional<E> hash_length_refused(size_t length, core::DigestMechanism mechanism, std::string_view target) {
  // Returns nullopt when the length fits and the error to hand out when it does not, so callers
  // can write `if (auto refused = ...)`. With a 32-byte digest mechanism, 32 passes while 31 and
  // 33 are both refused.
  const uint64_t expected = core::length_bytes(mechanism);
  if (length == expected) return std::nullopt;
  ORV_ERROR(target, "Buffer length {} does not match expected input length {}", length, expected);
  return data_len_range<E>();
}

// Takes the running hash's value and puts a fresh hash of the same mechanism in its place.
asio::awaitable<std::expected<core::Bytes, core::DigestError>> take_digest(std::shared_ptr<HashSlot> slot) {
  // The write lock is held until the coroutine returns, so reading the digest and replacing the
  // hash look like one step to other users of the slot.
  auto w = co_await engine::lock_for_write(std::move(slot));
  // The slot is empty after an earlier call could not create a replacement hash; that failure
  // surfaces here, on the next use, and not in the call that met it.
  if (!*w) {
    co_return std::unexpected(core::DigestError(core::DigestError::Kind::ProviderError,
                                                {core::Arg(std::string("the running hash could not be renewed"))}));
  }
  auto digest = (*w)->finish_copy();
  // The mechanism is read from the old hash, so this has to come before the slot is overwritten or
  // reset.
  auto fresh = Hash::create((*w)->mechanism());
  if (fresh) {
    *w = std::move(*fresh);
  } else {
    // The value just computed is still returned. Emptying the slot keeps the old hash, which has
    // already absorbed this message, from being fed the data of the next one.
    w->reset();
  }
  co_return digest;
}

}  // namespace

// The slot wraps the hash in an optional so that `take_digest` can leave it empty when no fresh
// hash can be made. A slot handed out here starts filled; a mechanism that `Hash::create` refuses
// gives the error and no slot.
std::expected<std::shared_ptr<HashSlot>, core::DigestError> make_hash_slot(core::DigestMechanism mechanism) {
  auto hash = Hash::create(mechanism);
  if (!hash) return std::unexpected(std::move(hash).error());
  return std::make_shared<HashSlot>(std::optional<Hash>(std::move(*hash)));
}

// Adds the whole piece or nothing: on false the buffer is as it was. With 200 bytes held and a
// limit of 245, a piece of 45 is taken (245 in total) and a piece of 46 is refused, leaving 200.
// An empty piece passes as long as the buffer is within the limit.
bool append_within_limit(util::SecureBytes& buffer, std::span<const uint8_t> piece, uint64_t limit,
                         std::string_view target, std::string_view too_long) {
  const uint64_t have = buffer.size();
  // Checked by subtraction because the sum itself could wrap round to a small total and slip under
  // the limit. This refusal writes no log line, unlike the one for the limit.
  if (piece.size() > std::numeric_limits<uint64_t>::max() - have) return false;
  const uint64_t total = have + piece.size();
  if (total > limit) {
    // `too_long` arrives at run time, so its placeholders are not checked at compile time. It has
    // to accept two integers, the total first and the limit second.
    ORV_ERROR(target, fmt::runtime(too_long), total, limit);
    return false;
  }
  orv::append(buffer, piece);
  return true;
}

// ---- conversions ----

RsaPkcsSignStreamError pkcs_sign_error_from_connection_error(const connection::HsmConnectionError& e) {
  // Of the four conversions here, this one puts its own text in front of a logged connection loss;
  // the other three pass an empty prefix.
  return from_connection_error<RsaPkcsSignStreamError>(
      e, kPkcsSignTarget, "Received hsm connection error for Rsa Pkcs Sign operation. Error: ");
}
RsaPkcsPssSignStreamError pss_sign_error_from_connection_error(const connection::HsmConnectionError& e) {
  return from_connection_error<RsaPkcsPssSignStreamError>(e, kPssSignTarget, "");
}
RsaPkcsPssVerifyStreamError pss_verify_error_from_connection_error(const connection::HsmConnectionError& e) {
  return from_connection_error<RsaPkcsPssVerifyStreamError>(e, kPssVerifyTarget, "");
}
RsaPkcsOaepEncryptDecryptStreamError oaep_error_from_connection_error(const connection::HsmConnectionError& e) {
  return from_connection_error<RsaPkcsOaepEncryptDecryptStreamError>(e, kOaepTarget, "");
}

// Unwraps a digest failure so that a missing login reaches the caller as an authentication error.
// Other digest errors become the stream error's own `InternalError` kind, and everything else
// becomes a provider error around the whole operation error.
RsaPkcsSignStreamError pkcs_sign_error_from_digest_error(const DigestOperationError& e) {
  if (e.kind() == DigestOperationError::Kind::Digest) {
    // The cast gives null when the inner error is absent or of another type; control then falls
    // through to the provider error below.
    if (const auto* inner = dynamic_cast<const core::DigestError*>(e.inner())) {
      if (inner->kind() == core::DigestError::Kind::UserNotLoggedIn) {
        return RsaPkcsSignStreamError(
            core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
      }
      return RsaPkcsSignStreamError(RsaPkcsSignStreamError::Kind::InternalError, core::Error(*inner));
    }
  }
  return RsaPkcsSignStreamError(
      core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e)));
}

// ---- PKCS#1 v1.5 signature ----

namespace {

using PkcsSignOnHsm = std::expected<core::Bytes, RsaPkcsSignStreamError>;

// The signing request, or the operation's error for a request that cannot be built.
std::expected<zeph1::HsmRequest, RsaPkcsSignStreamError> pkcs_sign_request(uint32_t session_handle,
                                                                           uint64_t key_handle,
                                                                           std::span<const uint8_t> data,
                                                                           uint64_t output_size) {
  using BuildKind = zrsa::rsa_pkcs::CreatePrivateKeyRsaPkcsSignRequestError::Kind;
  auto request = zrsa::rsa_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(session_handle, key_handle, data,
                                                                            static_cast<size_t>(output_size));
  if (!request) {
    const auto& e = request.error();
    // Too much data is the caller's mistake and gets the data-length error. Other build failures
    // are internal and carry the builder's error with them.
    if (e.kind() == BuildKind::DataBufferTooLarge) {
      ORV_ERROR(kPkcsSignTarget, "Failed to create RSA encrypt request: {}", e.display());
      return std::unexpected(data_len_range<RsaPkcsSignStreamError>());
    }
    return std::unexpected(RsaPkcsSignStreamError(RsaPkcsSignStreamError::Kind::InternalError,
                                                  core::Error(std::move(request).error())));
  }
  ORV_TRACE(kPkcsSignTarget, "Successfully created RSA Pkcs sign HSM request.");
  return std::move(*request);
}

// The signature the response carries, or the operation's error; `refused` is set when the response
// was a refusal or could not be read (that error is reported on the connection before it is given
// out). Built outside the coroutine, so that its objects take no room in the coroutine's frame.
PkcsSignOnHsm pkcs_signature_of(std::expected<zeph1::HsmResponse, connection::HsmConnectionError> response,
                                bool& refused) {
  // Set on entry, so a connection error returned on the next line leaves it false: a request that
  // got no response is not reported as a refusal.
  refused = false;
  if (!response) return std::unexpected(pkcs_sign_error_from_connection_error(response.error()));
  ORV_TRACE(kPkcsSignTarget, "Successfully received Rsa Pkcs sign response from HSM.");
  auto signature = zrsa::rsa_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(*response));
  if (!signature) {
    // Starts as an internal error, which stands when the response could not be read. It is
    // replaced below when the failure holds a firmware error, which the shared firmware table
    // translates.
    RsaPkcsSignStreamError converted(RsaPkcsSignStreamError::Kind::InternalError, core::Error(signature.error()));
    if (const auto* fw = firmware_of(signature.error())) {
      ORV_ERROR(kPkcsSignTarget, "Rsa pkcs sign operation received firmware error: {}", fw->display());
      converted = detail::rsa_error_from_firmware<RsaPkcsSignStreamError>(*fw);
    }
    refused = true;
    return std::unexpected(std::move(converted));
  }
  ORV_TRACE(kPkcsSignTarget, "Successfully processed Rsa Pkcs sign response from HSM.");
  // Copies the bytes out of the response object, which is destroyed when this function returns.
  return core::Bytes(signature->span().begin(), signature->span().end());
}

}  // namespace

// Looks up the HSM session the key is bound to and hands it on with the request; the optional is
// empty when there is no such session. This is a plain function returning an awaitable, so the
// lookup happens at the call and not when the result is awaited. The signing, verifying and
// encrypting paths here all send through it.
asio::awaitable<std::expected<zeph1::HsmResponse, connection::HsmConnectionError>> send_naming_key(
    const RsaTarget& target, zeph1::HsmRequest request) {
  const std::optional<uint64_t> bound = keys::bound_hsm_session(target.key);
  return keys::send_naming_key(target.connection, bound, std::move(request), target.session_handle);
}

// `target` and `data` are held by reference across suspension, and `target.connection` is used
// again after the response arrives. The caller has to keep both alive until the await completes;
// the two final steps do so through their shared state and their own locals.
asio::awaitable<std::expected<core::Bytes, RsaPkcsSignStreamError>> do_rsa_pkcs_sign_on_hsm(
    const RsaTarget& target, std::span<const uint8_t> data, uint64_t output_size) {
  auto request = pkcs_sign_request(target.session_handle, target.key_handle, data, output_size);
  if (!request) co_return PkcsSignOnHsm(std::unexpected(std::move(request).error()));
  bool refused = false;
  auto signature = pkcs_signature_of(co_await send_naming_key(target, std::move(*request)), refused);
  // Covers success as well as a connection error, which goes back without being reported. What
  // remains is a refusal or an unreadable response, and that passes through `reported` first.
  if (signature || !refused) co_return signature;
  co_return PkcsSignOnHsm(std::unexpected(co_await reported(target.connection, std::move(signature).error())));
}

namespace {

// An update's answer once the chunk was offered to the pending buffer (its lock held).
PkcsSignItem appended_to_sign(PkcsSignNoDigestState& state, util::SecureBytes& pending, const core::StreamBytes& chunk) {
  // A piece over the limit ends the operation: the error is noted in `state.refused`, and later
  // updates and the final step answer with the noted error before touching the buffer. With a
  // limit of 245 and 240 bytes pending, a 6-byte piece is refused, and a following 1-byte piece is
  // refused too, although it would have fitted.
  if (!append_within_limit(pending, chunk, state.limit, kValidationTarget)) {
    return PkcsSignItem(std::unexpected(state.refused.note(data_len_range<RsaPkcsSignStreamError>())));
  }
  return PkcsSignItem(core::SignStatus<core::Bytes>::in_progress());
}

// An update's answer once the digest took the chunk (or refused it).
PkcsSignItem digested_to_sign(PkcsSignDigestState& state, const std::expected<void, DigestOperationError>& fed) {
  // A digest failure is noted like an oversized piece, since a hash that missed a chunk could not
  // give the signature of the whole message.
  if (!fed) return PkcsSignItem(std::unexpected(state.refused.note(pkcs_sign_error_from_digest_error(fed.error()))));
  return PkcsSignItem(core::SignStatus<core::Bytes>::in_progress());
}

}  // namespace

// The waiting form of the update: it suspends until the buffer's lock is free. The `_now` form
// below gives its answer through the same helper, so a change to the rules belongs in
// `appended_to_sign`, where both pick it up.
asio::awaitable<PkcsSignItem> rsa_pkcs_sign_no_digest_update(std::shared_ptr<PkcsSignNoDigestState> state,
                                                              core::StreamBytes chunk) {
  if (state->refused.first) co_return PkcsSignItem(std::unexpected(*state->refused.first));
  auto w = co_await engine::lock_for_write(state->pending);
  co_return appended_to_sign(*state, *w, chunk);
}

// Tries the update without suspending. Nullopt means that the lock was taken and nothing happened:
// the chunk is unchanged and can be given to the waiting form. It is not an error, and a refusal
// comes back as a filled item.
std::optional<PkcsSignItem> rsa_pkcs_sign_no_digest_update_now(PkcsSignNoDigestState& state, core::StreamBytes& chunk) {
  if (state.refused.first) return PkcsSignItem(std::unexpected(*state.refused.first));
  auto w = PendingBuffer::try_write(state.pending);
  if (!w) return std::nullopt;
  return appended_to_sign(state, **w, chunk);
}

asio::awaitable<PkcsSignItem> rsa_pkcs_sign_no_digest_final(std::shared_ptr<PkcsSignNoDigestState> state) {
  if (state->refused.first) co_return PkcsSignItem(std::unexpected(*state->refused.first));
  auto w = co_await engine::lock_for_write(state->pending);
  // The span points into the pending buffer, so the write lock stays held over the whole exchange
  // with the HSM. Releasing it earlier would let an update grow the buffer and leave the span
  // pointing at freed memory.
  auto signature = co_await do_rsa_pkcs_sign_on_hsm(state->target, std::span<const uint8_t>(*w), state->modulus_size);
  w.unlock();
  if (!signature) co_return PkcsSignItem(std::unexpected(std::move(signature).error()));
  co_return PkcsSignItem(core::SignStatus<core::Bytes>::complete(std::move(*signature)));
}

asio::awaitable<PkcsSignItem> rsa_pkcs_sign_digest_update(std::shared_ptr<PkcsSignDigestState> state,
                                                           core::StreamBytes chunk) {
  if (state->refused.first) co_return PkcsSignItem(std::unexpected(*state->refused.first));
  auto fed = co_await do_digest_update_operation(state->digest, chunk);
  co_return digested_to_sign(*state, fed);
}

// Follows the same contract as the other `_now` update: nullopt when the digest could not be tried
// at once, otherwise the finished answer. The outer optional says whether it ran, and the inner
// expected says whether the digest took the chunk.
std::optional<PkcsSignItem> rsa_pkcs_sign_digest_update_now(PkcsSignDigestState& state, core::StreamBytes& chunk) {
  if (state.refused.first) return PkcsSignItem(std::unexpected(*state.refused.first));
  auto fed = try_digest_update_now(state.digest, chunk);
  if (!fed) return std::nullopt;
  return digested_to_sign(state, *fed);
}

asio::awaitable<PkcsSignItem> rsa_pkcs_sign_digest_final(std::shared_ptr<PkcsSignDigestState> state) {
  using Item = PkcsSignItem;
  // The running digest is taken in every case, refused or not.
  auto digest = co_await do_digest_final_operation(state->digest);
  // A noted refusal wins over a failure of the final digest, so the caller sees the error that
  // first stopped the operation.
  if (state->refused.first) co_return Item(std::unexpected(*state->refused.first));
  if (!digest) co_return Item(std::unexpected(pkcs_sign_error_from_digest_error(digest.error())));
  // PKCS#1 v1.5 signs the DER structure that names the digest algorithm together with the hash,
  // not the bare hash. For SHA-256 the 32 hash bytes become 51.
  auto encoded = crypto::DigestDataToDerEncoding::from_digest_data_to_der_encoding(std::move(*digest), state->mechanism);
  if (!encoded) {
    co_return Item(std::unexpected(RsaPkcsSignStreamError(
        core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(encoded.error())))));
  }
  // The encoded size is what counts against the limit. With SHA-256 a limit of 40 would admit the
  // 32-byte hash but not its 51-byte encoding, so the check cannot be made before encoding.
  if (encoded->size() > state->limit) {
    ORV_ERROR(kValidationTarget, fmt::runtime(kTooLongText), encoded->size(), state->limit);
    co_return Item(std::unexpected(data_len_range<RsaPkcsSignStreamError>()));
  }
  // `encoded` is a local of this coroutine and lives in its frame, so the span stays valid while
  // the signing call is suspended.
  auto signature =
      co_await do_rsa_pkcs_sign_on_hsm(state->target, std::span<const uint8_t>(*encoded), state->modulus_size);
  if (!signature) co_return Item(std::unexpected(std::move(signature).error()));
  co_return Item(core::SignStatus<core::Bytes>::complete(std::move(*signature)));
}

// ---- PSS ----

namespace {

// Sorts padding failures by who can act on them: an unusable modulus size is a key error, a bad
// salt length keeps its own kind, a wrong hash length or a block that does not fit the key is a
// data error, and the rest is internal.
RsaPkcsPssSignStreamError pss_sign_error_from_padding(const crypto::RsaPkcsPssSignPaddingError& e) {
  using K = crypto::RsaPkcsPssSignPaddingError::Kind;
  using IK = crypto::RsaPkcsPssPaddingInitializationError::Kind;
  using E = RsaPkcsPssSignStreamError;
  auto internal = [&] { return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e))); };
  switch (e.kind()) {
    case K::Initialization: {
      const auto* init = dynamic_cast<const crypto::RsaPkcsPssPaddingInitializationError*>(e.inner());
      // Only failures to work out the modulus's bit size point at the key. Another initialization
      // error, or an inner error of another type, for which the cast gives null, counts as
      // internal.
      if (init && (init->kind() == IK::ModulusSizeBitsConversion || init->kind() == IK::ModulusSizeBitCalculation)) {
        ORV_ERROR(kPssSignTarget, "{}", init->display());
        return key_size_range<E>();
      }
      return internal();
    }
    case K::SaltLengthConversion:
    case K::InvalidSaltLength:
      // The arguments are copied over so that the new error can still state the offending values.
      return E(E::Kind::InvalidSaltLength, std::vector<core::Arg>(e.args().begin(), e.args().end()));
    case K::DigestLengthMismatch:
    case K::DataTooLargeForKeySize:
      ORV_ERROR(kPssSignTarget, "{}", e.display());
      return data_len_range<E>();
    case K::Padding:
      return internal();
  }
  // Reached only for a value outside the listed kinds. The switch has no default, which lets the
  // compiler warn when a new kind is added without a case.
  return internal();
}

// Mirrors the signing table, with two differences: a salt length problem is also logged, and there
// are rows for signatures that cannot be decoded or do not match. `do_rsa_pkcs_pss_verify_on_hsm`
// answers a mismatch itself, before it turns to this table.
RsaPkcsPssVerifyStreamError pss_verify_error_from_padding(const crypto::RsaPkcsPssVerifyPaddingError& e) {
  using K = crypto::RsaPkcsPssVerifyPaddingError::Kind;
  using IK = crypto::RsaPkcsPssPaddingInitializationError::Kind;
  using E = RsaPkcsPssVerifyStreamError;
  auto internal = [&] { return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e))); };
  switch (e.kind()) {
    case K::Initialization: {
      const auto* init = dynamic_cast<const crypto::RsaPkcsPssPaddingInitializationError*>(e.inner());
      if (init && (init->kind() == IK::ModulusSizeBitsConversion || init->kind() == IK::ModulusSizeBitCalculation)) {
        ORV_ERROR(kPssVerifyTarget, "{}", init->display());
        return key_size_range<E>();
      }
      return internal();
    }
    case K::SaltLengthConversion:
    case K::InvalidSaltLength:
      ORV_ERROR(kPssVerifyTarget, "{}", e.display());
      return E(E::Kind::InvalidSaltLength, std::vector<core::Arg>(e.args().begin(), e.args().end()));
    case K::DigestLengthMismatch:
    case K::ModulusSizeMismatch:
      ORV_ERROR(kPssVerifyTarget, "{}", e.display());
      return data_len_range<E>();
    // Both kinds blame the signature, not the key or the message, so they share one error.
    case K::InvalidSignatureBytes:
    case K::SignatureMismatch:
      ORV_ERROR(kPssVerifyTarget, "{}", e.display());
      return signature_error(SigErr::Kind::SignatureInvalid);
    case K::Padding:
    case K::SaltLengthRecovery:
      return internal();
  }
  return internal();
}

// A request builder's refusal of the raw operations under PSS: a message over the request's
// limit is Data(DataLenRange) (logged), anything else internal.
template <typename E, typename BuildError>
E pss_build_error(const BuildError& e, std::string_view target) {
  // `BuildError` may be any builder error with a `DataBufferTooLarge` kind, which lets signing and
  // verifying share this function although their builders differ.
  if (e.kind() == BuildError::Kind::DataBufferTooLarge) {
    ORV_ERROR(target, "{}", e.display());
    return data_len_range<E>();
  }
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e)));
}

}  // namespace

// The PSS block is built on this side and the HSM performs just the raw private-key operation on
// it. The parameters are taken by value, so the coroutine's frame owns them across suspension and
// the caller's copies may go away.
asio::awaitable<std::expected<core::Bytes, RsaPkcsPssSignStreamError>> do_rsa_pkcs_pss_sign_on_hsm(
    RsaTarget target, core::Bytes hash, PssParameters pss) {
  using E = RsaPkcsPssSignStreamError;
  using Result = std::expected<core::Bytes, E>;
  auto block = crypto::RsaPkcsPssPadding::add_padding(std::move(hash), pss.mechanism,
                                                      static_cast<size_t>(pss.modulus_size), pss.salt_length);
  if (!block) co_return Result(std::unexpected(pss_sign_error_from_padding(block.error())));
  ORV_TRACE(kPssSignTarget, "Successfully applied RSA PKCS PSS padding.");
  auto request = zrsa::rsa_no_padding::PrivateKeyRsaNoPaddingEncrypt::create_request(target.session_handle,
                                                                                     target.key_handle, *block);
  // Wiped as soon as the request has been built and before its result is checked, so the padded
  // block is cleared on the failure path as well and does not linger while the HSM is awaited.
  OPENSSL_cleanse(block->data(), block->size());
  if (!request) co_return Result(std::unexpected(pss_build_error<E>(request.error(), kPssSignTarget)));
  ORV_TRACE(kPssSignTarget, "Successfully created RSA Pkcs Pss sign HSM request.");
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) co_return Result(std::unexpected(pss_sign_error_from_connection_error(response.error())));
  ORV_TRACE(kPssSignTarget, "Successfully received Rsa Pkcs Pss sign response from HSM.");
  auto signature = zrsa::rsa_no_padding::PrivateKeyRsaNoPaddingEncrypt::process_response(std::move(*response));
  if (!signature) {
    ORV_ERROR(kPssSignTarget, "Rsa Pkcs Pss operation failed on the HSM. Error: {}", signature.error().display());
    // Handed to the firmware table as the answer for a pending login, so that this case reaches
    // the caller as a missing login. The PKCS#1 v1.5 path calls the same table without such an
    // override.
    auto user = E(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    E converted = detail::rsa_error_from_firmware<E>(signature.error(), {.login_pending = user});
    co_return Result(std::unexpected(co_await reported(target.connection, std::move(converted))));
  }
  ORV_TRACE(kPssSignTarget, "Successfully processed Rsa Pkcs Pss sign response from HSM.");
  co_return Result(core::Bytes(signature->span().begin(), signature->span().end()));
}

// Runs the reverse of signing: the HSM applies the public key to the signature, which yields the
// encoded PSS block, and the padding check on this side compares that block with the hash. No
// private key is involved.
asio::awaitable<std::expected<core::VerifyStatus, RsaPkcsPssVerifyStreamError>> do_rsa_pkcs_pss_verify_on_hsm(
    RsaTarget target, core::Bytes signature, core::Bytes hash, PssParameters pss) {
  using E = RsaPkcsPssVerifyStreamError;
  using Result = std::expected<core::VerifyStatus, E>;
  auto request = zrsa::rsa_no_padding::PublicKeyRsaNoPaddingDecrypt::create_request(target.session_handle,
                                                                                    target.key_handle, signature);
  if (!request) co_return Result(std::unexpected(pss_build_error<E>(request.error(), kPssVerifyTarget)));
  ORV_TRACE(kPssVerifyTarget, "Successfully created RSA Pkcs Pss verify HSM request.");
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) co_return Result(std::unexpected(pss_verify_error_from_connection_error(response.error())));
  ORV_TRACE(kPssVerifyTarget, "Successfully received Rsa Pkcs Pss verify response from HSM.");
  auto encoded = zrsa::rsa_no_padding::PublicKeyRsaNoPaddingDecrypt::process_response(std::move(*response));
  if (!encoded) {
    ORV_ERROR(kPssVerifyTarget, "Rsa Pcs Pss Verify failed with: {}", encoded.error().display());
    // Input data the firmware rejects is the signature itself here, so that row is overridden to
    // mean an invalid signature.
    E converted = detail::rsa_error_from_firmware<E>(encoded.error(),
                                                     {.invalid_input_data = signature_error(SigErr::Kind::SignatureInvalid)});
    co_return Result(std::unexpected(co_await reported(target.connection, std::move(converted))));
  }
  ORV_TRACE(kPssVerifyTarget, "Successfully processed Rsa Pkcs Pss verify response from HSM.");
  std::vector<uint8_t> block(encoded->span().begin(), encoded->span().end());
  auto checked = crypto::RsaPkcsPssPadding::verify_padding(std::move(block), std::move(hash), pss.mechanism,
                                                           static_cast<size_t>(pss.modulus_size), pss.salt_length);
  if (checked) co_return Result(core::VerifyStatus::Valid);
  // A mismatch is an ordinary outcome of verifying and is returned as the value `Invalid`. A block
  // that could not be checked for another reason comes back as an error, so callers have to look
  // at both.
  if (checked.error().kind() == crypto::RsaPkcsPssVerifyPaddingError::Kind::SignatureMismatch) {
    co_return Result(core::VerifyStatus::Invalid);
  }
  co_return Result(std::unexpected(pss_verify_error_from_padding(checked.error())));
}

asio::awaitable<PssSignItem> rsa_pkcs_pss_sign_no_digest_update(std::shared_ptr<PssSignState> state,
                                                                 core::StreamBytes chunk) {
  if (state->refused.first) co_return PssSignItem(std::unexpected(*state->refused.first));
  auto w = co_await engine::lock_for_write(state->pending);
  // The caller supplies a finished hash here, so the limit is the digest length. With 32 bytes,
  // pieces of 20 and 12 are taken, while 20 and 13 make 33 and are refused for good. A total of 20
  // passes here and is caught by the exact check in the final step.
  if (!append_within_limit(*w, chunk, core::length_bytes(state->pss.mechanism), kValidationTarget)) {
    co_return PssSignItem(std::unexpected(state->refused.note(data_len_range<RsaPkcsPssSignStreamError>())));
  }
  co_return PssSignItem(core::SignStatus<core::Bytes>::in_progress());
}

asio::awaitable<PssSignItem> rsa_pkcs_pss_sign_digest_update(std::shared_ptr<PssSignState> state,
                                                              core::StreamBytes chunk) {
  if (state->refused.first) co_return PssSignItem(std::unexpected(*state->refused.first));
  auto w = co_await engine::lock_for_write(state->hash);
  // The slot is empty when an earlier `take_digest` could not renew the hash. That is turned into
  // a digest error, so both failures leave through the same branch below.
  auto fed = *w ? (*w)->update(chunk)
                : std::expected<void, core::DigestError>(std::unexpected(core::DigestError(
                      core::DigestError::Kind::ProviderError, {core::Arg(std::string("no running hash"))})));
  if (!fed) {
    co_return PssSignItem(std::unexpected(state->refused.note(RsaPkcsPssSignStreamError(
        core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(fed.error()))))));
  }
  co_return PssSignItem(core::SignStatus<core::Bytes>::in_progress());
}

// Serves both ways of signing: with `state->hash` set the message was hashed here, otherwise the
// pending buffer holds a hash made by the caller. Either way the collected value is taken out
// before `refused` is looked at, so a refused operation does not leave its data behind.
asio::awaitable<PssSignItem> rsa_pkcs_pss_sign_final(std::shared_ptr<PssSignState> state) {
  using E = RsaPkcsPssSignStreamError;
  core::Bytes hash;
  if (state->hash) {
    auto digest = co_await take_digest(state->hash);
    if (state->refused.first) co_return PssSignItem(std::unexpected(*state->refused.first));
    if (!digest) {
      co_return PssSignItem(std::unexpected(
          E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(digest.error())))));
    }
    hash = std::move(*digest);
  } else {
    util::SecureBytes taken = co_await engine::take_pending(state->pending);
    if (state->refused.first) co_return PssSignItem(std::unexpected(*state->refused.first));
    hash.assign(taken.begin(), taken.end());
  }
  // The updates capped only the upper end, so this is where a hash that is too short, or missing
  // altogether, is stopped before padding.
  if (auto refused = hash_length_refused<E>(hash.size(), state->pss.mechanism, kPssSignTarget)) {
    co_return PssSignItem(std::unexpected(std::move(*refused)));
  }
  auto signature = co_await do_rsa_pkcs_pss_sign_on_hsm(state->target, std::move(hash), state->pss);
  if (!signature) co_return PssSignItem(std::unexpected(std::move(signature).error()));
  co_return PssSignItem(core::SignStatus<core::Bytes>::complete(std::move(*signature)));
}

// Message pieces and signature pieces arrive through this one entry, in any order, and
// `piece.kind` tells them apart. Nothing is compared until the final step.
asio::awaitable<PssVerifyItem> rsa_pkcs_pss_verify_update(std::shared_ptr<PssVerifyState> state,
                                                          core::VerifyInputData piece) {
  using E = RsaPkcsPssVerifyStreamError;
  if (state->refused.first) co_return PssVerifyItem(std::unexpected(*state->refused.first));
  // Both locks for the whole step, the message's (or the hash's) first.
  std::optional<PendingBuffer::WriteAccess> message;
  // One of the two optionals is filled, depending on whether the message is hashed here or comes
  // as a finished hash. They live at function scope so that the lock is held to the end and not
  // just inside the branch that takes it.
  std::optional<HashSlot::WriteAccess> hash;
  if (state->hash) {
    hash.emplace(co_await engine::lock_for_write(state->hash));
  } else {
    message.emplace(co_await engine::lock_for_write(state->message));
  }
  // Locked second in both modes. Keep that order: two updates that took the same pair in opposite
  // orders could wait on each other forever.
  auto signature = co_await engine::lock_for_write(state->signature);
  auto refuse_long = [&](uint64_t total, uint64_t limit) {
    ORV_ERROR(kPssVerifyTarget, "Buffer length {} specified is larger than expected {}.", total, limit);
  };
  if (piece.kind == core::VerifyInputData::Kind::Signature) {
    const uint64_t total = signature->size() + piece.bytes.size();
    // The signature may grow to the modulus size and no further. For a 2048-bit key, whose modulus
    // is 256 bytes, 200 held bytes plus a piece of 56 pass, and a piece of 57 is refused and
    // noted.
    if (total > state->pss.modulus_size) {
      refuse_long(total, state->pss.modulus_size);
      co_return PssVerifyItem(std::unexpected(state->refused.note(signature_error(SigErr::Kind::SignatureDataLenRange))));
    }
    ORV_TRACE(kPssVerifyTarget, "Updating signature used for Rsa Pkcs Pss signature verification.");
    signature->insert(signature->end(), piece.bytes.begin(), piece.bytes.end());
  } else if (hash) {
    // A running hash has no length limit here, in contrast to the collected hash in the last
    // branch, which may not exceed the digest length.
    ORV_TRACE(kPssVerifyTarget, "Updating digest with additional message.");
    auto fed = **hash ? (**hash)->update(piece.bytes)
                      : std::expected<void, core::DigestError>(std::unexpected(core::DigestError(
                            core::DigestError::Kind::ProviderError, {core::Arg(std::string("no running hash"))})));
    if (!fed) {
      co_return PssVerifyItem(std::unexpected(state->refused.note(
          E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(fed.error()))))));
    }
  } else {
    const uint64_t limit = core::length_bytes(state->pss.mechanism);
    const uint64_t total = (*message)->size() + piece.bytes.size();
    if (total > limit) {
      refuse_long(total, limit);
      co_return PssVerifyItem(std::unexpected(state->refused.note(data_len_range<E>())));
    }
    ORV_TRACE(kPssVerifyTarget, "Updating the plaintext with additional message data.");
    (*message)->insert((*message)->end(), piece.bytes.begin(), piece.bytes.end());
  }
  co_return PssVerifyItem(core::VerifyStatus::InProgress);
}

// Collects both halves first and judges afterwards. The errors then follow a fixed order: a noted
// refusal, a failed digest, a hash of the wrong length, a signature of the wrong length, and last
// whatever the HSM step gives.
asio::awaitable<PssVerifyItem> rsa_pkcs_pss_verify_final(std::shared_ptr<PssVerifyState> state) {
  using E = RsaPkcsPssVerifyStreamError;
  core::Bytes hash;
  // Kept for later instead of being returned at once, because the signature buffer still has to be
  // emptied and a noted refusal takes precedence.
  std::optional<E> digest_failed;
  if (state->hash) {
    auto digest = co_await take_digest(state->hash);
    if (digest) {
      hash = std::move(*digest);
    } else {
      digest_failed = E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                                  core::Error(digest.error())));
    }
  } else {
    util::SecureBytes taken = co_await engine::take_pending(state->message);
    hash.assign(taken.begin(), taken.end());
  }
  util::SecureBytes taken_signature = co_await engine::take_pending(state->signature);
  if (state->refused.first) co_return PssVerifyItem(std::unexpected(*state->refused.first));
  if (digest_failed) co_return PssVerifyItem(std::unexpected(std::move(*digest_failed)));
  // Only a hash supplied by the caller can have a wrong length; one computed here comes from the
  // digest itself.
  if (!state->hash) {
    if (auto refused = hash_length_refused<E>(hash.size(), state->pss.mechanism, kPssVerifyTarget)) {
      co_return PssVerifyItem(std::unexpected(std::move(*refused)));
    }
  }
  // The updates already refuse anything longer than the modulus, so this catches a signature that
  // is too short or absent, such as 255 bytes for a 256-byte modulus. It spares a trip to the HSM.
  if (taken_signature.size() != state->pss.modulus_size) {
    ORV_ERROR(kPssVerifyTarget, "Signature length {} does not match modulus size {}", taken_signature.size(),
              state->pss.modulus_size);
    co_return PssVerifyItem(std::unexpected(signature_error(SigErr::Kind::SignatureDataLenRange)));
  }
  core::Bytes signature(taken_signature.begin(), taken_signature.end());
  auto status = co_await do_rsa_pkcs_pss_verify_on_hsm(state->target, std::move(signature), std::move(hash), state->pss);
  if (!status) co_return PssVerifyItem(std::unexpected(std::move(status).error()));
  co_return PssVerifyItem(*status);
}

// ---- OAEP encryption ----

namespace {

RsaPkcsOaepEncryptDecryptStreamError oaep_encrypt_error_from_response(
    const zrsa::rsa_pkcs_oaep::RsaPkcsOaepEncryptionResultError& e) {
  using E = RsaPkcsOaepEncryptDecryptStreamError;
  // Null when the failure did not come from the firmware, for instance when the response could not
  // be read; the whole error is then wrapped as internal.
  const auto* fw = firmware_of(e);
  if (!fw) return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e)));
  using K = zeph1::FirmwareError::Kind;
  // The table of the encryption: the named rows are logged; BadArguments, FunctionFailed and
  // InvalidLength are not among them.
  switch (fw->kind()) {
    case K::KeyNotPermitted:
    case K::DeviceFailure:
    case K::UserNotLoggedIn:
    case K::InvalidObject:
    case K::InvalidKey:
    case K::KeyNotFound:
    case K::KeyTypeInconsistent:
    case K::KeySize:
    case K::InvalidInputData:
      ORV_ERROR(kOaepTarget, "{}", fw->display());
      // Rejected input is the plaintext in this operation, so that row is overridden to mean
      // invalid data, where PSS verification makes it an invalid signature.
      return detail::rsa_error_from_firmware<E>(
          *fw, {.invalid_input_data = E(core::CommonDataError(core::CommonDataError::Kind::DataInvalid))});
    default:
      // Wraps the firmware error itself and not the response error around it, and bypasses the
      // shared table, which may map these kinds differently.
      return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(*fw)));
  }
}

}  // namespace

// Only collects the plaintext, since OAEP encrypts a message as one block. A successful update
// therefore answers with an empty optional, and the ciphertext comes from the final step.
asio::awaitable<OaepItem> rsa_pkcs_oaep_encrypt_update(std::shared_ptr<OaepEncryptState> state,
                                                        core::StreamBytes chunk) {
  using E = RsaPkcsOaepEncryptDecryptStreamError;
  if (state->refused.first) co_return OaepItem(std::unexpected(*state->refused.first));
  auto w = co_await engine::lock_for_write(state->pending);
  // `append_within_limit` would refuse this overflow too, but without a log line; testing it here
  // first gives it a message of its own.
  if (chunk.size() > std::numeric_limits<uint64_t>::max() - w->size()) {
    ORV_ERROR(kOaepTarget, "Adding message length exceeded usize. Tried adding {} to {}.", chunk.size(), w->size());
    co_return OaepItem(std::unexpected(state->refused.note(data_len_range<E>())));
  }
  if (!append_within_limit(*w, chunk, state->max_message_length, kValidationTarget)) {
    co_return OaepItem(std::unexpected(state->refused.note(data_len_range<E>())));
  }
  co_return OaepItem(std::optional<core::StreamBytes>());
}

asio::awaitable<OaepItem> rsa_pkcs_oaep_encrypt_final(std::shared_ptr<OaepEncryptState> state) {
  using E = RsaPkcsOaepEncryptDecryptStreamError;
  using BuildKind = zrsa::rsa_pkcs_oaep::RsaPkcsOaepEncryptionRequestError::Kind;
  ORV_TRACE(kOaepTarget, "Encrypt final closure for RSA PKCS OAEP called");
  // Taken before the refusal check, so the plaintext leaves the shared state even when the
  // operation was already refused.
  util::SecureBytes message = co_await engine::take_pending(state->pending);
  if (state->refused.first) co_return OaepItem(std::unexpected(*state->refused.first));
  // A reference into the shared state, which stays valid over the awaits because the coroutine's
  // frame holds the `shared_ptr`.
  const auto& t = state->target;
  // The key handle comes before the session handle, the reverse of the PKCS#1 v1.5 and PSS
  // builders above. Both are integers, so the compiler may accept them swapped without a word.
  auto request = zrsa::rsa_pkcs_oaep::create_rsa_pkcs_oaep_encryption_request(
      t.key_handle, t.session_handle, message, state->hash, static_cast<size_t>(state->modulus_size));
  // Swapping with an empty temporary gives up the plaintext's storage at the end of this
  // statement, on success and failure alike, instead of keeping it in the frame while the HSM is
  // awaited. `clear()` would not have to release the memory.
  util::SecureBytes().swap(message);
  if (!request) {
    if (request.error().kind() == BuildKind::InvalidPlainTextLength) {
      co_return OaepItem(std::unexpected(data_len_range<E>()));
    }
    co_return OaepItem(std::unexpected(
        E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(request.error())))));
  }
  auto response = co_await send_naming_key(t, std::move(*request));
  if (!response) co_return OaepItem(std::unexpected(oaep_error_from_connection_error(response.error())));
  auto ciphertext = zrsa::rsa_pkcs_oaep::process_rsa_pkcs_oaep_encryption_response(std::move(*response));
  if (!ciphertext) {
    // The error is translated first and then passed through `reported` on the connection, as in
    // the signing paths. Connection errors and build failures above return without that step.
    co_return OaepItem(std::unexpected(co_await reported(t.connection, oaep_encrypt_error_from_response(ciphertext.error()))));
  }
  co_return OaepItem(std::optional<core::StreamBytes>(util::secure_copy(ciphertext->span())));
}

}  // namespace orvelant::ops::rsa
