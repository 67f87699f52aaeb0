/*
 * Renews a key in its HSM, in a way that depends on the kind of key. For a persistent key it
 * starts two background tasks, one that asks the server and one that waits for the answer, and
 * returns without waiting for either. For an ephemeral key it extracts the masked object and
 * inserts it again under the same handle, and callers for one handle share a single run through
 * the repair slot of its OperationTracker. Both ways need the session's provider connection,
 * through which the trackers are reached.
 */
#include "orvelant/keys/key_mitigation.h"

#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/connection/out_of_band.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/session/session.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/zeph1/key_cache.h"

namespace orvelant::keys {

namespace {

using namespace asio::experimental::awaitable_operators;
using PK = MitigatePersistentKeyError::Kind;
using EK = MitigateEphemeralKeyError::Kind;
using TK = OperationTrackerError::Kind;
using RepairResult = OperationTracker::RepairResult;
using cluster::HsmConnectionPtr;
using cluster::VorlinSession;

constexpr std::string_view kProviderGone = "Underlying connection to provider was lost";

session::GetProviderConnectionError provider_gone() {
  return session::GetProviderConnectionError(session::GetProviderConnectionError::Kind::ProviderDisconnected);
}

// ---- token keys ----

// The request step of the send task.
asio::awaitable<std::expected<void, MitigatePersistentKeyError>> send_mitigate_persistent_key_request(
    HsmConnectionPtr connection, uint64_t handle) {
  using Result = std::expected<void, MitigatePersistentKeyError>;
  auto request = zeph1::persistent_key_mitigation::PersistentKeyMitigation::create_request(handle);
  ORV_TRACE(kKeyMitigationTarget, "Successfully created request to mitigate persistent key.");
  auto sent = co_await connection->send_to_cryptographic_server_no_response(std::move(request));
  if (!sent) {
    co_return Result(std::unexpected(MitigatePersistentKeyError(PK::Internal, {handle}, core::Error(std::move(sent).error()))));
  }
  ORV_TRACE(kKeyMitigationTarget, "Successfully sent request for persistent key mitigation with hsm handle: {}.",
            handle);
  co_return Result();
}

// The send task: one request, no answer awaited. A failure is only logged; the await task then
// runs into its limit.
asio::awaitable<void> send_mitigation_request_to_server(std::shared_ptr<PersistentHsmKey> key,
                                                        HsmConnectionPtr connection, uint64_t handle) {
  // The key is not read here; the coroutine's own copy keeps the record alive until the request
  // has been handed over.
  auto sent = co_await send_mitigate_persistent_key_request(connection, handle);
  if (!sent) {
    ORV_DEBUG(kKeyMitigationTarget, "Persistent key mitigation initiation (key handle in hsm: {}) failed on hsm: {}. Reason: {}",
              handle, connection->display(), sent.error().display());
  }
  (void)key;
}

// The await task: the server's answer (or the limit), then the entry goes, so that the next
// refusal asks again.
// A closing provider connection ends the wait early (its close waits for this task).
asio::awaitable<void> await_mitigation_response_from_server(
    std::shared_ptr<connection::PersistentKeyMitigationTracker> tracker,
    std::shared_ptr<connection::MitigationNotifier> notifier, std::shared_ptr<util::async::Latch> closing,
    uint64_t handle, uint32_t node_id, std::chrono::milliseconds limit) {
  ORV_TRACE(kKeyMitigationTarget, "Awaiting response for persistent key mitigation response with hsm handle: {}",
            handle);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the three to finish cancels the other two and sets the index: 0 is the server's
  // answer, 1 the limit, 2 the closing connection.
  auto woken = co_await (notifier->wait() || timer.async_wait(asio::use_awaitable) ||
                         closing->async_wait(asio::use_awaitable));
  if (const auto* outcome = std::get_if<0>(&woken)) {
    if (*outcome) {
      ORV_TRACE(kKeyMitigationTarget, "Persistent key mitigation with hsm handle {} completed successfully.", handle);
    } else {
      // The server answered with a failure: the key was not renewed.
      ORV_DEBUG(kKeyMitigationTarget, "Persistent key mitigation with hsm handle {} failed. Reason: {}", handle,
                outcome->error().display());
    }
  } else if (woken.index() == 1) {
    ORV_DEBUG(kKeyMitigationTarget, "Persistent key mitigation with hsm handle {} timed out.", handle);
  } else {
    ORV_DEBUG(kKeyMitigationTarget, "Persistent key mitigation with hsm handle {}: no longer awaited, the connection closes.",
              handle);
  }
  // Looked up before the removal so that the trace appears only if the entry was still there;
  // remove() is called either way.
  const bool tracked = static_cast<bool>(tracker->find(handle, node_id));
  tracker->remove(handle, node_id);
  if (tracked) {
    ORV_TRACE(kKeyMitigationTarget, "Successfully removed persistent key mitigation tracker (hsm handle: {}) for node id: {}",
              handle, node_id);
  }
}

asio::awaitable<std::expected<void, MitigatePersistentKeyError>> mitigate_persistent_key(
    std::shared_ptr<PersistentHsmKey> key, std::shared_ptr<VorlinSession> session, HsmConnectionPtr connection) {
  using Result = std::expected<void, MitigatePersistentKeyError>;
  const uint64_t handle = key->hsm_handle();
  const auto node = co_await connection->get_node_id();
  if (!node) co_return Result(std::unexpected(MitigatePersistentKeyError(PK::HsmConnectionNodeIdUnavailable)));
  ORV_TRACE(kKeyMitigationTarget, "Retrieved node_id {} from hsm connection.", *node);
  // The list is a copy, so the search needs no lock. With nodes 1 and 2 recorded and the
  // connection on node 3, the answer is NodeIdNotFound carrying 3, and nothing is sent.
  const auto nodes = key->available_nodes();
  if (std::find(nodes.begin(), nodes.end(), *node) == nodes.end()) {
    co_return Result(std::unexpected(MitigatePersistentKeyError(PK::NodeIdNotFound, {*node})));
  }
  ORV_TRACE(kKeyMitigationTarget, "Starting persistent key mitigation with hsm handle: {}", handle);
  auto provider = session->internal().provider_connection_arc();
  if (!provider) {
    co_return Result(std::unexpected(MitigatePersistentKeyError(PK::Internal, {handle}, core::Error(provider_gone()))));
  }
  ORV_TRACE(kKeyMitigationTarget, "Retrieved provider connection");
  auto tracker = provider->persistent_key_mitigation_tracker();
  if (!tracker) {
    co_return Result(std::unexpected(MitigatePersistentKeyError(
        PK::Internal, {handle},
        core::Error(connection::GetPersistentKeyMitigationTrackerError(
            connection::GetPersistentKeyMitigationTrackerError::Kind::TrackerUnavailable)))));
  }
  ORV_TRACE(kKeyMitigationTarget, "Retrieved persistent key mitigation node map for key with hsm handle: {}", handle);
  // Fetched here because the callback below is a plain lambda and cannot co_await.
  const auto executor = co_await asio::this_coro::executor;
  const auto limit = provider->key_options().timings.persistent_mitigation_reply_limit;
  auto tasks = provider->background_tasks();
  // Both tasks start under the tracker's lock, before the entry is visible: a reply that comes
  // at once finds the notifier, which keeps it for the await task.
  tracker->insert_or_join(handle, *node, [&](const std::shared_ptr<connection::MitigationNotifier>& notifier) {
    // The arguments are copied into the task's frame, since the references captured by the
    // surrounding lambda do not outlast this function.
    asio::co_spawn(executor, send_mitigation_request_to_server(key, connection, handle),
                   [token = tasks.track()](std::exception_ptr e) {
                     util::async::report_task_exception("persistent key mitigation send", e);
                   });
    // The token sits in the completion handler and so lasts until the task has finished, which the
    // waiting close depends on.
    asio::co_spawn(executor,
                   await_mitigation_response_from_server(tracker, notifier, provider->closing(), handle, *node, limit),
                   [token = tasks.track()](std::exception_ptr e) {
                     util::async::report_task_exception("persistent key mitigation await", e);
                   });
  });
  ORV_TRACE(kKeyMitigationTarget, "Successfully initiated mitigation for key with hsm handle: {}", handle);
  // Success means that the mitigation was initiated; whether the key gets renewed is not known
  // yet.
  co_return Result();
}

// ---- session keys ----

// The repair: extract the key's masked object from its HSM and insert it there again, under the
// tracker's write lock. Only a repair that succeeded empties the slot; a failed one stays there,
// so that later callers get its failure at once.
asio::awaitable<RepairResult> mitigate_ephemeral_key_and_delete_tracker(std::shared_ptr<EphemeralHsmKey> key,
                                                                        HsmConnectionPtr connection,
                                                                        std::shared_ptr<VorlinSession> session) {
  const uint64_t handle = key->hsm_handle();
  ORV_TRACE(kKeyMitigationTarget, "Initiating mitigation for key with handle: {} on HSM: {}", handle,
            connection->display());
  // The repair looks the tracker up itself and holds a shared reference, so the tracker and its
  // lock survive a removal from the map during the repair.
  auto tracker = co_await find_operation_tracker(handle, session);
  if (!tracker) {
    if (tracker.error().kind() == TK::GetProviderConnection) {
      co_return RepairResult(std::unexpected(MitigateEphemeralKeyError(EK::GetProviderConnection, {std::string(kProviderGone)})));
    }
    co_return RepairResult(
        std::unexpected(MitigateEphemeralKeyError(EK::OperationTrackerUnavailable, {tracker.error().display()})));
  }
  auto session_handle = co_await connection->get_hsm_management_session_handle();
  if (!session_handle) {
    co_return RepairResult(
        std::unexpected(MitigateEphemeralKeyError(EK::SessionHandleRetrieval, {session_handle.error().display()})));
  }
  {
    auto guard = co_await (*tracker)->lock.async_write(asio::use_awaitable);
    // Its object is renewed only in the HSM session it lives in, while its record lives: an
    // insertion under its handle in a later session would make an object nobody owns.
    if (!key->usable_on(*connection)) {
      const OperationTrackerError gone(OperationTrackerError::Kind::KeyUnavailable, {handle});
      co_return RepairResult(std::unexpected(MitigateEphemeralKeyError(EK::OperationTrackerUnavailable, {gone.display()})));
    }
    ORV_TRACE(kKeyMitigationTarget, "Masked object not available, extracting masked object.");
    MaskedObjectExtractor extractor;
    auto masked = co_await extractor.extract_masked_key_object(connection, *session_handle, handle);
    if (!masked) {
      co_return RepairResult(
          std::unexpected(MitigateEphemeralKeyError(EK::ExtractMaskedObject, {masked.error().display()})));
    }
    MaskedObjectInserter inserter;
    auto inserted = co_await inserter.insert_masked_object(connection, handle, *masked, *session_handle);
    // Wiped before the result is looked at, so that the failure return is covered as well as
    // success. OPENSSL_cleanse is used since a plain memset on a buffer that is not read again may
    // be optimized away.
    OPENSSL_cleanse(masked->data(), masked->size());
    if (!inserted) {
      co_return RepairResult(
          std::unexpected(MitigateEphemeralKeyError(EK::InsertMaskedObject, {inserted.error().display()})));
    }
  }
  // The first guard ended with its block; taking the lock again inside it would make the repair
  // wait for itself.
  auto guard = co_await (*tracker)->lock.async_write(asio::use_awaitable);
  if (!(*tracker)->repair) {
    co_return RepairResult(std::unexpected(MitigateEphemeralKeyError(EK::MitigateFutureUnavailable)));
  }
  (*tracker)->repair.reset();
  co_return RepairResult();
}

asio::awaitable<std::expected<void, MitigateEphemeralKeyError>> mitigate_ephemeral_key(
    std::shared_ptr<EphemeralHsmKey> key, std::shared_ptr<VorlinSession> session, HsmConnectionPtr connection) {
  using Result = std::expected<void, MitigateEphemeralKeyError>;
  const uint64_t handle = key->hsm_handle();
  ORV_TRACE(kKeyMitigationTarget, "Requested mitigation for key with hsm_handle: {}", handle);
  auto tracker = co_await find_operation_tracker(handle, session);
  if (!tracker) {
    if (tracker.error().kind() == TK::GetProviderConnection) {
      co_return Result(std::unexpected(MitigateEphemeralKeyError(EK::GetProviderConnection, {std::string(kProviderGone)})));
    }
    co_return Result(std::unexpected(MitigateEphemeralKeyError(EK::OperationTrackerUnavailable, {tracker.error().display()})));
  }
  std::optional<util::async::SharedFuture<RepairResult>> repair;
  {
    // The slot is tested and filled under one write lock, so of two callers arriving together the
    // first sets up the repair and the second joins it. The repair then uses the first caller's
    // key, connection and session.
    auto guard = co_await (*tracker)->lock.async_write(asio::use_awaitable);
    if (!(*tracker)->repair) (*tracker)->repair.emplace(mitigate_ephemeral_key_and_delete_tracker(key, connection, session));
    // Each caller takes its own copy, because a successful repair empties the slot while callers
    // still wait on the result.
    repair = (*tracker)->repair;
  }
  // Awaited after the guard is gone: the repair takes the same write lock and could not proceed
  // while this caller held it.
  auto repaired = co_await repair->get();
  if (!repaired) ORV_WARN(kKeyMitigationTarget, "Mitigation failed. Reason: {}", repaired.error().display());
  // Success means that the repair has ended; its failure is reported through the warning above.
  co_return Result();
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<OperationTracker>, OperationTrackerError>> find_operation_tracker(
    uint64_t key_handle, const std::shared_ptr<VorlinSession>& session) {
  using Result = std::expected<std::shared_ptr<OperationTracker>, OperationTrackerError>;
  auto provider = session->internal().provider_connection_arc();
  if (!provider) {
    co_return Result(std::unexpected(OperationTrackerError(TK::GetProviderConnection, {provider_gone().display()})));
  }
  ORV_TRACE(kKeyMitigationTarget, "Retrieved provider connection");
  auto tracker = co_await provider->ephemeral_key_trackers().get(key_handle);
  // No entry means that the handle was not tracked or has been removed. The caller gets
  // KeyUnavailable with the handle instead of a null tracker.
  if (!tracker) co_return Result(std::unexpected(OperationTrackerError(TK::KeyUnavailable, {key_handle})));
  co_return Result(std::move(tracker));
}

asio::awaitable<std::expected<void, MitigateKeyError>> initiate_key_mitigation(const HsmKey& key,
                                                                              std::shared_ptr<VorlinSession> session,
                                                                              HsmConnectionPtr connection) {
  using Result = std::expected<void, MitigateKeyError>;
  // key is a reference, so its record is taken out as a shared pointer before the first
  // suspension; from then on the caller's object is no longer needed.
  if (auto persistent = key.persistent()) {
    auto r = co_await mitigate_persistent_key(std::move(persistent), std::move(session), std::move(connection));
    if (!r) co_return Result(std::unexpected(MitigateKeyError(MitigateKeyError::Kind::Internal, core::Error(std::move(r).error()))));
    co_return Result();
  }
  // ephemeral() is not null here, as an HsmKey holds one of the two kinds and persistent() was
  // null. Unlike the persistent way, this one waits until the repair has ended.
  auto r = co_await mitigate_ephemeral_key(key.ephemeral(), std::move(session), std::move(connection));
  if (!r) co_return Result(std::unexpected(MitigateKeyError(MitigateKeyError::Kind::Internal, core::Error(std::move(r).error()))));
  co_return Result();
}

}  // namespace orvelant::keys
