// A hostile peer against the hello, certificate and record-length checks: SSLv2-format hellos at
// the edges of their header, versions a ServerHello or a record header may carry, certificates
// whose key usage or extended key usage does not fit the role or the key exchange, and TLS 1.3
// records whose inner plaintext is padded past its limit.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"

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
        if (at + 5 + length > bytes.size()) break;
        out.push_back({bytes[at], Bytes(bytes.begin() + at + 5, bytes.begin() + at + 5 + length)});
        at += 5 + length;
    }
    return out;
}

void put_record(BytePipe &pipe, uint8_t type, const Bytes &body, uint8_t major = 3, uint8_t minor = 3) {
    const uint8_t header[5] = {type, major, minor, static_cast<uint8_t>(body.size() >> 8),
                               static_cast<uint8_t>(body.size())};
    pipe.bytes.insert(pipe.bytes.end(), header, header + 5);
    pipe.bytes.insert(pipe.bytes.end(), body.begin(), body.end());
}

void put_records(BytePipe &pipe, const std::vector<Record> &records) {
    for (const Record &r : records) put_record(pipe, r.type, r.body);
}

// What `peer` reads next: the description of the alert it got, -1 when none came.
int alert_the_peer_got(q8z_connection *peer) {
    Bytes got(100);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    clear_errno();
    if (q8z_recv(peer, got.data(), static_cast<ssize_t>(got.size()), &blocked) == -1 && q8z_errno == Q8Z_ERR_ALERT &&
        q8z_stuffer_data_available(&peer->alert_in) == 2) {
        return peer->alert_in.blob.data[peer->alert_in.read_cursor + 1];
    }
    return -1;
}

// ---- SSLv2-format hellos: only the record header's top bit marks one. ----

// An SSLv2 CLIENT-HELLO record (two-byte header) with the given version and the given cipher specs.
Bytes sslv2_hello(uint8_t major, uint8_t minor, const Bytes &specs) {
    Bytes body = {1, major, minor, 0, static_cast<uint8_t>(specs.size()), 0, 0, 0, 16};
    body.insert(body.end(), specs.begin(), specs.end());
    for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(0xC0 + i));
    Bytes record = {static_cast<uint8_t>(0x80 | (body.size() >> 8)), static_cast<uint8_t>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// A record header whose top bit is set but whose length cannot hold the SSLv2 message type and
// version is malformed input from the peer, refused as such, never an internal failure.
TEST(AttackSslv2, TinySslv2RecordIsMalformedInputNotAnInternalError) {
    for (const uint8_t length : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(int{length});
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        const Bytes wire = {0x80, length, 1, 3, 1};
        pair.c2s.bytes.insert(pair.c2s.bytes.end(), wire.begin(), wire.end());
        q8z_blocked_status blocked;
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE)) << q8z_debug_str_get();
        EXPECT_NE(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_INTERNAL);
    }
}

// The shortest SSLv2 header that names a message (length 3: type and version, no body) and a
// record whose first byte has the top bit but whose message is no CLIENT-HELLO are refused as bad
// messages.
TEST(AttackSslv2, EmptyOrForeignSslv2MessageIsABadMessage) {
    const Bytes cases[] = {
        {0x80, 3, 1, 3, 1},                    // CLIENT-HELLO with no body
        {0x80, 6, 4, 3, 1, 0, 0, 0},           // SERVER-HELLO
        {0x80, 6, 2, 3, 1, 0, 0, 0},           // CLIENT-MASTER-KEY
        {0xff, 0xff, 1, 3, 1, 0, 0, 0},        // length 0x7fff announced, peer then leaves
    };
    for (const Bytes &wire : cases) {
        SCOPED_TRACE(testing::PrintToString(wire));
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        pair.c2s.bytes.insert(pair.c2s.bytes.end(), wire.begin(), wire.end());
        pair.c2s.eof = true;
        q8z_blocked_status blocked;
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_NE(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_INTERNAL)
            << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
        EXPECT_FALSE(pair.server->handshake.handshake_type & NEGOTIATED);
    }
}

