// Sessions and tickets: the stored formats byte for byte (session state, client session, sealed
// tickets and cache entries, opened with plain libcrypto), ticket-key choice by weight, key
// lifetimes, the TLS 1.3 NewSessionTicket written by a server and read by a client, and TLS 1.2
// resumption between two q8z endpoints from tickets and from the session-id cache.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <map>
#include <string>

#include "q8z/session.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_resume.h"
#include "tls/q8z_ticket.h"

namespace {

using namespace q8z_test;

constexpr uint64_t kSec = 1000000000ULL;
constexpr uint64_t kHour = 3600 * kSec;
// A fixed start in nanoseconds. Tests express key introductions, issue times and clock moves as
// offsets from it, so their results do not depend on the real time.
constexpr uint64_t kT0 = 1700000000ULL * kSec;

q8z_cipher_suite *suite_of(uint16_t iana) {
    // The lookup takes the two wire bytes, high byte first: 0xC02F becomes C0 2F.
    const uint8_t wire[2] = {static_cast<uint8_t>(iana >> 8), static_cast<uint8_t>(iana)};
    q8z_cipher_suite *suite = nullptr;
    EXPECT_EQ(q8z_cipher_suite_from_iana(wire, &suite), 0);
    return suite;
}

Bytes key_material(uint8_t fill) { return Bytes(32, fill); }

// A configuration with a hand-moved clock and session tickets on.
struct TicketConfig {
    Config cfg;
    ManualClock clock;
    explicit TicketConfig(uint64_t now = kT0) {
        // The configuration is given the clock's address, so a test moves time by assigning
        // clock.now. For the same reason a TicketConfig has to stay where it was built: a copy's
        // configuration would still read the first object's clock.
        clock.now = now;
        EXPECT_EQ(q8z_config_set_wall_clock(cfg.c, ManualClock::read, &clock), 0);
        EXPECT_EQ(q8z_config_set_session_tickets_onoff(cfg.c, 1), 0);
    }
    // Takes nanoseconds like the rest of this struct and divides them down to the whole seconds
    // the library call expects. The free function add_key further down takes seconds directly.
    void add_key(const std::string &name, uint64_t intro_ns, uint8_t fill) {
        Bytes material = key_material(fill);
        ASSERT_EQ(q8z_config_add_ticket_crypto_key(cfg.c, reinterpret_cast<const uint8_t *>(name.data()),
                                                   static_cast<uint32_t>(name.size()), material.data(),
                                                   static_cast<uint32_t>(material.size()), intro_ns / kSec),
                  0)
            << q8z_strerror_name(q8z_errno);
    }
    // Shows whether a key is still in the set, which is how a test sees that an expired one was
    // dropped.
    uint32_t key_count() {
        uint32_t n = 0;
        EXPECT_EQ(q8z_set_len(cfg.c->ticket_keys, &n), 0);
        return n;
    }
};

// A connection at a negotiated version and suite, as after the handshake.
void negotiated(q8z_connection *conn, q8z_config *config, uint8_t version, uint16_t suite) {
    // The configuration goes on first and the negotiated values are written over the connection
    // afterwards, so nothing set while attaching can replace them.
    ASSERT_EQ(q8z_connection_set_config(conn, config), 0);
    conn->actual_protocol_version = version;
    conn->secure.cipher_suite = suite_of(suite);
    for (int i = 0; i < Q8Z_TLS_SECRET_LEN; ++i) {
        // Rising bytes from A0 make a shifted or shortened copy of the secret visible in a
        // comparison. Every connection prepared here gets the same bytes, so a test that wants to
        // see a secret restored has to clear it first.
        conn->secrets.tls12.master_secret[i] = static_cast<uint8_t>(0xA0 + i);
    }
}

// Stands in for the derivation that writing a NewSessionTicket does, for tests that seal a ticket
// directly.
void set_session_secret(q8z_connection *conn, uint8_t size, uint8_t fill) {
    ASSERT_EQ(q8z_realloc(&conn->tls13_ticket_fields.session_secret, size), 0);
    std::memset(conn->tls13_ticket_fields.session_secret.data, fill, size);
}

struct GrowableStuffer {
    q8z_stuffer s{};
    GrowableStuffer() { EXPECT_EQ(q8z_stuffer_growable_alloc(&s, 0), 0); }
    ~GrowableStuffer() { EXPECT_EQ(q8z_stuffer_free(&s), 0); }
    // Copies the part between the read and write cursors, so the result stays valid after the
    // destructor has freed the stuffer.
    Bytes bytes() const { return Bytes(s.blob.data + s.read_cursor, s.blob.data + s.write_cursor); }
};

// The result is laid out as 16 bytes of key name, 12 of nonce, the encrypted state and a 16-byte
// tag; tests that change or decrypt single parts rely on these offsets.
Bytes seal(q8z_connection *conn) {
    GrowableStuffer out;
    EXPECT_EQ(q8z_encrypt_session_ticket(conn, &out.s), 0) << q8z_strerror_name(q8z_errno);
    return out.bytes();
}

// Opens a ticket into a stuffer view and hands it to the server.
int open_ticket(q8z_connection *conn, Bytes ticket) {
    // The ticket was passed by value, so the stuffer works on a private copy and the caller can
    // use its own bytes again.
    q8z_blob b = blob_of(ticket);
    q8z_stuffer in{};
    EXPECT_EQ(q8z_stuffer_init(&in, &b), 0);
    // The bytes are already in the buffer; moving the write cursor past them is what makes them
    // readable. Without it the stuffer would count as empty.
    EXPECT_EQ(q8z_stuffer_skip_write(&in, b.size), 0);
    // Clearing first means that the error returned below comes from this call and not from an
    // earlier check.
    clear_errno();
    return q8z_decrypt_session_ticket(conn, &in) == 0 ? 0 : q8z_errno;
}

Bytes client_session(q8z_connection *conn) {
    // Asks for the length first and then expects the writer to return exactly that number. A
    // connection without a session gives an empty result.
    const int length = q8z_connection_get_session_length(conn);
    Bytes out(static_cast<size_t>(length));
    EXPECT_EQ(q8z_connection_get_session(conn, out.data(), out.size()), length) << q8z_strerror_name(q8z_errno);
    return out;
}

int set_session(q8z_connection *conn, const Bytes &session) {
    clear_errno();
    return q8z_connection_set_session(conn, session.data(), session.size()) == 0 ? 0 : q8z_errno;
}

// Opens a sealed ticket with libcrypto alone: HKDF-SHA256 of the application's key gives the
// AES-256-GCM key and the 12 bytes of implicit additional data.
Bytes open_with_libcrypto(const Bytes &ticket, const Bytes &application_key) {
    // 44 bytes are 32 of AES key followed by 12 of implicit additional data. No salt and no info
    // are set for the derivation.
    uint8_t derived[44] = {};
    size_t derived_len = sizeof(derived);
    EVP_PKEY_CTX *kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EXPECT_EQ(EVP_PKEY_derive_init(kdf), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(kdf, application_key.data(), static_cast<int>(application_key.size())), 1);
    EXPECT_EQ(EVP_PKEY_derive(kdf, derived, &derived_len), 1);
    EVP_PKEY_CTX_free(kdf);

    // The additional data is the 12 derived bytes followed by the ticket's 16-byte key name, 28 in
    // all. The name is therefore covered by the tag although it travels in the clear.
    Bytes aad(derived + 32, derived + 44);
    aad.insert(aad.end(), ticket.begin(), ticket.begin() + 16);
    // Takes off name and nonce (28) and the tag (16): a 104-byte ticket holds 60 bytes of state, a
    // 105-byte one 61.
    const size_t sealed = ticket.size() - 28 - 16;
    Bytes plain(sealed);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The nonce starts after the key name at offset 16. Its 12 bytes are the default length for
    // GCM, so no length has to be set.
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, derived, ticket.data() + 16), 1);
    // A null output marks this input as additional data; it has to go in before the ciphertext.
    EXPECT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, ticket.data() + 28, static_cast<int>(sealed)), 1);
    // The tag must be set before the final call, which is where it is verified. The cast is needed
    // because the control function takes a plain void pointer; setting a tag does not write
    // through it.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(ticket.data() + 28 + sealed)), 1);
    const int ok = EVP_DecryptFinal_ex(ctx, plain.data() + len, &len);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ok, 1) << "the tag does not verify";
    return plain;
}

