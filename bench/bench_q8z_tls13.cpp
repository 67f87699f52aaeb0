// Full TLS 1.3 handshakes per second (TLS_AES_256_GCM_SHA384, X25519 key shares) between a q8z
// client and a q8z server over a non-blocking socketpair, next to an OpenSSL client and server
// over a socketpair in the same run: with an RSA-2048 (rsa_pss_rsae_sha256) and with an ECDSA
// P-256 server certificate (ecdsa_secp256r1_sha256). The q8z policy "default_tls13" puts
// TLS_AES_256_GCM_SHA384 first; the OpenSSL ends offer exactly what it negotiates, and each side's
// first handshake is checked.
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
using q8z_bench::check_openssl;
using q8z_bench::check_q8z;
using q8z_bench::fail;
using q8z_bench::Negotiation;
using q8z_bench::openssl_offer;
using q8z_bench::pki;
using q8z_bench::read_file;
using q8z_bench::SocketPair;
using q8z_bench::q8z_handshake_pair;
using q8z_bench::openssl_handshake_pair;

enum Leaf { RSA = 0, ECDSA = 1 };
const char *const kLeaf[] = {"leaf_rsa", "leaf_ec256"};
const Negotiation kNegotiation[] = {
    {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "x25519", "rsa_pss_rsae_sha256"},
    {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "x25519", "ecdsa_secp256r1_sha256"},
};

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

// A client and a server context per certificate: each offers the one signature scheme of its case.
struct OsslSetup {
    SSL_CTX *client[2] = {nullptr, nullptr};
    SSL_CTX *server[2] = {nullptr, nullptr};
    OsslSetup() {
        for (Leaf leaf : {RSA, ECDSA}) {
            client[leaf] = SSL_CTX_new(TLS_client_method());
            server[leaf] = SSL_CTX_new(TLS_server_method());
            for (SSL_CTX *c : {client[leaf], server[leaf]}) {
                openssl_offer(c, kNegotiation[leaf]);
                SSL_CTX_load_verify_locations(c, pki("root.pem").c_str(), nullptr);
                SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
                SSL_CTX_set_num_tickets(c, 0);
            }
            SSL_CTX_set_verify(client[leaf], SSL_VERIFY_PEER, nullptr);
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
    bool checked = false;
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
        if (!checked) {  // one branch per handshake after the first: nothing next to a handshake
            check_q8z(server, kNegotiation[leaf]);
            checked = true;
        }
        q8z_connection_free(client);
        q8z_connection_free(server);
    }
    state.SetItemsProcessed(state.iterations());
}

void openssl_handshakes(benchmark::State &state, Leaf leaf) {
    OsslSetup &s = ossl_setup();
    bool checked = false;
    for (auto _ : state) {
        SocketPair sockets;
        SSL *client = SSL_new(s.client[leaf]);
        SSL *server = SSL_new(s.server[leaf]);
        SSL_set_fd(client, sockets.fd[0]);
        SSL_set_fd(server, sockets.fd[1]);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        openssl_handshake_pair(client, server);
        if (SSL_version(client) != TLS1_3_VERSION) fail("openssl incomplete");
        if (!checked) {
            check_openssl(client, server, kNegotiation[leaf]);
            checked = true;
        }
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
