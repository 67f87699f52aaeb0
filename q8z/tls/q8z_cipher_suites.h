// Cipher suites: the record algorithms (a record cipher with its MAC and nonce rules), the 39
// suites in IANA order, the null suite of every connection before negotiation, the suite lists of
// the test policies, and the client's and server's suite choice. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/cipher.h"
#include "q8z/hmac.h"

// Ties a negotiated two-byte suite value to the algorithms that protect records. A suite points at
// its key exchange, its PRF hash and up to two candidate record algorithms; the chosen one
// supplies the cipher, MAC and nonce rule. Record algorithms are const and can be shared between
// suites, while suites are mutable because initialisation writes to them. The IANA table and the
// preference lists hold pointers to the same suite objects, so a change to one suite shows through
// each list that contains it. q8z_cipher_suites_init has to run before anything relies on
// record_alg.
#define Q8Z_TLS_CIPHER_SUITE_LEN 2
// An SSLv2-format hello spends three bytes on each cipher; a TLS suite fills the last two, behind
// a leading zero byte.
#define Q8Z_SSLv2_CIPHER_SUITE_LEN 3
// Sizes all_record_algs, so num_record_algs must not exceed it.
#define Q8Z_MAX_RECORD_ALGS 2
// Has to match the suite objects declared below; a new suite needs this raised and its pointer
// placed at the right IANA position.
#define Q8Z_CIPHER_SUITE_COUNT 39

// Record nonce rules (q8z_record_algorithm.flags).
#define Q8Z_TLS12_AES_GCM_AEAD_NONCE 0x01
// The rules are separate bits, so each can be tested on its own. In TLS 1.2, AES-GCM sends part of
// its nonce with the record, while ChaCha20-Poly1305 derives the whole nonce from the IV and the
// sequence number and sends none.
#define Q8Z_TLS12_CHACHA_POLY_AEAD_NONCE 0x02
// TLS 1.3 XORs the padded sequence number into the IV for AES-GCM and ChaCha20-Poly1305 alike, so
// one flag covers both.
#define Q8Z_TLS13_RECORD_AEAD_NONCE 0x04

// TLS 1.3 bounds how much may be encrypted under one AES-GCM key; this is roughly 2 to the power
// 24.5 records.
#define Q8Z_TLS13_AES_GCM_MAXIMUM_RECORD_NUMBER 23726565ULL
// No 64-bit record number can exceed this value, so a limit check against it does not trip.
#define Q8Z_NO_ENCRYPTION_LIMIT UINT64_MAX

