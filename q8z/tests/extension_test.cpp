// The extension framework (parsing, request bookkeeping, list order, absence), the TLS 1.2
// extension bodies byte by byte, the application protocol lists, the key-exchange methods and
// CertificateStatus, and the key-log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/application_protocols.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_application_protocols.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_key_log.h"
#include "tls/q8z_kex.h"

using namespace q8z_test;

namespace {

// Appends byte by byte (g++ 12 misreads the bounds of a vector insert here).
void append(Bytes &out, const Bytes &more) {
    // The walk reads more while out grows, so the two must be different vectors: push_back may
    // reallocate and would invalidate a range over the same storage.
    for (uint8_t b : more) out.push_back(b);
}
void append(Bytes &out, const std::string &more) {
    // The cast keeps the byte value as it is, also where char is signed and the character lies
    // above 0x7f.
    for (char c : more) out.push_back(static_cast<uint8_t>(c));
}

// One extension: u16 type, u16 length, body.
Bytes ext(uint16_t type, const Bytes &body) {
    // Both numbers go out high byte first and are cut to 16 bits, so a body has to stay below
    // 65,536 bytes for the length to be true. ext(16, five bytes) starts with 00 10 00 05.
    // Malformed blocks can't be made this way and are spelled out as raw bytes in the tests.
    Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(body.size() >> 8),
                 static_cast<uint8_t>(body.size())};
    append(out, body);
    return out;
}

// An extension block: u16 total, then the extensions.
Bytes block(const std::vector<Bytes> &extensions) {
    Bytes inner;
    for (const Bytes &e : extensions) append(inner, e);
    // The total counts the extension headers too. One server_name extension with a two-byte body
    // is 6 bytes, which gives 00 06 00 00 00 02 00 00, and an empty vector gives 00 00, a block
    // that is present but empty.
    Bytes out = {static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())};
    append(out, inner);
    return out;
}

// A growable output stuffer.
struct Out {
    q8z_stuffer s{};
    // EXPECT is used here and in the destructor because a fatal ASSERT returns from the function,
    // which googletest does not allow in constructors and destructors. The 64 bytes are just the
    // starting size, as the stuffer grows.
    Out() { EXPECT_EQ(q8z_stuffer_growable_alloc(&s, 64), 0); }
    ~Out() { EXPECT_EQ(q8z_stuffer_free(&s), 0); }
    // Copies what lies between the read and the write cursor without moving either, so it can be
    // called again and the stuffer can still be written to afterwards.
    Bytes bytes() const { return Bytes(s.blob.data + s.read_cursor, s.blob.data + s.write_cursor); }
};

// A read stuffer over a copy of the bytes.
struct In {
    Bytes data;
    q8z_stuffer s{};
    // The stuffer points into data and doesn't own it, so views that a parser keeps stay valid
    // just as long as this object. A copied In would have a stuffer that still points into the
    // first one's vector. Empty input becomes a null pointer with size 0.
    explicit In(Bytes d) : data(std::move(d)) {
        q8z_blob b{};
        b.data = data.empty() ? nullptr : data.data();
        b.size = static_cast<uint32_t>(data.size());
        EXPECT_EQ(q8z_stuffer_init(&s, &b), 0);
        // After init the stuffer counts as empty. Moving the write cursor over the bytes already
        // in the buffer is what makes them available to read.
        EXPECT_EQ(q8z_stuffer_skip_write(&s, b.size), 0);
    }
};

// A connection of either role under a policy, with an RSA certificate, at a version.
struct Endpoint {
    // Members are destroyed in reverse order, so the connection goes first and the chain and the
    // config it uses go after it. Keep conn declared last.
    Config config;
    Chain rsa{"leaf_rsa", {"int"}};
    Conn conn;
    // No hello is exchanged, so the three version fields are set by hand, after the config is
    // attached. The default is TLS 1.2 even under a policy such as default_tls13, so a test that
    // needs TLS 1.3 behaviour has to pass Q8Z_TLS13. Only a server puts its certificate into the
    // store.
    Endpoint(q8z_mode mode, const char *policy, uint8_t version = Q8Z_TLS12) : conn(mode) {
        if (mode == Q8Z_SERVER) {
            EXPECT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa.c));
        }
        EXPECT_Q8Z_OK(q8z_config_set_cipher_preferences(config.c, policy));
        EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
        conn.c->client_protocol_version = version;
        conn.c->server_protocol_version = version;
        conn.c->actual_protocol_version = version;
    }
    q8z_connection *c() { return conn.c; }
};

// Goes through q8z_extension_recv, so the request bookkeeping and the version rules apply as well
// as the body parser. The buffer dies on return, so a test that looks at a view kept by the
// connection must hold its own In instead, as the KEM list test does.
int recv_body(const q8z_extension_type &record, q8z_connection *conn, const Bytes &body) {
    In in(body);
    return q8z_extension_recv(&record, conn, &in.s);
}

// Calls the record's send function directly. That gives the bare body without type and length,
// asks no should_send predicate and leaves the request bits alone. Tests that need the header, the
// predicate or the sent bit call q8z_extension_send.
Bytes send_body(const q8z_extension_type &record, q8z_connection *conn) {
    Out out;
    EXPECT_Q8Z_OK(record.send(conn, &out.s));
    return out.bytes();
}

// The bit set is indexed by the internal id, not by the type on the wire, so callers convert with
// q8z_extension_iana_value_to_id first. Id 11, for example, is bit 3 of byte 1.
bool received(q8z_connection *conn, q8z_extension_type_id id) {
    return (conn->extension_requests_received[id / 8] >> (id % 8)) & 1;
}
bool sent(q8z_connection *conn, q8z_extension_type_id id) {
    return (conn->extension_requests_sent[id / 8] >> (id % 8)) & 1;
}

class ExtensionTest : public ::testing::Test {
  protected:
    // Error names are compared against q8z_errno, so a value left by an earlier test must not be
    // there when the next one starts.
    void SetUp() override { clear_errno(); }
};

// ---- Framework ----

