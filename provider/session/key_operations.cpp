#include "orvelant/session/key_operations.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "orvelant/cluster/connection_pool.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/availability.h"
#include "orvelant/keys/deletion.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/session/connection_choice.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/async/latch.h"
#include "orvelant/util/log.h"

namespace orvelant::session {

namespace {

using keys::HsmKey;
using keys::PersistentHsmKey;
using DeleteResult = std::expected<void, core::DeleteObjectError>;
constexpr std::string_view kProviderGone = "Underlying connection to provider was lost";

// The user logged in on the provider connection, as pending tombstones name it ("": nobody).
asio::awaitable<std::string> logged_in_user(cluster::SessionRegistry& provider) {
  auto guard = co_await provider.user_credential_store().read();
  const auto& credential = guard.credential();
  if (!credential) co_return std::string();
  co_return keys::user_identity(credential->user_type(), credential->username());
}

asio::awaitable<std::string> user_of(std::weak_ptr<cluster::SessionRegistry> weak_provider) {
  auto live = weak_provider.lock();
  if (!live) co_return std::string();
  co_return co_await logged_in_user(*live);
}

// Reports what ends a detached task early.
void log_task_end(std::string_view what, std::exception_ptr e) {
  // co_spawn passes a null exception pointer when the coroutine finished normally, so only tasks
  // that threw are logged.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ORV_ERROR(kKeyAvailabilityTarget, "IE000: {} ended with an exception: {}", what, ex.what());
  } catch (...) {
    // Exceptions of other types carry no text to log, but they are caught too: one that left a
    // completion handler would propagate out of the executor's run loop.
    ORV_ERROR(kKeyAvailabilityTarget, "IE000: {} ended with an exception", what);
  }
}

// The find task of one refresh: probes the connections, records what it found in `key` and
// publishes the key's node ids; dropping the sender at its end closes the channel.
asio::awaitable<void> trigger_persistent_key_find(std::shared_ptr<PersistentHsmKey> key,
                                                  std::vector<HsmConnectionPtr> connections,
                                                  util::async::WatchSender<keys::NodeIds> sender) {
  const std::vector<uint32_t> found =
      co_await keys::find_key_on_hsms(std::move(connections), key->hsm_handle(), key->available_nodes());
  for (uint32_t id : found) key->add_available_node(id);
  // Sends the key's whole list, not just this probe's finds, so receivers also learn of nodes
  // known before. When the send fails only a warning is due, because `key` itself has been updated
  // already.
  if (!sender.send(key->available_nodes())) {
    ORV_WARN(kKeyAvailabilityTarget, "Error sending availability node data for key: {}. Error: {}",
             key->hsm_handle(), "channel closed");
  }
}

// One refresh that any number of callers of one resolution wait for.
struct SharedRefresh {
  // Set when the refresh is over, whether it finished or threw. It carries no result: the waiter
  // reads the key's node list afterwards.
  util::async::Latch done;
};

// Puts a latch behind the shared search so that get_hsm_handle can start it in the background and
// decide later whether to wait. Arguments come by value because the task may outlive the call that
// spawned it.
asio::awaitable<void> run_refresh(std::shared_ptr<PersistentHsmKey> key, std::vector<HsmConnectionPtr> connections,
                                  std::shared_ptr<cluster::SessionRegistry> provider,
                                  std::shared_ptr<SharedRefresh> refresh) {
  co_await try_update_persistent_key_availability(std::move(key), std::move(connections), std::move(provider));
  refresh->done.set();
}

// Turns a failed connection lookup into a deletion error. When no HSM matches the key, its handle
// is of no use and the caller sees KeyHandleInvalid; the other kinds become a Disconnected device
// error.
core::DeleteObjectError delete_error_from(const GetHsmConnectionError& error) {
  if (error.kind() == GetHsmConnectionError::Kind::NoMatchingHsmFound) {
    return core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid);
  }
  return core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected);
}

// Erases the key's entry from the session's list when it names `key` or a key that is gone.
asio::awaitable<void> drop_list_entry(std::shared_ptr<VorlinSession> session, keys::SessionKeyId id,
                                      std::shared_ptr<keys::EphemeralHsmKey> key) {
  keys::SessionEphemeralKeys& list = session->internal().ephemeral_keys();
  auto guard = co_await list.lock.async_lock(asio::use_awaitable);
  auto it = list.keys.find(id);
  if (it == list.keys.end()) co_return;
  auto named = it->second.lock();
  // An entry that names a different live record stays, even though its id is the same.
  if (!named || named == key) list.keys.erase(it);
}

// Points the session's list at the record that took a released key's release over.
asio::awaitable<void> relist(std::shared_ptr<VorlinSession> session, keys::SessionKeyId id,
                             std::shared_ptr<keys::EphemeralHsmKey> key) {
  keys::SessionEphemeralKeys& list = session->internal().ephemeral_keys();
  auto guard = co_await list.lock.async_lock(asio::use_awaitable);
  // Overwrites the dead entry, or adds one if it was dropped meanwhile.
  list.keys[id] = key;
}