std::string hex_u64(uint64_t v) {
    char buf[17];
    // Sixteen digits with leading zeros are the eight bytes in big-endian order, as the formats
    // store times. The buffer has one more place for the terminator.
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// ---- Stored formats. ----

TEST(SessionFormats, Tls12StateIsSixtyBytesAndTheTicketAHundredAndFour) {
    TicketConfig config(kT0 + 5 * kSec);
    config.add_key("key-one", kT0, 0x11);
    Conn server(Q8Z_SERVER);
    negotiated(server.c, config.cfg.c, 33, 0xC02F);

    // The state is 1 byte of format, 1 of version, 2 of suite, 8 of issue time and 48 of master
    // secret.
    uint8_t room[60];
    q8z_blob b{};
    ASSERT_EQ(q8z_blob_init(&b, room, sizeof(room)), 0);
    q8z_stuffer out{};
    ASSERT_EQ(q8z_stuffer_init(&out, &b), 0);
    ASSERT_EQ(q8z_tls12_serialize_resumption_state(server.c, &out), 0);
    Bytes master(server.c->secrets.tls12.master_secret, server.c->secrets.tls12.master_secret + 48);
    // 01 is the format, 21 is version 33 in hex and c02f the suite; the time is the clock's, five
    // seconds after kT0.
    const std::string expected = "0121c02f" + hex_u64(kT0 + 5 * kSec) + to_hex(master);
    EXPECT_EQ(to_hex(room, sizeof(room)), expected);

    // One byte less room is refused up front.
    ASSERT_EQ(q8z_stuffer_init(&out, &b), 0);
    // The stuffer initialised from this blob has 59 bytes of room for a 60-byte state.
    b.size = 59;
    q8z_stuffer small{};
    ASSERT_EQ(q8z_stuffer_init(&small, &b), 0);
    clear_errno();
    EXPECT_EQ(q8z_tls12_serialize_resumption_state(server.c, &small), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_STUFFER_IS_FULL);

    const Bytes ticket = seal(server.c);
    ASSERT_EQ(ticket.size(), 104u);
    // The seven letters of the name are padded with nine zero bytes to the fixed 16.
    EXPECT_EQ(to_hex(Bytes(ticket.begin(), ticket.begin() + 16)), to_hex(bytes_of("key-one")) + "000000000000000000");
    EXPECT_EQ(to_hex(open_with_libcrypto(ticket, key_material(0x11))), expected);

    // The cache entry is the same seal.
    GrowableStuffer entry;
    server.c->session_id_len = 32;
    ASSERT_EQ(q8z_encrypt_session_cache(server.c, &entry.s), 0);
    EXPECT_EQ(entry.bytes().size(), 104u);
    // Eight hex digits are the first four bytes: format, version and suite. The time and the
    // secret were compared for the ticket above.
    EXPECT_EQ(to_hex(open_with_libcrypto(entry.bytes(), key_material(0x11))).substr(0, 8), "0121c02f");
}

TEST(SessionFormats, Tls13TicketSizesFollowTheHash) {
    struct Row {
        uint16_t suite;
        uint8_t secret_size;
        size_t ticket_size;
    };
    // A state has 29 bytes around the secret, and sealing adds 44. With a 32-byte secret that is
    // 29 + 32 + 44 = 105, with the 48 bytes of SHA-384 it is 121.
    for (const Row &row : {Row{0x1301, 32, 105}, Row{0x1303, 32, 105}, Row{0x1302, 48, 121}}) {
        TicketConfig config(kT0 + 5 * kSec);
        config.add_key("key-one", kT0, 0x11);
        Conn server(Q8Z_SERVER);
        negotiated(server.c, config.cfg.c, 34, row.suite);
        set_session_secret(server.c, row.secret_size, 0x5A);
        server.c->tls13_ticket_fields.ticket_age_add = 0x01020304;
        const Bytes ticket = seal(server.c);
        ASSERT_EQ(ticket.size(), row.ticket_size) << std::hex << row.suite;
        const std::string suite_hex = to_hex(Bytes{static_cast<uint8_t>(row.suite >> 8), static_cast<uint8_t>(row.suite)});
        // In order: format 2, version 34, suite, issue time, age add, secret length and secret,
        // expiry of the keying material one week after issue, and a maximum of 0 bytes of early
        // data, after which the state ends.
        const std::string expected = "0222" + suite_hex + hex_u64(kT0 + 5 * kSec) + "01020304" +
                                     to_hex(Bytes{row.secret_size}) + to_hex(Bytes(row.secret_size, 0x5A)) +
                                     hex_u64(kT0 + 5 * kSec + 604800 * kSec) + "00000000";
        EXPECT_EQ(to_hex(open_with_libcrypto(ticket, key_material(0x11))), expected);
    }
}

TEST(SessionFormats, EarlyDataStateCarriesProtocolAndContext) {
    TicketConfig config(kT0 + 5 * kSec);
    config.add_key("key-one", kT0, 0x11);
    config.cfg.c->server_max_early_data_size = 16384;  // the early-data setters come with early data
    Conn server(Q8Z_SERVER);
    negotiated(server.c, config.cfg.c, 34, 0x1301);
    set_session_secret(server.c, 32, 0x5A);
    std::strcpy(server.c->application_protocol, "h2");
    Bytes context = bytes_of("ctx!");
    ASSERT_EQ(q8z_alloc(&server.c->server_early_data_context, 4), 0);
    std::memcpy(server.c->server_early_data_context.data, context.data(), 4);
    const Bytes ticket = seal(server.c);
    // A non-zero early-data limit adds a length byte and "h2" (3), a two-byte context length (2)
    // and the context itself (4).
    EXPECT_EQ(ticket.size(), 105u + 3 + 2 + 4);
    const std::string plain = to_hex(open_with_libcrypto(ticket, key_material(0x11)));
    // The tail is 13 bytes, two hex digits each: the limit 16384 as 00004000, then protocol and
    // context with their lengths.
    EXPECT_EQ(plain.substr(plain.size() - 2 * 13), "00004000" "02" + to_hex(bytes_of("h2")) + "0004" + to_hex(context));

    // The server reads it back into a resumption PSK with the early-data settings.
    Conn reader(Q8Z_SERVER);
    // A separate connection, so whatever the PSK contains below must have come out of the ticket.
    negotiated(reader.c, config.cfg.c, 34, 0x1301);
    ASSERT_EQ(open_ticket(reader.c, ticket), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(reader.c->psk_params.psk_list.len, 1u);
    void *element = nullptr;
    ASSERT_EQ(q8z_array_get(&reader.c->psk_params.psk_list, 0, &element), 0);
    const auto *psk = static_cast<q8z_psk *>(element);
    EXPECT_EQ(psk->type, Q8Z_PSK_TYPE_RESUMPTION);
    EXPECT_EQ(psk->hmac_alg, Q8Z_HMAC_SHA256);
    EXPECT_EQ(psk->early_data_config.max_early_data_size, 16384u);
    EXPECT_EQ(psk->early_data_config.protocol_version, 34);
    EXPECT_EQ(to_hex(psk->early_data_config.application_protocol.data, psk->early_data_config.application_protocol.size),
              to_hex(bytes_of("h2")));
    EXPECT_EQ(to_hex(psk->early_data_config.context.data, psk->early_data_config.context.size), to_hex(context));
    // The identity is the complete sealed ticket, not the state inside it, because that is what a
    // client sends back as its PSK identity.
    EXPECT_EQ(to_hex(psk->identity.data, psk->identity.size), to_hex(ticket));
    EXPECT_EQ(to_hex(psk->secret.data, psk->secret.size), to_hex(Bytes(32, 0x5A)));
}

TEST(SessionFormats, ClientSessionLengths) {
    TicketConfig config;
    Conn client(Q8Z_CLIENT);
    negotiated(client.c, config.cfg.c, 33, 0xC02F);

    // No session: length 0, nothing written.
    uint8_t untouched[8];
    std::memset(untouched, 0xEE, sizeof(untouched));
    // A TLS 1.2 client with neither ticket nor session id has no session, and both calls report
    // that as 0 and not as an error.
    EXPECT_EQ(q8z_connection_get_session_length(client.c), 0);
    EXPECT_EQ(q8z_connection_get_session(client.c, untouched, sizeof(untouched)), 0);
    EXPECT_EQ(to_hex(untouched, sizeof(untouched)), "eeeeeeeeeeeeeeee");

    // A 32-byte session id: 94 bytes, kind 0.
    client.c->session_id_len = 32;
    std::memset(client.c->session_id, 0x33, 32);
    // Kind byte, length byte, 32 bytes of id and 60 bytes of state.
    EXPECT_EQ(q8z_connection_get_session_length(client.c), 94);
    Bytes by_id = client_session(client.c);
    EXPECT_EQ(to_hex(Bytes(by_id.begin(), by_id.begin() + 2)), "0020");
    // The state starts after kind, length and id: 1 + 1 + 32 = 34.
    EXPECT_EQ(by_id[34], 1);  // state format 1

    // A ticket of 104 bytes: 63 + 104, kind 1.
    ASSERT_EQ(q8z_realloc(&client.c->client_ticket, 104), 0);
    std::memset(client.c->client_ticket.data, 0x44, 104);
    // The session id from the step above is still set; once a ticket is held, the ticket is
    // written in its place. The three bytes checked below are kind 1 and the length 104 as 0068.
    EXPECT_EQ(q8z_connection_get_session_length(client.c), 167);
    Bytes by_ticket = client_session(client.c);
    EXPECT_EQ(to_hex(Bytes(by_ticket.begin(), by_ticket.begin() + 3)), "010068");

    // One byte too small.
    Bytes small(166);
    // The session needs 63 + 104 = 167 bytes and the buffer has 166; the call has to fail and not
    // cut the session short.
    clear_errno();
    EXPECT_EQ(q8z_connection_get_session(client.c, small.data(), small.size()), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SERIALIZED_SESSION_STATE_TOO_LONG);

    // The lifetime hint is reported while a ticket is held.
    client.c->ticket_lifetime_hint = 7200;
    EXPECT_EQ(q8z_connection_get_session_ticket_lifetime_hint(client.c), 7200);

    // A TLS 1.3 client: 3 + ticket + 21 + hash size; without a ticket no session at all.
    client.c->actual_protocol_version = 34;
    client.c->secure.cipher_suite = suite_of(0x1301);
    set_session_secret(client.c, 32, 0x5A);
    // The 21 bytes are 17 in front of the secret (format, version, suite, issue time, age add,
    // secret length) and 4 of early-data limit behind it.
    EXPECT_EQ(q8z_connection_get_session_length(client.c), 3 + 104 + 21 + 32);
    ASSERT_EQ(q8z_free(&client.c->client_ticket), 0);
    // The 32-byte session id is still there, but in TLS 1.3 it does not make a session. The length
    // is then 0, while calling the serializer directly is an error.
    EXPECT_EQ(q8z_connection_get_session_length(client.c), 0);
    GrowableStuffer out;
    clear_errno();
    EXPECT_EQ(q8z_client_serialize_resumption_state(client.c, &out.s), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SAFETY);
    clear_errno();
    EXPECT_EQ(q8z_connection_get_session_ticket_lifetime_hint(client.c), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SESSION_TICKET_NOT_SUPPORTED);
}

TEST(SessionFormats, MalformedClientSessionsAreRefused) {
    TicketConfig config;
    Conn source(Q8Z_CLIENT);
    negotiated(source.c, config.cfg.c, 33, 0xC02F);
    // A four-byte id keeps the offsets small: kind at 0, id length at 1, id at 2 to 5, state from
    // 6, and 6 + 60 = 66 bytes in all. The rows below change single bytes at these places.
    source.c->session_id_len = 4;
    std::memset(source.c->session_id, 0x33, 4);
    const Bytes good = client_session(source.c);
    ASSERT_EQ(good.size(), 66u);

    struct Row {
        const char *name;
        Bytes session;
        int error;
    };
    Bytes id0 = good;
    id0[1] = 0;
    Bytes id33 = good;
    id33[1] = 33;
    Bytes long_id = good;
    // 200 is claimed while 64 bytes follow the length byte; reading the id must not run past the
    // input.
    long_id[1] = 200;
    Bytes kind2 = good;
    kind2[0] = 2;
    Bytes short_state(good.begin(), good.end() - 1);
    Bytes long_state = good;
    long_state.push_back(0);
    Bytes format3 = good;
    // Byte 6 is the format byte of the state, and 3 is neither of the two formats used here.
    format3[6] = 3;
    const Bytes ticket0 = from_hex("010000");
    // The ticket length says 5, but two bytes follow.
    const Bytes ticket_long = from_hex("010005aabb");
    const std::vector<Row> rows = {
        {"IdLengthZero", id0, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"IdLength33", id33, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"IdLongerThanTheRest", long_id, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"UnknownKind", kind2, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"StateOneByteShort", short_state, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"StateOneByteLong", long_state, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"UnknownFormat", format3, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"EmptyTicket", ticket0, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"TicketLongerThanTheRest", ticket_long, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
    };
    for (const Row &row : rows) {
        Conn client(Q8Z_CLIENT);
        ASSERT_EQ(q8z_connection_set_config(client.c, config.cfg.c), 0);
        client.c->security_policy_override = source.c->security_policy_override;
        EXPECT_EQ(set_session(client.c, row.session), row.error) << row.name;
        // A refused session must leave neither an id nor a ticket behind, or the client would go
        // on to offer half of a session.
        EXPECT_EQ(client.c->session_id_len, 0) << row.name;
        EXPECT_EQ(client.c->client_ticket.size, 0u) << row.name;
    }
    Conn client(Q8Z_CLIENT);
    ASSERT_EQ(q8z_connection_set_config(client.c, config.cfg.c), 0);
    ASSERT_EQ(set_session(client.c, good), 0) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(client.c->session_id_len, 4);
    EXPECT_EQ(client.c->actual_protocol_version, 33);
    // Suites are compared by address, so loading a session has to end at the same table entry that
    // the lookup by number returns.
    EXPECT_EQ(client.c->secure.cipher_suite, suite_of(0xC02F));
    EXPECT_EQ(std::memcmp(client.c->secrets.tls12.master_secret, source.c->secrets.tls12.master_secret, 48), 0);
    clear_errno();
    EXPECT_EQ(q8z_connection_set_session(client.c, nullptr, 4), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
}

TEST(SessionFormats, Tls13TicketAgeLimitIsOneWeek) {
    struct Row {
        const char *name;
        // Signed, so that a ticket from the future can be written as -1.
        int64_t age_ns;
        int error;
    };
    const std::vector<Row> rows = {
        {"Fresh", 0, 0},
        {"OneWeek", 604800 * static_cast<int64_t>(kSec), 0},
        {"OneWeekAndALittle", 604800 * static_cast<int64_t>(kSec) + static_cast<int64_t>(kSec) - 1, 0},
        {"OneWeekAndOneSecond", 604801 * static_cast<int64_t>(kSec), Q8Z_ERR_INVALID_SESSION_TICKET},
        {"IssuedInTheFuture", -1, Q8Z_ERR_INVALID_SESSION_TICKET},
    };
    // The limit counts whole seconds. One nanosecond short of 604801 s still counts as 604800 and
    // is accepted; 604801 s is refused. An issue time one nanosecond ahead of the clock is refused
    // as well.
    for (const Row &row : rows) {
        TicketConfig config(kT0);
        Conn source(Q8Z_CLIENT);
        negotiated(source.c, config.cfg.c, 34, 0x1301);
        set_session_secret(source.c, 32, 0x5A);
        ASSERT_EQ(q8z_realloc(&source.c->client_ticket, 10), 0);
        // The client stores a ticket without opening it, so ten arbitrary bytes will do.
        std::memset(source.c->client_ticket.data, 0x44, 10);
        const Bytes session = client_session(source.c);
        ASSERT_EQ(session.size(), 3u + 10 + 21 + 32);

        // Adding the signed age to an unsigned time wraps modulo 2^64, so -1 gives kT0 - 1 as
        // intended.
        config.clock.now = kT0 + row.age_ns;
        Conn client(Q8Z_CLIENT);
        ASSERT_EQ(q8z_connection_set_config(client.c, config.cfg.c), 0);
        EXPECT_EQ(set_session(client.c, session), row.error) << row.name;
        // An accepted TLS 1.3 session becomes one PSK on the connection; a refused one must not
        // leave an entry in the list.
        EXPECT_EQ(client.c->psk_params.psk_list.len, row.error == 0 ? 1u : 0u) << row.name;
        // The ticket lives on as the PSK's identity only.
        EXPECT_EQ(client.c->client_ticket.size, 0u) << row.name;
    }
}

TEST(SessionFormats, Tls13StateSecretLongerThan48IsRefused) {
    TicketConfig config(kT0);
    // 48 is the hash size of suite 0x1302 and the largest secret accepted. With 49 the state is
    // otherwise well formed, so the error comes from the length byte.
    for (const uint8_t secret_len : {48, 49}) {
        // Kind 1, a one-byte ticket, then a format-2 state by hand.
        const std::string state = "0222" "1302" + hex_u64(kT0) + "00000001" + to_hex(Bytes{secret_len}) +
                                  to_hex(Bytes(secret_len, 0x5A)) + "00000000";
        // 01 is the ticket kind, 0001 its length and aa the ticket; the state follows directly.
        const Bytes session = from_hex("010001aa" + state);
        Conn client(Q8Z_CLIENT);
        ASSERT_EQ(q8z_connection_set_config(client.c, config.cfg.c), 0);
        EXPECT_EQ(set_session(client.c, session), secret_len == 48 ? 0 : Q8Z_ERR_SAFETY);
    }
    // A version byte of TLS 1.2 in a format-2 state.
    const Bytes old_version = from_hex("010001aa" "0221" "1301" + hex_u64(kT0) + "00000001" "00" "00000000");
    Conn client(Q8Z_CLIENT);
    ASSERT_EQ(q8z_connection_set_config(client.c, config.cfg.c), 0);
    // 0x21 is version 33, which a format-2 state may not carry.
    EXPECT_EQ(set_session(client.c, old_version), Q8Z_ERR_SAFETY);
}

TEST(SessionFormats, ServerRefusesTls12StatesOfOtherVersionSuiteOrAge) {
    struct Row {
        const char *name;
        uint8_t version;
        uint16_t suite;
        uint64_t now;
        int error;
    };
    // With the default lifetimes the key still opens tickets at ten hours and one nanosecond, so
    // the refusal in that row comes from the age of the state and not from the key.
    const uint64_t lifetime = 10 * kHour;
    const std::vector<Row> rows = {
        {"Matching", 33, 0xC02F, kT0 + lifetime, 0},
        {"OlderThanTheLifetime", 33, 0xC02F, kT0 + lifetime + 1, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"IssuedInTheFuture", 33, 0xC02F, kT0 - 1, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"OtherVersion", 32, 0xC02F, kT0, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
        {"OtherSuite", 33, 0xC030, kT0, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE},
    };
    for (const Row &row : rows) {
        TicketConfig config(kT0);
        ASSERT_EQ(q8z_config_set_session_state_lifetime(config.cfg.c, lifetime / kSec), 0);
        // Introduced one second before the ticket is sealed, since a key cannot be used at the
        // very instant of its introduction. It also keeps the key valid at kT0 - 1, where the
        // ticket lies in the future.
        config.add_key("key-one", kT0 - kSec, 0x11);
        Conn writer(Q8Z_SERVER);
        negotiated(writer.c, config.cfg.c, 33, 0xC02F);
        const Bytes ticket = seal(writer.c);
        config.clock.now = row.now;
        Conn reader(Q8Z_SERVER);
        negotiated(reader.c, config.cfg.c, row.version, row.suite);
        // Both connections were given the same master secret above. Without clearing the reader's,
        // the comparison below would hold even if the ticket restored nothing.
        std::memset(reader.c->secrets.tls12.master_secret, 0, 48);
        EXPECT_EQ(open_ticket(reader.c, ticket), row.error) << row.name;
        if (row.error == 0) {
            EXPECT_EQ(std::memcmp(reader.c->secrets.tls12.master_secret, writer.c->secrets.tls12.master_secret, 48), 0);
        }
    }
}

TEST(SessionFormats, KeyingMaterialOfAResumedConnectionNeverOutlivesItsPsk) {
    struct Row {
        const char *name;
        bool resumed;
        uint64_t psk_expiration;
        uint64_t expected;
    };
    // The expected expiry is the earlier of the PSK's own expiry and one week from now: 100 s
    // beats 604800 s, and 604800 s beats 700000 s. Resuming again and again therefore cannot
    // extend the original keying material.
    const uint64_t now = kT0 + 5 * kSec;
    const std::vector<Row> rows = {
        {"FullHandshake", false, 0, now + 604800 * kSec},
        {"PskExpiresFirst", true, now + 100 * kSec, now + 100 * kSec},
        {"PskExpiresLater", true, now + 700000 * kSec, now + 604800 * kSec},
    };
    for (const Row &row : rows) {
        TicketConfig config(now);
        Conn server(Q8Z_SERVER);
        negotiated(server.c, config.cfg.c, 34, 0x1301);
        set_session_secret(server.c, 32, 0x5A);
        q8z_psk psk{};
        psk.type = Q8Z_PSK_TYPE_RESUMPTION;
        psk.keying_material_expiration = row.psk_expiration;
        // Without a chosen PSK the connection counts as a full handshake, and the week applies
        // alone.
        if (row.resumed) server.c->psk_params.chosen_psk = &psk;
        GrowableStuffer out;
        ASSERT_EQ(q8z_tls13_serialize_resumption_state(server.c, &out.s), 0);
        const Bytes state = out.bytes();
        ASSERT_EQ(state.size(), 21u + 32 + 8);
        // The expiry follows the 17 leading bytes and the 32-byte secret, so it is at 49 to 56.
        EXPECT_EQ(to_hex(Bytes(state.begin() + 49, state.begin() + 57)), hex_u64(row.expected)) << row.name;
        // The connection outlives the PSK on this stack frame, so the pointer is taken back before
        // the PSK goes out of scope.
        server.c->psk_params.chosen_psk = nullptr;
    }
}

TEST(SessionFormats, ResumedAndStapledQuestions) {
    struct Row {
        const char *name;
        uint8_t version;
        uint32_t type;
        q8z_psk_type psk_type;
        int resumed;
    };
    const std::vector<Row> rows = {
        {"Tls12Abbreviated", 33, NEGOTIATED, Q8Z_PSK_TYPE_EXTERNAL, 1},
        {"Tls12Full", 33, NEGOTIATED | FULL_HANDSHAKE, Q8Z_PSK_TYPE_RESUMPTION, 0},
        {"NotNegotiated", 33, INITIAL, Q8Z_PSK_TYPE_RESUMPTION, 0},
        {"Tls13ResumptionPsk", 34, NEGOTIATED, Q8Z_PSK_TYPE_RESUMPTION, 1},
        {"Tls13ExternalPsk", 34, NEGOTIATED, Q8Z_PSK_TYPE_EXTERNAL, 0},
    };
    // TLS 1.2 is judged by the handshake type, negotiated without the full-handshake flag; TLS 1.3
    // by the PSK type. The first two rows carry the PSK type that would give the opposite answer,
    // to show that TLS 1.2 ignores it.
    for (const Row &row : rows) {
        Conn conn(Q8Z_CLIENT);
        conn.c->actual_protocol_version = row.version;
        conn.c->handshake.handshake_type = row.type;
        conn.c->psk_params.type = row.psk_type;
        EXPECT_EQ(q8z_connection_is_session_resumed(conn.c), row.resumed) << row.name;
    }
    EXPECT_EQ(q8z_connection_is_session_resumed(nullptr), 0);

    Conn client(Q8Z_CLIENT);
    client.c->actual_protocol_version = 33;
    EXPECT_EQ(q8z_connection_is_ocsp_stapled(client.c), 0);
    client.c->handshake.handshake_type = NEGOTIATED | FULL_HANDSHAKE | OCSP_STATUS;
    EXPECT_EQ(q8z_connection_is_ocsp_stapled(client.c), 1);
    // The handshake flag that counted for TLS 1.2 is still set here, yet the answer is 0. A TLS
    // 1.3 client goes by status_type, which is set in the next step.
    client.c->actual_protocol_version = 34;
    EXPECT_EQ(q8z_connection_is_ocsp_stapled(client.c), 0);
    client.c->status_type = Q8Z_STATUS_REQUEST_OCSP;
    EXPECT_EQ(q8z_connection_is_ocsp_stapled(client.c), 1);
    Conn server(Q8Z_SERVER);
    server.c->actual_protocol_version = 34;
    server.c->status_type = Q8Z_STATUS_REQUEST_OCSP;
    EXPECT_EQ(q8z_connection_is_ocsp_stapled(server.c), 0);  // no chain with a response
}

// ---- Ticket keys. ----

TEST(TicketKeys, WeightRisesToMidLifeAndFalls) {
    // Three encrypt-decrypt keys a quarter, a half and three quarters into their phase: weights
    // E/4, E/2, E/4 (newest first), so the middle one owns the middle half of [0, 1).
    const uint64_t e = 2 * kHour;
    const uint64_t now = kT0 + e;
    TicketConfig config(now);
    // The ages are three quarters, a half and a quarter of the two-hour phase.
    config.add_key("old", now - 3 * e / 4, 1);
    config.add_key("mid", now - e / 2, 2);
    config.add_key("young", now - e / 4, 3);
    ASSERT_EQ(config.key_count(), 3u);
    const uint8_t newest_first[] = {2, 1, 0};
    struct Row {
        double r;
        uint8_t index;
    };
    // With weights of a quarter, a half and a quarter, running sums split [0, 1) at 0.25 and 0.75.
    // So 0.24 picks the youngest key, 0.26 and 0.74 the middle one and 0.76 the oldest. The result
    // is the key's index in the configuration's set, not its place in newest_first.
    for (const Row &row : {Row{0.0, 2}, Row{0.24, 2}, Row{0.26, 1}, Row{0.5, 1}, Row{0.74, 1}, Row{0.76, 0}, Row{0.999, 0}}) {
        uint8_t chosen = 99;
        ASSERT_EQ(q8z_compute_weight_of_encrypt_decrypt_keys(config.cfg.c, newest_first, 3, now, row.r, &chosen), 0);
        EXPECT_EQ(chosen, row.index) << row.r;
    }
    uint8_t chosen = 99;
    clear_errno();
    // 1.0 lies outside the half-open range, so no key's share covers it and the choice fails
    // instead of falling to the last key.
    EXPECT_EQ(q8z_compute_weight_of_encrypt_decrypt_keys(config.cfg.c, newest_first, 3, now, 1.0, &chosen), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ENCRYPT_DECRYPT_KEY_SELECTION_FAILED);
}

TEST(TicketKeys, AYoungKeyIsRarelyChosen) {
    const uint64_t now = kT0 + 3 * kHour;
    TicketConfig config(now);
    // Until mid-life a key weighs as much as it is old: 3600 for this one against 60 for the young
    // one.
    config.add_key("mid-life", now - kHour, 1);  // at mid-life of the default two hours
    config.add_key("young", now - 60 * kSec, 2);
    int young = 0;
    for (int i = 0; i < 2000; ++i) {
        q8z_ticket_key *key = nullptr;
        ASSERT_EQ(q8z_get_ticket_encrypt_decrypt_key(config.cfg.c, &key), 0);
        young += std::memcmp(key->key_name, "young", 5) == 0 ? 1 : 0;
    }
    // Expected share 60 / 3660, about 33 of 2000.
    EXPECT_GT(young, 5);
    EXPECT_LT(young, 100);
}

TEST(TicketKeys, PhasesOfAKey) {
    const uint64_t e = 2 * kHour;   // defaults: encrypt-decrypt 2 hours, decrypt 13 hours
    const uint64_t d = 13 * kHour;
    struct Row {
        const char *name;
        uint64_t now;
        int choose_error;
        int open_error;
    };
    const std::vector<Row> rows = {
        {"NotYetIntroduced", kT0, Q8Z_ERR_NO_TICKET_ENCRYPT_DECRYPT_KEY, 0},
        {"EncryptDecrypt", kT0 + 1, 0, 0},
        {"LastEncryptDecryptInstant", kT0 + e - 1, 0, 0},
        {"DecryptOnly", kT0 + e, Q8Z_ERR_NO_TICKET_ENCRYPT_DECRYPT_KEY, 0},
        {"Expired", kT0 + e + d, Q8Z_ERR_NO_TICKET_ENCRYPT_DECRYPT_KEY, Q8Z_ERR_KEY_USED_IN_SESSION_TICKET_NOT_FOUND},
    };
    for (const Row &row : rows) {
        // The ticket is sealed one second after the key's introduction; the clock is then moved to
        // the row's time.
        TicketConfig config(kT0 + kSec);
        // Thirty days is far beyond the 15 hours of the key, so an old state cannot be the reason
        // for a refusal and the rows show the key's phase alone.
        ASSERT_EQ(q8z_config_set_session_state_lifetime(config.cfg.c, 30 * 24 * 3600), 0);
        config.add_key("key-one", kT0, 0x11);
        Conn server(Q8Z_SERVER);
        negotiated(server.c, config.cfg.c, 33, 0xC02F);
        const Bytes ticket = seal(server.c);
        config.clock.now = row.now;
        q8z_ticket_key *key = nullptr;
        clear_errno();
        EXPECT_EQ(q8z_get_ticket_encrypt_decrypt_key(config.cfg.c, &key) == 0 ? 0 : q8z_errno, row.choose_error) << row.name;
        // The first two rows lie before the ticket was sealed, so they test the choice of a key
        // and leave their open_error unused.
        if (row.now < kT0 + kSec) continue;  // the ticket would lie in the future
        EXPECT_EQ(open_ticket(server.c, ticket), row.open_error) << row.name;
        // Running into an expired key removes it from the set, so the last row ends with no keys.
        EXPECT_EQ(config.key_count(), row.open_error == 0 ? 1u : 0u) << row.name;
    }
}

TEST(TicketKeys, UnknownKeyNameIsRefused) {
    TicketConfig config(kT0 + kSec);
    config.add_key("key-one", kT0, 0x11);
    Conn server(Q8Z_SERVER);
    negotiated(server.c, config.cfg.c, 33, 0xC02F);
    Bytes ticket = seal(server.c);
    // Byte 0 belongs to the key name, so no key is found and nothing is decrypted.
    ticket[0] ^= 1;
    EXPECT_EQ(open_ticket(server.c, ticket), Q8Z_ERR_KEY_USED_IN_SESSION_TICKET_NOT_FOUND);
    ticket[0] ^= 1;
    // Byte 50 lies in the encrypted state (28 to 87). The key is found, but the tag no longer
    // matches.
    ticket[50] ^= 1;
    EXPECT_EQ(open_ticket(server.c, ticket), Q8Z_ERR_DECRYPT);
    ticket[50] ^= 1;
    // Both bytes are back, and the ticket opens: the two refusals came from the changes and did
    // not use up the key.
    EXPECT_EQ(open_ticket(server.c, ticket), 0);
}

TEST(TicketKeys, Lifetimes) {
    // The TLS 1.2 hint is both key lifetimes in seconds.
    TicketConfig config(kT0 + kSec);
    ASSERT_EQ(q8z_config_set_ticket_encrypt_decrypt_key_lifetime(config.cfg.c, 3600), 0);
    ASSERT_EQ(q8z_config_set_ticket_decrypt_key_lifetime(config.cfg.c, 7200), 0);
    config.add_key("key-one", kT0, 0x11);
    Conn server(Q8Z_SERVER);
    negotiated(server.c, config.cfg.c, 33, 0xC02F);
    // Set by hand, since no hello messages were exchanged that would have led to a new ticket.
    server.c->session_ticket_status = Q8Z_NEW_TICKET;
    ASSERT_EQ(q8z_server_nst_send(server.c), 0) << q8z_strerror_name(q8z_errno);
    const Bytes message(server.c->handshake.io.blob.data, server.c->handshake.io.blob.data + server.c->handshake.io.write_cursor);
    // Four bytes of lifetime hint, two of ticket length and the ticket. The message body is
    // inspected here without a handshake header in front.
    ASSERT_EQ(message.size(), 4u + 2 + 104);
    EXPECT_EQ(to_hex(Bytes(message.begin(), message.begin() + 6)), "00002a300068");  // 10800 s, 104 bytes

    // Without the new-ticket status a ticket server refuses to send; with tickets off it sends none.
    ASSERT_EQ(q8z_stuffer_wipe(&server.c->handshake.io), 0);
    server.c->session_ticket_status = 0;
    clear_errno();
    EXPECT_EQ(q8z_server_nst_send(server.c), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SENDING_NST);

    // TLS 1.3: the smaller of the decrypt lifetime and the session-state lifetime, at most a week.
    struct Row {
        uint64_t decrypt_s;
        uint64_t state_s;
        uint32_t expected;
    };
    // 7200 is the smaller value once on each side; in the last row both exceed a week, so 604800
    // is the result.
    for (const Row &row : {Row{7200, 36000, 7200}, Row{36000, 7200, 7200}, Row{700000, 800000, 604800}}) {
        ASSERT_EQ(q8z_config_set_ticket_decrypt_key_lifetime(config.cfg.c, row.decrypt_s), 0);
        ASSERT_EQ(q8z_config_set_session_state_lifetime(config.cfg.c, row.state_s), 0);
        uint32_t lifetime = 0;
        ASSERT_EQ(q8z_generate_ticket_lifetime(server.c, &lifetime), 0);
        EXPECT_EQ(lifetime, row.expected);
    }
}

// ---- TLS 1.3 NewSessionTicket without a live connection: written by a server, read by a client. ----

struct Tls13Ends {
    TicketConfig server_config{kT0 + kSec};
    TicketConfig client_config{kT0 + kSec};
    // Neither end performs a handshake. Their secrets are set by hand and messages are passed
    // between them as plain bytes.
    Conn server{Q8Z_SERVER};
    Conn client{Q8Z_CLIENT};
    std::vector<Bytes> sessions;
    std::vector<uint32_t> lifetimes;

    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *ticket) {
        auto *self = static_cast<Tls13Ends *>(ctx);
        size_t len = 0;
        EXPECT_EQ(q8z_session_ticket_get_data_len(ticket, &len), 0);
        Bytes data(len);
        clear_errno();
        if (len > 0) {
            // A buffer one byte short has to be refused, and the full read that follows must still
            // succeed.
            EXPECT_EQ(q8z_session_ticket_get_data(ticket, len - 1, data.data()), -1);
            EXPECT_EQ(q8z_errno, Q8Z_ERR_SERIALIZED_SESSION_STATE_TOO_LONG);
        }
        EXPECT_EQ(q8z_session_ticket_get_data(ticket, len, data.data()), 0);
        uint32_t lifetime = 0;
        EXPECT_EQ(q8z_session_ticket_get_lifetime(ticket, &lifetime), 0);
        // The callback runs inside read_nst, so the sessions are in the vector as soon as that
        // call returns.
        self->sessions.push_back(data);
        self->lifetimes.push_back(lifetime);
        return 0;
    }

    Tls13Ends() {
        server_config.add_key("key-one", kT0, 0x11);
        // The count has to be set before negotiated() attaches the configuration, because the
        // connection takes its number of tickets at that moment.
        EXPECT_EQ(q8z_config_set_initial_ticket_count(server_config.cfg.c, 2), 0);
        // The callback gets this object's address, so a Tls13Ends must not be copied or moved
        // while its client is in use.
        EXPECT_EQ(q8z_config_set_session_ticket_cb(client_config.cfg.c, on_ticket, this), 0);
        negotiated(server.c, server_config.cfg.c, 34, 0x1301);
        negotiated(client.c, client_config.cfg.c, 34, 0x1301);
        // Both ends derive a ticket's secret from the resumption master secret and the nonce.
        // Equal bytes here are what lets the tests compare the secrets of the two ends.
        for (int i = 0; i < 32; ++i) {
            server.c->secrets.tls13.resumption_master_secret[i] = static_cast<uint8_t>(i);
            client.c->secrets.tls13.resumption_master_secret[i] = static_cast<uint8_t>(i);
        }
    }

    Bytes write_one() {
        GrowableStuffer out;
        // Each successful call raises tickets_sent, which gives the next message its nonce.
        EXPECT_EQ(q8z_tls13_server_nst_write(server.c, &out.s), 0) << q8z_strerror_name(q8z_errno);
        return out.bytes();
    }
};

int read_nst(q8z_connection *conn, Bytes message) {
    // The body after the four-byte handshake header.
    Bytes body(message.begin() + 4, message.end());
    q8z_blob b = blob_of(body);
    q8z_stuffer in{};
    EXPECT_EQ(q8z_stuffer_init(&in, &b), 0);
    EXPECT_EQ(q8z_stuffer_skip_write(&in, b.size), 0);
    clear_errno();
    return q8z_tls13_server_nst_recv(conn, &in) == 0 ? 0 : q8z_errno;
}

TEST(Tls13Tickets, ServerCountsNoncesAndClientStoresSessions) {
    Tls13Ends ends;
    EXPECT_EQ(ends.server.c->tickets_to_send, 2);
    std::vector<Bytes> messages;
    std::vector<Bytes> server_secrets;
    for (int i = 0; i < 2; ++i) {
        messages.push_back(ends.write_one());
        const q8z_blob &secret = ends.server.c->tls13_ticket_fields.session_secret;
        // The secret has to be copied now, because the next ticket overwrites the field on the
        // connection.
        server_secrets.emplace_back(secret.data, secret.data + secret.size);
    }
    ASSERT_EQ(q8z_connection_add_new_tickets_to_send(ends.server.c, 1), 0);
    // Adding raises the total that is due; it does not replace it, and tickets already sent stay
    // counted: 2 + 1 = 3.
    EXPECT_EQ(ends.server.c->tickets_to_send, 3);
    messages.push_back(ends.write_one());
    server_secrets.emplace_back(ends.server.c->tls13_ticket_fields.session_secret.data,
                                ends.server.c->tls13_ticket_fields.session_secret.data + 32);
    EXPECT_EQ(ends.server.c->tickets_sent, 3);

    for (size_t i = 0; i < messages.size(); ++i) {
        const Bytes &m = messages[i];
        // type 4, length, lifetime 46800 s (13 hours), age add, nonce 2 bytes = i, 105-byte ticket, no extensions.
        ASSERT_EQ(m.size(), 4u + 4 + 4 + 1 + 2 + 2 + 105 + 2) << i;
        // The length 124 - 4 = 120 fits in one byte, so the upper two of its three bytes are zero.
        // 0000b6d0 is 46800.
        EXPECT_EQ(to_hex(Bytes(m.begin(), m.begin() + 8)), "040000" + to_hex(Bytes{static_cast<uint8_t>(m.size() - 4)}) + "0000b6d0");
        // Bytes 12 to 16 are the nonce length 2, the nonce 00 i and the ticket length 105 as 0069.
        // The random age add at 8 to 11 is left out of the comparison.
        EXPECT_EQ(to_hex(Bytes(m.begin() + 12, m.begin() + 17)), "0200" + to_hex(Bytes{static_cast<uint8_t>(i)}) + "0069");
        EXPECT_EQ(to_hex(Bytes(m.end() - 2, m.end())), "0000");
        ASSERT_EQ(read_nst(ends.client.c, m), 0) << q8z_strerror_name(q8z_errno) << q8z_debug_str_get();
    }
    EXPECT_NE(server_secrets[0], server_secrets[1]);
    ASSERT_EQ(ends.sessions.size(), 3u);
    for (size_t i = 0; i < ends.sessions.size(); ++i) {
        const Bytes &session = ends.sessions[i];
        EXPECT_EQ(ends.lifetimes[i], 46800u);
        // Kind 1, the ticket, then the client's format-2 state with the same session secret.
        ASSERT_EQ(session.size(), 3u + 105 + 21 + 32);
        EXPECT_EQ(to_hex(Bytes(session.begin(), session.begin() + 3)), "010069");
        const Bytes ticket(session.begin() + 3, session.begin() + 108);
        // In the message the ticket follows 17 bytes: header, lifetime, age add, nonce with its
        // length, and ticket length. It ends at 17 + 105 = 122.
        EXPECT_EQ(ticket, Bytes(messages[i].begin() + 17, messages[i].begin() + 122));
        EXPECT_EQ(session[108], 2);
        // The state starts at 3 + 105 = 108 and its secret 17 bytes later. The client computed it
        // from the nonce, since it cannot open the ticket.
        EXPECT_EQ(Bytes(session.begin() + 108 + 17, session.begin() + 108 + 49), server_secrets[i]);

        // A later client loads it as a resumption PSK; the server opens the ticket to the same secret.
        Conn later(Q8Z_CLIENT);
        ASSERT_EQ(q8z_connection_set_config(later.c, ends.client_config.cfg.c), 0);
        ASSERT_EQ(set_session(later.c, session), 0) << q8z_strerror_name(q8z_errno);
        ASSERT_EQ(later.c->psk_params.psk_list.len, 1u);
        void *element = nullptr;
        ASSERT_EQ(q8z_array_get(&later.c->psk_params.psk_list, 0, &element), 0);
        const auto *psk = static_cast<q8z_psk *>(element);
        EXPECT_EQ(Bytes(psk->identity.data, psk->identity.data + psk->identity.size), ticket);
        EXPECT_EQ(Bytes(psk->secret.data, psk->secret.data + psk->secret.size), server_secrets[i]);

        Conn reader(Q8Z_SERVER);
        negotiated(reader.c, ends.server_config.cfg.c, 34, 0x1301);
        ASSERT_EQ(open_ticket(reader.c, ticket), 0) << q8z_strerror_name(q8z_errno);
        ASSERT_EQ(q8z_array_get(&reader.c->psk_params.psk_list, 0, &element), 0);
        const auto *server_psk = static_cast<q8z_psk *>(element);
        EXPECT_EQ(Bytes(server_psk->secret.data, server_psk->secret.data + 32), server_secrets[i]);
        // The server reads this value from inside the ticket and the client from the message
        // around it. They have to agree, or the server could not work out the ticket's age from
        // what the client reports.
        EXPECT_EQ(server_psk->ticket_age_add, psk->ticket_age_add);
        EXPECT_EQ(server_psk->keying_material_expiration, kT0 + kSec + 604800 * kSec);
    }
}

TEST(Tls13Tickets, LifetimeLimitsAndRoles) {
    Tls13Ends ends;
    Bytes message = ends.write_one();
    struct Row {
        const char *name;
        uint32_t lifetime;
        int error;
        size_t sessions;
    };
    for (const Row &row : {Row{"Zero", 0, 0, 0}, Row{"OneWeekAndOneSecond", 604801, Q8Z_ERR_BAD_MESSAGE, 0},
                           Row{"OneWeek", 604800, 0, 1}}) {
        ends.sessions.clear();
        Bytes m = message;
        // The lifetime follows the four-byte header, so overwriting bytes 4 to 7 changes nothing
        // else in the message.
        m[4] = static_cast<uint8_t>(row.lifetime >> 24);
        m[5] = static_cast<uint8_t>(row.lifetime >> 16);
        m[6] = static_cast<uint8_t>(row.lifetime >> 8);
        m[7] = static_cast<uint8_t>(row.lifetime);
        // A new client for each row, so that a ticket kept from an earlier row cannot answer the
        // size check. Lifetime zero is accepted as a message but stores nothing, while more than a
        // week is an error.
        Conn client(Q8Z_CLIENT);
        negotiated(client.c, ends.client_config.cfg.c, 34, 0x1301);
        EXPECT_EQ(read_nst(client.c, m), row.error) << row.name;
        EXPECT_EQ(ends.sessions.size(), row.sessions) << row.name;
        EXPECT_EQ(client.c->client_ticket.size, row.sessions == 0 ? 0u : 105u) << row.name;
    }
    // A server never takes one; an empty ticket is refused; a truncated one too.
    EXPECT_EQ(read_nst(ends.server.c, message), Q8Z_ERR_BAD_MESSAGE);
    // The first 15 bytes run up to the end of the nonce. Of the four zeros added, two are the
    // ticket length and two the length of the extensions.
    Bytes empty_ticket(message.begin(), message.begin() + 15);
    empty_ticket.insert(empty_ticket.end(), {0, 0, 0, 0});
    EXPECT_EQ(read_nst(ends.client.c, empty_ticket), Q8Z_ERR_SAFETY);
    // 60 bytes end inside the ticket: 43 of its 105 bytes are present.
    Bytes truncated(message.begin(), message.begin() + 60);
    EXPECT_EQ(read_nst(ends.client.c, truncated), Q8Z_ERR_STUFFER_OUT_OF_DATA);

    // With tickets off the client ignores the message.
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(ends.client_config.cfg.c, 0), 0);
    ends.sessions.clear();
    // Ignoring means success without a callback; an error here would end a connection whose peer
    // did nothing wrong.
    EXPECT_EQ(read_nst(ends.client.c, message), 0);
    EXPECT_TRUE(ends.sessions.empty());

    // A failing callback fails the message.
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(ends.client_config.cfg.c, 1), 0);
    ASSERT_EQ(q8z_config_set_session_ticket_cb(ends.client_config.cfg.c,
                                               [](q8z_connection *, void *, q8z_session_ticket *) { return -1; }, nullptr),
              0);
    EXPECT_EQ(read_nst(ends.client.c, message), Q8Z_ERR_CANCELLED);
}

TEST(Tls13Tickets, CountersAndKeyingMaterial) {
    Tls13Ends ends;
    // The counters hold 16 bits, so one more would wrap to 0.
    ends.server.c->tickets_to_send = 65535;
    clear_errno();
    EXPECT_EQ(q8z_connection_add_new_tickets_to_send(ends.server.c, 1), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_INTEGER_OVERFLOW);
    ends.server.c->tickets_sent = 65535;
    GrowableStuffer out;
    clear_errno();
    // With 65535 tickets sent there is no next count, and so no unused nonce; the write has to
    // fail before a nonce is repeated.
    EXPECT_EQ(q8z_tls13_server_nst_write(ends.server.c, &out.s), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_INTEGER_OVERFLOW);

    // A resumption PSK with less than a second of keying material left allows no more tickets.
    ends.server.c->tickets_to_send = 2;
    ends.server.c->tickets_sent = 0;
    q8z_psk psk{};
    psk.type = Q8Z_PSK_TYPE_RESUMPTION;
    // Exactly one second left is still refused. The single nanosecond added further down is enough
    // for the request to be accepted.
    psk.keying_material_expiration = ends.server_config.clock.now + kSec;
    ends.server.c->psk_params.chosen_psk = &psk;
    clear_errno();
    EXPECT_EQ(q8z_connection_add_new_tickets_to_send(ends.server.c, 1), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_KEYING_MATERIAL_EXPIRED);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    // The send itself does not fail for expired keying material: it clears the tickets still due
    // and returns 0, so the connection can go on.
    EXPECT_EQ(q8z_tls13_server_nst_send(ends.server.c, &blocked), 0);
    EXPECT_EQ(ends.server.c->tickets_to_send, 0);
    psk.keying_material_expiration += 1;
    EXPECT_EQ(q8z_connection_add_new_tickets_to_send(ends.server.c, 1), 0);
    // The PSK is destroyed before the connection in ends, so the pointer must not stay behind.
    ends.server.c->psk_params.chosen_psk = nullptr;
}

// Declared ahead because the next test uses it before its definition below.
void add_key(q8z_config *config, const std::string &name, uint64_t intro_s, uint8_t fill);

// ---- TLS 1.3 tickets between two q8z endpoints. ----

struct TicketLog {
    std::vector<Bytes> sessions;
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *ticket) {
        size_t len = 0;
        EXPECT_EQ(q8z_session_ticket_get_data_len(ticket, &len), 0);
        // The session is copied here, so the log keeps it after the callback has returned.
        Bytes data(len);
        EXPECT_EQ(q8z_session_ticket_get_data(ticket, len, data.data()), 0);
        static_cast<TicketLog *>(ctx)->sessions.push_back(data);
        return 0;
    }
};

TEST(Tls13Tickets, ServerSendsItsCountAfterTheHandshakeAndMoreOnDemand) {
    HandshakeOptions options;
    // A SHA-384 suite, so that tickets and secrets take their longer sizes.
    options.suite = 0x1302;
    options.policy = "test_all_tls13";
    options.version = 34;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    TicketLog counter;
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.client_config, 1), 0);
    ASSERT_EQ(q8z_config_set_session_ticket_cb(pair.client_config, TicketLog::on_ticket, &counter), 0);
    // This changes the configuration but not the connection already attached to it, which is why
    // the next request is made on the connection directly.
    ASSERT_EQ(q8z_config_set_initial_ticket_count(pair.server_config, 2), 0);
    add_key(pair.server_config, "key-one", 0, 0x11);
    // The connection took its count (0) when the configuration was attached: two more.
    ASSERT_EQ(q8z_connection_add_new_tickets_to_send(pair.server, 2), 0);
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(pair.client_error) << q8z_strerror_name(pair.server_error);
    EXPECT_EQ(pair.server->tickets_sent, 2);
    // The client reads them ahead of the next data.
    ASSERT_TRUE(pair.echo(pair.server, pair.client, bytes_of("after two tickets")));
    ASSERT_EQ(counter.sessions.size(), 2u);
    ASSERT_EQ(q8z_connection_add_new_tickets_to_send(pair.server, 2), 0);
    ASSERT_TRUE(pair.echo(pair.server, pair.client, bytes_of("after four tickets")));
    EXPECT_EQ(pair.server->tickets_sent, 4);
    // Two from the handshake and two on demand, the latter read by the client on its way to the
    // second piece of data.
    ASSERT_EQ(counter.sessions.size(), 4u);
    for (const Bytes &session : counter.sessions) {
        // Kind 1, a 121-byte ticket (SHA-384), a format-2 state with a 48-byte secret.
        ASSERT_EQ(session.size(), 3u + 121 + 21 + 48);
        // The state begins after the kind, the length and the ticket: 3 + 121 = 124.
        EXPECT_EQ(session[124], 2);
    }
    // Every nonce gives another session secret.
    for (size_t i = 0; i < counter.sessions.size(); ++i) {
        for (size_t j = i + 1; j < counter.sessions.size(); ++j) {
            // From 124 + 17 = 141 to four bytes before the end are the 48 bytes of the secret,
            // without the early-data limit behind them. Comparing whole sessions would prove less,
            // since the tickets differ anyway.
            EXPECT_NE(Bytes(counter.sessions[i].begin() + 141, counter.sessions[i].end() - 4),
                      Bytes(counter.sessions[j].begin() + 141, counter.sessions[j].end() - 4));
        }
    }
    EXPECT_TRUE(pair.echo(pair.client, pair.server, bytes_of("client still talks")));
}

