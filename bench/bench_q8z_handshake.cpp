// Full TLS 1.2 handshakes per second (ECDHE-RSA-AES128-GCM-SHA256, RSA-2048 server key signing
// rsa_pkcs1_sha256, P-256) between a q8z client and a q8z server over a non-blocking socketpair,
// next to an OpenSSL client and server over a socketpair in the same run; with and without a
// client certificate (P-256, ecdsa_secp256r1_sha256). The OpenSSL ends offer exactly what the q8z
// policy ("20190214", no RSA-PSS) negotiates, and each side's first handshake is checked.
// Then 16 KiB application writes after the handshake, q8z next to OpenSSL: with records of up to
// 16 KiB on both sides, and with q8z's default record size.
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
#include <vector>

#include "q8z/cert_chain.h"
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
using q8z_bench::SocketPair;
using q8z_bench::q8z_handshake_pair;
using q8z_bench::openssl_handshake_pair;
using q8z_bench::read_file;

// Handshake benchmarks run one checked handshake on a throwaway pair, then build, connect and tear
// down a new pair in each timed iteration. The write benchmarks connect one pair, check it and
// keep it for the whole run, moving data from client to server in a single thread. Both kinds take
// their configurations or contexts from a function-local static, built on first use and shared by
// later pairs. That first use has to come before the timing loop, or the set-up would be counted
// in the results.
const Negotiation kPlain{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "secp256r1", "rsa_pkcs1_sha256"};
const Negotiation kClientCert{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "secp256r1", "rsa_pkcs1_sha256",
                              "ecdsa_secp256r1_sha256"};

// q8z configurations made once (a configuration is shared by any number of connections). Each
// trusts the PKI's root alone, as the OpenSSL contexts and the provider's configurations do (the
// system's default anchors are wiped first).
struct Q8zSetup {
    // The two auth members serve the runs with a client certificate, the other two the runs
    // without. The struct has no destructor, so the configurations stay until the process ends.
    q8z_config *server = nullptr;
    q8z_config *client = nullptr;
    q8z_config *server_auth = nullptr;
    q8z_config *client_auth = nullptr;
    Q8zSetup() {
        // The last argument 0 keeps a value already present in the environment. The variable is
        // set before q8z_init so that it is in place when the library starts.
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) fail("step 2");
        // Leaf first, then the intermediate that signed it, which is the order TLS sends a chain
        // in. The root is left out because the peer already holds it as its trust anchor.
        const std::string rsa_chain = read_file(pki("leaf_rsa.pem")) + read_file(pki("int.pem"));
        const std::string ec_chain = read_file(pki("leaf_ec256.pem")) + read_file(pki("int.pem"));
        for (q8z_config **c : {&server, &client, &server_auth, &client_auth}) {
            *c = q8z_config_new();
            // The tests run left to right and stop at the first failure, so a null configuration
            // is not passed on. The wipe has to come before root.pem is loaded, or it would remove
            // that root too.
            if (*c == nullptr || q8z_config_set_cipher_preferences(*c, "20190214") != 0 ||
                q8z_config_wipe_trust_store(*c) != 0 ||
                q8z_config_set_verification_ca_location(*c, pki("root.pem").c_str(), nullptr) != 0 ||
                q8z_config_set_verify_host_callback(*c, accept_any, nullptr) != 0) {
                fail("step 3");
            }
        }
        // Both server configurations get the same RSA chain, so the runs with and without a client
        // certificate differ only in client authentication. The temporary string from read_file
        // lives until the full expression ends, which is long enough for c_str().
        for (q8z_config *c : {server, server_auth}) {
            if (q8z_config_add_cert_chain_and_key(c, rsa_chain.c_str(), read_file(pki("leaf_rsa.key")).c_str()) != 0) {
                fail("step 4");
            }
        }
        if (q8z_config_add_cert_chain_and_key(client_auth, ec_chain.c_str(), read_file(pki("leaf_ec256.key")).c_str()) != 0 ||
            q8z_config_set_client_auth_type(server_auth, Q8Z_CERT_AUTH_REQUIRED) != 0 ||
            q8z_config_set_client_auth_type(client_auth, Q8Z_CERT_AUTH_REQUIRED) != 0) {
            fail("step 5");
        }
    }
};

