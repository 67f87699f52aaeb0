/*
 * Runs a TLS client and server against each other in one process, over two in-memory pipes. The
 * constructor loads certificates, builds a config and a connection per side and pins both to one
 * cipher suite; it sets ok_ only if all of that succeeded. After that, negotiate steps the two
 * sides alternately until both finish or one fails, and echo then carries data one way. The
 * connections keep pointers into the pair itself, so it must stay at one address while they live.
 */
#include "tests/q8z_handshake_pair.h"

#include <cstring>

#include "q8z/cert_chain.h"
#include "q8z/error.h"
#include "tests/q8z_pki_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"

namespace q8z_test {

// Copies the base policy and narrows it to one suite. If either lookup fails it returns early,
// before cipher_preferences is redirected.
OneSuitePolicy::OneSuitePolicy(const char *base, uint16_t iana) {
    const q8z_security_policy *base_policy = nullptr;
    if (q8z_find_security_policy_from_version(base, &base_policy) != 0) {
        return;
    }
    policy = *base_policy;
    // The lookup takes the suite number as two bytes, high byte first: 0xC02F becomes {0xC0,
    // 0x2F}.
    const uint8_t wire[2] = {static_cast<uint8_t>(iana >> 8), static_cast<uint8_t>(iana)};
    if (q8z_cipher_suite_from_iana(wire, &suite) != 0) {
        return;
    }
    ciphers.count = 1;
    // suites and cipher_preferences point at this object's own members, so a plain copy would
    // still refer to the original.
    ciphers.suites = &suite;
    policy.cipher_preferences = &ciphers;
}

uint8_t accept_any_host(const char *, size_t, void *) { return 1; }

// Reads the current q8z_errno, not the pair's stored errors, so call it before another library
// call changes that value.
std::string where(HandshakePair &pair) {
    return std::string(q8z_strerror_name(q8z_errno)) + " " + q8z_debug_str_get() + " client at " +
           q8z_connection_get_last_message_name(pair.client) + ", server at " +
           q8z_connection_get_last_message_name(pair.server);
}

HandshakePair::HandshakePair(const HandshakeOptions &options)
    : client_policy_(options.policy, options.suite), server_policy_(options.policy, options.suite) {
    client_config = q8z_config_new();
    server_config = q8z_config_new();
    // Checking the client's suite is enough, because both policies are built from the same
    // arguments.
    if (client_config == nullptr || server_config == nullptr || client_policy_.suite == nullptr) {
        return;
    }
    server_chain_ = q8z_cert_chain_and_key_new();
    // Leaf first, then the intermediate. A replacement leaf PEM is still paired with the named
    // leaf's key file, so it must certify that same key.
    const std::string chain =
        (options.server_leaf_pem.empty() ? tls_pem(options.server_leaf + ".pem") : options.server_leaf_pem) +
        tls_pem("int.pem");
    if (q8z_cert_chain_and_key_load_pem(server_chain_, chain.c_str(), tls_pem(options.server_leaf + ".key").c_str()) != 0 ||
        q8z_config_add_cert_chain_and_key_to_store(server_config, server_chain_) != 0) {
        return;
    }
    if (!options.server_ocsp.empty()) {
        const Bytes response = read_file(tls_pki_file(options.server_ocsp));
        if (q8z_cert_chain_and_key_set_ocsp_data(server_chain_, response.data(), static_cast<uint32_t>(response.size())) != 0) {
            return;
        }
    }
    const std::string root = tls_pki_file("root.pem");
    if (q8z_config_set_verification_ca_location(client_config, root.c_str(), nullptr) != 0 ||
        q8z_config_set_verification_ca_location(server_config, root.c_str(), nullptr) != 0 ||
        q8z_config_set_verify_host_callback(client_config, accept_any_host, nullptr) != 0 ||
        q8z_config_set_verify_host_callback(server_config, accept_any_host, nullptr) != 0 ||
        q8z_config_set_client_auth_type(client_config, options.client_auth) != 0 ||
        q8z_config_set_client_auth_type(server_config, options.client_auth) != 0) {
        return;
    }
    // Without a leaf name the client gets no certificate, and client_leaf_pem is ignored.
    if (!options.client_leaf.empty()) {
        client_chain_ = q8z_cert_chain_and_key_new();
        const std::string client_chain =
            (options.client_leaf_pem.empty() ? tls_pem(options.client_leaf + ".pem") : options.client_leaf_pem) +
            tls_pem("int.pem");
        if (q8z_cert_chain_and_key_load_pem(client_chain_, client_chain.c_str(),
                                            tls_pem(options.client_leaf + ".key").c_str()) != 0 ||
            q8z_config_add_cert_chain_and_key_to_store(client_config, client_chain_) != 0) {
            return;
        }
    }
    if (options.dhparams && q8z_config_add_dhparams(server_config, tls_pem("dhparams.pem").c_str()) != 0) {
        return;
    }
    client = q8z_connection_new(Q8Z_CLIENT);
    server = q8z_connection_new(Q8Z_SERVER);
    if (client == nullptr || server == nullptr) {
        return;
    }
    // The ends hold the same two pipes in opposite order, so what one side sends the other
    // receives.
    client_end_ = PipeEnd{&c2s, &s2c};
    server_end_ = PipeEnd{&s2c, &c2s};
    if (q8z_connection_set_config(client, client_config) != 0 || q8z_connection_set_config(server, server_config) != 0 ||
        q8z_connection_set_blinding(client, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
        q8z_connection_set_blinding(server, Q8Z_SELF_SERVICE_BLINDING) != 0 ||
        q8z_connection_set_send_cb(client, PipeEnd::send) != 0 || q8z_connection_set_recv_cb(client, PipeEnd::recv) != 0 ||
        q8z_connection_set_send_ctx(client, &client_end_) != 0 || q8z_connection_set_recv_ctx(client, &client_end_) != 0 ||
        q8z_connection_set_send_cb(server, PipeEnd::send) != 0 || q8z_connection_set_recv_cb(server, PipeEnd::recv) != 0 ||
        q8z_connection_set_send_ctx(server, &server_end_) != 0 || q8z_connection_set_recv_ctx(server, &server_end_) != 0) {
        return;
    }
    client->security_policy_override = &client_policy_.policy;
    server->security_policy_override = &server_policy_.policy;
    client->client_protocol_version = options.version;
    client->actual_protocol_version = options.version;
    ok_ = true;
}

// Frees users before what they use: connections, then configs, then chains. The null checks matter
// because the constructor can stop at any step.
HandshakePair::~HandshakePair() {
    if (client != nullptr) q8z_connection_free(client);
    if (server != nullptr) q8z_connection_free(server);
    if (client_config != nullptr) q8z_config_free(client_config);
    if (server_config != nullptr) q8z_config_free(server_config);
    if (server_chain_ != nullptr) q8z_cert_chain_and_key_free(server_chain_);
    if (client_chain_ != nullptr) q8z_cert_chain_and_key_free(client_chain_);
}

// Returns 0 once both sides finish, the first error that is not a blocked one, or
// Q8Z_ERR_IO_BLOCKED when the rounds run out. A finished side is not stepped again.
int HandshakePair::negotiate(int max_rounds) {
    for (int round = 0; round < max_rounds; ++round) {
        if (client_rc != 0) {
            client_rc = q8z_negotiate(client, &client_blocked);
            // Saved at once, since the server's step may overwrite q8z_errno.
            client_error = client_rc == 0 ? 0 : q8z_errno;
            if (client_rc != 0 && q8z_error_get_type(client_error) != Q8Z_ERR_T_BLOCKED) {
                return client_error;
            }
        }
        if (server_rc != 0) {
            // A server_step replacement must follow the same contract: 0 when finished, otherwise
            // nonzero with q8z_errno set, blocked meaning call again.
            server_rc = server_step != nullptr ? server_step(this) : q8z_negotiate(server, &server_blocked);
            server_error = server_rc == 0 ? 0 : q8z_errno;
            if (server_rc != 0 && q8z_error_get_type(server_error) != Q8Z_ERR_T_BLOCKED) {
                return server_error;
            }
        }
        if (client_rc == 0 && server_rc == 0) {
            return 0;
        }
    }
    return Q8Z_ERR_IO_BLOCKED;
}

// Sends one way only, and a partial send counts as failure. Empty data skips the receive loop and
// compares equal.
bool HandshakePair::echo(q8z_connection *from, q8z_connection *to, const std::vector<uint8_t> &data) {
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    if (q8z_send(from, data.data(), static_cast<ssize_t>(data.size()), &blocked) != static_cast<ssize_t>(data.size())) {
        return false;
    }
    std::vector<uint8_t> got(data.size());
    size_t have = 0;
    // One receive may return only part of the data, so it accumulates; the cap bounds the loop,
    // and a short result fails the final comparison.
    for (int i = 0; i < 1000 && have < got.size(); ++i) {
        const ssize_t n = q8z_recv(to, got.data() + have, static_cast<ssize_t>(got.size() - have), &blocked);
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return got == data;
}

}  // namespace q8z_test
