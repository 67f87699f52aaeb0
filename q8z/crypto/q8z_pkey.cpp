// The key object: dispatch to the operation slots of the key's kind, set-up for a kind, and
// parsing of DER private keys and of certificates into their public key and kind.
#include "q8z/pkey.h"

#include <openssl/x509.h>

#include "crypto/openssl_ptr.h"
#include "crypto/pkey_internal.h"
#include "internal/macros.h"

extern "C" {

// Gives callers one key object for several key kinds: function slots hold the operations of the
// kind, and the wrappers test key and slot for null before calling through. A kind's init fills
// the slots, called either by q8z_pkey_setup_for_type or by the parsers, which choose the kind
// from the decoded key's base id. The parsers also hand the decoded EVP_PKEY to the object, which
// owns it until q8z_pkey_free. A new key has to be zeroed first, because the parsers and
// q8z_pkey_free release whatever pkey holds and an unset slot is recognised by being null.
int q8z_pkey_zero_init(q8z_pkey *key) {
    Q8Z_ENSURE_REF(key);
    key->pkey = nullptr;
    key->size = nullptr;
    key->sign = nullptr;
    key->verify = nullptr;
    key->encrypt = nullptr;
    key->decrypt = nullptr;
    key->match = nullptr;
    key->free = nullptr;
    key->check_key = nullptr;
    return 0;
}

// The sentinel and unknown values are refused. With no default label, a compiler can warn when a
// newly added kind is not handled here.
int q8z_pkey_setup_for_type(q8z_pkey *key, q8z_pkey_type type) {
    switch (type) {
        case Q8Z_PKEY_TYPE_RSA:
            return q8z_rsa_pkey_init(key);
        case Q8Z_PKEY_TYPE_ECDSA:
            return q8z_ecdsa_pkey_init(key);
        case Q8Z_PKEY_TYPE_RSA_PSS:
            return q8z_rsa_pss_pkey_init(key);
        case Q8Z_PKEY_TYPE_SENTINEL:
        case Q8Z_PKEY_TYPE_UNKNOWN:
            break;
    }
    Q8Z_BAIL(Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
}

// Also demands key->pkey, unlike the operation wrappers, so a key whose slots are filled but which
// has no key material yet fails here.
int q8z_pkey_check_key_exists(const q8z_pkey *key) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->pkey);
    Q8Z_ENSURE_REF(key->check_key);
    return key->check_key(key);
}

q8z_result q8z_pkey_size(const q8z_pkey *key, uint32_t *size_out) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->size);
    Q8Z_ENSURE_REF(size_out);
    return key->size(key, size_out);
}

// The RSA slots read signature->size as the capacity of the buffer and write the real length back.
// They also finalise digest, so verifying the same message needs a hash state of its own.
int q8z_pkey_sign(const q8z_pkey *key, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                  q8z_blob *signature) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->sign);
    return key->sign(key, sig_alg, digest, signature);
}

int q8z_pkey_verify(const q8z_pkey *key, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                    q8z_blob *signature) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->verify);
    return key->verify(key, sig_alg, digest, signature);
}

// The RSA slot wants out->size to be exactly the modulus length, such as 256 for a 2048-bit key; a
// larger buffer fails as well.
int q8z_pkey_encrypt(const q8z_pkey *key, q8z_blob *in, q8z_blob *out) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->encrypt);
    return key->encrypt(key, in, out);
}

// The RSA slot fills out with random bytes first and replaces them only when the padding is well
// formed and the payload has exactly out's size. A caller therefore has to check the content, as
// q8z_rsa_keys_match does.
int q8z_pkey_decrypt(const q8z_pkey *key, q8z_blob *in, q8z_blob *out) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->decrypt);
    return key->decrypt(key, in, out);
}

// A null match slot in priv_key needs no test of its own: it differs from the non-null one in
// pub_key and ends as a mismatch.
int q8z_pkey_match(const q8z_pkey *pub_key, const q8z_pkey *priv_key) {
    Q8Z_ENSURE_REF(pub_key);
    Q8Z_ENSURE_REF(priv_key);
    Q8Z_ENSURE_REF(pub_key->match);
    // The slots belong to one kind, so equal match slots mean keys of one kind.
    Q8Z_ENSURE(pub_key->match == priv_key->match, Q8Z_ERR_KEY_MISMATCH);
    return pub_key->match(pub_key, priv_key);
}

// The kind's own slot runs first, while pkey is still there for it. EVP_PKEY_free accepts null,
// and clearing the pointer keeps a second call from freeing the key twice.
int q8z_pkey_free(q8z_pkey *key) {
    Q8Z_ENSURE_REF(key);
    if (key->free != nullptr) {
        Q8Z_GUARD(key->free(key));
    }
    EVP_PKEY_free(key->pkey);
    key->pkey = nullptr;
    return 0;
}

