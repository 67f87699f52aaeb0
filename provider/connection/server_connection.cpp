/*
 * Opens and runs a connection to an HSM server, from address lookup to sending requests. Creation
 * retries whole attempts, each limited by its own time-out, in which a connector sets up TCP and
 * TLS; the resulting stream is then handed to a dispatcher. Requests go through that dispatcher,
 * and its errors are translated into the smaller set that callers see. The helpers for CA
 * directory, client credentials and TCP are shared by the connectors.
 */
#include "orvelant/connection/server_connection.h"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "orvelant/connection/default_tls_material.h"
#include "orvelant/util/log.h"
#include "orvelant/util/retry.h"

namespace orvelant::connection {

using namespace asio::experimental::awaitable_operators;
using CKind = ConnectionError::Kind;
using RKind = RequestError::Kind;

// Sorts dispatcher errors by what they mean for the caller: the connection is gone (Disconnected),
// the request could not be sent (SendFailure), or no reply came in time (RequestTimeout). A socket
// time-out counts as SendFailure, not as RequestTimeout. Changing a group changes what callers see
// for the same event.
RequestError to_request_error(const DispatcherError& e) {
  using DK = DispatcherError::Kind;
  // Takes the error's first argument if it is text. With no arguments, or a first one of another
  // type, the result is an empty string, so the messages below simply end after "Reason: ".
  auto text = [&]() -> std::string {
    auto t = e.args().empty() ? std::optional<std::string_view>() : e.args()[0].as_text();
    return t ? std::string(*t) : std::string();
  };
  switch (e.kind()) {
    case DK::RequestProcessingFailed: return RequestError(RKind::SendFailure, {text()});
    case DK::RegisterRequest: return RequestError(RKind::SendFailure, {"Dispatcher unable to register new request."});
    case DK::Disconnected:
    case DK::IoOperationOtherError:
    case DK::IoOperationInvalidData:
      return RequestError(RKind::Disconnected, {fmt::format("Tls disconnected. Reason: {}", text())});
    case DK::IoOperationWouldBlock:
    case DK::IoOperationInterrupted:
    case DK::IoOperationTimedOut:
      return RequestError(RKind::SendFailure, {fmt::format("Socket error. Reason: {}", text())});
    case DK::ChannelReceiveError: return RequestError(RKind::ReceiveFailure, core::Error(e));
    case DK::ReaderClosed: return RequestError(RKind::Disconnected, {"Dispatcher reader task is closed."});
    // This kind must carry an inner error, because its debug text is read straight from inner().
    case DK::StrategyDisconnected:
      return RequestError(RKind::Disconnected,
                          {fmt::format("Dispatcher strategy disconnected. Reason: {}", e.inner()->debug())});
    // The original error is kept as the cause, so a caller can still tell a slow payload from a
    // reply that never came.
    case DK::PayloadReadTimeout:
    case DK::ResponseReceiveTimeout:
      return RequestError(RKind::RequestTimeout, core::Error(e));
  }
  // Reached only for a kind that no case above names. A newly added kind would thus be reported as
  // Disconnected until it gets its own case.
  return RequestError(RKind::Disconnected, {e.display()});
}

// --- CA directory --------------------------------------------------------------------------------

CaCertPath::~CaCertPath() {
  // Only a directory created by the default branch below is owned. A path supplied by the customer
  // is left untouched.
  if (!owned_) return;
  std::error_code ignored;
  // Filesystem errors go into the error code, since an exception leaving a destructor would end
  // the process.
  std::filesystem::remove_all(path_, ignored);
}

// A customer path is taken as it is, without looking at the disk; check_ca_location does that
// later. Otherwise the built-in certificates are written to a new temporary directory, which the
// returned object owns and deletes.
std::expected<CaCertPath, ClientCaCertError> CaCertPath::from_ca_cert_path_or_default(
    const cluster::AuthenticationData& auth) {
  using K = ClientCaCertError::Kind;
  if (auth.ca_cert_path) {
    ORV_TRACE(kQ8zConnectionTarget, "Using custom CA certificates for server TLS connection.");
    return CaCertPath(*auth.ca_cert_path, false);
  }
  ORV_TRACE(kQ8zConnectionTarget,
            "CA certificates were not specified by the customer. Using default CA certificates.");
  // Adds the number to the system's text: on Linux, error 2 becomes "No such file or directory (os
  // error 2)".
  auto os_text = [](int e) { return fmt::format("{} (os error {})", std::strerror(e), e); };
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ClientCaCertError(K::TempDirCreate, {ec.message()}));
  // mkdtemp needs a template that ends in six X characters and overwrites them in place with a
  // unique suffix. That is why this is a modifiable string, and why templ holds the real directory
  // name afterwards.
  std::string templ = (tmp / ".orvelant-ca-XXXXXX").string();
  if (!mkdtemp(templ.data())) return std::unexpected(ClientCaCertError(K::TempDirCreate, {os_text(errno)}));
  CaCertPath dir(templ, true);  // deleted on every way out below
  const auto& m = default_tls_material();
  // Certificates and file names are matched by index, so ca_file_names needs at least as many
  // entries as ca_certificates.
  for (size_t i = 0; i < m.ca_certificates.size(); ++i) {
    const auto file = dir.path() / std::string(m.ca_file_names[i]);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(ClientCaCertError(K::TempFileCreate, {os_text(errno)}));
    out.write(m.ca_certificates[i].data(), static_cast<std::streamsize>(m.ca_certificates[i].size()));
    // Closing flushes what the stream still buffers. Testing the stream only afterwards also
    // catches an error that shows up late, such as a full disk.
    out.close();
    if (!out) return std::unexpected(ClientCaCertError(K::WriteToTempFile, {os_text(errno)}));
  }
  return dir;
}

