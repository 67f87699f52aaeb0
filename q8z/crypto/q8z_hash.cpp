// The public hash interface: algorithm properties and dispatch to the implementation table.
#include "crypto/hash_internal.h"
#include "internal/macros.h"

namespace {

// Answers questions about digest size, block size and availability from one table of algorithm
// properties, and forwards the state operations to one of two implementation tables. New, init,
// reset, free and the MD5 allowance pick the table again from the current FIPS mode, while update,
// digest and copy use the one stored in the state. The mode therefore has to stay the same for the
// whole life of a state. Both implementations count their input through the shared
// overflow-checked counter.
struct alg_row {
    uint8_t digest_size;
    uint8_t block_size;
    bool needs_non_fips;
};

// A value outside the enum matches no case, so the function returns false and leaves the row as it
// was.
bool alg_row_of(q8z_hash_algorithm alg, alg_row *row) {
    switch (alg) {
        case Q8Z_HASH_NONE: *row = {0, 64, false}; return true;
        case Q8Z_HASH_MD5: *row = {16, 64, true}; return true;
        case Q8Z_HASH_SHA1: *row = {20, 64, false}; return true;
        case Q8Z_HASH_SHA224: *row = {28, 64, false}; return true;
        case Q8Z_HASH_SHA256: *row = {32, 64, false}; return true;
        case Q8Z_HASH_SHA384: *row = {48, 128, false}; return true;
        case Q8Z_HASH_SHA512: *row = {64, 128, false}; return true;
        // The 36 bytes are a 16-byte MD5 digest followed by a 20-byte SHA-1 digest.
        case Q8Z_HASH_MD5_SHA1: *row = {36, 64, true}; return true;
    }
    return false;
}

void set_impl(q8z_hash_state *state) {
    state->hash_impl = q8z_is_in_fips_mode() ? &q8z_evp_hash : &q8z_low_level_hash;
}

}  // namespace

int q8z_hash_count_input(q8z_hash_state *state, uint32_t size) {
    // Subtracting from the maximum tests for room without wrapping: with UINT64_MAX - 3 bytes
    // counted, a size of 4 is refused and the total stays unchanged.
    Q8Z_ENSURE(UINT64_MAX - state->currently_in_hash >= size, Q8Z_ERR_INTEGER_OVERFLOW);
    state->currently_in_hash += size;
    return 0;
}

extern "C" {

int q8z_hash_digest_size(q8z_hash_algorithm alg, uint8_t *out) {
    Q8Z_ENSURE(out != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    alg_row row{};
    Q8Z_ENSURE(alg_row_of(alg, &row), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    *out = row.digest_size;
    return 0;
}

int q8z_hash_block_size(q8z_hash_algorithm alg, uint64_t *block_size) {
    Q8Z_ENSURE(block_size != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    alg_row row{};
    Q8Z_ENSURE(alg_row_of(alg, &row), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    *block_size = row.block_size;
    return 0;
}

bool q8z_hash_is_available(q8z_hash_algorithm alg) {
    alg_row row{};
    if (!alg_row_of(alg, &row)) {
        return false;
    }
    return !row.needs_non_fips || !q8z_is_in_fips_mode();
}

int q8z_hash_new(q8z_hash_state *state) {
    Q8Z_ENSURE_REF(state);
    set_impl(state);
    Q8Z_ENSURE_REF(state->hash_impl->alloc);
    return state->hash_impl->alloc(state);
}

int q8z_hash_allow_md5_for_fips(q8z_hash_state *state) {
    Q8Z_ENSURE_REF(state);
    set_impl(state);
    // The low-level table leaves this entry null, so outside FIPS mode the call ends here with an
    // error.
    Q8Z_ENSURE_REF(state->hash_impl->allow_md5_for_fips);
    return state->hash_impl->allow_md5_for_fips(state);
}

int q8z_hash_init(q8z_hash_state *state, q8z_hash_algorithm alg) {
    Q8Z_ENSURE_REF(state);
    set_impl(state);
    bool md5_allowed = false;
    Q8Z_GUARD(q8z_digest_is_md5_allowed_for_fips(&state->digest.high_level.evp, &md5_allowed));
    const bool md5_family = alg == Q8Z_HASH_MD5 || alg == Q8Z_HASH_MD5_SHA1;
    // In FIPS mode the MD5 algorithms pass only if the allowance is already on the primary
    // context, so it has to be granted after new and before init.
    Q8Z_ENSURE(q8z_hash_is_available(alg) || (md5_family && md5_allowed), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    return state->hash_impl->init(state, alg);
}

int q8z_hash_update(q8z_hash_state *state, const void *data, uint32_t size) {
    Q8Z_ENSURE_REF(state);
    Q8Z_ENSURE(data != nullptr || size == 0, Q8Z_ERR_PRECONDITION_VIOLATION);
    Q8Z_ENSURE_REF(state->hash_impl);
    return state->hash_impl->update(state, data, size);
}

int q8z_hash_digest(q8z_hash_state *state, void *out, uint32_t size) {
    Q8Z_ENSURE_REF(state);
    Q8Z_ENSURE(out != nullptr || size == 0, Q8Z_ERR_PRECONDITION_VIOLATION);
    Q8Z_ENSURE_REF(state->hash_impl);
    return state->hash_impl->digest(state, out, size);
}

int q8z_hash_copy(q8z_hash_state *to, q8z_hash_state *from) {
    Q8Z_ENSURE_REF(to);
    Q8Z_ENSURE_REF(from);
    Q8Z_ENSURE_REF(from->hash_impl);
    // The source's table does the copying, so an EVP destination needs contexts of its own from
    // q8z_hash_new beforehand.
    return from->hash_impl->copy(to, from);
}

int q8z_hash_reset(q8z_hash_state *state) {
    Q8Z_ENSURE_REF(state);
    set_impl(state);
    return state->hash_impl->reset(state);
}

int q8z_hash_free(q8z_hash_state *state) {
    if (state == nullptr) {
        return 0;
    }
    set_impl(state);
    return state->hash_impl->free(state);
}

int q8z_hash_is_ready_for_input(q8z_hash_state *state) {
    Q8Z_ENSURE_REF(state);
    return state->is_ready_for_input ? 1 : 0;
}

int q8z_hash_get_currently_in_hash_total(q8z_hash_state *state, uint64_t *out) {
    Q8Z_ENSURE_REF(state);
    Q8Z_ENSURE(out != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    // Digest clears the ready flag and the count, so the total can be read only between an init or
    // reset and the next digest.
    Q8Z_ENSURE(state->is_ready_for_input, Q8Z_ERR_HASH_NOT_READY);
    *out = state->currently_in_hash;
    return 0;
}

int q8z_hash_const_time_get_currently_in_hash_block(q8z_hash_state *state, uint64_t *out) {
    Q8Z_ENSURE_REF(state);
    Q8Z_ENSURE(out != nullptr, Q8Z_ERR_PRECONDITION_VIOLATION);
    Q8Z_ENSURE(state->is_ready_for_input, Q8Z_ERR_HASH_NOT_READY);
    uint64_t block_size = 0;
    // The mask gives the remainder without a division, whose timing may depend on its operands.
    // After 200 bytes of SHA-384 the result is 200 & 127 = 72.
    Q8Z_GUARD(q8z_hash_block_size(state->alg, &block_size));
    *out = state->currently_in_hash & (block_size - 1);  // block sizes are powers of two
    return 0;
}

q8z_result q8z_hash_state_validate(q8z_hash_state *state) {
    Q8Z_ENSURE_REF(state);
    return Q8Z_OK_RESULT;
}

}  // extern "C"
