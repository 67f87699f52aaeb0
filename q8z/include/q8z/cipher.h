/* Record ciphers: one descriptor type (q8z_cipher, constant rows) and one per-direction key
 * object (q8z_session_key) through which the record layer, key derivation and session tickets
 * reach every bulk cipher. Inputs and outputs may be the same buffer (records are processed in
 * place). Every operation returns 0, or -1 with the thread's error set. */
#ifndef Q8Z_CIPHER_H
#define Q8Z_CIPHER_H

#include <stdbool.h>
#include <stdint.h>

#include <openssl/types.h>

#include "q8z/blob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cipher state of one direction of one connection, or of one ticket operation. */
struct q8z_session_key {
    EVP_CIPHER_CTX *evp_cipher_ctx; /* owned; NULL until allocated */
};

typedef enum {
    Q8Z_STREAM = 0,
    Q8Z_CBC = 1,
    Q8Z_AEAD = 2,
    Q8Z_COMPOSITE = 3,
} q8z_cipher_type;

struct q8z_stream_cipher {
    int (*decrypt)(struct q8z_session_key *key, struct q8z_blob *in, struct q8z_blob *out);
    int (*encrypt)(struct q8z_session_key *key, struct q8z_blob *in, struct q8z_blob *out);
};

struct q8z_cbc_cipher {
    uint8_t block_size;
    uint8_t record_iv_size;
    int (*decrypt)(struct q8z_session_key *key, struct q8z_blob *iv, struct q8z_blob *in, struct q8z_blob *out);
    int (*encrypt)(struct q8z_session_key *key, struct q8z_blob *iv, struct q8z_blob *in, struct q8z_blob *out);
};

/* in holds the plaintext (or ciphertext) followed by tag_size bytes for the tag. */
struct q8z_aead_cipher {
    uint8_t fixed_iv_size;
    uint8_t record_iv_size;
    uint8_t tag_size;
    int (*decrypt)(struct q8z_session_key *key, struct q8z_blob *iv, struct q8z_blob *aad, struct q8z_blob *in,
                   struct q8z_blob *out);
    int (*encrypt)(struct q8z_session_key *key, struct q8z_blob *iv, struct q8z_blob *aad, struct q8z_blob *in,
                   struct q8z_blob *out);
};

/* CBC encryption and the record MAC in one libcrypto call (stitched AES-CBC-HMAC ciphers). */
struct q8z_composite_cipher {
    uint8_t block_size;
    uint8_t record_iv_size;
    uint8_t mac_key_size;
    int (*decrypt)(struct q8z_session_key *key, struct q8z_blob *iv, struct q8z_blob *in, struct q8z_blob *out);
    int (*encrypt)(struct q8z_session_key *key, struct q8z_blob *iv, struct q8z_blob *in, struct q8z_blob *out);
    int (*set_mac_write_key)(struct q8z_session_key *key, uint8_t *mac_key, uint32_t mac_size);
    /* Hands libcrypto the 13-byte MAC header (8-byte sequence number, type, version, length);
     * extra receives how many bytes the cipher adds (encryption) or expects (decryption). */
    int (*initial_hmac)(struct q8z_session_key *key, uint8_t *sequence_number, uint8_t content_type,
                        uint8_t protocol_version, uint16_t payload_and_eiv_len, int *extra);
};

struct q8z_cipher {
    q8z_cipher_type type;
    union {
        struct q8z_stream_cipher stream;
        struct q8z_cbc_cipher cbc;
        struct q8z_aead_cipher aead;
        struct q8z_composite_cipher comp;
    } io;
    uint8_t key_material_size;
    uint8_t (*is_available)(void);
    int (*init)(struct q8z_session_key *key);
    int (*set_decryption_key)(struct q8z_session_key *key, struct q8z_blob *in);
    int (*set_encryption_key)(struct q8z_session_key *key, struct q8z_blob *in);
    int (*destroy_key)(struct q8z_session_key *key);
};

/* Stream. */
extern const struct q8z_cipher q8z_null_cipher;
extern const struct q8z_cipher q8z_rc4;
/* CBC. */
extern const struct q8z_cipher q8z_aes128;
extern const struct q8z_cipher q8z_aes256;
extern const struct q8z_cipher q8z_3des;
/* AEAD: TLS 1.2 (4-byte fixed + 8-byte explicit nonce) and TLS 1.3 (12-byte fixed nonce). */
extern const struct q8z_cipher q8z_aes128_gcm;
extern const struct q8z_cipher q8z_aes256_gcm;
extern const struct q8z_cipher q8z_tls13_aes128_gcm;
extern const struct q8z_cipher q8z_tls13_aes256_gcm;
extern const struct q8z_cipher q8z_chacha20_poly1305;
/* Composite. */
extern const struct q8z_cipher q8z_aes128_sha;
extern const struct q8z_cipher q8z_aes256_sha;
extern const struct q8z_cipher q8z_aes128_sha256;
extern const struct q8z_cipher q8z_aes256_sha256;

int q8z_session_key_alloc(struct q8z_session_key *key);
int q8z_session_key_free(struct q8z_session_key *key);
/* Releases a buffer that libcrypto allocated (CRYPTO_free); *data is not cleared. */
int q8z_crypto_free(uint8_t **data);

/* libcrypto's stitched ciphers (NULL where this build or processor has none). */
const EVP_CIPHER *q8z_evp_aes_128_cbc_hmac_sha1(void);
const EVP_CIPHER *q8z_evp_aes_256_cbc_hmac_sha1(void);
const EVP_CIPHER *q8z_evp_aes_128_cbc_hmac_sha256(void);
const EVP_CIPHER *q8z_evp_aes_256_cbc_hmac_sha256(void);
/* Unit-test mode only (else Q8Z_ERR_NOT_IN_UNIT_TEST): while hidden, the four fetchers above answer
 * NULL, as on a libcrypto without stitched ciphers. */
int q8z_stitched_ciphers_hide_for_testing(bool hide);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_CIPHER_H */
