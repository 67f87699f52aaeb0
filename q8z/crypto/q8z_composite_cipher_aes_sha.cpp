// Composite record ciphers: libcrypto's stitched AES-CBC-HMAC-SHA1/SHA256 ciphers encrypt and MAC
// (or decrypt and check MAC and padding) a whole TLS record in one call, given the 13-byte MAC
// header first.
#include <openssl/evp.h>

#include "crypto/cipher_internal.h"
#include "internal/macros.h"
#include "q8z/hash.h"
#include "utils/q8z_safety.h"

namespace {

// Drives libcrypto's combined AES-CBC and HMAC ciphers through one session key context and
// publishes four cipher rows, one for each pairing of AES key size and hash. The order of calls
// matters: init empties the context, a set key call binds the cipher and direction, the MAC key
// follows, and then each record needs initial_hmac before encrypt or decrypt. Thin wrappers fix
// the cipher and sizes, while the composite_ helpers do the work. The q8z_evp_ getters are the
// single source of the ciphers, so a null from them both marks a row unavailable and makes its set
// key calls fail.
constexpr uint32_t kAesBlockSize = 16;

// Set by tests to see the library as a libcrypto without stitched ciphers would.
bool hidden = false;

using q8z::cipher::checked_length;
using q8z::cipher::key_context;

// Binds cipher, AES key and direction to the context. The IV stays null because composite_cipher
// supplies one for each record.
int composite_set_key(q8z_session_key *key, q8z_blob *in, const EVP_CIPHER *cipher, uint32_t key_size,
                      bool encrypt) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_GUARD(q8z_blob_validate(in));
    Q8Z_ENSURE(in->size == key_size, Q8Z_ERR_SAFETY);
    // libcrypto reads a null cipher as "keep the current one", so a missing stitched cipher has to
    // be caught before the call.
    Q8Z_ENSURE(cipher != nullptr, Q8Z_ERR_KEY_INIT);
    Q8Z_ENSURE(EVP_CipherInit_ex(ctx, cipher, nullptr, in->data, nullptr, encrypt ? 1 : 0) == 1, Q8Z_ERR_KEY_INIT);
    EVP_CIPHER_CTX_set_padding(ctx, 256);
    return 0;
}

// The control is handled by the cipher already bound to the context, and keying that cipher
// restarts its hash state, so this has to come after composite_set_key. Expected is the digest
// size of the row's hash, 20 or 32.
int composite_set_mac_write_key(q8z_session_key *key, uint8_t *mac_key, uint32_t mac_size, uint32_t expected) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_ENSURE(mac_size == expected, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE_REF(mac_key);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, static_cast<int>(mac_size), mac_key);
    return 0;
}

// Processes one record with the key and MAC header already in the context. When encrypting, the
// input has to include the space that the MAC and padding will fill: with SHA-1, a 16-byte
// explicit IV and 100 bytes of payload, 116 + 28 = 144 bytes go in and 144 come out.
int composite_cipher(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out, bool encrypt) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    int in_len = 0;
    Q8Z_GUARD(checked_length(in, &in_len));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_GUARD(q8z_blob_validate(iv));
    Q8Z_ENSURE(out->size == in->size, Q8Z_ERR_SAFETY);
    // Every stitched cipher here is AES-CBC: its IV is one AES block (asking the context for its
    // IV length costs a parameter query on every record).
    Q8Z_ENSURE(iv->size >= kAesBlockSize, Q8Z_ERR_SAFETY);
    // Null cipher and key keep what composite_set_key installed, so only the IV and the direction
    // are set anew. Passing a key here would also discard the MAC key state.
    Q8Z_ENSURE(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv->data, encrypt ? 1 : 0) == 1, Q8Z_ERR_KEY_INIT);
    // libcrypto 1.1 answered 1 here; libcrypto 3 answers the number of bytes processed, and -1 or
    // 0 on failure (a record whose MAC or padding does not check).
    const int rc = EVP_Cipher(ctx, out->data, in->data, static_cast<unsigned int>(in_len));
    // When decrypting, a wrong MAC and wrong padding end in the same error, so the caller is not
    // told which check failed.
    Q8Z_ENSURE(rc > 0, encrypt ? Q8Z_ERR_ENCRYPT : Q8Z_ERR_DECRYPT);
    return 0;
}

// The null test covers processors without the needed AES instructions, for which libcrypto returns
// no stitched cipher, as well as ciphers hidden by a test. In FIPS mode the answer is 0 whatever
// the getter returned.
uint8_t stitched_available(const EVP_CIPHER *cipher) { return !q8z_is_in_fips_mode() && cipher != nullptr ? 1 : 0; }

