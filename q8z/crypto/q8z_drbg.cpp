// CTR_DRBG without derivation function and with prediction resistance. Entropy comes from the
// seed and mix sources of the random module; the generator itself allocates only its cipher
// context, at instantiation.
#include "q8z/drbg.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/macros.h"
#include "q8z/random.h"

namespace {

// Sized for the longest key; a cipher with a shorter key reads only its own key length from it.
constexpr uint8_t kZeroKey[Q8Z_DRBG_MAX_KEY_SIZE] = {};

// A seedlen-sized stack buffer that wipes itself.
struct seed_buffer {
    uint8_t bytes[Q8Z_DRBG_MAX_SEED_SIZE] = {};
    q8z_blob blob{};
    // The blob points into this object's own array and covers only the first size bytes. The size
    // must not exceed the array, which seed_length checks before callers build a buffer.
    explicit seed_buffer(uint32_t size) { q8z_blob_init(&blob, bytes, size); }
    // Wipes the whole array on each way out of the scope, early error returns included.
    // OPENSSL_cleanse is used because a plain memset before the end of life may be optimized away.
    ~seed_buffer() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    // A copy would hold a blob that still points at the source's array.
    seed_buffer(const seed_buffer &) = delete;
    seed_buffer &operator=(const seed_buffer &) = delete;
};

// The seed length is key plus one block: 16 + 16 = 32 bytes for AES-128, 32 + 16 = 48 for AES-256.
// It fails if no cipher has been set on the context yet.
int seed_length(q8z_drbg *drbg, uint32_t *seedlen) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(drbg->ctx);
    // The cipher's own key length (AES-128 or AES-256 in ECB mode, never changed on the
    // context): asking the context would cost a parameter query on every step.
    const EVP_CIPHER *cipher = EVP_CIPHER_CTX_get0_cipher(drbg->ctx);
    Q8Z_ENSURE(cipher != nullptr, Q8Z_ERR_SAFETY);
    const int keylen = EVP_CIPHER_get_key_length(cipher);
    Q8Z_ENSURE(keylen > 0 && keylen <= Q8Z_DRBG_MAX_KEY_SIZE, Q8Z_ERR_SAFETY);
    *seedlen = static_cast<uint32_t>(keylen) + Q8Z_DRBG_BLOCK_SIZE;
    Q8Z_ENSURE(*seedlen <= Q8Z_DRBG_MAX_SEED_SIZE, Q8Z_ERR_SAFETY);
    return 0;
}

int q8z_drbg_block_encrypt(EVP_CIPHER_CTX *ctx, const uint8_t in[Q8Z_DRBG_BLOCK_SIZE],
                           uint8_t out[Q8Z_DRBG_BLOCK_SIZE]) {
    Q8Z_ENSURE_REF(ctx);
    int len = Q8Z_DRBG_BLOCK_SIZE;
    Q8Z_ENSURE(EVP_EncryptUpdate(ctx, out, &len, in, Q8Z_DRBG_BLOCK_SIZE) == 1, Q8Z_ERR_DRBG);
    // ECB hands back a full input block at once. Padding would appear only in a final call, which
    // is not made here.
    Q8Z_ENSURE(len == Q8Z_DRBG_BLOCK_SIZE, Q8Z_ERR_SAFETY);
    return 0;
}

// Produces keystream by stepping V before each block. For 40 bytes, whole is 32: two blocks are
// encrypted in place, a third goes to the spare block, and its first 8 bytes are copied out. V has
// then moved by three.
int q8z_drbg_bits(q8z_drbg *drbg, q8z_blob *out) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(drbg->ctx);
    Q8Z_ENSURE_REF(out);
    // Whole blocks: the successive counter values are laid out in the caller's buffer and
    // encrypted there in one call (ECB, so block by block the same as encrypting each V).
    const uint32_t whole = out->size - out->size % Q8Z_DRBG_BLOCK_SIZE;
    for (uint32_t i = 0; i < whole; i += Q8Z_DRBG_BLOCK_SIZE) {
        q8z_increment_drbg_counter(drbg->v);
        std::memcpy(out->data + i, drbg->v, Q8Z_DRBG_BLOCK_SIZE);
    }
    if (whole > 0) {
        int len = 0;
        // Input and output are the same buffer, which EVP allows when they coincide exactly.
        Q8Z_ENSURE(EVP_EncryptUpdate(drbg->ctx, out->data, &len, out->data, static_cast<int>(whole)) == 1, Q8Z_ERR_DRBG);
        Q8Z_ENSURE(len == static_cast<int>(whole), Q8Z_ERR_SAFETY);
        // Counts generated cipher output, including the blocks q8z_drbg_update draws for itself,
        // not just bytes handed to callers.
        drbg->bytes_used += whole;
    }
    if (whole == out->size) {
        return 0;
    }
    // The tail goes through a local block because the cipher writes full blocks and would overrun
    // the caller's buffer. The unused rest is discarded, not saved for the next request.
    uint8_t spare[Q8Z_DRBG_BLOCK_SIZE];
    q8z_increment_drbg_counter(drbg->v);
    // The result is held back so that the spare block is wiped on failure too.
    const int rc = q8z_drbg_block_encrypt(drbg->ctx, drbg->v, spare);
    if (rc == 0) {
        drbg->bytes_used += Q8Z_DRBG_BLOCK_SIZE;
        std::memcpy(out->data + whole, spare, out->size - whole);
    }
    OPENSSL_cleanse(spare, sizeof(spare));
    Q8Z_GUARD(rc);
    return 0;
}

