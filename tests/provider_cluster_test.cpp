// The provider's cluster connection against a three-node hsm_sim cluster: discovery from one
// configured node, the device questions, the monitor's reconnects, membership messages and the
// cluster-information file, the pool's and the state updater's failures, and provider_probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provider_cluster_block.h"
#include "async_test_util.h"
#include "log_capture.h"
#include "no_system_trust_store.h"
#include "orvelant/cluster/connection_pool.h"
#include "orvelant/cluster/device_info.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/sdk/config.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/initialize.h"
#include "orvelant/sdk/logging.h"
#include "orvelant/session/authentication.h"
#include "orvelant/session/session.h"
#include "orvelant/util/async/latch.h"
#include "orvelant/zeph1/key_cache.h"
#include "process_support.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using util::async::testing::Pool;
using Clock = std::chrono::steady_clock;

const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kProbe = PROVIDER_PROBE_PATH;

constexpr auto kMonitorPeriod = std::chrono::milliseconds(200);
// What a passing test never comes near: the bound of every wait for an event.
constexpr auto kHangGuard = std::chrono::seconds(90);

// The standard output and exit status of a command (its arguments are test-made paths, quoted),
// its standard error to `err_file` when given; bounded by `timeout` (status 124 past it).
struct Captured {
  std::string out;
  int status = -1;
};
Captured run_status(const std::vector<std::string>& args, const std::string& err_file = {},
                    int timeout_seconds = 120) {
  std::string cmd = fmt::format("timeout -s KILL {} ", timeout_seconds);
  for (const auto& a : args) cmd += "'" + a + "' ";
  if (!err_file.empty()) cmd += "2>'" + err_file + "'";
  Captured c;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.out.append(buf, n);
    const int st = ::pclose(f);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return c;
}
std::string run_capture(const std::vector<std::string>& args) { return run_status(args).out; }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A loopback port nothing listens on (bound once, then released).
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// Bounded wait for a condition that a background task brings about. Many conditions ask the
// simulator (its trace as JSON), so the checks thin out while the wait goes on.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = kHangGuard) {
  const auto end = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(10);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return f();
}

// A request time-out that is only a hang guard; `options` override it.
json cluster_config(int port, const json& options = json::object(),
                    std::optional<std::string> cluster_id = std::nullopt) {
  json merged = {{"client_execution_timeout_in_seconds", 120}};
  merged.update(options);
  json cluster = qyvtest::provider_cluster_block(kPki, port);
  cluster["options"] = merged;
  if (cluster_id) cluster["cluster_id"] = *cluster_id;
  return {{"type", "zeph1"}, {"cluster", cluster}};
}

// Every connection goes through the product server connection (q8z), as in production.
class ProviderClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_);
    ASSERT_TRUE(sim_->alive());
    ASSERT_EQ(sim_->nodes.size(), 3u);
    ASSERT_EQ(sim_->nodes[0].port, sim_->nodes[1].port) << "the nodes share one port";
    port_ = sim_->nodes[0].port;
  }

  // Everything a test opened is closed before the runtime goes: close() returns once every task
  // of the pool and its connections has ended, so nothing is left pending at exit.
  void TearDown() override {
    for (auto& c : opened_) pool_.run(c->close());
    for (auto& p : pools_) pool_.run(p->close());
    opened_.clear();
    pools_.clear();
  }
  template <typename R>
  R& keep(R& r) {
    if (r) {
      if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::shared_ptr<cluster::ConnectionPool>>) {
        pools_.push_back(*r);
      } else {
        opened_.push_back(*r);
      }
    }
    return r;
  }

  // The pool's settings in these tests: a short monitor period; connect retries to a node that
  // is gone wait milliseconds, not seconds; the keep-alive and start-up time-outs only guard
  // against a hang.
  static cluster::ConnectionPoolOptions pool_options(asio::any_io_executor executor) {
    cluster::ConnectionPoolOptions o;
    o.monitor_period = kMonitorPeriod;
    o.connection.server_connect.base_delay = std::chrono::milliseconds(10);
    o.connection.server_connect.max_delay = std::chrono::milliseconds(80);
    o.connection.server_connect.attempt_timeout = kHangGuard;
    o.connection.keep_alive_timeout = kHangGuard;
    o.connection.startup_timeout = kHangGuard;
    o.executor = std::move(executor);
    return o;
  }
  cluster::VorlinConnectionOptions options() {
    cluster::VorlinConnectionOptions o;
    o.pool = pool_options(pool_.ctx().get_executor());
    o.make_session = session::make_vorlin_session;
    o.login = session::relogin_hsm;
    return o;
  }

  std::shared_ptr<cluster::VorlinConnection> connect(const json& config) {
    auto conn = pool_.run(cluster::VorlinConnection::create(config, sdk_, false, options()));
    if (!conn) {
      ADD_FAILURE() << conn.error().display();
      return nullptr;
    }
    keep(conn);
    return *conn;
  }

  std::map<std::string, connection::HsmConnectionState> states(cluster::VorlinConnection& c) {
    std::map<std::string, connection::HsmConnectionState> out;
    for (const auto& h : pool_.run(c.get_all_hsm_connections())) out[h->display()] = pool_.run(h->state());
    return out;
  }
  bool all_ready(cluster::VorlinConnection& c, size_t n) {
    const auto s = states(c);
    if (s.size() != n) return false;
    for (const auto& [name, st] : s) {
      if (st != connection::HsmConnectionState::Ready) return false;
    }
    return true;
  }
  std::string host(int node) const { return fmt::format("127.0.0.{}:{}", node + 1, port_); }

  // The start-up messages (10, 170, 244) a node received since its trace was last cleared.
  int startups(int node) {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}});
    int n = 0;
    for (const auto& e : t["trace"]) {
      if (e.value("event", "") == "message" && e.value("msg_type", -1) == 10) ++n;
    }
    return n;
  }
  std::vector<int> startup_types(int node) {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}});
    std::vector<int> out;
    for (const auto& e : t["trace"]) {
      const int type = e.value("msg_type", -1);
      if (e.value("event", "") == "message" && (type == 10 || type == 170 || type == 244)) out.push_back(type);
    }
    return out;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  int port_ = 0;
  Pool pool_{4};
  std::vector<std::shared_ptr<cluster::VorlinConnection>> opened_;
  std::vector<std::shared_ptr<cluster::ConnectionPool>> pools_;
  core::SdkVersion sdk_{1, 0, 0, core::SdkType::Jce, "linux", "tests"};
};

