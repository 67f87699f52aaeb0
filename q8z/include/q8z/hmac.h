/* Keyed MACs: RFC 2104 HMAC and the SSLv3 MAC, over q8z hash states. */
#ifndef Q8Z_HMAC_H
#define Q8Z_HMAC_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Computes keyed MACs from two nested hashes: the inner one covers the message, and the outer one
   covers the inner digest. A state goes through new, then init with algorithm and key, then
   updates and a digest; reset readies it for another message and free ends its use. The algorithm
   chosen at init fixes the block, pad and digest sizes held in the state. */
typedef enum {
    Q8Z_HMAC_NONE = 0,
    Q8Z_HMAC_MD5,
    Q8Z_HMAC_SHA1,
    Q8Z_HMAC_SHA224,
    Q8Z_HMAC_SHA256,
    Q8Z_HMAC_SHA384,
    Q8Z_HMAC_SHA512,
    Q8Z_HMAC_SSLv3_MD5,
    Q8Z_HMAC_SSLv3_SHA1,
} q8z_hmac_algorithm;

/* The largest block among these hashes is the 128 bytes of SHA-384 and SHA-512; MD5, SHA-1,
   SHA-224 and SHA-256 use 64. */
#define Q8Z_HMAC_XOR_PAD_MAX 128

struct q8z_hmac_state {
    q8z_hmac_algorithm alg;
    uint16_t hash_block_size;
    uint32_t currently_in_hash_block;
    /* Can differ from hash_block_size: HMAC pads the key to a whole block, while the SSLv3 MAC
       appends 48 pad bytes for MD5 or 40 for SHA-1. */
    uint16_t xor_pad_size;
    uint8_t digest_size;
    struct q8z_hash_state inner;
    struct q8z_hash_state inner_keyed;
    struct q8z_hash_state outer;
    struct q8z_hash_state outer_keyed;
    uint8_t xor_pad[Q8Z_HMAC_XOR_PAD_MAX];
    uint8_t inner_digest[Q8Z_MAX_DIGEST_LEN];
};

/* Holds pointers only, laid out like high_level in q8z_hash_state; the EVP contexts themselves are
   not duplicated. */
struct q8z_hash_evp_backup {
    struct q8z_evp_digest evp;
    struct q8z_evp_digest evp_md5_secondary;
};

struct q8z_hmac_evp_backup {
    struct q8z_hash_evp_backup inner;
    struct q8z_hash_evp_backup inner_keyed;
    struct q8z_hash_evp_backup outer;
    struct q8z_hash_evp_backup outer_keyed;
};

int q8z_hash_hmac_alg(q8z_hash_algorithm hash_alg, q8z_hmac_algorithm *out);
int q8z_hmac_hash_alg(q8z_hmac_algorithm hmac_alg, q8z_hash_algorithm *out);
int q8z_hmac_digest_size(q8z_hmac_algorithm alg, uint8_t *out);
bool q8z_hmac_is_available(q8z_hmac_algorithm alg);
int q8z_hmac_xor_pad_size(q8z_hmac_algorithm alg, uint16_t *xor_pad_size);
int q8z_hmac_hash_block_size(q8z_hmac_algorithm alg, uint16_t *block_size);

int q8z_hmac_new(struct q8z_hmac_state *state);
int q8z_hmac_init(struct q8z_hmac_state *state, q8z_hmac_algorithm alg, const void *key, uint32_t key_size);
int q8z_hmac_update(struct q8z_hmac_state *state, const void *in, uint32_t size);
int q8z_hmac_digest(struct q8z_hmac_state *state, void *out, uint32_t size);
int q8z_hmac_digest_two_compression_rounds(struct q8z_hmac_state *state, void *out, uint32_t size);
int q8z_hmac_digest_verify(const void *a, const void *b, uint32_t len);
int q8z_hmac_reset(struct q8z_hmac_state *state);
int q8z_hmac_copy(struct q8z_hmac_state *to, struct q8z_hmac_state *from);
int q8z_hmac_free(struct q8z_hmac_state *state);
q8z_result q8z_hmac_state_validate(struct q8z_hmac_state *state);
/* Overwriting an HMAC state as raw bytes also destroys its EVP pointers, so save them before such
   a step and restore them after it. */
int q8z_hmac_save_evp_hash_state(struct q8z_hmac_evp_backup *backup, struct q8z_hmac_state *state);
int q8z_hmac_restore_evp_hash_state(struct q8z_hmac_evp_backup *backup, struct q8z_hmac_state *state);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_HMAC_H */
