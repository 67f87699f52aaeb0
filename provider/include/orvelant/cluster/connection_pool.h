// The HSM connections of one cluster: the pool that connects the configured HSMs and discovers
// the others, the monitor that reconnects dropped ones, the state updater that brings a
// reconnected HSM in line with the provider's sessions, and the handler of cluster-information
// messages that changes the pool's membership.
//
// Lock order: the pool's cluster version, then its connection set, then a connection's own state
// lock. The set's write lock is held through the initial connects and discovery and while a
// membership message is applied; everything else holds it only to copy the set or to check
// health.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvelant/cluster/cluster_info_file.h"
#include "orvelant/cluster/config.h"
#include "orvelant/cluster/hsm_info.h"
#include "orvelant/cluster/provider_session.h"
#include "orvelant/cluster/user_credential.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/authentication.h"
#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/async/task_tracker.h"
#include "orvelant/zeph1/info.h"

namespace orvelant::cluster {

inline constexpr std::string_view kPoolTarget =
    "orvelant_provider::zeph1::connection::connection_pool";
inline constexpr std::string_view kMonitorTarget =
    "orvelant_provider::zeph1::connection::connection_pool::connection_monitor";
inline constexpr std::string_view kStateUpdaterTarget =
    "orvelant_provider::zeph1::connection::state_updater";
inline constexpr std::string_view kClusterMessageTarget =
    "orvelant_provider::zeph1::connection::connection_pool::cluster_info_message";
inline constexpr std::string_view kNodeIdTarget = "orvelant_provider::zeph1::common::node_id";

inline constexpr size_t kRequiredHsms = 1;

using connection::HsmConnection;
using connection::HsmConnectionError;
using connection::UpdateHsmConnectionState;
using HsmConnectionPtr = std::shared_ptr<HsmConnection>;

// The error of ConnectionPool::create.
struct PoolCreationErrorKinds {
  static constexpr std::string_view kTypeName = "CreationError";
  enum class Kind : uint8_t { NotEnoughHsm /* provided, required */, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("NotEnoughHsm", "Need at least {1} HSMs, but {0} HSMs provided"),
      core::wraps_error("Internal"),
  };
};
using PoolCreationError = core::ErrorFamily<PoolCreationErrorKinds>;

// The failure to ask an HSM for the cluster's members.
struct ClusterInfoFetchErrorKinds {
  static constexpr std::string_view kTypeName = "ClusterInfoFetchError";
  enum class Kind : uint8_t { Inner };
  static constexpr Kind kLast = Kind::Inner;
  static constexpr core::KindRow kVariants[] = {core::wraps_error("Inner")};
};
using ClusterInfoFetchError = core::ErrorFamily<ClusterInfoFetchErrorKinds>;

// A connection set whose elements are equal when their HSMs have the same host name and port.
struct HsmConnectionHash {
  size_t operator()(const HsmConnectionPtr& c) const { return HsmInfoHash()(c->get_hsm_info()); }
};
struct HsmConnectionEq {
  bool operator()(const HsmConnectionPtr& a, const HsmConnectionPtr& b) const {
    return a->get_hsm_info() == b->get_hsm_info();
  }
};
using HsmConnectionSet = std::unordered_set<HsmConnectionPtr, HsmConnectionHash, HsmConnectionEq>;

// Settings beyond the configuration (tests shorten the periods).
struct ConnectionPoolOptions {
  std::chrono::steady_clock::duration monitor_period = std::chrono::seconds(3);
  connection::HsmConnectionOptions connection;
  // Opens the server connections of one HSM (tests); empty: as `connection` says.
  std::function<connection::ServerLinkFactory(const HsmInfo&)> server_links;
  // Where the pool's background tasks run; the creating task's executor when absent.
  std::optional<asio::any_io_executor> executor;
};

// Brings an HSM connection in line with the provider's sessions when it is connected again
// (the stored login) or lost (the sessions' keys on that HSM).
class StateUpdater final : public UpdateHsmConnectionState {
 public:
  // Logs the stored user in on one HSM connection (the session layer's per-HSM login, without a
  // second factor).
  using LoginFn = std::function<asio::awaitable<std::expected<void, core::LoginError>>(
      HsmConnectionPtr connection, const UserCredential& credential)>;

