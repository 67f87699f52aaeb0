// Helpers shared by the RSA, RSA-PSS and ECDSA operation slots.
#include "crypto/pkey_internal.h"

#include <vector>

#include "internal/macros.h"

namespace q8z::pkey {

// Supplies the steps that surround a signature whatever the key kind: taking the digest out of a
// hash state, checking the output room and the key's kind, and a trial signature over a message.
// Taking a digest finalises the caller's hash state, which is why sign_then_verify hashes its
// message twice.
int take_digest(q8z_hash_state *digest, uint8_t out[Q8Z_MAX_DIGEST_LEN], uint32_t *len) {
    Q8Z_ENSURE_REF(digest);
    uint8_t size = 0;
    Q8Z_GUARD(q8z_hash_digest_size(digest->alg, &size));
    Q8Z_ENSURE(size <= Q8Z_MAX_DIGEST_LEN, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_hash_digest(digest, out, size));
    *len = size;
    return 0;
}

// Before signing, signature->size is the capacity, so it is held against the longest signature the
// key can give: 255 bytes are refused for a 2048-bit RSA key.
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

namespace {

// Frees a hash state on every path.
struct hash_guard {
    // Value-initialised, so the destructor has a defined state to free even if q8z_hash_new was
    // never reached.
    q8z_hash_state state{};
    ~hash_guard() { q8z_hash_free(&state); }
};

int hash_message(q8z_hash_state *state, q8z_hash_algorithm alg, const uint8_t *message, uint32_t len) {
    Q8Z_GUARD(q8z_hash_new(state));
    Q8Z_GUARD(q8z_hash_init(state, alg));
    Q8Z_GUARD(q8z_hash_update(state, message, len));
    return 0;
}

}  // namespace

int sign_then_verify(const q8z_pkey *pub, const q8z_pkey *priv, q8z_signature_algorithm sig_alg,
                     q8z_hash_algorithm hash_alg, const uint8_t *message, uint32_t message_len) {
    hash_guard sign_hash, verify_hash;
    Q8Z_GUARD(hash_message(&sign_hash.state, hash_alg, message, message_len));
    Q8Z_GUARD(hash_message(&verify_hash.state, hash_alg, message, message_len));
    uint32_t size = 0;
    Q8Z_GUARD(q8z_pkey_size(priv, &size));
    std::vector<uint8_t> signature(size);
    q8z_blob signature_blob{};
    Q8Z_GUARD(q8z_blob_init(&signature_blob, signature.data(), size));
    // Signing may lower signature_blob.size to the bytes written, and the verification below then
    // sees that length, not the full buffer.
    Q8Z_GUARD(q8z_pkey_sign(priv, sig_alg, &sign_hash.state, &signature_blob));
    Q8Z_GUARD(q8z_pkey_verify(pub, sig_alg, &verify_hash.state, &signature_blob));
    return 0;
}

}  // namespace q8z::pkey
