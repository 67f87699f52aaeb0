// ECDSA keys: DER signatures over the digest of a hash state (the state is reset afterwards so
// that the caller can reuse it), the key-pair match and the curve check.
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "crypto/openssl_ptr.h"
#include "crypto/pkey_internal.h"
#include "internal/macros.h"
#include "q8z/ecc.h"

namespace {

using q8z::pkey::check_evp_kind;
using q8z::pkey::ensure_signature_room;
using q8z::pkey::take_digest;

}  // namespace

extern "C" {

q8z_result q8z_ecdsa_der_signature_size(const q8z_pkey *pkey, uint32_t *size_out) {
    Q8Z_ENSURE_REF(size_out);
    Q8Z_GUARD(check_evp_kind(pkey, EVP_PKEY_EC));
    // The longest DER signature for the key's curve.
    const int size = EVP_PKEY_get_size(pkey->pkey);
    Q8Z_ENSURE(size > 0, Q8Z_ERR_SAFETY);
    *size_out = static_cast<uint32_t>(size);
    return Q8Z_OK_RESULT;
}

int q8z_ecdsa_sign(const q8z_pkey *priv, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                   q8z_blob *signature) {
    Q8Z_ENSURE(sig_alg == Q8Z_SIGNATURE_ECDSA, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    Q8Z_GUARD(check_evp_kind(priv, EVP_PKEY_EC));
    Q8Z_GUARD(ensure_signature_room(priv, signature));
    uint8_t buf[Q8Z_MAX_DIGEST_LEN];
    uint32_t len = 0;
    Q8Z_GUARD(take_digest(digest, buf, &len));

    // No signature digest is set: the digest is signed as it is, as ECDSA_sign does.
    q8z::evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(priv->pkey, nullptr));
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(EVP_PKEY_sign_init(ctx.get()) == 1, Q8Z_ERR_SIGN);
    size_t written = signature->size;
    Q8Z_ENSURE(EVP_PKEY_sign(ctx.get(), signature->data, &written, buf, len) == 1, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(written <= signature->size, Q8Z_ERR_SIZE_MISMATCH);
    // A DER signature may be shorter than the longest one.
    signature->size = static_cast<uint32_t>(written);
    Q8Z_GUARD(q8z_hash_reset(digest));
    return 0;
}

int q8z_ecdsa_verify(const q8z_pkey *pub, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                     q8z_blob *signature) {
    Q8Z_ENSURE(sig_alg == Q8Z_SIGNATURE_ECDSA, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    Q8Z_GUARD(check_evp_kind(pub, EVP_PKEY_EC));
    Q8Z_GUARD(q8z_blob_validate(signature));
    uint8_t buf[Q8Z_MAX_DIGEST_LEN];
    uint32_t len = 0;
    Q8Z_GUARD(take_digest(digest, buf, &len));

    q8z::evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pub->pkey, nullptr));
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_verify_init(ctx.get()) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_verify(ctx.get(), signature->data, signature->size, buf, len) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_GUARD(q8z_hash_reset(digest));
    return 0;
}

int q8z_ecdsa_keys_match(const q8z_pkey *pub, const q8z_pkey *priv) {
    Q8Z_GUARD(check_evp_kind(pub, EVP_PKEY_EC));
    Q8Z_GUARD(check_evp_kind(priv, EVP_PKEY_EC));
    const uint8_t message[16] = {1};
    // A key of another pair fails at the verification with Q8Z_ERR_VERIFY_SIGNATURE.
    return q8z::pkey::sign_then_verify(pub, priv, Q8Z_SIGNATURE_ECDSA, Q8Z_HASH_SHA1, message, sizeof(message));
}

int q8z_ecdsa_key_free(q8z_pkey *) {
    // The key material is in the EVP_PKEY, which q8z_pkey_free releases.
    return 0;
}

int q8z_ecdsa_check_key_exists(const q8z_pkey *key) { return check_evp_kind(key, EVP_PKEY_EC); }

int q8z_evp_pkey_to_ecdsa_private_key(q8z_pkey *ecdsa_key, EVP_PKEY *evp_private_key) {
    Q8Z_ENSURE_REF(ecdsa_key);
    Q8Z_ENSURE(evp_private_key != nullptr && EVP_PKEY_get_base_id(evp_private_key) == EVP_PKEY_EC,
               Q8Z_ERR_DECODE_PRIVATE_KEY);
    return 0;
}

int q8z_evp_pkey_to_ecdsa_public_key(q8z_pkey *ecdsa_key, EVP_PKEY *evp_public_key) {
    Q8Z_ENSURE_REF(ecdsa_key);
    Q8Z_ENSURE(evp_public_key != nullptr && EVP_PKEY_get_base_id(evp_public_key) == EVP_PKEY_EC,
               Q8Z_ERR_DECODE_CERTIFICATE);
    return 0;
}

int q8z_ecdsa_pkey_init(q8z_pkey *pkey) {
    Q8Z_ENSURE_REF(pkey);
    pkey->size = q8z_ecdsa_der_signature_size;
    pkey->sign = q8z_ecdsa_sign;
    pkey->verify = q8z_ecdsa_verify;
    pkey->encrypt = nullptr;
    pkey->decrypt = nullptr;
    pkey->match = q8z_ecdsa_keys_match;
    pkey->free = q8z_ecdsa_key_free;
    pkey->check_key = q8z_ecdsa_check_key_exists;
    return 0;
}

int q8z_ecdsa_pkey_matches_curve(const q8z_pkey *ecdsa_key, const q8z_ecc_named_curve *curve) {
    Q8Z_GUARD(check_evp_kind(ecdsa_key, EVP_PKEY_EC));
    Q8Z_ENSURE_REF(curve);
    char group[80] = {0};
    size_t group_len = 0;
    Q8Z_ENSURE(EVP_PKEY_get_group_name(ecdsa_key->pkey, group, sizeof(group), &group_len) == 1, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(OBJ_txt2nid(group) == curve->libcrypto_nid, Q8Z_ERR_SAFETY);
    return 0;
}

}  // extern "C"