// ---- TLS 1.2 resumption between two q8z endpoints. ----

// A server cache in a map, with a switch to answer "blocked" once.
struct Cache {
    std::map<Bytes, Bytes> entries;
    uint64_t last_ttl = 0;
    int stores = 0;
    // Counts calls, not hits: a blocked lookup and a miss raise it too.
    int retrievals = 0;
    bool block_once = false;

    static int store(q8z_connection *, void *ctx, uint64_t ttl, const void *key, uint64_t key_size, const void *value,
                     uint64_t value_size) {
        auto *cache = static_cast<Cache *>(ctx);
        const auto *k = static_cast<const uint8_t *>(key);
        const auto *v = static_cast<const uint8_t *>(value);
        cache->entries[Bytes(k, k + key_size)] = Bytes(v, v + value_size);
        cache->last_ttl = ttl;
        cache->stores++;
        return 0;
    }
    static int retrieve(q8z_connection *, void *ctx, const void *key, uint64_t key_size, void *value,
                        uint64_t *value_size) {
        auto *cache = static_cast<Cache *>(ctx);
        cache->retrievals++;
        if (cache->block_once) {
            cache->block_once = false;
            // -2 means "not yet, ask again", while -1 means that there is no such entry. The
            // switch clears itself, so the repeated lookup gets a real answer.
            return -2;
        }
        const auto *k = static_cast<const uint8_t *>(key);
        auto it = cache->entries.find(Bytes(k, k + key_size));
        // *value_size comes in as the room available and goes out as the length written. An entry
        // too large for the buffer counts as a miss.
        if (it == cache->entries.end() || it->second.size() > *value_size) return -1;
        std::memcpy(value, it->second.data(), it->second.size());
        *value_size = it->second.size();
        return 0;
    }
    static int remove(q8z_connection *, void *ctx, const void *key, uint64_t key_size) {
        const auto *k = static_cast<const uint8_t *>(key);
        static_cast<Cache *>(ctx)->entries.erase(Bytes(k, k + key_size));
        return 0;
    }
    // The configuration gets this object's address for its three callbacks, so the cache has to
    // outlive it. The tests declare the cache before the pair for that reason, and one cache can
    // serve several pairs in turn.
    void attach(q8z_config *config) {
        ASSERT_EQ(q8z_config_set_cache_store_callback(config, store, this), 0);
        ASSERT_EQ(q8z_config_set_cache_retrieve_callback(config, retrieve, this), 0);
        ASSERT_EQ(q8z_config_set_cache_delete_callback(config, remove, this), 0);
        ASSERT_EQ(q8z_config_set_session_cache_onoff(config, 1), 0);
    }
};

