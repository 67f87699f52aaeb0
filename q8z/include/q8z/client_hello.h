/* The ClientHello as a server received it: the raw message (its 32 random bytes zeroed), the
 * cipher-suite list, the extension block and single extensions; and the completion of a
 * non-blocking ClientHello callback. Lengths and copies return a count, or -1 with the thread's
 * error set. */
#ifndef Q8Z_CLIENT_HELLO_H
#define Q8Z_CLIENT_HELLO_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_connection;
struct q8z_client_hello;

/* Null until the ClientHello has been parsed. */
struct q8z_client_hello *q8z_connection_get_client_hello(struct q8z_connection *conn);
ssize_t q8z_client_hello_get_raw_message_length(struct q8z_client_hello *ch);
ssize_t q8z_client_hello_get_raw_message(struct q8z_client_hello *ch, uint8_t *out, uint32_t max_length);
ssize_t q8z_client_hello_get_cipher_suites_length(struct q8z_client_hello *ch);
ssize_t q8z_client_hello_get_cipher_suites(struct q8z_client_hello *ch, uint8_t *out, uint32_t max_length);
ssize_t q8z_client_hello_get_extensions_length(struct q8z_client_hello *ch);
ssize_t q8z_client_hello_get_extensions(struct q8z_client_hello *ch, uint8_t *out, uint32_t max_length);
/* 0 when the extension is absent or of a type the library does not know. */
ssize_t q8z_client_hello_get_extension_length(struct q8z_client_hello *ch, uint16_t extension_type);
ssize_t q8z_client_hello_get_extension_by_id(struct q8z_client_hello *ch, uint16_t extension_type, uint8_t *out,
                                             uint32_t max_length);
/* A non-blocking callback's answer is complete: the next q8z_negotiate carries on. */
int q8z_client_hello_cb_done(struct q8z_connection *conn);

#ifdef __cplusplus
}
#endif

#endif
