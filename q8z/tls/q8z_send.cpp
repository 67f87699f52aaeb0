// Sending: flushing queued records and alerts, and application data through q8z_send with its
// record sizing, the 1/n-1 split of TLS 1.0 CBC clients and the retry contract.
#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/macros.h"
#include "q8z/connection.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

extern "C" {

// Returns 0 only once the output buffer is empty and no alert is left to send. A failure leaves
// the unsent bytes, the flags and any alert not yet turned into a record in the connection, so a
// later call picks up where this one stopped. *blocked stays Q8Z_BLOCKED_ON_WRITE on errors raised
// after the argument checks, not just on a full socket.
int q8z_flush(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    *blocked = Q8Z_BLOCKED_ON_WRITE;
    // Each pass sends out, then the next queued alert (the reader's first); bounded by the two
    // alert slots.
    for (int pass = 0; pass < 3; ++pass) {
        while (q8z_stuffer_data_available(&conn->out) > 0) {
            // Cleared first so that an EAGAIN left by some earlier call cannot make a hard failure
            // look like a retryable one.
            errno = 0;
            const int w = q8z_connection_send_stuffer(&conn->out, conn, q8z_stuffer_data_available(&conn->out));
            if (w < 0) {
                // Saved at once, before other code can change errno. Only a would-block result
                // maps to Q8Z_ERR_IO_BLOCKED, on which callers may retry.
                const int saved_errno = errno;
                Q8Z_ENSURE(saved_errno != EAGAIN && saved_errno != EWOULDBLOCK, Q8Z_ERR_IO_BLOCKED);
                Q8Z_BAIL(Q8Z_ERR_IO);
            }
            conn->wire_bytes_out += static_cast<uint64_t>(w);
        }
        // Tested only after the loop above has drained the buffer, so the connection counts as
        // closed when the alert's record is fully out. If that record blocks, closing stays set
        // and the flush that finishes it sets closed.
        if (conn->closing) {
            conn->closed = 1;
        }
        Q8Z_GUARD(q8z_stuffer_rewrite(&conn->out));
        q8z_stuffer *queued = nullptr;
        if (q8z_stuffer_data_available(&conn->reader_alert_out) == Q8Z_ALERT_LENGTH) {
            queued = &conn->reader_alert_out;
        } else if (q8z_stuffer_data_available(&conn->writer_alert_out) == Q8Z_ALERT_LENGTH) {
            queued = &conn->writer_alert_out;
        }
        if (queued == nullptr) {
            break;
        }
        q8z_blob alert{};
        Q8Z_GUARD(q8z_blob_init(&alert, queued->blob.data + queued->read_cursor, Q8Z_ALERT_LENGTH));
        Q8Z_GUARD(q8z_record_write(conn, TLS_ALERT, &alert));
        // The slot is emptied only after its record was written; a failed write keeps the alert
        // queued for the next flush.
        Q8Z_GUARD(q8z_stuffer_rewrite(queued));
        conn->closing = 1;
    }
    *blocked = Q8Z_NOT_BLOCKED;
    return 0;
}

// Can be called again after a blocked attempt: close_notify_queued lets it through even when a
// flush has already marked the connection closed.
int q8z_shutdown(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    *blocked = Q8Z_NOT_BLOCKED;
    Q8Z_ENSURE(conn->config == nullptr || !conn->config->quic_enabled, Q8Z_ERR_UNSUPPORTED_WITH_QUIC);
    Q8Z_ENSURE(!conn->handshake.paused, Q8Z_ERR_SHUTDOWN_PAUSED);
    // Closed by the peer's close_notify: answered with ours. Closed by an error or a fatal alert:
    // nothing more is sent.
    Q8Z_ENSURE(!conn->closed || conn->close_notify_received || conn->close_notify_queued, Q8Z_ERR_CLOSED);
    Q8Z_ENSURE(!conn->send_in_use, Q8Z_ERR_REENTRANCY);
    // From here on errors are kept in rc instead of returning early, because leaving with
    // send_in_use set would make later sends fail with Q8Z_ERR_REENTRANCY.
    conn->send_in_use = 1;
    int rc = q8z_queue_writer_close_alert_warning(conn);
    if (rc == 0) {
        rc = q8z_flush(conn, blocked);
    }
    conn->send_in_use = 0;
    return rc;
}

}  // extern "C"

