/* q8z_stuffer: the byte-stream buffer for building and parsing wire data, with its text,
 * PEM and base64 helpers. Multi-byte integers are big-endian. */
#ifndef Q8Z_STUFFER_H
#define Q8Z_STUFFER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "q8z/blob.h"
#include "q8z/error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define Q8Z_STUFFER_WIPE_BYTE 0x77
#define Q8Z_MIN_STUFFER_GROWTH_IN_BYTES 1024

/* Both cursors are offsets into blob. The bytes from read_cursor up to write_cursor are unread,
   and those from write_cursor up to blob.size are free. Code that changes a cursor must keep
   read_cursor <= write_cursor <= blob.size, because the two macros below subtract without
   checking. */
struct q8z_stuffer {
    struct q8z_blob blob;
    uint32_t read_cursor;
    uint32_t write_cursor;
    uint32_t high_water_mark;
    /* A one-bit unsigned field keeps only the lowest bit of what is assigned, so store 0 or 1:
       assigning 2 would leave the flag clear. */
    unsigned alloced : 1;
    unsigned growable : 1;
    unsigned tainted : 1;
};

/* Holds a pointer to the stuffer, not a copy, so the stuffer must stay alive and in place until
   the field is filled in. The position is an offset, which keeps its meaning if the stuffer's
   storage moves. */
struct q8z_stuffer_reservation {
    struct q8z_stuffer *stuffer;
    uint32_t write_cursor;
    uint8_t length;
};

/* Evaluates s twice, so pass an expression without side effects. The subtraction is unsigned:
   write cursor 10 and read cursor 4 give 6, but 3 and 5 would give 4294967294 instead of a
   negative number. */
#define q8z_stuffer_data_available(s) ((s)->write_cursor - (s)->read_cursor)
/* Counts the current storage only and does not look at growable: size 16 with write cursor 10
   gives 6. */
#define q8z_stuffer_space_remaining(s) ((s)->blob.size - (s)->write_cursor)

/* Returns a q8z_result, not an int, so a caller tests error_signal or uses Q8Z_GUARD, which
   accepts both conventions. */
q8z_result q8z_stuffer_validate(const struct q8z_stuffer *stuffer);
q8z_result q8z_stuffer_reservation_validate(const struct q8z_stuffer_reservation *reservation);

/* Life cycle */
int q8z_stuffer_init(struct q8z_stuffer *stuffer, struct q8z_blob *in);
/* size is 32 bits wide, so a larger size_t is silently reduced modulo 2^32 on the way in; check
   the range before the call. */
int q8z_stuffer_alloc(struct q8z_stuffer *stuffer, uint32_t size);
int q8z_stuffer_growable_alloc(struct q8z_stuffer *stuffer, uint32_t size);
int q8z_stuffer_free(struct q8z_stuffer *stuffer);
int q8z_stuffer_resize(struct q8z_stuffer *stuffer, uint32_t size);
int q8z_stuffer_resize_if_empty(struct q8z_stuffer *stuffer, uint32_t size);
int q8z_stuffer_wipe(struct q8z_stuffer *stuffer);
int q8z_stuffer_wipe_n(struct q8z_stuffer *stuffer, uint32_t n);
int q8z_stuffer_rewrite(struct q8z_stuffer *stuffer);
int q8z_stuffer_reread(struct q8z_stuffer *stuffer);
int q8z_stuffer_rewind_read(struct q8z_stuffer *stuffer, uint32_t size);
/* A bool has no failure value, so wrapping this call in Q8Z_GUARD would never return early; test
   the answer itself. */
bool q8z_stuffer_is_consumed(const struct q8z_stuffer *stuffer);

/* Reading */
int q8z_stuffer_skip_read(struct q8z_stuffer *stuffer, uint32_t n);
/* Failure is a null pointer here, not -1; Q8Z_GUARD handles that form too. */
void *q8z_stuffer_raw_read(struct q8z_stuffer *stuffer, uint32_t data_len);
int q8z_stuffer_read(struct q8z_stuffer *stuffer, struct q8z_blob *out);
/* The signature carries no capacity for out, so the caller must provide at least n bytes. */
int q8z_stuffer_read_bytes(struct q8z_stuffer *stuffer, uint8_t *out, uint32_t n);
int q8z_stuffer_erase_and_read(struct q8z_stuffer *stuffer, struct q8z_blob *out);
int q8z_stuffer_erase_and_read_bytes(struct q8z_stuffer *stuffer, uint8_t *out, uint32_t n);
int q8z_stuffer_read_uint8(struct q8z_stuffer *stuffer, uint8_t *u);
int q8z_stuffer_read_uint16(struct q8z_stuffer *stuffer, uint16_t *u);
/* The three bytes arrive in a 32-bit integer: 01 02 03 is 0x010203, or 66051. */
int q8z_stuffer_read_uint24(struct q8z_stuffer *stuffer, uint32_t *u);
int q8z_stuffer_read_uint32(struct q8z_stuffer *stuffer, uint32_t *u);
int q8z_stuffer_read_uint64(struct q8z_stuffer *stuffer, uint64_t *u);