TEST_F(ProviderClusterTest, DiscoversTheClusterFromOneNodeAndDescribesIt) {
  auto conn = connect(cluster_config(port_));
  ASSERT_TRUE(conn);
  const auto s = states(*conn);
  ASSERT_EQ(s.size(), 3u);
  for (int node = 0; node < 3; ++node) {
    ASSERT_TRUE(s.contains(host(node))) << host(node);
    EXPECT_EQ(s.at(host(node)), connection::HsmConnectionState::Ready) << host(node);
  }
  EXPECT_EQ(pool_.run(conn->get_hsm_connections()).size(), 3u);
  EXPECT_TRUE(pool_.run(conn->is_device_present()));
  const auto node_ids = pool_.run(cluster::get_node_ids(pool_.run(conn->get_all_hsm_connections())));
  EXPECT_EQ(std::set<std::optional<uint32_t>>(node_ids.begin(), node_ids.end()),
            (std::set<std::optional<uint32_t>>{0u, 1u, 2u}));

  const auto info = pool_.run(conn->get_device_info());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->deviceLabel, "zeph1");
  EXPECT_EQ(info->deviceManufacturerID, "Tessaly Semiconductors, Inc.");
  EXPECT_EQ(info->deviceModel, "SIM-HSM");
  EXPECT_EQ(info->hardwareVersion, (core::Version{1, 0}));
  EXPECT_EQ(info->firmwareVersion, (core::Version{3, 4}));
  EXPECT_EQ(info->minPinLen, 8u);
  EXPECT_EQ(info->maxPinLen, 32u);
  EXPECT_TRUE(info->isHardware);
  const auto ops = pool_.run(conn->get_supported_operation_configs());
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->size(), 74u);

  auto labelled = connect(cluster_config(port_, {{"ecdh_without_kdf", true}}, "blue"));
  ASSERT_TRUE(labelled);
  EXPECT_EQ(pool_.run(labelled->get_device_info())->deviceLabel, "blue");
  EXPECT_EQ(pool_.run(labelled->get_supported_operation_configs())->size(), 78u);
}

// The largest time-out the option takes is a request time-out that never runs out, not one that
// has run out before the request is sent.
TEST_F(ProviderClusterTest, LargestRequestTimeOutStillAnswers) {
  auto conn = connect(cluster_config(
      port_, {{"client_execution_timeout_in_seconds", std::numeric_limits<int64_t>::max()}}));
  ASSERT_TRUE(conn);
  EXPECT_GT(conn->operation_configuration().timeout, std::chrono::hours(24 * 365));
  const auto info = pool_.run(conn->get_device_info());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->deviceModel, "SIM-HSM");
}

