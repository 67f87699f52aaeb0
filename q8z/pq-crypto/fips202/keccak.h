// The one Keccak-f[1600] core behind every FIPS 202 / SP 800-185 entry point of the KEMs
// (fips202.h). States are 25 little-endian 64-bit lanes in the caller's storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q8z::pq {

inline constexpr uint32_t SHAKE128_RATE = 168;
inline constexpr uint32_t SHAKE256_RATE = 136;
inline constexpr uint32_t SHA3_256_RATE = 136;
inline constexpr uint32_t SHA3_512_RATE = 72;
inline constexpr uint8_t SHAKE_DOMAIN = 0x1F;
inline constexpr uint8_t SHA3_DOMAIN = 0x06;
inline constexpr uint8_t CSHAKE_DOMAIN = 0x04;

struct keccak_state {
    uint64_t s[25];
};

// Keccak-f[1600] in place.
void KeccakF1600_StatePermute(uint64_t state[25]);

// Absorbs the whole input and the padding (domain byte p, final 0x80) into the state as the
// caller left it; the permutation that closes the input is the first step of squeezing.
void keccak_absorb(uint64_t state[25], uint32_t rate, const uint8_t *in, uint64_t inlen, uint8_t p);

// n whole blocks of `rate` bytes, each after one permutation; later calls continue the stream.
void keccak_squeezeblocks(uint8_t *out, uint64_t nblocks, uint64_t state[25], uint32_t rate);

// Any length: whole blocks straight into out, then one more block through a temporary for the
// remainder. Ends the stream (a remainder block's unused bytes are lost).
void keccak_squeeze(uint8_t *out, uint64_t outlen, uint64_t state[25], uint32_t rate);

// Cleared state, absorb, squeeze outlen bytes; the stack state is wiped before return.
void keccak_oneshot(uint8_t *out, uint64_t outlen, uint32_t rate, uint8_t p, const uint8_t *in, uint64_t inlen);

}  // namespace q8z::pq