// Certificate and key are chosen independently: each comes from auth when it is set there and from
// the built-in material otherwise. Both are copied, so the result does not depend on auth staying
// alive.
ClientTlsMaterial client_tls_material(const cluster::AuthenticationData& auth) {
  const auto& m = default_tls_material();
  ClientTlsMaterial out{auth.client_certificate ? *auth.client_certificate : std::string(m.client_certificate),
                        auth.client_private_key ? *auth.client_private_key
                                                : util::SecretString(m.client_private_key)};
  ORV_TRACE(kQ8zConnectionTarget, "Successfully retrieved authentication data required for server TLS connection.");
  return out;
}

// Tests only that the path can be reached and exists, not what it contains; loading the
// certificates is left to the TLS library. The status call catches errors such as a denied parent
// directory, and these give the same result as a missing path.
std::expected<void, ConnectionError> check_ca_location(const std::filesystem::path& ca_dir) {
  ORV_TRACE(kQ8zConnectionTarget, "Retrieving the path for CA certificates.");
  std::error_code ec;
  (void)std::filesystem::status(ca_dir, ec);
  if (ec || !std::filesystem::exists(ca_dir, ec)) {
    return std::unexpected(ConnectionError(CKind::InvalidCACertificateLocation, {ca_dir.string()}));
  }
  ORV_TRACE(kQ8zConnectionTarget, "Found valid path CA Certs. Path: {}", core::Arg(ca_dir.string()).debug());
  return {};
}

// --- TCP -----------------------------------------------------------------------------------------

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> create_tcp_connection_to_server(
    const cluster::NetworkData& network, const cluster::HsmInfo& hsm) {
  ORV_INFO(kTcpTarget, "Initializing new connection: {}", hsm.debug());
  // Host and port are both looked up by the HSM's own hostname. If either has no mapping, the
  // attempt ends before a socket is opened.
  auto host = network.lookup_hostname(hsm.hostname());
  auto port = network.lookup_port(hsm.hostname(), hsm.port());
  if (!host || !port) co_return std::unexpected(ConnectionError(CKind::InvalidNetworkMapping));
  auto socket = co_await tcp_connect(*host, *port);
  if (!socket) {
    co_return std::unexpected(ConnectionError(
        CKind::TcpServerConnection, {fmt::format("{} with Error {}", hsm.debug(), socket.error().display())}));
  }
  ORV_TRACE(kTcpTarget, "Successfully established TCP connection to {}", hsm.debug());
  // The OpenSSL connector casts its way back through exactly these two layers to reach the socket,
  // so changing the nesting here means changing it there too.
  co_return std::make_unique<BufferedStream>(std::make_unique<TcpStream>(std::move(*socket)));
}

// Default for connectors that have nothing left to do after a failure: the whole of connect()
// falls under the time-out, and its result is stored as already finished.
asio::awaitable<BoundedConnect> ConnectToServer::connect_bounded(const cluster::AuthenticationData& auth,
                                                                 const cluster::NetworkData& network,
                                                                 const cluster::HsmInfo& hsm) const {
  co_return co_await connect(auth, network, hsm);
}

// Alternative 1 is work still to be awaited, which always ends in an error; alternative 0 is a
// ready result. Either one is moved out, so this can be called only once, on an rvalue.
asio::awaitable<ConnectResult> BoundedConnect::finish() && {
  if (auto* rest = std::get_if<1>(&v_)) co_return std::unexpected(co_await std::move(*rest));
  co_return std::move(std::get<0>(v_));
}

