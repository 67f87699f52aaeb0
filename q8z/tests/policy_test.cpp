// Security policies: the 80 names, selection, the fully given rows, the rules the other rows
// follow, the start-up check and the derived bits.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_kex.h"

using namespace q8z_test;

namespace {

// Checks the security policy table from several sides: its names and order, each policy's
// contents, the flags stored per row and the validators that accept or refuse a list. The tests
// walk security_policy_selection until the entry whose version is null, so that terminator bounds
// the loops over it. Expectations come from literal lists, from patterns in the row's name, or
// from recomputing a flag over the row's suites. Small helpers turn a policy into lists of names,
// which makes a mismatch readable in the test output. Public lookups are compared by pointer with
// the rows themselves, so a policy with equal contents at another address would not pass.
class PolicyTest : public Q8zTest {};

const q8z_security_policy *policy(const char *name) {
    // Starts as null, so a failed lookup that writes nothing returns null. EXPECT_EQ records the
    // failure without stopping the test, which is why FullyGivenRows asserts on the result before
    // it reads any field.
    const q8z_security_policy *p = nullptr;
    EXPECT_EQ(q8z_find_security_policy_from_version(name, &p), 0) << name;
    return p;
}

std::vector<std::string> suite_names(const q8z_security_policy *p) {
    std::vector<std::string> out;
    // Keeps the preference order, so comparing the result with a literal list checks order as well
    // as membership. The 8-bit index wraps after 255, so the loop relies on the count staying
    // within that range.
    for (uint8_t i = 0; i < p->cipher_preferences->count; ++i) out.push_back(p->cipher_preferences->suites[i]->name);
    return out;
}

// A policy with no curves gives an empty vector, which is what the "null" row expects with its {}.
std::vector<std::string> curve_names(const q8z_security_policy *p) {
    std::vector<std::string> out;
    for (uint8_t i = 0; i < p->ecc_preferences->count; ++i) out.push_back(p->ecc_preferences->ecc_curves[i]->name);
    return out;
}

// Reads the table directly instead of calling the library's lookup, so the two can be checked
// against each other. The match is exact in case, and an unknown name gives null, so callers that
// dereference the result must pass names the table holds.
const q8z_security_policy_selection *row_of(const std::string &name) {
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        // The std::string on the left makes this a comparison of characters, not of pointers.
        if (name == row->version) return row;
    }
    return nullptr;
}

