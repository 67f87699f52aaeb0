/* The q8z memory module: replaceable allocation callbacks and owned blobs. */
#ifndef Q8Z_MEM_H
#define Q8Z_MEM_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/blob.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*q8z_mem_init_callback)(void);
typedef int (*q8z_mem_cleanup_callback)(void);
typedef int (*q8z_mem_malloc_callback)(void **ptr, uint32_t requested, uint32_t *allocated);
typedef int (*q8z_mem_free_callback)(void *ptr, uint32_t size);

int q8z_mem_set_callbacks(q8z_mem_init_callback mem_init_callback, q8z_mem_cleanup_callback mem_cleanup_callback,
                          q8z_mem_malloc_callback mem_malloc_callback, q8z_mem_free_callback mem_free_callback);
int q8z_mem_init(void);
int q8z_mem_cleanup(void);
bool q8z_mem_is_init(void);
uint32_t q8z_mem_get_page_size(void);

/* The default callbacks. */
int q8z_mem_init_impl(void);
int q8z_mem_cleanup_impl(void);
int q8z_mem_malloc_mlock_impl(void **ptr, uint32_t requested, uint32_t *allocated);
int q8z_mem_free_mlock_impl(void *ptr, uint32_t size);
int q8z_mem_malloc_no_mlock_impl(void **ptr, uint32_t requested, uint32_t *allocated);
int q8z_mem_free_no_mlock_impl(void *ptr, uint32_t size);

int q8z_alloc(struct q8z_blob *b, uint32_t size);
int q8z_realloc(struct q8z_blob *b, uint32_t size);
int q8z_free(struct q8z_blob *b);
int q8z_free_object(uint8_t **p_data, uint32_t size);
int q8z_dup(const struct q8z_blob *from, struct q8z_blob *to);
int q8z_blob_zeroize_free(struct q8z_blob *b);

/* Copies n bytes (overlap allowed) when both pointers are set; otherwise sets Q8Z_ERR_NULL with
 * the caller's site text and returns null. */
void *q8z_ensure_memcpy_trace(void *to, const void *from, uint32_t size, const char *debug_str);

unsigned long q8z_get_openssl_version(void);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_MEM_H */
