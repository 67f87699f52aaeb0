// The daemon's TLS client to an HSM server, checked against the openssl command line's server:
// TLS 1.2, the daemon's client certificate demanded by the peer (-Verify 1), and the server's
// certificate verified against the configured CA directory. The server states its whole offer
// (the daemon offers P-256 alone and its configured cipher list), so that the OpenSSL
// configuration it runs under cannot change what is negotiated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orv/test_tls_offer.h"
#include "process_config.h"
#include "test_support.h"

namespace {

const std::string kDaemon = QYV_DAEMON_PATH;
const std::string kPki = ORV_TEST_PKI_DIR;

bool has(const qyvtest::Process& p, const std::string& text) { return p.output().find(text) != std::string::npos; }

// Waits for `pred` while `peer` runs. Once the peer has ended, nothing more comes from it: the
// daemon gets a short bound to write what it saw, not the whole hang guard.
template <typename Pred>
bool wait_while_running(qyvtest::Process& peer, Pred pred) {
  if (qyvtest::wait_for([&] { return pred() || !peer.running(); })) {
    if (pred()) return true;
  }
  return qyvtest::wait_for(pred, std::chrono::seconds(5));
}

struct Peer {
  std::string cert, key;
  bool trusted;
  // The server's offer for its key (the test PKI's are RSA, make_cert's P-256); the daemon's
  // client certificate is the PKI's (RSA).
  orv::testing::TlsOffer offer;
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
    std::vector<std::string> args{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p),
                                  "-cert", cert, "-key", key, "-CAfile", kPki + "/ca.crt", "-Verify", "1",
                                  "-naccept", "1", "-rev"};
    for (const std::string& o : orv::testing::offer_options(peer.offer)) args.push_back(o);
    server = std::make_unique<qyvtest::Process>(args, dir.file("s_server.txt"));
    ASSERT_TRUE(server->started());
    // s_server reports a failed bind ("bind: Address already in use", "Error setting up accept BIO")
    // and ends; it also ends at once on an option it refuses.
    qyvtest::wait_for([&] { return has(*server, "ACCEPT") || !server->running(); });
    if (has(*server, "ACCEPT")) port = p;
    ASSERT_TRUE(port != 0 || has(*server, "bind")) << server->output();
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
    EXPECT_TRUE(wait_while_running(*server, [&] { return has(daemon, "Connected to server: 127.0.0.1"); }))
        << daemon.output() << server->output();
    EXPECT_TRUE(has(daemon, "Cipher Suite selected for the connection"));
    // The server saw the daemon's client certificate and a TLS 1.2 session with its suite.
    // s_server writes these lines in pieces as the handshake completes: wait until all are there.
    const auto server_saw = [&] {
      return has(*server, "Protocol version: TLSv1.2") && has(*server, "Ciphersuite: " + peer.offer.suites) &&
             has(*server, "Peer certificate: O = Orvelant Test, CN = Orvelant Test Client") &&
             has(*server, "Verification: OK");
    };
    EXPECT_TRUE(wait_while_running(*server, server_saw)) << server->output();
    EXPECT_TRUE(wait_while_running(*server, [&] { return has(daemon, "Sending daemon version(2.3) to server"); }));
  } else {
    EXPECT_TRUE(wait_while_running(*server, [&] { return has(daemon, "Certificate ERROR"); })) << daemon.output();
    EXPECT_FALSE(has(daemon, "Connected to server"));
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.output();
  server->signal(SIGTERM);
  server->wait();
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsPeer,
                         ::testing::Values(Peer{"server.crt", "server.key", true,
                                                {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256",
                                                 "RSA-PSS+SHA256", ""}},
                                           Peer{"", "", false,
                                                {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256",
                                                 "ECDSA+SHA256", "RSA-PSS+SHA256"}}),
                         [](const auto& param_info) { return param_info.param.trusted ? "Trusted" : "UnknownCa"; });

}  // namespace
