// Configurations: initial values and policy choice, setters and their range errors, certificate
// chains (defaults, name map, which chains the configuration frees), trust store switches,
// session-ticket keys and DH parameters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/q8z_tls_test_util.h"

using namespace q8z_test;

namespace {

// Checks configurations by calling their setters and loaders and then reading the struct fields
// directly, so the expectations depend on internal field names as well as on error codes. A chain
// handed over as a pointer stays with the test that built it, while a chain loaded from PEM goes
// on the configuration's owned list. FIPS mode, the TLS 1.3 switch and the unit-test flag live
// outside the configurations, so the fixture puts them back after each test. The ticket-key checks
// run on a ManualClock, and the derived key bytes are compared with what Python's HKDF gives for
// the same secret.
class ConfigTest : public Q8zTest {
  protected:
    // Runs even when an ASSERT has returned from the middle of a test, so a FIPS or TLS 1.3
    // setting left on there cannot change the default policy of the next test. The unit-test flag
    // is set back to true because UnsafeForTestingOnlyInTests clears it.
    void TearDown() override {
        q8z_fips_mode_set_for_testing(false);
        q8z_reset_tls13();
        q8z_in_unit_test_set(true);
    }
};

TEST_F(ConfigTest, NewConfigurationValues) {
    Config config;
    q8z_config *c = config.c;
    EXPECT_EQ(c->status_request_type, Q8Z_STATUS_REQUEST_NONE);
    EXPECT_EQ(c->ct_type, Q8Z_CT_SUPPORT_NONE);
    EXPECT_EQ(c->mfl_code, 0);
    EXPECT_EQ(c->alert_behavior, Q8Z_ALERT_FAIL_ON_WARNINGS);
    // Lifetimes are held in nanoseconds: 54,000 s is 15 hours, and the two key lifetimes below are
    // 2 and 13 hours, which add up to the same 15. SessionTicketKeys computes its expiry time from
    // those two defaults, so a change here must be made there too.
    EXPECT_EQ(c->session_state_lifetime_in_nanos, 54000000000000ULL);
    EXPECT_EQ(c->encrypt_decrypt_key_lifetime_in_nanos, 7200000000000ULL);
    EXPECT_EQ(c->decrypt_key_lifetime_in_nanos, 46800000000000ULL);
    EXPECT_EQ(c->async_pkey_validation_mode, Q8Z_ASYNC_PKEY_VALIDATION_FAST);
    EXPECT_EQ(c->client_cert_auth_type, Q8Z_CERT_AUTH_NONE);
    EXPECT_EQ(c->check_ocsp, 1u);
    EXPECT_EQ(c->client_hello_cb_mode, Q8Z_CLIENT_HELLO_CB_BLOCKING);
    // Compared by address: the configuration must point at the shared policy object itself, and an
    // equal copy would fail.
    EXPECT_EQ(c->security_policy, &security_policy_20170210);
    EXPECT_TRUE(q8z_x509_trust_store_has_certs(&c->trust_store));
    EXPECT_EQ(c->ticket_keys, nullptr);
    EXPECT_EQ(c->cert_allocated, 0u);
    EXPECT_EQ(c->max_verify_cert_chain_depth_set, 0u);
    // The clocks read the real-time and raw monotonic clocks.
    uint64_t wall = 0, mono = 0;
    // The callbacks are called through the struct with their stored contexts, in the way a user of
    // the configuration would reach them.
    ASSERT_EQ(c->wall_clock(c->sys_clock_ctx, &wall), 0);
    ASSERT_EQ(c->monotonic_clock(c->monotonic_clock_ctx, &mono), 0);
    // Nanoseconds become seconds before the comparison, and five seconds of slack absorb a slow
    // run. The monotonic clock has no known starting point, so the next line can only ask for a
    // nonzero reading.
    EXPECT_NEAR(static_cast<double>(wall) / 1e9, static_cast<double>(time(nullptr)), 5.0);
    EXPECT_GT(mono, 0u);

    // FIPS mode selects "default_fips"; the TLS 1.3 switch selects "default_tls13" in any mode.
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    {
        // The policy is chosen when a configuration is created, so each mode needs a new Config
        // made after the switch is thrown.
        Config fips;
        EXPECT_EQ(fips.c->security_policy, &security_policy_20170405);
        EXPECT_EQ(q8z_fetch_default_config(), &q8z_default_fips_config);
        // FIPS mode is still on here, so the TLS 1.3 policy found below shows that this switch
        // wins when both are set.
        ASSERT_Q8Z_OK(q8z_enable_tls13());
        Config tls13;
        EXPECT_EQ(tls13.c->security_policy, &security_policy_20201110);
        EXPECT_EQ(q8z_fetch_default_config(), &q8z_default_tls13_config);
        ASSERT_Q8Z_OK(q8z_reset_tls13());
    }
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(false));
    // With both switches back off, the default must be the ordinary one again, which shows that
    // neither mode sticks.
    EXPECT_EQ(q8z_fetch_default_config(), &q8z_default_config);
}

