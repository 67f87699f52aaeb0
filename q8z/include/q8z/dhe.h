/* Finite-field Diffie-Hellman of the TLS 1.2 DHE key exchange: the server's group from PKCS#3,
 * the group and public-value checks, ServerDHParams (p, g, Ys), the ephemeral key pairs and the
 * shared secret. Functions return 0 on success and -1 with the thread's error set. */
#ifndef Q8Z_DHE_H
#define Q8Z_DHE_H

#include <stdint.h>

#include <openssl/types.h>

#include "q8z/blob.h"
#include "q8z/stuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Groups under this many bytes (2048 bits) are refused. */
#define Q8Z_MIN_DH_PRIME_SIZE_BYTES 256

struct q8z_dh_params {
    DH *dh; /* owned; null when empty */
};

int q8z_pkcs3_to_dh_params(struct q8z_dh_params *dh_params, struct q8z_blob *pkcs3);
int q8z_dh_p_g_Ys_to_dh_params(struct q8z_dh_params *server_dh_params, struct q8z_blob *p, struct q8z_blob *g,
                               struct q8z_blob *Ys);
int q8z_set_p_g_Ys_dh_params(struct q8z_dh_params *dh_params, struct q8z_blob *p, struct q8z_blob *g,
                             struct q8z_blob *Ys);
/* Writes ServerDHParams; output views the written bytes (the span the signature covers). */
int q8z_dh_params_to_p_g_Ys(struct q8z_dh_params *server_dh_params, struct q8z_stuffer *out,
                            struct q8z_blob *output);
/* The shared secret goes into a newly allocated blob owned by the caller. */
int q8z_dh_compute_shared_secret_as_client(struct q8z_dh_params *server_dh_params, struct q8z_stuffer *Yc_out,
                                           struct q8z_blob *shared_key);
int q8z_dh_compute_shared_secret_as_server(struct q8z_dh_params *server_dh_params, struct q8z_stuffer *Yc_in,
                                           struct q8z_blob *shared_key);
int q8z_dh_params_check(struct q8z_dh_params *dh_params);
int q8z_dh_params_copy(struct q8z_dh_params *from, struct q8z_dh_params *to);
int q8z_dh_generate_ephemeral_key(struct q8z_dh_params *dh_params);
int q8z_dh_params_free(struct q8z_dh_params *dh_params);

int q8z_check_p_g_dh_params(struct q8z_dh_params *dh_params);
int q8z_check_pub_key_dh_params(struct q8z_dh_params *dh_params);
int q8z_check_all_dh_params(struct q8z_dh_params *dh_params);

/* Views of the group and public value (owned by the record). */
const BIGNUM *q8z_get_p_dh_param(struct q8z_dh_params *dh_params);
const BIGNUM *q8z_get_g_dh_param(struct q8z_dh_params *dh_params);
const BIGNUM *q8z_get_Ys_dh_param(struct q8z_dh_params *dh_params);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_DHE_H */
