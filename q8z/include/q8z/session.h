/* Sessions and tickets: the client session an application stores and hands back for resumption,
 * the session tickets a client receives, the server's ticket counts and keying-material lifetime.
 * Functions return 0 on success and -1 with the thread's error set, unless stated. */
#ifndef Q8Z_SESSION_H
#define Q8Z_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "q8z/config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client session: its length (0 when there is none or on error), the session itself (returns its
 * length, 0 when there is none), and loading a stored one before the handshake. */
int q8z_connection_get_session_length(struct q8z_connection *conn);
int q8z_connection_get_session(struct q8z_connection *conn, uint8_t *session, size_t max_length);
int q8z_connection_set_session(struct q8z_connection *conn, const uint8_t *session, size_t length);
/* The lifetime hint of the ticket the client holds, in seconds; -1 when tickets are off or no
 * ticket is held. */
int q8z_connection_get_session_ticket_lifetime_hint(struct q8z_connection *conn);
/* 1 when the handshake resumed a session, else 0. */
int q8z_connection_is_session_resumed(struct q8z_connection *conn);
/* 1 when an OCSP response was stapled (or, on a TLS 1.3 client, asked for), else 0. */
int q8z_connection_is_ocsp_stapled(struct q8z_connection *conn);

/* TLS 1.3 tickets a server sends after each handshake (also switches session tickets on). */
int q8z_config_set_initial_ticket_count(struct q8z_config *config, uint8_t num);
/* Called on a client for every ticket received; a negative result fails the message. */
int q8z_config_set_session_ticket_cb(struct q8z_config *config, q8z_session_ticket_fn callback, void *ctx);
/* More TLS 1.3 tickets to send on this server connection. */
int q8z_connection_add_new_tickets_to_send(struct q8z_connection *conn, uint8_t num);
/* How long the keying material of a full handshake may be resumed, in seconds. */
int q8z_connection_set_server_keying_material_lifetime(struct q8z_connection *conn, uint32_t lifetime_in_secs);

/* The ticket a session-ticket callback gets: its data is a client session, as
 * q8z_connection_get_session writes it. */
int q8z_session_ticket_get_data_len(struct q8z_session_ticket *ticket, size_t *data_len);
int q8z_session_ticket_get_data(struct q8z_session_ticket *ticket, size_t max_data_len, uint8_t *data);
int q8z_session_ticket_get_lifetime(struct q8z_session_ticket *ticket, uint32_t *session_lifetime);

#ifdef __cplusplus
}
#endif

#endif
