// One HSM connection against the simulated cluster: start-up to Ready as the node's trace shows
// it, management-only, the start-up failures, the request paths and out-of-band messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async_test_util.h"
#include "log_capture.h"
#include "no_system_trust_store.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/connection/keep_alive.h"
#include "orvelant/util/async/notifier.h"
#include "orvelant/zeph1/info.h"
#include "process_support.h"
#include "sim_server_link.h"

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "orvelant/cluster/config.h"
#include "orvelant/cluster/hsm_info.h"

namespace orvelant::connection {
namespace {

using nlohmann::json;
using util::async::testing::Pool;
using HK = HsmConnectionError::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPki = ORV_TEST_PKI_DIR;
// What a passing test never comes near: the bound of every wait for an event.
constexpr auto kHangGuard = seconds(60);

// Waits (bounded by the hang guard) until `done` holds; the checks thin out as the wait goes on,
// since many of them ask the simulator.
template <typename Pred>
bool wait_for(Pred done) {
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  auto pause = milliseconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
  return done();
}

// A cluster message handler that records what reaches it and holds a tracker.
class RecordingHandler final : public ClusterMessageReceiver, public MitigationTrackerSource {
 public:
  std::string debug() const override { return "RecordingHandler"; }
  asio::awaitable<std::expected<void, HandleClusterInfoMessageError>> handle_cluster_info_message(
      cluster::ClusterInfo info) override {
    ++entered;
    if (hold) co_await release.async_wait(asio::use_awaitable);
    {
      std::lock_guard l(mu_);
      infos_.push_back(std::move(info));
    }
    co_return std::expected<void, HandleClusterInfoMessageError>{};
  }
  std::vector<cluster::ClusterInfo> infos() const {
    std::lock_guard l(mu_);
    return infos_;
  }
  asio::awaitable<std::expected<std::shared_ptr<MitigationTrackerSource>, GetConnectionPoolError>>
  get_connection_pool_arc() override {
    co_return std::shared_ptr<MitigationTrackerSource>(self_.lock());
  }
  std::expected<std::shared_ptr<PersistentKeyMitigationTracker>, GetPersistentKeyMitigationTrackerError>
  get_persistent_key_handle_mitigation_tracker_arc() const override {
    return tracker;
  }
  static std::shared_ptr<RecordingHandler> make() {
    auto h = std::make_shared<RecordingHandler>();
    h->self_ = h;
    return h;
  }
  std::shared_ptr<PersistentKeyMitigationTracker> tracker = std::make_shared<PersistentKeyMitigationTracker>();
  // With hold set, cluster information waits in the handler until release is notified.
  std::atomic<bool> hold{false};
  std::atomic<int> entered{0};
  util::async::Notifier release;