void add_key(q8z_config *config, const std::string &name, uint64_t intro_s, uint8_t fill) {
    Bytes material = key_material(fill);
    ASSERT_EQ(q8z_config_add_ticket_crypto_key(config, reinterpret_cast<const uint8_t *>(name.data()),
                                               static_cast<uint32_t>(name.size()), material.data(), 32, intro_s),
              0)
        << q8z_strerror_name(q8z_errno);
}

// Tickets on at both ends, the server's key named "key-one".
void tickets_on(HandshakePair &pair, TicketLog *log, uint8_t fill = 0x11) {
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.client_config, 1), 0);
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.server_config, 1), 0);
    ASSERT_EQ(q8z_config_set_session_ticket_cb(pair.client_config, TicketLog::on_ticket, log), 0);
    add_key(pair.server_config, "key-one", 0, fill);
}

TEST(Tls12Resumption, FromATicket) {
    HandshakeOptions options;
    TicketLog first_log;
    // Carries the session over to the second pair, after the first with both its configurations is
    // gone.
    Bytes session;
    {
        HandshakePair first(options);
        tickets_on(first, &first_log);
        ASSERT_EQ(first.negotiate(), 0) << q8z_strerror_name(first.client_error) << q8z_strerror_name(first.server_error);
        EXPECT_EQ(q8z_connection_is_session_resumed(first.client), 0);
        EXPECT_TRUE(first.server->handshake.handshake_type & WITH_SESSION_TICKET);
        ASSERT_EQ(first_log.sessions.size(), 1u);
        session = client_session(first.client);
        EXPECT_EQ(session.size(), 63u + 104);
        // The same ticket and master secret (the issue times are those of each writing).
        ASSERT_EQ(first_log.sessions[0].size(), session.size());
        // 111 bytes cover 3 of kind and length, the 104-byte ticket and 4 of format, version and
        // suite. The next 8, the issue time, are skipped, and the last 48 are the master secret.
        EXPECT_EQ(Bytes(session.begin(), session.begin() + 111), Bytes(first_log.sessions[0].begin(), first_log.sessions[0].begin() + 111));
        EXPECT_EQ(Bytes(session.end() - 48, session.end()), Bytes(first_log.sessions[0].end() - 48, first_log.sessions[0].end()));
        // 15 hours, the two encrypting plus thirteen decrypting hours of the server's key.
        EXPECT_EQ(q8z_connection_get_session_ticket_lifetime_hint(first.client), 15 * 3600);
    }
    TicketLog second_log;
    HandshakePair second(options);
    tickets_on(second, &second_log);
    // The session has to be loaded before negotiation starts, since the client's first message
    // offers the ticket.
    ASSERT_EQ(set_session(second.client, session), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(second.negotiate(), 0) << q8z_strerror_name(second.client_error) << q8z_strerror_name(second.server_error);
    EXPECT_EQ(q8z_connection_is_session_resumed(second.client), 1);
    EXPECT_EQ(q8z_connection_is_session_resumed(second.server), 1);
    EXPECT_STREQ(q8z_connection_get_handshake_type_name(second.server), "NEGOTIATED");
    EXPECT_TRUE(second_log.sessions.empty());  // the key still encrypts: no fresh ticket
    EXPECT_TRUE(second.echo(second.client, second.server, bytes_of("resumed, client to server")));
    EXPECT_TRUE(second.echo(second.server, second.client, bytes_of("resumed, server to client")));
}

TEST(Tls12Resumption, DecryptOnlyKeyResumesAndIssuesAFreshTicket) {
    HandshakeOptions options;
    ManualClock clock;
    // One second after the introduction of key-one, so the key can already encrypt.
    clock.now = kT0 + kSec;
    Bytes session;
    {
        HandshakePair first(options);
        ASSERT_TRUE(first.ok());
        ASSERT_EQ(q8z_config_set_wall_clock(first.server_config, ManualClock::read, &clock), 0);
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(first.client_config, 1), 0);
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(first.server_config, 1), 0);
        add_key(first.server_config, "key-one", kT0 / kSec, 0x11);
        ASSERT_EQ(first.negotiate(), 0);
        session = client_session(first.client);
    }
    // key-one is 2 hours and 10 seconds old, just past its two encrypting hours, while key-two was
    // introduced 10 seconds ago. The ticket is opened with the first, and the replacement is
    // sealed with the second.
    clock.now = kT0 + 2 * kHour + 10 * kSec;  // key-one is decrypt-only now
    TicketLog second_log;
    HandshakePair second(options);
    ASSERT_EQ(q8z_config_set_wall_clock(second.server_config, ManualClock::read, &clock), 0);
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(second.client_config, 1), 0);
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(second.server_config, 1), 0);
    ASSERT_EQ(q8z_config_set_session_ticket_cb(second.client_config, TicketLog::on_ticket, &second_log), 0);
    add_key(second.server_config, "key-one", kT0 / kSec, 0x11);
    add_key(second.server_config, "key-two", (kT0 + 2 * kHour) / kSec, 0x22);
    ASSERT_EQ(set_session(second.client, session), 0);
    ASSERT_EQ(second.negotiate(), 0) << q8z_strerror_name(second.client_error) << q8z_strerror_name(second.server_error);
    EXPECT_EQ(q8z_connection_is_session_resumed(second.client), 1);
    EXPECT_EQ(q8z_connection_is_session_resumed(second.server), 1);
    ASSERT_EQ(second_log.sessions.size(), 1u);
    const Bytes &fresh = second_log.sessions[0];
    ASSERT_EQ(fresh.size(), 167u);
    // The ticket follows three bytes of kind and length and starts with its key's name, seven
    // letters here.
    EXPECT_EQ(to_hex(Bytes(fresh.begin() + 3, fresh.begin() + 10)), to_hex(bytes_of("key-two")));
    EXPECT_TRUE(second.echo(second.client, second.server, bytes_of("after a fresh ticket")));
}

