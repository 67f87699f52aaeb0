// Helpers of the configuration, connection and validation tests: the build tree's test PKI
// (tests/make_q8z_test_pki lists it), certificate_list building, holders that free configurations,
// connections and chains, and clocks the tests move by hand.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_pki_test_util.h"
#include "tests/q8z_test_util.h"
#include "tls/q8z_connection.h"

namespace q8z_test {

const std::string &tls_pki_dir();
std::string tls_pki_file(const std::string &name);
Bytes tls_cert_der(const std::string &name);
std::string tls_pem(const std::string &file);

// The certificate_list body of a TLS 1.2 Certificate message (each DER with its u24 length).
Bytes certificate_list(const std::vector<Bytes> &ders);
Bytes certificate_list_of(const std::vector<std::string> &names);

// The PEM text of a DER certificate.
std::string pem_of_der(const Bytes &der);

struct Config {
    q8z_config *c = q8z_config_new();
    Config() { EXPECT_NE(c, nullptr) << q8z_strerror_name(q8z_errno); }
    ~Config() { EXPECT_EQ(q8z_config_free(c), 0); }
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
};

// A connection with self-service blinding (the built-in one sleeps 10-30 s after some errors),
// unless the test asks for the library's default.
struct Conn {
    q8z_connection *c;
    explicit Conn(q8z_mode mode, q8z_blinding blinding = Q8Z_SELF_SERVICE_BLINDING) : c(q8z_connection_new(mode)) {
        EXPECT_NE(c, nullptr) << q8z_strerror_name(q8z_errno);
        if (c != nullptr && blinding != Q8Z_BUILT_IN_BLINDING) {
            EXPECT_EQ(q8z_connection_set_blinding(c, blinding), 0) << q8z_strerror_name(q8z_errno);
        }
    }
    ~Conn() { EXPECT_EQ(q8z_connection_free(c), 0) << q8z_strerror_name(q8z_errno); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

struct Chain {
    q8z_cert_chain_and_key *c = q8z_cert_chain_and_key_new();
    Chain() = default;
    // A chain of the test PKI: the leaf's PEM followed by the named CA certificates.
    Chain(const std::string &leaf, const std::vector<std::string> &cas = {});
    ~Chain() { EXPECT_EQ(q8z_cert_chain_and_key_free(c), 0); }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
};

// A clock the test sets; ctx points at the reading (nanoseconds).
struct ManualClock {
    uint64_t now = 0;
    bool fail = false;
    static int read(void *ctx, uint64_t *nanoseconds) {
        auto *clock = static_cast<ManualClock *>(ctx);
        if (clock->fail) return -1;
        *nanoseconds = clock->now;
        return 0;
    }
};

// A certificate for the key of a leaf of the test PKI (key_leaf names it), issued by the PKI's
// intermediate, with the given X.509v3 extensions (name and value in openssl configuration form,
// e.g. {"extendedKeyUsage", "clientAuth"}) besides basicConstraints CA:FALSE and a subjectAltName
// DNS:purpose.example; made with libcrypto. Its PEM text; empty (with a failure) on trouble.
std::string issue_test_leaf_pem(const std::string &key_leaf,
                                const std::vector<std::pair<std::string, std::string>> &extensions);

// Runs the validator of conn over the named certificates (leaf first); 0 or the failure code.
int validate(q8z_connection *conn, const std::vector<std::string> &names, q8z_pkey_type *type = nullptr);

}  // namespace q8z_test