 private:
  std::weak_ptr<RecordingHandler> self_;
  mutable std::mutex mu_;
  std::vector<cluster::ClusterInfo> infos_;
};

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

class HsmConnectionSimTest : public ::testing::Test {
 protected:
  // Runs `a` on the pool (its result need not be default-constructible).
  template <typename T>
  T run(asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      pool_.run(std::move(a));
    } else {
      return std::move(*pool_.run(as_optional(std::move(a))));
    }
  }
  void SetUp() override {
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"push_cluster_info", false}});
    ASSERT_TRUE(sim_->alive());
  }
  void TearDown() override { testing::SimServerLink::stop_all_readers(); }
  // The request and start-up time-outs only guard against a hang.
  std::shared_ptr<HsmConnection> make(size_t node = 1, bool management_only = false,
                                      const std::string& ca = kPki + "/owner.crt") {
    HsmConnectionOptions o;
    o.management_only = management_only;
    o.startup_timeout = kHangGuard;
    o.server_link_factory = testing::SimServerLink::factory(kPki, sim_->nodes[node].address, sim_->nodes[node].port);
    return HsmConnection::create_plain(sim_->nodes[node].address, sim_->nodes[node].port, ca, kHangGuard,
                                       core::SdkVersion{5, 3, 0, core::SdkType::Jce, "linux", "test"}, handler_,
                                       std::move(o));
  }
  // The node's messages as "conn:msg_type/opcode" plus their data.
  struct Msg {
    uint64_t conn;
    int msg_type;
    int opcode;
    int e2e;
    std::string data;
  };
  std::vector<Msg> trace(size_t node) {
    std::vector<Msg> out;
    json t = sim_->control({{"cmd", "trace"}, {"node", node}});
    for (const auto& e : t["trace"]) {
      if (e["event"] != "message") continue;
      out.push_back({e["conn"].get<uint64_t>(), e["msg_type"].get<int>(), e["opcode"].get<int>(),
                     e["e2e_msg"].get<int>(), e.value("data", std::string())});
    }
    return out;
  }
  // Whether the node holds a message by a hold fault.
  bool held(size_t node) {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"event", "hold"}, {"count", true}});
    return t.value("count", 0) > 0;
  }
  // Completes once the node holds a message (bounded by the hang guard).
  asio::awaitable<void> until_held(size_t node) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!held(node) && std::chrono::steady_clock::now() < end) {
      t.expires_after(milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  // The version exchanges (message 10) the node has seen: one per start-up.
  int startups(size_t node) {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"msg_type", 10}, {"count", true}});
    return t.value("count", 0);
  }
  // A connection over the product's server connection (q8z) to `node`.
  std::shared_ptr<HsmConnection> make_product(size_t node) {
    auto auth = cluster::AuthenticationData::create(kPki + "/cadir", kPki + "/owner.crt", read_file(kPki + "/client.crt"),
                                                    util::SecretString(read_file(kPki + "/client.key")));
    cluster::HsmInfo hsm(sim_->nodes[node].address, sim_->nodes[node].port, std::nullopt, std::nullopt, true);
    HsmConnectionOptions o;
    o.startup_timeout = kHangGuard;
    o.server_connect.attempt_timeout = kHangGuard;
    return HsmConnection::create(auth, cluster::NetworkData::create(cluster::AddressTranslation::Passthrough),
                                 core::SdkVersion{5, 3, 0, core::SdkType::Jce, "linux", "test"}, handler_, hsm,
                                 cluster::OperationConfiguration::create(kHangGuard), std::move(o));
  }
  // A connection to node 1 whose keep-alive worker runs with `period` and `timeout`.
  std::shared_ptr<HsmConnection> make_keep_alive(std::chrono::steady_clock::duration period,
                                                 std::chrono::steady_clock::duration timeout) {
    HsmConnectionOptions o;
    o.server_link_factory = testing::SimServerLink::factory(kPki, sim_->nodes[1].address, sim_->nodes[1].port);
    o.keep_alive_period = period;
    o.keep_alive_timeout = timeout;
    return HsmConnection::create_plain(sim_->nodes[1].address, sim_->nodes[1].port, kPki + "/owner.crt",
                                       seconds(20), core::SdkVersion{}, handler_, std::move(o));
  }
  // A keep-alive still in flight holds the server connections: they go once it has ended, before
  // the pool goes, so that no reply is delivered into a stopped pool.
  void disconnect_and_wait(const std::shared_ptr<HsmConnection>& conn) {
    std::weak_ptr<HsmConnectionInternal> internal = *run(conn->hsm_connection_internal());
    run(conn->to_disconnected());
    EXPECT_TRUE(wait_for([&] { return internal.expired(); }));
  }
  static bool keep_alive_failed(const ::orvelant::testing::LogCapture& logs) {
    for (const auto& m : logs.messages(util::log::Level::Error)) {
      if (m.rfind("Keep-alive failed for ", 0) == 0) return true;
    }
    return false;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string render(const std::vector<Msg>& ms) {
    std::string s;
    for (const auto& m : ms) s += fmt::format("{}:{}/{}/{} ", m.conn, m.msg_type, m.opcode, m.e2e);
    return s;
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  std::shared_ptr<RecordingHandler> handler_ = RecordingHandler::make();
  Pool pool_{2};
};

TEST_F(HsmConnectionSimTest, StartUpReachesReadyInTheOrderTheNodeSees) {
  auto conn = make(1);
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Disconnected);
  auto r = run(conn->connect_and_update_state());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  EXPECT_TRUE(run(conn->is_healthy()));
  EXPECT_EQ(run(conn->get_node_id()), std::optional<uint32_t>(1));
  auto mgmt = run(conn->get_hsm_management_session_handle());
  auto crypto = run(conn->get_hsm_session_handle());
  ASSERT_TRUE(mgmt && crypto);
  EXPECT_NE(*mgmt, *crypto);

  const auto msgs = trace(1);
  ASSERT_GE(msgs.size(), 14u) << render(msgs);
  const uint64_t m = msgs[0].conn;
  std::vector<std::pair<uint64_t, int>> got;
  for (const auto& x : msgs) got.emplace_back(x.conn, x.msg_type);
  const uint64_t c = msgs[8].conn;
  EXPECT_NE(c, m);
  // Management: 10 (2, 8), 170, 244, 146, 75, 67, 69, then the end-to-end 221; cryptographic:
  // 245, 75, 67, 69; then 221 and 162 through the management channel.
  EXPECT_EQ(msgs[0].msg_type, 10);
  EXPECT_EQ(msgs[0].data, "0208");
  EXPECT_EQ(msgs[1].msg_type, 170);
  EXPECT_EQ(msgs[1].data.size(), 2u * 164);
  EXPECT_EQ(msgs[2].msg_type, 244);
  EXPECT_EQ(msgs[2].data, std::string(96, '0'));
  EXPECT_EQ(msgs[3].opcode, 146);
  EXPECT_EQ(msgs[4].msg_type, 75);
  EXPECT_EQ(msgs[4].data.substr(8), "01000000");
  EXPECT_EQ(msgs[5].msg_type, 67);
  EXPECT_EQ(msgs[6].msg_type, 69);
  EXPECT_EQ(msgs[7].conn, m);
  EXPECT_EQ(msgs[7].opcode, 221);
  EXPECT_EQ(msgs[7].e2e, 2);
  EXPECT_EQ(msgs[8].msg_type, 245);
  EXPECT_EQ(msgs[9].msg_type, 75);
  EXPECT_EQ(msgs[9].data.substr(0, 8), msgs[4].data.substr(0, 8));  // the same application id
  EXPECT_EQ(msgs[9].data.substr(8), "00000000");
  EXPECT_EQ(msgs[10].msg_type, 67);
  EXPECT_EQ(msgs[11].msg_type, 69);
  EXPECT_EQ(msgs[12].conn, m);
  EXPECT_EQ(msgs[12].opcode, 221);
  EXPECT_EQ(msgs[13].conn, m);
  EXPECT_EQ(msgs[13].opcode, 162);
  for (size_t i = 8; i < 12; ++i) EXPECT_EQ(msgs[i].conn, msgs[8].conn) << render(msgs);

  // A second start-up is refused and changes nothing.
  auto again = run(conn->connect_and_update_state());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Can not transition from Ready to Connecting.");
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  auto fa = run(conn->to_failed_authentication());
  EXPECT_EQ(fa.error().display(), "Can not transition from Ready to FailedAuthentication.");
}

