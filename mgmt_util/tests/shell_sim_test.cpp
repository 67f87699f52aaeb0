// The shell's library against a simulated cluster in the same process: start-up of each server,
// the encrypted session or the unencrypted fall-backs, firmware certificates, HSM information
// end to end, and the outer TLS client against a stock OpenSSL server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "orv/bytes.h"
#include "orv/test_tls_offer.h"
#include "shell_inproc.h"
#include "shell_test_util.h"
#include "sim_login.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_shell_send.h"

namespace shelltest {
namespace {

using Tokens = std::vector<std::string>;

const Tokens kStartup = {"10", "170", "244", "c146", "c36", "c162", "x4", "x4"};
const Tokens kEncrypt = {"c162", "c38", "75", "67", "69", "e221"};

Tokens operator+(Tokens a, const Tokens& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ShellSim, EveryServerGetsItsEncryptedSession) {
  Cluster c(2);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  for (int i = 0; i < 2; ++i) {
    mgmt_server& s = sh.server(i);
    EXPECT_TRUE(has_line(sh.text, "E2E enabled on server " + std::to_string(i) + "(node" + std::to_string(i) + ")"));
    EXPECT_EQ(c.tokens(i), kStartup + kEncrypt);
    ASSERT_NE(s.e2e, nullptr);
    EXPECT_EQ(s.e2e->handshake_done, 1);
    EXPECT_EQ(s.unencrypted, 0);
    EXPECT_EQ(s.cert_types, 12u);
    EXPECT_EQ(s.api_session, s.e2e->session_handle);
    EXPECT_NE(s.api_session, 0u);
    EXPECT_STREQ(s.partition_name, "PARTITION_1");
    EXPECT_EQ(s.node_id, static_cast<uint32_t>(i));
    EXPECT_EQ(s.partition_info.node_id, htonl(static_cast<uint32_t>(i)));
    // The certificate look-ups ask for the owner's, then the partition's.
    std::vector<uint16_t> types;
    for (const auto& e : c.messages(i)) {
      if (e.msg_type == 0x58) types.push_back(e.param2);
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{4, 8}));
  }
  // An encrypted server is left alone: no traffic, and no way back to unencrypted mode.
  const size_t before = c.messages(0).size();
  EXPECT_EQ(openEncryptedSession(&sh.server(0)), 0);
  OutputCapture out;
  EXPECT_EQ(unencryptSessionCommand(&sh.server(0)), MGMT_ERR_INVALID);
  EXPECT_TRUE(has_line(
      out.text(), "unencryptSession failed: cannot enable 'unencrypted' mode in 'E2E' mode, please relaunch the app"));
  EXPECT_EQ(c.messages(0).size(), before);
  // HSM information end to end, with the hardware version from the serial number.
  HSMInfo info{};
  ASSERT_EQ(getHSMInfoCommand(&sh.server(1), &info), 0);
  EXPECT_EQ(c.tokens(1).back(), "e148");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.model)), "SIM-HSM");
  EXPECT_EQ(info.hardwareVersion.major, '1');
  EXPECT_EQ(info.hardwareVersion.minor, '0');
  EXPECT_EQ(ntohl(info.uiTemperature), 40);
}

TEST(ShellSim, UnencryptedFallBacks) {
  struct Case {
    const char* name;
    std::function<void(hsm_sim::Config&)> tweak;
    std::function<void(json&)> shell;
    std::vector<std::string> lines;
    Tokens trace;
    uint32_t cert_types;
  };
  const Case cases[] = {
      {"zeroised partition",
       [](hsm_sim::Config& c) { c.nodes[0].fips_state = 255; },
       {},
       {},
       {"10", "170", "244", "c146", "c36", "c162"},
       0},
      {"partition certificate not installed",
       [](hsm_sim::Config& c) { c.nodes[0].certificates.erase(8); },
       {},
       {"Unable to find Partition Cert in HSM"},
       kStartup,
       4},
      {"owner certificate not installed",
       [](hsm_sim::Config& c) { c.nodes[0].certificates.erase(4); },
       {},
       {"Unable to find Partition owner Cert in HSM"},
       kStartup,
       8},
  };
  for (const Case& k : cases) {
    Cluster c(1, k.tweak);
    ASSERT_TRUE(c.up());
    json cfg = shell_config(c);
    if (k.shell) k.shell(cfg);
    Shell sh(c, cfg);
    ASSERT_TRUE(sh.ok) << k.name << sh.text;
    for (const auto& l : k.lines) EXPECT_TRUE(has_line(sh.text, l)) << k.name << ": " << l << "\n" << sh.text;
    EXPECT_TRUE(has_line(sh.text, "Server 0(node0) is in unencrypted mode now...")) << k.name;
    EXPECT_TRUE(has_line(sh.text, "running in limited commands mode")) << k.name;
    EXPECT_TRUE(has_line(sh.text,
                         "Server 0(node0) is not configured for unencrypted mode: no login or other password is sent to it"))
        << k.name;
    EXPECT_EQ(c.tokens(0), k.trace) << k.name;
    EXPECT_EQ(sh.server(0).unencrypted, 1) << k.name;
    EXPECT_EQ(sh.server(0).e2e, nullptr) << k.name;
    EXPECT_EQ(sh.server(0).cert_types, k.cert_types) << k.name;
  }
}

