/* q8z_config: the settings any number of connections share (security policy, own certificates,
 * trust store and validation switches, client authentication, OCSP and certificate-transparency
 * requests, clocks, session-ticket keys, application callbacks). A connection points to one
 * configuration and never copies it; the application frees its connections first.
 * Functions return 0 on success and -1 with the thread's error set, unless stated. */
#ifndef Q8Z_CONFIG_H
#define Q8Z_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forward declarations are enough because this header passes these types only by pointer.
   async_pkey.h and connection.h include this header, so including them back here would form a
   cycle. */
struct q8z_config;
struct q8z_connection;
struct q8z_cert_chain_and_key;
struct q8z_async_pkey_op;
struct q8z_offered_psk_list;
struct q8z_session_ticket;
struct q8z_offered_early_data;

/* Not a boolean: optional is 2, and q8z_connection_is_client_auth_enabled answers 1 for it as well
   as for required, since it tests only for "not none". */
typedef enum {
    Q8Z_CERT_AUTH_NONE = 0,
    Q8Z_CERT_AUTH_REQUIRED = 1,
    Q8Z_CERT_AUTH_OPTIONAL = 2,
} q8z_cert_auth_type;

typedef enum {
    Q8Z_STATUS_REQUEST_NONE = 0,
    Q8Z_STATUS_REQUEST_OCSP = 1,
} q8z_status_request_type;

typedef enum {
    Q8Z_CT_SUPPORT_NONE = 0,
    Q8Z_CT_SUPPORT_REQUEST = 1,
} q8z_ct_support_level;

/* Zero is the strict choice here, whereas in the three enums above it means none; a zero-filled
   field of this type therefore fails on warnings. */
typedef enum {
    Q8Z_ALERT_FAIL_ON_WARNINGS = 0,
    Q8Z_ALERT_IGNORE_WARNINGS = 1,
} q8z_alert_behavior;

/* In non-blocking mode a returned callback has not finished its answer: the handshake waits until
   q8z_client_hello_cb_done is called and q8z_negotiate runs again. */
typedef enum {
    Q8Z_CLIENT_HELLO_CB_BLOCKING = 0,
    Q8Z_CLIENT_HELLO_CB_NONBLOCKING = 1,
} q8z_client_hello_cb_mode;

/* Declared here and not in async_pkey.h because a setter below takes it by value and so needs the
   full type. A single operation can be given its own mode with
   q8z_async_pkey_op_set_validation_mode. */
typedef enum {
    Q8Z_ASYNC_PKEY_VALIDATION_FAST = 0,
    Q8Z_ASYNC_PKEY_VALIDATION_STRICT = 1,
} q8z_async_pkey_validation_mode;

/* A clock reading in nanoseconds; 0 on success, negative on failure. */
typedef int (*q8z_clock_time_nanoseconds)(void *context, uint64_t *nanoseconds);
/* Decides whether a certificate name is acceptable: 1 accepts. */
typedef uint8_t (*q8z_verify_host_fn)(const char *host_name, size_t host_name_len, void *data);
/* Chooses between two chains of one key type for one name; null keeps the existing one. */
typedef struct q8z_cert_chain_and_key *(*q8z_cert_tiebreak_callback)(struct q8z_cert_chain_and_key *cert1,
                                                                      struct q8z_cert_chain_and_key *cert2,
                                                                      uint8_t *name, uint32_t name_len);
typedef int (*q8z_client_hello_fn)(struct q8z_connection *conn, void *ctx);
/* The time to live is in seconds while the clock callbacks report nanoseconds, so 300 here
   corresponds to 300,000,000,000 on a clock reading. */
typedef int (*q8z_cache_store_callback)(struct q8z_connection *conn, void *ctx, uint64_t ttl_in_seconds,
                                        const void *key, uint64_t key_size, const void *value, uint64_t value_size);
/* value_size is a pointer, where the store callback gets a plain number, so that the length can be
   written back to the caller. */
typedef int (*q8z_cache_retrieve_callback)(struct q8z_connection *conn, void *ctx, const void *key,
                                           uint64_t key_size, void *value, uint64_t *value_size);
