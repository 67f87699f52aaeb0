// AEAD record ciphers: AES-128-GCM and AES-256-GCM (TLS 1.2 and TLS 1.3 nonce layouts) and
// ChaCha20-Poly1305. The record layer builds the 12-byte nonce and the additional data; input
// carries the 16-byte tag (or room for it) at its end.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto/cipher_internal.h"
#include "internal/macros.h"

namespace {

using q8z::cipher::checked_length;
using q8z::cipher::key_context;

constexpr int kTagSize = 16;
constexpr uint32_t kIvSize = 12;

int aead_set_key(q8z_session_key *key, q8z_blob *in, const EVP_CIPHER *cipher, uint32_t key_size, bool encrypt) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_GUARD(q8z_blob_validate(in));
    Q8Z_ENSURE(in->size == key_size, Q8Z_ERR_SAFETY);
    const int enc = encrypt ? 1 : 0;
    Q8Z_ENSURE(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) == 1, Q8Z_ERR_KEY_INIT);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kIvSize, nullptr);
    Q8Z_ENSURE(EVP_CipherInit_ex(ctx, nullptr, nullptr, in->data, nullptr, enc) == 1, Q8Z_ERR_KEY_INIT);
    return 0;
}

enum class Kind { GCM, CHACHA };

// A record's nonce for an AES-GCM context in one parameter call: the whole 12-byte IV given as
// the "fixed" part, which the cipher takes as the next message's IV (what a re-initialisation
// with this IV does, without the parameter queries of one). Also the expected tag when
// decrypting. 0 when the provider did not take it (the caller then initialises as usual).
int gcm_set_iv(EVP_CIPHER_CTX *ctx, q8z_blob *iv, uint8_t *tag) {
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, iv->data, static_cast<size_t>(-1));
    params[1] = tag != nullptr ? OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize)
                               : OSSL_PARAM_construct_end();
    params[2] = OSSL_PARAM_construct_end();
    if (EVP_CIPHER_CTX_set_params(ctx, params) == 1) {
        return 1;
    }
    ERR_clear_error();
    return 0;
}

// The record length at the end of TLS 1.2 additional data.
uint32_t aad_record_length(const q8z_blob *aad) {
    return static_cast<uint32_t>(aad->data[aad->size - 2]) << 8 | aad->data[aad->size - 1];
}

// TLS 1.2 ChaCha20-Poly1305 (13 bytes of additional data) through libcrypto's TLS record mode:
// the fixed IV and the record's additional data in two parameter calls, then one call that
// encrypts and appends the tag (or checks it and decrypts, zeroing the output when it fails).
// The nonce the mode forms, fixed IV XOR sequence number (RFC 7905), is the one given: the fixed
// IV is recovered from it and the sequence number at the head of the additional data.
int chacha_tls12_record(EVP_CIPHER_CTX *ctx, q8z_blob *iv, q8z_blob *aad, q8z_blob *in, q8z_blob *out, bool encrypt) {
    uint8_t fixed[kIvSize];
    std::memcpy(fixed, iv->data, kIvSize);
    for (uint32_t i = 0; i < 8; ++i) {
        fixed[kIvSize - 8 + i] ^= aad->data[i];
    }
    uint8_t header[13];
    std::memcpy(header, aad->data, sizeof(header));
    if (!encrypt) {
        // The mode counts the tag in the record length it is given.
        const uint32_t length = (static_cast<uint32_t>(header[11]) << 8 | header[12]) + kTagSize;
        header[11] = static_cast<uint8_t>(length >> 8);
        header[12] = static_cast<uint8_t>(length);
    }
    OSSL_PARAM fixed_param[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, fixed, sizeof(fixed)),
        OSSL_PARAM_construct_end()};
    OSSL_PARAM aad_param[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, header, sizeof(header)),
                               OSSL_PARAM_construct_end()};
    const bool set = EVP_CIPHER_CTX_set_params(ctx, fixed_param) == 1 && EVP_CIPHER_CTX_set_params(ctx, aad_param) == 1;
    OPENSSL_cleanse(fixed, sizeof(fixed));
    Q8Z_ENSURE(set, encrypt ? Q8Z_ERR_ENCRYPT : Q8Z_ERR_DECRYPT);
    const int rc = EVP_Cipher(ctx, out->data, in->data, in->size);
    if (rc < 0) {
        if (!encrypt) {
            OPENSSL_cleanse(out->data, in->size - kTagSize);
        }
        Q8Z_BAIL(encrypt ? Q8Z_ERR_ENCRYPT : Q8Z_ERR_DECRYPT);
    }
    return 0;
}

