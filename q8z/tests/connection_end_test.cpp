// How a connection ends and what it leaves behind: close_notify queued and flushed by
// q8z_shutdown and answered by the peer; a wiped connection holds no MAC key of the handshake
// before it (record MACs, the PRF's keyed state); a record that fails authentication leaves none
// of its unauthenticated plaintext in the receive buffer; a stream that ends without close_notify
// told apart from one that ends with it, between q8z ends and against an OpenSSL server.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/application_protocols.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_record_pair.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {

using namespace q8z_test;

bool contains(const void *haystack, size_t size, const std::vector<uint8_t> &needle) {
    return memmem(haystack, size, needle.data(), needle.size()) != nullptr;
}

std::vector<uint8_t> head(const q8z_hash_state &state, size_t n) {
    const uint8_t *bytes = state.digest.low_level.bytes;
    return std::vector<uint8_t>(bytes, bytes + n);
}

q8z_cipher_suite row_of(uint8_t a, uint8_t b) {
    const uint8_t iana[2] = {a, b};
    q8z_cipher_suite *s = nullptr;
    EXPECT_EQ(q8z_cipher_suite_from_iana(iana, &s), 0);
    q8z_cipher_suite row = *s;
    row.available = 1;
    return row;
}

// The content types of the records in a byte stream.
std::vector<uint8_t> record_types(const std::vector<uint8_t> &wire) {
    std::vector<uint8_t> types;
    for (size_t at = 0; at + 5 <= wire.size(); at += 5 + (static_cast<size_t>(wire[at + 3]) << 8 | wire[at + 4])) {
        types.push_back(wire[at]);
    }
    return types;
}

class Shutdown : public ::testing::TestWithParam<uint8_t> {};

TEST_P(Shutdown, CloseNotifyBothWays) {
    const uint8_t version = GetParam();
    q8z_cipher_suite row = version == Q8Z_TLS13 ? row_of(0x13, 0x01) : row_of(0xC0, 0x2F);
    // TLS 1.3 protects alerts: on the wire they are application_data records.
    const uint8_t alert_record = version == Q8Z_TLS13 ? 23 : 21;
    RecordPair pair(&row, version);
    ASSERT_TRUE(pair.ok());
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_EQ(q8z_send(pair.client, "last words", 10, &blocked), 10);
    // A peer that takes nothing: the call blocks and is repeated.
    pair.c2s.send_budget = 0;
    EXPECT_EQ(q8z_shutdown(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_IO_BLOCKED);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_WRITE);
    pair.c2s.send_budget = -1;
    ASSERT_EQ(q8z_shutdown(pair.client, &blocked), 0) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    ASSERT_EQ(q8z_shutdown(pair.client, &blocked), 0);  // once only
    const std::vector<uint8_t> wire(pair.c2s.bytes.begin(), pair.c2s.bytes.end());
    EXPECT_EQ(record_types(wire), (std::vector<uint8_t>{23, alert_record}));
    EXPECT_EQ(q8z_send(pair.client, "x", 1, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_CLOSED);

    // The server reads the data, then the end of the stream, and answers with its own.
    char buf[32];
    ASSERT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 10);
    EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 0);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    EXPECT_TRUE(pair.server->close_notify_received);
    ASSERT_EQ(q8z_shutdown(pair.server, &blocked), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(q8z_recv_close_notify(pair.client, &blocked), 0) << q8z_strerror_name(q8z_errno);
    EXPECT_TRUE(pair.client->close_notify_received);
}

INSTANTIATE_TEST_SUITE_P(Versions, Shutdown, ::testing::Values(Q8Z_TLS12, Q8Z_TLS13),
                         [](const ::testing::TestParamInfo<uint8_t> &param_info) {
                             return param_info.param == Q8Z_TLS13 ? std::string("Tls13") : std::string("Tls12");
                         });

