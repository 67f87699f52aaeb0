#include "orvelant/ops/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <iterator>
#include <utility>

#include "orvelant/ops/engine/loop.h"
#include "orvelant/session/session.h"
#include "orvelant/util/log.h"

namespace orvelant::ops {

namespace {

using core::DigestError;
using core::DigestMechanism;
using DK = DigestError::Kind;

const EVP_MD* built_in(DigestMechanism m) {
  switch (m) {
    case DigestMechanism::DigestSha1: return EVP_sha1();
    case DigestMechanism::DigestSha224: return EVP_sha224();
    case DigestMechanism::DigestSha256: return EVP_sha256();
    case DigestMechanism::DigestSha384: return EVP_sha384();
    case DigestMechanism::DigestSha512: return EVP_sha512();
  }
  return nullptr;
}

// The implementation of a digest, fetched once for the process (and kept): initialising with
// EVP_sha256() and the like looks it up again on every call, under the library's locks. Should a
// fetch fail, the built-in object is used, so that initialising fails as it always did.
const EVP_MD* algorithm(DigestMechanism m) {
  static constexpr DigestMechanism kAll[] = {DigestMechanism::DigestSha1, DigestMechanism::DigestSha224,
                                             DigestMechanism::DigestSha256, DigestMechanism::DigestSha384,
                                             DigestMechanism::DigestSha512};
  static const std::array<const EVP_MD*, std::size(kAll)> fetched = [] {
    std::array<const EVP_MD*, std::size(kAll)> out{};
    ERR_set_mark();
    for (size_t i = 0; i < out.size(); ++i) {
      const EVP_MD* md = EVP_MD_fetch(nullptr, EVP_MD_get0_name(built_in(kAll[i])), nullptr);
      out[i] = md ? md : built_in(kAll[i]);
    }
    ERR_pop_to_mark();
    return out;
  }();
  for (size_t i = 0; i < fetched.size(); ++i) {
    if (kAll[i] == m) return fetched[i];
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

// One chunk into the state (its lock held). The chunk is the caller's data: wiped once hashed.
Item hashed(Hash& hash, core::Bytes& chunk) {
  auto fed = hash.update(chunk);
  if (!chunk.empty()) OPENSSL_cleanse(chunk.data(), chunk.size());
  if (!fed) return Item(std::unexpected(std::move(fed).error()));
  return Item(std::optional<core::Bytes>());
}

// The update step.
asio::awaitable<Item> digest_update(std::shared_ptr<HashState> state, core::Bytes chunk) {
  auto hash = co_await engine::lock_for_write(std::move(state));
  co_return hashed(*hash, chunk);
}

// The same at once, when the state's lock is free.
std::optional<Item> digest_update_now(const std::shared_ptr<HashState>& state, core::Bytes& chunk) {
  auto hash = HashState::try_write(state);
  if (!hash) return std::nullopt;
  return hashed(**hash, chunk);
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

namespace {

// EVP_DigestFinal_ex on `ctx` (used up), checked against the mechanism's length.
std::expected<core::Bytes, DigestError> final_of(EVP_MD_CTX* ctx, DigestMechanism mechanism) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1) {
    return std::unexpected(library_failure("EVP_DigestFinal_ex"));
  }
  if (length != core::length_bytes(mechanism)) {
    return std::unexpected(DigestError(DK::ProviderError, {"EVP_DigestFinal_ex gave a digest of unexpected length"}));
  }
  return core::Bytes(out.begin(), out.begin() + length);
}

}  // namespace

std::expected<core::Bytes, DigestError> Hash::finish_copy() const {
  if (failed_) return std::unexpected(*failed_);
  crypto::EvpMdCtxPtr copy(EVP_MD_CTX_new());
  if (!copy) return std::unexpected(library_failure("EVP_MD_CTX_new"));
  if (EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) {
    return std::unexpected(library_failure("EVP_MD_CTX_copy_ex"));
  }
  return final_of(copy.get(), mechanism_);
}

std::expected<core::Bytes, DigestError> Hash::finish() && {
  if (failed_) return std::unexpected(*failed_);
  crypto::EvpMdCtxPtr ctx = std::move(ctx_);
  return final_of(ctx.get(), mechanism_);
}

// ---- the streams ----

core::DigestStreams open_digest_streams(const asio::any_io_executor& executor, Hash hash) {
  auto state = std::make_shared<HashState>(std::move(hash));
  return core::DigestStreams::create(engine::make_driver<core::Bytes, Item>(
      executor, [state](core::Bytes chunk) { return digest_update(state, std::move(chunk)); },
      [state]() { return digest_final(state); },
      [state](core::Bytes& chunk) { return digest_update_now(state, chunk); }));
}

namespace {

// A digest for a logged-in session. The login state is read at once when its lock is free (the
// usual case), without the frames of a wait.
std::expected<Hash, DigestError> hash_when_logged_in(bool logged_in, DigestMechanism mechanism) {
  if (!logged_in) return std::unexpected(DigestError(DK::UserNotLoggedIn));
  return Hash::create(mechanism);
}

asio::awaitable<std::expected<Hash, DigestError>> logged_in_hash(std::shared_ptr<cluster::VorlinSession> session,
                                                                 DigestMechanism mechanism) {
  const bool logged_in = co_await session::is_authenticated(std::move(session));
  co_return hash_when_logged_in(logged_in, mechanism);
}

std::optional<std::expected<Hash, DigestError>> logged_in_hash_now(cluster::VorlinSession& session,
                                                                  DigestMechanism mechanism) {
  auto logged_in = session::is_authenticated_now(session);
  if (!logged_in) return std::nullopt;
  return hash_when_logged_in(*logged_in, mechanism);
}

}  // namespace

asio::awaitable<std::expected<core::DigestStreams, DigestError>> create_digest(
    std::shared_ptr<cluster::VorlinSession> session, DigestMechanism mechanism) {
  using Result = std::expected<core::DigestStreams, DigestError>;
  auto hash = logged_in_hash_now(*session, mechanism);
  if (!hash) hash = co_await logged_in_hash(std::move(session), mechanism);
  if (!*hash) co_return Result(std::unexpected(std::move(*hash).error()));
  auto executor = co_await asio::this_coro::executor;
  co_return open_digest_streams(executor, std::move(**hash));
}

// ---- the helpers ----

asio::awaitable<std::expected<std::shared_ptr<DigestSlot>, DigestError>> open_digest_slot(
    std::shared_ptr<cluster::VorlinSession> session, DigestMechanism mechanism) {
  using Result = std::expected<std::shared_ptr<DigestSlot>, DigestError>;
  auto hash = logged_in_hash_now(*session, mechanism);
  if (!hash) hash = co_await logged_in_hash(std::move(session), mechanism);
  if (!*hash) co_return Result(std::unexpected(std::move(*hash).error()));
  co_return make_digest_slot(std::move(**hash));
}

namespace {

// One chunk into the running digest (the slot's lock held).
HelperResult<void> fed(std::optional<Hash>& hash, std::span<const uint8_t> chunk) {
  using K = DigestOperationError::Kind;
  if (!hash) return std::unexpected(helper_error(K::NotInitialized));
  // The running digest is an operation of the engine of its own: it takes the chunk as its loop
  // takes an input item.
  engine::detail::log_loop_event(engine::detail::LoopEvent::MessageReceived);
  auto ok = hash->update(chunk);
  ORV_TRACE(kDigestHelperTarget, "Sent data to be digested to ZEPH1 digest operation");
  if (!ok) return std::unexpected(DigestOperationError(K::Digest, core::Error(std::move(ok).error())));
  ORV_TRACE(kDigestHelperTarget, "Received digested data from ZEPH1 digest operation");
  return {};
}

}  // namespace

asio::awaitable<HelperResult<void>> do_digest_update_operation(std::shared_ptr<DigestSlot> slot,
                                                               std::span<const uint8_t> chunk) {
  auto held = co_await engine::lock_for_write(std::move(slot));
  co_return fed(*held, chunk);
}

std::optional<HelperResult<void>> try_digest_update_now(const std::shared_ptr<DigestSlot>& slot,
                                                        std::span<const uint8_t> chunk) {
  auto held = DigestSlot::try_write(slot);
  if (!held || !(*held)->has_value()) return std::nullopt;
  return fed(**held, chunk);
}

asio::awaitable<HelperResult<core::Bytes>> do_digest_final_operation(std::shared_ptr<DigestSlot> slot) {
  using K = DigestOperationError::Kind;
  auto held = co_await engine::lock_for_write(std::move(slot));
  auto taken = std::exchange(*held, std::nullopt);
  if (!taken) co_return std::unexpected(helper_error(K::NotInitialized));
  engine::detail::log_loop_event(engine::detail::LoopEvent::NoMoreMessages);
  auto digest = std::move(*taken).finish();
  if (!digest) co_return std::unexpected(DigestOperationError(K::Digest, core::Error(std::move(digest).error())));
  co_return std::move(*digest);
}

}  // namespace orvelant::ops
