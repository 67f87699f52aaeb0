// Signature schemes and certificate selection: offer and accept rules, default schemes, the
// choice from the peer's list, the peer's scheme, the signature_algorithms list on the wire, and
// the mappings between certificate types, suites and signature algorithms.
#include <gtest/gtest.h>

#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_auth_selection.h"

using namespace q8z_test;

namespace {

// FIPS mode is not tied to a connection, so a test that turns it on and stops at a failed ASSERT
// would leave it on for the tests after it.
class SigSchemeTest : public Q8zTest {
  protected:
    void TearDown() override { q8z_fips_mode_set_for_testing(false); }
};

// The text starts with the length of the list in bytes, two bytes wide, and goes on with two bytes
// per scheme. A length of 0x0014 is 20 bytes and so 10 schemes.
std::string written_list(q8z_connection *conn) {
    OutStuffer out;
    EXPECT_Q8Z_OK(q8z_send_supported_sig_scheme_list(conn, &out.s));
    return to_hex(out.unread());
}

TEST_F(SigSchemeTest, OfferedListUnderPolicy20150306) {
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "20150306"));
    // After wipe a client's actual version is TLS 1.3: the curve rows are offered too, so 0x0403
    // and 0x0503 appear twice (the maximum version is not looked at when offering).
    ASSERT_EQ(conn.c->actual_protocol_version, Q8Z_TLS13);
    EXPECT_EQ(written_list(conn.c), "0018" "0401" "0501" "0601" "0301" "0403" "0403" "0503" "0503" "0603" "0303"
                                    "0201" "0203");
    EXPECT_EQ(q8z_supported_sig_schemes_count(conn.c), 12);
    EXPECT_EQ(q8z_supported_sig_scheme_list_size(conn.c), 24);
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(written_list(conn.c), "0014" "0401" "0501" "0601" "0301" "0403" "0503" "0603" "0303" "0201" "0203");
    EXPECT_EQ(q8z_supported_sig_schemes_count(conn.c), 10);
    // RSA-PSS: the RSAE schemes at every version, the PSS-key schemes from TLS 1.3.
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "default_tls13"));
    EXPECT_EQ(written_list(conn.c).substr(0, 16), "001a" "0804" "0805" "0806"); // 13 of 18
    // At TLS 1.3 the length grows from 0x001a to 0x0024, 36 bytes or 18 schemes, and three PSS-key
    // schemes come first. The 28 hex digits compared cover the length and six schemes.
    conn.c->actual_protocol_version = Q8Z_TLS13;
    EXPECT_EQ(written_list(conn.c).substr(0, 28), "0024" "0809" "080a" "080b" "0804" "0805" "0806");
}

TEST_F(SigSchemeTest, OfferAndAcceptRules) {
    Conn conn(Q8Z_CLIENT);
    // Offering and accepting follow different rules, hence two columns. A TLS 1.2 row such as
    // q8z_ecdsa_sha256 may still be offered at TLS 1.3, since the peer may settle on a lower
    // version, but is refused once TLS 1.3 is in use. Schemes that start at TLS 1.3 are neither
    // offered nor accepted below it.
    struct {
        const q8z_signature_scheme *scheme;
        uint8_t version;
        bool offer, accept;
    } cases[] = {
        {&q8z_ecdsa_sha256, Q8Z_TLS12, true, true},
        {&q8z_ecdsa_sha256, Q8Z_TLS13, true, false},
        {&q8z_ecdsa_secp256r1_sha256, Q8Z_TLS12, false, false},
        {&q8z_ecdsa_secp256r1_sha256, Q8Z_TLS13, true, true},
        {&q8z_rsa_pss_pss_sha256, Q8Z_TLS12, false, false},
        {&q8z_rsa_pss_rsae_sha256, Q8Z_TLS10, true, true},
        {&q8z_rsa_pkcs1_md5_sha1, Q8Z_TLS11, true, true},
        {&q8z_rsa_pkcs1_sha1, Q8Z_TLS13, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.scheme->iana_value) + " at " + std::to_string(c.version));
        conn.c->actual_protocol_version = c.version;
        EXPECT_EQ(q8z_signature_scheme_valid_to_offer(conn.c, c.scheme) == 0, c.offer);
        EXPECT_EQ(q8z_signature_scheme_valid_to_accept(conn.c, c.scheme) == 0, c.accept);
    }
    EXPECT_Q8Z_FAIL(q8z_signature_scheme_valid_to_accept(conn.c, nullptr), Q8Z_ERR_NULL);
    // The loop ends at TLS 1.3, where this scheme may be offered, so the version has to go down
    // again for the refusal.
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_Q8Z_FAIL(q8z_signature_scheme_valid_to_offer(conn.c, &q8z_rsa_pss_pss_sha256), Q8Z_ERR_SAFETY);
}

