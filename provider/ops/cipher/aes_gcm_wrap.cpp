/*
 * Wraps one HSM-held key under another with AES-GCM and returns the wrapped bytes together with
 * the IV that comes back in the HSM's answer. The coroutine wrap_key_aes_gcm runs the whole path:
 * key types, handles, IV and tag length are checked in that order, then a connection is chosen,
 * the request sent and the answer parsed, with failures returned as WrapError values. The context
 * class keeps a session, AAD and tag length and calls that coroutine without an IV. It stores the
 * IV of a successful wrap in a mutex-guarded slot shared with the running operation, where iv()
 * reads it.
 */
#include "orvelant/ops/cipher/aes_gcm_wrap.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/cipher/rules.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/connection_choice.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/wrap.h"

namespace orvelant::ops::cipher {

namespace {

using E = core::aes_gcm::WrapError;
using Result = std::expected<core::AesGcm::WrappedWithIv, E>;
using KU = core::CommonKeyUsageError;
using Dev = core::CommonDeviceError;
namespace zgcm = zeph1::aes_gcm_wrap_unwrap;

E arguments_bad(AesGcmWrapArgumentError reason) { return E(E::Kind::ArgumentsBad, core::Error(std::move(reason))); }
E internal(core::Error inner) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
}

// A failed look-up of a key's HSMs: a lost provider or HSM is Device(Disconnected), no HSM that
// holds the key KeyUsage(KeyHandleInvalid).
E from_connection_choice(const session::GetHsmConnectionError& e) {
  if (e.kind() == session::GetHsmConnectionError::Kind::NoMatchingHsmFound) return E(KU(KU::Kind::KeyHandleInvalid));
  return E(Dev(Dev::Kind::Disconnected));
}

// The key's handle under the availability rule.
asio::awaitable<std::expected<uint64_t, E>> resolve(std::shared_ptr<cluster::VorlinSession> session,
                                                    keys::HsmKey key) {
  using R = std::expected<uint64_t, E>;
  auto resolved = co_await session::get_hsm_handle(std::move(session), std::move(key));
  if (!resolved) co_return R(std::unexpected(from_connection_choice(resolved.error())));
  // A look-up that succeeds can still be refused here: the handle was found, but too few HSMs met
  // the availability rule. The handle and the required count then travel in the error instead of
  // reaching the caller as a result.
  if (!resolved->availability_met) {
    co_return R(std::unexpected(E(KU(KU::Kind::KeyAvailabilityCheckFailed,
                                     {std::to_string(resolved->hsm_handle), engine::kRequiredHsmCount}))));
  }
  co_return R(resolved->hsm_handle);
}

E from_request_error(const zgcm::AesGcmWrapRequestError& e) {
  ORV_ERROR(kAesGcmWrapTarget, "Error creating a request packet for wrap_key: {}", e.display());
  // Only a TypeConversion failure is blamed on the caller's arguments, and it carries the
  // builder's text. Other builder failures become internal errors that keep the original error
  // inside.
  if (e.kind() == zgcm::AesGcmWrapRequestError::Kind::TypeConversion) {
    return arguments_bad(AesGcmWrapArgumentError(AesGcmWrapArgumentError::Kind::Request, {e.display()}));
  }
  return internal(core::Error(e));
}

E from_firmware_error(const zeph1::FirmwareError& fw) {
  using K = zeph1::FirmwareError::Kind;
  // None of the errors built in the cases below carries the firmware's text, so this log line is
  // where that detail is kept. The default branch skips it because it puts the firmware error
  // itself inside the internal error.
  auto logged = [&](E e) {
    ORV_ERROR(kAesGcmWrapTarget, "{}", fw.display());
    return e;
  };
  switch (fw.kind()) {
    case K::FunctionFailed:
      return logged(E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
    case K::DeviceFailure: return logged(E(Dev(Dev::Kind::DeviceError)));
    case K::BadArguments:
    case K::InvalidInputData:
      return logged(arguments_bad(AesGcmWrapArgumentError(AesGcmWrapArgumentError::Kind::Firmware)));
    case K::UserNotLoggedIn:
      return logged(E(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn)));
    case K::InvalidObject:
    case K::InvalidKey: return logged(E(KU(KU::Kind::KeyFunctionNotPermitted)));
    case K::KeyTypeInconsistent:
    case K::WrappingKeyInconsistent: return logged(E(KU(KU::Kind::KeyTypeInconsistent)));
    case K::UnextractableKey: return logged(E(E::Kind::KeyUnextractable));
    case K::WrappingKeyInvalid: return logged(E(E::Kind::WrappingKeyInvalid));
    default: return internal(core::Error(fw));
  }
}

}  // namespace

