// The TLS 1.3 extensions other than key shares: the predicates that decide that nothing is sent,
// the absence handlers, and the QUIC transport parameters. Pre-shared keys, early data and cookies
// come later; until then their bodies fail with Q8Z_ERR_UNIMPLEMENTED rather than pretend.
#include <cstring>

#include "internal/macros.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_resume.h"

namespace {
constexpr uint8_t kPskDheKeWireValue = 1;
}  // namespace

extern "C" {

// pre_shared_key and psk_key_exchange_modes.

bool q8z_client_psk_should_send(q8z_connection *conn) {
    if (conn == nullptr || conn->psk_params.psk_list.len == 0) {
        return false;
    }
    if (!q8z_handshake_type_check_tls13_flag(conn, HELLO_RETRY_REQUEST)) {
        return true;
    }
    for (uint32_t i = 0; i < conn->psk_params.psk_list.len; ++i) {
        q8z_psk *psk = nullptr;
        if (q8z_array_get(&conn->psk_params.psk_list, i, reinterpret_cast<void **>(&psk)) == 0 && psk != nullptr &&
            conn->secure.cipher_suite != nullptr && psk->hmac_alg == conn->secure.cipher_suite->prf_alg) {
            return true;
        }
    }
    return false;
}

int q8z_client_psk_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
int q8z_client_psk_recv(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }

int q8z_client_psk_is_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Early data needs a pre-shared key.
    Q8Z_ENSURE(conn->early_data_state != Q8Z_EARLY_DATA_REQUESTED, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    return 0;
}

bool q8z_server_psk_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->psk_params.chosen_psk != nullptr;
}
int q8z_server_psk_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
int q8z_server_psk_recv(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }

bool q8z_psk_key_exchange_modes_should_send(q8z_connection *conn) { return q8z_client_psk_should_send(conn); }
int q8z_psk_key_exchange_modes_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
// Every stock TLS 1.3 client sends the modes, with or without a PSK: the server notes whether
// psk_dhe_ke is among them; a list longer than its data is ignored.
int q8z_psk_key_exchange_modes_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    uint8_t count = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &count));
    if (count > q8z_stuffer_data_available(in)) {
        return 0;
    }
    for (uint8_t i = 0; i < count; ++i) {
        uint8_t mode = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint8(in, &mode));
        if (mode == kPskDheKeWireValue) {
            conn->psk_params.psk_ke_mode = Q8Z_PSK_DHE_KE;
            break;
        }
    }
    return 0;
}

// early_data.

bool q8z_client_early_data_indication_should_send(q8z_connection *conn) {
    // Early data rides on a pre-shared key; without one there is nothing to decide.
    return conn != nullptr && conn->psk_params.psk_list.len > 0 && conn->early_data_expected &&
           !q8z_handshake_type_check_tls13_flag(conn, HELLO_RETRY_REQUEST) && q8z_client_psk_should_send(conn) &&
           conn->actual_protocol_version >= 34;
}
int q8z_client_early_data_indication_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }

int q8z_client_early_data_indiction_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    // Only the first ClientHello may carry it.
    Q8Z_ENSURE(conn->handshake.message_number == 0, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    // Middlebox compatibility applies to TLS 1.3 only; its switch comes with the TLS 1.3 handshake.
    Q8Z_ENSURE(q8z_connection_get_protocol_version(conn) < 34, Q8Z_ERR_UNIMPLEMENTED);
    conn->early_data_state = Q8Z_EARLY_DATA_REQUESTED;
    return 0;
}

int q8z_client_early_data_indication_is_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->early_data_state != Q8Z_EARLY_DATA_REJECTED) {
        conn->early_data_state = Q8Z_EARLY_DATA_NOT_REQUESTED;
    }
    return 0;
}

bool q8z_server_early_data_indication_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->early_data_state == Q8Z_EARLY_DATA_ACCEPTED;
}
int q8z_server_early_data_indication_send(q8z_connection *, q8z_stuffer *) { return 0; }
int q8z_server_early_data_indication_recv(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }

int q8z_server_early_data_indication_is_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->early_data_state == Q8Z_EARLY_DATA_REQUESTED) {
        conn->early_data_state = Q8Z_EARLY_DATA_REJECTED;
    }
    return 0;
}

// early_data in a NewSessionTicket: the server's maximum early data for the ticket (u32).
bool q8z_nst_early_data_indication_should_send(q8z_connection *conn) {
    uint32_t max_early_data = 0;
    return q8z_session_server_max_early_data(conn, &max_early_data) == 0 && max_early_data > 0;
}
int q8z_nst_early_data_indication_send(q8z_connection *conn, q8z_stuffer *out) {
    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_session_server_max_early_data(conn, &max_early_data));
    return q8z_stuffer_write_uint32(out, max_early_data);
}
int q8z_nst_early_data_indiction_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint32(in, &max_early_data));
    conn->server_max_early_data_size = max_early_data;
    conn->server_max_early_data_size_overridden = 1;
    return 0;
}
int q8z_nst_early_data_indication_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->server_max_early_data_size = 0;
    conn->server_max_early_data_size_overridden = 1;
    return 0;
}

// cookie.

bool q8z_cookie_should_send(q8z_connection *conn) {
    return conn != nullptr && q8z_stuffer_data_available(&conn->cookie_stuffer) > 0;
}
int q8z_cookie_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
int q8z_cookie_recv(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }

// key_share: q8z_client_key_share.cpp and q8z_server_key_share.cpp.

// QUIC transport parameters (TLS 1.3 only: never reached on an earlier version).

bool q8z_quic_transport_params_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && conn->config->quic_enabled;
}

int q8z_quic_transport_params_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    return q8z_stuffer_write(out, &conn->our_quic_transport_parameters);
}

int q8z_quic_transport_params_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE(conn->config->quic_enabled, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    const uint32_t length = q8z_stuffer_data_available(in);
    if (length == 0) {
        return 0;
    }
    if (conn->peer_quic_transport_parameters.allocated > 0) {
        Q8Z_GUARD(q8z_free(&conn->peer_quic_transport_parameters));
    }
    Q8Z_GUARD(q8z_alloc(&conn->peer_quic_transport_parameters, length));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->peer_quic_transport_parameters.data, length));
    return 0;
}

int q8z_quic_transport_params_if_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE(!conn->config->quic_enabled, Q8Z_ERR_MISSING_EXTENSION);
    return 0;
}

}  // extern "C"
