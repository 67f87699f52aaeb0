/* q8z_blob: a byte range, either a borrowed view or memory owned through the q8z allocator. */
#ifndef Q8Z_BLOB_H
#define Q8Z_BLOB_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/error.h"

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_blob {
    uint8_t *data;
    uint32_t size;
    uint32_t allocated;
    unsigned growable : 1;
};

q8z_result q8z_blob_validate(const struct q8z_blob *b);
bool q8z_blob_is_growable(const struct q8z_blob *b);
int q8z_blob_init(struct q8z_blob *b, uint8_t *data, uint32_t size);
int q8z_blob_zero(struct q8z_blob *b);
int q8z_blob_slice(const struct q8z_blob *b, struct q8z_blob *slice, uint32_t offset, uint32_t size);
int q8z_blob_char_to_lower(struct q8z_blob *b);
int q8z_hex_string_to_bytes(const char *str, struct q8z_blob *blob);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_BLOB_H */