TEST(ShutdownRefusals, EndedPausedOrQuicConnections) {
    q8z_cipher_suite row = row_of(0xC0, 0x2F);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    EXPECT_EQ(q8z_shutdown(nullptr, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
    {
        // Ended by an error: nothing more goes out.
        RecordPair pair(&row, Q8Z_TLS12);
        ASSERT_EQ(q8z_connection_kill(pair.client), 0);
        EXPECT_EQ(q8z_shutdown(pair.client, &blocked), -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_CLOSED);
        EXPECT_TRUE(pair.c2s.bytes.empty());
    }
    {
        RecordPair pair(&row, Q8Z_TLS12);
        pair.client->handshake.paused = 1;
        EXPECT_EQ(q8z_shutdown(pair.client, &blocked), -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_SHUTDOWN_PAUSED);
        pair.client->handshake.paused = 0;
    }
    {
        RecordPair pair(&row, Q8Z_TLS12);
        q8z_config *quic = q8z_config_new();
        ASSERT_EQ(q8z_config_enable_quic(quic), 0);
        ASSERT_EQ(q8z_connection_set_config(pair.client, quic), 0);
        EXPECT_EQ(q8z_shutdown(pair.client, &blocked), -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_UNSUPPORTED_WITH_QUIC);
        q8z_connection_free(pair.client);
        pair.client = nullptr;
        q8z_config_free(quic);
    }
}

TEST(ConnectionWipe, ForgetsTheMacKeysOfTheLastHandshake) {
    // ECDHE-RSA-DES-CBC3-SHA: record MACs with HMAC-SHA1 (an AES-CBC suite may run as a stitched
    // cipher, which keeps its MAC inside libcrypto), the PRF with HMAC-SHA256.
    HandshakeOptions options;
    options.suite = 0xC012;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_TRUE(pair.echo(pair.client, pair.server, {1, 2, 3}));
    q8z_connection *conn = pair.client;
    // The keyed inner and outer hash states are key equivalents: SHA-1's five state words, and
    // SHA-256's eight for the PRF keyed with the master secret.
    const std::vector<std::vector<uint8_t>> keyed = {
        head(conn->secure.client_record_mac.inner_keyed, 20), head(conn->secure.client_record_mac.outer_keyed, 20),
        head(conn->secure.server_record_mac.inner_keyed, 20), head(conn->secure.server_record_mac.outer_keyed, 20),
        head(conn->prf_space.p_hash_hmac.inner_keyed, 32),    head(conn->prf_space.p_hash_hmac.outer_keyed, 32),
    };
    for (size_t i = 0; i < keyed.size(); ++i) {
        ASSERT_NE(keyed[i], std::vector<uint8_t>(keyed[i].size(), 0)) << "keyed state " << i;
    }
    ASSERT_EQ(q8z_connection_wipe(conn), 0) << q8z_strerror_name(q8z_errno);
    for (size_t i = 0; i < keyed.size(); ++i) {
        EXPECT_FALSE(contains(conn, sizeof(*conn), keyed[i])) << "keyed state " << i << " survived the wipe";
    }
}

// A record whose tag, MAC or padding does not check leaves none of its plaintext in the record
// buffer or the caller's, whatever protects it (AEAD, CBC, the stitched CBC ciphers that check
// the MAC inside libcrypto).
TEST(ProtectedRecords, AFailedRecordLeavesNoPlaintextBehind) {
    const struct {
        const char *name;
        uint8_t iana[2];
        const q8z_record_algorithm *record_alg;
        uint8_t version;
        int error;
    } cases[] = {
        {"TLS 1.2 AES-128-GCM", {0xC0, 0x2F}, nullptr, Q8Z_TLS12, Q8Z_ERR_DECRYPT},
        {"TLS 1.2 ChaCha20-Poly1305", {0xCC, 0xA8}, nullptr, Q8Z_TLS12, Q8Z_ERR_DECRYPT},
        {"TLS 1.3 AES-128-GCM", {0x13, 0x01}, nullptr, Q8Z_TLS13, Q8Z_ERR_DECRYPT},
        {"TLS 1.3 AES-256-GCM", {0x13, 0x02}, nullptr, Q8Z_TLS13, Q8Z_ERR_DECRYPT},
        {"TLS 1.3 ChaCha20-Poly1305", {0x13, 0x03}, nullptr, Q8Z_TLS13, Q8Z_ERR_DECRYPT},
        {"TLS 1.2 AES-128-CBC-SHA", {0xC0, 0x13}, &q8z_record_alg_aes128_sha, Q8Z_TLS12, Q8Z_ERR_BAD_MESSAGE},
        {"TLS 1.0 AES-128-CBC-SHA", {0xC0, 0x13}, &q8z_record_alg_aes128_sha, Q8Z_TLS10, Q8Z_ERR_BAD_MESSAGE},
        {"TLS 1.0 stitched AES-128-CBC-SHA", {0xC0, 0x13}, &q8z_record_alg_aes128_sha_composite, Q8Z_TLS10,
         Q8Z_ERR_DECRYPT},
        {"TLS 1.1 stitched AES-128-CBC-SHA", {0xC0, 0x13}, &q8z_record_alg_aes128_sha_composite, Q8Z_TLS11,
         Q8Z_ERR_DECRYPT},
        {"TLS 1.2 stitched AES-128-CBC-SHA256", {0xC0, 0x27}, &q8z_record_alg_aes128_sha256_composite, Q8Z_TLS12,
         Q8Z_ERR_DECRYPT},
        {"TLS 1.2 stitched AES-256-CBC-SHA", {0xC0, 0x14}, &q8z_record_alg_aes256_sha_composite, Q8Z_TLS12,
         Q8Z_ERR_DECRYPT},
    };
    const std::string secret = "the unauthenticated plaintext that must not stay in the buffer";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        q8z_cipher_suite row = row_of(c.iana[0], c.iana[1]);
        if (c.record_alg != nullptr) row.record_alg = c.record_alg;
        if (!row.record_alg->cipher->is_available()) continue;
        RecordPair pair(&row, c.version);
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_EQ(q8z_send(pair.client, secret.data(), static_cast<ssize_t>(secret.size()), &blocked),
                  static_cast<ssize_t>(secret.size()));
        std::vector<uint8_t> wire = pair.c2s.take_all();
        ASSERT_GT(wire.size(), 16u);
        // The last byte of the last record: the tag, or the CBC padding length (which fails the
        // MAC check).
        wire.back() ^= 0x01;
        pair.c2s.bytes.assign(wire.begin(), wire.end());
        std::vector<char> out(secret.size());
        // (A TLS 1.0 CBC client sends its first byte alone, in a record that opens.)
        ssize_t n = q8z_recv(pair.server, out.data(), static_cast<ssize_t>(out.size()), &blocked);
        if (n == 1) n = q8z_recv(pair.server, out.data(), static_cast<ssize_t>(out.size()), &blocked);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(q8z_errno, c.error) << q8z_strerror_name(q8z_errno);
        const std::vector<uint8_t> needle(secret.begin() + 1, secret.begin() + 24);
        EXPECT_FALSE(contains(pair.server->in.blob.data, pair.server->in.blob.allocated, needle));
        EXPECT_FALSE(contains(out.data(), out.size(), needle));
    }
}

// What the reader sees at the end of the stream: the peer's close_notify (0, and 0 again), or
// the transport ending without it, between records or inside one (-1 with
// Q8Z_ERR_SHUTDOWN_CLOSED, not blocked, and the same on every later call).
TEST_P(Shutdown, AStreamCutOffIsToldApartFromAClose) {
    const uint8_t version = GetParam();
    q8z_cipher_suite row = version == Q8Z_TLS13 ? row_of(0x13, 0x01) : row_of(0xC0, 0x2F);
    enum End { CLOSE_NOTIFY, CUT_BETWEEN_RECORDS, CUT_INSIDE_A_RECORD };
    for (const End end : {CLOSE_NOTIFY, CUT_BETWEEN_RECORDS, CUT_INSIDE_A_RECORD}) {
        SCOPED_TRACE(end);
        RecordPair pair(&row, version);
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_EQ(q8z_send(pair.client, "data", 4, &blocked), 4);
        if (end == CLOSE_NOTIFY) { ASSERT_EQ(q8z_shutdown(pair.client, &blocked), 0) << q8z_strerror_name(q8z_errno); }
        if (end == CUT_INSIDE_A_RECORD) {
            ASSERT_EQ(q8z_send(pair.client, "lost", 4, &blocked), 4);
            pair.c2s.bytes.resize(pair.c2s.bytes.size() - 3);
        }
        pair.c2s.eof = true;
        char buf[32];
        ASSERT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 4) << q8z_strerror_name(q8z_errno);
        for (int call = 0; call < 2; ++call) {
            q8z_errno = 0;
            blocked = Q8Z_BLOCKED_ON_READ;
            if (end == CLOSE_NOTIFY) {
                EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 0);
                EXPECT_EQ(q8z_errno, 0);
            } else {
                EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), -1);
                EXPECT_EQ(q8z_errno, Q8Z_ERR_SHUTDOWN_CLOSED) << q8z_strerror_name(q8z_errno);
                EXPECT_FALSE(pair.server->close_notify_received);
            }
            if (call == 0) { EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED); }
            EXPECT_TRUE(pair.server->closed);
        }
    }
}