// A server with RSA and ECDSA (P-256) certificates, a negotiated suite and version.
struct SigServer {
    Config config;
    Chain rsa{"leaf_rsa", {"int"}};
    Chain ecdsa{"leaf_ec256", {"int"}};
    Conn conn{Q8Z_SERVER};
    SigServer() {
        EXPECT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa.c));
        EXPECT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, ecdsa.c));
        EXPECT_Q8Z_OK(q8z_config_set_cipher_preferences(config.c, "test_all"));
        EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
    }
    // Writes straight into the connection what a handshake would have settled, so one server can
    // move between suites and versions within a test.
    void negotiated(q8z_cipher_suite *suite, uint8_t version) {
        conn.c->secure.cipher_suite = suite;
        conn.c->actual_protocol_version = version;
    }
};

// An empty peer list goes in as a null pointer and stands for a client that sent no
// signature_algorithms. Otherwise the values keep their order; they must fit into iana_list, and
// the calls here pass two at most.
const q8z_signature_scheme *choose_from(q8z_connection *conn, std::initializer_list<uint16_t> peer) {
    q8z_sig_scheme_list list{};
    for (uint16_t v : peer) list.iana_list[list.len++] = v;
    const q8z_signature_scheme *chosen = nullptr;
    EXPECT_Q8Z_OK(q8z_choose_sig_scheme_from_peer_preference_list(conn, peer.size() == 0 ? nullptr : &list, &chosen));
    return chosen;
}