TEST_F(ExtensionTest, ParsingBlocks) {
    // Parsing a list looks at the framing alone, so these bodies need not be complete. With their
    // four header bytes the three extensions take 6, 9 and 5 bytes.
    const Bytes sni = ext(0, {0x00, 0x00});
    const Bytes alpn = ext(16, {0x00, 0x03, 0x02, 'h', '2'});
    const Bytes unknown = ext(0x1234, {0xAA});
    struct Case {
        const char *name;
        Bytes message;
        q8z_error error; // Q8Z_ERR_OK: parses
        uint16_t count;
    };
    // Fewer than two bytes count as no block and succeed. Repeating a type is refused for a
    // recognised extension but not for an unknown one. In the failing rows the lengths disagree:
    // 00 09 announces nine bytes where four follow, the next has an extension of length 9 with one
    // byte left, and the last ends inside the length field.
    const std::vector<Case> cases = {
        {"no block at all", {}, Q8Z_ERR_OK, 0},
        {"one byte where a block would be", {0x00}, Q8Z_ERR_OK, 0},
        {"empty block", {0x00, 0x00}, Q8Z_ERR_OK, 0},
        {"unknown between known", block({sni, unknown, alpn}), Q8Z_ERR_OK, 3},
        {"two unknown of one type", block({unknown, unknown}), Q8Z_ERR_OK, 2},
        {"duplicate server_name", block({sni, sni}), Q8Z_ERR_DUPLICATE_EXTENSION, 0},
        {"block longer than message", {0x00, 0x09, 0x00, 0x00, 0x00, 0x00}, Q8Z_ERR_BAD_MESSAGE, 0},
        {"extension past block", {0x00, 0x05, 0x00, 0x10, 0x00, 0x09, 0x00}, Q8Z_ERR_BAD_MESSAGE, 0},
        {"truncated header", {0x00, 0x03, 0x00, 0x10, 0x00}, Q8Z_ERR_BAD_MESSAGE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        In in(c.message);
        q8z_parsed_extensions_list parsed{};
        // Each row starts with a cleared error, so the name compared below comes from this parse
        // and not from the row before.
        clear_errno();
        const int rc = q8z_extension_list_parse(&in.s, &parsed);
        if (c.error != Q8Z_ERR_OK) {
            EXPECT_LT(rc, 0);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
            // After a failed parse the contents of the list are not looked at, so the count given
            // in a failing row has no effect.
            continue;
        }
        ASSERT_Q8Z_OK(rc);
        EXPECT_EQ(parsed.count, c.count);
    }
    // The wire indexes count every extension, recognised or not (pre_shared_key must be the last
    // of all); the views point into the message.
    In in(block({sni, unknown, alpn}));
    q8z_parsed_extensions_list parsed{};
    ASSERT_Q8Z_OK(q8z_extension_list_parse(&in.s, &parsed));
    // Slots are found by internal id, while wire_index records the position in the message. ALPN
    // is third on the wire and therefore has index 2, although the unknown extension before it has
    // no slot of its own.
    const q8z_parsed_extension &name = parsed.parsed_extensions[q8z_extension_iana_value_to_id(0)];
    const q8z_parsed_extension &protocols = parsed.parsed_extensions[q8z_extension_iana_value_to_id(16)];
    EXPECT_EQ(name.wire_index, 0);
    EXPECT_EQ(protocols.wire_index, 2);
    EXPECT_EQ(protocols.extension.size, 5u);
    // The offset is 2 for the block length, 6 for server_name, 5 for the unknown extension and 4
    // for the ALPN header, 17 in all. Equal pointers show that the parser copies nothing, so the
    // message must outlive the list.
    EXPECT_EQ(protocols.extension.data, in.data.data() + 2 + sni.size() + unknown.size() + 4);
    EXPECT_EQ(parsed.raw.size, in.data.size() - 2);
}

TEST_F(ExtensionTest, ListIdsAndMisuse) {
    const q8z_extension_type_list *list = nullptr;
    // Q8Z_EXTENSION_LIST_IDS_COUNT is one past the last valid id, the smallest value the bounds
    // check has to refuse.
    EXPECT_Q8Z_FAIL(q8z_extension_type_list_get(Q8Z_EXTENSION_LIST_IDS_COUNT, &list), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(q8z_extension_type_list_get(Q8Z_EXTENSION_LIST_EMPTY, nullptr), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_extension_type_list_get(Q8Z_EXTENSION_LIST_CLIENT_HELLO, &list));
    // Both ends of the list are pinned. A new ClientHello record changes the count and must go
    // before the pre_shared_key one, because TLS 1.3 requires that extension to be the last in the
    // message.
    EXPECT_EQ(list->count, 18);
    EXPECT_EQ(list->extension_types[0], &q8z_client_supported_versions_extension);
    EXPECT_EQ(list->extension_types[17], &q8z_client_psk_extension);
    // An empty list still writes its two length bytes (EncryptedExtensions without extensions).
    Endpoint server(Q8Z_SERVER, "20150306");
    Out out;
    ASSERT_Q8Z_OK(q8z_extension_list_send(Q8Z_EXTENSION_LIST_EMPTY, server.c(), &out.s));
    EXPECT_EQ(to_hex(out.bytes()), "0000");
    // A parsed slot whose type is not the record's.
    Bytes body = {0x00};
    q8z_parsed_extensions_list parsed{};
    // The server_name slot is filled by hand with type 16. Processing must notice that the slot
    // and the record disagree, and it empties the slot even though it fails, so the same extension
    // can't be processed a second time.
    parsed.parsed_extensions[q8z_extension_iana_value_to_id(0)] = {16, blob_of(body), 0};
    EXPECT_Q8Z_FAIL(q8z_extension_process(&q8z_client_server_name_extension, server.c(), &parsed),
                    Q8Z_ERR_INVALID_PARSED_EXTENSIONS);
    EXPECT_EQ(parsed.parsed_extensions[q8z_extension_iana_value_to_id(0)].extension.data, nullptr);
    EXPECT_Q8Z_FAIL(q8z_extension_process(&q8z_client_server_name_extension, server.c(), nullptr), Q8Z_ERR_NULL);
}

TEST_F(ExtensionTest, ResponsesNeedTheirRequest) {
    Endpoint client(Q8Z_CLIENT, "20150306");
    // ALPN answered although the client sent none.
    Bytes hello = block({ext(16, {0x00, 0x03, 0x02, 'h', '2'})});
    In in(hello);
    // The request bit for ALPN was never set on this client, so the well-formed body does not
    // help: the response is refused for lack of a request.
    EXPECT_Q8Z_FAIL(q8z_server_extensions_recv(client.c(), &in.s), Q8Z_ERR_UNSUPPORTED_EXTENSION);
    // renegotiation_info from a server is not a response: it needs no request and sets its bit.
    In reneg(block({ext(0xff01, {0x00})}));
    ASSERT_Q8Z_OK(q8z_server_extensions_recv(client.c(), &reneg.s));
    EXPECT_EQ(client.c()->secure_renegotiation, 1);
    EXPECT_TRUE(received(client.c(), q8z_extension_iana_value_to_id(0xff01)));
    // A server never writes a response the client did not ask for.
    Endpoint server(Q8Z_SERVER, "20150306");
    std::strcpy(server.c()->application_protocol, "h2");
    Out out;
    // A protocol has been chosen, but the received bit for ALPN is clear. The call still succeeds
    // and writes nothing, not even a header, so callers can run through a whole list without
    // treating a skipped response as an error.
    ASSERT_Q8Z_OK(q8z_extension_send(&q8z_server_alpn_extension, server.c(), &out.s));
    EXPECT_TRUE(out.bytes().empty());
    // Absence of a response is not reported when the request was not sent.
    EXPECT_Q8Z_OK(q8z_extension_is_missing(&q8z_server_alpn_extension, client.c()));
}

TEST_F(ExtensionTest, Tls13OnlyRecordsOnTls12AreIgnored) {
    Endpoint server(Q8Z_SERVER, "default_tls13");
    Endpoint client(Q8Z_CLIENT, "default_tls13");
    struct Case {
        const q8z_extension_type *record;
        q8z_connection *conn;
    };
    // Both endpoints stand at TLS 1.2 although their policy allows 1.3. The body 01 02 03 is the
    // same for all six records and is never parsed: receiving succeeds, the received bit stays
    // clear, and absence is no error either.
    for (const Case &c : {Case{&q8z_client_psk_extension, server.c()}, Case{&q8z_client_key_share_extension, server.c()},
                          Case{&q8z_psk_key_exchange_modes_extension, server.c()},
                          Case{&q8z_quic_transport_parameters_extension, server.c()},
                          Case{&q8z_server_key_share_extension, client.c()}, Case{&q8z_server_cookie_extension, client.c()}}) {
        SCOPED_TRACE(c.record->iana_value);
        EXPECT_Q8Z_OK(recv_body(*c.record, c.conn, {0x01, 0x02, 0x03}));
        EXPECT_FALSE(received(c.conn, q8z_extension_iana_value_to_id(c.record->iana_value)));
        EXPECT_Q8Z_OK(q8z_extension_is_missing(c.record, c.conn));
    }
    // The ClientHello's cookie record is a response: unasked for, it is refused at any version.
    EXPECT_Q8Z_FAIL(recv_body(q8z_client_cookie_extension, server.c(), {0x00}), Q8Z_ERR_UNSUPPORTED_EXTENSION);
    // The TLS 1.3 CertificateRequest needs signature_algorithms.
    q8z_parsed_extensions_list none{};
    // An all-empty list takes the path for missing extensions. The client still stands at TLS 1.2
    // here, so unlike the records above this one is not skipped below TLS 1.3.
    EXPECT_Q8Z_FAIL(q8z_extension_list_process(Q8Z_EXTENSION_LIST_CERT_REQ, client.c(), &none), Q8Z_ERR_MISSING_EXTENSION);
}

TEST_F(ExtensionTest, ClientHelloWithoutBlockRunsTheMissingHandlers) {
    Endpoint server(Q8Z_SERVER, "20150306");
    ASSERT_Q8Z_OK(q8z_config_enable_quic(server.config.c));
    // The state is set to unknown first, so that the change to not requested can only come from
    // the handler that runs for an absent extension.
    server.c()->early_data_state = Q8Z_UNKNOWN_EARLY_DATA_STATE;
    In in({});
    ASSERT_Q8Z_OK(q8z_extension_list_recv(Q8Z_EXTENSION_LIST_CLIENT_HELLO, server.c(), &in.s));
    // early_data (all versions) ran; QUIC transport parameters (TLS 1.3 only) did not complain.
    EXPECT_EQ(server.c()->early_data_state, Q8Z_EARLY_DATA_NOT_REQUESTED);
    // early_data in a TLS 1.2 ClientHello: requested (and refused later); only in the first one.
    server.c()->early_data_state = Q8Z_UNKNOWN_EARLY_DATA_STATE;
    ASSERT_Q8Z_OK(recv_body(q8z_client_early_data_indication_extension, server.c(), {}));
    EXPECT_EQ(server.c()->early_data_state, Q8Z_EARLY_DATA_REQUESTED);
    // A message number above zero stands for a later point in the handshake than the first
    // ClientHello, where the same empty body is refused. It is put back to 0 so that the checks
    // below start from the first message again.
    server.c()->handshake.message_number = 2;
    EXPECT_Q8Z_FAIL(recv_body(q8z_client_early_data_indication_extension, server.c(), {}), Q8Z_ERR_UNSUPPORTED_EXTENSION);
    server.c()->handshake.message_number = 0;
    // On TLS 1.3 the QUIC record's absence is an error.
    server.c()->actual_protocol_version = Q8Z_TLS13;
    q8z_parsed_extensions_list none{};
    EXPECT_Q8Z_FAIL(q8z_extension_process(&q8z_quic_transport_parameters_extension, server.c(), &none),
                    Q8Z_ERR_MISSING_EXTENSION);
}

TEST_F(ExtensionTest, ClientHelloIsWrittenInListOrder) {
    Endpoint client(Q8Z_CLIENT, "20150306");
    // Name, protocols and status request are set because their extensions are left out when there
    // is nothing to say. The expected list below depends on these three settings and on the
    // policy.
    std::strcpy(client.c()->server_name, "example.com");
    const char *const protocols[] = {"h2"};
    ASSERT_Q8Z_OK(q8z_config_set_protocol_preferences(client.config.c, protocols, 1));
    ASSERT_Q8Z_OK(q8z_config_set_status_request_type(client.config.c, Q8Z_STATUS_REQUEST_OCSP));
    Out out;
    ASSERT_Q8Z_OK(q8z_extension_list_send(Q8Z_EXTENSION_LIST_CLIENT_HELLO, client.c(), &out.s));
    In in(out.bytes());
    uint16_t total = 0;
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint16(&in.s, &total));
    EXPECT_EQ(total, in.data.size() - 2);
    std::vector<uint16_t> types;
    // Walks header by header and skips the bodies. If a length were wrong, the next header would
    // be read from the wrong place, and either a read would fail or the list of types would
    // differ.
    while (q8z_stuffer_data_available(&in.s) > 0) {
        uint16_t type = 0, length = 0;
        ASSERT_Q8Z_OK(q8z_stuffer_read_uint16(&in.s, &type));
        ASSERT_Q8Z_OK(q8z_stuffer_read_uint16(&in.s, &length));
        ASSERT_Q8Z_OK(q8z_stuffer_skip_read(&in.s, length));
        types.push_back(type);
    }
    // signature_algorithms, server_name, ALPN, status_request, supported_groups, ec_point_formats.
    EXPECT_EQ(types, (std::vector<uint16_t>{13, 0, 16, 5, 10, 11}));
    for (uint16_t t : types) EXPECT_TRUE(sent(client.c(), q8z_extension_iana_value_to_id(t))) << t;
    // Responses sent never mark a request.
    EXPECT_FALSE(sent(client.c(), q8z_extension_iana_value_to_id(43)));
}

// ---- Versions, groups, point formats, signature algorithms, KEM list ----

TEST_F(ExtensionTest, ClientSupportedVersions) {
    Endpoint client(Q8Z_CLIENT, "default_tls13", Q8Z_TLS13);
    client.c()->actual_protocol_version = 0;
    // The first byte, 08, counts the version bytes that follow: 0304, 0303, 0302 and 0301, highest
    // first. With the type and length fields the extension is 4 + 1 + 8 = 13 bytes, the size
    // expected on the next line.
    EXPECT_EQ(to_hex(send_body(q8z_client_supported_versions_extension, client.c())), "080304030303020301");
    EXPECT_EQ(q8z_extensions_client_supported_versions_size(client.c()), 13);
    // Not written when the client does not offer TLS 1.3.
    client.c()->client_protocol_version = Q8Z_TLS12;
    Out out;
    ASSERT_Q8Z_OK(q8z_extension_send(&q8z_client_supported_versions_extension, client.c(), &out.s));
    EXPECT_TRUE(out.bytes().empty());
}

TEST_F(ExtensionTest, ServerReadsSupportedVersions) {
    struct Case {
        const char *name;
        Bytes body;
        uint8_t server_version;
        q8z_error error;
        uint8_t actual, client;
    };
    // Versions are kept as major times ten plus minor, so 03 04 becomes 34. In the first row 06
    // announces three versions, 03 05 is passed over and 03 04 wins. An odd length, a length
    // beyond the body or a list without a usable version fails. The last row's 7f would be
    // malformed, but a TLS 1.2 server doesn't read it and keeps the 33 set by Endpoint.
    const std::vector<Case> cases = {
        {"03 05 skipped", {0x06, 0x03, 0x05, 0x03, 0x04, 0x03, 0x03}, Q8Z_TLS13, Q8Z_ERR_OK, 34, 34},
        {"TLS 1.2 only", {0x02, 0x03, 0x03}, Q8Z_TLS13, Q8Z_ERR_OK, 33, 33},
        {"GREASE and a draft only", {0x04, 0x7f, 0x1c, 0x0a, 0x0a}, Q8Z_TLS13, Q8Z_ERR_BAD_MESSAGE, 0, 0},
        {"length 3", {0x03, 0x03, 0x04, 0x03}, Q8Z_TLS13, Q8Z_ERR_BAD_MESSAGE, 0, 0},
        {"length beyond body", {0x04, 0x03, 0x04}, Q8Z_TLS13, Q8Z_ERR_BAD_MESSAGE, 0, 0},
        {"TLS 1.2 server ignores it", {0x7f}, Q8Z_TLS12, Q8Z_ERR_OK, 33, 33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server(Q8Z_SERVER, "default_tls13", c.server_version);
        clear_errno();
        const int rc = recv_body(q8z_client_supported_versions_extension, server.c(), c.body);
        if (c.error != Q8Z_ERR_OK) {
            EXPECT_LT(rc, 0);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
            // The protocol_version alert is queued.
            EXPECT_EQ(q8z_stuffer_data_available(&server.c()->reader_alert_out), 2u);
            continue;
        }
        ASSERT_Q8Z_OK(rc);
        EXPECT_EQ(server.c()->actual_protocol_version, c.actual);
        EXPECT_EQ(server.c()->client_protocol_version, c.client);
    }
}

TEST_F(ExtensionTest, ClientReadsTheServersVersion) {
    struct Case {
        Bytes body;
        bool ok;
    };
    for (const Case &c : {Case{{0x03, 0x04}, true}, Case{{0x03, 0x03}, false}, Case{{0x03, 0x05}, false},
                          Case{{0x03}, false}}) {
        Endpoint client(Q8Z_CLIENT, "default_tls13", Q8Z_TLS13);
        clear_errno();
        // This first attempt fails alike for the good and the bad bodies, because the missing
        // request is found before the body is read.
        const int rc = recv_body(q8z_server_supported_versions_extension, client.c(), c.body);
        // A response: the client sent supported_versions first.
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_UNSUPPORTED_EXTENSION");
        EXPECT_LT(rc, 0);
        Out out;
        // q8z_extension_send is needed rather than send_body, because it sets the sent bit. From
        // here on the same bodies are judged by their content, and only 03 04 is accepted: picking
        // TLS 1.2 through this extension is refused as well.
        ASSERT_Q8Z_OK(q8z_extension_send(&q8z_client_supported_versions_extension, client.c(), &out.s));
        clear_errno();
        if (c.ok) {
            EXPECT_Q8Z_OK(recv_body(q8z_server_supported_versions_extension, client.c(), c.body));
            EXPECT_EQ(client.c()->server_protocol_version, Q8Z_TLS13);
        } else {
            EXPECT_Q8Z_FAIL(recv_body(q8z_server_supported_versions_extension, client.c(), c.body), Q8Z_ERR_BAD_MESSAGE);
        }
    }
}

TEST_F(ExtensionTest, SupportedGroupsFollowTheServersOrder) {
    // "20150306": secp256r1, secp384r1. The client lists secp384r1 first.
    Endpoint server(Q8Z_SERVER, "20150306");
    // After the length 00 06 the client lists secp384r1 (0018), x25519 (001d) and secp256r1
    // (0017). x25519 is not in this policy, and of the two shared curves the server takes the one
    // its own policy puts first, although the client names it last.
    ASSERT_Q8Z_OK(recv_body(q8z_client_supported_groups_extension, server.c(), {0x00, 0x06, 0x00, 0x18, 0x00, 0x1d, 0x00, 0x17}));
    EXPECT_EQ(server.c()->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp256r1);
    // Odd length: ignored, nothing chosen.
    Endpoint odd(Q8Z_SERVER, "20150306");
    ASSERT_Q8Z_OK(recv_body(q8z_client_supported_groups_extension, odd.c(), {0x00, 0x03, 0x00, 0x17, 0x00}));
    EXPECT_EQ(odd.c()->server_ecc_evp_params.negotiated_curve, nullptr);
    // Nothing in common clears a curve set earlier.
    Endpoint none(Q8Z_SERVER, "20150306");
    // The curve is set beforehand so that a handler which merely left the field alone would be
    // caught. The client offers x25519 alone, which the policy lacks, and the old choice must not
    // survive.
    none.c()->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp384r1;
    ASSERT_Q8Z_OK(recv_body(q8z_client_supported_groups_extension, none.c(), {0x00, 0x02, 0x00, 0x1d}));
    EXPECT_EQ(none.c()->server_ecc_evp_params.negotiated_curve, nullptr);
}

TEST_F(ExtensionTest, HybridGroupsOnlyWithTls13AndPostQuantum) {
    // PQ-TLS-1-0-2020-12: x25519_kyber-512-r2 (0x2F26) first among its groups; curves x25519 ...
    Endpoint tls13(Q8Z_SERVER, "PQ-TLS-1-0-2020-12", Q8Z_TLS13);
    const Bytes groups = {0x00, 0x04, 0x00, 0x1d, 0x2f, 0x26};
    // The client names x25519 before the hybrid group, yet the hybrid wins at TLS 1.3. Just one of
    // the two results is set: with a KEM group chosen, the plain curve stays null, so later code
    // can tell the cases apart.
    ASSERT_Q8Z_OK(recv_body(q8z_client_supported_groups_extension, tls13.c(), groups));
    EXPECT_EQ(tls13.c()->server_kem_group_params.kem_group, &q8z_x25519_kyber_512_r2);
    EXPECT_EQ(tls13.c()->server_ecc_evp_params.negotiated_curve, nullptr);
    Endpoint tls12(Q8Z_SERVER, "PQ-TLS-1-0-2020-12");
    // The same bytes at TLS 1.2 fall back to the curve. The hybrid group is passed over without an
    // error, since a client offering both versions sends one list for both.
    ASSERT_Q8Z_OK(recv_body(q8z_client_supported_groups_extension, tls12.c(), groups));
    EXPECT_EQ(tls12.c()->server_kem_group_params.kem_group, nullptr);
    EXPECT_EQ(tls12.c()->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_x25519);
    // The client lists hybrid groups first on TLS 1.3 only, and not at all without post-quantum.
    Endpoint client(Q8Z_CLIENT, "PQ-TLS-1-0-2020-12", Q8Z_TLS13);
    // Eight hex digits are four bytes: the length 0x12, which is 18 bytes or nine groups, and then
    // 2f26. The list without post-quantum, compared at the end, holds three curves, which leaves
    // six hybrid groups in front.
    EXPECT_EQ(to_hex(send_body(q8z_client_supported_groups_extension, client.c())).substr(0, 8), "00122f26");
    // The mode belongs to the whole process and not to a connection. Up to the switch back there
    // are only EXPECT checks, because an ASSERT that failed would return early and leave FIPS mode
    // on for the tests that follow.
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    const std::string without = to_hex(send_body(q8z_client_supported_groups_extension, client.c()));
    {
        // Made and freed in FIPS mode (its hash states belong to that mode's implementation).
        Endpoint fips_server(Q8Z_SERVER, "PQ-TLS-1-0-2020-12", Q8Z_TLS13);
        EXPECT_Q8Z_OK(recv_body(q8z_client_supported_groups_extension, fips_server.c(), groups));
        EXPECT_EQ(fips_server.c()->server_kem_group_params.kem_group, nullptr);
        EXPECT_EQ(fips_server.c()->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_x25519);
    }
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(false));
    EXPECT_EQ(without, "0006001d00170018");
}

TEST_F(ExtensionTest, PointFormatsSignatureSchemesAndKemList) {
    Endpoint server(Q8Z_SERVER, "20150306");
    // Three formats are offered and the field becomes 1, not 3: it does not hold the number of
    // formats.
    ASSERT_Q8Z_OK(recv_body(q8z_client_ec_point_format_extension, server.c(), {0x03, 0x00, 0x01, 0x02}));
    EXPECT_EQ(server.c()->ec_point_formats, 1);
    // The answer goes only with an ECDHE suite.
    server.c()->secure.cipher_suite = &q8z_rsa_with_aes_128_gcm_sha256;
    EXPECT_EQ(q8z_server_ecc_point_format_extension_size(server.c()), 0);
    server.c()->secure.cipher_suite = &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
    EXPECT_EQ(q8z_server_ecc_point_format_extension_size(server.c()), 6);
    Out out;
    ASSERT_Q8Z_OK(q8z_extension_send(&q8z_server_ec_point_format_extension, server.c(), &out.s));
    EXPECT_EQ(to_hex(out.bytes()), "000b00020100");
    server.c()->secure.cipher_suite = &q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384;
    EXPECT_TRUE(q8z_server_ec_point_format_should_send(server.c()));

    // The client's signature schemes are kept as sent.
    ASSERT_Q8Z_OK(recv_body(q8z_client_signature_algorithms_extension, server.c(), {0x00, 0x04, 0x08, 0x04, 0x04, 0x01}));
    ASSERT_EQ(server.c()->client_sig_hash_algs.len, 2);
    EXPECT_EQ(server.c()->client_sig_hash_algs.iana_list[0], 0x0804);
    EXPECT_EQ(server.c()->client_sig_hash_algs.iana_list[1], 0x0401);

    // The TLS 1.2 KEM list: written from the policy, kept as a view by the server.
    Endpoint client(Q8Z_CLIENT, "Ombrik-PQ-TLS-1-0-2020-07");
    EXPECT_TRUE(q8z_client_pq_kem_should_send(client.c()));
    // The body starts with 000a, ten bytes, which are five two-byte KEM ids in the policy's order.
    EXPECT_EQ(to_hex(send_body(q8z_client_pq_kem_extension, client.c())), "000a0017000d00130001000a");
    Endpoint pq_server(Q8Z_SERVER, "Ombrik-PQ-TLS-1-0-2020-07");
    // This input is held in a local In because the server stores a pointer into it. The view
    // starts after the two length bytes and covers the two ids, 4 bytes. With recv_body the buffer
    // would already be gone when the pointer is compared.
    In ids({0x00, 0x04, 0x00, 0x13, 0x00, 0x17});
    ASSERT_Q8Z_OK(q8z_extension_recv(&q8z_client_pq_kem_extension, pq_server.c(), &ids.s));
    EXPECT_EQ(pq_server.c()->client_pq_kem_extension.data, ids.data.data() + 2);
    EXPECT_EQ(pq_server.c()->client_pq_kem_extension.size, 4u);
    Endpoint odd(Q8Z_SERVER, "Ombrik-PQ-TLS-1-0-2020-07");
    // An odd number of id bytes is ignored without an error and leaves the view null. A null
    // pointer is safe to compare here even though the buffer behind the call no longer exists.
    ASSERT_Q8Z_OK(recv_body(q8z_client_pq_kem_extension, odd.c(), {0x00, 0x03, 0x00, 0x13, 0x00}));
    EXPECT_EQ(odd.c()->client_pq_kem_extension.data, nullptr);
    EXPECT_FALSE(q8z_client_pq_kem_should_send(server.c()));
}

// ---- Name, ALPN, fragment length, status, SCT, renegotiation, tickets ----

Bytes sni_body(uint8_t type, const std::string &name) {
    // The entry is one type byte, two name length bytes and the name, and the list length in front
    // counts all of it. For "ab" of type 0 the body is 00 05 00 00 02 61 62. Type is a parameter
    // so that an unsupported name type can be built.
    const size_t entry = 3 + name.size();
    Bytes b = {static_cast<uint8_t>(entry >> 8), static_cast<uint8_t>(entry), type,
               static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())};
    append(b, name);
    return b;
}