// A start-up that is cancelled (here by an `||` time-out at the node's held partition request)
// leaves the connection Disconnected, and the next connect reaches Ready.
TEST_F(HsmConnectionSimTest, CancelledConnectLeavesDisconnectedAndConnectsAgain) {
  auto conn = make(1);
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", 162}, {"action", "hold"}, {"count", 1}});
  ::orvelant::testing::LogCapture logs;
  const auto which = run([&]() -> asio::awaitable<size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (conn->connect_and_update_state() || until_held(1));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Disconnected);
  EXPECT_NE(logs.all().find("CC000: Connecting to HSM " + conn->display() + " ended before it completed"),
            std::string::npos);
  sim_->control({{"cmd", "release"}, {"node", 1}});
  auto again = run(conn->connect_and_update_state());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  EXPECT_TRUE(run(conn->is_healthy()));
}

// A reconnect asked while a start-up runs waits for it and then runs one start-up of its own:
// never two beside each other, and no more than the two.
TEST_F(HsmConnectionSimTest, ReconnectDuringAConnectWaitsThenRunsOnce) {
  auto conn = make(1);
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", 162}, {"action", "hold"}, {"count", 1}});
  std::promise<std::optional<HsmConnectionError>> connected, reconnected;
  auto outcome = [](std::promise<std::optional<HsmConnectionError>>& p, ConnResult<void> a) -> asio::awaitable<void> {
    auto r = co_await std::move(a);
    p.set_value(r ? std::nullopt : std::optional<HsmConnectionError>(r.error()));
  };
  auto connect = conn->connect_and_update_state();
  asio::co_spawn(pool_.strand(), outcome(connected, std::move(connect)), asio::detached);
  run(until_held(1));
  ASSERT_TRUE(held(1));
  auto reconnect = conn->reconnect();
  asio::co_spawn(pool_.strand(), outcome(reconnected, std::move(reconnect)), asio::detached);
  // While the first start-up is held, no second one reaches the node (a check that nothing happens
  // can only give it the time to happen).
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(startups(1), 1);
  // Refused while one runs: a plain connect.
  auto refused = run(conn->connect_and_update_state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HK::ConnectingInProgress);
  sim_->control({{"cmd", "release"}, {"node", 1}});
  auto first = connected.get_future();
  auto second = reconnected.get_future();
  Pool::wait_or_die(first);
  Pool::wait_or_die(second);
  auto a = first.get(), b = second.get();
  EXPECT_FALSE(a) << a->display();
  EXPECT_FALSE(b) << b->display();
  EXPECT_EQ(startups(1), 2);
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  EXPECT_TRUE(run(conn->is_healthy()));
}

// A node that floods the connection with messages no request waits for while the out-of-band
// task is busy: the queue stops at its bound, the management server connection is closed (the
// connection turns unhealthy), and a reconnect brings the HSM back.
TEST_F(HsmConnectionSimTest, FloodOfUnmatchedMessagesClosesTheConnectionAndItReconnects) {
  auto conn = make_product(2);
  auto r = run(conn->connect_and_update_state());
  ASSERT_TRUE(r) << r.error().display();
  ::orvelant::testing::LogCapture logs;
  handler_->hold = true;
  auto push = [&](int type, const std::string& payload, int repeat) {
    auto p = sim_->control({{"cmd", "push"}, {"node", 2}, {"msg_type", type}, {"payload", payload}, {"repeat", repeat}});
    ASSERT_EQ(p.value("sent", 0), 1) << p.dump();
  };
  // The out-of-band task takes one cluster information message and stays in its handler.
  push(85, "07000000" + std::string(40, '0'), 1);
  ASSERT_TRUE(wait_for([&] { return handler_->entered.load() == 1; }));
  constexpr int kFlood = 10000;
  push(99, std::string(512, 'a'), kFlood);
  ASSERT_TRUE(wait_for([&] { return !run(conn->is_healthy()); }));
  const std::string full = "CC000: Out of band queue is full (1024 messages); closing the server connection. Overflows: 1";
  const auto errors = logs.messages(util::log::Level::Error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), full), 1);
  // The busy task goes on with what the queue held, no more.
  handler_->hold = false;
  handler_->release.notify_one();
  auto reconnected = run(conn->reconnect());
  ASSERT_TRUE(reconnected) << reconnected.error().display();
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  EXPECT_TRUE(run(conn->is_healthy()));
  const std::string unknown = "UX000: Unable to interpret message type received from server: 99";
  auto handled = [&] {
    const auto warns = logs.messages(util::log::Level::Warn);
    return std::count(warns.begin(), warns.end(), unknown);
  };
  ASSERT_TRUE(wait_for([&] { return logs.all().find("Out of band message sender is dropped") != std::string::npos; }));
  EXPECT_EQ(handled(), static_cast<long>(kOutOfBandQueueCapacity));
}

