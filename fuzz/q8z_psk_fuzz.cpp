// The pre-shared-key extension readers fed a peer's bytes. The first byte picks the target: a
// server with two external keys reading a ClientHello's pre_shared_key (identities, then the
// binders over the message it arrived in); a server in resumption mode trying the identities as
// session tickets; a client reading the ServerHello's chosen index; and the small bodies
// (psk_key_exchange_modes, cookie, early_data of a NewSessionTicket, QUIC transport parameters).
// A refusal is fine; a crash, a leak or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/init.h"
#include "q8z/psk.h"
#include "utils/q8z_safety.h"
#include "q8z/session.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_psk.h"

namespace {

// Process-wide state that every target borrows: two configurations and two external keys, built
// once and not released here. Any failure aborts, so a broken environment can't pass for a refused
// input.
struct Setup {
    q8z_config *config = nullptr;
    q8z_config *ticket_config = nullptr;
    q8z_psk *keys[2] = {};
    Setup() {
        q8z_in_unit_test_set(true);
        // The final 0 keeps a value already present in the environment.
        setenv("Q8Z_DONT_MLOCK", "1", 0);
        if (q8z_init() != 0) std::abort();
        for (q8z_config **c : {&config, &ticket_config}) {
            *c = q8z_config_new();
            if (*c == nullptr || q8z_config_set_cipher_preferences(*c, "test_all_tls13") != 0) std::abort();
        }
        uint8_t key[32] = {1, 2, 3};
        const char name[] = "fuzz-key";
        // The length 8 leaves out the terminating NUL of the name. QUIC is enabled on this
        // configuration because small_bodies uses it to read transport parameters.
        if (q8z_config_set_session_tickets_onoff(ticket_config, 1) != 0 ||
            q8z_config_add_ticket_crypto_key(ticket_config, reinterpret_cast<const uint8_t *>(name), 8, key, 32, 0) != 0 ||
            q8z_config_enable_quic(ticket_config) != 0) {
            std::abort();
        }
        const char *ids[2] = {"A", "client-two"};
        // The two keys differ in identity length (1 and 10 bytes), in the last secret byte (0 and
        // 1) and in hash, so binders of 32 and 48 bytes both come into play.
        for (int i = 0; i < 2; ++i) {
            keys[i] = q8z_external_psk_new();
            const uint8_t secret[4] = {9, 9, 9, static_cast<uint8_t>(i)};
            if (keys[i] == nullptr ||
                q8z_psk_set_identity(keys[i], reinterpret_cast<const uint8_t *>(ids[i]),
                                     static_cast<uint16_t>(std::strlen(ids[i]))) != 0 ||
                q8z_psk_set_secret(keys[i], secret, 4) != 0 ||
                q8z_psk_set_hmac(keys[i], i == 0 ? Q8Z_PSK_HMAC_SHA256 : Q8Z_PSK_HMAC_SHA384) != 0) {
                std::abort();
            }
        }
    }
};

Setup &setup() {
    // Constructed on the first call and reused for later inputs, so a target must leave the shared
    // keys and configurations usable.
    static Setup s;
    return s;
}

void mark_received(q8z_connection *conn, uint16_t iana) {
    const q8z_extension_type_id id = q8z_extension_iana_value_to_id(iana);
    // The bitmap is indexed by the library's internal id, not the IANA number: id 10 sets bit 2 of
    // byte 1.
    conn->extension_requests_received[id / 8] = static_cast<uint8_t>(conn->extension_requests_received[id / 8] | (1U << (id % 8)));
}

// A stuffer reading the bytes.
struct In {
    // A private copy that the stuffer points into, so it must live as long as the stuffer does.
    std::vector<uint8_t> bytes;
    q8z_stuffer s{};
    explicit In(const uint8_t *data, size_t size) : bytes(data, data + size) {
        q8z_blob b{bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0};
        q8z_stuffer_init(&s, &b);
        // Moves the write position past the input; otherwise the stuffer would hold nothing to
        // read.
        q8z_stuffer_skip_write(&s, b.size);
    }
};

void server_reads_psk(const uint8_t *data, size_t size, bool resumption) {
    Setup &s = setup();
    q8z_connection *conn = q8z_connection_new(Q8Z_SERVER);
    if (conn == nullptr) std::abort();
    q8z_connection_set_config(conn, resumption ? s.ticket_config : s.config);
    // 34 is TLS 1.3.
    conn->actual_protocol_version = 34;
    if (!resumption) {
        q8z_connection_append_psk(conn, s.keys[0]);
        q8z_connection_append_psk(conn, s.keys[1]);
    } else {
        q8z_connection_set_psk_mode(conn, Q8Z_PSK_MODE_RESUMPTION);
    }
    // The ClientHello the extension arrived in ends with the extension's body.
    const uint8_t header[4] = {1, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    // Handshake type 1 and a three-byte length whose top byte stays 0, as the body is at most 3999
    // bytes: that size gives 1, 0, 0x0F, 0x9F.
    q8z_stuffer_write_bytes(&conn->handshake.io, header, 4);
    // These must be the same bytes the reader gets below, since binders are computed over the
    // message that carries them.
    q8z_stuffer_write_bytes(&conn->handshake.io, data, static_cast<uint32_t>(size));
    // TLS 1.3 requires pre_shared_key to be the last extension; with a count of 1, wire index 0 is
    // the last.
    conn->client_hello.extensions.count = 1;
    const q8z_extension_type_id psk_id = q8z_extension_iana_value_to_id(41);
    conn->client_hello.extensions.parsed_extensions[psk_id].wire_index = 0;
    // 45 is psk_key_exchange_modes and 51 is key_share, the companions of a PSK used with (EC)DHE.
    mark_received(conn, 45);
    mark_received(conn, 51);
    conn->psk_params.psk_ke_mode = Q8Z_PSK_DHE_KE;
    In in(data, size);
    q8z_client_psk_recv(conn, &in.s);
    q8z_connection_free(conn);
}

void client_reads_choice(const uint8_t *data, size_t size) {
    Setup &s = setup();
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    if (conn == nullptr) std::abort();
    q8z_connection_set_config(conn, s.config);
    conn->actual_protocol_version = 34;
    // Append order fixes the index the server may choose: bytes 00 01 name the second key, and 2
    // or more names none.
    q8z_connection_append_psk(conn, s.keys[0]);
    q8z_connection_append_psk(conn, s.keys[1]);
    mark_received(conn, 51);
    In in(data, size);
    q8z_server_psk_recv(conn, &in.s);
    q8z_connection_free(conn);
}

void small_bodies(const uint8_t *data, size_t size) {
    Setup &s = setup();
    q8z_connection *conn = q8z_connection_new(Q8Z_CLIENT);
    if (conn == nullptr) std::abort();
    q8z_connection_set_config(conn, s.ticket_config);
    conn->actual_protocol_version = 34;
    int (*readers[])(q8z_connection *, q8z_stuffer *) = {q8z_psk_key_exchange_modes_recv, q8z_cookie_recv,
                                                          q8z_nst_early_data_indiction_recv,
                                                          q8z_quic_transport_params_recv};
    // Each reader gets a fresh stuffer from the first byte, but they share one connection, so
    // state left by one is seen by the next. A refusal doesn't stop the loop.
    for (auto reader : readers) {
        In in(data, size);
        reader(conn, &in.s);
    }
    q8z_connection_free(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The lower bound makes reading data[0] valid; the upper one keeps the body length within the
    // two bytes server_reads_psk fills in.
    if (size < 1 || size > 4000) return 0;
    // For example, 0x06 gives 2, the client reading the chosen index. The body left after this
    // byte may be empty.
    const uint8_t target = data[0] % 4;
    ++data;
    --size;
    switch (target) {
        case 0: server_reads_psk(data, size, false); break;
        case 1: server_reads_psk(data, size, true); break;
        case 2: client_reads_choice(data, size); break;
        default: small_bodies(data, size); break;
    }
    // Clears the error a refusal leaves, so it doesn't carry over into the next input.
    q8z_errno = Q8Z_ERR_OK;
    return 0;
}