// After the handshake a record whose first byte has the top bit set is no record of this
// connection, on either side: a bad message. With a length too short for an SSLv2 header it is
// still the peer's malformed input. Either way the connection is over, as after any other bad
// record: closed, under blinding.
TEST(AttackSslv2, TopBitRecordAfterTheHandshakeIsABadMessage) {
    for (const uint8_t length : {uint8_t{1}, uint8_t{40}}) {
        for (const uint8_t version : {uint8_t{33}, uint8_t{34}}) {
            SCOPED_TRACE(std::to_string(length) + " " + std::to_string(version));
            HandshakePair pair(with_version(version));
            ASSERT_TRUE(pair.ok());
            ASSERT_EQ(pair.negotiate(), 0) << where(pair);
            Bytes wire = {0x80, length, 1, 3, 3};
            wire.resize(2 + std::max<size_t>(length, 3), 0);
            pair.s2c.bytes.insert(pair.s2c.bytes.end(), wire.begin(), wire.end());
            Bytes got(10);
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            clear_errno();
            EXPECT_EQ(q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked), -1);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE)) << q8z_debug_str_get();
            EXPECT_TRUE(pair.client->closed);
            EXPECT_GT(q8z_connection_get_delay(pair.client), 0u);
            uint8_t data[3] = {1, 2, 3};
            EXPECT_EQ(q8z_send(pair.client, data, 3, &blocked), -1) << "the connection still sends";
        }
    }
}

// An SSLv2 hello's version field is a ProtocolVersion: 0.2 is SSL 2.0, refused with
// protocol_version; 3.1 and 3.3 are answered with a TLS ServerHello of at most that version.
TEST(AttackSslv2, Sslv2HelloVersionsThatAreVersions) {
    struct Case {
        uint8_t major, minor;
        bool answered;  // else protocol_version
        uint8_t server_minor;
    };
    const Case cases[] = {{0, 2, false, 0}, {2, 0, false, 0}, {2, 255, false, 0}, {3, 1, true, 1}, {3, 3, true, 3}};
    const auto run = [](const Case &c) {
        HandshakeOptions options;
        options.suite = 0x002F;
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        const Bytes wire = sslv2_hello(c.major, c.minor, {0, 0, 0x2F});
        pair.c2s.bytes.insert(pair.c2s.bytes.end(), wire.begin(), wire.end());
        q8z_blocked_status blocked;
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        if (!c.answered) {
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED));
            EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
            const std::vector<Record> sent = take_records(pair.s2c);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].body, (Bytes{2, 70}));
            return;
        }
        EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_READ) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
        const std::vector<Record> sent = take_records(pair.s2c);
        ASSERT_FALSE(sent.empty());
        ASSERT_GE(sent[0].body.size(), 6u);
        EXPECT_EQ(sent[0].body[0], TLS_SERVER_HELLO);
        EXPECT_EQ(sent[0].body[4], 3);
        EXPECT_EQ(sent[0].body[5], c.server_minor);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        run(c);
    }
}

// An SSLv2 hello cannot negotiate TLS 1.3 (it has no extensions): one that announces 3.4 or 4.0 to
// a server that speaks TLS 1.3 gets TLS 1.2 at most (RFC 5246 Appendix E.1: the highest version
// both support, and an SSLv2 hello supports nothing past TLS 1.2), also when it lists a TLS 1.3
// suite; and a version that is no ProtocolVersion (2.13, 1.23 and 0.33, each 33 once taken as
// major x 10 + minor) is refused with protocol_version as the TLS record's hello refuses it.
TEST(AttackSslv2, Sslv2HelloVersionsThatAreNoTls12) {
    struct Case {
        uint8_t major, minor;
        uint16_t suite;  // the server's one suite, also the hello's one cipher spec
        bool answered;   // with a TLS 1.2 ServerHello; else protocol_version
    };
    const Case cases[] = {{3, 4, 0x002F, true},  {4, 0, 0x002F, true},  {3, 4, 0x1301, false},
                          {2, 13, 0x002F, false}, {1, 23, 0x002F, false}, {0, 33, 0x002F, false}};
    const auto run = [](const Case &c) {
        HandshakeOptions options;
        options.suite = c.suite;
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        const Bytes wire = sslv2_hello(c.major, c.minor, {0, static_cast<uint8_t>(c.suite >> 8), static_cast<uint8_t>(c.suite)});
        pair.c2s.bytes.insert(pair.c2s.bytes.end(), wire.begin(), wire.end());
        q8z_blocked_status blocked;
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_LE(pair.server->actual_protocol_version, 33);
        if (!c.answered) {
            // No TLS 1.3 for an SSLv2 hello: with only a TLS 1.3 suite nothing is in common.
            const int expected = c.suite == 0x1301 ? Q8Z_ERR_CIPHER_NOT_SUPPORTED : Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED;
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(expected)) << q8z_debug_str_get();
            return;
        }
        EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_READ) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
        const std::vector<Record> sent = take_records(pair.s2c);
        ASSERT_FALSE(sent.empty());
        ASSERT_GE(sent[0].body.size(), 6u);
        EXPECT_EQ(sent[0].body[0], TLS_SERVER_HELLO);
        EXPECT_EQ(sent[0].body[4], 3);
        EXPECT_EQ(sent[0].body[5], 3);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " suite " + std::to_string(c.suite));
        run(c);
    }
}

