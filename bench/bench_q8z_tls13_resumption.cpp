// TLS 1.3 resumption handshakes per second (PSK with ECDHE over X25519, TLS_AES_256_GCM_SHA384,
// one new ticket per handshake) between a q8z client and a q8z server over a non-blocking
// socketpair, next to an OpenSSL client and server doing the same in the same run. The session
// comes from one full handshake made before the timing starts (rsa_pss_rsae_sha256 from the
// RSA-2048 leaf: what the q8z policy "default_tls13" negotiates, which the OpenSSL ends offer
// alone), which is checked on each side.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "q8z/init.h"
#include "q8z/session.h"
#include "bench_q8z_util.h"

namespace {

using namespace q8z_bench;

const Negotiation kFull{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "x25519", "rsa_pss_rsae_sha256"};

int keep_session(q8z_connection *, void *ctx, q8z_session_ticket *ticket) {
    auto *session = static_cast<std::vector<uint8_t> *>(ctx);
    size_t len = 0;
    if (q8z_session_ticket_get_data_len(ticket, &len) != 0) return -1;
    session->assign(len, 0);
    return q8z_session_ticket_get_data(ticket, len, session->data());
}

struct Q8zSetup {
    q8z_config *server = nullptr;
    q8z_config *client = nullptr;
    std::vector<uint8_t> session;
    Q8zSetup() {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) fail("init");
        const std::string chain = read_file(pki("leaf_rsa.pem")) + read_file(pki("int.pem"));
        for (q8z_config **c : {&server, &client}) {
            *c = q8z_config_new();
            if (*c == nullptr || q8z_config_set_cipher_preferences(*c, "default_tls13") != 0 ||
                q8z_config_set_verification_ca_location(*c, pki("root.pem").c_str(), nullptr) != 0 ||
                q8z_config_set_verify_host_callback(*c, accept_any, nullptr) != 0 ||
                q8z_config_set_session_tickets_onoff(*c, 1) != 0) {
                fail("config");
            }
        }
        std::vector<uint8_t> key(32, 0x2A);
        const std::string name = "bench-key";
        if (q8z_config_add_cert_chain_and_key(server, chain.c_str(), read_file(pki("leaf_rsa.key")).c_str()) != 0 ||
            q8z_config_add_ticket_crypto_key(server, reinterpret_cast<const uint8_t *>(name.data()),
                                             static_cast<uint32_t>(name.size()), key.data(), 32, 0) != 0 ||
            q8z_config_set_initial_ticket_count(server, 1) != 0 ||
            q8z_config_set_session_ticket_cb(client, keep_session, &session) != 0) {
            fail("server config");
        }
    }
};

Q8zSetup &q8z_setup() {
    static Q8zSetup setup;
    return setup;
}

struct Q8zPair {
    SocketPair sockets;
    q8z_connection *client = nullptr;
    q8z_connection *server = nullptr;
    Q8zPair() {
        Q8zSetup &s = q8z_setup();
        client = q8z_connection_new(Q8Z_CLIENT);
        server = q8z_connection_new(Q8Z_SERVER);
        if (q8z_connection_set_config(client, s.client) != 0 || q8z_connection_set_config(server, s.server) != 0 ||
            q8z_connection_set_blinding(client, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
            q8z_connection_set_blinding(server, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
            q8z_connection_set_fd(client, sockets.fd[0]) != 0 || q8z_connection_set_fd(server, sockets.fd[1]) != 0) {
            fail("connection");
        }
    }
    ~Q8zPair() {
        q8z_connection_free(client);
        q8z_connection_free(server);
    }
    void handshake() {
        q8z_handshake_pair(client, server);
        // The client takes the ticket that follows the handshake.
        char byte = 0;
        q8z_blocked_status blocked;
        (void)q8z_recv(client, &byte, 1, &blocked);
    }
};

const std::vector<uint8_t> &q8z_session() {
    Q8zSetup &s = q8z_setup();
    if (s.session.empty()) {
        Q8zPair pair;
        pair.handshake();
        check_q8z(pair.server, kFull);
        if (s.session.empty()) fail("no ticket");
    }
    return s.session;
}

std::vector<unsigned char> g_ossl_session_der;

// OpenSSL hands the client each session that carries a new ticket here. It is kept encoded:
// OpenSSL marks a TLS 1.3 session object unusable once a connection resumed with it, so every
// resumption below starts from a fresh copy (as the q8z client starts from its session blob).
int new_session(SSL *, SSL_SESSION *session) {
    if (g_ossl_session_der.empty()) {
        const int length = i2d_SSL_SESSION(session, nullptr);
        if (length > 0) {
            g_ossl_session_der.resize(static_cast<size_t>(length));
            unsigned char *p = g_ossl_session_der.data();
            i2d_SSL_SESSION(session, &p);
        }
    }
    return 0;
}

struct OsslSetup {
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;
    OsslSetup() {
        server = SSL_CTX_new(TLS_server_method());
        client = SSL_CTX_new(TLS_client_method());
        for (SSL_CTX *c : {server, client}) {
            openssl_offer(c, kFull);
            SSL_CTX_load_verify_locations(c, pki("root.pem").c_str(), nullptr);
        }
        SSL_CTX_set_num_tickets(server, 1);
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(client, new_session);
        SSL_CTX_set_session_id_context(server, reinterpret_cast<const unsigned char *>("bench"), 5);
        use_openssl_chain(server, "leaf_rsa");
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    }
};

OsslSetup &ossl_setup() {
    static OsslSetup setup;
    return setup;
}

struct OsslPair {
    SocketPair sockets;
    SSL *client;
    SSL *server;
    OsslPair() {
        OsslSetup &s = ossl_setup();
        client = SSL_new(s.client);
        server = SSL_new(s.server);
        SSL_set_fd(client, sockets.fd[0]);
        SSL_set_fd(server, sockets.fd[1]);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~OsslPair() {
        // Freed without a shutdown, OpenSSL would mark the session as not resumable.
        SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(client);
        SSL_free(server);
    }
    void handshake() {
        openssl_handshake_pair(client, server);
        // The client takes the ticket that follows the handshake.
        char byte = 0;
        (void)SSL_read(client, &byte, 1);
    }
};

const std::vector<unsigned char> &ossl_session_der() {
    if (g_ossl_session_der.empty()) {
        OsslPair pair;
        pair.handshake();
        check_openssl(pair.client, pair.server, kFull);
        if (g_ossl_session_der.empty()) fail("openssl session");
    }
    return g_ossl_session_der;
}

void q8z_resumptions(benchmark::State &state) {
    const std::vector<uint8_t> &session = q8z_session();
    for (auto _ : state) {
        Q8zPair pair;
        if (q8z_connection_set_session(pair.client, session.data(), session.size()) != 0) fail("set session");
        pair.handshake();
        if (q8z_connection_is_session_resumed(pair.client) != 1) fail("not resumed");
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void openssl_resumptions(benchmark::State &state) {
    const std::vector<unsigned char> &der = ossl_session_der();
    for (auto _ : state) {
        OsslPair pair;
        const unsigned char *p = der.data();
        SSL_SESSION *session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
        if (session == nullptr || SSL_set_session(pair.client, session) != 1) fail("SSL_set_session");
        SSL_SESSION_free(session);
        pair.handshake();
        if (!SSL_session_reused(pair.client)) fail("openssl not resumed");
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(q8z_resumptions)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_resumptions)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
