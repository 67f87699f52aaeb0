// Helpers shared by the record cipher rows (private to q8z/crypto).
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "q8z/cipher.h"

namespace q8z::cipher {

// The context of an allocated session key; Q8Z_ERR_NULL when there is none.
int key_context(q8z_session_key *key, EVP_CIPHER_CTX **ctx);

// A validated blob whose size fits libcrypto's int lengths (Q8Z_ERR_SAFETY otherwise).
int checked_length(const q8z_blob *blob, int *length);

// 1 when libcrypto can actually fetch the named cipher from a loaded provider. (A cipher whose
// provider is not loaded still has its EVP_ function, but fails at key set-up.)
uint8_t fetchable(const char *name);

// The init and destroy_key slots every row shares: reset the context; init fails with
// Q8Z_ERR_DRBG, destroy_key ignores the result.
int reset_for_new_key(q8z_session_key *key);
int reset_destroy_key(q8z_session_key *key);

// The 13-byte TLS MAC header of the composite rows: the 8-byte sequence number, content type,
// major and minor version (protocol_version / 10 and % 10) and the 16-bit length.
constexpr uint32_t kMacHeaderSize = 13;
int mac_header(uint8_t out[kMacHeaderSize], const uint8_t *sequence_number, uint8_t content_type,
               uint8_t protocol_version, uint16_t length);

}  // namespace q8z::cipher
