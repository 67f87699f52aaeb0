// What a peer's handshake bytes do to a q8z connection: the first byte picks the side (a server
// reading a ClientHello flight, plain or SSLv2-format; a client that has sent its ClientHello and
// reads a server flight; the same client with client authentication optional) and the policy;
// the rest arrives as the peer's wire bytes, in one piece or split at the second byte's offset.
// The state machine, the message parsers and the key exchange run on it. A refusal is fine; a
// crash, a leak or a sanitizer report is not.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/init.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_cert_maker.h"
#include "tests/q8z_record_pair.h"

namespace {

std::string pem_of(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

struct Setup {
    q8z_config *configs[3] = {};
    Setup() {
        q8z_in_unit_test_set(true);
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) std::abort();
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = q8z_test::make_cert(key, key, nullptr, "fuzz.example", false, 1);
        const std::string cert_pem = pem_of(cert);
        const std::string key_pem = pem_of(key);
        for (int i = 0; i < 3; ++i) {
            configs[i] = q8z_config_new();
            if (configs[i] == nullptr || q8z_config_set_cipher_preferences(configs[i], "test_all") != 0 ||
                q8z_config_disable_x509_verification(configs[i]) != 0 ||
                q8z_config_add_cert_chain_and_key(configs[i], cert_pem.c_str(), key_pem.c_str()) != 0) {
                std::abort();
            }
        }
        if (q8z_config_set_client_auth_type(configs[2], Q8Z_CERT_AUTH_OPTIONAL) != 0) std::abort();
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    if (size < 2) return 0;
    const int role = data[0] % 3;
    const size_t split = data[1];
    data += 2;
    size -= 2;

    q8z_test::BytePipe to_us, from_us;
    q8z_test::PipeEnd end{&from_us, &to_us};
    q8z_connection *conn = q8z_connection_new(role == 0 ? Q8Z_SERVER : Q8Z_CLIENT);
    if (conn == nullptr) std::abort();
    q8z_connection_set_config(conn, s.configs[role]);
    q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING);
    q8z_connection_set_send_cb(conn, q8z_test::PipeEnd::send);
    q8z_connection_set_recv_cb(conn, q8z_test::PipeEnd::recv);
    q8z_connection_set_send_ctx(conn, &end);
    q8z_connection_set_recv_ctx(conn, &end);

    q8z_blocked_status blocked;
    if (role != 0) {
        q8z_negotiate(conn, &blocked);  // the ClientHello goes out
    }
    const size_t first = split < size ? split : size;
    to_us.bytes.insert(to_us.bytes.end(), data, data + first);
    for (int i = 0; i < 8; ++i) {
        if (q8z_negotiate(conn, &blocked) == 0) break;
        if (blocked != Q8Z_BLOCKED_ON_READ) break;
        if (to_us.bytes.empty()) {
            if (first == size) break;
            to_us.bytes.insert(to_us.bytes.end(), data + first, data + size);
            to_us.eof = true;
        }
    }
    q8z_connection_free(conn);
    return 0;
}
