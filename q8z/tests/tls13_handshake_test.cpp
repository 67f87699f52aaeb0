// TLS 1.3 handshakes between a q8z client and a q8z server over in-memory pipes: suites, key
// shares (curves and hybrid post-quantum groups), HelloRetryRequest both ways, client
// certificates, EncryptedExtensions, the secret handler's key switches and KeyUpdate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "q8z/application_protocols.h"
#include "q8z/config.h"
#include "tls/q8z_config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "tests/q8z_handshake_pair.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_tls13_secrets.h"
#include "tls/q8z_hello_messages.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_security_policies.h"
#include "q8z/mem.h"
#include "q8z/tls_kem.h"
#include "internal/macros.h"
#include <openssl/evp.h>

namespace {

using namespace q8z_test;

// Builds the options most tests here start from: one suite (0x1301, TLS_AES_128_GCM_SHA256, unless
// told otherwise), a named policy and version 34, the library's number for TLS 1.3. Callers change
// further fields on the returned copy before handing it to HandshakePair.
HandshakeOptions tls13(uint16_t suite = 0x1301, const char *policy = "test_all_tls13") {
    HandshakeOptions options;
    options.suite = suite;
    options.policy = policy;
    options.version = 34;
    return options;
}

// One row of the full handshake test. The name becomes the suffix of the generated test's name, so
// gtest needs it unique and made of letters, digits and underscores; leaf picks the server's
// certificate.
struct Tls13Case {
    const char *name;
    uint16_t suite;
    const char *leaf;
};

class Tls13FullHandshake : public ::testing::TestWithParam<Tls13Case> {};

// Runs a whole handshake, then sends data each way. The 3000 bytes fit in one TLS record, while
// the 20000 bytes exceed the 16384-byte plaintext limit of a record, so that direction also covers
// splitting and rejoining.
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

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failure
// would show the struct's raw bytes, pointers included.
void PrintTo(const Tls13Case &c, std::ostream *os) { *os << c.name; }

// Varies suite and certificate type together. A TLS 1.3 suite names only the cipher and hash, so
// RSA and ECDSA leaves can be paired freely with the three suites.
INSTANTIATE_TEST_SUITE_P(Suites, Tls13FullHandshake,
                         ::testing::Values(Tls13Case{"aes128_rsa", 0x1301, "leaf_rsa"},
                                           Tls13Case{"aes256_ecdsa", 0x1302, "leaf_ec256"},
                                           Tls13Case{"chacha_rsa", 0x1303, "leaf_rsa"}),
                         [](const ::testing::TestParamInfo<Tls13Case> &param_info) { return std::string(param_info.param.name); });

// ---- Policies of the tests: the pair's one-suite policy with other group lists. ----

struct Groups {
    // A private copy of the connection's policy whose preference pointers may lead into this same
    // object: to kems, ecc and the two vectors. The object must therefore stay in place, neither
    // copied nor moved, and must live as long as the connection negotiates, because nothing puts
    // the earlier override back.
    q8z_security_policy policy{};
    q8z_kem_preferences kems{};
    q8z_ecc_preferences ecc{};
    std::vector<const q8z_kem_group *> kem_groups;
    std::vector<const q8z_ecc_named_curve *> curves;

    // Empty lists keep the base policy's.
    Groups(q8z_connection *conn, std::vector<const q8z_kem_group *> groups,
           std::vector<const q8z_ecc_named_curve *> curve_list)
        : policy(*conn->security_policy_override), kem_groups(std::move(groups)), curves(std::move(curve_list)) {
        // The base KEM preferences are copied first so that fields other than the TLS 1.3 group
        // list keep their values. The base policy must have KEM preferences for this to work, and
        // the count is narrowed to eight bits, so a list may hold at most 255 groups.
        if (!kem_groups.empty()) {
            kems = *policy.kem_preferences;
            kems.tls13_kem_group_count = static_cast<uint8_t>(kem_groups.size());
            kems.tls13_kem_groups = kem_groups.data();
            policy.kem_preferences = &kems;
        }
        // The curve preferences are just a count and a pointer, so they are replaced whole, with
        // no copy of the base. The pointer refers to the member vector, not to the constructor's
        // argument, which is gone after the call.
        if (!curves.empty()) {
            ecc = {static_cast<uint8_t>(curves.size()), curves.data()};
            policy.ecc_preferences = &ecc;
        }
        // Installed last, once the copy is complete. The connection must already have an override
        // when this is constructed, since the initializer list dereferences it to make the copy.
        conn->security_policy_override = &policy;
    }
};

// ---- Hybrid post-quantum groups, q8z against q8z. ----

struct HybridCase {
    const char *name;
    // The library's own group object. The tests compare addresses with it, so it has to be the
    // global itself and not a copy.
    const q8z_kem_group *group;
};

class Tls13Hybrid : public ::testing::TestWithParam<HybridCase> {};

// Gives both sides the same single hybrid group while the curve lists stay those of the base
// policy. The client shares its first KEM group, which is then the one the server wants, so the
// handshake must finish in one round trip, without a retry.
TEST_P(Tls13Hybrid, HandshakeOverTheGroup) {
    // The base policy has to be one with TLS 1.3 KEM groups, because Groups starts from a copy of
    // its KEM preferences.
    HandshakePair pair(tls13(0x1301, "PQ-TLS-1-0-2021-05-24"));
    ASSERT_TRUE(pair.ok());
    Groups client(pair.client, {GetParam().group}, {});
    Groups server(pair.server, {GetParam().group}, {});
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_EQ(pair.client->server_kem_group_params.kem_group, GetParam().group);
    EXPECT_EQ(pair.server->server_kem_group_params.kem_group, GetParam().group);
    // In a hybrid exchange the curve half lives inside the KEM group parameters, so the plain
    // ECDHE slot must stay empty. A curve here would mean that the server had picked an ordinary
    // curve instead.
    EXPECT_EQ(pair.client->server_ecc_evp_params.negotiated_curve, nullptr);
    EXPECT_EQ(pair.server->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(100, 1)));
    EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(100, 2)));
    // The shares are gone once the secret is made.
    EXPECT_EQ(pair.client->client_kem_group_params[0].kem_keys.private_key.data, nullptr);
    EXPECT_EQ(pair.client->client_kem_group_params[0].ecc_params.evp_pkey, nullptr);
}

