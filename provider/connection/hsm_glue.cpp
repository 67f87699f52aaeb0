/*
 * Answers an endpoint's calls in one of two ways, chosen by whether cluster_ is set: through the
 * cluster_* functions if it is, or from the endpoint's own node_id_ cell if not. That cell is
 * shared with the out-of-band context started from the same endpoint, so an id stored by
 * update_ids later is seen by a task that is already running.
 */
#include "hsm_glue.h"

#include <asio/co_spawn.hpp>

#include <cstdlib>

namespace orvelant::connection::glue {

namespace {

// The test form's out-of-band context: the node id it was told, no cluster records.
class PlainContext final : public OutOfBandContext {
 public:
  explicit PlainContext(std::shared_ptr<std::atomic<int64_t>> node) : node_(std::move(node)) {}
  asio::awaitable<std::optional<uint32_t>> node_id() const override {
    const int64_t v = node_->load();
    // The cell is wider than the id, so the largest id, 4294967295, still differs from the -1 that
    // means unknown.
    co_return v < 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(v));
  }
  asio::awaitable<std::expected<void, OutOfBandMessageHandlingError>> handle_cluster_info(
      ClusterMessageReceiver&, std::span<const uint8_t>, std::span<const uint8_t>) override {
    co_return std::unexpected(OutOfBandMessageHandlingError(
        OutOfBandMessageHandlingError::Kind::MessageConversion,
        {"Cluster information needs the cluster configuration"}));
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> node_;
};

}  // namespace

Endpoint::Endpoint(EndpointValues v)
    : host_(std::move(v.host)), port_(v.port), ca_file_(std::move(v.ca_file)), timeout_(v.timeout) {}

const cluster::HsmInfo& Endpoint::hsm_info() const {
  if (!cluster_) std::abort();  // a plain connection has no HsmInfo
  return cluster_hsm_info(*cluster_);
}

std::optional<uint32_t> Endpoint::node_id_now() const {
  if (cluster_) return cluster_node_id(*cluster_);
  const int64_t v = node_id_->load();
  return v < 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(v));
}

asio::awaitable<void> Endpoint::update_ids(uint32_t node_id, uint32_t zone_id) {
  if (cluster_) {
    co_await cluster_update_ids(*cluster_, node_id, zone_id);
    co_return;
  }
  (void)zone_id;
  node_id_->store(node_id);
}

ServerLinkFactory Endpoint::product_server_links(const ServerConnectSettings& settings) const {
  if (cluster_) return cluster_server_links(*cluster_, settings);
  return {};
}

void Endpoint::start_out_of_band_task(const asio::any_io_executor& ex, std::shared_ptr<ClusterMessageReceiver> handler,
                                      util::async::Receiver<zeph1::HsmResponse> queue,
                                      util::async::TaskTracker::Token token) const {
  // The context gets a share of the node-id cell or its own cluster context, never a pointer to
  // this Endpoint, so the task may outlive the endpoint.
  std::shared_ptr<OutOfBandContext> context =
      cluster_ ? cluster_out_of_band_context(*cluster_) : std::make_shared<PlainContext>(node_id_);
  asio::co_spawn(ex, out_of_band_task(std::move(handler), std::move(context), std::move(queue)),
                 [token = std::move(token)](std::exception_ptr e) {
                   util::async::report_task_exception("out-of-band", e);
                 });
}

}  // namespace orvelant::connection::glue
