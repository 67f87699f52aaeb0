// X.509 validation: the NIST PKITS paths against openssl verify, chain depth, partial chains,
// host names, certificate signature algorithms under a policy, stapled OCSP responses with the
// configuration's clock moved, and the validator's framing and state rules.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/q8z_process.h"
#include "tests/q8z_tls_test_util.h"

using namespace q8z_test;

namespace {

// The configuration's clock counts in nanoseconds while time() and the OCSP times count in
// seconds. The unsigned 64-bit type keeps the products below from overflowing.
constexpr uint64_t kSecond = 1000000000ULL;

class X509ValidatorTest : public Q8zTest {};

// Host callback for tests about the chain alone: it returns 1, so no name can be the cause of a
// refusal.
uint8_t accept_all(const char *, size_t, void *) { return 1; }

// A client over a configuration that trusts the given PEM certificates (the system's store is
// wiped first), at TLS 1.2, with a wall clock the test moves (it starts at the real time).
struct Client {
    Config config;
    ManualClock clock;
    Conn conn;
    explicit Client(const std::vector<std::string> &trusted_pems, bool accept_any_name = true,
                    q8z_mode mode = Q8Z_CLIENT)
        : conn(mode) {
        clock.now = static_cast<uint64_t>(time(nullptr)) * kSecond;
        EXPECT_Q8Z_OK(q8z_config_set_wall_clock(config.c, ManualClock::read, &clock));
        EXPECT_Q8Z_OK(q8z_config_wipe_trust_store(config.c));
        for (const std::string &pem : trusted_pems) EXPECT_Q8Z_OK(q8z_config_add_pem_to_trust_store(config.c, pem.c_str()));
        if (accept_any_name) {
            EXPECT_Q8Z_OK(q8z_connection_set_verify_host_callback(conn.c, accept_all, nullptr));
        }
        EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
        conn.c->actual_protocol_version = Q8Z_TLS12;
    }
    ~Client() { EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config)); }
    // A fresh validator for the next chain.
    void reset() {
        ASSERT_Q8Z_OK(q8z_x509_validator_wipe(&conn.c->x509_validator));
        ASSERT_Q8Z_OK(q8z_x509_validator_init(&conn.c->x509_validator, &config.c->trust_store, config.c->check_ocsp));
        if (config.c->max_verify_cert_chain_depth_set) {
            ASSERT_Q8Z_OK(q8z_x509_validator_set_max_chain_depth(&conn.c->x509_validator,
                                                                  config.c->max_verify_cert_chain_depth));
        }
    }
    int run(const std::vector<std::string> &names, q8z_pkey_type *type = nullptr) {
        reset();
        return validate(conn.c, names, type);
    }
};

