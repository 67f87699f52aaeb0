// TLS 1.3 early data of a connection: its state machine, the validity rules for a PSK's early
// data, the server's decision, limits and byte accounting, and the checks the record layer and the
// handshake ask before early application data moves. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/psk.h"

extern "C" {

struct q8z_connection;
struct q8z_psk;
struct q8z_early_data_config;

// Early-data states; each after unknown has exactly one predecessor.
enum {
    Q8Z_EARLY_DATA_STATE_UNKNOWN = 0,
    Q8Z_EARLY_DATA_STATE_REQUESTED = 1,
    Q8Z_EARLY_DATA_STATE_NOT_REQUESTED = 2,
    Q8Z_EARLY_DATA_STATE_ACCEPTED = 3,
    Q8Z_EARLY_DATA_STATE_REJECTED = 4,
    Q8Z_END_OF_EARLY_DATA = 5,
    Q8Z_EARLY_DATA_STATES_COUNT = 6,
};

int q8z_connection_set_early_data_state(struct q8z_connection *conn, int state);
int q8z_connection_set_early_data_expected(struct q8z_connection *conn);
int q8z_connection_set_end_of_early_data(struct q8z_connection *conn);
int q8z_early_data_validate(struct q8z_connection *conn);
bool q8z_early_data_is_valid_for_connection(struct q8z_connection *conn);
int q8z_early_data_accept_or_reject(struct q8z_connection *conn);
int q8z_early_data_get_server_max_size(struct q8z_connection *conn, uint32_t *max_early_data_size);
int q8z_get_remaining_early_data_bytes(struct q8z_connection *conn, uint32_t *remaining);
int q8z_early_data_config_free(struct q8z_early_data_config *config);
int q8z_early_data_config_clone(struct q8z_psk *new_psk, const struct q8z_early_data_config *old_config);

// Early-data I/O.
bool q8z_is_early_data_io(struct q8z_connection *conn);
bool q8z_early_data_can_continue(struct q8z_connection *conn);
int q8z_early_data_validate_send(struct q8z_connection *conn, uint64_t bytes_to_send);
int q8z_early_data_validate_recv(struct q8z_connection *conn);
int q8z_early_data_record_bytes(struct q8z_connection *conn, int64_t count);
bool q8z_early_data_is_trial_decryption_allowed(struct q8z_connection *conn, uint8_t content_type);

}  // extern "C"
