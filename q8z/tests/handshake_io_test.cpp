// Handshake framing, the transcript hashes and their feeding rule, the HelloRetryRequest rewrite,
// the handshake-type flags and the certificate choice by server name.
#include <cstring>
#include <tuple>

#include "q8z/config.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_auth_selection.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"

namespace {

using q8z_test::Bytes;
using q8z_test::blob_of;
using q8z_test::to_hex;

class HandshakeIoTest : public Q8zTest {};

// Pairs the allocation with the free, so a stuffer is released even when an ASSERT leaves the test
// early. The constructor and destructor use EXPECT because ASSERT needs a function that can
// return. Sixteen bytes is only the starting size: the tests write up to 65536 bytes and rely on
// the stuffer growing.
struct GrowableStuffer {
    q8z_stuffer s{};
    GrowableStuffer() { EXPECT_EQ(q8z_stuffer_growable_alloc(&s, 16), 0); }
    ~GrowableStuffer() { EXPECT_EQ(q8z_stuffer_free(&s), 0); }
};

TEST_F(HandshakeIoTest, FramingWritesTheLengthOfTheBodyAndRefusesWhatSixteenBitsCannotCount) {
    GrowableStuffer out;
    ASSERT_Q8Z_OK(q8z_handshake_write_header(&out.s, TLS_FINISHED));
    // A header is already open in this stuffer, so a second one is a state error rather than being
    // appended. The first stays intact and can still be finished on the next line.
    EXPECT_Q8Z_FAIL(q8z_handshake_write_header(&out.s, TLS_FINISHED), Q8Z_ERR_HANDSHAKE_STATE);
    ASSERT_Q8Z_OK(q8z_handshake_finish_header(&out.s));
    // Type 0x14 is followed by a three-byte length. Nothing was written after the header, so the
    // length is 0 and the message is just its four header bytes.
    EXPECT_EQ(to_hex(out.s.blob.data, out.s.write_cursor), "14000000");

    GrowableStuffer body;
    ASSERT_Q8Z_OK(q8z_handshake_write_header(&body.s, TLS_CERTIFICATE));
    const Bytes payload(300, 0xab);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&body.s, payload.data(), 300));
    ASSERT_Q8Z_OK(q8z_handshake_finish_header(&body.s));
    // The length counts the body without the header: 300 is 0x012c, while the write cursor stands
    // at 4 + 300 = 304.
    EXPECT_EQ(to_hex(body.s.blob.data, 4), "0b00012c");
    EXPECT_EQ(body.s.write_cursor, 304u);

    // Three bytes are fewer than the four of a header, so there is no complete length field to
    // fill in.
    GrowableStuffer three;
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&three.s, payload.data(), 3));
    EXPECT_Q8Z_FAIL(q8z_handshake_finish_header(&three.s), Q8Z_ERR_SIZE_MISMATCH);

    // 65535 bytes in all is the largest message; one more is refused, never truncated.
    for (const uint32_t total : {65535u, 65536u}) {
        GrowableStuffer big;
        ASSERT_Q8Z_OK(q8z_handshake_write_header(&big.s, TLS_CERTIFICATE));
        // The limit applies to the whole message, not to the length field. For 65535 the body is
        // 65531 bytes, 0xfffb. For 65536 it would be 65532, which still fits in sixteen bits, yet
        // finishing fails.
        const Bytes fill(total - 4, 0x11);
        ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&big.s, fill.data(), static_cast<uint32_t>(fill.size())));
        if (total == 65535u) {
            ASSERT_Q8Z_OK(q8z_handshake_finish_header(&big.s));
            EXPECT_EQ(to_hex(big.s.blob.data, 4), "0b00fffb");
        } else {
            EXPECT_Q8Z_FAIL(q8z_handshake_finish_header(&big.s), Q8Z_ERR_SIZE_MISMATCH);
            // The refused message keeps the zero length that the header was opened with; no
            // partial length is written.
            EXPECT_EQ(to_hex(big.s.blob.data, 4), "0b000000");
        }
    }

    q8z_test::Conn conn(Q8Z_CLIENT);
    const Bytes message = q8z_test::from_hex("0200000401020304");
    // Only three of the four header bytes have arrived. After the failed parse the rest is
    // appended to the same stuffer and the header is parsed again from its first byte, so a failed
    // attempt must not leave bytes consumed.
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&conn.c->handshake.io, message.data(), 3));
    uint8_t type = 0;
    uint32_t length = 0;
    EXPECT_Q8Z_FAIL(q8z_handshake_parse_header(conn.c, &type, &length), Q8Z_ERR_SIZE_MISMATCH);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&conn.c->handshake.io, message.data() + 3, 5));
    ASSERT_Q8Z_OK(q8z_handshake_parse_header(conn.c, &type, &length));
    EXPECT_EQ(type, TLS_SERVER_HELLO);
    EXPECT_EQ(length, 4u);
    // Parsing takes only the four header bytes. The four body bytes 01 02 03 04 stay unread for
    // the message's own handler.
    EXPECT_EQ(conn.c->handshake.io.read_cursor, 4u);
}