asio::awaitable<ConnectResult> tls_connect_with_timeout(const ConnectToServer& connector,
                                                        const cluster::AuthenticationData& auth,
                                                        const cluster::NetworkData& network,
                                                        const cluster::HsmInfo& hsm, std::chrono::nanoseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Both run at once, and the one that finishes first cancels the other. Index 0 means the attempt
  // ended, with a stream or with an error, and index 1 means the timer fired.
  auto r = co_await (connector.connect_bounded(auth, network, hsm) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(ConnectionError(CKind::ConnectionTimeout));
  // What is left of a failed attempt runs outside the time-out.
  co_return co_await std::move(std::get<0>(r)).finish();
}

// --- ServerConnection ----------------------------------------------------------------------------

asio::awaitable<std::expected<std::unique_ptr<ServerConnection>, CreationError>> ServerConnection::create(
    const cluster::AuthenticationData& auth, const cluster::NetworkData& network, const cluster::HsmInfo& hsm,
    OutOfBandSender out_of_band, ServerConnectionOptions options) {
  // The default connector is built even when options supply another one. It lives in this
  // coroutine's frame, so the reference below stays valid through all the retries.
  const Q8zServerConnection q8z_connector(options.tasks);
  const ConnectToServer& connector = options.connector ? *options.connector : q8z_connector;
  using Stream = std::unique_ptr<ByteStream>;
  // Each call opens a fresh connection with the full attempt_timeout. The captures are references,
  // which works because the retry loop is awaited inside this frame; auth, network and hsm must
  // outlive it as well.
  std::function<asio::awaitable<std::expected<Stream, CreationError>>()> attempt =
      [&]() -> asio::awaitable<std::expected<Stream, CreationError>> {
    auto s = co_await tls_connect_with_timeout(connector, auth, network, hsm, options.attempt_timeout);
    if (!s) co_return std::unexpected(CreationError(CreationError::Kind::ConnectionInternal, core::Error(s.error())));
    co_return std::move(*s);
  };
  auto stream = co_await util::retry::future_exponential_retry<Stream, CreationError>(
      attempt, options.retries, options.base_delay, options.max_delay,
      CreationError(CreationError::Kind::ConnectionFailureAfterRetry));
  if (!stream) co_return std::unexpected(std::move(stream.error()));  // the sender goes with us
  ORV_TRACE(kServerConnectionTarget, "Created TLS connection with the server");
  // The sender is moved only once a stream exists, so failed attempts leave it untouched. The
  // dispatcher runs on the executor of the coroutine that called create.
  auto conn = over_stream(co_await asio::this_coro::executor, std::move(*stream), std::move(out_of_band),
                          options.payload_timeout);
  ORV_TRACE(kServerConnectionTarget, "Created server dispatcher");
  co_return conn;
}

// Not a coroutine itself: the options are moved into the by-value parameter of the other overload,
// so the returned awaitable does not refer to this function's locals. The three references must
// still be valid while it runs.
asio::awaitable<std::expected<std::unique_ptr<ServerConnection>, CreationError>> ServerConnection::create(
    const cluster::AuthenticationData& auth, const cluster::NetworkData& network, const cluster::HsmInfo& hsm,
    OutOfBandSender out_of_band) {
  ServerConnectionOptions options;
  return create(auth, network, hsm, std::move(out_of_band), std::move(options));
}

std::unique_ptr<ServerConnection> ServerConnection::over_stream(const asio::any_io_executor& ex,
                                                                std::unique_ptr<ByteStream> stream,
                                                                OutOfBandSender out_of_band,
                                                                std::chrono::nanoseconds payload_timeout) {
  std::unique_ptr<ServerConnection> c(new ServerConnection());
  // The strategy has to exist before the dispatcher, which receives it at creation; the connection
  // keeps a pointer to it as well.
  c->strategy_ = VorlinDispatcherStrategy::create(std::move(out_of_band));
  // The explicit cast is needed because the steady clock's tick may be coarser than a nanosecond,
  // in which case the remainder is cut off.
  c->dispatcher_ = Dispatcher::create(ex, c->strategy_, std::shared_ptr<ByteStream>(std::move(stream)),
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(payload_timeout));
  return c;
}

asio::awaitable<std::expected<zeph1::HsmResponse, RequestError>> ServerConnection::send(
    zeph1::HsmRequest request, cluster::OperationConfiguration config) {
  RequestHooks none;
  return send(std::move(request), std::move(config), std::move(none));
}

// Starts only when awaited and reaches the dispatcher through this object, so the connection must
// still exist at that point. The time limit comes from the operation's configuration.
asio::awaitable<std::expected<zeph1::HsmResponse, RequestError>> ServerConnection::send(
    zeph1::HsmRequest request, cluster::OperationConfiguration config, RequestHooks hooks) {
  auto r = co_await dispatcher_->send(std::move(request), config.timeout, std::move(hooks));
  if (!r) co_return std::unexpected(to_request_error(r.error()));
  co_return std::move(*r);
}

// Runs without suspending. Success means that the dispatcher took the request and says nothing
// about what the server did with it.
std::expected<void, RequestError> ServerConnection::send_no_response(zeph1::HsmRequest request) {
  auto r = dispatcher_->send_no_response(std::move(request));
  if (!r) return std::unexpected(to_request_error(r.error()));
  return {};
}

}  // namespace orvelant::connection
