/* CTR_DRBG (NIST SP 800-90A) without derivation function, with prediction resistance: fresh
 * entropy is mixed in before every generate call. AES-ECB through a libcrypto cipher context. */
#ifndef Q8Z_DRBG_H
#define Q8Z_DRBG_H

#include <stdint.h>

#include <openssl/types.h>

#include "q8z/blob.h"

#ifdef __cplusplus
extern "C" {
#endif

#define Q8Z_DRBG_BLOCK_SIZE 16
#define Q8Z_DRBG_MAX_KEY_SIZE 32
#define Q8Z_DRBG_MAX_SEED_SIZE (Q8Z_DRBG_BLOCK_SIZE + Q8Z_DRBG_MAX_KEY_SIZE)
#define Q8Z_DRBG_GENERATE_LIMIT 8192

typedef enum {
    Q8Z_AES_128_CTR_NO_DF_PR = 0,
    Q8Z_AES_256_CTR_NO_DF_PR = 1,
} q8z_drbg_mode;

/* All zero: not instantiated. The key lives only inside ctx. */
struct q8z_drbg {
    uint64_t bytes_used; /* cipher output since the last seeding, internal updates included */
    EVP_CIPHER_CTX *ctx;
    uint8_t v[Q8Z_DRBG_BLOCK_SIZE];
    uint64_t mixes; /* successful entropy mix-ins */
};

int q8z_drbg_instantiate(struct q8z_drbg *drbg, struct q8z_blob *personalization_string, q8z_drbg_mode mode);
int q8z_drbg_generate(struct q8z_drbg *drbg, struct q8z_blob *blob);
int q8z_drbg_wipe(struct q8z_drbg *drbg);
int q8z_drbg_bytes_used(struct q8z_drbg *drbg, uint64_t *bytes_used);

/* The counter step: v as a 16-byte big-endian number plus one (all ones wrap to all zeros). */
void q8z_increment_drbg_counter(uint8_t v[Q8Z_DRBG_BLOCK_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_DRBG_H */