TEST_F(HsmConnectionSimTest, ManagementOnlyUsesOneConnection) {
  auto conn = make(1, true);
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  auto mgmt = run(conn->get_hsm_management_session_handle());
  auto crypto = run(conn->get_hsm_session_handle());
  ASSERT_TRUE(mgmt && crypto);
  EXPECT_EQ(*mgmt, *crypto);
  const auto msgs = trace(1);
  int authorisations = 0;
  for (const auto& x : msgs) {
    EXPECT_EQ(x.conn, msgs[0].conn);
    EXPECT_NE(x.msg_type, 245);
    if (x.opcode == 221) ++authorisations;
  }
  EXPECT_EQ(authorisations, 1);
  // A cryptographic request travels on the management connection.
  auto info = run(conn->send_to_cryptographic_server(zeph1::create_keepalive_request()));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(trace(1).back().conn, msgs[0].conn);
}

TEST_F(HsmConnectionSimTest, StartUpFailuresEndDisconnected) {
  struct Case {
    std::string name;
    json fault;
    HK kind;
  };
  const std::vector<Case> cases = {
      {"version status", {{"msg_type", 10}, {"action", "status"}, {"status", 0x30000088}}, HK::VersionHandshakeFailed},
      {"245 dropped", {{"msg_type", 245}, {"action", "drop"}}, HK::ServerInfoRequestFailed},
      {"3-byte 74", {{"msg_type", 75}, {"action", "short"}, {"length", 3}}, HK::E2eInitializeError},
      {"error status on 68", {{"msg_type", 67}, {"action", "status"}, {"status", 0x30000088}}, HK::Disconnected},
      {"memory issues", {{"opcode", 162}, {"action", "status"}, {"status", 0x44400084}}, HK::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->control({{"cmd", "clear_faults"}});
    json f = c.fault;
    f["cmd"] = "fault";
    f["node"] = 1;
    ASSERT_TRUE(sim_->control(f)["ok"].get<bool>()) << f.dump();
    ::orvelant::testing::LogCapture logs;
    auto conn = make(1);
    auto r = run(conn->connect_and_update_state());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_EQ(run(conn->state()), HsmConnectionState::Disconnected);
    EXPECT_FALSE(run(conn->is_healthy()));
    if (c.name == "memory issues") {
      EXPECT_NE(logs.all().find("E2e disconnected. Message: Server reported memory issues. Disconnecting."),
                std::string::npos);
    }
  }
}

TEST_F(HsmConnectionSimTest, FipsStateOneIsRefusedAfterBothAuthorisations) {
  sim_.reset();
  hsm_sim::test::TempDir dir;
  sim_ = std::make_unique<hsm_sim::test::SimProcess>(
      dir, json{{"push_cluster_info", false},
                 {"nodes", {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}, {"fips_state", 1}}}}});
  ASSERT_TRUE(sim_->alive());
  auto conn = make(0);
  auto r = run(conn->connect_and_update_state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HK::InitializationError);
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Disconnected);
  int authorisations = 0;
  for (const auto& x : trace(0)) authorisations += x.opcode == 221;
  EXPECT_EQ(authorisations, 2);
  sim_.reset();
}