// A configured owner certificate that is not there is a mistake of the configuration: the start-up
// stops with the path named, before the partition is read or any certificate looked up.
TEST(ShellSim, AConfiguredOwnerCertificateThatIsNotThereStopsTheStartUp) {
  const std::string missing = kPki + "/no-owner.crt";
  for (const bool unencrypted_mode : {false, true}) {
    Cluster c(1);
    ASSERT_TRUE(c.up());
    json cfg = shell_config(c);
    cfg["servers"][0]["e2e_encryption"]["owner_cert_path"] = missing;
    if (unencrypted_mode) cfg["servers"][0]["unencrypted_mode"] = "yes";
    Shell sh(c, cfg);
    EXPECT_FALSE(sh.ok) << sh.text;
    EXPECT_TRUE(has_line(sh.text, "Error: partition owner certificate doesn't exist at given path. " + missing + ": No such file or directory"))
        << sh.text;
    EXPECT_EQ(c.tokens(0), (Tokens{"10", "170", "244", "c146", "c36"}));
    EXPECT_EQ(sh.server(0).e2e, nullptr);
  }
}

// A server that claims it holds no owner or partition certificate does not get a password in
// clear: logins, user creation and password changes are refused before anything is sent, unless
// its configuration puts it in unencrypted mode.
TEST(ShellSim, APasswordGoesOnlyThroughTheEndToEndChannel) {
  const auto officer = [](hsm_sim::Config& c) {
    hsm_sim::CryptoUserConfig u;
    u.name = "officer";
    u.password = "officerpw1";
    u.type = 2;
    c.settings.users.push_back(u);
  };
  for (const uint32_t missing : {4u, 8u}) {
    for (const bool unencrypted_mode : {false, true}) {
      SCOPED_TRACE("certificate " + std::to_string(missing) + (unencrypted_mode ? ", unencrypted mode" : ""));
      Cluster c(1, [&](hsm_sim::Config& cfg) {
        officer(cfg);
        cfg.nodes[0].certificates.erase(missing);
      });
      ASSERT_TRUE(c.up());
      json cfg = shell_config(c);
      if (unencrypted_mode) cfg["servers"][0]["unencrypted_mode"] = "yes";
      Shell sh(c, cfg);
      ASSERT_TRUE(sh.ok) << sh.text;
      mgmt_server& s = sh.server(0);
      ASSERT_EQ(s.unencrypted, 1);
      const size_t before = c.tokens(0).size();
      OutputCapture out;
      const uint32_t login = login_server(s, 2, "officer", "officerpw1");
      set_cmd_ctx(&s);
      const uint8_t pw[8] = {'n', 'e', 'w', 'p', 'a', 's', 's', '1'};
      const uint32_t create = Vqx2CreateUser(s.api_session, 1, "cu2", 3, pw, sizeof pw);
      const std::string said = out.text();
      const Tokens all = c.tokens(0);
      const Tokens sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      if (unencrypted_mode) {
        EXPECT_EQ(login, 0u) << said;
        EXPECT_NE(std::find(sent.begin(), sent.end(), "c13"), sent.end());
        EXPECT_NE(std::find(sent.begin(), sent.end(), "c3"), sent.end());
      } else {
        EXPECT_EQ(login, static_cast<uint32_t>(MGMT_ERR_NO_CHANNEL));
        EXPECT_EQ(create, static_cast<uint32_t>(MGMT_ERR_NO_CHANNEL));
        EXPECT_TRUE(sent.empty()) << ::testing::PrintToString(sent);
        EXPECT_TRUE(has_line(said,
                             "Server 0(node0) has no end-to-end channel: no password is sent to it (\"unencrypted_mode\": "
                             "\"yes\" in its configuration allows that)"))
            << said;
        EXPECT_EQ(s.logged_in.load(), 0);
      }
    }
  }
}