Bytes der_of_x509(X509 *cert) {
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

std::string pkits_dir() { return std::string(Q8Z_VECTORS_DIR) + "/x509/PKITS_data/certs/"; }

TEST_F(X509ValidatorTest, PkitsPathsAgreeWithOpensslVerify) {
    ScratchDir dir;
    const Bytes anchor = read_file(pkits_dir() + "TrustAnchorRootCertificate.crt");
    write_file(dir.file("anchor.pem"), bytes_of(pem_of_der(anchor)));
    struct Case {
        const char *ee;
        const char *ca;
        bool valid; // PKITS' verdict for the checks a verifier without CRLs makes
    } cases[] = {
        {"ValidCertificatePathTest1EE", "GoodCACert", true},
        {"InvalidCASignatureTest2EE", "BadSignedCACert", false},
        {"InvalidEESignatureTest3EE", "GoodCACert", false},
        {"InvalidCAnotBeforeDateTest1EE", "BadnotBeforeDateCACert", false},
        {"InvalidEEnotBeforeDateTest2EE", "GoodCACert", false},
        {"Validpre2000UTCnotBeforeDateTest3EE", "GoodCACert", true},
        {"ValidGeneralizedTimenotBeforeDateTest4EE", "GoodCACert", true},
        {"InvalidCAnotAfterDateTest5EE", "BadnotAfterDateCACert", false},
        {"InvalidEEnotAfterDateTest6EE", "GoodCACert", false},
        {"Invalidpre2000UTCEEnotAfterDateTest7EE", "GoodCACert", false},
        {"ValidGeneralizedTimenotAfterDateTest8EE", "GoodCACert", true},
        {"InvalidMissingbasicConstraintsTest1EE", "MissingbasicConstraintsCACert", false},
        {"InvalidcAFalseTest2EE", "basicConstraintsCriticalcAFalseCACert", false},
        {"InvalidcAFalseTest3EE", "basicConstraintsNotCriticalcAFalseCACert", false},
        {"ValidbasicConstraintsNotCriticalTest4EE", "basicConstraintsNotCriticalCACert", true},
        {"InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", "keyUsageCriticalkeyCertSignFalseCACert", false},
        {"InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE", "keyUsageNotCriticalkeyCertSignFalseCACert", false},
        {"ValidkeyUsageNotCriticalTest3EE", "keyUsageNotCriticalCACert", true},
    };
    Client client({pem_of_der(anchor)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ee);
        const Bytes ee = read_file(pkits_dir() + c.ee + ".crt");
        const Bytes ca = read_file(pkits_dir() + c.ca + ".crt");
        write_file(dir.file("ee.pem"), bytes_of(pem_of_der(ee)));
        write_file(dir.file("ca.pem"), bytes_of(pem_of_der(ca)));
        const bool openssl_valid = run_in(dir.path(), "openssl verify -purpose sslserver -CAfile anchor.pem -untrusted ca.pem ee.pem") == 0;
        EXPECT_EQ(openssl_valid, c.valid);

        client.reset();
        Bytes list = certificate_list({ee, ca});
        q8z_pkey key{};
        q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
        clear_errno();
        const int rc = q8z_x509_validator_validate_cert_chain(&client.conn.c->x509_validator, client.conn.c,
                                                             list.data(), static_cast<uint32_t>(list.size()), &type, &key);
        EXPECT_EQ(rc == 0, openssl_valid) << q8z_strerror_name(q8z_errno);
        if (rc == 0) {
            EXPECT_EQ(type, Q8Z_PKEY_TYPE_RSA);
            EXPECT_TRUE(q8z_x509_validator_is_cert_chain_validated(&client.conn.c->x509_validator));
            q8z_pkey_free(&key);
        } else {
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_CERT_UNTRUSTED");
            EXPECT_EQ(client.conn.c->x509_validator.state, Q8Z_VALIDATOR_INIT);
        }
    }
}

TEST_F(X509ValidatorTest, ChainFramingAndState) {
    Client client({tls_pem("root.pem")});
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    // The reported type follows the leaf's key and not the issuer's: the two runs share the
    // intermediate and give different types.
    EXPECT_EQ(client.run({"leaf_ec384", "int"}, &type), 0);
    EXPECT_EQ(type, Q8Z_PKEY_TYPE_ECDSA);
    EXPECT_EQ(client.run({"leaf_pss", "int"}, &type), 0);
    EXPECT_EQ(type, Q8Z_PKEY_TYPE_RSA_PSS);
    // A second chain on the same validator.
    EXPECT_EQ(validate(client.conn.c, {"leaf_rsa", "int"}), Q8Z_ERR_INVALID_CERT_STATE);
    // Missing intermediate, expired leaf, untrusted root; the configuration's clock decides.
    EXPECT_EQ(client.run({"leaf_rsa"}), Q8Z_ERR_CERT_UNTRUSTED);
    EXPECT_EQ(client.run({"leaf_expired", "int"}), Q8Z_ERR_CERT_UNTRUSTED);
    // The chain brings its own root, but that root is not in the store. Being sent by the peer
    // gives a certificate no trust; the policy test accepts the same chain once root_sha1 is
    // trusted.
    EXPECT_EQ(client.run({"int_under_sha1", "root_sha1"}), Q8Z_ERR_CERT_UNTRUSTED);
    const uint64_t now = client.clock.now;
    // 20 * 365 * 24 * 3600 is 630720000 seconds, or about 6.3e17 nanoseconds. Added to today's
    // value it still fits easily into 64 unsigned bits.
    client.clock.now = now + 20ULL * 365 * 24 * 3600 * kSecond; // after every certificate's end
    EXPECT_EQ(client.run({"leaf_rsa", "int"}), Q8Z_ERR_CERT_UNTRUSTED);
    client.clock.now = now;
    // A wall clock that reports a failure is not believed, whatever it wrote: refused.
    auto failing_clock = [](void *ctx, uint64_t *nanoseconds) {
        *nanoseconds = static_cast<ManualClock *>(ctx)->now;
        return -1;
    };
    // The callback writes a correct time and then returns -1, so the refusal can only come from
    // the return value. The lambda captures nothing, which is why it can be passed as a plain
    // function pointer.
    ASSERT_Q8Z_OK(q8z_config_set_wall_clock(client.config.c, failing_clock, &client.clock));
    EXPECT_EQ(client.run({"leaf_rsa", "int"}), Q8Z_ERR_CERT_UNTRUSTED);
    ASSERT_Q8Z_OK(q8z_config_set_wall_clock(client.config.c, ManualClock::read, &client.clock));
    // With the working clock back, the same chain passes, so the failures above were due to the
    // time alone.
    EXPECT_EQ(client.run({"leaf_rsa", "int"}), 0);

    // Framing of the certificate_list.
    auto raw = [&](Bytes list) {
        // The helper takes raw bytes, resets the validator for each list and gives back "ok" or
        // the name of the error, which makes a failed comparison readable.
        client.reset();
        q8z_pkey key{};
        q8z_pkey_type kind = Q8Z_PKEY_TYPE_UNKNOWN;
        clear_errno();
        const int rc = q8z_x509_validator_validate_cert_chain(&client.conn.c->x509_validator, client.conn.c,
                                                             list.data(), static_cast<uint32_t>(list.size()), &kind, &key);
        if (rc == 0) q8z_pkey_free(&key);
        return rc == 0 ? std::string("ok") : std::string(q8z_strerror_name(q8z_errno));
    };
    const Bytes good = certificate_list_of({"leaf_rsa", "int"});
    EXPECT_EQ(raw(good), "ok");
    // No bytes at all, then an entry of length zero, then a length field of two bytes where three
    // are needed: the three lists hold no certificate to check and must be refused.
    EXPECT_EQ(raw(Bytes{}), "Q8Z_ERR_CERT_UNTRUSTED");
    EXPECT_EQ(raw(Bytes{0, 0, 0}), "Q8Z_ERR_CERT_UNTRUSTED");
    EXPECT_EQ(raw(Bytes{0, 0}), "Q8Z_ERR_CERT_UNTRUSTED");
    Bytes overrun = good;
    // Index 2 is the low byte of the first certificate's three-byte length. One more makes that
    // certificate swallow the first byte of the next length field, so the rest of the list is read
    // one byte off. The last byte is cut away as well.
    overrun[2] = static_cast<uint8_t>(overrun[2] + 1);
    overrun.resize(overrun.size() - 1);
    EXPECT_EQ(raw(overrun), "Q8Z_ERR_CERT_UNTRUSTED");
    Bytes trailing = good;
    // One byte after the last certificate is too short for another length field, so a list with
    // two good certificates is still refused as a whole.
    trailing.push_back(0);
    EXPECT_EQ(raw(trailing), "Q8Z_ERR_CERT_UNTRUSTED");
    // The framing is right here, three bytes announced and three present, but those bytes are no
    // certificate. The refusal comes from parsing and not from the lengths.
    EXPECT_EQ(raw(Bytes{0, 0, 3, 0x30, 0x01, 0x00}), "Q8Z_ERR_CERT_UNTRUSTED");

    // A store that was wiped trusts nothing; validation switched off accepts anything parsable.
    ASSERT_Q8Z_OK(q8z_config_wipe_trust_store(client.config.c));
    // run() builds a new validator on the wiped store, so a chain that passed before now has no
    // anchor.
    EXPECT_EQ(client.run({"leaf_rsa", "int"}), Q8Z_ERR_CERT_UNTRUSTED);
    ASSERT_Q8Z_OK(q8z_x509_validator_wipe(&client.conn.c->x509_validator));
    ASSERT_Q8Z_OK(q8z_x509_validator_init_no_x509_validation(&client.conn.c->x509_validator));
    // The leaf comes without its intermediate and would fail with validation on.
    EXPECT_EQ(validate(client.conn.c, {"leaf_rsa"}), 0);
    // A chain that was accepted without validation leaves the state at INIT, and the query below
    // says not validated. Callers can therefore tell "accepted" from "verified".
    EXPECT_EQ(client.conn.c->x509_validator.state, Q8Z_VALIDATOR_INIT);
    EXPECT_FALSE(q8z_x509_validator_is_cert_chain_validated(&client.conn.c->x509_validator));
    // A depth of 0 would allow no certificate at all, not even the leaf, so it is an invalid
    // argument and not a way to say "no limit".
    EXPECT_Q8Z_FAIL(q8z_x509_validator_set_max_chain_depth(&client.conn.c->x509_validator, 0), Q8Z_ERR_INVALID_ARGUMENT);
    q8z_x509_trust_store store{};
    EXPECT_Q8Z_FAIL(q8z_x509_validator_init(&client.conn.c->x509_validator, nullptr, 0), Q8Z_ERR_NULL);
    q8z_x509_trust_store_init_empty(&store);
    EXPECT_FALSE(q8z_x509_trust_store_has_certs(&store));
}

TEST_F(X509ValidatorTest, ChainDepth) {
    // Leaf first, then each issuer down to deep1, the one directly under the root. The root is not
    // sent.
    const std::vector<std::string> eight = {"leaf_deep", "deep7", "deep6", "deep5", "deep4", "deep3", "deep2", "deep1"};
    Client client({tls_pem("root.pem")});
    EXPECT_EQ(client.run(eight), Q8Z_ERR_CERT_UNTRUSTED);
    // The default limit keeps seven certificates from the wire, so deep1 is dropped and the path
    // from deep2 to the trusted root has a gap. The null test protects sk_X509_num if no stack was
    // built.
    EXPECT_EQ(client.conn.c->x509_validator.cert_chain_from_wire != nullptr ? sk_X509_num(client.conn.c->x509_validator.cert_chain_from_wire) : 0, 7);
    // The limit reaches the validator through the reset in run(). Eight certificates pass with a
    // limit of 8, although the root completes the path, so the root from the store does not count.
    ASSERT_Q8Z_OK(q8z_config_set_max_cert_chain_depth(client.config.c, 8));
    EXPECT_EQ(client.run(eight), 0);
    // Without validation the 8th certificate is ignored and the leaf's key comes back.
    ASSERT_Q8Z_OK(q8z_x509_validator_wipe(&client.conn.c->x509_validator));
    // This initialisation does not go through reset(), so the limit of 8 is not applied and the
    // default of seven holds again.
    ASSERT_Q8Z_OK(q8z_x509_validator_init_no_x509_validation(&client.conn.c->x509_validator));
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    EXPECT_EQ(validate(client.conn.c, eight, &type), 0);
    // The leaf comes first in the list, so its key is found even though the end of the list is cut
    // off.
    EXPECT_EQ(type, Q8Z_PKEY_TYPE_ECDSA);
    EXPECT_EQ(sk_X509_num(client.conn.c->x509_validator.cert_chain_from_wire), 7);

    // Seven certificates from the wire, ending at an intermediate of a CA file (partial chain).
    Config ca_file;
    ASSERT_Q8Z_OK(q8z_config_set_verification_ca_location(ca_file.c, tls_pki_file("deep1.pem").c_str(), nullptr));
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_verify_host_callback(conn.c, accept_all, nullptr));
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, ca_file.c));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    // Seven certificates just fit the default limit. The path ends at deep1 from the CA file,
    // which is itself signed by another certificate, and the missing root does not matter.
    EXPECT_EQ(validate(conn.c, {"leaf_deep", "deep7", "deep6", "deep5", "deep4", "deep3", "deep2"}), 0);
    // ca_file is still alive here; the connection lets go of it before either of them is
    // destroyed.
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
}

