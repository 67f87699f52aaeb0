/* Application protocols (ALPN) offered or accepted by a configuration or, overriding it, by one
 * connection; the QUIC switch, transport parameters and secret callback; handshake messages read
 * and written without TLS records for a QUIC stack. Functions return 0 on success and -1 with the
 * thread's error set. */
#ifndef Q8Z_APPLICATION_PROTOCOLS_H
#define Q8Z_APPLICATION_PROTOCOLS_H

#include <stdint.h>

#include "q8z/blob.h"

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_config;
struct q8z_connection;

/* Replace the whole list (names NUL-terminated, 1 to 255 bytes; none or a count of 0 empties it)
 * or append one name. A failed call leaves the list as it was. */
int q8z_config_set_protocol_preferences(struct q8z_config *config, const char *const *protocols, int protocol_count);
int q8z_config_append_protocol_preference(struct q8z_config *config, const uint8_t *protocol, uint8_t protocol_len);
int q8z_connection_set_protocol_preferences(struct q8z_connection *conn, const char *const *protocols,
                                            int protocol_count);
int q8z_connection_append_protocol_preference(struct q8z_connection *conn, const uint8_t *protocol,
                                              uint8_t protocol_len);

/* QUIC. The secret callback receives every TLS 1.3 secret as it is derived. */
typedef int (*q8z_secret_cb)(void *context, struct q8z_connection *conn, int secret_type, uint8_t *secret,
                             uint8_t secret_size);
int q8z_config_enable_quic(struct q8z_config *config);
int q8z_connection_set_quic_transport_parameters(struct q8z_connection *conn, const uint8_t *data_buffer,
                                                 uint16_t data_len);
int q8z_connection_get_quic_transport_parameters(struct q8z_connection *conn, const uint8_t **data_buffer,
                                                 uint16_t *data_len);
int q8z_connection_set_secret_callback(struct q8z_connection *conn, q8z_secret_cb cb_func, void *ctx);
int q8z_quic_read_handshake_message(struct q8z_connection *conn, uint8_t *message_type);
int q8z_quic_write_handshake_message(struct q8z_connection *conn, struct q8z_blob *in);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_APPLICATION_PROTOCOLS_H */
