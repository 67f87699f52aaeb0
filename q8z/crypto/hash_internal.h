// The two hash implementation tables (private to the library and its tests).
#pragma once

#include "q8z/hash.h"

struct q8z_hash_impl {
    int (*alloc)(q8z_hash_state *state);
    int (*allow_md5_for_fips)(q8z_hash_state *state);
    int (*init)(q8z_hash_state *state, q8z_hash_algorithm alg);
    int (*update)(q8z_hash_state *state, const void *data, uint32_t size);
    int (*digest)(q8z_hash_state *state, void *out, uint32_t size);
    int (*copy)(q8z_hash_state *to, q8z_hash_state *from);
    int (*reset)(q8z_hash_state *state);
    int (*free)(q8z_hash_state *state);
};

extern "C" {
extern const q8z_hash_impl q8z_low_level_hash;
extern const q8z_hash_impl q8z_evp_hash;
}

// Adds size to the state's byte count, refusing to pass 2^64 - 1.
int q8z_hash_count_input(q8z_hash_state *state, uint32_t size);