typedef int (*q8z_cache_delete_callback)(struct q8z_connection *conn, void *ctx, const void *key, uint64_t key_size);
/* There is no context argument; the application can reach its own data through
   q8z_connection_get_ctx. To supply an output itself, it sizes a buffer with
   q8z_async_pkey_op_get_input_size before copying the input out. */
typedef int (*q8z_async_pkey_fn)(struct q8z_connection *conn, struct q8z_async_pkey_op *op);
typedef int (*q8z_psk_selection_callback)(struct q8z_connection *conn, void *ctx,
                                          struct q8z_offered_psk_list *psk_list);
/* ctx comes first here, while the other callbacks in this header that take both put conn first.
   The line is bytes with a length, so use len and do not rely on a terminating NUL. */
typedef int (*q8z_key_log_fn)(void *ctx, struct q8z_connection *conn, uint8_t *logline, size_t len);
typedef int (*q8z_session_ticket_fn)(struct q8z_connection *conn, void *ctx, struct q8z_session_ticket *ticket);
typedef int (*q8z_early_data_cb)(struct q8z_connection *conn, struct q8z_offered_early_data *early_data);

struct q8z_config *q8z_config_new(void);
/* Takes the pointer by value, so the caller's own variable still holds the old address afterwards
   and must not be used again. */
int q8z_config_free(struct q8z_config *config);

int q8z_config_set_client_auth_type(struct q8z_config *config, q8z_cert_auth_type client_auth_type);
int q8z_config_get_client_auth_type(struct q8z_config *config, q8z_cert_auth_type *client_auth_type);
int q8z_config_set_ct_support_level(struct q8z_config *config, q8z_ct_support_level level);
int q8z_config_set_alert_behavior(struct q8z_config *config, q8z_alert_behavior alert_behavior);
/* data comes back as the callback's third argument, so it must stay valid while the callback can
   run. The callback's 1 for "accept" is the reverse of the 0-for-success rule of the functions
   here. */
int q8z_config_set_verify_host_callback(struct q8z_config *config, q8z_verify_host_fn verify_host_fn, void *data);
/* Checking a stapled response and asking for one are separate settings; the request is made
   through q8z_config_set_status_request_type. */
int q8z_config_set_check_stapled_ocsp_response(struct q8z_config *config, uint8_t check_ocsp);
int q8z_config_disable_x509_verification(struct q8z_config *config);
/* The depth is 16 bits wide and a larger argument is silently reduced by the conversion: 65537
   arrives as 1. */
int q8z_config_set_max_cert_chain_depth(struct q8z_config *config, uint16_t max_depth);
int q8z_config_set_status_request_type(struct q8z_config *config, q8z_status_request_type type);
int q8z_config_wipe_trust_store(struct q8z_config *config);
int q8z_config_add_pem_to_trust_store(struct q8z_config *config, const char *pem);
int q8z_config_set_verification_ca_location(struct q8z_config *config, const char *ca_pem_filename,
                                            const char *ca_dir);
/* No lengths are passed, so both PEM texts must be NUL-terminated. For text with a known length,
   build the object with q8z_cert_chain_and_key_load_pem_bytes and hand it to the next function. */
int q8z_config_add_cert_chain_and_key(struct q8z_config *config, const char *cert_chain_pem,
                                      const char *private_key_pem);
int q8z_config_add_cert_chain_and_key_to_store(struct q8z_config *config,
                                               struct q8z_cert_chain_and_key *cert_key_pair);
/* The count is in pointers, not bytes: an array holding two chains is passed with 2, although it
   occupies 16 bytes where pointers are 8 bytes wide. */
int q8z_config_set_cert_chain_and_key_defaults(struct q8z_config *config,
                                               struct q8z_cert_chain_and_key **cert_key_pairs,
                                               uint32_t num_cert_key_pairs);
int q8z_config_clear_default_certificates(struct q8z_config *config);
struct q8z_cert_chain_and_key *q8z_config_get_single_default_cert(struct q8z_config *config);
int q8z_config_get_num_default_certs(struct q8z_config *config);
int q8z_config_add_dhparams(struct q8z_config *config, const char *dhparams_pem);
/* Both clock setters take the same function type, so the compiler cannot notice swapped clocks. A
   64-bit nanosecond count spans about 584 years, enough for wall time since 1970. */
