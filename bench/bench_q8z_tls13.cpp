// Full TLS 1.3 handshakes per second (TLS_AES_128_GCM_SHA256, X25519 key shares) between a q8z
// client and a q8z server over a non-blocking socketpair, next to an OpenSSL client and server
// over a socketpair in the same run: with an RSA-2048 and with an ECDSA P-256 server certificate.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "q8z/init.h"
#include "bench_q8z_util.h"

namespace {

using q8z_bench::accept_any;
using q8z_bench::fail;
using q8z_bench::pki;
using q8z_bench::read_file;
using q8z_bench::SocketPair;
using q8z_bench::q8z_handshake_pair;
using q8z_bench::openssl_handshake_pair;

enum Leaf { RSA = 0, ECDSA = 1 };
const char *const kLeaf[] = {"leaf_rsa", "leaf_ec256"};

// One q8z client configuration and one server configuration per certificate, made once; each
// trusts the PKI's root alone, as the OpenSSL contexts do (the system's default anchors are wiped).
struct Q8zSetup {
    q8z_config *client = nullptr;
    q8z_config *server[2] = {nullptr, nullptr};
    Q8zSetup() {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) fail("q8z_init");
        for (q8z_config **c : {&client, &server[RSA], &server[ECDSA]}) {
            *c = q8z_config_new();
            if (*c == nullptr || q8z_config_set_cipher_preferences(*c, "default_tls13") != 0 ||
                q8z_config_wipe_trust_store(*c) != 0 ||
                q8z_config_set_verification_ca_location(*c, pki("root.pem").c_str(), nullptr) != 0 ||
                q8z_config_set_verify_host_callback(*c, accept_any, nullptr) != 0) {
                fail("configuration");
            }
        }
        for (Leaf leaf : {RSA, ECDSA}) {
            const std::string chain = read_file(pki(std::string(kLeaf[leaf]) + ".pem")) + read_file(pki("int.pem"));
            const std::string key = read_file(pki(std::string(kLeaf[leaf]) + ".key"));
            if (q8z_config_add_cert_chain_and_key(server[leaf], chain.c_str(), key.c_str()) != 0) fail("chain");
        }
    }
};

Q8zSetup &q8z_setup() {
    static Q8zSetup setup;
    return setup;
}

struct OsslSetup {
    SSL_CTX *client = nullptr;
    SSL_CTX *server[2] = {nullptr, nullptr};
    OsslSetup() {
        client = SSL_CTX_new(TLS_client_method());
        server[RSA] = SSL_CTX_new(TLS_server_method());
        server[ECDSA] = SSL_CTX_new(TLS_server_method());
        for (SSL_CTX *c : {client, server[RSA], server[ECDSA]}) {
            SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
            SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
            SSL_CTX_set1_groups_list(c, "X25519");
            SSL_CTX_load_verify_locations(c, pki("root.pem").c_str(), nullptr);
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_num_tickets(c, 0);
        }
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        for (Leaf leaf : {RSA, ECDSA}) {
            q8z_bench::use_openssl_chain(server[leaf], kLeaf[leaf]);
        }
    }
};

OsslSetup &ossl_setup() {
    static OsslSetup setup;
    return setup;
}

void q8z_handshakes(benchmark::State &state, Leaf leaf) {
    Q8zSetup &s = q8z_setup();
    for (auto _ : state) {
        SocketPair sockets;
        q8z_connection *client = q8z_connection_new(Q8Z_CLIENT);
        q8z_connection *server = q8z_connection_new(Q8Z_SERVER);
        if (q8z_connection_set_config(client, s.client) != 0 || q8z_connection_set_config(server, s.server[leaf]) != 0 ||
            q8z_connection_set_blinding(client, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
            q8z_connection_set_blinding(server, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
            q8z_connection_set_fd(client, sockets.fd[0]) != 0 || q8z_connection_set_fd(server, sockets.fd[1]) != 0) {
            fail("connection");
        }
        q8z_handshake_pair(client, server);
        if (q8z_connection_get_actual_protocol_version(client) != 34) fail("incomplete");
        q8z_connection_free(client);
        q8z_connection_free(server);
    }
    state.SetItemsProcessed(state.iterations());
}

void openssl_handshakes(benchmark::State &state, Leaf leaf) {
    OsslSetup &s = ossl_setup();
    for (auto _ : state) {
        SocketPair sockets;
        SSL *client = SSL_new(s.client);
        SSL *server = SSL_new(s.server[leaf]);
        SSL_set_fd(client, sockets.fd[0]);
        SSL_set_fd(server, sockets.fd[1]);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        openssl_handshake_pair(client, server);
        if (SSL_version(client) != TLS1_3_VERSION) fail("openssl incomplete");
        SSL_free(client);
        SSL_free(server);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(q8z_handshakes, x25519_rsa2048, RSA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(openssl_handshakes, x25519_rsa2048, RSA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(q8z_handshakes, x25519_ecdsa_p256, ECDSA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(openssl_handshakes, x25519_ecdsa_p256, ECDSA)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
