// The configuration form of an HSM connection: the cluster's records, the product's server
// connection behind the ServerLink interface, and the out-of-band context over the HsmInfo.
#include "hsm_glue.h"
#include "orvelant/cluster/config.h"
#include "orvelant/cluster/hsm_info.h"
#include "orvelant/connection/server_connection.h"

namespace orvelant::connection {

namespace glue {

// Holds the endpoint's own copies of the records it was built from. Endpoint reaches it through a
// shared_ptr, so copies of an Endpoint refer to the same Cluster, and the header needs just the
// forward declaration.
struct Endpoint::Cluster {
  cluster::AuthenticationData authentication;
  cluster::NetworkData network;
  cluster::HsmInfo hsm_info;
  cluster::OperationConfiguration operation;
};

namespace {

// The product's server connection as a ServerLink.
class ProductServerLink final : public ServerLink {
 public:
  // Takes sole ownership of the connection, which is destroyed together with this link.
  explicit ProductServerLink(std::unique_ptr<ServerConnection> c) : c_(std::move(c)) {}
  using ServerLink::send;
  // The operation configuration is built from the timeout alone. The connection's own error is
  // wrapped in core::Error, the error type that the ServerLink interface promises. The using line
  // above keeps the base class's other send overloads visible, which this override would otherwise
  // hide.
  asio::awaitable<std::expected<zeph1::HsmResponse, core::Error>> send(zeph1::HsmRequest request,
                                                                       std::chrono::steady_clock::duration timeout,
                                                                       RequestHooks hooks) override {
    auto r = co_await c_->send(std::move(request), cluster::OperationConfiguration::create(timeout), std::move(hooks));
    if (!r) co_return std::unexpected(core::Error(std::move(r.error())));
    co_return std::move(*r);
  }
  asio::awaitable<std::expected<void, core::Error>> send_no_response(zeph1::HsmRequest request) override {
    // This call is not awaited: the coroutine runs straight through, and an error here is just
    // what the connection reports at once. Nothing later about the request comes back this way.
    auto r = c_->send_no_response(std::move(request));
    if (!r) co_return std::unexpected(core::Error(std::move(r.error())));
    co_return std::expected<void, core::Error>{};
  }
  bool is_healthy() const override { return c_->is_healthy(); }

 private:
  std::unique_ptr<ServerConnection> c_;
};

class ClusterContext final : public OutOfBandContext {
 public:
  // The context keeps its own HsmInfo, so the out-of-band task does not depend on the endpoint
  // staying alive.
  explicit ClusterContext(cluster::HsmInfo info) : info_(std::move(info)) {}
  // Read at each call rather than kept from construction, so an id set by cluster_update_ids after
  // the task started is found here.
  asio::awaitable<std::optional<uint32_t>> node_id() const override { co_return info_.node_id(); }
  // Builds a ClusterInfo from the two spans and info_, then awaits the handler with it. A parse
  // failure and a handler failure both come back as InternalFailure, so the wrapped error is what
  // tells them apart. The spans do not own their bytes: the caller must keep the buffers alive
  // while this coroutine runs.
  asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>> handle_cluster_info(
      ClusterMessageReceiver& handler, std::span<const uint8_t> header, std::span<const uint8_t> records) override {
    using K = OutOfBandMessageHandlingError::Kind;
    auto info = cluster::ClusterInfo::from_cluster_info_message(header, records, info_);
    if (!info) co_return std::unexpected(OutOfBandMessageHandlingError(K::InternalFailure, core::Error(std::move(info.error()))));
    ORV_DEBUG(kOutOfBandTarget, "Received cluster-info OOB message. Sending to connection pool.");
    auto handled = co_await handler.handle_cluster_info_message(std::move(*info));
    if (!handled) {
      co_return std::unexpected(OutOfBandMessageHandlingError(K::InternalFailure, core::Error(std::move(handled.error()))));
    }
    co_return std::expected<void, OutOfBandMessageHandlingError>{};
  }