TEST_F(SigSchemeTest, SchemeAServerSignsWith) {
    SigServer s;
    // No signature_algorithms from the client: the defaults.
    s.negotiated(&q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256, Q8Z_TLS12);
    EXPECT_EQ(choose_from(s.conn.c, {}), &q8z_ecdsa_sha1);
    s.negotiated(&q8z_ecdhe_rsa_with_aes_128_gcm_sha256, Q8Z_TLS12);
    EXPECT_EQ(choose_from(s.conn.c, {}), &q8z_rsa_pkcs1_sha1);
    // Below TLS 1.2 the RSA default is the combined MD5 and SHA-1 scheme. With FIPS mode on, the
    // same suite and version give SHA-1 alone.
    s.negotiated(&q8z_rsa_with_aes_128_cbc_sha, Q8Z_TLS11);
    EXPECT_EQ(choose_from(s.conn.c, {}), &q8z_rsa_pkcs1_md5_sha1);
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    const q8z_signature_scheme *fips_default = nullptr;
    ASSERT_Q8Z_OK(q8z_choose_default_sig_scheme(s.conn.c, &fips_default));
    EXPECT_EQ(fips_default, &q8z_rsa_pkcs1_sha1);
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(false));

    // Our order decides among the client's schemes; 0x0403 is the TLS 1.2 row at TLS 1.2...
    s.negotiated(&q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256, Q8Z_TLS12);
    EXPECT_EQ(choose_from(s.conn.c, {0x0603, 0x0403}), &q8z_ecdsa_sha256);
    // ...and the curve row at TLS 1.3, where the P-256 key fits only 0x0403.
    s.negotiated(&q8z_tls13_aes_128_gcm_sha256, Q8Z_TLS13);
    EXPECT_EQ(choose_from(s.conn.c, {0x0503, 0x0403}), &q8z_ecdsa_secp256r1_sha256);
    EXPECT_Q8Z_FAIL(q8z_certs_exist_for_sig_scheme(s.conn.c, &q8z_ecdsa_secp384r1_sha384), Q8Z_ERR_SAFETY);
    // A server's RSA-PSS signature needs an ephemeral key exchange for an RSA-PSS certificate.
    s.negotiated(&q8z_ecdhe_rsa_with_aes_128_gcm_sha256, Q8Z_TLS12);
    // 0x0804 wins although the client lists it last. As an RSAE scheme it signs with an ordinary
    // RSA key, so leaf_rsa is enough.
    EXPECT_EQ(choose_from(s.conn.c, {0x0201, 0x0804}), &q8z_rsa_pss_rsae_sha256);
    // Nothing in common: the default stays (a mismatch shows when the peer verifies).
    EXPECT_EQ(choose_from(s.conn.c, {0x0809}), &q8z_rsa_pkcs1_sha1);

    const q8z_signature_scheme *chosen = nullptr;
    EXPECT_Q8Z_FAIL(q8z_choose_sig_scheme_from_peer_preference_list(nullptr, nullptr, &chosen), Q8Z_ERR_NULL);
    // A missing suite is an error and not a reason to fall back to a default. The null suite
    // object goes back in before the connection is torn down.
    s.conn.c->secure.cipher_suite = nullptr;
    EXPECT_Q8Z_FAIL(q8z_choose_sig_scheme_from_peer_preference_list(s.conn.c, nullptr, &chosen), Q8Z_ERR_NULL);
    s.conn.c->secure.cipher_suite = &q8z_null_cipher_suite;
}

TEST_F(SigSchemeTest, Tls13DefaultNeedsAUsableScheme) {
    Conn conn(Q8Z_SERVER);
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "default_tls13"));
    // The TLS 1.3 default has to be a scheme that a loaded certificate can sign with. The first
    // call therefore fails, and the second succeeds because a P-384 chain was added in between,
    // which also fixes the curve of the result.
    conn.c->secure.cipher_suite = &q8z_tls13_aes_128_gcm_sha256;
    conn.c->actual_protocol_version = Q8Z_TLS13;
    const q8z_signature_scheme *chosen = nullptr;
    // No certificate at all.
    EXPECT_Q8Z_FAIL(q8z_tls13_default_sig_scheme(conn.c, &chosen), Q8Z_ERR_INVALID_SIGNATURE_SCHEME);
    Config config;
    Chain ecdsa("leaf_ec384", {"int"});
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, ecdsa.c));
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
    ASSERT_Q8Z_OK(q8z_tls13_default_sig_scheme(conn.c, &chosen));
    EXPECT_EQ(chosen, &q8z_ecdsa_secp384r1_sha384);
}

// Returns the name of the error, or the accepted value and its minimum version in decimal. The
// version matters because two rows share 0x0403: "1027/0" is the TLS 1.2 row and "1027/34" the
// curve row.
std::string peer_scheme(q8z_connection *conn, uint16_t value) {
    Bytes wire = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    TextStuffer in(std::string(wire.begin(), wire.end()));
    const q8z_signature_scheme *chosen = nullptr;
    clear_errno();
    if (q8z_get_and_validate_negotiated_signature_scheme(conn, &in.s, &chosen) != 0) return q8z_strerror_name(q8z_errno);
    return std::to_string(chosen->iana_value) + "/" + std::to_string(chosen->minimum_protocol_version);
}

