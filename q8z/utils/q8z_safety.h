/* Constant-time helpers, checked 32-bit arithmetic and the unit-test flag: internal to the library
 * and its tests, not part of the public headers. */
#ifndef Q8Z_SAFETY_H
#define Q8Z_SAFETY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

bool q8z_in_unit_test(void);
int q8z_in_unit_test_set(bool newval);

bool q8z_constant_time_equals(const uint8_t *a, const uint8_t *b, uint32_t len);
int q8z_constant_time_copy_or_dont(uint8_t *dst, const uint8_t *src, uint32_t len, uint8_t dont);
int q8z_constant_time_pkcs1_unpad_or_dont(uint8_t *dst, const uint8_t *src, uint32_t srclen, uint32_t expectlen);

int q8z_align_to(uint32_t initial, uint32_t alignment, uint32_t *out);
int q8z_mul_overflow(uint32_t a, uint32_t b, uint32_t *out);
int q8z_add_overflow(uint32_t a, uint32_t b, uint32_t *out);
int q8z_sub_overflow(uint32_t a, uint32_t b, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_SAFETY_H */
