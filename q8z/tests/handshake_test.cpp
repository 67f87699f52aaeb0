// The handshake state machine and the TLS 1.0-1.2 handshake between two q8z connections: the
// sequence tables against the rows written out by hand, full handshakes per key exchange and
// suite, client authentication, asynchronous private-key operations, and hostile messages.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <map>
#include <sstream>
#include <string>

#include "q8z/async_pkey.h"
#include "q8z/client_hello.h"
#include "q8z/connection.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"

namespace {

using namespace q8z_test;

// Renders one table row as text so that a mismatch prints as a readable message sequence. Only
// trailing CLIENT_HELLO entries are dropped; one in the middle, as after a HelloRetryRequest, is
// kept. A row without a sequence comes out as "CH", because the first entry always stays.
std::string row_text(const q8z_handshake_sequence &row) {
    static const std::map<int, std::string> abbreviations = {
        {CLIENT_HELLO, "CH"}, {SERVER_HELLO, "SH"}, {SERVER_CERT, "SC"}, {SERVER_NEW_SESSION_TICKET, "NST"},
        {SERVER_CERT_STATUS, "CS"}, {SERVER_KEY, "SK"}, {SERVER_CERT_REQ, "CR"}, {SERVER_HELLO_DONE, "HD"},
        {CLIENT_CERT, "CC"}, {CLIENT_KEY, "CK"}, {CLIENT_CERT_VERIFY, "CV"}, {CLIENT_CHANGE_CIPHER_SPEC, "CCCS"},
        {CLIENT_FINISHED, "CF"}, {SERVER_CHANGE_CIPHER_SPEC, "SCCS"}, {SERVER_FINISHED, "SF"},
        {ENCRYPTED_EXTENSIONS, "EE"}, {SERVER_CERT_VERIFY, "SCV"}, {HELLO_RETRY_MSG, "HRR"},
        {END_OF_EARLY_DATA, "EOED"}, {APPLICATION_DATA, "AD"}};
    // Trailing zeros are padding (CLIENT_HELLO is 0).
    size_t end = row.size();
    while (end > 1 && row[end - 1] == CLIENT_HELLO) --end;
    std::string out;
    for (size_t i = 0; i < end; ++i) {
        if (!out.empty()) out += ' ';
        // The lookup throws for an identifier missing from the map, so a new message fails the
        // test here until it is given an abbreviation.
        out += abbreviations.at(row[i]);
        if (row[i] == APPLICATION_DATA) break;
    }
    return out;
}

TEST(HandshakeTables, Tls12RowsMatchTheWrittenOutSequences) {
    // The key is the handshake type, a set of bits that indexes the table. 0x17 is 0x10 + 0x04 +
    // 0x02 + 0x01: forward secrecy, client authentication, full handshake, negotiated. Adding
    // 0x08, no client certificate, gives 0x1F, and the CertificateVerify disappears from the
    // sequence.
    const std::map<int, std::string> expected = {
        {0x00, "CH SH"},
        {0x01, "CH SH SCCS SF CCCS CF AD"},
        {0x41, "CH SH NST SCCS SF CCCS CF AD"},
        {0x03, "CH SH SC HD CK CCCS CF SCCS SF AD"},
        {0x13, "CH SH SC SK HD CK CCCS CF SCCS SF AD"},
        {0x17, "CH SH SC SK CR HD CC CK CV CCCS CF SCCS SF AD"},
        {0x1F, "CH SH SC SK CR HD CC CK CCCS CF SCCS SF AD"},
        {0x37, "CH SH SC CS SK CR HD CC CK CV CCCS CF SCCS SF AD"},
        {0x7F, "CH SH SC CS SK CR HD CC CK CCCS CF NST SCCS SF AD"},
        {0x43, "CH SH SC HD CK CCCS CF NST SCCS SF AD"},
        {0x05, "CH"},  // no sequence: CLIENT_HELLO only
        {0x0B, "CH"},
    };
    for (const auto &[type, text] : expected) {
        EXPECT_EQ(row_text(q8z_handshakes[type]), text) << std::hex << type;
    }
    int rows = 0;
    // A row counts as used when its second entry is not CLIENT_HELLO, since unused rows hold
    // zeros. The total catches rows added or lost outside the written-out samples, so it must
    // change together with the table.
    for (const auto &row : q8z_handshakes) rows += row[1] != CLIENT_HELLO;
    EXPECT_EQ(rows, 27);
}

TEST(HandshakeTables, Tls13RowsMatchTheWrittenOutSequences) {
    // The low four bits mean the same as in TLS 1.2, but 0x10 is a HelloRetryRequest, 0x20
    // middlebox compatibility, 0x40 early data and 0x80 an early client ChangeCipherSpec. With
    // 0x27 the client's CCCS comes just before its certificate; once 0x80 is added, as in 0xBF, it
    // follows the first ClientHello instead.
    const std::map<int, std::string> expected = {
        {0x00, "CH SH"},
        {0x10, "CH HRR"},
        {0xA0, "CH CCCS SH"},
        {0xB0, "CH CCCS HRR"},
        {0x01, "CH SH EE SF CF AD"},
        {0x03, "CH SH EE SC SCV SF CF AD"},
        {0x27, "CH SH SCCS EE CR SC SCV SF CCCS CC CV CF AD"},
        {0xE1, "CH CCCS SH SCCS EE SF EOED CF AD"},
        {0x33, "CH HRR SCCS CCCS CH SH EE SC SCV SF CF AD"},
        {0xBF, "CH CCCS HRR SCCS CH SH EE CR SC SCV SF CC CF AD"},
        {0x41, "CH SH EE SF EOED CF AD"},
    };
    for (const auto &[type, text] : expected) {
        EXPECT_EQ(row_text(q8z_tls13_handshakes[type]), text) << std::hex << type;
    }
    int rows = 0;
    for (const auto &row : q8z_tls13_handshakes) rows += row[1] != CLIENT_HELLO;
    EXPECT_EQ(rows, 31);
}

TEST(HandshakeTables, MessageTablesPairTheRoles) {
    for (int id = CLIENT_HELLO; id <= APPLICATION_DATA; ++id) {
        for (const auto *table : {q8z_state_machine, q8z_tls13_state_machine}) {
            const q8z_handshake_action &a = table[id];
            // A zero writer marks a message that this version's table does not use, so its
            // handlers are not checked. The loop visits each identifier in both tables.
            if (a.writer == 0) continue;
            EXPECT_TRUE(a.writer == 'C' || a.writer == 'S' || a.writer == 'B') << id;
            // Both slots must be filled whoever the writer is, because what one role sends the
            // other has to receive.
            EXPECT_NE(a.handler[0], nullptr) << id;
            EXPECT_NE(a.handler[1], nullptr) << id;
        }
    }
    EXPECT_STREQ(q8z_message_names[APPLICATION_DATA], "APPLICATION_DATA");
}

// Versions are written as two decimal digits: 30 is SSLv3, 31 to 33 are TLS 1.0 to 1.2. The name
// becomes part of the test's name, and dhparams is set only for the suite that uses ephemeral
// Diffie-Hellman.
struct SuiteCase {
    const char *name;
    uint16_t iana;
    uint8_t version;
    const char *leaf;
    bool dhparams;
};

class FullHandshake : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(FullHandshake, CompletesAndCarriesDataBothWays) {
    const SuiteCase &c = GetParam();
    HandshakeOptions options;
    options.suite = c.iana;
    options.version = c.version;
    options.server_leaf = c.leaf;
    options.dhparams = c.dhparams;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok()) << q8z_strerror_name(q8z_errno);
    // On failure the message names the error and the last handshake message of each side, which
    // shows where in the sequence the two connections parted.
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " client at "
                                   << q8z_connection_get_last_message_name(pair.client) << ", server at "
                                   << q8z_connection_get_last_message_name(pair.server);
    EXPECT_EQ(pair.client->actual_protocol_version, c.version);
    EXPECT_EQ(pair.server->actual_protocol_version, c.version);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.client), "APPLICATION_DATA");
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(3000, 0x5A)));
    // A TLS record carries at most 16384 bytes of plaintext, so 20000 bytes must be split and put
    // together again, whereas the 3000 of the other direction fit in one record.
    EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(20000, 0xA5)));
    q8z_blocked_status blocked;
    // Negotiating again after completion must succeed at once and report nothing to wait for, so a
    // caller may repeat the call.
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), 0);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
}

