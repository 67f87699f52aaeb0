/* q8z_connection: one TLS endpoint (client or server) over the application's send and receive
 * callbacks or a file descriptor, following one configuration. Functions return 0 on success and
 * -1 with the thread's error set, unless stated. */
#ifndef Q8Z_CONNECTION_H
#define Q8Z_CONNECTION_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "q8z/config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_connection;
struct q8z_stuffer;

typedef enum {
    Q8Z_SERVER = 0,
    Q8Z_CLIENT = 1,
} q8z_mode;

typedef enum {
    Q8Z_BUILT_IN_BLINDING = 0,
    Q8Z_SELF_SERVICE_BLINDING = 1,
} q8z_blinding;

typedef enum {
    Q8Z_NOT_BLOCKED = 0,
    Q8Z_BLOCKED_ON_READ = 1,
    Q8Z_BLOCKED_ON_WRITE = 2,
    Q8Z_BLOCKED_ON_APPLICATION_INPUT = 3,
    Q8Z_BLOCKED_ON_EARLY_DATA = 4,
} q8z_blocked_status;

/* I/O callbacks: bytes transferred, or negative with errno set (EAGAIN: would block). */
typedef int q8z_recv_fn(void *io_context, uint8_t *buf, uint32_t len);
typedef int q8z_send_fn(void *io_context, const uint8_t *buf, uint32_t len);

/* Life cycle. */
struct q8z_connection *q8z_connection_new(q8z_mode mode);
int q8z_connection_free(struct q8z_connection *conn);
int q8z_connection_wipe(struct q8z_connection *conn);
int q8z_connection_set_config(struct q8z_connection *conn, struct q8z_config *config);
int q8z_connection_release_buffers(struct q8z_connection *conn);
int q8z_connection_free_handshake(struct q8z_connection *conn);

/* I/O. */
int q8z_connection_set_fd(struct q8z_connection *conn, int fd);
int q8z_connection_set_read_fd(struct q8z_connection *conn, int readfd);
int q8z_connection_set_write_fd(struct q8z_connection *conn, int writefd);
int q8z_connection_set_recv_cb(struct q8z_connection *conn, q8z_recv_fn recv);
int q8z_connection_set_send_cb(struct q8z_connection *conn, q8z_send_fn send);
int q8z_connection_set_recv_ctx(struct q8z_connection *conn, void *ctx);
int q8z_connection_set_send_ctx(struct q8z_connection *conn, void *ctx);
int q8z_connection_use_corked_io(struct q8z_connection *conn);

/* Blinding: after a fatal error the connection is closed and a delay of 10 to 30 seconds is
 * chosen; built-in blinding sleeps it in the failing call, self-service blinding leaves it to the
 * application (q8z_connection_get_delay). */
int q8z_connection_set_blinding(struct q8z_connection *conn, q8z_blinding blinding);
uint64_t q8z_connection_get_delay(struct q8z_connection *conn);

/* Settings. */
int q8z_connection_set_ctx(struct q8z_connection *conn, void *ctx);
void *q8z_connection_get_ctx(struct q8z_connection *conn);
int q8z_connection_set_client_auth_type(struct q8z_connection *conn, q8z_cert_auth_type client_cert_auth_type);
int q8z_connection_get_client_auth_type(struct q8z_connection *conn, q8z_cert_auth_type *client_cert_auth_type);
/* 1 when the effective client-authentication type is not none, 0 when it is. */
int q8z_connection_is_client_auth_enabled(struct q8z_connection *conn);
int q8z_connection_set_verify_host_callback(struct q8z_connection *conn, q8z_verify_host_fn host_fn, void *data);
int q8z_set_server_name(struct q8z_connection *conn, const char *server_name);
int q8z_connection_server_name_extension_used(struct q8z_connection *conn);
int q8z_connection_set_dynamic_record_threshold(struct q8z_connection *conn, uint32_t resize_threshold,
                                                uint16_t timeout_threshold);
int q8z_connection_prefer_throughput(struct q8z_connection *conn);
int q8z_connection_prefer_low_latency(struct q8z_connection *conn);
int q8z_connection_set_cipher_preferences(struct q8z_connection *conn, const char *version);

/* The handshake: q8z_negotiate runs it as far as it can without blocking (0 once complete; -1
 * with blocked saying why it stopped). The names describe the current message and handshake type
 * (library-owned texts, valid for the life of the process). */
int q8z_negotiate(struct q8z_connection *conn, q8z_blocked_status *blocked);
const char *q8z_connection_get_last_message_name(struct q8z_connection *conn);
const char *q8z_connection_get_handshake_type_name(struct q8z_connection *conn);

