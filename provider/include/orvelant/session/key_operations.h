// What a session does with keys across the cluster: resolving a key to its handle under the rule
// that a token key must be on at least two HSMs, refreshing which HSMs hold a token key (one
// search per handle at a time, shared by every caller), replicating new keys, deleting keys, and
// ending the life of session keys.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/keys/replication.h"
#include "orvelant/keys/server_key_cache.h"
#include "orvelant/session/session.h"

namespace orvelant::session {

inline constexpr std::string_view kKeyAvailabilityTarget =
    "orvelant_provider::zeph1::session::key_management::key_availability_handler::availability_handler_impl";

// ---- resolution and availability ----

struct ResolvedHandle {
  uint64_t hsm_handle = 0;
  bool availability_met = false;
};

// The key's handle and whether it may be used (a session key always; a token key once two HSMs
// hold it, or with the availability check disabled). For a token key a refresh of its HSMs starts
// in the background on every call; the answer waits for it only when the key is known on no
// usable HSM or on fewer than two.
asio::awaitable<std::expected<ResolvedHandle, GetHsmConnectionError>> get_hsm_handle(
    std::shared_ptr<VorlinSession> session, keys::HsmKey key);

// The rule without the option: a session key meets it; a token key on at least two HSMs.
bool is_key_availability_met(const keys::HsmKey& key);

// Joins the running refresh of the key's handle on this provider connection, or starts one (a
// probe of every listed connection not yet known to hold it), and copies what it publishes into
// `key`.
asio::awaitable<void> try_update_persistent_key_availability(std::shared_ptr<keys::PersistentHsmKey> key,
                                                            std::vector<HsmConnectionPtr> connections,
                                                            std::shared_ptr<cluster::SessionRegistry> provider);

// ---- replication ----

class SynchronizeKey {
 public:
  virtual ~SynchronizeKey() = default;
  // Never fails: the outcome is the key's set of node ids.
  virtual asio::awaitable<void> try_synchronize_key_to_cluster(keys::HsmKey key) = 0;
  // Both keys at once.
  virtual asio::awaitable<void> try_synchronize_key_pair_to_cluster(keys::HsmKey first, keys::HsmKey second);
};

// The provider's synchronizer: weak on its session (it does not keep it alive).
class ProviderKeySynchronizer final : public SynchronizeKey {
 public:
  ProviderKeySynchronizer(std::weak_ptr<VorlinSession> session, std::shared_ptr<keys::InsertMaskedObject> inserter,
                          std::shared_ptr<keys::UpdateServerKeyCache> server_key_cache);
  // With the product's inserter and key-cache notices.
  explicit ProviderKeySynchronizer(std::weak_ptr<VorlinSession> session);
  asio::awaitable<void> try_synchronize_key_to_cluster(keys::HsmKey key) override;
  // How the node ids of the HSMs are read (tests inject a node without one).
  void set_node_ids(keys::NodeIdsOf node_ids) { node_ids_ = std::move(node_ids); }