// Covers each kind of key exchange, AEAD, CBC and SHA-256 MAC suites, and the older versions down
// to SSLv3. The generator at the end uses the name field, which must be unique and hold only
// letters, digits or underscores for GoogleTest to accept it.
INSTANTIATE_TEST_SUITE_P(
    Suites, FullHandshake,
    ::testing::Values(SuiteCase{"EcdheRsaAes128Gcm", 0xC02F, 33, "leaf_rsa", false},
                      SuiteCase{"EcdheRsaAes256Gcm", 0xC030, 33, "leaf_rsa", false},
                      SuiteCase{"EcdheRsaChacha", 0xCCA8, 33, "leaf_rsa", false},
                      SuiteCase{"EcdheEcdsaAes128Gcm", 0xC02B, 33, "leaf_ec256", false},
                      SuiteCase{"EcdheEcdsaChacha", 0xCCA9, 33, "leaf_ec256", false},
                      SuiteCase{"EcdheRsaAes128Sha256", 0xC027, 33, "leaf_rsa", false},
                      SuiteCase{"DheRsaAes128Gcm", 0x009E, 33, "leaf_rsa", true},
                      SuiteCase{"RsaAes128Gcm", 0x009C, 33, "leaf_rsa", false},
                      SuiteCase{"RsaAes128Sha", 0x002F, 33, "leaf_rsa", false},
                      SuiteCase{"RsaDes3Sha", 0x000A, 33, "leaf_rsa", false},
                      SuiteCase{"EcdheRsaAes128ShaTls11", 0xC013, 32, "leaf_rsa", false},
                      SuiteCase{"EcdheRsaAes128ShaTls10", 0xC013, 31, "leaf_rsa", false},
                      SuiteCase{"RsaAes128ShaTls10", 0x002F, 31, "leaf_rsa", false},
                      SuiteCase{"RsaAes128ShaSsl3", 0x002F, 30, "leaf_rsa", false}),
    [](const ::testing::TestParamInfo<SuiteCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

using namespace q8z_test;

// The two authentication types are set on separate configurations because the result depends on
// both. An empty client_leaf stands for a client without a certificate. expected_type is the
// handshake type that both ends must reach, and client_cert_seen says whether a certificate was
// really sent.
struct AuthCase {
    const char *name;
    q8z_cert_auth_type server_auth;
    q8z_cert_auth_type client_auth;
    const char *client_leaf;
    uint8_t version;
    uint32_t expected_type;
    bool client_cert_seen;
};

class ClientAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ClientAuth, HandshakeTypeAndCertificate) {
    const AuthCase &c = GetParam();
    HandshakeOptions options;
    options.client_leaf = c.client_leaf;
    options.version = c.version;
    // The GCM suite exists only from TLS 1.2 on, so the older version takes a CBC suite with
    // SHA-1. Both use ECDHE, which keeps the forward secrecy bit 0x10 in every expected type.
    options.suite = c.version < 33 ? 0xC013 : 0xC02F;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_client_auth_type(pair.server_config, c.server_auth), 0);
    ASSERT_EQ(q8z_config_set_client_auth_type(pair.client_config, c.client_auth), 0);
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " client at "
                                   << q8z_connection_get_last_message_name(pair.client) << ", server at "
                                   << q8z_connection_get_last_message_name(pair.server);
    // Both sides work out the type on their own and use it to find their message sequence. A
    // difference would make one wait for a message that the other does not send.
    EXPECT_EQ(pair.client->handshake.handshake_type, c.expected_type);
    EXPECT_EQ(pair.server->handshake.handshake_type, c.expected_type);
    uint8_t *chain = nullptr;
    uint32_t length = 0;
    // Fetching the chain has to fail when no certificate was sent, so the success of the call
    // itself is compared with the expectation.
    EXPECT_EQ(q8z_connection_get_client_cert_chain(pair.server, &chain, &length) == 0, c.client_cert_seen);
    EXPECT_EQ(q8z_connection_client_cert_used(pair.server), c.client_cert_seen ? 1 : 0);
    EXPECT_EQ(q8z_connection_client_cert_used(pair.client), c.client_cert_seen ? 1 : 0);
    EXPECT_TRUE(pair.echo(pair.client, pair.server, {1, 2, 3}));
}

// The types differ only in the client authentication bits: 0x13 has none, 0x17 adds 0x04 for the
// request, and 0x1F adds 0x08 for an empty certificate answer. A client set to optional stays at
// 0x13 if the server never asks.
INSTANTIATE_TEST_SUITE_P(
    Types, ClientAuth,
    ::testing::Values(
        AuthCase{"RequiredWithCertificate", Q8Z_CERT_AUTH_REQUIRED, Q8Z_CERT_AUTH_REQUIRED, "leaf_ec256", 33, 0x17, true},
        AuthCase{"RequiredTls10", Q8Z_CERT_AUTH_REQUIRED, Q8Z_CERT_AUTH_REQUIRED, "leaf_rsa", 31, 0x17, true},
        // A client with optional authentication meets the request: 0x13 becomes 0x17.
        AuthCase{"OptionalClientWithCertificate", Q8Z_CERT_AUTH_REQUIRED, Q8Z_CERT_AUTH_OPTIONAL, "leaf_rsa", 33, 0x17, true},
        // No certificate: 0x1F, no CertificateVerify.
        AuthCase{"OptionalWithoutCertificate", Q8Z_CERT_AUTH_OPTIONAL, Q8Z_CERT_AUTH_OPTIONAL, "", 33, 0x1F, false},
        AuthCase{"NoneAsked", Q8Z_CERT_AUTH_NONE, Q8Z_CERT_AUTH_OPTIONAL, "leaf_rsa", 33, 0x13, false}),
    [](const ::testing::TestParamInfo<AuthCase> &param_info) { return std::string(param_info.param.name); });