// Finalises a copy, because taking a digest ends a hash state and the running transcript must be
// able to absorb further messages. The output size follows from the algorithm, so one helper
// serves both the handshake hashes and the combined MD5+SHA-1.
Bytes digest_of(q8z_hash_state *running, q8z_hash_algorithm alg) {
    uint8_t size = 0;
    EXPECT_EQ(q8z_hash_digest_size(alg, &size), 0);
    q8z_hash_state copy{};
    EXPECT_EQ(q8z_hash_new(&copy), 0);
    EXPECT_EQ(q8z_hash_copy(&copy, running), 0);
    Bytes out(size);
    EXPECT_EQ(q8z_hash_digest(&copy, out.data(), size), 0);
    EXPECT_EQ(q8z_hash_free(&copy), 0);
    return out;
}

TEST_F(HandshakeIoTest, RequiredHashesFollowVersionSuiteAndClientAuth) {
    const uint8_t sha384_suite[2] = {0xc0, 0x30};
    q8z_cipher_suite *suite = nullptr;
    ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(sha384_suite, &suite));
    {
        q8z_test::Conn conn(Q8Z_CLIENT);
        conn.c->actual_protocol_version = Q8Z_TLS12;
        conn.c->secure.cipher_suite = suite;
        ASSERT_Q8Z_OK(q8z_conn_update_required_handshake_hashes(conn.c));
        // Without client authentication a TLS 1.2 handshake needs just the hash of its suite, here
        // SHA-384. The loop checks every algorithm value from 0 to 7, so an extra required hash
        // fails the test as surely as a missing one.
        for (int alg = 0; alg < 8; ++alg) {
            EXPECT_EQ(q8z_handshake_is_hash_required(&conn.c->handshake, static_cast<q8z_hash_algorithm>(alg)),
                      alg == Q8Z_HASH_SHA384 ? 1 : 0)
                << alg;
        }
        // Below TLS 1.2 the suite's hash no longer decides: MD5 and SHA-1 are both required. The
        // same connection is used again, so the requirements are worked out a second time after
        // the version changes.
        conn.c->actual_protocol_version = Q8Z_TLS11;
        ASSERT_Q8Z_OK(q8z_conn_update_required_handshake_hashes(conn.c));
        EXPECT_EQ(q8z_handshake_is_hash_required(&conn.c->handshake, Q8Z_HASH_MD5), 1);
        EXPECT_EQ(q8z_handshake_is_hash_required(&conn.c->handshake, Q8Z_HASH_SHA1), 1);
        EXPECT_EQ(q8z_handshake_is_hash_required(&conn.c->handshake, Q8Z_HASH_MD5_SHA1), 0);
        // MD5+SHA-1 is fed whenever both halves are, whatever its own flag says.
        const Bytes data = q8z_test::bytes_of("some handshake message");
        q8z_blob b = q8z_test::blob_of(const_cast<Bytes &>(data));
        ASSERT_Q8Z_OK(q8z_conn_update_handshake_hashes(conn.c, &b));
        // The combined digest is the 16 bytes of MD5 followed by the 20 bytes of SHA-1, 36 in all,
        // in that order.
        Bytes both = q8z_test::evp_hash("MD5", data, 16);
        const Bytes sha1 = q8z_test::evp_hash("SHA1", data, 20);
        both.insert(both.end(), sha1.begin(), sha1.end());
        EXPECT_EQ(to_hex(digest_of(&conn.c->handshake.md5_sha1, Q8Z_HASH_MD5_SHA1)), to_hex(both));
        // SHA-256 is not required here, so it was never fed and its digest is still that of empty
        // input.
        EXPECT_EQ(to_hex(digest_of(&conn.c->handshake.sha256, Q8Z_HASH_SHA256)),
                  to_hex(q8z_test::evp_hash("SHA256", {}, 32)));
    }
    {
        q8z_test::Conn conn(Q8Z_CLIENT);
        conn.c->actual_protocol_version = Q8Z_TLS12;
        conn.c->secure.cipher_suite = suite;
        // With client authentication possible, the hash that a CertificateVerify will sign is not
        // known until its signature scheme is. All eight hashes therefore have to run from the
        // start.
        ASSERT_Q8Z_OK(q8z_connection_set_client_auth_type(conn.c, Q8Z_CERT_AUTH_OPTIONAL));
        ASSERT_Q8Z_OK(q8z_conn_update_required_handshake_hashes(conn.c));
        for (int alg = 0; alg < 8; ++alg) {
            EXPECT_EQ(q8z_handshake_is_hash_required(&conn.c->handshake, static_cast<q8z_hash_algorithm>(alg)), 1);
        }
    }
}