TEST(ShellSim, ARejectedEncryptionInitLeavesTheServerWithoutASession) {
  Cluster c(1);
  ASSERT_TRUE(c.up());
  hsm_sim::Fault f;
  f.msg_type = 75;
  f.kind = hsm_sim::Fault::Kind::kStatus;
  f.status = 0x8C;  // RET_MAX_SESSIONS
  f.count = 1;
  c.sim().arm_fault(0, f);
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  EXPECT_TRUE(
      has_line(sh.text, std::string("E2E Session failed: E2E_ENCRYPTION_INIT failed: ") + Vqx2ResultAsString(0x8C)))
      << sh.text;
  EXPECT_TRUE(has_line(sh.text, "enabled_e2e failed on server 0(node0)"));
  EXPECT_TRUE(has_line(sh.text, "Server 0(node0) is in unencrypted mode now..."));
  EXPECT_EQ(c.tokens(0), (kStartup + Tokens{"c162", "c38", "75"}));
  EXPECT_EQ(sh.server(0).api_session, 0u);
  EXPECT_EQ(sh.server(0).session_handle.load(), 0u);
  EXPECT_EQ(sh.server(0).e2e, nullptr);
  EXPECT_EQ(sh.server(0).unencrypted, 1);
}

TEST(ShellSim, FirmwareCertificateExpiredAcceptedForeignRefused) {
  struct Case {
    const char* cert;
    bool encrypted;
  };
  for (const Case k : {Case{"firmware-expired.crt", true}, Case{"firmware-foreign.crt", false}}) {
    Cluster c(1, [&](hsm_sim::Config& cfg) { cfg.nodes[0].firmware.cert = kPki + "/" + k.cert; });
    ASSERT_TRUE(c.up());
    Shell sh(c);
    ASSERT_TRUE(sh.ok) << sh.text;
    EXPECT_EQ(has_line(sh.text, "E2E enabled on server 0(node0)"), k.encrypted) << k.cert << sh.text;
    EXPECT_EQ(sh.server(0).unencrypted, k.encrypted ? 0 : 1);
    if (!k.encrypted) {
      EXPECT_NE(sh.text.find("Certificate ERROR: [ unable to get local issuer certificate ]"), std::string::npos)
          << sh.text;
      EXPECT_TRUE(has_line(sh.text, "enabled_e2e failed on server 0(node0)"));
      const Tokens t = c.tokens(0);
      EXPECT_EQ(std::count(t.begin(), t.end(), "e221"), 0) << "no session is authorised";
    }
  }
}

