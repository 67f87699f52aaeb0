// An in-process OpenSSL client and server over memory BIOs (chosen version and suite, P-256 and
// ECDSA with SHA-256 named rather than left to the OpenSSL configuration, tickets off,
// MAC-then-encrypt), run to the end of their handshake. It keeps what a q8z connection
// needs to take the place of either endpoint afterwards: the master secret and both randoms
// (TLS 1.2 and earlier), the application traffic secrets from the key log (TLS 1.3), the
// plaintext handshake messages as the client saw them and the handshake bytes each way.
// attach() installs those keys in a q8z connection and points its I/O at the other endpoint.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "q8z/connection.h"
#include "tests/q8z_process.h"
#include "tests/q8z_test_util.h"

struct q8z_cipher_suite;

namespace q8z_test {

struct OsslPairOptions {
    int version = TLS1_2_VERSION;  // OpenSSL's version constant
    std::string cipher;            // a cipher list entry, or a TLS 1.3 suite name
    bool seclevel0 = false;        // TLS 1.0/1.1 with SHA-1 signatures
    bool ossl_inserts_empty_fragments = false;
};

// The I/O of the q8z side: to_peer is the OpenSSL endpoint's read BIO, from_peer its write BIO.
struct BioIo {
    BIO *to_peer = nullptr;
    BIO *from_peer = nullptr;
    // Bytes the send callback still takes before it reports EAGAIN (-1: unlimited).
    long send_budget = -1;
    // Largest chunk the receive callback hands over per call (0: no limit).
    uint32_t recv_chunk = 0;
    static int send(void *ctx, const uint8_t *buf, uint32_t len);
    static int recv(void *ctx, uint8_t *buf, uint32_t len);
};

class OsslPair {
  public:
    explicit OsslPair(const OsslPairOptions &options);
    ~OsslPair();
    OsslPair(const OsslPair &) = delete;
    OsslPair &operator=(const OsslPair &) = delete;

    // What a pair of these options negotiates, for libssl_can: a case asks it before it builds one.
    static TlsChoice choice(const OsslPairOptions &options);

    bool ok() const { return ok_; }
    int version() const { return options_.version; }

    SSL *client = nullptr;
    SSL *server = nullptr;
    Bytes master_secret;
    Bytes client_random;
    Bytes server_random;
    Bytes client_app_secret;
    Bytes server_app_secret;
    std::vector<Bytes> handshake_messages;
    Bytes c2s_wire;
    // Every key-log line of the OpenSSL client, as OpenSSL wrote it.
    std::vector<std::string> keylog_lines;
    Bytes s2c_wire;

    // Installs the negotiated keys (suite: the q8z row to use, which must outlive conn) and
    // sequence numbers in conn, which takes the place of the endpoint of its mode, and points
    // conn's I/O at the other endpoint. Returns false (with a gtest failure) on trouble.
    bool attach(q8z_connection *conn, q8z_cipher_suite *suite);
    BioIo io;

    // The OpenSSL endpoint q8z talks to.
    SSL *peer() const { return attached_mode_ == Q8Z_CLIENT ? server : client; }
    // SSL_write of all of data (records go into the BIO q8z reads).
    bool peer_write(const Bytes &data);
    // SSL_read until want bytes arrived or nothing more can be read (bounded).
    Bytes peer_read(size_t want);
    // Raw bytes q8z has sent that OpenSSL has not read / raw bytes OpenSSL wrote for q8z.
    size_t pending_to_peer() const;
    size_t pending_from_peer() const;

    static void keylog(const SSL *ssl, const char *line);
    static void message(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl, void *arg);

  private:
    bool run_handshake();
    void pump();

    OsslPairOptions options_;
    bool ok_ = false;
    SSL_CTX *client_ctx_ = nullptr;
    SSL_CTX *server_ctx_ = nullptr;
    BIO *client_rbio_ = nullptr;
    BIO *client_wbio_ = nullptr;
    BIO *server_rbio_ = nullptr;
    BIO *server_wbio_ = nullptr;
    q8z_mode attached_mode_ = Q8Z_CLIENT;
};

// The last `block` bytes of the last record in a wire byte stream (CBC chaining of TLS 1.0).
Bytes last_record_tail(const Bytes &wire, size_t block);

}  // namespace q8z_test
