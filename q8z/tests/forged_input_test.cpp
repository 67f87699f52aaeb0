// Forged and malformed input from the peer between a q8z client and a q8z server over in-memory
// pipes: records in clear or relabelled once TLS 1.3 protects a direction, content types the
// protocol does not define, trailing bytes, a message that spans a key change, suites and
// curves the client never offered, a revoked leaf stapled in TLS 1.3, an asynchronous RSA
// decryption of another size. Each is refused with its error. And the valid input that must be
// taken: a KeyUpdate split over two records, the premaster version of a ClientHello above
// TLS 1.2.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/async_pkey.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_key_exchange.h"
#include "tls/q8z_record.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

using namespace q8z_test;

HandshakeOptions with_version(uint8_t version) {
    HandshakeOptions options;
    if (version == 34) {
        options.suite = 0x1301;
        options.policy = "test_all_tls13";
    }
    options.version = version;
    return options;
}

struct Record {
    uint8_t type;
    Bytes body;
};

std::vector<Record> take_records(BytePipe &pipe) {
    const Bytes bytes = pipe.take_all();
    std::vector<Record> out;
    for (size_t at = 0; at + 5 <= bytes.size();) {
        const size_t length = (bytes[at + 3] << 8) | bytes[at + 4];
        out.push_back({bytes[at], Bytes(bytes.begin() + at + 5, bytes.begin() + at + 5 + length)});
        at += 5 + length;
    }
    return out;
}

