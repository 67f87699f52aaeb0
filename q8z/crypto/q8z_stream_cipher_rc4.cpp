// RC4 as a record stream cipher: the key stream continues from record to record. libcrypto 3
// keeps RC4 in its legacy provider, so the row is available only where that provider is loaded.
#include <openssl/evp.h>

#include "crypto/cipher_internal.h"
#include "internal/macros.h"

namespace {

using q8z::cipher::checked_length;
using q8z::cipher::key_context;

// Plugs RC4 into the cipher table through the session key's EVP context. Setting a key starts the
// key stream, and each record then advances it inside that context. Records must therefore be
// processed once each and in order, or the two sides drift apart. Both directions share one setter
// and one transform and differ just in the flag given to OpenSSL.
constexpr uint32_t kKeySize = 16;

int rc4_set_key(q8z_session_key *key, q8z_blob *in, bool encrypt) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_GUARD(q8z_blob_validate(in));
    // The length is checked up front because EVP_CipherInit_ex receives a bare pointer and reads
    // the cipher's default key length, 16 bytes for RC4.
    Q8Z_ENSURE(in->size == kKeySize, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(EVP_CipherInit_ex(ctx, EVP_rc4(), nullptr, in->data, nullptr, encrypt ? 1 : 0) == 1, Q8Z_ERR_KEY_INIT);
    return 0;
}

// Encryption and decryption are the same transformation; both report Q8Z_ERR_ENCRYPT.
int rc4_transform(q8z_session_key *key, q8z_blob *in, q8z_blob *out) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    int in_len = 0;
    Q8Z_GUARD(checked_length(in, &in_len));
    Q8Z_GUARD(q8z_blob_validate(out));
    // RC4 output is as long as its input, so a 100-byte record needs at least 100 bytes of room.
    Q8Z_ENSURE(out->size >= in->size, Q8Z_ERR_SAFETY);
    int len = 0;
    // No reinitialisation happens here, which is what carries the key stream over to the next
    // record. A short output counts as failure too.
    Q8Z_ENSURE(EVP_CipherUpdate(ctx, out->data, &len, in->data, in_len) == 1 && len == in_len, Q8Z_ERR_ENCRYPT);
    return 0;
}

uint8_t q8z_stream_cipher_rc4_available() { return q8z::cipher::fetchable("RC4"); }
int q8z_stream_cipher_rc4_init(q8z_session_key *key) { return q8z::cipher::reset_for_new_key(key); }
int q8z_stream_cipher_rc4_destroy_key(q8z_session_key *key) { return q8z::cipher::reset_destroy_key(key); }
int q8z_stream_cipher_rc4_set_encryption_key(q8z_session_key *key, q8z_blob *in) { return rc4_set_key(key, in, true); }
int q8z_stream_cipher_rc4_set_decryption_key(q8z_session_key *key, q8z_blob *in) { return rc4_set_key(key, in, false); }
int q8z_stream_cipher_rc4_encrypt(q8z_session_key *key, q8z_blob *in, q8z_blob *out) { return rc4_transform(key, in, out); }
int q8z_stream_cipher_rc4_decrypt(q8z_session_key *key, q8z_blob *in, q8z_blob *out) { return rc4_transform(key, in, out); }

}  // namespace

extern "C" const q8z_cipher q8z_rc4 = {
    .type = Q8Z_STREAM,
    .io = {.stream = {.decrypt = q8z_stream_cipher_rc4_decrypt, .encrypt = q8z_stream_cipher_rc4_encrypt}},
    .key_material_size = kKeySize,
    .is_available = q8z_stream_cipher_rc4_available,
    .init = q8z_stream_cipher_rc4_init,
    .set_decryption_key = q8z_stream_cipher_rc4_set_decryption_key,
    .set_encryption_key = q8z_stream_cipher_rc4_set_encryption_key,
    .destroy_key = q8z_stream_cipher_rc4_destroy_key,
};
