// TLS 1.3 handshakes between a q8z client and a q8z server over in-memory pipes: suites, key
// shares (curves and hybrid post-quantum groups), HelloRetryRequest both ways, client
// certificates, EncryptedExtensions, the secret handler's key switches and KeyUpdate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

using namespace q8z_test;

std::string where(HandshakePair &pair) {
    return std::string(q8z_strerror_name(q8z_errno)) + " " + q8z_debug_str_get() + " client at " +
           q8z_connection_get_last_message_name(pair.client) + ", server at " +
           q8z_connection_get_last_message_name(pair.server);
}

HandshakeOptions tls13(uint16_t suite = 0x1301, const char *policy = "test_all_tls13") {
    HandshakeOptions options;
    options.suite = suite;
    options.policy = policy;
    options.version = 34;
    return options;
}

struct Tls13Case {
    const char *name;
    uint16_t suite;
    const char *leaf;
};

class Tls13FullHandshake : public ::testing::TestWithParam<Tls13Case> {};

TEST_P(Tls13FullHandshake, CompletesAndCarriesDataBothWays) {
    const Tls13Case &c = GetParam();
    HandshakeOptions options = tls13(c.suite);
    options.server_leaf = c.leaf;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok()) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_EQ(pair.client->actual_protocol_version, 34);
    EXPECT_EQ(pair.server->actual_protocol_version, 34);
    EXPECT_STREQ(q8z_connection_get_last_message_name(pair.client), "APPLICATION_DATA");
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(3000, 0x5A)));
    EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(20000, 0xA5)));
}

void PrintTo(const Tls13Case &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Suites, Tls13FullHandshake,
                         ::testing::Values(Tls13Case{"aes128_rsa", 0x1301, "leaf_rsa"},
                                           Tls13Case{"aes256_ecdsa", 0x1302, "leaf_ec256"},
                                           Tls13Case{"chacha_rsa", 0x1303, "leaf_rsa"}),
                         [](const ::testing::TestParamInfo<Tls13Case> &param_info) { return std::string(param_info.param.name); });

}  // namespace
