// The extension work of a TLS 1.2 server per ClientHello:
//  - q8z: the ClientHello extension block of a stock OpenSSL client (server name, ALPN, status
//    request, groups, signature algorithms, TLS 1.3 extensions) parsed and processed, then the
//    ServerHello extension block written;
//  - OpenSSL: a fresh server SSL reading the same ClientHello record up to its ClientHello
//    callback (which stops the handshake there), including SSL_new and SSL_free; a rough
//    reference, since OpenSSL collects the extensions there but applies them later.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "q8z/application_protocols.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/init.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"

namespace {

// The stock client's offer, named so that the OpenSSL configuration the program runs under cannot
// change the ClientHello (its groups and signature algorithms are most of the extension block).
constexpr const char *kCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char *kGroups = "X25519:P-256:P-384";
constexpr const char *kSigalgs =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pkcs1_sha256:"
    "rsa_pkcs1_sha384";

bool name_offer(SSL_CTX *ctx, int max_version) {
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, max_version) == 1 && SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 && SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
           SSL_CTX_set1_sigalgs_list(ctx, kSigalgs) == 1;
}

struct Fixture {
    std::vector<uint8_t> record;     // the whole ClientHello record
    std::vector<uint8_t> extensions; // its extension block with the u16 length
    Fixture() {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) std::abort();
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr || !name_offer(ctx, TLS1_3_VERSION)) std::abort();
        SSL *ssl = SSL_new(ctx);
        BIO *rbio = BIO_new(BIO_s_mem());
        BIO *wbio = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, rbio, wbio);
        SSL_set_connect_state(ssl);
        SSL_set_tlsext_host_name(ssl, "bench.example");
        static const unsigned char protos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(ssl, protos, sizeof(protos));
        SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
        (void)SSL_do_handshake(ssl);
        record.resize(static_cast<size_t>(BIO_ctrl_pending(wbio)));
        BIO_read(wbio, record.data(), static_cast<int>(record.size()));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        size_t p = 9 + 2 + 32;
        p += 1 + record.at(p);
        p += 2 + ((record.at(p) << 8) | record.at(p + 1));
        p += 1 + record.at(p);
        extensions.assign(record.begin() + static_cast<long>(p), record.end());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_Q8zClientHelloExtensions(benchmark::State &state) {
    Fixture &f = fixture();
    q8z_config *config = q8z_config_new();
    const char *const protocols[] = {"http/1.1", "h2"};
    if (config == nullptr || q8z_config_set_cipher_preferences(config, "default") != 0 ||
        q8z_config_set_protocol_preferences(config, protocols, 2) != 0) {
        std::abort();
    }
    q8z_connection *conn = q8z_connection_new(Q8Z_SERVER);
    if (conn == nullptr || q8z_connection_set_config(conn, config) != 0) std::abort();
    q8z_stuffer out{};
    if (q8z_stuffer_growable_alloc(&out, 256) != 0) std::abort();
    for (auto _ : state) {
        conn->server_name[0] = '\0';
        conn->application_protocol[0] = '\0';
        conn->actual_protocol_version = Q8Z_TLS12;
        conn->secure.cipher_suite = &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
        q8z_blob b{f.extensions.data(), static_cast<uint32_t>(f.extensions.size()), 0, 0};
        q8z_stuffer in{};
        if (q8z_stuffer_init(&in, &b) != 0 || q8z_stuffer_skip_write(&in, b.size) != 0 ||
            q8z_extension_list_recv(Q8Z_EXTENSION_LIST_CLIENT_HELLO, conn, &in) != 0 ||
            q8z_stuffer_rewrite(&out) != 0 || q8z_server_extensions_send(conn, &out) != 0) {
            state.SkipWithError("q8z extension processing failed");
            break;
        }
        benchmark::DoNotOptimize(out.write_cursor);
    }
    q8z_stuffer_free(&out);
    q8z_connection_free(conn);
    q8z_config_free(config);
}
BENCHMARK(BM_Q8zClientHelloExtensions);

int stop_at_client_hello(SSL *, int *, void *) { return SSL_CLIENT_HELLO_RETRY; }

void BM_OpensslReadClientHello(benchmark::State &state) {
    Fixture &f = fixture();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || !name_offer(ctx, TLS1_2_VERSION)) std::abort();
    SSL_CTX_set_client_hello_cb(ctx, stop_at_client_hello, nullptr);
    for (auto _ : state) {
        SSL *ssl = SSL_new(ctx);
        BIO *rbio = BIO_new_mem_buf(f.record.data(), static_cast<int>(f.record.size()));
        BIO *wbio = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, rbio, wbio);
        SSL_set_accept_state(ssl);
        const int rc = SSL_do_handshake(ssl);
        if (rc > 0 || SSL_get_error(ssl, rc) != SSL_ERROR_WANT_CLIENT_HELLO_CB) {
            state.SkipWithError("OpenSSL did not stop at the ClientHello callback");
            SSL_free(ssl);
            break;
        }
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_OpensslReadClientHello);

}  // namespace

BENCHMARK_MAIN();
