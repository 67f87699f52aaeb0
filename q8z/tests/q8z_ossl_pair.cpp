// The in-process OpenSSL pair of the record-layer tests.
#include "tests/q8z_ossl_pair.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "crypto/q8z_tls13_key_schedule.h"
#include "orv/test_tls_offer.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_prf.h"
#include "tests/q8z_record_pair.h"
#include "tls/q8z_tls13_secrets.h"

namespace q8z_test {

namespace {

// One P-256 key and self-signed certificate for every pair of the process.
struct ServerIdentity {
    // Built on the first call to identity() and freed at process exit. Contexts that use the pair
    // take their own references, so freeing an OsslPair leaves it intact.
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ServerIdentity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Offsets are in seconds from now: valid from one hour back to one day ahead. A process
        // that kept the certificate for longer than a day would be presenting an expired one.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("pair"), -1, -1,
                                   0);
        // Subject and issuer are the same name, and the key that signs is the one in the
        // certificate, which makes it self-signed. Signing comes last because the signature covers
        // the fields set above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~ServerIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

const ServerIdentity &identity() {
    static const ServerIdentity id;
    return id;
}

BIO *mem_bio() {
    BIO *b = BIO_new(BIO_s_mem());
    // An empty BIO then answers -1 with the retry flag instead of 0. OpenSSL takes that as
    // "nothing yet" and the handshake can go on once pump() has delivered more; a 0 would read as
    // a closed connection.
    BIO_set_mem_eof_return(b, -1);
    return b;
}

void move_bytes(BIO *from, BIO *to, Bytes *wire) {
    uint8_t buf[4096];
    // Stops at the first empty read. The bound caps one call at 1024 chunks of 4096 bytes, 4 MiB,
    // far more than a handshake flight.
    for (int i = 0; i < 1024; ++i) {
        const int n = BIO_read(from, buf, sizeof(buf));
        if (n <= 0) {
            return;
        }
        // The copy kept in wire is what attach() later searches for the last record of a
        // direction, so the bytes are noted in the order they are delivered.
        wire->insert(wire->end(), buf, buf + n);
        BIO_write(to, buf, n);
    }
}

Bytes from_hex_text(const std::string &hex) { return from_hex(hex); }

}  // namespace

int BioIo::send(void *ctx, const uint8_t *buf, uint32_t len) {
    auto *io = static_cast<BioIo *>(ctx);
    uint32_t n = len;
    // A budget of 10 and a call with 25 bytes: 10 are taken, the budget falls to 0, and the next
    // call fails with EAGAIN. That imitates a socket whose send buffer fills in the middle of a
    // record. A negative budget skips this and hands the full length to the BIO.
    if (io->send_budget >= 0) {
        if (io->send_budget == 0) {
            errno = EAGAIN;
            return -1;
        }
        n = static_cast<uint32_t>(std::min<long>(io->send_budget, len));
        io->send_budget -= n;
    }
    return BIO_write(io->to_peer, buf, static_cast<int>(n));
}

int BioIo::recv(void *ctx, uint8_t *buf, uint32_t len) {
    auto *io = static_cast<BioIo *>(ctx);
    // With recv_chunk 5 a request for 100 bytes gets 5 at most, so the reader has to put a record
    // together from pieces.
    const uint32_t n = io->recv_chunk > 0 ? std::min(len, io->recv_chunk) : len;
    const int r = BIO_read(io->from_peer, buf, static_cast<int>(n));
    // An empty BIO looks like a non-blocking socket with no data; end of stream is not reported
    // this way.
    if (r <= 0) {
        errno = EAGAIN;
        return -1;
    }
    return r;
}

void OsslPair::keylog(const SSL *ssl, const char *line) {
    auto *pair = static_cast<OsslPair *>(SSL_get_app_data(ssl));
    // The callback belongs to the context, so it finds its pair through the app data that the
    // constructor stores before the handshake starts. Lines from another SSL object are dropped.
    if (pair == nullptr || ssl != pair->client) {
        return;
    }
    pair->keylog_lines.emplace_back(line);
    std::istringstream in(line);
    std::string label, random, secret;
    in >> label >> random >> secret;
    // A key-log line is a label, the client random in hex and the secret in hex. These two labels
    // exist in TLS 1.3 alone, so with older versions both secrets stay empty; other labels are
    // kept in keylog_lines but not parsed.
    if (label == "CLIENT_TRAFFIC_SECRET_0") {
        pair->client_app_secret = from_hex_text(secret);
    } else if (label == "SERVER_TRAFFIC_SECRET_0") {
        pair->server_app_secret = from_hex_text(secret);
    }
}

void OsslPair::message(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl, void *arg) {
    (void)write_p;
    (void)version;
    (void)ssl;
    auto *pair = static_cast<OsslPair *>(arg);
    // OpenSSL also reports record headers, alerts and the like through this callback; those have
    // other content types and are passed over. Messages sent and received land in one list, in the
    // order the client handled them.
    if (content_type == SSL3_RT_HANDSHAKE && pair != nullptr) {
        const auto *p = static_cast<const uint8_t *>(buf);
        pair->handshake_messages.emplace_back(p, p + len);
    }
}

TlsChoice OsslPair::choice(const OsslPairOptions &options) {
    // The low byte of OpenSSL's constant gives the minor version: 0x0303 becomes 30 + 3 = 33 and
    // TLS 1.3, 0x0304, becomes 34. Below 33 no signature schemes are named, since the protocol
    // cannot negotiate them there.
    const uint8_t version = static_cast<uint8_t>(30 + (options.version & 0xff));
    return {version, options.cipher, "P-256", version >= 33 ? "ECDSA+SHA256" : ""};
}

OsslPair::OsslPair(const OsslPairOptions &options) : options_(options) {
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    const TlsChoice named = choice(options);
    // The security level is a directive of the older cipher list syntax, so it is appended there
    // and left out for a TLS 1.3 suite name.
    const orv::testing::TlsOffer offer{
        options.version,
        options.version == TLS1_3_VERSION || !options.seclevel0 ? options.cipher : options.cipher + ":@SECLEVEL=0",
        named.groups, named.sigalgs, {}};
    std::string refused = client_ctx_ == nullptr || server_ctx_ == nullptr ? "a new context" : "";
    for (SSL_CTX *ctx : {client_ctx_, server_ctx_}) {
        // After the first refusal the second context is skipped, so the failure names the setting
        // that was refused first.
        if (ctx == nullptr || !refused.empty()) continue;
        uint64_t opts = SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC;
        if (!options.ossl_inserts_empty_fragments) {
            // Without this option OpenSSL may put an empty record before application data in CBC
            // suites of TLS 1.0, which would change the number of records the q8z side sees.
            opts |= SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
        }
        SSL_CTX_set_options(ctx, opts);
        refused = orv::testing::apply_offer(ctx, offer);
    }
    if (!refused.empty()) {
        ADD_FAILURE() << "OpenSSL refused " << refused;
        // The endpoints are still null and ok_ is false here. The destructor copes, as OpenSSL's
        // free functions ignore null, and attach() refuses such a pair.
        return;
    }
    // SSL_OP_NO_TICKET does not stop a TLS 1.3 server from sending session tickets; a count of 0
    // does. A ticket would use up server sequence numbers under the application keys, and q8z,
    // taking over at 0, could no longer decrypt.
    SSL_CTX_set_num_tickets(server_ctx_, 0);
    SSL_CTX_set_keylog_callback(client_ctx_, &OsslPair::keylog);
    SSL_CTX_use_certificate(server_ctx_, identity().cert);
    SSL_CTX_use_PrivateKey(server_ctx_, identity().key);

    client = SSL_new(client_ctx_);
    server = SSL_new(server_ctx_);
    // App data and the message callback must be in place before run_handshake(), because the
    // secrets and messages are reported while it runs and cannot be fetched afterwards.
    SSL_set_app_data(client, this);
    SSL_set_msg_callback(client, &OsslPair::message);
    SSL_set_msg_callback_arg(client, this);
    client_rbio_ = mem_bio();
    client_wbio_ = mem_bio();
    server_rbio_ = mem_bio();
    server_wbio_ = mem_bio();
    // Each SSL takes ownership of its two BIOs. The raw pointers kept in the pair are borrowed and
    // stay valid until the destructor frees the SSL objects.
    SSL_set_bio(client, client_rbio_, client_wbio_);
    SSL_set_bio(server, server_rbio_, server_wbio_);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    ok_ = run_handshake();
}

OsslPair::~OsslPair() {
    // This frees the memory BIOs too, so a connection attached to the pair must do no more I/O
    // from here on.
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx_);
    SSL_CTX_free(server_ctx_);
}

