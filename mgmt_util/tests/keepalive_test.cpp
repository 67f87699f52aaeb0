// Keep-alive pings and silence detection on a replaceable clock: servers on socket pairs in the
// server table, the clock moved by the test.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_peer.h"
#include "mgmt/mgmt_server.h"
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
  StdoutCapture out;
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
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_TRUE(ps.s.conn.lock.try_lock()) << "the lock is released";
  ps.s.conn.lock.unlock();
  EXPECT_EQ(ps.s.connected.load(), 1) << "only silence detection acts";
}

}  // namespace
}  // namespace shelltest