// The end of a session key its last holder let go. A key that still names its object (attached,
// in the HSM session it was made in) is deleted on its HSM and forgotten by the provider
// connection, as closing the session would; otherwise the handle may name another key by now and
// is left alone. When a search or a lookup by handle made a new record for the same object
// meanwhile, that record takes the release over and nothing is deleted. Either way the dead entry
// leaves the list of the session that made the key.
asio::awaitable<void> end_released_session_key(asio::any_io_executor ex, std::weak_ptr<VorlinSession> weak_session,
                                               std::shared_ptr<cluster::SessionRegistry> provider,
                                               keys::ReleasedSessionKey released) {
  const uint64_t handle = released.hsm_handle;
  const keys::SessionKeyId id{released.hsm_session, handle};
  std::shared_ptr<connection::HsmConnection> connection;
  if (released.hsm_connection) connection = released.hsm_connection->lock();
  // Handles are only meaningful within the HSM session that issued them. A key made in session 5
  // whose connection now reports session 6 gives false here, as does a connection that no longer
  // exists.
  const bool names_object = connection && connection->hsm_session() == released.hsm_session;
  if (names_object) {
    std::weak_ptr<cluster::SessionRegistry> weak_provider = provider;
    // The successor gets a release function of the same kind, so letting go of it leads back into
    // this routine.
    keys::SessionKeyRelease release = release_session_key(ex, weak_session, std::move(weak_provider));
    if (keys::EphemeralHsmKey::hand_release_over(id.hsm_session, handle, std::move(release))) {
      auto successor = keys::EphemeralHsmKey::live_record(id.hsm_session, handle);
      // The successor may be gone again by the time it is looked up, and then there is nothing to
      // relist.
      if (auto session = weak_session.lock(); session && successor) co_await relist(std::move(session), id, std::move(successor));
      co_return;
    }
  }
  // Without a live session there is no list to tidy, but the deletion below still goes ahead, as
  // it needs only the provider and the HSM connection.
  if (auto session = weak_session.lock()) {
    // A null record makes drop_list_entry erase only an entry whose key is gone, so a live record
    // listed under the same id meanwhile keeps its place.
    std::shared_ptr<keys::EphemeralHsmKey> gone;
    co_await drop_list_entry(std::move(session), id, std::move(gone));
  }
  if (!names_object) co_return;
  std::vector<uint64_t> forgotten{handle};
  co_await provider->ephemeral_key_trackers().remove(std::move(forgotten));
  ORV_TRACE(keys::kDeleteObjectTarget, "Deleting released session key with handle: {}", handle);
  // The connection may change its HSM session during the awaits above, so the request is given the
  // key's own session and not whichever is current when it is sent.
  std::optional<uint64_t> bound = released.hsm_session;
  auto deleted = co_await keys::delete_object_on_hsm(std::move(connection), handle, bound);
  // Nobody waits for this task's result, so a failed deletion can only be logged. The trackers
  // have forgotten the handle by now in either case.
  if (!deleted) {
    ORV_INFO(kKeyAvailabilityTarget, "Could not clean up ephemeral key from HSM. Reason: {}", deleted.error().display());
  }
}

}  // namespace

// Builds the function that a key record calls when it is released. The function is a plain
// callback and cannot await, so it spawns the real work on `ex` and returns at once. Session and
// provider are captured weakly, so a record that stores the function keeps neither of them alive.
keys::SessionKeyRelease release_session_key(asio::any_io_executor ex, std::weak_ptr<VorlinSession> session,
                                            std::weak_ptr<cluster::SessionRegistry> provider) {
  return [ex = std::move(ex), session = std::move(session), provider = std::move(provider)](
             keys::ReleasedSessionKey released) {
    // Without the provider connection every HSM session of it has ended.
    auto registry = provider.lock();
    if (!registry) return;
    // Fetched before `registry` is moved into the coroutine's arguments: the completion handler
    // needs a token too, and the order in which co_spawn's arguments are evaluated is not fixed.
    auto tasks = registry->background_tasks();
    asio::co_spawn(ex, end_released_session_key(ex, session, std::move(registry), std::move(released)),
                   [token = tasks.track()](std::exception_ptr e) {
                     util::async::report_task_exception("released session key", e);
                   });
  };
}

// ---- resolution and availability ----

bool is_key_availability_met(const HsmKey& key) {
  // An ephemeral key has no persistent part and counts as met, since it is not copied to other
  // HSMs.
  auto persistent = key.persistent();
  if (!persistent) return true;
  return keys::persistent_key_availability_met(persistent->hsm_handle(), persistent->available_nodes().size());
}

// Joins the search already running for this handle or starts one, then follows its channel until
// it closes. Callers may hold different key objects for one handle, so each copies the published
// ids into its own key.
asio::awaitable<void> try_update_persistent_key_availability(std::shared_ptr<PersistentHsmKey> key,
                                                            std::vector<HsmConnectionPtr> connections,
                                                            std::shared_ptr<cluster::SessionRegistry> provider) {
  const uint64_t handle = key->hsm_handle();
  auto ex = co_await asio::this_coro::executor;
  auto tasks = provider->background_tasks();
  keys::AvailabilitySearches& searches = provider->availability_searches();
  auto receiver = searches.insert_or_join(handle, [&](util::async::WatchSender<keys::NodeIds> sender) {
    // A probe that throws drops the sender as well when its coroutine frame is destroyed, so the
    // loop below ends in that case too.
    asio::co_spawn(ex, trigger_persistent_key_find(key, connections, std::move(sender)),
                   [token = tasks.track()](std::exception_ptr e) { log_task_end("Key availability search", e); });
  });
  for (;;) {
    std::optional<keys::NodeIds> published = co_await receiver.async_changed(asio::use_awaitable);
    if (!published) break;
    for (uint32_t id : *published) key->add_available_node(id);
  }
  // Comes after the channel has closed, so that callers arriving while the probe runs can still
  // join it.
  searches.remove(handle, receiver);
}

