// Alerts, ChangeCipherSpec, KeyUpdate and the post-handshake message dispatch. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/connection.h"
#include "q8z/stuffer.h"

#define Q8Z_TLS_ALERT_LEVEL_WARNING 1
#define Q8Z_TLS_ALERT_LEVEL_FATAL 2
#define Q8Z_TLS_ALERT_CLOSE_NOTIFY 0
#define Q8Z_TLS_ALERT_RECORD_OVERFLOW 22
#define Q8Z_TLS_ALERT_HANDSHAKE_FAILURE 40
#define Q8Z_TLS_ALERT_PROTOCOL_VERSION 70
#define Q8Z_TLS_ALERT_USER_CANCELED 90

#define Q8Z_KEY_UPDATE_LENGTH 1
#define Q8Z_KEY_UPDATE_MESSAGE_SIZE 5
#define Q8Z_KEY_UPDATE_NOT_REQUESTED 0
#define Q8Z_KEY_UPDATE_REQUESTED 1

extern "C" {

struct q8z_connection;

bool q8z_alerts_supported(struct q8z_connection *conn);
// Whether a received alert is tolerated: below TLS 1.3 a warning when the configuration ignores
// warnings; at TLS 1.3 only user_canceled.
bool q8z_handle_as_warning(struct q8z_connection *conn, uint8_t level, uint8_t description);
int q8z_process_alert_fragment(struct q8z_connection *conn);
int q8z_queue_reader_alert(struct q8z_connection *conn, uint8_t level, uint8_t description);
int q8z_queue_reader_unsupported_protocol_version_alert(struct q8z_connection *conn);
int q8z_queue_reader_handshake_failure_alert(struct q8z_connection *conn);
int q8z_queue_reader_record_overflow_alert(struct q8z_connection *conn);
int q8z_queue_writer_close_alert_warning(struct q8z_connection *conn);

// ChangeCipherSpec handlers (over the handshake io stuffer).
int q8z_ccs_send(struct q8z_connection *conn);
int q8z_basic_ccs_recv(struct q8z_connection *conn);
int q8z_client_ccs_recv(struct q8z_connection *conn);
int q8z_server_ccs_recv(struct q8z_connection *conn);

// KeyUpdate and post-handshake messages.
int q8z_key_update_write(struct q8z_blob *out);
int q8z_check_record_limit(struct q8z_connection *conn, struct q8z_blob *sequence_number);
int q8z_key_update_recv(struct q8z_connection *conn, struct q8z_stuffer *request);
int q8z_key_update_send(struct q8z_connection *conn, q8z_blocked_status *blocked);
int q8z_post_handshake_recv(struct q8z_connection *conn);
// True while the first part of a post-handshake message waits for the rest.
bool q8z_post_handshake_message_pending(struct q8z_connection *conn);
int q8z_post_handshake_send(struct q8z_connection *conn, q8z_blocked_status *blocked);

// Early data checks and accounting the record layer calls (built in tls/q8z_early_data_io.cpp;
// tls/q8z_early_data.h declares them too).
int q8z_early_data_validate_send(struct q8z_connection *conn, uint64_t bytes_to_send);
int q8z_early_data_validate_recv(struct q8z_connection *conn);
int q8z_early_data_record_bytes(struct q8z_connection *conn, int64_t count);
bool q8z_early_data_is_trial_decryption_allowed(struct q8z_connection *conn, uint8_t content_type);
int q8z_tls13_server_nst_send(struct q8z_connection *conn, q8z_blocked_status *blocked);
int q8z_tls13_server_nst_recv(struct q8z_connection *conn, struct q8z_stuffer *nst_stuffer);
// Whether a session may be kept in the configuration's cache: the cache is on and the connection
// does not authenticate clients.
bool q8z_allowed_to_cache_connection(struct q8z_connection *conn);

}  // extern "C"