TEST_F(PolicyTest, EightyNamesInTableOrder) {
    // Order matters here as well as content. A new policy goes in at its table position, and the
    // size below and the number of distinct policies further down change with it.
    const std::vector<std::string> expected = {
        "default", "default_tls13", "default_fips", "Tarvasse-TLS-1-0-2015-04", "Tarvasse-TLS-1-0-2015-05",
        "Tarvasse-2016-08", "Tarvasse-TLS-1-1-2017-01", "Tarvasse-TLS-1-2-2017-01", "Tarvasse-TLS-1-2-Ext-2018-06",
        "Tarvasse-FS-2018-06", "Tarvasse-FS-1-2-2019-08", "Tarvasse-FS-1-1-2019-08", "Tarvasse-FS-1-2-Res-2019-08",
        "Quintrel-Upstream", "Quintrel-Upstream-TLS-1-0", "Quintrel-Upstream-TLS-1-1", "Quintrel-Upstream-TLS-1-2",
        "Quintrel-SSL-v-3", "Quintrel-TLS-1-0-2014", "Quintrel-TLS-1-0-2016", "Quintrel-TLS-1-1-2016",
        "Quintrel-TLS-1-2-2018", "Quintrel-TLS-1-2-2019", "Quintrel-TLS-1-2-2021", "Quintrel-SSL-v-3-Legacy",
        "Quintrel-TLS-1-0-2014-Legacy", "Quintrel-TLS-1-0-2016-Legacy", "Quintrel-TLS-1-1-2016-Legacy",
        "Quintrel-TLS-1-2-2018-Legacy", "Quintrel-TLS-1-2-2019-Legacy", "Ombrik-TLS-1-0-2018-10",
        "Ombrik-PQ-TLS-1-0-2019-06", "Ombrik-PQ-TLS-1-0-2020-02", "Ombrik-PQ-TLS-1-0-2020-07",
        "PQ-SIKE-TEST-TLS-1-0-2019-11", "PQ-SIKE-TEST-TLS-1-0-2020-02", "PQ-TLS-1-0-2020-12",
        "PQ-TLS-1-1-2021-05-17", "PQ-TLS-1-0-2021-05-18", "PQ-TLS-1-0-2021-05-19", "PQ-TLS-1-0-2021-05-20",
        "PQ-TLS-1-1-2021-05-21", "PQ-TLS-1-0-2021-05-22", "PQ-TLS-1-0-2021-05-23", "PQ-TLS-1-0-2021-05-24",
        "PQ-TLS-1-0-2021-05-25", "PQ-TLS-1-0-2021-05-26", "Ombrik-FIPS-TLS-1-2-2018-10", "20140601", "20141001",
        "20150202", "20150214", "20150306", "20160411", "20160804", "20160824", "20170210", "20170328",
        "20170328_gcm", "20190214", "20190214_gcm", "20170405", "20170405_gcm", "20170718", "20170718_gcm",
        "20190120", "20190121", "20190122", "20190801", "20190802", "20200207", "20201021", "test_all",
        "test_all_fips", "test_all_ecdsa", "test_all_rsa_kex", "test_ecdsa_priority", "test_all_tls12",
        "test_all_tls13", "null"};
    // Checks the literal list itself before it is held against the table, so a name dropped from
    // both places at once is still noticed.
    ASSERT_EQ(expected.size(), 80u);
    std::vector<std::string> actual;
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        actual.push_back(row->version);
    }
    EXPECT_EQ(actual, expected);

    // Every name, in any case, selects its row; a configuration and a connection take it.
    Config config;
    // One configuration and one connection are reused for all names, so each pass also shows that
    // a later choice replaces the earlier one.
    Conn conn(Q8Z_CLIENT);
    for (const std::string &name : expected) {
        std::string upper = name;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Looks up the upper-case form, for example "DEFAULT_TLS13", and expects the very policy
        // that row_of finds under the exact spelling "default_tls13".
        EXPECT_EQ(policy(upper.c_str()), row_of(name)->security_policy) << name;
        EXPECT_Q8Z_OK(q8z_config_set_cipher_preferences(config.c, name.c_str()));
        EXPECT_EQ(config.c->security_policy, row_of(name)->security_policy);
        EXPECT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, name.c_str()));
        // A connection keeps its choice in security_policy_override, apart from the
        // configuration's security_policy, so the two setters are checked on different fields.
        EXPECT_EQ(conn.c->security_policy_override, row_of(name)->security_policy);
    }
    // Names that share a policy; every other name has its own.
    EXPECT_EQ(policy("default"), policy("20170210"));
    EXPECT_EQ(policy("default_fips"), policy("20170405"));
    EXPECT_EQ(policy("Tarvasse-TLS-1-0-2015-05"), policy("Tarvasse-2016-08"));
    EXPECT_EQ(policy("20200207"), policy("test_all_tls13"));
    std::set<const q8z_security_policy *> distinct;
    for (const std::string &name : expected) distinct.insert(row_of(name)->security_policy);
    // The four pairs above have no name in common, and each pair saves one policy: 80 - 4 = 76.
    // Any further sharing would make the set smaller, so this number proves that the remaining
    // names each have their own policy.
    EXPECT_EQ(distinct.size(), 76u);

    // At this point the configuration holds the policy of the last name in the list, "null". The
    // failed calls below must leave that pointer as it is.
    const q8z_security_policy *before = config.c->security_policy;
    // Near misses: a trailing or leading space, nothing at all, a valid name with one more letter,
    // and a trailing newline. They show that the lookup neither trims its input nor accepts a name
    // that merely begins with a valid one.
    for (const char *bad : {"20150306 ", " 20150306", "", "defaults", "null\n"}) {
        const q8z_security_policy *p = nullptr;
        EXPECT_Q8Z_FAIL(q8z_find_security_policy_from_version(bad, &p), Q8Z_ERR_INVALID_SECURITY_POLICY);
        EXPECT_Q8Z_FAIL(q8z_config_set_cipher_preferences(config.c, bad), Q8Z_ERR_INVALID_SECURITY_POLICY);
    }
    EXPECT_EQ(config.c->security_policy, before);
    const q8z_security_policy *p = nullptr;
    // Null arguments have their own error, distinct from the one for an unknown name, whether the
    // missing part is the name, the output pointer or the object to configure.
    EXPECT_Q8Z_FAIL(q8z_find_security_policy_from_version(nullptr, &p), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_find_security_policy_from_version("default", nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_config_set_cipher_preferences(nullptr, "default"), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_connection_set_cipher_preferences(nullptr, "default"), Q8Z_ERR_NULL);
}