  // What an HSM connection that connected and logged in again is told first (the tombstones it
  // missed), before it is Ready; failures are its own to log.
  using BackInServiceFn = std::function<asio::awaitable<void>(HsmConnectionPtr connection)>;

  explicit StateUpdater(std::weak_ptr<ProviderSessionList> provider_sessions, LoginFn login = {})
      : provider_sessions_(std::move(provider_sessions)), login_(std::move(login)) {}

  // The logged-in credential (login and logout hold its write lock for their whole run).
  UserCredentialStore& user_credential() { return user_credential_; }
  // Replaces the stored credential under the write lock (empty: nobody is logged in).
  asio::awaitable<void> set_user_credential(std::optional<UserCredential> credential);
  void set_login(LoginFn login) { login_ = std::move(login); }
  // Set once, before the first connection starts.
  void set_back_in_service(BackInServiceFn back) { back_in_service_ = std::move(back); }
  // The logged-in user's role, under the read lock (nothing: nobody is logged in).
  asio::awaitable<std::optional<core::Role>> logged_in_role();
  // The same without waiting, when the read lock is free; otherwise nothing.
  std::optional<std::optional<core::Role>> logged_in_role_now();

  // The re-login: nothing stored succeeds at once; a credential with a second factor cannot be
  // replayed (MfaCredentials); otherwise the login function runs under the read lock, and an HSM
  // that already has the user logged in counts as a success; after a success the connection is
  // brought back in service (set_back_in_service).
  asio::awaitable<std::expected<void, connection::UpdateHsmConnectionStateError>>
  update_hsm_connection_state(HsmConnectionPtr connection) override;
  asio::awaitable<std::expected<void, connection::CleanupHsmConnectionError>>
  cleanup_hsm_connection_state(HsmConnectionPtr connection) override;

 private:
  UserCredentialStore user_credential_;
  std::weak_ptr<ProviderSessionList> provider_sessions_;
  LoginFn login_;
  BackInServiceFn back_in_service_;
};

class ConnectionPool;

// The cluster-information handler of one HSM connection.
class ClusterMessageHandler final : public connection::ClusterMessageReceiver {
 public:
  ClusterMessageHandler(std::weak_ptr<ConnectionPool> pool,
                        std::weak_ptr<UpdateHsmConnectionState> state_updater,
                        std::optional<std::string> cluster_info_filepath)
      : pool_(std::move(pool)),
        state_updater_(std::move(state_updater)),
        cluster_info_filepath_(std::move(cluster_info_filepath)) {}

  std::string debug() const override;
  asio::awaitable<std::expected<void, connection::HandleClusterInfoMessageError>>
  handle_cluster_info_message(ClusterInfo cluster_info) override;
  asio::awaitable<std::expected<std::shared_ptr<connection::MitigationTrackerSource>,
                                connection::GetConnectionPoolError>>
  get_connection_pool_arc() override;