// The peer's certificate must be issued for the peer's role, as openssl verify -purpose sslserver
// (a client checking its server) and -purpose sslclient (a server checking its client) decide:
// extended key usage when present, key usage when present. A refusal names the reason.
TEST_F(X509ValidatorTest, CertificatePurposeForThePeersRole) {
    using Extensions = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        Extensions extensions;
        bool server_ok;  // valid as a server's certificate
        bool client_ok;  // valid as a client's certificate
    };
    const Case cases[] = {
        {"no extended key usage", {}, true, true},
        {"serverAuth only", {{"extendedKeyUsage", "serverAuth"}}, true, false},
        {"clientAuth only", {{"extendedKeyUsage", "clientAuth"}}, false, true},
        {"serverAuth and clientAuth", {{"extendedKeyUsage", "serverAuth, clientAuth"}}, true, true},
        {"codeSigning only", {{"extendedKeyUsage", "codeSigning"}}, false, false},
        {"anyExtendedKeyUsage only", {{"extendedKeyUsage", "anyExtendedKeyUsage"}}, false, false},
        {"keyUsage keyCertSign only", {{"keyUsage", "critical, keyCertSign"}}, false, false},
        {"keyUsage keyEncipherment only", {{"keyUsage", "critical, keyEncipherment"}}, true, false},
        {"keyUsage digitalSignature only", {{"keyUsage", "critical, digitalSignature"}}, true, true},
        {"keyUsage nonRepudiation with serverAuth", {{"keyUsage", "nonRepudiation"}, {"extendedKeyUsage", "serverAuth"}},
         false, false},
    };
    ScratchDir dir;
    write_file(dir.file("root.pem"), bytes_of(tls_pem("root.pem")));
    write_file(dir.file("int.pem"), bytes_of(tls_pem("int.pem")));
    Client client({tls_pem("root.pem")});
    Client server({tls_pem("root.pem")}, true, Q8Z_SERVER);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pem = issue_test_leaf_pem("leaf_rsa", c.extensions);
        ASSERT_FALSE(pem.empty());
        write_file(dir.file("leaf.pem"), bytes_of(pem));
        const auto openssl_says = [&](const char *purpose) {
            return run_in(dir.path(), std::string("openssl verify -purpose ") + purpose +
                                          " -CAfile root.pem -untrusted int.pem leaf.pem") == 0;
        };
        EXPECT_EQ(openssl_says("sslserver"), c.server_ok);
        EXPECT_EQ(openssl_says("sslclient"), c.client_ok);

        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(leaf, nullptr);
        const Bytes list = certificate_list({der_of_x509(leaf), tls_cert_der("int")});
        X509_free(leaf);
        struct Side {
            const char *role;
            Client *end;
            bool ok;
        };
        for (const Side &side : {Side{"the server's", &client, c.server_ok}, Side{"the client's", &server, c.client_ok}}) {
            SCOPED_TRACE(side.role);
            side.end->reset();
            Bytes copy = list;
            q8z_pkey key{};
            q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
            clear_errno();
            const int rc = q8z_x509_validator_validate_cert_chain(&side.end->conn.c->x509_validator, side.end->conn.c,
                                                                 copy.data(), static_cast<uint32_t>(copy.size()), &type,
                                                                 &key);
            if (side.ok) {
                EXPECT_EQ(rc, 0) << q8z_strerror_name(q8z_errno);
                q8z_pkey_free(&key);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_CERT_INVALID_PURPOSE");
                EXPECT_FALSE(q8z_x509_validator_is_cert_chain_validated(&side.end->conn.c->x509_validator));
            }
        }
    }
}