// Replaces both key and V: seedlen bytes of keystream under the old key are XORed with the
// provided data, then split. For AES-256, bytes 0 to 31 become the key and bytes 32 to 47 become
// V.
int q8z_drbg_update(q8z_drbg *drbg, q8z_blob *provided_data) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(drbg->ctx);
    Q8Z_ENSURE_REF(provided_data);
    uint32_t seedlen = 0;
    Q8Z_GUARD(seed_length(drbg, &seedlen));
    Q8Z_ENSURE(provided_data->size == seedlen, Q8Z_ERR_SAFETY);

    seed_buffer temp(seedlen);
    Q8Z_GUARD(q8z_drbg_bits(drbg, &temp.blob));
    for (uint32_t i = 0; i < seedlen; ++i) {
        temp.bytes[i] ^= provided_data->data[i];
    }
    const uint32_t keylen = seedlen - Q8Z_DRBG_BLOCK_SIZE;
    // A null cipher argument keeps the current cipher and loads only the key. It must follow
    // q8z_drbg_bits, which needs the old key.
    Q8Z_ENSURE(EVP_EncryptInit_ex(drbg->ctx, nullptr, nullptr, temp.bytes, nullptr) == 1, Q8Z_ERR_DRBG);
    std::memcpy(drbg->v, temp.bytes + keylen, Q8Z_DRBG_BLOCK_SIZE);
    return 0;
}

// XORs ps into the entropy buffer in place, so the caller's entropy is changed. ps may be shorter,
// but the entropy itself must be exactly seedlen long or the update refuses it.
int q8z_drbg_mix_in_entropy(q8z_drbg *drbg, q8z_blob *entropy, const q8z_blob *ps) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(drbg->ctx);
    Q8Z_ENSURE_REF(entropy);
    Q8Z_ENSURE_REF(ps);
    Q8Z_ENSURE(entropy->size >= ps->size, Q8Z_ERR_SAFETY);
    for (uint32_t i = 0; i < ps->size; ++i) {
        entropy->data[i] ^= ps->data[i];
    }
    Q8Z_GUARD(q8z_drbg_update(drbg, entropy));
    return 0;
}

// Draws seedlen bytes from an entropy source and mixes them in with ps.
int mix_from_source(q8z_drbg *drbg, const q8z_blob *ps, q8z_result (*source)(q8z_blob *)) {
    uint32_t seedlen = 0;
    Q8Z_GUARD(seed_length(drbg, &seedlen));
    seed_buffer entropy(seedlen);
    // A failing source returns here, before key or V has been touched.
    Q8Z_GUARD(source(&entropy.blob));
    Q8Z_GUARD(q8z_drbg_mix_in_entropy(drbg, &entropy.blob, ps));
    return 0;
}

int q8z_drbg_seed(q8z_drbg *drbg, const q8z_blob *ps) {
    Q8Z_GUARD(mix_from_source(drbg, ps, q8z_get_seed_entropy));
    // Reset after the update, whose own keystream was counted, so the count starts from zero once
    // seeding is done.
    drbg->bytes_used = 0;
    return 0;
}

int q8z_drbg_mix(q8z_drbg *drbg, const q8z_blob *ps) {
    Q8Z_GUARD(mix_from_source(drbg, ps, q8z_get_mix_entropy));
    drbg->mixes += 1;
    return 0;
}

}  // namespace