TEST_F(SigSchemeTest, PeerSchemeValidation) {
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "20150306"));
    conn.c->secure.cipher_suite = &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(peer_scheme(conn.c, 0x0201), "513/0");
    EXPECT_EQ(peer_scheme(conn.c, 0x0804), "Q8Z_ERR_INVALID_SIGNATURE_SCHEME");
    // The suite is an ECDHE-RSA one and an ECDSA scheme still passes, so this check does not tie
    // the scheme to the suite.
    EXPECT_EQ(peer_scheme(conn.c, 0x0403), "1027/0"); // the TLS 1.2 row
    conn.c->actual_protocol_version = Q8Z_TLS13;
    EXPECT_EQ(peer_scheme(conn.c, 0x0403), "1027/34"); // the curve row
    // A client offers 0x0201 even at TLS 1.3, yet a peer that signs with it there is refused.
    // Having been offered is not enough; the accept rule applies as well.
    EXPECT_EQ(peer_scheme(conn.c, 0x0201), "Q8Z_ERR_INVALID_SIGNATURE_SCHEME");
    // The default scheme is accepted at TLS 1.2 and below even when the list lacks it.
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "null"));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(peer_scheme(conn.c, 0x0201), "513/0");
    conn.c->actual_protocol_version = Q8Z_TLS11;
    // 0xFFFF is the value of the RSA default below TLS 1.2, so it passes although this policy does
    // not list it.
    EXPECT_EQ(peer_scheme(conn.c, 0xFFFF), "65535/0");
    TextStuffer short_input("\x04");
    const q8z_signature_scheme *chosen = nullptr;
    EXPECT_LT(q8z_get_and_validate_negotiated_signature_scheme(conn.c, &short_input.s, &chosen), 0);
}

TEST_F(SigSchemeTest, ReceivedList) {
    // Reports how many bytes are left after a successful parse, so "ok 0" also proves that the
    // whole body was consumed.
    auto receive = [](const Bytes &body, q8z_sig_scheme_list *list) {
        TextStuffer in(std::string(body.begin(), body.end()));
        clear_errno();
        const int rc = q8z_recv_supported_sig_scheme_list(&in.s, list);
        return rc == 0 ? std::string("ok ") + std::to_string(q8z_stuffer_data_available(&in.s))
                       : std::string(q8z_strerror_name(q8z_errno));
    };
    // The number of entries and the length field are separate arguments so that they can disagree.
    // Entry i is 0x0400 plus i, which makes the last of 64 entries 0x043F.
    auto list_of = [](size_t entries, size_t length_field) {
        Bytes b = {static_cast<uint8_t>(length_field >> 8), static_cast<uint8_t>(length_field)};
        for (size_t i = 0; i < entries; ++i) b.insert(b.end(), {0x04, static_cast<uint8_t>(i)});
        return b;
    };
    q8z_sig_scheme_list list{};
    // 64 entries of two bytes, a length of 128, are the most that is accepted. One more is refused
    // as too many, not as malformed.
    EXPECT_EQ(receive(list_of(64, 128), &list), "ok 0");
    EXPECT_EQ(list.len, 64);
    EXPECT_EQ(list.iana_list[63], 0x043F);
    EXPECT_EQ(receive(list_of(65, 130), &list), "Q8Z_ERR_TOO_MANY_SIGNATURE_SCHEMES");
    // Odd, empty or running past the message: malformed, the list stays as it was.
    list = q8z_sig_scheme_list{};
    // Four entries are eight bytes; dropping one leaves exactly the seven that the length field
    // promises. Nothing is missing then, and only the odd length can cause the refusal.
    Bytes odd = list_of(4, 7);
    odd.pop_back();
    EXPECT_EQ(receive(odd, &list), "Q8Z_ERR_BAD_MESSAGE");
    EXPECT_EQ(receive(list_of(0, 0), &list), "Q8Z_ERR_BAD_MESSAGE");
    EXPECT_EQ(receive(list_of(2, 6), &list), "Q8Z_ERR_BAD_MESSAGE");
    EXPECT_EQ(list.len, 0);
    EXPECT_EQ(receive(list_of(2, 4), &list), "ok 0");
    EXPECT_EQ(list.len, 2);
    EXPECT_EQ(receive(Bytes{0x00}, &list), "Q8Z_ERR_STUFFER_OUT_OF_DATA");
}

