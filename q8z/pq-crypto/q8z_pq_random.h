// The random source of the post-quantum KEMs: every random byte a KEM draws comes from
// q8z_get_random_bytes, which calls the installed callback (by default the calling thread's
// private generator). Unit tests install a deterministic callback to make KEM operations
// reproducible.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills buffer with num_bytes random bytes; 0 on success, any other value on failure. */
typedef int (*q8z_get_random_bytes_callback)(void *buffer, uint32_t num_bytes);

/* 0 on success; -1 when buffer is NULL (Q8Z_ERR_NULL) or the callback failed. */
int q8z_get_random_bytes(void *buffer, uint32_t num_bytes);
/* The default callback: the calling thread's private generator. */
int q8z_get_random_bytes_default(void *buffer, uint32_t num_bytes);
/* Unit-test mode only (else Q8Z_ERR_NOT_IN_UNIT_TEST, callback unchanged). */
int q8z_set_rand_bytes_callback_for_testing(q8z_get_random_bytes_callback callback);

#ifdef __cplusplus
}
#endif
