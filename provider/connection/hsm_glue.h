// The cluster settings one HSM connection uses (address, CA file, time-out, node-id cells) and
// the out-of-band context, kept apart from the cluster configuration's own record types: those
// are read only in hsm_glue_cluster.cpp, and tests build an endpoint from plain values.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/async/task_tracker.h"

namespace orvelant::connection::glue {

using Duration = std::chrono::steady_clock::duration;

struct EndpointValues {
  std::string host;
  uint16_t port = 0;
  std::string ca_file;
  Duration timeout = std::chrono::seconds(20);
};

class Endpoint {
 public:
  Endpoint() = default;
  // The test form: plain values, node and zone id kept here.
  explicit Endpoint(EndpointValues v);
  Endpoint(const cluster::AuthenticationData& authentication, const cluster::NetworkData& network,
           const cluster::HsmInfo& hsm_info, const cluster::OperationConfiguration& operation);

  std::string display() const { return host_ + ":" + std::to_string(port_); }
  std::string hsm_debug() const { return fmt::format("HSM {{ IP: {:?}, Port: {} }}", host_, port_); }
  const std::string& host() const { return host_; }
  bool same_hsm(const Endpoint& o) const { return host_ == o.host_ && port_ == o.port_; }
  const std::string& ca_file() const { return ca_file_; }
  Duration timeout() const { return timeout_; }

  // Only in the configuration form.
  const cluster::HsmInfo& hsm_info() const;
  // Read from a cell in both forms: no wait.
  std::optional<uint32_t> node_id_now() const;
  asio::awaitable<void> update_ids(uint32_t node_id, uint32_t zone_id);
  // The product's server connections (configuration form), opened as `settings` say; none in
  // the test form.
  ServerLinkFactory product_server_links(const ServerConnectSettings& settings) const;
  // Starts the out-of-band task of one connection attempt on `ex`.
  // The task holds `token` until its frame is released.
  void start_out_of_band_task(const asio::any_io_executor& ex, std::shared_ptr<ClusterMessageReceiver> handler,
                              util::async::Receiver<zeph1::HsmResponse> queue,
                              util::async::TaskTracker::Token token) const;

  struct Cluster;

 private:
  std::string host_;
  uint16_t port_ = 0;
  std::string ca_file_;
  Duration timeout_ = std::chrono::seconds(20);
  // Test form: the node id (-1 while unknown), shared with the out-of-band task.
  std::shared_ptr<std::atomic<int64_t>> node_id_ = std::make_shared<std::atomic<int64_t>>(-1);
  std::shared_ptr<Cluster> cluster_;          // configuration form
};

// The configuration form's pieces (hsm_glue_cluster.cpp).
const cluster::HsmInfo& cluster_hsm_info(const Endpoint::Cluster& c);
std::optional<uint32_t> cluster_node_id(const Endpoint::Cluster& c);
asio::awaitable<void> cluster_update_ids(const Endpoint::Cluster& c, uint32_t node_id, uint32_t zone_id);
ServerLinkFactory cluster_server_links(const Endpoint::Cluster& c, const ServerConnectSettings& settings);
std::shared_ptr<OutOfBandContext> cluster_out_of_band_context(const Endpoint::Cluster& c);


}  // namespace orvelant::connection::glue

namespace orvelant::connection {
// Builds a connection on an endpoint (hsm_connection.cpp).
struct HsmConnectionFactory {
  static std::shared_ptr<HsmConnection> make(glue::Endpoint endpoint, core::SdkVersion sdk,
                                             std::shared_ptr<ClusterMessageReceiver> handler,
                                             HsmConnectionOptions options);
  static ConnResult<void> finish(std::shared_ptr<HsmConnection> self,
                                 std::expected<void, UpdateHsmConnectionStateError> updated,
                                 std::weak_ptr<UpdateHsmConnectionState> updater);
};
}  // namespace orvelant::connection