// An SSLv2 record after the first fragment of a TLS ClientHello is no hello: an SSLv2 hello is only
// ever the first bytes of the connection (RFC 5246 Appendix E.2), the two forms are not mixed, and
// the server reports a bad message, never an internal error.
TEST(AttackSslv2, Sslv2RecordAfterAPartialTlsHelloIsRefused) {
    HandshakeOptions options;
    options.suite = 0x002F;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    q8z_blocked_status blocked;
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    std::vector<Record> records = take_records(pair.c2s);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_GT(records[0].body.size(), 10u);
    put_record(pair.c2s, TLS_HANDSHAKE, Bytes(records[0].body.begin(), records[0].body.begin() + 10));
    const Bytes wire = sslv2_hello(3, 1, {0, 0, 0x2F});
    pair.c2s.bytes.insert(pair.c2s.bytes.end(), wire.begin(), wire.end());
    clear_errno();
    EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_NE(blocked, Q8Z_BLOCKED_ON_READ) << "the SSLv2 record was taken as the rest of the hello";
    EXPECT_NE(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_INTERNAL) << q8z_strerror_name(q8z_errno);
    EXPECT_FALSE(pair.server->client_hello.sslv2);
}

// A ClientHello split over records whose record-layer versions differ (3.1 then 3.3, as clients
// that start low do) is read: the record version of a hello is not checked (RFC 5246 Appendix E.1).
TEST(AttackHello, FragmentedHelloWithMixedRecordVersionsIsRead) {
    const uint8_t first_minor[] = {0, 1, 3};
    for (const uint8_t minor : first_minor) {
        SCOPED_TRACE(int{minor});
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        std::vector<Record> records = take_records(pair.c2s);
        ASSERT_EQ(records.size(), 1u);
        const Bytes &hello = records[0].body;
        ASSERT_GT(hello.size(), 3u);
        put_record(pair.c2s, TLS_HANDSHAKE, Bytes(hello.begin(), hello.begin() + 3), 3, minor);
        put_record(pair.c2s, TLS_HANDSHAKE, Bytes(hello.begin() + 3, hello.end()), 3, 3);
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_READ) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
        const std::vector<Record> sent = take_records(pair.s2c);
        ASSERT_FALSE(sent.empty());
        ASSERT_FALSE(sent[0].body.empty());
        EXPECT_EQ(sent[0].body[0], TLS_SERVER_HELLO);
    }
}

// ---- The client reading the server's versions. ----

// A ServerHello's legacy_version is a ProtocolVersion too: in TLS 1.2 one that is no version this
// library speaks (2.13, 1.23 and 0.33 read as 33 once taken as major x 10 + minor) is refused with
// protocol_version; in TLS 1.3 a legacy_version of 3.0 is refused with protocol_version (RFC 8446
// Appendix D.5).
TEST(AttackServerHello, LegacyVersionsThatAreNoVersionAreRefused) {
    struct Case {
        const char *name;
        uint8_t version;
        uint8_t legacy[2];
    };
    const Case cases[] = {
        {"TLS 1.2, 2.13", 33, {2, 13}},
        {"TLS 1.2, 1.23", 33, {1, 23}},
        {"TLS 1.2, 0.33", 33, {0, 33}},
        {"TLS 1.3, 3.0", 34, {3, 0}},
        {"TLS 1.3, 2.0", 34, {2, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(with_version(c.version));
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
        std::vector<Record> records = take_records(pair.s2c);
        ASSERT_FALSE(records.empty());
        ASSERT_GE(records[0].body.size(), 6u);
        ASSERT_EQ(records[0].body[0], TLS_SERVER_HELLO);
        records[0].body[4] = c.legacy[0];
        records[0].body[5] = c.legacy[1];
        put_records(pair.s2c, records);
        clear_errno();
        EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED))
            << q8z_debug_str_get();
    }
}

