/* q8z_pkey: the one key object of the TLS library, a public key (from a certificate) or a
 * private key (the own certificate's key) of kind RSA, ECDSA or RSA-PSS, with the operations of
 * its kind in slots. All key material is held in the libcrypto EVP_PKEY; every operation runs
 * through libcrypto's EVP interface on it.
 *
 * Functions return 0 on success and -1 on failure with the thread's error set (q8z_result
 * functions: the failed result). */
#ifndef Q8Z_PKEY_H
#define Q8Z_PKEY_H

#include <stdbool.h>
#include <stdint.h>

#include <openssl/safestack.h>
#include <openssl/types.h>

#include "q8z/blob.h"
#include "q8z/error.h"
#include "q8z/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Q8Z_PKEY_TYPE_UNKNOWN = -1,
    Q8Z_PKEY_TYPE_RSA = 0,
    Q8Z_PKEY_TYPE_ECDSA = 1,
    Q8Z_PKEY_TYPE_RSA_PSS = 2,
    Q8Z_PKEY_TYPE_SENTINEL = 3,
} q8z_pkey_type;

/* The signature algorithm of the signature scheme in use. */
typedef enum {
    Q8Z_SIGNATURE_ANONYMOUS = 0,
    Q8Z_SIGNATURE_RSA = 1,
    Q8Z_SIGNATURE_ECDSA = 3,
    Q8Z_SIGNATURE_RSA_PSS_RSAE = 224,
    Q8Z_SIGNATURE_RSA_PSS_PSS = 225,
} q8z_signature_algorithm;

struct q8z_pkey {
    EVP_PKEY *pkey; /* owned; released by q8z_pkey_free */
    q8z_result (*size)(const struct q8z_pkey *key, uint32_t *size_out);
    int (*sign)(const struct q8z_pkey *key, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                struct q8z_blob *signature);
    int (*verify)(const struct q8z_pkey *key, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                  struct q8z_blob *signature);
    int (*encrypt)(const struct q8z_pkey *key, struct q8z_blob *in, struct q8z_blob *out);
    int (*decrypt)(const struct q8z_pkey *key, struct q8z_blob *in, struct q8z_blob *out);
    int (*match)(const struct q8z_pkey *pub_key, const struct q8z_pkey *priv_key);
    int (*free)(struct q8z_pkey *key);
    int (*check_key)(const struct q8z_pkey *key);
};

/* Dispatch. The signature blob given to q8z_pkey_sign holds at least q8z_pkey_size bytes; on
 * success its size is the signature's length. */
int q8z_pkey_zero_init(struct q8z_pkey *key);
int q8z_pkey_setup_for_type(struct q8z_pkey *key, q8z_pkey_type type);
int q8z_pkey_check_key_exists(const struct q8z_pkey *key);
q8z_result q8z_pkey_size(const struct q8z_pkey *key, uint32_t *size_out);
int q8z_pkey_sign(const struct q8z_pkey *key, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                  struct q8z_blob *signature);
int q8z_pkey_verify(const struct q8z_pkey *key, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                    struct q8z_blob *signature);
int q8z_pkey_encrypt(const struct q8z_pkey *key, struct q8z_blob *in, struct q8z_blob *out);
int q8z_pkey_decrypt(const struct q8z_pkey *key, struct q8z_blob *in, struct q8z_blob *out);
int q8z_pkey_match(const struct q8z_pkey *pub_key, const struct q8z_pkey *priv_key);
int q8z_pkey_free(struct q8z_pkey *key);

/* DER parsing: a private key (PKCS#1 RSA, SEC1 EC or PKCS#8; the whole blob), a certificate's
 * public key and kind (up to 3 trailing bytes tolerated). */
int q8z_asn1der_to_private_key(struct q8z_pkey *priv_key, struct q8z_blob *asn1der);
int q8z_asn1der_to_public_key_and_type(struct q8z_pkey *pub_key, q8z_pkey_type *pkey_type_out,
                                       struct q8z_blob *asn1der);
/* Releases the pointed-to stack of X509 and every certificate in it (the pointer is kept). */
int q8z_openssl_x509_stack_pop_free(STACK_OF(X509) **cert_chain);

/* RSA keys (rsaEncryption): PKCS#1 v1.5 and PSS signatures, PKCS#1 v1.5 encryption and the
 * constant-time decryption of the RSA key exchange. */
