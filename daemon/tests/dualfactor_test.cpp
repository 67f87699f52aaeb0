// The dual-factor client against a running daemon process: greeting, version handshake, replies,
// one client at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_dualfactor.h"
#include "orv/test_tls_offer.h"
#include "orv/wire.h"
#include "process_config.h"
#include "test_support.h"

namespace {

const std::string kDaemon = QYV_DAEMON_PATH;
const std::array<uint8_t, 10> kGreeting = {1, 0, 0, 0, 0, 0, 0, 0, 2, 4};

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

int connect_df(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The daemon frees the slot of a closed client on its next timer tick: a client that comes at once
// may still be refused, so a few attempts are made.
int connect_greeted(int port, std::array<uint8_t, 10>& greeting) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = connect_df(port);
    if (fd >= 0 && read_exact(fd, greeting.data(), greeting.size())) return fd;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// Whether the daemon closed the connection (end of stream or reset) within the receive time-out.
bool closed_by_daemon(int fd) {
  uint8_t b;
  ssize_t r = recv(fd, &b, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Whether the connection is still open and quiet right now.
bool still_open(int fd) {
  uint8_t b;
  ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::vector<uint8_t> handshake(int32_t rc, uint8_t major, uint8_t minor) {
  auto b = encode_sc_handshake({1, rc, {major, minor}});
  return {b.begin(), b.end()};
}

std::vector<uint8_t> response(int32_t rc, uint64_t op_ctx, uint8_t server_num) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  w.u32le(static_cast<uint32_t>(rc)).u64le(op_ctx).u8(server_num);
  for (size_t i = 0; i < DF_UNION_SIZE; ++i) w.u8(static_cast<uint8_t>(i));
  return out;
}

class DualFactorDaemon : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }
  // Starts the daemon with its dual-factor listener, over TLS with client certificates when `tls`.
  void start(bool tls) {
    if (tls) {
      ASSERT_TRUE(qyvtest::make_cert(dir_.path(), "ca") && qyvtest::make_cert(dir_.path(), "df", "ca") &&
                  qyvtest::make_cert(dir_.path(), "util", "ca"));
    }
    // A port found free may be taken again before the daemon binds it: then new ports are tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      df_port_ = qyvtest::free_port();
      ASSERT_GT(df_port_, 0);
      nlohmann::json j = qyvtest::process_config(qyvtest::free_port(), 700 + static_cast<int>(getpid() % 100));
      j["dualfactor"]["enable"] = "yes";
      j["dualfactor"]["port"] = df_port_;
      if (tls) {
        j["dualfactor"]["dualfactor_ssl"] = "yes";
        j["dualfactor"]["certificate"] = dir_.file("df.pem");
        j["dualfactor"]["pkey"] = dir_.file("df.key");
        j["dualfactor"]["CApath"] = dir_.file("ca.pem");
      }
      qyvtest::write_file(dir_.file("daemon.cfg"), j.dump());
      qyvtest::write_file(dir_.file("out.txt"), "");
      p_ = std::make_unique<qyvtest::Process>(std::vector<std::string>{kDaemon, dir_.file("daemon.cfg")},
                                              dir_.file("out.txt"),
                                              std::vector<std::string>{"ORVELANT_ROOT=" + dir_.file("root")});
      ASSERT_TRUE(qyvtest::wait_for([&] { return has("Ready !") || has("is in use"); })) << p_->output();
      if (!has("is in use")) return;
      (void)p_->wait();
      p_.reset();
    }
    FAIL() << "no free ports";
  }
  void TearDown() override {
    if (!p_) return;
    p_->signal(SIGTERM);
    EXPECT_EQ(p_->wait(), 0) << p_->output();
  }
  bool has(const std::string& text) const { return p_->output().find(text) != std::string::npos; }
  bool log_has(const std::string& text) {
    return qyvtest::wait_for([&] { return has(text); });
  }

  qyvtest::TempDir dir_;
  int df_port_ = 0;
  std::unique_ptr<qyvtest::Process> p_;
};

struct RefusedAnswer {
  const char* name;
  int32_t rc;
  uint8_t major, minor;
  const char* line;
};

TEST_F(DualFactorDaemon, RefusedHandshakesCloseAndLetTheNextClientIn) {
  const RefusedAnswer cases[] = {
      {"newer", 0, 2, 5, "Version Mismatch with SmartCard Util, Received Version: 2.5, supported range: 2.4 to 2.4\n"},
      {"older", 0, 2, 3, "Version Mismatch with SmartCard Util, Received Version: 2.3, supported range: 2.4 to 2.4\n"},
      {"next major", 0, 3, 4, "Version Mismatch with SmartCard Util, Received Version: 3.4, supported range: 2.4 to 2.4\n"},
      {"failed", 5, 2, 4, "Failed to complete handshake with SmartCard Util\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 10> greeting{};
    int fd = connect_greeted(df_port_, greeting);
    ASSERT_GE(fd, 0) << p_->output();
    EXPECT_EQ(greeting, kGreeting);
    auto hs = handshake(c.rc, c.major, c.minor);
    ASSERT_TRUE(send_all(fd, hs.data(), hs.size()));
    EXPECT_TRUE(closed_by_daemon(fd));
    close(fd);
    EXPECT_TRUE(log_has(c.line)) << p_->output();
    const size_t closes = static_cast<size_t>(&c - cases) + 1;
    EXPECT_TRUE(qyvtest::wait_for(
        [&] { return count_of(p_->output(), "Lost connection with dual factor client\n") == closes; }))
        << p_->output();
  }
  EXPECT_FALSE(has("Trying to login to servers as dual factor connection is established"));
  EXPECT_TRUE(has("SmartCard handshake reply :5\n"));

  // After all of them, a client with the right version is served.
  std::array<uint8_t, 10> greeting{};
  int fd = connect_greeted(df_port_, greeting);
  ASSERT_GE(fd, 0) << p_->output();
  auto hs = handshake(0, 2, 4);
  ASSERT_TRUE(send_all(fd, hs.data(), hs.size()));
  EXPECT_TRUE(log_has("Dual Factor Client version received:2.04\n")) << p_->output();
  close(fd);
}

TEST_F(DualFactorDaemon, AcceptedClientStaysOpenAndItsRepliesAreRead) {
  std::array<uint8_t, 10> greeting{};
  int fd = connect_greeted(df_port_, greeting);
  ASSERT_GE(fd, 0) << p_->output();
  EXPECT_EQ(greeting, kGreeting);
  EXPECT_TRUE(log_has("New Dual Factor Client Connection : "));

  // The handshake and the first bytes of a reply arrive together; the reply's rest later.
  auto hs = handshake(0, 2, 4);
  auto r1 = response(7, 0x1122334455667788ULL, 3);
  std::vector<uint8_t> first(hs);
  first.insert(first.end(), r1.begin(), r1.begin() + 100);
  ASSERT_TRUE(send_all(fd, first.data(), first.size()));
  ASSERT_TRUE(log_has("Trying to login to servers as dual factor connection is established\n")) << p_->output();
  EXPECT_TRUE(has("SmartCard handshake reply :0\n"));
  EXPECT_TRUE(has("Dual Factor Client version received:2.04\n"));
  // No identity is cached, so no cluster login is started.
  EXPECT_FALSE(has("Created context"));
  EXPECT_TRUE(still_open(fd));

  ASSERT_TRUE(send_all(fd, r1.data() + 100, r1.size() - 100));
  // A second, whole reply right behind the first.
  auto r2 = response(0, 1, 0);
  ASSERT_TRUE(send_all(fd, r2.data(), r2.size()));
  ASSERT_TRUE(log_has("Value read for dual factor client:0\n")) << p_->output();
  const std::string out = p_->output();
  EXPECT_EQ(count_of(out, "Value read for dual factor client:7\n"), 1u);
  EXPECT_LT(out.find("Value read for dual factor client:7\n"), out.find("Value read for dual factor client:0\n"));
  EXPECT_EQ(count_of(out, "Failed to handle HA reply operation \n"), 2u);
  EXPECT_TRUE(still_open(fd));

  // Further clients are refused while the first is connected (the close of a refused one does not
  // free the first one's place), and the first stays served.
  for (size_t refused = 1; refused <= 2; ++refused) {
    int other = connect_df(df_port_);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(closed_by_daemon(other)) << p_->output();
    close(other);
    EXPECT_TRUE(qyvtest::wait_for(
        [&] { return count_of(p_->output(), "Already connected to smartcard util\n") == refused; }))
        << p_->output();
  }
  EXPECT_FALSE(has("Lost connection with dual factor client"));
  EXPECT_TRUE(still_open(fd));
  auto r3 = response(9, 2, 1);
  ASSERT_TRUE(send_all(fd, r3.data(), r3.size()));
  EXPECT_TRUE(log_has("Value read for dual factor client:9\n")) << p_->output();

  // Once the first client goes, a new one is greeted and must shake hands again.
  close(fd);
  ASSERT_TRUE(log_has("Lost connection with dual factor client\n")) << p_->output();
  fd = connect_greeted(df_port_, greeting);
  ASSERT_GE(fd, 0) << p_->output();
  EXPECT_EQ(greeting, kGreeting);
  auto bad = handshake(0, 2, 5);
  ASSERT_TRUE(send_all(fd, bad.data(), bad.size()));
  EXPECT_TRUE(closed_by_daemon(fd));
  close(fd);
}

class DualFactorTlsDaemon : public DualFactorDaemon {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(DualFactorTlsDaemon, CertifiedClientIsGreetedOverTls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // The client states its whole offer (the certificates are P-256; the listener offers P-256 alone
  // and its configured cipher list), whatever the configuration the test runs under.
  ASSERT_EQ(orv::testing::apply_offer(ctx, {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", "ECDSA+SHA256", ""}),
            "");
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, dir_.file("util.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, dir_.file("util.key").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, dir_.file("ca.pem").c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = connect_df(df_port_);
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1) << p_->output();
  std::array<uint8_t, 10> greeting{};
  size_t got = 0;
  while (got < greeting.size()) {
    const int r = SSL_read(ssl, greeting.data() + got, static_cast<int>(greeting.size() - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  EXPECT_EQ(got, greeting.size());
  EXPECT_EQ(greeting, kGreeting);
  auto hs = handshake(0, 2, 5);
  EXPECT_EQ(SSL_write(ssl, hs.data(), static_cast<int>(hs.size())), static_cast<int>(hs.size()));
  EXPECT_TRUE(log_has("Version Mismatch with SmartCard Util, Received Version: 2.5, supported range: 2.4 to 2.4\n"))
      << p_->output();
  uint8_t b;
  EXPECT_LE(SSL_read(ssl, &b, 1), 0);  // closed by the daemon
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

TEST(DualFactorVersion, RangeIsInclusiveMajorFirst) {
  const sc_version_t lo{2, 4}, hi{3, 1};
  struct Case {
    sc_version_t v;
    bool ok;
  } cases[] = {{{2, 4}, true}, {{2, 9}, true}, {{3, 0}, true}, {{3, 1}, true}, {{2, 3}, false},
               {{3, 2}, false}, {{1, 9}, false}, {{4, 0}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(df_version_compatible(c.v, lo, hi), c.ok) << int(c.v.major) << "." << int(c.v.minor);
}

}  // namespace