TEST_F(PolicyTest, MinimumVersionsFollowTheNames) {
    // These minimums cannot be read from the name, so they are listed. "20200207" and
    // "test_all_tls13" are here although their suites are for TLS 1.3 only, because the policy's
    // lowest version is a separate field.
    const std::set<std::string> sslv3 = {"Quintrel-Upstream", "Quintrel-SSL-v-3", "Quintrel-SSL-v-3-Legacy",
                                         "20140601", "20200207", "test_all", "test_ecdsa_priority",
                                         "test_all_tls12", "test_all_tls13"};
    size_t tls11 = 0, tls12 = 0;
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        const std::string name = row->version;
        // The result for a name that matches no branch below, such as "Tarvasse-FS-2018-06" or a
        // plain date like "20150306".
        uint8_t expected = Q8Z_TLS10;
        if (sslv3.count(name) != 0) {
            expected = Q8Z_SSLv3;
        } else if (name.find("TLS-1-1") != std::string::npos || name.find("FS-1-1") != std::string::npos) {
            expected = Q8Z_TLS11;
            ++tls11;
        } else if (name.find("TLS-1-2") != std::string::npos || name.find("FS-1-2") != std::string::npos) {
            expected = Q8Z_TLS12;
            ++tls12;
        }
        EXPECT_EQ(row->security_policy->minimum_protocol_version, expected) << name;
    }
    // Guards the patterns themselves: if a renamed row stopped matching, it would fall back to the
    // TLS 1.0 expectation, and these totals would show it. The 7 are five names with "TLS-1-1"
    // from the Tarvasse and Quintrel families and "FS-1-1", plus two PQ rows.
    EXPECT_EQ(tls11, 7u);
    EXPECT_EQ(tls12, 11u);
}

