// Key-log lines in the NSS format for packet analysers, handed to the configuration's callback
// (nothing is formatted without one). Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/stuffer.h"

extern "C" {

struct q8z_connection;

// TLS 1.3 secret types as the handshake derives them.
typedef enum {
    Q8Z_CLIENT_EARLY_TRAFFIC_SECRET = 0,
    Q8Z_CLIENT_HANDSHAKE_TRAFFIC_SECRET = 1,
    Q8Z_SERVER_HANDSHAKE_TRAFFIC_SECRET = 2,
    Q8Z_CLIENT_APPLICATION_TRAFFIC_SECRET = 3,
    Q8Z_SERVER_APPLICATION_TRAFFIC_SECRET = 4,
} q8z_secret_type_t;

// "CLIENT_RANDOM <client random> <master secret>".
int q8z_key_log_tls12_secret(struct q8z_connection *conn);
// "<label> <client random> <secret>"; other secret types log nothing.
int q8z_key_log_tls13_secret(struct q8z_connection *conn, const struct q8z_blob *secret, int secret_type);
// Lower-case hex of the bytes, high nibble first.
int q8z_key_log_hex_encode(struct q8z_stuffer *output, const uint8_t *bytes, uint32_t len);

}  // extern "C"
