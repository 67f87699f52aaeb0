// TLS 1.3 early data: the connection's state machine, the PSK's early-data settings, the validity
// rules, the server's decision (with the application's callback), the limits and the public
// queries.
#include "tls/q8z_early_data.h"

#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_tls13.h"

namespace {

// The one state each state may be entered from (unknown is never entered).
constexpr int kPredecessor[Q8Z_EARLY_DATA_STATES_COUNT] = {
    -1,
    Q8Z_EARLY_DATA_STATE_UNKNOWN,
    Q8Z_EARLY_DATA_STATE_UNKNOWN,
    Q8Z_EARLY_DATA_STATE_REQUESTED,
    Q8Z_EARLY_DATA_STATE_REQUESTED,
    Q8Z_EARLY_DATA_STATE_ACCEPTED,
};


// The negotiated protocol against the PSK's: equal as they stand, or the PSK's carrying one
// trailing zero byte after the protocol. Resumption PSKs store the protocol without that byte,
// external ones may be given it with one.
bool application_protocol_matches(const q8z_connection *conn, const q8z_blob *psk_protocol) {
    const size_t n = strnlen(conn->application_protocol, sizeof(conn->application_protocol));
    const uint32_t m = psk_protocol->size;
    if (m == n) {
        return n == 0 || std::memcmp(psk_protocol->data, conn->application_protocol, n) == 0;
    }
    // For a negotiated "h2", n is 2: three bytes match only if the third is zero and the first two
    // are "h2".
    if (m == n + 1) {
        return psk_protocol->data[n] == 0 && (n == 0 || std::memcmp(psk_protocol->data, conn->application_protocol, n) == 0);
    }
    return false;
}

// A null handle and a handle whose conn was never filled in both give null, so callers need a
// single check. q8z_early_data_accept_or_reject fills it in just before it calls the callback.
q8z_connection *handle_connection(q8z_offered_early_data *early_data) {
    return early_data != nullptr ? early_data->conn : nullptr;
}

}  // namespace