void PrintTo(const HybridCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Groups, Tls13Hybrid,
                         ::testing::Values(HybridCase{"x25519_kyber512r3", &q8z_x25519_kyber_512_r3},
                                           HybridCase{"secp256r1_kyber512r3", &q8z_secp256r1_kyber_512_r3},
                                           HybridCase{"x25519_sikep434r3", &q8z_x25519_sike_p434_r3}),
                         [](const ::testing::TestParamInfo<HybridCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(Tls13HybridRetry, ServerAsksForAHybridGroupTheClientDidNotShare) {
    HandshakePair pair(tls13(0x1301, "PQ-TLS-1-0-2021-05-24"));
    ASSERT_TRUE(pair.ok());
    // The client shares x25519_kyber512r3 and X25519; the server has neither.
    Groups client(pair.client, {&q8z_x25519_kyber_512_r3, &q8z_secp256r1_kyber_512_r3}, {});
    // The client lists secp256r1_kyber512r3 second and therefore announces it without sending a
    // share for it. The server finds a common group but no share to use, which is the case that
    // calls for a HelloRetryRequest naming that hybrid group.
    Groups server(pair.server, {&q8z_secp256r1_kyber_512_r3}, {&q8z_ecc_curve_secp256r1});
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_NE(pair.client->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
    EXPECT_EQ(pair.client->server_kem_group_params.kem_group, &q8z_secp256r1_kyber_512_r3);
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(10, 3)));
}

// Runs the key_share exchange by hand: client share list -> server choice and share -> client.
struct ShareExchange {
    // The members depend on their order: the blobs point at the byte arrays, and the stuffers are
    // then set up over the blobs. Copying the struct would leave the copy's blobs pointing into
    // the original's arrays.
    HandshakePair pair{tls13(0x1301, "PQ-TLS-1-0-2021-05-24")};
    uint8_t client_bytes[4096] = {};
    uint8_t server_bytes[4096] = {};
    q8z_blob client_blob{client_bytes, sizeof(client_bytes), 0, 0};
    q8z_blob server_blob{server_bytes, sizeof(server_bytes), 0, 0};
    q8z_stuffer client_out{};
    q8z_stuffer server_out{};

    ShareExchange() {
        q8z_stuffer_init(&client_out, &client_blob);
        q8z_stuffer_init(&server_out, &server_blob);
        // No ClientHello is processed in these tests, so the version the server would have
        // negotiated is set by hand before the key share code runs.
        pair.server->actual_protocol_version = 34;
    }
    int client_send() { return q8z_client_key_share_send(pair.client, &client_out); }
    // The server reads the list and the supported groups the client would have sent.
    int server_recv(q8z_stuffer *list) {
        // Does by hand what the server does with two extensions. It reads the shares, then feeds
        // in the client's KEM groups and curves one id at a time as mutually supported candidates,
        // then chooses a group, and finally checks whether a share for that choice exists. The
        // choice needs the candidates recorded first, and the last step needs the choice. A
        // failing step ends the function, leaving its error in q8z_errno.
        Q8Z_GUARD(q8z_client_key_share_recv(pair.server, list));
        const q8z_kem_preferences *kems = nullptr;
        const q8z_ecc_preferences *ecc = nullptr;
        Q8Z_GUARD(q8z_connection_get_kem_preferences(pair.client, &kems));
        Q8Z_GUARD(q8z_connection_get_ecc_preferences(pair.client, &ecc));
        for (uint8_t i = 0; i < kems->tls13_kem_group_count; ++i) {
            Q8Z_GUARD(q8z_client_supported_groups_recv_iana_id(pair.server, kems->tls13_kem_groups[i]->iana_id));
        }
        for (uint8_t i = 0; i < ecc->count; ++i) {
            Q8Z_GUARD(q8z_client_supported_groups_recv_iana_id(pair.server, ecc->ecc_curves[i]->iana_id));
        }
        Q8Z_GUARD(q8z_choose_supported_group(pair.server));
        // This step settles between using a received share and asking for a retry, so callers can
        // look at the HELLO_RETRY_REQUEST flag once it returns.
        return q8z_extensions_server_key_share_select(pair.server);
    }
};

// Recomputes the ECDHE half on its own and compares the hybrid secret piece by piece: with 32
// bytes from each part the result is 64 bytes, the ECDHE secret at offsets 0 to 31 and the KEM
// secret at 32 to 63. Swapping the parts would still let two q8z peers agree with each other, so a
// plain handshake test could not notice it.
TEST(Tls13KeyShare, HybridSecretIsTheEcdheSecretFollowedByTheKemSecret) {
    ShareExchange x;
    ASSERT_TRUE(x.pair.ok());
    ASSERT_EQ(x.client_send(), 0);
    ASSERT_EQ(x.server_recv(&x.client_out), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(x.pair.server->server_kem_group_params.kem_group, &q8z_x25519_kyber_512_r3);
    ASSERT_EQ(q8z_server_key_share_send(x.pair.server, &x.server_out), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(q8z_server_key_share_recv(x.pair.client, &x.server_out), 0) << q8z_strerror_name(q8z_errno);
    // The key state is still present here because the exchange was driven by hand; in a full
    // handshake the shares are wiped once the secret is made.
    for (q8z_connection *conn : {x.pair.client, x.pair.server}) {
        q8z_blob hybrid{};
        q8z_blob ecdhe{};
        ASSERT_EQ(q8z_tls13_compute_pq_hybrid_shared_secret(conn, &hybrid), 0) << q8z_strerror_name(q8z_errno);
        q8z_kem_group_state *client_slot = conn->chosen_client_kem_group_params;
        q8z_kem_group_state *server_state = &conn->server_kem_group_params;
        // The first argument is the side's own key pair and the second the peer's public key, so
        // the order flips with the mode. Both orders give the same secret, as Diffie-Hellman
        // requires.
        ASSERT_EQ(conn->mode == Q8Z_CLIENT
                      ? q8z_ecc_evp_compute_shared_secret_from_params(&client_slot->ecc_params, &server_state->ecc_params, &ecdhe)
                      : q8z_ecc_evp_compute_shared_secret_from_params(&server_state->ecc_params, &client_slot->ecc_params, &ecdhe),
                  0);
        // Both modes keep the KEM secret in the chosen client slot, on the server as well, which
        // is why one expression serves for the two connections.
        const q8z_blob &kem = client_slot->kem_keys.shared_secret;
        ASSERT_EQ(hybrid.size, ecdhe.size + kem.size);
        EXPECT_EQ(ecdhe.size, 32u);
        EXPECT_EQ(kem.size, 32u);
        EXPECT_EQ(std::memcmp(hybrid.data, ecdhe.data, ecdhe.size), 0);
        EXPECT_EQ(std::memcmp(hybrid.data + ecdhe.size, kem.data, kem.size), 0);
        // The two secrets are allocated for the caller, so each pass of the loop has to free its
        // own pair.
        q8z_free(&hybrid);
        q8z_free(&ecdhe);
    }
    // Both sides hold the same KEM secret.
    EXPECT_EQ(std::memcmp(x.pair.client->chosen_client_kem_group_params->kem_keys.shared_secret.data,
                          x.pair.server->chosen_client_kem_group_params->kem_keys.shared_secret.data, 32),
              0);
}

TEST(Tls13KeyShare, HybridShareOneByteOffIsIgnored) {
    ShareExchange x;
    ASSERT_TRUE(x.pair.ok());
    // One hybrid group and one curve make the client send exactly two shares, so the offsets used
    // below hold and X25519 is the only thing to fall back on.
    Groups client(x.pair.client, {&q8z_x25519_kyber_512_r3}, {&q8z_ecc_curve_x25519});
    ASSERT_EQ(x.client_send(), 0);
    // The list: u16 length, hybrid share (u16 group, u16 length, body), X25519 share. Grow the
    // hybrid share by one byte and both lengths with it.
    std::vector<uint8_t> wire(x.client_bytes, x.client_bytes + x.client_out.write_cursor);
    // Offsets 0 and 1 hold the list length, 2 and 3 the group, 4 and 5 the share length, all
    // big-endian; the body starts at 6.
    const uint16_t share = static_cast<uint16_t>(wire[4] << 8 | wire[5]);
    ASSERT_EQ(share, q8z_x25519_kyber_512_r3.client_share_size);
    // The extra byte goes right after the body, at 6 + share, and the share and list lengths are
    // both raised to match. The list stays well formed this way, so what is tested is the wrong
    // size for the group. Raising the share length alone would make the parser swallow the first
    // byte of the X25519 share.
    wire.insert(wire.begin() + 6 + share, 0x00);
    wire[4] = static_cast<uint8_t>((share + 1) >> 8);
    wire[5] = static_cast<uint8_t>(share + 1);
    const uint16_t list = static_cast<uint16_t>(wire.size() - 2);
    wire[0] = static_cast<uint8_t>(list >> 8);
    wire[1] = static_cast<uint8_t>(list);
    q8z_blob blob{wire.data(), static_cast<uint32_t>(wire.size()), 0, 0};
    q8z_stuffer in{};
    ASSERT_EQ(q8z_stuffer_init(&in, &blob), 0);
    // Moves the write cursor over bytes that are already in the buffer. Without it the stuffer
    // would count as empty and the reader would find no data.
    ASSERT_EQ(q8z_stuffer_skip_write(&in, blob.size), 0);
    ASSERT_EQ(x.server_recv(&in), 0) << q8z_strerror_name(q8z_errno);
    // The hybrid share was dropped: the X25519 share wins, no retry.
    EXPECT_EQ(x.pair.server->client_kem_group_params[0].kem_group, nullptr);
    EXPECT_EQ(x.pair.server->server_kem_group_params.kem_group, nullptr);
    EXPECT_EQ(x.pair.server->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_x25519);
    EXPECT_EQ(x.pair.server->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
}

// Share lists a server reads: malformed lengths fail, unusable shares lead to a retry.
TEST(Tls13KeyShare, ClientShareListTable) {
    // The value need not come from a real key pair: an X25519 public key is any 32-byte string,
    // and this test only reads the shares and never derives a secret.
    const std::vector<uint8_t> x25519_point(32, 9);
    // The retry column counts only for rows whose error is 0, since the loop moves on after
    // checking a failure.
    struct Row {
        const char *name;
        std::vector<uint8_t> list;
        int error;         // 0: accepted
        bool retry;        // a HelloRetryRequest is needed
    };
    // Encodes one share as group, length and body, big-endian. Group 29 with the 32-byte point
    // gives 00 1D 00 20 and then the body, 36 bytes in all.
    auto share = [](uint16_t group, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> out(4 + body.size());
        out[0] = static_cast<uint8_t>(group >> 8);
        out[1] = static_cast<uint8_t>(group);
        out[2] = static_cast<uint8_t>(body.size() >> 8);
        out[3] = static_cast<uint8_t>(body.size());
        std::copy(body.begin(), body.end(), out.begin() + 4);
        return out;
    };
    // Starts with two placeholder bytes and fills in the length once the shares are in. One X25519
    // share makes 38 bytes, so the prefix becomes 00 24, that is 36, as the length doesn't count
    // itself.
    auto list = [](std::vector<std::vector<uint8_t>> shares) {
        std::vector<uint8_t> out = {0, 0};
        for (auto &s : shares) out.insert(out.end(), s.begin(), s.end());
        out[0] = static_cast<uint8_t>((out.size() - 2) >> 8);
        out[1] = static_cast<uint8_t>(out.size() - 2);
        return out;
    };
    // The list now claims 37 bytes while 36 follow it.
    std::vector<uint8_t> too_long = list({share(29, x25519_point)});
    too_long[1] = static_cast<uint8_t>(too_long[1] + 1);
    // Index 5 is the low byte of the share's own length, after two bytes of list length, two of
    // group and the high byte. It goes from 32 to 33, while the list still ends after 32 bytes of
    // body.
    std::vector<uint8_t> share_beyond = list({share(29, x25519_point)});
    share_beyond[5] = static_cast<uint8_t>(share_beyond[5] + 1);
    // The rows draw the line between broken framing and useless content. A length that runs past
    // its container is a bad message, but an unknown group or a point of 31 bytes is skipped,
    // leaving the server with nothing to use and so with a retry to send.
    const std::vector<Row> rows = {
        {"empty list", {0, 0}, 0, true},
        {"unknown group only", list({share(30, std::vector<uint8_t>(56, 1))}), 0, true},
        {"wrong size", list({share(29, std::vector<uint8_t>(31, 9))}), 0, true},
        {"usable x25519", list({share(29, x25519_point)}), 0, false},
        {"list longer than data", too_long, Q8Z_ERR_BAD_MESSAGE, false},
        {"share beyond list", share_beyond, Q8Z_ERR_BAD_MESSAGE, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row needs a new pair, because received shares and the retry flag stay on the
        // connection and would carry over into the next row.
        HandshakePair pair(tls13());
        ASSERT_TRUE(pair.ok());
        pair.server->actual_protocol_version = 34;
        // The blob takes a pointer to writable bytes and the row is const, so the row's list is
        // copied first.
        std::vector<uint8_t> bytes = row.list;
        q8z_blob blob{bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0};
        q8z_stuffer in{};
        ASSERT_EQ(q8z_stuffer_init(&in, &blob), 0);
        ASSERT_EQ(q8z_stuffer_skip_write(&in, blob.size), 0);
        const int rc = q8z_client_key_share_recv(pair.server, &in);
        if (row.error != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, row.error);
            continue;
        }
        ASSERT_EQ(rc, 0) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ((pair.server->handshake.handshake_type & HELLO_RETRY_REQUEST) != 0, row.retry);
    }
}

TEST(Tls13KeyShare, TwoSharesOfOneCurveKeepTheFirst) {
    HandshakePair a(tls13());
    HandshakePair b(tls13());
    ASSERT_TRUE(a.ok() && b.ok());
    // Two real X25519 shares from two clients, one after the other in one list.
    uint8_t bytes_a[256], bytes_b[256];
    q8z_blob blob_a{bytes_a, sizeof(bytes_a), 0, 0}, blob_b{bytes_b, sizeof(bytes_b), 0, 0};
    q8z_stuffer out_a{}, out_b{};
    ASSERT_EQ(q8z_stuffer_init(&out_a, &blob_a), 0);
    ASSERT_EQ(q8z_stuffer_init(&out_b, &blob_b), 0);
    ASSERT_EQ(q8z_client_key_share_send(a.client, &out_a), 0);
    ASSERT_EQ(q8z_client_key_share_send(b.client, &out_b), 0);
    // Joins the lists by keeping the first whole and adding the second without its two-byte length
    // prefix, then rewriting the prefix. With one 36-byte X25519 share from each client the result
    // is 74 bytes and the new length is 72.
    std::vector<uint8_t> wire(bytes_a, bytes_a + out_a.write_cursor);
    wire.insert(wire.end(), bytes_b + 2, bytes_b + out_b.write_cursor);
    const uint16_t list = static_cast<uint16_t>(wire.size() - 2);
    wire[0] = static_cast<uint8_t>(list >> 8);
    wire[1] = static_cast<uint8_t>(list);
    q8z_blob blob{wire.data(), static_cast<uint32_t>(wire.size()), 0, 0};
    q8z_stuffer in{};
    ASSERT_EQ(q8z_stuffer_init(&in, &blob), 0);
    ASSERT_EQ(q8z_stuffer_skip_write(&in, blob.size), 0);
    // A third pair supplies the server that reads the joined list; of the first two, only the
    // clients take part.
    HandshakePair server(tls13());
    server.server->actual_protocol_version = 34;
    ASSERT_EQ(q8z_client_key_share_recv(server.server, &in), 0);
    // The stored key is the first client's.
    EXPECT_EQ(EVP_PKEY_eq(server.server->client_ecc_evp_params[0].evp_pkey, a.client->client_ecc_evp_params[0].evp_pkey), 1);
    // EVP_PKEY_eq returns 1 only for equal keys, but 0 or a negative value otherwise, so the check
    // is "not 1" and not "equal to 0".
    EXPECT_NE(EVP_PKEY_eq(server.server->client_ecc_evp_params[0].evp_pkey, b.client->client_ecc_evp_params[0].evp_pkey), 1);
}

TEST(Tls13KeyShare, ServerShareChecksOnTheClient) {
    ShareExchange x;
    ASSERT_TRUE(x.pair.ok());
    // P-256 is listed but comes second, so the client announces it without sending a share. That
    // makes it a curve the client knows yet holds no private key for.
    Groups client(x.pair.client, {&q8z_x25519_kyber_512_r3}, {&q8z_ecc_curve_x25519, &q8z_ecc_curve_secp256r1});
    ASSERT_EQ(x.client_send(), 0);
    // A P-256 share although the client sent none for P-256.
    HandshakePair other(tls13());
    ASSERT_TRUE(other.ok());
    // Sets up just enough state for a server to write a P-256 share: the negotiated curve, and in
    // slot 1, the place of P-256 in the preferences, a generated key in the role of the client's
    // share. The result goes into the first exchange's buffer, to be read by a client that never
    // asked for it.
    other.server->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp256r1;
    other.server->client_ecc_evp_params[1].negotiated_curve = &q8z_ecc_curve_secp256r1;
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&other.server->client_ecc_evp_params[1]), 0);
    other.server->actual_protocol_version = 34;
    ASSERT_EQ(q8z_server_key_share_send(other.server, &x.server_out), 0) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(q8z_server_key_share_recv(x.pair.client, &x.server_out), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_KEY_SHARE);
    // A group the client does not know at all.
    const uint8_t x448[] = {0x00, 0x1E, 0x00, 0x02, 0x01, 0x02};
    q8z_blob blob{const_cast<uint8_t *>(x448), sizeof(x448), 0, 0};
    q8z_stuffer in{};
    ASSERT_EQ(q8z_stuffer_init(&in, &blob), 0);
    ASSERT_EQ(q8z_stuffer_skip_write(&in, blob.size), 0);
    EXPECT_EQ(q8z_server_key_share_recv(x.pair.client, &in), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
}

TEST(Tls13KeyShare, DefaultSharesFollowThePreferences) {
    // Without TLS 1.3 KEM groups: one share, the first curve. With them: the first group, then
    // the first curve.
    for (const char *policy : {"test_all_tls13", "PQ-TLS-1-0-2021-05-24"}) {
        SCOPED_TRACE(policy);
        HandshakePair pair(tls13(0x1301, policy));
        ASSERT_TRUE(pair.ok());
        uint8_t bytes[4096];
        q8z_blob blob{bytes, sizeof(bytes), 0, 0};
        q8z_stuffer out{};
        ASSERT_EQ(q8z_stuffer_init(&out, &blob), 0);
        ASSERT_EQ(q8z_client_key_share_send(pair.client, &out), 0);
        const q8z_ecc_preferences *ecc = nullptr;
        ASSERT_EQ(q8z_connection_get_ecc_preferences(pair.client, &ecc), 0);
        // The first two bytes are the list length, so the first share's group sits at offsets 2
        // and 3.
        const uint16_t first = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
        if (std::string(policy) == "test_all_tls13") {
            EXPECT_EQ(first, ecc->ecc_curves[0]->iana_id);
            // The end position proves that there is only one share: 2 bytes of list length, 4 of
            // share header and the key, which for a 32-byte X25519 key comes to 38.
            EXPECT_EQ(out.write_cursor, 2u + 4u + ecc->ecc_curves[0]->share_size);
        } else {
            EXPECT_EQ(first, q8z_x25519_kyber_512_r3.iana_id);
            // The second share begins where the first one ends, after the list length, the
            // four-byte header and the whole hybrid body.
            const size_t second_at = 2 + 4 + q8z_x25519_kyber_512_r3.client_share_size;
            EXPECT_EQ(static_cast<uint16_t>(bytes[second_at] << 8 | bytes[second_at + 1]), ecc->ecc_curves[0]->iana_id);
        }
    }
}

// ---- KeyUpdate after a real handshake. ----

uint64_t sequence(const uint8_t *bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// Sets the client's write counter to the limit instead of sending millions of records, then sends
// one message and looks at which secrets and counters changed on each side.
TEST(Tls13KeyUpdate, ClientUpdatesAtTheRecordLimitAndOnlyItsDirectionMoves) {
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    ASSERT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(10, 1)));
    const uint64_t limit = 23726565;  // AES-GCM records per key
    // Both ends have to be moved together. The record nonce is built from each side's own counter,
    // so changing only the sender would make the receiver fail to decrypt.
    for (q8z_connection *conn : {pair.client, pair.server}) {
        for (int i = 0; i < 8; ++i) {
            // Writes the limit with its lowest byte at index 7. As 23726565 is 0x016A09E5, index 7
            // gets E5, 6 gets 09, 5 gets 6A, 4 gets 01 and the rest become zero.
            conn->secure.client_sequence_number[7 - i] = static_cast<uint8_t>(limit >> (8 * i));
        }
    }
    // 32 bytes is the length of the traffic secrets under this suite, whose hash is SHA-256.
    uint8_t client_secret[32];
    uint8_t server_secret[32];
    std::memcpy(client_secret, pair.client->secrets.tls13.client_app_secret, 32);
    std::memcpy(server_secret, pair.client->secrets.tls13.server_app_secret, 32);
    const uint64_t server_sequence = sequence(pair.client->secure.server_sequence_number);
    ASSERT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(10, 2)));
    // The KeyUpdate went first under the old key; the data record is the first of the new key.
    EXPECT_EQ(sequence(pair.client->secure.client_sequence_number), 1u);
    EXPECT_EQ(sequence(pair.server->secure.client_sequence_number), 1u);
    // The client's secret must have changed, and the next check shows that the server moved to the
    // same new value when it read the KeyUpdate.
    EXPECT_NE(std::memcmp(client_secret, pair.client->secrets.tls13.client_app_secret, 32), 0);
    EXPECT_EQ(std::memcmp(pair.client->secrets.tls13.client_app_secret, pair.server->secrets.tls13.client_app_secret, 32), 0);
    // The server's direction is untouched.
    EXPECT_EQ(std::memcmp(server_secret, pair.client->secrets.tls13.server_app_secret, 32), 0);
    EXPECT_EQ(sequence(pair.client->secure.server_sequence_number), server_sequence);
    EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(10, 3)));
}