extern "C" {

// Adds one to V as a big-endian number, carrying leftwards: an ending of 00 FF becomes 01 00. A
// block of all FF wraps to all zero.
void q8z_increment_drbg_counter(uint8_t v[Q8Z_DRBG_BLOCK_SIZE]) {
    for (int i = Q8Z_DRBG_BLOCK_SIZE - 1; i >= 0; --i) {
        v[i] = static_cast<uint8_t>(v[i] + 1);
        if (v[i] != 0) {
            break;
        }
    }
}

// Expects a struct whose ctx is null, as zero-initialization or q8z_drbg_wipe leaves it. If a
// later step fails, the context stays in the struct, so q8z_drbg_wipe is needed before another
// try.
int q8z_drbg_instantiate(q8z_drbg *drbg, q8z_blob *personalization_string, q8z_drbg_mode mode) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(personalization_string);
    // An instantiated generator is wiped first by its owner; a second context would leak the
    // first one's key schedule.
    Q8Z_ENSURE(drbg->ctx == nullptr, Q8Z_ERR_SAFETY);

    drbg->ctx = EVP_CIPHER_CTX_new();
    Q8Z_ENSURE(drbg->ctx != nullptr, Q8Z_ERR_DRBG);
    Q8Z_ENSURE(EVP_CIPHER_CTX_reset(drbg->ctx) == 1, Q8Z_ERR_DRBG);

    const EVP_CIPHER *cipher = nullptr;
    switch (mode) {
        case Q8Z_AES_128_CTR_NO_DF_PR:
            cipher = EVP_aes_128_ecb();
            break;
        case Q8Z_AES_256_CTR_NO_DF_PR:
            cipher = EVP_aes_256_ecb();
            break;
    }
    // A mode value outside the two cases leaves the cipher null and ends here.
    Q8Z_ENSURE(cipher != nullptr, Q8Z_ERR_DRBG);
    // Sets the cipher without a key, because seed_length reads the key length from the context and
    // must work before a key is loaded.
    Q8Z_ENSURE(EVP_EncryptInit_ex(drbg->ctx, cipher, nullptr, nullptr, nullptr) == 1, Q8Z_ERR_DRBG);

    uint32_t seedlen = 0;
    Q8Z_GUARD(seed_length(drbg, &seedlen));

    // Key and V get fixed starting values; the seeding at the end replaces both.
    std::memset(drbg->v, 0, sizeof(drbg->v));
    Q8Z_ENSURE(EVP_EncryptInit_ex(drbg->ctx, nullptr, nullptr, kZeroKey, nullptr) == 1, Q8Z_ERR_DRBG);

    seed_buffer ps(seedlen);
    // A longer string is cut and a shorter one is padded with the buffer's zeros. With a seedlen
    // of 32, a 40-byte string gives its first 32 bytes and a 10-byte string is followed by 22
    // zeros.
    const uint32_t take = personalization_string->size < seedlen ? personalization_string->size : seedlen;
    if (take > 0) {
        Q8Z_ENSURE_REF(personalization_string->data);
        std::memcpy(ps.bytes, personalization_string->data, take);
    }
    Q8Z_GUARD(q8z_drbg_seed(drbg, &ps.blob));
    return 0;
}

int q8z_drbg_generate(q8z_drbg *drbg, q8z_blob *blob) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(drbg->ctx);
    Q8Z_ENSURE_REF(blob);
    uint32_t seedlen = 0;
    Q8Z_GUARD(seed_length(drbg, &seedlen));
    seed_buffer zeros(seedlen);
    // Refused before entropy is drawn, so an oversized request leaves the state as it was. An
    // empty request is accepted and still runs the mix and the update.
    Q8Z_ENSURE(blob->size <= Q8Z_DRBG_GENERATE_LIMIT, Q8Z_ERR_DRBG_REQUEST_SIZE);
    if (blob->size > 0) {
        Q8Z_ENSURE_REF(blob->data);
    }

    // Prediction resistance: fresh entropy before every request.
    Q8Z_GUARD(q8z_drbg_mix(drbg, &zeros.blob));
    Q8Z_GUARD(q8z_drbg_bits(drbg, blob));
    // Changes key and V once more after the output, so the state left in memory no longer yields
    // the bytes just returned.
    Q8Z_GUARD(q8z_drbg_update(drbg, &zeros.blob));
    return 0;
}

int q8z_drbg_wipe(q8z_drbg *drbg) {
    Q8Z_ENSURE_REF(drbg);
    if (drbg->ctx != nullptr) {
        Q8Z_ENSURE(EVP_CIPHER_CTX_reset(drbg->ctx) == 1, Q8Z_ERR_DRBG);
        EVP_CIPHER_CTX_free(drbg->ctx);
    }
    // Clears V, the counters and the context pointer, so the struct can be instantiated again and
    // a second wipe finds no context to free.
    OPENSSL_cleanse(drbg, sizeof(*drbg));
    return 0;
}

int q8z_drbg_bytes_used(q8z_drbg *drbg, uint64_t *bytes_used) {
    Q8Z_ENSURE_REF(drbg);
    Q8Z_ENSURE_REF(bytes_used);
    *bytes_used = drbg->bytes_used;
    return 0;
}

}  // extern "C"
