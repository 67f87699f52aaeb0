// Application data through the q8z record layer next to libssl: q8z_send on one q8z connection and
// q8z_recv on another that shares its keys (in-memory pipe), next to SSL_write and SSL_read
// between two libssl endpoints over memory BIOs after a real handshake with the same suite.
// 1 KiB and 16 KiB writes for TLS 1.2 AES-128-GCM, TLS 1.3 AES-128-GCM, TLS 1.2
// ChaCha20-Poly1305 and TLS 1.2 AES-128-CBC-SHA (q8z's default row for it: the stitched cipher
// where libcrypto has one). Bytes per second are reported for each. And the processing of a forged
// TLS 1.2 AES-128-CBC-SHA record (the plain CBC row) whose MAC is wrong, whose padding bytes are
// wrong, or whose padding length runs past the payload: the three must take the same time.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <vector>

#include "q8z/cipher.h"
#include "q8z/init.h"
#include "tests/q8z_cert_maker.h"
#include "tests/q8z_record_pair.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {

struct SuiteCase {
    const char *name;
    uint8_t iana[2];
    uint8_t version;
    int ossl_version;
    const char *ossl_cipher;
};

const SuiteCase kSuites[] = {
    {"tls12_aes128_gcm", {0xc0, 0x2b}, Q8Z_TLS12, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"tls13_aes128_gcm", {0x13, 0x01}, Q8Z_TLS13, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
    {"tls12_chacha20", {0xcc, 0xa9}, Q8Z_TLS12, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"tls12_aes128_cbc_sha", {0xc0, 0x09}, Q8Z_TLS12, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"},
};

struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    Identity() {
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) std::abort();
        key = EVP_EC_gen("P-256");
        cert = q8z_test::make_cert(key, key, nullptr, "bench.example", false, 1);
    }
};

Identity &identity() {
    static Identity id;
    return id;
}

// One direction's bytes in flight as a flat buffer, like the memory BIO pair under the libssl
// endpoints: a send appends, a receive copies from the front (EAGAIN when empty). The test pairs'
// own pipe keeps single bytes in a deque, which costs more than the records themselves.
struct FlatPipe {
    std::vector<uint8_t> bytes;
    size_t head = 0;
    FlatPipe() { bytes.reserve(1 << 17); }
    static int send(void *ctx, const uint8_t *buf, uint32_t len) {
        auto *p = static_cast<FlatPipe *>(ctx);
        p->bytes.insert(p->bytes.end(), buf, buf + len);
        return static_cast<int>(len);
    }
    static int recv(void *ctx, uint8_t *buf, uint32_t len) {
        auto *p = static_cast<FlatPipe *>(ctx);
        const size_t n = std::min<size_t>(len, p->bytes.size() - p->head);
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        std::memcpy(buf, p->bytes.data() + p->head, n);
        p->head += n;
        if (p->head == p->bytes.size()) {
            p->bytes.clear();
            p->head = 0;
        }
        return static_cast<int>(n);
    }
};