TEST_F(ConfigTest, SettersAndRangeErrors) {
    Config config;
    q8z_config *c = config.c;
    // The pattern for the checked setters is a good value that differs from the default, then a
    // bad one, then a look at the field. Finding the good value still there shows that a rejected
    // call changes nothing.
    ASSERT_Q8Z_OK(q8z_config_set_alert_behavior(c, Q8Z_ALERT_IGNORE_WARNINGS));
    EXPECT_Q8Z_FAIL(q8z_config_set_alert_behavior(c, static_cast<q8z_alert_behavior>(2)), Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(c->alert_behavior, Q8Z_ALERT_IGNORE_WARNINGS);
    ASSERT_Q8Z_OK(q8z_config_set_async_pkey_validation_mode(c, Q8Z_ASYNC_PKEY_VALIDATION_STRICT));
    EXPECT_Q8Z_FAIL(q8z_config_set_async_pkey_validation_mode(c, static_cast<q8z_async_pkey_validation_mode>(7)),
                    Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(c->async_pkey_validation_mode, Q8Z_ASYNC_PKEY_VALIDATION_STRICT);
    ASSERT_Q8Z_OK(q8z_config_set_client_hello_cb_mode(c, Q8Z_CLIENT_HELLO_CB_NONBLOCKING));
    // This setter reports an invalid state where the two above report an invalid argument, so
    // callers that compare error codes must tell them apart.
    EXPECT_Q8Z_FAIL(q8z_config_set_client_hello_cb_mode(c, static_cast<q8z_client_hello_cb_mode>(2)),
                    Q8Z_ERR_INVALID_STATE);
    EXPECT_EQ(c->client_hello_cb_mode, Q8Z_CLIENT_HELLO_CB_NONBLOCKING);
    // The values are the TLS length codes and not byte counts. Code 4 is the largest accepted, and
    // 5 is the first one past the range.
    ASSERT_Q8Z_OK(q8z_config_send_max_fragment_length(c, 4));
    EXPECT_Q8Z_FAIL(q8z_config_send_max_fragment_length(c, 5), Q8Z_ERR_INVALID_MAX_FRAG_LEN);
    EXPECT_EQ(c->mfl_code, 4);
    ASSERT_Q8Z_OK(q8z_config_set_max_cert_chain_depth(c, 3));
    EXPECT_Q8Z_FAIL(q8z_config_set_max_cert_chain_depth(c, 0), Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(c->max_verify_cert_chain_depth, 3);
    EXPECT_EQ(c->max_verify_cert_chain_depth_set, 1u);
    // 2 is binary 10, so its lowest bit switches the check off although the argument is nonzero; 3
    // is binary 11 and switches it on again.
    ASSERT_Q8Z_OK(q8z_config_set_check_stapled_ocsp_response(c, 2)); // lowest bit
    EXPECT_EQ(c->check_ocsp, 0u);
    ASSERT_Q8Z_OK(q8z_config_set_check_stapled_ocsp_response(c, 3));
    EXPECT_EQ(c->check_ocsp, 1u);
    // The setter takes seconds and the field holds nanoseconds, so 7 is stored as 7,000,000,000.
    ASSERT_Q8Z_OK(q8z_config_set_session_state_lifetime(c, 7));
    EXPECT_EQ(c->session_state_lifetime_in_nanos, 7000000000ULL);
    // Both key lifetimes are set before either is read. The distinct values 11 and 13 would expose
    // a setter that wrote the other one's field.
    ASSERT_Q8Z_OK(q8z_config_set_ticket_encrypt_decrypt_key_lifetime(c, 11));
    ASSERT_Q8Z_OK(q8z_config_set_ticket_decrypt_key_lifetime(c, 13));
    EXPECT_EQ(c->encrypt_decrypt_key_lifetime_in_nanos, 11000000000ULL);
    EXPECT_EQ(c->decrypt_key_lifetime_in_nanos, 13000000000ULL);
    ASSERT_Q8Z_OK(q8z_config_set_client_auth_type(c, Q8Z_CERT_AUTH_OPTIONAL));
    // Starts at a value other than the expected one, so the check fails if the getter returns
    // success without writing its result.
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    ASSERT_Q8Z_OK(q8z_config_get_client_auth_type(c, &auth));
    EXPECT_EQ(auth, Q8Z_CERT_AUTH_OPTIONAL);
    ASSERT_Q8Z_OK(q8z_config_set_ct_support_level(c, Q8Z_CT_SUPPORT_REQUEST));
    ASSERT_Q8Z_OK(q8z_config_accept_max_fragment_length(c));
    ASSERT_Q8Z_OK(q8z_config_enable_cert_req_dss_legacy_compat(c));
    EXPECT_EQ(c->accept_mfl, 1u);
    EXPECT_EQ(c->cert_req_dss_legacy_compat_enabled, 1u);

    // A missing configuration is NULL everywhere; the clock and cache setters check the
    // callback first.
    EXPECT_Q8Z_FAIL(q8z_config_set_client_auth_type(nullptr, Q8Z_CERT_AUTH_NONE), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_get_client_auth_type(c, nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_set_status_request_type(nullptr, Q8Z_STATUS_REQUEST_OCSP), Q8Z_ERR_NULL);
    ManualClock clock;
    EXPECT_Q8Z_FAIL(q8z_config_set_wall_clock(c, nullptr, &clock), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_set_monotonic_clock(nullptr, nullptr, &clock), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_set_cache_store_callback(c, nullptr, nullptr), Q8Z_ERR_NULL);
    // The context pointer is stored as given, so the clock object must stay alive for as long as
    // the configuration may read the time.
    ASSERT_Q8Z_OK(q8z_config_set_wall_clock(c, ManualClock::read, &clock));
    EXPECT_EQ(c->sys_clock_ctx, &clock);
    ASSERT_Q8Z_OK(q8z_config_set_status_request_type(c, Q8Z_STATUS_REQUEST_OCSP));
    EXPECT_EQ(c->status_request_type, Q8Z_STATUS_REQUEST_OCSP);
    EXPECT_EQ(q8z_x509_ocsp_stapling_supported(), 1);
}

// The call needs either the unit-test flag or the Q8Z_INTEG_TEST environment variable. The test
// takes both away to see the refusal, then brings back the variable alone to see the call
// accepted.
TEST_F(ConfigTest, UnsafeForTestingOnlyInTests) {
    Config config;
    // Set to a value other than the default, so that finding NONE at the end proves that the
    // accepted call reset it.
    ASSERT_Q8Z_OK(q8z_config_set_client_auth_type(config.c, Q8Z_CERT_AUTH_REQUIRED));
    q8z_in_unit_test_set(false);
    // The variable may already be set in the environment the tests run in, which would let the
    // call below through.
    unsetenv("Q8Z_INTEG_TEST");
    EXPECT_Q8Z_FAIL(q8z_config_set_unsafe_for_testing(config.c), Q8Z_ERR_NOT_IN_UNIT_TEST);
    EXPECT_EQ(config.c->disable_x509_validation, 0u);
    setenv("Q8Z_INTEG_TEST", "", 1);
    EXPECT_Q8Z_OK(q8z_config_set_unsafe_for_testing(config.c));
    // The environment and the flag are restored before the last checks, since both are shared by
    // the whole process.
    unsetenv("Q8Z_INTEG_TEST");
    q8z_in_unit_test_set(true);
    EXPECT_EQ(config.c->client_cert_auth_type, Q8Z_CERT_AUTH_NONE);
    EXPECT_EQ(config.c->check_ocsp, 0u);
    EXPECT_EQ(config.c->disable_x509_validation, 1u);
}

// The chains a name maps to (none when the name is not in the map).
certs_by_type lookup(q8z_config *config, const std::string &name) {
    Bytes key = bytes_of(name);
    q8z_blob blob = blob_of(key);
    q8z_blob value{};
    bool found = false;
    EXPECT_Q8Z_OK(q8z_map_lookup(config->domain_name_to_cert_map, &blob, &value, &found));
    // Zeroed, so a name that is not in the map gives null for each key type and the callers can
    // compare without a separate found flag.
    certs_by_type out{};
    if (found) {
        EXPECT_EQ(value.size, sizeof(out));
        // The map stores the struct as plain bytes, so it is copied out. The result is a snapshot:
        // after another chain is added, the name has to be looked up again.
        std::memcpy(&out, value.data, sizeof(out));
    }
    return out;
}

// Tie-break callback that picks the newcomer. The first argument is the chain already entered for
// the name and the second is the one being added; the name and its length are not needed here.
q8z_cert_chain_and_key *prefer_new(q8z_cert_chain_and_key *, q8z_cert_chain_and_key *second, uint8_t *, uint32_t) {
    return second;
}
// Returning null means no preference, and the entry already in the map stays.
q8z_cert_chain_and_key *keep_existing(q8z_cert_chain_and_key *, q8z_cert_chain_and_key *, uint8_t *, uint32_t) {
    return nullptr;
}

TEST_F(ConfigTest, NameMapAndDefaults) {
    Config config;
    Chain rsa("leaf_rsa", {"int"});
    Chain rsa_cn("leaf_dns_cn", {"int"}); // SAN other.example, CN a.example.com
    Chain cn_only("leaf_cn");
    Chain ecdsa("leaf_ec256");
    // The order of these four calls matters: the first RSA chain, rsa, takes the RSA default, and
    // the two RSA chains after it are entered by name only.
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa.c));
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa_cn.c));
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, cn_only.c));
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, ecdsa.c));
    // SAN names (wildcards as they stand), else the common names; a CN beside SANs is not entered.
    EXPECT_EQ(lookup(config.c, "a.example.com").certs[Q8Z_PKEY_TYPE_RSA], rsa.c);
    EXPECT_EQ(lookup(config.c, "*.wild.example").certs[Q8Z_PKEY_TYPE_RSA], rsa.c);
    EXPECT_EQ(lookup(config.c, "leaf.example").certs[Q8Z_PKEY_TYPE_RSA], nullptr);
    EXPECT_EQ(lookup(config.c, "other.example").certs[Q8Z_PKEY_TYPE_RSA], rsa_cn.c);
    EXPECT_EQ(lookup(config.c, "cn-only.example").certs[Q8Z_PKEY_TYPE_RSA], cn_only.c);
    EXPECT_EQ(lookup(config.c, "ec256.example").certs[Q8Z_PKEY_TYPE_ECDSA], ecdsa.c);
    // The first chain of a type becomes its default.
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_RSA], rsa.c);
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_ECDSA], ecdsa.c);
    // Four chains were added, but they have only two key types, so there are two defaults. When a
    // single one is asked for, the RSA chain is returned although an ECDSA default exists as well.
    EXPECT_EQ(q8z_config_get_num_default_certs(config.c), 2);
    EXPECT_EQ(q8z_config_get_single_default_cert(config.c), rsa.c);
    // Chains added by pointer stay the application's, so the configuration does not record any
    // certificate memory of its own.
    EXPECT_EQ(config.c->cert_allocated, 0u);

    // Two chains of one type for one name: the first keeps it, unless the tie-break says so.
    Chain rsa_again("leaf_rsa", {"int"});
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa_again.c));
    EXPECT_EQ(lookup(config.c, "a.example.com").certs[Q8Z_PKEY_TYPE_RSA], rsa.c);
    // Adding the same chain once more is accepted, so one object can be used to try both callbacks
    // in turn.
    ASSERT_Q8Z_OK(q8z_config_set_cert_tiebreak_callback(config.c, keep_existing));
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa_again.c));
    EXPECT_EQ(lookup(config.c, "a.example.com").certs[Q8Z_PKEY_TYPE_RSA], rsa.c);
    ASSERT_Q8Z_OK(q8z_config_set_cert_tiebreak_callback(config.c, prefer_new));
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, rsa_again.c));
    EXPECT_EQ(lookup(config.c, "a.example.com").certs[Q8Z_PKEY_TYPE_RSA], rsa_again.c);
    // The tie-break decides only the name map. The default was fixed by the first RSA chain and
    // stays with it, so a name and the default can now lead to different chains.
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_RSA], rsa.c);

    // Explicit defaults: one per type, all checked before anything changes.
    Chain pss("leaf_pss", {"int"});
    q8z_cert_chain_and_key *two_rsa[] = {rsa.c, rsa_again.c};
    EXPECT_Q8Z_FAIL(q8z_config_set_cert_chain_and_key_defaults(config.c, two_rsa, 2),
                    Q8Z_ERR_MULTIPLE_DEFAULT_CERTIFICATES_PER_AUTH_TYPE);
    // The ECDSA default set earlier is still there, so the refused call did not clear the old
    // defaults before it found the clash.
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_ECDSA], ecdsa.c);
    // This list also holds two RSA chains, yet the error is about the count, so the length is
    // checked before the key types.
    q8z_cert_chain_and_key *four[] = {rsa.c, ecdsa.c, pss.c, rsa_again.c};
    EXPECT_Q8Z_FAIL(q8z_config_set_cert_chain_and_key_defaults(config.c, four, 4), Q8Z_ERR_NUM_DEFAULT_CERTIFICATES);
    EXPECT_Q8Z_FAIL(q8z_config_set_cert_chain_and_key_defaults(config.c, four, 0), Q8Z_ERR_NUM_DEFAULT_CERTIFICATES);
    q8z_cert_chain_and_key *with_null[] = {rsa.c, nullptr};
    EXPECT_Q8Z_FAIL(q8z_config_set_cert_chain_and_key_defaults(config.c, with_null, 2), Q8Z_ERR_NULL);
    // The new list replaces the whole set and is not merged into it: ECDSA is not in the list, so
    // its default becomes null. RSA-PSS counts as a type of its own, so pss and rsa_again do not
    // clash.
    q8z_cert_chain_and_key *pss_and_new_rsa[] = {pss.c, rsa_again.c};
    ASSERT_Q8Z_OK(q8z_config_set_cert_chain_and_key_defaults(config.c, pss_and_new_rsa, 2));
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_RSA], rsa_again.c);
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_ECDSA], nullptr);
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_RSA_PSS], pss.c);
    // Explicit defaults are not changed by later chains.
    Chain ec384("leaf_ec384");
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, ec384.c));
    EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_ECDSA], nullptr);
    ASSERT_Q8Z_OK(q8z_config_clear_default_certificates(config.c));
    EXPECT_EQ(q8z_config_get_num_default_certs(config.c), 0);
    EXPECT_EQ(q8z_config_get_single_default_cert(config.c), nullptr);
    EXPECT_Q8Z_NULL_FAIL(q8z_config_get_single_default_cert(nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_get_num_default_certs(nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_add_cert_chain_and_key_to_store(config.c, nullptr), Q8Z_ERR_NULL);
}

TEST_F(ConfigTest, ChainsFromPemBelongToTheConfigurationOnly) {
    // The leaf comes first and its issuer follows, the order in which a certificate chain is sent
    // in TLS.
    const std::string rsa_pem = tls_pem("leaf_rsa.pem") + tls_pem("int.pem");
    const std::string rsa_key = tls_pem("leaf_rsa.key");
    const std::string cn_pem = tls_pem("leaf_cn.pem");
    const std::string cn_key = tls_pem("leaf_cn.key");
    // A second chain of one key type from PEM (for another name) is not a default, and is freed
    // with the configuration all the same (LeakSanitizer checks it in the sanitizer tree).
    {
        Config config;
        ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key(config.c, rsa_pem.c_str(), rsa_key.c_str()));
        ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key(config.c, cn_pem.c_str(), cn_key.c_str()));
        // Both chains have RSA keys, so only the first becomes a default. The owned list still
        // counts two, and it is that list, not the defaults, that must cover what gets freed.
        EXPECT_EQ(config.c->cert_allocated, 1u);
        EXPECT_EQ(q8z_config_get_num_default_certs(config.c), 1);
        EXPECT_EQ(config.c->owned_chains.len, 2u);
        // The second chain can be reached by its name although it is not a default.
        EXPECT_NE(lookup(config.c, "cn-only.example").certs[Q8Z_PKEY_TYPE_RSA], nullptr);
    }
    // An application's chain that became a default of a configuration that also loaded PEM stays
    // the application's: it is not freed with the configuration (AddressSanitizer would report
    // the double free when the application frees it).
    Chain app("leaf_ec256");
    Chain app_rsa("leaf_dns_cn", {"int"});
    {
        Config config;
        // The application's chains go in first so that they take both defaults. The RSA chain
        // loaded from PEM afterwards is then owned but not a default, which separates ownership
        // from default status.
        ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, app.c));
        ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, app_rsa.c));
        ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key(config.c, rsa_pem.c_str(), rsa_key.c_str()));
        EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_ECDSA], app.c);
        EXPECT_EQ(config.c->default_certs_by_type.certs[Q8Z_PKEY_TYPE_RSA], app_rsa.c);
        EXPECT_EQ(config.c->owned_chains.len, 1u);
    }
    // The configuration is gone by now, so these calls read chains that must have survived it.
    EXPECT_EQ(q8z_cert_chain_and_key_get_pkey_type(app.c), Q8Z_PKEY_TYPE_ECDSA);
    EXPECT_EQ(q8z_cert_chain_and_key_get_pkey_type(app_rsa.c), Q8Z_PKEY_TYPE_RSA);

    // A chain that does not load is not kept.
    Config config;
    // The certificate and the key each load by themselves but do not belong together, so the
    // failure comes from matching them, after parsing has succeeded.
    EXPECT_Q8Z_FAIL(q8z_config_add_cert_chain_and_key(config.c, rsa_pem.c_str(), cn_key.c_str()), Q8Z_ERR_KEY_MISMATCH);
    EXPECT_EQ(config.c->owned_chains.len, 0u);
    EXPECT_EQ(config.c->cert_allocated, 0u);
    EXPECT_Q8Z_FAIL(q8z_config_add_cert_chain_and_key(nullptr, rsa_pem.c_str(), rsa_key.c_str()), Q8Z_ERR_NULL);
}