TEST_F(HsmConnectionSimTest, RequestPaths) {
  auto conn = make(1);
  // Disconnected: nothing is sent.
  auto early = run(conn->send_to_management_server(zeph1::create_keepalive_request()));
  EXPECT_EQ(early.error().kind(), HK::Disconnected);
  EXPECT_EQ(run(conn->get_metrics()).error().kind(), HK::Disconnected);
  EXPECT_TRUE(trace(1).empty());
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  auto metrics = *run(conn->get_metrics());
  const auto handle = *run(conn->get_hsm_management_session_handle());
  const auto crypto = *run(conn->get_hsm_session_handle());
  const auto name = (*run(conn->hsm_connection_internal()))->partition_name_raw();
  auto partition_request = [&](uint32_t h) {
    auto r = zeph1::create_get_partition_info_request(h, name);
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  const size_t successes = metrics->success_count();
  // The cryptographic handle on the management path.
  auto mismatch = run(conn->send_to_management_e2e(partition_request(crypto), crypto));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "E2e session handle is different from the passed in session handle.");
  EXPECT_EQ(metrics->success_count(), successes);
  // A good one.
  auto ok = run(conn->send_to_management_e2e(partition_request(handle), handle));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(zeph1::process_get_partition_info_response(std::move(*ok)));
  EXPECT_EQ(metrics->success_count(), successes + 1);
  EXPECT_EQ(metrics->pending_request_count(), 0u);
  // A time-out leaves counter and data points as they were.
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", 162}, {"action", "silence"}, {"count", 1}});
  auto late = run(conn->send_to_management_e2e_with_timeout(partition_request(handle), milliseconds(300), handle));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), HK::Timeout);
  EXPECT_EQ(metrics->pending_request_count(), 0u);
  EXPECT_EQ(metrics->success_count(), successes + 1);
  EXPECT_EQ(metrics->error_count(), 0u);
  // Two requests whose replies come back reversed both decrypt.
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", 162}, {"action", "delay"}, {"delay_ms", 300}, {"count", 1}});
  auto one = [&]() -> asio::awaitable<bool> {
    auto r = co_await conn->send_to_management_e2e(partition_request(handle), handle);
    co_return r.has_value();
  };
  auto both = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (one() && one());
    co_return std::pair<bool, bool>{a, b};
  }());
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // Reconnect: the old handle no longer fits; the connection is Ready again.
  ASSERT_TRUE(run(conn->reconnect()));
  auto stale = run(conn->send_to_management_e2e(partition_request(handle), handle));
  if (*run(conn->get_hsm_management_session_handle()) != handle) {
    EXPECT_EQ(stale.error().kind(), HK::E2eSessionHandleMismatch);
  }
  // Disconnected again: requests refused at once.
  run(conn->to_disconnected());
  EXPECT_EQ(run(conn->send_to_cryptographic_e2e(partition_request(crypto), crypto)).error().kind(),
            HK::Disconnected);
}

// A request whose caller stops waiting for it (its wait cancelled while the node holds it) no
// longer counts as pending, on either path; the late answer disturbs nothing after it.
TEST_F(HsmConnectionSimTest, ACancelledRequestIsNoLongerPending) {
  auto conn = make(1);
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  auto metrics = *run(conn->get_metrics());
  const auto management = *run(conn->get_hsm_management_session_handle());
  const auto cryptographic = *run(conn->get_hsm_session_handle());
  const auto name = (*run(conn->hsm_connection_internal()))->partition_name_raw();
  for (const bool on_management : {true, false}) {
    SCOPED_TRACE(on_management ? "management" : "cryptographic");
    const auto handle = on_management ? management : cryptographic;
    sim_->control({{"cmd", "clear_trace"}, {"node", 1}});
    sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", 162}, {"action", "hold"}, {"count", 1}});
    auto held = [&] {
      const json t = sim_->control({{"cmd", "trace"}, {"node", 1}});
      for (const auto& e : t["trace"]) {
        if (e["event"] == "hold") return true;
      }
      return false;
    };
    auto request = [&]() -> asio::awaitable<void> {
      auto r = zeph1::create_get_partition_info_request(handle, name);
      if (on_management) {
        (void)co_await conn->send_to_management_e2e(std::move(*r), handle);
      } else {
        (void)co_await conn->send_to_cryptographic_e2e(std::move(*r), handle);
      }
    };
    // Gives up on the request once the node holds it; meanwhile the request counts as pending.
    size_t pending_while_held = 0;
    auto give_up = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      const auto end = std::chrono::steady_clock::now() + kHangGuard;
      while (!held() && std::chrono::steady_clock::now() < end) {
        t.expires_after(milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      pending_while_held = metrics->pending_request_count();
    };
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (request() || give_up());
    }());
    EXPECT_EQ(pending_while_held, 1u);
    EXPECT_EQ(metrics->pending_request_count(), 0u);
    EXPECT_EQ(sim_->control({{"cmd", "release"}, {"node", 1}}).value("released", 0), 1);
    auto again = run(conn->send_to_management_e2e(*zeph1::create_get_partition_info_request(management, name),
                                                  management));
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_EQ(metrics->pending_request_count(), 0u);
  }
}

