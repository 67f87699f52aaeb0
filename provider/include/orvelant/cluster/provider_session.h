// Provider sessions as the cluster connection keeps them: session ids, the session list of one
// provider connection, and the session object the connection hands out. The session object holds
// its type, its id and a weak reference to its connection; its operations are the session layer's
// (provider/session/, library provider_session), which the connection reaches only through the
// session maker it is given.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/cluster/user_credential.h"
#include "orvelant/core/authentication.h"
#include "orvelant/core/session.h"
#include "orvelant/keys/availability_searches.h"
#include "orvelant/keys/ephemeral_keys.h"
#include "orvelant/keys/pending_tombstones.h"
#include "orvelant/keys/token_key_deletions.h"
#include "orvelant/util/async/latch.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/async/task_tracker.h"
#include "orvelant/util/secret.h"

namespace orvelant::connection {
class HsmConnection;
class PersistentKeyMitigationTracker;
}

namespace orvelant::cluster {

inline constexpr std::string_view kSessionCreationTarget =
    "orvelant_provider::zeph1::connection::session_creation";
inline constexpr std::string_view kSessionTarget = "orvelant_provider::zeph1::session";

using HsmConnectionPtr = std::shared_ptr<connection::HsmConnection>;

// The initial administrator's password on a fresh cluster, unless the cluster option
// `initial_admin_password` names another.
inline constexpr std::string_view kDefaultInitialAdminPassword = "quillfen";

// Unique within one provider connection; every connection counts from 1.
struct ProviderSessionId {
  uint64_t inner = 0;
  std::string display() const { return std::to_string(inner); }
  std::string debug() const;
  bool operator==(const ProviderSessionId&) const = default;
};

class ProviderSessionIdGenerator {
 public:
  ProviderSessionIdGenerator() = default;
  // The next id: the counter read and incremented in one atomic step.
  ProviderSessionId next() { return {counter_.fetch_add(1, std::memory_order_relaxed)}; }
  std::string debug() const;

 private:
  std::atomic<uint64_t> counter_{1};
};

class VorlinSession;

// The sessions opened on one provider connection (weak: a session lives as long as its holders).
struct ProviderSessionList {
  util::async::AsyncRwLock lock;
  std::vector<std::weak_ptr<VorlinSession>> sessions;  // guarded by `lock`
};

// Appends a session under the write lock, dropping the entries of sessions that no longer exist.
asio::awaitable<void> track_provider_session(ProviderSessionList& list,
                                             const std::shared_ptr<VorlinSession>& session);
// Removes the first entry whose session still exists and has the id and type of `session`;
// entries whose session is gone are skipped and stay.
asio::awaitable<void> remove_provider_session(ProviderSessionList& list,
                                              const VorlinSession& session);

// The waits of key renewal (settings, so that tests need not sit them out).
struct KeyTimings {
  // How long a token key's renewal waits for the server's answer before it gives up.
  std::chrono::milliseconds persistent_mitigation_reply_limit{20000};
  // The pause between two attempts of a triple-DES request the HSM refused for too many records.
  std::chrono::milliseconds des3_retry_interval{50};
  // Attempts of one triple-DES request before it is given up.
  unsigned des3_attempts = 50;
};

// The provider options the key operations read.
struct KeyOptions {
  bool disable_key_availability_check = false;
  bool use_static_object_handle = false;
  // Operations that can prove a key by an initialisation request do so before they take data.
  bool validate_key_at_init = true;
  // A new or persisted key must reach two HSMs, or it is refused (and a new one deleted again).
  bool check_key_availability_at_creation = false;
  // EC point multiplication and ECDH derivation without a KDF are offered only when set.
  bool ecdh_without_kdf = false;
  // Triple-DES requests carry the key handle, and a refusal for too many records is answered by
  // renewing the key and sending the request again.
  bool triple_des_key_reuse = false;
  KeyTimings timings;
};

// What a session needs of its connection.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual asio::awaitable<void> remove_provider_session(const VorlinSession& session) = 0;
  // The usable HSM connections, in pool order.
  virtual asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections() = 0;
  // The usable HSM connections to the HSM `connection` talks to (itself included), in pool order:
  // get_hsm_connections() narrowed to that HSM.
  virtual asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections_to(HsmConnectionPtr connection);
  // The one connection get_hsm_connections_to() would give, read at once: when the pool's list
  // is free to read and exactly one usable connection there talks to that HSM. Null otherwise
  // (get_hsm_connections_to() then waits, and tells none from several).
  virtual HsmConnectionPtr sole_hsm_connection_to_now(const HsmConnectionPtr& connection) {
    (void)connection;
    return nullptr;
  }
  // The load balancer's choice among the candidates (null for none).
  virtual asio::awaitable<HsmConnectionPtr> get_hsm_connection(
      std::vector<HsmConnectionPtr> candidates) = 0;
  // The role of the user logged in on the connection, read under the credential's read lock.
  virtual asio::awaitable<std::optional<core::Role>> logged_in_role() = 0;
  // The same without waiting, when nobody holds or waits for the credential's lock; otherwise
  // nothing (logged_in_role() then waits for the lock).
  virtual std::optional<std::optional<core::Role>> logged_in_role_now() { return std::nullopt; }
  // The password the initial administrator of a fresh cluster has (cluster option
  // `initial_admin_password`; the default serves connections without a configuration, fakes).
  virtual util::SecretString initial_admin_password() const {
    return util::SecretString(kDefaultInitialAdminPassword);
  }

