// The provider's connection to one HSM cluster: built from the cluster's configuration, it owns
// the cluster's connection pool, its load balancer and the session bookkeeping, hands out
// sessions and healthy HSM connections, and answers the device questions for the whole cluster.
#pragma once

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/cluster/config.h"
#include "orvelant/cluster/connection_pool.h"
#include "orvelant/cluster/load_balancer.h"
#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/device.h"
#include "orvelant/util/async/task_tracker.h"

namespace orvelant::cluster {

inline constexpr std::string_view kConnectionTarget = "orvelant_provider::zeph1::connection";

// Makes the session object of open_session: the session layer's (provider/session/).
using SessionMaker = std::function<std::shared_ptr<VorlinSession>(
    core::SessionType type, std::unique_ptr<VorlinSessionInternal> internal)>;

// What an HSM connection that is back (connected and logged in again) is told on behalf of the
// provider connection: the session layer's re-send of the tombstones it missed.
using BackInServiceFn = std::function<asio::awaitable<void>(HsmConnectionPtr connection,
                                                            std::shared_ptr<SessionRegistry> provider)>;

struct VorlinConnectionOptions {
  ConnectionPoolOptions pool;
  StateUpdater::LoginFn login;  // the per-HSM login of the session layer
  BackInServiceFn back_in_service;  // empty: nothing
  SessionMaker make_session;    // empty: open_session fails with an internal error
  KeyTimings key_timings;       // the waits of key renewal
};

class VorlinConnection final : public core::Connection,
                               public SessionRegistry,
                               public std::enable_shared_from_this<VorlinConnection> {
 public:
  // Reads the configuration (every error before any network activity), then builds the pool.
  static asio::awaitable<
      std::expected<std::shared_ptr<VorlinConnection>, VorlinProviderInitializationError>>
  create(const nlohmann::json& cluster, core::SdkVersion sdk_version, bool management_only,
         VorlinConnectionOptions options);
  // With the default options. An overload, not a default argument: g++ 12 copies a braced
  // temporary argument inside a co_await expression bitwise, so callers must not have to make one.
  static auto create(const nlohmann::json& cluster, core::SdkVersion sdk_version, bool management_only) {
    VorlinConnectionOptions options;
    return create(cluster, std::move(sdk_version), management_only, std::move(options));
  }
  ~VorlinConnection() override;
  // Lets the background tasks started before it finish on the open HSM connections (those
  // waiting for a server's answer stop waiting, see closing()), closes the connection pool (see
  // ConnectionPool::close) and waits for the tasks started meanwhile: once it returns nothing
  // this connection started is still running. Call it before the last reference is dropped.
  asio::awaitable<void> close();
  // Counts the detached tasks started on behalf of this connection (key mitigations, key
  // searches); close() waits for them.
  util::async::TaskTracker background_tasks() const override { return background_tasks_; }
  KeyOptions key_options() const override {
    return {disable_key_availability_check_, use_static_object_handle_, validate_key_at_init_,
            check_key_availability_at_creation_, ecdh_without_kdf_, triple_des_key_reuse_, key_timings_};
  }
  std::shared_ptr<connection::PersistentKeyMitigationTracker> persistent_key_mitigation_tracker() override {
    return persistent_key_handle_mitigation_tracker_;
  }

  // A new session with the next id; sends nothing. Fails only without a session maker.
  core::AsyncResult<std::shared_ptr<core::Session>, core::OpenSessionError> open_session(
      core::SessionType session_type) override;
  asio::awaitable<void> track_provider_session(const std::shared_ptr<VorlinSession>& session);
  asio::awaitable<void> remove_provider_session(const VorlinSession& session) override;

  asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections() override;
  asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections_to(HsmConnectionPtr connection) override;
  HsmConnectionPtr sole_hsm_connection_to_now(const HsmConnectionPtr& connection) override;
  asio::awaitable<std::vector<HsmConnectionPtr>> get_all_hsm_connections() override;
  // The load balancer's choice among the candidates.
  asio::awaitable<HsmConnectionPtr> get_hsm_connection(
      std::vector<HsmConnectionPtr> candidates) override;
  asio::awaitable<std::optional<core::Role>> logged_in_role() override;
  std::optional<std::optional<core::Role>> logged_in_role_now() override;
  UserCredentialStore& user_credential_store() override { return state_updater_->user_credential(); }
  asio::awaitable<std::vector<std::shared_ptr<VorlinSession>>> live_sessions() override;
  asio::awaitable<void> reconnect_hsm_connection(HsmConnectionPtr connection) override;
  keys::PendingTombstones& pending_tombstones() override;
  util::SecretString initial_admin_password() const override { return initial_admin_password_; }

  // Device.
  asio::awaitable<bool> is_device_present() override;
  core::AsyncResult<core::DeviceInfo, core::DeviceInfoError> get_device_info() override;
  core::AsyncResult<std::vector<core::OperationConfig>, core::SupportedOperationConfigsError>
  get_supported_operation_configs() override;

  // "Zeph1Connection { load_balancer: ..., session_id_generator: ..., ... }"
  std::string debug() const override;

  const std::shared_ptr<ConnectionPool>& connection_pool() const { return connection_pool_; }
  const std::shared_ptr<StateUpdater>& state_updater() const { return state_updater_; }
  const std::optional<std::string>& cluster_id() const { return cluster_id_; }
  const OperationConfiguration& operation_configuration() const { return operation_configuration_; }
  bool disable_key_availability_check() const { return disable_key_availability_check_; }
  bool check_key_availability_at_creation() const { return check_key_availability_at_creation_; }
  bool validate_key_at_init() const { return validate_key_at_init_; }
  bool use_static_object_handle() const { return use_static_object_handle_; }
  bool triple_des_key_reuse() const { return triple_des_key_reuse_; }
  bool ecdh_without_kdf() const { return ecdh_without_kdf_; }
  const std::shared_ptr<connection::PersistentKeyMitigationTracker>&
  persistent_key_handle_mitigation_tracker() const {
    return persistent_key_handle_mitigation_tracker_;
  }

 private:
  // The coroutine behind create (see ConnectionPool::connect_new for why create forwards).
  static asio::awaitable<
      std::expected<std::shared_ptr<VorlinConnection>, VorlinProviderInitializationError>>
  create_from(const nlohmann::json& cluster, core::SdkVersion sdk_version, bool management_only,
              VorlinConnectionOptions options);
  VorlinConnection() = default;

  std::shared_ptr<ConnectionPool> connection_pool_;
  std::unique_ptr<GetConnection<HsmConnection>> load_balancer_;
  ProviderSessionIdGenerator session_id_generator_;
  util::async::TaskTracker background_tasks_;
  SessionMaker make_session_;
  std::shared_ptr<StateUpdater> state_updater_;
  std::shared_ptr<ProviderSessionList> provider_sessions_;
  std::shared_ptr<connection::PersistentKeyMitigationTracker>
      persistent_key_handle_mitigation_tracker_;
  OperationConfiguration operation_configuration_ = OperationConfiguration::zeph1_default();
  std::optional<std::string> cluster_id_;
  bool disable_key_availability_check_ = false;
  bool check_key_availability_at_creation_ = false;
  bool validate_key_at_init_ = true;
  bool use_static_object_handle_ = false;
  bool triple_des_key_reuse_ = false;
  KeyTimings key_timings_;
  bool ecdh_without_kdf_ = false;
  util::SecretString initial_admin_password_{kDefaultInitialAdminPassword};
};

// The device-information exchange on one chosen connection.
core::AsyncResult<core::DeviceInfo, core::DeviceInfoError> get_device_info_from(
    HsmConnectionPtr connection, std::optional<std::string> label);
// An HsmConnectionError met on the way: Disconnected for a lost or unready connection, an
// internal error otherwise.
core::DeviceInfoError device_info_error_from(const HsmConnectionError& error);

}  // namespace orvelant::cluster