/* Writing */
int q8z_stuffer_reserve_space(struct q8z_stuffer *stuffer, uint32_t n);
int q8z_stuffer_skip_write(struct q8z_stuffer *stuffer, uint32_t n);
void *q8z_stuffer_raw_write(struct q8z_stuffer *stuffer, uint32_t data_len);
int q8z_stuffer_write(struct q8z_stuffer *stuffer, const struct q8z_blob *in);
int q8z_stuffer_write_bytes(struct q8z_stuffer *stuffer, const uint8_t *data, uint32_t size);
int q8z_stuffer_writev_bytes(struct q8z_stuffer *stuffer, const struct iovec *iov, size_t iov_count,
                             uint32_t offs, uint32_t size);
int q8z_stuffer_write_uint8(struct q8z_stuffer *stuffer, uint8_t u);
int q8z_stuffer_write_uint16(struct q8z_stuffer *stuffer, uint16_t u);
/* Three bytes hold at most 0xFFFFFF (16777215), although u is wider. */
int q8z_stuffer_write_uint24(struct q8z_stuffer *stuffer, uint32_t u);
int q8z_stuffer_write_uint32(struct q8z_stuffer *stuffer, uint32_t u);
int q8z_stuffer_write_uint64(struct q8z_stuffer *stuffer, uint64_t u);
int q8z_stuffer_write_network_order(struct q8z_stuffer *stuffer, uint64_t input, uint8_t length);

/* Copying out */
int q8z_stuffer_copy(struct q8z_stuffer *from, struct q8z_stuffer *to, uint32_t len);
int q8z_stuffer_extract_blob(struct q8z_stuffer *stuffer, struct q8z_blob *out);

/* Reservations for length fields written before their contents */
int q8z_stuffer_reserve(struct q8z_stuffer *stuffer, struct q8z_stuffer_reservation *reservation, uint8_t length);
int q8z_stuffer_reserve_uint16(struct q8z_stuffer *stuffer, struct q8z_stuffer_reservation *reservation);
int q8z_stuffer_reserve_uint24(struct q8z_stuffer *stuffer, struct q8z_stuffer_reservation *reservation);
int q8z_stuffer_write_reservation(struct q8z_stuffer_reservation *reservation, uint32_t u);
/* Takes no size, so the value has to come from the reservation and its stuffer: call it after the
   contents are written and before anything that follows them. With a 2-byte field at offset 10 and
   the stuffer's write cursor at 17, the contents are 5 bytes. */
int q8z_stuffer_write_vector_size(struct q8z_stuffer_reservation *reservation);

/* Text */
int q8z_stuffer_read_expected_str(struct q8z_stuffer *stuffer, const char *expected);
int q8z_stuffer_peek_check_for_str(struct q8z_stuffer *stuffer, const char *expected);
int q8z_stuffer_peek_char(struct q8z_stuffer *stuffer, char *c);
int q8z_stuffer_skip_to_char(struct q8z_stuffer *stuffer, char target);
int q8z_stuffer_skip_expected_char(struct q8z_stuffer *stuffer, char expected, uint32_t min, uint32_t max,
                                   uint32_t *skipped);
int q8z_stuffer_skip_whitespace(struct q8z_stuffer *stuffer, uint32_t *skipped);
int q8z_stuffer_skip_read_until(struct q8z_stuffer *stuffer, const char *target);
int q8z_stuffer_read_token(struct q8z_stuffer *stuffer, struct q8z_stuffer *token, char delim);
int q8z_stuffer_read_line(struct q8z_stuffer *stuffer, struct q8z_stuffer *token);
/* No length is passed, so str must be NUL-terminated. */
int q8z_stuffer_alloc_ro_from_string(struct q8z_stuffer *stuffer, const char *str);
int q8z_stuffer_init_ro_from_string(struct q8z_stuffer *stuffer, uint8_t *data, uint32_t length);

/* PEM */
int q8z_stuffer_pem_read_begin(struct q8z_stuffer *pem, const char *keyword);
int q8z_stuffer_pem_read_end(struct q8z_stuffer *pem, const char *keyword);
int q8z_stuffer_pem_read_contents(struct q8z_stuffer *pem, struct q8z_stuffer *asn1);
int q8z_stuffer_data_from_pem(struct q8z_stuffer *pem, struct q8z_stuffer *asn1, const char *keyword);
int q8z_stuffer_certificate_from_pem(struct q8z_stuffer *pem, struct q8z_stuffer *asn1);
int q8z_stuffer_dhparams_from_pem(struct q8z_stuffer *pem, struct q8z_stuffer *asn1);
int q8z_stuffer_private_key_from_pem(struct q8z_stuffer *pem, struct q8z_stuffer *asn1);

/* Base64 (RFC 4648 alphabet, with padding, no line breaks) */
bool q8z_is_base64_char(unsigned char c);
/* Four characters carry three bytes, fewer with padding: AQI= decodes to 01 02. */
int q8z_stuffer_read_base64(struct q8z_stuffer *stuffer, struct q8z_stuffer *out);
/* Padding rounds the output up to whole groups of four, so 5 input bytes need 8 characters. */
int q8z_stuffer_write_base64(struct q8z_stuffer *stuffer, struct q8z_stuffer *in);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_STUFFER_H */