asio::awaitable<std::expected<ResolvedHandle, GetHsmConnectionError>> get_hsm_handle(
    std::shared_ptr<VorlinSession> session, HsmKey key) {
  using Result = std::expected<ResolvedHandle, GetHsmConnectionError>;
  auto provider = session->internal().provider_connection_arc();
  if (!provider) co_return Result(std::unexpected(GetHsmConnectionError(GetHsmConnectionError::Kind::ProviderDisconnected)));
  const uint64_t handle = key.hsm_handle();
  auto persistent = key.persistent();
  if (!persistent) co_return Result(ResolvedHandle{handle, true});
  // A token key that ended for this object (deleted) is no object (connection_choice.h).
  if (persistent->ended()) {
    co_return Result(std::unexpected(GetHsmConnectionError(GetHsmConnectionError::Kind::NoMatchingHsmFound)));
  }
  std::vector<HsmConnectionPtr> connections = co_await provider->get_hsm_connections();

  // The refresh asks only the HSMs whose node is known and not listed on the key yet: when there
  // is none it would find nothing, and none is started (waiting for it is then not waiting).
  const auto node_ids = co_await cluster::get_node_ids(connections);
  const std::vector<uint32_t> listed = persistent->available_nodes();  // ascending
  bool holding = false;
  bool unlisted = false;
  for (const auto& id : node_ids) {
    if (!id) continue;
    (std::binary_search(listed.begin(), listed.end(), *id) ? holding : unlisted) = true;
  }
  std::shared_ptr<SharedRefresh> refresh;
  if (unlisted) {
    refresh = std::make_shared<SharedRefresh>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_refresh(persistent, connections, provider, refresh),
                   [token = provider->background_tasks().track(), refresh](std::exception_ptr e) {
                     refresh->done.set();
                     log_task_end("Key availability refresh", e);
                   });
  }
  bool waited = false;
  if (!holding) {
    ORV_INFO(kKeyAvailabilityTarget, "Need to update available nodes on key {}", handle);
    if (refresh) co_await refresh->done.async_wait(asio::use_awaitable);
    waited = true;
  }
  if (provider->key_options().disable_key_availability_check) co_return Result(ResolvedHandle{handle, true});
  if (persistent->available_nodes().size() >= keys::kKeyAvailabilityRequirement) {
    co_return Result(ResolvedHandle{handle, true});
  }
  ORV_INFO(kKeyAvailabilityTarget, "Updating Key {} availability information from all nodes", handle);
  if (!waited && refresh) co_await refresh->done.async_wait(asio::use_awaitable);
  const std::vector<uint32_t> nodes = persistent->available_nodes();
  ORV_INFO(kKeyAvailabilityTarget, "Key {}, Availability: {}", handle, keys::node_list(nodes));
  co_return Result(ResolvedHandle{handle, nodes.size() >= keys::kKeyAvailabilityRequirement});
}

// ---- replication ----

asio::awaitable<void> SynchronizeKey::try_synchronize_key_pair_to_cluster(HsmKey first, HsmKey second) {
  // An asio awaitable does not run until it is awaited, so neither half has begun before join_all
  // takes both. The pair is finished when both halves are.
  std::vector<asio::awaitable<void>> both;
  both.push_back(try_synchronize_key_to_cluster(std::move(first)));
  both.push_back(try_synchronize_key_to_cluster(std::move(second)));
  co_await util::async::join_all(std::move(both));
}

// Wraps the connection pool's lookup in the function type that replication and tombstoning expect,
// so they receive the lookup as an argument.
keys::NodeIdsOf pool_node_ids() {
  return [](std::vector<HsmConnectionPtr> connections) { return cluster::get_node_ids(std::move(connections)); };
}

// Callers can supply their own inserter and cache updater, while the node id lookup is fixed to
// the pool's. The session is held weakly and locked anew on each call, so a synchronizer does not
// keep a session alive.
ProviderKeySynchronizer::ProviderKeySynchronizer(std::weak_ptr<VorlinSession> session,
                                                 std::shared_ptr<keys::InsertMaskedObject> inserter,
                                                 std::shared_ptr<keys::UpdateServerKeyCache> server_key_cache)
    : session_(std::move(session)),
      inserter_(std::move(inserter)),
      server_key_cache_(std::move(server_key_cache)),
      node_ids_(pool_node_ids()) {}

// The token keys a synchronizer copies, by handle, with the node ids of the HSMs each was made on
// (its origins, as known when its first copying began): what a copy taken after its insertion
// timed out belongs to, and whom to ask whether the key is still there.
struct ProviderKeySynchronizer::CopiedKeys {
  struct Copied {
    std::shared_ptr<PersistentHsmKey> key;
    std::vector<uint32_t> origins;
  };
  std::mutex mu;
  std::map<uint64_t, Copied> by_handle;  // guarded by mu
  void remember(const std::shared_ptr<PersistentHsmKey>& key);
  std::optional<Copied> find(uint64_t handle) {
    std::lock_guard lock(mu);
    auto it = by_handle.find(handle);
    if (it == by_handle.end()) return std::nullopt;
    return it->second;
  }
};

void ProviderKeySynchronizer::CopiedKeys::remember(const std::shared_ptr<PersistentHsmKey>& key) {
  std::lock_guard lock(mu);
  Copied& entry = by_handle[key->hsm_handle()];
  // A second copying of the same key (its repair) keeps the origins of the first.
  if (entry.key != key) entry = Copied{key, key->available_nodes()};
}

namespace {

// A copy an HSM took after its insertion timed out, of a key this process has not ended: the
// key's origins are asked first (another process may have deleted it meanwhile, its tombstones
// ahead of the copy); a key gone from them loses the copy, otherwise the copy stays with the key.
asio::awaitable<void> judge_late_copy(std::shared_ptr<cluster::SessionRegistry> provider,
                                      std::shared_ptr<PersistentHsmKey> key, std::vector<uint32_t> origins,
                                      HsmConnectionPtr connection, uint64_t handle) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<HsmConnectionPtr> asked;
  for (auto& c : co_await provider->get_all_hsm_connections()) {
    if (c == connection) continue;
    const std::optional<uint32_t> id = c->node_id_now();
    if (id && std::ranges::find(origins, *id) != origins.end()) asked.push_back(std::move(c));
  }
  bool gone = false;
  if (!asked.empty()) gone = (co_await keys::ask_origins(std::move(asked), handle)).says == keys::OriginsSay::Gone;
  if (!gone && !key->late_copy(connection)) {
    ORV_WARN(keys::kSynchronizeClusterTarget,
             "KS004: HSM {} took a copy of key {} after its insertion timed out; it stays while the key does",
             connection->display(), handle);
    co_return;
  }
  provider_late_key_deleter(ex, provider, std::move(connection), 0)(handle);
}

}  // namespace