TEST_F(ProviderClusterTest, MonitorReconnectsADroppedNode) {
  auto conn = connect(cluster_config(port_));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(all_ready(*conn, 3));
  sim_->control({{"cmd", "clear_trace"}, {"node", 1}});
  orvelant::testing::LogCapture logs(util::log::Level::Info);
  ASSERT_GE(sim_->control({{"cmd", "close_management"}, {"node", 1}}).value("closed", 0), 1);
  ASSERT_TRUE(eventually([&] { return !logs.all().empty() && logs.all().find("is unhealthy, attempting to reconnect") != std::string::npos; }))
      << logs.all();
  // The node may still count as ready when the reconnection is only decided: what is waited for is
  // the node's start-up messages, then every node ready again.
  ASSERT_TRUE(eventually([&] { return startup_types(1).size() >= 3 && all_ready(*conn, 3); }))
      << startup_types(1).size() << " start-up messages";
  const auto types = startup_types(1);
  EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{10, 170, 244}));
}

// A reconnect cancelled in the middle of its start-up (an `||` time-out of its caller) leaves the
// connection Disconnected, and the monitor brings it back.
TEST_F(ProviderClusterTest, MonitorReconnectsAConnectionWhoseStartUpWasCancelled) {
  auto conn = connect(cluster_config(port_));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(all_ready(*conn, 3));
  std::shared_ptr<connection::HsmConnection> node2;
  for (const auto& h : pool_.run(conn->get_all_hsm_connections())) {
    if (h->display() == host(2)) node2 = h;
  }
  ASSERT_TRUE(node2);
  sim_->control({{"cmd", "clear_trace"}, {"node", 2}});
  sim_->control({{"cmd", "fault"}, {"node", 2}, {"opcode", 162}, {"action", "hold"}, {"count", 1}});
  auto held = [&] {
    json t = sim_->control({{"cmd", "trace"}, {"node", 2}, {"event", "hold"}, {"count", true}});
    return t.value("count", 0) > 0;
  };
  const auto which = pool_.run([&]() -> asio::awaitable<size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto until_held = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      const auto end = Clock::now() + kHangGuard;
      while (!held() && Clock::now() < end) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    auto r = co_await (node2->reconnect() || until_held());
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  sim_->control({{"cmd", "release"}, {"node", 2}});
  ASSERT_TRUE(eventually([&] { return all_ready(*conn, 3); }));
  EXPECT_TRUE(pool_.run(node2->is_healthy()));
  EXPECT_GE(startups(2), 2);
}

// An updater whose clean-up outlasts several monitor passes (five periods).
class SlowCleanup : public connection::UpdateHsmConnectionState {
 public:
  asio::awaitable<std::expected<void, connection::UpdateHsmConnectionStateError>>
  update_hsm_connection_state(cluster::HsmConnectionPtr) override {
    co_return std::expected<void, connection::UpdateHsmConnectionStateError>{};
  }
  asio::awaitable<std::expected<void, connection::CleanupHsmConnectionError>>
  cleanup_hsm_connection_state(cluster::HsmConnectionPtr) override {
    ++cleanups;
    asio::steady_timer t(co_await asio::this_coro::executor, kMonitorPeriod * 5);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::expected<void, connection::CleanupHsmConnectionError>{};
  }
  std::atomic<int> cleanups{0};
};

cluster::HsmInfo hsm(const std::string& host, int port) {
  return cluster::HsmInfo(host, static_cast<uint16_t>(port), std::nullopt, std::nullopt, true);
}

asio::awaitable<std::expected<std::shared_ptr<cluster::ConnectionPool>, cluster::PoolCreationError>>
make_pool(const json& config, std::vector<cluster::HsmInfo> hsms,
          std::weak_ptr<connection::UpdateHsmConnectionState> updater,
          cluster::ConnectionPoolOptions options,
          std::optional<std::string> cluster_info_file = std::nullopt) {
  const auto& c = config["cluster"];
  auto auth = cluster::config_utils::get_authentication_data(c);
  auto net = cluster::config_utils::get_network_data(c);
  // Named values, moved: g++ 12 copies a braced temporary argument inside a co_await expression
  // bitwise, leaving its short strings pointing into this frame.
  core::SdkVersion sdk{1, 0, 0, core::SdkType::Jce, "linux", "tests"};
  std::weak_ptr<connection::PersistentKeyMitigationTracker> no_tracker;
  co_return co_await cluster::ConnectionPool::create(
      std::move(*auth), std::move(*net), std::move(hsms), std::move(cluster_info_file), updater,
      std::move(sdk), std::move(no_tracker),
      cluster::OperationConfiguration::zeph1_default(), false, std::move(options));
}

TEST_F(ProviderClusterTest, OneMonitorReconnectPerConnectionAtATime) {
  auto updater = std::make_shared<SlowCleanup>();
  auto opts = pool_options(pool_.ctx().get_executor());
  auto pool = pool_.run(make_pool(cluster_config(port_), {hsm("127.0.0.1", port_)}, updater, opts));
  ASSERT_TRUE(keep(pool)) << pool.error().display();
  auto& p = **pool;
  ASSERT_EQ(pool_.run(p.get_all_hsm_connections()).size(), 3u);
  sim_->control({{"cmd", "clear_trace"}, {"node", 2}});
  ASSERT_GE(sim_->control({{"cmd", "close_management"}, {"node", 2}}).value("closed", 0), 1);
  // The clean-up runs some five monitor passes; the node then sees one start-up.
  ASSERT_TRUE(eventually([&] { return startups(2) >= 1; }));
  ASSERT_TRUE(eventually([&] { return pool_.run(p.get_hsm_connections()).size() == 3; }));
  // Three more monitor passes start no other reconnect (a check that nothing happens can only
  // give it the time to happen).
  std::this_thread::sleep_for(kMonitorPeriod * 3);
  EXPECT_EQ(startups(2), 1);
  EXPECT_EQ(updater->cleanups.load(), 1);
}

TEST_F(ProviderClusterTest, MembershipMessages) {
  const std::string file = dir_.file("cluster-info.json");
  auto conn = connect(cluster_config(port_, {{"cluster_info_file", file}}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(all_ready(*conn, 3));
  auto& pool = *conn->connection_pool();

  // Node 2 disabled: released.
  json r = sim_->control({{"cmd", "cluster"}, {"node", 0}, {"version", 50}, {"enabled", {{"2", false}}}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_TRUE(eventually([&] { return pool_.run(pool.cluster_version()) == 50u; }));
  EXPECT_EQ(states(*conn).size(), 2u);
  EXPECT_FALSE(states(*conn).contains(host(2)));
  // The file lists the live membership.
  const std::string check = fmt::format(
      "import json,sys\nd=json.load(open('{}'))\nassert d['version']==50,d\n"
      "s=[x for z in d['servers']['zones'] for x in z['server_list']]\n"
      "print(sorted((x['hostname'],x['port'],x['nodeid'],x['enabled']) for x in s))\n",
      file);
  write_text(dir_.file("check.py"), check);
  const std::string listed = run_capture({"/usr/bin/python3", dir_.file("check.py")});
  EXPECT_EQ(listed, fmt::format("[('127.0.0.1', {0}, 0, 'yes'), ('127.0.0.2', {0}, 1, 'yes'), "
                                "('127.0.0.3', {0}, 2, 'no')]\n",
                                port_));

  // The same version again: ignored.
  orvelant::testing::LogCapture logs(util::log::Level::Debug);
  sim_->control({{"cmd", "cluster"}, {"node", 0}, {"version", 50}, {"enabled", {{"2", true}}}});
  ASSERT_TRUE(eventually([&] { return logs.all().find("is up to date. Ignoring cluster version received: 50.") != std::string::npos; }));
  EXPECT_EQ(states(*conn).size(), 2u);
  // A higher version re-adds and connects it.
  sim_->control({{"cmd", "cluster"}, {"node", 0}, {"version", 51}});
  ASSERT_TRUE(eventually([&] { return all_ready(*conn, 3); }));

  // The receiving node's own record disabled: its connection is replaced by a new one.
  auto before = pool_.run(pool.get_all_hsm_connections());
  cluster::HsmConnectionPtr old0;
  for (auto& c : before) {
    if (c->display() == host(0)) old0 = c;
  }
  ASSERT_TRUE(old0);
  sim_->control({{"cmd", "cluster"}, {"node", 0}, {"version", 52}, {"enabled", {{"0", false}}}});
  ASSERT_TRUE(eventually([&] { return pool_.run(pool.cluster_version()) == 52u; }));
  ASSERT_TRUE(eventually([&] { return all_ready(*conn, 3); }));
  for (auto& c : pool_.run(pool.get_all_hsm_connections())) {
    if (c->display() == host(0)) {
      EXPECT_NE(c, old0) << logs.all();
    }
  }
}

// The cluster's first membership message comes from the configured server while the provider
// is still learning that server's zone and node: the file is written once they are known, with
// every server, and not refused for the one that sent it.
TEST_F(ProviderClusterTest, TheFirstMembershipIsWrittenWithTheSendersIds) {
  const std::string file = dir_.file("cluster-info.json");
  orvelant::testing::LogCapture logs(util::log::Level::Warn);
  auto conn = connect(cluster_config(port_, {{"cluster_info_file", file}}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(all_ready(*conn, 3));
  const std::string check = fmt::format(
      "import json,sys\nd=json.load(open('{}'))\n"
      "s=[(z['Zoneid'],x['hostname'],x['nodeid']) for z in d['servers']['zones'] for x in z['server_list']]\n"
      "print(sorted(s))\n",
      file);
  write_text(dir_.file("check.py"), check);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_EQ(run_capture({"/usr/bin/python3", dir_.file("check.py")}),
            "[(1, '127.0.0.1', 0), (1, '127.0.0.2', 1), (2, '127.0.0.3', 2)]\n");
  EXPECT_EQ(logs.all().find("HSM does not have zone id set yet"), std::string::npos) << logs.all();
}

TEST_F(ProviderClusterTest, UnwritableClusterInfoFileStillAppliesTheMembership) {
  const std::string file = dir_.file("missing/cluster-info.json");
  auto conn = connect(cluster_config(port_, {{"cluster_info_file", file}}));
  ASSERT_TRUE(conn);
  orvelant::testing::LogCapture logs(util::log::Level::Warn);
  sim_->control({{"cmd", "cluster"}, {"node", 0}, {"version", 60}, {"enabled", {{"1", false}}}});
  ASSERT_TRUE(eventually([&] { return pool_.run(conn->connection_pool()->cluster_version()) == 60u; }));
  EXPECT_EQ(states(*conn).size(), 2u);
  EXPECT_NE(logs.all().find("Failed to save cluster info to file due to Failed to save to " + file +
                            " due to: No such file or directory"),
            std::string::npos)
      << logs.all();
}

TEST_F(ProviderClusterTest, PoolFailures) {
  auto opts = pool_options(pool_.ctx().get_executor());
  auto empty = pool_.run(make_pool(cluster_config(port_), {}, {}, opts));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Need at least 1 HSMs, but 0 HSMs provided");

  orvelant::testing::LogCapture logs(util::log::Level::Info);
  const int dead = unused_port();
  auto none = pool_.run(make_pool(cluster_config(dead), {hsm("127.0.0.1", dead)}, {}, opts));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), cluster::PoolCreationError::Kind::Internal);
  EXPECT_NE(logs.all().find("Not enough HSMs are created successfully. Required 1, created 0."),
            std::string::npos);

  logs.clear();
  auto twice = pool_.run(
      make_pool(cluster_config(port_), {hsm("127.0.0.1", port_), hsm("127.0.0.1", port_)}, {}, opts));
  ASSERT_TRUE(keep(twice)) << twice.error().display();
  EXPECT_NE(logs.all().find("HSM Connection already in pool 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);
  EXPECT_EQ(pool_.run((*twice)->get_all_hsm_connections()).size(), 3u);
}

// A second factor that is never asked to sign (a stored credential with one is not replayed).
class NoMfa : public core::MfaStrategy {
 public:
  std::string name() const override { return "NoMfa"; }
  core::AsyncResult<std::vector<core::SignedToken>, core::TokenSignError> sign_tokens(
      std::vector<core::UnsignedToken>) override {
    co_return std::vector<core::SignedToken>{};
  }
};

TEST_F(ProviderClusterTest, StateUpdater) {
  auto opts = pool_options(pool_.ctx().get_executor());
  auto sessions = std::make_shared<cluster::ProviderSessionList>();
  int logins = 0;
  core::LoginError::Kind answer = core::LoginError::Kind::AlreadyLoggedIn;
  auto updater = std::make_shared<cluster::StateUpdater>(
      sessions, [&](cluster::HsmConnectionPtr, const cluster::UserCredential&)
                    -> asio::awaitable<std::expected<void, core::LoginError>> {
        ++logins;
        co_return std::unexpected(core::LoginError(answer));
      });
  auto pool = pool_.run(make_pool(cluster_config(port_), {hsm("127.0.0.1", port_)}, updater, opts));
  ASSERT_TRUE(keep(pool));
  auto conn = pool_.run((*pool)->get_all_hsm_connections()).front();

  EXPECT_TRUE(pool_.run(updater->update_hsm_connection_state(conn)));  // nobody logged in
  EXPECT_EQ(logins, 0);
  const uint8_t pw[] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  const uint8_t alice[] = {'a', 'l', 'i', 'c', 'e'};
  pool_.run(updater->set_user_credential(cluster::UserCredential::create(
      zeph1::UserType::QD_CRYPTO_USER, std::span(alice), std::span(pw), std::make_shared<NoMfa>())));
  auto mfa = pool_.run(updater->update_hsm_connection_state(conn));
  ASSERT_FALSE(mfa);
  EXPECT_EQ(mfa.error().display(), "Cannot update HSM connection when MFA credentials are present.");
  pool_.run(updater->set_user_credential(cluster::UserCredential::create(
      zeph1::UserType::QD_CRYPTO_USER, std::span(alice), std::span(pw), nullptr)));
  EXPECT_TRUE(pool_.run(updater->update_hsm_connection_state(conn)));  // already logged in
  answer = core::LoginError::Kind::IncorrectAuthenticationCredentials;
  EXPECT_FALSE(pool_.run(updater->update_hsm_connection_state(conn)));
  EXPECT_EQ(logins, 2);

  // The role is read at once while nobody holds the credential's lock. While a login (or a
  // logout) holds it, nothing is read at once, and a read waits for its outcome.
  auto role = updater->logged_in_role_now();
  ASSERT_TRUE(role && *role);
  EXPECT_EQ(**role, core::Role::crypto_user());
  std::future<std::optional<core::Role>> waiting;
  {
    auto logout = pool_.run(updater->user_credential().write());
    EXPECT_FALSE(updater->logged_in_role_now());
    waiting = asio::co_spawn(pool_.strand(), updater->logged_in_role(), asio::use_future);
    logout.credential().reset();
  }
  Pool::wait_or_die(waiting);
  EXPECT_EQ(waiting.get(), std::nullopt);
  role = updater->logged_in_role_now();
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, std::nullopt);

  EXPECT_TRUE(pool_.run(updater->cleanup_hsm_connection_state(conn)));
  sessions.reset();
  auto gone = pool_.run(updater->cleanup_hsm_connection_state(conn));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Provider has disconnected.");
}

// The trace records of a connection's start-up show its configuration without its passwords.
TEST_F(ProviderClusterTest, TraceOfTheConfigurationHidesTheInitialAdministratorPassword) {
  orvelant::testing::LogCapture logs(util::log::Level::Trace);
  ASSERT_TRUE(connect(cluster_config(port_, {{"initial_admin_password", "Vx9-initial"}})));
  const std::string all = logs.all();
  EXPECT_EQ(all.find("Vx9"), std::string::npos);
  EXPECT_NE(all.find("Initializing provider with cluster configuration: "), std::string::npos);
  EXPECT_NE(all.find(R"("initial_admin_password":"<redacted>")"), std::string::npos);
}

// A key of the options that the provider does not know is ignored, and named in a warning; the
// known ones are not.
TEST_F(ProviderClusterTest, UnknownOptionsAreNamedAndIgnored) {
  orvelant::testing::LogCapture logs(util::log::Level::Warn);
  ASSERT_TRUE(connect(cluster_config(port_, {{"ecdh_witout_kdf", true}, {"triple_des_key_reuse", false}})));
  const std::string all = logs.all();
  EXPECT_NE(all.find("Unknown option `\"ecdh_witout_kdf\"` in the cluster's options: ignored"), std::string::npos) << all;
  EXPECT_EQ(all.find("triple_des_key_reuse"), std::string::npos) << all;
}

TEST_F(ProviderClusterTest, ConnectionTableAndSessions) {
  auto upper = cluster_config(port_);
  upper["type"] = "ZEPH1";
  auto refused = pool_.run(cluster::VorlinConnection::create(upper, sdk_, false, options()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Provided configuration type is invalid: ZEPH1");
  // The boolean read before the timeout is reported first.
  auto both = pool_.run(cluster::VorlinConnection::create(
      cluster_config(port_, {{"use_static_object_handle", "yes"},
                             {"client_execution_timeout_in_seconds", 0}}),
      sdk_, false, options()));
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().display().find("use_static_object_handle"), std::string::npos)
      << both.error().display();

  auto conn = connect(cluster_config(port_));
  ASSERT_TRUE(conn);
  auto ids = pool_.run([](std::shared_ptr<cluster::VorlinConnection> c)
                           -> asio::awaitable<std::vector<uint64_t>> {
    std::vector<asio::awaitable<uint64_t>> opens;
    for (int i = 0; i < 2; ++i) {
      opens.push_back([](std::shared_ptr<cluster::VorlinConnection> cc) -> asio::awaitable<uint64_t> {
        auto opened = co_await cc->open_session(core::SessionType::ReadWrite);
        co_return std::dynamic_pointer_cast<cluster::VorlinSession>(opened.value())->session_id().inner;
      }(c));
    }
    co_return co_await util::async::join_all(std::move(opens));
  }(conn));
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), (std::set<uint64_t>{1, 2}));
  auto other = connect(cluster_config(port_));
  ASSERT_TRUE(other);
  auto first = pool_.run(other->open_session(core::SessionType::ReadOnly));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::dynamic_pointer_cast<cluster::VorlinSession>(*first)->session_id().inner, 1u);
}

// Sends the mitigation request of `handle` once `go` is set (so that every caller has joined
// first), without awaiting an answer: the answer comes as an out-of-band message.
asio::awaitable<void> send_mitigation_request(cluster::HsmConnectionPtr hsm, std::shared_ptr<util::async::Latch> go,
                                              uint64_t handle) {
  co_await go->async_wait(asio::use_awaitable);
  auto request = zeph1::persistent_key_mitigation::PersistentKeyMitigation::create_request(handle);
  auto sent = co_await hsm->send_to_cryptographic_server_no_response(std::move(request));
  if (!sent) ADD_FAILURE() << sent.error().display();
}

// Waits for the mitigation's outcome, then forgets the entry.
asio::awaitable<void> await_mitigation(std::shared_ptr<connection::PersistentKeyMitigationTracker> tracker,
                                       std::shared_ptr<connection::MitigationNotifier> notifier, uint64_t handle,
                                       uint32_t node_id) {
  (void)co_await notifier->wait();
  tracker->remove(handle, node_id);
}

asio::awaitable<connection::MitigationOutcome> mitigate(
    std::shared_ptr<connection::PersistentKeyMitigationTracker> tracker, uint64_t handle, uint32_t node_id,
    connection::PersistentKeyMitigationTracker::StartTasks start, std::shared_ptr<std::atomic<int>> joined) {
  auto notifier = tracker->insert_or_join(handle, node_id, std::move(start));
  joined->fetch_add(1);
  co_return co_await notifier->wait();
}

// Two concurrent mitigations of one key on one HSM, over the product connection: one request
// (message 20) reaches the node, both callers wake with the outcome its reply (108) carries, and
// the work, counted by the provider connection, is over when close() returns. Afterwards a new
// mitigation sends a new request.
TEST_F(ProviderClusterTest, ConcurrentMitigationsOfOneKeySendOneRequest) {
  auto conn = connect(cluster_config(port_));
  ASSERT_TRUE(conn);
  auto hsms = pool_.run(conn->get_hsm_connections());
  ASSERT_FALSE(hsms.empty());
  auto target = hsms.front();
  const auto node_id = pool_.run(target->get_node_id());
  ASSERT_TRUE(node_id);
  int node = 0;
  while (node < 3 && host(node) != target->display()) ++node;
  ASSERT_LT(node, 3);
  ASSERT_TRUE(sim_->control({{"cmd", "clear_trace"}, {"node", node}})["ok"]);
  const auto requests = [&] {
    int n = 0;
    const json t = sim_->control({{"cmd", "trace"}, {"node", node}});
    for (const auto& e : t["trace"]) {
      if (e.value("event", "") == "message" && e.value("msg_type", -1) == 20) ++n;
    }
    return n;
  };

  constexpr uint64_t kHandle = 0x0102;
  auto tracker = conn->persistent_key_handle_mitigation_tracker();
  auto tasks = conn->background_tasks();
  auto go = std::make_shared<util::async::Latch>();
  auto ex = pool_.strand();
  connection::PersistentKeyMitigationTracker::StartTasks start =
      [tasks, target, go, tracker, ex, id = *node_id](const std::shared_ptr<connection::MitigationNotifier>& n) {
        auto counted = tasks;
        asio::co_spawn(ex, send_mitigation_request(target, go, kHandle), [t = counted.track()](std::exception_ptr e) {
          util::async::report_task_exception("mitigation request", e);
        });
        asio::co_spawn(ex, await_mitigation(tracker, n, kHandle, id), [t = counted.track()](std::exception_ptr e) {
          util::async::report_task_exception("mitigation response", e);
        });
      };
  orvelant::testing::LogCapture logs;
  auto joined = std::make_shared<std::atomic<int>>(0);
  auto first = asio::co_spawn(pool_.strand(), mitigate(tracker, kHandle, *node_id, start, joined), asio::use_future);
  auto second = asio::co_spawn(pool_.strand(), mitigate(tracker, kHandle, *node_id, start, joined), asio::use_future);
  ASSERT_TRUE(eventually([&] { return joined->load() == 2; }));
  go->set();
  Pool::wait_or_die(first);
  Pool::wait_or_die(second);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  pool_.run(tasks.wait_idle());
  EXPECT_EQ(requests(), 1);
  const auto traces = logs.messages(util::log::Level::Trace);
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "Inserting a new mitigation notifier for key with hsm handle: 258"), 1);
  EXPECT_FALSE(tracker->find(kHandle, *node_id));

  // The entry is gone: the next mitigation sends again; close() waits for its tasks.
  auto third = asio::co_spawn(pool_.strand(), mitigate(tracker, kHandle, *node_id, start, joined), asio::use_future);
  Pool::wait_or_die(third);
  EXPECT_TRUE(third.get());
  pool_.run(conn->close());
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(requests(), 2);
}

TEST_F(ProviderClusterTest, DeviceInformationErrors) {
  auto conn = connect(cluster_config(port_));
  ASSERT_TRUE(conn);
  // An inner FunctionFailed status: one error data point on the chosen connection.
  auto errors = [&] {
    size_t n = 0;
    for (const auto& c : pool_.run(conn->get_all_hsm_connections())) n += (*pool_.run(c->get_metrics()))->error_count();
    return n;
  };
  const size_t before = errors();
  // 0xC0 (maximum users reached) is one of the codes the firmware reports as FunctionFailed.
  sim_->control({{"cmd", "fault"}, {"action", "status"}, {"opcode", 148}, {"status", 0xC0}, {"inner", true}});
  orvelant::testing::LogCapture logs(util::log::Level::Debug);
  auto failed = pool_.run(conn->get_device_info());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::DeviceInfoError::Kind::FunctionFailed)
      << failed.error().display() << "\n" << logs.all();
  EXPECT_EQ(errors(), before + 1) << logs.all();
  sim_->control({{"cmd", "clear_faults"}});
  // InvalidLength (0x0F, a bad length): no data point, an internal error.
  sim_->control({{"cmd", "fault"}, {"action", "status"}, {"opcode", 148}, {"status", 0x0F}, {"inner", true}});
  auto invalid = pool_.run(conn->get_device_info());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), core::DeviceInfoError::Kind::UnexpectedError);
  EXPECT_EQ(errors(), before + 1);
  sim_->control({{"cmd", "clear_faults"}});

  // Every connection gone: Disconnected, nothing sent.
  sim_->stop();
  ASSERT_TRUE(eventually([&] { return pool_.run(conn->get_hsm_connections()).empty(); }));
  EXPECT_FALSE(pool_.run(conn->is_device_present()));
  auto lost = pool_.run(conn->get_device_info());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(),
            "Communication with the device was lost during the execution of the function.");
  auto ops = pool_.run(conn->get_supported_operation_configs());
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().display(),
            "Communication with the device was lost during the execution of the function.");
}