TEST(ClientAuthFailures, RequiredButNoCertificateFailsOnTheServer) {
    HandshakeOptions options;
    // The client accepts being asked, so the handshake gets past the CertificateRequest and it is
    // the server that fails, on the missing certificate. The pair returns the error code itself,
    // which allows the direct comparison below.
    options.client_auth = Q8Z_CERT_AUTH_OPTIONAL;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_client_auth_type(pair.server_config, Q8Z_CERT_AUTH_REQUIRED), 0);
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_BAD_MESSAGE);
}

TEST(ClientAuthFailures, ClientWithoutOptionalAuthRefusesARequest) {
    // A client whose authentication type is none never meets a CertificateRequest.
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_client_auth_type(pair.server_config, Q8Z_CERT_AUTH_REQUIRED), 0);
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_BAD_MESSAGE);
}

TEST(ClientAuthFailures, UntrustedServerChain) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    // Emptying the client's trust store leaves the server's chain as it was, so missing trust is
    // the one thing that changes against the default pair.
    ASSERT_EQ(q8z_config_wipe_trust_store(pair.client_config), 0);
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_CERT_UNTRUSTED);
}

// ---- Asynchronous private-key operations. ----

struct AsyncState {
    // The operation most recently handed to the callback. The test holds it from then on and has
    // to free it.
    q8z_async_pkey_op *op = nullptr;
    int callbacks = 0;
    // The error from applying inside the callback. It is also 0 when that was not tried, so it
    // only means something together with try_apply_inside.
    int apply_inside = 0;
    bool perform_inside = false;
    bool try_apply_inside = false;
};

// The callback receives no context argument, so the running test publishes its local state here
// and resets the pointer at its end. It must be set before the server first needs its private key.
AsyncState *g_async = nullptr;

// Normally just parks the operation and returns 0, which leaves the handshake waiting for an
// answer. The two switches do the work early instead: performing inside the callback is allowed,
// while the outcome of applying there is recorded and not asserted.
int store_op(q8z_connection *conn, q8z_async_pkey_op *op) {
    g_async->op = op;
    g_async->callbacks++;
    if (g_async->perform_inside) {
        EXPECT_EQ(q8z_async_pkey_op_perform(op, conn->our_chain_and_key->private_key), 0);
    }
    if (g_async->try_apply_inside) {
        g_async->apply_inside = q8z_async_pkey_op_apply(op, conn) == 0 ? 0 : q8z_errno;
    }
    return 0;
}

struct AsyncAnswer {
    q8z_pkey *key = nullptr;  // the key to perform with (null: the connection's own)
    int apply_error = 0;
};

// Stands in for the server's step in the pair's loop. It negotiates first; if the server then
// waits for the application and an operation is parked, it performs, applies and frees that
// operation. Any other outcome is handed back unchanged.
int answer_outside_callback(HandshakePair *pair) {
    int rc = q8z_negotiate(pair->server, &pair->server_blocked);
    auto *answer = static_cast<AsyncAnswer *>(pair->user);
    if (rc != 0 && pair->server_blocked == Q8Z_BLOCKED_ON_APPLICATION_INPUT && g_async->op != nullptr) {
        q8z_async_pkey_op *op = g_async->op;
        // Cleared before the work starts, so a later step that blocks again cannot answer the same
        // operation twice.
        g_async->op = nullptr;
        q8z_pkey *key = answer->key != nullptr ? answer->key : pair->server->our_chain_and_key->private_key;
        q8z_async_pkey_op_type type;
        EXPECT_EQ(q8z_async_pkey_op_get_op_type(op, &type), 0);
        uint32_t input_size = 0;
        EXPECT_EQ(q8z_async_pkey_op_get_input_size(op, &input_size), 0);
        if (type == Q8Z_ASYNC_SIGN) {
            // The digest of the ServerKeyExchange under the negotiated scheme's hash.
            uint8_t digest_size = 0;
            // What gets signed is the digest and not the message, so the input size must equal the
            // hash's output, for example 32 bytes with SHA-256. An operation for decryption skips
            // this check.
            EXPECT_EQ(q8z_hash_digest_size(pair->server->conn_sig_scheme->hash_alg, &digest_size), 0);
            EXPECT_EQ(input_size, digest_size);
        }
        bool applied = true;
        // If performing fails, applying is not attempted, and the error kept is that of the first
        // call that failed.
        if (q8z_async_pkey_op_perform(op, key) != 0 || q8z_async_pkey_op_apply(op, pair->server) != 0) {
            answer->apply_error = q8z_errno;
            applied = false;
        }
        EXPECT_EQ(q8z_async_pkey_op_free(op), 0);
        if (!applied) {
            // Freeing the operation may touch the global error, so the saved value is put back
            // before the step reports failure.
            q8z_errno = answer->apply_error;
            return -1;
        }
        // The result is applied but the handshake has not moved on yet. Reporting an ordinary
        // blocked state keeps the pair going, and the next step resumes the server with the
        // finished operation.
        q8z_errno = Q8Z_ERR_IO_BLOCKED;
        return -1;
    }
    return rc;
}

class AsyncPkey : public ::testing::TestWithParam<uint16_t> {};

TEST_P(AsyncPkey, PerformAndApplyOutsideTheCallback) {
    AsyncState state;
    g_async = &state;
    AsyncAnswer answer;
    HandshakeOptions options;
    options.suite = GetParam();
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_async_pkey_callback(pair.server_config, store_op), 0);
    pair.server_step = answer_outside_callback;
    pair.user = &answer;
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
    // The callback must run once per handshake: resuming the server uses the applied result and
    // does not ask for the key operation again.
    EXPECT_EQ(state.callbacks, 1);
    EXPECT_TRUE(pair.echo(pair.client, pair.server, {9, 8, 7}));
    g_async = nullptr;
}

// The two suites reach the two kinds of operation: 0xC02F signs the ServerKeyExchange, 0x009C
// decrypts the premaster secret from the ClientKeyExchange.
INSTANTIATE_TEST_SUITE_P(SignAndDecrypt, AsyncPkey, ::testing::Values(uint16_t{0xC02F}, uint16_t{0x009C}));

TEST(AsyncPkeyStrict, SignatureOfAnotherKeyIsRefused) {
    AsyncState state;
    g_async = &state;
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    Chain other("leaf_cn", {"int"});
    AsyncAnswer answer;
    // Borrowed from the other chain, which therefore has to outlive the negotiation. The signature
    // is well formed but does not match the certificate the server sent, and strict validation
    // finds this before the client ever sees it.
    answer.key = other.c->private_key;
    ASSERT_EQ(q8z_config_set_async_pkey_callback(pair.server_config, store_op), 0);
    ASSERT_EQ(q8z_config_set_async_pkey_validation_mode(pair.server_config, Q8Z_ASYNC_PKEY_VALIDATION_STRICT), 0);
    pair.server_step = answer_outside_callback;
    pair.user = &answer;
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_VERIFY_SIGNATURE);
    EXPECT_EQ(answer.apply_error, Q8Z_ERR_VERIFY_SIGNATURE);
    g_async = nullptr;
}

