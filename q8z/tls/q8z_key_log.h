// Key-log lines in the NSS format for packet analysers, handed to the configuration's callback
// (nothing is formatted without one). Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/stuffer.h"
#include "tls/q8z_tls13_secrets.h" // q8z_secret_type

extern "C" {

struct q8z_connection;

// "CLIENT_RANDOM <client random> <master secret>".
int q8z_key_log_tls12_secret(struct q8z_connection *conn);
// "<label> <client random> <secret>" for a q8z_secret_type; other types log nothing.
int q8z_key_log_tls13_secret(struct q8z_connection *conn, const struct q8z_blob *secret, int secret_type);
// Lower-case hex of the bytes, high nibble first.
int q8z_key_log_hex_encode(struct q8z_stuffer *output, const uint8_t *bytes, uint32_t len);

}  // extern "C"
