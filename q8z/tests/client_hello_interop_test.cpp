// Real first flights: the ClientHello of a stock OpenSSL client (memory BIO) and of Python's
// ssl.SSLObject, processed by a q8z server under TLS 1.2 policies: what the extensions settle,
// the cipher suite chosen from the real suite list, and the ServerHello extension block written
// in answer. Key-log lines against OpenSSL's own for the same secrets. The clients name their
// suites and groups (their libraries' built-in lists), so that a host's OpenSSL configuration
// cannot change them; a case whose client lacks a suite it needs is skipped with the reason.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "q8z/application_protocols.h"
#include "tests/q8z_ossl_pair.h"
#include "tests/q8z_process.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_key_log.h"

using namespace q8z_test;

namespace {

// OpenSSL's built-in lists: DEFAULT is the library's own cipher list (not a configuration's), then
// its TLS 1.3 suites and its elliptic-curve groups in its order.
const char *const kOpensslDefaultCiphers = "DEFAULT";
const char *const kOpensslDefaultSuites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
const char *const kOpensslDefaultGroups = "X25519:P-256:X448:P-521:P-384";

struct CaptureOptions {
    int max_version = TLS1_2_VERSION;
    std::string ciphers = kOpensslDefaultCiphers;  // TLS 1.2 cipher list
    bool sni = true;
    bool alpn = true;
    bool status_request = true;
};

// The body of one handshake record holding a whole ClientHello; empty (with a failure) otherwise.
Bytes client_hello_body(const Bytes &wire) {
    if (wire.size() < 9 || wire[0] != 22 || wire[5] != 1) {
        ADD_FAILURE() << "not a handshake record with a ClientHello: " << to_hex(wire);
        return {};
    }
    const size_t body = (static_cast<size_t>(wire[6]) << 16) | (wire[7] << 8) | wire[8];
    if (wire.size() != 9 + body) {
        ADD_FAILURE() << "the record holds " << wire.size() - 9 << " bytes of a " << body << "-byte ClientHello";
        return {};
    }
    return Bytes(wire.begin() + 9, wire.end());
}

// The ClientHello handshake message body an OpenSSL client writes first; empty (with a failure)
// when the client could not be set up.
Bytes capture_openssl_client_hello(const CaptureOptions &o) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ADD_FAILURE() << "SSL_CTX_new";
        return {};
    }
    if (SSL_CTX_set_max_proto_version(ctx, o.max_version) != 1 || SSL_CTX_set_cipher_list(ctx, o.ciphers.c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kOpensslDefaultSuites) != 1 ||
        SSL_CTX_set1_groups_list(ctx, kOpensslDefaultGroups) != 1) {
        const char *why = ERR_reason_error_string(ERR_get_error());
        ADD_FAILURE() << "the client's versions, suites or groups: " << (why != nullptr ? why : "no reason given");
        SSL_CTX_free(ctx);
        return {};
    }
    SSL *ssl = SSL_new(ctx);
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    if (o.sni) SSL_set_tlsext_host_name(ssl, "q8z.example");
    if (o.alpn) {
        static const unsigned char protos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        EXPECT_EQ(SSL_set_alpn_protos(ssl, protos, sizeof(protos)), 0);
    }
    if (o.status_request) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
    EXPECT_LE(SSL_do_handshake(ssl), 0); // waits for the server
    Bytes wire(static_cast<size_t>(BIO_ctrl_pending(wbio)));
    const int read = BIO_read(wbio, wire.data(), static_cast<int>(wire.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (read != static_cast<int>(wire.size())) {
        ADD_FAILURE() << "BIO_read: " << read << " of " << wire.size();
        return {};
    }
    return client_hello_body(wire);
}

// Python's default cipher string (the one its ssl module sets on every context), named.
const char *const kPythonDefaultCiphers =
    "@SECLEVEL=2:ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES:DHE+AES:!aNULL:!eNULL:!aDSS:!SHA1:!AESCCM";

// The same from Python's ssl module, server_hostname and ALPN set, TLS 1.2 and 1.3, P-256 (the
// one curve Python's ssl lets a client name).
Bytes capture_python_client_hello() {
    const std::string hex = run_python(
        "import ssl\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.minimum_version = ssl.TLSVersion.TLSv1_2\n"
        "ctx.maximum_version = ssl.TLSVersion.TLSv1_3\n"
        "ctx.set_ciphers('" + std::string(kPythonDefaultCiphers) + "')\n"
        "ctx.set_ecdh_curve('prime256v1')\n"
        "ctx.check_hostname = False\n"
        "ctx.verify_mode = ssl.CERT_NONE\n"
        "ctx.set_alpn_protocols(['h2', 'http/1.1'])\n"
        "i, o = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
        "s = ctx.wrap_bio(i, o, server_hostname='py.example')\n"
        "try:\n"
        "    s.do_handshake()\n"
        "except ssl.SSLWantReadError:\n"
        "    pass\n"
        "print(o.read().hex())\n");
    return client_hello_body(from_hex(hex));
}

// The parts of a ClientHello body the test needs: suites and the extension block, and each
// extension body by type (read independently of the library). parsed: every length fits, and the
// extensions fill the body exactly.
struct ClientHello {
    Bytes suites;
    Bytes extensions; // the block with its u16 length
    std::vector<std::pair<uint16_t, Bytes>> each;
    bool parsed = false;

    explicit ClientHello(const Bytes &b) {
        const auto u8 = [&b](size_t at) { return static_cast<size_t>(b[at]); };
        const auto u16 = [&b](size_t at) { return static_cast<size_t>((b[at] << 8) | b[at + 1]); };
        const auto slice = [&b](size_t from, size_t to) {
            return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
        };
        size_t p = 2 + 32;  // version, random
        if (p >= b.size()) return;
        p += 1 + u8(p);  // session id
        if (p + 2 > b.size()) return;
        const size_t suites_len = u16(p);
        if (p + 2 + suites_len >= b.size()) return;
        suites = slice(p + 2, p + 2 + suites_len);
        p += 2 + suites_len;
        p += 1 + u8(p);  // compression methods
        if (p + 2 > b.size() || p + 2 + u16(p) != b.size()) return;
        extensions = slice(p, b.size());
        size_t q = p + 2;
        while (q + 4 <= b.size()) {
            const uint16_t type = static_cast<uint16_t>(u16(q));
            const size_t len = u16(q + 2);
            if (q + 4 + len > b.size()) return;
            each.emplace_back(type, slice(q + 4, q + 4 + len));
            q += 4 + len;
        }
        parsed = q == b.size();
    }
    const Bytes *find(uint16_t type) const {
        for (const auto &[t, body] : each)
            if (t == type) return &body;
        return nullptr;
    }
    bool offers_suite(uint16_t value) const {
        for (size_t i = 0; i + 1 < suites.size(); i += 2)
            if (((suites[i] << 8) | suites[i + 1]) == value) return true;
        return false;
    }
};

// A TLS 1.2 server connection under a policy with an RSA certificate and ALPN preferences.
struct Server {
    Config config;
    Chain rsa{"leaf_rsa", {"int"}};
    Conn conn{Q8Z_SERVER};
    explicit Server(const char *policy, bool with_dh = false, bool alpn = true) {
        EXPECT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa.c));
        EXPECT_Q8Z_OK(q8z_config_set_cipher_preferences(config.c, policy));
        if (alpn) {
            const char *const protocols[] = {"http/1.1", "h2"};
            EXPECT_Q8Z_OK(q8z_config_set_protocol_preferences(config.c, protocols, 2));
        }
        if (with_dh) {
            const std::string pem = tls_pem("dhparams.pem");
            EXPECT_Q8Z_OK(q8z_config_add_dhparams(config.c, pem.c_str()));
        }
        EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
        conn.c->client_protocol_version = Q8Z_TLS12;
        conn.c->server_protocol_version = Q8Z_TLS12;
        conn.c->actual_protocol_version = Q8Z_TLS12;
        conn.c->secure.cipher_suite = &q8z_null_cipher_suite;
    }
    // Extension processing of the ClientHello, then the suite choice from its list.
    std::string process(ClientHello &hello) {
        q8z_blob b{};
        b.data = hello.extensions.data();
        b.size = static_cast<uint32_t>(hello.extensions.size());
        q8z_stuffer in{};
        EXPECT_Q8Z_OK(q8z_stuffer_init(&in, &b));
        EXPECT_Q8Z_OK(q8z_stuffer_skip_write(&in, b.size));
        if (q8z_extension_list_recv(Q8Z_EXTENSION_LIST_CLIENT_HELLO, conn.c, &in) != 0) {
            return std::string("extensions: ") + q8z_strerror_name(q8z_errno);
        }
        if (q8z_set_cipher_as_tls_server(conn.c, hello.suites.data(), static_cast<uint16_t>(hello.suites.size() / 2)) != 0) {
            return q8z_strerror_name(q8z_errno);
        }
        return conn.c->secure.cipher_suite->name;
    }
    std::string server_hello_block() {
        q8z_stuffer out{};
        EXPECT_Q8Z_OK(q8z_stuffer_growable_alloc(&out, 64));
        EXPECT_Q8Z_OK(q8z_server_extensions_send(conn.c, &out));
        const std::string hex = to_hex(out.blob.data, out.write_cursor);
        EXPECT_Q8Z_OK(q8z_stuffer_free(&out));
        return hex;
    }
};

class ClientHelloInteropTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_errno(); }
};

// The suite and the group the q8z server picks from the clients' lists.
const TlsChoice kChosen = {33, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", ""};

TEST_F(ClientHelloInteropTest, OpenSslClientHellos) {
    Q8Z_SKIP_UNLESS(libssl_can(kChosen));
    for (const int max_version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(max_version == TLS1_2_VERSION ? "TLS 1.2 client" : "TLS 1.3 client");
        const Bytes body = capture_openssl_client_hello({.max_version = max_version});
        ASSERT_FALSE(body.empty());
        ClientHello hello(body);
        ASSERT_TRUE(hello.parsed) << to_hex(body);
        ASSERT_NE(hello.find(13), nullptr);
        ASSERT_EQ(hello.find(43) != nullptr, max_version == TLS1_3_VERSION);
        for (const char *policy : {"20150306", "default"}) {
            SCOPED_TRACE(policy);
            Server server(policy);
            EXPECT_EQ(server.process(hello), "ECDHE-RSA-AES128-GCM-SHA256");
            q8z_connection *c = server.conn.c;
            EXPECT_STREQ(c->server_name, "q8z.example");
            EXPECT_STREQ(q8z_get_application_protocol(c), "http/1.1"); // the server's order
            EXPECT_EQ(c->status_type, Q8Z_STATUS_REQUEST_OCSP);
            // OpenSSL lists x25519 first; the server's curve order puts secp256r1 first.
            EXPECT_EQ(c->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp256r1);
            EXPECT_EQ(c->ec_point_formats, 1);
            // The version stays TLS 1.2: supported_versions is not read by a TLS 1.2 server.
            EXPECT_EQ(c->actual_protocol_version, Q8Z_TLS12);
            // The renegotiation signal: the extension or the SCSV in the suite list.
            EXPECT_EQ(c->secure_renegotiation, 1);
            EXPECT_TRUE(hello.find(0xff01) != nullptr || hello.offers_suite(0x00ff));
            // The client's signature schemes exactly as sent.
            const Bytes &sigs = *hello.find(13);
            ASSERT_GE(sigs.size(), 2u);
            ASSERT_EQ(c->client_sig_hash_algs.len, (sigs.size() - 2) / 2);
            for (size_t i = 0; i < c->client_sig_hash_algs.len; ++i) {
                EXPECT_EQ(c->client_sig_hash_algs.iana_list[i], (sigs[2 + 2 * i] << 8) | sigs[3 + 2 * i]);
            }
            // The answer: ec_point_formats (ECDHE suite), renegotiation_info, ALPN.
            EXPECT_EQ(server.server_hello_block(),
                      "001a" "000b00020100" "ff01000100" "0010000b000908687474702f312e31");
            c->server_name_used = 1;
            EXPECT_EQ(server.server_hello_block(),
                      "001e" "00000000" "000b00020100" "ff01000100" "0010000b000908687474702f312e31");
        }
    }
}

TEST_F(ClientHelloInteropTest, DheSuiteOnlyWithParameters) {
    Q8Z_SKIP_UNLESS(libssl_can({33, "DHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256", "", ""}));
    // "20170328" lists DHE-RSA-AES128-GCM-SHA256 ahead of AES128-GCM-SHA256.
    const Bytes body = capture_openssl_client_hello({.ciphers = "DHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256", .alpn = false});
    ASSERT_FALSE(body.empty());
    ClientHello hello(body);
    ASSERT_TRUE(hello.parsed) << to_hex(body);
    Server with_dh("20170328", true, false);
    EXPECT_EQ(with_dh.process(hello), "DHE-RSA-AES128-GCM-SHA256");
    // No ECDHE suite and no ALPN: only renegotiation_info is answered.
    EXPECT_EQ(with_dh.server_hello_block(), "0005ff01000100");
    Server without("20170328", false, false);
    EXPECT_EQ(without.process(hello), "AES128-GCM-SHA256");
    const Bytes dhe_only_body = capture_openssl_client_hello({.ciphers = "DHE-RSA-AES128-GCM-SHA256"});
    ASSERT_FALSE(dhe_only_body.empty());
    ClientHello dhe_only(dhe_only_body);
    ASSERT_TRUE(dhe_only.parsed) << to_hex(dhe_only_body);
    Server none("20170328", false);
    EXPECT_EQ(none.process(dhe_only), "Q8Z_ERR_CIPHER_NOT_SUPPORTED");
}

TEST_F(ClientHelloInteropTest, PlainOpenSslClientHelloGetsNoNameOrProtocol) {
    Q8Z_SKIP_UNLESS(libssl_can(kChosen));
    const Bytes body = capture_openssl_client_hello({.sni = false, .alpn = false, .status_request = false});
    ASSERT_FALSE(body.empty());
    ClientHello hello(body);
    ASSERT_TRUE(hello.parsed) << to_hex(body);
    Server server("20150306");
    EXPECT_EQ(server.process(hello), "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_EQ(server.conn.c->server_name[0], '\0');
    EXPECT_EQ(q8z_get_application_protocol(server.conn.c), nullptr);
    EXPECT_EQ(server.conn.c->status_type, Q8Z_STATUS_REQUEST_NONE);
    EXPECT_EQ(server.server_hello_block(), "000b" "000b00020100" "ff01000100");
}

TEST_F(ClientHelloInteropTest, PythonSslClientHello) {
    Q8Z_SKIP_UNLESS(python_ssl_can({33, "ECDHE-RSA-AES128-GCM-SHA256", "prime256v1", ""}));
    const Bytes body = capture_python_client_hello();
    ASSERT_FALSE(body.empty());
    ClientHello hello(body);
    ASSERT_TRUE(hello.parsed) << to_hex(body);
    Server server("default");
    EXPECT_EQ(server.process(hello), "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_STREQ(server.conn.c->server_name, "py.example");
    EXPECT_STREQ(q8z_get_application_protocol(server.conn.c), "http/1.1");
    EXPECT_EQ(server.conn.c->secure_renegotiation, 1);
    EXPECT_EQ(server.conn.c->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp256r1);
    ASSERT_NE(hello.find(13), nullptr);
    const Bytes &sigs = *hello.find(13);
    ASSERT_GE(sigs.size(), 2u);
    EXPECT_EQ(server.conn.c->client_sig_hash_algs.len, (sigs.size() - 2) / 2);
}

struct KeyLog {
    std::vector<std::string> lines;
    static int cb(void *ctx, q8z_connection *, uint8_t *line, size_t len) {
        static_cast<KeyLog *>(ctx)->lines.emplace_back(reinterpret_cast<char *>(line), len);
        return 0;
    }
};

TEST_F(ClientHelloInteropTest, KeyLogLinesEqualOpenSsls) {
    Config config;
    Conn conn(Q8Z_CLIENT);
    KeyLog log;
    ASSERT_Q8Z_OK(q8z_config_set_key_log_cb(config.c, &KeyLog::cb, &log));
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));

    const OsslPairOptions tls12_options{.version = TLS1_2_VERSION, .cipher = "ECDHE-ECDSA-AES128-GCM-SHA256"};
    const OsslPairOptions tls13_options{.version = TLS1_3_VERSION, .cipher = "TLS_AES_256_GCM_SHA384"};
    Q8Z_SKIP_UNLESS(libssl_can(OsslPair::choice(tls12_options)));
    Q8Z_SKIP_UNLESS(libssl_can(OsslPair::choice(tls13_options)));
    OsslPair tls12(tls12_options);
    ASSERT_TRUE(tls12.ok());
    ASSERT_EQ(tls12.master_secret.size(), 48u);
    std::memcpy(conn.c->client_random, tls12.client_random.data(), 32);
    std::memcpy(conn.c->secrets.tls12.master_secret, tls12.master_secret.data(), 48);
    ASSERT_Q8Z_OK(q8z_key_log_tls12_secret(conn.c));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].size(), 175u);
    ASSERT_EQ(tls12.keylog_lines.size(), 1u);
    EXPECT_EQ(log.lines[0], tls12.keylog_lines[0]);

    OsslPair tls13(tls13_options);
    ASSERT_TRUE(tls13.ok());
    std::memcpy(conn.c->client_random, tls13.client_random.data(), 32);
    const std::vector<std::string> labels = {"CLIENT_EARLY_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
                                             "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0",
                                             "SERVER_TRAFFIC_SECRET_0"};
    int compared = 0;
    for (const std::string &line : tls13.keylog_lines) {
        std::istringstream in(line);
        std::string label, random, secret_hex;
        in >> label >> random >> secret_hex;
        const auto it = std::find(labels.begin(), labels.end(), label);
        if (it == labels.end()) continue; // EXPORTER_SECRET has no q8z line
        Bytes secret = from_hex(secret_hex);
        q8z_blob b = blob_of(secret);
        log.lines.clear();
        ASSERT_Q8Z_OK(q8z_key_log_tls13_secret(conn.c, &b, static_cast<int>(it - labels.begin())));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], line);
        ++compared;
    }
    EXPECT_EQ(compared, 4);
    log.lines.clear();
    Bytes secret(48, 1);
    q8z_blob b = blob_of(secret);
    ASSERT_Q8Z_OK(q8z_key_log_tls13_secret(conn.c, &b, 5));
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