// Once the version is set, every record carries it: a TLS 1.2 record whose header reads 2.13, 1.23
// or 0.33 (each 33 once taken as major x 10 + minor) is refused.
TEST(AttackRecords, RecordVersionThatIsNoVersionIsRefused) {
    const uint8_t versions[][2] = {{2, 13}, {1, 23}, {0, 33}};
    for (const auto &v : versions) {
        SCOPED_TRACE(std::to_string(v[0]) + "." + std::to_string(v[1]));
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        Bytes data = bytes_of("data");
        q8z_blob b = blob_of(data);
        ASSERT_EQ(q8z_record_write(pair.server, TLS_APPLICATION_DATA, &b), 4);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_EQ(q8z_flush(pair.server, &blocked), 0);
        ASSERT_GE(pair.s2c.bytes.size(), 5u);
        pair.s2c.bytes[1] = v[0];
        pair.s2c.bytes[2] = v[1];
        Bytes got(10);
        clear_errno();
        EXPECT_EQ(q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE));
    }
}

// ---- Certificates for the role and for the key exchange. ----

struct CertCase {
    const char *name;
    uint16_t suite;
    uint8_t version;
    const char *leaf;  // the key's leaf in the test PKI
    std::vector<std::pair<std::string, std::string>> extensions;
    bool client_certificate;  // the certificate is the client's (else the server's)
    bool accepted;
};

int run_cert_case(const CertCase &c) {
    HandshakeOptions options = with_version(c.version);
    options.suite = c.suite;
    const std::string pem = issue_test_leaf_pem(c.leaf, c.extensions);
    if (pem.empty()) {
        ADD_FAILURE() << "cannot issue the certificate";
        return -1;
    }
    if (c.client_certificate) {
        options.client_auth = Q8Z_CERT_AUTH_REQUIRED;
        options.client_leaf = c.leaf;
        options.client_leaf_pem = pem;
    } else {
        options.server_leaf = c.leaf;
        options.server_leaf_pem = pem;
    }
    HandshakePair pair(options);
    if (!pair.ok()) {
        ADD_FAILURE() << "cannot set the pair up";
        return -1;
    }
    const int error = pair.negotiate();
    if (error != 0) {
        const int refuser_error = c.client_certificate ? pair.server_error : pair.client_error;
        EXPECT_EQ(refuser_error, error) << "the other side refused: " << where(pair);
    }
    return error;
}

// Certificates whose extensions allow the role: accepted. Those issued for another purpose only
// (extended key usage, Netscape certificate type, a key usage no TLS peer of that role may have)
// are refused with the error that names it.
TEST(AttackCertificates, ExtendedKeyUsageAndCertTypeForTheRole) {
    const CertCase cases[] = {
        {"server: serverAuth and clientAuth", 0xC02F, 33, "leaf_rsa", {{"extendedKeyUsage", "serverAuth, clientAuth"}}, false, true},
        {"server: critical serverAuth", 0x1301, 34, "leaf_rsa", {{"extendedKeyUsage", "critical, serverAuth"}}, false, true},
        {"server: critical OCSPSigning only", 0xC02F, 33, "leaf_rsa", {{"extendedKeyUsage", "critical, OCSPSigning"}}, false, false},
        {"server: emailProtection, codeSigning", 0x1301, 34, "leaf_rsa", {{"extendedKeyUsage", "emailProtection, codeSigning"}}, false, false},
        {"server: nsCertType server", 0xC02F, 33, "leaf_rsa", {{"nsCertType", "server"}}, false, true},
        {"server: nsCertType client only", 0xC02F, 33, "leaf_rsa", {{"nsCertType", "client"}}, false, false},
        {"server: ECDSA, clientAuth only", 0xC02B, 33, "leaf_ec256", {{"extendedKeyUsage", "clientAuth"}}, false, false},
        {"client: clientAuth", 0xC02F, 33, "leaf_rsa", {{"extendedKeyUsage", "clientAuth"}}, true, true},
        {"client: nsCertType client", 0x1301, 34, "leaf_rsa", {{"nsCertType", "client"}}, true, true},
        {"client: nsCertType server only", 0x1301, 34, "leaf_rsa", {{"nsCertType", "server"}}, true, false},
        {"server: anyExtendedKeyUsage with serverAuth", 0x1301, 34, "leaf_rsa", {{"extendedKeyUsage", "serverAuth, 1.3.6.1.4.1.311.10.3.3, anyExtendedKeyUsage"}}, false, true},
        // anyExtendedKeyUsage alone does not name serverAuth: refused, as libssl refuses it (RFC
        // 5280 section 4.2.1.12 lets an application that needs a purpose do so).
        {"server: anyExtendedKeyUsage only", 0xC02F, 33, "leaf_rsa", {{"extendedKeyUsage", "anyExtendedKeyUsage"}}, false, false},
        {"client: serverAuth only, TLS 1.3", 0x1301, 34, "leaf_rsa", {{"extendedKeyUsage", "serverAuth"}}, true, false},
        {"client: keyUsage keyEncipherment only", 0x1301, 34, "leaf_rsa", {{"keyUsage", "critical, keyEncipherment"}}, true, false},
        {"server: keyUsage keyCertSign only", 0xC02F, 33, "leaf_rsa", {{"keyUsage", "critical, keyCertSign"}}, false, false},
    };
    for (const CertCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int error = run_cert_case(c);
        EXPECT_STREQ(q8z_strerror_name(error), q8z_strerror_name(c.accepted ? 0 : Q8Z_ERR_CERT_INVALID_PURPOSE));
    }
}

