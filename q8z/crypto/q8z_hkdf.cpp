// HKDF and HKDF-Expand-Label over the q8z HMAC.
#include <cstring>

#include <openssl/crypto.h>

#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "q8z/stuffer.h"

namespace {

// Derives key material by driving the caller's HMAC state through two stages: extract condenses
// salt and key into one digest-sized key, and expand stretches that key to the requested length.
// One entry point chains both through a stack buffer, while the label variant encodes its inputs
// into a single info string and calls expand. Each stage initialises the HMAC state anew, so
// whatever it held before is lost. Two further helpers treat a blob as a big-endian sequence
// number.
constexpr uint32_t kMaxRounds = 255;
constexpr uint32_t kLabelBufferSize = 2 + 1 + 255 + 1 + 255;  // the largest HkdfLabel
// sizeof also counts the terminating zero, so users subtract 1: 7 - 1 = 6 bytes are written.
constexpr char kLabelPrefix[] = "tls13 ";

}  // namespace

extern "C" {

int q8z_hkdf_extract(q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const q8z_blob *salt, const q8z_blob *key,
                     q8z_blob *pseudo_rand_key) {
    Q8Z_ENSURE_REF(hmac);
    Q8Z_GUARD(q8z_blob_validate(salt));
    Q8Z_GUARD(q8z_blob_validate(key));
    Q8Z_GUARD(q8z_blob_validate(pseudo_rand_key));
    uint8_t digest_size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(alg, &digest_size));
    // The output must have room for the digest; a view's size on entry is its room.
    Q8Z_ENSURE(pseudo_rand_key->size >= digest_size || pseudo_rand_key->allocated >= digest_size,
               Q8Z_ERR_SAFETY);
    // Cutting the blob to the digest size is how q8z_hkdf passes expand the real key length
    // instead of the size of its whole buffer.
    pseudo_rand_key->size = digest_size;
    Q8Z_GUARD(q8z_hmac_init(hmac, alg, salt->data, salt->size));
    Q8Z_GUARD(q8z_hmac_update(hmac, key->data, key->size));
    Q8Z_GUARD(q8z_hmac_digest(hmac, pseudo_rand_key->data, digest_size));
    Q8Z_GUARD(q8z_hmac_reset(hmac));
    return 0;
}

int q8z_hkdf_expand(q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const q8z_blob *pseudo_rand_key,
                    const q8z_blob *info, q8z_blob *output) {
    Q8Z_ENSURE_REF(hmac);
    Q8Z_GUARD(q8z_blob_validate(pseudo_rand_key));
    Q8Z_GUARD(q8z_blob_validate(info));
    Q8Z_GUARD(q8z_blob_validate(output));
    uint8_t hash_len = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(alg, &hash_len));
    Q8Z_ENSURE(hash_len != 0, Q8Z_ERR_SAFETY);

    // Rounds up without an addition that could overflow: 42 bytes with a 32-byte hash give 1 + 1 =
    // 2 rounds.
    const uint32_t rounds = output->size / hash_len + (output->size % hash_len != 0 ? 1 : 0);
    // The round number is hashed as a single byte, which caps the output at 255 digests, or 8160
    // bytes for a 32-byte hash. An empty output gives zero rounds and is refused.
    Q8Z_ENSURE(rounds > 0 && rounds <= kMaxRounds, Q8Z_ERR_HKDF_OUTPUT_SIZE);

    uint8_t prev[Q8Z_MAX_DIGEST_LEN];
    uint32_t done = 0;
    // Errors are carried in rc instead of returned at once, so that prev, which holds key
    // material, is wiped on every path out of the loop.
    int rc = 0;
    for (uint32_t i = 1; i <= rounds && rc == 0; ++i) {
        const uint8_t counter = static_cast<uint8_t>(i);
        rc = q8z_hmac_init(hmac, alg, pseudo_rand_key->data, pseudo_rand_key->size);
        // Each block hashes the previous block, the info and the counter; round 1 has no previous
        // block, and prev is still uninitialised then.
        if (rc == 0 && i != 1) {
            rc = q8z_hmac_update(hmac, prev, hash_len);
        }
        if (rc == 0) {
            rc = q8z_hmac_update(hmac, info->data, info->size);
        }
        if (rc == 0) {
            rc = q8z_hmac_update(hmac, &counter, 1);
        }
        if (rc == 0) {
            rc = q8z_hmac_digest(hmac, prev, hash_len);
        }
        if (rc == 0) {
            // The last block may be used in part: for 42 bytes the rounds take 32 and then 10.
            const uint32_t take = output->size - done < hash_len ? output->size - done : hash_len;
            std::memcpy(output->data + done, prev, take);
            done += take;
            rc = q8z_hmac_reset(hmac);
        }
    }
    OPENSSL_cleanse(prev, sizeof(prev));
    Q8Z_GUARD(rc);
    return 0;
}

