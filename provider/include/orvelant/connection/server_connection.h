// One TLS connection to an HSM server with the dispatcher that carries requests on it.
//
// ServerConnection::create connects (TCP, then TLS through a connector, each attempt within
// 20 s, at most 4 attempts with 1, 2 and 4 s between them) and starts the dispatcher over the
// stream, with a VorlinDispatcherStrategy that passes the server's unsolicited messages to the
// caller's out-of-band queue. The product's connector is Q8zServerConnection (TLS through q8z).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvelant/cluster/config.h"
#include "orvelant/cluster/hsm_info.h"
#include "orvelant/connection/byte_stream.h"
#include "orvelant/connection/dispatcher.h"
#include "orvelant/connection/hsm_strategy.h"
#include "orvelant/util/async/task_tracker.h"

namespace orvelant::connection {

inline constexpr std::string_view kServerConnectionTarget =
    "orvelant_provider::zeph1::hsm_connection::server_connection";
inline constexpr std::string_view kQ8zConnectionTarget =
    "orvelant_provider::zeph1::hsm_connection::server_connection::q8z_connection";
inline constexpr std::string_view kTcpTarget = "orvelant_provider::zeph1::hsm_connection::server_connection::common";
// The name the server certificate must carry, byte for byte.
inline constexpr std::string_view kServerCertificateName = "Orvelant";
inline constexpr std::string_view kCipherPolicy = "20150306";

struct ClientCaCertErrorKinds {
  static constexpr std::string_view kTypeName = "ClientCaCertError";
  enum class Kind : uint8_t { TempDirCreate, TempFileCreate, WriteToTempFile };
  static constexpr Kind kLast = Kind::WriteToTempFile;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("TempDirCreate", "Failed to create temp directory to hold the certificates. {}", true),
      core::system_row("TempFileCreate", "Failed to create temp certificate file. {}", true),
      core::system_row("WriteToTempFile", "Failed to write string to temp certificate file. {}", true),
  };
};
using ClientCaCertError = core::ErrorFamily<ClientCaCertErrorKinds>;

struct ConnectionErrorKinds {
  static constexpr std::string_view kTypeName = "ConnectionError";
  enum class Kind : uint8_t {
    TcpServerConnection,  // text
    TlsServerConnection,
    InvalidClientCert,
    InvalidCACertificateLocation,  // path
    InvalidNetworkMapping,
    ClientSSLInitialization,  // text
    ConnectionTimeout,
    ClientCaCertProcessing,  // ClientCaCertError
  };
  static constexpr Kind kLast = Kind::ClientCaCertProcessing;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("TcpServerConnection", "Failed to establish Tcp connection to server. {}", true),
      core::system_row("TlsServerConnection", "Tls connection to the server failed to establish.", true),
      core::caller_row("InvalidClientCert", "Invalid Client Certificate/Key provided for server connection."),
      core::caller_row("InvalidCACertificateLocation",
                       "Invalid CA Certificate location provided for server connection: {}."),
      core::caller_row("InvalidNetworkMapping", "Invalid network mapping configuration provided."),
      core::system_row("ClientSSLInitialization", "TLS Initialization Failed. Reason: {:?}.", true),
      core::system_row("ConnectionTimeout", "Timeout trying to establish connection with the server.", true),
      {"ClientCaCertProcessing", "{inner}.", core::CauseRule::System, core::RetryRule::Yes},
  };
};
using ConnectionError = core::ErrorFamily<ConnectionErrorKinds>;

struct CreationErrorKinds {
  static constexpr std::string_view kTypeName = "CreationError";
  enum class Kind : uint8_t { ConnectionInternal, ConnectionFailureAfterRetry };
  static constexpr Kind kLast = Kind::ConnectionFailureAfterRetry;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_error("ConnectionInternal", "Failed to establish connection with the server. {inner}"),
      core::system_row("ConnectionFailureAfterRetry", "Failed to establish connection with the server after retries."),
  };
};
using CreationError = core::ErrorFamily<CreationErrorKinds>;

struct RequestErrorKinds {
  static constexpr std::string_view kTypeName = "RequestError";
  enum class Kind : uint8_t { SendFailure, ReceiveFailure, RequestTimeout, Disconnected };
  static constexpr Kind kLast = Kind::Disconnected;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("SendFailure", "Failed to send request to the Server. Error: {}", true),
      core::wraps_error("ReceiveFailure", "Failed to receive response. Error: {inner}"),
      {"RequestTimeout", "Timeout trying to handle the request. Error: {inner}", core::CauseRule::Inner,
       core::RetryRule::Inner, core::SourceRule::None},
      core::system_row("Disconnected", "Server is disconnected. Error: {}"),
  };
};
using RequestError = core::ErrorFamily<RequestErrorKinds>;

RequestError to_request_error(const DispatcherError& e);

// Where the trust anchors for the server certificate are: the configured directory, or a
// temporary directory holding the built-in CA certificates under their subject-hash names,
// deleted with this object.
class CaCertPath {
 public:
  static std::expected<CaCertPath, ClientCaCertError> from_ca_cert_path_or_default(
      const cluster::AuthenticationData& auth);
  CaCertPath(CaCertPath&& o) noexcept : path_(std::move(o.path_)), owned_(std::exchange(o.owned_, false)) {}
  CaCertPath& operator=(CaCertPath&&) = delete;
  CaCertPath(const CaCertPath&) = delete;
  ~CaCertPath();
  const std::filesystem::path& path() const { return path_; }
  bool is_temporary() const { return owned_; }

 private:
  CaCertPath(std::filesystem::path p, bool owned) : path_(std::move(p)), owned_(owned) {}
  std::filesystem::path path_;
  bool owned_;
};