void put_record(BytePipe &pipe, uint8_t type, const Bytes &body) {
    const uint8_t header[5] = {type, 3, 3, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    pipe.bytes.insert(pipe.bytes.end(), header, header + 5);
    pipe.bytes.insert(pipe.bytes.end(), body.begin(), body.end());
}

void put_records(BytePipe &pipe, const std::vector<Record> &records) {
    for (const Record &r : records) put_record(pipe, r.type, r.body);
}

// One protected record of the given (inner) type from `from`, flushed into its pipe.
void write_record(q8z_connection *from, uint8_t type, const Bytes &body) {
    Bytes copy = body;
    q8z_blob b = blob_of(copy);
    ASSERT_EQ(q8z_record_write(from, type, &b), static_cast<int>(body.size())) << q8z_strerror_name(q8z_errno);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_EQ(q8z_flush(from, &blocked), 0);
}

ssize_t recv_some(q8z_connection *conn, Bytes *out) {
    out->assign(100, 0);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    clear_errno();
    const ssize_t n = q8z_recv(conn, out->data(), static_cast<ssize_t>(out->size()), &blocked);
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// Adds bytes to the body of a handshake message that fills a record, fixing both lengths.
void append_to_message(Record &record, const Bytes &extra) {
    record.body.insert(record.body.end(), extra.begin(), extra.end());
    const size_t length = record.body.size() - 4;
    record.body[1] = static_cast<uint8_t>(length >> 16);
    record.body[2] = static_cast<uint8_t>(length >> 8);
    record.body[3] = static_cast<uint8_t>(length);
}

// ---- Records after the handshake: what the server's side of the pipe may carry. ----

using Forge = void (*)(HandshakePair &pair);

struct AfterHandshakeCase {
    const char *name;
    uint8_t version;
    Forge forge;
    int error;  // 0: the client reads "data" (or a clean end for a close_notify)
};

const AfterHandshakeCase after_handshake_cases[] = {
    // TLS 1.3 reads alerts and ChangeCipherSpec only from protected records once keys are in use.
    {"clear close_notify", 34, [](HandshakePair &p) { put_record(p.s2c, 21, {1, 0}); }, Q8Z_ERR_BAD_MESSAGE},
    {"clear fatal alert", 34, [](HandshakePair &p) { put_record(p.s2c, 21, {2, 40}); }, Q8Z_ERR_BAD_MESSAGE},
    {"clear ChangeCipherSpec after the handshake", 34, [](HandshakePair &p) { put_record(p.s2c, 20, {1}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"protected record relabelled handshake", 34,
     [](HandshakePair &p) {
         write_record(p.server, TLS_APPLICATION_DATA, bytes_of("data"));
         p.s2c.bytes[0] = TLS_HANDSHAKE;
     },
     Q8Z_ERR_BAD_MESSAGE},
    {"protected record relabelled alert", 34,
     [](HandshakePair &p) {
         write_record(p.server, TLS_APPLICATION_DATA, bytes_of("data"));
         p.s2c.bytes[0] = TLS_ALERT;
     },
     Q8Z_ERR_BAD_MESSAGE},
    {"unknown outer content type", 34, [](HandshakePair &p) { put_record(p.s2c, 24, {1, 2, 3}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"unknown inner content type", 34, [](HandshakePair &p) { write_record(p.server, 24, {1, 2, 3}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"unknown content type, TLS 1.2", 33, [](HandshakePair &p) { write_record(p.server, 24, {1, 2, 3}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"ChangeCipherSpec after the handshake, TLS 1.2", 33,
     [](HandshakePair &p) { write_record(p.server, TLS_CHANGE_CIPHER_SPEC, {1}); }, Q8Z_ERR_BAD_MESSAGE},
    {"KeyUpdate with a byte too many", 34,
     [](HandshakePair &p) { write_record(p.server, TLS_HANDSHAKE, {TLS_KEY_UPDATE, 0, 0, 2, 0, 0}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"KeyUpdate followed by a message in the same record", 34,
     [](HandshakePair &p) { write_record(p.server, TLS_HANDSHAKE, {TLS_KEY_UPDATE, 0, 0, 1, 0, 3, 0, 0, 0}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"half a KeyUpdate, then application data", 34,
     [](HandshakePair &p) {
         write_record(p.server, TLS_HANDSHAKE, {TLS_KEY_UPDATE, 0, 0});
         write_record(p.server, TLS_APPLICATION_DATA, bytes_of("data"));
     },
     Q8Z_ERR_BAD_MESSAGE},
    // Valid: the genuine close_notify, and a KeyUpdate split over two records of one key.
    {"protected close_notify", 34, [](HandshakePair &p) { write_record(p.server, TLS_ALERT, {1, 0}); }, 0},
    {"KeyUpdate split over two records", 34,
     [](HandshakePair &p) {
         write_record(p.server, TLS_HANDSHAKE, {TLS_KEY_UPDATE, 0});
         write_record(p.server, TLS_HANDSHAKE, {0, 1, 0});
         ASSERT_EQ(q8z_update_application_traffic_keys(p.server, Q8Z_SERVER, Q8Z_KEY_UPDATE_SENDING), 0);
         write_record(p.server, TLS_APPLICATION_DATA, bytes_of("data"));
     },
     0},
};

TEST(ForgedRecords, AfterTheHandshake) {
    for (const AfterHandshakeCase &c : after_handshake_cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(with_version(c.version));
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        c.forge(pair);
        Bytes got;
        const ssize_t n = recv_some(pair.client, &got);
        if (c.error != 0) {
            EXPECT_EQ(n, -1);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
            EXPECT_TRUE(pair.client->closed);
            EXPECT_FALSE(pair.client->close_notify_received);
        } else if (std::strcmp(c.name, "protected close_notify") == 0) {
            EXPECT_EQ(n, 0) << q8z_strerror_name(q8z_errno);
            EXPECT_TRUE(pair.client->close_notify_received);
        } else {
            EXPECT_EQ(n, 4) << q8z_strerror_name(q8z_errno);
            EXPECT_EQ(got, bytes_of("data"));
            EXPECT_TRUE(pair.echo(pair.client, pair.server, {1, 2, 3}));
        }
    }
}

// ---- During the handshake. ----

struct HandshakeCase {
    const char *name;
    uint8_t version;
    bool client_reads;  // the forged flight is the server's (else the client's hello)
    void (*forge)(std::vector<Record> &records);
    int error;
};

size_t index_of_message(const std::vector<Record> &records, uint8_t type) {
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].type == TLS_HANDSHAKE && !records[i].body.empty() && records[i].body[0] == type) return i;
    }
    ADD_FAILURE() << "no message of type " << int{type};
    return 0;
}

const HandshakeCase handshake_cases[] = {
    {"unknown content type before the server's flight", 33, true,
     [](std::vector<Record> &r) { r.insert(r.begin(), Record{24, {1, 2, 3}}); }, Q8Z_ERR_BAD_MESSAGE},
    {"ServerHelloDone with a body", 33, true,
     [](std::vector<Record> &r) { append_to_message(r[index_of_message(r, TLS_SERVER_HELLO_DONE)], {0}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"ServerHello with a byte after its extensions", 33, true,
     [](std::vector<Record> &r) { append_to_message(r[index_of_message(r, TLS_SERVER_HELLO)], {0}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"ClientHello with a byte after its extension block", 33, false,
     [](std::vector<Record> &r) { append_to_message(r[index_of_message(r, TLS_CLIENT_HELLO)], {0}); },
     Q8Z_ERR_BAD_MESSAGE},
    {"a message after the ServerHello in its record (across the key change)", 34, true,
     [](std::vector<Record> &r) {
         Record &hello = r[index_of_message(r, TLS_SERVER_HELLO)];
         hello.body.insert(hello.body.end(), {TLS_ENCRYPTED_EXTENSIONS, 0, 0, 2, 0, 0});
     },
     Q8Z_ERR_BAD_MESSAGE},
    {"TLS 1.2 suite in a TLS 1.3 ServerHello", 34, true,
     [](std::vector<Record> &r) {
         Bytes &body = r[index_of_message(r, TLS_SERVER_HELLO)].body;
         const size_t suite = 4 + 2 + 32 + 1 + body[4 + 2 + 32];
         ASSERT_EQ(body[suite], 0x13);
         body[suite] = 0xC0;
         body[suite + 1] = 0x2F;
     },
     Q8Z_ERR_CIPHER_NOT_SUPPORTED},
};

TEST(ForgedRecords, DuringTheHandshake) {
    for (const HandshakeCase &c : handshake_cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(with_version(c.version));
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        if (!c.client_reads) {
            std::vector<Record> records = take_records(pair.c2s);
            c.forge(records);
            put_records(pair.c2s, records);
            EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        } else {
            ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
            std::vector<Record> records = take_records(pair.s2c);
            c.forge(records);
            put_records(pair.s2c, records);
            EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        }
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error)) << q8z_debug_str_get();
    }
}

// A fatal error ends the connection: q8z_shutdown then refuses with Q8Z_ERR_CLOSED and writes
// nothing (no warning close_notify, before any hello, with a record version of 00 00).
struct FatalCase {
    const char *name;
    uint8_t version;
    bool at_client;  // the forged record reaches the client after its hello (else the server first)
    Record forged;
};

const FatalCase fatal_cases[] = {
    {"record of an unknown content type", 33, false, {24, {1, 2, 3}}},
    {"ChangeCipherSpec before the hello", 33, false, {20, {1}}},
    {"two-byte ChangeCipherSpec in TLS 1.3", 34, true, {20, {1, 1}}},
    {"handshake message over the limit", 33, false, {22, {TLS_CLIENT_HELLO, 0x01, 0x00, 0x01, 0}}},
};

TEST(ForgedRecords, AFatalErrorEndsTheConnection) {
    for (const FatalCase &c : fatal_cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(with_version(c.version));
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        q8z_connection *victim = pair.server;
        BytePipe *out = &pair.s2c;
        if (c.at_client) {
            ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
            ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
            // The forged record right after the ServerHello, once the client knows it speaks TLS 1.3.
            std::vector<Record> records = take_records(pair.s2c);
            records.insert(records.begin() + static_cast<std::ptrdiff_t>(index_of_message(records, TLS_SERVER_HELLO)) + 1,
                           c.forged);
            put_records(pair.s2c, records);
            (void)pair.c2s.take_all();
            victim = pair.client;
            out = &pair.c2s;
        } else {
            put_record(pair.c2s, c.forged.type, c.forged.body);
        }
        ASSERT_EQ(q8z_negotiate(victim, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE)) << q8z_debug_str_get();
        EXPECT_EQ(q8z_shutdown(victim, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_CLOSED));
        EXPECT_TRUE(out->bytes.empty());
    }
}

// A refusal that queued a fatal alert (a client version below the server's minimum, a ClientHello
// callback that cancels) ends the connection, and the alert still reaches the peer: the next
// q8z_negotiate sends it before refusing with Q8Z_ERR_CLOSED.
TEST(ForgedRecords, AQueuedFatalAlertGoesOutBeforeTheClosedConnectionRefuses) {
    struct Case {
        const char *name;
        uint8_t description;
        int error;
        bool cancel;  // the ClientHello callback cancels (else the client offers TLS 1.1 only)
    };
    const Case cases[] = {
        {"client version below the minimum", 70, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED, false},
        {"ClientHello callback cancels", 40, Q8Z_ERR_CANCELLED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeOptions options;
        options.suite = 0xC013;  // ECDHE-RSA-AES128-SHA, offered from TLS 1.0 on
        options.version = 32;
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        if (c.cancel) {
            ASSERT_EQ(q8z_config_set_client_hello_cb(
                          pair.server_config, [](q8z_connection *, void *) { return -1; }, nullptr),
                      0);
        } else {
            ASSERT_EQ(q8z_connection_set_cipher_preferences(pair.server, "Quintrel-TLS-1-2-2019"), 0);
        }
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
        EXPECT_TRUE(pair.s2c.bytes.empty());
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_CLOSED));
        const std::vector<Record> sent = take_records(pair.s2c);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, TLS_ALERT);
        EXPECT_EQ(sent[0].body, (Bytes{2, c.description}));
        // Sent once: a further call writes nothing.
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_TRUE(pair.s2c.bytes.empty());
    }
}

// ---- TLS 1.3 certificates: the leaf's stapled OCSP response is checked as in TLS 1.2. ----

TEST(ForgedCertificates, StapledOcspResponseInBothVersions) {
    struct Case {
        uint8_t version;
        const char *leaf;
        const char *response;
        int error;
    };
    const Case cases[] = {
        {33, "leaf_rsa", "ocsp_good.der", 0},
        {34, "leaf_rsa", "ocsp_good.der", 0},
        {33, "leaf_revoked", "ocsp_revoked.der", Q8Z_ERR_CERT_UNTRUSTED},
        {34, "leaf_revoked", "ocsp_revoked.der", Q8Z_ERR_CERT_UNTRUSTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " TLS " + std::to_string(c.version));
        HandshakeOptions options = with_version(c.version);
        options.server_leaf = c.leaf;
        options.server_ocsp = c.response;
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        pair.client->status_type = Q8Z_STATUS_REQUEST_OCSP;
        EXPECT_STREQ(q8z_strerror_name(pair.negotiate()), q8z_strerror_name(c.error)) << where(pair);
        if (c.error == 0) {
            uint32_t length = 0;
            EXPECT_NE(q8z_connection_get_ocsp_response(pair.client, &length), nullptr);
            EXPECT_GT(length, 0u);
        }
    }
}

// ---- Key exchange. ----

TEST(ForgedKeyExchange, CurveTheClientDidNotOffer) {
    HandshakeOptions options;
    options.policy = "20150306";  // secp256r1 and secp384r1
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    // An X25519 share (any 32 bytes are a point) in the ServerKeyExchange parameters.
    uint8_t curve[2] = {0x00, 0x1d};
    uint8_t point[32] = {9};
    q8z_kex_raw_server_data raw{};
    raw.ecdhe_data.curve_blob = q8z_blob{curve, sizeof(curve), 0, 0};
    raw.ecdhe_data.point_blob = q8z_blob{point, sizeof(point), 0, 0};
    clear_errno();
    EXPECT_EQ(q8z_ecdhe_server_key_recv_parse_data(pair.client, &raw), -1);
    EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE");
}

// The asynchronous decryption reports a 47-byte premaster: the handshake goes on with the random
// one, as after any failed decryption, and fails at the client's Finished.
q8z_async_pkey_op *g_op = nullptr;

int keep_op(q8z_connection *, q8z_async_pkey_op *op) {
    g_op = op;
    return 0;
}

int answer_with_47_bytes(HandshakePair *pair) {
    const int rc = q8z_negotiate(pair->server, &pair->server_blocked);
    if (rc != 0 && pair->server_blocked == Q8Z_BLOCKED_ON_APPLICATION_INPUT && g_op != nullptr) {
        q8z_async_pkey_op *op = g_op;
        g_op = nullptr;
        const Bytes short_premaster(47, 0x03);
        EXPECT_EQ(q8z_async_pkey_op_set_output(op, short_premaster.data(), 47), 0);
        EXPECT_EQ(q8z_async_pkey_op_apply(op, pair->server), 0) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(q8z_async_pkey_op_free(op), 0);
        q8z_errno = Q8Z_ERR_IO_BLOCKED;
        return -1;
    }
    return rc;
}

TEST(ForgedKeyExchange, AsyncRsaDecryptionOfAnotherSizeFailsAtTheClientFinished) {
    HandshakeOptions options;
    options.suite = 0x009C;  // RSA key exchange
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_async_pkey_callback(pair.server_config, keep_op), 0);
    pair.server_step = answer_with_47_bytes;
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_DECRYPT) << where(pair);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.server), "CLIENT_FINISHED");
    EXPECT_TRUE(pair.server->handshake.rsa_failed);
}

// RFC 5246 7.4.7.1: the premaster starts with the version the ClientHello sent, even one above
// TLS 1.2 that the server negotiates down.
TEST(ValidInput, PremasterCarriesTheClientHelloVersionAboveTls12) {
    struct Case {
        Bytes hello_version;
        Bytes premaster_version;
        bool failed;
    };
    const Case cases[] = {
        {{3, 4}, {3, 4}, false},
        {{3, 4}, {3, 3}, true},
        {{3, 3}, {3, 3}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.hello_version) + " / " + to_hex(c.premaster_version));
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        q8z_connection *server = pair.server;
        server->client_hello_version = 33;
        ASSERT_EQ(q8z_stuffer_write_bytes(&server->client_hello.raw_message, c.hello_version.data(), 2), 0);
        Bytes premaster = c.premaster_version;
        premaster.resize(48, 0x11);
        q8z_blob decrypted = blob_of(premaster);
        ASSERT_EQ(q8z_rsa_client_key_recv_complete(server, false, &decrypted), 0);
        EXPECT_EQ(server->handshake.rsa_failed, c.failed ? 1u : 0u);
    }
}

// ---- A ClientHello is told from an SSLv2-format hello by its record header alone. ----

// A ClientHello in a TLS record whose legacy_version reads 2.0 (or 1.10, 0.20: the same value
// once read as major x 10 + minor) is no SSLv2 hello: the server refuses the version with
// protocol_version, as any version below the policy's minimum, and a peer that leaves afterwards
// ends the connection as closed. So does a TLS 1.3 hello (supported_versions) whose
// legacy_version is SSLv3 or below (RFC 8446 Appendix D.5).
TEST(ForgedHello, LegacyVersionsBelowSsl3AreNotAnSslv2Hello) {
    struct Case {
        const char *name;
        uint8_t version;  // what the client offers
        uint8_t legacy[2];
        int error;  // 0: the handshake goes on
    };
    const Case cases[] = {
        {"TLS 1.2 hello with legacy 2.0", 33, {2, 0}, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED},
        {"TLS 1.2 hello with legacy 1.10", 33, {1, 10}, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED},
        {"TLS 1.2 hello with legacy 0.20", 33, {0, 20}, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED},
        {"TLS 1.2 hello with legacy 2.15", 33, {2, 15}, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED},
        {"TLS 1.3 hello with legacy 2.0", 34, {2, 0}, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED},
        {"TLS 1.3 hello with legacy 3.0", 34, {3, 0}, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED},
        {"TLS 1.3 hello with legacy 3.1", 34, {3, 1}, 0},
        {"TLS 1.2 hello with legacy 3.3", 33, {3, 3}, 0},
        {"TLS 1.2 hello with legacy 4.0 (counts as TLS 1.2)", 33, {4, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(with_version(c.version));
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        std::vector<Record> records = take_records(pair.c2s);
        Record &hello = records[index_of_message(records, TLS_CLIENT_HELLO)];
        ASSERT_GE(hello.body.size(), 6u);
        hello.body[4] = c.legacy[0];
        hello.body[5] = c.legacy[1];
        put_records(pair.c2s, records);
        clear_errno();
        const int rc = q8z_negotiate(pair.server, &blocked);
        if (c.error == 0) {
            // The server answered with its flight (it then waits for the client's).
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_IO_BLOCKED)) << q8z_debug_str_get();
            EXPECT_FALSE(pair.server->client_hello.sslv2);
            const std::vector<Record> sent = take_records(pair.s2c);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0].type, TLS_HANDSHAKE);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error)) << q8z_debug_str_get();
        EXPECT_NE(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_INTERNAL);
        EXPECT_FALSE(pair.server->client_hello.sslv2);
        EXPECT_NE(q8z_connection_get_client_hello_version(pair.server), Q8Z_SSLv2);
        // The refusal goes out as protocol_version.
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_CLOSED));
        const std::vector<Record> sent = take_records(pair.s2c);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, TLS_ALERT);
        EXPECT_EQ(sent[0].body, (Bytes{2, 70}));
        // The peer leaves: the connection is closed, no internal error.
        pair.c2s.eof = true;
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_CLOSED));
        EXPECT_TRUE(pair.s2c.bytes.empty());
    }
}