int aead_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *aad, q8z_blob *in, q8z_blob *out, Kind kind) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    int in_len = 0, aad_len = 0;
    Q8Z_GUARD(checked_length(in, &in_len));
    Q8Z_GUARD(checked_length(aad, &aad_len));
    Q8Z_GUARD(q8z_blob_validate(iv));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_ENSURE(in_len >= kTagSize && out->size >= in->size && iv->size == kIvSize, Q8Z_ERR_SAFETY);
    if (kind == Kind::CHACHA && aad_len == 13 && out->data == in->data &&
        aad_record_length(aad) == static_cast<uint32_t>(in_len - kTagSize)) {
        return chacha_tls12_record(ctx, iv, aad, in, out, true);
    }
    if (kind != Kind::GCM || !gcm_set_iv(ctx, iv, nullptr)) {
        Q8Z_ENSURE(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv->data) == 1, Q8Z_ERR_KEY_INIT);
    }

    const int plain_len = in_len - kTagSize;
    uint8_t *tag = out->data + plain_len;
    int len = 0;
    Q8Z_ENSURE(EVP_EncryptUpdate(ctx, nullptr, &len, aad->data, aad_len) == 1, Q8Z_ERR_ENCRYPT);
    Q8Z_ENSURE(EVP_EncryptUpdate(ctx, out->data, &len, in->data, plain_len) == 1 && len == plain_len, Q8Z_ERR_ENCRYPT);
    Q8Z_ENSURE(EVP_EncryptFinal_ex(ctx, tag, &len) == 1 && len == 0, Q8Z_ERR_ENCRYPT);
    Q8Z_ENSURE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1, Q8Z_ERR_ENCRYPT);
    return 0;
}

// out_reserve: how much room beyond the plaintext the output must have (AES-GCM asks for room
// for the tag as well, ChaCha20-Poly1305 only for the plaintext).
int aead_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *aad, q8z_blob *in, q8z_blob *out, int out_reserve,
                 Kind kind) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    int in_len = 0, aad_len = 0;
    Q8Z_GUARD(checked_length(in, &in_len));
    Q8Z_GUARD(checked_length(aad, &aad_len));
    Q8Z_GUARD(q8z_blob_validate(iv));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_ENSURE(in_len >= kTagSize && iv->size == kIvSize, Q8Z_ERR_SAFETY);
    const int cipher_len = in_len - kTagSize;
    Q8Z_ENSURE(out->size >= static_cast<uint32_t>(cipher_len + out_reserve), Q8Z_ERR_SAFETY);
    if (kind == Kind::CHACHA && aad_len == 13 && out->data == in->data &&
        aad_record_length(aad) == static_cast<uint32_t>(cipher_len)) {
        return chacha_tls12_record(ctx, iv, aad, in, out, false);
    }
    if (kind != Kind::GCM || !gcm_set_iv(ctx, iv, in->data + cipher_len)) {
        Q8Z_ENSURE(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv->data) == 1, Q8Z_ERR_KEY_INIT);
        Q8Z_ENSURE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, in->data + cipher_len) == 1,
                   Q8Z_ERR_DECRYPT);
    }

    int len = 0;
    Q8Z_ENSURE(EVP_DecryptUpdate(ctx, nullptr, &len, aad->data, aad_len) == 1, Q8Z_ERR_DECRYPT);
    // Both steps always run, so an authentication failure fails at the same point as any other.
    const int update_ok = EVP_DecryptUpdate(ctx, out->data, &len, in->data, cipher_len);
    int final_len = 0;
    const int final_ok = EVP_DecryptFinal_ex(ctx, out->data + cipher_len, &final_len);
    if (update_ok != 1 || final_ok != 1) {
        // The bytes were decrypted before the tag was checked: none of them may be read.
        OPENSSL_cleanse(out->data, static_cast<size_t>(cipher_len));
        Q8Z_BAIL(Q8Z_ERR_DECRYPT);
    }
    return 0;
}

uint8_t q8z_aead_cipher_aes128_gcm_available() { return q8z::cipher::fetchable("AES-128-GCM"); }
uint8_t q8z_aead_cipher_aes256_gcm_available() { return q8z::cipher::fetchable("AES-256-GCM"); }
uint8_t q8z_aead_chacha20_poly1305_available() { return q8z::cipher::fetchable("ChaCha20-Poly1305"); }

int q8z_aead_cipher_aes_gcm_init(q8z_session_key *key) { return q8z::cipher::reset_for_new_key(key); }
int q8z_aead_chacha20_poly1305_init(q8z_session_key *key) { return q8z::cipher::reset_for_new_key(key); }
int q8z_aead_cipher_aes_gcm_destroy_key(q8z_session_key *key) { return q8z::cipher::reset_destroy_key(key); }
int q8z_aead_chacha20_poly1305_destroy_key(q8z_session_key *key) { return q8z::cipher::reset_destroy_key(key); }