// The outer TLS client against a stock OpenSSL server that requires a client certificate. The
// server states its whole offer (the client offers P-256 alone and the default cipher list of the
// configuration it runs under), so that the configuration changes nothing on the server's side.
TEST(ShellSim, OuterTlsClientAgainstOpensslServer) {
  const orv::testing::TlsOffer offer{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", "RSA-PSS+SHA256", ""};
  TempDir dir;
  const std::string log = dir.file("s_server.txt");
  const auto free_port = [] {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    close(probe);
    return bound ? static_cast<int>(ntohs(sa.sin_port)) : -1;
  };
  // The port was free a moment ago; another test may take it first, so a failed bind is retried.
  int port = 0;
  std::unique_ptr<qyvtest::Process> server;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int p = free_port();
    ASSERT_GT(p, 0);
    std::vector<std::string> args{"/usr/bin/openssl", "s_server", "-Verify", "1", "-accept",
                                  "127.0.0.1:" + std::to_string(p), "-cert", kPki + "/server.crt", "-key",
                                  kPki + "/server.key", "-CAfile", kPki + "/ca.crt", "-naccept", "1", "-rev"};
    for (const std::string& o : orv::testing::offer_options(offer)) args.push_back(o);
    server = std::make_unique<qyvtest::Process>(args, log);
    ASSERT_TRUE(server->started());
    // It ends at once on a failed bind or an option it refuses.
    wait_for([&] { return read_file(log).find("ACCEPT") != std::string::npos || !server->running(); });
    if (read_file(log).find("ACCEPT") != std::string::npos) port = p;
    ASSERT_TRUE(port != 0 || read_file(log).find("bind") != std::string::npos) << read_file(log);
  }
  ASSERT_GT(port, 0) << read_file(log);
  server_conn conn;
  conn.port = static_cast<uint32_t>(port);
  std::snprintf(conn.hostname, sizeof conn.hostname, "127.0.0.1");
  tls_file_config tls{};
  std::snprintf(tls.certificate, sizeof tls.certificate, "%s/client.crt", kPki.c_str());
  std::snprintf(tls.pkey, sizeof tls.pkey, "%s/client.key", kPki.c_str());
  std::snprintf(tls.CAfile, sizeof tls.CAfile, "%s/ca.crt", kPki.c_str());
  ASSERT_EQ(ssl_connect(&conn, &tls), 0) << read_file(log);
  EXPECT_EQ(SSL_version(conn.tls->ssl), TLS1_2_VERSION);
  EXPECT_STREQ(SSL_get_cipher_name(conn.tls->ssl), offer.suites.c_str());
  ASSERT_EQ(set_socket_nonblocking(conn.fd), 0);
  // The server answers each line reversed.
  const char hello[] = "from the shell\n";
  EXPECT_EQ(ssl_write(&conn, hello, sizeof hello - 1), static_cast<int32_t>(sizeof hello - 1));
  std::string back;
  char buf[64];
  while (back.find('\n') == std::string::npos) {
    const int32_t n = ssl_read_timeout(&conn, buf, sizeof buf, 60000);  // a hang guard
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(back.substr(0, 14), "llehs eht morf");
  EXPECT_NE(read_file(log).find("CN = Orvelant Test Client"), std::string::npos)
      << "the client certificate was verified";
  EXPECT_EQ(ssl_disconnect(&conn), 0);
  EXPECT_EQ(conn.fd, -1);
  server->signal(SIGTERM);
  server->wait();
}

}  // namespace
}  // namespace shelltest

namespace shelltest {
namespace {

// setnodeID is registered in no mode; its action runs in server mode with a values record. For a
// logged-in officer the request goes out after "y" (the simulator refuses it: nobody logged in
// there); "n" sends nothing.
TEST(ShellSim, SetNodeIdSendsTheRequestForAnOfficerAfterYes) {
  Cluster c(1);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  ASSERT_EQ(libcommand_initialize(kGlobalMode), 0);
  ASSERT_EQ(register_all_commands(), 0);
  mgmt_server& s = sh.server(0);
  s.unencrypted = 1;  // setnodeID is shown in unencrypted mode only; the request path is the same
  {
    OutputCapture out;
    libcommand_execute_command("server 0");
  }
  ASSERT_EQ(current_server(), &s);
  s.logged_in = 1;
  std::strcpy(s.user_type, "CO");
  libcommand_args* v = libcommand_alloc_args();
  v->u32[2] = 6;
  v->set[2] = 1;
  const auto answer = [&](const char* text) {
    std::string t = text;
    FILE* f = fmemopen(t.data(), t.size(), "r");
    mgmt_set_input(f);
    OutputCapture out;
    set_node_id_end_cmd_func(v);
    mgmt_set_input(nullptr);
    std::fclose(f);
    return out.text();
  };
  const size_t before = c.tokens(0).size();
  std::string out = answer("n\n");
  EXPECT_NE(out.find("Operation cancelled.\n"), std::string::npos);
  EXPECT_EQ(c.tokens(0).size(), before) << "nothing sent";
  out = answer("y\n");
  EXPECT_NE(out.find("CAUTION"), std::string::npos);
  EXPECT_NE(out.find(std::string("setnodeID failed: ") + result_to_string(0xA0) + "\n"), std::string::npos) << out;
  const auto msgs = c.messages(0);
  ASSERT_FALSE(msgs.empty());
  const hsm_sim::TraceEntry& e = msgs.back();
  EXPECT_EQ(e.opcode, 47);
  EXPECT_EQ(e.e2e_msg, 2) << "through the end-to-end channel";
  ASSERT_EQ(e.data.size(), 24u);
  EXPECT_EQ(orv::get_be32(e.data.data() + 12), s.api_session & 0x3FFFFFFFu);
  EXPECT_EQ(orv::get_be32(e.data.data() + 20), 6u);
  libcommand_free_args(v);
  delete_all_commands();
  libcommand_deinitialize();
}

}  // namespace
}  // namespace shelltest
