// Keep-alive pings and silence detection on a replaceable clock: servers on socket pairs in the
// server table, the clock moved by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fake_peer.h"
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "orv/bytes.h"
#include "shell_test_util.h"

namespace shelltest {
namespace {

std::atomic<int64_t> g_now{1'000'000'000};
int64_t fake_clock() { return g_now.load(); }
constexpr int64_t kSecond = 1'000'000;

class Keepalive : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = mgmt_set_clock(&fake_clock);
    g_now = 1'000'000'000;
  }
  void TearDown() override {
    mgmt_set_clock(previous_);
    conf.keepalive_idle_ms = 0;
    conf.keepalive_expiry_ms = 0;
    for (auto& s : qyv_servers) s = nullptr;
    num_servers = 0;
  }
  // Puts the record in slot 0 as a server idle since now.
  static void install(PeerServer& ps) {
    ps.s.conn.last_rx = g_now.load();
    ps.s.conn.last_tx = g_now.load();
    qyv_servers[0] = &ps.s;
    num_servers = 1;
  }
  mgmt_clock_fn previous_ = nullptr;
};

std::vector<Out> answer_pings(const Received& r) {
  if (r.h.msg_type != 3) return {};
  return {{FakePeer::reply(r.h, 0, {})}};
}

TEST_F(Keepalive, AnIdleServerGetsOnePingAfterSixSeconds) {
  FakePeer peer(answer_pings);
  PeerServer ps(peer.shell_fd());
  install(ps);
  g_now += 5 * kSecond + 999'999;  // 5 whole seconds idle: nothing yet
  ping_servers();
  EXPECT_EQ(peer.count(), 0u);
  g_now += 1;  // 6 whole seconds
  ping_servers();
  ASSERT_EQ(peer.count(), 1u);
  const auto got = peer.received();
  EXPECT_EQ(got[0].h.msg_type, 3);
  EXPECT_EQ(got[0].payload.size(), 0u);
  EXPECT_EQ(got[0].h.opcode, 0);
  EXPECT_EQ(got[0].h.inconnid, 0u) << "a bare header, all zero but the type";
  EXPECT_EQ(ps.s.conn.last_tx.load(), g_now.load());
  EXPECT_EQ(ps.s.conn.last_rx.load(), g_now.load()) << "the reply was read";
  ping_servers();
  EXPECT_EQ(peer.count(), 1u) << "just answered: not idle";
  // A server that answers keep-alives never expires.
  for (int i = 0; i < 5; ++i) {
    g_now += 6 * kSecond;
    ping_servers();
    check_server_status();
  }
  EXPECT_EQ(peer.count(), 6u);
  EXPECT_EQ(ps.s.connected.load(), 1);
}

TEST_F(Keepalive, ABusyServerIsNotPingedAndDoesNotExpire) {
  FakePeer peer(answer_pings);
  PeerServer ps(peer.shell_fd());
  install(ps);
  std::unique_lock<std::mutex> command(ps.s.conn.lock);  // a command is running
  g_now += 10 * kSecond;
  ping_servers();
  EXPECT_EQ(ps.s.conn.last_rx.load(), g_now.load());
  g_now += 10 * kSecond;
  ping_servers();
  check_server_status();
  EXPECT_EQ(ps.s.connected.load(), 1);
  EXPECT_EQ(peer.count(), 0u);
}

TEST_F(Keepalive, ASilentServerIsDroppedAfterNineteenSeconds) {
  FakePeer peer([](const Received&) -> std::vector<Out> { return {}; });  // answers nothing
  PeerServer ps(peer.shell_fd());
  std::snprintf(ps.s.conn.hostname, sizeof ps.s.conn.hostname, "127.0.0.7");
  install(ps);
  OutputCapture out;
  g_now += 18 * kSecond + 999'999;
  check_server_status();
  EXPECT_EQ(ps.s.connected.load(), 1);
  g_now += 1;
  check_server_status();
  EXPECT_EQ(ps.s.connected.load(), 0);
  EXPECT_TRUE(has_line(out.text(), "check_server_status: Keepalive expired, disconnecting server[ 127.0.0.7 ]"));
  // A disconnected server is neither pinged nor checked again.
  g_now += 60 * kSecond;
  ping_servers();
  EXPECT_EQ(peer.count(), 0u);
}

// The configuration file's keep-alive times replace the standard 6 s and 19 s.
TEST_F(Keepalive, ConfiguredIdleAndExpiryTimesAreUsed) {
  conf.keepalive_idle_ms = 250;
  conf.keepalive_expiry_ms = 1500;
  FakePeer peer(answer_pings);
  PeerServer ps(peer.shell_fd());
  std::snprintf(ps.s.conn.hostname, sizeof ps.s.conn.hostname, "127.0.0.8");
  install(ps);
  g_now += 249'999;
  ping_servers();
  EXPECT_EQ(peer.count(), 0u);
  g_now += 1;
  ping_servers();
  EXPECT_EQ(peer.count(), 1u);
  // Silent from now on: the reply to the ping was the last thing that came.
  OutputCapture out;
  g_now += 1'499'999;
  check_server_status();
  EXPECT_EQ(ps.s.connected.load(), 1);
  g_now += 1;
  check_server_status();
  EXPECT_EQ(ps.s.connected.load(), 0);
  EXPECT_TRUE(has_line(out.text(), "check_server_status: Keepalive expired, disconnecting server[ 127.0.0.8 ]"));
}

// The configuration file's keys: their defaults and the values read.
TEST(ShellConfig, WaitsOnTheServers) {
  const auto saved = std::make_unique<mgmt_config>(conf);  // the other tests keep theirs
  const std::string plain = R"({"servers": []})";
  ASSERT_EQ(parse_config_text(plain.data(), plain.size(), "a.cfg"), 0);
  EXPECT_EQ(conf.startup_timeout_ms, 5000);
  EXPECT_EQ(conf.keepalive_idle_ms, 6000);
  EXPECT_EQ(conf.keepalive_expiry_ms, 19000);
  const std::string set =
      R"({"servers": [], "startup_timeout_ms": 1, "keepalive_idle_ms": 300, "keepalive_expiry_ms": 3600000})";
  ASSERT_EQ(parse_config_text(set.data(), set.size(), "b.cfg"), 0);
  EXPECT_EQ(mgmt_startup_timeout_ms(), 1);
  EXPECT_EQ(mgmt_keepalive_idle_ms(), 300);
  EXPECT_EQ(mgmt_keepalive_expiry_ms(), 3600000);
  // A record not filled from a file has the defaults.
  conf.startup_timeout_ms = conf.keepalive_idle_ms = conf.keepalive_expiry_ms = 0;
  EXPECT_EQ(mgmt_startup_timeout_ms(), 5000);
  EXPECT_EQ(mgmt_keepalive_idle_ms(), 6000);
  EXPECT_EQ(mgmt_keepalive_expiry_ms(), 19000);
  conf = *saved;
}

TEST_F(Keepalive, AMissingReplyReleasesTheServerAfterTheWindow) {
  FakePeer peer([](const Received&) -> std::vector<Out> { return {}; });
  PeerServer ps(peer.shell_fd());
  install(ps);
  g_now += 7 * kSecond;
  const auto start = std::chrono::steady_clock::now();
  ping_servers();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(peer.count(), 1u);
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_TRUE(ps.s.conn.lock.try_lock()) << "the lock is released";
  ps.s.conn.lock.unlock();
  EXPECT_EQ(ps.s.connected.load(), 1) << "only silence detection acts";
}

// The keep-alive thread and commands on the same server at the same time: every command gets its
// own reply (pings never take a command's reply), and the shared fields are touched race-free
// (this test also runs in the ThreadSanitizer slice).
TEST_F(Keepalive, PingsAndCommandsInterleaveSafely) {
  FakePeer peer([](const Received& r) -> std::vector<Out> {
    if (r.h.msg_type == 3) return {{FakePeer::reply(r.h, 0, {})}};
    Bytes data(20, 0);
    orv::put_be32(data.data() + 16, r.h.opcode);
    return {{FakePeer::reply(r.h, 0, data)}};
  });
  PeerServer ps(peer.shell_fd());
  ps.cfg.unencrypted_mode = 1;  // every opcode goes in clear, the password-bearing ones among them
  install(ps);
  set_cmd_ctx(&ps.s);
  std::atomic<bool> stop{false};
  std::thread keepalive([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      g_now += 7 * kSecond;  // always idle long enough for a ping
      ping_servers();
      check_server_status();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int ok = 0;
  for (uint16_t op = 1; op <= 200; ++op) {
    uint8_t out[20] = {};
    api_request_desc d{};
    d.opcode = op;
    d.timeout = 5;
    d.outcnt = 1;
    d.outptr[0] = reinterpret_cast<uintptr_t>(out);
    d.outsize[0] = sizeof out;
    d.rlen = d.param2 = sizeof out;
    if (qyv_mgmt_common_request_handler(0, 0, &d) == 0 && orv::get_be32(out + 16) == op) ++ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for a ping between commands
  }
  stop = true;
  keepalive.join();
  cmd_ctx = {};
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(ps.s.connected.load(), 1);
  size_t pings = 0;
  for (const auto& r : peer.received()) pings += r.h.msg_type == 3 ? 1 : 0;
  EXPECT_GT(pings, 0u);
}

}  // namespace
}  // namespace shelltest