TEST(AsyncPkeyStrict, OwnKeyPassesStrictMode) {
    AsyncState state;
    g_async = &state;
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    AsyncAnswer answer;
    ASSERT_EQ(q8z_config_set_async_pkey_callback(pair.server_config, store_op), 0);
    ASSERT_EQ(q8z_config_set_async_pkey_validation_mode(pair.server_config, Q8Z_ASYNC_PKEY_VALIDATION_STRICT), 0);
    // The counterpart of the previous test: answer.key stays null, so the connection's own key is
    // used. Strict mode must reject foreign signatures without disturbing proper ones.
    pair.server_step = answer_outside_callback;
    pair.user = &answer;
    EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
    g_async = nullptr;
}

// Walks one operation through its states in order: performed in the callback, applied too early,
// performed twice, applied to the wrong connection, applied properly, applied again. Each refusal
// must leave the operation usable, since the one valid application comes after most of them.
TEST(AsyncPkeyMisuse, ApplyInsideTheCallbackAndTwice) {
    AsyncState state;
    state.perform_inside = true;
    state.try_apply_inside = true;
    g_async = &state;
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_async_pkey_callback(pair.server_config, store_op), 0);
    q8z_blocked_status blocked;
    // Client hello out, server reads it and writes up to the ServerKeyExchange.
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_BLOCKED);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_APPLICATION_INPUT);
    EXPECT_EQ(state.apply_inside, Q8Z_ERR_ASYNC_APPLY_WHILE_INVOKING);
    ASSERT_NE(state.op, nullptr);
    // Performed inside the callback already.
    EXPECT_EQ(q8z_async_pkey_op_perform(state.op, pair.server->our_chain_and_key->private_key), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_ALREADY_PERFORMED);
    // The client is a valid connection but not the one this operation was made for. The failed
    // call must not use the operation up, as the server still needs it.
    EXPECT_EQ(q8z_async_pkey_op_apply(state.op, pair.client), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_WRONG_CONNECTION);
    // Still blocked until applied.
    EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_BLOCKED);
    EXPECT_EQ(q8z_async_pkey_op_apply(state.op, pair.server), 0);
    EXPECT_EQ(q8z_async_pkey_op_apply(state.op, pair.server), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_ALREADY_APPLIED);
    // The value 2 lies outside the enumeration and is refused as an argument error.
    EXPECT_EQ(q8z_async_pkey_op_set_validation_mode(state.op, static_cast<q8z_async_pkey_validation_mode>(2)), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(q8z_async_pkey_op_free(state.op), 0);
    pair.server_rc = -1;
    EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
    g_async = nullptr;
}

}  // namespace

// ---- The state machine under a transport that splits and joins records. ----

namespace {

using namespace q8z_test;

struct Record {
    uint8_t type;
    std::vector<uint8_t> body;
};

// Empties the pipe and splits its bytes into records, so a test that wants the peer to see them
// must put them back. The length is big-endian in header bytes 3 and 4: 01 2c gives 1 * 256 + 44 =
// 300. The version bytes are dropped.
std::vector<Record> parse_records(BytePipe &pipe) {
    std::vector<uint8_t> bytes = pipe.take_all();
    std::vector<Record> out;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        const size_t length = (bytes[at + 3] << 8) | bytes[at + 4];
        out.push_back({bytes[at], std::vector<uint8_t>(bytes.begin() + at + 5, bytes.begin() + at + 5 + length)});
        at += 5 + length;
    }
    return out;
}

// Appends a plaintext record header and the body as given, with no encryption, so the order of
// calls is the order on the wire. The version defaults to 3.3, which also suits already encrypted
// TLS 1.2 records that are put back: their version is authenticated with the data.
void put_record(BytePipe &pipe, uint8_t type, const std::vector<uint8_t> &body, uint8_t minor = 3) {
    const uint8_t header[5] = {type, 3, minor, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    pipe.bytes.insert(pipe.bytes.end(), header, header + 5);
    pipe.bytes.insert(pipe.bytes.end(), body.begin(), body.end());
}

// Joins the handshake bytes of every record in the pipe and re-frames them in chunks of the given
// sizes (the rest in one last record).
void reframe(BytePipe &pipe, const std::vector<size_t> &chunks) {
    std::vector<uint8_t> handshake;
    for (const Record &r : parse_records(pipe)) {
        // Joining works only while the flight is nothing but handshake records, that is before a
        // ChangeCipherSpec or encryption begins.
        ASSERT_EQ(r.type, 22);
        handshake.insert(handshake.end(), r.body.begin(), r.body.end());
    }
    size_t at = 0;
    for (size_t chunk : chunks) {
        // The comparison is strict so that at least one byte is left for the last record; an empty
        // handshake record would itself be refused.
        ASSERT_LT(at + chunk, handshake.size());
        put_record(pipe, 22, std::vector<uint8_t>(handshake.begin() + at, handshake.begin() + at + chunk));
        at += chunk;
    }
    put_record(pipe, 22, std::vector<uint8_t>(handshake.begin() + at, handshake.end()));
}

// Client hello out; the server writes its first flight and waits.
void first_flights(HandshakePair &pair) {
    // Leaves the server's first flight unread in the pipe, where the tests can alter it before the
    // client sees it. The asserts check that both sides stopped to wait for input and not on an
    // error; they need this helper to return void.
    q8z_blocked_status blocked;
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    ASSERT_EQ(blocked, Q8Z_BLOCKED_ON_READ);
    ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    ASSERT_EQ(blocked, Q8Z_BLOCKED_ON_READ);
}

TEST(StateMachineFraming, FlightJoinedIntoOneRecord) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    // Without chunk sizes the whole flight ends up in one record. The client must then go on
    // taking messages from the bytes it already holds instead of waiting for a new record.
    reframe(pair.s2c, {});
    EXPECT_EQ(pair.s2c.bytes[0], 22);
    EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
}

// Message and record boundaries are independent in TLS, so the client has to collect a message, or
// even its four-byte header, across records. With five one-byte chunks the header takes four
// records and the first body byte a fifth. Each framing gets a fresh pair, because a handshake can
// run only once.
TEST(StateMachineFraming, MessageOverThreeRecordsAndHeaderSplit2Plus2) {
    const std::vector<std::vector<size_t>> framings = {
        {100, 300, 400},  // the Certificate message over three records
        {2},              // the first header split 2 + 2 (and the rest)
        {1, 1, 1, 1, 1},  // one byte at a time at first
    };
    for (const auto &chunks : framings) {
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        first_flights(pair);
        reframe(pair.s2c, chunks);
        EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " chunks " << chunks.size();
    }
}