// 0 tells the application that the stream ended as the peer said it would: a connection that
// ended any other way (the peer's fatal alert, a record that did not open, a handshake the
// transport cut short) fails every later q8z_recv with Q8Z_ERR_CLOSED instead. One that this
// side closed with its own close_notify still reads 0.
TEST_P(Shutdown, OnlyACloseNotifyEndsTheStreamWithZero) {
    const uint8_t version = GetParam();
    q8z_cipher_suite row = version == Q8Z_TLS13 ? row_of(0x13, 0x01) : row_of(0xC0, 0x2F);
    enum End { FATAL_ALERT, RECORD_THAT_DOES_NOT_OPEN, HANDSHAKE_CUT_SHORT, OWN_CLOSE_NOTIFY };
    for (const End end : {FATAL_ALERT, RECORD_THAT_DOES_NOT_OPEN, HANDSHAKE_CUT_SHORT, OWN_CLOSE_NOTIFY}) {
        SCOPED_TRACE(end);
        char buf[32];
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        if (end == HANDSHAKE_CUT_SHORT) {
            HandshakeOptions options;
            options.version = version;
            if (version == Q8Z_TLS13) {
                options.suite = 0x1301;
                options.policy = "test_all_tls13";
            }
            HandshakePair pair(options);
            ASSERT_TRUE(pair.ok());
            ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
            pair.s2c.eof = true;
            EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
            EXPECT_EQ(q8z_errno, Q8Z_ERR_CLOSED);
            for (int call = 0; call < 2; ++call) {
                q8z_errno = 0;
                EXPECT_EQ(q8z_recv(pair.client, buf, sizeof(buf), &blocked), -1);
                EXPECT_EQ(q8z_errno, Q8Z_ERR_CLOSED) << q8z_strerror_name(q8z_errno);
            }
            continue;
        }
        RecordPair pair(&row, version);
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(q8z_send(pair.client, "data", 4, &blocked), 4);
        if (end == FATAL_ALERT) {
            uint8_t alert[2] = {2, 40};
            q8z_blob b{alert, 2, 0, 0};
            ASSERT_EQ(q8z_record_write(pair.client, TLS_ALERT, &b), 2);
            ASSERT_EQ(q8z_flush(pair.client, &blocked), 0);
        } else if (end == RECORD_THAT_DOES_NOT_OPEN) {
            ASSERT_EQ(q8z_send(pair.client, "lost", 4, &blocked), 4);
            pair.c2s.bytes.back() ^= 0x01;
        }
        ASSERT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 4) << q8z_strerror_name(q8z_errno);
        if (end == OWN_CLOSE_NOTIFY) {
            ASSERT_EQ(q8z_shutdown(pair.server, &blocked), 0);
        } else {
            q8z_errno = 0;
            EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), -1);
            EXPECT_EQ(q8z_errno, end == FATAL_ALERT ? Q8Z_ERR_ALERT : Q8Z_ERR_DECRYPT) << q8z_strerror_name(q8z_errno);
        }
        EXPECT_TRUE(pair.server->closed);
        for (int call = 0; call < 2; ++call) {
            q8z_errno = 0;
            if (end == OWN_CLOSE_NOTIFY) {
                EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 0);
            } else {
                EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), -1);
                EXPECT_EQ(q8z_errno, Q8Z_ERR_CLOSED) << q8z_strerror_name(q8z_errno);
            }
        }
    }
}

