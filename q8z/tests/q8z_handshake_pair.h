// A q8z client and a q8z server joined by in-memory pipes, each with its own configuration, for
// handshake tests and benchmarks: suites chosen by a one-suite policy, the server's chain from the
// test PKI, the client trusting the PKI's root.
#pragma once

#include <string>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "tests/q8z_record_pair.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_security_policies.h"

namespace q8z_test {

// A security policy of one base policy with its suite list cut to one suite.
struct OneSuitePolicy {
    q8z_security_policy policy{};
    q8z_cipher_preferences ciphers{};
    q8z_cipher_suite *suite = nullptr;
    OneSuitePolicy() = default;
    OneSuitePolicy(const char *base, uint16_t iana);
    OneSuitePolicy(const OneSuitePolicy &) = delete;
    OneSuitePolicy &operator=(const OneSuitePolicy &) = delete;
};

struct HandshakeOptions {
    uint16_t suite = 0xC02F;  // ECDHE-RSA-AES128-GCM-SHA256
    const char *policy = "test_all";
    uint8_t version = 33;     // highest version the client offers
    std::string server_leaf = "leaf_rsa";
    std::string server_leaf_pem;  // when set, the server's certificate in place of server_leaf's (same key)
    q8z_cert_auth_type client_auth = Q8Z_CERT_AUTH_NONE;
    std::string client_leaf;  // empty: the client has no certificate
    std::string client_leaf_pem;  // when set, the client's certificate in place of client_leaf's (same key)
    bool dhparams = false;
    std::string server_ocsp;  // a DER OCSP response of the test PKI stapled by the server
};

class HandshakePair {
  public:
    explicit HandshakePair(const HandshakeOptions &options = {});
    ~HandshakePair();
    HandshakePair(const HandshakePair &) = delete;
    HandshakePair &operator=(const HandshakePair &) = delete;

    bool ok() const { return ok_; }
    // Runs both sides until both complete or one fails (bounded); 0 or the first failure code.
    int negotiate(int max_rounds = 64);
    // Sends bytes one way and reads them back on the other side; true when they arrived whole.
    bool echo(q8z_connection *from, q8z_connection *to, const std::vector<uint8_t> &data);

    q8z_config *client_config = nullptr;
    q8z_config *server_config = nullptr;
    q8z_connection *client = nullptr;
    q8z_connection *server = nullptr;
    BytePipe c2s;
    BytePipe s2c;
    int client_rc = -1;
    int server_rc = -1;
    int client_error = 0;
    int server_error = 0;
    q8z_blocked_status client_blocked = Q8Z_NOT_BLOCKED;
    q8z_blocked_status server_blocked = Q8Z_NOT_BLOCKED;
    // Called instead of q8z_negotiate on the server when set (an asynchronous test answers here).
    int (*server_step)(HandshakePair *pair) = nullptr;
    void *user = nullptr;

  private:
    PipeEnd client_end_;
    PipeEnd server_end_;
    OneSuitePolicy client_policy_;
    OneSuitePolicy server_policy_;
    q8z_cert_chain_and_key *server_chain_ = nullptr;
    q8z_cert_chain_and_key *client_chain_ = nullptr;
    bool ok_ = false;
};

// The thread's q8z error with its site and where each side of the pair stands, for a failure message.
std::string where(HandshakePair &pair);

// Accepts any host name (the test PKI's names are not the peer's address).
uint8_t accept_any_host(const char *host_name, size_t len, void *data);

}  // namespace q8z_test