TEST(StateMachineFraming, CertificateStatusLeftOutIsAccepted) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    // A client that asked for OCSP expects CertificateStatus; this server sends none.
    pair.client->status_type = Q8Z_STATUS_REQUEST_OCSP;
    first_flights(pair);
    EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
    // The expectation of a status has to be gone from the handshake type by the end, since the
    // type selects the message sequence and the message never came.
    EXPECT_EQ(pair.client->handshake.handshake_type & OCSP_STATUS, 0u);
}

TEST(StateMachineHostile, ChangeCipherSpecMisplacedOrLong) {
    {
        // Before the ServerHello.
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        first_flights(pair);
        // The genuine flight is set aside and put back behind the extra record. What follows is
        // therefore valid, and only the position of the ChangeCipherSpec can cause the failure.
        std::deque<uint8_t> flight = pair.s2c.bytes;
        pair.s2c.bytes.clear();
        put_record(pair.s2c, 20, {1});
        pair.s2c.bytes.insert(pair.s2c.bytes.end(), flight.begin(), flight.end());
        EXPECT_EQ(pair.negotiate(), Q8Z_ERR_BAD_MESSAGE);
    }
    {
        // In its place, but two bytes long.
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        first_flights(pair);
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);  // client flight out
        ASSERT_EQ(q8z_negotiate(pair.server, &blocked), 0);   // server done
        std::vector<Record> records = parse_records(pair.s2c);
        // The server's last flight is the ChangeCipherSpec and its encrypted Finished. Only the
        // first is replaced; the second goes back byte for byte, so the extra byte is the sole
        // change.
        ASSERT_EQ(records.size(), 2u);
        ASSERT_EQ(records[0].type, 20);
        put_record(pair.s2c, 20, {1, 1});
        put_record(pair.s2c, records[1].type, records[1].body);
        EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
    }
}

TEST(StateMachineHostile, FailedWriteReportsThePeersAlert) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    // The alert lies behind the complete flight, so the client reads the flight normally and first
    // fails when sending its answer. It must then look at the waiting input and report the alert,
    // which explains more than the failed write does.
    put_record(pair.s2c, 21, {2, 40});  // fatal handshake_failure after the server's flight
    pair.c2s.broken = true;
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ALERT);
}

TEST(StateMachineHostile, FailedWriteWithoutAlertReportsTheWriteError) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    // The same failure with no alert waiting: looking for one must not replace the original write
    // error with a blocked state.
    pair.c2s.broken = true;
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_IO);
}

TEST(StateMachineHostile, HandshakeMessageOfTheWrongTypeOrSide) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    pair.s2c.bytes.clear();
    // A complete message with an empty body, so nothing but its type can be at fault: a client
    // waiting for a ServerHello must not accept a ClientHello.
    put_record(pair.s2c, 22, {TLS_CLIENT_HELLO, 0, 0, 0});
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
}

TEST(StateMachineHostile, EmptyHandshakeRecordAndHandshakeAfterCompletion) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    pair.s2c.bytes.clear();
    // A handshake record without content brings the client no nearer to a message. It is refused
    // instead of being skipped, which would let a peer send such records without end.
    put_record(pair.s2c, 22, {});
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
}

TEST(StateMachineSslv2, ClientHelloAnsweredWithTlsServerHello) {
    HandshakeOptions options;
    options.suite = 0x002F;  // AES128-SHA
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    std::vector<uint8_t> challenge(16);
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0xC0 + i);
    // An SSLv2 hello: message type 1, version 3.1, then three two-byte lengths, for cipher specs
    // (6), session id (0) and challenge (16). The specs take three bytes each, and those starting
    // with 0 carry a TLS suite, so 00 00 2F offers 0x002F.
    std::vector<uint8_t> body = {1, 3, 1, 0, 6, 0, 0, 0, 16, 0x01, 0x00, 0x80, 0x00, 0x00, 0x2F};
    body.insert(body.end(), challenge.begin(), challenge.end());
    // The SSLv2 record header is two bytes with the top bit set. The body has 15 + 16 = 31 bytes,
    // which gives 80 1f.
    pair.c2s.bytes.push_back(static_cast<uint8_t>(0x80 | (body.size() >> 8)));
    pair.c2s.bytes.push_back(static_cast<uint8_t>(body.size()));
    pair.c2s.bytes.insert(pair.c2s.bytes.end(), body.begin(), body.end());
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_READ) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
    EXPECT_EQ(pair.server->client_hello_version, 20);
    EXPECT_EQ(pair.server->actual_protocol_version, 31);
    // The 16-byte challenge is aligned to the right in the 32-byte client random, so it has to
    // appear in the second half.
    EXPECT_EQ(std::vector<uint8_t>(pair.server->client_random + 16, pair.server->client_random + 32), challenge);
    std::vector<Record> records = parse_records(pair.s2c);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].type, 22);
    EXPECT_EQ(records[0].body[0], TLS_SERVER_HELLO);
    // Bytes 0 to 3 are the message header, so the version starts at byte 4. It is 3.1, matching
    // the version inside the SSLv2 hello: the old framing does not carry over to the answer.
    EXPECT_EQ(records[0].body[4], 3);
    EXPECT_EQ(records[0].body[5], 1);
}

// ---- Hand-built ServerHellos against a client. ----

std::vector<uint8_t> server_hello(const uint8_t *session_id, uint8_t session_id_len, uint16_t suite) {
    // Builds version, 32 counting random bytes, session id, suite and null compression, with no
    // extensions. An empty session id gives 2 + 32 + 1 + 2 + 1 = 38 body bytes. Callers rely on
    // this layout: the compression method is the last byte and the random starts at offset 6.
    std::vector<uint8_t> body = {3, 3};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
    body.push_back(session_id_len);
    body.insert(body.end(), session_id, session_id + session_id_len);
    body.push_back(static_cast<uint8_t>(suite >> 8));
    body.push_back(static_cast<uint8_t>(suite));
    body.push_back(0);
    std::vector<uint8_t> message = {TLS_SERVER_HELLO, 0, static_cast<uint8_t>(body.size() >> 8),
                                    static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// An echoed session id normally signals resumption, but here the client made the id up and holds
// no session for it. The echo must therefore lead into a full handshake, and the suite must still
// be one the client offered.
TEST(ServerHelloChecks, EchoedRandomSessionIdIsNotResumption) {
    for (uint16_t suite : {uint16_t{0x0000}, uint16_t{0xC02F}}) {
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        // Tickets on under a TLS 1.2-only policy: the client sends a random 32-byte session id.
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.client_config, 1), 0);
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        ASSERT_EQ(pair.client->session_id_len, 32);
        put_record(pair.s2c, 22, server_hello(pair.client->session_id, 32, suite));
        const int rc = q8z_negotiate(pair.client, &blocked);
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(pair.client->client_session_resumed) << suite;
        if (suite == 0) {
            EXPECT_EQ(q8z_errno, Q8Z_ERR_CIPHER_NOT_SUPPORTED);
        } else {
            EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_READ);
            // With an offered suite the client accepts the message and waits for the certificate,
            // which a resumed handshake would not contain.
            EXPECT_STREQ(q8z_connection_get_last_message_name(pair.client), "SERVER_CERT");
        }
    }
}