extern "C" {

// Asking for the current state again succeeds and changes nothing. Any other move must come from
// the state's entry in kPredecessor: accepted needs requested, so going from unknown straight to
// accepted fails. No entry names not requested, rejected or end as a predecessor, so those three
// are final.
int q8z_connection_set_early_data_state(q8z_connection *conn, int state) {
    Q8Z_ENSURE_REF(conn);
    if (conn->early_data_state == state) {
        return 0;
    }
    // The range check has to come before the table lookup, because state is the index.
    Q8Z_ENSURE(state > Q8Z_EARLY_DATA_STATE_UNKNOWN && state < Q8Z_EARLY_DATA_STATES_COUNT,
               Q8Z_ERR_INVALID_EARLY_DATA_STATE);
    Q8Z_ENSURE(conn->early_data_state == kPredecessor[state], Q8Z_ERR_INVALID_EARLY_DATA_STATE);
    conn->early_data_state = state;
    return 0;
}

// Marks the application as being inside q8z_send_early_data or q8z_recv_early_data. The server's
// decision and the send and receive checks read the flag, and q8z_end_of_early_data_send refuses
// to proceed while it is set.
int q8z_connection_set_early_data_expected(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->early_data_expected = 1;
    return 0;
}

// Clears only the flag; the state moves to Q8Z_END_OF_EARLY_DATA separately, through
// q8z_end_of_early_data_send or q8z_end_of_early_data_recv.
int q8z_connection_set_end_of_early_data(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->early_data_expected = 0;
    return 0;
}

int q8z_config_set_server_max_early_data_size(q8z_config *config, uint32_t max_early_data_size) {
    Q8Z_ENSURE_REF(config);
    config->server_max_early_data_size = max_early_data_size;
    return 0;
}

int q8z_connection_set_server_max_early_data_size(q8z_connection *conn, uint32_t max_early_data_size) {
    Q8Z_ENSURE_REF(conn);
    conn->server_max_early_data_size = max_early_data_size;
    // The flag makes 0 a usable override; without it, a connection limited to 0 would look unset
    // and fall back to the config's limit.
    conn->server_max_early_data_size_overridden = 1;
    return 0;
}

int q8z_connection_set_server_early_data_context(q8z_connection *conn, const uint8_t *context, uint16_t context_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(context_size == 0 || context != nullptr, Q8Z_ERR_NULL);
    return q8z_psk_blob_set(&conn->server_early_data_context, context, context_size);
}

int q8z_early_data_get_server_max_size(q8z_connection *conn, uint32_t *max_early_data_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(max_early_data_size);
    if (conn->server_max_early_data_size_overridden) {
        *max_early_data_size = conn->server_max_early_data_size;
        return 0;
    }
    Q8Z_ENSURE_REF(conn->config);
    *max_early_data_size = conn->config->server_max_early_data_size;
    return 0;
}

int q8z_psk_configure_early_data(q8z_psk *psk, uint32_t max_early_data_size, uint8_t cipher_suite_first_byte,
                                 uint8_t cipher_suite_second_byte) {
    Q8Z_ENSURE_REF(psk);
    const uint8_t iana[Q8Z_TLS_CIPHER_SUITE_LEN] = {cipher_suite_first_byte, cipher_suite_second_byte};
    q8z_cipher_suite *suite = nullptr;
    Q8Z_GUARD(q8z_cipher_suite_from_iana(iana, &suite));
    Q8Z_ENSURE_REF(suite);
    // A TLS 1.3 PSK is tied to one hash, so the suite must use the same one. All checks precede
    // the first write, so a failure leaves the settings unchanged.
    Q8Z_ENSURE(suite->prf_alg == psk->hmac_alg, Q8Z_ERR_INVALID_ARGUMENT);
    psk->early_data_config.max_early_data_size = max_early_data_size;
    psk->early_data_config.protocol_version = Q8Z_TLS13;
    psk->early_data_config.cipher_suite = suite;
    return 0;
}

int q8z_psk_set_application_protocol(q8z_psk *psk, const uint8_t *application_protocol, uint8_t size) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE(size == 0 || application_protocol != nullptr, Q8Z_ERR_NULL);
    return q8z_psk_blob_set(&psk->early_data_config.application_protocol, application_protocol, size);
}

int q8z_psk_set_early_data_context(q8z_psk *psk, const uint8_t *context, uint16_t size) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE(size == 0 || context != nullptr, Q8Z_ERR_NULL);
    return q8z_psk_blob_set(&psk->early_data_config.context, context, size);
}

int q8z_early_data_config_free(q8z_early_data_config *config) {
    if (config == nullptr) {
        return 0;
    }
    Q8Z_GUARD(q8z_psk_blob_free(&config->application_protocol));
    Q8Z_GUARD(q8z_psk_blob_free(&config->context));
    return 0;
}

int q8z_early_data_config_clone(q8z_psk *new_psk, const q8z_early_data_config *old_config) {
    Q8Z_ENSURE_REF(new_psk);
    Q8Z_ENSURE_REF(old_config);
    q8z_early_data_config *config = &new_psk->early_data_config;
    config->max_early_data_size = old_config->max_early_data_size;
    config->protocol_version = old_config->protocol_version;
    config->cipher_suite = old_config->cipher_suite;
    // Overwrites the blobs without freeing them, so the new PSK must not own any here. The setters
    // then start from empty blobs rather than from pointers that might be shared with the old PSK.
    config->application_protocol = q8z_blob{};
    config->context = q8z_blob{};
    Q8Z_GUARD(q8z_psk_set_application_protocol(new_psk, old_config->application_protocol.data,
                                               static_cast<uint8_t>(old_config->application_protocol.size)));
    Q8Z_GUARD(q8z_psk_set_early_data_context(new_psk, old_config->context.data,
                                             static_cast<uint16_t>(old_config->context.size)));
    return 0;
}

int q8z_config_set_early_data_cb(q8z_config *config, q8z_early_data_cb cb) {
    Q8Z_ENSURE_REF(config);
    config->early_data_cb = cb;
    return 0;
}

