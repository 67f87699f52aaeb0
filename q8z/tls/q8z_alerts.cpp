// Alerts (assembly, the warning rule, queueing), ChangeCipherSpec, KeyUpdate and the messages a
// TLS 1.3 peer may send after the handshake; the early-data and ticket hooks of the record layer.
#include <algorithm>
#include <cstring>

#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_record.h"
#include "tls/q8z_ticket.h"
#include "tls/q8z_tls13_secrets.h"

extern "C" {

// QUIC carries TLS errors in its own frames, so no alert is read or queued there. A connection
// without a config counts as unsupported too.
bool q8z_alerts_supported(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && !conn->config->quic_enabled;
}

// Only a connection without client authentication may use the session cache. If the authentication
// type cannot be read, the answer is no as well.
bool q8z_allowed_to_cache_connection(q8z_connection *conn) {
    if (conn == nullptr || conn->config == nullptr) {
        return false;
    }
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    if (q8z_connection_get_client_auth_type(conn, &auth) < 0 || auth != Q8Z_CERT_AUTH_NONE) {
        return false;
    }
    return conn->config->use_session_cache;
}

// Decides whether an alert lets the connection go on. Below TLS 1.3 that takes both the warning
// level and a config that ignores warnings. In TLS 1.3 the level is not looked at, and
// user_canceled alone is tolerated. close_notify is dealt with by the caller before it asks.
bool q8z_handle_as_warning(q8z_connection *conn, uint8_t level, uint8_t description) {
    if (conn == nullptr) {
        return false;
    }
    if (q8z_connection_get_protocol_version(conn) < Q8Z_TLS13) {
        return level == Q8Z_TLS_ALERT_LEVEL_WARNING && conn->config != nullptr &&
               conn->config->alert_behavior == Q8Z_ALERT_IGNORE_WARNINGS;
    }
    return description == Q8Z_TLS_ALERT_USER_CANCELED;
}

// Collects an alert in alert_in, which outlives the call, because its two bytes may arrive in
// separate records. With one byte in the first record, want is 2 and n is 1, and the call returns
// 0; the next record then supplies the missing byte. Only a complete alert is acted on.
int q8z_process_alert_fragment(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->in) > 0, Q8Z_ERR_BAD_MESSAGE);
    // A tolerated warning empties alert_in, so a full buffer on entry means that a close_notify or
    // an error alert has already been received, and nothing may follow it.
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->alert_in) < Q8Z_ALERT_LENGTH, Q8Z_ERR_ALERT_PRESENT);
    Q8Z_ENSURE(q8z_alerts_supported(conn), Q8Z_ERR_BAD_MESSAGE);
    while (q8z_stuffer_data_available(&conn->in) > 0) {
        const uint32_t want = Q8Z_ALERT_LENGTH - q8z_stuffer_data_available(&conn->alert_in);
        const uint32_t n = std::min<uint32_t>(want, q8z_stuffer_data_available(&conn->in));
        Q8Z_GUARD(q8z_stuffer_copy(&conn->in, &conn->alert_in, n));
        if (q8z_stuffer_data_available(&conn->alert_in) == Q8Z_ALERT_LENGTH) {
            const uint8_t *alert = conn->alert_in.blob.data + conn->alert_in.read_cursor;
            const uint8_t level = alert[0];
            const uint8_t description = alert[1];
            // An orderly close is a success, not an error. The alert stays in alert_in, which
            // makes a later alert fail with Q8Z_ERR_ALERT_PRESENT.
            if (description == Q8Z_TLS_ALERT_CLOSE_NOTIFY) {
                conn->closed = 1;
                conn->close_notify_received = 1;
                return 0;
            }
            if (q8z_handle_as_warning(conn, level, description)) {
                // Emptying the buffer lets the next alert be collected from its first byte.
                Q8Z_GUARD(q8z_stuffer_rewrite(&conn->alert_in));
                return 0;
            }
            // A session that ended in an error alert is not resumed.
            if (q8z_allowed_to_cache_connection(conn) && conn->session_id_len > 0 &&
                conn->config->cache_delete != nullptr) {
                (void)conn->config->cache_delete(conn, conn->config->cache_delete_data, conn->session_id,
                                                 conn->session_id_len);
            }
            conn->closed = 1;
            Q8Z_BAIL(Q8Z_ERR_ALERT);
        }
    }
    return 0;
}

// The first alert wins: while one is waiting, a later one is dropped and the call still returns 0.
// The same holds where alerts are unsupported, so success does not mean that something was queued.
int q8z_queue_reader_alert(q8z_connection *conn, uint8_t level, uint8_t description) {
    Q8Z_ENSURE_REF(conn);
    if (q8z_stuffer_data_available(&conn->reader_alert_out) == 0 && q8z_alerts_supported(conn)) {
        Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->reader_alert_out, level));
        Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->reader_alert_out, description));
    }
    return 0;
}