TEST_F(ConfigTest, ExtensionDataOnTheDefaultChain) {
    Config config;
    const uint8_t data[] = {1, 2, 3};
    // The data is kept on a certificate chain, so the call fails until the configuration has a
    // default one.
    EXPECT_Q8Z_FAIL(q8z_config_set_extension_data(config.c, 5, data, 3), Q8Z_ERR_UPDATING_EXTENSION);
    Chain ecdsa("leaf_ec256");
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(config.c, ecdsa.c));
    ASSERT_Q8Z_OK(q8z_config_set_extension_data(config.c, 5, data, 3));
    // Read from the application's own chain object: the setter writes through to it, so another
    // configuration using the same chain would see the data too.
    EXPECT_EQ(to_hex(ecdsa.c->ocsp_status.data, ecdsa.c->ocsp_status.size), "010203");
    // The length argument decides how much is taken: 2 of the 3 bytes, giving 0102.
    ASSERT_Q8Z_OK(q8z_config_set_extension_data(config.c, 18, data, 2));
    EXPECT_EQ(to_hex(ecdsa.c->sct_list.data, ecdsa.c->sct_list.size), "0102");
    // Of the three types tried, 5 goes to the OCSP response and 18 to the SCT list; 16 belongs to
    // neither and is refused even though a default chain is present.
    EXPECT_Q8Z_FAIL(q8z_config_set_extension_data(config.c, 16, data, 3), Q8Z_ERR_UNRECOGNIZED_EXTENSION);
}