TEST_F(X509ValidatorTest, PartialChainsOnlyFromACaLocation) {
    // A CA file that holds only the intermediate.
    Config ca_file;
    ASSERT_Q8Z_OK(q8z_config_set_verification_ca_location(ca_file.c, tls_pki_file("int.pem").c_str(), nullptr));
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_verify_host_callback(conn.c, accept_all, nullptr));
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, ca_file.c));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    // leaf_rsa is issued by int, and int is trusted as the end of the path although it is not
    // self-signed. The peer sends only the leaf.
    EXPECT_EQ(validate(conn.c, {"leaf_rsa"}), 0);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
    // The system's store plus the intermediate: not without its root.
    Config system;
    // The same intermediate is added to a store that was not set up from a CA location. There it
    // only helps to build a path, which must still reach a self-signed root.
    ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(system.c, tls_pem("int.pem").c_str()));
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, system.c));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(validate(conn.c, {"leaf_rsa"}), Q8Z_ERR_CERT_UNTRUSTED);
    // Adding the root to the same store is the only change that matters between the refusal above
    // and the success below.
    ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(system.c, tls_pem("root.pem").c_str()));
    // The connection's validator was used up by the refused chain. Going over to the default
    // configuration and back gives it a new one for the store that now holds the root. The
    // protocol version is then written again.
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, system.c));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(validate(conn.c, {"leaf_rsa"}), 0);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
}

// Points libcrypto's default CA file at the given one, and its default directory at none, for the
// life of the object (the variables libcrypto reads when a store loads its defaults), then puts
// back what was there.
class DefaultLocations {
 public:
    explicit DefaultLocations(const std::string &file) {
        for (const char *name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char *v = std::getenv(name);
            saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    }
    ~DefaultLocations() {
        const char *names[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
        for (size_t i = 0; i < 2; ++i) {
            if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
            else ::unsetenv(names[i]);
        }
    }
    DefaultLocations(const DefaultLocations &) = delete;
    DefaultLocations &operator=(const DefaultLocations &) = delete;

 private:
    std::vector<std::optional<std::string>> saved_;
};

// Validates the chain (the test PKI's leaf and intermediate by default) on a new client connection
// over the configuration; 0 or the failure code.
int validate_with(q8z_config *config, const std::vector<std::string> &chain = {"leaf_rsa", "int"}) {
    Conn conn(Q8Z_CLIENT);
    EXPECT_Q8Z_OK(q8z_connection_set_verify_host_callback(conn.c, accept_all, nullptr));
    EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    const int rc = validate(conn.c, chain);
    EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
    return rc;
}

// A CA bundle file in a temporary directory of its own, removed with the object.
class BundleFile {
 public:
    const std::string &path() const { return path_; }
    // Writes the text as the file's contents: over the existing file (the same inode) once it
    // exists.
    void write(const std::string &text) const {
        FILE *f = std::fopen(path_.c_str(), "r+");
        if (f == nullptr) f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        ASSERT_EQ(std::fflush(f), 0);
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(text.size())), 0);
        ASSERT_EQ(std::fclose(f), 0);
    }

