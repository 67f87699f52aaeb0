// KeyUpdate after a real TLS 1.3 handshake between a q8z client and an in-process OpenSSL server
// over a socketpair: OpenSSL's update with and without a request (q8z answers a request with its
// own update before its next record, even after a later update that asks for none), each
// direction's keys and sequence number moving alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"

namespace {

using namespace q8z_test;

// Reads the eight bytes of a record sequence number, most significant first, so that tests can
// compare it as an integer. For example, six zero bytes followed by 1 and 2 give 1 * 256 + 2 =
// 258.
uint64_t sequence(const uint8_t *bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// Runs both ends in one thread: the test lets one side write, then the other read. q8z uses fds[0]
// and OpenSSL fds[1].
struct Tls13SocketPair {
    int fds[2] = {-1, -1};
    SSL_CTX *ctx = nullptr;
    SSL *ossl = nullptr;
    q8z_config *config = q8z_config_new();
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    // The connection keeps a pointer to this policy, so it is a member; it is destroyed after the
    // destructor's body has freed the connection.
    OneSuitePolicy policy{"test_all_tls13", 0x1301};

    Tls13SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Neither end may block: with a single thread, a read waiting for the other end would wait
        // forever, as that end could not run.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        // Without tickets, the server sends nothing after the handshake but what a test asks for,
        // which keeps the record counts predictable.
        SSL_CTX_set_num_tickets(ctx, 0);
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, tls_pki_file("leaf_rsa.pem").c_str(), SSL_FILETYPE_PEM), 1);
        const std::string intermediate = tls_pem("int.pem");
        BIO *bio = BIO_new_mem_buf(intermediate.data(), static_cast<int>(intermediate.size()));
        X509 *int_cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // The add0 form takes over the certificate, so it is not freed here; the BIO stays ours
        // and is freed next. That BIO reads straight from the string, which therefore has to
        // outlive it.
        EXPECT_EQ(SSL_CTX_add0_chain_cert(ctx, int_cert), 1);
        BIO_free(bio);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, tls_pki_file("leaf_rsa.key").c_str(), SSL_FILETYPE_PEM), 1);
        ossl = SSL_new(ctx);
        SSL_set_fd(ossl, fds[1]);
        SSL_set_accept_state(ossl);
        const std::string root = tls_pki_file("root.pem");
        EXPECT_EQ(q8z_config_set_verification_ca_location(config, root.c_str(), nullptr), 0);
        EXPECT_EQ(q8z_config_set_verify_host_callback(config, accept_any_host, nullptr), 0);
        conn->security_policy_override = &policy.policy;
        EXPECT_EQ(q8z_connection_set_config(conn, config), 0);
        EXPECT_EQ(q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING), 0);
        EXPECT_EQ(q8z_connection_set_fd(conn, fds[0]), 0);
    }
    // The connection is freed before the config it was given. The descriptors are closed last, and
    // here, because SSL_set_fd leaves them with the caller.
    ~Tls13SocketPair() {
        SSL_free(ossl);
        SSL_CTX_free(ctx);
        q8z_connection_free(conn);
        q8z_config_free(config);
        for (int fd : fds) if (fd >= 0) close(fd);
    }
    // Gives each end a turn until both are done, at most 100 rounds. The ends finish at different
    // times, as the client is done once its Finished is sent and the server must still read it, so
    // each has its own flag. Being blocked is normal and leads to another round; other errors are
    // reported and end the loop.
    bool handshake() {
        bool q8z_done = false, ossl_done = false;
        for (int i = 0; i < 100 && !(q8z_done && ossl_done); ++i) {
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            if (!q8z_done) {
                if (q8z_negotiate(conn, &blocked) == 0) {
                    q8z_done = true;
                } else if (q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) {
                    ADD_FAILURE() << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
                    return false;
                }
            }
            if (!ossl_done) {
                const int rc = SSL_do_handshake(ossl);
                if (rc == 1) {
                    ossl_done = true;
                } else if (const int e = SSL_get_error(ossl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    ADD_FAILURE() << "OpenSSL handshake error " << e;
                    return false;
                }
            }
        }
        return q8z_done && ossl_done;
    }
    // OpenSSL reads what q8z sent (bounded retries on the non-blocking socket).
    std::string ossl_read(size_t want) {
        std::string out;
        char buf[256];
        for (int i = 0; i < 60000 && out.size() < want; ++i) {  // 60 s: a hang guard
            const int n = SSL_read(ossl, buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (SSL_get_error(ossl, n) != SSL_ERROR_WANT_READ) {
                break;
            } else {
                usleep(1000);
            }
        }
        return out;
    }
    // The mirror of ossl_read. KeyUpdate messages are handled inside q8z_recv on the way to the
    // data, so reading text is also what moves q8z's receiving keys.
    std::string q8z_read(size_t want) {
        std::string out;
        char buf[256];
        for (int i = 0; i < 60000 && out.size() < want; ++i) {  // 60 s: a hang guard
            q8z_blocked_status blocked;
            const ssize_t n = q8z_recv(conn, buf, sizeof(buf), &blocked);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (blocked != Q8Z_BLOCKED_ON_READ) {
                break;
            } else {
                usleep(1000);
            }
        }
        return out;
    }
    // True only if one call took the whole text; there is no retry, which is enough for the few
    // bytes these tests send.
    bool q8z_write(const std::string &text) {
        q8z_blocked_status blocked;
        return q8z_send(conn, text.data(), static_cast<ssize_t>(text.size()), &blocked) ==
               static_cast<ssize_t>(text.size());
    }
};

TEST(Tls13KeyUpdate, OpensslUpdatesWithAndWithoutRequest) {
    Tls13SocketPair p;
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.q8z_write("one"));
    ASSERT_EQ(p.ossl_read(3), "one");
    const uint64_t client_sequence = sequence(p.conn->secure.client_sequence_number);
    uint8_t server_secret[48];
    // 32 bytes is the length of a SHA-256 secret, the hash of suite 0x1301; the buffer is larger
    // than needed.
    std::memcpy(server_secret, p.conn->secrets.tls13.server_app_secret, 32);

    // Without a request: q8z's receiving keys move, its sending side stays.
    ASSERT_EQ(SSL_key_update(p.ossl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_write(p.ossl, "two", 3), 3);
    EXPECT_EQ(p.q8z_read(3), "two");
    EXPECT_NE(std::memcmp(server_secret, p.conn->secrets.tls13.server_app_secret, 32), 0);
    EXPECT_EQ(sequence(p.conn->secure.server_sequence_number), 1u);  // one record under the new key
    // An unchanged sequence number shows that q8z sent no record in answer to an update that did
    // not ask for one.
    EXPECT_EQ(sequence(p.conn->secure.client_sequence_number), client_sequence);
    EXPECT_FALSE(p.conn->key_update_pending);

    // With a request: q8z sends its own update before its next record; OpenSSL reads both.
    uint8_t client_secret[48];
    std::memcpy(client_secret, p.conn->secrets.tls13.client_app_secret, 32);
    ASSERT_EQ(SSL_key_update(p.ossl, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_write(p.ossl, "three", 5), 5);
    EXPECT_EQ(p.q8z_read(5), "three");
    // Reading the request only records the debt. The client's secret changes with the write below,
    // which clears the flag.
    EXPECT_TRUE(p.conn->key_update_pending);
    ASSERT_TRUE(p.q8z_write("four"));
    EXPECT_FALSE(p.conn->key_update_pending);
    EXPECT_NE(std::memcmp(client_secret, p.conn->secrets.tls13.client_app_secret, 32), 0);
    // q8z's KeyUpdate still goes out under the old key; then the counter restarts at 0 and "four"
    // is the first record under the new one, which leaves it at 1.
    EXPECT_EQ(sequence(p.conn->secure.client_sequence_number), 1u);
    EXPECT_EQ(p.ossl_read(4), "four");
}

// OpenSSL asks for an update, then updates again without asking before q8z has written: q8z still
// owes its update and sends it before its next record (RFC 8446 section 4.6.3); OpenSSL reads
// that record under q8z's new key.
TEST(Tls13KeyUpdate, AnOwedUpdateOutlivesALaterUpdateNotRequested) {
    Tls13SocketPair p;
    ASSERT_TRUE(p.handshake());
    ASSERT_EQ(SSL_key_update(p.ossl, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_write(p.ossl, "asked", 5), 5);
    // The write above has already pushed the first update out, so the stream holds two separate
    // messages: the request, "asked", the update without a request, "not asked".
    ASSERT_EQ(SSL_key_update(p.ossl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_write(p.ossl, "not asked", 9), 9);
    // 14 is 5 + 9, both texts. Getting them whole means q8z followed two key changes in a row.
    EXPECT_EQ(p.q8z_read(14), "askednot asked");
    // The later update must not clear the debt left by the earlier one.
    EXPECT_TRUE(p.conn->key_update_pending);
    uint8_t client_secret[48];
    std::memcpy(client_secret, p.conn->secrets.tls13.client_app_secret, 32);
    ASSERT_TRUE(p.q8z_write("answer"));
    EXPECT_FALSE(p.conn->key_update_pending);
    EXPECT_NE(std::memcmp(client_secret, p.conn->secrets.tls13.client_app_secret, 32), 0);
    // Counts "answer" alone, the first record after the change of key.
    EXPECT_EQ(sequence(p.conn->secure.client_sequence_number), 1u);
    EXPECT_EQ(p.ossl_read(6), "answer");
}

}  // namespace