TEST_F(ExtensionTest, ServerName) {
    struct Case {
        const char *name;
        Bytes body;
        std::string stored;
    };
    const std::string n255(255, 'a');
    // All rows succeed, and a name that can't be used just leaves server_name empty, so the
    // handshake goes on without one. 255 bytes is the longest name stored, and one byte more is
    // dropped whole rather than cut. The last row announces 32 bytes where four follow.
    const std::vector<Case> cases = {
        {"host name", sni_body(0, "example.com"), "example.com"},
        {"255 bytes", sni_body(0, n255), n255},
        {"256 bytes", sni_body(0, std::string(256, 'a')), ""},
        {"type 1", sni_body(1, "example.com"), ""},
        {"list past data", {0x00, 0x20, 0x00, 0x00, 0x01, 'a'}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server(Q8Z_SERVER, "20150306");
        ASSERT_Q8Z_OK(recv_body(q8z_client_server_name_extension, server.c(), c.body));
        EXPECT_EQ(std::string(server.c()->server_name), c.stored);
    }
    // A name set before the ClientHello stays.
    Endpoint preset(Q8Z_SERVER, "20150306");
    std::strcpy(preset.c()->server_name, "kept");
    ASSERT_Q8Z_OK(recv_body(q8z_client_server_name_extension, preset.c(), sni_body(0, "other")));
    EXPECT_STREQ(preset.c()->server_name, "kept");
    // The client writes the name.
    Endpoint client(Q8Z_CLIENT, "20150306");
    std::strcpy(client.c()->server_name, "ab");
    EXPECT_EQ(to_hex(send_body(q8z_client_server_name_extension, client.c())), "000500000261" "62");
}

TEST_F(ExtensionTest, ProtocolLists) {
    q8z_blob list{};
    const char *const names[] = {"h2", "xy/1.0"};
    ASSERT_Q8Z_OK(q8z_protocol_preferences_set(&list, names, 2));
    // The stored form is the wire form: a length byte before each name, with no total in front. h2
    // takes 3 bytes and xy/1.0 takes 7, the 10 that the sizes below build on.
    EXPECT_EQ(to_hex(Bytes(list.data, list.data + list.size)), "02683206" "78792f312e30");
    // Starts as 9, neither of the two results, so that the function must have written it.
    uint8_t found = 9;
    Bytes xy10 = bytes_of("xy/1.0"), xy1 = bytes_of("xy/1");
    q8z_blob name = blob_of(xy10);
    ASSERT_Q8Z_OK(q8z_protocol_preferences_contain(&list, &name, &found));
    EXPECT_EQ(found, 1);
    // xy/1 is a prefix of xy/1.0. It must not be found, so the search has to compare lengths as
    // well as bytes.
    name = blob_of(xy1);
    ASSERT_Q8Z_OK(q8z_protocol_preferences_contain(&list, &name, &found));
    EXPECT_EQ(found, 0);
    // 255 bytes append; a 256-byte name given to set fails and leaves the old list.
    const std::string n255(255, 'p');
    ASSERT_Q8Z_OK(q8z_protocol_preferences_append(&list, reinterpret_cast<const uint8_t *>(n255.data()), 255));
    EXPECT_EQ(list.size, 10u + 256u);
    const std::string n256(256, 'p');
    const char *const too_long[] = {"h2", n256.c_str()};
    // The first name is valid and the second is too long. The old list keeps its 266 bytes, so a
    // failing set may not replace or shorten it, not even by the names that would have been fine.
    EXPECT_Q8Z_FAIL(q8z_protocol_preferences_set(&list, too_long, 2), Q8Z_ERR_INVALID_APPLICATION_PROTOCOL);
    EXPECT_EQ(list.size, 266u);
    const char *const empty[] = {""};
    EXPECT_Q8Z_FAIL(q8z_protocol_preferences_set(&list, empty, 1), Q8Z_ERR_INVALID_APPLICATION_PROTOCOL);
    EXPECT_Q8Z_FAIL(q8z_protocol_preferences_append(&list, reinterpret_cast<const uint8_t *>("x"), 0),
                    Q8Z_ERR_INVALID_APPLICATION_PROTOCOL);
    // Total below 65,536: the entry that would reach it is refused.
    ASSERT_Q8Z_OK(q8z_protocol_preferences_set(&list, nullptr, 0));
    EXPECT_EQ(list.size, 0u);
    int appended = 0;
    // The bound of 1000 ends the loop if the size limit ever stopped working. Otherwise the loop
    // ends with the first refused append, which leaves its error name for the comparison below and
    // the list as it was.
    while (q8z_protocol_preferences_append(&list, reinterpret_cast<const uint8_t *>(n255.data()), 255) == 0 &&
           appended < 1000) {
        ++appended;
    }
    EXPECT_EQ(appended, 255); // 255 x 256 = 65280; one more would make 65536
    EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_INVALID_APPLICATION_PROTOCOL");
    EXPECT_EQ(list.size, 65280u);
    // A 254-byte name takes 255 bytes with its length byte, so 65,280 + 255 = 65,535, the largest
    // value a two-byte length field can carry.
    ASSERT_Q8Z_OK(q8z_protocol_preferences_append(&list, reinterpret_cast<const uint8_t *>(n255.data()), 254));
    EXPECT_EQ(list.size, 65535u);
    // A malformed list (zero-length entry) fails the search.
    Bytes broken = {0x00, 0x01};
    q8z_blob broken_list = blob_of(broken);
    name = blob_of(xy1);
    EXPECT_Q8Z_FAIL(q8z_protocol_preferences_contain(&broken_list, &name, &found), Q8Z_ERR_SAFETY);
    ASSERT_Q8Z_OK(q8z_free(&list));

    // The connection's list wins while it is not empty.
    Endpoint conn(Q8Z_CLIENT, "20150306");
    ASSERT_Q8Z_OK(q8z_config_set_protocol_preferences(conn.config.c, names, 2));
    const char *const own[] = {"own"};
    ASSERT_Q8Z_OK(q8z_connection_set_protocol_preferences(conn.c(), own, 1));
    q8z_blob *in_force = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_protocol_preferences(conn.c(), &in_force));
    EXPECT_EQ(in_force->size, 4u);
    // With a count of 0 the connection's list becomes empty and the configuration's 10-byte list
    // is in force again. The 4 bytes before were the length byte and "own".
    ASSERT_Q8Z_OK(q8z_connection_set_protocol_preferences(conn.c(), own, 0));
    ASSERT_Q8Z_OK(q8z_connection_get_protocol_preferences(conn.c(), &in_force));
    EXPECT_EQ(in_force->size, 10u);
}