void OsslPair::pump() {
    move_bytes(client_wbio_, server_rbio_, &c2s_wire);
    move_bytes(server_wbio_, client_rbio_, &s2c_wire);
}

bool OsslPair::run_handshake() {
    bool client_done = false;
    bool server_done = false;
    for (int i = 0; i < 100 && !(client_done && server_done); ++i) {
        // The client goes first because it opens the conversation, and each step is followed by a
        // pump so that the other side finds the flight in its BIO. An endpoint that reports 1 is
        // not stepped again in the loop; the bound of 100 rounds ends a handshake that makes no
        // progress.
        if (!client_done) client_done = SSL_do_handshake(client) == 1;
        pump();
        if (!server_done) server_done = SSL_do_handshake(server) == 1;
        pump();
    }
    // Let each side read anything left over (a TLS 1.3 server reads the client's Finished).
    SSL_do_handshake(server);
    pump();
    // Both read BIOs must be empty: a record left unread would reach the endpoint later and upset
    // the sequence numbers that attach() assumes.
    if (!client_done || !server_done || BIO_pending(client_rbio_) != 0 || BIO_pending(server_rbio_) != 0) {
        ADD_FAILURE() << "OpenSSL handshake did not complete: " << ERR_reason_error_string(ERR_get_error());
        return false;
    }
    if (SSL_version(client) != options_.version) {
        ADD_FAILURE() << "negotiated " << SSL_get_version(client);
        return false;
    }
    const char *suite = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
    // A list such as "A:B" leaves the choice to the endpoints, so the name is compared just when a
    // single suite was asked for.
    if (options_.cipher.find(':') == std::string::npos && options_.cipher != suite) {
        ADD_FAILURE() << "negotiated " << suite << ", not " << options_.cipher;
        return false;
    }
    client_random.resize(32);
    server_random.resize(32);
    SSL_get_client_random(client, client_random.data(), client_random.size());
    SSL_get_server_random(client, server_random.data(), server_random.size());
    if (options_.version != TLS1_3_VERSION) {
        master_secret.resize(48);
        // The second resize cuts the buffer to the length OpenSSL reports, so the check for 48
        // fails if the session holds no full master secret.
        master_secret.resize(SSL_SESSION_get_master_key(SSL_get_session(client), master_secret.data(), 48));
        return master_secret.size() == 48;
    }
    // For TLS 1.3 the secrets came in through keylog() during the loop; success means both
    // directions were seen.
    return !client_app_secret.empty() && !server_app_secret.empty();
}