// Both keys arrive by reference and an asio awaitable starts running only when it is awaited, so
// the key objects must live at least until then.
asio::awaitable<Result> wrap_key_aes_gcm(std::shared_ptr<cluster::VorlinSession> session,
                                         const core::Key& wrapping_key, const core::Key& key,
                                         std::optional<core::Bytes> iv, std::optional<core::Bytes> aad,
                                         std::optional<uint64_t> tag_len_bits) {
  // The cast yields null for a key that is not an HsmKey. The two roles report it differently:
  // UnsupportedWrappingKeyType for the wrapping key, a key usage error for the payload.
  const auto* wrapping = wrapping_key.as<keys::HsmKey>();
  if (!wrapping) co_return Result(std::unexpected(E(E::Kind::UnsupportedWrappingKeyType)));
  const auto* payload = key.as<keys::HsmKey>();
  if (!payload) co_return Result(std::unexpected(E(KU(KU::Kind::UnsupportedKeyType))));
  // Copies: the caller's key objects need not outlive the first suspension.
  const keys::HsmKey wrapping_own = *wrapping;
  const keys::HsmKey payload_own = *payload;

  // Both handles are resolved before the IV and tag length are looked at, so a call with a missing
  // key and a bad IV reports the key.
  auto wrapping_handle = co_await resolve(session, wrapping_own);
  if (!wrapping_handle) co_return Result(std::unexpected(std::move(wrapping_handle).error()));
  auto payload_handle = co_await resolve(session, payload_own);
  if (!payload_handle) co_return Result(std::unexpected(std::move(payload_handle).error()));

  // A caller's IV is accepted only as a placeholder: it must have the exact size and be all zero,
  // and it is not forwarded. The request gets its own zero field, and the IV in the result comes
  // from the HSM's answer.
  if (iv) {
    if (iv->size() != zgcm::kGcmIvSize) {
      co_return Result(std::unexpected(arguments_bad(
          AesGcmWrapArgumentError(AesGcmWrapArgumentError::Kind::IvSize, {iv->size(), zgcm::kGcmIvSize}))));
    }
    if (std::any_of(iv->begin(), iv->end(), [](uint8_t b) { return b != 0; })) {
      co_return Result(
          std::unexpected(arguments_bad(AesGcmWrapArgumentError(AesGcmWrapArgumentError::Kind::IvNotZero))));
    }
  }
  // The error side is itself optional: empty means TagLengthRequired, a value means
  // TagLengthInvalid and is reported back. On success the result is in bytes, so a 128-bit tag
  // gives 16.
  auto tag = tag_length_in_bits_maybe_to_tag_length_in_bytes(tag_len_bits);
  if (!tag) {
    if (!tag.error()) co_return Result(std::unexpected(E(E::Kind::TagLengthRequired)));
    co_return Result(std::unexpected(E(E::Kind::TagLengthInvalid, {*tag.error()})));
  }

  // One request names both handles, so the connection is chosen for the two keys together, not for
  // each look-up above.
  auto connection = co_await session::get_hsm_connection_for_keys(session, wrapping_own, payload_own);
  if (!connection) co_return Result(std::unexpected(from_connection_choice(connection.error())));
  auto session_handle = co_await (*connection)->get_hsm_management_session_handle();
  if (!session_handle) co_return Result(std::unexpected(E(Dev(Dev::Kind::Disconnected))));

  ORV_TRACE(kAesGcmWrapTarget, "Generating AES GCM Wrap request");
  // The IV field of the request has its own size constant, separate from the kGcmIvSize that a
  // caller's IV is measured against. The empty braces set every byte to zero.
  const std::array<uint8_t, zgcm::kGcmIvFieldSize> zero_iv{};
  auto request = zgcm::create_aes_gcm_wrap_key_request(*session_handle, *wrapping_handle, *payload_handle,
                                                       kAesGcmMaxWrappedLength, zero_iv, std::move(aad));
  if (!request) co_return Result(std::unexpected(from_request_error(request.error())));
  ORV_TRACE(kAesGcmWrapTarget, "Sending request over e2e");
  const std::optional<uint64_t> bound = keys::bound_hsm_session(wrapping_own, payload_own);
  auto response = co_await keys::send_naming_key(*connection, bound, std::move(*request), *session_handle);
  // Only connection failures show up here. A refusal by the firmware arrives as a normal response
  // and is found when the blob is parsed below.
  if (!response) {
    ORV_ERROR(kAesGcmWrapTarget, "HsmConnectionError received during wrap key request. Error: {}",
              response.error().display());
    co_return Result(std::unexpected(engine::operation_error_from_connection_error<E>(response.error())));
  }
  ORV_TRACE(kAesGcmWrapTarget, "Processing hsm response");
  auto blob = zgcm::process_aes_gcm_wrap_response_blob(std::move(*response), static_cast<size_t>(*tag));
  if (!blob) {
    // The metrics update takes the converted error, so conversion comes first, and the error may
    // be moved out only after that update has finished.
    E converted = from_firmware_error(blob.error());
    co_await engine::update_connection_metrics_from_orvelant_inner_error(*connection, converted);
    co_return Result(std::unexpected(std::move(converted)));
  }
  ORV_TRACE(kAesGcmWrapTarget, "Successfully received wrapped key blob and iv");
  // The parser's pair is in the opposite order to the fields of WrappedWithIv, so second is passed
  // before first.
  co_return Result(core::AesGcm::WrappedWithIv{std::move(blob->second), std::move(blob->first)});
}

