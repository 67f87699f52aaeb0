// The BIKE pseudo-random function: AES-256 in counter mode keyed with a 32-byte seed. For seed k
// the stream is AES-256-ECB_k(C0) || AES-256-ECB_k(C1) || ..., where Ci holds i as a 64-bit
// little-endian number in its first 8 bytes and zeros in the last 8. Draws continue the stream
// where the previous draw of the same state stopped; whole blocks go straight into the caller's
// output and only the last partial block passes through the state's 16-byte buffer.
//
// Every routine returns 0 on success and -1 on failure and leaves the library error state alone:
// the KEM entry points turn a failure into their own -1. The rounds call it under their own names
// (BIKE1_L1_R1_..., BIKE1_L1_R2_..., see bike1_core.h).
#pragma once

#include <cstdint>

#include "pq-crypto/pq_evp.h"

namespace q8z::pq {

// The block limit every caller passes.
constexpr uint32_t kMaxAesInvocations = 0xFFFFFFFF;

// One state per PRF use, held by its user. A new state is empty (no cipher context, no blocks
// left); it is cleaned up (context released, every field wiped) when it goes out of scope.
struct aes_ctr_prf_state {
    uint8_t counter[16]{};  // the next AES input block: block number, little-endian, in bytes 0-7
    uint8_t buffer[16]{};   // the most recent output block
    CipherCtx ks;           // AES-256-ECB keyed with the seed, padding off
    uint32_t remaining_invocations = 0;  // AES blocks the state may still produce
    uint8_t position = 0;   // bytes of buffer already handed out; 16 = empty

    aes_ctr_prf_state() = default;
    ~aes_ctr_prf_state();
    aes_ctr_prf_state(const aes_ctr_prf_state &) = delete;
    aes_ctr_prf_state &operator=(const aes_ctr_prf_state &) = delete;
};

// Keys a new state with seed; the stream starts at block 0 with an empty buffer. Fails for a limit
// of 0 (no context is created) or when libcrypto cannot create or key the context.
int init_aes_ctr_prf_state(aes_ctr_prf_state *s, uint32_t max_invocations, const uint8_t seed[32]);

// The next len bytes of the stream. A draw that fits in the unread buffered bytes computes no
// block; any other draw ends by refilling the buffer. Fails when the block limit is reached or
// libcrypto fails; out may then be partly written.
int aes_ctr_prf(uint8_t *out, aes_ctr_prf_state *s, uint32_t len);

// Releases the cipher context and wipes every field (a state without context is fine).
void finalize_aes_ctr_prf(aes_ctr_prf_state *s);
void aes_ctr_prf_state_cleanup(aes_ctr_prf_state *s);

}  // namespace q8z::pq