// ---- HelloRetryRequest checks on the client, with hand-made retries. ----

// A plaintext handshake record holding a HelloRetryRequest for the client's session id that
// names one group.
std::vector<uint8_t> hello_retry_record(q8z_connection *client, uint16_t group, uint16_t suite = 0x1301) {
    std::vector<uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), q8z_hello_retry_req_random, q8z_hello_retry_req_random + 32);
    body.push_back(client->session_id_len);
    body.insert(body.end(), client->session_id, client->session_id + client->session_id_len);
    body.insert(body.end(), {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite), 0x00});
    const std::vector<uint8_t> extensions = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02,
                                             static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)};
    body.insert(body.end(), {0x00, static_cast<uint8_t>(extensions.size())});
    body.insert(body.end(), extensions.begin(), extensions.end());
    // Five bytes of record header (type 22, version, length) and four of handshake header (type 2
    // and a 24-bit length). The record length also covers the handshake header, hence the 4 added:
    // a body of 84 gives 88.
    std::vector<uint8_t> record = {22, 0x03, 0x03, 0, 0, 2, 0, 0, static_cast<uint8_t>(body.size())};
    record[3] = static_cast<uint8_t>((body.size() + 4) >> 8);
    record[4] = static_cast<uint8_t>(body.size() + 4);
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// Advances the client as far as it can go and folds the outcome into one number. A client that has
// sent its messages and now waits for the server yields Q8Z_ERR_IO_BLOCKED, so in these tests that
// value means the step went well.
int client_step(HandshakePair &pair) {
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    return q8z_negotiate(pair.client, &blocked) == 0 ? 0 : q8z_errno;
}