TEST_F(SigSchemeTest, TypeMethodAndAlgorithmMappings) {
    q8z_authentication_method method = Q8Z_AUTHENTICATION_ANY;
    ASSERT_Q8Z_OK(q8z_get_auth_method_for_cert_type(Q8Z_PKEY_TYPE_RSA_PSS, &method));
    EXPECT_EQ(method, Q8Z_AUTHENTICATION_RSA);
    EXPECT_Q8Z_FAIL(q8z_get_auth_method_for_cert_type(Q8Z_PKEY_TYPE_SENTINEL, &method), Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    EXPECT_Q8Z_FAIL(q8z_get_auth_method_for_cert_type(Q8Z_PKEY_TYPE_UNKNOWN, &method), Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    // RSAE is PSS padding with an ordinary RSA key, while the PSS_PSS algorithm needs a
    // certificate of the PSS type.
    ASSERT_Q8Z_OK(q8z_get_cert_type_for_sig_alg(Q8Z_SIGNATURE_RSA_PSS_RSAE, &type));
    EXPECT_EQ(type, Q8Z_PKEY_TYPE_RSA);
    ASSERT_Q8Z_OK(q8z_get_cert_type_for_sig_alg(Q8Z_SIGNATURE_RSA_PSS_PSS, &type));
    EXPECT_EQ(type, Q8Z_PKEY_TYPE_RSA_PSS);
    EXPECT_Q8Z_FAIL(q8z_get_cert_type_for_sig_alg(Q8Z_SIGNATURE_ANONYMOUS, &type), Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);

    // With RSA key exchange the certificate's key has to decrypt, and a PSS key may only sign. An
    // ECDHE suite uses the key for signing alone, so there the algorithm fits.
    EXPECT_Q8Z_FAIL(q8z_is_sig_alg_valid_for_cipher_suite(Q8Z_SIGNATURE_RSA_PSS_PSS, &q8z_rsa_with_aes_128_cbc_sha),
                    Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_OK(q8z_is_sig_alg_valid_for_cipher_suite(Q8Z_SIGNATURE_RSA_PSS_PSS, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256));
    EXPECT_Q8Z_FAIL(q8z_is_sig_alg_valid_for_cipher_suite(Q8Z_SIGNATURE_ECDSA, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256),
                    Q8Z_ERR_SAFETY);
    // TLS 1.3 suites do not name an authentication method, so an ECDSA signature fits this one as
    // well.
    EXPECT_Q8Z_OK(q8z_is_sig_alg_valid_for_cipher_suite(Q8Z_SIGNATURE_ECDSA, &q8z_tls13_aes_128_gcm_sha256));
    EXPECT_Q8Z_FAIL(q8z_is_sig_alg_valid_for_cipher_suite(Q8Z_SIGNATURE_RSA, nullptr), Q8Z_ERR_NULL);
}

TEST_F(SigSchemeTest, CertificateSelectionFollowsServerNameMatches) {
    SigServer s;
    s.negotiated(&q8z_ecdhe_rsa_with_aes_128_gcm_sha256, Q8Z_TLS12);
    // The lookup goes by key type alone: the suite is ECDHE-RSA and the ECDSA chain is still
    // returned. Without a name match the default chains are used, and none is of the RSA-PSS type.
    EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(s.conn.c, Q8Z_PKEY_TYPE_ECDSA), s.ecdsa.c);
    EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(s.conn.c, Q8Z_PKEY_TYPE_RSA_PSS), nullptr);
    EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(s.conn.c, Q8Z_PKEY_TYPE_SENTINEL), nullptr);
    EXPECT_Q8Z_OK(q8z_is_cipher_suite_valid_for_auth(s.conn.c, &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256));
    // The name matched only the RSA certificate exactly: no ECDSA chain, default or not.
    s.conn.c->exact_sni_match_exists = 1;
    s.conn.c->exact_sni_matches[Q8Z_PKEY_TYPE_RSA] = s.rsa.c;
    EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(s.conn.c, Q8Z_PKEY_TYPE_ECDSA), nullptr);
    EXPECT_Q8Z_FAIL(q8z_is_cipher_suite_valid_for_auth(s.conn.c, &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256),
                    Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    EXPECT_Q8Z_OK(q8z_is_cipher_suite_valid_for_auth(s.conn.c, &q8z_tls13_aes_128_gcm_sha256));
    // A wildcard match counts only without an exact one.
    s.conn.c->exact_sni_match_exists = 0;
    // The RSA entry in exact_sni_matches is still set from above. It is ignored because its flag
    // is now 0, so the RSA lookup below finds nothing.
    s.conn.c->wc_sni_match_exists = 1;
    s.conn.c->wc_sni_matches[Q8Z_PKEY_TYPE_ECDSA] = s.ecdsa.c;
    EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(s.conn.c, Q8Z_PKEY_TYPE_RSA), nullptr);
    EXPECT_EQ(q8z_get_compatible_cert_chain_and_key(s.conn.c, Q8Z_PKEY_TYPE_ECDSA), s.ecdsa.c);
    s.conn.c->wc_sni_match_exists = 0;

    // The server's chain follows the chosen scheme.
    q8z_cert_chain_and_key *chosen = nullptr;
    // The scheme decides the key type and with it the chain, here an ECDSA one although the suite
    // is ECDHE-RSA.
    s.conn.c->conn_sig_scheme = &q8z_ecdsa_sha256;
    ASSERT_Q8Z_OK(q8z_select_certs_for_server_auth(s.conn.c, &chosen));
    EXPECT_EQ(chosen, s.ecdsa.c);
    s.conn.c->conn_sig_scheme = &q8z_rsa_pss_pss_sha256;
    EXPECT_Q8Z_FAIL(q8z_select_certs_for_server_auth(s.conn.c, &chosen), Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    s.conn.c->conn_sig_scheme = nullptr;
    EXPECT_Q8Z_FAIL(q8z_select_certs_for_server_auth(s.conn.c, &chosen), Q8Z_ERR_NULL);

    // Compares types only: RSA-PSS passes for the ECDHE-RSA suite although no such certificate is
    // loaded.
    EXPECT_Q8Z_OK(q8z_is_cert_type_valid_for_auth(s.conn.c, Q8Z_PKEY_TYPE_RSA_PSS));
    EXPECT_Q8Z_FAIL(q8z_is_cert_type_valid_for_auth(s.conn.c, Q8Z_PKEY_TYPE_ECDSA), Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    // A server's signature must fit the suite; a client's need not.
    EXPECT_Q8Z_FAIL(q8z_is_sig_scheme_valid_for_auth(s.conn.c, &q8z_ecdsa_sha256), Q8Z_ERR_SAFETY);
    // Changing the mode in place keeps everything else equal, so the role alone turns the refusal
    // into a success.
    s.conn.c->mode = Q8Z_CLIENT;
    EXPECT_Q8Z_OK(q8z_is_sig_scheme_valid_for_auth(s.conn.c, &q8z_ecdsa_sha256));
    s.conn.c->mode = Q8Z_SERVER;
    EXPECT_Q8Z_OK(q8z_certs_exist_for_auth_method(s.conn.c, Q8Z_AUTHENTICATION_ANY));
}

}  // namespace