// A peer that leaves in the middle of its hello, whatever its legacy version, ends the
// connection as closed; no error of the library's own is reported.
TEST(ForgedHello, PeerLeavingDuringTheHelloIsClosed) {
    for (const uint8_t major : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(int{major});
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        Bytes wire = pair.c2s.take_all();
        ASSERT_GT(wire.size(), 20u);
        wire[9] = major;
        wire[10] = 0;
        pair.c2s.bytes.insert(pair.c2s.bytes.end(), wire.begin(), wire.begin() + 20);
        pair.c2s.eof = true;
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_CLOSED)) << q8z_debug_str_get();
        EXPECT_NE(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_INTERNAL);
    }
}

// ---- The peer's certificate must be issued for its role. ----

// A server whose certificate is for client use only (extendedKeyUsage clientAuth), and a client
// whose certificate is for server use only, are refused under every policy, the provider's
// ("20150306") included, in TLS 1.2 and 1.3, with the error that names the reason.
TEST(ForgedCertificates, CertificateForTheOtherRoleIsRefused) {
    struct Policy {
        const char *name;
        uint16_t suite;
        uint8_t version;
    };
    const Policy policies[] = {{"test_all", 0xC02F, 33}, {"20150306", 0xC02F, 33}, {"20150306", 0x009C, 33},
                               {"test_all_tls13", 0x1301, 34}};
    struct Case {
        const char *name;
        const char *server_eku;  // null: the PKI's leaf (serverAuth, clientAuth)
        const char *client_eku;  // null: no client certificate
        int error;
        bool client_refuses;  // else the server refuses
    };
    const Case cases[] = {
        {"server certificate for serverAuth", "serverAuth", nullptr, 0, false},
        {"server certificate for clientAuth only", "clientAuth", nullptr, Q8Z_ERR_CERT_INVALID_PURPOSE, true},
        {"server certificate for codeSigning only", "codeSigning", nullptr, Q8Z_ERR_CERT_INVALID_PURPOSE, true},
        {"client certificate for clientAuth", nullptr, "clientAuth", 0, false},
        {"client certificate for serverAuth only", nullptr, "serverAuth", Q8Z_ERR_CERT_INVALID_PURPOSE, false},
    };
    for (const Policy &p : policies) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(p.suite) + ": " + c.name);
            HandshakeOptions options;
            options.policy = p.name;
            options.suite = p.suite;
            options.version = p.version;
            if (c.server_eku != nullptr) {
                options.server_leaf_pem = issue_test_leaf_pem("leaf_rsa", {{"keyUsage", "critical, digitalSignature, keyEncipherment"},
                                                                           {"extendedKeyUsage", c.server_eku}});
                ASSERT_FALSE(options.server_leaf_pem.empty());
            }
            if (c.client_eku != nullptr) {
                options.client_auth = Q8Z_CERT_AUTH_REQUIRED;
                options.client_leaf = "leaf_rsa";
                options.client_leaf_pem = issue_test_leaf_pem("leaf_rsa", {{"extendedKeyUsage", c.client_eku}});
                ASSERT_FALSE(options.client_leaf_pem.empty());
            }
            HandshakePair pair(options);
            ASSERT_TRUE(pair.ok());
            const int error = pair.negotiate();
            EXPECT_STREQ(q8z_strerror_name(error), q8z_strerror_name(c.error)) << where(pair);
            if (c.error != 0) {
                EXPECT_EQ(c.client_refuses ? pair.client_error : pair.server_error, c.error);
                EXPECT_FALSE(q8z_x509_validator_is_cert_chain_validated(
                    c.client_refuses ? &pair.client->x509_validator : &pair.server->x509_validator));
            }
        }
    }
}

