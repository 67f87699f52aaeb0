/* Certificate chains and keys: an own identity (a chain, leaf first, with the leaf's private
 * key, the names the leaf is valid for, and the stapled OCSP response and SCT list sent with it),
 * loaded from PEM; chain and certificate accessors and X.509 extension readers.
 * Functions return 0 on success and -1 with the thread's error set, unless stated. */
#ifndef Q8Z_CERT_CHAIN_H
#define Q8Z_CERT_CHAIN_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/blob.h"
#include "q8z/containers.h"
#include "q8z/pkey.h"
#include "q8z/stuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_cert {
    q8z_pkey_type pkey_type;
    struct q8z_pkey public_key; /* on an own leaf only the operation slots are set */
    struct q8z_blob raw;        /* the certificate's DER bytes, owned */
    struct q8z_cert *next;      /* toward the root; null after the last */
};

struct q8z_cert_chain {
    uint32_t chain_size; /* sum of (DER length + 3): a TLS 1.2 certificate_list's length */
    struct q8z_cert *head;
};

struct q8z_cert_chain_and_key {
    struct q8z_cert_chain *cert_chain;
    struct q8z_pkey *private_key;
    struct q8z_blob ocsp_status;
    struct q8z_blob sct_list;
    struct q8z_array *san_names;    /* of q8z_blob: DNS subject-alternative names, lower-cased */
    struct q8z_array *common_names; /* of q8z_blob: subject common names (UTF-8), lower-cased */
    void *context;
};

/* Life cycle. */
struct q8z_cert_chain_and_key *q8z_cert_chain_and_key_new(void);
int q8z_cert_chain_and_key_load_pem(struct q8z_cert_chain_and_key *chain_and_key, const char *chain_pem,
                                    const char *private_key_pem);
int q8z_cert_chain_and_key_load_pem_bytes(struct q8z_cert_chain_and_key *chain_and_key, uint8_t *chain_pem,
                                          uint32_t chain_pem_len, uint8_t *private_key_pem,
                                          uint32_t private_key_pem_len);
int q8z_cert_chain_and_key_free(struct q8z_cert_chain_and_key *cert_and_key);
int q8z_cert_chain_and_key_set_ocsp_data(struct q8z_cert_chain_and_key *chain_and_key, const uint8_t *data,
                                         uint32_t length);
int q8z_cert_chain_and_key_set_sct_list(struct q8z_cert_chain_and_key *chain_and_key, const uint8_t *data,
                                        uint32_t length);
int q8z_cert_chain_and_key_set_ctx(struct q8z_cert_chain_and_key *cert_and_key, void *ctx);
void *q8z_cert_chain_and_key_get_ctx(struct q8z_cert_chain_and_key *cert_and_key);
struct q8z_pkey *q8z_cert_chain_and_key_get_private_key(struct q8z_cert_chain_and_key *cert_and_key);
q8z_pkey_type q8z_cert_chain_and_key_get_pkey_type(struct q8z_cert_chain_and_key *chain_and_key);

/* Chain and certificate accessors. */
int q8z_cert_chain_get_length(const struct q8z_cert_chain_and_key *chain_and_key, uint32_t *cert_length);
int q8z_cert_chain_get_cert(const struct q8z_cert_chain_and_key *chain_and_key, struct q8z_cert **out_cert,
                            uint32_t cert_idx);
int q8z_cert_get_der(const struct q8z_cert *cert, const uint8_t **out_cert_der, uint32_t *cert_length);
int q8z_cert_get_x509_extension_value_length(struct q8z_cert *cert, const uint8_t *oid, uint32_t *ext_value_len);
int q8z_cert_get_x509_extension_value(struct q8z_cert *cert, const uint8_t *oid, uint8_t *ext_value,
                                      uint32_t *ext_value_len, bool *critical);
int q8z_cert_get_utf8_string_from_extension_data_length(const uint8_t *extension_data, uint32_t extension_len,
                                                        uint32_t *utf8_str_len);
int q8z_cert_get_utf8_string_from_extension_data(const uint8_t *extension_data, uint32_t extension_len,
                                                 uint8_t *out_data, uint32_t *out_len);
/* 1 when the leaf is valid for the name, 0 when not, -1 on error. */
int q8z_cert_chain_and_key_matches_dns_name(const struct q8z_cert_chain_and_key *chain_and_key,
                                            const struct q8z_blob *dns_name);

/* Internal steps (the configuration and the handshake use them). */
int q8z_cert_chain_and_key_set_cert_chain(struct q8z_cert_chain_and_key *cert_and_key, const char *cert_chain_pem);
int q8z_cert_chain_and_key_set_cert_chain_bytes(struct q8z_cert_chain_and_key *cert_and_key, uint8_t *cert_chain_pem,
                                                uint32_t cert_chain_len);
int q8z_cert_chain_and_key_set_cert_chain_from_stuffer(struct q8z_cert_chain_and_key *cert_and_key,
                                                       struct q8z_stuffer *chain_in_stuffer);
int q8z_create_cert_chain_from_stuffer(struct q8z_cert_chain *cert_chain_out, struct q8z_stuffer *chain_in_stuffer);
int q8z_cert_chain_and_key_set_private_key(struct q8z_cert_chain_and_key *cert_and_key, const char *private_key_pem);
int q8z_cert_chain_and_key_set_private_key_bytes(struct q8z_cert_chain_and_key *cert_and_key,
                                                 uint8_t *private_key_pem, uint32_t private_key_len);
int q8z_cert_chain_and_key_set_private_key_from_stuffer(struct q8z_cert_chain_and_key *cert_and_key,
                                                        struct q8z_stuffer *key_in_stuffer,
                                                        struct q8z_stuffer *key_out_stuffer);
int q8z_cert_chain_and_key_load(struct q8z_cert_chain_and_key *chain_and_key);
int q8z_cert_chain_and_key_set_names(struct q8z_cert_chain_and_key *chain_and_key, struct q8z_blob *leaf_bytes);
int q8z_cert_set_cert_type(struct q8z_cert *cert, q8z_pkey_type pkey_type);
int q8z_does_cert_san_match_hostname(const struct q8z_cert_chain_and_key *chain_and_key,
                                     const struct q8z_blob *dns_name);
int q8z_does_cert_cn_match_hostname(const struct q8z_cert_chain_and_key *chain_and_key,
                                    const struct q8z_blob *dns_name);
int q8z_cert_chain_free(struct q8z_cert_chain *cert_chain);
/* The certificate_list of a Certificate message (TLS 1.3: with per-entry extensions). */
struct q8z_connection;
int q8z_send_cert_chain(struct q8z_connection *conn, struct q8z_stuffer *out,
                        struct q8z_cert_chain_and_key *chain_and_key);
int q8z_send_empty_cert_chain(struct q8z_stuffer *out);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_CERT_CHAIN_H */
