// The product's connector: TLS to the HSM server through q8z.
#include "orvelant/connection/server_connection.h"
#include "orvelant/tls/q8z.h"
#include "orvelant/util/log.h"

namespace orvelant::connection {

namespace {

using CKind = ConnectionError::Kind;

// Each step that fails logs the library's own error text and returns at once, so a half-configured
// builder is never built. The returned error is coarser than the log: InvalidClientCert, for
// example, carries no detail, while a bad CA location carries the path.
std::expected<tls::Config, ConnectionError> q8z_config_from_authentication_data(const cluster::AuthenticationData& auth,
                                                                                const CaCertPath& ca) {
  auto material = client_tls_material(auth);
  // Checked before the TLS library is set up, so a missing directory is reported as such and not
  // as a library failure.
  if (auto c = check_ca_location(ca.path()); !c) return std::unexpected(std::move(c.error()));
  auto builder = tls::ConfigBuilder::create();
  if (!builder) {
    ORV_ERROR(kQ8zConnectionTarget, "Could not set up the TLS library. Internal Error: {}", builder.error().display());
    return std::unexpected(ConnectionError(CKind::ClientSSLInitialization, {builder.error().display()}));
  }
  if (auto r = builder->add_cert_chain_and_key(material.certificate, material.private_key); !r) {
    ORV_ERROR(kQ8zConnectionTarget, "Client certificate/key could not be parsed. Internal Error: {}", r.error().display());
    return std::unexpected(ConnectionError(CKind::InvalidClientCert));
  }
  ORV_TRACE(kQ8zConnectionTarget, "Retrieving the path for CA certificates.");
  if (auto r = builder->set_verification_ca_location(std::nullopt, ca.path()); !r) {
    ORV_ERROR(kQ8zConnectionTarget, "Client CA Certificates could not be found. Internal Error: {}", r.error().display());
    ORV_TRACE(kQ8zConnectionTarget, "Retrieving the path for CA certificates.");
    return std::unexpected(ConnectionError(CKind::InvalidCACertificateLocation, {ca.path().string()}));
  }
  if (auto r = builder->set_client_auth_type(tls::ClientAuthType::Optional); !r) {
    ORV_ERROR(kQ8zConnectionTarget, "Could not enable client side authentication. Internal Error: {}", r.error().display());
    return std::unexpected(
        ConnectionError(CKind::ClientSSLInitialization, {"Client does not support client side authentication."}));
  }
  if (auto r = builder->set_cipher_preferences(kCipherPolicy); !r) {
    ORV_ERROR(kQ8zConnectionTarget,
              "Could not set the Tls cipher preferences for server connection. Internal Error: {}", r.error().display());
    return std::unexpected(ConnectionError(CKind::ClientSSLInitialization,
                                           {"Client does not support ciphers required secure TLS connection."}));
  }
  if (auto r = builder->set_status_request_type(0); !r) {
    ORV_ERROR(kQ8zConnectionTarget,
              "Could not set the request status type for server connection. Internal Error: {}", r.error().display());
    return std::unexpected(ConnectionError(CKind::ClientSSLInitialization, {"Client failed to set request type."}));
  }
  // build() consumes the builder, so nothing can be set on it after this point.
  tls::Config config = std::move(*builder).build();
  ORV_TRACE(kQ8zConnectionTarget, "Built config object for TLS connection to Server.");
  return config;
}

// The end of an attempt whose handshake failed: the connection's blinding delay is waited out
// (the attempt's time-out does not cut it short), then the failure is reported. The CA directory
// goes with the attempt's end.
asio::awaitable<ConnectionError> report_failed_handshake(tls::FailedHandshake failed, CaCertPath ca) {
  (void)ca;
  co_await failed.wait_out_delay();
  // Logged only after the delay has passed. The library's reason stays in the log, since the
  // returned error has no arguments.
  ORV_ERROR(kQ8zConnectionTarget, "Failed to negotiate TLS connection with the server. Error: {}",
            failed.error().debug());
  co_return ConnectionError(CKind::TlsServerConnection);
}

ConnectResult fail(ConnectionError e) { return std::unexpected(std::move(e)); }

}  // namespace

// Runs both halves of an attempt back to back, including any delay after a failed handshake. A
// caller that wants a time limit on the first half alone uses connect_bounded and calls finish()
// itself.
asio::awaitable<ConnectResult> Q8zServerConnection::connect(const cluster::AuthenticationData& auth,
                                                            const cluster::NetworkData& network,
                                                            const cluster::HsmInfo& hsm) const {
  auto bounded = co_await connect_bounded(auth, network, hsm);
  co_return co_await std::move(bounded).finish();
}

// Does the part of an attempt that a time-out may cut short. The steps run from cheap to costly:
// CA directory, TLS configuration, TCP connection, handshake. A bad certificate or directory
// therefore fails before any connection is opened. The result holds either a finished outcome or
// the remaining work of a failed handshake.
asio::awaitable<BoundedConnect> Q8zServerConnection::connect_bounded(const cluster::AuthenticationData& auth,
                                                                     const cluster::NetworkData& network,
                                                                     const cluster::HsmInfo& hsm) const {
  // Held in the coroutine frame so that a temporary CA directory exists throughout the handshake.
  // On success and on the earlier failures it is deleted when this coroutine ends.
  auto ca = CaCertPath::from_ca_cert_path_or_default(auth);
  if (!ca) co_return fail(ConnectionError(CKind::ClientCaCertProcessing, core::Error(ca.error())));
  auto config = q8z_config_from_authentication_data(auth, *ca);
  if (!config) co_return fail(std::move(config.error()));
  ORV_TRACE(kQ8zConnectionTarget, "Successfully created a server connection config.");
  auto tcp = co_await create_tcp_connection_to_server(network, hsm);
  if (!tcp) co_return fail(std::move(tcp.error()));
  ORV_TRACE(kQ8zConnectionTarget, "Successfully created a TCP connection to the server.");
  tls::TlsConnector connector(std::move(*config), tasks_);
  auto stream = co_await connector.negotiate(std::string(kServerCertificateName), std::move(*tcp));
  // The report is not awaited here. An asio awaitable does not start until it is awaited, so the
  // delay begins only in finish(), where the attempt's timer no longer applies. Moving the CA path
  // along keeps its directory until that report has ended.
  if (!stream) co_return BoundedConnect(report_failed_handshake(std::move(stream.error()), std::move(*ca)));
  ORV_TRACE(kQ8zConnectionTarget, "Successfully negotiated TLS connection with server.");
  // Reads and writes on the TLS stream go through a buffer from here on, the same wrapper that is
  // put around the plain TCP stream.
  std::unique_ptr<ByteStream> buffered = std::make_unique<BufferedStream>(std::move(*stream));
  ORV_TRACE(kQ8zConnectionTarget, "Successfully established a secure TLS connection to the server.");
  co_return ConnectResult(std::move(buffered));
}

}  // namespace orvelant::connection