TEST(Tls12Resumption, AnUnreadableTicketGivesAFullHandshakeAndANewTicket) {
    HandshakeOptions options;
    TicketLog first_log;
    Bytes session;
    {
        HandshakePair first(options);
        tickets_on(first, &first_log);
        ASSERT_EQ(first.negotiate(), 0);
        session = client_session(first.client);
    }
    TicketLog second_log;
    HandshakePair second(options);
    // The server finds a key by the name in the ticket, but the tag fails. That must not end the
    // connection: the ticket is passed over and a full handshake follows.
    tickets_on(second, &second_log, 0x99);  // same name, other key material
    ASSERT_EQ(set_session(second.client, session), 0);
    ASSERT_EQ(second.negotiate(), 0) << q8z_strerror_name(second.client_error) << q8z_strerror_name(second.server_error);
    EXPECT_EQ(q8z_connection_is_session_resumed(second.client), 0);
    EXPECT_EQ(q8z_connection_is_session_resumed(second.server), 0);
    EXPECT_EQ(second_log.sessions.size(), 1u);
    EXPECT_TRUE(second.echo(second.client, second.server, bytes_of("full handshake after all")));
}

TEST(Tls12Resumption, FromTheSessionCache) {
    HandshakeOptions options;
    Cache cache;
    Bytes session;
    {
        HandshakePair first(options);
        ASSERT_TRUE(first.ok());
        // Tickets stay off at both ends, so the session can be found again only through its id.
        cache.attach(first.server_config);
        add_key(first.server_config, "cache-key", 0, 0x33);
        ASSERT_EQ(first.negotiate(), 0) << q8z_strerror_name(first.server_error);
        ASSERT_EQ(cache.stores, 1);
        EXPECT_EQ(cache.last_ttl, 21600u);
        ASSERT_EQ(cache.entries.size(), 1u);
        EXPECT_EQ(cache.entries.begin()->first.size(), 32u);
        EXPECT_EQ(cache.entries.begin()->second.size(), 104u);
        // The cached value is sealed like a ticket, so the same helper opens it with the key's
        // material. The store therefore holds no master secret in the clear.
        EXPECT_EQ(to_hex(open_with_libcrypto(cache.entries.begin()->second, key_material(0x33))).substr(0, 8), "0121c02f");
        session = client_session(first.client);
        EXPECT_EQ(session.size(), 94u);
    }
    for (const bool block_once : {false, true}) {
        HandshakePair second(options);
        ASSERT_TRUE(second.ok());
        cache.attach(second.server_config);
        add_key(second.server_config, "cache-key", 0, 0x33);
        cache.block_once = block_once;
        // The cache is shared by both rounds, so the counter starts again in each.
        cache.retrievals = 0;
        ASSERT_EQ(set_session(second.client, session), 0);
        ASSERT_EQ(second.negotiate(), 0) << q8z_strerror_name(second.client_error) << q8z_strerror_name(second.server_error);
        // A blocked answer costs one extra call: the handshake stops, is driven again and repeats
        // the lookup. It must then resume just as in the round without blocking.
        EXPECT_EQ(cache.retrievals, block_once ? 2 : 1);
        EXPECT_EQ(q8z_connection_is_session_resumed(second.client), 1);
        EXPECT_EQ(q8z_connection_is_session_resumed(second.server), 1);
        EXPECT_TRUE(second.echo(second.server, second.client, bytes_of("from the cache")));
    }
}