// A request already in flight when the connection reconnects finishes on the old connection; the
// connection is Ready on new ones afterwards.
TEST_F(HsmConnectionSimTest, ReconnectLetsARequestInFlightFinish) {
  auto conn = make(1);
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  const auto handle = *run(conn->get_hsm_management_session_handle());
  const auto name = (*run(conn->hsm_connection_internal()))->partition_name_raw();
  auto count_162 = [&] {
    size_t n = 0;
    for (const auto& m : trace(1)) n += m.opcode == 162;
    return n;
  };
  const size_t before = count_162();
  const uint64_t old_conn = trace(1).front().conn;
  // The node holds the request until the reconnect is done.
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", 162}, {"action", "hold"}, {"count", 1}});
  auto held = [&] {
    json t = sim_->control({{"cmd", "trace"}, {"node", 1}});
    for (const auto& e : t["trace"]) {
      if (e["event"] == "hold") return true;
    }
    return false;
  };
  const HsmConnectionInternal* old_internal = run(conn->hsm_connection_internal())->get();
  bool finished_on_retired = false;
  auto request = [&]() -> asio::awaitable<std::optional<HsmConnectionError>> {
    auto r = co_await conn->send_to_management_e2e(*zeph1::create_get_partition_info_request(handle, name), handle);
    // By now the connection has let go of the internals this request runs on.
    auto current = co_await conn->hsm_connection_internal();
    finished_on_retired = !current || current->get() != old_internal;
    if (!r) co_return r.error();
    EXPECT_TRUE(zeph1::process_get_partition_info_response(std::move(*r)));
    co_return std::nullopt;
  };
  auto reconnect = [&]() -> asio::awaitable<std::optional<HsmConnectionError>> {
    // Once the node holds the request, reconnect; then let the node answer it.
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!held() && std::chrono::steady_clock::now() < end) {
      t.expires_after(milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto r = co_await conn->reconnect();
    EXPECT_EQ(sim_->control({{"cmd", "release"}, {"node", 1}}).value("released", 0), 1);
    if (!r) co_return r.error();
    co_return std::nullopt;
  };
  auto [req, rec] = run([&]() -> asio::awaitable<
                            std::tuple<std::optional<HsmConnectionError>, std::optional<HsmConnectionError>>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (request() && reconnect());
  }());
  EXPECT_FALSE(req) << req->display();
  EXPECT_FALSE(rec) << rec->display();
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  // The delayed request went on the first connection; the new one saw only its start-up's.
  const auto msgs = trace(1);
  size_t on_old = 0, on_new = 0;
  for (const auto& m : msgs) {
    if (m.opcode != 162) continue;
    (m.conn == old_conn ? on_old : on_new) += 1;
  }
  EXPECT_EQ(on_old, before + 1) << render(msgs);
  EXPECT_EQ(on_new, 1u) << render(msgs);
  EXPECT_TRUE(finished_on_retired);
  const auto new_handle = *run(conn->get_hsm_management_session_handle());
  auto again = run(conn->send_to_management_e2e(*zeph1::create_get_partition_info_request(new_handle, name), new_handle));
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(HsmConnectionSimTest, OutOfBandMessagesReachTheirHandlers) {
  auto conn = make(1);
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  ::orvelant::testing::LogCapture logs;
  auto push = [&](int type, const std::string& payload, uint32_t status = 0) {
    auto r = sim_->control({{"cmd", "push"}, {"node", 1}, {"msg_type", type}, {"status", status}, {"payload", payload}});
    ASSERT_EQ(r["sent"].get<int>(), 1) << r.dump();
  };
  auto wait_for_log = [&](const std::string& text) {
    return wait_for([&] { return logs.all().find(text) != std::string::npos; });
  };
  // 85 with 23 bytes: warn, then error; the task lives on.
  push(85, std::string(46, '0'));
  EXPECT_TRUE(wait_for_log("Actual cluster info message length 23 is less than expected length 24"));
  EXPECT_TRUE(wait_for_log(
      "Error encountered handling OOB message: Unable to read payload. Cluster Info payload is too small."));
  // 85 with exactly 24 bytes passes the length check; this connection has no cluster records to
  // read it into, so the handler is never reached.
  push(85, "01000000" + std::string(40, '0'));
  EXPECT_TRUE(wait_for_log("Error encountered handling OOB message: "));
  EXPECT_TRUE(wait_for_log("Cluster information needs the cluster configuration"));
  EXPECT_EQ(logs.all().find("Actual cluster info message length 24"), std::string::npos);
  EXPECT_TRUE(handler_->infos().empty());
  // Another type.
  push(3, "");
  EXPECT_TRUE(wait_for_log("UX000: Unable to interpret message type received from server: 3"));
  // 108 for a key tracked on another node.
  auto other = handler_->tracker->insert_or_join(77, 9, nullptr);
  std::string key = "4d00000000000000" + std::string(32, '0');
  push(108, key);
  EXPECT_TRUE(wait_for_log("Persistent key mitigation failed. Reason: Persistent key mitigation tracker not found "
                           "for key with hsm handle 77 on node with ID 1."));
  // 108 with a failure status reaches the waiter as that failure.
  auto waiter = handler_->tracker->insert_or_join(77, 1, nullptr);
  push(108, key, 0xA3);
  auto outcome = run(waiter->wait());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(wait_for_log("Persistent key mitigation failed. Reason: Failed to process mitigation response."));
  // Dropping the connection ends the task.
  run(conn->to_disconnected());
  EXPECT_TRUE(wait_for_log("Out of band message sender is dropped"));
}

TEST_F(HsmConnectionSimTest, MissingCaFileSendsNoHandshake) {
  auto conn = make(1, false, kPki + "/missing.crt");
  auto r = run(conn->connect_and_update_state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HK::E2eInvalidCACertPath);
  for (const auto& x : trace(1)) EXPECT_NE(x.msg_type, 67);
}

TEST_F(HsmConnectionSimTest, SilenceOnKeepAliveMakesTheConnectionUnhealthy) {
  // The silence is the point: each exchange ends by its time-out.
  auto conn = make_keep_alive(milliseconds(200), milliseconds(200));
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  EXPECT_TRUE(run(conn->is_healthy()));
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"msg_type", 3}, {"action", "silence"}});
  EXPECT_TRUE(wait_for([&] { return !run(conn->is_healthy()); }));
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  disconnect_and_wait(conn);
}

