// Cipher suites: the table, start-up availability (composite or plain records, post-quantum and
// FIPS), IANA lookup, and the suite choice of clients and servers.
#include <gtest/gtest.h>

#include <cstring>

#include "pq-crypto/q8z_pq.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_kex.h"

using namespace q8z_test;

namespace {

// The suite rows are globals whose record_alg and available fields are filled in by
// q8z_cipher_suites_init, so a test that flips a switch changes what later tests in the process
// would see.
class CipherSuiteTest : public Q8zTest {
  protected:
    // Both switches go back before the init call, because init reads them when it picks the record
    // algorithms. Doing this here also covers a test that an ASSERT ended early.
    void TearDown() override {
        // Whatever a test switched, the next one sees the library as q8z_init left it.
        q8z_stitched_ciphers_hide_for_testing(false);
        q8z_fips_mode_set_for_testing(false);
        EXPECT_EQ(q8z_cipher_suites_init(), 0);
    }
};

// Joins the two bytes in network order, so C0 2F becomes 0xC02F and suites can be compared as
// integers.
uint16_t number(const q8z_cipher_suite *s) { return static_cast<uint16_t>(s->iana_value[0] << 8 | s->iana_value[1]); }

// Builds a cipher list as a ClientHello carries it, two bytes per suite in the given order.
// AES128-SHA followed by ECDHE-RSA-AES128-GCM-SHA256 gives 00 2F C0 2F.
Bytes wire(std::initializer_list<const q8z_cipher_suite *> suites) {
    Bytes out;
    for (const q8z_cipher_suite *s : suites) out.insert(out.end(), s->iana_value, s->iana_value + 2);
    return out;
}

TEST_F(CipherSuiteTest, TableOrderAndLookup) {
    // The comparison is strict, so it also rules out two rows with the same number.
    for (size_t i = 1; i < Q8Z_CIPHER_SUITE_COUNT; ++i) {
        EXPECT_LT(number(q8z_all_cipher_suites[i - 1]), number(q8z_all_cipher_suites[i]));
    }
    struct {
        uint8_t iana[2];
        const q8z_cipher_suite *expected;
    } found[] = {
        {{0x00, 0x04}, &q8z_rsa_with_rc4_128_md5},
        {{0xFF, 0x0C}, &q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384},
        {{0x13, 0x02}, &q8z_tls13_aes_256_gcm_sha384},
        {{0xC0, 0x2F}, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256},
    };
    for (const auto &f : found) {
        q8z_cipher_suite *suite = nullptr;
        ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(f.iana, &suite));
        EXPECT_EQ(suite, f.expected);
    }
    // Several of these lie right beside values that are found: 0003 is one below 0004, and FF0D is
    // one above FF0C. A lookup that settles for the nearest row would fail here.
    for (const uint8_t *missing : {(const uint8_t *)"\x00\x00", (const uint8_t *)"\x00\x03", (const uint8_t *)"\xFF\x0D",
                                   (const uint8_t *)"\xFF\xFF", (const uint8_t *)"\x13\x04"}) {
        // The pointer starts out non-null, so the nullptr expected below must have been written by
        // the failing call itself.
        q8z_cipher_suite *suite = &q8z_null_cipher_suite;
        EXPECT_Q8Z_FAIL(q8z_cipher_suite_from_iana(missing, &suite), Q8Z_ERR_CIPHER_NOT_SUPPORTED);
        EXPECT_EQ(suite, nullptr); // cleared first
    }
    q8z_cipher_suite *suite = nullptr;
    EXPECT_Q8Z_FAIL(q8z_cipher_suite_from_iana(nullptr, &suite), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_cipher_suite_from_iana(q8z_null_cipher_suite.iana_value, nullptr), Q8Z_ERR_NULL);

    // The TLS 1.3 suite counts as needing the ECC extension although its name mentions no key
    // exchange. A null suite needs none and is answered with false rather than an error.
    EXPECT_TRUE(q8z_cipher_suite_requires_ecc_extension(&q8z_tls13_aes_128_gcm_sha256));
    EXPECT_TRUE(q8z_cipher_suite_requires_ecc_extension(&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384));
    EXPECT_FALSE(q8z_cipher_suite_requires_ecc_extension(&q8z_dhe_rsa_with_aes_128_gcm_sha256));
    EXPECT_FALSE(q8z_cipher_suite_requires_ecc_extension(nullptr));
    EXPECT_TRUE(q8z_cipher_suite_requires_pq_extension(&q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384));
    EXPECT_FALSE(q8z_cipher_suite_requires_pq_extension(&q8z_ecdhe_rsa_with_aes_256_gcm_sha384));
    // Inclusion runs one way: the hybrid exchange includes ECDHE and KEM, but ECDHE does not
    // include the hybrid. Two null pointers count as included, a null part of a real exchange does
    // not.
    EXPECT_TRUE(q8z_kex_includes(&q8z_hybrid_ecdhe_kem, &q8z_ecdhe));
    EXPECT_TRUE(q8z_kex_includes(&q8z_hybrid_ecdhe_kem, &q8z_kem));
    EXPECT_FALSE(q8z_kex_includes(&q8z_ecdhe, &q8z_hybrid_ecdhe_kem));
    EXPECT_TRUE(q8z_kex_includes(nullptr, nullptr));
    EXPECT_FALSE(q8z_kex_includes(&q8z_rsa, nullptr));
}

