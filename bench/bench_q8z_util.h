// Helpers of the q8z handshake benchmarks: files of the build tree's test PKI, a host check that
// accepts any name, a fatal exit with the thread's q8z error, an OpenSSL context's certificate
// with the PKI's intermediate.
#pragma once

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "q8z/connection.h"
#include "q8z/error.h"

namespace q8z_bench {

inline std::string pki(const std::string &name) { return std::string(Q8Z_TEST_PKI_DIR) + "/" + name; }

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline uint8_t accept_any(const char *, size_t, void *) { return 1; }

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "%s: %s %s\n", what, q8z_strerror_name(q8z_errno), q8z_debug_str_get());
    std::abort();
}

// The leaf's certificate and key (PKI names without ".pem"/".key") with the intermediate.
inline void use_openssl_chain(SSL_CTX *ctx, const std::string &leaf) {
    SSL_CTX_use_certificate_file(ctx, pki(leaf + ".pem").c_str(), SSL_FILETYPE_PEM);
    X509 *intermediate = nullptr;
    if (FILE *f = fopen(pki("int.pem").c_str(), "r")) {
        intermediate = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    SSL_CTX_add0_chain_cert(ctx, intermediate);
    SSL_CTX_use_PrivateKey_file(ctx, pki(leaf + ".key").c_str(), SSL_FILETYPE_PEM);
}

// A non-blocking local socket pair, one end per side.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) fail("socketpair");
    }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
};

// Drives both q8z ends in turn until both have finished their handshake (bounded).
inline void q8z_handshake_pair(q8z_connection *client, q8z_connection *server) {
    int client_rc = -1, server_rc = -1;
    q8z_blocked_status blocked;
    for (int i = 0; i < 64 && (client_rc != 0 || server_rc != 0); ++i) {
        if (client_rc != 0) {
            client_rc = q8z_negotiate(client, &blocked);
            if (client_rc != 0 && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) fail("q8z client");
        }
        if (server_rc != 0) {
            server_rc = q8z_negotiate(server, &blocked);
            if (server_rc != 0 && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) fail("q8z server");
        }
    }
    if (client_rc != 0 || server_rc != 0) fail("q8z handshake");
}

// The same for two OpenSSL ends.
inline void openssl_handshake_pair(SSL *client, SSL *server) {
    bool client_done = false, server_done = false;
    for (int i = 0; i < 64 && !(client_done && server_done); ++i) {
        if (!client_done) {
            const int rc = SSL_do_handshake(client);
            client_done = rc == 1;
            if (rc <= 0 && SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) fail("openssl client");
        }
        if (!server_done) {
            const int rc = SSL_do_handshake(server);
            server_done = rc == 1;
            if (rc <= 0 && SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) fail("openssl server");
        }
    }
    if (!client_done || !server_done) fail("openssl handshake");
}

}  // namespace q8z_bench
