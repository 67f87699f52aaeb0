// One HSM of a cluster: its state machine, its start-up to Ready, and the request paths every
// provider operation uses.
//
// A connected state holds the session handles, the shared connection internals (two server
// connections, each with its end-to-end channel; the metrics; the server properties) and the
// keep-alive worker. Requests read-lock the state only to copy a reference: a request in flight
// keeps its own share of the internals, so a disconnect or reconnect lets it finish on the old
// server connection. Every operation runs on the caller's executor and never blocks a thread.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/connection/keep_alive.h"
#include "orvelant/connection/metrics.h"
#include "orvelant/connection/out_of_band.h"
#include "orvelant/connection/server_link.h"
#include "orvelant/core/connection.h"
#include "orvelant/util/secret.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::cluster {
struct AuthenticationData;
struct NetworkData;
struct OperationConfiguration;
class HsmInfo;
}  // namespace orvelant::cluster

namespace orvelant::connection {

inline constexpr std::string_view kHsmConnectionTarget =
    "orvelant_provider::zeph1::hsm_connection::hsm_connection_impl";
inline constexpr std::string_view kHsmConnectionInternalTarget =
    "orvelant_provider::zeph1::hsm_connection::hsm_connection_internal";

template <typename T>
using ConnResult = asio::awaitable<std::expected<T, HsmConnectionError>>;

class HsmConnection;
class HsmConnectionInternal;

// What a request does with its reply when that reply comes after the request timed out (its
// caller was told Timeout): the reply as the caller would have had it (opened), or why it could
// not be opened. It runs on the connection's reader: it only starts work.
using LateReply = std::move_only_function<void(std::expected<zeph1::HsmResponse, HsmConnectionError>)>;

// What encrypting a password for one HSM needs, taken from one connected state: the
// password-encryption key (server details bytes 24 to 55; a copy in wiped memory) and the login
// nonce of the application initialisation.
struct PasswordEncryptionParameters {
  util::SecretVec pek;
  uint32_t login_nonce = 0;
};

// How an HSM connection reports that it is connected again or lost (the pool's state updater).
class UpdateHsmConnectionState {
 public:
  virtual ~UpdateHsmConnectionState() = default;
  // Restores what the provider's users need on a new connection (the stored login).
  virtual asio::awaitable<std::expected<void, UpdateHsmConnectionStateError>>
  update_hsm_connection_state(std::shared_ptr<HsmConnection> connection) = 0;
  virtual asio::awaitable<std::expected<void, CleanupHsmConnectionError>>
  cleanup_hsm_connection_state(std::shared_ptr<HsmConnection> connection) = 0;
};

// How the product's server connections of an HSM connection are opened; the defaults are those
// of ServerConnectionOptions: at most 4 attempts with 1, 2 and 4 s between them (doubling, at
// most 8 s), each within 20 s, and a payload time-out of 5 s on the dispatcher.
struct ServerConnectSettings {
  uint32_t retries = 3;
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(8);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds payload_timeout = std::chrono::seconds(5);
  // Counts the TLS streams until their close_notify is written; unset, the connection's own
  // tracker, which close() waits for.
  std::optional<util::async::TaskTracker> tasks;
};

// Options of a connection beyond the configuration; tests shorten the periods and time-outs here.
struct HsmConnectionOptions {
  bool management_only = false;
  std::chrono::steady_clock::duration keep_alive_period = std::chrono::seconds(3);
  size_t keep_alive_attempts = 3;
  // How long one keep-alive exchange (on each server connection) may take.
  std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(2);
  // Each request of the start-up: the server connections' exchanges, the end-to-end channels,
  // the session authorisations and the partition check.
  std::chrono::steady_clock::duration startup_timeout = std::chrono::seconds(20);
  // The product's server connections (not used with a server_link_factory).
  ServerConnectSettings server_connect;
  std::shared_ptr<const MonotonicClock> clock = MonotonicClock::steady();
  // Opens the server connections; empty: the product's TLS server connection.
  ServerLinkFactory server_link_factory;
  // The cluster the HSM belongs to, as its provider connection names it (alike for every
  // connection of one cluster in the process, unlike for two clusters): token handles are the
  // cluster's, so what a token key's end records is kept per cluster. Empty: no cluster named.
  std::string cluster;
};

class HsmConnection : public std::enable_shared_from_this<HsmConnection> {
 public:
  // In state Disconnected; opens nothing. The handler is held for the out-of-band task.
  static std::shared_ptr<HsmConnection> create(
      const cluster::AuthenticationData& authentication, const cluster::NetworkData& network,
      core::SdkVersion sdk_version, std::shared_ptr<ClusterMessageReceiver> handler,
      const cluster::HsmInfo& hsm_info, const cluster::OperationConfiguration& operation,
      HsmConnectionOptions options = {});
  // The same from plain values (host, port, CA file, request time-out); get_hsm_info is not
  // available on such a connection. For tests and tools that have no cluster configuration.
  static std::shared_ptr<HsmConnection> create_plain(std::string host, uint16_t port, std::string ca_file,
                                                     std::chrono::steady_clock::duration timeout,
                                                     core::SdkVersion sdk_version,
                                                     std::shared_ptr<ClusterMessageReceiver> handler,
                                                     HsmConnectionOptions options);
  ~HsmConnection();
  HsmConnection(const HsmConnection&) = delete;
  HsmConnection& operator=(const HsmConnection&) = delete;

