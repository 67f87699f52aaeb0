// Helpers shared by the RSA, RSA-PSS and ECDSA operation slots.
#include "crypto/pkey_internal.h"

#include "internal/macros.h"

namespace q8z::pkey {

int take_digest(q8z_hash_state *digest, uint8_t out[Q8Z_MAX_DIGEST_LEN], uint32_t *len) {
    Q8Z_ENSURE_REF(digest);
    uint8_t size = 0;
    Q8Z_GUARD(q8z_hash_digest_size(digest->alg, &size));
    Q8Z_ENSURE(size <= Q8Z_MAX_DIGEST_LEN, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_hash_digest(digest, out, size));
    *len = size;
    return 0;
}

int ensure_signature_room(const q8z_pkey *key, const q8z_blob *signature) {
    Q8Z_GUARD(q8z_blob_validate(signature));
    uint32_t longest = 0;
    Q8Z_GUARD(q8z_pkey_size(key, &longest));
    Q8Z_ENSURE(signature->size >= longest, Q8Z_ERR_SIZE_MISMATCH);
    return 0;
}

int check_evp_kind(const q8z_pkey *key, int base_id) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->pkey);
    Q8Z_ENSURE(EVP_PKEY_get_base_id(key->pkey) == base_id, Q8Z_ERR_NULL);
    return 0;
}

}  // namespace q8z::pkey