TEST_F(PolicyTest, FullyGivenRows) {
    const std::vector<std::string> default_suites = {
        "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305",
        "ECDHE-RSA-AES128-SHA",        "ECDHE-RSA-AES128-SHA256",     "ECDHE-RSA-AES256-SHA",
        "AES128-GCM-SHA256",           "AES128-SHA256",               "AES128-SHA"};
    std::vector<std::string> tls13_suites = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                             "TLS_CHACHA20_POLY1305_SHA256"};
    // Puts the three TLS 1.3 suites ahead of the nine default ones, so "default_tls13" is expected
    // to offer twelve suites with the older part in unchanged order.
    tls13_suites.insert(tls13_suites.end(), default_suites.begin(), default_suites.end());
    const std::vector<std::string> pq_suites = {
        "ECDHE-KYBER-RSA-AES256-GCM-SHA384", "ECDHE-BIKE-RSA-AES256-GCM-SHA384", "ECDHE-SIKE-RSA-AES256-GCM-SHA384",
        "ECDHE-RSA-AES256-GCM-SHA384",       "ECDHE-RSA-AES128-GCM-SHA256",      "ECDHE-RSA-AES256-SHA384",
        "ECDHE-RSA-AES256-SHA",              "ECDHE-RSA-AES128-SHA256",          "ECDHE-RSA-DES-CBC3-SHA",
        "DHE-RSA-AES256-SHA256",             "DHE-RSA-AES128-SHA256",            "DHE-RSA-AES256-SHA",
        "DHE-RSA-AES128-SHA"};
    // Suites and curves are compared by name and order, while the signature and KEM lists are
    // compared by address. A policy pointing to an equal copy of a list would therefore fail.
    struct Row {
        const char *name;
        uint8_t minimum;
        std::vector<std::string> suites;
        const q8z_signature_preferences *sig;
        // Null means that the policy sets no separate list for certificate signatures.
        const q8z_signature_preferences *cert_sig;
        std::vector<std::string> curves;
        const q8z_kem_preferences *kems;
    };
    const std::vector<std::string> curves_2014 = {"secp256r1", "secp384r1"};
    const std::vector<std::string> curves_2020 = {"x25519", "secp256r1", "secp384r1"};
    const Row rows[] = {
        {"default", Q8Z_TLS10, default_suites, &q8z_signature_preferences_20140601, nullptr, curves_2014,
         &q8z_kem_preferences_null},
        {"20170210", Q8Z_TLS10, default_suites, &q8z_signature_preferences_20140601, nullptr, curves_2014,
         &q8z_kem_preferences_null},
        {"default_tls13", Q8Z_TLS10, tls13_suites, &q8z_signature_preferences_20200207,
         &q8z_certificate_signature_preferences_20201110, curves_2020, &q8z_kem_preferences_null},
        {"default_fips", Q8Z_TLS10,
         {"ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES256-SHA384", "ECDHE-RSA-AES128-GCM-SHA256",
          "ECDHE-RSA-AES256-GCM-SHA384", "AES128-SHA", "AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA256",
          "AES256-SHA", "AES256-SHA256", "DES-CBC3-SHA"},
         &q8z_signature_preferences_20140601, nullptr, curves_2014, &q8z_kem_preferences_null},
        {"20150306", Q8Z_TLS10,
         {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA",
          "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-DES-CBC3-SHA", "ECDHE-RSA-AES256-SHA", "AES128-GCM-SHA256",
          "AES128-SHA256", "AES128-SHA", "DES-CBC3-SHA"},
         &q8z_signature_preferences_20140601, nullptr, curves_2014, &q8z_kem_preferences_null},
        {"Ombrik-PQ-TLS-1-0-2020-07", Q8Z_TLS10, pq_suites, &q8z_signature_preferences_20140601, nullptr,
         curves_2014, &q8z_kem_preferences_pq_tls_1_0_2020_07},
        {"PQ-TLS-1-0-2021-05-20", Q8Z_TLS10, pq_suites, &q8z_signature_preferences_20140601, nullptr, curves_2020,
         &q8z_kem_preferences_pq_tls_1_0_2021_05},
        {"null", Q8Z_TLS10, {"TLS_NULL_WITH_NULL_NULL"}, &q8z_signature_preferences_null, nullptr, {},
         &q8z_kem_preferences_null},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const q8z_security_policy *p = policy(r.name);
        // Stops the whole test, not just this row, because the checks that follow dereference the
        // policy.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->minimum_protocol_version, r.minimum);
        EXPECT_EQ(suite_names(p), r.suites);
        EXPECT_EQ(p->signature_preferences, r.sig);
        EXPECT_EQ(p->certificate_signature_preferences, r.cert_sig);
        EXPECT_EQ(curve_names(p), r.curves);
        EXPECT_EQ(p->kem_preferences, r.kems);
    }
    // "test_all": every suite in table order, the 2020-07 KEMs, SSLv3 and up.
    const q8z_security_policy *all = policy("test_all");
    // Has to be an ASSERT: the loop below runs to the full suite count, and a shorter preference
    // list would be read past its end.
    ASSERT_EQ(all->cipher_preferences->count, Q8Z_CIPHER_SUITE_COUNT);
    for (size_t i = 0; i < Q8Z_CIPHER_SUITE_COUNT; ++i) {
        EXPECT_EQ(all->cipher_preferences->suites[i], q8z_all_cipher_suites[i]);
    }
    EXPECT_EQ(all->minimum_protocol_version, Q8Z_SSLv3);
    EXPECT_EQ(all->signature_preferences, &q8z_signature_preferences_20201021);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(curve_names(all), (std::vector<std::string>{"x25519", "secp256r1", "secp384r1", "secp521r1"}));
    EXPECT_EQ(all->kem_preferences, &q8z_kem_preferences_pq_tls_1_0_2020_07);
    // "20200207": the TLS 1.3-only test policy.
    EXPECT_EQ(suite_names(policy("20200207")),
              (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                        "TLS_CHACHA20_POLY1305_SHA256"}));
    EXPECT_EQ(policy("20200207")->minimum_protocol_version, Q8Z_SSLv3);
    // Curve lists.
    EXPECT_EQ(q8z_ecc_preferences_20201021.count, 3);
    EXPECT_EQ(q8z_ecc_preferences_20201021.ecc_curves[2], &q8z_ecc_curve_secp521r1);
}