// ---- Record lengths: record_overflow. ----

// Sealed as the server of a TLS 1.2 AES-128-GCM connection would seal it (keys from the client's
// master secret and randoms, the client's next read sequence number): one application_data
// record of any plaintext length, which q8z's own writer never produces above 2^14.
Bytes seal_tls12_gcm_from_server(q8z_connection *client, const Bytes &plaintext) {
    const std::string label = "key expansion";
    Bytes seed(label.begin(), label.end());
    seed.insert(seed.end(), client->server_random, client->server_random + Q8Z_TLS_RANDOM_DATA_LEN);
    seed.insert(seed.end(), client->client_random, client->client_random + Q8Z_TLS_RANDOM_DATA_LEN);
    Bytes block(40);  // client key, server key, client IV, server IV
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, client->secrets.tls12.master_secret, Q8Z_TLS_SECRET_LEN),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = kctx != nullptr && EVP_KDF_derive(kctx, block.data(), block.size(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    if (!derived) {
        ADD_FAILURE() << "cannot derive the key block";
        return {};
    }
    const uint8_t *seq = client->secure.server_sequence_number;
    Bytes nonce(block.begin() + 36, block.begin() + 40);
    nonce.insert(nonce.end(), seq, seq + 8);  // the explicit part: the sequence number
    Bytes aad(seq, seq + 8);
    aad.insert(aad.end(), {TLS_APPLICATION_DATA, 3, 3, static_cast<uint8_t>(plaintext.size() >> 8),
                           static_cast<uint8_t>(plaintext.size())});
    Bytes body(nonce.begin() + 4, nonce.end());
    body.resize(8 + plaintext.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool sealed =
        ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, block.data() + 16, nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, body.data() + 8, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, body.data() + 8 + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body.data() + 8 + plaintext.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!sealed) {
        ADD_FAILURE() << "cannot seal the record";
        return {};
    }
    return body;
}

// What the client's peer reads next: the alert description the client sent, -1 when none came.
int alert_the_peer_got(q8z_connection *peer) {
    Bytes got;
    if (recv_some(peer, &got) == -1 && q8z_errno == Q8Z_ERR_ALERT &&
        q8z_stuffer_data_available(&peer->alert_in) == 2) {
        return peer->alert_in.blob.data[peer->alert_in.read_cursor + 1];
    }
    return -1;
}

// A TLS 1.2 record holds at most 2^14 bytes of plaintext and 2^14 + 2048 of ciphertext, a TLS 1.3
// record 2^14 + 256 of ciphertext, an unprotected record 2^14: a longer one is refused with
// record_overflow, which reaches the peer. At the limits the record is read (or, with a body
// that does not open, refused without record_overflow).
TEST(ForgedRecords, LongRecordsAreARecordOverflow) {
    struct Case {
        const char *name;
        uint8_t version;
        size_t plaintext;  // a sealed record of this much plaintext (TLS 1.2); 0: a raw header
        size_t raw_length;  // the raw record's length field, with a body of zeros
        int error;          // 0: read
        bool overflow;      // record_overflow sent
    };
    const Case cases[] = {
        {"TLS 1.2 plaintext 2^14", 33, 16384, 0, 0, false},
        {"TLS 1.2 plaintext 2^14 + 1", 33, 16385, 0, Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE, true},
        {"TLS 1.2 plaintext 2^14 + 2000", 33, 16384 + 2000, 0, Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE, true},
        {"TLS 1.2 ciphertext 2^14 + 2048", 33, 0, 16384 + 2048, Q8Z_ERR_DECRYPT, false},
        {"TLS 1.2 ciphertext 2^14 + 2049", 33, 0, 16384 + 2049, Q8Z_ERR_BAD_MESSAGE, true},
        {"TLS 1.3 ciphertext 2^14 + 256", 34, 0, 16384 + 256, Q8Z_ERR_DECRYPT, false},
        {"TLS 1.3 ciphertext 2^14 + 257", 34, 0, 16384 + 257, Q8Z_ERR_BAD_MESSAGE, true},
        {"TLS 1.3 ciphertext 2^14 + 2048", 34, 0, 16384 + 2048, Q8Z_ERR_BAD_MESSAGE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(with_version(c.version));
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        if (c.plaintext > 0) {
            Bytes plaintext(c.plaintext);
            for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 7);
            const Bytes body = seal_tls12_gcm_from_server(pair.client, plaintext);
            ASSERT_FALSE(body.empty());
            put_record(pair.s2c, TLS_APPLICATION_DATA, body);
        } else {
            put_record(pair.s2c, TLS_APPLICATION_DATA, Bytes(c.raw_length, 0));
        }
        Bytes got(c.plaintext + 10);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        clear_errno();
        const ssize_t n = q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked);
        if (c.error == 0) {
            ASSERT_EQ(n, static_cast<ssize_t>(c.plaintext)) << q8z_strerror_name(q8z_errno);
            EXPECT_EQ(got[16383], static_cast<uint8_t>(16383 * 7));
            EXPECT_TRUE(pair.echo(pair.client, pair.server, {1, 2, 3}));
            continue;
        }
        EXPECT_EQ(n, -1);
        const bool decrypt_or_bad = c.error == Q8Z_ERR_DECRYPT &&
                                    (q8z_errno == Q8Z_ERR_DECRYPT || q8z_errno == Q8Z_ERR_BAD_MESSAGE);
        if (!decrypt_or_bad) {
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error)) << q8z_debug_str_get();
        }
        EXPECT_TRUE(pair.client->closed);
        EXPECT_EQ(alert_the_peer_got(pair.server), c.overflow ? 22 : -1);
    }
}