TEST_F(ConfigTest, TrustStoreSwitches) {
    Config config;
    const std::string root = tls_pem("root.pem");
    // A new configuration already trusts some certificates, so the store is emptied first;
    // otherwise the count below would include them.
    ASSERT_Q8Z_OK(q8z_config_wipe_trust_store(config.c));
    EXPECT_FALSE(q8z_x509_trust_store_has_certs(&config.c->trust_store));
    ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(config.c, root.c_str()));
    ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(config.c, root.c_str())); // twice is fine
    ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(config.c, (root + tls_pem("int.pem")).c_str()));
    // The root was added three times and the intermediate once, and the store holds each
    // certificate a single time, hence 2.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(config.c->trust_store.trust_store)), 2);
    EXPECT_Q8Z_FAIL(q8z_config_add_pem_to_trust_store(config.c, "junk"), Q8Z_ERR_STUFFER_NOT_FOUND);
    // The markers are well formed but the content is no certificate, so this fails in decoding,
    // while the text without markers above fails in the search for them.
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_Q8Z_FAIL(q8z_config_add_pem_to_trust_store(config.c, garbage.c_str()), Q8Z_ERR_DECODE_CERTIFICATE);
    EXPECT_Q8Z_FAIL(q8z_config_add_pem_to_trust_store(config.c, nullptr), Q8Z_ERR_NULL);

    ASSERT_Q8Z_OK(q8z_config_set_verification_ca_location(config.c, tls_pki_file("root.pem").c_str(), nullptr));
    // Loading a CA location also turns on the request for OCSP stapling, a side effect on a field
    // that is not part of the trust store.
    EXPECT_EQ(config.c->status_request_type, Q8Z_STATUS_REQUEST_OCSP);
    // A failed load leaves the store empty: the root loaded just before is gone too, so the caller
    // cannot fall back on the earlier trust.
    EXPECT_Q8Z_FAIL(q8z_config_set_verification_ca_location(config.c, "/nonexistent/ca.pem", nullptr),
                    Q8Z_ERR_X509_TRUST_STORE);
    EXPECT_FALSE(q8z_x509_trust_store_has_certs(&config.c->trust_store));

    // Puts a certificate back so that the check below can tell whether disabling verification
    // empties the store.
    ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(config.c, root.c_str()));
    ASSERT_Q8Z_OK(q8z_config_disable_x509_verification(config.c));
    EXPECT_FALSE(q8z_x509_trust_store_has_certs(&config.c->trust_store));
    EXPECT_EQ(config.c->disable_x509_validation, 1u);
}

