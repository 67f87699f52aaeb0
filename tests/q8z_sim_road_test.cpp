// The provider's road on q8z: a q8z client configured as the provider configures it (the client
// certificate of the test PKI, policy "20150306", no status request, a host check that accepts
// only "Orvelant", self-service blinding, its own send and receive callbacks) connects to a
// simulated HSM node and exchanges a keep-alive written with the client API's wire writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "no_system_trust_store.h"
#include "process_support.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "q8z/init.h"
#include "vorlin/wire.hpp"

namespace {

using hsm_sim::test::SimProcess;
using hsm_sim::test::TempDir;
using nlohmann::json;

// The file is read through its stream buffer in binary mode, so the PEM text arrives unchanged.
// Opening is not checked here: a path that cannot be opened yields an empty string, and the
// caller's assertions have to notice it.
std::string read_pem(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The name is built from pointer and length, so it need not end in a NUL. The comparison is exact,
// including case: "orvelant" or "Orvelant2" gives 0. Each call is counted through the context
// pointer, whatever the verdict, so the test can tell that the check really ran.
uint8_t only_orvelant(const char *host_name, size_t len, void *calls) {
    ++*static_cast<int *>(calls);
    return std::string(host_name, len) == "Orvelant";
}

// The provider's I/O callbacks over a socket it owns.
int send_cb(void *ctx, const uint8_t *buf, uint32_t len) {
    // Without MSG_NOSIGNAL, writing to a socket the peer has closed would raise SIGPIPE and end
    // the whole test process. With it the call returns -1 and errno holds the reason.
    const ssize_t n = ::send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
    return static_cast<int>(n);
}


int recv_into(void *ctx, uint8_t *buf, uint32_t len) {
    // The result goes back unchanged: a count that may be below len, 0 when the peer has ended the
    // stream, or -1 with errno set, for instance to EAGAIN once the receive timeout expires.
    const ssize_t n = ::recv(*static_cast<int *>(ctx), buf, len, 0);
    return static_cast<int>(n);
}

// Returns a connected blocking socket that the caller must close, or -1, in which case the
// descriptor has already been closed here.
int connect_to(const std::string &address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    // Ten seconds for a single send or receive, so a silent node makes the call fail instead of
    // hanging the test. The options are set after connect and therefore do not limit the connect
    // itself.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

TEST(Q8zProviderRoad, KeepAliveToASimulatedNode) {
    ASSERT_EQ(q8z_init(), 0) << q8z_strerror_name(q8z_errno);
    TempDir dir;
    // The node is requested with port 0, so the port to connect to is read back from sim.nodes[0]
    // further down.
    SimProcess sim(dir, json{{"nodes", json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}})}});
    ASSERT_EQ(sim.nodes.size(), 1u) << "the simulator did not start";
    const std::string pki = ORV_TEST_PKI_DIR;

    q8z_config *config = q8z_config_new();
    ASSERT_NE(config, nullptr);
    // The configuration is given this variable's address, so it must stay in scope for as long as
    // the handshake may call the host check.
    int host_checks = 0;
    ASSERT_EQ(q8z_config_add_cert_chain_and_key(config, read_pem(pki + "/client.crt").c_str(),
                                                read_pem(pki + "/client.key").c_str()),
              0)
        << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(q8z_config_set_verification_ca_location(config, (pki + "/ca.crt").c_str(), nullptr), 0);
    ASSERT_EQ(q8z_config_set_client_auth_type(config, Q8Z_CERT_AUTH_REQUIRED), 0);
    ASSERT_EQ(q8z_config_set_cipher_preferences(config, "20150306"), 0);
    ASSERT_EQ(q8z_config_set_status_request_type(config, Q8Z_STATUS_REQUEST_NONE), 0);
    ASSERT_EQ(q8z_config_set_verify_host_callback(config, only_orvelant, &host_checks), 0);