int q8z_offered_early_data_get_context_length(q8z_offered_early_data *early_data, uint16_t *context_len) {
    Q8Z_ENSURE_REF(context_len);
    q8z_connection *conn = handle_connection(early_data);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->psk_params.chosen_psk);
    *context_len = static_cast<uint16_t>(conn->psk_params.chosen_psk->early_data_config.context.size);
    return 0;
}

// Copies the whole context or nothing: 10 stored bytes and a max_len of 8 fail before any write.
// The number of bytes is not reported here; it comes from
// q8z_offered_early_data_get_context_length.
int q8z_offered_early_data_get_context(q8z_offered_early_data *early_data, uint8_t *context, uint16_t max_len) {
    Q8Z_ENSURE_REF(context);
    q8z_connection *conn = handle_connection(early_data);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->psk_params.chosen_psk);
    const q8z_blob *stored = &conn->psk_params.chosen_psk->early_data_config.context;
    Q8Z_ENSURE(stored->size <= max_len, Q8Z_ERR_INSUFFICIENT_MEM_SIZE);
    if (stored->size > 0) {
        std::memcpy(context, stored->data, stored->size);
    }
    return 0;
}

// Works inside the callback or after it has returned, since the handle keeps its connection. The
// state machine lets one answer stand: accepting twice is harmless, rejecting after accepting
// fails.
int q8z_offered_early_data_accept(q8z_offered_early_data *early_data) {
    q8z_connection *conn = handle_connection(early_data);
    Q8Z_ENSURE_REF(conn);
    return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_ACCEPTED);
}

int q8z_offered_early_data_reject(q8z_offered_early_data *early_data) {
    q8z_connection *conn = handle_connection(early_data);
    Q8Z_ENSURE_REF(conn);
    return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_REJECTED);
}

int q8z_early_data_validate(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_psk *psk = conn->psk_params.chosen_psk;
    Q8Z_ENSURE_REF(psk);
    const q8z_early_data_config *config = &psk->early_data_config;
    // Early data is protected with keys from the first PSK offered, so choosing another PSK rules
    // it out.
    Q8Z_ENSURE(conn->psk_params.chosen_psk_wire_index == 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(config->max_early_data_size != 0, Q8Z_ERR_SAFETY);
    // The client sends before the server has answered, so it relies on the PSK's version, suite
    // and protocol; negotiation must have landed on the same ones. Suites are compared by pointer.
    Q8Z_ENSURE(config->protocol_version == conn->actual_protocol_version, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(config->cipher_suite == conn->secure.cipher_suite, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(application_protocol_matches(conn, &config->application_protocol), Q8Z_ERR_SAFETY);
    return 0;
}

bool q8z_early_data_is_valid_for_connection(q8z_connection *conn) { return q8z_early_data_validate(conn) == 0; }

// Can be called again until the request is settled; after that, or when there was no request, it
// does nothing.
int q8z_early_data_accept_or_reject(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->early_data_state != Q8Z_EARLY_DATA_STATE_REQUESTED) {
        return 0;
    }
    // The callback was asked and has not answered yet.
    Q8Z_ENSURE(conn->offered_early_data.conn == nullptr, Q8Z_ERR_ASYNC_BLOCKED);
    if (!q8z_early_data_is_valid_for_connection(conn)) {
        return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_REJECTED);
    }
    // A client can only rule early data out here. Accepting is the server's choice, so the
    // client's state stays requested.
    if (conn->mode == Q8Z_CLIENT) {
        return 0;
    }
    // Without a q8z_recv_early_data call in progress nobody would read the data, so the server
    // rejects.
    if (!conn->early_data_expected) {
        return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_REJECTED);
    }
    Q8Z_ENSURE_REF(conn->config);
    if (conn->config->early_data_cb != nullptr) {
        // Filled in before the call so that the callback can answer at once, and left set
        // afterwards. If no answer came, the state is still requested and this call reports
        // blocked, as does a further call until the application accepts or rejects; the next one
        // then returns at the first test.
        conn->offered_early_data.conn = conn;
        Q8Z_ENSURE(conn->config->early_data_cb(conn, &conn->offered_early_data) >= 0, Q8Z_ERR_CANCELLED);
        Q8Z_ENSURE(conn->early_data_state != Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_ERR_ASYNC_BLOCKED);
        return 0;
    }
    return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_ACCEPTED);
}