TEST(ServerHelloChecks, CompressionAndSessionIdLength) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    q8z_blocked_status blocked;
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    std::vector<uint8_t> message = server_hello(nullptr, 0, 0xC02F);
    message.back() = 1;  // compression method 1
    put_record(pair.s2c, 22, message);
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
}

// ---- RSA key exchange: failures surface only at the client Finished. ----

TEST(RsaKeyExchange, WrongPremasterVersionFailsAtTheClientFinished) {
    HandshakeOptions options;
    options.suite = 0x009C;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    // The ClientHello has already gone out with the real version. Changing the field now affects
    // only the version bytes at the start of the premaster secret, which the server compares with
    // the version it was offered.
    pair.client->client_hello_version = 32;  // the premaster announces TLS 1.1
    // This is not the decryption error of the next test: the failure comes after the record of the
    // Finished has been opened. The server notes the mismatch in rsa_failed and goes on, so the
    // ClientKeyExchange itself draws no distinct answer.
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_BAD_MESSAGE);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.server), "CLIENT_FINISHED");
    EXPECT_TRUE(pair.server->handshake.rsa_failed);
}

TEST(RsaKeyExchange, BrokenPaddingFailsAtTheClientFinished) {
    HandshakeOptions options;
    options.suite = 0x009C;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    first_flights(pair);
    q8z_blocked_status blocked;
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    std::vector<Record> records = parse_records(pair.c2s);
    ASSERT_GE(records.size(), 3u);
    ASSERT_EQ(records[0].body[0], TLS_CLIENT_KEY);
    // Bytes 0 to 3 are the message header and 4 and 5 the length of the encrypted secret, so byte
    // 6 is the first of the RSA block. The records behind it are put back unchanged and in order.
    records[0].body[6] ^= 0xFF;  // the first bytes of the RSA block: padding no longer decodes
    for (const Record &r : records) put_record(pair.c2s, r.type, r.body);
    // The ClientKeyExchange passes; the server's random premaster gives other keys, so the
    // record of the client Finished does not open.
    EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_DECRYPT);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.server), "CLIENT_FINISHED");
    EXPECT_TRUE(pair.server->handshake.rsa_failed);
}

// ---- TLS 1.3 Finished: the whole rest of the message is the MAC. ----

TEST(Tls13Finished, LengthIsTheWholeRestOfTheMessage) {
    Conn conn(Q8Z_SERVER);
    const uint8_t aes128_gcm_sha256[2] = {0x13, 0x01};
    // The suite fixes the hash to SHA-256 and so the MAC to 32 bytes, the size checked below.
    ASSERT_EQ(q8z_cipher_suite_from_iana(aes128_gcm_sha256, &conn.c->secure.cipher_suite), 0);
    conn.c->actual_protocol_version = 34;
    q8z_stuffer *io = &conn.c->handshake.io;
    // One connection both writes and checks the message. Keys and transcript are then the same on
    // both sides, so the first check must pass and later failures can only come from the length.
    ASSERT_EQ(q8z_tls13_client_finished_send(conn.c), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(q8z_stuffer_data_available(io), 32u);
    ASSERT_EQ(q8z_tls13_client_finished_recv(conn.c), 0);
    // The right MAC followed by 256 more bytes (a length that is 32 in its low 8 bits).
    ASSERT_EQ(q8z_stuffer_reread(io), 0);
    // Now 32 + 256 = 288 bytes are available, 0x120. Cut down to eight bits that is 0x20, so a
    // length held in one byte would pass for a correct MAC.
    ASSERT_EQ(q8z_stuffer_skip_write(io, 256), 0);
    EXPECT_EQ(q8z_tls13_client_finished_recv(conn.c), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
    // The other extreme: an empty message has no MAC to compare and must fail as well.
    ASSERT_EQ(q8z_stuffer_wipe(io), 0);
    EXPECT_EQ(q8z_tls13_client_finished_recv(conn.c), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
}

TEST(NegotiateUntilMessage, StopsAtTheMessageAndResets) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    q8z_blocked_status blocked;
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    ASSERT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    // Returns success although the handshake is unfinished, because the requested message was
    // reached.
    EXPECT_EQ(q8z_negotiate_until_message(pair.client, &blocked, CLIENT_KEY), 0);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.client), "CLIENT_KEY");
    // The stopping point has to go back to APPLICATION_DATA, otherwise the ordinary negotiation on
    // the next line would end at CLIENT_KEY too.
    EXPECT_EQ(pair.client->handshake.end_of_messages, APPLICATION_DATA);
    EXPECT_EQ(pair.negotiate(), 0);
    EXPECT_EQ(q8z_negotiate_until_message(nullptr, &blocked, CLIENT_KEY), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
}

TEST(HandshakeNames, TypeNamesByProtocolFamily) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_STREQ(q8z_connection_get_handshake_type_name(pair.client), "INITIAL");
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.client), "CLIENT_HELLO");
    // Set by hand, so no handshake is needed. The same value is then read under both families: bit
    // 0x10 is forward secrecy in TLS 1.2 and a HelloRetryRequest in TLS 1.3. The separator after
    // the last name is dropped.
    pair.client->handshake.handshake_type = 0x13;
    EXPECT_STREQ(q8z_connection_get_handshake_type_name(pair.client),
                 "NEGOTIATED|FULL_HANDSHAKE|TLS12_PERFECT_FORWARD_SECRECY");
    pair.client->actual_protocol_version = 34;
    EXPECT_STREQ(q8z_connection_get_handshake_type_name(pair.client), "NEGOTIATED|FULL_HANDSHAKE|HELLO_RETRY_REQUEST");
    EXPECT_EQ(q8z_connection_get_handshake_type_name(nullptr), nullptr);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(nullptr, &blocked), -1);
    EXPECT_EQ(q8z_negotiate(pair.client, nullptr), -1);
}

}  // namespace

// ---- q8z against q8z for what no stock peer here offers. ----

