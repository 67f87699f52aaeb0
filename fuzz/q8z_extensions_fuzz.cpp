// What a peer's extension blocks do to a q8z connection. The first byte picks the side and the
// setting: a server (TLS 1.2 or TLS 1.3 capable, classic or post-quantum policy, ALPN, tickets and
// fragment lengths on) reads a ClientHello block and writes its ServerHello block; a client that
// sent its ClientHello block reads a ServerHello block; a client reads a CertificateStatus body.
// A refusal is fine; a crash, a leak or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "q8z/application_protocols.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/init.h"
#include "utils/q8z_safety.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"

namespace {

const char *const kPolicies[] = {"20150306", "default_tls13", "PQ-TLS-1-0-2020-12", "Ombrik-PQ-TLS-1-0-2020-07"};

struct Setup {
    q8z_config *config = nullptr;
    Setup() {
        q8z_in_unit_test_set(true);
        if (q8z_init() != 0) std::abort();
        config = q8z_config_new();
        const char *const protocols[] = {"h2", "http/1.1"};
        if (config == nullptr || q8z_config_set_protocol_preferences(config, protocols, 2) != 0 ||
            q8z_config_accept_max_fragment_length(config) != 0 || q8z_config_send_max_fragment_length(config, 2) != 0 ||
            q8z_config_set_session_tickets_onoff(config, 1) != 0 ||
            q8z_config_set_status_request_type(config, Q8Z_STATUS_REQUEST_OCSP) != 0 ||
            q8z_config_set_ct_support_level(config, Q8Z_CT_SUPPORT_REQUEST) != 0) {
            std::abort();
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

q8z_stuffer view(std::vector<uint8_t> &bytes) {
    q8z_blob b{};
    b.data = bytes.empty() ? nullptr : bytes.data();
    b.size = static_cast<uint32_t>(bytes.size());
    q8z_stuffer s{};
    if (q8z_stuffer_init(&s, &b) != 0 || q8z_stuffer_skip_write(&s, b.size) != 0) std::abort();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    std::vector<uint8_t> body(data + 1, data + size);
    const bool server = (selector & 3) == 0 || (selector & 3) == 3;
    q8z_connection *conn = q8z_connection_new(server ? Q8Z_SERVER : Q8Z_CLIENT);
    if (conn == nullptr) std::abort();
    (void)q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING);
    (void)q8z_config_set_cipher_preferences(s.config, kPolicies[(selector >> 2) & 3]);
    if (q8z_connection_set_config(conn, s.config) != 0) std::abort();
    const uint8_t version = (selector & 0x10) ? 34 : 33;
    conn->client_protocol_version = version;
    conn->server_protocol_version = version;
    conn->actual_protocol_version = version;
    q8z_stuffer in = view(body);
    q8z_stuffer out{};
    if (q8z_stuffer_growable_alloc(&out, 256) != 0) std::abort();

    switch (selector & 3) {
        case 0:
        case 3:
            // A server reads a ClientHello block and answers.
            if (q8z_extension_list_recv(Q8Z_EXTENSION_LIST_CLIENT_HELLO, conn, &in) == 0) {
                conn->secure.cipher_suite = (selector & 0x20) ? &q8z_ecdhe_rsa_with_aes_128_gcm_sha256
                                                              : &q8z_rsa_with_aes_128_gcm_sha256;
                conn->server_name_used = (selector >> 6) & 1;
                conn->actual_protocol_version = 33;
                (void)q8z_server_extensions_send(conn, &out);
            }
            break;
        case 1: {
            // A client that sent its ClientHello reads the ServerHello's block.
            std::strcpy(conn->server_name, "fuzz.example");
            conn->actual_protocol_version = 0;
            (void)q8z_extension_list_send(Q8Z_EXTENSION_LIST_CLIENT_HELLO, conn, &out);
            conn->actual_protocol_version = version;
            (void)q8z_server_extensions_recv(conn, &in);
            break;
        }
        case 2:
            (void)q8z_server_certificate_status_recv(conn, &in);
            break;
    }
    (void)q8z_stuffer_free(&out);
    if (q8z_connection_free(conn) != 0) std::abort();
    return 0;
}