// A q8z client and an OpenSSL server over a socketpair: OpenSSL sends a line, then either its
// close_notify and a close, or a close alone.
struct OpensslServerEnd {
    int fds[2] = {-1, -1};
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL *ossl = nullptr;
    q8z_config *config = q8z_config_new();
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    OneSuitePolicy policy;

    explicit OpensslServerEnd(uint8_t version)
        : policy(version == Q8Z_TLS13 ? "test_all_tls13" : "test_all", version == Q8Z_TLS13 ? 0x1301 : 0xC02F) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        const int ossl_version = version == Q8Z_TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
        SSL_CTX_set_min_proto_version(ctx, ossl_version);
        SSL_CTX_set_max_proto_version(ctx, ossl_version);
        SSL_CTX_set_num_tickets(ctx, 0);
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, tls_pki_file("leaf_rsa.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, tls_pki_file("leaf_rsa.key").c_str(), SSL_FILETYPE_PEM), 1);
        const std::string intermediate = tls_pem("int.pem");
        BIO *bio = BIO_new_mem_buf(intermediate.data(), static_cast<int>(intermediate.size()));
        EXPECT_EQ(SSL_CTX_add0_chain_cert(ctx, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)), 1);
        BIO_free(bio);
        ossl = SSL_new(ctx);
        SSL_set_fd(ossl, fds[1]);
        SSL_set_accept_state(ossl);
        EXPECT_EQ(q8z_config_set_verification_ca_location(config, tls_pki_file("root.pem").c_str(), nullptr), 0);
        EXPECT_EQ(q8z_config_set_verify_host_callback(config, accept_any_host, nullptr), 0);
        conn->security_policy_override = &policy.policy;
        EXPECT_EQ(q8z_connection_set_config(conn, config), 0);
        EXPECT_EQ(q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING), 0);
        EXPECT_EQ(q8z_connection_set_fd(conn, fds[0]), 0);
    }
    ~OpensslServerEnd() {
        SSL_free(ossl);
        SSL_CTX_free(ctx);
        q8z_connection_free(conn);
        q8z_config_free(config);
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    bool handshake() {
        bool q8z_done = false;
        bool ossl_done = false;
        for (int i = 0; i < 64 && !(q8z_done && ossl_done); ++i) {
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            if (!q8z_done) {
                q8z_done = q8z_negotiate(conn, &blocked) == 0;
                if (!q8z_done && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) return false;
            }
            if (!ossl_done) {
                const int rc = SSL_do_handshake(ossl);
                ossl_done = rc == 1;
                if (!ossl_done && SSL_get_error(ossl, rc) != SSL_ERROR_WANT_READ) return false;
            }
        }
        return q8z_done && ossl_done;
    }
};

