/* Streaming message digests (MD5, SHA-1, SHA-2 and the TLS 1.0/1.1 MD5+SHA-1 concatenation). */
#ifndef Q8Z_HASH_H
#define Q8Z_HASH_H

#include <stdbool.h>
#include <stdint.h>

#include <openssl/types.h>

#include "q8z/error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Q8Z_HASH_NONE = 0,
    Q8Z_HASH_MD5,
    Q8Z_HASH_SHA1,
    Q8Z_HASH_SHA224,
    Q8Z_HASH_SHA256,
    Q8Z_HASH_SHA384,
    Q8Z_HASH_SHA512,
    Q8Z_HASH_MD5_SHA1,
} q8z_hash_algorithm;

#define Q8Z_MAX_DIGEST_LEN 64
#define Q8Z_HASH_LOW_LEVEL_STORAGE 224

struct q8z_evp_digest {
    const EVP_MD *md;
    EVP_MD_CTX *ctx;
};

/* The operations behind a hash state; one table per implementation. */
struct q8z_hash_impl;

struct q8z_hash_state {
    const struct q8z_hash_impl *hash_impl;
    q8z_hash_algorithm alg;
    uint8_t is_ready_for_input;
    uint64_t currently_in_hash;
    struct {
        /* Low-level libcrypto contexts, kept inline so that a state can live on the stack and
         * be copied as one block (MD5+SHA-1: the MD5 context, then the SHA-1 context). */
        union {
            uint64_t align_;
            unsigned char bytes[Q8Z_HASH_LOW_LEVEL_STORAGE];
        } low_level;
        /* EVP contexts: the primary (SHA-1 half for MD5+SHA-1) and the MD5 half. */
        struct {
            struct q8z_evp_digest evp;
            struct q8z_evp_digest evp_md5_secondary;
        } high_level;
    } digest;
};

int q8z_fips_init(void);
int q8z_is_in_fips_mode(void);
/* Unit-test mode only (else Q8Z_ERR_NOT_IN_UNIT_TEST): switches the FIPS flag, so that tests can
 * see what the library refuses in FIPS mode. */
int q8z_fips_mode_set_for_testing(bool on);
int q8z_digest_allow_md5_for_fips(struct q8z_evp_digest *evp_digest);
q8z_result q8z_digest_is_md5_allowed_for_fips(struct q8z_evp_digest *evp_digest, bool *out);

int q8z_hash_digest_size(q8z_hash_algorithm alg, uint8_t *out);
int q8z_hash_block_size(q8z_hash_algorithm alg, uint64_t *block_size);
bool q8z_hash_is_available(q8z_hash_algorithm alg);

int q8z_hash_new(struct q8z_hash_state *state);
int q8z_hash_allow_md5_for_fips(struct q8z_hash_state *state);
int q8z_hash_init(struct q8z_hash_state *state, q8z_hash_algorithm alg);
int q8z_hash_update(struct q8z_hash_state *state, const void *data, uint32_t size);
int q8z_hash_digest(struct q8z_hash_state *state, void *out, uint32_t size);
int q8z_hash_copy(struct q8z_hash_state *to, struct q8z_hash_state *from);
int q8z_hash_reset(struct q8z_hash_state *state);
int q8z_hash_free(struct q8z_hash_state *state);
int q8z_hash_is_ready_for_input(struct q8z_hash_state *state);
int q8z_hash_get_currently_in_hash_total(struct q8z_hash_state *state, uint64_t *out);
int q8z_hash_const_time_get_currently_in_hash_block(struct q8z_hash_state *state, uint64_t *out);
q8z_result q8z_hash_state_validate(struct q8z_hash_state *state);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_HASH_H */
