// What a peer hands the q8z connection before any key is agreed: a certificate_list (validated,
// and with validation off), a stapled OCSP response about a validated chain, a
// signature_algorithms list and the scheme it signed with, the suite a server chose and the suite
// list a client offered, and ASN.1 times. The first byte picks the path. A refusal is fine; a
// crash, a leak or a sanitizer report is not.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "q8z/init.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_cert_maker.h"
#include "tls/q8z_connection.h"
#include "utils/q8z_text.h"

namespace {

using namespace q8z_test;

// Accepts whatever host name the certificate carries, so a chain is not refused for its name and
// validation can go on to the rest.
uint8_t accept_all(const char *, size_t, void *) { return 1; }

// One config and one connection per side serve all inputs. Whatever a path changes on them has to
// be set again or put back, or a result would depend on earlier inputs.
struct Setup {
    q8z_config *config = nullptr;
    q8z_connection *client = nullptr;
    q8z_connection *server = nullptr;
    std::vector<uint8_t> chain; // leaf and root as a certificate_list
    Setup() {
        q8z_in_unit_test_set(true);
        if (q8z_init() != 0) std::abort();
        EVP_PKEY *root_key = EVP_EC_gen("P-256");
        EVP_PKEY *leaf_key = EVP_EC_gen("P-256");
        X509 *root = make_cert(root_key, root_key, nullptr, "fuzz root", true, 1);
        X509 *leaf = make_cert(leaf_key, root_key, root, "fuzz.example", false, 2);
        // Taken before the certificate is freed, since the trust store is filled only later.
        const std::string root_pem = pem_of(root);
        // The leaf goes first and its issuer after it, the order TLS uses for a certificate_list.
        append_certificate(chain, der_of(leaf));
        append_certificate(chain, der_of(root));
        X509_free(leaf);
        X509_free(root);
        EVP_PKEY_free(leaf_key);
        EVP_PKEY_free(root_key);

        config = q8z_config_new();
        client = q8z_connection_new(Q8Z_CLIENT);
        server = q8z_connection_new(Q8Z_SERVER);
        // The store is wiped before the root is added, so the generated root is the only anchor;
        // the other order would remove it again.
        if (config == nullptr || client == nullptr || server == nullptr || q8z_config_wipe_trust_store(config) != 0 ||
            q8z_config_add_pem_to_trust_store(config, root_pem.c_str()) != 0 ||
            q8z_config_set_cipher_preferences(config, "test_all") != 0 ||
            q8z_connection_set_verify_host_callback(client, accept_all, nullptr) != 0 ||
            q8z_connection_set_config(client, config) != 0 || q8z_connection_set_config(server, config) != 0) {
            std::abort();
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// Wipes what the last input left in the validator, then starts it again, either against the
// config's trust store or with X.509 validation off.
void fresh_validator(q8z_connection *conn, bool validate) {
    q8z_x509_validator *v = &conn->x509_validator;
    q8z_x509_validator_wipe(v);
    if (validate) {
        q8z_x509_validator_init(v, &conn->config->trust_store, 1);
    } else {
        q8z_x509_validator_init_no_x509_validation(v);
    }
}

void validate_chain(q8z_connection *conn, const uint8_t *data, size_t size) {
    // The validator takes a pointer to writable bytes, so it gets a copy rather than the fuzzer's
    // own buffer.
    std::vector<uint8_t> copy(data, data + size);
    q8z_pkey key{};
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    if (q8z_x509_validator_validate_cert_chain(&conn->x509_validator, conn, copy.data(),
                                               static_cast<uint32_t>(copy.size()), &type, &key) == 0) {
        q8z_pkey_free(&key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    if (size < 2) return 0;
    // The first byte picks the path and the second sets options: bit 0 the protocol version, bits
    // 1 to 3 the suite path. Flags of 0x0A mean TLS 1.2 on the connections, a TLS 1.1 client
    // version, no curve and the SSLv2 list.
    const uint8_t mode = data[0];
    const uint8_t flags = data[1];
    data += 2;
    size -= 2;
    q8z_connection *client = s.client;
    q8z_connection *server = s.server;
    client->actual_protocol_version = (flags & 1) ? Q8Z_TLS11 : Q8Z_TLS12;
    server->actual_protocol_version = client->actual_protocol_version;
    switch (mode % 6) {
        case 0:
        case 1:
            // Mode 0 validates against the trust store and mode 1 does not; mode 7 also lands on
            // 1.
            fresh_validator(client, mode % 6 == 0);
            validate_chain(client, data, size);
            break;
        case 2: {
            fresh_validator(client, true);
            // Our own chain goes through the validator first, so that the response is judged
            // against a validated chain; only the response comes from the input.
            validate_chain(client, s.chain.data(), s.chain.size());
            (void)q8z_x509_validator_validate_cert_stapled_ocsp_response(&client->x509_validator, client, data,
                                                                        static_cast<uint32_t>(size));
            break;
        }
        case 3: {
            // One stuffer holds both messages: the scheme list is read first, and the client then
            // reads the scheme the peer signed with from the bytes that follow.
            std::vector<uint8_t> copy(data, data + size);
            q8z_stuffer in{};
            if (q8z_stuffer_init_ro_from_string(&in, copy.data(), static_cast<uint32_t>(copy.size())) != 0) break;
            q8z_sig_scheme_list peer{};
            if (q8z_recv_supported_sig_scheme_list(&in, &peer) != 0) break;
            // Gives the server an ECDHE-RSA suite while it chooses a scheme; the null suite is put
            // back afterwards for the next input.
            server->secure.cipher_suite = &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
            const q8z_signature_scheme *chosen = nullptr;
            (void)q8z_choose_sig_scheme_from_peer_preference_list(server, &peer, &chosen);
            (void)q8z_get_and_validate_negotiated_signature_scheme(client, &in, &chosen);
            server->secure.cipher_suite = &q8z_null_cipher_suite;
            break;
        }
        case 4:
            // The first two bytes are the suite a server chose, and the rest is the list a client
            // offered, which may be empty.
            if (size >= 2) {
                client->secure.cipher_suite = &q8z_null_cipher_suite;
                (void)q8z_set_cipher_as_client(client, data);
                client->secure.cipher_suite = &q8z_null_cipher_suite;
                server->secure.cipher_suite = &q8z_null_cipher_suite;
                server->client_protocol_version = (flags & 2) ? Q8Z_TLS11 : Q8Z_TLS12;
                // A null curve is the case where no curve was agreed with the client.
                server->server_ecc_evp_params.negotiated_curve = (flags & 4) ? &q8z_ecc_curve_secp256r1 : nullptr;
                std::vector<uint8_t> list(data + 2, data + size);
                // The count is in suites, not bytes: three bytes each in the SSLv2 format, two in
                // TLS. A list of 7 bytes gives 2 or 3 suites, and the odd byte is not counted.
                if (flags & 8) {
                    (void)q8z_set_cipher_as_sslv2_server(server, list.data(), static_cast<uint16_t>(list.size() / 3));
                } else {
                    (void)q8z_set_cipher_as_tls_server(server, list.data(), static_cast<uint16_t>(list.size() / 2));
                }
                // The server is shared, so the curve, the suite, the closed flag and any KEM state
                // are cleared before another input uses it.
                server->server_ecc_evp_params.negotiated_curve = nullptr;
                server->secure.cipher_suite = &q8z_null_cipher_suite;
                server->closed = 0;
                q8z_kem_free(&server->kem_params);
            }
            break;
        case 5: {
            // The text has no terminating zero, so its length is passed with it.
            uint64_t ticks = 0;
            (void)q8z_asn1_time_to_nano_since_epoch_ticks(reinterpret_cast<const char *>(data),
                                                          static_cast<uint32_t>(size), &ticks);
            break;
        }
        default:
            break;
    }
    return 0;
}
