// Portable SHA-256 and SHA-512 (FIPS 180-4) of the Kyber512-90s KEM: one-shot functions and an
// incremental interface. A context is a fixed block in the caller's storage (the chaining value
// big-endian, then the byte count big-endian), so nothing here allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q8z::pq {

struct sha256ctx {
    uint8_t ctx[40];
};
struct sha512ctx {
    uint8_t ctx[72];
};
// The names of the incremental contexts.
using sha256_inc_ctx = sha256ctx;
using sha512_inc_ctx = sha512ctx;

void PQX_SHA2_sha256(uint8_t out[32], const uint8_t *in, size_t inlen);
void PQX_SHA2_sha512(uint8_t out[64], const uint8_t *in, size_t inlen);

// init (or clone), any number of whole-block absorbs, then one finalize (or release to abandon).
// Finalize writes the digest after consuming all input (out may be in) and wipes the context.
void PQX_SHA2_sha256_inc_init(sha256ctx *state);
void PQX_SHA2_sha256_inc_ctx_clone(sha256ctx *dest, const sha256ctx *src);
void PQX_SHA2_sha256_inc_ctx_release(sha256ctx *state);
void PQX_SHA2_sha256_inc_blocks(sha256ctx *state, const uint8_t *in, size_t inblocks);
void PQX_SHA2_sha256_inc_finalize(uint8_t out[32], sha256ctx *state, const uint8_t *in, size_t inlen);

void PQX_SHA2_sha512_inc_init(sha512ctx *state);
void PQX_SHA2_sha512_inc_ctx_clone(sha512ctx *dest, const sha512ctx *src);
void PQX_SHA2_sha512_inc_ctx_release(sha512ctx *state);
void PQX_SHA2_sha512_inc_blocks(sha512ctx *state, const uint8_t *in, size_t inblocks);
void PQX_SHA2_sha512_inc_finalize(uint8_t out[64], sha512ctx *state, const uint8_t *in, size_t inlen);

// Compresses every whole block of in into the chaining value at the start of statebytes;
// returns the bytes left over. The byte count is not touched.
size_t crypto_hashblocks_sha256(uint8_t *statebytes, const uint8_t *in, size_t inlen);
size_t crypto_hashblocks_sha512(uint8_t *statebytes, const uint8_t *in, size_t inlen);

}  // namespace q8z::pq