TEST_F(ExtensionTest, Alpn) {
    Endpoint server(Q8Z_SERVER, "20150306");
    const char *const server_order[] = {"http/1.1", "h2"};
    ASSERT_Q8Z_OK(q8z_config_set_protocol_preferences(server.config.c, server_order, 2));
    // The client lists h2 first; the server's order decides.
    ASSERT_Q8Z_OK(recv_body(q8z_client_alpn_extension, server.c(),
                            {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
    EXPECT_STREQ(q8z_get_application_protocol(server.c()), "http/1.1");
    Out out;
    ASSERT_Q8Z_OK(q8z_extension_send(&q8z_server_alpn_extension, server.c(), &out.s));
    EXPECT_EQ(to_hex(out.bytes()), "0010000b000908687474702f312e31");
    struct Case {
        const char *name;
        Bytes body;
        q8z_error error;
    };
    // On the server, a list that is too short, runs past the data or shares no protocol is passed
    // over with success. A list whose entries don't add up, or that is followed by another byte,
    // is an error. In each of the rows no protocol may be chosen.
    const std::vector<Case> cases = {
        {"list of 2 bytes", {0x00, 0x02, 0x01, 'x'}, Q8Z_ERR_OK},
        {"no common protocol", {0x00, 0x04, 0x03, 's', 'p', 'y'}, Q8Z_ERR_OK},
        {"length past data", {0x00, 0x09, 0x02, 'h', '2'}, Q8Z_ERR_OK},
        {"zero-length entry", {0x00, 0x03, 0x00, 0x01, 'x'}, Q8Z_ERR_BAD_MESSAGE},
        {"entry past list", {0x00, 0x03, 0x05, 'h', '2'}, Q8Z_ERR_BAD_MESSAGE},
        {"a byte after the list", {0x00, 0x03, 0x02, 'h', '2', 0x00}, Q8Z_ERR_BAD_MESSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint fresh(Q8Z_SERVER, "20150306");
        ASSERT_Q8Z_OK(q8z_config_set_protocol_preferences(fresh.config.c, server_order, 2));
        clear_errno();
        const int rc = recv_body(q8z_client_alpn_extension, fresh.c(), c.body);
        if (c.error == Q8Z_ERR_OK) {
            EXPECT_Q8Z_OK(rc);
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
        }
        EXPECT_EQ(q8z_get_application_protocol(fresh.c()), nullptr);
    }

    // The client takes only a protocol it offered.
    Endpoint client(Q8Z_CLIENT, "20150306");
    const char *const offered[] = {"h2"};
    ASSERT_Q8Z_OK(q8z_config_set_protocol_preferences(client.config.c, offered, 1));
    Out hello;
    // Sent through the framework to set the request bit. Without it the answers below would all
    // fail as unsupported before their bodies were read.
    ASSERT_Q8Z_OK(q8z_extension_send(&q8z_client_alpn_extension, client.c(), &hello.s));
    EXPECT_EQ(to_hex(hello.bytes()), "001000050003026832");
    // A server that finds nothing in common goes on without a protocol, but a client must refuse a
    // choice it never offered, and may not store it either.
    EXPECT_Q8Z_FAIL(recv_body(q8z_server_alpn_extension, client.c(), {0x00, 0x04, 0x03, 's', 'p', 'y'}),
                    Q8Z_ERR_NO_APPLICATION_PROTOCOL);
    EXPECT_EQ(q8z_get_application_protocol(client.c()), nullptr);
    // The entry claims five bytes and two are left. This is reported as Q8Z_ERR_NULL and not as a
    // bad message, so code that tells the errors apart must expect both.
    EXPECT_Q8Z_FAIL(recv_body(q8z_server_alpn_extension, client.c(), {0x00, 0x03, 0x05, 'h', '2'}), Q8Z_ERR_NULL);
    // One name only, and nothing after the list.
    EXPECT_Q8Z_FAIL(recv_body(q8z_server_alpn_extension, client.c(), {0x00, 0x04, 0x02, 'h', '2', 0x00}),
                    Q8Z_ERR_BAD_MESSAGE);
    EXPECT_Q8Z_FAIL(recv_body(q8z_server_alpn_extension, client.c(), {0x00, 0x03, 0x02, 'h', '2', 0x00}),
                    Q8Z_ERR_BAD_MESSAGE);
    // The same connection accepts a correct answer after all these failures, so a refused body
    // leaves nothing behind that blocks a later one.
    ASSERT_Q8Z_OK(recv_body(q8z_server_alpn_extension, client.c(), {0x00, 0x03, 0x02, 'h', '2'}));
    EXPECT_STREQ(q8z_get_application_protocol(client.c()), "h2");
}

TEST_F(ExtensionTest, MaxFragmentLength) {
    struct Case {
        uint8_t code;
        uint8_t negotiated;
        uint16_t fragment;
    };
    // Codes 1, 2 and 4 give 512, 1024 and 4096, which is 1 shifted left by 8 plus the code. The
    // starting value 1111 tells two cases apart: code 0 sets the size to 8087, while the unknown
    // code 5 leaves it untouched. Neither counts as negotiated, so neither is answered.
    for (const Case &c : {Case{0, 0, 8087}, Case{1, 1, 512}, Case{2, 2, 1024}, Case{4, 4, 4096}, Case{5, 0, 1111}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        Endpoint server(Q8Z_SERVER, "20150306");
        ASSERT_Q8Z_OK(q8z_config_accept_max_fragment_length(server.config.c));
        server.c()->max_outgoing_fragment_length = 1111;
        ASSERT_Q8Z_OK(recv_body(q8z_client_max_frag_len_extension, server.c(), {c.code}));
        EXPECT_EQ(server.c()->mfl_code, c.negotiated);
        EXPECT_EQ(server.c()->max_outgoing_fragment_length, c.fragment);
        Out out;
        ASSERT_Q8Z_OK(q8z_extension_send(&q8z_server_max_fragment_length_extension, server.c(), &out.s));
        EXPECT_EQ(out.bytes().empty(), c.negotiated == 0);
    }
    // Without the configuration's consent nothing happens.
    Endpoint refusing(Q8Z_SERVER, "20150306");
    ASSERT_Q8Z_OK(recv_body(q8z_client_max_frag_len_extension, refusing.c(), {2}));
    EXPECT_EQ(refusing.c()->mfl_code, 0);
    // The client insists on the code it asked for.
    Endpoint client(Q8Z_CLIENT, "20150306");
    ASSERT_Q8Z_OK(q8z_config_send_max_fragment_length(client.config.c, 2));
    Out hello;
    ASSERT_Q8Z_OK(q8z_extension_send(&q8z_client_max_frag_len_extension, client.c(), &hello.s));
    EXPECT_EQ(to_hex(hello.bytes()), "0001000102");
    // Code 3 is valid in itself but is not the 2 the client asked for. The echo has to be exact, a
    // different valid size is an error.
    EXPECT_Q8Z_FAIL(recv_body(q8z_server_max_fragment_length_extension, client.c(), {3}), Q8Z_ERR_MAX_FRAG_LEN_MISMATCH);
    // The limit is set to a larger value first so that the drop to 1024 for code 2 can be seen.
    client.c()->max_outgoing_fragment_length = 8087;
    ASSERT_Q8Z_OK(recv_body(q8z_server_max_fragment_length_extension, client.c(), {2}));
    EXPECT_EQ(client.c()->max_outgoing_fragment_length, 1024);
}

TEST_F(ExtensionTest, StatusRequestSctRenegotiationAndTickets) {
    Endpoint server(Q8Z_SERVER, "20150306");
    // Four bytes are one too few for the status type and the two list lengths, and the request is
    // ignored without an error. The next body is long enough but asks for type 2, which is ignored
    // too.
    ASSERT_Q8Z_OK(recv_body(q8z_client_status_request_extension, server.c(), {0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(server.c()->status_type, Q8Z_STATUS_REQUEST_NONE);
    ASSERT_Q8Z_OK(recv_body(q8z_client_status_request_extension, server.c(), {0x02, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(server.c()->status_type, Q8Z_STATUS_REQUEST_NONE);
    ASSERT_Q8Z_OK(recv_body(q8z_client_status_request_extension, server.c(), {0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(server.c()->status_type, Q8Z_STATUS_REQUEST_OCSP);
    // The empty answer only with a stapled response for the chosen chain.
    EXPECT_EQ(q8z_server_extensions_status_request_send_size(server.c()), 0);
    server.c()->our_chain_and_key = server.rsa.c;
    const Bytes response = {0x30, 0x03, 0x0a, 0x01, 0x00};
    ASSERT_Q8Z_OK(q8z_cert_chain_and_key_set_ocsp_data(server.rsa.c, response.data(), 5));
    EXPECT_EQ(q8z_server_extensions_status_request_send_size(server.c()), 4);

    // SCTs: requested by an empty extension, answered with the chain's list as stored.
    ASSERT_Q8Z_OK(recv_body(q8z_client_sct_list_extension, server.c(), {}));
    EXPECT_EQ(server.c()->ct_level_requested, Q8Z_CT_SUPPORT_REQUEST);
    // The client has asked, but the chain has no list yet. The request alone must not produce an
    // answer.
    EXPECT_FALSE(q8z_server_sct_list_should_send(server.c()));
    const Bytes scts = {0x00, 0x02, 0xab, 0xcd};
    ASSERT_Q8Z_OK(q8z_cert_chain_and_key_set_sct_list(server.rsa.c, scts.data(), 4));
    EXPECT_EQ(to_hex(send_body(q8z_server_sct_list_extension, server.c())), "0002abcd");
    Endpoint client(Q8Z_CLIENT, "20150306");
    In sct_in(scts);
    // The receive function is called directly, past the framework, because this client never sent
    // a request. The input stays in scope until the comparison, so the check holds whether the
    // list is copied or kept as a view.
    ASSERT_Q8Z_OK(q8z_server_sct_list_recv(client.c(), &sct_in.s));
    EXPECT_EQ(Bytes(client.c()->ct_response.data, client.c()->ct_response.data + client.c()->ct_response.size), scts);

    // renegotiation_info: exactly one zero byte.
    for (const Bytes &bad : {Bytes{0x00, 0x00}, Bytes{0x01, 0x00}, Bytes{}}) {
        Endpoint s(Q8Z_SERVER, "20150306");
        const q8z_error expected = bad.empty() ? Q8Z_ERR_STUFFER_OUT_OF_DATA : Q8Z_ERR_NON_EMPTY_RENEGOTIATION_INFO;
        EXPECT_Q8Z_FAIL(recv_body(q8z_client_renegotiation_info_extension, s.c(), bad), expected);
        EXPECT_EQ(s.c()->secure_renegotiation, 0);
    }
    ASSERT_Q8Z_OK(recv_body(q8z_client_renegotiation_info_extension, server.c(), {0x00}));
    EXPECT_EQ(server.c()->secure_renegotiation, 1);
    EXPECT_EQ(q8z_server_renegotiation_info_ext_size(server.c()), 5);
    EXPECT_Q8Z_FAIL(q8z_extension_send_unimplemented(client.c(), nullptr), Q8Z_ERR_UNIMPLEMENTED);
    EXPECT_FALSE(q8z_client_renegotiation_info_extension.should_send(client.c()));

    // Session tickets: 104 bytes is a ticket to open, anything else asks for a new one when a
    // key can encrypt.
    Endpoint tickets(Q8Z_SERVER, "20150306");
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(tickets.config.c, 1));
    // Without a usable key the server can't promise a ticket, so the 103 bytes lead to neither of
    // the other states. The same body is sent again once a key has been added.
    ASSERT_Q8Z_OK(recv_body(q8z_client_session_ticket_extension, tickets.c(), Bytes(103, 0x11)));
    EXPECT_EQ(tickets.c()->session_ticket_status, Q8Z_NO_TICKET); // no key yet
    uint8_t key[32] = {1, 2, 3};
    const uint8_t key_name[] = "ticket key 1";
    // The introduction time lies 60 seconds in the past, so the key is already in use when the
    // next extension arrives. A time in the future would leave the server without an encrypting
    // key.
    ASSERT_Q8Z_OK(q8z_config_add_ticket_crypto_key(tickets.config.c, key_name, 12, key, sizeof(key),
                                                   static_cast<uint64_t>(time(nullptr)) - 60));
    ASSERT_Q8Z_OK(recv_body(q8z_client_session_ticket_extension, tickets.c(), Bytes(103, 0x11)));
    EXPECT_EQ(tickets.c()->session_ticket_status, Q8Z_NEW_TICKET);
    EXPECT_EQ(q8z_server_session_ticket_ext_size(tickets.c()), 4);
    ASSERT_Q8Z_OK(recv_body(q8z_client_session_ticket_extension, tickets.c(), Bytes(104, 0x22)));
    EXPECT_EQ(tickets.c()->session_ticket_status, Q8Z_DECRYPT_TICKET);
    EXPECT_EQ(q8z_stuffer_data_available(&tickets.c()->client_ticket_to_decrypt), 104u);
    // The input buffer of recv_body is gone by now, so the ticket must have been copied into the
    // connection's own stuffer.
    EXPECT_EQ(tickets.c()->client_ticket_to_decrypt.blob.data[0], 0x22);
    // Client authentication turns tickets off.
    Endpoint auth(Q8Z_SERVER, "20150306");
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(auth.config.c, 1));
    ASSERT_Q8Z_OK(q8z_config_set_client_auth_type(auth.config.c, Q8Z_CERT_AUTH_REQUIRED));
    // The body has the length of a real ticket and tickets are on. Only the client authentication
    // setting keeps the status at no ticket.
    ASSERT_Q8Z_OK(recv_body(q8z_client_session_ticket_extension, auth.c(), Bytes(104, 0x22)));
    EXPECT_EQ(auth.c()->session_ticket_status, Q8Z_NO_TICKET);
}

// ---- The server's extension block ----

TEST_F(ExtensionTest, ServerHelloBlockIsByteExact) {
    struct Case {
        const char *name;
        bool sni_used, reneg, ecdhe, alpn;
        const char *hex; // whole block, or "" for none at all
    };
    // Rows add one extension at a time, so the totals can be followed: 5 bytes for
    // renegotiation_info, 6 more for the point formats make 0b, 4 for the empty server_name make
    // 0f, and 9 for ALPN make 18. With nothing to send there is no block, not even 0000, unlike
    // the empty list sent in ListIdsAndMisuse.
    const std::vector<Case> cases = {
        {"nothing to send", false, false, false, false, ""},
        {"renegotiation only", false, true, false, false, "0005ff01000100"},
        {"ECDHE suite", false, true, true, false, "000b000b00020100ff01000100"},
        {"name used", true, true, true, false, "000f00000000000b00020100ff01000100"},
        {"everything", true, true, true, true, "001800000000000b00020100ff010001000010000500030268" "32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server(Q8Z_SERVER, "20150306");
        const char *const protocols[] = {"h2"};
        ASSERT_Q8Z_OK(q8z_config_set_protocol_preferences(server.config.c, protocols, 1));
        const Bytes hello = block({ext(0, sni_body(0, "example.com")), ext(16, {0x00, 0x03, 0x02, 'h', '2'}),
                                   ext(10, {0x00, 0x02, 0x00, 0x17}), ext(11, {0x01, 0x00})});
        // The hello is received first to set the request bits, without which no response would be
        // written. ALPN is left out of the hello when the row doesn't want it, although the server
        // is configured for h2 in all rows.
        In in(c.alpn ? hello : block({ext(0, sni_body(0, "example.com")), ext(10, {0x00, 0x02, 0x00, 0x17}), ext(11, {0x01, 0x00})}));
        ASSERT_Q8Z_OK(q8z_extension_list_recv(Q8Z_EXTENSION_LIST_CLIENT_HELLO, server.c(), &in.s));
        // These fields are overwritten after the hello, standing in for later handshake steps, and
        // must stay below the receive call so that its handlers can't change them again.
        server.c()->server_name_used = c.sni_used;
        server.c()->secure_renegotiation = c.reneg;
        server.c()->secure.cipher_suite =
            c.ecdhe ? &q8z_ecdhe_rsa_with_aes_128_gcm_sha256 : &q8z_rsa_with_aes_128_gcm_sha256;
        Out out;
        ASSERT_Q8Z_OK(q8z_stuffer_write_uint8(&out.s, 0xEE)); // what precedes the block stays
        ASSERT_Q8Z_OK(q8z_server_extensions_send(server.c(), &out.s));
        EXPECT_EQ(to_hex(out.bytes()), std::string("ee") + c.hex);
    }
}

// ---- Key exchange methods and CertificateStatus ----

TEST_F(ExtensionTest, KeyExchangeMethods) {
    struct Case {
        const q8z_kex *kex, *query;
        bool expected;
    };
    // Inclusion has a direction. The hybrid method includes both its halves, but ECDHE does not
    // include the hybrid. Null includes null and nothing else.
    for (const Case &c : {Case{&q8z_hybrid_ecdhe_kem, &q8z_ecdhe, true}, Case{&q8z_hybrid_ecdhe_kem, &q8z_kem, true},
                          Case{&q8z_ecdhe, &q8z_hybrid_ecdhe_kem, false}, Case{&q8z_ecdhe, &q8z_ecdhe, true},
                          Case{&q8z_rsa, &q8z_dhe, false}, Case{nullptr, nullptr, true}, Case{&q8z_rsa, nullptr, false},
                          Case{nullptr, &q8z_rsa, false}}) {
        EXPECT_EQ(q8z_kex_includes(c.kex, c.query), c.expected);
    }
    // Starts as true, so the false below must have been written by the call.
    bool ephemeral = true;
    ASSERT_Q8Z_OK(q8z_kex_is_ephemeral(&q8z_rsa, &ephemeral));
    EXPECT_FALSE(ephemeral);
    Endpoint server(Q8Z_SERVER, "Ombrik-PQ-TLS-1-0-2020-07");
    q8z_blob blob{};
    q8z_kex_raw_server_data raw{};
    // Slots a method does not have.
    EXPECT_Q8Z_FAIL(q8z_kex_tls_prf(&q8z_kem, server.c(), &blob), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_kex_server_key_send(&q8z_rsa, server.c(), &blob), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_kex_server_key_recv_read_data(&q8z_rsa, server.c(), &blob, &raw), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_kex_client_key_send(&q8z_ecdhe, server.c(), nullptr), Q8Z_ERR_NULL);
    // A message step with nothing to work on (no curve, no ClientKeyExchange): refused.
    EXPECT_Q8Z_FAIL(q8z_kex_client_key_recv(&q8z_ecdhe, server.c(), &blob), Q8Z_ERR_NULL);
    EXPECT_EQ(blob.data, nullptr);

    // The KEM methods with post-quantum on and off.
    bool supported = false;
    ASSERT_Q8Z_OK(q8z_kex_supported(&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, server.c(), &supported));
    EXPECT_FALSE(supported); // no curve yet
    server.c()->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp256r1;
    ASSERT_Q8Z_OK(q8z_kex_supported(&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, server.c(), &supported));
    EXPECT_TRUE(supported);
    ASSERT_Q8Z_OK(q8z_configure_kex(&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, server.c()));
    EXPECT_EQ(server.c()->kem_params.kem, &q8z_kyber_512_r2);
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    // Both results and the error name are saved, FIPS mode is switched off, and only then are they
    // compared. A failing ASSERT while the mode was on would leave it on for later tests. The name
    // is saved at once because later calls may change q8z_errno.
    const int check = q8z_kex_supported(&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, server.c(), &supported);
    clear_errno();
    const int configure = q8z_configure_kex(&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, server.c());
    const std::string configure_error = q8z_strerror_name(q8z_errno);
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(false));
    EXPECT_EQ(check, 0);
    // The flag was true before the call, so support for the KEM is withdrawn as an answer, with
    // return code 0, while configuring the same suite is a real failure.
    EXPECT_FALSE(supported);
    EXPECT_LT(configure, 0);
    EXPECT_EQ(configure_error, "Q8Z_ERR_PQ_DISABLED");
    // DHE needs the configuration's parameters.
    ASSERT_Q8Z_OK(q8z_kex_supported(&q8z_dhe_rsa_with_aes_128_cbc_sha, server.c(), &supported));
    EXPECT_FALSE(supported);
    const std::string pem = tls_pem("dhparams.pem");
    ASSERT_Q8Z_OK(q8z_config_add_dhparams(server.config.c, pem.c_str()));
    ASSERT_Q8Z_OK(q8z_kex_supported(&q8z_dhe_rsa_with_aes_128_cbc_sha, server.c(), &supported));
    EXPECT_TRUE(supported);
}

TEST_F(ExtensionTest, CertificateStatus) {
    Endpoint server(Q8Z_SERVER, "20150306");
    server.c()->status_type = Q8Z_STATUS_REQUEST_OCSP;
    server.c()->our_chain_and_key = server.rsa.c;
    // Stapling asked for but no response for the chain: no body.
    ASSERT_Q8Z_OK(q8z_server_status_send(server.c()));
    // Sending succeeds with nothing written, so a request without a stored response isn't an error
    // for the server.
    EXPECT_EQ(q8z_stuffer_data_available(&server.c()->handshake.io), 0u);
    const Bytes response = read_file(tls_pki_file("ocsp_good.der"));
    ASSERT_Q8Z_OK(q8z_cert_chain_and_key_set_ocsp_data(server.rsa.c, response.data(),
                                                       static_cast<uint32_t>(response.size())));
    ASSERT_Q8Z_OK(q8z_server_status_send(server.c()));
    const q8z_stuffer &io = server.c()->handshake.io;
    const Bytes body(io.blob.data, io.blob.data + io.write_cursor);
    // The four extra bytes are the status type, 1, and a three-byte length, high byte first. The
    // second send could write from the start because the first one left the stuffer empty.
    ASSERT_EQ(body.size(), 4 + response.size());
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ((body[1] << 16) | (body[2] << 8) | body[3], static_cast<int>(response.size()));
    EXPECT_TRUE(std::equal(response.begin(), response.end(), body.begin() + 4));
    // A client server: nothing written.
    Endpoint client(Q8Z_CLIENT, "20150306");
    ASSERT_Q8Z_OK(q8z_server_status_send(client.c()));
    EXPECT_EQ(q8z_stuffer_data_available(&client.c()->handshake.io), 0u);

    // Reading: another status type is ignored; a length past the data is refused; a response
    // that does not validate against the (absent) peer chain is untrusted.
    In other_type({0x02, 0x00, 0x00, 0x09});
    EXPECT_Q8Z_OK(q8z_server_certificate_status_recv(client.c(), &other_type.s));
    In too_long({0x01, 0x00, 0x00, 0x09, 0x00});
    EXPECT_Q8Z_FAIL(q8z_server_certificate_status_recv(client.c(), &too_long.s), Q8Z_ERR_SAFETY);
    In stapled(body);
    // The response is stored before it is validated, so its size is there even after the failure.
    // Code that finds a status_response must not take it as proof that the response was accepted.
    EXPECT_Q8Z_FAIL(q8z_server_certificate_status_recv(client.c(), &stapled.s), Q8Z_ERR_CERT_UNTRUSTED);
    EXPECT_EQ(client.c()->status_response.size, response.size());
}

// ---- Key log ----

struct KeyLog {
    std::vector<std::string> lines;
    // A static member has the plain function pointer type a C callback needs, and ctx brings the
    // object back. The line is copied with its explicit length, because the buffer belongs to the
    // caller and no terminator is relied on.
    static int cb(void *ctx, q8z_connection *, uint8_t *line, size_t len) {
        static_cast<KeyLog *>(ctx)->lines.emplace_back(reinterpret_cast<char *>(line), len);
        return 0;
    }
};

TEST_F(ExtensionTest, KeyLogLines) {
    Endpoint conn(Q8Z_CLIENT, "20150306");
    // Without a callback nothing is formatted.
    ASSERT_Q8Z_OK(q8z_key_log_tls12_secret(conn.c()));
    KeyLog log;
    ASSERT_Q8Z_OK(q8z_config_set_key_log_cb(conn.config.c, &KeyLog::cb, &log));
    for (int i = 0; i < 32; ++i) conn.c()->client_random[i] = static_cast<uint8_t>(i);
    std::memset(conn.c()->secrets.tls12.master_secret, 0xA5, 48);
    ASSERT_Q8Z_OK(q8z_key_log_tls12_secret(conn.c()));
    ASSERT_EQ(log.lines.size(), 1u);
    // 14 characters of label with its space, 64 hex digits of client random, a space and 96 hex
    // digits for the 48-byte master secret make 175. The secret therefore starts at 79 = 14 + 65,
    // and the line has no newline.
    EXPECT_EQ(log.lines[0].size(), 175u);
    EXPECT_EQ(log.lines[0].substr(0, 14), "CLIENT_RANDOM ");
    EXPECT_EQ(log.lines[0].substr(14, 65), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f ");
    std::string secret_hex;
    for (int i = 0; i < 48; ++i) secret_hex += "a5";
    EXPECT_EQ(log.lines[0].substr(79), secret_hex);
    struct Case {
        int type;
        uint32_t secret_len;
        size_t line_len;
    };
    Bytes secret(48, 0x0f);
    // Each length is the label with its space, 65 for the client random and a space, and two
    // digits per secret byte. The first is 28 + 65 + 64 = 157. Going from 32 to 48 bytes adds 32,
    // as in 161 to 193. Types outside 0 to 4 succeed but write no line.
    for (const Case &c : {Case{0, 32, 28 + 65 + 64}, Case{1, 32, 161}, Case{2, 32, 161}, Case{3, 32, 153},
                          Case{4, 32, 153}, Case{1, 48, 193}, Case{4, 48, 185}, Case{5, 32, 0}, Case{-1, 32, 0}}) {
        log.lines.clear();
        q8z_blob b{};
        b.data = secret.data();
        b.size = c.secret_len;
        ASSERT_Q8Z_OK(q8z_key_log_tls13_secret(conn.c(), &b, c.type));
        if (c.line_len == 0) {
            EXPECT_TRUE(log.lines.empty()) << c.type;
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].size(), c.line_len) << c.type;
        }
    }
    EXPECT_Q8Z_FAIL(q8z_key_log_tls13_secret(conn.c(), nullptr, 1), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_key_log_tls12_secret(nullptr), Q8Z_ERR_NULL);
}

// ---- QUIC helpers ----

TEST_F(ExtensionTest, QuicTransportParameters) {
    Endpoint client(Q8Z_CLIENT, "default_tls13", Q8Z_TLS13);
    const uint8_t params[] = {1, 2, 3};
    ASSERT_Q8Z_OK(q8z_connection_set_quic_transport_parameters(client.c(), params, 3));
    ASSERT_Q8Z_OK(q8z_connection_set_quic_transport_parameters(client.c(), params, 2)); // replaces
    // Stored parameters alone are not enough. The configuration has to enable QUIC before they are
    // offered, and the bytes sent afterwards are those of the second call.
    EXPECT_FALSE(q8z_quic_transport_params_should_send(client.c()));
    ASSERT_Q8Z_OK(q8z_config_enable_quic(client.config.c));
    EXPECT_EQ(to_hex(send_body(q8z_quic_transport_parameters_extension, client.c())), "0102");
    ASSERT_Q8Z_OK(recv_body(q8z_quic_transport_parameters_extension, client.c(), {9, 8, 7, 6}));
    const uint8_t *peer = nullptr;
    uint16_t peer_len = 0;
    // The getter hands out a pointer into the connection's own copy, since the buffer recv_body
    // used no longer exists. No request bit is needed, because the same record serves both
    // directions.
    ASSERT_Q8Z_OK(q8z_connection_get_quic_transport_parameters(client.c(), &peer, &peer_len));
    EXPECT_EQ(Bytes(peer, peer + peer_len), (Bytes{9, 8, 7, 6}));
    EXPECT_Q8Z_FAIL(q8z_connection_get_quic_transport_parameters(client.c(), nullptr, &peer_len), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_connection_set_secret_callback(client.c(), nullptr, nullptr), Q8Z_ERR_NULL);
    // Without QUIC support, receiving them is refused.
    Endpoint plain(Q8Z_CLIENT, "default_tls13", Q8Z_TLS13);
    EXPECT_Q8Z_FAIL(recv_body(q8z_quic_transport_parameters_extension, plain.c(), {1}), Q8Z_ERR_UNSUPPORTED_EXTENSION);
    // A whole handshake message through the QUIC read and write helpers.
    Out wire;
    Bytes message = {0x14, 0x00, 0x00, 0x03, 0xaa, 0xbb, 0xcc};
    q8z_blob m = blob_of(message);
    ASSERT_Q8Z_OK(q8z_quic_write_handshake_message(client.c(), &m));
    // The message has a type byte, the three-byte length 3 and three bytes of body. Exactly these
    // 7 bytes reach the out stuffer, so no TLS record header is added in front.
    EXPECT_EQ(q8z_stuffer_data_available(&client.c()->out), 7u);
}

}  // namespace

namespace {

TEST_F(ExtensionTest, ServerNameFromTheReceivedClientHello) {
    Endpoint server(Q8Z_SERVER, "20150306");
    EXPECT_EQ(q8z_get_server_name(server.c()), nullptr);
    In in(block({ext(0, sni_body(0, "sni.example"))}));
    // Parses straight into the connection's ClientHello, whose slots now point into the local
    // input. The parsed flag on the next line is set by hand because no full ClientHello was read.
    ASSERT_Q8Z_OK(q8z_extension_list_parse(&in.s, &server.c()->client_hello.extensions));
    server.c()->client_hello.parsed = 1;
    EXPECT_STREQ(q8z_get_server_name(server.c()), "sni.example");
    // The ClientHello's own list keeps the extension for its later processing.
    EXPECT_NE(server.c()->client_hello.extensions.parsed_extensions[q8z_extension_iana_value_to_id(0)].extension.data,
              nullptr);
    // The input is declared after the server and so is destroyed before it. Clearing the list
    // drops the pointers into it before the connection is torn down.
    server.c()->client_hello.extensions = q8z_parsed_extensions_list{};
}

TEST_F(ExtensionTest, EntryPointSizes) {
    Endpoint client(Q8Z_CLIENT, "default_tls13", Q8Z_TLS13);
    // x25519 first: 10 + 32.
    EXPECT_EQ(q8z_extensions_client_key_share_size(client.c()), 42);
    EXPECT_EQ(q8z_extensions_server_key_share_send_size(client.c()), 0);
    client.c()->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp256r1;
    // 8 is one field less than in the client's form, as the server sends a single share without a
    // list length. 65 is an uncompressed secp256r1 point. Before a curve was set the size was 0.
    EXPECT_EQ(q8z_extensions_server_key_share_send_size(client.c()), 8 + 65);
    EXPECT_EQ(q8z_extensions_cookie_size(client.c()), 0);
    EXPECT_EQ(q8z_extensions_server_supported_versions_size(client.c()), 6);
    const int sigs = q8z_extensions_client_signature_algorithms_size(client.c());
    Out out;
    ASSERT_Q8Z_OK(q8z_extensions_client_signature_algorithms_send(client.c(), &out.s));
    // The size function and the send function are separate entry points. They have to agree,
    // header included, or lengths computed in advance would be wrong.
    EXPECT_EQ(static_cast<size_t>(sigs), out.bytes().size());
    // Sizes of responses follow their predicates.
    Endpoint server(Q8Z_SERVER, "20150306");
    EXPECT_EQ(q8z_server_renegotiation_info_ext_size(server.c()), 0);
    EXPECT_EQ(q8z_server_session_ticket_ext_size(server.c()), 0);
    // The supported_groups entry point writes ec_point_formats after it.
    Endpoint groups(Q8Z_CLIENT, "20150306");
    Out both;
    ASSERT_Q8Z_OK(q8z_extensions_client_supported_groups_send(groups.c(), &both.s));
    // The first extension is 000a 0006 0004 0017 0018, the second 000b 0002 01 00. The string
    // literal is split in the middle of the second type, which has no meaning for the bytes.
    EXPECT_EQ(to_hex(both.bytes()), "000a00060004001700180" "00b00020100");
}

}  // namespace
