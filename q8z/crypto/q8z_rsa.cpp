// RSA keys (rsaEncryption): PKCS#1 v1.5 and PSS signatures, PKCS#1 v1.5 encryption, the
// constant-time decryption of the RSA key exchange and the key-pair match; and the signing
// routines both RSA kinds share. Everything runs through libcrypto's EVP_PKEY interface, whose
// PKCS#1 v1.5 signatures are byte for byte those of RSA_sign (NID_md5_sha1 included: the bare
// 36-byte digest without DigestInfo).
#include <array>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/openssl_ptr.h"
#include "crypto/pkey_internal.h"
#include "internal/macros.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"

namespace {

using q8z::pkey::check_evp_kind;
using q8z::pkey::ensure_signature_room;
using q8z::pkey::take_digest;

// The longest RSA modulus the key-exchange decryption accepts, in bytes.
constexpr uint32_t kMaxDecryptSize = 4096;
// The ciphertext buffer of the key match, in bytes.
constexpr uint32_t kMaxMatchCiphertext = 8192;

// An RSA-kind key (RSA or RSA-PSS) with a modulus.
int check_rsa_kind(const q8z_pkey *key) {
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(key->pkey);
    const int id = EVP_PKEY_get_base_id(key->pkey);
    Q8Z_ENSURE(id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS, Q8Z_ERR_NULL);
    return 0;
}

int rsa_modulus_check(const EVP_PKEY *pkey) {
    BIGNUM *n = nullptr;
    Q8Z_ENSURE(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && n != nullptr, Q8Z_ERR_NULL);
    BN_free(n);
    return 0;
}

// A context over the key for one operation (init is EVP_PKEY_sign_init and friends).
int new_ctx(const q8z_pkey *key, q8z::evp_pkey_ctx_ptr *ctx) {
    ctx->reset(EVP_PKEY_CTX_new(key->pkey, nullptr));
    Q8Z_ENSURE(*ctx != nullptr, Q8Z_ERR_NULL);
    return 0;
}

int pkcs1v15_prepare(const q8z_pkey *key, q8z_hash_state *digest, uint8_t *buf, uint32_t *len, const EVP_MD **md) {
    Q8Z_GUARD(check_rsa_kind(key));
    Q8Z_ENSURE_REF(digest);
    int nid = 0;
    uint8_t size = 0;
    Q8Z_GUARD(q8z_hash_digest_size(digest->alg, &size));
    Q8Z_GUARD(q8z_hash_NID_type(digest->alg, &nid));
    *md = EVP_get_digestbynid(nid);
    Q8Z_ENSURE_REF(*md);
    return take_digest(digest, buf, len);
}

// The routine an RSA key runs for a signature algorithm: PKCS#1 v1.5 or PSS (rsae); none for
// the others.
using signature_routine = int (*)(const q8z_pkey *, q8z_hash_state *, q8z_blob *);
signature_routine rsa_operation(q8z_signature_algorithm sig_alg, signature_routine pkcs1, signature_routine pss) {
    switch (sig_alg) {
        case Q8Z_SIGNATURE_RSA:
            return pkcs1;
        case Q8Z_SIGNATURE_RSA_PSS_RSAE:
            return pss;
        case Q8Z_SIGNATURE_ANONYMOUS:
        case Q8Z_SIGNATURE_ECDSA:
        case Q8Z_SIGNATURE_RSA_PSS_PSS:
            break;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int q8z_hash_NID_type(q8z_hash_algorithm alg, int *out) {
    Q8Z_ENSURE_REF(out);
    switch (alg) {
        case Q8Z_HASH_SHA1:
            *out = NID_sha1;
            return 0;
        case Q8Z_HASH_SHA224:
            *out = NID_sha224;
            return 0;
        case Q8Z_HASH_SHA256:
            *out = NID_sha256;
            return 0;
        case Q8Z_HASH_SHA384:
            *out = NID_sha384;
            return 0;
        case Q8Z_HASH_SHA512:
            *out = NID_sha512;
            return 0;
        case Q8Z_HASH_MD5_SHA1:
            *out = NID_md5_sha1;
            return 0;
        case Q8Z_HASH_NONE:
        case Q8Z_HASH_MD5:
            break;
    }
    Q8Z_BAIL(Q8Z_ERR_HASH_INVALID_ALGORITHM);
}

const EVP_MD *q8z_hash_alg_to_evp_alg(q8z_hash_algorithm alg) {
    switch (alg) {
        case Q8Z_HASH_SHA1:
            return EVP_sha1();
        case Q8Z_HASH_SHA224:
            return EVP_sha224();
        case Q8Z_HASH_SHA256:
            return EVP_sha256();
        case Q8Z_HASH_SHA384:
            return EVP_sha384();
        case Q8Z_HASH_SHA512:
            return EVP_sha512();
        case Q8Z_HASH_MD5_SHA1:
            return EVP_md5_sha1();
        case Q8Z_HASH_NONE:
        case Q8Z_HASH_MD5:
            break;
    }
    return nullptr;
}

int q8z_rsa_pkcs1v15_sign(const q8z_pkey *priv, q8z_hash_state *digest, q8z_blob *signature) {
    Q8Z_GUARD(check_rsa_kind(priv));
    Q8Z_GUARD(ensure_signature_room(priv, signature));
    uint8_t buf[Q8Z_MAX_DIGEST_LEN];
    uint32_t len = 0;
    const EVP_MD *md = nullptr;
    Q8Z_GUARD(pkcs1v15_prepare(priv, digest, buf, &len, &md));

    q8z::evp_pkey_ctx_ptr ctx;
    Q8Z_GUARD(new_ctx(priv, &ctx));
    Q8Z_ENSURE(EVP_PKEY_sign_init(ctx.get()) == 1, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1, Q8Z_ERR_SIGN);
    size_t written = signature->size;
    Q8Z_ENSURE(EVP_PKEY_sign(ctx.get(), signature->data, &written, buf, len) == 1, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(written <= signature->size, Q8Z_ERR_SIZE_MISMATCH);
    signature->size = static_cast<uint32_t>(written);
    return 0;
}

int q8z_rsa_pkcs1v15_verify(const q8z_pkey *pub, q8z_hash_state *digest, q8z_blob *signature) {
    Q8Z_GUARD(q8z_blob_validate(signature));
    uint8_t buf[Q8Z_MAX_DIGEST_LEN];
    uint32_t len = 0;
    const EVP_MD *md = nullptr;
    Q8Z_GUARD(pkcs1v15_prepare(pub, digest, buf, &len, &md));

    q8z::evp_pkey_ctx_ptr ctx;
    Q8Z_GUARD(new_ctx(pub, &ctx));
    Q8Z_ENSURE(EVP_PKEY_verify_init(ctx.get()) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_verify(ctx.get(), signature->data, signature->size, buf, len) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    return 0;
}

static int q8z_evp_pkey_ctx_set_rsa_signature_digest(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    Q8Z_ENSURE(EVP_PKEY_CTX_set_signature_md(ctx, md) == 1, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    return 0;
}

int q8z_rsa_pss_sign(const q8z_pkey *priv, q8z_hash_state *digest, q8z_blob *signature) {
    Q8Z_GUARD(check_rsa_kind(priv));
    Q8Z_ENSURE_REF(digest);
    Q8Z_GUARD(ensure_signature_room(priv, signature));
    uint8_t buf[Q8Z_MAX_DIGEST_LEN];
    uint32_t len = 0;
    Q8Z_GUARD(take_digest(digest, buf, &len));
    const EVP_MD *md = q8z_hash_alg_to_evp_alg(digest->alg);
    Q8Z_ENSURE_REF(md);

    q8z::evp_pkey_ctx_ptr ctx;
    Q8Z_GUARD(new_ctx(priv, &ctx));
    Q8Z_ENSURE(EVP_PKEY_sign_init(ctx.get()) == 1, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1, Q8Z_ERR_SIGN);
    Q8Z_GUARD(q8z_evp_pkey_ctx_set_rsa_signature_digest(ctx.get(), md));
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) == 1, Q8Z_ERR_SIGN);
    size_t needed = 0;
    Q8Z_ENSURE(EVP_PKEY_sign(ctx.get(), nullptr, &needed, buf, len) == 1, Q8Z_ERR_SIGN);
    Q8Z_ENSURE(signature->size >= needed, Q8Z_ERR_SIZE_MISMATCH);
    size_t written = signature->size;
    Q8Z_ENSURE(EVP_PKEY_sign(ctx.get(), signature->data, &written, buf, len) == 1, Q8Z_ERR_SIGN);
    signature->size = static_cast<uint32_t>(written);
    return 0;
}

int q8z_rsa_pss_verify(const q8z_pkey *pub, q8z_hash_state *digest, q8z_blob *signature) {
    Q8Z_GUARD(check_rsa_kind(pub));
    Q8Z_ENSURE_REF(digest);
    Q8Z_GUARD(q8z_blob_validate(signature));
    uint8_t buf[Q8Z_MAX_DIGEST_LEN];
    uint32_t len = 0;
    Q8Z_GUARD(take_digest(digest, buf, &len));
    const EVP_MD *md = q8z_hash_alg_to_evp_alg(digest->alg);
    Q8Z_ENSURE_REF(md);

    q8z::evp_pkey_ctx_ptr ctx;
    Q8Z_GUARD(new_ctx(pub, &ctx));
    Q8Z_ENSURE(EVP_PKEY_verify_init(ctx.get()) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1, Q8Z_ERR_SIGN);
    Q8Z_GUARD(q8z_evp_pkey_ctx_set_rsa_signature_digest(ctx.get(), md));
    // The salt is as long as the digest (RFC 8446 section 4.2.3, for TLS 1.2 and 1.3 alike); a
    // signature with any other salt length is refused. An RSASSA-PSS key whose parameters
    // restrict it (hash, MGF1 hash, minimum salt length) is held to them too: libcrypto refuses
    // a digest or salt length they do not allow.
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    Q8Z_ENSURE(EVP_PKEY_verify(ctx.get(), signature->data, signature->size, buf, len) == 1, Q8Z_ERR_VERIFY_SIGNATURE);
    return 0;
}

q8z_result q8z_rsa_encrypted_size(const q8z_pkey *key, uint32_t *size_out) {
    Q8Z_ENSURE_REF(size_out);
    Q8Z_GUARD(check_rsa_kind(key));
    // The key's size is known (cached in the key) only when it has a modulus; only a key
    // without one is asked for it (exporting the modulus costs an allocation every call).
    const int size = EVP_PKEY_get_size(key->pkey);
    if (size <= 0) {
        Q8Z_GUARD(rsa_modulus_check(key->pkey));
    }
    Q8Z_ENSURE(size > 0, Q8Z_ERR_SAFETY);
    *size_out = static_cast<uint32_t>(size);
    return Q8Z_OK_RESULT;
}

int q8z_rsa_sign(const q8z_pkey *priv, q8z_signature_algorithm sig_alg, q8z_hash_state *digest, q8z_blob *signature) {
    auto *op = rsa_operation(sig_alg, q8z_rsa_pkcs1v15_sign, q8z_rsa_pss_sign);
    Q8Z_ENSURE(op != nullptr, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    return op(priv, digest, signature);
}

int q8z_rsa_verify(const q8z_pkey *pub, q8z_signature_algorithm sig_alg, q8z_hash_state *digest, q8z_blob *signature) {
    auto *op = rsa_operation(sig_alg, q8z_rsa_pkcs1v15_verify, q8z_rsa_pss_verify);
    Q8Z_ENSURE(op != nullptr, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
    return op(pub, digest, signature);
}

int q8z_rsa_encrypt(const q8z_pkey *pub, q8z_blob *in, q8z_blob *out) {
    uint32_t size = 0;
    Q8Z_GUARD(q8z_rsa_encrypted_size(pub, &size));
    Q8Z_GUARD(q8z_blob_validate(in));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_ENSURE(out->size >= size, Q8Z_ERR_NOMEM);

    q8z::evp_pkey_ctx_ptr ctx;
    Q8Z_GUARD(new_ctx(pub, &ctx));
    Q8Z_ENSURE(EVP_PKEY_encrypt_init(ctx.get()) == 1, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, Q8Z_ERR_SIZE_MISMATCH);
    size_t written = out->size;
    Q8Z_ENSURE(EVP_PKEY_encrypt(ctx.get(), out->data, &written, in->data, in->size) == 1, Q8Z_ERR_SIZE_MISMATCH);
    // Callers size the output to exactly the modulus length.
    Q8Z_ENSURE(written == out->size, Q8Z_ERR_SIZE_MISMATCH);
    return 0;
}

int q8z_rsa_decrypt(const q8z_pkey *priv, q8z_blob *in, q8z_blob *out) {
    uint32_t size = 0;
    Q8Z_GUARD(q8z_rsa_encrypted_size(priv, &size));
    Q8Z_GUARD(q8z_blob_validate(in));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_ENSURE(size <= kMaxDecryptSize, Q8Z_ERR_NOMEM);
    Q8Z_ENSURE(out->size <= kMaxDecryptSize, Q8Z_ERR_NOMEM);

    // The output holds random bytes unless the padding turns out well formed.
    Q8Z_GUARD(q8z_get_public_random_data(out));

    q8z::evp_pkey_ctx_ptr ctx;
    Q8Z_GUARD(new_ctx(priv, &ctx));
    Q8Z_ENSURE(EVP_PKEY_decrypt_init(ctx.get()) == 1, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_ENSURE(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1, Q8Z_ERR_SIZE_MISMATCH);
    std::array<uint8_t, kMaxDecryptSize> intermediate{};
    size_t written = intermediate.size();
    const int ok = EVP_PKEY_decrypt(ctx.get(), intermediate.data(), &written, in->data, in->size);
    if (ok != 1 || written != size) {
        OPENSSL_cleanse(intermediate.data(), intermediate.size());
        Q8Z_BAIL(Q8Z_ERR_SIZE_MISMATCH);
    }
    // Branch-free: the payload is copied only when the padding is well formed and the payload
    // has exactly out's size; nothing here depends on the padding.
    const int rc = q8z_constant_time_pkcs1_unpad_or_dont(out->data, intermediate.data(), size, out->size);
    OPENSSL_cleanse(intermediate.data(), intermediate.size());
    return rc;
}

int q8z_rsa_keys_match(const q8z_pkey *pub, const q8z_pkey *priv) {
    uint8_t plain[36] = {1};
    q8z_blob plain_blob{};
    Q8Z_GUARD(q8z_blob_init(&plain_blob, plain, sizeof(plain)));

    uint32_t size = 0;
    Q8Z_GUARD(q8z_rsa_encrypted_size(pub, &size));
    Q8Z_ENSURE(size <= kMaxMatchCiphertext, Q8Z_ERR_SAFETY);
    std::array<uint8_t, kMaxMatchCiphertext> cipher{};
    q8z_blob cipher_blob{};
    Q8Z_GUARD(q8z_blob_init(&cipher_blob, cipher.data(), size));
    Q8Z_GUARD(q8z_rsa_encrypt(pub, &plain_blob, &cipher_blob));

    uint8_t opened[36] = {0};
    q8z_blob opened_blob{};
    Q8Z_GUARD(q8z_blob_init(&opened_blob, opened, sizeof(opened)));
    // A private key of another pair sees a bad padding, so the output stays random; or, when
    // the ciphertext is not below its modulus, libcrypto refuses it. Both mean another pair.
    Q8Z_ENSURE(q8z_rsa_decrypt(priv, &cipher_blob, &opened_blob) == 0, Q8Z_ERR_KEY_MISMATCH);
    Q8Z_ENSURE(q8z_constant_time_equals(plain, opened, sizeof(plain)), Q8Z_ERR_KEY_MISMATCH);
    return 0;
}

int q8z_rsa_key_free(q8z_pkey *) {
    // The key material is in the EVP_PKEY, which q8z_pkey_free releases.
    return 0;
}

int q8z_rsa_check_key_exists(const q8z_pkey *key) { return check_rsa_kind(key); }

int q8z_evp_pkey_to_rsa_public_key(q8z_pkey *rsa_key, EVP_PKEY *evp_public_key) {
    Q8Z_ENSURE_REF(rsa_key);
    Q8Z_ENSURE(evp_public_key != nullptr && EVP_PKEY_get_base_id(evp_public_key) == EVP_PKEY_RSA,
               Q8Z_ERR_DECODE_CERTIFICATE);
    return 0;
}

int q8z_evp_pkey_to_rsa_private_key(q8z_pkey *rsa_key, EVP_PKEY *evp_private_key) {
    Q8Z_ENSURE_REF(rsa_key);
    Q8Z_ENSURE(evp_private_key != nullptr && EVP_PKEY_get_base_id(evp_private_key) == EVP_PKEY_RSA,
               Q8Z_ERR_DECODE_PRIVATE_KEY);
    return 0;
}

int q8z_rsa_pkey_init(q8z_pkey *pkey) {
    Q8Z_ENSURE_REF(pkey);
    pkey->size = q8z_rsa_encrypted_size;
    pkey->sign = q8z_rsa_sign;
    pkey->verify = q8z_rsa_verify;
    pkey->encrypt = q8z_rsa_encrypt;
    pkey->decrypt = q8z_rsa_decrypt;
    pkey->match = q8z_rsa_keys_match;
    pkey->free = q8z_rsa_key_free;
    pkey->check_key = q8z_rsa_check_key_exists;
    return 0;
}

bool q8z_is_rsa_pss_certs_supported(void) { return true; }
bool q8z_is_rsa_pss_signing_supported(void) { return true; }

bool q8z_rsa_is_private_key(const EVP_PKEY *rsa_key) {
    if (rsa_key == nullptr) {
        return false;
    }
    BIGNUM *d = nullptr;
    const bool has_d = EVP_PKEY_get_bn_param(rsa_key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
    BN_clear_free(d);
    return has_d;
}

}  // extern "C"