int q8z_asn1der_to_private_key(q8z_pkey *priv_key, q8z_blob *asn1der) {
    Q8Z_ENSURE_REF(priv_key);
    Q8Z_GUARD(q8z_blob_validate(asn1der));
    // Keeps the cast to long exact on platforms where long has 32 bits.
    Q8Z_ENSURE(asn1der->size <= INT32_MAX, Q8Z_ERR_DECODE_PRIVATE_KEY);
    // The d2i call moves this pointer past what it parsed, so a copy is passed and its distance
    // from the start gives the length used.
    const unsigned char *cursor = asn1der->data;
    q8z::evp_pkey_ptr evp(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(asn1der->size)));
    Q8Z_ENSURE(evp != nullptr, Q8Z_ERR_DECODE_PRIVATE_KEY);
    // The key must take the whole blob: trailing bytes are refused.
    Q8Z_ENSURE(cursor - asn1der->data == static_cast<long>(asn1der->size), Q8Z_ERR_DECODE_PRIVATE_KEY);

    int rc = -1;
    // A guard that returns from inside the switch leaves evp as the owner, which then frees the
    // decoded key. The conversions are given evp.get() because priv_key->pkey still holds the
    // previous key at this point.
    switch (EVP_PKEY_get_base_id(evp.get())) {
        case EVP_PKEY_EC:
            Q8Z_GUARD(q8z_ecdsa_pkey_init(priv_key));
            rc = q8z_evp_pkey_to_ecdsa_private_key(priv_key, evp.get());
            break;
        case EVP_PKEY_RSA_PSS:
            Q8Z_GUARD(q8z_rsa_pss_pkey_init(priv_key));
            rc = q8z_evp_pkey_to_rsa_pss_private_key(priv_key, evp.get());
            break;
        case EVP_PKEY_RSA:
            Q8Z_GUARD(q8z_rsa_pkey_init(priv_key));
            rc = q8z_evp_pkey_to_rsa_private_key(priv_key, evp.get());
            break;
        default:
            Q8Z_BAIL(Q8Z_ERR_DECODE_PRIVATE_KEY);
    }
    // The key object owns the libcrypto key whatever the conversion said; a caller that sees a
    // failure frees it with q8z_pkey_free.
    EVP_PKEY_free(priv_key->pkey);
    priv_key->pkey = evp.release();
    return rc;
}

int q8z_asn1der_to_public_key_and_type(q8z_pkey *pub_key, q8z_pkey_type *pkey_type_out, q8z_blob *asn1der) {
    Q8Z_ENSURE_REF(pub_key);
    Q8Z_ENSURE_REF(pkey_type_out);
    Q8Z_GUARD(q8z_blob_validate(asn1der));
    Q8Z_ENSURE(asn1der->size <= INT32_MAX, Q8Z_ERR_DECODE_CERTIFICATE);
    const unsigned char *cursor = asn1der->data;
    q8z::x509_ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(asn1der->size)));
    Q8Z_ENSURE(cert != nullptr, Q8Z_ERR_DECODE_CERTIFICATE);
    // Unlike a private key, a certificate may be followed by a limited number of extra bytes. A
    // 1003-byte blob whose certificate takes 1000 gives 3 here.
    const long trailing = static_cast<long>(asn1der->size) - (cursor - asn1der->data);
    Q8Z_ENSURE(trailing <= q8z::pkey::kMaxCertificateTrailingBytes, Q8Z_ERR_DECODE_CERTIFICATE);
    return q8z::pkey::public_key_of_certificate(pub_key, pkey_type_out, cert.get());
}

int q8z_openssl_x509_stack_pop_free(STACK_OF(X509) **cert_chain) {
    Q8Z_ENSURE_REF(cert_chain);
    if (*cert_chain != nullptr) {
        sk_X509_pop_free(*cert_chain, X509_free);
    }
    return 0;
}

}  // extern "C"

// X509_get_pubkey returns a reference of its own, so the key outlives cert, which stays the
// caller's. The type is written even when the conversion fails, so it counts only together with a
// zero return; an unsupported kind leaves it untouched.
int q8z::pkey::public_key_of_certificate(q8z_pkey *pub_key, q8z_pkey_type *pkey_type_out, X509 *cert) {
    Q8Z_ENSURE_REF(pub_key);
    Q8Z_ENSURE_REF(pkey_type_out);
    Q8Z_ENSURE_REF(cert);
    q8z::evp_pkey_ptr evp(X509_get_pubkey(cert));
    Q8Z_ENSURE(evp != nullptr, Q8Z_ERR_DECODE_CERTIFICATE);

    int rc = -1;
    switch (EVP_PKEY_get_base_id(evp.get())) {
        case EVP_PKEY_EC:
            Q8Z_GUARD(q8z_ecdsa_pkey_init(pub_key));
            rc = q8z_evp_pkey_to_ecdsa_public_key(pub_key, evp.get());
            *pkey_type_out = Q8Z_PKEY_TYPE_ECDSA;
            break;
        case EVP_PKEY_RSA_PSS:
            Q8Z_GUARD(q8z_rsa_pss_pkey_init(pub_key));
            rc = q8z_evp_pkey_to_rsa_pss_public_key(pub_key, evp.get());
            *pkey_type_out = Q8Z_PKEY_TYPE_RSA_PSS;
            break;
        case EVP_PKEY_RSA:
            Q8Z_GUARD(q8z_rsa_pkey_init(pub_key));
            rc = q8z_evp_pkey_to_rsa_public_key(pub_key, evp.get());
            *pkey_type_out = Q8Z_PKEY_TYPE_RSA;
            break;
        default:
            Q8Z_BAIL(Q8Z_ERR_DECODE_CERTIFICATE);
    }
    EVP_PKEY_free(pub_key->pkey);
    // The wrapper must let go here: with get() in place of release(), evp would free the key that
    // pub_key now points to.
    pub_key->pkey = evp.release();
    return rc;
}