bool forward_secret(const q8z_cipher_suite *s) {
    // A suite without a key exchange algorithm counts as forward secret, since TLS 1.3 suites do
    // not name one. The null test also has to come first to protect the dereference.
    return s->key_exchange_alg == nullptr || s->key_exchange_alg->is_ephemeral;
}
bool legacy_cipher(const q8z_cipher_suite *s) {
    const std::string name = s->name;
    // Decides by substring, so "ECDHE-RSA-DES-CBC3-SHA" and "DES-CBC3-SHA" both count, whatever
    // their key exchange.
    return name.find("RC4") != std::string::npos || name.find("DES-CBC3") != std::string::npos;
}

// The rows filled in the style of the given ones follow the naming rules.
TEST_F(PolicyTest, FilledRowsFollowTheNamingRules) {
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        const std::string name = row->version;
        SCOPED_TRACE(name);
        const q8z_security_policy *p = row->security_policy;
        const q8z_cipher_preferences *suites = p->cipher_preferences;
        // The searches are case-sensitive and one name can trigger several rules. A name with none
        // of the patterns, such as "20140601", is held only to the RSA-PSS and duplicate checks at
        // the end of the loop.
        const bool legacy = name.find("Legacy") != std::string::npos;
        const bool is_pq = name.find("PQ") != std::string::npos;
        bool has_legacy_cipher = false;
        for (uint8_t i = 0; i < suites->count; ++i) {
            const q8z_cipher_suite *s = suites->suites[i];
            has_legacy_cipher = has_legacy_cipher || legacy_cipher(s);
            // Legacy rows are exempt, so "Quintrel-TLS-1-2-2018-Legacy" may list suites that older
            // versions can use too. "test_all_tls12" is not covered either, because its spelling
            // does not contain "TLS-1-2".
            if (name.find("TLS-1-2") != std::string::npos && !legacy) {
                EXPECT_GE(s->minimum_required_tls_version, Q8Z_TLS12) << s->name;
            }
            // "FIPS" does not contain "FS", so the FIPS rows are not drawn into this rule.
            if (name.find("FS") != std::string::npos) {
                EXPECT_TRUE(forward_secret(s)) << s->name;
            }
            // Both spellings occur in the table: "Ombrik-FIPS-TLS-1-2-2018-10" on one side,
            // "default_fips" and "test_all_fips" on the other.
            if (name.find("FIPS") != std::string::npos || name.find("fips") != std::string::npos) {
                EXPECT_EQ(std::string(s->name).find("CHACHA20"), std::string::npos);
                EXPECT_FALSE(q8z_cipher_suite_requires_pq_extension(s)) << s->name;
                EXPECT_EQ(std::string(s->name).find("RC4"), std::string::npos);
            }
        }
        if (legacy) {
            EXPECT_TRUE(has_legacy_cipher);
        }
        // The Upstream rows are left out, so nothing is claimed here about whether they contain
        // RC4 or 3DES.
        if (name.find("Quintrel") != std::string::npos && !legacy && name.find("Upstream") == std::string::npos) {
            EXPECT_FALSE(has_legacy_cipher);
        }
        if (is_pq) {
            // Hybrid suites first, after the TLS 1.3 suites when the KEM list has TLS 1.3 groups
            // (the fully given 2021-05-20 row lists none).
            uint8_t i = 0;
            if (p->kem_preferences->tls13_kem_group_count > 0 && name != "PQ-TLS-1-0-2021-05-20") {
                for (; i < 3; ++i) EXPECT_EQ(suites->suites[i]->minimum_required_tls_version, Q8Z_TLS13);
            }
            // Here i is 3 if the TLS 1.3 suites were stepped over and 0 otherwise. The check makes
            // sure at least one hybrid suite exists, which the ordering loop below would not
            // notice by itself.
            EXPECT_TRUE(q8z_cipher_suite_requires_pq_extension(suites->suites[i])) << suites->suites[i]->name;
            bool seen_classic = false;
            for (; i < suites->count; ++i) {
                const bool hybrid = q8z_cipher_suite_requires_pq_extension(suites->suites[i]);
                // Once a classic suite has been seen, no hybrid may follow. In
                // "Ombrik-PQ-TLS-1-0-2020-07", positions 0 to 2 are hybrid, position 3
                // (ECDHE-RSA-AES256-GCM-SHA384) sets seen_classic, and any hybrid from there on
                // would fail.
                EXPECT_FALSE(hybrid && seen_classic) << suites->suites[i]->name;
                seen_classic = seen_classic || !hybrid;
            }
            EXPECT_GT(p->kem_preferences->kem_count, 0);
        }
        // A row that can negotiate TLS 1.3 offers RSA-PSS signatures.
        if (row->supports_tls13 && name != "null") {
            bool pss = false;
            for (uint8_t i = 0; i < p->signature_preferences->count; ++i) {
                pss = pss || p->signature_preferences->signature_schemes[i]->sig_alg == Q8Z_SIGNATURE_RSA_PSS_RSAE;
            }
            EXPECT_TRUE(pss);
        }
        // No suite twice.
        std::set<const q8z_cipher_suite *> seen(suites->suites, suites->suites + suites->count);
        EXPECT_EQ(seen.size(), suites->count);
    }
}

