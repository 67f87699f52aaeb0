// How connections end against stock peers. A q8z endpoint that closes with q8z_shutdown leaves
// Python's ssl and openssl s_server / s_client with a clean end of stream (their close_notify
// check, no "unexpected eof"), reads their close_notify back, and a session of a server that
// closes both ways (and drops sessions that ended without close_notify) resumes by session id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "q8z/session.h"
#include "tests/q8z_process.h"
#include "tests/q8z_socket_end.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"

namespace {

using namespace q8z_test;

const std::string kOpenssl = "/usr/bin/openssl";
const std::string kPython = "/usr/bin/python3";

std::string ssl_peer_script() { return std::string(Q8Z_TESTS_DIR) + "/ssl_peer.py"; }

struct VersionCase {
    const char *name;
    const char *policy;
    uint16_t suite;
    const char *python_role;  // ssl_peer.py role without "-close"
    TlsChoice python;         // what that role negotiates with the q8z end's suite
    TlsChoice openssl;        // what s_server and s_client negotiate with it
    const char *cached_sessions;  // s_server's cache after a clean end (-no_ticket: sessions kept there)
};

const VersionCase kVersions[] = {
    // TLS 1.3: one session for each of the two tickets; one is dropped by an end without
    // close_notify. Python's TLS 1.3 server takes P-256 only: the q8z client, whose first share is
    // X25519, is asked for another.
    {"Tls12", "test_all", 0xC02F, "server", {33, "ECDHE-RSA-AES128-GCM-SHA256", "prime256v1", ""},
     {33, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", kPeerSigalgs}, " 1 items in the session cache"},
    {"Tls13", "test_all_tls13", 0x1301, "server13", {34, "TLS_AES_128_GCM_SHA256", "prime256v1", ""},
     {34, "TLS_AES_128_GCM_SHA256", "X25519", kPeerSigalgs}, " 2 items in the session cache"},
};

// A loopback listener for a peer process that connects to a q8z server.
struct Listener {
    int port = 0;
    int fd = listen_loopback(&port);
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // The one connection from peer (hang guard: 60 s); the listener closes.
    int accept(const ChildProcess &peer) {
        const int connection = accept_from(fd, peer);
        close(fd);
        fd = -1;
        return connection;
    }
};

class CloseNotify : public ::testing::TestWithParam<VersionCase> {};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

TEST_P(CloseNotify, Q8zClientClosesAgainstPythonServer) {
    const VersionCase &c = GetParam();
    Q8Z_SKIP_UNLESS(python_ssl_can(c.python));
    TempDir dir;
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    ChildProcess server({kPython, ssl_peer_script(), std::string(c.python_role) + "-close", tls_pki_file("root.pem"),
                         dir.file("chain.pem"), tls_pki_file("leaf_rsa.key")},
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("PORT ")) << server.output();
    SocketEnd client(Q8Z_CLIENT, c.policy, c.suite);
    ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    client.add_chain("leaf_ec256");
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << "\n" << server.output();
    ASSERT_TRUE(client.send_text("hello from q8z\n"));
    EXPECT_EQ(client.recv_line(), "z8q morf olleh\n");
    EXPECT_TRUE(client.close_both_ways()) << server.output();
    EXPECT_TRUE(server.wait_for_output("CLOSE ")) << server.output();
    EXPECT_NE(server.output().find("CLOSE clean"), std::string::npos) << server.output();
    EXPECT_EQ(server.wait(), 0);
}

TEST_P(CloseNotify, Q8zServerClosesAgainstPythonClient) {
    const VersionCase &c = GetParam();
    Q8Z_SKIP_UNLESS(python_ssl_can(c.python));
    TempDir dir;
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    const std::string role = std::string(c.python_role) == "server" ? "client-close" : "client13-close";
    ChildProcess client({kPython, ssl_peer_script(), role, tls_pki_file("root.pem"), dir.file("chain.pem"),
                         tls_pki_file("leaf_rsa.key"), std::to_string(listener.port)},
                        dir.file("client.txt"));
    const int fd = listener.accept(client);
    ASSERT_GE(fd, 0) << client.output();
    SocketEnd server(Q8Z_SERVER, c.policy, c.suite);
    server.add_chain("leaf_rsa");
    ASSERT_EQ(q8z_config_set_client_auth_type(server.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << q8z_strerror_name(q8z_errno) << "\n" << client.output();
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "hello from python\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(server.close_both_ways()) << client.output();
    EXPECT_TRUE(client.wait_for_output("CLOSE ")) << client.output();
    EXPECT_NE(client.output().find("EOF clean"), std::string::npos) << client.output();
    EXPECT_NE(client.output().find("CLOSE clean"), std::string::npos) << client.output();
    EXPECT_EQ(client.wait(), 0);
}

TEST_P(CloseNotify, Q8zClientClosesAgainstOpensslServer) {
    const VersionCase &c = GetParam();
    Q8Z_SKIP_UNLESS(openssl_can(c.openssl));
    TempDir dir;
    ChildProcess server(openssl_command("s_server", c.openssl,
                                        {"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-no_ticket", "-cert",
                                         tls_pki_file("leaf_rsa.pem"), "-key", tls_pki_file("leaf_rsa.key"),
                                         "-cert_chain", tls_pki_file("int.pem")}),
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    SocketEnd client(Q8Z_CLIENT, c.policy, c.suite);
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << "\n" << server.output();
    ASSERT_TRUE(client.send_text("hello from q8z\n"));
    EXPECT_EQ(client.recv_line(), "z8q morf olleh\n");
    EXPECT_TRUE(client.close_both_ways()) << server.output();
    EXPECT_EQ(server.wait(), 0) << server.output();
    // s_server drops the session of a connection that ended without close_notify.
    EXPECT_NE(server.output().find("CONNECTION CLOSED"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find(c.cached_sessions), std::string::npos) << server.output();
}

TEST_P(CloseNotify, Q8zServerClosesAgainstOpensslClient) {
    const VersionCase &c = GetParam();
    Q8Z_SKIP_UNLESS(openssl_can(c.openssl));
    TempDir dir;
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    write_text_file(dir.file("in.txt"), "ping from openssl\n");
    ChildProcess client(openssl_command("s_client", c.openssl,
                                        {"-connect", "127.0.0.1:" + std::to_string(listener.port), "-CAfile",
                                         tls_pki_file("root.pem"), "-verify_return_error", "-ign_eof"}),
                        dir.file("client.txt"), dir.file("in.txt"));
    const int fd = listener.accept(client);
    ASSERT_GE(fd, 0) << client.output();
    SocketEnd server(Q8Z_SERVER, c.policy, c.suite);
    server.add_chain("leaf_rsa");
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << q8z_strerror_name(q8z_errno) << "\n" << client.output();
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "ping from openssl\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(server.close_both_ways()) << client.output();
    EXPECT_EQ(client.wait(), 0) << client.output();
    EXPECT_NE(client.output().find("closed"), std::string::npos) << client.output();
    EXPECT_EQ(client.output().find("unexpected eof"), std::string::npos) << client.output();
}

INSTANTIATE_TEST_SUITE_P(Versions, CloseNotify, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<VersionCase> &param_info) { return std::string(param_info.param.name); });

// A server that closes both ways with Python's default context, which drops the session of a
// connection that ended without the client's close_notify: the q8z client's session id resumes.
TEST(CloseNotifyResumption, SessionIdResumesAgainstAPythonServerThatClosesBothWays) {
    Q8Z_SKIP_UNLESS(python_ssl_can(kVersions[0].python));
    TempDir dir;
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    ChildProcess server({kPython, ssl_peer_script(), "server-lenient-close", tls_pki_file("root.pem"),
                         dir.file("chain.pem"), tls_pki_file("leaf_rsa.key"), "2"},
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("PORT ")) << server.output();
    const int port = port_from_output(server.output());
    std::vector<uint8_t> session;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SocketEnd client(Q8Z_CLIENT, "test_all", 0xC02F);
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(client.config, 0), 0);
        ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
        client.add_chain("leaf_ec256");
        client.attach(connect_loopback(port));
        if (round == 1) {
            ASSERT_EQ(q8z_connection_set_session(client.conn, session.data(), session.size()), 0)
                << q8z_strerror_name(q8z_errno);
        }
        ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << "\n" << server.output();
        EXPECT_EQ(q8z_connection_is_session_resumed(client.conn), round);
        ASSERT_TRUE(client.send_text("round " + std::to_string(round) + "\n"));
        EXPECT_EQ(client.recv_line(), reversed_line("round " + std::to_string(round) + "\n"));
        if (round == 0) {
            const int length = q8z_connection_get_session_length(client.conn);
            ASSERT_GT(length, 0);
            session.assign(static_cast<size_t>(length), 0);
            ASSERT_EQ(q8z_connection_get_session(client.conn, session.data(), session.size()), length);
            EXPECT_EQ(session[0], 0);  // a session id, no ticket
        }
        EXPECT_TRUE(client.close_both_ways()) << server.output();
    }
    EXPECT_EQ(server.wait(), 0) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("REUSED False"), std::string::npos) << out;
    EXPECT_NE(out.find("REUSED True"), std::string::npos) << out;
}

}  // namespace