// A copy an HSM took after its insertion timed out stays while its key does (the creation may
// have counted the HSM through a later copy, and the caller holds the key): it is tombstoned
// there, as a key made late is, once the key has ended (refused or deleted, here or by another
// process as its origins tell), now or at its end.
ProviderKeySynchronizer::ProviderKeySynchronizer(std::weak_ptr<VorlinSession> session)
    : ProviderKeySynchronizer(session, nullptr, std::make_shared<keys::UpdateServerKeyCacheImpl>()) {
  copied_ = std::make_shared<CopiedKeys>();
  // Taken now: the session may be closed when a late copy is answered.
  std::weak_ptr<cluster::SessionRegistry> provider;
  if (auto live = session.lock()) provider = live->internal().provider_connection_arc();
  inserter_ = std::make_shared<keys::MaskedObjectInserter>(
      [provider, copied = copied_](asio::any_io_executor ex, HsmConnectionPtr connection, uint64_t handle) {
        std::optional<CopiedKeys::Copied> found = copied->find(handle);
        auto registry = provider.lock();
        if (found && !found->key->ended() && registry) {
          auto tasks = registry->background_tasks();
          asio::co_spawn(ex,
                         judge_late_copy(std::move(registry), std::move(found->key), std::move(found->origins),
                                         std::move(connection), handle),
                         [token = tasks.track()](std::exception_ptr e) {
                           util::async::report_task_exception("judgment of a late copy", e);
                         });
          return;
        }
        if (found && !found->key->late_copy(connection)) {
          ORV_WARN(keys::kSynchronizeClusterTarget,
                   "KS004: HSM {} took a copy of key {} after its insertion timed out; it stays while the key does",
                   connection->display(), handle);
          return;
        }
        provider_late_key_deleter(std::move(ex), provider, std::move(connection), 0)(handle);
      });
}

asio::awaitable<void> ProviderKeySynchronizer::try_synchronize_key_to_cluster(HsmKey key) {
  auto session = session_.lock();
  if (!session) {
    ORV_WARN(keys::kSynchronizeClusterTarget, "UX000: Expected to find session. No session found. Key has not been synced.");
    co_return;
  }
  const uint64_t handle = key.hsm_handle();
  if (auto ephemeral = key.ephemeral()) {
    // The session that makes a key holds its record's release and lists it; a record that has
    // an owner already (another key object of the same object) keeps it.
    auto provider = session->internal().provider_connection_arc();
    bool owner = true;
    if (provider) {
      auto ex = co_await asio::this_coro::executor;
      keys::SessionKeyRelease release = release_session_key(ex, session_, provider);
      owner = ephemeral->claim_release(std::move(release));
    }
    if (owner) {
      keys::SessionEphemeralKeys& list = session->internal().ephemeral_keys();
      auto guard = co_await list.lock.async_lock(asio::use_awaitable);
      list.keys[keys::SessionKeyId::of(*ephemeral)] = ephemeral;
    }
    if (provider) {
      if (owner) co_await provider->ephemeral_key_trackers().track(handle);
    } else {
      ORV_WARN(kKeyAvailabilityTarget, "Could not track ephemeral key. Reason: {}", kProviderGone);
    }
    auto connection = co_await get_hsm_connection_for_key(session, key);
    if (!connection) {
      ORV_WARN(keys::kSynchronizeClusterTarget, "HsmConnection lost for ephemeral key. Error {}",
               connection.error().display());
      co_return;
    }
    auto done = co_await server_key_cache_->mark_key_op_done_in_server(*connection);
    if (!done) {
      ORV_WARN(keys::kSynchronizeClusterTarget, "Error marking key op done in hsm_connection {}. Error {}",
               (*connection)->display(), done.error().display());
    }
    co_return;
  }
  auto persistent = key.persistent();
  auto connections = co_await get_hsm_connections(session);
  std::vector<HsmConnectionPtr> targets;
  if (connections) {
    targets = std::move(*connections);
  } else {
    ORV_WARN(keys::kSynchronizeClusterTarget,
             "KS002: Cannot replicate new key {} because there was a problem retrieving the HSM connections: {}",
             handle, connections.error().display());
  }
  std::optional<std::span<const uint8_t>> masked;
  if (persistent->key_data()) masked = std::span<const uint8_t>(*persistent->key_data());
  if (copied_) copied_->remember(persistent);
  const keys::ReplicationParts parts{inserter_, server_key_cache_, node_ids_};
  // A deletion of the key while its copies are under way ends it, and its copies are undone.
  auto provider = session->internal().provider_connection_arc();
  keys::CopiesJudge judge;
  judge.key = persistent;
  if (provider) {
    judge.deletions = &provider->token_key_deletions();
    judge.pending = &provider->pending_tombstones();
    std::weak_ptr<cluster::SessionRegistry> weak_provider = provider;
    judge.user = [weak_provider] { return user_of(weak_provider); };
    auto ex = co_await asio::this_coro::executor;
    judge.detach = [ex, tasks = provider->background_tasks()](asio::awaitable<void> task) mutable {
      asio::co_spawn(ex, std::move(task), [token = tasks.track()](std::exception_ptr e) {
        util::async::report_task_exception("judgment of new copies", e);
      });
    };
    judge.closing = provider->closing();
    judge.owner = provider;
  }
  const std::vector<uint32_t> ids = co_await keys::replicate_persistent_key(
      std::move(targets), handle, masked, persistent->available_nodes(), parts, judge);
  for (uint32_t id : ids) persistent->add_available_node(id);
}

