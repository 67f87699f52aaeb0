// Key derivation of SSLv3 to TLS 1.2: the PRF of each version over a P_hash implementation (the
// library's own HMAC, or libcrypto's in FIPS mode), the master secret variants, the Finished
// values and the key expansion that fills the record keys of the secure parameters. Private to q8z.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "q8z/blob.h"
#include "q8z/hash.h"
#include "q8z/hmac.h"

#define Q8Z_MAX_DIGEST_LEN_PRF 64
#define Q8Z_TLS_FINISHED_LEN 12
#define Q8Z_SSL_FINISHED_LEN 36
#define Q8Z_TLS_MASTER_SECRET_LEN 48
#define Q8Z_TLS_KEY_BLOCK_LEN 160

extern "C" {

struct q8z_connection;
struct q8z_prf_working_space;

// One P_hash implementation: each slot returns 0 or -1 with the error set.
struct q8z_p_hash_hmac {
    int (*alloc)(struct q8z_prf_working_space *ws);
    int (*init)(struct q8z_prf_working_space *ws, q8z_hmac_algorithm alg, const struct q8z_blob *secret);
    int (*update)(struct q8z_prf_working_space *ws, const void *data, uint32_t size);
    int (*final)(struct q8z_prf_working_space *ws, void *digest, uint32_t size);
    int (*reset)(struct q8z_prf_working_space *ws);
    int (*cleanup)(struct q8z_prf_working_space *ws);
    int (*free)(struct q8z_prf_working_space *ws);
};

struct q8z_prf_working_space {
    const struct q8z_p_hash_hmac *p_hash_impl;
    struct q8z_hmac_state p_hash_hmac;
    struct {
        const EVP_MD *evp_digest;
        EVP_MD_CTX *ctx;
    } p_hash_evp_digest;
    EVP_PKEY *p_hash_evp_mac_key;
    uint8_t a_value[Q8Z_MAX_DIGEST_LEN_PRF];
    uint8_t out_block[Q8Z_MAX_DIGEST_LEN_PRF];
    struct q8z_hash_state ssl3_md5;
    struct q8z_hash_state ssl3_sha1;
    uint8_t ssl3_md5_digest[16];
    uint8_t ssl3_sha1_digest[20];
};

// The two implementations and the choice between them (libcrypto's in FIPS mode).
extern const struct q8z_p_hash_hmac q8z_hmac_p_hash;
extern const struct q8z_p_hash_hmac q8z_evp_hmac_p_hash;
const struct q8z_p_hash_hmac *q8z_get_hmac_implementation(void);

// Sets up / releases the P_hash state of the implementation in use (connection creation and
// release).
int q8z_prf_new(struct q8z_connection *conn);
int q8z_prf_free(struct q8z_connection *conn);

// The negotiated version's PRF into the whole of out. seed_a is required; seed_c only with seed_b
// (else Q8Z_ERR_PRF_INVALID_SEED).
int q8z_prf(struct q8z_connection *conn, const struct q8z_blob *secret, const struct q8z_blob *label,
            const struct q8z_blob *seed_a, const struct q8z_blob *seed_b, const struct q8z_blob *seed_c,
            struct q8z_blob *out);
// XORs P_hash output of the HMAC algorithm into out.
int q8z_p_hash(struct q8z_prf_working_space *ws, q8z_hmac_algorithm alg, const struct q8z_blob *secret,
               const struct q8z_blob *label, const struct q8z_blob *seed_a, const struct q8z_blob *seed_b,
               const struct q8z_blob *seed_c, struct q8z_blob *out);
int q8z_sslv3_prf(struct q8z_prf_working_space *ws, const struct q8z_blob *secret, const struct q8z_blob *seed_a,
                  const struct q8z_blob *seed_b, const struct q8z_blob *seed_c, struct q8z_blob *out);

// The master secret variants (48 bytes into the connection's TLS 1.2 master secret).
int q8z_tls_prf_master_secret(struct q8z_connection *conn, const struct q8z_blob *premaster_secret);
int q8z_hybrid_prf_master_secret(struct q8z_connection *conn, const struct q8z_blob *premaster_secret);
int q8z_tls_prf_extended_master_secret(struct q8z_connection *conn, const struct q8z_blob *premaster_secret,
                                       const struct q8z_blob *session_hash);

// Finished values into the handshake record.
int q8z_prf_client_finished(struct q8z_connection *conn);
int q8z_prf_server_finished(struct q8z_connection *conn);
int q8z_sslv3_client_finished(struct q8z_connection *conn);
int q8z_sslv3_server_finished(struct q8z_connection *conn);
int q8z_sslv3_finished(struct q8z_connection *conn, const uint8_t prefix[4], struct q8z_hash_state *workspace,
                       uint8_t *out);

// Derives the key block and installs the MAC keys, cipher keys and implicit IVs of the secure
// parameters; the key-block bytes the suite uses are reported through used (may be null).
int q8z_prf_key_expansion(struct q8z_connection *conn);
int q8z_prf_key_expansion_size(struct q8z_connection *conn, uint32_t *used);
int q8z_prf_make_client_key(struct q8z_connection *conn, struct q8z_blob *key_material);
int q8z_prf_make_server_key(struct q8z_connection *conn, struct q8z_blob *key_material);

}  // extern "C"