// An unprotected record over 2^14 bytes, before the handshake has keys: record_overflow too, sent
// by the next q8z_negotiate as any queued fatal alert.
TEST(ForgedRecords, LongUnprotectedRecordIsARecordOverflow) {
    for (const size_t length : {size_t{16385}, size_t{16384 + 2048}}) {
        SCOPED_TRACE(length);
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        put_record(pair.c2s, TLS_HANDSHAKE, Bytes(length, 0));
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE));
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_CLOSED));
        const std::vector<Record> sent = take_records(pair.s2c);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, TLS_ALERT);
        EXPECT_EQ(sent[0].body, (Bytes{2, 22}));
    }
}

// ---- RSA-PSS salt length in the handshake. ----

// A server whose private-key operation is done by the test: the signature is made with libcrypto
// over the digest the library hands out, with the salt length the test chooses.
struct PssSigner {
    int salt_length = 0;
    q8z_signature_algorithm scheme_alg = Q8Z_SIGNATURE_ANONYMOUS;
    int signs = 0;
};
PssSigner *g_pss_signer = nullptr;
q8z_async_pkey_op *g_pss_op = nullptr;

int keep_pss_op(q8z_connection *, q8z_async_pkey_op *op) {
    g_pss_op = op;
    return 0;
}

int sign_with_chosen_salt(HandshakePair *pair) {
    int rc = q8z_negotiate(pair->server, &pair->server_blocked);
    if (rc == 0 || pair->server_blocked != Q8Z_BLOCKED_ON_APPLICATION_INPUT || g_pss_op == nullptr) {
        return rc;
    }
    q8z_async_pkey_op *op = g_pss_op;
    g_pss_op = nullptr;
    const q8z_signature_scheme *scheme = pair->server->conn_sig_scheme;
    g_pss_signer->scheme_alg = scheme->sig_alg;
    uint32_t size = 0;
    EXPECT_EQ(q8z_async_pkey_op_get_input_size(op, &size), 0);
    Bytes digest(size);
    EXPECT_EQ(q8z_async_pkey_op_get_input(op, digest.data(), size), 0);
    const EVP_MD *md = scheme->hash_alg == Q8Z_HASH_SHA384 ? EVP_sha384()
                       : scheme->hash_alg == Q8Z_HASH_SHA512 ? EVP_sha512()
                                                             : EVP_sha256();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pair->server->our_chain_and_key->private_key->pkey, nullptr);
    size_t length = 0;
    Bytes sig;
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, g_pss_signer->salt_length) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
        sig.resize(length);
        if (EVP_PKEY_sign(ctx, sig.data(), &length, digest.data(), digest.size()) != 1) sig.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    EXPECT_FALSE(sig.empty()) << "libcrypto did not sign";
    ++g_pss_signer->signs;
    const bool applied = !sig.empty() &&
                         q8z_async_pkey_op_set_output(op, sig.data(), static_cast<uint32_t>(sig.size())) == 0 &&
                         q8z_async_pkey_op_apply(op, pair->server) == 0;
    const int error = q8z_errno;
    EXPECT_EQ(q8z_async_pkey_op_free(op), 0);
    q8z_errno = applied ? Q8Z_ERR_IO_BLOCKED : error;
    return -1;
}

// The server's RSA-PSS signature (TLS 1.3 CertificateVerify, TLS 1.2 ServerKeyExchange) must use a
// salt as long as the digest (RFC 8446 section 4.2.3): the client refuses any other.
TEST(ForgedKeyExchange, PssSignatureWithAnotherSaltLengthIsRefused) {
    struct Case {
        const char *name;
        uint8_t version;
        const char *leaf;
        q8z_signature_algorithm alg;
        int error;  // a bad CertificateVerify / a bad ServerKeyExchange signature
    };
    const Case cases[] = {
        {"TLS 1.3, rsa_pss_rsae", 34, "leaf_rsa", Q8Z_SIGNATURE_RSA_PSS_RSAE, Q8Z_ERR_VERIFY_SIGNATURE},
        {"TLS 1.3, rsa_pss_pss", 34, "leaf_pss", Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_ERR_VERIFY_SIGNATURE},
        {"TLS 1.2, rsa_pss_rsae", 33, "leaf_rsa", Q8Z_SIGNATURE_RSA_PSS_RSAE, Q8Z_ERR_BAD_MESSAGE},
    };
    for (const Case &c : cases) {
        for (const int salt : {32, 0, 20, 31, 33, RSA_PSS_SALTLEN_MAX}) {
            SCOPED_TRACE(std::string(c.name) + ", salt " + std::to_string(salt));
            HandshakeOptions options = with_version(c.version);
            options.server_leaf = c.leaf;
            HandshakePair pair(options);
            ASSERT_TRUE(pair.ok());
            PssSigner signer;
            signer.salt_length = salt;
            g_pss_signer = &signer;
            ASSERT_EQ(q8z_config_set_async_pkey_callback(pair.server_config, keep_pss_op), 0);
            pair.server_step = sign_with_chosen_salt;
            const int error = pair.negotiate();
            g_pss_signer = nullptr;
            ASSERT_EQ(signer.signs, 1) << where(pair);
            ASSERT_EQ(signer.scheme_alg, c.alg) << "the server chose another signature scheme";
            // SHA-256 in each case: 32 is the digest length.
            if (salt == 32) {
                EXPECT_EQ(error, 0) << where(pair);
            } else {
                EXPECT_STREQ(q8z_strerror_name(error), q8z_strerror_name(c.error)) << where(pair);
                EXPECT_EQ(pair.client_error, c.error);
            }
        }
    }
}

}  // namespace
