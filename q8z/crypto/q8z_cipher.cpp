// Session keys and the helpers shared by the record cipher rows.
#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/cipher_internal.h"
#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "q8z/stuffer.h"

namespace q8z::cipher {

// Supplies what the record cipher rows have in common: reaching the libcrypto context held by a
// session key, turning blob sizes into int lengths, probing for an algorithm, emptying a context
// and building the MAC header. The context is the shared state. q8z_session_key_alloc has to
// create it before key_context will hand it out, the two resets empty it but leave it allocated,
// and q8z_session_key_free releases it.
int key_context(q8z_session_key *key, EVP_CIPHER_CTX **ctx) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->evp_cipher_ctx);
    *ctx = key->evp_cipher_ctx;
    return 0;
}

int checked_length(const q8z_blob *blob, int *length) {
    Q8Z_GUARD(q8z_blob_validate(blob));
    // A size such as 2147483648 would turn negative in the cast below.
    Q8Z_ENSURE(blob->size <= static_cast<uint32_t>(INT_MAX), Q8Z_ERR_SAFETY);
    *length = static_cast<int>(blob->size);
    return 0;
}

uint8_t fetchable(const char *name) {
    // A failed fetch leaves errors on libcrypto's queue; a probe must not.
    ERR_set_mark();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    // Drops just the errors raised since the mark, so errors queued earlier by other code survive
    // the probe.
    ERR_pop_to_mark();
    const uint8_t available = cipher != nullptr ? 1 : 0;
    EVP_CIPHER_free(cipher);
    return available;
}

int reset_for_new_key(q8z_session_key *key) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_ENSURE(EVP_CIPHER_CTX_reset(ctx) == 1, Q8Z_ERR_DRBG);
    return 0;
}

int reset_destroy_key(q8z_session_key *key) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    EVP_CIPHER_CTX_reset(ctx);
    return 0;
}

// The fields fill the header exactly: 8 + 1 + 2 + 2 = 13 bytes.
int mac_header(uint8_t out[kMacHeaderSize], const uint8_t *sequence_number, uint8_t content_type,
               uint8_t protocol_version, uint16_t length) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(sequence_number);
    q8z_blob header{};
    Q8Z_GUARD(q8z_blob_init(&header, out, kMacHeaderSize));
    q8z_stuffer stuffer{};
    Q8Z_GUARD(q8z_stuffer_init(&stuffer, &header));
    Q8Z_GUARD(q8z_stuffer_write_bytes(&stuffer, sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN));
    Q8Z_GUARD(q8z_stuffer_write_uint8(&stuffer, content_type));
    // The version number holds major and minor as decimal digits: 33 is written as the bytes 3 and
    // 3.
    Q8Z_GUARD(q8z_stuffer_write_uint8(&stuffer, protocol_version / 10));
    Q8Z_GUARD(q8z_stuffer_write_uint8(&stuffer, protocol_version % 10));
    Q8Z_GUARD(q8z_stuffer_write_uint16(&stuffer, length));
    return 0;
}

}  // namespace q8z::cipher

extern "C" {

int q8z_session_key_alloc(q8z_session_key *key) {
    Q8Z_ENSURE_REF(key);
    // Overwriting a live context would leak it.
    Q8Z_ENSURE(key->evp_cipher_ctx == nullptr, Q8Z_ERR_SAFETY);
    key->evp_cipher_ctx = EVP_CIPHER_CTX_new();
    Q8Z_ENSURE(key->evp_cipher_ctx != nullptr, Q8Z_ERR_NULL);
    return 0;
}

int q8z_session_key_free(q8z_session_key *key) {
    if (key != nullptr && key->evp_cipher_ctx != nullptr) {
        EVP_CIPHER_CTX_free(key->evp_cipher_ctx);
        // Clearing the pointer makes a second free harmless and lets q8z_session_key_alloc accept
        // the key again.
        key->evp_cipher_ctx = nullptr;
    }
    return 0;
}

int q8z_crypto_free(uint8_t **data) {
    if (data != nullptr && *data != nullptr) {
        OPENSSL_free(*data);
    }
    return 0;
}

}  // extern "C"
