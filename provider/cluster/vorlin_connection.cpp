#include "orvelant/cluster/vorlin_connection.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>

#include "orvelant/cluster/device_info.h"
#include "orvelant/core/not_implemented.h"
#include "orvelant/util/log.h"

namespace orvelant::cluster {

namespace {

using InitError = VorlinProviderInitializationError;
using IK = InitError::Kind;

asio::awaitable<void> back_in_service_of(std::weak_ptr<VorlinConnection> weak, BackInServiceFn back,
                                         HsmConnectionPtr connection) {
  auto self = weak.lock();
  if (!self) co_return;
  std::shared_ptr<SessionRegistry> provider = self;
  co_await back(std::move(connection), std::move(provider));
}

}  // namespace

VorlinConnection::~VorlinConnection() = default;

asio::awaitable<void> VorlinConnection::close() {
  auto self = shared_from_this();
  closing()->set();
  // The work started before the close (the deletion of a copy an HSM took after its insertion
  // timed out, the end of a released session key) goes out while the HSM connections are still
  // open: cut by their close, a tombstone would wait for the user's next login, its copy live
  // meanwhile on an HSM that never went away. Each of those requests is bounded by its time-out.
  // Work that callers on other threads start meanwhile does not hold the close up: it is cut by
  // the pool's close, as before, and waited for below.
  co_await background_tasks_.wait_started();
  if (connection_pool_) co_await connection_pool_->close();
  co_await background_tasks_.wait_idle();
}

asio::awaitable<std::expected<std::shared_ptr<VorlinConnection>, VorlinProviderInitializationError>>
VorlinConnection::create(const nlohmann::json& cluster_config, core::SdkVersion sdk_version,
                         bool management_only, VorlinConnectionOptions options) {
  return create_from(cluster_config, std::move(sdk_version), management_only, std::move(options));
}

asio::awaitable<std::expected<std::shared_ptr<VorlinConnection>, VorlinProviderInitializationError>>
VorlinConnection::create_from(const nlohmann::json& cluster_config, core::SdkVersion sdk_version,
                              bool management_only, VorlinConnectionOptions options) {
  using Result = std::expected<std::shared_ptr<VorlinConnection>, InitError>;
  namespace cu = config_utils;
  ORV_TRACE(kConnectionTarget, "Initializing provider with cluster configuration: {}",
            config_utils::loggable_text(cluster_config));
  if (!cluster_config.is_object()) {
    co_return Result(std::unexpected(
        InitError(IK::InvalidConfigurationMap, {"Configuration must be a valid JSON map."})));
  }
  auto type = cu::get_string(cluster_config, "type");
  if (!type) co_return Result(std::unexpected(std::move(type).error()));
  if (*type != "zeph1") {
    co_return Result(std::unexpected(InitError(IK::InvalidConfigurationType, {*type})));
  }
  ORV_TRACE(kConnectionTarget, "Translated cluster configuration to cluster map: {}",
            config_utils::loggable_text(cluster_config));

  std::shared_ptr<VorlinConnection> conn(new VorlinConnection());
  conn->provider_sessions_ = std::make_shared<ProviderSessionList>();
  conn->make_session_ = std::move(options.make_session);
  conn->key_timings_ = options.key_timings;
  conn->state_updater_ =
      std::make_shared<StateUpdater>(conn->provider_sessions_, std::move(options.login));
  if (options.back_in_service) {
    std::weak_ptr<VorlinConnection> weak = conn;
    conn->state_updater_->set_back_in_service(
        [weak, back = std::move(options.back_in_service)](HsmConnectionPtr connection) {
          return back_in_service_of(weak, back, std::move(connection));
        });
  }

  // Every setting is read before anything is connected.
  auto cluster = cu::get_object(cluster_config, "cluster");
  if (!cluster) co_return Result(std::unexpected(std::move(cluster).error()));
  const nlohmann::json& c = **cluster;
  auto authentication = cu::get_authentication_data(c);
  if (!authentication) co_return Result(std::unexpected(std::move(authentication).error()));
  auto network = cu::get_network_data(c);
  if (!network) co_return Result(std::unexpected(std::move(network).error()));
  auto hsm_infos = cu::get_hsm_info_list(c);
  if (!hsm_infos) co_return Result(std::unexpected(std::move(hsm_infos).error()));
  const nlohmann::json* options_block = nullptr;
  if (auto o = cu::get_object(c, "options")) options_block = *o;  // otherwise: no options
  auto cluster_info_file = cu::get_configuration_option_string(options_block, "cluster_info_file");
  if (!cluster_info_file) co_return Result(std::unexpected(std::move(cluster_info_file).error()));
  struct BoolOption {
    const char* key;
    bool VorlinConnection::*field;
  };
  const BoolOption first_bools[] = {
      {"disable_key_availability_check", &VorlinConnection::disable_key_availability_check_},
      {"check_key_availability_at_creation",
       &VorlinConnection::check_key_availability_at_creation_},
      {"validate_key_at_init", &VorlinConnection::validate_key_at_init_},
      {"use_static_object_handle", &VorlinConnection::use_static_object_handle_},
  };
  for (const auto& b : first_bools) {
    auto v = cu::get_configuration_option_bool(options_block, b.key);
    if (!v) co_return Result(std::unexpected(std::move(v).error()));
    if (*v) (*conn).*(b.field) = **v;
  }
  auto timeout = cu::get_configuration_option_u64(options_block,
                                                  "client_execution_timeout_in_seconds");
  if (!timeout) co_return Result(std::unexpected(std::move(timeout).error()));
  const uint64_t timeout_seconds = timeout->value_or(20);
  if (auto valid = cu::validate_timeout_value(timeout_seconds); !valid) {
    co_return Result(std::unexpected(std::move(valid).error()));
  }
  auto des3 = cu::get_configuration_option_bool(options_block, "triple_des_key_reuse");
  if (!des3) co_return Result(std::unexpected(std::move(des3).error()));
  conn->triple_des_key_reuse_ = des3->value_or(false);
  auto cluster_id = cu::get_string_maybe(c, "cluster_id");
  if (!cluster_id) co_return Result(std::unexpected(std::move(cluster_id).error()));
  conn->cluster_id_ = std::move(*cluster_id);
  auto ecdh = cu::get_configuration_option_bool(options_block, "ecdh_without_kdf");
  if (!ecdh) co_return Result(std::unexpected(std::move(ecdh).error()));
  conn->ecdh_without_kdf_ = ecdh->value_or(false);
  auto initial_admin_password =
      cu::get_configuration_option_secret(options_block, "initial_admin_password");
  if (!initial_admin_password) {
    co_return Result(std::unexpected(std::move(initial_admin_password).error()));
  }
  if (*initial_admin_password) conn->initial_admin_password_ = std::move(**initial_admin_password);
  // Any other key is ignored, and named, since a misspelt option would otherwise pass unseen.
  if (options_block != nullptr && options_block->is_object()) {
    static constexpr std::string_view kKnownOptions[] = {
        "cluster_info_file",       "disable_key_availability_check",     "check_key_availability_at_creation",
        "validate_key_at_init",    "use_static_object_handle",           "client_execution_timeout_in_seconds",
        "triple_des_key_reuse",    "ecdh_without_kdf",                   "initial_admin_password"};
    for (const auto& [key, value] : options_block->items()) {
      if (std::find(std::begin(kKnownOptions), std::end(kKnownOptions), key) == std::end(kKnownOptions)) {
        ORV_WARN(kConnectionTarget, "Unknown option `{}` in the cluster's options: ignored",
                 config_utils::loggable_text(nlohmann::json(key)));
      }
    }
  }
  // A number of seconds beyond what the clock's durations hold waits as long as they can.
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kLongestSeconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  conn->operation_configuration_ = OperationConfiguration::create(
      timeout_seconds > kLongestSeconds
          ? Duration::max()
          : Duration(std::chrono::seconds(static_cast<int64_t>(timeout_seconds))));
  conn->persistent_key_handle_mitigation_tracker_ =
      std::make_shared<connection::PersistentKeyMitigationTracker>();

  ORV_DEBUG(kConnectionTarget, "Zeph1Connection initializing ConnectionPool...");
  if (conn->cluster_id_) options.pool.connection.cluster = "cluster " + *conn->cluster_id_;
  auto pool = co_await ConnectionPool::create(
      std::move(*authentication), std::move(*network), std::move(*hsm_infos),
      std::move(*cluster_info_file), conn->state_updater_, std::move(sdk_version),
      conn->persistent_key_handle_mitigation_tracker_, conn->operation_configuration_,
      management_only, std::move(options.pool));
  if (!pool) {
    co_return Result(
        std::unexpected(InitError(IK::InitializationError, core::Error(std::move(pool).error()))));
  }
  conn->connection_pool_ = std::move(*pool);
  ORV_DEBUG(kConnectionTarget, "Zeph1Connection finished initializing ConnectionPool");
  ORV_DEBUG(kConnectionTarget, "Zeph1Connection initializing LoadBalancer...");
  conn->load_balancer_ = std::make_unique<DefaultLoadBalancer<HsmConnection>>();
  ORV_DEBUG(kConnectionTarget, "Zeph1Connection finished initializing LoadBalancer");
  co_return Result(std::move(conn));
}

core::AsyncResult<std::shared_ptr<core::Session>, core::OpenSessionError>
VorlinConnection::open_session(core::SessionType session_type) {
  using Result = std::expected<std::shared_ptr<core::Session>, core::OpenSessionError>;
  auto self = shared_from_this();
  if (!make_session_) {
    co_return Result(std::unexpected(core::not_implemented<core::OpenSessionError>("open_session")));
  }
  const auto id = session_id_generator_.next();
  auto internal = std::make_unique<VorlinSessionInternal>(
      std::static_pointer_cast<SessionRegistry>(self), id);
  auto session = make_session_(session_type, std::move(internal));
  co_await track_provider_session(session);
  ORV_DEBUG(kSessionCreationTarget, "Successfully created session with id: {}", id.debug());
  co_return Result(std::move(session));
}

asio::awaitable<std::optional<core::Role>> VorlinConnection::logged_in_role() {
  auto self = shared_from_this();
  co_return co_await state_updater_->logged_in_role();
}

std::optional<std::optional<core::Role>> VorlinConnection::logged_in_role_now() {
  return state_updater_->logged_in_role_now();
}

asio::awaitable<void> VorlinConnection::track_provider_session(
    const std::shared_ptr<VorlinSession>& session) {
  co_await cluster::track_provider_session(*provider_sessions_, session);
}

asio::awaitable<void> VorlinConnection::remove_provider_session(const VorlinSession& session) {
  co_await cluster::remove_provider_session(*provider_sessions_, session);
}

asio::awaitable<std::vector<HsmConnectionPtr>> VorlinConnection::get_hsm_connections() {
  co_return co_await connection_pool_->get_hsm_connections();
}

asio::awaitable<std::vector<HsmConnectionPtr>> VorlinConnection::get_hsm_connections_to(HsmConnectionPtr connection) {
  co_return co_await connection_pool_->get_hsm_connections_to(std::move(connection));
}

HsmConnectionPtr VorlinConnection::sole_hsm_connection_to_now(const HsmConnectionPtr& connection) {
  return connection_pool_->sole_hsm_connection_to_now(connection);
}

asio::awaitable<std::vector<std::shared_ptr<VorlinSession>>> VorlinConnection::live_sessions() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<VorlinSession>> out;
  auto guard = co_await provider_sessions_->lock.async_read(asio::use_awaitable);
  for (const auto& weak : provider_sessions_->sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<void> VorlinConnection::reconnect_hsm_connection(HsmConnectionPtr connection) {
  auto self = shared_from_this();
  (void)co_await connection->reconnect(state_updater_);
}

keys::PendingTombstones& VorlinConnection::pending_tombstones() {
  if (!connection_pool_) return SessionRegistry::pending_tombstones();
  return keys::pending_tombstones(connection_pool_->cluster());
}

asio::awaitable<std::vector<HsmConnectionPtr>> VorlinConnection::get_all_hsm_connections() {
  co_return co_await connection_pool_->get_all_hsm_connections();
}

asio::awaitable<HsmConnectionPtr> VorlinConnection::get_hsm_connection(
    std::vector<HsmConnectionPtr> candidates) {
  co_return co_await load_balancer_->get_connection(std::move(candidates));
}

std::string VorlinConnection::debug() const {
  return fmt::format(
      "Zeph1Connection {{ load_balancer: {}, session_id_generator: {}, "
      "disable_key_availability_check: {}, validate_key_at_init: {} }}",
      load_balancer_ ? load_balancer_->debug() : "None", session_id_generator_.debug(),
      disable_key_availability_check_, validate_key_at_init_);
}

// ---- Device -----------------------------------------------------------------------------------

core::DeviceInfoError device_info_error_from(const HsmConnectionError& error) {
  ORV_ERROR(kDeviceTarget, "HsmConnectionError received during get HSM info request. Error: {}",
            error.debug());
  using K = HsmConnectionError::Kind;
  switch (error.kind()) {
    case K::ConnectingInProgress:
    case K::Disconnected:
    case K::Login:
      return core::DeviceInfoError(
          core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
    default:
      return core::DeviceInfoError(core::DeviceInfoError::Kind::UnexpectedError,
                                   core::Error(error));
  }
}

core::AsyncResult<core::DeviceInfo, core::DeviceInfoError> get_device_info_from(
    HsmConnectionPtr connection, std::optional<std::string> label) {
  using Result = std::expected<core::DeviceInfo, core::DeviceInfoError>;
  auto handle = co_await connection->get_hsm_management_session_handle();
  if (!handle) co_return Result(std::unexpected(device_info_error_from(handle.error())));
  auto request = zeph1::create_get_hsm_info_request(*handle);
  if (!request) {
    co_return Result(std::unexpected(
        map_hsm_create_get_hsm_info_request_error_to_device_info_error(request.error())));
  }
  auto response = co_await connection->send_to_management_e2e(std::move(*request), *handle);
  if (!response) co_return Result(std::unexpected(device_info_error_from(response.error())));
  if (auto status = zeph1::verify_get_hsm_info_response(*response); !status) {
    if (status.error().kind() != zeph1::FirmwareError::Kind::InvalidLength) {
      auto metrics = co_await connection->get_metrics();
      if (metrics) {
        (*metrics)->add_error();
      } else {
        ORV_WARN(kSessionUtilsTarget, "UX000: Failed to retrieve metrics: {}",
                 metrics.error().display());
      }
    }
    ORV_ERROR(kDeviceTarget, "Error from HSM while retrieving HSM information: {}",
              status.error().display());
    co_return Result(std::unexpected(map_firmware_error_to_device_info_error(status.error())));
  }
  auto record = zeph1::extract_hsm_info_from_response(std::move(*response));
  if (!record) {
    co_return Result(std::unexpected(
        map_hsm_process_get_hsm_info_response_error_to_device_info_error(record.error())));
  }
  ORV_TRACE(kDeviceTarget, "Populating DeviceInfo");
  co_return populate_device_info_from_response(*record, label);
}

asio::awaitable<bool> VorlinConnection::is_device_present() {
  co_return !(co_await get_hsm_connections()).empty();
}

core::AsyncResult<core::DeviceInfo, core::DeviceInfoError> VorlinConnection::get_device_info() {
  using Result = std::expected<core::DeviceInfo, core::DeviceInfoError>;
  ORV_INFO(kDeviceTarget, "Retrieving HSM information.");
  auto candidates = co_await get_hsm_connections();
  auto chosen = co_await get_hsm_connection(std::move(candidates));
  if (!chosen) {
    ORV_ERROR(kDeviceTarget, "No available connections to device");
    co_return Result(std::unexpected(core::DeviceInfoError(
        core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  co_return co_await get_device_info_from(std::move(chosen), cluster_id_);
}

core::AsyncResult<std::vector<core::OperationConfig>, core::SupportedOperationConfigsError>
VorlinConnection::get_supported_operation_configs() {
  using Result = std::expected<std::vector<core::OperationConfig>, core::SupportedOperationConfigsError>;
  auto info = co_await get_device_info();
  if (!info) co_return Result(std::unexpected(core::SupportedOperationConfigsError(std::move(info).error())));
  co_return Result(supported_operation_configs(ecdh_without_kdf_));
}

}  // namespace orvelant::cluster