TEST_P(Shutdown, AnOpensslServerThatClosesWithoutCloseNotify) {
    const uint8_t version = GetParam();
    for (const bool close_notify : {true, false}) {
        SCOPED_TRACE(close_notify ? "close_notify, then a close" : "a close alone");
        OpensslServerEnd p(version);
        ASSERT_TRUE(p.handshake()) << q8z_strerror_name(q8z_errno);
        ASSERT_EQ(SSL_write(p.ossl, "bye\n", 4), 4);
        if (close_notify) { ASSERT_EQ(SSL_shutdown(p.ossl), 0); }
        close(p.fds[1]);
        p.fds[1] = -1;
        char buf[32];
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_EQ(q8z_recv(p.conn, buf, sizeof(buf), &blocked), 4) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(std::string(buf, 4), "bye\n");
        q8z_errno = 0;
        const ssize_t end = q8z_recv(p.conn, buf, sizeof(buf), &blocked);
        EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
        if (close_notify) {
            EXPECT_EQ(end, 0) << q8z_strerror_name(q8z_errno);
            EXPECT_TRUE(p.conn->close_notify_received);
        } else {
            EXPECT_EQ(end, -1);
            EXPECT_EQ(q8z_errno, Q8Z_ERR_SHUTDOWN_CLOSED) << q8z_strerror_name(q8z_errno);
        }
    }
}

}  // namespace