// The key usage must allow what the handshake does with the key: signing for ECDHE and for every
// TLS 1.3 CertificateVerify (digitalSignature: RFC 8446 section 4.4.2.2, RFC 5246 section 7.4.2,
// RFC 8422 section 5.3), encryption for RSA key exchange (keyEncipherment: RFC 5246 section
// 7.4.2). A certificate whose key usage has the needed bit is accepted; the next test holds the
// ones that leave it out.
TEST(AttackCertificates, KeyUsageThatAllowsTheKeyExchangeIsAccepted) {
    const CertCase cases[] = {
        {"TLS 1.3 RSA, digitalSignature", 0x1301, 34, "leaf_rsa", {{"keyUsage", "critical, digitalSignature"}}, false, true},
        {"TLS 1.2 ECDHE_RSA, digitalSignature", 0xC02F, 33, "leaf_rsa", {{"keyUsage", "critical, digitalSignature"}}, false, true},
        {"TLS 1.2 RSA, keyEncipherment", 0x009C, 33, "leaf_rsa", {{"keyUsage", "critical, keyEncipherment"}}, false, true},
        {"TLS 1.2 ECDHE_ECDSA, digitalSignature", 0xC02B, 33, "leaf_ec256", {{"keyUsage", "critical, digitalSignature"}}, false, true},
        {"TLS 1.3 client, digitalSignature", 0x1301, 34, "leaf_rsa", {{"keyUsage", "critical, digitalSignature"}}, true, true},
    };
    for (const CertCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_cert_case(c), 0);
    }
}

// A server certificate whose key usage leaves out the bit its key exchange needs is refused (a
// peer that checks, gnutls-cli, refuses the TLS 1.3 case with "Key usage violation").
TEST(AttackCertificates, KeyUsageWithoutTheNeededBitIsRefused) {
    const CertCase cases[] = {
        {"TLS 1.3 RSA, keyEncipherment only", 0x1301, 34, "leaf_rsa", {{"keyUsage", "critical, keyEncipherment"}}, false, false},
        {"TLS 1.2 ECDHE_RSA, keyEncipherment only", 0xC02F, 33, "leaf_rsa", {{"keyUsage", "critical, keyEncipherment"}}, false, false},
        {"TLS 1.2 RSA, digitalSignature only", 0x009C, 33, "leaf_rsa", {{"keyUsage", "critical, digitalSignature"}}, false, false},
        {"TLS 1.2 ECDHE_ECDSA, keyAgreement only", 0xC02B, 33, "leaf_ec256", {{"keyUsage", "critical, keyAgreement"}}, false, false},
        {"TLS 1.3 ECDSA, keyAgreement only", 0x1301, 34, "leaf_ec256", {{"keyUsage", "critical, keyAgreement"}}, false, false},
    };
    for (const CertCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int error = run_cert_case(c);
        EXPECT_NE(error, 0) << "the handshake completed";
    }
}

