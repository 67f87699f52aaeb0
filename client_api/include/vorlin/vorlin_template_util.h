/* Small helpers beside templates: the elliptic-curve table (names, OpenSSL NIDs, the library's
 * curve ids 1-29, prime lengths), key-derivation-function types, block padding, hash-length and
 * counter-width checks, the sign-or-decrypt classification of cryptographic opcodes, display
 * labels of attribute and information types, and two printers of Object-headed attribute lists.
 * None of them sends anything or keeps state. */
#ifndef VORLIN_TEMPLATE_UTIL_H
#define VORLIN_TEMPLATE_UTIL_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The curve id of the FRP256v1 curve's stand-in NID (OpenSSL has none for it). */
#define VORLIN_NID_FRP256V1 0xFFFFu

/* NID of the curve named exactly `name` ("NID_secp256k1"), 0 when none. */
uint32_t curve_name_to_type(const char* name);
/* Name of curve id 1-29, NULL otherwise. */
const char* get_curve_name_from_type(uint32_t curve_id);
/* Curve id of a NID, 0 when the NID is not in the table. */
uint32_t get_curveid_from_nid(uint32_t nid);
/* Prime length in bytes (32, 48 or 66) of the curves that have one in the table, else 0xFFFFFFFF. */
uint32_t get_prime_length_from_NID(uint32_t nid);

/* Key-derivation-function types of unwrap requests: 1-6 need no salt, 7-11 are HKDF variants. */
bool is_HKDF_kdf(uint32_t kdf_type);
uint32_t get_hash_size_from_kdf_type(uint32_t kdf_type);
bool is_wrap_kdf_require_salt(uint32_t kdf_type);

/* Checks and removes block padding of 1 to 8 bytes: 0 with *len shortened, or RET_INVALID_INPUT
 * with *len unchanged. */
uint32_t verify_and_remove_aes_padding(const uint8_t* data, uint32_t* len);
/* Writes the byte (count & 0xFF) into the first (count & 0xFF) bytes of buffer. */
void add_padding(uint8_t* buffer, uint32_t count);
/* 1 when the low 16 bits of length are 0, 16, 20, 28, 32, 48 or 64, else 0. */
int is_valid_hashlen(uint32_t length);
/* 8, 16, 24 or 32. */
bool is_valid_counter_width(uint32_t bits);

/* Whether a cryptographic opcode (major | DMA << 7 | minor << 8) with its flag and parameter is a
 * sign or decrypt operation. */
bool is_sign_decrypt_opcode(uint32_t opcode, uint32_t flag, uint32_t parameter);

/* Display label of an attribute or information type, "INVALID_ATTRIBUTE" for others. */
const char* tlvConvertTypeToString(uint32_t type);

/* Size check of an Object-headed list of `size` bytes: prints "Invalid attribute size" when an
 * announced record does not lie inside it. */
void dumpTemplate(const uint8_t* list, uint32_t size);
/* Prints what is known of an attribute buffer of `size` bytes named by `attribute_name`; the
 * parking bits of OBJ_EXT_ATTR1 go to `file` when given. 0, or ERR_INVALID_ARGUMENTS when buffer
 * or attribute_name is absent. */
uint32_t dumpAttribute_utils(FILE* file, const uint8_t* buffer, uint32_t size, const char* attribute_name);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_TEMPLATE_UTIL_H */
