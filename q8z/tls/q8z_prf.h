// The PRF working space of a connection (TLS 1.2 and earlier key derivation): created and released
// with the connection. The PRF itself comes with the key derivation. Private to q8z.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "q8z/hash.h"
#include "q8z/hmac.h"

#define Q8Z_MAX_DIGEST_LEN_PRF 64

extern "C" {

struct q8z_connection;
struct q8z_p_hash_hmac;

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

// Sets up the P_hash state of the implementation in use (libcrypto's HMAC in FIPS mode, the
// library's own otherwise) / releases whatever P_hash state the working space holds.
int q8z_prf_new(struct q8z_connection *conn);
int q8z_prf_free(struct q8z_connection *conn);

}  // extern "C"