TEST(Tls12Resumption, RetrieveThatBlocksReportsBlocking) {
    HandshakeOptions options;
    Cache cache;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    cache.attach(pair.server_config);
    add_key(pair.server_config, "cache-key", 0, 0x33);
    // The client offers a session id the cache does not know.
    pair.client->session_id_len = 32;
    std::memset(pair.client->session_id, 0x5C, 32);
    cache.block_once = true;
    // The client has sent its hello and waits for an answer, so -1 is expected here. Its error is
    // cleared before the server's turn.
    ASSERT_EQ(q8z_negotiate(pair.client, &pair.client_blocked), -1);
    clear_errno();
    EXPECT_EQ(q8z_negotiate(pair.server, &pair.server_blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_BLOCKED);
    // The blocked type tells the caller to call again later and not to give up the connection.
    EXPECT_EQ(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_BLOCKED);
    EXPECT_EQ(cache.retrievals, 1);
    // Calling again retries the lookup (a miss now) and the handshake goes on in full.
    pair.client_rc = -1;
    pair.server_rc = -1;
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(pair.client_error) << q8z_strerror_name(pair.server_error);
    EXPECT_EQ(cache.retrievals, 2);
    EXPECT_EQ(q8z_connection_is_session_resumed(pair.server), 0);
}

TEST(Tls12Resumption, ClientAuthenticationKeepsSessionsOutOfTheCache) {
    HandshakeOptions options;
    options.client_auth = Q8Z_CERT_AUTH_REQUIRED;
    options.client_leaf = "leaf_ec256";
    Cache cache;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    cache.attach(pair.server_config);
    add_key(pair.server_config, "cache-key", 0, 0x33);
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(pair.client_error) << q8z_strerror_name(pair.server_error);
    // The handshake succeeds with the cache switched on and a key present, so what keeps the
    // session out is the client authentication. The id is not looked up either.
    EXPECT_EQ(cache.stores, 0);
    EXPECT_EQ(cache.retrievals, 0);
}

}  // namespace
