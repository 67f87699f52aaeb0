// X.509 validation: the trust store a configuration owns, and the validator a connection owns,
// which parses a received certificate_list, checks each certificate's signature algorithm against
// the security policy and the leaf's names through the host callback, verifies the chain with
// libcrypto at the configuration's wall-clock time and depth, extracts the leaf's key, and checks
// a stapled OCSP response. Private to q8z.
#pragma once

#include <cstdint>

#include <openssl/x509.h>

#include "q8z/pkey.h"
#include "tls/q8z_signature_scheme.h"

#define Q8Z_X509_DEFAULT_MAX_CHAIN_DEPTH 7

extern "C" {

struct q8z_connection;

struct q8z_x509_trust_store {
    X509_STORE *trust_store; // owned; null when the configuration trusts nothing
};

typedef enum {
    Q8Z_VALIDATOR_UNINIT = 0,
    Q8Z_VALIDATOR_INIT = 1,
    Q8Z_VALIDATOR_VALIDATED = 2,
    Q8Z_VALIDATOR_OCSP_VALIDATED = 3,
} q8z_validator_state;

typedef enum {
    Q8Z_CERT_OK = 0,
    Q8Z_CERT_ERR_UNTRUSTED = -1,
    Q8Z_CERT_ERR_REVOKED = -2,
    Q8Z_CERT_ERR_EXPIRED = -3,
    Q8Z_CERT_ERR_INVALID = -5,
    Q8Z_CERT_ERR_INTERNAL_ERROR = -7,
} q8z_cert_validation_code;

struct q8z_x509_validator {
    struct q8z_x509_trust_store *trust_store; // not owned
    X509_STORE_CTX *store_ctx;                 // owned
    uint8_t skip_cert_validation;
    uint8_t check_stapled_ocsp;
    uint16_t max_chain_depth;
    STACK_OF(X509) *cert_chain_from_wire; // owned, with its certificates
    int state;                            // q8z_validator_state
};

void q8z_x509_trust_store_init_empty(struct q8z_x509_trust_store *store);
uint8_t q8z_x509_trust_store_has_certs(struct q8z_x509_trust_store *store);
int q8z_x509_trust_store_from_system_defaults(struct q8z_x509_trust_store *store);
int q8z_x509_trust_store_from_ca_file(struct q8z_x509_trust_store *store, const char *ca_pem_filename,
                                      const char *ca_dir);
int q8z_x509_trust_store_add_pem(struct q8z_x509_trust_store *store, const char *pem);
void q8z_x509_trust_store_wipe(struct q8z_x509_trust_store *store);
int q8z_x509_ocsp_stapling_supported(void);

int q8z_x509_validator_init_no_x509_validation(struct q8z_x509_validator *validator);
int q8z_x509_validator_init(struct q8z_x509_validator *validator, struct q8z_x509_trust_store *trust_store,
                            uint8_t check_ocsp);
int q8z_x509_validator_wipe(struct q8z_x509_validator *validator);
int q8z_x509_validator_set_max_chain_depth(struct q8z_x509_validator *validator, uint16_t max_depth);
int q8z_x509_validator_validate_cert_chain(struct q8z_x509_validator *validator, struct q8z_connection *conn,
                                           uint8_t *cert_chain_in, uint32_t cert_chain_len, q8z_pkey_type *pkey_type,
                                           struct q8z_pkey *public_key_out);
q8z_cert_validation_code q8z_x509_validator_validate_cert_stapled_ocsp_response(struct q8z_x509_validator *validator,
                                                                                struct q8z_connection *conn,
                                                                                const uint8_t *ocsp_response,
                                                                                uint32_t size);
bool q8z_x509_validator_is_cert_chain_validated(const struct q8z_x509_validator *validator);
uint8_t q8z_verify_host_information(struct q8z_x509_validator *validator, struct q8z_connection *conn,
                                    X509 *public_cert);
q8z_result q8z_validate_certificate_signature(struct q8z_connection *conn, X509 *x509_cert);
q8z_result q8z_validate_sig_scheme_supported(struct q8z_connection *conn, X509 *x509_cert,
                                             const struct q8z_signature_preferences *cert_sig_preferences);

}  // extern "C"