TEST_F(CipherSuiteTest, RecordAlgorithmsAtStartUp) {
    // Where libcrypto has the stitched AES-CBC-HMAC ciphers (a CPU with AES-NI) the composite rows
    // are chosen; elsewhere the plain CBC rows with a record MAC.
    const bool stitched = q8z_evp_aes_128_cbc_hmac_sha1() != nullptr;
    EXPECT_EQ(q8z_rsa_with_aes_128_cbc_sha.record_alg,
              stitched ? &q8z_record_alg_aes128_sha_composite : &q8z_record_alg_aes128_sha);
    EXPECT_EQ(q8z_ecdhe_rsa_with_aes_128_cbc_sha256.record_alg,
              stitched ? &q8z_record_alg_aes128_sha256_composite : &q8z_record_alg_aes128_sha256);
    // This suite keeps its plain row in both situations, so the expectation does not depend on
    // stitched.
    EXPECT_EQ(q8z_ecdhe_rsa_with_aes_256_cbc_sha384.record_alg, &q8z_record_alg_aes256_sha384);
    // Without them, the plain CBC rows with a record MAC.
    ASSERT_Q8Z_OK(q8z_stitched_ciphers_hide_for_testing(true));
    // The record algorithm is chosen during init, so the switch takes effect in the rows after
    // this call.
    ASSERT_Q8Z_OK(q8z_cipher_suites_init());
    EXPECT_EQ(q8z_rsa_with_aes_128_cbc_sha.record_alg, &q8z_record_alg_aes128_sha);
    EXPECT_EQ(q8z_dhe_rsa_with_aes_256_cbc_sha256.record_alg, &q8z_record_alg_aes256_sha256);
    // Losing the stitched cipher changes the record algorithm but not the availability, because
    // the plain row steps in.
    EXPECT_TRUE(q8z_rsa_with_aes_128_cbc_sha.available);
    ASSERT_Q8Z_OK(q8z_stitched_ciphers_hide_for_testing(false));
    ASSERT_Q8Z_OK(q8z_cipher_suites_init());
    EXPECT_EQ(q8z_rsa_with_aes_128_cbc_sha.record_alg,
              stitched ? &q8z_record_alg_aes128_sha_composite : &q8z_record_alg_aes128_sha);

    // RC4 needs libcrypto's legacy provider, which this process does not load.
    EXPECT_FALSE(q8z_rsa_with_rc4_128_md5.available);
    // An unavailable suite has no record algorithm, so code must look at available before using
    // record_alg. Its SSLv3 pointer still leads to a suite, namely itself.
    EXPECT_EQ(q8z_rsa_with_rc4_128_md5.record_alg, nullptr);
    EXPECT_EQ(q8z_rsa_with_rc4_128_md5.sslv3_cipher_suite, &q8z_rsa_with_rc4_128_md5);
    // SSLv3 copies carry the SSLv3 record algorithm; suites without one point to themselves.
    const q8z_cipher_suite *copy = q8z_rsa_with_aes_128_cbc_sha.sslv3_cipher_suite;
    // The copy is a separate object with the same name as the original, so a test that wants to
    // tell them apart has to compare pointers or record algorithms.
    ASSERT_NE(copy, &q8z_rsa_with_aes_128_cbc_sha);
    EXPECT_EQ(copy->record_alg, &q8z_record_alg_aes128_sslv3_sha);
    EXPECT_TRUE(copy->available);
    EXPECT_STREQ(copy->name, "AES128-SHA");
    EXPECT_EQ(q8z_rsa_with_aes_128_gcm_sha256.sslv3_cipher_suite, &q8z_rsa_with_aes_128_gcm_sha256);
    // Every other suite has a record algorithm here.
    for (q8z_cipher_suite *s : q8z_all_cipher_suites) {
        const std::string name = s->name;
        // RC4 suites are passed over by name, because without the legacy provider they have no
        // record algorithm.
        if (name.find("RC4") != std::string::npos) continue;
        EXPECT_TRUE(s->available) << name;
        EXPECT_NE(s->record_alg, nullptr) << name;
    }
}

