// Early data on the wire: the client's q8z_send_early_data and the server's q8z_recv_early_data,
// END_OF_EARLY_DATA, the checks that let application records move during the handshake, byte
// accounting against the limit and the server's trial decryption of early data it rejected.
#include <algorithm>
#include <limits>

#include "internal/macros.h"
#include "q8z/connection.h"
#include "q8z/psk.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_early_data.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_record.h"

namespace {

// A failed lookup counts as finished, so a connection whose current message cannot be determined
// gets no early-data treatment.
bool handshake_finished(q8z_connection *conn) {
    q8z_message_id message = APPLICATION_DATA;
    return q8z_conn_get_current_message_type(conn, &message) < 0 || message == APPLICATION_DATA;
}

bool is_blocking(int error) { return q8z_error_get_type(error) == Q8Z_ERR_T_BLOCKED; }

int send_early_data_impl(q8z_connection *conn, const uint8_t *data, ssize_t data_len, ssize_t *data_sent,
                         q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    *blocked = Q8Z_NOT_BLOCKED;
    Q8Z_ENSURE_REF(data_sent);
    *data_sent = 0;
    Q8Z_ENSURE(conn->mode != Q8Z_SERVER, Q8Z_ERR_SERVER_MODE);
    Q8Z_ENSURE(data_len >= 0, Q8Z_ERR_INVALID_ARGUMENT);
    Q8Z_ENSURE(data_len == 0 || data != nullptr, Q8Z_ERR_NULL);
    if (!q8z_early_data_can_continue(conn)) {
        return 0;
    }
    const int negotiate_rc = q8z_negotiate(conn, blocked);
    // q8z_send below can overwrite both q8z_errno and *blocked, so the handshake's outcome is kept
    // for the end.
    const int negotiate_error = q8z_errno;
    const q8z_blocked_status negotiate_blocked = *blocked;
    if (negotiate_rc < 0) {
        Q8Z_ENSURE(is_blocking(negotiate_error), negotiate_error);
        // Waiting for early data or for a read still leaves room to send; being blocked on
        // anything else, such as a write, ends the call here.
        Q8Z_ENSURE(negotiate_blocked == Q8Z_BLOCKED_ON_EARLY_DATA || negotiate_blocked == Q8Z_BLOCKED_ON_READ,
                   negotiate_error);
    }
    // Asked again because q8z_negotiate may have changed the state. A failed query counts as 0.
    uint32_t remaining = 0;
    if (q8z_connection_get_remaining_early_data_size(conn, &remaining) < 0) {
        remaining = 0;
    }
    // With 100 bytes remaining and 250 offered, at most 100 go out, and the caller sees the
    // shortfall in *data_sent.
    const ssize_t to_send = std::min<ssize_t>(remaining, data_len);
    if (to_send > 0) {
        const ssize_t sent = q8z_send(conn, data, to_send, blocked);
        if (sent < 0) {
            return -1;
        }
        *data_sent = sent;
    }
    *blocked = Q8Z_NOT_BLOCKED;
    if (negotiate_rc == 0) {
        return 0;
    }
    // A handshake that waits for early data is the expected outcome, and once no more may be sent
    // there is no reason to retry this function. Otherwise the handshake's blocked error is
    // returned, even though *data_sent may be above 0.
    if (negotiate_blocked == Q8Z_BLOCKED_ON_EARLY_DATA || !q8z_early_data_can_continue(conn)) {
        return 0;
    }
    *blocked = negotiate_blocked;
    Q8Z_BAIL(negotiate_error);
}

int recv_early_data_impl(q8z_connection *conn, uint8_t *data, ssize_t max_data_len, ssize_t *data_received,
                         q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    *blocked = Q8Z_NOT_BLOCKED;
    Q8Z_ENSURE_REF(data_received);
    *data_received = 0;
    Q8Z_ENSURE(conn->mode != Q8Z_CLIENT, Q8Z_ERR_CLIENT_MODE);
    Q8Z_ENSURE(max_data_len >= 0, Q8Z_ERR_INVALID_ARGUMENT);
    Q8Z_ENSURE(max_data_len == 0 || data != nullptr, Q8Z_ERR_NULL);
    if (!q8z_early_data_can_continue(conn)) {
        return 0;
    }
    // Each round either finishes the handshake, reads at least one byte, or returns.
    for (;;) {
        if (q8z_negotiate(conn, blocked) == 0) {
            return 0;
        }
        const int error = q8z_errno;
        Q8Z_ENSURE(is_blocking(error), error);
        // The buffer is full but the handshake is unfinished: the blocked error tells the caller
        // to come again, and *data_received still holds the bytes read by this call.
        if (*data_received >= max_data_len) {
            Q8Z_BAIL(error);
        }
        // The handshake waits for something other than early data. If more early data is still
        // possible the caller must retry; otherwise this call is complete.
        if (*blocked != Q8Z_BLOCKED_ON_EARLY_DATA) {
            if (!q8z_early_data_can_continue(conn)) {
                *blocked = Q8Z_NOT_BLOCKED;
                return 0;
            }
            Q8Z_BAIL(error);
        }
        const ssize_t got = q8z_recv(conn, data + *data_received, max_data_len - *data_received, blocked);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            // The peer closed: nothing more will come.
            return 0;
        }
        *data_received += got;
    }
}

}  // namespace