extern "C" {

// Forward declarations are enough here because these types are used only through pointers.
struct q8z_connection;
struct q8z_kex;

typedef enum {
    Q8Z_AUTHENTICATION_RSA = 0,
    Q8Z_AUTHENTICATION_ECDSA = 1,
    Q8Z_AUTHENTICATION_ANY = 2,
} q8z_authentication_method;

struct q8z_record_algorithm {
    const struct q8z_cipher *cipher;
    q8z_hmac_algorithm hmac_alg;
    // Holds the Q8Z_..._NONCE bits defined above.
    uint32_t flags;
    uint64_t encryption_limit;
};

struct q8z_cipher_suite {
    unsigned available : 1;
    const char *name;
    // Stored in wire order, high byte first: TLS_AES_128_GCM_SHA256 is 0x13, 0x01.
    uint8_t iana_value[Q8Z_TLS_CIPHER_SUITE_LEN];
    const struct q8z_kex *key_exchange_alg; // absent for TLS 1.3 suites
    q8z_authentication_method auth_method;
    const struct q8z_record_algorithm *record_alg; // chosen at initialisation
    // Only the first num_record_algs entries are meaningful.
    const struct q8z_record_algorithm *all_record_algs[Q8Z_MAX_RECORD_ALGS];
    uint8_t num_record_algs;
    // SSLv3 computes its MAC differently from the HMAC of TLS, so the same suite needs another
    // record algorithm there.
    const struct q8z_record_algorithm *sslv3_record_alg;
    struct q8z_cipher_suite *sslv3_cipher_suite;
    q8z_hmac_algorithm prf_alg;
    // Keeps a suite out of versions that cannot carry it; AEAD suites, for example, need at least
    // TLS 1.2.
    uint8_t minimum_required_tls_version;
};

extern const struct q8z_record_algorithm q8z_record_alg_null;
extern const struct q8z_record_algorithm q8z_record_alg_rc4_md5;
extern const struct q8z_record_algorithm q8z_record_alg_rc4_sslv3_md5;
extern const struct q8z_record_algorithm q8z_record_alg_rc4_sha;
extern const struct q8z_record_algorithm q8z_record_alg_rc4_sslv3_sha;
extern const struct q8z_record_algorithm q8z_record_alg_3des_sha;
extern const struct q8z_record_algorithm q8z_record_alg_3des_sslv3_sha;
extern const struct q8z_record_algorithm q8z_record_alg_aes128_sha;
extern const struct q8z_record_algorithm q8z_record_alg_aes128_sslv3_sha;
// A composite algorithm does the CBC encryption and the HMAC in one combined operation; the
// records on the wire match those of the separate form.
extern const struct q8z_record_algorithm q8z_record_alg_aes128_sha_composite;
extern const struct q8z_record_algorithm q8z_record_alg_aes128_sha256;
extern const struct q8z_record_algorithm q8z_record_alg_aes128_sha256_composite;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_sha;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_sslv3_sha;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_sha_composite;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_sha256;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_sha256_composite;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_sha384;
extern const struct q8z_record_algorithm q8z_record_alg_aes128_gcm;
extern const struct q8z_record_algorithm q8z_record_alg_aes256_gcm;
extern const struct q8z_record_algorithm q8z_record_alg_chacha20_poly1305;
// Same ciphers as the TLS 1.2 objects above, but declared apart because the nonce rule differs.
extern const struct q8z_record_algorithm q8z_tls13_record_alg_aes128_gcm;
extern const struct q8z_record_algorithm q8z_tls13_record_alg_aes256_gcm;
extern const struct q8z_record_algorithm q8z_tls13_record_alg_chacha20_poly1305;

extern struct q8z_cipher_suite q8z_null_cipher_suite;

extern struct q8z_cipher_suite q8z_rsa_with_rc4_128_md5;
extern struct q8z_cipher_suite q8z_rsa_with_rc4_128_sha;
extern struct q8z_cipher_suite q8z_rsa_with_3des_ede_cbc_sha;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_3des_ede_cbc_sha;
extern struct q8z_cipher_suite q8z_rsa_with_aes_128_cbc_sha;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_aes_128_cbc_sha;
extern struct q8z_cipher_suite q8z_rsa_with_aes_256_cbc_sha;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_aes_256_cbc_sha;
extern struct q8z_cipher_suite q8z_rsa_with_aes_128_cbc_sha256;
extern struct q8z_cipher_suite q8z_rsa_with_aes_256_cbc_sha256;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_aes_128_cbc_sha256;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_aes_256_cbc_sha256;
extern struct q8z_cipher_suite q8z_rsa_with_aes_128_gcm_sha256;
extern struct q8z_cipher_suite q8z_rsa_with_aes_256_gcm_sha384;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_aes_128_gcm_sha256;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_aes_256_gcm_sha384;
// The TLS 1.3 values begin with 0x13, which places them between the 0x00 and the 0xC0 suites.
extern struct q8z_cipher_suite q8z_tls13_aes_128_gcm_sha256;
extern struct q8z_cipher_suite q8z_tls13_aes_256_gcm_sha384;
extern struct q8z_cipher_suite q8z_tls13_chacha20_poly1305_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_aes_128_cbc_sha;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_aes_256_cbc_sha;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_rc4_128_sha;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_3des_ede_cbc_sha;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_aes_128_cbc_sha;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_aes_256_cbc_sha;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_aes_128_cbc_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_aes_256_cbc_sha384;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_aes_256_gcm_sha384;
extern struct q8z_cipher_suite q8z_ecdhe_rsa_with_chacha20_poly1305_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256;
extern struct q8z_cipher_suite q8z_dhe_rsa_with_chacha20_poly1305_sha256;
extern struct q8z_cipher_suite q8z_ecdhe_bike_rsa_with_aes_256_gcm_sha384;
extern struct q8z_cipher_suite q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384;
extern struct q8z_cipher_suite q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384;

// The 39 suites ordered by IANA value (lookups rely on the order).
extern struct q8z_cipher_suite *const q8z_all_cipher_suites[Q8Z_CIPHER_SUITE_COUNT];

// A list of suites in preference order (a security policy's suites).
struct q8z_cipher_preferences {
    // Eight bits cap a list at 255 entries, which leaves ample room for all 39 suites.
    uint8_t count;
    // The array of pointers is read-only, but the suites behind it are the shared, mutable
    // objects.
    struct q8z_cipher_suite *const *suites;
};

// The suite lists of the test policies.
extern const struct q8z_cipher_preferences q8z_all_cipher_suites_list;
extern const struct q8z_cipher_preferences q8z_all_tls12_cipher_suites;
extern const struct q8z_cipher_preferences q8z_all_fips_cipher_suites;
extern const struct q8z_cipher_preferences q8z_all_ecdsa_cipher_suites;
extern const struct q8z_cipher_preferences q8z_all_rsa_kex_cipher_suites;
extern const struct q8z_cipher_preferences q8z_ecdsa_priority_cipher_suites;
extern const struct q8z_cipher_preferences q8z_all_tls13_cipher_suites;

int q8z_cipher_suites_init(void);
int q8z_cipher_suites_cleanup(void);
int q8z_cipher_suite_from_iana(const uint8_t iana[Q8Z_TLS_CIPHER_SUITE_LEN], struct q8z_cipher_suite **cipher_suite);
int q8z_set_cipher_as_client(struct q8z_connection *conn, const uint8_t wire[Q8Z_TLS_CIPHER_SUITE_LEN]);
int q8z_set_cipher_as_tls_server(struct q8z_connection *conn, const uint8_t *wire, uint16_t count);
int q8z_set_cipher_as_sslv2_server(struct q8z_connection *conn, const uint8_t *wire, uint16_t count);
bool q8z_cipher_suite_requires_ecc_extension(const struct q8z_cipher_suite *cipher);
bool q8z_cipher_suite_requires_pq_extension(const struct q8z_cipher_suite *cipher);
// 1 when an entry's last two bytes are the suite's value, else 0.
int q8z_wire_ciphers_contain(const uint8_t *match, const uint8_t *wire, uint32_t count, uint32_t cipher_suite_len);

}  // extern "C"
