// CBC record ciphers: AES-128, AES-256 and 3DES. The record layer pads to whole blocks and checks
// the padding and MAC itself; these rows only transform whole buffers, with a new IV per record.
#include <openssl/evp.h>

#include "crypto/cipher_internal.h"
#include "internal/macros.h"

namespace {

using q8z::cipher::checked_length;
using q8z::cipher::key_context;

// Loads a key for one direction and leaves the IV unset, because cbc_encrypt and cbc_decrypt give
// a new one per call. The exact size check matters: libcrypto is passed no key length and reads as
// many bytes as the cipher needs, so a 16-byte blob with AES-256 would be read 16 bytes past its
// end.
int cbc_set_key(q8z_session_key *key, q8z_blob *in, const EVP_CIPHER *cipher, uint32_t key_size, bool encrypt) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_GUARD(q8z_blob_validate(in));
    Q8Z_ENSURE(in->size == key_size, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(EVP_CipherInit_ex(ctx, cipher, nullptr, in->data, nullptr, encrypt ? 1 : 0) == 1, Q8Z_ERR_KEY_INIT);
    // No libcrypto padding: with padding on, a decryption keeps the last block back and never
    // writes it.
    Q8Z_ENSURE(EVP_CIPHER_CTX_set_padding(ctx, 0) == 1, Q8Z_ERR_KEY_INIT);
    return 0;
}

// Needs a key set earlier by cbc_set_key with encrypt true. There is no final call: with padding
// off, whole blocks leave nothing pending. With AES, 32 input bytes give len 32 and succeed, while
// 20 bytes give len 16 and fail with Q8Z_ERR_ENCRYPT.
int cbc_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    int in_len = 0;
    Q8Z_GUARD(checked_length(in, &in_len));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_GUARD(q8z_blob_validate(iv));
    Q8Z_ENSURE(out->size >= in->size, Q8Z_ERR_SAFETY);
    // The length comes from the cipher in the context, 16 for AES and 8 for 3DES, so one function
    // serves both. A longer IV blob is accepted and its extra bytes are ignored.
    Q8Z_ENSURE(iv->size >= static_cast<uint32_t>(EVP_CIPHER_CTX_get_iv_length(ctx)), Q8Z_ERR_SAFETY);
    // Null cipher and key arguments keep the key already loaded and replace just the IV, so each
    // record starts a new CBC chain without another key set-up.
    Q8Z_ENSURE(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv->data) == 1, Q8Z_ERR_KEY_INIT);
    int len = 0;
    Q8Z_ENSURE(EVP_EncryptUpdate(ctx, out->data, &len, in->data, in_len) == 1 && len == in_len, Q8Z_ERR_ENCRYPT);
    return 0;
}

// Mirrors cbc_encrypt with a context keyed for decryption. The plaintext comes back with the
// record's padding and MAC still in it. On failure the output may already hold some decrypted
// blocks, so callers must not use it.
int cbc_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    int in_len = 0;
    Q8Z_GUARD(checked_length(in, &in_len));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_GUARD(q8z_blob_validate(iv));
    Q8Z_ENSURE(out->size >= in->size, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(iv->size >= static_cast<uint32_t>(EVP_CIPHER_CTX_get_iv_length(ctx)), Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv->data) == 1, Q8Z_ERR_KEY_INIT);
    int len = 0;
    // The caller reads in.size bytes of plaintext: an input that is not whole blocks (libcrypto
    // then writes fewer) is refused rather than leaving stale bytes in the output.
    Q8Z_ENSURE(EVP_DecryptUpdate(ctx, out->data, &len, in->data, in_len) == 1 && len == in_len, Q8Z_ERR_DECRYPT);
    return 0;
}

// Each name here must denote the same cipher as the EVP_ function used by the matching set-key
// slots, or a row could report itself available and then fail at key set-up.
uint8_t q8z_cbc_cipher_aes128_available() { return q8z::cipher::fetchable("AES-128-CBC"); }
uint8_t q8z_cbc_cipher_aes256_available() { return q8z::cipher::fetchable("AES-256-CBC"); }
uint8_t q8z_cbc_cipher_3des_available() { return q8z::cipher::fetchable("DES-EDE3-CBC"); }

