// RSA-PSS keys (RSASSA-PSS): PSS signatures only, the key-pair match by a signing round trip.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/openssl_ptr.h"
#include "crypto/pkey_internal.h"
#include "internal/macros.h"
#include "q8z/random.h"

namespace {

// The public exponent and modulus of an RSA-kind key (null when missing).
struct rsa_public_numbers {
    q8z::bignum_ptr e;
    q8z::bignum_ptr n;
    // Each successful lookup hands over a newly allocated BIGNUM, which the smart pointer then
    // frees. A failed lookup leaves its member null, and the caller has to test for that.
    explicit rsa_public_numbers(const EVP_PKEY *key) {
        BIGNUM *bn = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &bn) == 1) e.reset(bn);
        // EVP_PKEY_get_bn_param allocates when it is given a null pointer and otherwise writes
        // into the BIGNUM it gets. Without this reset the modulus would overwrite the exponent,
        // and e and n would both own the same object.
        bn = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn) == 1) n.reset(bn);
    }
};

}  // namespace

extern "C" {

q8z_result q8z_rsa_pss_size(const q8z_pkey *key, uint32_t *size_out) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->pkey);
    Q8Z_ENSURE_REF(size_out);
    // For an RSA key this is the modulus length in bytes, so a 2048-bit key gives 256. OpenSSL
    // reports failure as zero or less, which must be caught before the cast to unsigned.
    const int size = EVP_PKEY_get_size(key->pkey);
    Q8Z_ENSURE(size > 0, Q8Z_ERR_SAFETY);
    *size_out = static_cast<uint32_t>(size);
    return Q8Z_OK_RESULT;
}

int q8z_rsa_pss_key_sign(const q8z_pkey *priv, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                         q8z_blob *signature) {
    Q8Z_ENSURE_REF(priv);
    Q8Z_ENSURE(sig_alg == Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    // A public-only key is refused here with a mismatch error, before q8z_rsa_pss_sign is reached.
    Q8Z_ENSURE(q8z_rsa_is_private_key(priv->pkey), Q8Z_ERR_KEY_MISMATCH);
    return q8z_rsa_pss_sign(priv, digest, signature);
}

int q8z_rsa_pss_key_verify(const q8z_pkey *pub, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                           q8z_blob *signature) {
    Q8Z_ENSURE_REF(pub);
    Q8Z_ENSURE(sig_alg == Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    // Verification takes a public-only key.
    Q8Z_ENSURE(!q8z_rsa_is_private_key(pub->pkey), Q8Z_ERR_KEY_MISMATCH);
    return q8z_rsa_pss_verify(pub, digest, signature);
}

int q8z_rsa_validate_params_equal(const EVP_PKEY *pub, const EVP_PKEY *priv) {
    Q8Z_ENSURE_REF(pub);
    Q8Z_ENSURE_REF(priv);
    const rsa_public_numbers a(pub), b(priv);
    // A number that could not be read is a key-check failure, while readable but different numbers
    // are a mismatch. These tests also keep null pointers away from BN_cmp.
    Q8Z_ENSURE(a.e != nullptr && b.e != nullptr, Q8Z_ERR_KEY_CHECK);
    Q8Z_ENSURE(a.n != nullptr && b.n != nullptr, Q8Z_ERR_KEY_CHECK);
    Q8Z_ENSURE(BN_cmp(a.e.get(), b.e.get()) == 0, Q8Z_ERR_KEY_MISMATCH);
    Q8Z_ENSURE(BN_cmp(a.n.get(), b.n.get()) == 0, Q8Z_ERR_KEY_MISMATCH);
    return 0;
}

int q8z_rsa_validate_params_match(const q8z_pkey *pub, const q8z_pkey *priv) {
    Q8Z_ENSURE_REF(pub);
    Q8Z_ENSURE_REF(priv);
    Q8Z_ENSURE_REF(pub->pkey);
    Q8Z_ENSURE_REF(priv->pkey);
    return q8z_rsa_validate_params_equal(pub->pkey, priv->pkey);
}

int q8z_rsa_pss_validate_sign_verify_match(const q8z_pkey *pub, const q8z_pkey *priv) {
    Q8Z_ENSURE_REF(pub);
    Q8Z_ENSURE_REF(priv);
    uint8_t random_data[32];
    q8z_blob random_blob{};
    // The blob wraps the stack array, so the random bytes land in random_data, which is then
    // passed on directly as the message.
    Q8Z_GUARD(q8z_blob_init(&random_blob, random_data, sizeof(random_data)));
    Q8Z_GUARD(q8z_get_private_random_data(&random_blob));
    // The signature buffer has the private key's signature size, so pairs of any modulus size
    // can be matched.
    return q8z::pkey::sign_then_verify(pub, priv, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_HASH_SHA256, random_data,
                                       sizeof(random_data));
}

int q8z_rsa_pss_keys_match(const q8z_pkey *pub, const q8z_pkey *priv) {
    Q8Z_ENSURE_REF(pub);
    Q8Z_ENSURE_REF(pub->pkey);
    Q8Z_ENSURE_REF(priv);
    Q8Z_ENSURE_REF(priv->pkey);
    // Comparing exponent and modulus first rejects unrelated keys without a private-key operation.
    // The signing round trip then shows that the private part really belongs to that modulus.
    Q8Z_GUARD(q8z_rsa_validate_params_match(pub, priv));
    return q8z_rsa_pss_validate_sign_verify_match(pub, priv);
}

// The functions here attach no allocation of their own to the key, so this hook has nothing to
// release.
int q8z_rsa_pss_key_free(q8z_pkey *) { return 0; }

int q8z_evp_pkey_to_rsa_pss_public_key(q8z_pkey *rsa_key, EVP_PKEY *pkey) {
    Q8Z_ENSURE_REF(rsa_key);
    // A null pkey and a key of another type, including a plain RSA key, both give Q8Z_ERR_NULL.
    // The key is inspected but nothing is stored in rsa_key.
    Q8Z_ENSURE(pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA_PSS, Q8Z_ERR_NULL);
    // A certificate's key never carries a private exponent.
    Q8Z_ENSURE(!q8z_rsa_is_private_key(pkey), Q8Z_ERR_KEY_MISMATCH);
    return 0;
}

int q8z_evp_pkey_to_rsa_pss_private_key(q8z_pkey *rsa_key, EVP_PKEY *pkey) {
    Q8Z_ENSURE_REF(rsa_key);
    Q8Z_ENSURE(pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA_PSS, Q8Z_ERR_NULL);
    Q8Z_ENSURE(q8z_rsa_is_private_key(pkey), Q8Z_ERR_KEY_MISMATCH);
    q8z::evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_NULL);
    // The full key-pair check (primes, exponents, modulus).
    Q8Z_ENSURE(EVP_PKEY_check(ctx.get()) == 1, Q8Z_ERR_KEY_CHECK);
    return 0;
}

int q8z_rsa_pss_pkey_init(q8z_pkey *pkey) {
    // The general RSA setup runs first so that the PSS entries assigned below are the ones that
    // remain.
    Q8Z_GUARD(q8z_rsa_pkey_init(pkey));
    pkey->size = q8z_rsa_pss_size;
    pkey->sign = q8z_rsa_pss_key_sign;
    pkey->verify = q8z_rsa_pss_key_verify;
    // PSS keys sign and verify but do not encrypt, so both entries are cleared.
    pkey->encrypt = nullptr;
    pkey->decrypt = nullptr;
    pkey->match = q8z_rsa_pss_keys_match;
    pkey->free = q8z_rsa_pss_key_free;
    return 0;
}

}  // extern "C"
