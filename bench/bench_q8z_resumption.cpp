// TLS 1.2 resumptions per second from a session ticket (ECDHE-RSA-AES128-GCM-SHA256, RSA-2048
// server key): a q8z client handing back its stored session to a q8z server over a non-blocking
// socketpair, next to an OpenSSL client and server doing the same in the same run. A full
// handshake per second of each (P-256, rsa_pkcs1_sha256: what the q8z policy "20190214"
// negotiates, which the OpenSSL ends offer alone) is measured alongside for the ratio; each
// side's first full handshake is checked.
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

// The q8z and OpenSSL halves share this one expectation: openssl_offer receives it for both
// contexts, and each check after a first full handshake compares against it, so a change here
// moves both sides of the comparison.
const Negotiation kFull{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "secp256r1", "rsa_pkcs1_sha256"};

// q8z: tickets on at both ends, one ticket key on the server.
struct Q8zSetup {
    q8z_config *server = nullptr;
    q8z_config *client = nullptr;
    Q8zSetup() {
        // Has to precede q8z_init; the final 0 keeps a value that is already in the environment.
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) fail("init");
        server = q8z_config_new();
        client = q8z_config_new();
        // The leaf comes first and its issuer after it, joined into one PEM string.
        const std::string chain = read_file(pki("leaf_rsa.pem")) + read_file(pki("int.pem"));
        uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The array holds 10 bytes with its terminating NUL; the 9 passed with it below counts the
        // characters alone.
        const uint8_t name[] = "bench-key";
        for (q8z_config *c : {server, client}) {
            if (c == nullptr || q8z_config_set_cipher_preferences(c, "20190214") != 0 ||
                q8z_config_set_verification_ca_location(c, pki("root.pem").c_str(), nullptr) != 0 ||
                q8z_config_set_verify_host_callback(c, accept_any, nullptr) != 0 ||
                q8z_config_set_session_tickets_onoff(c, 1) != 0) {
                fail("config");
            }
        }
        if (q8z_config_add_cert_chain_and_key(server, chain.c_str(), read_file(pki("leaf_rsa.key")).c_str()) != 0 ||
            q8z_config_add_ticket_crypto_key(server, name, 9, key, sizeof(key), 0) != 0) {
            fail("server config");
        }
    }
};

// Built on first use and then shared by every pair. The shared server configuration is what lets a
// new server connection open a ticket that an earlier one issued. Each benchmark makes a first
// pair before its loop, so this cost stays out of the timing.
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
    // This body runs before the sockets member is destroyed, so the connections are freed while
    // the socket pair still exists.
    ~Q8zPair() {
        q8z_connection_free(client);
        q8z_connection_free(server);
    }
    void handshake() {
        q8z_handshake_pair(client, server);
    }
};

// Runs one full handshake, checks it at the server, then asks for the session's length and copies
// the session into a buffer of that size. The bytes belong to the caller and outlive the pair; an
// empty session ends in fail.
std::vector<uint8_t> q8z_session() {
    Q8zPair pair;
    pair.handshake();
    check_q8z(pair.server, kFull);
    std::vector<uint8_t> session(static_cast<size_t>(q8z_connection_get_session_length(pair.client)));
    if (session.empty() || q8z_connection_get_session(pair.client, session.data(), session.size()) <= 0) fail("session");
    return session;
}

// OpenSSL: tickets on, no server-side cache (the ticket carries the session).
struct OsslSetup {
    SSL_CTX *server = SSL_CTX_new(TLS_server_method());
    SSL_CTX *client = SSL_CTX_new(TLS_client_method());
    OsslSetup() {
        for (SSL_CTX *c : {server, client}) {
            openssl_offer(c, kFull);
            SSL_CTX_load_verify_locations(c, pki("root.pem").c_str(), nullptr);
        }
        SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
        // The client context stores no sessions itself, so a connection resumes only when
        // SSL_set_session hands it one.
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_use_certificate_file(server, pki("leaf_rsa.pem").c_str(), SSL_FILETYPE_PEM);
        // SSL_CTX_use_certificate_file loads only the leaf, so the intermediate is added
        // separately. The add0 call takes ownership of the X509, which is why it is not freed
        // here.
        if (FILE *f = fopen(pki("int.pem").c_str(), "r")) {
            SSL_CTX_add0_chain_cert(server, PEM_read_X509(f, nullptr, nullptr, nullptr));
            fclose(f);
        }
        SSL_CTX_use_PrivateKey_file(server, pki("leaf_rsa.key").c_str(), SSL_FILETYPE_PEM);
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
        // SSL_set_fd does not pass ownership of the descriptor: SSL_free leaves it open.
        SSL_set_fd(client, sockets.fd[0]);
        SSL_set_fd(server, sockets.fd[1]);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~OsslPair() {
        // Ended as if by close_notify: openssl keeps a session resumable only then.
        SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        // Setting these flags sends nothing on the socket.
        SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(client);
        SSL_free(server);
    }
    void handshake() {
        openssl_handshake_pair(client, server);
    }
};

// One stored session serves every iteration. Creating and freeing the sockets and connections is
// inside the timed loop, here and in the other three benchmarks.
void BM_Q8zTicketResumption(benchmark::State &state) {
    const std::vector<uint8_t> session = q8z_session();
    for (auto _ : state) {
        Q8zPair pair;
        if (q8z_connection_set_session(pair.client, session.data(), session.size()) != 0) fail("set session");
        pair.handshake();
        // A rejected ticket would fall back to a full handshake that still succeeds, and the
        // slower time would be counted as a resumption.
        if (q8z_connection_is_session_resumed(pair.server) != 1) fail("not resumed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Q8zTicketResumption)->Unit(benchmark::kMicrosecond);

void BM_OpensslTicketResumption(benchmark::State &state) {
    SSL_SESSION *session = nullptr;
    {
        OsslPair first;
        first.handshake();
        check_openssl(first.client, first.server, kFull);
        // Takes a reference of its own, so the session survives the end of this block, where first
        // is freed; SSL_SESSION_free below releases it.
        session = SSL_get1_session(first.client);
    }
    for (auto _ : state) {
        OsslPair pair;
        // Each client shares this same session object. Were a pair freed without its shutdown
        // flags, OpenSSL would mark the object not resumable and the next iteration would fail the
        // check below.
        SSL_set_session(pair.client, session);
        pair.handshake();
        if (SSL_session_reused(pair.server) != 1) fail("openssl not resumed");
    }
    SSL_SESSION_free(session);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslTicketResumption)->Unit(benchmark::kMicrosecond);

// No session is set on the client, so each handshake is a full one, with tickets still enabled at
// both ends.
void BM_Q8zFullHandshakeWithTicket(benchmark::State &state) {
    (void)q8z_session();  // checks a first full handshake
    for (auto _ : state) {
        Q8zPair pair;
        pair.handshake();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Q8zFullHandshakeWithTicket)->Unit(benchmark::kMicrosecond);

void BM_OpensslFullHandshakeWithTicket(benchmark::State &state) {
    {
        // This untimed pair also builds the shared contexts before the loop starts.
        OsslPair first;
        first.handshake();
        check_openssl(first.client, first.server, kFull);
    }
    for (auto _ : state) {
        OsslPair pair;
        pair.handshake();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslFullHandshakeWithTicket)->Unit(benchmark::kMicrosecond);

}  // namespace

// The BENCHMARK lines register during static initialisation, but the setups wait for first use, so
// a filter that selects only one library's benchmarks never builds the other's configuration.
BENCHMARK_MAIN();
