// The connection record and what the rest of the library uses of it: creation, configuration,
// wipe and release, the I/O adaptors, blinding, the effective policy and its preference lists,
// and the protocol version in force. Private to q8z; the public interface is q8z/connection.h.
#pragma once

#include <cstdint>

#include "q8z/application_protocols.h"
#include "q8z/cert_chain.h"
#include "q8z/cipher.h"
#include "q8z/connection.h"
#include "q8z/dhe.h"
#include "q8z/ecc.h"
#include "q8z/hash.h"
#include "q8z/hmac.h"
#include "q8z/pkey.h"
#include "q8z/stuffer.h"
#include "q8z/tls_kem.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_client_hello.h"
#include "tls/q8z_config.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_security_policies.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_x509_validator.h"
#include "utils/q8z_socket.h"
#include "utils/q8z_timer.h"

#define Q8Z_TLS_SESSION_ID_MAX_LEN 32
#define Q8Z_TLS_SECRET_LEN 48
#define Q8Z_TLS_RANDOM_DATA_LEN 32
#define Q8Z_TLS_SEQUENCE_NUM_LEN 8
#define Q8Z_TLS_MAX_IV_LEN 16
#define Q8Z_TLS_RECORD_HEADER_LENGTH 5
#define Q8Z_ALERT_LENGTH 2
#define Q8Z_TLS12_TICKET_SIZE_IN_BYTES 104
#define Q8Z_MAX_SERVER_NAME 255
#define Q8Z_APPLICATION_PROTOCOL_MAX_LEN 255
#define Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT 4
#define Q8Z_SUPPORTED_KEM_GROUPS_COUNT Q8Z_KEM_GROUPS_COUNT
#define Q8Z_DEFAULT_FRAGMENT_LENGTH 8087
#define Q8Z_LARGE_FRAGMENT_LENGTH 16384
#define Q8Z_SMALL_FRAGMENT_LENGTH 1435
#define Q8Z_TLS_MAX_RESIZE_THRESHOLD (1024 * 1024 * 8)
#define Q8Z_HANDSHAKE_IO_INITIAL_SIZE 17413
#define Q8Z_TLS_SESSION_CACHE_TTL_SECONDS 604800
#define Q8Z_MAX_BLINDING_NANOS 30000000000ULL
#define Q8Z_MIN_BLINDING_NANOS 10000000000ULL