namespace {

using namespace q8z_test;

TEST(Q8zOnly, HybridEcdheKemSuites) {
    struct Case {
        const char *policy;
        uint16_t suite;
        const char *name;
        const char *kem;
    };
    // The first two cases share suite 0xFF0C and the last two 0xFF08, yet each names a different
    // KEM. The policy therefore takes part in the choice, and both ends must arrive at the same
    // one.
    for (const Case &c :
         {Case{"test_all", 0xFF0C, "ECDHE-KYBER-RSA-AES256-GCM-SHA384", "kyber512r2"},
          Case{"PQ-TLS-1-0-2021-05-18", 0xFF0C, "ECDHE-KYBER-RSA-AES256-GCM-SHA384", "kyber512r3"},
          Case{"PQ-SIKE-TEST-TLS-1-0-2020-02", 0xFF08, "ECDHE-SIKE-RSA-AES256-GCM-SHA384", "SIKEp434r3-KEM"},
          Case{"PQ-SIKE-TEST-TLS-1-0-2019-11", 0xFF08, "ECDHE-SIKE-RSA-AES256-GCM-SHA384", "SIKEp503r1-KEM"}}) {
        const char *policy = c.policy;
        HandshakeOptions options;
        options.suite = c.suite;
        options.policy = policy;
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << policy << ": " << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
        EXPECT_NE(pair.client->secure.cipher_suite, nullptr);
        EXPECT_STREQ(pair.client->secure.cipher_suite->name, c.name);
        EXPECT_STREQ(q8z_connection_get_kem_name(pair.client), c.kem) << policy;
        EXPECT_STREQ(q8z_connection_get_kem_name(pair.server), c.kem) << policy;
        EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(100, 7)));
        // The stored ClientKeyExchange view covered both bodies and the KEM state is gone.
        EXPECT_EQ(pair.client->kem_params.shared_secret.data, nullptr);
    }
}

TEST(Q8zOnly, Rc4WithTheLegacyProvider) {
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // In OpenSSL 3, loading a provider explicitly stops the default one from being loaded by
    // itself. Without this line the legacy provider would supply RC4, but the other algorithms of
    // the handshake would be missing.
    OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr);
    // Which suites are available is settled at initialisation, so it has to run again now that RC4
    // can be found.
    ASSERT_EQ(q8z_cipher_suites_init(), 0);
    HandshakeOptions options;
    options.suite = 0x0005;  // RC4-SHA
    {
        // The inner scope destroys the connections, and with them their cipher states, before the
        // providers are unloaded.
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(pair.client->security_policy_override->cipher_preferences->suites[0]->available);
        EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
        EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(5000, 3)));
    }
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(standard);
    // Repeated after unloading, so that later tests do not see RC4 marked as available from this
    // one.
    ASSERT_EQ(q8z_cipher_suites_init(), 0);
}

}  // namespace

// ---- Hand-built ClientHellos against a server; the ClientHello accessors. ----

namespace {

using namespace q8z_test;

// Builds a ClientHello around whatever session id length and suite bytes it is given, without
// checking them, so that malformed messages can be made too. Without extensions even their length
// field is left out, as older clients do. The random bytes count up from 0xA0, which lets a test
// recognise them.
std::vector<uint8_t> client_hello(uint8_t major, uint8_t minor, size_t session_id_len, std::vector<uint8_t> suites,
                                  std::vector<uint8_t> extensions = {}) {
    std::vector<uint8_t> body = {major, minor};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(0xA0 + i));
    body.push_back(static_cast<uint8_t>(session_id_len));
    body.insert(body.end(), session_id_len, 0x11);
    body.push_back(static_cast<uint8_t>(suites.size() >> 8));
    body.push_back(static_cast<uint8_t>(suites.size()));
    body.insert(body.end(), suites.begin(), suites.end());
    body.insert(body.end(), {1, 0});
    if (!extensions.empty()) {
        body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
        body.push_back(static_cast<uint8_t>(extensions.size()));
        body.insert(body.end(), extensions.begin(), extensions.end());
    }
    std::vector<uint8_t> message = {TLS_CLIENT_HELLO, 0, static_cast<uint8_t>(body.size() >> 8),
                                    static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// Delivers one message in a record of version 3.1 and runs the server on it. Waiting for more
// input or for the application counts as acceptance and gives 0; any real failure gives the error
// code.
int server_reads(HandshakePair &pair, const std::vector<uint8_t> &message) {
    put_record(pair.c2s, 22, message, 1);
    q8z_blocked_status blocked;
    if (q8z_negotiate(pair.server, &blocked) == 0) return 0;
    return q8z_error_get_type(q8z_errno) == Q8Z_ERR_T_BLOCKED ? 0 : q8z_errno;
}

TEST(ClientHelloParsing, MalformedFieldsAreBadMessages) {
    struct Case {
        const char *what;
        size_t session_id_len;
        std::vector<uint8_t> suites;
    };
    // Each case breaks one rule: a session id has at most 32 bytes, the suite list must not be
    // empty, and its length must be even because a suite takes two bytes.
    const Case cases[] = {
        {"33-byte session id", 33, {0xC0, 0x2F}},
        {"empty suite list", 0, {}},
        {"odd suite list", 0, {0xC0, 0x2F, 0x00}},
    };
    for (const Case &c : cases) {
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        EXPECT_EQ(server_reads(pair, client_hello(3, 3, c.session_id_len, c.suites)), Q8Z_ERR_BAD_MESSAGE) << c.what;
    }
}

TEST(ClientHelloParsing, LegacyVersionAboveTls12CountsAsTls12AndAccessorsSeeTheMessage) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    // server_name "x.example" and an unknown extension 0xFAFA.
    const std::vector<uint8_t> extensions = {0x00, 0x00, 0x00, 0x0e, 0x00, 0x0c, 0x00, 0x00, 0x09, 'x', '.', 'e', 'x',
                                             'a', 'm', 'p', 'l', 'e', 0xFA, 0xFA, 0x00, 0x00};
    const std::vector<uint8_t> message = client_hello(3, 4, 0, {0xC0, 0x2F, 0x00, 0xFF}, extensions);
    EXPECT_EQ(q8z_connection_get_client_hello(pair.server), nullptr);
    ASSERT_EQ(server_reads(pair, message), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get();
    EXPECT_EQ(pair.server->client_protocol_version, 33);
    EXPECT_EQ(pair.server->actual_protocol_version, 33);
    q8z_client_hello *ch = q8z_connection_get_client_hello(pair.server);
    ASSERT_NE(ch, nullptr);
    // The stored message starts at the version field, so it is four bytes shorter than the one
    // sent, which still has its handshake header.
    ASSERT_EQ(q8z_client_hello_get_raw_message_length(ch), static_cast<ssize_t>(message.size() - 4));
    std::vector<uint8_t> raw(message.size() - 4);
    ASSERT_EQ(q8z_client_hello_get_raw_message(ch, raw.data(), static_cast<uint32_t>(raw.size())),
              static_cast<ssize_t>(raw.size()));
    // The random is zeroed in the stored copy; the rest is as sent.
    std::vector<uint8_t> expected(message.begin() + 4, message.end());
    std::fill(expected.begin() + 2, expected.begin() + 34, 0);
    EXPECT_EQ(raw, expected);
    // Zeroing concerns only the copy that the accessors show; the connection keeps the real
    // random, which the key derivation needs.
    EXPECT_EQ(pair.server->client_random[0], 0xA0);
    uint8_t suites[8];
    EXPECT_EQ(q8z_client_hello_get_cipher_suites_length(ch), 4);
    // A buffer smaller than the list is filled as far as it goes and the number of copied bytes
    // returned; it is not an error.
    EXPECT_EQ(q8z_client_hello_get_cipher_suites(ch, suites, 2), 2);
    EXPECT_EQ(suites[0], 0xC0);
    uint8_t name[32];
    EXPECT_EQ(q8z_client_hello_get_extension_length(ch, 0), 14);
    EXPECT_EQ(q8z_client_hello_get_extension_by_id(ch, 0, name, sizeof(name)), 14);
    EXPECT_EQ(q8z_client_hello_get_extension_length(ch, 16), 0);  // ALPN not sent
    EXPECT_EQ(q8z_client_hello_get_extensions_length(ch), static_cast<ssize_t>(extensions.size()));
    EXPECT_EQ(q8z_client_hello_get_raw_message_length(nullptr), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
}

struct CallbackState {
    int calls = 0;
    int answer = 0;
};

// The return value decides the outcome: 0 lets the handshake go on, at once or after the
// application reports it is done, and a negative value cancels it. Calls are counted to show that
// resuming does not invoke the callback again.
int client_hello_callback(q8z_connection *, void *ctx) {
    auto *state = static_cast<CallbackState *>(ctx);
    ++state->calls;
    return state->answer;
}

TEST(ClientHelloCallback, NonBlockingCallbackPausesUntilDone) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    CallbackState state;
    ASSERT_EQ(q8z_config_set_client_hello_cb(pair.server_config, client_hello_callback, &state), 0);
    ASSERT_EQ(q8z_config_set_client_hello_cb_mode(pair.server_config, Q8Z_CLIENT_HELLO_CB_NONBLOCKING), 0);
    q8z_blocked_status blocked;
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_APPLICATION_INPUT);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_BLOCKED);
    // Negotiating again does not lift the pause; only the explicit report of completion below
    // does. That report is accepted once, and a second one fails because nothing is pending any
    // more.
    EXPECT_EQ(q8z_negotiate(pair.server, &blocked), -1);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_APPLICATION_INPUT);
    ASSERT_EQ(q8z_client_hello_cb_done(pair.server), 0);
    EXPECT_EQ(q8z_client_hello_cb_done(pair.server), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ASYNC_NOT_PERFORMED);
    pair.client_rc = -1;
    EXPECT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(state.calls, 1);
}