// AES-128 and AES-256 share these slots, since resetting a context does not depend on the key
// size.
int q8z_cbc_cipher_aes_init(q8z_session_key *key) { return q8z::cipher::reset_for_new_key(key); }
int q8z_cbc_cipher_3des_init(q8z_session_key *key) { return q8z::cipher::reset_for_new_key(key); }
int q8z_cbc_cipher_aes_destroy_key(q8z_session_key *key) { return q8z::cipher::reset_destroy_key(key); }
int q8z_cbc_cipher_3des_destroy_key(q8z_session_key *key) { return q8z::cipher::reset_destroy_key(key); }

int q8z_cbc_cipher_aes128_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return cbc_set_key(key, in, EVP_aes_128_cbc(), 16, true);
}
int q8z_cbc_cipher_aes128_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return cbc_set_key(key, in, EVP_aes_128_cbc(), 16, false);
}
int q8z_cbc_cipher_aes256_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return cbc_set_key(key, in, EVP_aes_256_cbc(), 32, true);
}
int q8z_cbc_cipher_aes256_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return cbc_set_key(key, in, EVP_aes_256_cbc(), 32, false);
}
// 3DES takes three 8-byte DES keys in a row, hence 24 bytes.
int q8z_cbc_cipher_3des_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return cbc_set_key(key, in, EVP_des_ede3_cbc(), 24, true);
}
int q8z_cbc_cipher_3des_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return cbc_set_key(key, in, EVP_des_ede3_cbc(), 24, false);
}

int q8z_cbc_cipher_aes_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    return cbc_encrypt(key, iv, in, out);
}
int q8z_cbc_cipher_aes_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    return cbc_decrypt(key, iv, in, out);
}
int q8z_cbc_cipher_3des_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    return cbc_encrypt(key, iv, in, out);
}
int q8z_cbc_cipher_3des_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    return cbc_decrypt(key, iv, in, out);
}

}  // namespace

extern "C" {

// In CBC the IV is one block long, so block_size and record_iv_size agree in each of these rows.
// key_material_size must equal the size the set-key slots pass to cbc_set_key, which accepts no
// other.
const q8z_cipher q8z_aes128 = {
    .type = Q8Z_CBC,
    .io = {.cbc = {.block_size = 16,
                   .record_iv_size = 16,
                   .decrypt = q8z_cbc_cipher_aes_decrypt,
                   .encrypt = q8z_cbc_cipher_aes_encrypt}},
    .key_material_size = 16,
    .is_available = q8z_cbc_cipher_aes128_available,
    .init = q8z_cbc_cipher_aes_init,
    .set_decryption_key = q8z_cbc_cipher_aes128_set_decryption_key,
    .set_encryption_key = q8z_cbc_cipher_aes128_set_encryption_key,
    .destroy_key = q8z_cbc_cipher_aes_destroy_key,
};

const q8z_cipher q8z_aes256 = {
    .type = Q8Z_CBC,
    .io = {.cbc = {.block_size = 16,
                   .record_iv_size = 16,
                   .decrypt = q8z_cbc_cipher_aes_decrypt,
                   .encrypt = q8z_cbc_cipher_aes_encrypt}},
    .key_material_size = 32,
    .is_available = q8z_cbc_cipher_aes256_available,
    .init = q8z_cbc_cipher_aes_init,
    .set_decryption_key = q8z_cbc_cipher_aes256_set_decryption_key,
    .set_encryption_key = q8z_cbc_cipher_aes256_set_encryption_key,
    .destroy_key = q8z_cbc_cipher_aes_destroy_key,
};

// The smaller block changes the padded size: 20 bytes fill up to 24 here but to 32 with AES.
const q8z_cipher q8z_3des = {
    .type = Q8Z_CBC,
    .io = {.cbc = {.block_size = 8,
                   .record_iv_size = 8,
                   .decrypt = q8z_cbc_cipher_3des_decrypt,
                   .encrypt = q8z_cbc_cipher_3des_encrypt}},
    .key_material_size = 24,
    .is_available = q8z_cbc_cipher_3des_available,
    .init = q8z_cbc_cipher_3des_init,
    .set_decryption_key = q8z_cbc_cipher_3des_set_decryption_key,
    .set_encryption_key = q8z_cbc_cipher_3des_set_encryption_key,
    .destroy_key = q8z_cbc_cipher_3des_destroy_key,
};

}  // extern "C"
