// A fixture for the provider's operations against a three-node hsm_sim cluster: a provider
// connection from the factory's entry point with a crypto user logged in on one read-write
// session, and the simulator's control (traces, faults) as the independent view.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "foreign_key.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/objects.h"
#include "orvelant/factory/provider_factory.h"
#include "password_strategy.h"
#include "process_support.h"
#include "provider_cluster_block.h"
#include "provider_session_support.h"

namespace provider_ops_test {

using nlohmann::json;
using orvelant::util::async::testing::Pool;
namespace core = orvelant::core;
namespace cluster = orvelant::cluster;

inline const std::string kPki = ORV_TEST_PKI_DIR;
using provider_test::kHangGuard;
inline const std::string kUser = "cu1";
inline const std::string kUserPassword = "cu1-password";

// A provider connection from the factory's entry point to the simulator node on `port`, once the
// HSM connections of all `nodes` are usable; `options` go over a generous execution time-out,
// `timings` are the waits of key renewal. Start-up and keep-alive time-outs only guard against a
// hang. Null (with a test failure) when it failed.
inline std::shared_ptr<cluster::VorlinConnection> connect_provider(Pool& pool, int port, const json& options,
                                                                   const core::SdkVersion& sdk, size_t nodes = 3,
                                                                   const cluster::KeyTimings& timings = {}) {
  json block = qyvtest::provider_cluster_block(kPki, port);
  json merged = {{"client_execution_timeout_in_seconds", 120}};
  merged.update(options);
  block["options"] = std::move(merged);
  const json element = {{"type", "zeph1"}, {"cluster", block}};
  auto connection_options = provider_test::sim_connection_options(pool.ctx().get_executor());
  connection_options.key_timings = timings;
  auto c = pool.run(
      orvelant::factory::zeph1::create_vorlin_connection(element, sdk, false, std::move(connection_options)));
  if (!c) {
    ADD_FAILURE() << c.error().display();
    return nullptr;
  }
  auto conn = *c;
  EXPECT_TRUE(orvelant::testing::eventually([&] { return pool.run(conn->get_hsm_connections()).size() == nodes; },
                                            kHangGuard));
  return conn;
}

// A read-write session of `conn` with the crypto user `user` logged in; null (with a test failure)
// when either step failed.
inline std::shared_ptr<core::Session> logged_in_session(Pool& pool, cluster::VorlinConnection& conn,
                                                        const std::string& user, const std::string& password) {
  auto s = pool.run(conn.open_session(core::SessionType::ReadWrite));
  if (!s) {
    ADD_FAILURE() << "no session";
    return nullptr;
  }
  const orvelant::testing::PasswordStrategy strategy(core::Role::crypto_user(), user, password);
  auto in = pool.run((*s)->login(strategy));
  if (!in) {
    ADD_FAILURE() << in.error().display();
    return nullptr;
  }
  return *s;
}

using orvelant_test::ForeignKey;

class ProviderOpsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    json config = sim_config();
    // The crypto user every test logs in as comes first (user 2), then the fixture's own users.
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    for (const auto& u : config.value("users", json::array())) users.push_back(u);
    config["users"] = std::move(users);
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, config);
    ASSERT_TRUE(sim_->alive());
    conn_ = connect(options());
    ASSERT_TRUE(conn_);
    session_ = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(session_);
    auto in = login();
    ASSERT_TRUE(in) << in.error().display();
    clear_traces();
  }
  void TearDown() override {
    session_.reset();
    if (conn_) pool_.run(conn_->close());
  }

  // The cluster block's options (a fixture may add its own).
  virtual json options() const { return json::object(); }
  // The simulator's configuration beyond its user.
  virtual json sim_config() const { return json::object(); }
  // The waits of key renewal.
  virtual cluster::KeyTimings key_timings() const { return {}; }
  // The nodes sim_config() configures (three unless it names its own).
  virtual size_t node_count() const { return 3; }

  std::shared_ptr<cluster::VorlinConnection> connect(json options) {
    return connect_provider(pool_, sim_->nodes[0].port, std::move(options), sdk_, node_count(), key_timings());
  }
  std::shared_ptr<core::Session> open(core::SessionType type) {
    auto s = pool_.run(conn_->open_session(type));
    return s ? *s : nullptr;
  }
  std::expected<void, core::LoginError> login() {
    const orvelant::testing::PasswordStrategy strategy(core::Role::crypto_user(), kUser, kUserPassword);
    return pool_.run(session_->login(strategy));
  }
  std::expected<void, core::LogoutError> logout() { return pool_.run(session_->logout()); }

  // Every HSM connection of the provider connection, whatever its state.
  std::vector<cluster::HsmConnectionPtr> hsm_connections() { return pool_.run(conn_->get_all_hsm_connections()); }
  // The errors the connections' metrics hold now, added up.
  size_t metric_errors() {
    size_t n = 0;
    for (const auto& h : hsm_connections()) {
      auto m = pool_.run(h->get_metrics());
      if (m) n += (*m)->error_count();
    }
    return n;
  }

  void clear_traces() {
    for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  }
  // A fault on every node.
  bool fault(json f) {
    f["cmd"] = "fault";
    return sim_->control(f).value("ok", false);
  }
  void clear_faults() { sim_->control({{"cmd", "clear_faults"}}); }
  // Messages with this command opcode on all nodes.
  size_t opcode_count(int opcode) {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) {
      n += sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"count", true}}).value("count", 0);
    }
    return n;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  Pool pool_{4};
  core::SdkVersion sdk_{1, 0, 0, core::SdkType::Jce, "linux", "tests"};
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> session_;
};

}  // namespace provider_ops_test
