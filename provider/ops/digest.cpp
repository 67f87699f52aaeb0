#include "orvelant/ops/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "orvelant/ops/engine/loop.h"
#include "orvelant/session/session.h"
#include "orvelant/util/log.h"

namespace orvelant::ops {

namespace {

using core::DigestError;
using core::DigestMechanism;
using DK = DigestError::Kind;

const EVP_MD* algorithm(DigestMechanism m) {
  switch (m) {
    case DigestMechanism::DigestSha1: return EVP_sha1();
    case DigestMechanism::DigestSha224: return EVP_sha224();
    case DigestMechanism::DigestSha256: return EVP_sha256();
    case DigestMechanism::DigestSha384: return EVP_sha384();
    case DigestMechanism::DigestSha512: return EVP_sha512();
  }
  return nullptr;
}

// The library's reason for the call that just failed (its error queue, taken off).
DigestError library_failure(std::string_view call) {
  auto queued = crypto::OpenSslErrors::capture();
  std::string reason(call);
  reason += " failed";
  if (!queued.empty()) reason += ": " + queued.display();
  return DigestError(DK::ProviderError, {reason});
}

using Item = core::DigestItem;
using HashState = engine::Locked<Hash>;

// The update step: one chunk into the state. The chunk is the caller's data: wiped once hashed.
asio::awaitable<Item> digest_update(std::shared_ptr<HashState> state, core::Bytes chunk) {
  auto hash = co_await engine::lock_for_write(std::move(state));
  auto fed = hash->update(chunk);
  hash.unlock();
  if (!chunk.empty()) OPENSSL_cleanse(chunk.data(), chunk.size());
  if (!fed) co_return Item(std::unexpected(std::move(fed).error()));
  co_return Item(std::optional<core::Bytes>());
}

// The final step: the digest of a copy of the state, taken under the lock.
asio::awaitable<Item> digest_final(std::shared_ptr<HashState> state) {
  auto hash = co_await engine::lock_for_write(std::move(state));
  auto digest = hash->finish_copy();
  hash.unlock();
  if (!digest) co_return Item(std::unexpected(std::move(digest).error()));
  co_return Item(std::optional<core::Bytes>(std::move(*digest)));
}

template <typename T>
using HelperResult = std::expected<T, DigestOperationError>;

DigestOperationError helper_error(DigestOperationError::Kind k) { return DigestOperationError(k); }

}  // namespace

// ---- Hash ----

std::expected<Hash, DigestError> Hash::create(DigestMechanism mechanism) {
  crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(library_failure("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(ctx.get(), algorithm(mechanism), nullptr) != 1) {
    return std::unexpected(library_failure("EVP_DigestInit_ex"));
  }
  return Hash(mechanism, std::move(ctx));
}

std::expected<void, DigestError> Hash::update(std::span<const uint8_t> data) {
  if (failed_) return std::unexpected(*failed_);
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    failed_ = library_failure("EVP_DigestUpdate");
    return std::unexpected(*failed_);
  }
  return {};
}

std::expected<core::Bytes, DigestError> Hash::finish_copy() const {
  if (failed_) return std::unexpected(*failed_);
  crypto::EvpMdCtxPtr copy(EVP_MD_CTX_new());
  if (!copy) return std::unexpected(library_failure("EVP_MD_CTX_new"));
  if (EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) {
    return std::unexpected(library_failure("EVP_MD_CTX_copy_ex"));
  }
  core::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.get(), digest.data(), &length) != 1) {
    return std::unexpected(library_failure("EVP_DigestFinal_ex"));
  }
  if (length != core::length_bytes(mechanism_)) {
    return std::unexpected(DigestError(DK::ProviderError, {"EVP_DigestFinal_ex gave a digest of unexpected length"}));
  }
  digest.resize(length);
  return digest;
}

// ---- the streams ----

core::DigestStreams open_digest_streams(const asio::any_io_executor& executor, Hash hash) {
  auto [in_tx, in_rx] = util::async::unbounded_channel<core::Bytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
  auto state = std::make_shared<HashState>(std::move(hash));
  engine::set_up_async_loop_task(
      executor, std::move(in_rx), std::move(out_tx),
      [state](core::Bytes chunk) { return digest_update(state, std::move(chunk)); },
      [state]() { return digest_final(state); });
  return core::DigestStreams::create(std::move(in_tx), std::move(out_rx));
}

asio::awaitable<std::expected<core::DigestStreams, DigestError>> create_digest(
    std::shared_ptr<cluster::VorlinSession> session, DigestMechanism mechanism) {
  using Result = std::expected<core::DigestStreams, DigestError>;
  const bool logged_in = co_await session::is_authenticated(std::move(session));
  if (!logged_in) co_return Result(std::unexpected(DigestError(DK::UserNotLoggedIn)));
  auto hash = Hash::create(mechanism);
  if (!hash) co_return Result(std::unexpected(std::move(hash).error()));
  auto executor = co_await asio::this_coro::executor;
  co_return open_digest_streams(executor, std::move(*hash));
}

// ---- the helpers ----

asio::awaitable<HelperResult<void>> do_digest_update_operation(std::shared_ptr<DigestSlot> slot,
                                                               core::Bytes chunk) {
  using K = DigestOperationError::Kind;
  auto held = co_await engine::lock_for_write(std::move(slot));
  if (!held->has_value()) {
    OPENSSL_cleanse(chunk.data(), chunk.size());
    co_return std::unexpected(helper_error(K::NotInitialized));
  }
  auto& streams = **held;
  if (!streams.send(std::move(chunk))) co_return std::unexpected(helper_error(K::OutputStreamDrop));
  ORV_TRACE(kDigestHelperTarget, "Sent data to be digested to ZEPH1 digest operation");
  auto item = co_await streams.receive();
  if (!item) co_return std::unexpected(helper_error(K::InputStreamDrop));
  if (!*item) co_return std::unexpected(DigestOperationError(K::Digest, core::Error(std::move(*item).error())));
  ORV_TRACE(kDigestHelperTarget, "Received digested data from ZEPH1 digest operation");
  if ((*item)->has_value()) co_return std::unexpected(helper_error(K::DigestedDataReceivedDuringUpdate));
  co_return HelperResult<void>();
}

asio::awaitable<HelperResult<core::Bytes>> do_digest_final_operation(std::shared_ptr<DigestSlot> slot) {
  using K = DigestOperationError::Kind;
  auto held = co_await engine::lock_for_write(std::move(slot));
  auto taken = std::exchange(*held, std::nullopt);
  if (!taken) co_return std::unexpected(helper_error(K::NotInitialized));
  auto item = co_await taken->finish();
  taken.reset();
  if (!item) co_return std::unexpected(helper_error(K::InputStreamDrop));
  if (!*item) co_return std::unexpected(DigestOperationError(K::Digest, core::Error(std::move(*item).error())));
  if (!(*item)->has_value()) co_return std::unexpected(helper_error(K::DigestedDataRetrievalFailure));
  co_return std::move(***item);
}

}  // namespace orvelant::ops