uint8_t q8z_composite_cipher_aes128_sha_available() { return stitched_available(q8z_evp_aes_128_cbc_hmac_sha1()); }
uint8_t q8z_composite_cipher_aes256_sha_available() { return stitched_available(q8z_evp_aes_256_cbc_hmac_sha1()); }
uint8_t q8z_composite_cipher_aes128_sha256_available() {
    return stitched_available(q8z_evp_aes_128_cbc_hmac_sha256());
}
uint8_t q8z_composite_cipher_aes256_sha256_available() {
    return stitched_available(q8z_evp_aes_256_cbc_hmac_sha256());
}

// Both hash variants share init and destroy, since emptying the context does not depend on the
// cipher bound to it.
int q8z_composite_cipher_aes_sha_init(q8z_session_key *key) { return q8z::cipher::reset_for_new_key(key); }
int q8z_composite_cipher_aes_sha_destroy_key(q8z_session_key *key) { return q8z::cipher::reset_destroy_key(key); }

// The direction is fixed when the key is set, because AES-CBC uses different key schedules for
// encryption and decryption. A context keyed here must therefore be used with the encrypt call.
int q8z_composite_cipher_aes128_sha_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_128_cbc_hmac_sha1(), 16, true);
}
int q8z_composite_cipher_aes128_sha_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_128_cbc_hmac_sha1(), 16, false);
}
int q8z_composite_cipher_aes256_sha_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_256_cbc_hmac_sha1(), 32, true);
}
int q8z_composite_cipher_aes256_sha_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_256_cbc_hmac_sha1(), 32, false);
}
int q8z_composite_cipher_aes128_sha256_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_128_cbc_hmac_sha256(), 16, true);
}
int q8z_composite_cipher_aes128_sha256_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_128_cbc_hmac_sha256(), 16, false);
}
int q8z_composite_cipher_aes256_sha256_set_encryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_256_cbc_hmac_sha256(), 32, true);
}
int q8z_composite_cipher_aes256_sha256_set_decryption_key(q8z_session_key *key, q8z_blob *in) {
    return composite_set_key(key, in, q8z_evp_aes_256_cbc_hmac_sha256(), 32, false);
}

// 20 bytes is the SHA-1 digest size; any other key length is refused before libcrypto sees it.
int q8z_composite_cipher_aes_sha_set_mac_write_key(q8z_session_key *key, uint8_t *mac_key, uint32_t mac_size) {
    return composite_set_mac_write_key(key, mac_key, mac_size, 20);
}
int q8z_composite_cipher_aes_sha256_set_mac_write_key(q8z_session_key *key, uint8_t *mac_key, uint32_t mac_size) {
    return composite_set_mac_write_key(key, mac_key, mac_size, 32);
}

// Starts the MAC of the next record and reports the bytes it adds. The length passed in includes
// the explicit IV. When encrypting with SHA-1 at TLS 1.2, 16 + 100 = 116 gives 28: 20 for the MAC
// and 8 of padding, bringing 100 up to 128. When decrypting, the result is just the digest size,
// as the padding is not known yet.
int q8z_composite_cipher_aes_sha_initial_hmac(q8z_session_key *key, uint8_t *sequence_number, uint8_t content_type,
                                              uint8_t protocol_version, uint16_t payload_and_eiv_len, int *extra) {
    EVP_CIPHER_CTX *ctx = nullptr;
    Q8Z_GUARD(key_context(key, &ctx));
    Q8Z_ENSURE_REF(sequence_number);
    Q8Z_ENSURE_REF(extra);
    // A local copy is needed because libcrypto may rewrite the length field in place to leave out
    // the explicit IV.
    uint8_t header[q8z::cipher::kMacHeaderSize];
    Q8Z_GUARD(q8z::cipher::mac_header(header, sequence_number, content_type, protocol_version, payload_and_eiv_len));
    // The control answers the bytes the cipher adds or expects, which is never 0; libcrypto 3
    // answers 0 (not a negative value) when it refuses the header.
    const int rc = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, q8z::cipher::kMacHeaderSize, header);
    Q8Z_ENSURE(rc > 0, Q8Z_ERR_INITIAL_HMAC);
    *extra = rc;
    return 0;
}

int q8z_composite_cipher_aes_sha_encrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    return composite_cipher(key, iv, in, out, true);
}
int q8z_composite_cipher_aes_sha_decrypt(q8z_session_key *key, q8z_blob *iv, q8z_blob *in, q8z_blob *out) {
    return composite_cipher(key, iv, in, out, false);
}