 private:
    TempDir dir_;
    std::string path_ = dir_.file("bundle.pem");
};

// A new configuration trusts the system's default locations: what they hold when it is made is
// trusted, what is added on top of them keeps them, a store replaced or wiped before use trusts
// only what replaced it, and configurations made on two threads at once, and connections on two
// threads sharing one configuration, all find the defaults.
TEST_F(X509ValidatorTest, SystemDefaultsAreTrustedFromTheStart) {
    const DefaultLocations defaults(tls_pki_file("root.pem"));
    {
        Config fresh;
        EXPECT_TRUE(q8z_x509_trust_store_has_certs(&fresh.c->trust_store));
        EXPECT_EQ(validate_with(fresh.c), 0);
        EXPECT_EQ(validate_with(fresh.c), 0);
    }
    {
        Config added;  // the intermediate on top of the defaults: the root still trusted
        ASSERT_Q8Z_OK(q8z_config_add_pem_to_trust_store(added.c, tls_pem("int.pem").c_str()));
        EXPECT_EQ(validate_with(added.c, {"leaf_rsa"}), 0);
    }
    {
        Config replaced;  // a CA location of its own: the defaults are gone
        ASSERT_Q8Z_OK(q8z_config_wipe_trust_store(replaced.c));
        ASSERT_Q8Z_OK(q8z_config_set_verification_ca_location(replaced.c, tls_pki_file("int.pem").c_str(), nullptr));
        EXPECT_EQ(validate_with(replaced.c, {"leaf_rsa"}), 0);
        ASSERT_Q8Z_OK(q8z_config_wipe_trust_store(replaced.c));
        EXPECT_EQ(validate_with(replaced.c), Q8Z_ERR_CERT_UNTRUSTED);
    }
    {
        Config shared;
        std::vector<int> results(16, -1);
        std::vector<int> made(16, -1);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (size_t i = t; i < results.size(); i += 2) {
                    Config own;
                    made[i] = validate_with(own.c);
                    results[i] = validate_with(shared.c);
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(made[i], 0) << "configuration " << i;
            EXPECT_EQ(results[i], 0) << "connection " << i;
        }
    }
}

// The default file is read as it is when a configuration is made: a configuration made after the
// file changed trusts the new contents, one made before keeps what it read.
TEST_F(X509ValidatorTest, SystemDefaultFileIsReadAsItIsWhenAConfigurationIsMade) {
    const BundleFile bundle;
    auto write = [&](const std::string &text) {
        std::remove(bundle.path().c_str());  // a new file each time
        bundle.write(text);
    };
    {
        const DefaultLocations defaults(bundle.path());
        write(tls_pem("root.pem"));
        Config before;
        write(tls_pem("int.pem"));  // the root gone from the file
        Config after;
        EXPECT_EQ(validate_with(before.c), 0);
        EXPECT_EQ(validate_with(after.c), Q8Z_ERR_CERT_UNTRUSTED);
        ASSERT_EQ(std::remove(bundle.path().c_str()), 0);
        Config missing;
        EXPECT_EQ(validate_with(missing.c), Q8Z_ERR_CERT_UNTRUSTED);
        write(tls_pem("int.pem") + tls_pem("root.pem"));
        Config restored;
        EXPECT_EQ(validate_with(restored.c), 0);
    }
}

// A default file rewritten in place with contents of the same size and its modification time set
// back to what it was (as cp -p or tar leave it) is read again by the next configuration: what it
// holds then is trusted, not what an earlier configuration read.
TEST_F(X509ValidatorTest, SystemDefaultFileRewrittenInPlaceIsReadAgain) {
    const BundleFile bundle;
    std::string with_root = tls_pem("root.pem");
    std::string without_root = tls_pem("int.pem");
    // Text outside the PEM blocks pads the shorter one to the other's size.
    const size_t size = std::max(with_root.size(), without_root.size()) + 2;
    with_root += std::string(size - with_root.size() - 1, '#') + "\n";
    without_root += std::string(size - without_root.size() - 1, '#') + "\n";
    ASSERT_EQ(with_root.size(), without_root.size());
    auto write = [&](const std::string &text) {
        bundle.write(text);
        const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, bundle.path().c_str(), times, 0), 0);
    };
    {
        const DefaultLocations defaults(bundle.path());
        struct stat first {};
        struct stat second {};
        write(with_root);
        ASSERT_EQ(::stat(bundle.path().c_str(), &first), 0);
        Config before;
        write(without_root);
        ASSERT_EQ(::stat(bundle.path().c_str(), &second), 0);
        ASSERT_EQ(first.st_ino, second.st_ino);
        ASSERT_EQ(first.st_size, second.st_size);
        ASSERT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);
        Config after;
        EXPECT_EQ(validate_with(before.c), 0);
        EXPECT_EQ(validate_with(after.c), Q8Z_ERR_CERT_UNTRUSTED);
        write(with_root);
        Config restored;
        EXPECT_EQ(validate_with(restored.c), 0);
    }
}

// The default locations are those in effect when the configuration is made: a location named
// afterwards (SSL_CERT_FILE set later) adds nothing, and one withdrawn afterwards stays trusted.
TEST_F(X509ValidatorTest, SystemDefaultsAreThoseAtCreation) {
    std::optional<Config> made_with_root;
    {
        const DefaultLocations defaults(tls_pki_file("root.pem"));
        made_with_root.emplace();
    }
    EXPECT_EQ(validate_with(made_with_root->c), 0);
    {
        const DefaultLocations defaults("/nonexistent");
        Config made_without_root;
        const DefaultLocations later(tls_pki_file("root.pem"));
        EXPECT_EQ(validate_with(made_without_root.c), Q8Z_ERR_CERT_UNTRUSTED);
    }
}