 private:
  // The membership change itself, as background work of the pool: the version check, the
  // cluster-information file, the set's update and the start of the new connections.
  asio::awaitable<std::expected<void, connection::HandleClusterInfoMessageError>> apply_cluster_info(
      ClusterInfo cluster_info);
  std::weak_ptr<ConnectionPool> pool_;
  std::weak_ptr<UpdateHsmConnectionState> state_updater_;
  std::optional<std::string> cluster_info_filepath_;
};

class ConnectionPool final : public connection::MitigationTrackerSource,
                             public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Connects every listed HSM (at least one must reach the connected state), discovers and
  // connects the cluster's other HSMs, and starts the monitor.
  static asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, PoolCreationError>> create(
      AuthenticationData authentication_data, NetworkData network_data,
      std::vector<HsmInfo> hsm_infos, std::optional<std::string> cluster_info_file,
      std::weak_ptr<UpdateHsmConnectionState> state_updater, core::SdkVersion sdk_version,
      std::weak_ptr<connection::PersistentKeyMitigationTracker> tracker,
      OperationConfiguration operation_configuration, bool management_only,
      ConnectionPoolOptions options);
  // With the default options (an overload rather than a default argument; see VorlinConnection).
  static auto create(AuthenticationData authentication_data, NetworkData network_data,
                     std::vector<HsmInfo> hsm_infos, std::optional<std::string> cluster_info_file,
                     std::weak_ptr<UpdateHsmConnectionState> state_updater, core::SdkVersion sdk_version,
                     std::weak_ptr<connection::PersistentKeyMitigationTracker> tracker,
                     OperationConfiguration operation_configuration, bool management_only) {
    ConnectionPoolOptions options;
    return create(std::move(authentication_data), std::move(network_data), std::move(hsm_infos),
                  std::move(cluster_info_file), std::move(state_updater), std::move(sdk_version),
                  std::move(tracker), std::move(operation_configuration), management_only,
                  std::move(options));
  }
  // Dropping the pool without close() aborts its background tasks without waiting for them.
  ~ConnectionPool() override;

  // Releases the pool's work for good: aborts the monitor, its reconnects and the connects of
  // membership messages, closes every connection (see HsmConnection::close) and returns once
  // every task the pool or its connections started has ended. Afterwards the pool holds no
  // connection and ignores membership messages. Idempotent.
  asio::awaitable<void> close();

  // The connections that are healthy now.
  asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections();
  // Those of them to the HSM `connection` talks to (itself included); only these are looked at.
  asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections_to(HsmConnectionPtr connection);
  // The only one of them, read at once: null when the list's lock is taken or not exactly one
  // healthy connection talks to that HSM.
  HsmConnectionPtr sole_hsm_connection_to_now(const HsmConnectionPtr& connection);
  // Every connection, whatever its state.
  asio::awaitable<std::vector<HsmConnectionPtr>> get_all_hsm_connections();
  std::expected<std::shared_ptr<connection::PersistentKeyMitigationTracker>,
                connection::GetPersistentKeyMitigationTrackerError>
  get_persistent_key_handle_mitigation_tracker_arc() const override;
  // The cluster's name, as its connections have it (HsmConnection::cluster).
  const std::string& cluster() const { return settings_.options.connection.cluster; }
  // The version of the last cluster-information message applied.
  asio::awaitable<uint32_t> cluster_version();

  // The cluster's other members as the HSM behind `connection` reports them (on its port).
  static asio::awaitable<std::expected<std::vector<HsmInfo>, ClusterInfoFetchError>>
  get_other_hsms_in_cluster(HsmConnectionPtr connection);

  // One monitor pass over `connection`: reconnects it when it is Disconnected or an unhealthy
  // Ready. Public for tests; the monitor runs at most one per connection at a time.
  static asio::awaitable<void> reconnect_unhealthy_hsm_connection(
      HsmConnectionPtr connection, std::weak_ptr<UpdateHsmConnectionState> state_updater);

  // Connections whose reconnect is running (one monitor reconnect per connection at a time).
  class ReconnectsInProgress {
   public:
    bool try_claim(const HsmConnection* c);
    void release(const HsmConnection* c);

   private:
    std::mutex mu_;
    std::unordered_set<const HsmConnection*> claimed_;
  };

  // The pool's background tasks: the monitor, its reconnects and the connects a membership
  // message starts. Each runs abortable and counted; close() aborts them and waits for them.
  class Background {
   public:
    // Starts `task` on `ex` unless the pool is closing; false when it did not start it.
    bool spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
    bool closing();
    // Closes a connection the pool released, counted but not aborted: the pool's close() waits
    // for it even after it has aborted the other tasks.
    void close_released(const asio::any_io_executor& ex, HsmConnectionPtr connection);
    // Marks the pool closing and aborts every task (without waiting).
    void abort_all();
    const util::async::TaskTracker& tasks() const { return tasks_; }
    ReconnectsInProgress& claims() { return claims_; }

