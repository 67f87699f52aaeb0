/* Randomness: two CTR-DRBGs per thread (public for values sent in clear, private for secrets),
 * seeded lazily, re-seeded after fork, fed by replaceable entropy sources. Once q8z_rand_init has
 * run, libcrypto's own random requests in the whole process are served by the private generator
 * of the calling thread. */
#ifndef Q8Z_RANDOM_H
#define Q8Z_RANDOM_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/blob.h"
#include "q8z/drbg.h"
#include "q8z/error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entropy callbacks: 0 or more on success, negative on failure. */
typedef int (*q8z_rand_init_callback)(void);
typedef int (*q8z_rand_cleanup_callback)(void);
typedef int (*q8z_rand_seed_callback)(void *data, uint32_t size);
typedef int (*q8z_rand_mix_callback)(void *data, uint32_t size);

/* All four must be set (else Q8Z_ERR_NULL, nothing changes). The init callback runs only inside
 * q8z_rand_init; seed and mix callbacks serve all later seeding and mixing. */
int q8z_rand_set_callbacks(q8z_rand_init_callback rand_init_callback, q8z_rand_cleanup_callback rand_cleanup_callback,
                           q8z_rand_seed_callback rand_seed_callback, q8z_rand_mix_callback rand_mix_callback);

/* The default callbacks: /dev/urandom for seed and mix, RDRAND for mix when the processor has it. */
int q8z_rand_init_impl(void);
int q8z_rand_cleanup_impl(void);
int q8z_rand_urandom_impl(void *data, uint32_t size);
int q8z_rand_rdrand_impl(void *data, uint32_t size);

/* Library life cycle. */
int q8z_rand_init(void);
int q8z_rand_cleanup(void);
q8z_result q8z_rand_cleanup_thread(void);

/* Random data from the calling thread's generators; requests are served in pieces of at most
 * 8192 bytes. */
q8z_result q8z_get_public_random_data(struct q8z_blob *blob);
q8z_result q8z_get_private_random_data(struct q8z_blob *blob);
/* A uniform integer in [0, bound) from the public generator; bound must be positive. */
int q8z_public_random(int64_t bound, uint64_t *output);
int q8z_get_public_random_bytes_used(uint64_t *bytes_used);
int q8z_get_private_random_bytes_used(uint64_t *bytes_used);

/* The entropy the generators draw, through the seed and mix callbacks. */
q8z_result q8z_get_seed_entropy(struct q8z_blob *blob);
q8z_result q8z_get_mix_entropy(struct q8z_blob *blob);

bool q8z_cpu_supports_rdrand(void);

/* Unit-test mode only (else Q8Z_ERR_NOT_IN_UNIT_TEST): replaces the calling thread's private
 * generator with a copy of drbg, after wiping the old one. */
int q8z_set_private_drbg_for_test(struct q8z_drbg drbg);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_RANDOM_H */