int q8z_aead_cipher_aes128_gcm_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return aead_set_key(key, in, EVP_aes_128_gcm(), 16, true);
}
int q8z_aead_cipher_aes128_gcm_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return aead_set_key(key, in, EVP_aes_128_gcm(), 16, false);
}
int q8z_aead_cipher_aes256_gcm_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return aead_set_key(key, in, EVP_aes_256_gcm(), 32, true);
}
int q8z_aead_cipher_aes256_gcm_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return aead_set_key(key, in, EVP_aes_256_gcm(), 32, false);
}
int q8z_aead_chacha20_poly1305_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return aead_set_key(key, in, EVP_chacha20_poly1305(), 32, true);
}
int q8z_aead_chacha20_poly1305_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return aead_set_key(key, in, EVP_chacha20_poly1305(), 32, false);
}

int q8z_aead_cipher_aes_gcm_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *aad, q8z_blob *in, q8z_blob *out) {
    return aead_encrypt(key, iv, aad, in, out, Kind::GCM);
}
int q8z_aead_cipher_aes_gcm_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *aad, q8z_blob *in, q8z_blob *out) {
    return aead_decrypt(key, iv, aad, in, out, kTagSize, Kind::GCM);
}
int q8z_aead_chacha20_poly1305_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *aad, q8z_blob *in,
                                       q8z_blob *out) {
    return aead_encrypt(key, iv, aad, in, out, Kind::CHACHA);
}
int q8z_aead_chacha20_poly1305_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *aad, q8z_blob *in,
                                       q8z_blob *out) {
    return aead_decrypt(key, iv, aad, in, out, 0, Kind::CHACHA);
}

constexpr q8z_aead_cipher aes_gcm_io(uint8_t fixed_iv_size, uint8_t record_iv_size) {
    return {.fixed_iv_size = fixed_iv_size,
            .record_iv_size = record_iv_size,
            .tag_size = kTagSize,
            .decrypt = q8z_aead_cipher_aes_gcm_decrypt,
            .encrypt = q8z_aead_cipher_aes_gcm_encrypt};
}

}  // namespace

extern "C" {

const q8z_cipher q8z_aes128_gcm = {
    .type = Q8Z_AEAD,
    .io = {.aead = aes_gcm_io(4, 8)},
    .key_material_size = 16,
    .is_available = q8z_aead_cipher_aes128_gcm_available,
    .init = q8z_aead_cipher_aes_gcm_init,
    .set_decryption_key = q8z_aead_cipher_aes128_gcm_set_decryption_key,
    .set_encryption_key = q8z_aead_cipher_aes128_gcm_set_encryption_key,
    .destroy_key = q8z_aead_cipher_aes_gcm_destroy_key,
};

const q8z_cipher q8z_aes256_gcm = {
    .type = Q8Z_AEAD,
    .io = {.aead = aes_gcm_io(4, 8)},
    .key_material_size = 32,
    .is_available = q8z_aead_cipher_aes256_gcm_available,
    .init = q8z_aead_cipher_aes_gcm_init,
    .set_decryption_key = q8z_aead_cipher_aes256_gcm_set_decryption_key,
    .set_encryption_key = q8z_aead_cipher_aes256_gcm_set_encryption_key,
    .destroy_key = q8z_aead_cipher_aes_gcm_destroy_key,
};

const q8z_cipher q8z_tls13_aes128_gcm = {
    .type = Q8Z_AEAD,
    .io = {.aead = aes_gcm_io(12, 0)},
    .key_material_size = 16,
    .is_available = q8z_aead_cipher_aes128_gcm_available,
    .init = q8z_aead_cipher_aes_gcm_init,
    .set_decryption_key = q8z_aead_cipher_aes128_gcm_set_decryption_key,
    .set_encryption_key = q8z_aead_cipher_aes128_gcm_set_encryption_key,
    .destroy_key = q8z_aead_cipher_aes_gcm_destroy_key,
};

const q8z_cipher q8z_tls13_aes256_gcm = {
    .type = Q8Z_AEAD,
    .io = {.aead = aes_gcm_io(12, 0)},
    .key_material_size = 32,
    .is_available = q8z_aead_cipher_aes256_gcm_available,
    .init = q8z_aead_cipher_aes_gcm_init,
    .set_decryption_key = q8z_aead_cipher_aes256_gcm_set_decryption_key,
    .set_encryption_key = q8z_aead_cipher_aes256_gcm_set_encryption_key,
    .destroy_key = q8z_aead_cipher_aes_gcm_destroy_key,
};

const q8z_cipher q8z_chacha20_poly1305 = {
    .type = Q8Z_AEAD,
    .io = {.aead = {.fixed_iv_size = 12,
                    .record_iv_size = 0,
                    .tag_size = kTagSize,
                    .decrypt = q8z_aead_chacha20_poly1305_decrypt,
                    .encrypt = q8z_aead_chacha20_poly1305_encrypt}},
    .key_material_size = 32,
    .is_available = q8z_aead_chacha20_poly1305_available,
    .init = q8z_aead_chacha20_poly1305_init,
    .set_decryption_key = q8z_aead_chacha20_poly1305_set_decryption_key,
    .set_encryption_key = q8z_aead_chacha20_poly1305_set_encryption_key,
    .destroy_key = q8z_aead_chacha20_poly1305_destroy_key,
};

}  // extern "C"