TEST_F(ConfigTest, DhParameters) {
    Config config;
    const std::string pem = tls_pem("dhparams.pem");
    ASSERT_Q8Z_OK(q8z_config_add_dhparams(config.c, pem.c_str()));
    ASSERT_NE(config.c->dhparams, nullptr);
    EXPECT_NE(config.c->dhparams->dh, nullptr);
    ASSERT_Q8Z_OK(q8z_config_add_dhparams(config.c, pem.c_str())); // replaces
    // The first configuration already holds parameters, so a fresh one is needed to show that a
    // failed load stores nothing.
    Config other;
    EXPECT_LT(q8z_config_add_dhparams(other.c, "-----BEGIN DH PARAMETERS-----\nMAA=\n-----END DH PARAMETERS-----\n"), 0);
    EXPECT_EQ(other.c->dhparams, nullptr);
    // Valid PEM of the wrong kind: a certificate must not be taken for DH parameters.
    EXPECT_LT(q8z_config_add_dhparams(other.c, tls_pem("root.pem").c_str()), 0);
    EXPECT_EQ(other.c->dhparams, nullptr);
}

// The HKDF-SHA256 output (empty salt and info) a ticket key is made of, from python3-cryptography.
Bytes python_ticket_key(const std::string &secret_hex) {
    // The 44 bytes are 32 for the AES key followed by 12 for the implicit AAD. The secret goes
    // into the script as hex and the result comes back as hex, so no raw bytes pass through the
    // command or its output.
    return from_hex(run_python(
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "print(HKDF(algorithm=hashes.SHA256(), length=44, salt=None, info=b'').derive(bytes.fromhex('" +
        secret_hex + "')).hex())"));
}