int q8z_hkdf_expand_label(q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const q8z_blob *secret, const q8z_blob *label,
                          const q8z_blob *context, q8z_blob *output) {
    Q8Z_GUARD(q8z_blob_validate(label));
    Q8Z_GUARD(q8z_blob_validate(context));
    Q8Z_GUARD(q8z_blob_validate(output));
    Q8Z_ENSURE(label->size <= Q8Z_HKDF_LABEL_MAX_LEN, Q8Z_ERR_SAFETY);
    // The length fields are one and two bytes wide: refuse what they cannot describe rather
    // than encode a truncated length.
    Q8Z_ENSURE(context->size <= UINT8_MAX, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(output->size <= UINT16_MAX, Q8Z_ERR_SAFETY);

    uint8_t buffer[kLabelBufferSize];
    q8z_blob buffer_blob{};
    Q8Z_GUARD(q8z_blob_init(&buffer_blob, buffer, sizeof(buffer)));
    q8z_stuffer s{};
    Q8Z_GUARD(q8z_stuffer_init(&s, &buffer_blob));
    Q8Z_GUARD(q8z_stuffer_write_uint16(&s, static_cast<uint16_t>(output->size)));
    // The length byte covers the prefix as well: a 3-byte label gives 3 + 7 - 1 = 9.
    Q8Z_GUARD(q8z_stuffer_write_uint8(&s, static_cast<uint8_t>(label->size + sizeof(kLabelPrefix) - 1)));
    Q8Z_GUARD(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>(kLabelPrefix), sizeof(kLabelPrefix) - 1));
    Q8Z_GUARD(q8z_stuffer_write(&s, label));
    Q8Z_GUARD(q8z_stuffer_write_uint8(&s, static_cast<uint8_t>(context->size)));
    Q8Z_GUARD(q8z_stuffer_write(&s, context));

    q8z_blob info{};
    // Only the bytes written so far form the info. With that 3-byte label and an empty context
    // they number 2 + 1 + 9 + 1 = 13.
    Q8Z_GUARD(q8z_blob_init(&info, buffer, s.write_cursor));
    Q8Z_GUARD(q8z_hkdf_expand(hmac, alg, secret, &info, output));
    return 0;
}

int q8z_hkdf(q8z_hmac_state *hmac, q8z_hmac_algorithm alg, const q8z_blob *salt, const q8z_blob *key,
             const q8z_blob *info, q8z_blob *output) {
    uint8_t prk_mem[Q8Z_MAX_DIGEST_LEN];
    q8z_blob prk{};
    Q8Z_GUARD(q8z_blob_init(&prk, prk_mem, sizeof(prk_mem)));
    int rc = q8z_hkdf_extract(hmac, alg, salt, key, &prk);
    // A failed extract skips expand but still reaches the wipe below.
    if (rc == 0) {
        rc = q8z_hkdf_expand(hmac, alg, &prk, info, output);
    }
    OPENSSL_cleanse(prk_mem, sizeof(prk_mem));
    Q8Z_GUARD(rc);
    return 0;
}

int q8z_increment_sequence_number(q8z_blob *sequence_number) {
    Q8Z_GUARD(q8z_blob_validate(sequence_number));
    // Adds one from the last byte and carries left only while a byte wraps to zero, so 00 FF
    // becomes 01 00.
    for (uint32_t j = sequence_number->size; j > 0; --j) {
        sequence_number->data[j - 1] += 1;
        if (sequence_number->data[j - 1] != 0) {
            return 0;
        }
        // A carry out of the first byte means the number is exhausted; by then all bytes have
        // wrapped to zero.
        Q8Z_ENSURE(j - 1 != 0, Q8Z_ERR_RECORD_LIMIT);
    }
    return 0;
}

int q8z_sequence_number_to_uint64(const q8z_blob *sequence_number, uint64_t *output) {
    Q8Z_ENSURE_REF(sequence_number);
    Q8Z_ENSURE_REF(output);
    uint64_t v = 0;
    // The first byte is the most significant, so 01 02 gives 258, and an empty blob gives 0.
    for (uint32_t i = 0; i < sequence_number->size; ++i) {
        v = (v << 8) | sequence_number->data[i];
    }
    *output = v;
    return 0;
}

}  // extern "C"