TEST_F(CipherSuiteTest, PostQuantumSuitesAreOffInFipsMode) {
    // Checked before the switch, so that the false results below are known to come from FIPS mode.
    EXPECT_TRUE(q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384.available);
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    // Leaving FIPS mode and running init again is the work of TearDown, which runs even if an
    // ASSERT stops this test.
    ASSERT_Q8Z_OK(q8z_cipher_suites_init());
    for (const q8z_cipher_suite *s : {&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384,
                                      &q8z_ecdhe_bike_rsa_with_aes_256_gcm_sha384,
                                      &q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384}) {
        EXPECT_FALSE(s->available) << s->name;
        EXPECT_EQ(s->record_alg, nullptr);
    }
    EXPECT_TRUE(q8z_ecdhe_rsa_with_aes_256_gcm_sha384.available);
    // The stitched ciphers are not FIPS ciphers either.
    EXPECT_EQ(q8z_rsa_with_aes_128_cbc_sha.record_alg, &q8z_record_alg_aes128_sha);
}

// A server connection under a policy, with an RSA default certificate, an ECDHE curve and the
// client's version.
struct Server {
    // Members are destroyed in reverse order, so the connection goes before the chain and the
    // config it was given.
    Config config;
    Chain rsa{"leaf_rsa", {"int"}};
    Conn conn{Q8Z_SERVER};
    explicit Server(const char *policy_name, uint8_t version = Q8Z_TLS12) {
        EXPECT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa.c));
        EXPECT_Q8Z_OK(q8z_config_set_cipher_preferences(config.c, policy_name));
        EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
        // These fields are set by hand in place of a handshake. The suite choice reads them:
        // without a curve no ECDHE suite qualifies, and the version decides which suites fit.
        conn.c->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp256r1;
        conn.c->client_protocol_version = version;
        conn.c->actual_protocol_version = version;
    }
};

// Returns the name of the chosen suite or the name of the error, so one string comparison covers
// both outcomes. The suite is reset first, which keeps an earlier choice on the same connection
// from being taken for the new one. The count passed on is in two-byte entries, not in bytes.
const char *choose(Server &s, const Bytes &list) {
    s.conn.c->secure.cipher_suite = &q8z_null_cipher_suite;
    if (q8z_set_cipher_as_tls_server(s.conn.c, list.data(), static_cast<uint16_t>(list.size() / 2)) != 0) {
        return q8z_strerror_name(q8z_errno);
    }
    return s.conn.c->secure.cipher_suite->name;
}

TEST_F(CipherSuiteTest, ServerChoice) {
    Server s("20150306");
    // The server's order decides.
    EXPECT_STREQ(choose(s, wire({&q8z_rsa_with_aes_128_cbc_sha, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256})),
                 "ECDHE-RSA-AES128-GCM-SHA256");
    // Not in the server's list, or no certificate for its authentication: skipped.
    EXPECT_STREQ(choose(s, wire({&q8z_ecdhe_rsa_with_chacha20_poly1305_sha256, &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256})),
                 "Q8Z_ERR_CIPHER_NOT_SUPPORTED");
    // No curve negotiated: no ECDHE suite.
    s.conn.c->server_ecc_evp_params.negotiated_curve = nullptr;
    EXPECT_STREQ(choose(s, wire({&q8z_ecdhe_rsa_with_aes_128_gcm_sha256, &q8z_rsa_with_aes_128_gcm_sha256})),
                 "AES128-GCM-SHA256");
    s.conn.c->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp256r1;
    // A TLS 1.1 connection takes a TLS 1.2 suite only when nothing else matches.
    s.conn.c->actual_protocol_version = Q8Z_TLS11;
    EXPECT_STREQ(choose(s, wire({&q8z_rsa_with_aes_128_gcm_sha256})), "AES128-GCM-SHA256");
    // The client lists the GCM suite first, yet the CBC suite wins because it fits TLS 1.1.
    EXPECT_STREQ(choose(s, wire({&q8z_rsa_with_aes_128_gcm_sha256, &q8z_rsa_with_aes_128_cbc_sha})), "AES128-SHA");
    // 3-byte SSLv2 entries compare their last two bytes.
    s.conn.c->actual_protocol_version = Q8Z_TLS12;
    // Read in threes this is 07 00 C0, 00 00 2F and 00 C0 2F. The last two entries carry 002F and
    // C02F, and the server's order prefers C02F although it comes last. The count passed below is
    // three entries, not nine bytes.
    const Bytes sslv2 = {0x07, 0x00, 0xC0, 0x00, 0x00, 0x2F, 0x00, 0xC0, 0x2F};
    s.conn.c->secure.cipher_suite = &q8z_null_cipher_suite;
    ASSERT_Q8Z_OK(q8z_set_cipher_as_sslv2_server(s.conn.c, sslv2.data(), 3));
    EXPECT_STREQ(s.conn.c->secure.cipher_suite->name, "ECDHE-RSA-AES128-GCM-SHA256");
    // An SSLv3 client gets the SSLv3 copy.
    s.conn.c->client_protocol_version = Q8Z_SSLv3;
    s.conn.c->actual_protocol_version = Q8Z_SSLv3;
    EXPECT_STREQ(choose(s, wire({&q8z_rsa_with_aes_128_cbc_sha})), "AES128-SHA");
    // The name is the same for the suite and its SSLv3 copy, so the pointer has to show which one
    // was taken.
    EXPECT_EQ(s.conn.c->secure.cipher_suite, q8z_rsa_with_aes_128_cbc_sha.sslv3_cipher_suite);
    EXPECT_EQ(s.conn.c->secure.cipher_suite->record_alg, &q8z_record_alg_aes128_sslv3_sha);
}