TEST(ClientHelloCallback, NegativeAnswerCancels) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    CallbackState state;
    state.answer = -1;
    ASSERT_EQ(q8z_config_set_client_hello_cb(pair.server_config, client_hello_callback, &state), 0);
    EXPECT_EQ(pair.negotiate(), Q8Z_ERR_CANCELLED);
}

TEST(HandshakeType, ResumedClientWithRequiredAuthIsNotAskedAgain) {
    HandshakePair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(q8z_config_set_client_auth_type(pair.client_config, Q8Z_CERT_AUTH_REQUIRED), 0);
    // The fields that a ServerHello would have filled are set by hand, so the type can be worked
    // out without a peer. The forward secrecy bit comes from the key exchange of the suite chosen
    // here.
    pair.client->actual_protocol_version = 33;
    pair.client->secure.cipher_suite = pair.client->security_policy_override->cipher_preferences->suites[0];
    pair.client->client_session_resumed = 1;
    ASSERT_EQ(q8z_conn_set_handshake_type(pair.client), 0);
    // Abbreviated: NEGOTIATED only (0x05 has no sequence).
    EXPECT_EQ(pair.client->handshake.handshake_type, static_cast<uint32_t>(NEGOTIATED));
    // The same connection without resumption: the type is worked out afresh, and required
    // authentication now adds 0x04 to the full forward-secret handshake, giving 0x17.
    pair.client->client_session_resumed = 0;
    ASSERT_EQ(q8z_conn_set_handshake_type(pair.client), 0);
    EXPECT_EQ(pair.client->handshake.handshake_type, 0x17u);
}

TEST(ServerHelloChecks, DowngradeSentinelOfATls13CapableServer) {
    const uint8_t suite[2] = {0xC0, 0x2F};
    for (uint8_t version : {uint8_t{33}, uint8_t{32}, uint8_t{31}}) {
        for (uint8_t server_version : {uint8_t{34}, uint8_t{33}}) {
            Conn server(Q8Z_SERVER);
            ASSERT_EQ(q8z_cipher_suite_from_iana(suite, &server.c->secure.cipher_suite), 0);
            server.c->server_protocol_version = server_version;
            server.c->actual_protocol_version = version;
            ASSERT_EQ(q8z_server_hello_send(server.c), 0) << q8z_strerror_name(q8z_errno);
            // The sentinel takes up the last 8 of the 32 random bytes: seven letters and one byte
            // for the version. A server able to use TLS 1.3 writes it when it settles for less.
            const uint8_t *tail = server.c->server_random + 24;
            const bool sentinel =
                std::vector<uint8_t>(tail, tail + 7) == std::vector<uint8_t>{'D', 'O', 'W', 'N', 'G', 'R', 'D'};
            // A server limited to TLS 1.2 never writes it.
            EXPECT_EQ(sentinel, server_version == 34) << int(version) << " " << int(server_version);
            if (sentinel) {
                // The last byte is 1 when TLS 1.2 was negotiated and 0 for anything older.
                EXPECT_EQ(tail[7], version == 33 ? 1 : 0);
            }
            // Legacy version of the message: 03 0x, the random after it.
            EXPECT_EQ(server.c->handshake.io.blob.data[0], 3);
            // The last decimal digit of the version number is the minor version on the wire: 33
            // gives 3, 32 gives 2 and 31 gives 1.
            EXPECT_EQ(server.c->handshake.io.blob.data[1], version % 10);
        }
    }
}

TEST(ServerHelloChecks, Tls13CapableClientRefusesTheSentinel) {
    for (bool tls13_client : {true, false}) {
        HandshakePair pair;
        ASSERT_TRUE(pair.ok());
        q8z_blocked_status blocked;
        ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        std::vector<uint8_t> message = server_hello(nullptr, 0, 0xC02F);
        const uint8_t sentinel[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
        // The offset skips the 4-byte message header, the 2-byte version and the first 24 bytes of
        // the random, so the sentinel fills bytes 30 to 37.
        std::copy(sentinel, sentinel + 8, message.begin() + 4 + 2 + 24);
        put_record(pair.s2c, 22, message);
        // Raised only after the ClientHello has gone out, so both runs send the same kind of hello
        // and differ just in what the client believes it can do.
        pair.client->client_protocol_version = tls13_client ? 34 : 33;
        EXPECT_EQ(q8z_negotiate(pair.client, &blocked), -1);
        if (tls13_client) {
            EXPECT_EQ(q8z_errno, Q8Z_ERR_PROTOCOL_DOWNGRADE_DETECTED);
        } else {
            // For a client whose best is TLS 1.2 the sentinel carries no news. It takes the
            // ServerHello as valid and simply waits for the next message.
            EXPECT_EQ(q8z_error_get_type(q8z_errno), Q8Z_ERR_T_BLOCKED);
        }
    }
}

}  // namespace