// True only for a persistent key with too few copies while the check is enabled. Ephemeral keys
// give false, because is_key_availability_met counts them as met.
bool short_of_use(const HsmKey& key, const cluster::KeyOptions& options) {
  return !options.disable_key_availability_check && !is_key_availability_met(key);
}

bool deleted_while_made(const HsmKey& key) {
  auto persistent = key.persistent();
  return persistent && persistent->ended();
}

bool short_of_copies(const HsmKey& key, const cluster::KeyOptions& options) {
  if (options.disable_key_availability_check && !options.check_key_availability_at_creation) return false;
  return !is_key_availability_met(key);
}

void report_key_kept_short(const HsmKey& key, const cluster::KeyOptions& options) {
  if (!short_of_use(key, options)) return;
  auto persistent = key.persistent();
  ORV_WARN(keys::kSynchronizeClusterTarget,
           "KS003: New key {} is kept on {} HSMs; its use needs it on {}, which it is once it is synchronised to more "
           "HSMs",
           key.hsm_handle(), persistent ? persistent->available_nodes().size() : 0, keys::kKeyAvailabilityRequirement);
}

asio::awaitable<void> repair_missing_copies(SynchronizeKey& synchronizer, HsmKey key, cluster::KeyOptions options) {
  if (deleted_while_made(key) || !short_of_copies(key, options)) co_return;
  auto persistent = key.persistent();
  ORV_WARN(keys::kSynchronizeClusterTarget, "KS003: New key {} is on {} HSMs; copying it again to the HSMs that miss it",
           key.hsm_handle(), persistent ? persistent->available_nodes().size() : 0);
  co_await synchronizer.try_synchronize_key_to_cluster(std::move(key));
}

namespace {

asio::awaitable<void> delete_late_key(std::shared_ptr<cluster::SessionRegistry> provider, HsmConnectionPtr connection,
                                      uint64_t made_in, uint64_t handle) {
  DeleteResult deleted;
  if (keys::is_ephemeral_handle(handle)) {
    // A search or a lookup by handle may have found the key meanwhile: its record ends first, so
    // that its objects never name the freed handle (nor a later object under it).
    if (auto found = keys::EphemeralHsmKey::live_record(made_in, handle)) {
      auto ending = co_await found->hold_for_ending();
      co_await found->cleanup_hsm_connection_if_present(connection);
    }
    std::optional<uint64_t> bound = made_in;
    deleted = co_await keys::delete_object_on_hsm(std::move(connection), handle, bound);
  } else {
    keys::UpdateServerKeyCacheImpl cache;
    const keys::NodeIdsOf node_ids = pool_node_ids();
    // Read first: a tombstone that misses waits for the HSM's return with it.
    keys::FingerprintRead fingerprint = co_await keys::read_fingerprint(connection, handle);
    std::vector<HsmConnectionPtr> made_on{connection};
    // Key objects of the handle made up to now name this key: the stamp is taken before the
    // tombstone goes, not when it is found missed (a later key may take the handle meanwhile).
    const uint64_t deleted_at = keys::token_key_ends_clock();
    keys::TombstoneReport report = co_await keys::tombstone_and_report(std::move(made_on), handle, cache, node_ids);
    if (!report.missed.empty()) {
      const std::string user = co_await logged_in_user(*provider);
      provider->pending_tombstones().remember(connection->display(),
                                              keys::PendingTombstone{handle, user, fingerprint.fingerprint, deleted_at});
      ORV_WARN(keys::kDeleteObjectTarget,
               "KS005: Key {} is tombstoned on 0 of 1 HSMs; not on {}; the tombstone goes again to each HSM that "
               "missed it when it is back",
               handle, connection->display());
      co_return;
    }
    // An HSM that holds no such object has no copy left to delete (the key's deletion went first).
    if (report.accepted.empty() && report.absent.empty() && report.first_error) {
      deleted = std::unexpected(std::move(*report.first_error));
    }
  }
  if (deleted) {
    ORV_INFO(keys::kDeleteObjectTarget, "Deleted key {} that was made after its request timed out", handle);
  } else {
    ORV_ERROR(keys::kDeleteObjectTarget,
              "UX000: Unable to delete key {} that was made after its request timed out because of {}. Please clean "
              "up the key manually.",
              handle, deleted.error().display());
  }
  (void)provider;  // pinned for the task's run: the close waits for it
}

}  // namespace

std::function<void(uint64_t handle)> late_key_deleter(asio::any_io_executor ex, std::weak_ptr<VorlinSession> session,
                                                      HsmConnectionPtr connection, uint64_t made_in) {
  // The provider connection is taken now: the session that made the key may be closed by the time
  // the late answer comes, and the key must go all the same.
  std::weak_ptr<cluster::SessionRegistry> weak_provider;
  if (auto live = session.lock()) weak_provider = live->internal().provider_connection_arc();
  return provider_late_key_deleter(std::move(ex), std::move(weak_provider), std::move(connection), made_in);
}

std::function<void(uint64_t handle)> provider_late_key_deleter(asio::any_io_executor ex,
                                                               std::weak_ptr<cluster::SessionRegistry> provider,
                                                               HsmConnectionPtr connection, uint64_t made_in) {
  std::weak_ptr<connection::HsmConnection> weak_connection = connection;
  return [ex = std::move(ex), weak_provider = std::move(provider), weak_connection = std::move(weak_connection),
          made_in](uint64_t handle) {
    auto registry = weak_provider.lock();
    auto made_on = weak_connection.lock();
    if (!registry || !made_on) return;
    ORV_WARN(keys::kDeleteObjectTarget, "KS004: HSM {} made key {} after its request timed out; deleting it",
             made_on->display(), handle);
    auto tasks = registry->background_tasks();
    asio::co_spawn(ex, delete_late_key(std::move(registry), std::move(made_on), made_in, handle),
                   [token = tasks.track()](std::exception_ptr e) {
                     util::async::report_task_exception("late key deletion", e);
                   });
  };
}