// Builds the record half of a row. The MAC key size also picks the setter: 20 selects the SHA-1
// one, and any other value selects the SHA-256 one, which accepts only 32. Both IV and block size
// are one AES block.
constexpr q8z_composite_cipher composite_io(uint8_t mac_key_size) {
    return {.block_size = 16,
            .record_iv_size = 16,
            .mac_key_size = mac_key_size,
            .decrypt = q8z_composite_cipher_aes_sha_decrypt,
            .encrypt = q8z_composite_cipher_aes_sha_encrypt,
            .set_mac_write_key = mac_key_size == 20 ? q8z_composite_cipher_aes_sha_set_mac_write_key
                                                    : q8z_composite_cipher_aes_sha256_set_mac_write_key,
            .initial_hmac = q8z_composite_cipher_aes_sha_initial_hmac};
}

}  // namespace

extern "C" {

// Going through the getter, instead of calling libcrypto directly, is what lets the hidden flag
// reach both the availability checks and the key setters.
const EVP_CIPHER *q8z_evp_aes_128_cbc_hmac_sha1(void) { return hidden ? nullptr : EVP_aes_128_cbc_hmac_sha1(); }
const EVP_CIPHER *q8z_evp_aes_256_cbc_hmac_sha1(void) { return hidden ? nullptr : EVP_aes_256_cbc_hmac_sha1(); }
const EVP_CIPHER *q8z_evp_aes_128_cbc_hmac_sha256(void) { return hidden ? nullptr : EVP_aes_128_cbc_hmac_sha256(); }
const EVP_CIPHER *q8z_evp_aes_256_cbc_hmac_sha256(void) { return hidden ? nullptr : EVP_aes_256_cbc_hmac_sha256(); }

// Changes a flag shared by the whole process, so a test has to pass false afterwards to bring the
// ciphers back. Contexts that are already keyed keep their cipher. Outside unit tests the call
// fails and the flag stays as it was.
int q8z_stitched_ciphers_hide_for_testing(bool hide) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    hidden = hide;
    return 0;
}

// In each row key_material_size has to equal the size its set key functions demand, here 16, or
// keying fails.
const q8z_cipher q8z_aes128_sha = {
    .type = Q8Z_COMPOSITE,
    .io = {.comp = composite_io(20)},
    .key_material_size = 16,
    .is_available = q8z_composite_cipher_aes128_sha_available,
    .init = q8z_composite_cipher_aes_sha_init,
    .set_decryption_key = q8z_composite_cipher_aes128_sha_set_decryption_key,
    .set_encryption_key = q8z_composite_cipher_aes128_sha_set_encryption_key,
    .destroy_key = q8z_composite_cipher_aes_sha_destroy_key,
};

// Shares the 20-byte MAC setup with the row above; only the AES key size and the functions tied to
// it differ.
const q8z_cipher q8z_aes256_sha = {
    .type = Q8Z_COMPOSITE,
    .io = {.comp = composite_io(20)},
    .key_material_size = 32,
    .is_available = q8z_composite_cipher_aes256_sha_available,
    .init = q8z_composite_cipher_aes_sha_init,
    .set_decryption_key = q8z_composite_cipher_aes256_sha_set_decryption_key,
    .set_encryption_key = q8z_composite_cipher_aes256_sha_set_encryption_key,
    .destroy_key = q8z_composite_cipher_aes_sha_destroy_key,
};

// composite_io(32) brings in the SHA-256 MAC key setter, which must match the hash inside the
// cipher that the key functions bind.
const q8z_cipher q8z_aes128_sha256 = {
    .type = Q8Z_COMPOSITE,
    .io = {.comp = composite_io(32)},
    .key_material_size = 16,
    .is_available = q8z_composite_cipher_aes128_sha256_available,
    .init = q8z_composite_cipher_aes_sha_init,
    .set_decryption_key = q8z_composite_cipher_aes128_sha256_set_decryption_key,
    .set_encryption_key = q8z_composite_cipher_aes128_sha256_set_encryption_key,
    .destroy_key = q8z_composite_cipher_aes_sha_destroy_key,
};

// Takes 32 bytes for the AES key and another 32 for the MAC key; the two are set by separate
// calls, and key_material_size counts only the first.
const q8z_cipher q8z_aes256_sha256 = {
    .type = Q8Z_COMPOSITE,
    .io = {.comp = composite_io(32)},
    .key_material_size = 32,
    .is_available = q8z_composite_cipher_aes256_sha256_available,
    .init = q8z_composite_cipher_aes_sha_init,
    .set_decryption_key = q8z_composite_cipher_aes256_sha256_set_decryption_key,
    .set_encryption_key = q8z_composite_cipher_aes256_sha256_set_encryption_key,
    .destroy_key = q8z_composite_cipher_aes_sha_destroy_key,
};

}  // extern "C"