extern "C" {

struct q8z_crypto_parameters {
    struct q8z_cipher_suite *cipher_suite;
    struct q8z_session_key client_key;
    struct q8z_session_key server_key;
    struct q8z_hmac_state client_record_mac;
    struct q8z_hmac_state server_record_mac;
    uint8_t client_implicit_iv[Q8Z_TLS_MAX_IV_LEN];
    uint8_t server_implicit_iv[Q8Z_TLS_MAX_IV_LEN];
    uint8_t client_sequence_number[Q8Z_TLS_SEQUENCE_NUM_LEN];
    uint8_t server_sequence_number[Q8Z_TLS_SEQUENCE_NUM_LEN];
};

// TLS 1.2: the premaster and master secret; TLS 1.3: the key schedule's rolling extract and
// derive secrets and the application traffic secrets.
struct q8z_tls12_secrets {
    uint8_t rsa_premaster_secret[Q8Z_TLS_SECRET_LEN];
    uint8_t master_secret[Q8Z_TLS_SECRET_LEN];
};

struct q8z_tls13_secrets {
    uint8_t extract_secret[Q8Z_TLS_SECRET_LEN];
    uint8_t derive_secret[Q8Z_TLS_SECRET_LEN];
    uint8_t client_app_secret[Q8Z_TLS_SECRET_LEN];
    uint8_t server_app_secret[Q8Z_TLS_SECRET_LEN];
    uint8_t resumption_master_secret[Q8Z_TLS_SECRET_LEN];
};

union q8z_secrets {
    struct q8z_tls12_secrets tls12;
    struct q8z_tls13_secrets tls13;
};

// What a TLS 1.3 ticket leaves on the connection.
struct q8z_ticket_fields {
    struct q8z_blob session_secret;
    uint32_t ticket_age_add;
};

// q8z_secret_cb: q8z/application_protocols.h.

struct q8z_connection {
    // 1. Settings.
    struct q8z_config *config;
    const struct q8z_security_policy *security_policy_override;
    void *context;
    q8z_secret_cb secret_cb;
    void *secret_cb_context;

    // 2. I/O.
    q8z_send_fn *send;
    q8z_recv_fn *recv;
    void *send_io_context;
    void *recv_io_context;
    uint8_t managed_io;
    // The socket contexts the connection made for descriptors it was given (freed with it, never
    // an application's context).
    struct q8z_socket_read_io_context *owned_read_ctx;
    struct q8z_socket_write_io_context *owned_write_ctx;
    unsigned corked_io : 1;
    unsigned client_session_resumed : 1;
    unsigned close_notify_queued : 1;
    unsigned secure_renegotiation : 1;
    unsigned ipv6 : 1;
    unsigned server_name_used : 1;
    unsigned write_fd_broken : 1;
    uint8_t ec_point_formats;
    q8z_extension_bitfield extension_requests_sent;
    q8z_extension_bitfield extension_requests_received;

    // 3. Role and blinding.
    q8z_mode mode;
    q8z_blinding blinding;
    struct q8z_timer write_timer;
    uint64_t delay;

    // 4. Session id and versions.
    uint8_t session_id[Q8Z_TLS_SESSION_ID_MAX_LEN];
    uint8_t session_id_len;
    uint8_t client_hello_version;
    uint8_t client_protocol_version;
    uint8_t server_protocol_version;
    uint8_t actual_protocol_version;
    // The negotiated version is known (set by ServerHello processing): record versions are checked.
    unsigned version_established : 1;

    // 5. Crypto parameters and secrets.
    struct q8z_crypto_parameters initial;
    struct q8z_crypto_parameters secure;
    union q8z_secrets secrets;
    uint8_t client_random[Q8Z_TLS_RANDOM_DATA_LEN];
    uint8_t server_random[Q8Z_TLS_RANDOM_DATA_LEN];
    struct q8z_crypto_parameters *client;
    struct q8z_crypto_parameters *server;

    // 6. Key exchange.
    struct q8z_dh_params server_dh_params;
    struct q8z_ecc_evp_params server_ecc_evp_params;
    struct q8z_ecc_evp_params client_ecc_evp_params[Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT];
    const struct q8z_ecc_named_curve *mutually_supported_curves[Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT];
    struct q8z_kem_group_state server_kem_group_params;
    struct q8z_kem_group_state *chosen_client_kem_group_params;
    struct q8z_kem_group_state client_kem_group_params[Q8Z_SUPPORTED_KEM_GROUPS_COUNT];
    const struct q8z_kem_group *mutually_supported_kem_groups[Q8Z_SUPPORTED_KEM_GROUPS_COUNT];
    struct q8z_kem_state kem_params;
    // The ClientKeyExchange message as sent or received (the hybrid master secret's last seed).
    struct q8z_blob client_key_exchange_message;
    struct q8z_blob client_pq_kem_extension;

    // 7. Handshake parameters.
    struct q8z_pkey server_public_key;
    struct q8z_pkey client_public_key;
    struct q8z_blob client_cert_chain;
    const struct q8z_signature_scheme *conn_sig_scheme;
    const struct q8z_signature_scheme *client_cert_sig_scheme;
    // The peer's signature_algorithms lists as received (the client's in a ClientHello, the
    // server's in a TLS 1.3 CertificateRequest).
    struct q8z_sig_scheme_list client_sig_hash_algs;
    struct q8z_sig_scheme_list server_sig_hash_algs;
    struct q8z_cert_chain_and_key *our_chain_and_key;
    struct q8z_cert_chain_and_key *exact_sni_matches[Q8Z_CERT_TYPE_COUNT];
    struct q8z_cert_chain_and_key *wc_sni_matches[Q8Z_CERT_TYPE_COUNT];
    uint8_t exact_sni_match_exists;
    uint8_t wc_sni_match_exists;

    // 8. PSK parameters, PRF working space, handshake record.
    struct q8z_psk_parameters psk_params;
    struct q8z_prf_working_space prf_space;
    struct q8z_handshake handshake;
    struct q8z_hash_state hash_workspace;

    // 9. Client authentication.
    uint8_t client_cert_auth_type_overridden;
    q8z_cert_auth_type client_cert_auth_type;
    // The client's key type: chosen from a CertificateRequest (client), of the received
    // certificate (server).
    q8z_pkey_type client_cert_pkey_type;

    // 10. Record buffers.
    uint8_t header_in_data[Q8Z_TLS_RECORD_HEADER_LENGTH];
    struct q8z_stuffer header_in;
    struct q8z_stuffer in;
    struct q8z_stuffer out;
    // The first part of a TLS 1.3 post-handshake message that continues in the next record
    // (allocated when first needed).
    struct q8z_stuffer post_handshake_in;
    uint8_t alert_in_data[Q8Z_ALERT_LENGTH];
    struct q8z_stuffer alert_in;
    uint8_t reader_alert_out_data[Q8Z_ALERT_LENGTH];
    struct q8z_stuffer reader_alert_out;
    uint8_t writer_alert_out_data[Q8Z_ALERT_LENGTH];
    struct q8z_stuffer writer_alert_out;
    struct q8z_client_hello client_hello;
    uint8_t ticket_ext_data[Q8Z_TLS12_TICKET_SIZE_IN_BYTES];
    struct q8z_stuffer client_ticket_to_decrypt;
    struct q8z_stuffer cookie_stuffer;
    uint8_t in_decrypted;

    // 12. Record-size control.
    uint16_t max_outgoing_fragment_length;
    uint32_t dynamic_record_resize_threshold;
    uint16_t dynamic_record_timeout_threshold;
    uint64_t active_application_bytes_consumed;
    // Caller bytes already turned into records by a send call that blocked (0 between calls).
    uint64_t current_user_data_consumed;
    // The write timer's reading at the previous send (dynamic record sizing).
    uint64_t last_write_elapsed;
    uint8_t mfl_code;

    // 13. Counters and re-entry guards.
    uint64_t wire_bytes_in;
    uint64_t wire_bytes_out;
    uint64_t early_data_bytes;
    unsigned send_in_use : 1;
    unsigned recv_in_use : 1;
    unsigned key_update_pending : 1;
    // Set while the handshake writes the records of one flight: each is appended to `out` behind
    // the flight's earlier ones, and the flight leaves in one write when it is complete.
    unsigned handshake_flight_open : 1;

    // 14. Closing.
    int closing;
    int closed;
    unsigned close_notify_received : 1;
    // The peer's stream ended without its close_notify while application data was read: every
    // later q8z_recv reports it.
    unsigned closed_without_close_notify : 1;

    // 15. Negotiated results.
    char server_name[Q8Z_MAX_SERVER_NAME + 1];
    char application_protocol[Q8Z_APPLICATION_PROTOCOL_MAX_LEN + 1];
    q8z_status_request_type status_type;
    struct q8z_blob status_response;
    q8z_ct_support_level ct_level_requested;
    struct q8z_blob ct_response;
    struct q8z_blob our_quic_transport_parameters;
    struct q8z_blob peer_quic_transport_parameters;
    struct q8z_blob application_protocols_overridden;

    // 16. Validation.
    struct q8z_x509_validator x509_validator;
    q8z_verify_host_fn verify_host_fn;
    void *data_for_verify_host;
    uint8_t verify_host_fn_overridden;

    // 17. Resumption and tickets.
    int session_ticket_status;
    struct q8z_blob client_ticket;
    uint32_t ticket_lifetime_hint;
    struct q8z_ticket_fields tls13_ticket_fields;
    uint16_t tickets_to_send;
    uint16_t tickets_sent;
    uint32_t server_keying_material_lifetime;

    // 18. Early data.
    int early_data_state;
    uint32_t server_max_early_data_size;
    struct q8z_blob server_early_data_context;
    unsigned psk_mode_overridden : 1;
    unsigned server_max_early_data_size_overridden : 1;
    unsigned early_data_expected : 1;
    // The handle given to the early-data callback; its connection is set once the callback ran.
    struct q8z_offered_early_data offered_early_data;
};

// The actual version if known, else the one this side proposes (client or server version by
// mode); 0 for an absent connection.
int q8z_connection_get_protocol_version(const struct q8z_connection *conn);

// The effective policy (the connection's override, else the configuration's) and its lists.
int q8z_connection_get_security_policy(struct q8z_connection *conn,
                                       const struct q8z_security_policy **security_policy);
int q8z_connection_get_cipher_preferences(struct q8z_connection *conn,
                                          const struct q8z_cipher_preferences **cipher_preferences);
int q8z_connection_get_kem_preferences(struct q8z_connection *conn,
                                       const struct q8z_kem_preferences **kem_preferences);
int q8z_connection_get_signature_preferences(struct q8z_connection *conn,
                                             const struct q8z_signature_preferences **signature_preferences);
int q8z_connection_get_ecc_preferences(struct q8z_connection *conn,
                                       const struct q8z_ecc_preferences **ecc_preferences);
int q8z_connection_get_protocol_preferences(struct q8z_connection *conn, struct q8z_blob **protocol_preferences);
int q8z_connection_set_max_fragment_length(struct q8z_connection *conn, uint16_t length);

// Reads up to len bytes from the peer into the stuffer / writes len unread bytes of the stuffer
// to the peer; the result is the number of bytes moved.
int q8z_connection_recv_stuffer(struct q8z_stuffer *stuffer, struct q8z_connection *conn, uint32_t len);
int q8z_connection_send_stuffer(struct q8z_stuffer *stuffer, struct q8z_connection *conn, uint32_t len);
int q8z_connection_is_managed_corked(const struct q8z_connection *conn);
int q8z_connection_kill(struct q8z_connection *conn);
int q8z_connection_apply_error_blinding(struct q8z_connection **conn);
// The default host check: the connection's server name, a leading "*." standing for one label.
uint8_t q8z_default_verify_host(const char *host_name, size_t len, void *data);

}  // extern "C"