int q8z_queue_reader_unsupported_protocol_version_alert(q8z_connection *conn) {
    return q8z_queue_reader_alert(conn, Q8Z_TLS_ALERT_LEVEL_FATAL, Q8Z_TLS_ALERT_PROTOCOL_VERSION);
}

int q8z_queue_reader_handshake_failure_alert(q8z_connection *conn) {
    return q8z_queue_reader_alert(conn, Q8Z_TLS_ALERT_LEVEL_FATAL, Q8Z_TLS_ALERT_HANDSHAKE_FAILURE);
}

int q8z_queue_reader_record_overflow_alert(q8z_connection *conn) {
    return q8z_queue_reader_alert(conn, Q8Z_TLS_ALERT_LEVEL_FATAL, Q8Z_TLS_ALERT_RECORD_OVERFLOW);
}

// Queues close_notify at most once. The waiting-bytes test alone would not ensure that, since the
// buffer is empty again after sending; close_notify_queued remembers it. An alert already waiting
// in the writer's buffer is not added to.
int q8z_queue_writer_close_alert_warning(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (q8z_stuffer_data_available(&conn->writer_alert_out) > 0 || conn->close_notify_queued ||
        !q8z_alerts_supported(conn)) {
        return 0;
    }
    Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->writer_alert_out, Q8Z_TLS_ALERT_LEVEL_WARNING));
    Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->writer_alert_out, Q8Z_TLS_ALERT_CLOSE_NOTIFY));
    conn->close_notify_queued = 1;
    return 0;
}

// ---- ChangeCipherSpec. ----

int q8z_ccs_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return q8z_stuffer_write_uint8(&conn->handshake.io, 1);
}

// The message body is a single byte that must be 1; other values are refused before the callers
// below touch any keys.
int q8z_basic_ccs_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    uint8_t type = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(&conn->handshake.io, &type));
    Q8Z_ENSURE(type == 1, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

// Switches the client's direction to the negotiated keys. The sequence number restarts at 0
// because the new keys count their own records, and the expected client Finished is computed
// before the switch. Any failure up to there leaves conn->client on its old parameters.
int q8z_client_ccs_recv(q8z_connection *conn) {
    Q8Z_GUARD(q8z_basic_ccs_recv(conn));
    std::memset(conn->secure.client_sequence_number, 0, Q8Z_TLS_SEQUENCE_NUM_LEN);
    Q8Z_GUARD(q8z_prf_client_finished(conn));
    conn->client = &conn->secure;
    // A half-received alert belongs to the old keys and must not be completed by a byte that
    // arrives under the new ones.
    Q8Z_GUARD(q8z_stuffer_rewrite(&conn->alert_in));
    return 0;
}

// The mirror of q8z_client_ccs_recv for the server's direction, with the same order of steps.
int q8z_server_ccs_recv(q8z_connection *conn) {
    Q8Z_GUARD(q8z_basic_ccs_recv(conn));
    std::memset(conn->secure.server_sequence_number, 0, Q8Z_TLS_SEQUENCE_NUM_LEN);
    Q8Z_GUARD(q8z_prf_server_finished(conn));
    conn->server = &conn->secure;
    Q8Z_GUARD(q8z_stuffer_rewrite(&conn->alert_in));
    return 0;
}

// ---- KeyUpdate. ----

int q8z_key_update_write(q8z_blob *out) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE(out->data != nullptr && out->size >= Q8Z_KEY_UPDATE_MESSAGE_SIZE, Q8Z_ERR_SAFETY);
    const uint8_t message[Q8Z_KEY_UPDATE_MESSAGE_SIZE] = {TLS_KEY_UPDATE, 0, 0, Q8Z_KEY_UPDATE_LENGTH,
                                                          Q8Z_KEY_UPDATE_NOT_REQUESTED};
    std::memcpy(out->data, message, sizeof(message));
    out->size = Q8Z_KEY_UPDATE_MESSAGE_SIZE;
    return 0;
}

// Marks a key update as owed once the sequence number reaches the cipher's limit: with a limit of
// 100, a count of 99 changes nothing and 100 sets the flag. It never clears the flag, so an update
// owed for another reason stays owed.
int q8z_check_record_limit(q8z_connection *conn, q8z_blob *sequence_number) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(sequence_number);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite->record_alg);
    uint64_t records = 0;
    Q8Z_GUARD(q8z_sequence_number_to_uint64(sequence_number, &records));
    // records + 1 above the limit, without overflowing at the top of the range.
    if (records >= conn->secure.cipher_suite->record_alg->encryption_limit) {
        conn->key_update_pending = 1;
    }
    return 0;
}