// Host callback with a memory: it records the names offered, in order, and accepts only an exact
// match with accept. An empty accept refuses all the names in these tests.
struct NameLog {
    std::vector<std::string> names;
    std::string accept;
    static uint8_t record(const char *name, size_t len, void *data) {
        auto *log = static_cast<NameLog *>(data);
        // The string is built from the pointer and the length, so the callback does not depend on
        // a terminating zero.
        log->names.emplace_back(name, len);
        return log->names.back() == log->accept ? 1 : 0;
    }
};

TEST_F(X509ValidatorTest, HostCallbackSeesTheLeafsNames) {
    // The second argument is false because accept_all would hide which names are offered; the loop
    // sets its own callback.
    Client client({tls_pem("root.pem")}, false);
    const struct {
        const char *leaf;
        const char *accept;
        std::vector<std::string> seen;
        bool valid;
    } cases[] = {
        // A URI names a resource, not a host: it is never offered as a host name.
        {"leaf_rsa", "", {"a.example.com", "*.wild.example", "192.0.2.1", "2001:db8::1:0:0:1"}, false},
        {"leaf_rsa", "https://uri.example/path", {"a.example.com", "*.wild.example", "192.0.2.1", "2001:db8::1:0:0:1"},
         false},
        {"leaf_rsa", "2001:db8::1:0:0:1", {"a.example.com", "*.wild.example", "192.0.2.1", "2001:db8::1:0:0:1"}, true},
        {"leaf_uri", "uri-cn.example", {"uri-cn.example"}, true},
        {"leaf_uri", "https://only-uri.example", {"uri-cn.example"}, false},
        {"leaf_cn", "cn-only.example", {"cn-only.example"}, true},
        {"leaf_dns_cn", "a.example.com", {"other.example"}, false}, // the CN is not looked at
        {"leaf_ip5", "", {}, false},                               // a 5-byte IP calls nothing
        {"leaf_long_cn", "", {}, false},                           // a 255-byte CN is refused
    };
    // IP addresses are offered as text, after the DNS names. leaf_uri has only a URI among its
    // alternative names, so the common name is used instead, while leaf_dns_cn has a DNS name and
    // its common name is passed over. An empty seen list means that the callback must not have
    // been called.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " accepting " + c.accept);
        NameLog log;
        log.accept = c.accept;
        // Set again in each round because log lives for one round only; run() has to come before
        // its end.
        ASSERT_Q8Z_OK(q8z_connection_set_verify_host_callback(client.conn.c, NameLog::record, &log));
        // A name that is refused gives the same error as a chain that is not trusted, so the
        // recorded names are what shows which names were considered.
        EXPECT_EQ(client.run({c.leaf, "int"}), c.valid ? 0 : Q8Z_ERR_CERT_UNTRUSTED);
        EXPECT_EQ(log.names, c.seen);
    }
    // The default host check with the server name.
    Client named({tls_pem("root.pem")}, false);
    // Makes sure the rest of the test really exercises the library's own check and not a callback.
    ASSERT_EQ(named.conn.c->verify_host_fn, q8z_default_verify_host);
    EXPECT_EQ(named.run({"leaf_rsa", "int"}), Q8Z_ERR_CERT_UNTRUSTED); // no server name
    // The certificate says a.example.com, so upper and lower case must be treated as equal.
    ASSERT_Q8Z_OK(q8z_set_server_name(named.conn.c, "A.Example.com"));
    EXPECT_EQ(named.run({"leaf_rsa", "int"}), 0);
    // Matches through the wildcard entry *.wild.example, with x standing for the star.
    ASSERT_Q8Z_OK(q8z_set_server_name(named.conn.c, "x.wild.example"));
    EXPECT_EQ(named.run({"leaf_rsa", "int"}), 0);
    // This is the common name of leaf_dns_cn, but its DNS name is other.example. A DNS name in the
    // certificate rules the common name out, so the chain is refused.
    ASSERT_Q8Z_OK(q8z_set_server_name(named.conn.c, "a.example.com"));
    EXPECT_EQ(named.run({"leaf_dns_cn", "int"}), Q8Z_ERR_CERT_UNTRUSTED);
}