// One exchange sends its keep-alives on both server connections at once: a keep-alive the node
// leaves unanswered does not keep the other connection's back, and it fails the exchange.
TEST_F(HsmConnectionSimTest, KeepAliveGoesToBothServerConnectionsAtOnce) {
  ::orvelant::testing::LogCapture logs;
  auto conn = make_keep_alive(2 * kHangGuard, milliseconds(200));  // the first exchange alone
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"msg_type", 3}, {"action", "silence"}, {"count", 1}});
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  const auto keep_alive_connections = [&] {
    std::set<uint64_t> conns;
    for (const auto& m : trace(1)) {
      if (m.msg_type == 3) conns.insert(m.conn);
    }
    return conns.size();
  };
  EXPECT_TRUE(wait_for([&] { return keep_alive_connections() == 2; }));
  EXPECT_TRUE(wait_for([&] { return keep_alive_failed(logs); }));
  disconnect_and_wait(conn);
}

// The first failure ends the exchange at once: it does not wait for the other connection's
// keep-alive, which the node holds unanswered.
TEST_F(HsmConnectionSimTest, KeepAliveFailsAtTheFirstFailure) {
  ::orvelant::testing::LogCapture logs;
  // The first exchange alone; only an answer or a failure ends a keep-alive.
  auto conn = make_keep_alive(2 * kHangGuard, 2 * kHangGuard);
  // The first keep-alive the node sees is held (past every wait of this test), the second one
  // closes its connection.
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"msg_type", 3}, {"action", "hold"},
                 {"delay_ms", std::chrono::duration_cast<milliseconds>(2 * kHangGuard).count()}, {"count", 1}});
  sim_->control({{"cmd", "fault"}, {"node", 1}, {"msg_type", 3}, {"action", "drop"}, {"count", 1}});
  ASSERT_TRUE(run(conn->connect_and_update_state()));
  EXPECT_TRUE(wait_for([&] { return keep_alive_failed(logs); }));
  EXPECT_TRUE(held(1));
  sim_->control({{"cmd", "release"}, {"node", 1}});
  disconnect_and_wait(conn);
}

// A state updater whose update answers as told; it counts updates and clean-ups.
class FakeUpdater final : public UpdateHsmConnectionState {
 public:
  std::optional<UpdateHsmConnectionStateError> fail;
  bool cleanup_fails = false;
  std::atomic<int> updates{0}, cleanups{0};
  asio::awaitable<std::expected<void, UpdateHsmConnectionStateError>> update_hsm_connection_state(
      std::shared_ptr<HsmConnection>) override {
    ++updates;
    if (fail) co_return std::unexpected(*fail);
    co_return std::expected<void, UpdateHsmConnectionStateError>{};
  }
  asio::awaitable<std::expected<void, CleanupHsmConnectionError>> cleanup_hsm_connection_state(
      std::shared_ptr<HsmConnection>) override {
    ++cleanups;
    if (cleanup_fails) co_return std::unexpected(CleanupHsmConnectionError(CleanupHsmConnectionError::Kind::ProviderDisconnected));
    co_return std::expected<void, CleanupHsmConnectionError>{};
  }
};

TEST_F(HsmConnectionSimTest, StateUpdaterOutcomes) {
  using UK = UpdateHsmConnectionStateError::Kind;
  using LK = core::LoginError::Kind;
  struct Case {
    std::string name;
    std::optional<UpdateHsmConnectionStateError> fail;
    HsmConnectionState state;
    std::optional<HK> kind;
  };
  const std::vector<Case> cases = {
      {"success", std::nullopt, HsmConnectionState::Ready, std::nullopt},
      {"mfa", UpdateHsmConnectionStateError(UK::MfaCredentials), HsmConnectionState::FailedAuthentication,
       HK::InitializationError},
      {"terminal login", UpdateHsmConnectionStateError(UK::Login, core::Error(core::LoginError(LK::UserLocked))),
       HsmConnectionState::FailedAuthentication, HK::Login},
      {"other login", UpdateHsmConnectionStateError(UK::Login, core::Error(core::LoginError(LK::AlreadyLoggedIn))),
       HsmConnectionState::Disconnected, HK::Login},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = std::make_shared<FakeUpdater>();
    updater->fail = c.fail;
    auto conn = make(1);
    auto r = run(conn->connect_and_update_state(updater));
    EXPECT_EQ(updater->updates.load(), 1);
    EXPECT_EQ(run(conn->state()), c.state);
    EXPECT_EQ(run(conn->is_healthy()), c.state == HsmConnectionState::Ready);
    if (!c.kind) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    if (c.kind == HK::Login) {
      EXPECT_EQ(r.error().display().rfind("The HSM " + conn->display() + " could not be authenticated", 0), 0u);
    }
    // FailedAuthentication still serves requests; Disconnected ran the clean-up.
    EXPECT_EQ(run(conn->get_hsm_session_handle()).has_value(), c.state == HsmConnectionState::FailedAuthentication);
    EXPECT_EQ(updater->cleanups.load(), c.state == HsmConnectionState::Disconnected ? 1 : 0);
  }
  // An updater that is gone counts as success; a failing clean-up is only logged.
  {
    std::weak_ptr<UpdateHsmConnectionState> gone = std::make_shared<FakeUpdater>();
    auto conn = make(1);
    ASSERT_TRUE(run(conn->connect_and_update_state(gone)));
    auto updater = std::make_shared<FakeUpdater>();
    updater->cleanup_fails = true;
    ::orvelant::testing::LogCapture logs;
    run(conn->to_disconnected(updater));
    EXPECT_EQ(updater->cleanups.load(), 1);
    const auto warns = logs.messages(util::log::Level::Warn);
    EXPECT_NE(std::find(warns.begin(), warns.end(), "Hsm connection cleanup failed: Provider has disconnected."),
              warns.end());
  }
}

