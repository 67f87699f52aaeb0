// SHA-1 and SHA-2 digests computed on the host, as streaming operations of the engine: the
// session's create_digest, and the helpers through which the signature operations that sign a
// digest of their data feed and finish a running digest kept in a shared slot.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/ops/engine/locked.h"

namespace orvelant::ops {

inline constexpr std::string_view kDigestHelperTarget =
    "orvelant_provider::zeph1::session::utils::sign_verify_with_digest";

// The running digest of one stream: one libcrypto digest context of the mechanism's algorithm.
// Every libcrypto call is checked: a failure is DigestError::ProviderError with the library's
// reason, and the state then refuses every later update and the final with that error (a digest
// over part of the data is never given out).
class Hash {
 public:
  static std::expected<Hash, core::DigestError> create(core::DigestMechanism mechanism);
  core::DigestMechanism mechanism() const { return mechanism_; }
  std::expected<void, core::DigestError> update(std::span<const uint8_t> data);
  // The digest of what was fed so far (20, 28, 32, 48 or 64 bytes), computed on a copy of the
  // state; the state itself is left as it was.
  std::expected<core::Bytes, core::DigestError> finish_copy() const;
  // The same digest, computed on the state itself (which is used up: no copy of the context).
  std::expected<core::Bytes, core::DigestError> finish() &&;

 private:
  Hash(core::DigestMechanism mechanism, crypto::EvpMdCtxPtr ctx)
      : mechanism_(mechanism), ctx_(std::move(ctx)) {}
  core::DigestMechanism mechanism_;
  crypto::EvpMdCtxPtr ctx_;
  std::optional<core::DigestError> failed_;
};

// Starts the digest loop over `hash` on `executor` and returns its streams: one item without bytes
// per chunk, one with the digest after the end of input. The caller's chunks are wiped once
// hashed.
core::DigestStreams open_digest_streams(const asio::any_io_executor& executor, Hash hash);

// The session operation: UserNotLoggedIn unless the session's connection has a logged-in user.
asio::awaitable<std::expected<core::DigestStreams, core::DigestError>> create_digest(
    std::shared_ptr<cluster::VorlinSession> session, core::DigestMechanism mechanism);

// ---- the helpers of the signature operations ----

struct DigestOperationErrorKinds {
  static constexpr std::string_view kTypeName = "DigestOperationError";
  enum class Kind : uint8_t {
    Digest,  // the DigestError of the stream
    InputStreamDrop,
    OutputStreamDrop,
    DigestedDataReceivedDuringUpdate,
    DigestedDataRetrievalFailure,
    NotInitialized,
  };
  static constexpr Kind kLast = Kind::NotInitialized;
  static constexpr core::KindRow kVariants[] = {
      {"Digest", "{inner}", core::CauseRule::Caller, core::RetryRule::No, core::SourceRule::None},
      core::system_row("InputStreamDrop", "Digest input stream is unexpectedly dropped"),
      core::system_row("OutputStreamDrop", "Digest output stream is unexpectedly dropped"),
      core::system_row("DigestedDataReceivedDuringUpdate",
                       "Did not expect to receive digested data during update operation"),
      core::system_row("DigestedDataRetrievalFailure", "Did not receive digested data during final operation"),
      core::system_row("NotInitialized", "Digest streams are not initialized for use"),
  };
};
using DigestOperationError = core::ErrorFamily<DigestOperationErrorKinds>;

// The running host digest of a signature operation: filled when the operation starts, emptied by
// the final helper.
using DigestSlot = engine::Locked<std::optional<Hash>>;
inline std::shared_ptr<DigestSlot> make_digest_slot(Hash hash) {
  return std::make_shared<DigestSlot>(std::optional<Hash>(std::move(hash)));
}
// The slot of an operation that starts: UserNotLoggedIn unless the session's connection has a
// logged-in user, as for create_digest.
asio::awaitable<std::expected<std::shared_ptr<DigestSlot>, core::DigestError>> open_digest_slot(
    std::shared_ptr<cluster::VorlinSession> session, core::DigestMechanism mechanism);

// Feeds one chunk, holding the slot's write lock for it.
asio::awaitable<std::expected<void, DigestOperationError>> do_digest_update_operation(
    std::shared_ptr<DigestSlot> slot, std::span<const uint8_t> chunk);
// The same at once, when the slot's lock is free and the slot filled; otherwise nothing (the
// asynchronous update then takes the chunk).
std::optional<std::expected<void, DigestOperationError>> try_digest_update_now(const std::shared_ptr<DigestSlot>& slot,
                                                                               std::span<const uint8_t> chunk);
// Returns the digest; the slot is empty afterwards, whatever the outcome.
asio::awaitable<std::expected<core::Bytes, DigestOperationError>> do_digest_final_operation(
    std::shared_ptr<DigestSlot> slot);

}  // namespace orvelant::ops