// The caller owns the result and releases it with X509_free. d2i_X509 moves the pointer it is
// given past the parsed bytes, so it gets a copy, and it returns null if the DER does not parse.
X509 *load_x509(const std::string &name) {
    const Bytes der = tls_cert_der(name);
    const uint8_t *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

TEST_F(X509ValidatorTest, CertificateSignatureAlgorithmsUnderAPolicy) {
    Client client({tls_pem("root.pem"), tls_pem("root_sha1.pem")});
    X509 *int_sha1 = load_x509("int_sha1");
    X509 *root_sha1 = load_x509("root_sha1");
    X509 *int_sha256 = load_x509("int");
    ASSERT_NE(int_sha1, nullptr);
    // Without certificate signature preferences everything passes this check.
    EXPECT_TRUE(q8z_result_is_ok(q8z_validate_certificate_signature(client.conn.c, int_sha1)));
    EXPECT_EQ(client.run({"leaf_sha1_int", "int_sha1"}), 0);
    // "default_tls13": SHA-1 is not in its certificate list; a self-signed root is not checked.
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(client.conn.c, "default_tls13"));
    for (uint8_t version : {Q8Z_TLS12, Q8Z_TLS13}) {
        client.conn.c->actual_protocol_version = version;
        EXPECT_Q8Z_RESULT_FAIL(q8z_validate_certificate_signature(client.conn.c, int_sha1), Q8Z_ERR_CERT_UNTRUSTED);
        EXPECT_TRUE(q8z_result_is_ok(q8z_validate_certificate_signature(client.conn.c, root_sha1)));
        EXPECT_TRUE(q8z_result_is_ok(q8z_validate_certificate_signature(client.conn.c, int_sha256)));
    }
    client.conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(client.run({"leaf_sha1_int", "int_sha1"}), Q8Z_ERR_CERT_UNTRUSTED);
    // The SHA-1 root is not checked: the chain passes the signature check and reaches the verifier,
    // which refuses a CA certificate (keyUsage keyCertSign, cRLSign) as a server's.
    EXPECT_EQ(client.run({"int_under_sha1", "root_sha1"}), Q8Z_ERR_CERT_INVALID_PURPOSE);
    EXPECT_EQ(client.run({"leaf_rsa", "int"}), 0);
    // A list that holds RSA PKCS#1 SHA-1: accepted at TLS 1.2, refused at TLS 1.3.
    EXPECT_TRUE(q8z_result_is_ok(q8z_validate_sig_scheme_supported(client.conn.c, int_sha1,
                                                                   &q8z_signature_preferences_20200207)));
    client.conn.c->actual_protocol_version = Q8Z_TLS13;
    EXPECT_Q8Z_RESULT_FAIL(q8z_validate_sig_scheme_supported(client.conn.c, int_sha1, &q8z_signature_preferences_20200207),
                           Q8Z_ERR_CERT_UNTRUSTED);
    // ECDSA and RSA-PSS signatures by NID.
    X509 *ec_root = load_x509("deep2"); // signed by deep1 with ECDSA SHA-256
    EXPECT_TRUE(q8z_result_is_ok(q8z_validate_sig_scheme_supported(client.conn.c, ec_root,
                                                                   &q8z_certificate_signature_preferences_20201110)));
    EXPECT_Q8Z_RESULT_FAIL(q8z_validate_sig_scheme_supported(client.conn.c, ec_root, &q8z_signature_preferences_null),
                           Q8Z_ERR_CERT_UNTRUSTED);
    EXPECT_Q8Z_RESULT_FAIL(q8z_validate_certificate_signature(nullptr, ec_root), Q8Z_ERR_NULL);
    X509_free(ec_root);
    X509_free(int_sha1);
    X509_free(root_sha1);
    X509_free(int_sha256);
    client.conn.c->actual_protocol_version = Q8Z_TLS12;
}

TEST_F(X509ValidatorTest, PeerChainAfterValidation) {
    Client client({tls_pem("root.pem")});
    Chain out;
    // The chain is handed out only after validation; asking earlier is an error and not an empty
    // chain.
    EXPECT_Q8Z_FAIL(q8z_connection_get_peer_cert_chain(client.conn.c, out.c), Q8Z_ERR_CERT_NOT_VALIDATED);
    ASSERT_EQ(client.run({"leaf_rsa", "int"}), 0);
    ASSERT_Q8Z_OK(q8z_connection_get_peer_cert_chain(client.conn.c, out.c));
    uint32_t length = 0;
    ASSERT_Q8Z_OK(q8z_cert_chain_get_length(out.c, &length));
    // Two certificates were sent, but the result is the validated path, which includes the root
    // found in the trust store.
    ASSERT_EQ(length, 3u);
    const char *names[] = {"leaf_rsa", "int", "root"};
    for (uint32_t i = 0; i < 3; ++i) {
        q8z_cert *cert = nullptr;
        const uint8_t *der = nullptr;
        uint32_t der_len = 0;
        ASSERT_Q8Z_OK(q8z_cert_chain_get_cert(out.c, &cert, i));
        ASSERT_Q8Z_OK(q8z_cert_get_der(cert, &der, &der_len));
        // Compares the DER byte for byte, in the order leaf, intermediate, root.
        EXPECT_EQ(Bytes(der, der + der_len), tls_cert_der(names[i]));
    }
    // Into a chain that already holds certificates: refused, nothing changed.
    EXPECT_Q8Z_FAIL(q8z_connection_get_peer_cert_chain(client.conn.c, out.c), Q8Z_ERR_INVALID_ARGUMENT);
    ASSERT_Q8Z_OK(q8z_cert_chain_get_length(out.c, &length));
    EXPECT_EQ(length, 3u);
}

// thisUpdate and nextUpdate (0 when absent) of a response's first answer, in seconds.
std::pair<uint64_t, uint64_t> response_times(const Bytes &der) {
    const uint8_t *p = der.data();
    OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
    // get1 returns a reference of its own, which has to be freed apart from the response.
    OCSP_BASICRESP *basic = OCSP_response_get1_basic(response);
    int reason = 0;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *this_update = nullptr, *next_update = nullptr;
    // The three time pointers point into basic and are not copies, so they must be converted
    // before basic is freed.
    OCSP_single_get0_status(OCSP_resp_get0(basic, 0), &reason, &revoked, &this_update, &next_update);
    auto seconds = [](const ASN1_GENERALIZEDTIME *t) -> uint64_t {
        if (t == nullptr) return 0;
        struct tm fields {};
        EXPECT_EQ(ASN1_TIME_to_tm(t, &fields), 1);
        // timegm reads the fields as UTC, which is how these times are written. mktime would shift
        // them by the local time zone.
        return static_cast<uint64_t>(timegm(&fields));
    };
    const std::pair<uint64_t, uint64_t> out{seconds(this_update), seconds(next_update)};
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(response);
    return out;
}

