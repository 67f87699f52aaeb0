// A provider benchmark against one simulated node: hsm_sim with the crypto user "keys", a link to
// the node logged in as that user (for putting keys of known value on it first), then the provider
// connected to that node alone, with the node's management session handle at hand.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "bench_sim_process.h"
#include "orvelant/connection/hsm_connection.h"
#include "provider_bench_cluster.h"
#include "provider_key_import.h"

namespace orv_bench {

struct OneNodeBench : LoggedInCluster {
  static constexpr const char* kUser = "keys";
  static constexpr const char* kPassword = "keys-pw-1";

  hsm_sim::test::TempDir node_dir;
  std::unique_ptr<hsm_sim::test::SimProcess> node;
  std::unique_ptr<orvelant::zeph1::SimLink> link;
  orvelant::zeph1::Started started;  // the link's logged-in session
  orvelant::cluster::HsmConnectionPtr hsm;
  uint32_t session_handle = 0;

  // Starts the node and logs the link in; false (with a message on stderr) when a step fails.
  bool start_node() {
    using nlohmann::json;
    const json users = json::array({{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}});
    const json one_node = json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}});
    node = start_sim_process(node_dir, json{{"users", users}, {"nodes", one_node}});
    if (!node->alive()) {
      std::fprintf(stderr, "hsm_sim did not start\n");
      return false;
    }
    link = std::make_unique<orvelant::zeph1::SimLink>(*node, 0);
    started = orvelant::zeph1::start_crypto_user(*link, false);
    return started.session != 0;
  }

  // Connects the provider to the node with `provider_options` and takes the management session
  // handle of its connection.
  bool connect_to_node(nlohmann::json provider_options) {
    ConnectOptions how;
    how.provider_options = std::move(provider_options);
    how.connections = 1;
    if (!connect(node->nodes[0].port, kUser, kPassword, how)) return false;
    hsm = first_hsm();
    auto handle = pool.run(hsm->get_hsm_management_session_handle());
    if (!handle) {
      std::fprintf(stderr, "no session handle\n");
      return false;
    }
    session_handle = *handle;
    return true;
  }

  void stop_all() {
    hsm.reset();
    stop();
  }
};

}  // namespace orv_bench
