// The EVP hash table over libcrypto's digest contexts (the table used in FIPS mode).
#include <openssl/evp.h>

#include "crypto/hash_internal.h"
#include "internal/macros.h"

namespace {

// Runs each hash state on two heap-allocated EVP contexts, a primary and a secondary. Single
// algorithms use the primary alone; the MD5 and SHA-1 pair runs SHA-1 in the primary and MD5 in
// the secondary over the same input. The contexts come from evp_new, which must run before init,
// and go back in evp_free. Init sets the ready flag that update and digest require, and digest
// clears it, so a state needs a reset or init before it takes more input.
const EVP_MD *evp_md_of(q8z_hash_algorithm alg) {
    switch (alg) {
        case Q8Z_HASH_MD5: return EVP_md5();
        case Q8Z_HASH_SHA1: return EVP_sha1();
        case Q8Z_HASH_SHA224: return EVP_sha224();
        case Q8Z_HASH_SHA256: return EVP_sha256();
        case Q8Z_HASH_SHA384: return EVP_sha384();
        case Q8Z_HASH_SHA512: return EVP_sha512();
        // Neither value is looked up here by evp_init: it sets no digest for the first and names
        // both digests itself for the second.
        case Q8Z_HASH_NONE:
        case Q8Z_HASH_MD5_SHA1: return nullptr;
    }
    return nullptr;
}

// The range test relies on the enum order: a new algorithm must lie between these two values to be
// accepted.
bool valid_alg(q8z_hash_algorithm alg) { return alg >= Q8Z_HASH_NONE && alg <= Q8Z_HASH_MD5_SHA1; }

q8z_evp_digest &primary(q8z_hash_state *s) { return s->digest.high_level.evp; }
q8z_evp_digest &secondary(q8z_hash_state *s) { return s->digest.high_level.evp_md5_secondary; }

int evp_new(q8z_hash_state *state) {
    primary(state).ctx = EVP_MD_CTX_new();
    Q8Z_ENSURE_REF(primary(state).ctx);
    secondary(state).ctx = EVP_MD_CTX_new();
    // If this second allocation fails, the primary context stays in the state and evp_free has to
    // release it.
    Q8Z_ENSURE_REF(secondary(state).ctx);
    state->is_ready_for_input = 0;
    state->currently_in_hash = 0;
    return 0;
}

int evp_allow_md5_for_fips(q8z_hash_state *state) {
    // Both contexts get the flag because the algorithm is not chosen yet: plain MD5 runs in the
    // primary, the MD5 half of the pair in the secondary. Later queries in this table look at the
    // primary alone.
    Q8Z_GUARD(q8z_digest_allow_md5_for_fips(&secondary(state)));
    Q8Z_GUARD(q8z_digest_allow_md5_for_fips(&primary(state)));
    return 0;
}

int evp_init(q8z_hash_state *state, q8z_hash_algorithm alg) {
    Q8Z_ENSURE_REF(primary(state).ctx);
    Q8Z_ENSURE_REF(secondary(state).ctx);
    Q8Z_ENSURE(valid_alg(alg), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    if (alg == Q8Z_HASH_MD5_SHA1) {
        primary(state).md = EVP_sha1();
        Q8Z_ENSURE(EVP_DigestInit_ex(primary(state).ctx, EVP_sha1(), nullptr) == 1, Q8Z_ERR_HASH_INIT_FAILED);
        secondary(state).md = EVP_md5();
        Q8Z_ENSURE(EVP_DigestInit_ex(secondary(state).ctx, EVP_md5(), nullptr) == 1, Q8Z_ERR_HASH_INIT_FAILED);
    } else if (alg != Q8Z_HASH_NONE) {
        primary(state).md = evp_md_of(alg);
        Q8Z_ENSURE(EVP_DigestInit_ex(primary(state).ctx, primary(state).md, nullptr) == 1, Q8Z_ERR_HASH_INIT_FAILED);
    }
    state->alg = alg;
    state->is_ready_for_input = 1;
    state->currently_in_hash = 0;
    return 0;
}

int evp_update(q8z_hash_state *state, const void *data, uint32_t size) {
    Q8Z_ENSURE(state->is_ready_for_input, Q8Z_ERR_HASH_NOT_READY);
    Q8Z_ENSURE(valid_alg(state->alg), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    // Checked before any hashing, so input that would overflow the count is refused while the
    // contexts are still unchanged.
    Q8Z_ENSURE(UINT64_MAX - state->currently_in_hash >= size, Q8Z_ERR_INTEGER_OVERFLOW);
    if (state->alg != Q8Z_HASH_NONE) {
        Q8Z_ENSURE_REF(EVP_MD_CTX_get0_md(primary(state).ctx));
        Q8Z_ENSURE(EVP_DigestUpdate(primary(state).ctx, data, size) == 1, Q8Z_ERR_HASH_UPDATE_FAILED);
    }
    if (state->alg == Q8Z_HASH_MD5_SHA1) {
        Q8Z_ENSURE_REF(EVP_MD_CTX_get0_md(secondary(state).ctx));
        Q8Z_ENSURE(EVP_DigestUpdate(secondary(state).ctx, data, size) == 1, Q8Z_ERR_HASH_UPDATE_FAILED);
    }
    Q8Z_GUARD(q8z_hash_count_input(state, size));
    return 0;
}

int evp_digest(q8z_hash_state *state, void *out, uint32_t size) {
    Q8Z_ENSURE(state->is_ready_for_input, Q8Z_ERR_HASH_NOT_READY);
    uint8_t expected = 0;
    Q8Z_GUARD(q8z_hash_digest_size(state->alg, &expected));
    // The size must match exactly, which for Q8Z_HASH_NONE means zero.
    Q8Z_ENSURE(expected == size, Q8Z_ERR_SAFETY);
    auto *o = static_cast<unsigned char *>(out);
    unsigned int written = 0;
    if (state->alg == Q8Z_HASH_MD5_SHA1) {
        const EVP_MD *p = EVP_MD_CTX_get0_md(primary(state).ctx);
        const EVP_MD *s = EVP_MD_CTX_get0_md(secondary(state).ctx);
        Q8Z_ENSURE_REF(p);
        Q8Z_ENSURE_REF(s);
        // Both sizes are checked before anything is written. With size 36, SHA-1 may take 20 bytes
        // and MD5 the remaining 36 - 20 = 16, so MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35.
        Q8Z_ENSURE(EVP_MD_get_size(p) <= 20, Q8Z_ERR_HASH_DIGEST_FAILED);
        Q8Z_ENSURE(EVP_MD_get_size(s) <= static_cast<int>(size) - 20, Q8Z_ERR_HASH_DIGEST_FAILED);
        Q8Z_ENSURE(EVP_DigestFinal_ex(primary(state).ctx, o + 16, &written) == 1, Q8Z_ERR_HASH_DIGEST_FAILED);
        Q8Z_ENSURE(EVP_DigestFinal_ex(secondary(state).ctx, o, &written) == 1, Q8Z_ERR_HASH_DIGEST_FAILED);
    } else if (state->alg != Q8Z_HASH_NONE) {
        const EVP_MD *p = EVP_MD_CTX_get0_md(primary(state).ctx);
        Q8Z_ENSURE_REF(p);
        // EVP_DigestFinal_ex writes as many bytes as the context's own digest has, so that size is
        // compared too, not just the one derived from state->alg.
        Q8Z_ENSURE(static_cast<int>(size) >= EVP_MD_get_size(p), Q8Z_ERR_HASH_DIGEST_FAILED);
        Q8Z_ENSURE(EVP_DigestFinal_ex(primary(state).ctx, o, &written) == 1, Q8Z_ERR_HASH_DIGEST_FAILED);
    }
    state->currently_in_hash = 0;
    state->is_ready_for_input = 0;
    return 0;
}

int evp_copy(q8z_hash_state *to, q8z_hash_state *from) {
    Q8Z_ENSURE(valid_alg(from->alg), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    bool md5_allowed = false;
    switch (from->alg) {
        case Q8Z_HASH_NONE: break;
        case Q8Z_HASH_MD5:
        case Q8Z_HASH_SHA1:
        case Q8Z_HASH_SHA224:
        case Q8Z_HASH_SHA256:
        case Q8Z_HASH_SHA384:
        case Q8Z_HASH_SHA512:
            if (from->alg == Q8Z_HASH_MD5) {
                Q8Z_GUARD(q8z_digest_is_md5_allowed_for_fips(&primary(from), &md5_allowed));
                if (md5_allowed) {
                    // The allowance call sets the flag on both contexts of the destination, so
                    // even a plain MD5 copy needs the secondary one allocated there.
                    Q8Z_GUARD(q8z_hash_allow_md5_for_fips(to));
                }
            }
            Q8Z_ENSURE_REF(primary(to).ctx);
            Q8Z_ENSURE(EVP_MD_CTX_copy_ex(primary(to).ctx, primary(from).ctx) == 1, Q8Z_ERR_HASH_COPY_FAILED);
            primary(to).md = primary(from).md;
            break;
        case Q8Z_HASH_MD5_SHA1:
            Q8Z_ENSURE_REF(primary(to).ctx);
            Q8Z_ENSURE_REF(secondary(to).ctx);
            Q8Z_GUARD(q8z_digest_is_md5_allowed_for_fips(&primary(from), &md5_allowed));
            if (md5_allowed) {
                Q8Z_GUARD(q8z_hash_allow_md5_for_fips(to));
            }
            Q8Z_ENSURE(EVP_MD_CTX_copy_ex(primary(to).ctx, primary(from).ctx) == 1, Q8Z_ERR_HASH_COPY_FAILED);
            Q8Z_ENSURE(EVP_MD_CTX_copy_ex(secondary(to).ctx, secondary(from).ctx) == 1, Q8Z_ERR_HASH_COPY_FAILED);
            primary(to).md = primary(from).md;
            secondary(to).md = secondary(from).md;
            break;
    }
    // The fields are copied one by one because each state owns its context pointers; copying the
    // whole struct would make two states free the same contexts.
    to->hash_impl = from->hash_impl;
    to->alg = from->alg;
    to->is_ready_for_input = from->is_ready_for_input;
    to->currently_in_hash = from->currently_in_hash;
    return 0;
}

int evp_reset(q8z_hash_state *state) {
    bool md5_allowed = false;
    // The allowance has to be read first, since EVP_MD_CTX_reset clears the context together with
    // its flags. It is granted again below, before the init that needs it.
    Q8Z_GUARD(q8z_digest_is_md5_allowed_for_fips(&primary(state), &md5_allowed));
    Q8Z_ENSURE(EVP_MD_CTX_reset(primary(state).ctx) == 1, Q8Z_ERR_HASH_WIPE_FAILED);
    if (state->alg == Q8Z_HASH_MD5_SHA1) {
        Q8Z_ENSURE(EVP_MD_CTX_reset(secondary(state).ctx) == 1, Q8Z_ERR_HASH_WIPE_FAILED);
    }
    if ((state->alg == Q8Z_HASH_MD5 || state->alg == Q8Z_HASH_MD5_SHA1) && md5_allowed) {
        Q8Z_GUARD(q8z_hash_allow_md5_for_fips(state));
    }
    // Starting again with the recorded algorithm sets the ready flag and brings the count back to
    // zero.
    return evp_init(state, state->alg);
}

int evp_free(q8z_hash_state *state) {
    EVP_MD_CTX_free(primary(state).ctx);
    EVP_MD_CTX_free(secondary(state).ctx);
    // With the pointers nulled, a second free passes null to EVP_MD_CTX_free, which accepts it.
    primary(state).ctx = nullptr;
    secondary(state).ctx = nullptr;
    state->is_ready_for_input = 0;
    return 0;
}

}  // namespace

// The entries are positional, so their order must follow the fields of q8z_hash_impl.
extern "C" const q8z_hash_impl q8z_evp_hash = {
    evp_new, evp_allow_md5_for_fips, evp_init, evp_update, evp_digest, evp_copy, evp_reset, evp_free,
};
