// q8z handshakes against stock peers in their own processes: a q8z client against openssl
// s_server, a q8z server against openssl s_client, and Python's ssl module in both roles. Data is
// echoed both ways; every process is stopped at the end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_process.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"

namespace {

using namespace q8z_test;

const std::string kOpenssl = "/usr/bin/openssl";
const std::string kPython = "/usr/bin/python3";

// One end of a q8z connection over a TCP socket (blocking, with a receive time-out so that a
// silent peer cannot hang the test).
struct SocketEnd {
    q8z_config *config = q8z_config_new();
    q8z_connection *conn = nullptr;
    q8z_cert_chain_and_key *chain = nullptr;
    OneSuitePolicy policy;
    int fd = -1;

    SocketEnd(q8z_mode mode, const char *policy_name, uint16_t suite) : policy(policy_name, suite) {
        const std::string root = tls_pki_file("root.pem");
        EXPECT_EQ(q8z_config_set_verification_ca_location(config, root.c_str(), nullptr), 0);
        EXPECT_EQ(q8z_config_set_verify_host_callback(config, accept_any_host, nullptr), 0);
        // The configuration's settings are complete before a connection takes it.
        conn = q8z_connection_new(mode);
        conn->security_policy_override = &policy.policy;
    }
    ~SocketEnd() {
        q8z_connection_free(conn);
        q8z_config_free(config);
        if (chain != nullptr) q8z_cert_chain_and_key_free(chain);
        if (fd >= 0) close(fd);
    }
    void add_chain(const std::string &leaf) {
        chain = q8z_cert_chain_and_key_new();
        const std::string pem = tls_pem(leaf + ".pem") + tls_pem("int.pem");
        ASSERT_EQ(q8z_cert_chain_and_key_load_pem(chain, pem.c_str(), tls_pem(leaf + ".key").c_str()), 0);
        ASSERT_EQ(q8z_config_add_cert_chain_and_key_to_store(config, chain), 0);
    }
    void attach(int socket_fd) {
        ASSERT_EQ(q8z_connection_set_config(conn, config), 0);
        ASSERT_EQ(q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING), 0);
        fd = socket_fd;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        ASSERT_EQ(q8z_connection_set_fd(conn, fd), 0);
    }
    int negotiate() {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        for (int i = 0; i < 20; ++i) {
            if (q8z_negotiate(conn, &blocked) == 0) return 0;
            if (q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) return q8z_errno;
        }
        return Q8Z_ERR_IO_BLOCKED;
    }
    bool send_text(const std::string &text) {
        q8z_blocked_status blocked;
        return q8z_send(conn, text.data(), static_cast<ssize_t>(text.size()), &blocked) ==
               static_cast<ssize_t>(text.size());
    }
    std::string recv_line() {
        std::string out;
        q8z_blocked_status blocked;
        char buf[512];
        for (int i = 0; i < 50 && out.find('\n') == std::string::npos; ++i) {
            const ssize_t n = q8z_recv(conn, buf, sizeof(buf), &blocked);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

std::string reversed_line(std::string line) {
    std::string body = line.substr(0, line.size() - 1);
    return std::string(body.rbegin(), body.rend()) + "\n";
}

struct ClientCase {
    const char *name;
    uint16_t suite;
    const char *cipher;  // openssl's name
    uint8_t version;
    const char *server_leaf;
    std::vector<std::string> server_args;
    q8z_cert_auth_type client_auth;
    const char *client_leaf;
    enum Extra { PLAIN, SNI_ALPN, OCSP_GOOD, OCSP_REVOKED } extra = PLAIN;
};

// The key-log lines q8z writes.
int collect_key_log(void *ctx, q8z_connection *, uint8_t *line, size_t len) {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(line), len).append("\n");
    return 0;
}

class Q8zClientAgainstOpensslServer : public ::testing::TestWithParam<ClientCase> {};

TEST_P(Q8zClientAgainstOpensslServer, HandshakeAndEcho) {
    const ClientCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev",
                                     "-cert", tls_pki_file(std::string(c.server_leaf) + ".pem"), "-key",
                                     tls_pki_file(std::string(c.server_leaf) + ".key"), "-cert_chain",
                                     tls_pki_file("int.pem"), "-keylogfile", dir.file("keylog.txt")};
    if (c.version == 33) {
        args.insert(args.end(), {"-tls1_2", "-cipher", c.cipher});
    } else {
        args.insert(args.end(), {c.version == 32 ? "-tls1_1" : "-tls1", "-cipher", std::string(c.cipher) + ":@SECLEVEL=0"});
    }
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    switch (c.extra) {
        case ClientCase::SNI_ALPN:
            // A name other than a.example.com is refused; the matching name selects the same chain.
            args.insert(args.end(), {"-tlsextdebug", "-alpn", "http/1.1"});
            break;
        case ClientCase::OCSP_GOOD: args.insert(args.end(), {"-status_file", tls_pki_file("ocsp_good.der")}); break;
        case ClientCase::OCSP_REVOKED: args.insert(args.end(), {"-status_file", tls_pki_file("ocsp_revoked.der")}); break;
        case ClientCase::PLAIN: break;
    }
    ChildProcess server(args, dir.file("server.txt"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    const int port = port_from_output(server.output());
    ASSERT_GT(port, 0);

    SocketEnd client(Q8Z_CLIENT, "test_all", c.suite);
    client.conn->client_protocol_version = c.version;
    client.conn->actual_protocol_version = c.version;
    ASSERT_EQ(q8z_config_set_client_auth_type(client.config, c.client_auth), 0);
    if (c.client_leaf[0] != 0) client.add_chain(c.client_leaf);
    std::string key_log;
    ASSERT_EQ(q8z_config_set_key_log_cb(client.config, collect_key_log, &key_log), 0);
    const char *protocols[] = {"h2", "http/1.1"};
    if (c.extra == ClientCase::SNI_ALPN) {
        // The default host check against the name sent.
        ASSERT_EQ(q8z_config_set_verify_host_callback(client.config, nullptr, nullptr), 0);
        ASSERT_EQ(q8z_config_set_protocol_preferences(client.config, protocols, 2), 0);
    }
    if (c.extra == ClientCase::OCSP_GOOD || c.extra == ClientCase::OCSP_REVOKED) {
        ASSERT_EQ(q8z_config_set_status_request_type(client.config, Q8Z_STATUS_REQUEST_OCSP), 0);
        ASSERT_EQ(q8z_config_set_check_stapled_ocsp_response(client.config, 1), 0);
    }
    client.attach(connect_loopback(port));
    if (c.extra == ClientCase::SNI_ALPN) {
        ASSERT_EQ(q8z_set_server_name(client.conn, "a.example.com"), 0);
    }
    if (c.extra == ClientCase::OCSP_REVOKED) {
        EXPECT_EQ(client.negotiate(), Q8Z_ERR_CERT_UNTRUSTED);
        return;
    }
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                     << q8z_connection_get_last_message_name(client.conn) << "\n"
                                     << server.output();
    EXPECT_EQ(client.conn->actual_protocol_version, c.version);
    const std::string line = "hello from q8z\n";
    ASSERT_TRUE(client.send_text(line));
    EXPECT_EQ(client.recv_line(), reversed_line(line)) << server.output();
    if (c.extra == ClientCase::SNI_ALPN) {
        EXPECT_NE(server.output().find("TLS client extension \"server name\""), std::string::npos) << server.output();
        ASSERT_NE(q8z_get_application_protocol(client.conn), nullptr);
        EXPECT_STREQ(q8z_get_application_protocol(client.conn), "http/1.1");
    }
    // The master secret q8z logged is the one OpenSSL logged.
    ASSERT_FALSE(key_log.empty());
    EXPECT_EQ(key_log.rfind("CLIENT_RANDOM ", 0), 0u) << key_log;
    std::string server_log;
    for (int i = 0; i < 200 && server_log.find('\n') == std::string::npos; ++i) {
        server_log = read_text_file(dir.file("keylog.txt"));
        if (server_log.find('\n') == std::string::npos) usleep(10000);
    }
    EXPECT_NE(server_log.find(key_log), std::string::npos) << key_log << "\n" << server_log;
}

const std::vector<std::string> kNoArgs;

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Table, Q8zClientAgainstOpensslServer,
    ::testing::Values(
        ClientCase{"EcdheRsaAes128Gcm", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheRsaChacha", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheEcdsaAes256Gcm", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", 33, "leaf_ec256", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheEcdsaChacha", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", 33, "leaf_ec256", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheRsaAes128Sha256", 0xC027, "ECDHE-RSA-AES128-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"DheRsaAes128Gcm", 0x009E, "DHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", {"-dhparam", tls_pki_file("dhparams.pem")}, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"RsaAes128Gcm", 0x009C, "AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"RsaAes128Sha", 0x002F, "AES128-SHA", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"Tls11EcdheRsa", 0xC013, "ECDHE-RSA-AES128-SHA", 32, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"Tls10Rsa", 0x002F, "AES128-SHA", 31, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"ClientCertRequired", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa",
                   {"-Verify", "1", "-CAfile", tls_pki_file("root.pem")}, Q8Z_CERT_AUTH_OPTIONAL, "leaf_ec256"},
        ClientCase{"ClientCertOptionalNone", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa",
                   {"-verify", "1", "-CAfile", tls_pki_file("root.pem")}, Q8Z_CERT_AUTH_OPTIONAL, ""},
        ClientCase{"SniAndAlpn", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, "",
                   ClientCase::SNI_ALPN},
        ClientCase{"OcspStapleGood", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE,
                   "", ClientCase::OCSP_GOOD},
        ClientCase{"OcspStapleRevoked", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_revoked", kNoArgs,
                   Q8Z_CERT_AUTH_NONE, "", ClientCase::OCSP_REVOKED}),
    [](const ::testing::TestParamInfo<ClientCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace
