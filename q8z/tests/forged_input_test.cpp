// Forged and malformed input from the peer between a q8z client and a q8z server over in-memory
// pipes: records in clear or relabelled once TLS 1.3 protects a direction, content types the
// protocol does not define, trailing bytes, a message that spans a key change, suites and
// curves the client never offered, a revoked leaf stapled in TLS 1.3, an asynchronous RSA
// decryption of another size. Each is refused with its error. And the valid input that must be
// taken: a KeyUpdate split over two records, the premaster version of a ClientHello above
// TLS 1.2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/async_pkey.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_key_exchange.h"
#include "tls/q8z_record.h"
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

}  // namespace