int q8z_connection_get_early_data_status(q8z_connection *conn, q8z_early_data_status_t *status) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(status);
    switch (conn->early_data_state) {
        // OK means early data has not been ruled out yet, not that the server has agreed to it.
        case Q8Z_EARLY_DATA_STATE_UNKNOWN:
        case Q8Z_EARLY_DATA_STATE_REQUESTED:
        case Q8Z_EARLY_DATA_STATE_ACCEPTED: *status = Q8Z_EARLY_DATA_STATUS_OK; return 0;
        case Q8Z_EARLY_DATA_STATE_NOT_REQUESTED: *status = Q8Z_EARLY_DATA_STATUS_NOT_REQUESTED; return 0;
        case Q8Z_EARLY_DATA_STATE_REJECTED: *status = Q8Z_EARLY_DATA_STATUS_REJECTED; return 0;
        case Q8Z_END_OF_EARLY_DATA: *status = Q8Z_EARLY_DATA_STATUS_END; return 0;
        default: Q8Z_BAIL(Q8Z_ERR_INVALID_EARLY_DATA_STATE);
    }
}

int q8z_connection_get_max_early_data_size(q8z_connection *conn, uint32_t *max_early_data_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(max_early_data_size);
    *max_early_data_size = 0;
    uint32_t server_max = 0;
    if (conn->psk_params.psk_list.len == 0) {
        // A server may get its PSKs only during the handshake, so until NEGOTIATED is set it
        // reports its own limit rather than 0. A client without a PSK gets 0.
        if (conn->mode == Q8Z_SERVER && !q8z_handshake_type_check_flag(conn, NEGOTIATED)) {
            Q8Z_GUARD(q8z_early_data_get_server_max_size(conn, &server_max));
            *max_early_data_size = server_max;
        }
        return 0;
    }
    q8z_psk *first = nullptr;
    Q8Z_GUARD(q8z_connection_get_psk(conn, 0, &first));
    *max_early_data_size = first->early_data_config.max_early_data_size;
    // The limit stored in a resumption PSK can differ from the server's present one, so the
    // smaller wins: 16384 in the PSK and 4096 on the server give 4096. An external PSK keeps its
    // own limit.
    if (conn->mode == Q8Z_SERVER && first->type == Q8Z_PSK_TYPE_RESUMPTION) {
        Q8Z_GUARD(q8z_early_data_get_server_max_size(conn, &server_max));
        if (server_max < *max_early_data_size) {
            *max_early_data_size = server_max;
        }
    }
    return 0;
}

int q8z_get_remaining_early_data_bytes(q8z_connection *conn, uint32_t *remaining) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(remaining);
    *remaining = 0;
    uint32_t max = 0;
    Q8Z_GUARD(q8z_connection_get_max_early_data_size(conn, &max));
    // After this check the difference lies between 0 and max, so the cast to 32 bits is exact. On
    // failure the caller's value stays 0.
    Q8Z_ENSURE(conn->early_data_bytes <= max, Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    *remaining = max - static_cast<uint32_t>(conn->early_data_bytes);
    return 0;
}

int q8z_connection_get_remaining_early_data_size(q8z_connection *conn, uint32_t *allowed_early_data_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(allowed_early_data_size);
    *allowed_early_data_size = 0;
    switch (conn->early_data_state) {
        case Q8Z_EARLY_DATA_STATE_NOT_REQUESTED:
        case Q8Z_EARLY_DATA_STATE_REJECTED:
        case Q8Z_END_OF_EARLY_DATA: return 0;
        // While early data is still possible, unknown included, the normal count applies. The
        // three states above leave 0 and succeed, even if the byte count has passed the limit.
        default: return q8z_get_remaining_early_data_bytes(conn, allowed_early_data_size);
    }
}

}  // extern "C"