// Moves the peer's sending direction to its next keys at once, while an answer the peer asked for
// is only noted in key_update_pending. q8z_key_update_send writes it later, so receiving never
// writes to the connection.
int q8z_key_update_recv(q8z_connection *conn, q8z_stuffer *request) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(request);
    // QUIC changes keys by its own means and forbids the TLS KeyUpdate message.
    Q8Z_ENSURE(conn->config == nullptr || !conn->config->quic_enabled, Q8Z_ERR_BAD_MESSAGE);
    uint8_t key_update_request = 0;
    Q8Z_ENSURE(q8z_stuffer_data_available(request) == Q8Z_KEY_UPDATE_LENGTH, Q8Z_ERR_BAD_MESSAGE);
    Q8Z_GUARD(q8z_stuffer_read_uint8(request, &key_update_request));
    Q8Z_ENSURE(key_update_request == Q8Z_KEY_UPDATE_NOT_REQUESTED || key_update_request == Q8Z_KEY_UPDATE_REQUESTED,
               Q8Z_ERR_BAD_MESSAGE);
    // An update this side owes stays owed until it is sent: a later update_not_requested does not
    // cancel it (RFC 8446 section 4.6.3).
    if (key_update_request == Q8Z_KEY_UPDATE_REQUESTED) {
        conn->key_update_pending = 1;
    }
    // The peer's messages are protected with the keys of the opposite mode: on a client it is the
    // server's traffic keys that advance.
    const q8z_mode peer = conn->mode == Q8Z_CLIENT ? Q8Z_SERVER : Q8Z_CLIENT;
    return q8z_update_application_traffic_keys(conn, peer, Q8Z_KEY_UPDATE_RECEIVING);
}

int q8z_key_update_send(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    // The limit applies to what this side encrypts, so its own sequence number is the one checked.
    uint8_t *own_sequence =
        conn->mode == Q8Z_CLIENT ? conn->secure.client_sequence_number : conn->secure.server_sequence_number;
    q8z_blob sequence_number{};
    Q8Z_GUARD(q8z_blob_init(&sequence_number, own_sequence, Q8Z_TLS_SEQUENCE_NUM_LEN));
    Q8Z_GUARD(q8z_check_record_limit(conn, &sequence_number));
    // The flag may come from the limit check just made or from an earlier request by the peer; one
    // KeyUpdate settles both.
    if (!conn->key_update_pending) {
        return 0;
    }
    uint8_t message[Q8Z_KEY_UPDATE_MESSAGE_SIZE];
    q8z_blob key_update{};
    Q8Z_GUARD(q8z_blob_init(&key_update, message, sizeof(message)));
    Q8Z_GUARD(q8z_key_update_write(&key_update));
    Q8Z_GUARD(q8z_record_write(conn, TLS_HANDSHAKE, &key_update));
    // The KeyUpdate itself still travels under the old key.
    Q8Z_GUARD(q8z_update_application_traffic_keys(conn, conn->mode, Q8Z_KEY_UPDATE_SENDING));
    // Cleared only after the record is written and the keys have moved, so a failure before this
    // keeps the update owed. The flush comes last: if it blocks, a later call does not produce a
    // second KeyUpdate.
    conn->key_update_pending = 0;
    return q8z_flush(conn, blocked);
}

// ---- Post-handshake messages. ----

namespace {

// Sorts a complete message by type. Known handshake types that have no place after the handshake
// are refused, while types not listed are read past and ignored.
int post_handshake_message(q8z_connection *conn, uint8_t type, q8z_stuffer *message) {
    switch (type) {
        case TLS_KEY_UPDATE: return q8z_key_update_recv(conn, message);
        case TLS_SERVER_NEW_SESSION_TICKET: return q8z_tls13_server_nst_recv(conn, message);
        case TLS_HELLO_REQUEST:
        case TLS_CLIENT_HELLO:
        case TLS_SERVER_HELLO:
        case TLS_END_OF_EARLY_DATA:
        case TLS_ENCRYPTED_EXTENSIONS:
        case TLS_CERTIFICATE:
        case TLS_SERVER_KEY:
        case TLS_CERT_REQ:
        case TLS_SERVER_HELLO_DONE:
        case TLS_CERT_VERIFY:
        case TLS_CLIENT_KEY:
        case TLS_FINISHED:
        case TLS_SERVER_CERT_STATUS: Q8Z_BAIL(Q8Z_ERR_BAD_MESSAGE);
        default: return q8z_stuffer_skip_read(message, q8z_stuffer_data_available(message));
    }
}

// Moves up to want - held bytes of in into held; true when held then holds at least want bytes
// (the header step finds more once part of the body is held).
int take_up_to(q8z_stuffer *in, q8z_stuffer *held, uint32_t want, bool *complete) {
    const uint32_t have = q8z_stuffer_data_available(held);
    const uint32_t n = std::min<uint32_t>(want - std::min(want, have), q8z_stuffer_data_available(in));
    Q8Z_GUARD(q8z_stuffer_copy(in, held, n));
    *complete = q8z_stuffer_data_available(held) >= want;
    return 0;
}

}  // namespace

