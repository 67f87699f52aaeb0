// The daemon's TLS client to an HSM server, checked against the openssl command line's server:
// TLS 1.2, the daemon's client certificate demanded by the peer (-Verify 1), and the server's
// certificate verified against the configured CA directory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process_config.h"
#include "test_support.h"

namespace {

const std::string kDaemon = QYV_DAEMON_PATH;
const std::string kPki = ORV_TEST_PKI_DIR;

bool has(const qyvtest::Process& p, const std::string& text) { return p.output().find(text) != std::string::npos; }

struct Peer {
  std::string cert, key;
  bool trusted;
};

class TlsPeer : public ::testing::TestWithParam<Peer> {};

TEST_P(TlsPeer, DaemonConnectsOnlyToAVerifiedServer) {
  const Peer& peer = GetParam();
  qyvtest::TempDir dir;
  if (!peer.trusted) {
    // A server certificate from a CA the daemon does not know.
    ASSERT_TRUE(qyvtest::make_cert(dir.path(), "otherca"));
    ASSERT_TRUE(qyvtest::make_cert(dir.path(), "other", "otherca"));
  }
  const std::string cert = peer.trusted ? kPki + "/" + peer.cert : dir.file("other.pem");
  const std::string key = peer.trusted ? kPki + "/" + peer.key : dir.file("other.key");
  // The port was free a moment ago; another test may take it first, so a failed bind is retried.
  int port = 0;
  std::unique_ptr<qyvtest::Process> server;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int p = qyvtest::free_port();
    ASSERT_GT(p, 0);
    server = std::make_unique<qyvtest::Process>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-tls1_2", "-accept", "127.0.0.1:" + std::to_string(p),
                                 "-cert", cert, "-key", key, "-CAfile", kPki + "/ca.crt", "-Verify", "1", "-naccept",
                                 "1", "-rev"},
        dir.file("s_server.txt"));
    ASSERT_TRUE(server->started());
    // s_server reports a failed bind ("bind: Address already in use", "Error setting up accept BIO").
    qyvtest::wait_for([&] { return has(*server, "ACCEPT") || has(*server, "rror") || has(*server, "bind"); });
    if (has(*server, "ACCEPT")) port = p;
  }
  ASSERT_GT(port, 0) << server->output();
  auto cfg = qyvtest::process_config(qyvtest::free_port(), 21);
  cfg["ssl"] = {{"certificate", kPki + "/client.crt"}, {"pkey", kPki + "/client.key"}, {"CApath", kPki + "/cadir"},
                {"server_ssl", "yes"}, {"server_ch_ssl_ciphers", "default"}};
  cfg["client"]["e2e_owner_crt_path"] = kPki + "/owner.crt";
  cfg["server"] = {{"hostname", "127.0.0.1"}, {"port", port}};
  qyvtest::write_file(dir.file("daemon.cfg"), cfg.dump());
  qyvtest::Process daemon({kDaemon, dir.file("daemon.cfg")}, dir.file("daemon.txt"),
                          {"ORVELANT_ROOT=" + dir.file("root")});
  ASSERT_TRUE(daemon.started());

  if (peer.trusted) {
    EXPECT_TRUE(qyvtest::wait_for([&] { return has(daemon, "Connected to server: 127.0.0.1"); })) << daemon.output();
    EXPECT_TRUE(has(daemon, "Cipher Suite selected for the connection"));
    // The server saw the daemon's client certificate and a TLS 1.2 session.
    // s_server writes these lines in pieces as the handshake completes: wait until all are there.
    const auto server_saw = [&] {
      return has(*server, "Protocol version: TLSv1.2") &&
             has(*server, "Peer certificate: O = Orvelant Test, CN = Orvelant Test Client") &&
             has(*server, "Verification: OK");
    };
    EXPECT_TRUE(qyvtest::wait_for(server_saw)) << server->output();
    EXPECT_TRUE(qyvtest::wait_for([&] { return has(daemon, "Sending daemon version(2.3) to server"); }));
  } else {
    EXPECT_TRUE(qyvtest::wait_for([&] { return has(daemon, "Certificate ERROR"); })) << daemon.output();
    EXPECT_FALSE(has(daemon, "Connected to server"));
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.output();
  server->signal(SIGTERM);
  server->wait();
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsPeer,
                         ::testing::Values(Peer{"server.crt", "server.key", true}, Peer{"", "", false}),
                         [](const auto& param_info) { return param_info.param.trusted ? "Trusted" : "UnknownCa"; });

}  // namespace