TEST_F(CipherSuiteTest, Tls13AndTls12SuitesStayApart) {
    Server s("test_all");
    // One list serves both versions, so the connection's version alone makes the difference
    // between the two results.
    const Bytes list = wire({&q8z_tls13_aes_128_gcm_sha256, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256});
    EXPECT_STREQ(choose(s, list), "ECDHE-RSA-AES128-GCM-SHA256");
    s.conn.c->actual_protocol_version = Q8Z_TLS13;
    s.conn.c->client_protocol_version = Q8Z_TLS13;
    EXPECT_STREQ(choose(s, list), "TLS_AES_128_GCM_SHA256");
    // Unlike TLS 1.1, which accepts a TLS 1.2 suite as a last resort, TLS 1.3 has no such fallback
    // and the choice fails.
    EXPECT_STREQ(choose(s, wire({&q8z_ecdhe_rsa_with_aes_128_gcm_sha256})), "Q8Z_ERR_CIPHER_NOT_SUPPORTED");
}

TEST_F(CipherSuiteTest, ScsvValues) {
    Server s("20150306", Q8Z_TLS11);
    // The client stays at TLS 1.1 while the server can do TLS 1.2. This gap turns the value 56 00,
    // TLS_FALLBACK_SCSV, into an error.
    s.conn.c->server_protocol_version = Q8Z_TLS12;
    Bytes list = wire({&q8z_rsa_with_aes_128_cbc_sha});
    list.insert(list.end(), {0x56, 0x00});
    EXPECT_STREQ(choose(s, list), "Q8Z_ERR_FALLBACK_DETECTED");
    EXPECT_EQ(s.conn.c->closed, 1);
    EXPECT_EQ(s.conn.c->secure.cipher_suite, &q8z_null_cipher_suite);
    // The same list from a client at the server's version is fine.
    s.conn.c->closed = 0;
    s.conn.c->client_protocol_version = Q8Z_TLS12;
    EXPECT_STREQ(choose(s, list), "AES128-SHA");
    EXPECT_EQ(s.conn.c->secure_renegotiation, 0);
    // 00 FF is TLS_EMPTY_RENEGOTIATION_INFO_SCSV. It sets secure_renegotiation and is not itself a
    // candidate for the choice.
    list.insert(list.end(), {0x00, 0xFF});
    EXPECT_STREQ(choose(s, list), "AES128-SHA");
    EXPECT_EQ(s.conn.c->secure_renegotiation, 1);
    // The list now holds three entries of two bytes: 00 2F, 56 00 and 00 FF. The last two
    // arguments are that count and the entry length.
    EXPECT_EQ(q8z_wire_ciphers_contain(q8z_rsa_with_aes_128_cbc_sha.iana_value, list.data(), 3, 2), 1);
    EXPECT_EQ(q8z_wire_ciphers_contain(q8z_rsa_with_aes_256_cbc_sha.iana_value, list.data(), 3, 2), 0);
}

