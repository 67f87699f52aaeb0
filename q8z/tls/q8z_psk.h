// Pre-shared keys as a connection holds them: the PSK records, the connection's PSK parameters
// and the PSK mode. The PSK messages come with the TLS 1.3 handshake. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/containers.h"
#include "q8z/hmac.h"

extern "C" {

struct q8z_connection;
struct q8z_cipher_suite;

typedef enum {
    Q8Z_PSK_TYPE_RESUMPTION = 0,
    Q8Z_PSK_TYPE_EXTERNAL = 1,
} q8z_psk_type;

typedef enum {
    Q8Z_PSK_MODE_RESUMPTION = 0,
    Q8Z_PSK_MODE_EXTERNAL = 1,
} q8z_psk_mode;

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

}  // extern "C"
