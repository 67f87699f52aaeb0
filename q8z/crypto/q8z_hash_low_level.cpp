// The low-level hash table over libcrypto's per-algorithm MD5/SHA functions.
//
// OpenSSL 3 deprecates these functions; this file is the only place in q8z that calls them.
// They are kept because their contexts live inline in q8z_hash_state: a state needs no
// allocation and is copied with one memory copy, which the HMAC keeps doing once per record.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <new>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "crypto/hash_internal.h"
#include "internal/macros.h"

namespace {

// Runs the hash operations on a context that lies in the state's own byte storage. The state's
// algorithm field tells which union member is live, and every operation that touches the context
// switches on it. Init records the algorithm and sets the ready flag, update feeds and counts
// input, and digest writes the result and clears the flag. Reset is simply another init with the
// recorded algorithm, so a state must have been initialised once before it.
struct md5_sha1_ctx {
    MD5_CTX md5;
    SHA_CTX sha1;
};

// SHA-224 works on the SHA-256 context type and SHA-384 on the SHA-512 one, so the members differ
// by name but share layouts.
union low_level_ctx {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha224;
    SHA256_CTX sha256;
    SHA512_CTX sha384;
    SHA512_CTX sha512;
    md5_sha1_ctx md5_sha1;
};

// These two checks stop the build if a context outgrows the byte storage or needs stricter
// alignment than it offers, since ctx_of casts without any check at run time.
static_assert(sizeof(low_level_ctx) <= Q8Z_HASH_LOW_LEVEL_STORAGE, "hash state storage too small");
static_assert(alignof(low_level_ctx) <= alignof(uint64_t), "hash state storage under-aligned");

// The result of a switch over the algorithm that matched no case (a value outside the enum).
constexpr int kUnknownAlg = -2;

// The result points into the state itself, so it is valid only while that state stays in place.
low_level_ctx *ctx_of(q8z_hash_state *state) {
    return std::launder(reinterpret_cast<low_level_ctx *>(state->digest.low_level.bytes));
}

int ll_new(q8z_hash_state *state) {
    state->is_ready_for_input = 0;
    state->currently_in_hash = 0;
    return 0;
}

int ll_init(q8z_hash_state *state, q8z_hash_algorithm alg) {
    low_level_ctx *c = ctx_of(state);
    // The marker survives only if no case matches, which keeps a bad algorithm apart from a
    // libcrypto failure; the libcrypto calls return 1 on success.
    int r = kUnknownAlg;
    switch (alg) {
        case Q8Z_HASH_NONE: r = 1; break;
        case Q8Z_HASH_MD5: r = MD5_Init(&c->md5); break;
        case Q8Z_HASH_SHA1: r = SHA1_Init(&c->sha1); break;
        case Q8Z_HASH_SHA224: r = SHA224_Init(&c->sha224); break;
        case Q8Z_HASH_SHA256: r = SHA256_Init(&c->sha256); break;
        case Q8Z_HASH_SHA384: r = SHA384_Init(&c->sha384); break;
        case Q8Z_HASH_SHA512: r = SHA512_Init(&c->sha512); break;
        case Q8Z_HASH_MD5_SHA1:
            r = SHA1_Init(&c->md5_sha1.sha1);
            // The second call overwrites r, so it runs only after the first has succeeded;
            // otherwise a SHA-1 failure would be lost.
            if (r == 1) {
                r = MD5_Init(&c->md5_sha1.md5);
            }
            break;
    }
    Q8Z_ENSURE(r != kUnknownAlg, Q8Z_ERR_HASH_INVALID_ALGORITHM);
    Q8Z_ENSURE(r == 1, Q8Z_ERR_HASH_INIT_FAILED);
    state->alg = alg;
    state->is_ready_for_input = 1;
    state->currently_in_hash = 0;
    return 0;
}

int ll_update(q8z_hash_state *state, const void *data, uint32_t size) {
    Q8Z_ENSURE(state->is_ready_for_input, Q8Z_ERR_HASH_NOT_READY);
    // q8z_hash_count_input repeats this test, but only after the data is hashed; testing here
    // refuses the input before the context changes.
    Q8Z_ENSURE(UINT64_MAX - state->currently_in_hash >= size, Q8Z_ERR_INTEGER_OVERFLOW);
    low_level_ctx *c = ctx_of(state);
    int r = kUnknownAlg;
    switch (state->alg) {
        case Q8Z_HASH_NONE: r = 1; break;
        case Q8Z_HASH_MD5: r = MD5_Update(&c->md5, data, size); break;
        case Q8Z_HASH_SHA1: r = SHA1_Update(&c->sha1, data, size); break;
        case Q8Z_HASH_SHA224: r = SHA224_Update(&c->sha224, data, size); break;
        case Q8Z_HASH_SHA256: r = SHA256_Update(&c->sha256, data, size); break;
        case Q8Z_HASH_SHA384: r = SHA384_Update(&c->sha384, data, size); break;
        case Q8Z_HASH_SHA512: r = SHA512_Update(&c->sha512, data, size); break;
        case Q8Z_HASH_MD5_SHA1:
            r = SHA1_Update(&c->md5_sha1.sha1, data, size);
            if (r == 1) {
                r = MD5_Update(&c->md5_sha1.md5, data, size);
            }
            break;
    }
    Q8Z_ENSURE(r != kUnknownAlg, Q8Z_ERR_HASH_INVALID_ALGORITHM);
    Q8Z_ENSURE(r == 1, Q8Z_ERR_HASH_UPDATE_FAILED);
    Q8Z_GUARD(q8z_hash_count_input(state, size));
    return 0;
}

int ll_digest(q8z_hash_state *state, void *out, uint32_t size) {
    Q8Z_ENSURE(state->is_ready_for_input, Q8Z_ERR_HASH_NOT_READY);
    // Q8Z_HASH_NONE writes nothing, so any size is accepted for it, whereas the EVP table insists
    // on zero.
    if (state->alg != Q8Z_HASH_NONE) {
        uint8_t expected = 0;
        Q8Z_GUARD(q8z_hash_digest_size(state->alg, &expected));
        // The Final functions take no buffer length, so this exact match is what bounds their
        // writes.
        Q8Z_ENSURE(expected == size, Q8Z_ERR_SAFETY);
    }
    low_level_ctx *c = ctx_of(state);
    auto *o = static_cast<unsigned char *>(out);
    int r = kUnknownAlg;
    switch (state->alg) {
        case Q8Z_HASH_NONE: r = 1; break;
        case Q8Z_HASH_MD5: r = MD5_Final(o, &c->md5); break;
        case Q8Z_HASH_SHA1: r = SHA1_Final(o, &c->sha1); break;
        case Q8Z_HASH_SHA224: r = SHA224_Final(o, &c->sha224); break;
        case Q8Z_HASH_SHA256: r = SHA256_Final(o, &c->sha256); break;
        case Q8Z_HASH_SHA384: r = SHA384_Final(o, &c->sha384); break;
        case Q8Z_HASH_SHA512: r = SHA512_Final(o, &c->sha512); break;
        case Q8Z_HASH_MD5_SHA1:
            // MD5_DIGEST_LENGTH is 16, so SHA-1 fills bytes 16 to 35 and MD5 bytes 0 to 15, the
            // same layout as in the EVP table.
            r = SHA1_Final(o + MD5_DIGEST_LENGTH, &c->md5_sha1.sha1);
            if (r == 1) {
                r = MD5_Final(o, &c->md5_sha1.md5);
            }
            break;
    }
    Q8Z_ENSURE(r != kUnknownAlg, Q8Z_ERR_HASH_INVALID_ALGORITHM);
    Q8Z_ENSURE(r == 1, Q8Z_ERR_HASH_DIGEST_FAILED);
    state->currently_in_hash = 0;
    state->is_ready_for_input = 0;
    return 0;
}

int ll_copy(q8z_hash_state *to, q8z_hash_state *from) {
    // memcpy must not be given overlapping memory, so copying a state onto itself is skipped.
    // Otherwise the table pointer, algorithm, flag and count travel along with the context.
    if (to != from) {
        std::memcpy(to, from, sizeof(*to));
    }
    return 0;
}

int ll_reset(q8z_hash_state *state) { return ll_init(state, state->alg); }

int ll_free(q8z_hash_state *state) {
    // Nothing is owned; the contexts may hold keyed HMAC state, so they are wiped.
    OPENSSL_cleanse(state->digest.low_level.bytes, sizeof(state->digest.low_level.bytes));
    state->is_ready_for_input = 0;
    return 0;
}

}  // namespace

// The null entry is the MD5 allowance, which has no meaning outside FIPS mode;
// q8z_hash_allow_md5_for_fips checks for it.
extern "C" const q8z_hash_impl q8z_low_level_hash = {
    ll_new, nullptr, ll_init, ll_update, ll_digest, ll_copy, ll_reset, ll_free,
};