TEST_F(HandshakeIoTest, HelloRetryRequestRewriteEqualsHashOfMessageHash) {
    for (const auto &[iana1, name, size] :
         {std::tuple{uint8_t{0x01}, "SHA256", 32}, std::tuple{uint8_t{0x02}, "SHA384", 48}}) {
        const uint8_t iana[2] = {0x13, iana1};
        q8z_cipher_suite *suite = nullptr;
        ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(iana, &suite));
        q8z_test::Conn conn(Q8Z_SERVER);
        conn.c->actual_protocol_version = Q8Z_TLS13;
        conn.c->secure.cipher_suite = suite;
        const Bytes client_hello = q8z_test::bytes_of("the first client hello");
        q8z_blob ch = q8z_test::blob_of(const_cast<Bytes &>(client_hello));
        ASSERT_Q8Z_OK(q8z_conn_update_handshake_hashes(conn.c, &ch));
        ASSERT_Q8Z_OK(q8z_server_hello_retry_recreate_transcript(conn.c));
        // TLS 1.3 replaces the first ClientHello in the transcript by a synthetic message: type
        // 0xfe, a three-byte length and the hash of that ClientHello. For SHA-256 the header is fe
        // 00 00 20, for SHA-384 fe 00 00 30.
        Bytes message_hash = {0xfe, 0x00, 0x00, static_cast<uint8_t>(size)};
        const Bytes inner = q8z_test::evp_hash(name, client_hello, static_cast<size_t>(size));
        message_hash.insert(message_hash.end(), inner.begin(), inner.end());
        q8z_hash_state *running = nullptr;
        const q8z_hash_algorithm alg = size == 32 ? Q8Z_HASH_SHA256 : Q8Z_HASH_SHA384;
        ASSERT_Q8Z_OK(q8z_handshake_get_hash_state_ptr(conn.c, alg, &running));
        // The suite's hash restarts, so its input is the synthetic message alone: 4 + 32 = 36
        // bytes for SHA-256 or 4 + 48 = 52 for SHA-384. The original ClientHello enters only
        // through its digest.
        EXPECT_EQ(to_hex(digest_of(running, alg)), to_hex(q8z_test::evp_hash(name, message_hash, size)));
        // Every other required hash received the same bytes after the original message.
        Bytes sha1_input = client_hello;
        sha1_input.insert(sha1_input.end(), message_hash.begin(), message_hash.end());
        EXPECT_EQ(to_hex(digest_of(&conn.c->handshake.sha1, Q8Z_HASH_SHA1)),
                  to_hex(q8z_test::evp_hash("SHA1", sha1_input, 20)));
    }
}