void q8z_records(benchmark::State &state, const SuiteCase *c) {
    identity();
    q8z_cipher_suite *row = nullptr;
    if (q8z_cipher_suite_from_iana(c->iana, &row) != 0) std::abort();
    q8z_test::RecordPair pair(row, c->version);
    if (!pair.ok() || q8z_connection_prefer_throughput(pair.client) != 0) std::abort();
    FlatPipe wire;
    if (q8z_connection_set_send_cb(pair.client, FlatPipe::send) != 0 ||
        q8z_connection_set_send_ctx(pair.client, &wire) != 0 ||
        q8z_connection_set_recv_cb(pair.server, FlatPipe::recv) != 0 ||
        q8z_connection_set_recv_ctx(pair.server, &wire) != 0) {
        std::abort();
    }
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> out(size, 0x5a);
    std::vector<uint8_t> in(size);
    for (auto _ : state) {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        if (q8z_send(pair.client, out.data(), static_cast<ssize_t>(size), &blocked) != static_cast<ssize_t>(size)) {
            std::abort();
        }
        size_t got = 0;
        while (got < size) {
            const ssize_t n = q8z_recv(pair.server, in.data() + got, static_cast<ssize_t>(size - got), &blocked);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void openssl_records(benchmark::State &state, const SuiteCase *c) {
    const Identity &id = identity();
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    // The whole offer is named, so that the OpenSSL configuration the program runs under cannot
    // change it: the case's suite, and for the handshake before the records P-256 and the P-256
    // key's ecdsa_secp256r1_sha256.
    for (SSL_CTX *ctx : {cctx, sctx}) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
        const bool tls13 = c->ossl_version == TLS1_3_VERSION;
        if (SSL_CTX_set_min_proto_version(ctx, c->ossl_version) != 1 ||
            SSL_CTX_set_max_proto_version(ctx, c->ossl_version) != 1 ||
            (tls13 ? SSL_CTX_set_ciphersuites(ctx, c->ossl_cipher) : SSL_CTX_set_cipher_list(ctx, c->ossl_cipher)) != 1 ||
            SSL_CTX_set1_groups_list(ctx, "P-256") != 1 || SSL_CTX_set1_sigalgs_list(ctx, "ecdsa_secp256r1_sha256") != 1) {
            std::abort();
        }
    }
    SSL_CTX_set_num_tickets(sctx, 0);
    SSL_CTX_use_certificate(sctx, id.cert);
    SSL_CTX_use_PrivateKey(sctx, id.key);
    SSL *client = SSL_new(cctx);
    SSL *server = SSL_new(sctx);
    BIO *cb = nullptr;
    BIO *sb = nullptr;
    BIO_new_bio_pair(&cb, 1 << 17, &sb, 1 << 17);
    SSL_set_bio(client, cb, cb);
    SSL_set_bio(server, sb, sb);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool c_done = false;
    bool s_done = false;
    for (int i = 0; i < 100 && !(c_done && s_done); ++i) {
        if (!c_done) c_done = SSL_do_handshake(client) == 1;
        if (!s_done) s_done = SSL_do_handshake(server) == 1;
    }
    if (!c_done || !s_done || std::strcmp(SSL_get_cipher_name(client), c->ossl_cipher) != 0) std::abort();
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> out(size, 0x5a);
    std::vector<uint8_t> in(size);
    for (auto _ : state) {
        if (SSL_write(client, out.data(), static_cast<int>(size)) != static_cast<int>(size)) std::abort();
        size_t got = 0;
        while (got < size) {
            const int n = SSL_read(server, in.data() + got, static_cast<int>(size - got));
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

// A TLS 1.2 CBC record of `blocks` encrypted blocks (after the explicit IV) with a MAC that is
// not the record's and 16 bytes of padding, encrypted with the client's key; `forge` then spoils
// the padding (or not) before encryption.
std::vector<uint8_t> forged_cbc_record(q8z_test::RecordPair &pair, size_t blocks, void (*forge)(uint8_t *plain, size_t n)) {
    const size_t encrypted = blocks * 16;
    std::vector<uint8_t> record = {0x17, 3, 3, static_cast<uint8_t>((16 + encrypted) >> 8),
                                   static_cast<uint8_t>(16 + encrypted)};
    record.resize(5 + 16 + encrypted, 0x5a);
    uint8_t *plain = record.data() + 5 + 16;
    const size_t mac = 20;
    const uint8_t pad = 15;
    std::fill(plain + encrypted - mac - pad - 1, plain + encrypted - pad - 1, 0xa5);
    std::fill(plain + encrypted - pad - 1, plain + encrypted, pad);
    forge(plain, encrypted);
    q8z_blob iv{record.data() + 5, 16, 0, 0};
    q8z_blob en{plain, static_cast<uint32_t>(encrypted), 0, 0};
    if (q8z_aes128.io.cbc.encrypt(&pair.client->secure.client_key, &iv, &en, &en) != 0) std::abort();
    return record;
}

// Puts the record in the server's buffers and removes its protection (which fails); nanoseconds.
double parse_forged(q8z_connection *server, const std::vector<uint8_t> &record) {
    if (q8z_stuffer_rewrite(&server->header_in) != 0 || q8z_stuffer_write_bytes(&server->header_in, record.data(), 5) != 0 ||
        q8z_stuffer_rewrite(&server->in) != 0 ||
        q8z_stuffer_write_bytes(&server->in, record.data() + 5, static_cast<uint32_t>(record.size() - 5)) != 0) {
        std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    const int rc = q8z_record_parse(server);
    const auto end = std::chrono::steady_clock::now();
    if (rc == 0) std::abort();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

// The three forgeries in turn, each timed on its own, so that load on the machine weighs on all
// three alike: the counters are the mean time of each and the ratios to the bad MAC's.
void q8z_cbc_forged_records(benchmark::State &state) {
    identity();
    const uint8_t iana[2] = {0xc0, 0x09};
    q8z_cipher_suite *base = nullptr;
    if (q8z_cipher_suite_from_iana(iana, &base) != 0) std::abort();
    q8z_cipher_suite row = *base;
    row.record_alg = &q8z_record_alg_aes128_sha;  // the plain CBC path, not the stitched cipher
    q8z_test::RecordPair pair(&row, Q8Z_TLS12);
    if (!pair.ok()) std::abort();
    const size_t blocks = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> records[3] = {
        forged_cbc_record(pair, blocks, [](uint8_t *, size_t) {}),
        forged_cbc_record(pair, blocks, [](uint8_t *plain, size_t n) { plain[n - 3] ^= 1; }),
        forged_cbc_record(pair, blocks, [](uint8_t *plain, size_t n) { plain[n - 1] = 0xff; }),
    };
    double total[3] = {0, 0, 0};
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t which = (turn + k) % 3;
            total[which] += parse_forged(pair.server, records[which]);
        }
        ++turn;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bad_mac_ns"] = total[0] / n;
    state.counters["bad_padding_ns"] = total[1] / n;
    state.counters["padding_past_payload_ns"] = total[2] / n;
    state.counters["bad_padding_ratio"] = total[1] / total[0];
    state.counters["padding_past_payload_ratio"] = total[2] / total[0];
}

[[maybe_unused]] const bool registered = [] {
    benchmark::RegisterBenchmark("q8z/tls12_cbc_forged", q8z_cbc_forged_records)->Arg(4)->Arg(64)->Arg(1024);
    for (const SuiteCase &c : kSuites) {
        benchmark::RegisterBenchmark((std::string("q8z/") + c.name).c_str(), q8z_records, &c)->Arg(1024)->Arg(16384);
        benchmark::RegisterBenchmark((std::string("openssl/") + c.name).c_str(), openssl_records, &c)
            ->Arg(1024)
            ->Arg(16384);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