bool OsslPair::peer_write(const Bytes &data) {
    size_t done = 0;
    for (int i = 0; i < 64 && done < data.size(); ++i) {
        // Records go straight into the BIO and not through pump(), so c2s_wire and s2c_wire still
        // end with the handshake. Empty data writes nothing and counts as success.
        const int n = SSL_write(peer(), data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}

Bytes OsslPair::peer_read(size_t want) {
    Bytes out;
    uint8_t buf[16384];
    for (int i = 0; i < 4096 && out.size() < want; ++i) {
        // The request is limited to what is still wanted: for 20000 bytes, at most 16384 first and
        // then the rest. Surplus plaintext stays in the SSL object for the next call. A short
        // result is returned as it is, so callers compare sizes.
        const int n = SSL_read(peer(), buf, static_cast<int>(std::min(sizeof(buf), want - out.size())));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

size_t OsslPair::pending_to_peer() const { return BIO_pending(attached_mode_ == Q8Z_CLIENT ? server_rbio_ : client_rbio_); }
size_t OsslPair::pending_from_peer() const {
    return BIO_pending(attached_mode_ == Q8Z_CLIENT ? server_wbio_ : client_wbio_);
}

Bytes last_record_tail(const Bytes &wire, size_t block) {
    size_t pos = 0;
    size_t last_end = 0;
    // A record has a 5-byte header whose last two bytes are the big-endian length. With 0x00 0x28
    // at offsets 3 and 4 the body is 40 bytes and the record ends at 45; for a block of 16 the
    // result is bytes 29 to 44.
    while (pos + 5 <= wire.size()) {
        const size_t len = (static_cast<size_t>(wire[pos + 3]) << 8) | wire[pos + 4];
        last_end = pos + 5 + len;
        pos = last_end;
    }
    // Nothing is returned when the stream is shorter than a block or its last record is cut off.
    if (last_end < block || last_end > wire.size()) {
        return {};
    }
    return Bytes(wire.begin() + static_cast<long>(last_end - block), wire.begin() + static_cast<long>(last_end));
}

bool OsslPair::attach(q8z_connection *conn, q8z_cipher_suite *suite) {
    if (!ok_ || conn == nullptr || suite == nullptr) {
        ADD_FAILURE() << "nothing to attach";
        return false;
    }
    // peer() and the pending functions choose their endpoint by this mode; until attach() runs
    // they act as if q8z were the client.
    attached_mode_ = conn->mode;
    const uint8_t version = static_cast<uint8_t>((options_.version >> 8) * 10 + (options_.version & 0xff));
    conn->actual_protocol_version = version;
    conn->client_protocol_version = version;
    conn->server_protocol_version = version;
    conn->version_established = 1;
    conn->handshake.handshake_type = NEGOTIATED | FULL_HANDSHAKE;
    conn->secure.cipher_suite = suite;
    std::memcpy(conn->client_random, client_random.data(), 32);
    std::memcpy(conn->server_random, server_random.data(), 32);
    const q8z_cipher *cipher = suite->record_alg->cipher;
    if (options_.version != TLS1_3_VERSION) {
        // The 48 bytes are certain because run_handshake() fails otherwise and ok_ was checked
        // above. Key expansion gets nothing but conn, so version, suite, randoms and master secret
        // are filled in first.
        std::memcpy(conn->secrets.tls12.master_secret, master_secret.data(), 48);
        if (q8z_prf_key_expansion(conn) != 0) {
            ADD_FAILURE() << "key expansion: " << q8z_strerror_name(q8z_errno);
            return false;
        }
        // The Finished records used sequence number 0 of each direction.
        conn->secure.client_sequence_number[7] = 1;
        // Index 7 is the lowest byte of the 64-bit big-endian counter, so the next record in
        // either direction is number 1. A wrong value would make the first MAC or tag check fail.
        conn->secure.server_sequence_number[7] = 1;
        // From TLS 1.1 on each CBC record carries its own IV, so the chaining state matters for
        // TLS 1.0 and older alone.
        if (version <= Q8Z_TLS10) {
            // CBC chaining continues from the last block of each side's Finished record.
            const size_t block = cipher->type == Q8Z_CBC ? cipher->io.cbc.block_size : cipher->io.comp.block_size;
            const Bytes client_iv = last_record_tail(c2s_wire, block);
            const Bytes server_iv = last_record_tail(s2c_wire, block);
            std::memcpy(conn->secure.client_implicit_iv, client_iv.data(), block);
            std::memcpy(conn->secure.server_implicit_iv, server_iv.data(), block);
        }
    } else {
        // The length follows the suite's hash, 32 bytes for SHA-256 or 48 for SHA-384. No sequence
        // number is set in this branch: the Finished messages went out under the handshake keys,
        // so the application keys start at 0.
        std::memcpy(conn->secrets.tls13.client_app_secret, client_app_secret.data(), client_app_secret.size());
        std::memcpy(conn->secrets.tls13.server_app_secret, server_app_secret.data(), server_app_secret.size());
        if (q8z_install_tls13_application_keys(conn) != 0) {
            ADD_FAILURE() << "TLS 1.3 keys: " << q8z_strerror_name(q8z_errno);
            return false;
        }
    }
    conn->client = &conn->secure;
    conn->server = &conn->secure;
    // The wiring is crossed: as the client, q8z writes to what the server reads and reads what the
    // server wrote. The callbacks get the address of this pair's io member, so the pair must
    // outlive the connection's I/O.
    io.to_peer = conn->mode == Q8Z_CLIENT ? server_rbio_ : client_rbio_;
    io.from_peer = conn->mode == Q8Z_CLIENT ? server_wbio_ : client_wbio_;
    return q8z_connection_set_send_cb(conn, &BioIo::send) == 0 && q8z_connection_set_recv_cb(conn, &BioIo::recv) == 0 &&
           q8z_connection_set_send_ctx(conn, &io) == 0 && q8z_connection_set_recv_ctx(conn, &io) == 0;
}

}  // namespace q8z_test