// The probe closes its connections before it leaves the runtime behind: it exits cleanly (no
// sanitizer report, no hang) with status 0.
TEST_F(ProviderClusterTest, ProviderProbe) {
  json config = {{"clusters", json::array({cluster_config(port_, json::object(), "demo")})}};
  write_text(dir_.file("provider.json"), config.dump());
  const auto probe = run_status({kProbe, dir_.file("provider.json")}, dir_.file("probe.err"));
  const std::string& out = probe.out;
  std::ifstream err_in(dir_.file("probe.err"));
  const std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(probe.status, 0) << out << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  for (int node = 0; node < 3; ++node) {
    EXPECT_NE(out.find("hsm " + host(node) + " Ready"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("label: demo"), std::string::npos) << out;
  EXPECT_NE(out.find("model: SIM-HSM"), std::string::npos) << out;
  EXPECT_NE(out.find("supported operations: 74"), std::string::npos) << out;
}

// The library's own start-up, as the Java connection bootstrap runs it: the configuration file
// through initialize, its `clusters` block through SdkConfig, and the factory under block_on on
// the process-wide runtime. (This case runs in a process of its own, as every e2e case does.)
TEST_F(ProviderClusterTest, StartUpFromTheConfigurationFileBringsUpTheCluster) {
  const std::string log = dir_.file("provider.log");
  json config = {{"clusters", json::array({cluster_config(port_, json::object(), "demo")})},
                 {"logging", {{"log_type", "file"}, {"log_file", log}, {"log_interval", "never"},
                              {"log_level", "info"}}}};
  write_text(dir_.file("orvelant-jce.cfg"), config.dump());
  ::unsetenv(sdk::kConfigFileVariable);
  sdk::logging::bootstrap();
  sdk::initialize(dir_.file("orvelant-jce.cfg"));
  auto settings = sdk::SdkConfig::initialize();
  ASSERT_TRUE(settings) << settings.error().display();

  auto results = sdk::block_on(
      factory::create_provider_connections_from_json(settings->cluster_configuration(), sdk_));
  ASSERT_TRUE(results) << results.error().display();
  ASSERT_TRUE(*results) << results->error().display();
  ASSERT_EQ((*results)->size(), 1u);
  auto& first = (**results)[0];
  ASSERT_TRUE(first) << first.error().display();
  auto conn = *first;
  const auto hsms = sdk::block_on(conn->get_all_hsm_connections());
  ASSERT_TRUE(hsms);
  std::set<std::string> ready;
  for (const auto& h : *hsms) {
    if (*sdk::block_on(h->state()) == connection::HsmConnectionState::Ready) ready.insert(h->display());
  }
  EXPECT_EQ(ready, (std::set<std::string>{host(0), host(1), host(2)}));
  const auto info = sdk::block_on(conn->get_device_info());
  ASSERT_TRUE(info && *info) << (info ? info->error().display() : info.error().display());
  EXPECT_EQ((*info)->deviceLabel, "demo");
  EXPECT_EQ((*info)->deviceModel, "SIM-HSM");
  ASSERT_TRUE(sdk::block_on(conn->close()));
  // The writer runs with the configured file.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(log);
    return in.good();
  }));
}

}  // namespace