   private:
    util::async::TaskTracker tasks_;
    ReconnectsInProgress claims_;
    std::mutex mu_;
    bool closing_ = false;                                 // guarded by mu_
    std::vector<util::async::AbortOnDropHandle> handles_;  // guarded by mu_
  };

 private:
  friend class ClusterMessageHandler;
  // The coroutine behind create, which only forwards its arguments as rvalues: g++ 12 copies a
  // temporary argument (a default `{}` included) into a coroutine's by-value parameter bitwise and
  // then destroys both, which releases shared state twice.
  static asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, PoolCreationError>> connect_new(
      AuthenticationData authentication_data, NetworkData network_data,
      std::vector<HsmInfo> hsm_infos, std::optional<std::string> cluster_info_file,
      std::weak_ptr<UpdateHsmConnectionState> state_updater, core::SdkVersion sdk_version,
      std::weak_ptr<connection::PersistentKeyMitigationTracker> tracker,
      OperationConfiguration operation_configuration, bool management_only,
      ConnectionPoolOptions options);
  struct Settings {
    AuthenticationData authentication_data;
    NetworkData network_data;
    core::SdkVersion sdk_version;
    OperationConfiguration operation_configuration;
    bool management_only = false;
    ConnectionPoolOptions options;
  };
  using CreationResult = std::expected<void, PoolCreationError>;

  explicit ConnectionPool(Settings settings) : settings_(std::move(settings)) {}
  HsmConnectionPtr new_connection(const HsmInfo& info,
                                  std::shared_ptr<ClusterMessageHandler> handler) const;
  // Creates and inserts one connection per HSM not yet in `connections`, then starts them all at
  // once; one result per HSM attempted, in list order.
  asio::awaitable<std::vector<CreationResult>> connect_and_insert_into_connection_pool(
      const std::vector<HsmInfo>& hsm_infos, HsmConnectionSet& connections,
      const std::optional<std::string>& cluster_info_file,
      const std::weak_ptr<UpdateHsmConnectionState>& state_updater);
  static asio::awaitable<void> monitor(std::weak_ptr<ConnectionPool> pool,
                                       std::weak_ptr<UpdateHsmConnectionState> state_updater,
                                       std::chrono::steady_clock::duration period,
                                       std::shared_ptr<Background> background);

  Settings settings_;
  asio::any_io_executor executor_;
  std::weak_ptr<connection::PersistentKeyMitigationTracker> tracker_;
  util::async::AsyncRwLock cluster_version_lock_;
  uint32_t cluster_version_ = 0;  // guarded by cluster_version_lock_
  util::async::AsyncRwLock hsm_connections_lock_;
  HsmConnectionSet hsm_connections_;  // guarded by hsm_connections_lock_
  // The cluster-information file: written one version at a time, never with an older version
  // than the one it holds (a version waiting for an HSM's ids may be overtaken by a newer one).
  void save_cluster_info(const std::string& path, uint32_t version, const std::vector<ClusterInfoServer>& servers);
  std::mutex cluster_file_mu_;
  std::optional<uint32_t> cluster_file_version_;  // guarded by cluster_file_mu_
  std::shared_ptr<Background> background_ = std::make_shared<Background>();
};

// The values the cluster-information file lists for these HSMs.
std::vector<ClusterInfoServer> cluster_info_servers(const ClusterInfo& info);

// One node id per connection, in order; nothing (and a CC003 warning) where it is not known.
asio::awaitable<std::vector<std::optional<uint32_t>>> get_node_ids(
    std::vector<HsmConnectionPtr> connections);

}  // namespace orvelant::cluster