TEST_F(HandshakeIoTest, HandshakeTypeFlagsBelongToTheirProtocolFamily) {
    q8z_test::Conn conn(Q8Z_CLIENT);
    conn.c->actual_protocol_version = Q8Z_TLS12;
    ASSERT_Q8Z_OK(q8z_handshake_type_set_flag(conn.c, NEGOTIATED));
    ASSERT_Q8Z_OK(q8z_handshake_type_set_tls12_flag(conn.c, WITH_SESSION_TICKET));
    EXPECT_TRUE(q8z_handshake_type_check_tls12_flag(conn.c, WITH_SESSION_TICKET));
    // The two families give the same bits different meanings: 0x40 is the session ticket in TLS
    // 1.2 and early data in TLS 1.3. The bit is set at this point, but the TLS 1.3 check must
    // still answer false on a TLS 1.2 connection.
    EXPECT_FALSE(q8z_handshake_type_check_tls13_flag(conn.c, WITH_EARLY_DATA));
    EXPECT_Q8Z_FAIL(q8z_handshake_type_set_tls13_flag(conn.c, HELLO_RETRY_REQUEST), Q8Z_ERR_HANDSHAKE_STATE);
    // The ticket flag is removed before the version changes, because handshake_type keeps its bits
    // across the change and the leftover bit would then be read as a TLS 1.3 flag.
    ASSERT_Q8Z_OK(q8z_handshake_type_unset_tls12_flag(conn.c, WITH_SESSION_TICKET));
    EXPECT_EQ(conn.c->handshake.handshake_type, static_cast<uint32_t>(NEGOTIATED));
    conn.c->actual_protocol_version = Q8Z_TLS13;
    EXPECT_Q8Z_FAIL(q8z_handshake_type_set_tls12_flag(conn.c, OCSP_STATUS), Q8Z_ERR_HANDSHAKE_STATE);
    EXPECT_EQ(conn.c->handshake.handshake_type, static_cast<uint32_t>(NEGOTIATED));
    ASSERT_Q8Z_OK(q8z_handshake_type_set_tls13_flag(conn.c, MIDDLEBOX_COMPAT));
    EXPECT_TRUE(q8z_handshake_type_check_flag(conn.c, NEGOTIATED));
    EXPECT_TRUE(q8z_handshake_type_check_tls13_flag(conn.c, MIDDLEBOX_COMPAT));
    ASSERT_Q8Z_OK(q8z_handshake_type_reset(conn.c));
    EXPECT_EQ(conn.c->handshake.handshake_type, static_cast<uint32_t>(INITIAL));
    // The index is the bit number: entry 4 names 0x10 and entry 7 names 0x80. Each name carries
    // its own trailing separator so that names can be joined directly.
    EXPECT_STREQ(tls12_handshake_type_names[4], "TLS12_PERFECT_FORWARD_SECRECY|");
    EXPECT_STREQ(tls13_handshake_type_names[7], "EARLY_CLIENT_CCS|");
    conn.c->handshake.message_number = 32;
    EXPECT_Q8Z_FAIL(q8z_handshake_validate(&conn.c->handshake), Q8Z_ERR_SAFETY);
}

TEST_F(HandshakeIoTest, WildcardNames) {
    const std::pair<const char *, const char *> cases[] = {
        {"www.example.com", "*.example.com"}, {"localhost", ""}, {"foo.", "*."}, {".bar", "*.bar"}};
    // The first label is replaced by an asterisk and the rest kept from the first dot on. A name
    // without a dot gives an empty result, and an empty first label is still replaced, so ".bar"
    // becomes "*.bar".
    for (const auto &[in, expected] : cases) {
        q8z_test::TextStuffer host(in);
        GrowableStuffer out;
        ASSERT_Q8Z_OK(q8z_create_wildcard_hostname(&host.s, &out.s));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.s.blob.data), out.s.write_cursor), expected) << in;
    }
}

TEST_F(HandshakeIoTest, ServerNameSelectsExactThenWildcardThenDefaultChain) {
    q8z_test::Config config;
    q8z_test::Chain named("leaf_rsa", {"int"});
    // This is the only chain in the store, so it must also serve as the default when no name
    // matches.
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, named.c));
    struct Case {
        const char *server_name;
        bool exact;
        bool wildcard;
    };
    const Case cases[] = {{"A.Example.COM", true, false},
                          {"host.WILD.example", false, true},
                          {"nodot", false, false},
                          {"other.example", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server_name);
        q8z_test::Conn conn(Q8Z_SERVER);
        ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
        std::strncpy(conn.c->server_name, c.server_name, sizeof(conn.c->server_name) - 1);
        ASSERT_Q8Z_OK(q8z_conn_find_name_matching_certs(conn.c));
        EXPECT_EQ(conn.c->exact_sni_match_exists, c.exact ? 1 : 0);
        EXPECT_EQ(conn.c->wc_sni_match_exists, c.wildcard ? 1 : 0);
        EXPECT_EQ(conn.c->server_name_used, c.exact || c.wildcard ? 1u : 0u);
        // Each case ends at the same chain, so this line alone cannot tell the routes apart; the
        // three flags above show whether the match was exact, by wildcard or absent.
        EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(conn.c, Q8Z_PKEY_TYPE_RSA), named.c);
    }
    q8z_test::Conn conn(Q8Z_SERVER);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
    // Fills the name with 255 characters and no dot. The lookup must cope with this length and
    // succeed without a match.
    std::memset(conn.c->server_name, 'a', 255);
    conn.c->server_name[255] = '\0';
    EXPECT_Q8Z_OK(q8z_conn_find_name_matching_certs(conn.c));
}

}  // namespace
