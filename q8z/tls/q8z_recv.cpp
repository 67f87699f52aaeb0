// Receiving application data: q8z_recv (at most one record's data per call), q8z_peek and the
// wait for the peer's close_notify.
#include <algorithm>
#include <cerrno>

#include "internal/macros.h"
#include "q8z/connection.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {

int discard_record(q8z_connection *conn) {
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->header_in));
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->in));
    conn->in_decrypted = 0;
    return 0;
}

void forget_session(q8z_connection *conn) {
    if (q8z_allowed_to_cache_connection(conn) && conn->session_id_len > 0 && conn->config->cache_delete != nullptr) {
        (void)conn->config->cache_delete(conn, conn->config->cache_delete_data, conn->session_id, conn->session_id_len);
    }
}

// A fatal alert that the failed read queued (record_overflow) goes to the peer before the call
// reports the failure; the failure stays the thread's error whatever the sending does.
void send_queued_alert(q8z_connection *conn) {
    if (q8z_stuffer_data_available(&conn->reader_alert_out) == 0) {
        return;
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    const int saved_errno = errno;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    (void)q8z_flush(conn, &blocked);
    errno = saved_errno;
    q8z_error_set_without_trace(error, site);
}

// An unexpected record: the connection fails (under blinding, as other bad input does).
int fail_connection(q8z_connection *conn) {
    q8z_error_raise(Q8Z_ERR_BAD_MESSAGE, Q8Z_SITE);
    q8z_connection *c = conn;
    Q8Z_GUARD(q8z_connection_apply_error_blinding(&c));
    return -1;
}

ssize_t recv_impl(q8z_connection *conn, uint8_t *buf, ssize_t size, q8z_blocked_status *blocked) {
    if (conn->closed) {
        // 0 is the end the peer announced with its close_notify, or the one this side chose with
        // its own. A stream cut off without close_notify, and a connection ended by a failure or
        // a fatal alert, stay told apart from it on every later call.
        if (conn->closed_without_close_notify || !(conn->close_notify_received || conn->close_notify_queued)) {
            *blocked = Q8Z_NOT_BLOCKED;
            Q8Z_BAIL(conn->closed_without_close_notify ? Q8Z_ERR_SHUTDOWN_CLOSED : Q8Z_ERR_CLOSED);
        }
        return 0;
    }
    *blocked = Q8Z_BLOCKED_ON_READ;
    Q8Z_ENSURE(conn->config == nullptr || !conn->config->quic_enabled, Q8Z_ERR_UNSUPPORTED_WITH_QUIC);
    Q8Z_GUARD(q8z_early_data_validate_recv(conn));

    ssize_t bytes = 0;
    while (size > bytes && !conn->closed) {
        uint8_t record_type = 0;
        int is_sslv2 = 0;
        if (q8z_read_full_record(conn, &record_type, &is_sslv2) < 0) {
            const int error = q8z_errno;
            if (error == Q8Z_ERR_CLOSED) {
                *blocked = Q8Z_NOT_BLOCKED;
                if (bytes > 0) {
                    return bytes;
                }
                // The transport ended, but the peer never said it had finished: the data may
                // have been cut short. The session is kept (RFC 5246 section 7.2.1).
                conn->closed_without_close_notify = 1;
                Q8Z_BAIL(Q8Z_ERR_SHUTDOWN_CLOSED);
            }
            if (error == Q8Z_ERR_IO_BLOCKED && bytes > 0) {
                q8z_errno = Q8Z_ERR_OK;
                return bytes;
            }
            if (q8z_error_get_type(error) != Q8Z_ERR_T_BLOCKED) {
                forget_session(conn);
                send_queued_alert(conn);
            }
            return -1;
        }
        if (is_sslv2) {
            // An SSLv2 hello is only ever the first record of a connection: this one is no
            // record of the connection, which fails as after any other bad record.
            return fail_connection(conn);
        }
        if (record_type != TLS_HANDSHAKE && q8z_post_handshake_message_pending(conn)) {
            // Nothing may come between the parts of a post-handshake message.
            return fail_connection(conn);
        }
        if (record_type != TLS_APPLICATION_DATA) {
            if (record_type == TLS_ALERT) {
                Q8Z_GUARD(q8z_process_alert_fragment(conn));
                Q8Z_GUARD(q8z_flush(conn, blocked));
                *blocked = Q8Z_BLOCKED_ON_READ;
            } else if (record_type != TLS_HANDSHAKE) {
                // A content type this protocol does not define here.
                return fail_connection(conn);
            } else if (q8z_post_handshake_recv(conn) < 0) {
                q8z_connection *c = conn;
                Q8Z_GUARD(q8z_connection_apply_error_blinding(&c));
                return -1;
            }
            Q8Z_GUARD(discard_record(conn));
            continue;
        }
        const uint32_t available = q8z_stuffer_data_available(&conn->in);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(size - bytes), available));
        if (n == available) {
            // The rest of the record: the discard below wipes all of it at once.
            Q8Z_GUARD(q8z_stuffer_read_bytes(&conn->in, buf + bytes, n));
            bytes += n;
            Q8Z_GUARD(discard_record(conn));
        } else {
            Q8Z_GUARD(q8z_stuffer_erase_and_read_bytes(&conn->in, buf + bytes, n));
            bytes += n;
        }
        if (bytes > 0) {
            break;
        }
    }
    if (q8z_stuffer_data_available(&conn->in) == 0) {
        *blocked = Q8Z_NOT_BLOCKED;
    }
    Q8Z_GUARD(q8z_early_data_record_bytes(conn, bytes));
    return bytes;
}

}  // namespace

extern "C" {

ssize_t q8z_recv(q8z_connection *conn, void *buf, ssize_t size, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    Q8Z_ENSURE(size >= 0, Q8Z_ERR_INVALID_ARGUMENT);
    Q8Z_ENSURE(buf != nullptr || size == 0, Q8Z_ERR_NULL);
    Q8Z_ENSURE(!conn->recv_in_use, Q8Z_ERR_REENTRANCY);
    conn->recv_in_use = 1;
    const ssize_t rc = recv_impl(conn, static_cast<uint8_t *>(buf), size, blocked);
    conn->recv_in_use = 0;
    return rc;
}

uint32_t q8z_peek(q8z_connection *conn) {
    if (conn == nullptr) {
        return 0;
    }
    return q8z_stuffer_data_available(&conn->in);
}

int q8z_recv_close_notify(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    *blocked = Q8Z_BLOCKED_ON_READ;
    uint8_t record_type = 0;
    int is_sslv2 = 0;
    Q8Z_GUARD(q8z_read_full_record(conn, &record_type, &is_sslv2));
    if (is_sslv2) {
        return fail_connection(conn);
    }
    if (record_type != TLS_ALERT) {
        // Not the close_notify: the record is dropped (it is not application data to deliver).
        Q8Z_GUARD(discard_record(conn));
        Q8Z_BAIL(Q8Z_ERR_SHUTDOWN_RECORD_TYPE);
    }
    Q8Z_GUARD(q8z_process_alert_fragment(conn));
    Q8Z_GUARD(discard_record(conn));
    *blocked = Q8Z_NOT_BLOCKED;
    return 0;
}

}  // extern "C"