TEST_F(PolicyTest, DerivedBits) {
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        SCOPED_TRACE(row->version);
        const q8z_security_policy *p = row->security_policy;
        // Recomputes the three flags from the suites alone, then expects both the values stored in
        // the row and the answers of the public functions to agree with them.
        bool ecc = false, pq = false, tls13 = false;
        for (uint8_t i = 0; i < p->cipher_preferences->count; ++i) {
            const q8z_cipher_suite *s = p->cipher_preferences->suites[i];
            ecc = ecc || q8z_cipher_suite_requires_ecc_extension(s);
            pq = pq || q8z_cipher_suite_requires_pq_extension(s);
            tls13 = tls13 || s->minimum_required_tls_version == Q8Z_TLS13;
        }
        EXPECT_EQ(row->ecc_extension_required, ecc);
        EXPECT_EQ(row->pq_kem_extension_required, pq);
        EXPECT_EQ(row->supports_tls13, tls13);
        EXPECT_EQ(q8z_ecc_is_extension_required(p), ecc);
        EXPECT_EQ(q8z_pq_kem_is_extension_required(p), pq);
        EXPECT_EQ(q8z_security_policy_supports_tls13(p), tls13);
    }
    const q8z_security_policy *tls13 = policy("default_tls13");
    EXPECT_TRUE(q8z_security_policy_supports_tls13(tls13));
    EXPECT_TRUE(q8z_ecc_is_extension_required(tls13));
    EXPECT_FALSE(q8z_pq_kem_is_extension_required(tls13));
    EXPECT_TRUE(q8z_pq_kem_is_extension_required(policy("Ombrik-PQ-TLS-1-0-2020-07")));
    EXPECT_FALSE(q8z_ecc_is_extension_required(policy("test_all_rsa_kex")));
    // A null policy is answered with false here, not reported as an error.
    EXPECT_FALSE(q8z_security_policy_supports_tls13(nullptr));
    // A policy outside the table is examined directly.
    q8z_security_policy unlisted = *policy("20200207");
    EXPECT_TRUE(q8z_security_policy_supports_tls13(&unlisted));
    EXPECT_TRUE(q8z_ecc_is_extension_required(&unlisted));
    EXPECT_FALSE(q8z_pq_kem_is_extension_required(&unlisted));
}