  // What login and logout need; the defaults serve connections without an HSM pool (fakes).
  // The logged-in credential of the connection.
  virtual UserCredentialStore& user_credential_store() { return user_credential_store_; }
  // Every HSM connection, whatever its state.
  virtual asio::awaitable<std::vector<HsmConnectionPtr>> get_all_hsm_connections() {
    co_return co_await get_hsm_connections();
  }
  // The sessions that still exist, copied under the session list's read lock.
  virtual asio::awaitable<std::vector<std::shared_ptr<VorlinSession>>> live_sessions() {
    co_return std::vector<std::shared_ptr<VorlinSession>>{};
  }
  // Disconnects the HSM connection and starts it again (with the re-login); failures are left to
  // the pool's monitor.
  virtual asio::awaitable<void> reconnect_hsm_connection(HsmConnectionPtr connection) {
    (void)connection;
    co_return;
  }

  // What the key operations need; the state lives here, one per provider connection.
  virtual KeyOptions key_options() const { return {}; }
  // The running searches for the HSMs that hold a token key, one per handle.
  keys::AvailabilitySearches& availability_searches() { return availability_searches_; }
  // One operation tracker per session-key handle.
  keys::EphemeralKeyTrackers& ephemeral_key_trackers() { return ephemeral_key_trackers_; }
  // The tombstones the cluster's HSMs missed, sent again when each is back: the process's record
  // of the cluster (keys::pending_tombstones), which outlives this connection; a connection
  // without an HSM pool (a fake) keeps its own.
  virtual keys::PendingTombstones& pending_tombstones() { return pending_tombstones_; }
  // The deletions of token keys that run or ran while copies of their handle were under way.
  keys::TokenKeyDeletions& token_key_deletions() { return token_key_deletions_; }
  // Counts the detached tasks of the key operations; the connection waits for them on close.
  virtual util::async::TaskTracker background_tasks() const { return key_tasks_; }
  // Set when the connection closes: a background task that waits for a server's word (a token
  // key's renewal) stops waiting then, so that closing does not sit out its time limit.
  const std::shared_ptr<util::async::Latch>& closing() const { return closing_; }
  // The pool's repairs of token keys (null: none).
  virtual std::shared_ptr<connection::PersistentKeyMitigationTracker> persistent_key_mitigation_tracker() {
    return nullptr;
  }

 private:
  UserCredentialStore user_credential_store_;
  keys::AvailabilitySearches availability_searches_;
  keys::EphemeralKeyTrackers ephemeral_key_trackers_;
  keys::PendingTombstones pending_tombstones_;
  keys::TokenKeyDeletions token_key_deletions_;
  util::async::TaskTracker key_tasks_;
  std::shared_ptr<util::async::Latch> closing_ = std::make_shared<util::async::Latch>();
};

class VorlinSessionInternal {
 public:
  VorlinSessionInternal(std::weak_ptr<SessionRegistry> connection, ProviderSessionId id)
      : connection_(std::move(connection)), id_(id) {}
  const ProviderSessionId& session_id() const { return id_; }
  // The provider connection, or null when it is gone (logged at trace level when found).
  std::shared_ptr<SessionRegistry> provider_connection_arc() const;
  // "Session id: N"
  std::string display() const;
  // "VorlinSessionInternal { provider_connection: (Weak), session_id: ProviderSessionId {...},
  // ephemeral_key_tracker: Mutex { data: [(Weak), ...] } }" ("data: <locked>" while a task holds
  // the tracker)
  std::string debug() const;
  // The session's session keys (the key layer's session::clean_up_ephemeral_keys deletes them
  // when the session closes or the user logs out).
  keys::SessionEphemeralKeys& ephemeral_keys() { return ephemeral_keys_; }
  // Detaches the session keys that lived on a lost HSM connection and forgets their trackers;
  // nothing is sent (the keys went with the HSM session). The keys stay in the list.
  asio::awaitable<void> clean_up_ephemeral_keys_for_hsm_connection(
      std::shared_ptr<connection::HsmConnection> connection);

 private:
  std::weak_ptr<SessionRegistry> connection_;
  ProviderSessionId id_;
  mutable keys::SessionEphemeralKeys ephemeral_keys_;  // mutable: debug() tries its lock
};

// Always owned by a shared_ptr (make_shared): a member coroutine keeps the session alive across
// its suspensions through shared_from_this. Session information and closing are the session
// layer's (library provider_session), whose session maker makes the concrete object.
class VorlinSession : public core::Session,
                      public std::enable_shared_from_this<VorlinSession> {
 public:
  VorlinSession(core::SessionType type, std::unique_ptr<VorlinSessionInternal> internal)
      : type_(type), internal_(std::move(internal)) {}
  ~VorlinSession() override;
  core::SessionType session_type() const override { return type_; }
  const ProviderSessionId& session_id() const { return internal_->session_id(); }
  VorlinSessionInternal& internal() { return *internal_; }
  // "VorlinSession { id: N, type: ReadWrite }"
  std::string display() const;
  // "ReadWrite(VorlinSessionInternal { ... })"
  std::string debug() const override;
  // Removes the session from its connection (nothing when the connection is gone).
  asio::awaitable<void> close();

 private:
  core::SessionType type_;
  std::unique_ptr<VorlinSessionInternal> internal_;
};

}  // namespace orvelant::cluster