namespace {

// Looks at the parameters this side writes with: the client's for a client, the server's for a
// server. Missing parameters, suite or record algorithm count as not CBC.
bool is_cbc(const q8z_connection *conn) {
    const q8z_crypto_parameters *w = conn->mode == Q8Z_CLIENT ? conn->client : conn->server;
    if (w == nullptr || w->cipher_suite == nullptr || w->cipher_suite->record_alg == nullptr) {
        return false;
    }
    const q8z_cipher_type type = w->cipher_suite->record_alg->cipher->type;
    return type == Q8Z_CBC || type == Q8Z_COMPOSITE;
}

// The caller must hold send_in_use. Progress lives in current_user_data_consumed: bytes already
// turned into records but not yet reported to the caller.
ssize_t sendv_with_offset(q8z_connection *conn, const iovec *bufs, ssize_t count, ssize_t offs,
                          q8z_blocked_status *blocked) {
    Q8Z_ENSURE(!conn->closed, Q8Z_ERR_CLOSED);
    Q8Z_ENSURE(conn->config == nullptr || !conn->config->quic_enabled, Q8Z_ERR_UNSUPPORTED_WITH_QUIC);
    Q8Z_ENSURE(count >= 0 && offs >= 0, Q8Z_ERR_INVALID_ARGUMENT);
    Q8Z_ENSURE(bufs != nullptr || count == 0, Q8Z_ERR_NULL);

    // Records of an earlier, blocked call leave first.
    Q8Z_GUARD(q8z_flush(conn, blocked));
    // The flush succeeded, so bytes a blocked call had put into records are out now and count as
    // sent in this call.
    uint64_t sent = conn->current_user_data_consumed;
    *blocked = Q8Z_BLOCKED_ON_WRITE;

    // Skip the buffers the offset covers.
    ssize_t first = 0;
    uint64_t offset = static_cast<uint64_t>(offs);
    // With buffers of 5 and 10 bytes and an offset of 7, first becomes 1 and offset 2. An offset
    // equal to a buffer's length skips that buffer whole.
    while (first < count && offset >= bufs[first].iov_len) {
        offset -= bufs[first].iov_len;
        ++first;
    }
    uint64_t total = 0;
    for (ssize_t i = first; i < count; ++i) {
        total += bufs[i].iov_len;
    }
    // Only an offset past the end of the data fails here; one exactly at the end gives total 0 and
    // a return of 0.
    Q8Z_ENSURE(total >= offset, Q8Z_ERR_INVALID_ARGUMENT);
    total -= offset;
    Q8Z_ENSURE(total <= static_cast<uint64_t>(SSIZE_MAX), Q8Z_ERR_INVALID_ARGUMENT);
    // A retry must present at least the bytes already in records, starting at the same data; a
    // shorter one would leave the count beyond the end.
    Q8Z_ENSURE(conn->current_user_data_consumed <= total, Q8Z_ERR_SEND_SIZE);
    Q8Z_GUARD(q8z_early_data_validate_send(conn, total));

    if (conn->dynamic_record_timeout_threshold > 0) {
        uint64_t elapsed = 0;
        Q8Z_GUARD(q8z_timer_elapsed(conn->config, &conn->write_timer, &elapsed));
        // After a long enough pause the byte count restarts, so records become small again. The
        // cast widens the product to 64 bits before it can wrap.
        if (elapsed - conn->last_write_elapsed >
            static_cast<uint64_t>(conn->dynamic_record_timeout_threshold) * 1000000000ULL) {
            conn->active_application_bytes_consumed = 0;
        }
        conn->last_write_elapsed = elapsed;
    }

    uint16_t max_payload = 0;
    Q8Z_GUARD(q8z_record_max_write_payload_size(conn, &max_payload));
    const iovec *from = bufs + first;
    const ssize_t from_count = count - first;
    // Each record takes at least one caller byte, so this ends within total passes.
    while (conn->current_user_data_consumed < total) {
        uint64_t n = std::min<uint64_t>(total - conn->current_user_data_consumed, max_payload);
        // Small records are used until the threshold is passed; n ends as the least of the
        // remaining bytes, the maximum and the minimum payload.
        if (conn->active_application_bytes_consumed < conn->dynamic_record_resize_threshold) {
            uint16_t min_payload = 0;
            Q8Z_GUARD(q8z_record_min_write_payload_size(conn, &min_payload));
            n = std::min<uint64_t>(n, min_payload);
        }
        if (conn->mode == Q8Z_CLIENT && conn->actual_protocol_version <= Q8Z_TLS10 && is_cbc(conn) &&
            conn->current_user_data_consumed == 0 && n > 1) {
            // 1/n-1 split: the first record's IV is unknowable to an observer of the previous one.
            n = 1;
        }
        Q8Z_GUARD(q8z_stuffer_rewrite(&conn->out));
        Q8Z_GUARD(q8z_post_handshake_send(conn, blocked));
        const int written = q8z_record_writev(conn, TLS_APPLICATION_DATA, from, static_cast<int>(from_count),
                                              offset + conn->current_user_data_consumed, n);
        Q8Z_GUARD(written);
        // Advanced before the flush because the record already exists: if the flush blocks, the
        // next call must send that record, not build a second one from the same bytes.
        conn->current_user_data_consumed += static_cast<uint64_t>(written);
        conn->active_application_bytes_consumed += static_cast<uint64_t>(written);
        if (q8z_flush(conn, blocked) < 0) {
            if (q8z_errno == Q8Z_ERR_IO_BLOCKED && sent > 0) {
                // Reports the flushed bytes and keeps the blocked record's. With 30000 bytes and a
                // 16000 maximum, the second record blocking returns 16000 and leaves 14000
                // consumed; the retry with the last 14000 bytes only flushes and returns 14000.
                conn->current_user_data_consumed -= sent;
                return static_cast<ssize_t>(sent);
            }
            // With nothing reported the count is kept, so the caller repeats the call with the
            // same data.
            return -1;
        }
        sent = conn->current_user_data_consumed;
    }
    conn->current_user_data_consumed = 0;
    *blocked = Q8Z_NOT_BLOCKED;
    Q8Z_GUARD(q8z_early_data_record_bytes(conn, static_cast<int64_t>(total)));
    // Includes bytes a previous call put into a record but did not report, so the caller's sum
    // over calls comes out right.
    return static_cast<ssize_t>(total);
}

}  // namespace

extern "C" {

ssize_t q8z_sendv_with_offset(q8z_connection *conn, const iovec *bufs, ssize_t count, ssize_t offs,
                              q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    Q8Z_ENSURE(!conn->send_in_use, Q8Z_ERR_REENTRANCY);
    // The inner function has many early returns; wrapping it gives one place that clears the flag
    // whatever the outcome.
    conn->send_in_use = 1;
    const ssize_t rc = sendv_with_offset(conn, bufs, count, offs, blocked);
    conn->send_in_use = 0;
    return rc;
}

ssize_t q8z_sendv(q8z_connection *conn, const iovec *bufs, ssize_t count, q8z_blocked_status *blocked) {
    return q8z_sendv_with_offset(conn, bufs, count, 0, blocked);
}

ssize_t q8z_send(q8z_connection *conn, const void *buf, ssize_t size, q8z_blocked_status *blocked) {
    Q8Z_ENSURE(size >= 0, Q8Z_ERR_INVALID_ARGUMENT);
    iovec iov{const_cast<void *>(buf), static_cast<size_t>(size)};
    return q8z_sendv_with_offset(conn, &iov, 1, 0, blocked);
}

}  // extern "C"
