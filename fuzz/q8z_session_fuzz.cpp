// What outside bytes do to q8z's session and ticket readers. The first byte picks the reader:
// a client loading a stored session; a TLS 1.2 or TLS 1.3 server opening a ticket as offered, or
// one sealed under its own key around state bytes of the input (so the state readers see them);
// a server reading a session-cache entry; a client reading a TLS 1.2 or TLS 1.3
// NewSessionTicket body with a session-ticket callback. A refusal is fine; a crash, a leak or a
// sanitizer report is not.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/init.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "q8z/session.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_resume.h"
#include "tls/q8z_ticket.h"

namespace {

const std::vector<uint8_t> *g_cache_entry = nullptr;

int retrieve(q8z_connection *, void *, const void *, uint64_t, void *value, uint64_t *value_size) {
    if (g_cache_entry->size() > *value_size) return -1;
    if (!g_cache_entry->empty()) std::memcpy(value, g_cache_entry->data(), g_cache_entry->size());
    *value_size = g_cache_entry->size();
    return 0;
}
int store(q8z_connection *, void *, uint64_t, const void *, uint64_t, const void *, uint64_t) { return 0; }
int remove_entry(q8z_connection *, void *, const void *, uint64_t) { return 0; }

int on_ticket(q8z_connection *, void *, q8z_session_ticket *ticket) {
    size_t len = 0;
    if (q8z_session_ticket_get_data_len(ticket, &len) != 0) std::abort();
    std::vector<uint8_t> data(len);
    if (q8z_session_ticket_get_data(ticket, len, data.data()) != 0) std::abort();
    return 0;
}

struct Setup {
    q8z_config *config = nullptr;
    q8z_ticket_key key{};
    Setup() {
        q8z_in_unit_test_set(true);
        if (q8z_init() != 0) std::abort();
        config = q8z_config_new();
        uint8_t material[32];
        std::memset(material, 0x5A, sizeof(material));
        const uint8_t name[] = "fuzz-key";
        if (config == nullptr || q8z_config_set_session_tickets_onoff(config, 1) != 0 ||
            q8z_config_set_cache_store_callback(config, store, nullptr) != 0 ||
            q8z_config_set_cache_retrieve_callback(config, retrieve, nullptr) != 0 ||
            q8z_config_set_cache_delete_callback(config, remove_entry, nullptr) != 0 ||
            q8z_config_set_session_cache_onoff(config, 1) != 0 ||
            q8z_config_set_cipher_preferences(config, "test_all") != 0 ||
            q8z_config_set_session_ticket_cb(config, on_ticket, nullptr) != 0 ||
            q8z_config_add_ticket_crypto_key(config, name, 8, material, sizeof(material), 0) != 0) {
            std::abort();
        }
        void *element = nullptr;
        if (q8z_set_get(config->ticket_keys, 0, &element) != 0) std::abort();
        key = *static_cast<q8z_ticket_key *>(element);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// Name, IV, state encrypted under the configuration's key, tag: a ticket the server accepts as
// its own whatever the state holds.
std::vector<uint8_t> seal(const q8z_ticket_key &key, const std::vector<uint8_t> &state) {
    std::vector<uint8_t> out(key.key_name, key.key_name + 16);
    const uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    out.insert(out.end(), iv, iv + 12);
    uint8_t aad[28];
    std::memcpy(aad, key.implicit_aad, 12);
    std::memcpy(aad + 12, key.key_name, 16);
    out.resize(28 + state.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.aes_key, iv) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof(aad)) != 1 ||
        (!state.empty() && EVP_EncryptUpdate(ctx, out.data() + 28, &len, state.data(), static_cast<int>(state.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx, out.data() + 28 + state.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 28 + state.size()) != 1) {
        std::abort();
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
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
    const uint8_t reader = selector % 7;
    const bool server = reader >= 1 && reader <= 4;
    q8z_connection *conn = q8z_connection_new(server ? Q8Z_SERVER : Q8Z_CLIENT);
    if (conn == nullptr) std::abort();
    (void)q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING);
    if (q8z_connection_set_config(conn, s.config) != 0) std::abort();
    const bool tls13 = (selector & 0x80) != 0;
    conn->actual_protocol_version = tls13 ? 34 : 33;
    conn->secure.cipher_suite = tls13 ? &q8z_tls13_aes_128_gcm_sha256 : &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
    std::memset(conn->secrets.tls13.resumption_master_secret, 0x33, sizeof(conn->secrets.tls13.resumption_master_secret));

    switch (reader) {
        case 0:
            (void)q8z_connection_set_session(conn, body.data(), body.size());
            break;
        case 1:
        case 2: {
            std::vector<uint8_t> ticket = reader == 1 ? body : seal(s.key, body);
            q8z_stuffer in = view(ticket);
            (void)q8z_decrypt_session_ticket(conn, &in);
            break;
        }
        case 3: {
            // A cache entry: as given, or sealed around the input when it is a 60-byte state.
            std::vector<uint8_t> entry = body.size() == 60 ? seal(s.key, body) : body;
            g_cache_entry = &entry;
            conn->actual_protocol_version = 33;
            conn->session_id_len = 32;
            (void)q8z_resume_from_cache(conn);
            g_cache_entry = nullptr;
            break;
        }
        case 4: {
            // The server writes and the client reads back whatever state the reader took.
            std::vector<uint8_t> ticket = seal(s.key, body);
            q8z_stuffer in = view(ticket);
            if (q8z_decrypt_session_ticket(conn, &in) == 0) {
                q8z_stuffer out{};
                if (q8z_stuffer_growable_alloc(&out, 256) != 0) std::abort();
                (void)q8z_serialize_resumption_state(conn, &out);
                (void)q8z_stuffer_free(&out);
            }
            break;
        }
        case 5: {
            conn->actual_protocol_version = 33;
            if (q8z_stuffer_write_bytes(&conn->handshake.io, body.data(), static_cast<uint32_t>(body.size())) != 0) {
                break;
            }
            if (q8z_server_nst_recv(conn) == 0) {
                std::vector<uint8_t> session(static_cast<size_t>(q8z_connection_get_session_length(conn)) + 1);
                (void)q8z_connection_get_session(conn, session.data(), session.size());
            }
            break;
        }
        case 6: {
            conn->actual_protocol_version = 34;
            conn->secure.cipher_suite = &q8z_tls13_aes_128_gcm_sha256;
            q8z_stuffer in = view(body);
            (void)q8z_tls13_server_nst_recv(conn, &in);
            break;
        }
    }
    if (q8z_connection_free(conn) != 0) std::abort();
    return 0;
}
