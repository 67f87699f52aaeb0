/* Ephemeral elliptic-curve Diffie-Hellman: the supported named curves, ephemeral keys, shared
 * secrets and the TLS 1.2 ECDHE encodings (ServerECDHParams, the client's public point).
 * Keys are libcrypto EVP_PKEY handles. Functions return 0 (or the stated count) on success and -1
 * with the thread's error set on failure. */
#ifndef Q8Z_ECC_H
#define Q8Z_ECC_H

#include <stdbool.h>
#include <stdint.h>

#include <openssl/types.h>

#include "q8z/blob.h"
#include "q8z/stuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define Q8Z_ECC_CURVE_TYPE_NAMED_CURVE 3
#define Q8Z_ECC_CURVE_SECP256R1_ID 0x0017
#define Q8Z_ECC_CURVE_SECP384R1_ID 0x0018
#define Q8Z_ECC_CURVE_SECP521R1_ID 0x0019
#define Q8Z_ECC_CURVE_X25519_ID 0x001D
#define Q8Z_ECC_CURVE_X448_ID 0x001E

struct q8z_ecc_named_curve {
    uint16_t iana_id;
    int libcrypto_nid;
    const char *name;
    uint8_t share_size;
    int (*generate_key)(const struct q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey);
};

extern const struct q8z_ecc_named_curve q8z_ecc_curve_secp256r1;
extern const struct q8z_ecc_named_curve q8z_ecc_curve_secp384r1;
extern const struct q8z_ecc_named_curve q8z_ecc_curve_secp521r1;
extern const struct q8z_ecc_named_curve q8z_ecc_curve_x25519;

/* In the order that decides which curve is picked among several offered ids. */
extern const struct q8z_ecc_named_curve *const q8z_all_supported_curves_list[];
extern const size_t q8z_all_supported_curves_list_len;

struct q8z_ecc_evp_params {
    const struct q8z_ecc_named_curve *negotiated_curve;
    EVP_PKEY *evp_pkey; /* owned */
};

/* What a client keeps of a received ServerECDHParams until it is parsed (views, not owned). */
struct q8z_ecdhe_raw_server_params {
    struct q8z_blob point_blob;
    struct q8z_blob curve_blob;
};

bool q8z_is_evp_apis_supported(void);

int q8z_ecc_evp_generate_ephemeral_key(struct q8z_ecc_evp_params *ecc_evp_params);
int q8z_ecc_evp_generate_own_key(const struct q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey);
int q8z_ecc_evp_generate_key_x25519(const struct q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey);
int q8z_ecc_evp_generate_key_nist_curves(const struct q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey);

/* The shared secret goes into a newly allocated blob owned by the caller. */
int q8z_ecc_evp_compute_shared_secret(EVP_PKEY *own_key, EVP_PKEY *peer_public, uint16_t iana_id,
                                      struct q8z_blob *shared_secret);
int q8z_ecc_evp_compute_shared_secret_from_params(struct q8z_ecc_evp_params *private_ecc_evp_params,
                                                  struct q8z_ecc_evp_params *public_ecc_evp_params,
                                                  struct q8z_blob *shared_key);
int q8z_ecc_evp_compute_shared_secret_as_client(struct q8z_ecc_evp_params *ecc_evp_params,
                                                struct q8z_stuffer *Yc_out, struct q8z_blob *shared_key);
int q8z_ecc_evp_compute_shared_secret_as_server(struct q8z_ecc_evp_params *ecc_evp_params,
                                                struct q8z_stuffer *Yc_in, struct q8z_blob *shared_key);

/* ServerECDHParams: writing returns the number of bytes written (share_size + 4); written views
 * them (the span the ServerKeyExchange signature covers). */
int q8z_ecc_evp_write_params(struct q8z_ecc_evp_params *ecc_evp_params, struct q8z_stuffer *out,
                             struct q8z_blob *written);
int q8z_ecc_evp_write_params_point(struct q8z_ecc_evp_params *ecc_evp_params, struct q8z_stuffer *out);
int q8z_ecc_evp_read_params(struct q8z_stuffer *in, struct q8z_blob *data_to_verify,
                            struct q8z_ecdhe_raw_server_params *raw_server_ecc_params);
int q8z_ecc_evp_read_params_point(struct q8z_stuffer *in, int point_size, struct q8z_blob *point_blob);
int q8z_ecc_evp_parse_params(struct q8z_ecdhe_raw_server_params *raw_server_ecc_params,
                             struct q8z_ecc_evp_params *ecc_evp_params);
int q8z_ecc_evp_parse_params_point(struct q8z_ecdhe_raw_server_params *raw_server_ecc_params,
                                   struct q8z_ecc_evp_params *ecc_evp_params);
/* The first curve of q8z_all_supported_curves_list among the u16 ids goes into negotiated_curve. */
int q8z_ecc_evp_find_supported_curve(struct q8z_blob *iana_ids, struct q8z_ecc_evp_params *ecc_evp_params);
int q8z_ecc_evp_params_free(struct q8z_ecc_evp_params *ecc_evp_params);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_ECC_H */
