// The KEMs' SHA-3, SHAKE and cSHAKE entry points over the shared Keccak core.
#include "pq-crypto/fips202/fips202.h"

#include <openssl/crypto.h>

#include <cstring>

#include "pq-crypto/pq_common.h"

namespace q8z::pq {

namespace {

// Binds each KEM's hash names to the Keccak sponge by choosing a rate, a domain byte and an output
// length. One-shot calls run the sponge on a temporary state, while the incremental ones clear the
// caller's state, absorb the whole message once and then squeeze blocks from it. Absorbing leaves
// the last permutation to the squeeze, so a state must be absorbed before it is squeezed, and a
// second message needs a fresh absorb.
void clear(keccak_state *st) { std::memset(st->s, 0, sizeof(st->s)); }

// A digest is the first bytes of one squeezed block.
void sha3(uint8_t *out, size_t outlen, uint32_t rate, const uint8_t *in, uint64_t inlen) {
    // Both digest sizes are below their rates (32 of 136 bytes, 64 of 72), so the squeeze takes
    // its remainder path and drops the rest of the block.
    keccak_oneshot(out, outlen, rate, SHA3_DOMAIN, in, inlen);
}

}  // namespace

// ---- cSHAKE256 (SIKE p503 round 1) ----

void cshake256_simple_absorb_r1(uint64_t state[25], uint16_t cstm, const uint8_t *in, uint64_t inlen) {
    // bytepad(encode_string("") || encode_string(S), 136) with S the two customisation bytes:
    // left_encode(136), left_encode(0), left_encode(16), S, zero fill.
    const uint8_t prefix[8] = {0x01, 0x88, 0x01, 0x00, 0x01, 0x10, static_cast<uint8_t>(cstm & 0xFF),
                               static_cast<uint8_t>(cstm >> 8)};
    // The caller's array may hold anything; the zeros left in lanes 1 to 16 also serve as the fill
    // of the 136-byte prefix block.
    std::memset(state, 0, 25 * sizeof(uint64_t));
    // With cstm 0x0201 the last two prefix bytes are 01 02 and the lane is 0x0201100100018801.
    state[0] = orv::get_le64(prefix);
    // Closes the prefix block; without this permutation the input would be XORed into the same
    // block as the prefix.
    KeccakF1600_StatePermute(state);
    keccak_absorb(state, SHAKE256_RATE, in, inlen, CSHAKE_DOMAIN);
}

void cshake256_simple_r1(uint8_t *out, uint64_t outlen, uint16_t cstm, const uint8_t *in, uint64_t inlen) {
    Wiped<keccak_state> st;
    // A cstm of 0 still absorbs a prefix with two zero bytes, so the result differs from plain
    // SHAKE256.
    cshake256_simple_absorb_r1(st.s, cstm, in, inlen);
    keccak_squeeze(out, outlen, st.s, SHAKE256_RATE);
}

// ---- SIKE p434 round 3 ----

void q8z_sike_p434_r3_shake256(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
    keccak_oneshot(out, outlen, SHAKE256_RATE, SHAKE_DOMAIN, in, inlen);
}

// ---- Kyber512 round 3 ----

void q8z_kyber_512_r3_shake128_absorb(keccak_state *state, const uint8_t *in, uint64_t inlen) {
    // keccak_absorb XORs into whatever the state holds, so leftovers of an earlier message would
    // change the stream.
    clear(state);
    keccak_absorb(state->s, SHAKE128_RATE, in, inlen, SHAKE_DOMAIN);
}

void q8z_kyber_512_r3_shake128_squeezeblocks(uint8_t *out, uint64_t nblocks, keccak_state *state) {
    // Writes 168 * nblocks bytes and leaves the state ready for the next block, so two calls for
    // one block give the same bytes as one call for two.
    keccak_squeezeblocks(out, nblocks, state->s, SHAKE128_RATE);
}

void q8z_kyber_512_r3_shake256_absorb(keccak_state *state, const uint8_t *in, uint64_t inlen) {
    clear(state);
    keccak_absorb(state->s, SHAKE256_RATE, in, inlen, SHAKE_DOMAIN);
}

void q8z_kyber_512_r3_shake256_squeezeblocks(uint8_t *out, uint64_t nblocks, keccak_state *state) {
    keccak_squeezeblocks(out, nblocks, state->s, SHAKE256_RATE);
}

void q8z_kyber_512_r3_shake256(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
    keccak_oneshot(out, outlen, SHAKE256_RATE, SHAKE_DOMAIN, in, inlen);
}

void q8z_kyber_512_r3_sha3_256(uint8_t out[32], const uint8_t *in, uint64_t inlen) {
    sha3(out, 32, SHA3_256_RATE, in, inlen);
}

void q8z_kyber_512_r3_sha3_512(uint8_t out[64], const uint8_t *in, uint64_t inlen) {
    sha3(out, 64, SHA3_512_RATE, in, inlen);
}

// ---- Kyber512 round 2 ----

namespace fips202_kyber_r2 {

void shake128_absorb(shake128ctx *state, const uint8_t *in, uint64_t inlen) {
    clear(&state->st);
    keccak_absorb(state->st.s, SHAKE128_RATE, in, inlen, SHAKE_DOMAIN);
}

void shake128_squeezeblocks(uint8_t *out, uint64_t nblocks, shake128ctx *state) {
    keccak_squeezeblocks(out, nblocks, state->st.s, SHAKE128_RATE);
}

// Copies all 25 lanes, after which the two contexts advance independently and each needs its own
// release.
void shake128_ctx_clone(shake128ctx *dest, const shake128ctx *src) { *dest = *src; }

// OPENSSL_cleanse is used because a plain memset before the end of an object's life may be
// optimised away.
void shake128_ctx_release(shake128ctx *state) { OPENSSL_cleanse(state, sizeof(*state)); }

void shake128(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
    keccak_oneshot(out, outlen, SHAKE128_RATE, SHAKE_DOMAIN, in, inlen);
}

void shake256_absorb(shake256ctx *state, const uint8_t *in, uint64_t inlen) {
    clear(&state->st);
    keccak_absorb(state->st.s, SHAKE256_RATE, in, inlen, SHAKE_DOMAIN);
}

void shake256_squeezeblocks(uint8_t *out, uint64_t nblocks, shake256ctx *state) {
    keccak_squeezeblocks(out, nblocks, state->st.s, SHAKE256_RATE);
}

void shake256_ctx_clone(shake256ctx *dest, const shake256ctx *src) { *dest = *src; }

void shake256_ctx_release(shake256ctx *state) { OPENSSL_cleanse(state, sizeof(*state)); }

void shake256_kyber(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
    keccak_oneshot(out, outlen, SHAKE256_RATE, SHAKE_DOMAIN, in, inlen);
}

void sha3_256(uint8_t out[32], const uint8_t *in, uint64_t inlen) { sha3(out, 32, SHA3_256_RATE, in, inlen); }

void sha3_512(uint8_t out[64], const uint8_t *in, uint64_t inlen) { sha3(out, 64, SHA3_512_RATE, in, inlen); }

}  // namespace fips202_kyber_r2

}  // namespace q8z::pq