TEST_F(PolicyTest, StartUpChecksRefuseInconsistentRows) {
    EXPECT_Q8Z_OK(q8z_security_policies_init());
    // KEM lists: count and array agree, at most 10 groups, present exactly with PQ suites.
    const q8z_kem_params *const kems[] = {&q8z_kyber_512_r3};
    const q8z_kem_group *const groups[] = {&q8z_x25519_kyber_512_r3};
    // Eleven null entries, one more than allowed. The array itself is present, so the refusal
    // comes from the count and not from a mismatch between count and array.
    const q8z_kem_group *const eleven[11] = {};
    // Each case gives the KEM count and array, the TLS 1.3 group count and array, whether the
    // policy has PQ suites, and the expected error, with 0 for acceptance. The third case shows
    // that TLS 1.3 groups alone are accepted without PQ suites; KEMs are not, as the fourth shows.
    struct {
        q8z_kem_preferences prefs;
        uint8_t pq;
        int error;
    } kem_cases[] = {
        {{1, kems, 0, nullptr}, 1, 0},
        {{0, nullptr, 0, nullptr}, 0, 0},
        {{0, nullptr, 1, groups}, 0, 0},
        {{1, kems, 0, nullptr}, 0, Q8Z_ERR_INVALID_SECURITY_POLICY},
        {{0, nullptr, 0, nullptr}, 1, Q8Z_ERR_INVALID_SECURITY_POLICY},
        {{1, nullptr, 0, nullptr}, 1, Q8Z_ERR_INVALID_SECURITY_POLICY},
        {{0, kems, 0, nullptr}, 0, Q8Z_ERR_INVALID_SECURITY_POLICY},
        {{0, nullptr, 1, nullptr}, 0, Q8Z_ERR_INVALID_SECURITY_POLICY},
        {{0, nullptr, 11, eleven}, 0, Q8Z_ERR_ARRAY_INDEX_OOB},
    };
    for (const auto &c : kem_cases) {
        if (c.error == 0) {
            EXPECT_Q8Z_OK(q8z_validate_kem_preferences(&c.prefs, c.pq));
        } else {
            EXPECT_Q8Z_FAIL(q8z_validate_kem_preferences(&c.prefs, c.pq), c.error);
        }
    }
    // Certificate signature lists: none or all six RSA-PSS schemes.
    const q8z_signature_scheme *const five_pss[] = {&q8z_rsa_pss_pss_sha256, &q8z_rsa_pss_pss_sha384,
                                                    &q8z_rsa_pss_pss_sha512, &q8z_rsa_pss_rsae_sha256,
                                                    &q8z_rsa_pss_rsae_sha384, &q8z_rsa_pkcs1_sha256};
    const q8z_signature_preferences five = {6, five_pss};
    EXPECT_Q8Z_FAIL(q8z_validate_certificate_signature_preferences(&five), Q8Z_ERR_INVALID_SECURITY_POLICY);
    EXPECT_Q8Z_OK(q8z_validate_certificate_signature_preferences(&q8z_certificate_signature_preferences_20201110));
    EXPECT_Q8Z_OK(q8z_validate_certificate_signature_preferences(&q8z_signature_preferences_20140601));
    // Curves: only the four supported ones.
    const q8z_ecc_named_curve x448 = {Q8Z_ECC_CURVE_X448_ID, 1035, "x448", 56, nullptr};
    // The unsupported curve stands second, so the check must look beyond the first, supported
    // entry to refuse the list.
    const q8z_ecc_named_curve *const with_x448[] = {&q8z_ecc_curve_secp256r1, &x448};
    const q8z_ecc_preferences bad_curves = {2, with_x448};
    EXPECT_Q8Z_FAIL(q8z_check_ecc_preferences_curves_list(&bad_curves), Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    EXPECT_Q8Z_OK(q8z_check_ecc_preferences_curves_list(&q8z_ecc_preferences_test_all));
    EXPECT_TRUE(q8z_ecc_preferences_includes_curve(&q8z_ecc_preferences_20200310, Q8Z_ECC_CURVE_X25519_ID));
    EXPECT_FALSE(q8z_ecc_preferences_includes_curve(&q8z_ecc_preferences_20140601, Q8Z_ECC_CURVE_X25519_ID));
    // A missing list contains no curve, so the answer is false and not an error.
    EXPECT_FALSE(q8z_ecc_preferences_includes_curve(nullptr, Q8Z_ECC_CURVE_X25519_ID));
}

TEST_F(PolicyTest, ConnectionValidForPolicy) {
    Conn conn(Q8Z_CLIENT);
    // Version and suite are set by hand, with no handshake, and each question names its policy
    // explicitly, independent of the one the connection would use itself.
    conn.c->actual_protocol_version = Q8Z_TLS12;
    // ChaCha20 is absent from the "20150306" suites but third in "default", so the same connection
    // gets 0 for one and 1 for the other.
    conn.c->secure.cipher_suite = &q8z_ecdhe_rsa_with_chacha20_poly1305_sha256;
    EXPECT_EQ(q8z_connection_is_valid_for_cipher_preferences(conn.c, "20150306"), 0);
    EXPECT_EQ(q8z_connection_is_valid_for_cipher_preferences(conn.c, "default"), 1);
    // DES-CBC3-SHA is the last entry of "20150306", so the search must reach the end of the list.
    conn.c->secure.cipher_suite = &q8z_rsa_with_3des_ede_cbc_sha;
    EXPECT_EQ(q8z_connection_is_valid_for_cipher_preferences(conn.c, "20150306"), 1);
    // Below the policy's lowest version.
    conn.c->secure.cipher_suite = &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
    conn.c->actual_protocol_version = Q8Z_TLS11;
    EXPECT_EQ(q8z_connection_is_valid_for_cipher_preferences(conn.c, "Tarvasse-TLS-1-2-2017-01"), 0);
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(q8z_connection_is_valid_for_cipher_preferences(conn.c, "Tarvasse-TLS-1-2-2017-01"), 1);
    // An SSLv3 copy counts as its suite.
    conn.c->actual_protocol_version = Q8Z_SSLv3;
    // The SSLv3 form is reached through a pointer in the base suite. The policy must still
    // recognise it, and "20140601" is used because its lowest version is SSLv3.
    conn.c->secure.cipher_suite = q8z_rsa_with_aes_128_cbc_sha.sslv3_cipher_suite;
    EXPECT_EQ(q8z_connection_is_valid_for_cipher_preferences(conn.c, "20140601"), 1);
    // Failures are kept apart from the answer 0: an unknown policy name, a null argument or a
    // connection without a suite is an error, not a "no".
    EXPECT_Q8Z_FAIL(q8z_connection_is_valid_for_cipher_preferences(conn.c, "nope"), Q8Z_ERR_INVALID_SECURITY_POLICY);
    EXPECT_Q8Z_FAIL(q8z_connection_is_valid_for_cipher_preferences(conn.c, nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_connection_is_valid_for_cipher_preferences(nullptr, "default"), Q8Z_ERR_NULL);
    conn.c->secure.cipher_suite = nullptr;
    EXPECT_Q8Z_FAIL(q8z_connection_is_valid_for_cipher_preferences(conn.c, "default"), Q8Z_ERR_NULL);
    // Gives the connection a suite again before conn is destroyed at the end of the test.
    conn.c->secure.cipher_suite = &q8z_null_cipher_suite;
}

}  // namespace
