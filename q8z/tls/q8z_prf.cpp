// The PRF working space of a connection: its P_hash state, created with the connection.
#include "tls/q8z_prf.h"

#include "internal/macros.h"
#include "tls/q8z_connection.h"

extern "C" {

// libcrypto's HMAC serves in FIPS mode (a digest context), the library's own HMAC otherwise.
int q8z_prf_new(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_prf_working_space *space = &conn->prf_space;
    if (q8z_is_in_fips_mode()) {
        if (space->p_hash_evp_digest.ctx == nullptr) {
            space->p_hash_evp_digest.ctx = EVP_MD_CTX_new();
            Q8Z_ENSURE_REF(space->p_hash_evp_digest.ctx);
        }
        return 0;
    }
    Q8Z_GUARD(q8z_hmac_new(&space->p_hash_hmac));
    Q8Z_GUARD(q8z_hmac_init(&space->p_hash_hmac, Q8Z_HMAC_NONE, nullptr, 0));
    return 0;
}

// Releases whichever P_hash state exists, whatever the FIPS flag says now.
int q8z_prf_free(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_prf_working_space *space = &conn->prf_space;
    EVP_MD_CTX_free(space->p_hash_evp_digest.ctx);
    space->p_hash_evp_digest.ctx = nullptr;
    EVP_PKEY_free(space->p_hash_evp_mac_key);
    space->p_hash_evp_mac_key = nullptr;
    Q8Z_GUARD(q8z_hmac_free(&space->p_hash_hmac));
    return 0;
}

}  // extern "C"