    int fd = connect_to(sim.nodes[0].address, sim.nodes[0].port);
    ASSERT_GE(fd, 0);
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(q8z_connection_set_config(conn, config), 0);
    ASSERT_EQ(q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING), 0);
    ASSERT_EQ(q8z_connection_set_send_cb(conn, send_cb), 0);
    ASSERT_EQ(q8z_connection_set_recv_cb(conn, recv_into), 0);
    // Both directions share the one socket, and the contexts hold the address of fd, not its
    // value. The variable has to outlive the connection's last send or receive, including those of
    // the shutdown.
    ASSERT_EQ(q8z_connection_set_send_ctx(conn, &fd), 0);
    ASSERT_EQ(q8z_connection_set_recv_ctx(conn, &fd), 0);

    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    int rc = -1;
    // Starting rc at -1 lets the loop run. Only a blocked error is tried again, at most 20 times
    // in all; a different error leaves at once, and rc stays nonzero for the assertion below to
    // report.
    for (int i = 0; i < 20 && rc != 0; ++i) {
        rc = q8z_negotiate(conn, &blocked);
        if (rc != 0 && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) break;
    }
    ASSERT_EQ(rc, 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                     << q8z_connection_get_last_message_name(conn);
    // A lower bound, because the check may be called for more than one name; zero calls would mean
    // the handshake succeeded without asking it.
    EXPECT_GE(host_checks, 1);
    EXPECT_EQ(q8z_connection_get_actual_protocol_version(conn), 33);
    // A suite of the provider's policy (the node's OpenSSL takes the client's first match).
    ASSERT_NE(q8z_connection_get_cipher(conn), nullptr);
    // Matching a part of the name pins the bulk cipher and hash while leaving the key exchange
    // open.
    EXPECT_NE(std::string(q8z_connection_get_cipher(conn)).find("AES128-GCM-SHA256"), std::string::npos);

    // Keep-alive: a bare 56-byte header of message type 3, answered by a 56-byte header.
    qyv_msg_fixed header{};
    header.msg_type = 3;
    // A recognisable value that the reply must repeat, which ties the answer to this request. The
    // other fields stay zero from the initialiser.
    header.req_id = 0x51;
    uint8_t out[56];
    vorlin::wire::write_header(header, out);
    ASSERT_EQ(q8z_send(conn, out, sizeof(out), &blocked), static_cast<ssize_t>(sizeof(out)));
    uint8_t reply[56];
    size_t have = 0;
    // A receive may deliver only part of the header. If the first returns 20 bytes, the next
    // writes at reply + 20 and asks for the remaining 36. An error or the end of the stream stops
    // the loop with have below 56.
    for (int i = 0; i < 20 && have < sizeof(reply); ++i) {
        const ssize_t n = q8z_recv(conn, reply + have, static_cast<ssize_t>(sizeof(reply) - have), &blocked);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    // This must come before parsing: reply is not initialised, so a short read would leave
    // indeterminate bytes in the header.
    ASSERT_EQ(have, sizeof(reply));
    const qyv_msg_fixed answer = vorlin::wire::parse_header(reply);
    EXPECT_EQ(answer.msg_type, 3);
    EXPECT_EQ(answer.req_id, 0x51u);
    EXPECT_EQ(answer.status, 0u);

    // The provider's stream ends with its close_notify.
    EXPECT_EQ(q8z_shutdown(conn, &blocked), 0) << q8z_strerror_name(q8z_errno);
    // The connection goes before the configuration it was given, and the socket is closed last
    // because the connection's callbacks work on it.
    EXPECT_EQ(q8z_connection_free(conn), 0);
    EXPECT_EQ(q8z_config_free(config), 0);
    close(fd);
}

// The same road with a host check that does not accept the server's name: no connection.
TEST(Q8zProviderRoad, OtherHostNameIsRefused) {
    ASSERT_EQ(q8z_init(), 0);
    TempDir dir;
    SimProcess sim(dir, json{{"nodes", json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}})}});
    ASSERT_EQ(sim.nodes.size(), 1u);
    const std::string pki = ORV_TEST_PKI_DIR;
    q8z_config *config = q8z_config_new();
    ASSERT_EQ(q8z_config_add_cert_chain_and_key(config, read_pem(pki + "/client.crt").c_str(),
                                                read_pem(pki + "/client.key").c_str()),
              0);
    ASSERT_EQ(q8z_config_set_verification_ca_location(config, (pki + "/ca.crt").c_str(), nullptr), 0);
    ASSERT_EQ(q8z_config_set_client_auth_type(config, Q8Z_CERT_AUTH_REQUIRED), 0);
    ASSERT_EQ(q8z_config_set_cipher_preferences(config, "20150306"), 0);
    // The lambda refuses every name. It captures nothing, so it converts to a plain function
    // pointer, and it needs no context.
    ASSERT_EQ(q8z_config_set_verify_host_callback(config, [](const char *, size_t, void *) -> uint8_t { return 0; }, nullptr), 0);
    int fd = connect_to(sim.nodes[0].address, sim.nodes[0].port);
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    ASSERT_EQ(q8z_connection_set_config(conn, config), 0);
    ASSERT_EQ(q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING), 0);
    // Here the connection gets the descriptor itself instead of the send and receive callbacks
    // used in the first test.
    ASSERT_EQ(q8z_connection_set_fd(conn, fd), 0);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    EXPECT_EQ(q8z_negotiate(conn, &blocked), -1);
    // The CA file and client certificate are the same as in the successful test, so the refusal
    // comes from the host check, which is reported as an untrusted certificate.
    EXPECT_EQ(q8z_errno, Q8Z_ERR_CERT_UNTRUSTED);
    EXPECT_EQ(q8z_connection_free(conn), 0);
    EXPECT_EQ(q8z_config_free(config), 0);
    close(fd);
}

}  // namespace