// ---- TLS 1.3 inner plaintext: at most 2^14 + 1 bytes with its padding. ----

// HKDF-Expand-Label (RFC 8446 section 7.1) with SHA-256 and an empty context.
Bytes expand_label(const uint8_t *secret, const std::string &label, size_t length) {
    const std::string full = "tls13 " + label;
    Bytes info = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    Bytes out(length);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(secret), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    if (!ok) {
        ADD_FAILURE() << "HKDF-Expand-Label failed";
        return {};
    }
    return out;
}

// One TLS 1.3 TLS_AES_128_GCM_SHA256 record as the server would seal it for the client's next read:
// the inner plaintext is given whole (content, type, zeros), so its padding is the test's.
Bytes seal_tls13_from_server(q8z_connection *client, const Bytes &inner) {
    const uint8_t *secret = client->secrets.tls13.server_app_secret;
    const Bytes key = expand_label(secret, "key", 16);
    Bytes nonce = expand_label(secret, "iv", 12);
    if (key.empty() || nonce.empty()) return {};
    const uint8_t *seq = client->secure.server_sequence_number;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= seq[i];
    const size_t length = inner.size() + 16;
    const uint8_t aad[5] = {TLS_APPLICATION_DATA, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    Bytes body(length);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool sealed = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                        EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof(aad)) == 1 &&
                        EVP_EncryptUpdate(ctx, body.data(), &n, inner.data(), static_cast<int>(inner.size())) == 1 &&
                        EVP_EncryptFinal_ex(ctx, body.data() + n, &n) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body.data() + inner.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!sealed) {
        ADD_FAILURE() << "cannot seal the record";
        return {};
    }
    return body;
}

struct InnerCase {
    const char *name;
    size_t content;
    size_t zeros;
    uint8_t type = TLS_APPLICATION_DATA;  // the inner content type
};

// Delivers one sealed TLS 1.3 record of `content` bytes of application data and `zeros` bytes of
// padding to the client; the bytes q8z_recv returned (-1 on failure) and the alert the server got.
void deliver_inner(const InnerCase &c, ssize_t *read, int *error, int *alert) {
    HandshakePair pair(with_version(34));
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    Bytes inner(c.content, 0x5a);
    inner.push_back(c.type);
    inner.resize(inner.size() + c.zeros, 0);
    const Bytes body = seal_tls13_from_server(pair.client, inner);
    ASSERT_FALSE(body.empty());
    put_record(pair.s2c, TLS_APPLICATION_DATA, body);
    Bytes got(c.content + 10);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    clear_errno();
    *read = q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked);
    *error = q8z_errno;
    if (*read == static_cast<ssize_t>(c.content) && c.content > 0) {
        EXPECT_EQ(got[c.content - 1], 0x5a);
    }
    *alert = *read < 0 ? alert_the_peer_got(pair.server) : -1;
}

// The sealing above is right: a record of 2^14 bytes of content, and one of 2^14 bytes of padding
// with no content, are each exactly 2^14 + 1 bytes of inner plaintext and are read.
TEST(AttackRecords, Tls13InnerPlaintextAtTheLimitIsRead) {
    const InnerCase cases[] = {{"2^14 content", 16384, 0}, {"2^14 zeros", 0, 16384}, {"10 content, 100 zeros", 10, 100}};
    for (const InnerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ssize_t read = 0;
        int error = 0;
        int alert = 0;
        deliver_inner(c, &read, &error, &alert);
        if (c.content == 0) {
            // An empty application data record: nothing to return yet, the client waits for more.
            EXPECT_EQ(read, -1);
            EXPECT_STREQ(q8z_strerror_name(error), q8z_strerror_name(Q8Z_ERR_IO_BLOCKED));
        } else {
            EXPECT_EQ(read, static_cast<ssize_t>(c.content)) << q8z_strerror_name(error);
        }
    }
}