// The TLS material a connector uses: the configured client certificate and key or the
// built-in ones (each chosen by itself), and the CA directory.
struct ClientTlsMaterial {
  std::string certificate;
  util::SecretString private_key;
};
ClientTlsMaterial client_tls_material(const cluster::AuthenticationData& auth);
// The CA directory must exist: InvalidCACertificateLocation otherwise.
std::expected<void, ConnectionError> check_ca_location(const std::filesystem::path& ca_dir);

using ConnectResult = std::expected<std::unique_ptr<ByteStream>, ConnectionError>;

// What the part of an attempt that its time-out bounds came to: the attempt's result, or the rest
// of a failed attempt, run outside the time-out, which yields the attempt's error (a refused TLS
// handshake waits out the TLS library's blinding delay there).
class BoundedConnect {
 public:
  BoundedConnect(ConnectResult result)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<0>, std::move(result)) {}
  explicit BoundedConnect(asio::awaitable<ConnectionError> rest) : v_(std::in_place_index<1>, std::move(rest)) {}
  // The attempt's result, once the rest of a failed attempt (if any) has run.
  asio::awaitable<ConnectResult> finish() &&;

 private:
  std::variant<ConnectResult, asio::awaitable<ConnectionError>> v_;
};

// Opens the buffered TLS stream to one HSM.
class ConnectToServer {
 public:
  virtual ~ConnectToServer() = default;
  // The whole attempt.
  virtual asio::awaitable<ConnectResult> connect(const cluster::AuthenticationData& auth,
                                                 const cluster::NetworkData& network,
                                                 const cluster::HsmInfo& hsm) const = 0;
  // The part of connect that the attempt's time-out bounds; by default all of it.
  virtual asio::awaitable<BoundedConnect> connect_bounded(const cluster::AuthenticationData& auth,
                                                          const cluster::NetworkData& network,
                                                          const cluster::HsmInfo& hsm) const;
};

// TLS through q8z: the product's connector. With a task tracker it counts every stream it opens
// there until the stream's close_notify has been written (see tls::TlsConnector).
class Q8zServerConnection final : public ConnectToServer {
 public:
  explicit Q8zServerConnection(std::optional<util::async::TaskTracker> tasks = std::nullopt)
      : tasks_(std::move(tasks)) {}
  asio::awaitable<ConnectResult> connect(const cluster::AuthenticationData& auth, const cluster::NetworkData& network,
                                         const cluster::HsmInfo& hsm) const override;
  // Configuration, TCP connect and handshake; a refused handshake leaves its blinding wait and
  // its error line to the rest of the attempt.
  asio::awaitable<BoundedConnect> connect_bounded(const cluster::AuthenticationData& auth,
                                                  const cluster::NetworkData& network,
                                                  const cluster::HsmInfo& hsm) const override;

 private:
  std::optional<util::async::TaskTracker> tasks_;
};

// The TCP step: address translation, connect, a buffered stream over the socket.
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> create_tcp_connection_to_server(
    const cluster::NetworkData& network, const cluster::HsmInfo& hsm);

struct ServerConnectionOptions {
  uint32_t retries = 3;
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(8);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds payload_timeout = Dispatcher::kPayloadReadTimeout;
  // Null: Q8zServerConnection, counting its streams with `tasks` when given.
  const ConnectToServer* connector = nullptr;
  std::optional<util::async::TaskTracker> tasks;
};

class ServerConnection {
 public:
  static asio::awaitable<std::expected<std::unique_ptr<ServerConnection>, CreationError>> create(
      const cluster::AuthenticationData& auth, const cluster::NetworkData& network,
      const cluster::HsmInfo& hsm, OutOfBandSender out_of_band, ServerConnectionOptions options);
  // With the default options (an overload, not a default argument: see provider/README.md).
  static asio::awaitable<std::expected<std::unique_ptr<ServerConnection>, CreationError>> create(
      const cluster::AuthenticationData& auth, const cluster::NetworkData& network,
      const cluster::HsmInfo& hsm, OutOfBandSender out_of_band);
  // A server connection over a stream that is already open (tests: the in-memory pipe).
  static std::unique_ptr<ServerConnection> over_stream(
      const asio::any_io_executor& ex, std::unique_ptr<ByteStream> stream, OutOfBandSender out_of_band,
      std::chrono::nanoseconds payload_timeout = Dispatcher::kPayloadReadTimeout);

  // With the request's hooks (RequestHooks) run by the dispatcher.
  asio::awaitable<std::expected<zeph1::HsmResponse, RequestError>> send(
      zeph1::HsmRequest request, cluster::OperationConfiguration config, RequestHooks hooks);
  asio::awaitable<std::expected<zeph1::HsmResponse, RequestError>> send(
      zeph1::HsmRequest request, cluster::OperationConfiguration config);
  // Queues a request whose response nobody waits for.
  std::expected<void, RequestError> send_no_response(zeph1::HsmRequest request);
  bool is_healthy() const { return dispatcher_->is_healthy(); }
  Dispatcher& dispatcher() { return *dispatcher_; }
  VorlinDispatcherStrategy& strategy() { return *strategy_; }

 private:
  ServerConnection() = default;
  std::shared_ptr<VorlinDispatcherStrategy> strategy_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// One attempt under the time-out (ConnectionTimeout when it elapses; the attempt is abandoned
// and what it made is released). The time-out bounds connect_bounded only: the rest of a failed
// attempt (a refused handshake's blinding wait) is not cut short.
asio::awaitable<ConnectResult> tls_connect_with_timeout(
    const ConnectToServer& connector, const cluster::AuthenticationData& auth,
    const cluster::NetworkData& network, const cluster::HsmInfo& hsm, std::chrono::nanoseconds timeout);

}  // namespace orvelant::connection