TEST_F(ConfigTest, SessionTicketKeys) {
    Config config;
    q8z_config *c = config.c;
    ManualClock clock;
    // 1000 seconds in nanoseconds, a fixed start from which the introduction and expiry times
    // below can be worked out exactly.
    clock.now = 1000ULL * 1000000000ULL;
    ASSERT_Q8Z_OK(q8z_config_set_wall_clock(c, ManualClock::read, &clock));
    uint8_t secret[32];
    for (size_t i = 0; i < sizeof(secret); ++i) secret[i] = static_cast<uint8_t>(i);
    const uint8_t name[] = "key0";

    // Tickets and cache off: accepted, nothing stored.
    ASSERT_Q8Z_OK(q8z_config_add_ticket_crypto_key(c, name, 4, secret, sizeof(secret), 0));
    EXPECT_EQ(c->ticket_keys, nullptr);

    // The cache needs all three callbacks.
    auto store = [](q8z_connection *, void *, uint64_t, const void *, uint64_t, const void *, uint64_t) { return 0; };
    auto retrieve = [](q8z_connection *, void *, const void *, uint64_t, void *, uint64_t *) { return 0; };
    auto remove = [](q8z_connection *, void *, const void *, uint64_t) { return 0; };
    ASSERT_Q8Z_OK(q8z_config_set_cache_store_callback(c, store, nullptr));
    ASSERT_Q8Z_OK(q8z_config_set_cache_retrieve_callback(c, retrieve, nullptr));
    // The call succeeds although the delete callback is not set yet, but the cache stays off. A
    // caller has to set the callbacks first and then switch the cache on again.
    ASSERT_Q8Z_OK(q8z_config_set_session_cache_onoff(c, 1));
    EXPECT_EQ(c->use_session_cache, 0u);
    ASSERT_Q8Z_OK(q8z_config_set_cache_delete_callback(c, remove, nullptr));
    ASSERT_Q8Z_OK(q8z_config_set_session_cache_onoff(c, 1));
    EXPECT_EQ(c->use_session_cache, 1u);
    // The cache uses the ticket-key sets too, so switching it on creates them even though tickets
    // are still off; with neither in use, switching it off frees them.
    EXPECT_NE(c->ticket_keys, nullptr);
    ASSERT_Q8Z_OK(q8z_config_set_session_cache_onoff(c, 0));
    EXPECT_EQ(c->ticket_keys, nullptr);

    // Tickets on: one ticket to send unless set before.
    EXPECT_EQ(c->initial_tickets_to_send, 0);
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(c, 1));
    EXPECT_EQ(c->initial_tickets_to_send, 1);
    // The name length 4 leaves out the terminating zero of the literal. The last argument, 0, asks
    // for the current time as the introduction time, which is checked below against the clock.
    ASSERT_Q8Z_OK(q8z_config_add_ticket_crypto_key(c, name, 4, secret, sizeof(secret), 0));
    uint32_t count = 0;
    ASSERT_Q8Z_OK(q8z_set_len(c->ticket_keys, &count));
    ASSERT_EQ(count, 1u);
    void *element = nullptr;
    ASSERT_Q8Z_OK(q8z_set_get(c->ticket_keys, 0, &element));
    const auto *key = static_cast<const q8z_ticket_key *>(element);
    const Bytes derived = python_ticket_key(to_hex(secret, sizeof(secret)));
    EXPECT_EQ(to_hex(key->aes_key, 32), to_hex(derived.data(), 32));
    EXPECT_EQ(to_hex(key->implicit_aad, 12), to_hex(derived.data() + 32, 12));
    // The bytes of "key0" (6b 65 79 30) followed by twelve zeros: a shorter name is padded to the
    // fixed 16 bytes.
    EXPECT_EQ(to_hex(key->key_name, 16), "6b657930000000000000000000000000");
    EXPECT_EQ(key->intro_timestamp, clock.now);

    // The same secret under another name, a name twice, bad lengths.
    const uint8_t other[] = "key1";
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, other, 4, secret, sizeof(secret), 0),
                    Q8Z_ERR_SET_DUPLICATE_VALUE);
    // Changes the secret so that the next failure can only come from the repeated name. The change
    // stays in force for the rest of the test.
    secret[0] ^= 1;
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, name, 4, secret, sizeof(secret), 0),
                    Q8Z_ERR_INVALID_TICKET_KEY_NAME_OR_NAME_LENGTH);
    // The field holds 16 bytes, so 0 and 17 are the nearest lengths outside the range on either
    // side.
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, other, 0, secret, sizeof(secret), 0),
                    Q8Z_ERR_INVALID_TICKET_KEY_NAME_OR_NAME_LENGTH);
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, other, 17, secret, sizeof(secret), 0),
                    Q8Z_ERR_INVALID_TICKET_KEY_NAME_OR_NAME_LENGTH);
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, other, 4, secret, 0, 0), Q8Z_ERR_INVALID_TICKET_KEY_LENGTH);
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, other, 4, nullptr, 4, 0), Q8Z_ERR_NULL);

    // Ordered by introduction time (given times in seconds); up to 48 keys.
    for (uint32_t i = 1; i < 48; ++i) {
        // Gives each round its own secret. In round 1 it equals the one used in the refused calls
        // above, because byte 1 was already 1, so its acceptance shows that a refused key leaves
        // no trace among the known secrets.
        secret[1] = static_cast<uint8_t>(i);
        const std::string key_name = "k" + std::to_string(i);
        ASSERT_Q8Z_OK(q8z_config_add_ticket_crypto_key(c, reinterpret_cast<const uint8_t *>(key_name.data()),
                                                       static_cast<uint32_t>(key_name.size()), secret,
                                                       sizeof(secret), 2000 - i))
            << i;
    }
    ASSERT_Q8Z_OK(q8z_set_len(c->ticket_keys, &count));
    ASSERT_EQ(count, 48u);
    uint64_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_Q8Z_OK(q8z_set_get(c->ticket_keys, i, &element));
        const uint64_t t = static_cast<const q8z_ticket_key *>(element)->intro_timestamp;
        EXPECT_GE(t, previous);
        previous = t;
    }
    // 200 was not used in the loop, so the secret is new, and so is the name; the limit is the
    // only reason left to refuse the key.
    secret[1] = 200;
    EXPECT_Q8Z_FAIL(q8z_config_add_ticket_crypto_key(c, other, 4, secret, sizeof(secret), 0), Q8Z_ERR_TICKET_KEY_LIMIT);

    // Expired keys (past both lifetimes) are removed before a key is added.
    clock.now = (2000ULL + 7200 + 46800) * 1000000000ULL;
    ASSERT_Q8Z_OK(q8z_config_add_ticket_crypto_key(c, other, 4, secret, sizeof(secret), 0));
    ASSERT_Q8Z_OK(q8z_set_len(c->ticket_keys, &count));
    EXPECT_EQ(count, 1u);

    // Turning tickets off frees the sets; the cache would have kept them.
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(c, 0));
    EXPECT_EQ(c->ticket_keys, nullptr);
    EXPECT_EQ(c->ticket_key_hashes, nullptr);
    // Switching tickets on works without a time, but adding a key does not: the clock's failure
    // must reach the caller, and a key with an undefined introduction time must not be stored.
    clock.fail = true;
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(c, 1));
    EXPECT_LT(q8z_config_add_ticket_crypto_key(c, name, 4, secret, sizeof(secret), 0), 0);
}

TEST_F(ConfigTest, TicketCountIsKeptWhenSetBefore) {
    Config config;
    // Written straight into the field before tickets are switched on, because the default of one
    // ticket is filled in at that moment and only when the count is still zero.
    config.c->initial_tickets_to_send = 3;
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(config.c, 1));
    EXPECT_EQ(config.c->initial_tickets_to_send, 3);
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(config.c, 1)); // no change
    ASSERT_Q8Z_OK(q8z_config_set_session_tickets_onoff(config.c, 0));
    EXPECT_EQ(config.c->use_tickets, 0u);
}

}  // namespace