// RFC 8446 section 5.4: the whole TLSInnerPlaintext, padding included, is at most 2^14 + 1 bytes;
// a longer one is a record_overflow.
TEST(AttackRecords, Tls13InnerPlaintextPaddedPastTheLimitIsARecordOverflow) {
    const InnerCase cases[] = {{"2^14 content, 1 zero", 16384, 1},
                               {"2^14 content, 16 zeros", 16384, 16},
                               {"100 content, zeros to 2^14 + 2", 100, 16385 - 100},
                               {"no content, 2^14 + 1 zeros", 0, 16385}};
    for (const InnerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ssize_t read = 0;
        int error = 0;
        int alert = 0;
        deliver_inner(c, &read, &error, &alert);
        EXPECT_EQ(read, -1);
        EXPECT_STREQ(q8z_strerror_name(error), q8z_strerror_name(Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE));
        EXPECT_EQ(alert, 22);
    }
}

// Past 2^14 + 17 bytes of inner plaintext the record is refused with record_overflow, which the
// peer gets.
TEST(AttackRecords, Tls13InnerPlaintextFarPastTheLimitIsARecordOverflow) {
    const InnerCase cases[] = {{"2^14 content, 17 zeros", 16384, 17}, {"2^14 content, 200 zeros", 16384, 200}};
    for (const InnerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ssize_t read = 0;
        int error = 0;
        int alert = 0;
        deliver_inner(c, &read, &error, &alert);
        EXPECT_EQ(read, -1);
        EXPECT_STREQ(q8z_strerror_name(error), q8z_strerror_name(Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE));
        EXPECT_EQ(alert, 22);
    }
}

// Zero-length records: application data may be empty (RFC 5246 section 6.2.1, RFC 8446 section
// 5.4); an empty record is never read as the end of the stream, and the data after it arrives.
// Handshake and alert records may not be empty (RFC 8446 section 5.1): refused.
TEST(AttackRecords, EmptyRecords) {
    // TLS 1.3, sealed by the test: empty application data, then data.
    {
        HandshakePair pair(with_version(34));
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        for (int i = 0; i < 200; ++i) {
            const Bytes body = seal_tls13_from_server(pair.client, {TLS_APPLICATION_DATA});
            ASSERT_FALSE(body.empty());
            put_record(pair.s2c, TLS_APPLICATION_DATA, body);
            // The client's read sequence number moves only as it reads: read each in turn.
            Bytes got(10);
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            clear_errno();
            ASSERT_EQ(q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked), -1);
            ASSERT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_IO_BLOCKED));
        }
        // The server's own writer has not counted the test's records: the data is sealed here too.
        const Bytes body = seal_tls13_from_server(pair.client, {1, 2, 3, TLS_APPLICATION_DATA});
        ASSERT_FALSE(body.empty());
        put_record(pair.s2c, TLS_APPLICATION_DATA, body);
        Bytes got(10);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        EXPECT_EQ(q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked), 3)
            << q8z_strerror_name(q8z_errno);
    }
    // TLS 1.3: an empty alert record.
    {
        HandshakePair pair(with_version(34));
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        const Bytes body = seal_tls13_from_server(pair.client, {TLS_ALERT});
        ASSERT_FALSE(body.empty());
        put_record(pair.s2c, TLS_APPLICATION_DATA, body);
        Bytes got(10);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        clear_errno();
        EXPECT_EQ(q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked), -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE)) << q8z_debug_str_get();
    }
    // TLS 1.2: a run of empty application data records from the peer's writer, then data.
    {
        HandshakePair pair(with_version(33));
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        q8z_blob b{};
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(q8z_record_write(pair.server, TLS_APPLICATION_DATA, &b), 0) << q8z_strerror_name(q8z_errno);
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            ASSERT_EQ(q8z_flush(pair.server, &blocked), 0);
        }
        EXPECT_TRUE(pair.echo(pair.server, pair.client, {1, 2, 3}));
    }
}

// RFC 8446 section 5.1: handshake records are never empty; an empty one after the handshake is a
// bad message, as it is during the handshake (StateMachineHostile in the handshake tests).
TEST(AttackRecords, EmptyTls13HandshakeRecordIsABadMessage) {
    HandshakePair pair(with_version(34));
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    const Bytes body = seal_tls13_from_server(pair.client, {TLS_HANDSHAKE});
    ASSERT_FALSE(body.empty());
    put_record(pair.s2c, TLS_APPLICATION_DATA, body);
    Bytes got(10);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    clear_errno();
    EXPECT_EQ(q8z_recv(pair.client, got.data(), static_cast<ssize_t>(got.size()), &blocked), -1);
    EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(Q8Z_ERR_BAD_MESSAGE)) << q8z_debug_str_get();
}

}  // namespace