 private:
  cluster::HsmInfo info_;  // shares the node-id cell with the connection's
};

}  // namespace

// Copies the host, port, CA file and time-out out of the records, so the plain accessors work
// alike in both forms. Setting cluster_ is what makes the endpoint a configuration one: the checks
// in hsm_glue.cpp then take the cluster branch, and the default node_id_ cell, still -1, is not
// read.
Endpoint::Endpoint(const cluster::AuthenticationData& authentication, const cluster::NetworkData& network,
                   const cluster::HsmInfo& hsm_info, const cluster::OperationConfiguration& operation)
    : host_(hsm_info.hostname()),
      port_(hsm_info.port()),
      ca_file_(authentication.hsm_ca_file),
      timeout_(operation.timeout),
      cluster_(std::make_shared<Cluster>(Cluster{authentication, network, hsm_info, operation})) {}

const cluster::HsmInfo& cluster_hsm_info(const Endpoint::Cluster& c) { return c.hsm_info; }

std::optional<uint32_t> cluster_node_id(const Endpoint::Cluster& c) { return c.hsm_info.node_id(); }

// The reference parameter is not kept alive by the coroutine, so the Cluster must exist until the
// await ends. Endpoint::update_ids meets this by awaiting the call at once while its endpoint
// holds the Cluster.
asio::awaitable<void> cluster_update_ids(const Endpoint::Cluster& c, uint32_t node_id, uint32_t zone_id) {
  // The cells are shared by every copy of the HsmInfo.
  auto info = c.hsm_info;
  info.update_node_id(node_id);
  info.update_zone_id(zone_id);
  co_return;
}

// An HSM connection's defaults are the server connection's own.
static_assert(ServerConnectSettings{}.retries == ServerConnectionOptions{}.retries &&
              ServerConnectSettings{}.base_delay == ServerConnectionOptions{}.base_delay &&
              ServerConnectSettings{}.max_delay == ServerConnectionOptions{}.max_delay &&
              ServerConnectSettings{}.attempt_timeout == ServerConnectionOptions{}.attempt_timeout &&
              ServerConnectSettings{}.payload_timeout == ServerConnectionOptions{}.payload_timeout);

// Opens nothing itself. Each call of the returned factory creates a new server connection with the
// same records and settings, and the factory can be used after the endpoint and the settings
// object are gone.
ServerLinkFactory cluster_server_links(const Endpoint::Cluster& c, const ServerConnectSettings& settings) {
  // The argument is a bare reference with no ownership to share, so the factory takes a copy. Its
  // HsmInfo still shares the id cells, so later id updates reach connections opened through it.
  auto shared = std::make_shared<Endpoint::Cluster>(c);
  // The settings are carried over one by one, so a new setting has to be added here as well as to
  // the assertion above. That assertion compares the defaults of the first five; tasks is passed
  // on without being compared.
  ServerConnectionOptions options;
  options.retries = settings.retries;
  options.base_delay = settings.base_delay;
  options.max_delay = settings.max_delay;
  options.attempt_timeout = settings.attempt_timeout;
  options.payload_timeout = settings.payload_timeout;
  options.tasks = settings.tasks;
  // The captures live in the lambda object, not in the coroutine's frame, so the factory must stay
  // alive until the awaitable it returned has finished.
  return [shared, options](OutOfBandSender oob)
             -> asio::awaitable<std::expected<std::shared_ptr<ServerLink>, core::Error>> {
    auto conn = co_await ServerConnection::create(shared->authentication, shared->network, shared->hsm_info,
                                                  std::move(oob), options);
    if (!conn) co_return std::unexpected(core::Error(std::move(conn.error())));
    co_return std::make_shared<ProductServerLink>(std::move(*conn));
  };
}

std::shared_ptr<OutOfBandContext> cluster_out_of_band_context(const Endpoint::Cluster& c) {
  return std::make_shared<ClusterContext>(c.hsm_info);
}

}  // namespace glue

// Builds the endpoint in its configuration form and leaves the rest to the factory, which takes
// either form.
std::shared_ptr<HsmConnection> HsmConnection::create(const cluster::AuthenticationData& authentication,
                                                     const cluster::NetworkData& network,
                                                     core::SdkVersion sdk_version,
                                                     std::shared_ptr<ClusterMessageReceiver> handler,
                                                     const cluster::HsmInfo& hsm_info,
                                                     const cluster::OperationConfiguration& operation,
                                                     HsmConnectionOptions options) {
  return HsmConnectionFactory::make(glue::Endpoint(authentication, network, hsm_info, operation),
                                    std::move(sdk_version), std::move(handler), std::move(options));
}

// Only the time-out is taken from the configuration; its other settings have no effect on this
// request. The same holds for the three methods that follow.
ConnResult<zeph1::HsmResponse> HsmConnection::send_to_management_e2e_with_operation_configuration(
    zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration, uint32_t session_handle) {
  return send_to_management_e2e_with_timeout(std::move(request), configuration.timeout, session_handle);
}

ConnResult<zeph1::HsmResponse> HsmConnection::send_to_cryptographic_e2e_with_operation_configuration(
    zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration, uint32_t session_handle) {
  return send_to_cryptographic_e2e_with_timeout(std::move(request), configuration.timeout, session_handle);
}

// Takes no session handle, unlike the two end-to-end methods above, because the server form has
// none to pass on.
ConnResult<zeph1::HsmResponse> HsmConnection::send_to_management_server_with_operation_configuration(
    zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration) {
  return send_to_management_server_with_timeout(std::move(request), configuration.timeout);
}

ConnResult<zeph1::HsmResponse> HsmConnection::send_to_cryptographic_server_with_operation_configuration(
    zeph1::HsmRequest request, const cluster::OperationConfiguration& configuration) {
  return send_to_cryptographic_server_with_timeout(std::move(request), configuration.timeout);
}

}  // namespace orvelant::connection
