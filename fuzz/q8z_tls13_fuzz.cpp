// The TLS 1.3 handshake parsers fed a peer's bytes. The first byte picks the target and the
// policy (with or without hybrid post-quantum groups): a server reading a ClientHello key_share
// list and choosing a share; a client that sent its default shares reading the server's share (as
// a ServerHello or a HelloRetryRequest); a client reading EncryptedExtensions; a client that sent
// its ClientHello reading a plaintext ServerHello/HelloRetryRequest record and running on. A
// refusal is fine; a crash, a leak or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/init.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_record_pair.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_handshake_transitions.h"

namespace {

struct Setup {
    q8z_config *configs[2] = {};
    Setup() {
        q8z_in_unit_test_set(true);
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) std::abort();
        const char *policies[2] = {"test_all_tls13", "PQ-TLS-1-0-2021-05-24"};
        for (int i = 0; i < 2; ++i) {
            configs[i] = q8z_config_new();
            if (configs[i] == nullptr || q8z_config_set_cipher_preferences(configs[i], policies[i]) != 0 ||
                q8z_config_disable_x509_verification(configs[i]) != 0) {
                std::abort();
            }
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

q8z_connection *connection(q8z_mode mode, q8z_config *config, q8z_test::PipeEnd *end) {
    q8z_connection *conn = q8z_connection_new(mode);
    if (conn == nullptr) std::abort();
    q8z_connection_set_config(conn, config);
    q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING);
    q8z_connection_set_send_cb(conn, q8z_test::PipeEnd::send);
    q8z_connection_set_recv_cb(conn, q8z_test::PipeEnd::recv);
    q8z_connection_set_send_ctx(conn, end);
    q8z_connection_set_recv_ctx(conn, end);
    conn->actual_protocol_version = 34;
    return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    if (size < 1) return 0;
    const int target = data[0] % 5;
    q8z_config *config = s.configs[(data[0] / 5) % 2];
    std::vector<uint8_t> body(data + 1, data + size);
    q8z_blob blob{body.data(), static_cast<uint32_t>(body.size()), 0, 0};
    q8z_stuffer in{};
    q8z_stuffer_init(&in, &blob);
    q8z_stuffer_skip_write(&in, blob.size);

    q8z_test::BytePipe to_us, from_us;
    q8z_test::PipeEnd end{&from_us, &to_us};
    q8z_blocked_status blocked;
    switch (target) {
        case 0: {
            q8z_connection *server = connection(Q8Z_SERVER, config, &end);
            if (q8z_client_key_share_recv(server, &in) == 0) {
                // As if supported_groups had listed every group of the server's own lists.
                for (uint16_t id : {29, 23, 24, 25, 0x2F39, 0x2F3A}) q8z_client_supported_groups_recv_iana_id(server, id);
                q8z_choose_supported_group(server);
                if (q8z_extensions_server_key_share_select(server) == 0) {
                    uint8_t out_bytes[4096];
                    q8z_blob out_blob{out_bytes, sizeof(out_bytes), 0, 0};
                    q8z_stuffer out{};
                    q8z_stuffer_init(&out, &out_blob);
                    q8z_server_key_share_send(server, &out);
                }
            }
            q8z_connection_free(server);
            break;
        }
        case 1:
        case 2: {
            q8z_connection *client = connection(Q8Z_CLIENT, config, &end);
            uint8_t out_bytes[4096];
            q8z_blob out_blob{out_bytes, sizeof(out_bytes), 0, 0};
            q8z_stuffer out{};
            q8z_stuffer_init(&out, &out_blob);
            if (q8z_client_key_share_send(client, &out) == 0) {
                if (target == 2) {
                    // Read as the key share of a HelloRetryRequest.
                    client->handshake.handshake_type = HELLO_RETRY_REQUEST;
                    client->handshake.message_number = 1;
                }
                q8z_server_key_share_recv(client, &in);
            }
            q8z_connection_free(client);
            break;
        }
        case 3: {
            q8z_connection *client = connection(Q8Z_CLIENT, config, &end);
            q8z_stuffer_write_bytes(&client->handshake.io, body.data(), static_cast<uint32_t>(body.size()));
            q8z_encrypted_extensions_recv(client);
            q8z_connection_free(client);
            break;
        }
        default: {
            q8z_connection *client = connection(Q8Z_CLIENT, config, &end);
            q8z_negotiate(client, &blocked);  // the ClientHello goes out
            to_us.bytes.insert(to_us.bytes.end(), body.begin(), body.end());
            to_us.eof = true;
            for (int i = 0; i < 4; ++i) {
                if (q8z_negotiate(client, &blocked) == 0 || blocked != Q8Z_BLOCKED_ON_READ) break;
            }
            q8z_connection_free(client);
            break;
        }
    }
    return 0;
}