namespace {

// Takes the IV slot by shared pointer and the AAD by value, so it can finish even if the context
// is destroyed meanwhile. A failed wrap leaves the stored IV as it was; when wraps overlap, the
// last one to finish sets it.
asio::awaitable<std::expected<core::Bytes, E>> wrap_remembering_iv(std::shared_ptr<cluster::VorlinSession> session,
                                                                  std::shared_ptr<AesGcmWrapContext::LatestIv> latest,
                                                                  const core::Key& wrapping_key,
                                                                  const core::Key& key, core::Bytes aad,
                                                                  uint64_t tag_len_bits) {
  using Answer = std::expected<core::Bytes, E>;
  std::optional<core::Bytes> sent_aad(std::move(aad));
  auto wrapped = co_await wrap_key_aes_gcm(std::move(session), wrapping_key, key, std::nullopt, std::move(sent_aad),
                                           tag_len_bits);
  if (!wrapped) co_return Answer(std::unexpected(std::move(wrapped).error()));
  {
    // The block ends the lock before the coroutine returns, and nothing inside it suspends. A
    // std::mutex must be unlocked by the thread that locked it, which a suspension could not
    // guarantee.
    std::lock_guard lock(latest->mutex);
    latest->iv = std::move(wrapped->iv);
  }
  co_return Answer(std::move(wrapped->wrapped));
}

// Bytes 0a and ff print as Some(0aff). A present but empty buffer prints as Some(), distinct from
// None.
std::string hex_or_none(const std::optional<core::Bytes>& b) {
  return b ? fmt::format("Some({:02x})", fmt::join(*b, "")) : std::string("None");
}

}  // namespace

AesGcmWrapContext::AesGcmWrapContext(std::shared_ptr<cluster::VorlinSession> session, core::Bytes aad,
                                     uint64_t tag_len_bits)
    : session_(std::move(session)),
      latest_iv_(std::make_shared<LatestIv>()),
      aad_(std::move(aad)),
      tag_len_bits_(tag_len_bits) {}

std::string AesGcmWrapContext::debug() const {
  return fmt::format("AesGcmWrapContext {{ iv: {}, aad: {}, tag_len_bits: Some({}), block_size: 16 }}",
                     hex_or_none(iv()), hex_or_none(aad_), tag_len_bits_);
}

// Not a coroutine: the session, AAD and tag length are copied out during this call, so the
// returned operation does not use the context object, and one context can start several wraps. The
// two keys are still passed on by reference.
core::AsyncResult<core::Bytes, E> AesGcmWrapContext::wrap(const core::Key& wrapping_key, const core::Key& key_to_wrap) {
  return wrap_remembering_iv(session_, latest_iv_, wrapping_key, key_to_wrap, aad_, tag_len_bits_);
}

// Returns a copy made under the lock, so a wrap finishing at the same time cannot change it while
// it is being read.
std::optional<core::Bytes> AesGcmWrapContext::iv() const {
  std::lock_guard lock(latest_iv_->mutex);
  return latest_iv_->iv;
}

std::expected<std::unique_ptr<core::AesGcmWrapKeyContext>, core::CreateAesGcmWrapKeyContextError>
create_aes_gcm_wrap_key_context(std::shared_ptr<cluster::VorlinSession> session, core::Bytes aad,
                                std::optional<uint64_t> tag_len_bits) {
  using CE = core::CreateAesGcmWrapKeyContextError;
  // Used only as a check, so a bad length fails at creation and not at the first wrap. The byte
  // count is dropped; the context keeps bits, which wrap_key_aes_gcm converts again for each wrap.
  auto tag = tag_length_in_bits_maybe_to_tag_length_in_bytes(tag_len_bits);
  if (!tag) {
    if (!tag.error()) return std::unexpected(CE(CE::Kind::TagLengthRequired));
    return std::unexpected(CE(CE::Kind::TagLengthInvalid, {*tag.error()}));
  }
  return std::make_unique<AesGcmWrapContext>(std::move(session), std::move(aad), *tag_len_bits);
}

}  // namespace orvelant::ops::cipher