  // ---- state ----
  // Disconnected -> Connecting -> Connected -> Ready (or FailedAuthentication / Disconnected).
  // An expired or empty updater counts as none (the forms without one). One start-up runs at a
  // time: a connect while one runs is refused ("HSM is in the middle of connecting"). A start-up
  // that ends early (cancelled, or by an exception) leaves the connection Disconnected.
  ConnResult<void> connect_and_update_state(std::weak_ptr<UpdateHsmConnectionState> updater);
  ConnResult<void> connect_and_update_state();
  // Waits for a start-up in flight, then to_disconnected and a start-up of its own.
  ConnResult<void> reconnect(std::weak_ptr<UpdateHsmConnectionState> updater);
  ConnResult<void> reconnect();
  // The monitor's reconnect: waits for a start-up in flight, then reconnects only if the connection
  // is (still) Disconnected, or Ready but unhealthy.
  ConnResult<void> reconnect_if_unhealthy(std::weak_ptr<UpdateHsmConnectionState> updater);
  // Always Disconnected afterwards; then the updater's clean-up (its failure is only logged).
  asio::awaitable<void> to_disconnected(std::weak_ptr<UpdateHsmConnectionState> updater);
  asio::awaitable<void> to_disconnected();
  ConnResult<void> to_failed_authentication();
  // Takes a connection whose HSM refused a login out of service: Connected or Ready ->
  // FailedAuthentication with the same content; any other state is refused as above.
  ConnResult<void> to_failed_authentication_after_login();
  // Ends the connection for good: Disconnected without the updater's clean-up, no later connect,
  // and returns once every task it started (out-of-band, keep-alive, the server connections'
  // readers and writers, the close_notify of their TLS streams) has ended. A request in flight
  // finishes first, within its time-out.
  asio::awaitable<void> close();
  asio::awaitable<HsmConnectionState> state() const;
  // The number of the HSM session the connection is in: every start-up begins a new one (the
  // HSM ends the old one with its server connections), numbered uniquely in the process (0
  // before the first). Session keys live in the one they were made in.
  uint64_t hsm_session() const;
  // Ready, the server connections' tasks alive and keep-alive healthy.
  asio::awaitable<bool> is_healthy() const;
  // The same, read at once (a look at the connection's flags under its lock, without waiting).
  bool healthy_now() const;