TEST_F(CipherSuiteTest, ServerChoosesAKemForHybridSuites) {
    Server s("Ombrik-PQ-TLS-1-0-2020-07");
    // The client has sent no KEM list at this point, so the server settles on a KEM from its own
    // preferences.
    EXPECT_STREQ(choose(s, wire({&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256})),
                 "ECDHE-KYBER-RSA-AES256-GCM-SHA384");
    EXPECT_STREQ(q8z_connection_get_kem_name(s.conn.c), "kyber512r2");
    // The client's KEM list filters: only SIKEp434r3 offered, so the SIKE suite wins.
    Bytes kem_ids = {0x00, 0x13};
    // The blob points into kem_ids, which must stay alive as long as the connection may read it;
    // the blob is emptied again further down.
    s.conn.c->client_pq_kem_extension = blob_of(kem_ids);
    // The KEM of the first choice is cleared, so the name checked below must come from the second
    // one.
    s.conn.c->kem_params.kem = nullptr;
    EXPECT_STREQ(choose(s, wire({&q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, &q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384,
                                 &q8z_ecdhe_rsa_with_aes_128_gcm_sha256})),
                 "ECDHE-SIKE-RSA-AES256-GCM-SHA384");
    EXPECT_STREQ(q8z_connection_get_kem_name(s.conn.c), "SIKEp434r3-KEM");
    s.conn.c->client_pq_kem_extension = q8z_blob{};
    // A server without DH parameters never picks a DHE suite.
    EXPECT_STREQ(choose(s, wire({&q8z_dhe_rsa_with_aes_128_cbc_sha})), "Q8Z_ERR_CIPHER_NOT_SUPPORTED");
}

TEST_F(CipherSuiteTest, ClientChecksTheServersChoice) {
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "20150306"));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    ASSERT_Q8Z_OK(q8z_set_cipher_as_client(conn.c, q8z_rsa_with_3des_ede_cbc_sha.iana_value));
    EXPECT_EQ(conn.c->secure.cipher_suite, &q8z_rsa_with_3des_ede_cbc_sha);
    // Position does not matter; membership, availability and the negotiated version do: no
    // suite newer than the version, TLS 1.3 suites in TLS 1.3 only and only they.
    conn.c->actual_protocol_version = Q8Z_TLS10;
    // The client is stricter than the server here: a server on an older version may fall back to a
    // TLS 1.2 suite, a client refuses one.
    EXPECT_Q8Z_FAIL(q8z_set_cipher_as_client(conn.c, q8z_ecdhe_rsa_with_aes_256_gcm_sha384.iana_value),
                    Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    conn.c->actual_protocol_version = Q8Z_TLS12;
    ASSERT_Q8Z_OK(q8z_set_cipher_as_client(conn.c, q8z_ecdhe_rsa_with_aes_256_gcm_sha384.iana_value));
    EXPECT_Q8Z_FAIL(q8z_set_cipher_as_client(conn.c, q8z_ecdhe_rsa_with_chacha20_poly1305_sha256.iana_value),
                    Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    // A refused value leaves the earlier suite in place, so the caller must go by the return code
    // and not by the field.
    EXPECT_EQ(conn.c->secure.cipher_suite, &q8z_ecdhe_rsa_with_aes_256_gcm_sha384); // unchanged
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "test_all"));
    EXPECT_Q8Z_FAIL(q8z_set_cipher_as_client(conn.c, q8z_rsa_with_rc4_128_md5.iana_value), Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    EXPECT_Q8Z_FAIL(q8z_set_cipher_as_client(conn.c, q8z_tls13_aes_128_gcm_sha256.iana_value),
                    Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    conn.c->actual_protocol_version = Q8Z_TLS13;
    EXPECT_Q8Z_FAIL(q8z_set_cipher_as_client(conn.c, q8z_ecdhe_rsa_with_aes_256_gcm_sha384.iana_value),
                    Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    ASSERT_Q8Z_OK(q8z_set_cipher_as_client(conn.c, q8z_tls13_aes_128_gcm_sha256.iana_value));
    conn.c->actual_protocol_version = Q8Z_SSLv3;
    ASSERT_Q8Z_OK(q8z_set_cipher_as_client(conn.c, q8z_ecdhe_rsa_with_aes_256_cbc_sha.iana_value));
    EXPECT_EQ(conn.c->secure.cipher_suite, q8z_ecdhe_rsa_with_aes_256_cbc_sha.sslv3_cipher_suite);
    // With no current suite at all the call reports Q8Z_ERR_NULL. The placeholder suite is put
    // back afterwards, before the connection is torn down.
    conn.c->secure.cipher_suite = nullptr;
    EXPECT_Q8Z_FAIL(q8z_set_cipher_as_client(conn.c, q8z_ecdhe_rsa_with_aes_256_cbc_sha.iana_value), Q8Z_ERR_NULL);
    conn.c->secure.cipher_suite = &q8z_null_cipher_suite;
}

}  // namespace
