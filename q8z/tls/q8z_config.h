// The configuration record and what the rest of the library uses of it. Private to q8z; the
// public interface is q8z/config.h.
#pragma once

#include <cstdint>

#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/containers.h"
#include "q8z/dhe.h"
#include "q8z/pkey.h"
#include "tls/q8z_x509_validator.h"

#define Q8Z_CERT_TYPE_COUNT 3
#define Q8Z_TICKET_KEY_NAME_LEN 16
#define Q8Z_AES256_GCM_KEY_LEN 32
#define Q8Z_TICKET_AAD_IMPLICIT_LEN 12
#define Q8Z_TICKET_KEY_HASH_LEN 20
#define Q8Z_MAX_TICKET_KEYS 48
#define Q8Z_MAX_TICKET_KEY_HASHES 500

#define Q8Z_STATE_LIFETIME_IN_NANOS 54000000000000ULL
#define Q8Z_TICKET_ENCRYPT_DECRYPT_KEY_LIFETIME_IN_NANOS 7200000000000ULL
#define Q8Z_TICKET_DECRYPT_KEY_LIFETIME_IN_NANOS 46800000000000ULL

extern "C" {

struct q8z_security_policy;

// The chains of one name (or the defaults), indexed by the leaf's key type: RSA, ECDSA, RSA-PSS.
struct certs_by_type {
    struct q8z_cert_chain_and_key *certs[Q8Z_CERT_TYPE_COUNT];
};

struct q8z_ticket_key {
    uint8_t key_name[Q8Z_TICKET_KEY_NAME_LEN];
    uint8_t aes_key[Q8Z_AES256_GCM_KEY_LEN];
    uint8_t implicit_aad[Q8Z_TICKET_AAD_IMPLICIT_LEN];
    uint64_t intro_timestamp;
};

struct q8z_config {
    unsigned cert_allocated : 1;
    unsigned default_certs_are_explicit : 1;
    unsigned use_tickets : 1;
    unsigned use_session_cache : 1;
    unsigned accept_mfl : 1;
    unsigned check_ocsp : 1;
    unsigned disable_x509_validation : 1;
    unsigned max_verify_cert_chain_depth_set : 1;
    unsigned quic_enabled : 1;
    unsigned cert_req_dss_legacy_compat_enabled : 1;

    struct q8z_dh_params *dhparams;
    struct q8z_map *domain_name_to_cert_map;
    struct certs_by_type default_certs_by_type;
    struct q8z_blob application_protocols;
    q8z_status_request_type status_request_type;
    q8z_clock_time_nanoseconds wall_clock;
    q8z_clock_time_nanoseconds monotonic_clock;
    const struct q8z_security_policy *security_policy;
    void *sys_clock_ctx;
    void *monotonic_clock_ctx;

    q8z_client_hello_fn client_hello_cb;
    q8z_client_hello_cb_mode client_hello_cb_mode;
    void *client_hello_cb_ctx;

    uint64_t session_state_lifetime_in_nanos;
    struct q8z_set *ticket_keys;
    struct q8z_set *ticket_key_hashes;
    uint64_t encrypt_decrypt_key_lifetime_in_nanos;
    uint64_t decrypt_key_lifetime_in_nanos;

    q8z_cache_store_callback cache_store;
    void *cache_store_data;
    q8z_cache_retrieve_callback cache_retrieve;
    void *cache_retrieve_data;
    q8z_cache_delete_callback cache_delete;
    void *cache_delete_data;

    q8z_ct_support_level ct_type;
    q8z_cert_auth_type client_cert_auth_type;
    q8z_alert_behavior alert_behavior;
    q8z_verify_host_fn verify_host;
    void *data_for_verify_host;
    q8z_cert_tiebreak_callback cert_tiebreak_cb;
    uint8_t mfl_code;
    uint8_t initial_tickets_to_send;
    struct q8z_x509_trust_store trust_store;
    uint16_t max_verify_cert_chain_depth;
    q8z_async_pkey_fn async_pkey_cb;
    q8z_psk_selection_callback psk_selection_cb;
    void *psk_selection_ctx;
    q8z_key_log_fn key_log_cb;
    void *key_log_ctx;
    q8z_session_ticket_fn session_ticket_cb;
    void *session_ticket_ctx;
    q8z_early_data_cb early_data_cb;
    uint32_t server_max_early_data_size;
    int psk_mode;
    q8z_async_pkey_validation_mode async_pkey_validation_mode;

    // The chains this configuration created from PEM (it frees exactly these).
    struct q8z_array owned_chains; // of q8z_cert_chain_and_key *
};

extern struct q8z_config q8z_default_config;
extern struct q8z_config q8z_default_fips_config;
extern struct q8z_config q8z_default_tls13_config;

int q8z_config_defaults_init(void);
void q8z_wipe_static_configs(void);
struct q8z_config *q8z_fetch_default_config(void);
int q8z_config_init_session_ticket_keys(struct q8z_config *config);
int q8z_config_free_session_ticket_keys(struct q8z_config *config);
// Removes ticket keys past their decrypt lifetime (session tickets).
int q8z_config_wipe_expired_ticket_crypto_keys(struct q8z_config *config, int8_t expired_key_index);
// 1 when some ticket key may encrypt new tickets now, 0 when none, -1 on failure.
int q8z_config_is_encrypt_decrypt_key_available(struct q8z_config *config);
// Adds a ticket key record to the ordered set (session tickets).
int q8z_config_store_ticket_key(struct q8z_config *config, struct q8z_ticket_key *key);

}  // extern "C"
