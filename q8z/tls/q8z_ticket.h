// Session tickets: choosing and finding ticket keys, the sealed ticket (also the session-id cache
// entry), the TLS 1.2 and TLS 1.3 NewSessionTicket messages on both sides. Private to q8z; the
// public interface is q8z/session.h.
//
// Sealed ticket: key name (16), IV (12), session state encrypted with AES-256-GCM under the key's
// AES key with additional data implicit AAD (12) || key name (16), tag (16).
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/connection.h"
#include "q8z/stuffer.h"

#define Q8Z_TICKET_IV_LEN 12
#define Q8Z_TICKET_TAG_LEN 16
#define Q8Z_TICKET_AAD_LEN 28
// Name, IV and tag around the state.
#define Q8Z_TICKET_OVERHEAD 44
#define Q8Z_TLS13_NST_NONCE_LEN 2
// What one TLS 1.3 NewSessionTicket adds to its state: header, lifetime, age add, nonce, lengths,
// the seal and room for the extensions.
#define Q8Z_TLS13_NST_EXTRA_SIZE 79

extern "C" {

struct q8z_config;
struct q8z_connection;
struct q8z_ticket_key;

// What a client's session-ticket callback gets.
struct q8z_session_ticket {
    struct q8z_blob ticket_data;
    uint32_t session_lifetime;
};

// Ticket keys.
int q8z_get_ticket_encrypt_decrypt_key(struct q8z_config *config, struct q8z_ticket_key **key);
// Picks one of count encrypt-decrypt keys (set indexes, newest first) by weight; r in [0, 1).
int q8z_compute_weight_of_encrypt_decrypt_keys(struct q8z_config *config, const uint8_t *indexes, uint8_t count,
                                               uint64_t now, double r, uint8_t *chosen_index);
// The key of that name, or null (an expired key of that name leaves the set).
int q8z_find_ticket_key(struct q8z_config *config, const uint8_t name[16], struct q8z_ticket_key **key);

// Sealing and opening.
int q8z_encrypt_session_ticket(struct q8z_connection *conn, struct q8z_stuffer *to);
int q8z_decrypt_session_ticket(struct q8z_connection *conn, struct q8z_stuffer *from);
int q8z_encrypt_session_cache(struct q8z_connection *conn, struct q8z_stuffer *to);
int q8z_decrypt_session_cache(struct q8z_connection *conn, struct q8z_stuffer *from);

// TLS 1.2 NewSessionTicket (state-machine handlers).
int q8z_server_nst_send(struct q8z_connection *conn);
int q8z_server_nst_recv(struct q8z_connection *conn);
// TLS 1.3 NewSessionTicket (after the handshake).
int q8z_tls13_server_nst_send(struct q8z_connection *conn, q8z_blocked_status *blocked);
int q8z_tls13_server_nst_write(struct q8z_connection *conn, struct q8z_stuffer *output);
int q8z_tls13_server_nst_recv(struct q8z_connection *conn, struct q8z_stuffer *input);

// Per-ticket values.
int q8z_generate_ticket_lifetime(struct q8z_connection *conn, uint32_t *ticket_lifetime);
int q8z_generate_ticket_nonce(uint16_t value, struct q8z_blob *output);
int q8z_generate_ticket_age_add(struct q8z_blob *random_data, uint32_t *ticket_age_add);
int q8z_generate_session_secret(struct q8z_connection *conn, struct q8z_blob *nonce, struct q8z_blob *output);

}  // extern "C"
