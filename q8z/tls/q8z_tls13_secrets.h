// TLS 1.3 secrets of a live connection: the key-schedule record over the connection's rolling
// secret stores, the per-message driver of the handshake, the KeyUpdate key step, sequence-number
// reset and the Finished MAC check. Private to q8z.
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
// Called after every handshake message (written and flushed, or read and hashed): nothing up to
// TLS 1.2; in TLS 1.3 the key-schedule steps of that message for the connection's role
// (q8z_tls13_handshake_secrets.cpp).
int q8z_tls13_handle_secrets(struct q8z_connection *conn);
int q8z_tls13_client_handle_secrets(struct q8z_connection *conn);
int q8z_tls13_server_handle_secrets(struct q8z_connection *conn);
// The (EC)DHE secret, or for a hybrid group the ECDHE secret followed by the KEM secret, into a
// newly allocated blob; then every key share and PSK secret of the connection is wiped.
int q8z_tls13_compute_shared_secret(struct q8z_connection *conn, struct q8z_blob *shared_secret);
int q8z_tls13_compute_ecc_shared_secret(struct q8z_connection *conn, struct q8z_blob *shared_secret);
int q8z_tls13_compute_pq_hybrid_shared_secret(struct q8z_connection *conn, struct q8z_blob *shared_secret);
bool q8z_tls13_pq_hybrid_supported(struct q8z_connection *conn);
// The steps: early secret (the chosen PSK, or the client's first PSK when it requests early data,
// or none) into the rolling secrets; client early traffic keys; shared secret and handshake
// secret; one direction's handshake traffic keys and finished key (client: handshake.client_finished,
// server: handshake.server_finished; transcript = handshake.server_hello_copy); master secret;
// one direction's application traffic secret (transcript = handshake.server_finished_copy) and
// keys; resumption master secret (secrets.tls13.resumption_master_secret, transcript through the
// client's Finished).
int q8z_tls13_handle_early_secret(struct q8z_connection *conn);
int q8z_tls13_handle_early_traffic_secret(struct q8z_connection *conn);
int q8z_tls13_handle_handshake_master_secret(struct q8z_connection *conn);
int q8z_tls13_handle_handshake_traffic_secret(struct q8z_connection *conn, q8z_mode mode);
int q8z_tls13_handle_master_secret(struct q8z_connection *conn);
int q8z_tls13_handle_application_secret(struct q8z_connection *conn, q8z_mode mode);
int q8z_tls13_handle_resumption_master_secret(struct q8z_connection *conn);
// The application traffic secret of mode's direction steps forward ("traffic upd"); its key and
// IV are installed for sending or receiving and its sequence number restarts at 0.
int q8z_update_application_traffic_keys(struct q8z_connection *conn, q8z_mode mode, q8z_key_update_status status);
int q8z_zero_sequence_number(struct q8z_connection *conn, q8z_mode mode);
int q8z_tls13_mac_verify(struct q8z_tls13_keys *keys, const struct q8z_blob *expected, const struct q8z_blob *received);

}  // extern "C"