// True while part of a message is held for the next record, as q8z_post_handshake_recv empties the
// buffer after each complete one.
bool q8z_post_handshake_message_pending(q8z_connection *conn) {
    return conn != nullptr && q8z_stuffer_data_available(&conn->post_handshake_in) > 0;
}

// Rebuilds handshake messages from the record stream and handles each once it is whole. One record
// may hold several messages, and one message may cover several records, so a return of 0 may just
// mean that more input is needed.
int q8z_post_handshake_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Renegotiation and other late handshake messages are refused below TLS 1.3.
    Q8Z_ENSURE(conn->actual_protocol_version == Q8Z_TLS13, Q8Z_ERR_BAD_MESSAGE);
    q8z_stuffer *in = &conn->in;
    // Handshake records are never empty (RFC 8446 section 5.1): one is an unexpected message,
    // not the start of one still to come.
    Q8Z_ENSURE(q8z_stuffer_data_available(in) > 0, Q8Z_ERR_BAD_MESSAGE);
    // A message may continue over the next records (of the same key): its first part waits here.
    q8z_stuffer *held = &conn->post_handshake_in;
    if (!held->growable) {
        Q8Z_GUARD(q8z_stuffer_growable_alloc(held, 0));
    }
    while (q8z_stuffer_data_available(in) > 0) {
        bool complete = false;
        Q8Z_GUARD(take_up_to(in, held, Q8Z_TLS_HANDSHAKE_HEADER_LENGTH, &complete));
        if (!complete) {
            return 0;
        }
        // The header is read after the copy, since a growing buffer may move. Type and length are
        // taken out by value because the next take_up_to may move it again.
        const uint8_t *header = held->blob.data + held->read_cursor;
        const uint8_t type = header[0];
        // The length is 24 bits, big-endian: bytes 0, 1, 4 give 260.
        const uint32_t length = (static_cast<uint32_t>(header[1]) << 16) | (header[2] << 8) | header[3];
        // Refusing an oversized length before the body is collected bounds how far the held buffer
        // can grow.
        Q8Z_ENSURE(length <= Q8Z_MAXIMUM_HANDSHAKE_MESSAGE_LENGTH, Q8Z_ERR_BAD_MESSAGE);
        // The header is still unread in held, so it counts toward the target: a one-byte body
        // needs 5 bytes. It stays there until the body is complete, so that a later call can read
        // the length again.
        Q8Z_GUARD(take_up_to(in, held, Q8Z_TLS_HANDSHAKE_HEADER_LENGTH + length, &complete));
        if (!complete) {
            return 0;
        }
        Q8Z_GUARD(q8z_stuffer_skip_read(held, Q8Z_TLS_HANDSHAKE_HEADER_LENGTH));
        // held now contains exactly one body, because nothing beyond it was taken from the record;
        // handlers may treat the available bytes as the message size.
        const int rc = post_handshake_message(conn, type, held);
        // The handler's error and its location are saved before the wipe and set again after it,
        // so the caller gets the handler's failure. The wipe runs on success and failure alike and
        // leaves the buffer empty for the next message.
        const int error = q8z_errno;
        const char *site = q8z_debug_str_get();
        Q8Z_GUARD(q8z_stuffer_wipe(held));
        if (rc < 0) {
            q8z_error_set_without_trace(error, site);
            return -1;
        }
        // The peer's keys have changed: a message in the rest of this record would span the change.
        if (type == TLS_KEY_UPDATE) {
            Q8Z_ENSURE(q8z_stuffer_data_available(in) == 0, Q8Z_ERR_BAD_MESSAGE);
        }
    }
    return 0;
}

// An owed KeyUpdate goes first, so tickets written after it travel under the new keys. If it
// fails, no ticket is attempted.
int q8z_post_handshake_send(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_key_update_send(conn, blocked));
    Q8Z_GUARD(q8z_tls13_server_nst_send(conn, blocked));
    return 0;
}

// ---- TLS 1.3 tickets after the handshake: the cases reachable without them. ----

}  // extern "C"