// ---- deletion ----

bool key_already_gone(const core::DeleteObjectError& error) {
  if (error.kind() != core::DeleteObjectError::Kind::KeyUsage) return false;
  const auto* usage = dynamic_cast<const core::CommonKeyUsageError*>(error.inner());
  return usage != nullptr && usage->kind() == core::CommonKeyUsageError::Kind::KeyHandleInvalid;
}

asio::awaitable<DeleteResult> delete_ephemeral_object_internal(std::shared_ptr<VorlinSession> session,
                                                              std::shared_ptr<keys::EphemeralHsmKey> key) {
  // One ending of the record at a time: a deletion or persist through another of its objects that
  // ran first has ended it, and its handle is no longer the key's to name.
  auto ending = co_await key->hold_for_ending();
  const auto invalid = [] {
    return DeleteResult(std::unexpected(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid)));
  };
  if (key->ended()) co_return invalid();
  auto connection = co_await get_hsm_connection_for_ephemeral_key(session, key);
  // Returns before the record is ended, so a lookup that fails here does not use up the key.
  if (!connection) {
    ORV_ERROR(keys::kDeleteObjectTarget, "DeleteObjectError: {}", connection.error().display());
    co_return DeleteResult(std::unexpected(delete_error_from(connection.error())));
  }
  // The record ends here for every holder; the request names the key in its own HSM session.
  std::optional<uint64_t> bound = key->hsm_session();
  // Ending comes before the request, so a deletion the HSM then fails does not bring the record
  // back: another attempt stops at the ended() check with KeyHandleInvalid.
  if (!co_await key->cleanup_hsm_connection_if_present(*connection)) co_return invalid();
  co_return co_await keys::delete_object_on_hsm(*connection, key->hsm_handle(), bound);
}