TEST(Tls13HelloRetryChecks, RetryTable) {
    struct Row {
        const char *name;
        uint16_t group;
        int error;
    };
    // The client's ClientHello shares X25519 and lists X25519, P-256, P-384, P-521.
    const Row rows[] = {
        {"new curve", 23, Q8Z_ERR_IO_BLOCKED},
        {"curve already shared", 29, Q8Z_ERR_INVALID_HELLO_RETRY},
        {"group the client lacks", 30, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HandshakePair pair(tls13());
        ASSERT_TRUE(pair.ok());
        // The first step sends the ClientHello and then waits. That output is thrown away, as no
        // server runs here, and what is found in the pipe later can only be the second
        // ClientHello.
        ASSERT_EQ(client_step(pair), Q8Z_ERR_IO_BLOCKED);
        pair.c2s.take_all();
        // Has to come after the first step, since the retry must echo the session id that the
        // client sent.
        const std::vector<uint8_t> hrr = hello_retry_record(pair.client, row.group);
        pair.s2c.bytes.insert(pair.s2c.bytes.end(), hrr.begin(), hrr.end());
        EXPECT_EQ(client_step(pair), row.error) << q8z_debug_str_get();
        if (row.error != Q8Z_ERR_IO_BLOCKED) {
            continue;
        }
        // The second ClientHello went out in the clear with the requested share; a second retry
        // is refused.
        EXPECT_EQ(pair.client->client, &pair.client->initial);
        // Slot 1 belongs to P-256, the curve the retry named, so a key there shows that the client
        // made the new share.
        EXPECT_NE(pair.client->client_ecc_evp_params[1].evp_pkey, nullptr);
        const std::vector<uint8_t> sent = pair.c2s.take_all();
        ASSERT_GT(sent.size(), 10u);
        // Names P-384, which the client lists and hasn't shared. As a first retry it would be
        // acceptable, so the refusal can only come from its being the second.
        const std::vector<uint8_t> again = hello_retry_record(pair.client, 24);
        pair.s2c.bytes.insert(pair.s2c.bytes.end(), again.begin(), again.end());
        EXPECT_EQ(client_step(pair), Q8Z_ERR_INVALID_HELLO_RETRY);
    }
}

TEST(Tls13HelloRetryChecks, ServerHelloAfterRetryMustKeepTheSuite) {
    // A q8z server that asks for P-256 and then answers; the client accepts the same suite.
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    // The empty group list keeps the base KEM preferences. With P-256 as the server's only curve
    // and X25519 as the client's only share, a retry can't be avoided.
    Groups server(pair.server, {}, {&q8z_ecc_curve_secp256r1});
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_NE(pair.client->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
    EXPECT_NE(pair.server->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
    EXPECT_STREQ(q8z_connection_get_handshake_type_name(pair.client),
                 "NEGOTIATED|FULL_HANDSHAKE|HELLO_RETRY_REQUEST|MIDDLEBOX_COMPAT");
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(10, 1)));
    // Another suite in the ServerHello after the retry is refused.
    q8z_cipher_suite *aes256 = nullptr;
    const uint8_t wire[2] = {0x13, 0x02};
    ASSERT_EQ(q8z_cipher_suite_from_iana(wire, &aes256), 0);
    HandshakePair other(tls13());
    ASSERT_TRUE(other.ok());
    // Places a new client in the middle of a retried handshake without running one. The flags
    // select the message sequence and the number is an index into it from 0, so 5 is the sixth
    // message; the check that follows confirms the position before the suite is tried.
    other.client->handshake.handshake_type = static_cast<uint32_t>(HELLO_RETRY_REQUEST) | static_cast<uint32_t>(MIDDLEBOX_COMPAT) |
                                             NEGOTIATED | FULL_HANDSHAKE;
    other.client->handshake.message_number = 5;  // CH HRR SCCS CCCS CH SH: at SERVER_HELLO
    q8z_message_id message = CLIENT_HELLO;
    ASSERT_EQ(q8z_conn_get_current_message_type(other.client, &message), 0);
    ASSERT_EQ(message, SERVER_HELLO);
    // The policy has one suite (TLS_AES_128_GCM_SHA256); another known suite is refused too.
    EXPECT_EQ(q8z_set_cipher_as_client(other.client, wire), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    const uint8_t same[2] = {0x13, 0x01};
    // Puts in place the suite that the retry would have fixed, so that the matching ServerHello
    // suite can be accepted.
    other.client->secure.cipher_suite = pair.client->secure.cipher_suite;
    EXPECT_EQ(q8z_set_cipher_as_client(other.client, same), 0);
}

// ---- The secret handler's switches and checks. ----

TEST(Tls13Secrets, Tls12PassesThroughUnchanged) {
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    pair.client->actual_protocol_version = 33;
    const q8z_crypto_parameters *before = pair.client->client;
    uint8_t secrets[sizeof(pair.client->secrets)];
    std::memcpy(secrets, &pair.client->secrets, sizeof(secrets));
    // Steps through the first eight message positions, since the handler acts according to the
    // current message. For version 33 it must succeed at each one and leave both the secrets and
    // the active parameters alone.
    for (int message = 0; message < 8; ++message) {
        pair.client->handshake.message_number = message;
        EXPECT_EQ(q8z_tls13_handle_secrets(pair.client), 0);
    }
    EXPECT_EQ(pair.client->client, before);
    EXPECT_EQ(std::memcmp(secrets, &pair.client->secrets, sizeof(secrets)), 0);
}

TEST(Tls13Secrets, FinishedMacLengthAndValue) {
    q8z_tls13_keys keys{};
    ASSERT_EQ(q8z_tls13_keys_init(&keys, Q8Z_HMAC_SHA256), 0);
    uint8_t a[32], b[32];
    std::memset(a, 1, 32);
    std::memcpy(b, a, 32);
    q8z_blob expected{a, 32, 0, 0};
    q8z_blob same{b, 32, 0, 0};
    // Shares the buffer of the matching value but ends one byte early. A correct prefix must not
    // pass, and a wrong length reports another error than a wrong value.
    q8z_blob shorter{b, 31, 0, 0};
    EXPECT_EQ(q8z_tls13_mac_verify(&keys, &expected, &same), 0);
    EXPECT_EQ(q8z_tls13_mac_verify(&keys, &expected, &shorter), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SAFETY);
    // Flips one bit in the very last byte, which a comparison that stopped early would miss. The
    // blob named same points at this buffer and so sees the change.
    b[31] ^= 1;
    EXPECT_EQ(q8z_tls13_mac_verify(&keys, &expected, &same), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
    q8z_tls13_keys_free(&keys);
}

TEST(Tls13Secrets, DirectionsSwitchWithTheirKeysAndReportTheirSecrets) {
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    std::string client_log;
    // Only the client's configuration logs, and the callback gets the string through its context
    // pointer, so the string has to outlive the handshake. The newline added after each line keeps
    // the entries apart.
    ASSERT_EQ(q8z_config_set_key_log_cb(pair.client_config,
                                        [](void *ctx, q8z_connection *, uint8_t *line, size_t len) {
                                            static_cast<std::string *>(ctx)->append(reinterpret_cast<char *>(line), len);
                                            static_cast<std::string *>(ctx)->push_back('\n');
                                            return 0;
                                        },
                                        &client_log),
              0);
    // Up to the client's reading of the ServerHello: both of its directions are secure now.
    q8z_blocked_status blocked;
    // Returns -1 because the client has sent its ClientHello and is waiting, which leaves it on
    // the initial parameters. The server is then run alone up to EncryptedExtensions, by which
    // point both of its directions use the secure ones.
    ASSERT_EQ(q8z_negotiate(pair.client, &blocked), -1);
    EXPECT_EQ(pair.client->client, &pair.client->initial);
    ASSERT_EQ(q8z_negotiate_until_message(pair.server, &blocked, ENCRYPTED_EXTENSIONS), 0) << where(pair);
    EXPECT_EQ(pair.server->server, &pair.server->secure);
    EXPECT_EQ(pair.server->client, &pair.server->secure);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_EQ(pair.client->client, &pair.client->secure);
    EXPECT_EQ(pair.client->server, &pair.client->secure);
    // Four traffic secrets, the server's handshake secret first.
    EXPECT_EQ(client_log.find("SERVER_HANDSHAKE_TRAFFIC_SECRET "), 0u) << client_log;
    for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "}) {
        EXPECT_NE(client_log.find(label), std::string::npos) << label;
    }
    // Both sides derived the same resumption master secret; the key shares are gone.
    EXPECT_EQ(std::memcmp(pair.client->secrets.tls13.resumption_master_secret,
                          pair.server->secrets.tls13.resumption_master_secret, 32),
              0);
    for (const q8z_ecc_evp_params &params : pair.client->client_ecc_evp_params) {
        EXPECT_EQ(params.evp_pkey, nullptr);
    }
    EXPECT_EQ(pair.server->server_ecc_evp_params.evp_pkey, nullptr);
}

// ---- EncryptedExtensions. ----

TEST(Tls13EncryptedExtensions, EmptyBlockVersionAndUnaskedAnswer) {
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    pair.server->actual_protocol_version = 34;
    // With just these flags there is nothing to answer, so the message shrinks to its extension
    // block length, two zero bytes.
    pair.server->handshake.handshake_type = NEGOTIATED | FULL_HANDSHAKE;
    ASSERT_EQ(q8z_encrypted_extensions_send(pair.server), 0);
    ASSERT_EQ(q8z_stuffer_data_available(&pair.server->handshake.io), 2u);
    EXPECT_EQ(pair.server->handshake.io.blob.data[0], 0);
    EXPECT_EQ(pair.server->handshake.io.blob.data[1], 0);

    // EncryptedExtensions exists only in TLS 1.3, so a client at version 33 has to refuse it
    // before the content matters.
    pair.client->actual_protocol_version = 33;
    EXPECT_EQ(q8z_encrypted_extensions_recv(pair.client), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);

    // ALPN answered although the client offered none.
    pair.client->actual_protocol_version = 34;
    // The lengths nest correctly: 11 bytes of extensions, holding type 16 with 7 bytes, holding a
    // name list of 5, holding a name of 4. As the block is well formed, the error can only come
    // from the answer to an extension the client never offered.
    const uint8_t alpn[] = {0x00, 0x0b, 0x00, 0x10, 0x00, 0x07, 0x00, 0x05, 0x04, 'h', 't', 't', 'p'};
    ASSERT_EQ(q8z_stuffer_write_bytes(&pair.client->handshake.io, alpn, sizeof(alpn)), 0);
    EXPECT_EQ(q8z_encrypted_extensions_recv(pair.client), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_UNSUPPORTED_EXTENSION);
}

// ---- Client certificates. ----

TEST(Tls13ClientAuth, RequiredAndOptionalWithNone) {
    struct Row {
        const char *name;
        q8z_cert_auth_type auth;
        const char *client_leaf;
        uint32_t flags;
        const char *type_name;
    };
    const Row rows[] = {
        {"required", Q8Z_CERT_AUTH_REQUIRED, "leaf_ec256", NEGOTIATED | FULL_HANDSHAKE | CLIENT_AUTH,
         "NEGOTIATED|FULL_HANDSHAKE|CLIENT_AUTH|MIDDLEBOX_COMPAT"},
        {"optional with none", Q8Z_CERT_AUTH_OPTIONAL, "", NEGOTIATED | FULL_HANDSHAKE | CLIENT_AUTH | NO_CLIENT_CERT,
         "NEGOTIATED|FULL_HANDSHAKE|CLIENT_AUTH|NO_CLIENT_CERT|MIDDLEBOX_COMPAT"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HandshakeOptions options = tls13();
        options.client_auth = row.auth;
        options.client_leaf = row.client_leaf;
        HandshakePair pair(options);
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        // The mask keeps the low four bits, which hold the four flags used in the rows.
        // MIDDLEBOX_COMPAT lies above them and is covered by the type name instead.
        EXPECT_EQ(pair.server->handshake.handshake_type & 0x0F, row.flags);
        EXPECT_EQ(pair.client->handshake.handshake_type & 0x0F, row.flags);
        EXPECT_STREQ(q8z_connection_get_handshake_type_name(pair.server), row.type_name);
        uint8_t *chain = nullptr;
        uint32_t length = 0;
        // Compares success with whether the row names a client leaf, so one line checks both that
        // a presented chain can be read and that asking for an absent one fails.
        EXPECT_EQ(q8z_connection_get_client_cert_chain(pair.server, &chain, &length) == 0, row.client_leaf[0] != 0);
        EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(10, 1)));
    }
    // Required, but the client has no certificate: the server refuses the empty Certificate.
    HandshakeOptions options = tls13();
    options.client_auth = Q8Z_CERT_AUTH_REQUIRED;
    HandshakePair pair(options);
    ASSERT_TRUE(pair.ok());
    EXPECT_NE(pair.negotiate(), 0);
}

// ---- The secret callback (QUIC mode only). ----

struct SecretSeen {
    int calls = 0;
    int type = -1;
    uint8_t length = 0;
    int answer = 0;
};

// The context must point to a SecretSeen, as the cast isn't checked. The secret itself is ignored;
// only its type and length are kept.
int note_secret(void *ctx, q8z_connection *, int secret_type, uint8_t *, uint8_t length) {
    auto *seen = static_cast<SecretSeen *>(ctx);
    ++seen->calls;
    seen->type = secret_type;
    seen->length = length;
    return seen->answer;
}

TEST(Tls13Secrets, SecretCallbackSeesEachSecretAndCanFailTheStep) {
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    // Without QUIC the callback is never called.
    SecretSeen seen;
    ASSERT_EQ(q8z_connection_set_secret_callback(pair.client, note_secret, &seen), 0);
    // Calls the handler directly on a finished connection, so the same step can be repeated with
    // different settings without another handshake.
    ASSERT_EQ(q8z_tls13_handle_application_secret(pair.client, Q8Z_CLIENT), 0);
    EXPECT_EQ(seen.calls, 0);
    // QUIC mode is switched on only after the handshake, which therefore ran over ordinary
    // records, and it is switched off again at the end of the test.
    pair.client_config->quic_enabled = 1;
    ASSERT_EQ(q8z_tls13_handle_application_secret(pair.client, Q8Z_CLIENT), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.type, Q8Z_CLIENT_APPLICATION_TRAFFIC_SECRET);
    EXPECT_EQ(seen.length, 32);
    // A callback that fails without an error of its own still fails the step, with a code.
    seen.answer = -1;
    // Clears the error left by earlier calls, so that the code checked afterwards must have been
    // set by this failing step.
    q8z_errno = Q8Z_ERR_OK;
    EXPECT_EQ(q8z_tls13_handle_application_secret(pair.client, Q8Z_SERVER), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_CANCELLED);
    pair.client_config->quic_enabled = 0;
}

// ---- Two predicates at their edges. ----

// A TLS 1.3 suite is 13 01 to 13 05.
TEST(Tls13Predicates, ValidCipherIsThirteenOneToThirteenFive) {
    // Covers both ends of the range and their outer neighbours, then a wrong first byte on either
    // side. The pair 00 13 catches a check that reads the bytes in the wrong order.
    const struct {
        uint8_t iana[2];
        bool valid;
    } cases[] = {{{0x13, 0x00}, false}, {{0x13, 0x01}, true},  {{0x13, 0x05}, true},  {{0x13, 0x06}, false},
                 {{0x12, 0x01}, false}, {{0x14, 0x01}, false}, {{0x00, 0x13}, false}, {{0x13, 0xFF}, false}};
    for (const auto &c : cases) {
        // The conversion to int makes the bytes print as hex numbers; a uint8_t would be written
        // to the stream as a character.
        EXPECT_EQ(q8z_is_valid_tls13_cipher(c.iana), c.valid) << std::hex << int{c.iana[0]} << " " << int{c.iana[1]};
    }
    EXPECT_FALSE(q8z_is_valid_tls13_cipher(nullptr));
}

// Middlebox compatibility applies from TLS 1.3 (34) on, to a connection with a configuration that
// is not in QUIC mode.
TEST(Tls13Predicates, MiddleboxCompatFromTls13OutsideQuic) {
    HandshakePair pair(tls13());
    ASSERT_TRUE(pair.ok());
    q8z_connection *conn = pair.client;
    conn->actual_protocol_version = Q8Z_TLS13;
    EXPECT_TRUE(q8z_is_middlebox_compat_enabled(conn));
    conn->actual_protocol_version = Q8Z_TLS12;
    EXPECT_FALSE(q8z_is_middlebox_compat_enabled(conn));
    conn->actual_protocol_version = Q8Z_TLS13;
    pair.client_config->quic_enabled = 1;
    EXPECT_FALSE(q8z_is_middlebox_compat_enabled(conn));
    pair.client_config->quic_enabled = 0;
    // The configuration is taken away only for one check. Once it is back the answer must be true
    // again, which shows that the missing configuration alone made it false.
    q8z_config *config = conn->config;
    conn->config = nullptr;
    EXPECT_FALSE(q8z_is_middlebox_compat_enabled(conn));
    conn->config = config;
    EXPECT_TRUE(q8z_is_middlebox_compat_enabled(conn));
    EXPECT_FALSE(q8z_is_middlebox_compat_enabled(nullptr));
}

}  // namespace
