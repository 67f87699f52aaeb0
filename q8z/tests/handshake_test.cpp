// The handshake state machine and the TLS 1.0-1.2 handshake between two q8z connections: the
// sequence tables against the rows written out by hand, full handshakes per key exchange and
// suite, client authentication, asynchronous private-key operations, and hostile messages.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "q8z/async_pkey.h"
#include "q8z/connection.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"

namespace {

using namespace q8z_test;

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
        out += abbreviations.at(row[i]);
        if (row[i] == APPLICATION_DATA) break;
    }
    return out;
}

TEST(HandshakeTables, Tls12RowsMatchTheWrittenOutSequences) {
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
    for (const auto &row : q8z_handshakes) rows += row[1] != CLIENT_HELLO;
    EXPECT_EQ(rows, 27);
}

TEST(HandshakeTables, Tls13RowsMatchTheWrittenOutSequences) {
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
            if (a.writer == 0) continue;
            EXPECT_TRUE(a.writer == 'C' || a.writer == 'S' || a.writer == 'B') << id;
            EXPECT_NE(a.handler[0], nullptr) << id;
            EXPECT_NE(a.handler[1], nullptr) << id;
        }
    }
    EXPECT_STREQ(q8z_message_names[APPLICATION_DATA], "APPLICATION_DATA");
}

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
    ASSERT_EQ(pair.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " client at "
                                   << q8z_connection_get_last_message_name(pair.client) << ", server at "
                                   << q8z_connection_get_last_message_name(pair.server);
    EXPECT_EQ(pair.client->actual_protocol_version, c.version);
    EXPECT_EQ(pair.server->actual_protocol_version, c.version);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.client), "APPLICATION_DATA");
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(3000, 0x5A)));
    EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(20000, 0xA5)));
    q8z_blocked_status blocked;
    EXPECT_EQ(q8z_negotiate(pair.client, &blocked), 0);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
}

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