/* Application data. q8z_send and q8z_sendv return the bytes taken, or -1; after -1 with blocked
 * set to Q8Z_BLOCKED_ON_WRITE, call again with the same buffers (the bytes already turned into
 * records are remembered); after a positive return smaller than the total, call again with the
 * buffers advanced by that count. q8z_recv returns the bytes read (at most one record's worth), 0
 * once the peer's close_notify came (or this side sent its own), or -1; a stream that ended without
 * the close_notify (its data may have been cut short) is -1 with Q8Z_ERR_SHUTDOWN_CLOSED, and a
 * connection ended by a failure or a fatal alert -1 with Q8Z_ERR_CLOSED, on every later call. With
 * blocked still Q8Z_BLOCKED_ON_READ, q8z_peek says how many decrypted bytes wait. q8z_flush sends
 * whatever records and alerts are pending. */
ssize_t q8z_send(struct q8z_connection *conn, const void *buf, ssize_t size, q8z_blocked_status *blocked);
ssize_t q8z_sendv(struct q8z_connection *conn, const struct iovec *bufs, ssize_t count, q8z_blocked_status *blocked);
ssize_t q8z_sendv_with_offset(struct q8z_connection *conn, const struct iovec *bufs, ssize_t count, ssize_t offs,
                              q8z_blocked_status *blocked);
int q8z_flush(struct q8z_connection *conn, q8z_blocked_status *blocked);
ssize_t q8z_recv(struct q8z_connection *conn, void *buf, ssize_t size, q8z_blocked_status *blocked);
uint32_t q8z_peek(struct q8z_connection *conn);
/* Reads one record that must be an alert (the peer's close_notify after ours). */
int q8z_recv_close_notify(struct q8z_connection *conn, q8z_blocked_status *blocked);
/* Ends this side's writing with a close_notify alert: queues it (once) behind any records still
 * pending and sends them all. After -1 with blocked set to Q8Z_BLOCKED_ON_WRITE, call again. Once
 * it returned 0 the connection is closed for further sends and receives; the peer's own
 * close_notify is then read with q8z_recv_close_notify (when the peer's arrived first, q8z_recv
 * already returned 0 and this call answers it). Fails with Q8Z_ERR_CLOSED on a connection ended
 * by an error or a fatal alert, Q8Z_ERR_SHUTDOWN_PAUSED while the handshake waits for an
 * asynchronous operation, Q8Z_ERR_UNSUPPORTED_WITH_QUIC in QUIC mode. */
int q8z_shutdown(struct q8z_connection *conn, q8z_blocked_status *blocked);

/* Results of the handshake. */
const char *q8z_connection_get_cipher(struct q8z_connection *conn);
int q8z_connection_get_cipher_iana_value(struct q8z_connection *conn, uint8_t *first, uint8_t *second);
const char *q8z_connection_get_curve(struct q8z_connection *conn);
const char *q8z_connection_get_kem_name(struct q8z_connection *conn);
const char *q8z_connection_get_kem_group_name(struct q8z_connection *conn);
int q8z_connection_get_client_protocol_version(struct q8z_connection *conn);
int q8z_connection_get_server_protocol_version(struct q8z_connection *conn);
int q8z_connection_get_actual_protocol_version(struct q8z_connection *conn);
int q8z_connection_get_client_hello_version(struct q8z_connection *conn);
int q8z_connection_client_cert_used(struct q8z_connection *conn);
int q8z_connection_get_alert(struct q8z_connection *conn);
const char *q8z_get_server_name(struct q8z_connection *conn);
const char *q8z_get_application_protocol(struct q8z_connection *conn);
int q8z_connection_get_session_id_length(struct q8z_connection *conn);
int q8z_connection_get_session_id(struct q8z_connection *conn, uint8_t *session_id, size_t max_length);
const uint8_t *q8z_connection_get_ocsp_response(struct q8z_connection *conn, uint32_t *length);
const uint8_t *q8z_connection_get_sct_list(struct q8z_connection *conn, uint32_t *length);
int q8z_connection_get_client_cert_chain(struct q8z_connection *conn, uint8_t **der_cert_chain_out,
                                         uint32_t *cert_chain_len);
struct q8z_cert_chain_and_key *q8z_connection_get_selected_cert(struct q8z_connection *conn);
uint64_t q8z_connection_get_wire_bytes_in(struct q8z_connection *conn);
uint64_t q8z_connection_get_wire_bytes_out(struct q8z_connection *conn);
int q8z_connection_get_selected_digest_algorithm(struct q8z_connection *conn, uint8_t *chosen_alg);
int q8z_connection_get_selected_client_cert_digest_algorithm(struct q8z_connection *conn, uint8_t *chosen_alg);
int q8z_connection_get_selected_signature_algorithm(struct q8z_connection *conn, uint8_t *chosen_alg);
int q8z_connection_get_selected_client_cert_signature_algorithm(struct q8z_connection *conn, uint8_t *chosen_alg);
int q8z_connection_get_peer_cert_chain(const struct q8z_connection *conn,
                                       struct q8z_cert_chain_and_key *cert_chain_and_key);
/* 1 when the connection's version and suite are allowed by the named policy, 0 when not. */
int q8z_connection_is_valid_for_cipher_preferences(struct q8z_connection *conn, const char *version);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_CONNECTION_H */