int q8z_rsa_pkey_init(struct q8z_pkey *pkey);
int q8z_evp_pkey_to_rsa_public_key(struct q8z_pkey *rsa_key, EVP_PKEY *evp_public_key);
int q8z_evp_pkey_to_rsa_private_key(struct q8z_pkey *rsa_key, EVP_PKEY *evp_private_key);
q8z_result q8z_rsa_encrypted_size(const struct q8z_pkey *key, uint32_t *size_out);
int q8z_rsa_sign(const struct q8z_pkey *priv, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                 struct q8z_blob *signature);
int q8z_rsa_verify(const struct q8z_pkey *pub, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                   struct q8z_blob *signature);
int q8z_rsa_encrypt(const struct q8z_pkey *pub, struct q8z_blob *in, struct q8z_blob *out);
/* Never fails on a bad padding: out keeps random bytes unless the padding is well formed and
 * the payload has exactly out's size. */
int q8z_rsa_decrypt(const struct q8z_pkey *priv, struct q8z_blob *in, struct q8z_blob *out);
int q8z_rsa_keys_match(const struct q8z_pkey *pub, const struct q8z_pkey *priv);
int q8z_rsa_key_free(struct q8z_pkey *key);
int q8z_rsa_check_key_exists(const struct q8z_pkey *key);
bool q8z_is_rsa_pss_certs_supported(void);
bool q8z_is_rsa_pss_signing_supported(void);

/* RSA-PSS keys (RSASSA-PSS): PSS signatures only. */
int q8z_rsa_pss_pkey_init(struct q8z_pkey *pkey);
int q8z_evp_pkey_to_rsa_pss_public_key(struct q8z_pkey *rsa_key, EVP_PKEY *pkey);
int q8z_evp_pkey_to_rsa_pss_private_key(struct q8z_pkey *rsa_key, EVP_PKEY *pkey);
bool q8z_rsa_is_private_key(const EVP_PKEY *rsa_key);
q8z_result q8z_rsa_pss_size(const struct q8z_pkey *key, uint32_t *size_out);
int q8z_rsa_pss_key_sign(const struct q8z_pkey *priv, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                         struct q8z_blob *signature);
int q8z_rsa_pss_key_verify(const struct q8z_pkey *pub, q8z_signature_algorithm sig_alg,
                           struct q8z_hash_state *digest, struct q8z_blob *signature);
int q8z_rsa_pss_keys_match(const struct q8z_pkey *pub, const struct q8z_pkey *priv);
int q8z_rsa_pss_key_free(struct q8z_pkey *key);
/* The match steps: equal public exponent and modulus, then a signature of the private key that
 * the public key verifies. */
int q8z_rsa_validate_params_match(const struct q8z_pkey *pub, const struct q8z_pkey *priv);
int q8z_rsa_validate_params_equal(const EVP_PKEY *pub, const EVP_PKEY *priv);
int q8z_rsa_pss_validate_sign_verify_match(const struct q8z_pkey *pub, const struct q8z_pkey *priv);

/* Signing routines shared by both RSA kinds (the hash state is finished, not reset). */
int q8z_hash_NID_type(q8z_hash_algorithm alg, int *out);
const EVP_MD *q8z_hash_alg_to_evp_alg(q8z_hash_algorithm alg);
int q8z_rsa_pkcs1v15_sign(const struct q8z_pkey *priv, struct q8z_hash_state *digest, struct q8z_blob *signature);
int q8z_rsa_pkcs1v15_verify(const struct q8z_pkey *pub, struct q8z_hash_state *digest, struct q8z_blob *signature);
int q8z_rsa_pss_sign(const struct q8z_pkey *priv, struct q8z_hash_state *digest, struct q8z_blob *signature);
int q8z_rsa_pss_verify(const struct q8z_pkey *pub, struct q8z_hash_state *digest, struct q8z_blob *signature);

/* ECDSA keys: DER signatures over the digest of a hash state (the state is reset afterwards). */
struct q8z_ecc_named_curve;
int q8z_ecdsa_pkey_init(struct q8z_pkey *pkey);
int q8z_evp_pkey_to_ecdsa_public_key(struct q8z_pkey *ecdsa_key, EVP_PKEY *evp_public_key);
int q8z_evp_pkey_to_ecdsa_private_key(struct q8z_pkey *ecdsa_key, EVP_PKEY *evp_private_key);
q8z_result q8z_ecdsa_der_signature_size(const struct q8z_pkey *pkey, uint32_t *size_out);
int q8z_ecdsa_sign(const struct q8z_pkey *priv, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                   struct q8z_blob *signature);
int q8z_ecdsa_verify(const struct q8z_pkey *pub, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                     struct q8z_blob *signature);
int q8z_ecdsa_keys_match(const struct q8z_pkey *pub, const struct q8z_pkey *priv);
int q8z_ecdsa_key_free(struct q8z_pkey *key);
int q8z_ecdsa_check_key_exists(const struct q8z_pkey *key);
/* 0 when the key lies on the curve; Q8Z_ERR_SAFETY when not. */
int q8z_ecdsa_pkey_matches_curve(const struct q8z_pkey *ecdsa_key, const struct q8z_ecc_named_curve *curve);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_PKEY_H */