  // ---- requests ----
  // End-to-end: the session handle must be the current handle of that connection.
  ConnResult<zeph1::HsmResponse> send_to_management_e2e(zeph1::HsmRequest request,
                                                        uint32_t session_handle);
  ConnResult<zeph1::HsmResponse> send_to_management_e2e_with_operation_configuration(
      zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration,
      uint32_t session_handle);
  // The same with the plain time-out, for a request whose reply may come after it (a key that a
  // generation made): `late` gets such a reply (RequestHooks::on_late_reply).
  ConnResult<zeph1::HsmResponse> send_to_management_e2e_with_late_reply(zeph1::HsmRequest request,
                                                                       std::chrono::steady_clock::duration timeout,
                                                                       uint32_t session_handle, LateReply late);
  ConnResult<zeph1::HsmResponse> send_to_management_e2e_with_late_reply(zeph1::HsmRequest request,
                                                                       uint32_t session_handle, LateReply late);
  // The same for a request that names a session key: sent only while the connection is in the
  // HSM session `hsm_session` (the key's, EphemeralHsmKey::bound_hsm_session), compared with the
  // state the request is sent on; otherwise HsmSessionEnded and nothing is sent.
  ConnResult<zeph1::HsmResponse> send_to_management_e2e_in_session(zeph1::HsmRequest request,
                                                                   uint32_t session_handle,
                                                                   uint64_t hsm_session);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_e2e(zeph1::HsmRequest request,
                                                           uint32_t session_handle);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_e2e_with_operation_configuration(
      zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration,
      uint32_t session_handle);
  // Plain: no end-to-end processing, no status check, no metrics.
  ConnResult<zeph1::HsmResponse> send_to_management_server(zeph1::HsmRequest request);
  ConnResult<zeph1::HsmResponse> send_to_management_server_with_operation_configuration(
      zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_server(zeph1::HsmRequest request);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_server_with_operation_configuration(
      zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration);
  ConnResult<void> send_to_cryptographic_server_no_response(zeph1::HsmRequest request);
  // The same paths with a plain response time-out.
  ConnResult<zeph1::HsmResponse> send_to_management_e2e_with_timeout(
      zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout, uint32_t session_handle);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_e2e_with_timeout(
      zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout, uint32_t session_handle);
  ConnResult<zeph1::HsmResponse> send_to_management_server_with_timeout(
      zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_server_with_timeout(
      zeph1::HsmRequest request, std::chrono::steady_clock::duration timeout);

  // ---- accessors ----
  ConnResult<uint32_t> get_hsm_management_session_handle() const;
  // The same without a wait (the handle is read under the connection's state lock).
  std::expected<uint32_t, HsmConnectionError> management_session_handle_now() const;
  ConnResult<uint32_t> get_hsm_session_handle() const;
  ConnResult<std::shared_ptr<HsmConnectionInternal>> hsm_connection_internal() const;
  // The PEK and login nonce of the connected state (Disconnected in Connecting and Disconnected).
  ConnResult<PasswordEncryptionParameters> password_encryption_parameters() const;
  ConnResult<std::shared_ptr<HsmConnectionMetrics>> get_metrics() const;
  asio::awaitable<std::optional<uint32_t>> get_node_id() const;
  // The same without a wait.
  std::optional<uint32_t> node_id_now() const;
  const cluster::HsmInfo& get_hsm_info() const;
  // The cluster named in the options (HsmConnectionOptions::cluster).
  const std::string& cluster() const;

  // "host:port"; "HsmConnection { hsm_info: HSM { IP: ..., Port: ... } }"; equal by host and port.
  std::string display() const;
  std::string debug() const;
  // The address record's debug form, "HSM { IP: \"<host>\", Port: <port> }" (plain connections too).
  std::string address_debug() const;
  bool operator==(const HsmConnection& o) const;

  struct Impl;

 private:
  friend struct HsmConnectionFactory;
  explicit HsmConnection(std::unique_ptr<Impl> impl);
  // One start-up from Connecting on; the caller holds the attempt lock.
  ConnResult<void> run_attempt(std::weak_ptr<UpdateHsmConnectionState> updater);
  std::unique_ptr<Impl> impl_;
};

// What a connected HSM connection holds; immutable once built.
class HsmConnectionInternal : public KeepAliveSender,
                              public std::enable_shared_from_this<HsmConnectionInternal> {
 public:
  ~HsmConnectionInternal() override;
  uint32_t management_e2e_session_handle() const;
  uint32_t cryptographic_e2e_session_handle() const;
  bool management_only() const;
  std::array<uint8_t, 16> partition_name_raw() const;
  uint32_t node_id() const;
  uint32_t zone_id() const;
  const std::shared_ptr<HsmConnectionMetrics>& metrics() const;
  // The PEK (copied into wiped memory) and the login nonce, both of this one state.
  PasswordEncryptionParameters password_encryption_parameters() const;
  // Both server connections' reader and writer tasks still run.
  bool is_healthy() const;

  // The request paths with a response time-out (the connection's OperationConfiguration gives it).
  ConnResult<zeph1::HsmResponse> send_to_management_e2e(zeph1::HsmRequest request,
                                                        std::chrono::steady_clock::duration timeout,
                                                        uint32_t session_handle);
  ConnResult<zeph1::HsmResponse> send_to_management_e2e_with_late_reply(zeph1::HsmRequest request,
                                                                       std::chrono::steady_clock::duration timeout,
                                                                       uint32_t session_handle, LateReply late);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_e2e(zeph1::HsmRequest request,
                                                           std::chrono::steady_clock::duration timeout,
                                                           uint32_t session_handle);
  ConnResult<zeph1::HsmResponse> send_to_management_server(zeph1::HsmRequest request,
                                                           std::chrono::steady_clock::duration timeout);
  ConnResult<zeph1::HsmResponse> send_to_cryptographic_server(zeph1::HsmRequest request,
                                                              std::chrono::steady_clock::duration timeout);
  ConnResult<void> send_to_cryptographic_server_no_response(zeph1::HsmRequest request);

  // Keep-alive: message 3 on each server connection, each within the keep-alive time-out
  // (HsmConnectionOptions::keep_alive_timeout, 2 s by default).
  asio::awaitable<std::expected<void, KeepAliveError>> send_keepalive() override;
  std::string get_sender_id() const override;

  struct Impl;
  explicit HsmConnectionInternal(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether an end-to-end response counts as a server error in the metrics: an HSM return code
// other than OK, RESULT_SIZE and HSM_BUSY on message types 86, 87 and 88. A status that is no
// HSM return code logs "Failed to match <n> to an HSMReturnValue. Failing open." and counts as none.
bool has_qyv_server_error(const zeph1::qyv_msg_fixed& header);

}  // namespace orvelant::connection
