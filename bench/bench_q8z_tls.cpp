// q8z connections and peer validation next to libssl and libcrypto directly:
//  - a client connection created, given a configuration, wiped and freed, next to SSL_new and
//    SSL_free on one SSL_CTX (what the provider does per TCP connection);
//  - a three-certificate chain (root trusted, intermediate and leaf from the wire) validated
//    through the connection's validator, next to parsing the same DER and X509_verify_cert.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "q8z/init.h"
#include "tests/q8z_cert_maker.h"
#include "tls/q8z_connection.h"

namespace {

using namespace q8z_test;

uint8_t accept_all(const char *, size_t, void *) { return 1; }

// The library started once, and a root, an intermediate and a leaf (ECDSA P-256).
struct Fixture {
    std::string root_pem;
    X509 *root = nullptr;
    std::vector<uint8_t> leaf_der;
    std::vector<uint8_t> int_der;
    std::vector<uint8_t> certificate_list; // leaf and intermediate, 3-byte lengths
    Fixture() {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) std::abort();
        EVP_PKEY *root_key = EVP_EC_gen("P-256");
        EVP_PKEY *int_key = EVP_EC_gen("P-256");
        EVP_PKEY *leaf_key = EVP_EC_gen("P-256");
        root = make_cert(root_key, root_key, nullptr, "bench root", true, 1);
        X509 *inter = make_cert(int_key, root_key, root, "bench intermediate", true, 2);
        X509 *leaf = make_cert(leaf_key, int_key, inter, "bench.example", false, 3, "DNS:bench.example");
        root_pem = pem_of(root);
        leaf_der = der_of(leaf);
        int_der = der_of(inter);
        append_certificate(certificate_list, leaf_der);
        append_certificate(certificate_list, int_der);
        X509_free(leaf);
        X509_free(inter);
        EVP_PKEY_free(leaf_key);
        EVP_PKEY_free(int_key);
        EVP_PKEY_free(root_key);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_Q8zConnectionLifecycle(benchmark::State &state) {
    fixture();
    q8z_config *config = q8z_config_new();
    if (config == nullptr) std::abort();
    for (auto _ : state) {
        q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
        if (conn == nullptr || q8z_connection_set_config(conn, config) != 0 || q8z_connection_wipe(conn) != 0 ||
            q8z_connection_free(conn) != 0) {
            state.SkipWithError("q8z connection life cycle failed");
            break;
        }
    }
    q8z_config_free(config);
}
BENCHMARK(BM_Q8zConnectionLifecycle);

// A configuration made and freed: it starts with the system's default trust locations, whose CA
// file is parsed once and shared by the configurations made while it stays the same.
void BM_ConfigNew(benchmark::State &state) {
    fixture();
    for (auto _ : state) {
        q8z_config *config = q8z_config_new();
        if (config == nullptr || q8z_config_free(config) != 0) {
            state.SkipWithError("q8z configuration new and free failed");
            break;
        }
    }
}
BENCHMARK(BM_ConfigNew);

void BM_OpensslSslNewFree(benchmark::State &state) {
    fixture();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // The context's offer is named (the provider's: TLS 1.2, P-256, PKCS#1 signatures), so that
    // the OpenSSL configuration the program runs under cannot change what SSL_new copies from it.
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256") != 1 || SSL_CTX_set1_groups_list(ctx, "P-256") != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx, "rsa_pkcs1_sha256") != 1) {
        std::abort();
    }
    for (auto _ : state) {
        SSL *ssl = SSL_new(ctx);
        benchmark::DoNotOptimize(ssl);
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_OpensslSslNewFree);

// The validator as a client runs it for each handshake: initialised over the configuration's
// trust store, the certificate_list parsed and verified, the host name checked, the leaf's key
// taken out.
void BM_Q8zValidateThreeCertChain(benchmark::State &state) {
    Fixture &f = fixture();
    q8z_config *config = q8z_config_new();
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    if (config == nullptr || conn == nullptr || q8z_config_wipe_trust_store(config) != 0 ||
        q8z_config_add_pem_to_trust_store(config, f.root_pem.c_str()) != 0 ||
        q8z_connection_set_verify_host_callback(conn, accept_all, nullptr) != 0 ||
        q8z_connection_set_config(conn, config) != 0) {
        std::abort();
    }
    conn->actual_protocol_version = Q8Z_TLS12;
    std::vector<uint8_t> list = f.certificate_list;
    for (auto _ : state) {
        q8z_x509_validator *v = &conn->x509_validator;
        q8z_x509_validator_wipe(v);
        q8z_x509_validator_init(v, &config->trust_store, 0);
        q8z_pkey key{};
        q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
        if (q8z_x509_validator_validate_cert_chain(v, conn, list.data(), static_cast<uint32_t>(list.size()), &type,
                                                   &key) != 0) {
            state.SkipWithError("q8z validation failed");
            break;
        }
        q8z_pkey_free(&key);
    }
    q8z_connection_free(conn);
    q8z_config_free(config);
}
BENCHMARK(BM_Q8zValidateThreeCertChain);

// The same chain straight through libcrypto: the two DER certificates parsed, verified against a
// store holding the root, the host name checked, the leaf's key taken out.
void BM_OpensslVerifyThreeCertChain(benchmark::State &state) {
    Fixture &f = fixture();
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, f.root);
    for (auto _ : state) {
        const unsigned char *p = f.leaf_der.data();
        X509 *leaf = d2i_X509(nullptr, &p, static_cast<long>(f.leaf_der.size()));
        p = f.int_der.data();
        X509 *inter = d2i_X509(nullptr, &p, static_cast<long>(f.int_der.size()));
        STACK_OF(X509) *untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, inter);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        const bool ok = X509_verify_cert(ctx) == 1 && X509_check_host(leaf, "bench.example", 0, 0, nullptr) == 1;
        EVP_PKEY *key = X509_get_pubkey(leaf); // a reference the caller frees
        EVP_PKEY_free(key);
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(untrusted, X509_free);
        X509_free(leaf);
        if (!ok) {
            state.SkipWithError("X509_verify_cert failed");
            break;
        }
    }
    X509_STORE_free(store);
}
BENCHMARK(BM_OpensslVerifyThreeCertChain);

}  // namespace

BENCHMARK_MAIN();
