// HSM connections to a simulated node for the key tests: the test server connection (plain TLS to
// the node), start-up and request time-outs that only guard against a hang.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvelant/connection/hsm_connection.h"
#include "process_support.h"
#include "sim_server_link.h"

namespace orvelant::keys::testing {

inline constexpr auto kHangGuard = std::chrono::seconds(60);

// Takes no cluster messages (the tests' nodes send none).
class NoClusterMessages final : public connection::ClusterMessageReceiver {
 public:
  std::string debug() const override { return "NoClusterMessages"; }
  asio::awaitable<std::expected<void, cluster::HandleClusterInfoMessageError>> handle_cluster_info_message(
      cluster::ClusterInfo) override {
    co_return std::expected<void, cluster::HandleClusterInfoMessageError>{};
  }
  asio::awaitable<std::expected<std::shared_ptr<connection::MitigationTrackerSource>, cluster::GetConnectionPoolError>>
  get_connection_pool_arc() override {
    co_return std::unexpected(
        cluster::GetConnectionPoolError(cluster::GetConnectionPoolError::Kind::ConnectionPoolTerminated));
  }
};

// A connection (not started) to node `node` of `sim`.
inline std::shared_ptr<connection::HsmConnection> sim_connection(const hsm_sim::test::SimProcess& sim, size_t node) {
  const std::string pki = ORV_TEST_PKI_DIR;
  connection::HsmConnectionOptions o;
  o.startup_timeout = kHangGuard;
  o.server_link_factory =
      connection::testing::SimServerLink::factory(pki, sim.nodes[node].address, sim.nodes[node].port);
  return connection::HsmConnection::create_plain(sim.nodes[node].address, sim.nodes[node].port, pki + "/owner.crt",
                                                 kHangGuard,
                                                 core::SdkVersion{5, 3, 0, core::SdkType::Jce, "linux", "test"},
                                                 std::make_shared<NoClusterMessages>(), std::move(o));
}

}  // namespace orvelant::keys::testing