namespace {

// How many times in all a token key's deletion reads an HSM's fingerprint of the key when the HSM
// answers a read with an error: a missed tombstone is sent again only with a fingerprint to
// compare, so one failed read would spare the key on every HSM that missed it. A read the HSM
// did not answer (time-out, lost connection) is not tried again: that would hold the delete for
// several time-outs of one slow HSM.
constexpr int kFingerprintReads = 3;

asio::awaitable<keys::FingerprintRead> read_fingerprint_retried(HsmConnectionPtr connection, uint64_t handle) {
  keys::FingerprintRead read;
  for (int attempt = 0; attempt < kFingerprintReads; ++attempt) {
    read = co_await keys::read_fingerprint(connection, handle);
    if (read.outcome != keys::FingerprintRead::Outcome::Failed || !read.answered) break;
  }
  co_return read;
}

// A token key's tombstones on every usable HSM; the HSMs that missed it (not usable now, or their
// request lost) are remembered for their return, and a deletion that did not reach every HSM is
// reported once one HSM took it or may have (`reached` is set then: the key may be gone).
asio::awaitable<DeleteResult> tombstone_persistent_key(std::shared_ptr<VorlinSession> session, uint64_t handle,
                                                       bool& reached) {
  auto connections = co_await get_hsm_connections(session);
  if (!connections) co_return DeleteResult(std::unexpected(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  auto provider = session->internal().provider_connection_arc();
  // Copies of the key that land while this runs are tombstoned by their copying.
  const keys::TokenKeyDeletions::Deleting deleting(provider ? &provider->token_key_deletions() : nullptr, handle);
  std::vector<HsmConnectionPtr> all;
  if (provider) all = co_await provider->get_all_hsm_connections();
  if (connections->empty()) {
    co_return DeleteResult(std::unexpected(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  }
  keys::UpdateServerKeyCacheImpl cache;
  const keys::NodeIdsOf node_ids = pool_node_ids();
  const std::vector<HsmConnectionPtr> usable = *connections;
  if (provider) report_given_up_tombstones(*provider, handle);
  // What tells the key's object from a later one under its handle, read while it is live: an HSM
  // that misses the tombstone gets it again only while its object still has this fingerprint.
  std::vector<asio::awaitable<keys::FingerprintRead>> reads;
  for (const auto& c : usable) reads.push_back(read_fingerprint_retried(c, handle));
  const std::vector<keys::FingerprintRead> fingerprints = co_await util::async::join_all(std::move(reads));
  // Key objects of the handle made up to now name this key: the stamp of a tombstone that misses
  // is taken before the tombstones go, not when the miss is known.
  const uint64_t deleted_at = keys::token_key_ends_clock();
  keys::TombstoneReport report = co_await keys::tombstone_and_report(std::move(*connections), handle, cache, node_ids);
  // A tombstone that went out and got no answer may have been taken: the key may be gone, so it
  // ends for its key objects as a taken one does, and waits for those HSMs' return. The deletion
  // stands only once an HSM accepted; otherwise the caller is told the first failure.
  const bool stands = !report.accepted.empty();
  if (!stands && report.unanswered.empty()) {
    if (report.first_error) co_return DeleteResult(std::unexpected(std::move(*report.first_error)));
    co_return DeleteResult();
  }
  reached = true;
  if (stands && provider) {
    if (auto tracker = provider->persistent_key_mitigation_tracker()) tracker->remove_key(handle);
  }
  std::optional<keys::ObjectFingerprint> any_fingerprint;  // of another HSM's copy, for an HSM not asked
  for (const auto& f : fingerprints) {
    if (f.fingerprint && !any_fingerprint) any_fingerprint = f.fingerprint;
  }
  // An HSM that held no copy when its tombstone came may hold one now: a copy under way from
  // another provider connection lands after its tombstone was answered, and that maker judged the
  // key by an origin that took its tombstone only after that. Every answer is in now, so a copy
  // that has not landed yet lands after the origin's tombstone, and its maker undoes it.
  // Only an HSM that held no object under the handle before the tombstones is asked again: one that
  // held it and answered that it holds no such object is taken at its word.
  std::vector<HsmConnectionPtr> held_none;
  // (Not when none took it: the key is only thought gone.)
  for (const auto& c : report.absent) {
    if (!stands) break;
    auto at = std::ranges::find(usable, c);
    if (at == usable.end()) continue;
    const keys::FingerprintRead& before = fingerprints[static_cast<size_t>(at - usable.begin())];
    if (before.outcome == keys::FingerprintRead::Outcome::NoSuchObject) held_none.push_back(c);
  }
  if (!held_none.empty()) {
    keys::TombstoneReport landed =
        co_await keys::tombstone_copies_that_landed(std::move(held_none), handle, any_fingerprint, cache, node_ids);
    report.accepted.insert(report.accepted.end(), landed.accepted.begin(), landed.accepted.end());
    report.missed.insert(report.missed.end(), landed.missed.begin(), landed.missed.end());
    report.refused.insert(report.refused.end(), landed.refused.begin(), landed.refused.end());
  }
  // The HSMs of the cluster that are down now missed the tombstone too.
  std::vector<HsmConnectionPtr> missed = std::move(report.missed);
  for (const auto& c : all) {
    if (std::ranges::find(usable, c) == usable.end()) missed.push_back(c);
  }
  if (missed.empty() && report.refused.empty()) co_return DeleteResult();
  std::string user;
  if (provider) user = co_await logged_in_user(*provider);
  std::vector<std::string> named;
  for (const auto& c : missed) {
    named.push_back(c->display());
    if (!provider) continue;
    keys::PendingTombstone pending{handle, user, any_fingerprint, deleted_at};
    if (auto at = std::ranges::find(usable, c); at != usable.end()) {
      const keys::FingerprintRead& own = fingerprints[static_cast<size_t>(at - usable.begin())];
      if (own.fingerprint) pending.fingerprint = own.fingerprint;
    }
    provider->pending_tombstones().remember(c->display(), std::move(pending));
  }
  for (const auto& c : report.refused) named.push_back(fmt::format("{} (refused)", c->display()));
  ORV_WARN(keys::kDeleteObjectTarget,
           "KS005: Key {} is tombstoned on {} of {} HSMs; not on {}; the tombstone goes again to each HSM that missed "
           "it when it is back",
           handle, report.accepted.size(), report.accepted.size() + missed.size() + report.refused.size(),
           fmt::join(named, ", "));
  if (!stands && report.first_error) co_return DeleteResult(std::unexpected(std::move(*report.first_error)));
  co_return DeleteResult(std::unexpected(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
}

// The end of a token key for its key objects (key_operations.h: end_token_key).
asio::awaitable<void> end_and_tombstone_late_copies(std::shared_ptr<PersistentHsmKey> key) {
  const uint64_t handle = key->hsm_handle();
  std::vector<HsmConnectionPtr> late;
  for (const keys::HsmConnectionRef& weak : key->end()) {
    if (auto c = weak.lock(); c && std::ranges::find(late, c) == late.end()) late.push_back(std::move(c));
  }
  if (late.empty()) co_return;
  ORV_WARN(keys::kDeleteObjectTarget,
           "KS004: Key {} ended; the copies {} HSMs took after their insertion timed out are tombstoned", handle,
           late.size());
  keys::UpdateServerKeyCacheImpl cache;
  const keys::NodeIdsOf node_ids = pool_node_ids();
  auto tombstoned = co_await keys::tombstone_on_every_hsm(std::move(late), handle, cache, node_ids);
  if (!tombstoned && !key_already_gone(tombstoned.error())) {
    ORV_ERROR(keys::kDeleteObjectTarget, "UX000: Unable to tombstone the late copies of deleted key {}: {}", handle,
              tombstoned.error().display());
  }
}

// A token key's deletion through one of its key objects: refused as no object once the key ended
// for it (its handle may name another key now); once one HSM tombstoned it, may have (its
// tombstone went unanswered), or none holds it any more, it ends for every key object of its
// handle, and its late copies go.
asio::awaitable<DeleteResult> delete_persistent_key(std::shared_ptr<VorlinSession> session,
                                                    std::shared_ptr<PersistentHsmKey> key) {
  if (key->ended()) {
    co_return DeleteResult(std::unexpected(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid)));
  }
  bool reached = false;
  DeleteResult result = co_await tombstone_persistent_key(std::move(session), key->hsm_handle(), reached);
  if (reached || result || key_already_gone(result.error())) co_await end_and_tombstone_late_copies(key);
  co_return result;
}

}  // namespace

void report_given_up_tombstones(cluster::SessionRegistry& provider, uint64_t handle) {
  for (const std::string& why : provider.pending_tombstones().take_given_up(handle)) {
    ORV_WARN(keys::kDeleteObjectTarget, "UX000: An earlier tombstone of key {} was given up; {}", handle, why);
  }
}

namespace {

asio::awaitable<std::vector<HsmConnectionPtr>> usable_hsms(std::shared_ptr<cluster::SessionRegistry> provider) {
  co_return co_await provider->get_hsm_connections();
}

// The HSMs a re-send reads the fingerprint on, for the key objects made since the deletion.
keys::ClusterHsmsOf usable_hsms_of(const std::shared_ptr<cluster::SessionRegistry>& provider) {
  return [provider] { return usable_hsms(provider); };
}

}  // namespace

asio::awaitable<void> resend_missed_tombstones(HsmConnectionPtr connection,
                                               std::shared_ptr<cluster::SessionRegistry> provider) {
  const std::string user = co_await logged_in_user(*provider);
  if (user.empty()) co_return;
  keys::UpdateServerKeyCacheImpl cache;
  const keys::NodeIdsOf node_ids = pool_node_ids();
  const keys::ClusterHsmsOf hsms = usable_hsms_of(provider);
  co_await keys::resend_missed_tombstones(std::move(connection), user, provider->pending_tombstones(), cache, node_ids,
                                          hsms);
}

asio::awaitable<void> hsm_back_in_service(HsmConnectionPtr connection,
                                          std::shared_ptr<cluster::SessionRegistry> provider) {
  const std::string user = co_await logged_in_user(*provider);
  if (user.empty()) co_return;
  keys::UpdateServerKeyCacheImpl cache;
  const keys::NodeIdsOf node_ids = pool_node_ids();
  // The judgments of copies left open for the user come first: the HSM back may be an origin the
  // login that re-ran them could not ask. They are asked with the HSMs usable now and this one;
  // the copies of a key found gone then get their tombstones on those HSMs too.
  std::vector<HsmConnectionPtr> asked = co_await provider->get_hsm_connections();
  std::erase_if(asked,
                [&](const HsmConnectionPtr& c) { return c == connection || c->display() == connection->display(); });
  asked.insert(asked.begin(), connection);
  const bool judged = co_await keys::judge_undecided_copies(asked, user, provider->pending_tombstones());
  if (!judged) asked.resize(1);
  const keys::ClusterHsmsOf hsms = usable_hsms_of(provider);
  std::vector<asio::awaitable<void>> resends;
  resends.reserve(asked.size());
  for (auto& c : asked) {
    resends.push_back(
        keys::resend_missed_tombstones(std::move(c), user, provider->pending_tombstones(), cache, node_ids, hsms));
  }
  co_await util::async::join_all(std::move(resends));
}

asio::awaitable<void> judge_copies_left_undecided(std::vector<HsmConnectionPtr> logged_in,
                                                 std::shared_ptr<cluster::SessionRegistry> provider) {
  const std::string user = co_await logged_in_user(*provider);
  co_await keys::judge_undecided_copies(std::move(logged_in), user, provider->pending_tombstones());
}

asio::awaitable<DeleteResult> delete_key(std::shared_ptr<VorlinSession> session, HsmKey key) {
  const uint64_t handle = key.hsm_handle();
  DeleteResult result;
  if (auto ephemeral = key.ephemeral()) {
    ORV_TRACE(keys::kDeleteObjectTarget, "Deleting ephemeral key with handle: {}", handle);
    result = co_await delete_ephemeral_object_internal(session, ephemeral);
    if (result) co_await forget_session_key(session, std::move(ephemeral));
  } else {
    result = co_await delete_persistent_key(session, key.persistent());
  }
  if (!result) co_return result;
  ORV_INFO(keys::kDeleteObjectTarget, "Successfully deleted key handle on the HSM: {}(0x{:08X})", handle, handle);
  co_return result;
}

// ---- the end of session keys ----

asio::awaitable<void> clean_up_ephemeral_keys(std::shared_ptr<VorlinSession> session) {
  keys::SessionEphemeralKeys& list = session->internal().ephemeral_keys();
  // Held to the end, through the deletions too, so nothing awaited here may take this lock. That
  // is why the keys go through delete_ephemeral_object_internal and not delete_key, whose
  // forget_session_key would wait for the lock forever.
  auto guard = co_await list.lock.async_lock(asio::use_awaitable);
  // Empties the list in one step, so a second run finds nothing to delete again.
  auto entries = std::exchange(list.keys, {});
  std::vector<uint64_t> handles;
  std::vector<asio::awaitable<void>> deletions;
  for (auto& [id, weak] : entries) {
    // Collected before the liveness test, because the trackers have to forget the handles of dead
    // records too; only live records get a deletion below.
    handles.push_back(id.hsm_handle);
    auto key = weak.lock();
    if (!key) continue;
    // The lambda takes parameters in place of captures on purpose: parameters are stored in the
    // coroutine frame, while captures would vanish with this temporary lambda before join_all runs
    // the coroutine. Each coroutine logs its own failed deletion, so one failure does not stop the
    // rest.
    deletions.push_back([](std::shared_ptr<VorlinSession> s,
                           std::shared_ptr<keys::EphemeralHsmKey> k) -> asio::awaitable<void> {
      auto deleted = co_await delete_ephemeral_object_internal(std::move(s), std::move(k));
      if (!deleted) {
        ORV_INFO(kKeyAvailabilityTarget, "Could not clean up ephemeral key from HSM. Reason: {}",
                 deleted.error().display());
      }
    }(session, key));
  }
  co_await util::async::join_all(std::move(deletions));
  auto provider = session->internal().provider_connection_arc();
  if (!provider) {
    ORV_WARN(kKeyAvailabilityTarget, "Could not clean up ephemeral key from HSM. Reason: {}", kProviderGone);
    co_return;
  }
  co_await provider->ephemeral_key_trackers().remove(std::move(handles));
}

// Drops the key from the session's list and then from the provider's trackers, without contacting
// the HSM. Handle and id are read first because `key` is moved into the first call. It takes the
// list lock, so the caller must not hold it.
asio::awaitable<void> forget_session_key(std::shared_ptr<VorlinSession> session,
                                         std::shared_ptr<keys::EphemeralHsmKey> key) {
  const uint64_t handle = key->hsm_handle();
  const keys::SessionKeyId id = keys::SessionKeyId::of(*key);
  co_await drop_list_entry(session, id, std::move(key));
  auto provider = session->internal().provider_connection_arc();
  if (!provider) co_return;
  std::vector<uint64_t> forgotten{handle};
  co_await provider->ephemeral_key_trackers().remove(std::move(forgotten));
}

}  // namespace orvelant::session