extern "C" {

bool q8z_is_early_data_io(q8z_connection *conn) {
    if (conn == nullptr || handshake_finished(conn)) {
        return false;
    }
    // The flag covers calls made before the state is settled. On a client, requested is enough
    // because it sends before the server answers; a server must have accepted.
    return conn->early_data_expected ||
           (conn->mode == Q8Z_CLIENT && conn->early_data_state == Q8Z_EARLY_DATA_STATE_REQUESTED) ||
           conn->early_data_state == Q8Z_EARLY_DATA_STATE_ACCEPTED || conn->early_data_state == Q8Z_END_OF_EARLY_DATA;
}

// Also false when the query fails, for example once early_data_bytes exceeds the limit.
bool q8z_early_data_can_continue(q8z_connection *conn) {
    uint32_t remaining = 0;
    return q8z_connection_get_remaining_early_data_size(conn, &remaining) == 0 && remaining > 0;
}

int q8z_early_data_record_bytes(q8z_connection *conn, int64_t count) {
    Q8Z_ENSURE_REF(conn);
    // Records a server skips after rejecting early data count as well, in or out of a receive
    // call, so that a client cannot make it skip without end.
    if (count <= 0 || !(q8z_is_early_data_io(conn) || q8z_early_data_is_trial_decryption_allowed(conn, TLS_APPLICATION_DATA))) {
        return 0;
    }
    const uint64_t add = static_cast<uint64_t>(count);
    // Tests the room left before adding, since the sum could wrap to a small number. The counter
    // then sticks at its maximum, above any 32-bit limit, so later checks fail too.
    if (add > std::numeric_limits<uint64_t>::max() - conn->early_data_bytes) {
        conn->early_data_bytes = std::numeric_limits<uint64_t>::max();
        Q8Z_BAIL(Q8Z_ERR_INTEGER_OVERFLOW);
    }
    // Counted even past the limit, so that every later call fails too.
    conn->early_data_bytes += add;
    uint32_t max = 0;
    Q8Z_GUARD(q8z_connection_get_max_early_data_size(conn, &max));
    Q8Z_ENSURE(conn->early_data_bytes <= max, Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    return 0;
}

int q8z_early_data_validate_send(q8z_connection *conn, uint64_t bytes_to_send) {
    Q8Z_ENSURE_REF(conn);
    if (!q8z_is_early_data_io(conn)) {
        return 0;
    }
    // A send made outside q8z_send_early_data while early data is still in play finds the flag
    // clear and fails here.
    Q8Z_ENSURE(conn->early_data_expected, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    Q8Z_ENSURE(conn->mode == Q8Z_CLIENT, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    Q8Z_ENSURE(conn->early_data_state == Q8Z_EARLY_DATA_STATE_REQUESTED ||
                   conn->early_data_state == Q8Z_EARLY_DATA_STATE_ACCEPTED,
               Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    uint32_t remaining = 0;
    Q8Z_GUARD(q8z_connection_get_remaining_early_data_size(conn, &remaining));
    // The whole amount must fit: 101 bytes with 100 remaining fail, rather than being cut to 100.
    Q8Z_ENSURE(bytes_to_send <= remaining, Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    return 0;
}

int q8z_early_data_validate_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (!q8z_is_early_data_io(conn)) {
        return 0;
    }
    Q8Z_ENSURE(conn->early_data_expected, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    Q8Z_ENSURE(conn->mode == Q8Z_SERVER, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    Q8Z_ENSURE(conn->early_data_state == Q8Z_EARLY_DATA_STATE_ACCEPTED, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    q8z_message_id message = APPLICATION_DATA;
    // Accepted is not enough: early data may be read only while the handshake's current message is
    // END_OF_EARLY_DATA.
    Q8Z_GUARD(q8z_conn_get_current_message_type(conn, &message));
    Q8Z_ENSURE(message == END_OF_EARLY_DATA, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    return 0;
}

// A client may have early data in flight before it learns of the rejection. The server may attempt
// such records and skip them, but only until the handshake is finished.
bool q8z_early_data_is_trial_decryption_allowed(q8z_connection *conn, uint8_t content_type) {
    return conn != nullptr && conn->mode == Q8Z_SERVER && conn->early_data_state == Q8Z_EARLY_DATA_STATE_REJECTED &&
           content_type == TLS_APPLICATION_DATA && !handshake_finished(conn);
}

int q8z_send_early_data(q8z_connection *conn, const uint8_t *data, ssize_t data_len, ssize_t *data_sent,
                        q8z_blocked_status *blocked) {
    // Set before the handshake runs, so that END_OF_EARLY_DATA is held back while there may be
    // more to send. A null conn fails here, before there is anything to clean up.
    Q8Z_GUARD(q8z_connection_set_early_data_expected(conn));
    const int rc = send_early_data_impl(conn, data, data_len, data_sent, blocked);
    // The flag is cleared whatever happened; the first failure is what the caller sees.
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    (void)q8z_connection_set_end_of_early_data(conn);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    return 0;
}

int q8z_recv_early_data(q8z_connection *conn, uint8_t *data, ssize_t max_data_len, ssize_t *data_received,
                        q8z_blocked_status *blocked) {
    // The flag has to be up before the handshake runs, because the server rejects a request when
    // it is clear.
    Q8Z_GUARD(q8z_connection_set_early_data_expected(conn));
    const int rc = recv_early_data_impl(conn, data, max_data_len, data_received, blocked);
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    (void)q8z_connection_set_end_of_early_data(conn);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    return 0;
}

int q8z_end_of_early_data_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // The wipe drops whatever was already written to the handshake buffer, so a later attempt
    // starts from an empty one. The state is untouched until then.
    if (conn->early_data_expected) {
        // Held back while the application is still inside q8z_send_early_data.
        Q8Z_GUARD(q8z_stuffer_wipe(&conn->handshake.io));
        Q8Z_BAIL(Q8Z_ERR_EARLY_DATA_BLOCKED);
    }
    return q8z_connection_set_early_data_state(conn, Q8Z_END_OF_EARLY_DATA);
}

int q8z_end_of_early_data_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->mode == Q8Z_SERVER, Q8Z_ERR_BAD_MESSAGE);
    // Moves on only from accepted; in requested or rejected the state machine returns an error.
    return q8z_connection_set_early_data_state(conn, Q8Z_END_OF_EARLY_DATA);
}

}  // extern "C"
