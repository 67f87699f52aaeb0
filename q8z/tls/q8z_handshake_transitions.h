// The handshake state machine: the message tables (content type, message type, writer and the
// handler of each role for every message), the sequence tables of the TLS 1.0-1.2 and TLS 1.3
// handshake types, the negotiate loop and its read, write and retry steps, and the handlers of
// the handshake messages it calls. Private to q8z; q8z_negotiate is public (q8z/connection.h).
#pragma once

#include <array>
#include <cstdint>

#include "q8z/connection.h"
#include "tls/q8z_handshake.h"

#define Q8Z_MAX_HANDSHAKE_MESSAGES 32
#define Q8Z_HANDSHAKE_TYPE_COUNT 256
// The longest handshake-type name: every TLS 1.3 flag name joined by bars.
#define Q8Z_MAX_HANDSHAKE_TYPE_NAME_LEN 123

extern "C" {

struct q8z_connection;

typedef int (*q8z_handshake_handler)(struct q8z_connection *conn);

struct q8z_handshake_action {
    uint8_t record_type;
    uint8_t message_type;
    char writer; // 'C', 'S', or 'B' (both: the handshake is over)
    q8z_handshake_handler handler[2]; // indexed by q8z_mode: server 0, client 1
};

extern const struct q8z_handshake_action q8z_state_machine[APPLICATION_DATA + 1];
extern const struct q8z_handshake_action q8z_tls13_state_machine[APPLICATION_DATA + 1];
extern const char *const q8z_message_names[APPLICATION_DATA + 1];

// The current state: the message-table row of the current message (table of the negotiated
// version).
const struct q8z_handshake_action *q8z_conn_current_state(struct q8z_connection *conn);

// Types and positions.
int q8z_conn_set_handshake_type(struct q8z_connection *conn);
int q8z_conn_set_tls13_handshake_type(struct q8z_connection *conn);
int q8z_conn_set_handshake_no_client_cert(struct q8z_connection *conn);
int q8z_set_hello_retry_required(struct q8z_connection *conn);
bool q8z_is_hello_retry_message(struct q8z_connection *conn);
bool q8z_is_hello_retry_handshake(struct q8z_connection *conn);
int q8z_generate_new_client_session_id(struct q8z_connection *conn);
int q8z_try_delete_session_cache(struct q8z_connection *conn);
int q8z_advance_message(struct q8z_connection *conn);
// Runs q8z_negotiate until the given message is the current one (0) or it cannot go on (-1).
int q8z_negotiate_until_message(struct q8z_connection *conn, q8z_blocked_status *blocked, q8z_message_id end_message);
// Reads, writes or discards records (the steps of q8z_negotiate).
int q8z_handshake_write_io(struct q8z_connection *conn);
int q8z_handshake_read_io(struct q8z_connection *conn);
int q8z_read_full_handshake_message(struct q8z_connection *conn, uint8_t *message_type);
int q8z_wipe_record(struct q8z_connection *conn);

// Handlers of the TLS 1.0-1.2 messages.
int q8z_establish_session(struct q8z_connection *conn);
int q8z_client_hello_send(struct q8z_connection *conn);
int q8z_client_hello_recv(struct q8z_connection *conn);
int q8z_server_hello_send(struct q8z_connection *conn);
int q8z_server_hello_recv(struct q8z_connection *conn);
int q8z_server_hello_retry_send(struct q8z_connection *conn);
int q8z_server_hello_retry_recv(struct q8z_connection *conn);
int q8z_server_cert_send(struct q8z_connection *conn);
int q8z_server_cert_recv(struct q8z_connection *conn);
int q8z_client_cert_send(struct q8z_connection *conn);
int q8z_client_cert_recv(struct q8z_connection *conn);
int q8z_cert_req_send(struct q8z_connection *conn);
int q8z_cert_req_recv(struct q8z_connection *conn);
int q8z_tls13_cert_req_send(struct q8z_connection *conn);
int q8z_tls13_cert_req_recv(struct q8z_connection *conn);
int q8z_server_done_send(struct q8z_connection *conn);
int q8z_server_done_recv(struct q8z_connection *conn);
int q8z_server_key_send(struct q8z_connection *conn);
int q8z_server_key_recv(struct q8z_connection *conn);
int q8z_client_key_send(struct q8z_connection *conn);
int q8z_client_key_recv(struct q8z_connection *conn);
int q8z_client_cert_verify_send(struct q8z_connection *conn);
int q8z_client_cert_verify_recv(struct q8z_connection *conn);
int q8z_tls13_cert_verify_send(struct q8z_connection *conn);
int q8z_tls13_cert_verify_recv(struct q8z_connection *conn);
int q8z_client_finished_send(struct q8z_connection *conn);
int q8z_client_finished_recv(struct q8z_connection *conn);
int q8z_server_finished_send(struct q8z_connection *conn);
int q8z_server_finished_recv(struct q8z_connection *conn);
int q8z_tls13_client_finished_send(struct q8z_connection *conn);
int q8z_tls13_client_finished_recv(struct q8z_connection *conn);
int q8z_tls13_server_finished_send(struct q8z_connection *conn);
int q8z_tls13_server_finished_recv(struct q8z_connection *conn);
// Handlers of the TLS 1.2 NewSessionTicket, EncryptedExtensions and EndOfEarlyData messages. The
// certificate-status pair is in tls/q8z_kex.h.
int q8z_server_nst_send(struct q8z_connection *conn);
int q8z_server_nst_recv(struct q8z_connection *conn);
int q8z_encrypted_extensions_send(struct q8z_connection *conn);
int q8z_encrypted_extensions_recv(struct q8z_connection *conn);
int q8z_end_of_early_data_send(struct q8z_connection *conn);
int q8z_end_of_early_data_recv(struct q8z_connection *conn);

// TLS 1.3 at or above the connection's version, outside QUIC mode.
bool q8z_is_middlebox_compat_enabled(struct q8z_connection *conn);

}  // extern "C"

// The sequence tables: one row of message ids per handshake type.
using q8z_handshake_sequence = std::array<uint8_t, Q8Z_MAX_HANDSHAKE_MESSAGES>;
using q8z_handshake_sequence_table = std::array<q8z_handshake_sequence, Q8Z_HANDSHAKE_TYPE_COUNT>;
extern const q8z_handshake_sequence_table q8z_handshakes;
extern const q8z_handshake_sequence_table q8z_tls13_handshakes;
