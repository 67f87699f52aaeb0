/* Pre-shared keys (external keys and TLS 1.3 resumption), the server's choice among the
 * identities a client offered, and TLS 1.3 early data (0-RTT): limits, the server's accept or
 * reject decision and the two early-data I/O calls. Functions return 0 on success and -1 with the
 * thread's error set. */
#ifndef Q8Z_PSK_H
#define Q8Z_PSK_H

#include <stdint.h>
#include <sys/types.h>

#include "q8z/connection.h"

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_config;
struct q8z_connection;
struct q8z_psk;
struct q8z_offered_psk;
struct q8z_offered_psk_list;
struct q8z_offered_early_data;

typedef enum {
    Q8Z_PSK_MODE_RESUMPTION = 0,
    Q8Z_PSK_MODE_EXTERNAL = 1,
} q8z_psk_mode;

typedef enum {
    Q8Z_PSK_HMAC_SHA256 = 0,
    Q8Z_PSK_HMAC_SHA384 = 1,
} q8z_psk_hmac;

typedef enum {
    Q8Z_EARLY_DATA_STATUS_OK = 0,
    Q8Z_EARLY_DATA_STATUS_NOT_REQUESTED = 1,
    Q8Z_EARLY_DATA_STATUS_REJECTED = 2,
    Q8Z_EARLY_DATA_STATUS_END = 3,
} q8z_early_data_status_t;

/* A PSK record of the application: external, HMAC-SHA256 until set otherwise. */
struct q8z_psk *q8z_external_psk_new(void);
int q8z_psk_free(struct q8z_psk **psk);
int q8z_psk_set_identity(struct q8z_psk *psk, const uint8_t *identity, uint16_t identity_size);
int q8z_psk_set_secret(struct q8z_psk *psk, const uint8_t *secret, uint16_t secret_size);
int q8z_psk_set_hmac(struct q8z_psk *psk, q8z_psk_hmac hmac);
/* The connection keeps its own copy; the caller keeps and frees its record. */
int q8z_connection_append_psk(struct q8z_connection *conn, struct q8z_psk *psk);
int q8z_config_set_psk_mode(struct q8z_config *config, q8z_psk_mode mode);
int q8z_connection_set_psk_mode(struct q8z_connection *conn, q8z_psk_mode mode);
int q8z_connection_get_negotiated_psk_identity_length(struct q8z_connection *conn, uint16_t *identity_length);
int q8z_connection_get_negotiated_psk_identity(struct q8z_connection *conn, uint8_t *identity,
                                               uint16_t max_identity_length);

/* The identities a client offered, for the server's PSK selection callback. */
struct q8z_offered_psk *q8z_offered_psk_new(void);
int q8z_offered_psk_free(struct q8z_offered_psk **psk);
int q8z_offered_psk_get_identity(struct q8z_offered_psk *psk, uint8_t **identity, uint16_t *size);
bool q8z_offered_psk_list_has_next(struct q8z_offered_psk_list *psk_list);
int q8z_offered_psk_list_next(struct q8z_offered_psk_list *psk_list, struct q8z_offered_psk *psk);
int q8z_offered_psk_list_reread(struct q8z_offered_psk_list *psk_list);
int q8z_offered_psk_list_choose_psk(struct q8z_offered_psk_list *psk_list, struct q8z_offered_psk *psk);

/* Early data: limits, the PSK's early-data settings and the server's decision. */
int q8z_config_set_server_max_early_data_size(struct q8z_config *config, uint32_t max_early_data_size);
int q8z_connection_set_server_max_early_data_size(struct q8z_connection *conn, uint32_t max_early_data_size);
int q8z_connection_set_server_early_data_context(struct q8z_connection *conn, const uint8_t *context,
                                                 uint16_t context_size);
int q8z_psk_configure_early_data(struct q8z_psk *psk, uint32_t max_early_data_size, uint8_t cipher_suite_first_byte,
                                 uint8_t cipher_suite_second_byte);
int q8z_psk_set_application_protocol(struct q8z_psk *psk, const uint8_t *application_protocol, uint8_t size);
int q8z_psk_set_early_data_context(struct q8z_psk *psk, const uint8_t *context, uint16_t size);
typedef int (*q8z_early_data_cb)(struct q8z_connection *conn, struct q8z_offered_early_data *early_data);
int q8z_config_set_early_data_cb(struct q8z_config *config, q8z_early_data_cb cb);
int q8z_offered_early_data_get_context_length(struct q8z_offered_early_data *early_data, uint16_t *context_len);
int q8z_offered_early_data_get_context(struct q8z_offered_early_data *early_data, uint8_t *context,
                                       uint16_t max_len);
int q8z_offered_early_data_accept(struct q8z_offered_early_data *early_data);
int q8z_offered_early_data_reject(struct q8z_offered_early_data *early_data);
int q8z_connection_get_early_data_status(struct q8z_connection *conn, q8z_early_data_status_t *status);
int q8z_connection_get_remaining_early_data_size(struct q8z_connection *conn, uint32_t *allowed_early_data_size);
int q8z_connection_get_max_early_data_size(struct q8z_connection *conn, uint32_t *max_early_data_size);

/* Client: sends early data while the handshake runs. Server: reads it. */
int q8z_send_early_data(struct q8z_connection *conn, const uint8_t *data, ssize_t data_len, ssize_t *data_sent,
                        q8z_blocked_status *blocked);
int q8z_recv_early_data(struct q8z_connection *conn, uint8_t *data, ssize_t max_data_len, ssize_t *data_received,
                        q8z_blocked_status *blocked);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_PSK_H */