Q8zSetup &q8z_setup() {
    // Built once, on the first call, and that call bears the cost of reading the files and
    // starting the library.
    static Q8zSetup setup;
    return setup;
}

struct OsslSetup {
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;
    SSL_CTX *server_auth = nullptr;
    SSL_CTX *client_auth = nullptr;
    OsslSetup() {
        for (SSL_CTX **c : {&server, &server_auth}) {
            *c = SSL_CTX_new(TLS_server_method());
        }
        for (SSL_CTX **c : {&client, &client_auth}) *c = SSL_CTX_new(TLS_client_method());
        for (SSL_CTX *c : {server, client, server_auth, client_auth}) {
            // The || binds tighter than ?:, so the two auth contexts offer kClientCert and the
            // other two kPlain.
            openssl_offer(c, c == server_auth || c == client_auth ? kClientCert : kPlain);
            SSL_CTX_load_verify_locations(c, pki("root.pem").c_str(), nullptr);
            // With the session cache off and tickets disabled there is nothing to resume, so every
            // connection goes through a full handshake.
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        }
        for (SSL_CTX *c : {server, server_auth}) {
            q8z_bench::use_openssl_chain(c, "leaf_rsa");
        }
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify(client_auth, SSL_VERIFY_PEER, nullptr);
        // SSL_VERIFY_PEER alone would ask for a certificate but accept a client that sends none;
        // the second flag makes that a failure. The plain server keeps the default and asks for no
        // certificate.
        SSL_CTX_set_verify(server_auth, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        q8z_bench::use_openssl_chain(client_auth, "leaf_ec256");
    }
};

OsslSetup &ossl_setup() {
    static OsslSetup setup;
    return setup;
}

// Two connections joined by one socketpair, the client on fd[0] and the server on fd[1]. The
// destructor body frees the connections before the sockets member is destroyed.
struct Q8zPair {
    SocketPair sockets;
    q8z_connection *client = nullptr;
    q8z_connection *server = nullptr;
    explicit Q8zPair(bool auth) {
        Q8zSetup &s = q8z_setup();  // starts the library first
        client = q8z_connection_new(Q8Z_CLIENT);
        server = q8z_connection_new(Q8Z_SERVER);
        if (q8z_connection_set_config(client, auth ? s.client_auth : s.client) != 0 ||
            q8z_connection_set_config(server, auth ? s.server_auth : s.server) != 0 ||
            q8z_connection_set_blinding(client, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
            q8z_connection_set_blinding(server, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
            q8z_connection_set_fd(client, sockets.fd[0]) != 0 || q8z_connection_set_fd(server, sockets.fd[1]) != 0) {
            fail("connection set-up");
        }
    }
    ~Q8zPair() {
        q8z_connection_free(client);
        q8z_connection_free(server);
    }
    void handshake() {
        q8z_handshake_pair(client, server);
    }
};

struct OsslPair {
    SocketPair sockets;
    SSL *client;
    SSL *server;
    explicit OsslPair(bool auth) {
        OsslSetup &s = ossl_setup();
        client = SSL_new(auth ? s.client_auth : s.client);
        server = SSL_new(auth ? s.server_auth : s.server);
        SSL_set_fd(client, sockets.fd[0]);
        SSL_set_fd(server, sockets.fd[1]);
        // SSL_do_handshake, SSL_read and SSL_write need to know the role of an end when neither
        // SSL_connect nor SSL_accept is called on it, so it is set here.
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~OsslPair() {
        SSL_free(client);
        SSL_free(server);
    }
    void handshake() {
        openssl_handshake_pair(client, server);
    }
};

void q8z_handshakes(benchmark::State &state, bool auth) {
    {
        Q8zPair first(auth);  // the configurations are made before the clock runs
        first.handshake();
        check_q8z(first.server, auth ? kClientCert : kPlain);
    }
    // The time covers the socketpair, both connection objects, the handshake and the destructor,
    // not the handshake messages alone. The OpenSSL loop covers the same steps.
    for (auto _ : state) {
        Q8zPair pair(auth);
        pair.handshake();
    }
    state.SetItemsProcessed(state.iterations());
}

void openssl_handshakes(benchmark::State &state, bool auth) {
    {
        OsslPair first(auth);
        first.handshake();
        check_openssl(first.client, first.server, auth ? kClientCert : kPlain);
    }
    for (auto _ : state) {
        OsslPair pair(auth);
        pair.handshake();
    }
    state.SetItemsProcessed(state.iterations());
}

// 16384 bytes is the largest plaintext a TLS record may carry, so one write fits in one full
// record. At 8,087 bytes per record it splits into 8087 + 8087 + 210.
constexpr size_t kWrite = 16384;

// largest_records: both ends send records of up to 16 KiB (q8z_connection_prefer_throughput), as
// OpenSSL does; otherwise q8z's default of 8,087 bytes, three records per write.
void q8z_writes(benchmark::State &state, bool largest_records) {
    Q8zPair pair(false);
    pair.handshake();
    check_q8z(pair.server, kPlain);
    // When largest_records is false the && stops here and neither connection is touched, which
    // leaves the default record size in force.
    if (largest_records &&
        (q8z_connection_prefer_throughput(pair.client) != 0 || q8z_connection_prefer_throughput(pair.server) != 0)) {
        fail("record size");
    }
    std::vector<uint8_t> out(kWrite, 0x5a), in(kWrite);
    q8z_blocked_status blocked;
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        // One thread plays both ends, so it alternates: send what the socket takes, then read. If
        // the socket is full, the read drains it and the next pass sends the rest from out.data()
        // + sent. The loop ends on bytes received, not sent, so no data is left over for the next
        // iteration.
        while (got < kWrite) {
            if (sent < kWrite) {
                const ssize_t n = q8z_send(pair.client, out.data() + sent, static_cast<ssize_t>(kWrite - sent), &blocked);
                if (n > 0) sent += static_cast<size_t>(n);
            }
            const ssize_t n = q8z_recv(pair.server, in.data() + got, static_cast<ssize_t>(kWrite - got), &blocked);
            if (n > 0) got += static_cast<size_t>(n);
        }
    }
    // The payload is counted once per iteration, although the time includes both encrypting it at
    // the client and decrypting it at the server.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

void openssl_writes(benchmark::State &state) {
    OsslPair pair(false);
    pair.handshake();
    check_openssl(pair.client, pair.server, kPlain);
    std::vector<uint8_t> out(kWrite, 0x5a), in(kWrite);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < kWrite) {
            if (sent < kWrite) {
                // OpenSSL wants a blocked SSL_write repeated with the same buffer and length.
                // Since sent moves only on success, the retry passes identical arguments.
                const int n = SSL_write(pair.client, out.data() + sent, static_cast<int>(kWrite - sent));
                if (n > 0) sent += static_cast<size_t>(n);
            }
            const int n = SSL_read(pair.server, in.data() + got, static_cast<int>(kWrite - got));
            if (n > 0) got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

// The second argument becomes part of the reported name, as in q8z_handshakes/no_client_cert, and
// the third is passed as auth.
BENCHMARK_CAPTURE(q8z_handshakes, no_client_cert, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(openssl_handshakes, no_client_cert, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(q8z_handshakes, client_cert, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(openssl_handshakes, client_cert, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(q8z_writes, records_16k, true);
BENCHMARK_CAPTURE(q8z_writes, default_records, false);
BENCHMARK(openssl_writes);

}  // namespace

// This macro defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