// The product road: the cluster's records and the server connection over q8z.
TEST_F(HsmConnectionSimTest, ReadyOverTheProductServerConnection) {
  auto auth = cluster::AuthenticationData::create(kPki + "/cadir", kPki + "/owner.crt", read_file(kPki + "/client.crt"),
                                                  util::SecretString(read_file(kPki + "/client.key")));
  cluster::HsmInfo hsm(sim_->nodes[2].address, sim_->nodes[2].port, std::nullopt, std::nullopt, true);
  HsmConnectionOptions o;
  o.startup_timeout = kHangGuard;
  o.server_connect.attempt_timeout = kHangGuard;
  // The test sends its own keep-alive below, and only one may be in flight per server: the
  // connection's worker sends its first one as soon as it starts, so the test waits until that
  // exchange has ended, and the period keeps a second one away.
  o.keep_alive_period = kHangGuard;
  ::orvelant::testing::LogCapture logs;
  // The worker's outcome line for its first exchange, empty while that is still in flight.
  const auto first_keep_alive = [&]() -> std::string {
    for (const auto& rec : logs.records()) {
      if (rec.target == kKeepAliveTarget && (rec.message.starts_with("Keep-alive processed for ") ||
                                             rec.message.starts_with("Keep-alive failed for "))) {
        return rec.message;
      }
    }
    return {};
  };
  auto conn = HsmConnection::create(auth, cluster::NetworkData::create(cluster::AddressTranslation::Passthrough),
                                    core::SdkVersion{5, 3, 0, core::SdkType::Jce, "linux", "test"}, handler_, hsm,
                                    cluster::OperationConfiguration::create(kHangGuard), std::move(o));
  auto r = run(conn->connect_and_update_state());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Ready);
  // Node and zone id written to the HsmInfo (its copies share them).
  EXPECT_EQ(hsm.node_id(), std::optional<uint32_t>(2));
  EXPECT_EQ(hsm.zone_id(), std::optional<uint32_t>(2));
  EXPECT_EQ(conn->display(), sim_->nodes[2].address + ":" + std::to_string(sim_->nodes[2].port));
  const auto handle = *run(conn->get_hsm_management_session_handle());
  const auto name = (*run(conn->hsm_connection_internal()))->partition_name_raw();
  auto info = run(conn->send_to_management_e2e(*zeph1::create_get_partition_info_request(handle, name), handle));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_TRUE(zeph1::process_get_partition_info_response(std::move(*info)));
  ASSERT_TRUE(wait_for([&] { return !first_keep_alive().empty(); }));
  EXPECT_EQ(first_keep_alive().rfind("Keep-alive processed for ", 0), 0u) << first_keep_alive();
  auto plain = run(conn->send_to_cryptographic_server(zeph1::create_keepalive_request()));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->header().msg_type, 3);
  // Cluster information of exactly its 24-byte header (version 7, no HSMs): the handler gets it
  // with an empty record area, so the list holds the receiving HSM alone.
  auto r85 = sim_->control({{"cmd", "push"}, {"node", 2}, {"msg_type", 85}, {"payload", "07000000" + std::string(40, '0')}});
  ASSERT_EQ(r85["sent"].get<int>(), 1) << r85.dump();
  wait_for([&] { return !handler_->infos().empty(); });
  const auto infos = handler_->infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].version, 7u);
  ASSERT_EQ(infos[0].hsm_infos.size(), 1u);
  EXPECT_EQ(infos[0].hsm_infos[0].hostname(), sim_->nodes[2].address);
  EXPECT_EQ(infos[0].hsm_infos[0].port(), sim_->nodes[2].port);
  run(conn->to_disconnected());
  EXPECT_EQ(run(conn->state()), HsmConnectionState::Disconnected);
}

}  // namespace
}  // namespace orvelant::connection
