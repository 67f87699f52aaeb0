// Pre-shared keys as a connection holds them: the PSK records, the connection's PSK parameters
// and the PSK mode. The PSK messages come with the TLS 1.3 handshake. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/containers.h"
#include "q8z/hmac.h"
#include "q8z/psk.h"
#include "q8z/stuffer.h"

extern "C" {

struct q8z_connection;
struct q8z_cipher_suite;

typedef enum {
    Q8Z_PSK_TYPE_RESUMPTION = 0,
    Q8Z_PSK_TYPE_EXTERNAL = 1,
} q8z_psk_type;

typedef enum {
    Q8Z_PSK_KE_UNKNOWN = 0,
    Q8Z_PSK_KE = 1,
    Q8Z_PSK_DHE_KE = 2,
} q8z_psk_key_exchange_mode;

struct q8z_early_data_config {
    uint32_t max_early_data_size;
    uint8_t protocol_version;
    const struct q8z_cipher_suite *cipher_suite;
    struct q8z_blob application_protocol;
    struct q8z_blob context;
};

struct q8z_psk {
    q8z_psk_type type;
    struct q8z_blob identity;
    struct q8z_blob secret;
    q8z_hmac_algorithm hmac_alg;
    uint32_t ticket_age_add;
    uint64_t ticket_issue_time;
    struct q8z_blob early_secret;
    struct q8z_early_data_config early_data_config;
    uint64_t keying_material_expiration;
};

struct q8z_psk_parameters {
    q8z_psk_type type;
    struct q8z_array psk_list; // of q8z_psk
    uint16_t binder_list_size;
    uint16_t chosen_psk_wire_index;
    struct q8z_psk *chosen_psk;
    q8z_psk_key_exchange_mode psk_ke_mode;
};

// What the server sees of one offered identity, and the reader over all of them.
struct q8z_offered_psk {
    struct q8z_blob identity; // view into the received ClientHello
    uint16_t wire_index;
    uint32_t obfuscated_ticket_age;
};

struct q8z_offered_psk_list {
    struct q8z_connection *conn;
    struct q8z_stuffer wire_data;
    uint16_t wire_index;
};

// The server's early-data decision handle (set once the callback has been asked).
struct q8z_offered_early_data {
    struct q8z_connection *conn;
};

// An owned blob of a PSK record: freed (wiped) and emptied / replaced by a copy of the bytes.
int q8z_psk_blob_free(struct q8z_blob *b);
int q8z_psk_blob_set(struct q8z_blob *dest, const uint8_t *data, uint32_t size);
int q8z_psk_init(struct q8z_psk *psk, q8z_psk_type type);
int q8z_psk_clone(struct q8z_psk *new_psk, const struct q8z_psk *original_psk);
int q8z_psk_wipe(struct q8z_psk *psk);
int q8z_psk_parameters_init(struct q8z_psk_parameters *params);
int q8z_psk_parameters_wipe(struct q8z_psk_parameters *params);
int q8z_psk_parameters_wipe_secrets(struct q8z_psk_parameters *params);
// Mode 0 resumption or 1 external; marks the connection's mode as its own.
int q8z_connection_set_psk_mode(struct q8z_connection *conn, q8z_psk_mode mode);
int q8z_connection_set_psk_type(struct q8z_connection *conn, q8z_psk_type type);
// Passes without a chosen PSK or with an external one; a chosen resumption PSK must keep its
// keying material for at least one more second (else Q8Z_ERR_KEYING_MATERIAL_EXPIRED).
int q8z_psk_validate_keying_material(struct q8z_connection *conn);

// Sizes of the ClientHello's pre_shared_key: one identity with its binder, the whole list.
int q8z_psk_offered_psk_size(const struct q8z_psk *psk, uint32_t *size);
int q8z_psk_parameters_offered_psks_size(struct q8z_psk_parameters *params, uint32_t *size);
int q8z_offered_psk_list_read_next(struct q8z_offered_psk_list *psk_list, struct q8z_offered_psk *psk);
int q8z_match_psk_identity(struct q8z_array *known_psks, const struct q8z_blob *wire_identity,
                           struct q8z_psk **match);
int q8z_validate_ticket_lifetime(struct q8z_connection *conn, uint32_t obfuscated_ticket_age, uint32_t ticket_age_add);
int q8z_psk_calculate_binder_hash(struct q8z_connection *conn, q8z_hmac_algorithm hmac_alg,
                                  const struct q8z_blob *partial_client_hello, struct q8z_blob *output_binder_hash);
int q8z_psk_calculate_binder(struct q8z_psk *psk, const struct q8z_blob *binder_hash, struct q8z_blob *output_binder);
int q8z_psk_verify_binder(struct q8z_connection *conn, struct q8z_psk *psk, const struct q8z_blob *partial_client_hello,
                          struct q8z_blob *binder_to_verify);
int q8z_psk_write_binder_list(struct q8z_connection *conn, const struct q8z_blob *partial_client_hello,
                              struct q8z_stuffer *out);
int q8z_finish_psk_extension(struct q8z_connection *conn);
// The PSK at index of the connection's list (Q8Z_ERR_NULL when there is none).
int q8z_connection_get_psk(struct q8z_connection *conn, uint32_t index, struct q8z_psk **psk);
// Turns an offered identity into the connection's single resumption PSK by opening it as a
// session ticket (the ticket code supplies it).
int q8z_resumption_psk_from_ticket(struct q8z_connection *conn, const struct q8z_blob *ticket);

}  // extern "C"