 private:
  struct CopiedKeys;
  std::weak_ptr<VorlinSession> session_;
  std::shared_ptr<CopiedKeys> copied_;  // with the product's inserter: for its copies taken late
  std::shared_ptr<keys::InsertMaskedObject> inserter_;
  std::shared_ptr<keys::UpdateServerKeyCache> server_key_cache_;
  keys::NodeIdsOf node_ids_;
};

// The node ids of the connections as the pool reads them (CC003 for a connection without one).
keys::NodeIdsOf pool_node_ids();

// Whether a new key is short of what its use will require: a token key on fewer than two HSMs
// while the provider applies the two-HSM rule to its use (disable_key_availability_check unset).
bool short_of_use(const keys::HsmKey& key, const cluster::KeyOptions& options);
// Whether a new token key was deleted while its copies were under way (its copies undone): no
// creation hands it out (the copying logged KS006).
bool deleted_while_made(const keys::HsmKey& key);
// Whether a new key is short of the copies it should have: a token key on fewer than two HSMs
// while the two-HSM rule applies to its use or the creation check
// (check_key_availability_at_creation) asks for it.
bool short_of_copies(const keys::HsmKey& key, const cluster::KeyOptions& options);
// The repair of the missing copies of a new token key: when replication left it short of copies,
// one more pass of `synchronizer` over the HSMs that still miss it (logged, KS003).
asio::awaitable<void> repair_missing_copies(SynchronizeKey& synchronizer, keys::HsmKey key,
                                            cluster::KeyOptions options);
// A new key still short of what its use requires after its repair, kept because the creation
// check is off: logged (KS003). Its use waits until the key is synchronised to more HSMs.
void report_key_kept_short(const keys::HsmKey& key, const cluster::KeyOptions& options);

// What a session key made through `session` starts when its last holder lets it go: on `ex`, a
// task the provider connection's close waits for drops the key's entry from the session's list
// and, while the key still names its object in the HSM session it was made in, forgets its
// tracker and deletes it on its HSM (as the session's clean-up would). Nothing once the provider
// connection is gone.
keys::SessionKeyRelease release_session_key(asio::any_io_executor ex, std::weak_ptr<VorlinSession> session,
                                            std::weak_ptr<cluster::SessionRegistry> provider);

// What becomes of a key whose creating request timed out (its caller was told Timeout) when the
// HSM's answer comes after all: on `ex`, a task the provider connection's close waits for deletes
// it on the HSM of `connection` that made it: a session key in the HSM session `made_in` it was
// made in, a token key (on that one HSM only) by its tombstone there, remembered for the HSM's
// return when the tombstone is missed. The session need not live by then (the caller may have
// closed it); nothing once the provider connection is gone. Called on the connection's reader: it
// only starts the task.
std::function<void(uint64_t handle)> late_key_deleter(asio::any_io_executor ex, std::weak_ptr<VorlinSession> session,
                                                      HsmConnectionPtr connection, uint64_t made_in);
// The same for the provider connection itself (the session's, taken while it lived).
std::function<void(uint64_t handle)> provider_late_key_deleter(asio::any_io_executor ex,
                                                               std::weak_ptr<cluster::SessionRegistry> provider,
                                                               HsmConnectionPtr connection, uint64_t made_in);

// ---- deletion ----

// Deletes the key: a session key on its HSM, a token key by a tombstone on every connected HSM.
// A token key's deletion that did not reach every HSM of the cluster (an HSM down, a tombstone
// request lost, or refused) is reported, Device(Disconnected), once at least one HSM tombstoned
// it: the HSMs that missed it are remembered and get the tombstone when they are back
// (resend_missed_tombstones). The session's delete_key, its one caller, has refused a read-only
// session already.
asio::awaitable<std::expected<void, core::DeleteObjectError>> delete_key(std::shared_ptr<VorlinSession> session,
                                                                         keys::HsmKey key);
// Whether a deletion failed because no HSM holds the key any more (nothing is left to delete).
bool key_already_gone(const core::DeleteObjectError& error);
// The session key on its one HSM; the key loses its connection.
asio::awaitable<std::expected<void, core::DeleteObjectError>> delete_ephemeral_object_internal(
    std::shared_ptr<VorlinSession> session, std::shared_ptr<keys::EphemeralHsmKey> key);

// What a login tells each HSM that took it, and what hsm_back_in_service tells an HSM connection
// that is back: the tombstones it missed of the user logged in now. Never fails; a connection back
// becomes Ready afterwards.
asio::awaitable<void> resend_missed_tombstones(HsmConnectionPtr connection,
                                               std::shared_ptr<cluster::SessionRegistry> provider);
// What the provider connection does when an HSM connection is back in service (connected and
// logged in again; cluster::VorlinConnectionOptions::back_in_service): the judgments of new copies
// left open for the logged-in user (keys::judge_undecided_copies, asked with the HSMs usable now
// and this one: an origin away at the login that re-ran them may be back), then the re-send of
// the tombstones this HSM missed, and, when the judgments found a key gone, those its copies'
// HSMs got. Never fails.
asio::awaitable<void> hsm_back_in_service(HsmConnectionPtr connection,
                                          std::shared_ptr<cluster::SessionRegistry> provider);
// What a login that `logged_in` took does first: the judgments of new copies that provider
// connections of the process left open for the logged-in user on this cluster
// (keys::judge_undecided_copies); the copies of a key found gone become pending tombstones, which
// the login's re-send then sends. Never fails.
asio::awaitable<void> judge_copies_left_undecided(std::vector<HsmConnectionPtr> logged_in,
                                                 std::shared_ptr<cluster::SessionRegistry> provider);
// Logs (UX000), once, the tombstones of key `handle` an HSM was not sent again (keys::PendingTombstones):
// called by the key's next deletion and by a search that finds it.
void report_given_up_tombstones(cluster::SessionRegistry& provider, uint64_t handle);

// ---- the end of session keys ----

// Deletes every session key of the session on its HSM (closing, logout) and forgets their
// trackers. Never fails.
asio::awaitable<void> clean_up_ephemeral_keys(std::shared_ptr<VorlinSession> session);

// Forgets a session key that ended (deleted, made a token key): its entry in the session's list
// (unless the entry names another live key) and its tracker.
asio::awaitable<void> forget_session_key(std::shared_ptr<VorlinSession> session,
                                         std::shared_ptr<keys::EphemeralHsmKey> key);

}  // namespace orvelant::session