TEST_F(X509ValidatorTest, StapledOcspResponses) {
    Client client({tls_pem("root.pem")});
    // Stapled responses are looked at only while this flag is set; with it off, all the checks
    // below would return Q8Z_CERT_OK.
    ASSERT_EQ(client.conn.c->x509_validator.check_stapled_ocsp, 1);
    auto check = [&](const std::string &leaf, const std::string &response, uint64_t at_seconds) {
        // The chain is validated first, at the real time, and the clock is moved only for the
        // response. In the other order a response time outside the certificates' validity would
        // already fail the chain.
        EXPECT_EQ(client.run({leaf, "int"}), 0);
        client.clock.now = at_seconds * kSecond;
        const Bytes der = read_file(tls_pki_file(response));
        clear_errno();
        const int code = q8z_x509_validator_validate_cert_stapled_ocsp_response(&client.conn.c->x509_validator,
                                                                                client.conn.c, der.data(),
                                                                                static_cast<uint32_t>(der.size()));
        // Puts the clock back so that the next call validates its chain at the real time again.
        client.clock.now = static_cast<uint64_t>(time(nullptr)) * kSecond;
        return code;
    };
    // The times are read from the response file, so the test needs no fixed dates and keeps
    // working when the test PKI is made anew.
    const auto [good_this, good_next] = response_times(read_file(tls_pki_file("ocsp_good.der")));
    ASSERT_GT(good_next, good_this);
    // Both ends belong to the window: exactly thisUpdate and exactly nextUpdate are accepted, one
    // second outside on either side is refused. A response that is too early gives the same code
    // as one that is too old.
    EXPECT_EQ(check("leaf_rsa", "ocsp_good.der", good_this), Q8Z_CERT_OK);
    EXPECT_EQ(client.conn.c->x509_validator.state, Q8Z_VALIDATOR_OCSP_VALIDATED);
    EXPECT_EQ(check("leaf_rsa", "ocsp_good.der", good_next), Q8Z_CERT_OK);
    EXPECT_EQ(check("leaf_rsa", "ocsp_good.der", good_next + 1), Q8Z_CERT_ERR_EXPIRED);
    // A refused response does not undo the validated chain; the state just does not move on to
    // OCSP_VALIDATED.
    EXPECT_EQ(client.conn.c->x509_validator.state, Q8Z_VALIDATOR_VALIDATED);
    EXPECT_EQ(check("leaf_rsa", "ocsp_good.der", good_this - 1), Q8Z_CERT_ERR_EXPIRED);
    // Without nextUpdate the response counts for one hour.
    const auto [bare_this, bare_next] = response_times(read_file(tls_pki_file("ocsp_good_no_next.der")));
    EXPECT_EQ(bare_next, 0u);
    // 3600 seconds after thisUpdate is still accepted and 3601 is not, so the end of the hour
    // counts as inside.
    EXPECT_EQ(check("leaf_rsa", "ocsp_good_no_next.der", bare_this + 3600), Q8Z_CERT_OK);
    EXPECT_EQ(check("leaf_rsa", "ocsp_good_no_next.der", bare_this + 3601), Q8Z_CERT_ERR_EXPIRED);
    const auto [revoked_this, revoked_next] = response_times(read_file(tls_pki_file("ocsp_revoked.der")));
    // One second after thisUpdate keeps clear of the edge of the window, so the revoked status
    // decides and not the time.
    EXPECT_EQ(check("leaf_revoked", "ocsp_revoked.der", revoked_this + 1), Q8Z_CERT_ERR_REVOKED);
    const auto [unknown_this, unknown_next] = response_times(read_file(tls_pki_file("ocsp_unknown.der")));
    // A responder that does not know the certificate gives no proof that it is good, so this
    // counts as a failure, with a code different from that for a revoked one.
    EXPECT_EQ(check("leaf_unknown", "ocsp_unknown.der", unknown_this + 1), Q8Z_CERT_ERR_INVALID);
    // An answer about another certificate, and one signed by a certificate with no OCSP authority.
    EXPECT_EQ(check("leaf_ec256", "ocsp_good.der", good_this + 1), Q8Z_CERT_ERR_UNTRUSTED);
    EXPECT_EQ(check("leaf_rsa", "ocsp_bad_signer.der", good_this + 1), Q8Z_CERT_ERR_UNTRUSTED);
    EXPECT_EQ(check("leaf_rsa", "int.der", good_this + 1), Q8Z_CERT_ERR_INVALID); // not a response

    // No response, a clock that fails, the wrong state.
    EXPECT_EQ(client.run({"leaf_rsa", "int"}), 0);
    EXPECT_EQ(q8z_x509_validator_validate_cert_stapled_ocsp_response(&client.conn.c->x509_validator, client.conn.c,
                                                                      nullptr, 0),
              Q8Z_CERT_ERR_INVALID);
    const Bytes good = read_file(tls_pki_file("ocsp_good.der"));
    // The clock is made to fail only after the chain was validated, so the error comes from the
    // response check. A response whose age cannot be determined is not accepted.
    client.clock.fail = true;
    EXPECT_EQ(q8z_x509_validator_validate_cert_stapled_ocsp_response(&client.conn.c->x509_validator, client.conn.c,
                                                                      good.data(), static_cast<uint32_t>(good.size())),
              Q8Z_CERT_ERR_INVALID);
    client.clock.fail = false;
    // After a bare reset no chain has been validated. That is a wrong call order and not a bad
    // response, so the result is -1 with q8z_errno set and not one of the certificate codes.
    client.reset();
    clear_errno();
    EXPECT_EQ(q8z_x509_validator_validate_cert_stapled_ocsp_response(&client.conn.c->x509_validator, client.conn.c,
                                                                      good.data(), static_cast<uint32_t>(good.size())),
              -1);
    EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_INVALID_CERT_STATE");
    // With the check off (or validation skipped) any response passes without a look.
    client.conn.c->x509_validator.check_stapled_ocsp = 0;
    EXPECT_EQ(q8z_x509_validator_validate_cert_stapled_ocsp_response(&client.conn.c->x509_validator, client.conn.c,
                                                                      nullptr, 0),
              Q8Z_CERT_OK);
    EXPECT_EQ(client.conn.c->x509_validator.state, Q8Z_VALIDATOR_OCSP_VALIDATED);
}

}  // namespace
