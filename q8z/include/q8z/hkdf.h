/* HKDF (RFC 5869), TLS 1.3 HKDF-Expand-Label, and 8-byte record sequence numbers. */
#ifndef Q8Z_HKDF_H
#define Q8Z_HKDF_H

#include <stdint.h>

#include "q8z/blob.h"
#include "q8z/hmac.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Derives keys over HMAC in two steps: extract condenses a salt and an input key into a
   pseudorandom key, and expand stretches that key, bound to an info string, into output. q8z_hkdf
   takes the inputs of both steps at once, while the label form takes a TLS 1.3 label and context
   instead of raw info. The caller lends the HMAC state each derivation works in. */
#define Q8Z_HKDF_LABEL_MAX_LEN 12
/* Eight bytes are 64 bits, so a whole sequence number fits the uint64_t that
   q8z_sequence_number_to_uint64 fills. */
#define Q8Z_TLS_SEQUENCE_NUM_LEN 8

int q8z_hkdf_extract(struct q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const struct q8z_blob *salt,
                     const struct q8z_blob *key, struct q8z_blob *pseudo_rand_key);
int q8z_hkdf_expand(struct q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const struct q8z_blob *pseudo_rand_key,
                    const struct q8z_blob *info, struct q8z_blob *output);
int q8z_hkdf_expand_label(struct q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const struct q8z_blob *secret,
                          const struct q8z_blob *label, const struct q8z_blob *context, struct q8z_blob *output);
int q8z_hkdf(struct q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const struct q8z_blob *salt,
             const struct q8z_blob *key, const struct q8z_blob *info, struct q8z_blob *output);

int q8z_increment_sequence_number(struct q8z_blob *sequence_number);
int q8z_sequence_number_to_uint64(const struct q8z_blob *sequence_number, uint64_t *output);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_HKDF_H */