int q8z_config_set_wall_clock(struct q8z_config *config, q8z_clock_time_nanoseconds clock_fn, void *ctx);
int q8z_config_set_monotonic_clock(struct q8z_config *config, q8z_clock_time_nanoseconds clock_fn, void *ctx);
/* The three cache callbacks each have their own data pointer, returned to them as ctx; pass the
   same one to all three when they work on one shared store. */
int q8z_config_set_cache_store_callback(struct q8z_config *config, q8z_cache_store_callback cache_store_callback,
                                        void *data);
int q8z_config_set_cache_retrieve_callback(struct q8z_config *config,
                                           q8z_cache_retrieve_callback cache_retrieve_callback, void *data);
int q8z_config_set_cache_delete_callback(struct q8z_config *config, q8z_cache_delete_callback cache_delete_callback,
                                         void *data);
/* length is 32 bits wide, but TLS gives an extension's body a 16-bit length, so at most 65535
   bytes fit on the wire. */
int q8z_config_set_extension_data(struct q8z_config *config, uint16_t type, const uint8_t *data, uint32_t length);
int q8z_config_set_client_hello_cb(struct q8z_config *config, q8z_client_hello_fn client_hello_callback, void *ctx);
int q8z_config_set_client_hello_cb_mode(struct q8z_config *config, q8z_client_hello_cb_mode cb_mode);
/* Takes the TLS code, not a byte count: codes 1 to 4 mean 2^(8+code) bytes, so 1 is 512 and 4 is
   4096. A size such as 512 would not even fit the 8-bit parameter. */
int q8z_config_send_max_fragment_length(struct q8z_config *config, uint8_t mfl_code);
int q8z_config_accept_max_fragment_length(struct q8z_config *config);
int q8z_config_set_session_state_lifetime(struct q8z_config *config, uint64_t lifetime_in_secs);
int q8z_config_set_session_tickets_onoff(struct q8z_config *config, uint8_t enabled);
int q8z_config_set_session_cache_onoff(struct q8z_config *config, uint8_t enabled);
int q8z_config_set_ticket_encrypt_decrypt_key_lifetime(struct q8z_config *config, uint64_t lifetime_in_secs);
int q8z_config_set_ticket_decrypt_key_lifetime(struct q8z_config *config, uint64_t lifetime_in_secs);
/* The introduction time is in seconds, so a wall-clock reading must be divided by 1,000,000,000
   first. Unlike name, key is not const: pass writable memory and do not count on its contents
   afterwards. */
int q8z_config_add_ticket_crypto_key(struct q8z_config *config, const uint8_t *name, uint32_t name_len,
                                     uint8_t *key, uint32_t key_len, uint64_t intro_time_in_seconds_from_epoch);
/* The callback type has no context argument, so any state the choice depends on must be reachable
   from the two chains, for instance through q8z_cert_chain_and_key_get_ctx. */
int q8z_config_set_cert_tiebreak_callback(struct q8z_config *config, q8z_cert_tiebreak_callback cert_tiebreak_cb);
int q8z_config_enable_cert_req_dss_legacy_compat(struct q8z_config *config);
int q8z_config_set_async_pkey_callback(struct q8z_config *config, q8z_async_pkey_fn fn);
int q8z_config_set_async_pkey_validation_mode(struct q8z_config *config, q8z_async_pkey_validation_mode mode);
int q8z_config_set_psk_selection_callback(struct q8z_config *config, q8z_psk_selection_callback cb, void *context);
int q8z_config_set_key_log_cb(struct q8z_config *config, q8z_key_log_fn callback, void *ctx);
/* Unit tests (q8z_in_unit_test) or Q8Z_INTEG_TEST in the environment only: no client
 * authentication, no OCSP check, no certificate validation. */
int q8z_config_set_unsafe_for_testing(struct q8z_config *config);

/* Selects the security policy named by version (case-insensitive). */
int q8z_config_set_cipher_preferences(struct q8z_config *config, const char *version);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_CONFIG_H */
