// TLS 1.3 secrets of a live connection: the key-schedule record over the connection's rolling
// secret stores, the KeyUpdate key step, sequence-number reset and the Finished MAC check. The
// per-message driver of the handshake arrives with the handshake state machine. Private to q8z.
#pragma once

#include <cstdint>

#include "crypto/q8z_tls13_key_schedule.h"
#include "q8z/connection.h"

extern "C" {

struct q8z_connection;

typedef enum {
    Q8Z_KEY_UPDATE_SENDING = 0,
    Q8Z_KEY_UPDATE_RECEIVING = 1,
} q8z_key_update_status;

// Secret types of the key log and secret callback.
typedef enum {
    Q8Z_CLIENT_EARLY_TRAFFIC_SECRET = 0,
    Q8Z_CLIENT_HANDSHAKE_TRAFFIC_SECRET = 1,
    Q8Z_SERVER_HANDSHAKE_TRAFFIC_SECRET = 2,
    Q8Z_CLIENT_APPLICATION_TRAFFIC_SECRET = 3,
    Q8Z_SERVER_APPLICATION_TRAFFIC_SECRET = 4,
} q8z_secret_type;

// q8z_tls13_keys_init_with_ref with the secure suite's PRF algorithm and the connection's two
// rolling-secret stores.
int q8z_tls13_keys_from_conn(struct q8z_tls13_keys *keys, struct q8z_connection *conn);
// Nothing to do up to TLS 1.2; the TLS 1.3 handshake steps come with the state machine
// (Q8Z_ERR_UNIMPLEMENTED until then).
int q8z_tls13_handle_secrets(struct q8z_connection *conn);
// The application traffic secret of mode's direction steps forward ("traffic upd"); its key and
// IV are installed for sending or receiving and its sequence number restarts at 0.
int q8z_update_application_traffic_keys(struct q8z_connection *conn, q8z_mode mode, q8z_key_update_status status);
int q8z_zero_sequence_number(struct q8z_connection *conn, q8z_mode mode);
int q8z_tls13_mac_verify(struct q8z_tls13_keys *keys, const struct q8z_blob *expected, const struct q8z_blob *received);

}  // extern "C"
