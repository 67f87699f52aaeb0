// HMAC (RFC 2104) and the SSLv3 MAC over four hash states.
#include <cstring>

#include <openssl/crypto.h>

#include "internal/macros.h"
#include "q8z/hmac.h"
#include "utils/q8z_safety.h"

namespace {

// Computes keyed MACs with four hash states per MAC state: inner_keyed and outer_keyed keep the
// key and pad already absorbed, while inner and outer are the working copies. After q8z_hmac_new,
// q8z_hmac_init looks the algorithm up in a table of hmac_row values and absorbs the key; updates
// then feed inner, and q8z_hmac_digest runs the inner result through outer. A further message
// under the same key needs q8z_hmac_reset, which restores inner from inner_keyed without seeing
// the key again. The counter currently_in_hash_block follows how full the last inner block is,
// which q8z_hmac_digest_two_compression_rounds uses to even out its work.
struct hmac_row {
    q8z_hash_algorithm hash;
    uint16_t xor_pad_size;
    uint16_t block_size;
    bool needs_non_fips;
};

// Single source of the per-algorithm sizes, read by the getters, the availability test and
// q8z_hmac_init. xor_pad_size is the pad length absorbed with the key, block_size the compression
// block used for counting; they differ only in the two SSLv3 rows (48 and 40 against 64). An
// unknown value returns false and leaves row as it was.
bool hmac_row_of(q8z_hmac_algorithm alg, hmac_row *row) {
    switch (alg) {
        // The null algorithm still gets a block size of 64, since reset and update refuse a zero
        // block size and divide by it.
        case Q8Z_HMAC_NONE: *row = {Q8Z_HASH_NONE, 64, 64, false}; return true;
        case Q8Z_HMAC_MD5: *row = {Q8Z_HASH_MD5, 64, 64, true}; return true;
        case Q8Z_HMAC_SHA1: *row = {Q8Z_HASH_SHA1, 64, 64, false}; return true;
        case Q8Z_HMAC_SHA224: *row = {Q8Z_HASH_SHA224, 64, 64, false}; return true;
        case Q8Z_HMAC_SHA256: *row = {Q8Z_HASH_SHA256, 64, 64, false}; return true;
        case Q8Z_HMAC_SHA384: *row = {Q8Z_HASH_SHA384, 128, 128, false}; return true;
        case Q8Z_HMAC_SHA512: *row = {Q8Z_HASH_SHA512, 128, 128, false}; return true;
        case Q8Z_HMAC_SSLv3_MD5: *row = {Q8Z_HASH_MD5, 48, 64, true}; return true;
        case Q8Z_HMAC_SSLv3_SHA1: *row = {Q8Z_HASH_SHA1, 40, 64, true}; return true;
    }
    return false;
}

// 2^32 - 17536: divisible by 40, 48, 64 and 128, so (kSizeBase + size) mod block = size mod block
// for every update size the record layer uses, with a dividend in a fixed narrow range.
constexpr uint32_t kSizeBase = 4294949760u;
// Largest size for which kSizeBase + size still fits in 32 bits: 4294949760 + 17535 = 4294967295.
// Longer input is refused by q8z_hmac_update, so callers have to split it.
constexpr uint32_t kMaxUpdate = 17535;

// Keys the SSLv3 MAC, where key and pad are concatenated instead of XORed. The key is neither
// padded nor shortened, so the fill of the last block depends on klen: a 16-byte MD5 key plus 48
// pad bytes makes a full 64, but a 20-byte SHA-1 key plus 40 makes 60 and leaves the block open.
int sslv3_mac_init(q8z_hmac_state *state, const void *key, uint32_t klen) {
    for (int i = 0; i < state->xor_pad_size; ++i) {
        state->xor_pad[i] = 0x36;
    }
    Q8Z_GUARD(q8z_hash_update(&state->inner_keyed, key, klen));
    Q8Z_GUARD(q8z_hash_update(&state->inner_keyed, state->xor_pad, state->xor_pad_size));
    for (int i = 0; i < state->xor_pad_size; ++i) {
        state->xor_pad[i] = 0x5c;
    }
    Q8Z_GUARD(q8z_hash_update(&state->outer_keyed, key, klen));
    Q8Z_GUARD(q8z_hash_update(&state->outer_keyed, state->xor_pad, state->xor_pad_size));
    return 0;
}

// Brings the key to exactly xor_pad_size bytes and XORs it with each pad, so both keyed states
// absorb one whole block. With SHA-256 a 100-byte key becomes its 32-byte digest followed by 32
// zero bytes, while a key of exactly 64 bytes is used unhashed.
int tls_hmac_init(q8z_hmac_state *state, const void *key, uint32_t klen) {
    // These zeros are the padding of a short key; without them, bytes left from an earlier use of
    // the state would enter the MAC.
    std::memset(state->xor_pad, 0, sizeof(state->xor_pad));
    if (klen > state->xor_pad_size) {
        // Borrows outer to hash the long key. What this leaves in it does not matter, because
        // q8z_hmac_digest overwrites outer from outer_keyed before using it.
        Q8Z_GUARD(q8z_hash_update(&state->outer, key, klen));
        Q8Z_GUARD(q8z_hash_digest(&state->outer, state->inner_digest, state->digest_size));
        std::memcpy(state->xor_pad, state->inner_digest, state->digest_size);
    } else if (klen > 0) {
        // An empty key skips the copy, since q8z_hmac_init lets key be null in that case.
        Q8Z_CHECKED_MEMCPY(state->xor_pad, key, klen);
    }
    for (int i = 0; i < state->xor_pad_size; ++i) {
        state->xor_pad[i] ^= 0x36;
    }
    Q8Z_GUARD(q8z_hash_update(&state->inner_keyed, state->xor_pad, state->xor_pad_size));
    for (int i = 0; i < state->xor_pad_size; ++i) {
        state->xor_pad[i] ^= 0x6a;  // key ^ 0x36 ^ 0x6a = key ^ 0x5c
    }
    Q8Z_GUARD(q8z_hash_update(&state->outer_keyed, state->xor_pad, state->xor_pad_size));
    return 0;
}

}  // namespace

extern "C" {

// Maps a plain hash to its standard HMAC, so the SSLv3 variants do not come out of here. It is not
// the inverse of q8z_hmac_hash_alg: Q8Z_HMAC_SSLv3_MD5 gives Q8Z_HASH_MD5, which maps back to
// Q8Z_HMAC_MD5. The combined Q8Z_HASH_MD5_SHA1 fails and leaves out unwritten.
int q8z_hash_hmac_alg(q8z_hash_algorithm hash_alg, q8z_hmac_algorithm *out) {
    Q8Z_ENSURE(out != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    switch (hash_alg) {
        case Q8Z_HASH_NONE: *out = Q8Z_HMAC_NONE; return 0;
        case Q8Z_HASH_MD5: *out = Q8Z_HMAC_MD5; return 0;
        case Q8Z_HASH_SHA1: *out = Q8Z_HMAC_SHA1; return 0;
        case Q8Z_HASH_SHA224: *out = Q8Z_HMAC_SHA224; return 0;
        case Q8Z_HASH_SHA256: *out = Q8Z_HMAC_SHA256; return 0;
        case Q8Z_HASH_SHA384: *out = Q8Z_HMAC_SHA384; return 0;
        case Q8Z_HASH_SHA512: *out = Q8Z_HMAC_SHA512; return 0;
        case Q8Z_HASH_MD5_SHA1: break;
    }
    Q8Z_BAIL(Q8Z_ERR_HASH_INVALID_ALGORITHM);
}

int q8z_hmac_hash_alg(q8z_hmac_algorithm hmac_alg, q8z_hash_algorithm *out) {
    Q8Z_ENSURE(out != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    hmac_row row{};
    Q8Z_ENSURE(hmac_row_of(hmac_alg, &row), Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    *out = row.hash;
    return 0;
}

// A MAC is as long as the digest of its hash, so an SSLv3 variant has the same size as the HMAC
// over that hash.
int q8z_hmac_digest_size(q8z_hmac_algorithm alg, uint8_t *out) {
    q8z_hash_algorithm hash = Q8Z_HASH_NONE;
    Q8Z_GUARD(q8z_hmac_hash_alg(alg, &hash));
    Q8Z_GUARD(q8z_hash_digest_size(hash, out));
    return 0;
}

// False both for an unknown algorithm and for one barred in FIPS mode. Q8Z_HMAC_SSLv3_SHA1 is
// barred there although Q8Z_HMAC_SHA1 is not.
bool q8z_hmac_is_available(q8z_hmac_algorithm alg) {
    hmac_row row{};
    if (!hmac_row_of(alg, &row)) {
        return false;
    }
    return !row.needs_non_fips || !q8z_is_in_fips_mode();
}

// Reports the pad length, which is not the hash block for SSLv3: Q8Z_HMAC_SSLv3_SHA1 gives 40 here
// and 64 from q8z_hmac_hash_block_size.
int q8z_hmac_xor_pad_size(q8z_hmac_algorithm alg, uint16_t *xor_pad_size) {
    Q8Z_ENSURE(xor_pad_size != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    hmac_row row{};
    Q8Z_ENSURE(hmac_row_of(alg, &row), Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    *xor_pad_size = row.xor_pad_size;
    return 0;
}

int q8z_hmac_hash_block_size(q8z_hmac_algorithm alg, uint16_t *block_size) {
    Q8Z_ENSURE(block_size != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    hmac_row row{};
    Q8Z_ENSURE(hmac_row_of(alg, &row), Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    *block_size = row.block_size;
    return 0;
}

int q8z_hmac_new(q8z_hmac_state *state) {
    Q8Z_ENSURE_REF(state);
    Q8Z_GUARD(q8z_hash_new(&state->inner));
    Q8Z_GUARD(q8z_hash_new(&state->inner_keyed));
    Q8Z_GUARD(q8z_hash_new(&state->outer));
    Q8Z_GUARD(q8z_hash_new(&state->outer_keyed));
    return 0;
}

// Covers the four hash states but not the MAC's own sizes, which is why reset and update test
// hash_block_size themselves.
q8z_result q8z_hmac_state_validate(q8z_hmac_state *state) {
    Q8Z_ENSURE_REF(state);
    Q8Z_GUARD(q8z_hash_state_validate(&state->inner));
    Q8Z_GUARD(q8z_hash_state_validate(&state->inner_keyed));
    Q8Z_GUARD(q8z_hash_state_validate(&state->outer));
    Q8Z_GUARD(q8z_hash_state_validate(&state->outer_keyed));
    return Q8Z_OK_RESULT;
}

// Ends with a reset, so the state is ready for its first update on return.
int q8z_hmac_init(q8z_hmac_state *state, q8z_hmac_algorithm alg, const void *key, uint32_t key_size) {
    Q8Z_ENSURE_REF(state);
    Q8Z_ENSURE(q8z_hmac_is_available(alg), Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    Q8Z_ENSURE(key != nullptr || key_size == 0, Q8Z_ERR_NULL);

    hmac_row row{};
    Q8Z_ENSURE(hmac_row_of(alg, &row), Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    uint8_t digest_size = 0;
    Q8Z_GUARD(q8z_hash_digest_size(row.hash, &digest_size));
    state->alg = alg;
    state->hash_block_size = row.block_size;
    state->currently_in_hash_block = 0;
    state->xor_pad_size = row.xor_pad_size;
    state->digest_size = digest_size;
    // Bounds for the buffer accesses that follow: the pads take xor_pad_size bytes, the digest of
    // a long key and the inner digest take digest_size, and the dummy round reads hash_block_size
    // bytes from xor_pad, which for SSLv3 is more than the pad itself.
    Q8Z_ENSURE(state->xor_pad_size <= sizeof(state->xor_pad), Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(state->digest_size <= sizeof(state->inner_digest), Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(state->hash_block_size <= Q8Z_HMAC_XOR_PAD_MAX, Q8Z_ERR_SAFETY);

    Q8Z_GUARD(q8z_hash_init(&state->inner, row.hash));
    Q8Z_GUARD(q8z_hash_init(&state->inner_keyed, row.hash));
    Q8Z_GUARD(q8z_hash_init(&state->outer, row.hash));
    Q8Z_GUARD(q8z_hash_init(&state->outer_keyed, row.hash));

    // The result is kept instead of guarded on the spot, because an early return would skip the
    // wipe below.
    int rc = 0;
    if (alg == Q8Z_HMAC_SSLv3_MD5 || alg == Q8Z_HMAC_SSLv3_SHA1) {
        rc = sslv3_mac_init(state, key, key_size);
    } else {
        rc = tls_hmac_init(state, key, key_size);
    }
    // The pads hold key material, and so does the digest of a long key: wipe them whatever
    // happened.
    OPENSSL_cleanse(state->xor_pad, sizeof(state->xor_pad));
    OPENSSL_cleanse(state->inner_digest, sizeof(state->inner_digest));
    Q8Z_GUARD(rc);
    Q8Z_GUARD(q8z_hmac_reset(state));
    return 0;
}

// The block counter comes from the hash's own byte total and is not simply set to 0. A standard
// HMAC has absorbed a whole block and gets 0, but the SSLv3 SHA-1 MAC with a 20-byte key starts at
// 60 % 64 = 60.
int q8z_hmac_reset(q8z_hmac_state *state) {
    Q8Z_GUARD(q8z_hmac_state_validate(state));
    Q8Z_ENSURE(state->hash_block_size != 0, Q8Z_ERR_PRECONDITION_VIOLATION);
    Q8Z_GUARD(q8z_hash_copy(&state->inner, &state->inner_keyed));
    uint64_t bytes_in_hash = 0;
    Q8Z_GUARD(q8z_hash_get_currently_in_hash_total(&state->inner, &bytes_in_hash));
    state->currently_in_hash_block = static_cast<uint32_t>(bytes_in_hash % state->hash_block_size);
    return 0;
}

int q8z_hmac_update(q8z_hmac_state *state, const void *in, uint32_t size) {
    Q8Z_GUARD(q8z_hmac_state_validate(state));
    Q8Z_ENSURE(state->hash_block_size != 0, Q8Z_ERR_PRECONDITION_VIOLATION);
    Q8Z_ENSURE(size <= kMaxUpdate, Q8Z_ERR_INTEGER_OVERFLOW);
    // With 60 bytes in a 64-byte block and size 100, value is 36, the sum below is 96 and the new
    // fill 96 % 64 = 32, the same as 160 % 64.
    const uint32_t value = (kSizeBase + size) % state->hash_block_size;
    uint32_t in_block = 0;
    Q8Z_GUARD(q8z_add_overflow(state->currently_in_hash_block, value, &in_block));
    Q8Z_GUARD(q8z_hash_update(&state->inner, in, size));
    // Stored only after the hash has taken the data, so a failed update leaves the old fill in
    // place.
    state->currently_in_hash_block = in_block % state->hash_block_size;
    return 0;
}

// Uses up inner, so q8z_hmac_reset has to run before the next message. It leaves
// currently_in_hash_block alone, and the two-round variant relies on reading it afterwards.
int q8z_hmac_digest(q8z_hmac_state *state, void *out, uint32_t size) {
    Q8Z_GUARD(q8z_hmac_state_validate(state));
    Q8Z_GUARD(q8z_hash_digest(&state->inner, state->inner_digest, state->digest_size));
    Q8Z_GUARD(q8z_hash_copy(&state->outer, &state->outer_keyed));
    Q8Z_GUARD(q8z_hash_update(&state->outer, state->inner_digest, state->digest_size));
    Q8Z_GUARD(q8z_hash_digest(&state->outer, out, size));
    return 0;
}

int q8z_hmac_digest_two_compression_rounds(q8z_hmac_state *state, void *out, uint32_t size) {
    Q8Z_GUARD(q8z_hmac_digest(state, out, size));
    // Finishing a hash appends a 0x80 byte and the message length, 8 bytes long for 64-byte blocks
    // and 16 for 128-byte ones, hence 9 and 17. In a 64-byte block a fill of 55 still has room (55
    // + 9 = 64) and gets the dummy round; a fill of 56 spills into a second block by itself and
    // returns early.
    const int64_t space = state->hash_block_size == 128 ? 17 : 9;
    if (static_cast<int64_t>(state->currently_in_hash_block) > static_cast<int64_t>(state->hash_block_size) - space) {
        return 0;
    }
    // Spend the second compression round on a dummy block so that every record costs the same.
    Q8Z_GUARD(q8z_hash_reset(&state->inner));
    // The MAC is already in out, so the content hashed here is irrelevant; what counts is that it
    // is one full block.
    Q8Z_GUARD(q8z_hash_update(&state->inner, state->xor_pad, state->hash_block_size));
    return 0;
}

// Returns 0 for equal buffers and -1 otherwise. The constant-time comparison keeps the timing from
// showing how many leading bytes matched.
int q8z_hmac_digest_verify(const void *a, const void *b, uint32_t len) {
    return q8z_constant_time_equals(static_cast<const uint8_t *>(a), static_cast<const uint8_t *>(b), len) ? 0 : -1;
}

// Takes over a MAC in mid-message, block counter included. The keyed states come along too, so the
// copy can be reset for further messages without the key.
int q8z_hmac_copy(q8z_hmac_state *to, q8z_hmac_state *from) {
    Q8Z_GUARD(q8z_hmac_state_validate(to));
    Q8Z_GUARD(q8z_hmac_state_validate(from));
    to->alg = from->alg;
    to->hash_block_size = from->hash_block_size;
    to->currently_in_hash_block = from->currently_in_hash_block;
    to->xor_pad_size = from->xor_pad_size;
    to->digest_size = from->digest_size;
    Q8Z_GUARD(q8z_hash_copy(&to->inner, &from->inner));
    Q8Z_GUARD(q8z_hash_copy(&to->inner_keyed, &from->inner_keyed));
    Q8Z_GUARD(q8z_hash_copy(&to->outer, &from->outer));
    Q8Z_GUARD(q8z_hash_copy(&to->outer_keyed, &from->outer_keyed));
    std::memcpy(to->xor_pad, from->xor_pad, sizeof(to->xor_pad));
    std::memcpy(to->inner_digest, from->inner_digest, sizeof(to->inner_digest));
    Q8Z_GUARD(q8z_hmac_state_validate(to));
    Q8Z_GUARD(q8z_hmac_state_validate(from));
    return 0;
}

int q8z_hmac_free(q8z_hmac_state *state) {
    if (state == nullptr) {
        return 0;
    }
    Q8Z_GUARD(q8z_hash_free(&state->inner));
    Q8Z_GUARD(q8z_hash_free(&state->inner_keyed));
    Q8Z_GUARD(q8z_hash_free(&state->outer));
    Q8Z_GUARD(q8z_hash_free(&state->outer_keyed));
    return 0;
}

// Takes just the two EVP fields; the hash state's alg, for one, is not part of the backup.
static void save_one(q8z_hash_evp_backup *b, const q8z_hash_state *s) {
    b->evp = s->digest.high_level.evp;
    b->evp_md5_secondary = s->digest.high_level.evp_md5_secondary;
}

static void restore_one(const q8z_hash_evp_backup *b, q8z_hash_state *s) {
    s->digest.high_level.evp = b->evp;
    s->digest.high_level.evp_md5_secondary = b->evp_md5_secondary;
}

int q8z_hmac_save_evp_hash_state(q8z_hmac_evp_backup *backup, q8z_hmac_state *state) {
    Q8Z_ENSURE_REF(backup);
    Q8Z_GUARD(q8z_hmac_state_validate(state));
    save_one(&backup->inner, &state->inner);
    save_one(&backup->inner_keyed, &state->inner_keyed);
    save_one(&backup->outer, &state->outer);
    save_one(&backup->outer_keyed, &state->outer_keyed);
    return 0;
}

// The backup carries no algorithm, sizes or block counter, so state must already hold those, and
// it has to pass validation before the fields are put back as well as after.
int q8z_hmac_restore_evp_hash_state(q8z_hmac_evp_backup *backup, q8z_hmac_state *state) {
    Q8Z_ENSURE_REF(backup);
    Q8Z_GUARD(q8z_hmac_state_validate(state));
    restore_one(&backup->inner, &state->inner);
    restore_one(&backup->inner_keyed, &state->inner_keyed);
    restore_one(&backup->outer, &state->outer);
    restore_one(&backup->outer_keyed, &state->outer_keyed);
    Q8Z_GUARD(q8z_hmac_state_validate(state));
    return 0;
}

}  // extern "C"
