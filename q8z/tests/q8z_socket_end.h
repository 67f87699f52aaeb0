// One end of a q8z connection over a TCP socket for the interop tests (blocking, with send and
// receive time-outs so that a silent peer cannot hang a test), and the small helpers around it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"

namespace q8z_test {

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
        timeval tv{60, 0};  // a hang guard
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
    // Ends the connection both ways: this side's close_notify (q8z_shutdown), then the peer's
    // (q8z_recv_close_notify, unless it came first). True when both went through.
    bool close_both_ways() {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        if (q8z_shutdown(conn, &blocked) != 0) {
            ADD_FAILURE() << "q8z_shutdown: " << q8z_strerror_name(q8z_errno);
            return false;
        }
        if (!conn->close_notify_received && q8z_recv_close_notify(conn, &blocked) != 0) {
            ADD_FAILURE() << "q8z_recv_close_notify: " << q8z_strerror_name(q8z_errno);
            return false;
        }
        return conn->close_notify_received;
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

inline std::string reversed_line(std::string line) {
    std::string body = line.substr(0, line.size() - 1);
    return std::string(body.rbegin(), body.rend()) + "\n";
}

}  // namespace q8z_test
