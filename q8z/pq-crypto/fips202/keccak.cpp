// Keccak-f[1600] (FIPS 202) and the sponge steps shared by every hash and XOF of the KEMs.
#include "pq-crypto/fips202/keccak.h"

#include <array>
#include <cstring>

#include "pq-crypto/pq_common.h"

namespace q8z::pq {
namespace {

// Round constants of the iota step, from the LFSR rc(t) of FIPS 202 (x^8 + x^6 + x^5 + x^4 + 1).
constexpr std::array<uint64_t, 24> make_round_constants() {
    std::array<uint64_t, 24> rc{};
    uint8_t lfsr = 1;
    for (int round = 0; round < 24; ++round) {
        uint64_t c = 0;
        for (int j = 0; j < 7; ++j) {
            if (lfsr & 1) c |= uint64_t{1} << ((1 << j) - 1);
            lfsr = static_cast<uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : lfsr << 1);
        }
        rc[round] = c;
    }
    return rc;
}

// Rotation offsets of the rho step, lane (x, y) at index x + 5y: walk (x, y) from (1, 0) with
// (x, y) <- (y, 2x + 3y), the t-th lane rotated by (t + 1)(t + 2) / 2.
constexpr std::array<unsigned, 25> make_rho_offsets() {
    std::array<unsigned, 25> r{};
    unsigned x = 1, y = 0;
    for (unsigned t = 0; t < 24; ++t) {
        r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    return r;
}

constexpr auto KeccakF_RoundConstants = make_round_constants();
constexpr auto kRho = make_rho_offsets();
static_assert(KeccakF_RoundConstants[0] == 0x0000000000000001ULL);
static_assert(KeccakF_RoundConstants[23] == 0x8000000080008008ULL);
static_assert(kRho[1] == 1 && kRho[2] == 62 && kRho[24] == 14);

inline uint64_t rol(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// One round over lanes held in locals: every loop has constant bounds and is unrolled, so the
// indices fold away and no table but the round constants is read.
inline void keccak_round(uint64_t *a, uint64_t rc) {
    uint64_t c[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        const uint64_t d = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
#pragma GCC unroll 5
        for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rol(a[x + 5 * y], kRho[x + 5 * y]);
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    a[0] ^= rc;
}

}  // namespace

void KeccakF1600_StatePermute(uint64_t state[25]) {
    uint64_t a[25];
    std::memcpy(a, state, sizeof(a));
    for (int i = 0; i < 24; i += 2) {
        keccak_round(a, KeccakF_RoundConstants[i]);
        keccak_round(a, KeccakF_RoundConstants[i + 1]);
    }
    std::memcpy(state, a, sizeof(a));
}

void keccak_absorb(uint64_t state[25], uint32_t rate, const uint8_t *in, uint64_t inlen, uint8_t p) {
    while (inlen >= rate) {
        for (uint32_t i = 0; i < rate / 8; ++i) state[i] ^= orv::get_le64(in + 8 * i);
        KeccakF1600_StatePermute(state);
        in += rate;
        inlen -= rate;
    }
    uint8_t block[SHAKE128_RATE] = {};
    if (inlen > 0) std::memcpy(block, in, inlen);
    block[inlen] = p;
    block[rate - 1] |= 0x80;
    for (uint32_t i = 0; i < rate / 8; ++i) state[i] ^= orv::get_le64(block + 8 * i);
    OPENSSL_cleanse(block, sizeof(block));
}

void keccak_squeezeblocks(uint8_t *out, uint64_t nblocks, uint64_t state[25], uint32_t rate) {
    while (nblocks > 0) {
        KeccakF1600_StatePermute(state);
        for (uint32_t i = 0; i < rate / 8; ++i) orv::put_le64(out + 8 * i, state[i]);
        out += rate;
        --nblocks;
    }
}

void keccak_squeeze(uint8_t *out, uint64_t outlen, uint64_t state[25], uint32_t rate) {
    const uint64_t whole = outlen / rate;
    keccak_squeezeblocks(out, whole, state, rate);
    const uint64_t rest = outlen % rate;
    if (rest > 0) {
        uint8_t block[SHAKE128_RATE];
        keccak_squeezeblocks(block, 1, state, rate);
        std::memcpy(out + whole * rate, block, rest);
        OPENSSL_cleanse(block, sizeof(block));
    }
}

void keccak_oneshot(uint8_t *out, uint64_t outlen, uint32_t rate, uint8_t p, const uint8_t *in, uint64_t inlen) {
    Wiped<keccak_state> st;
    keccak_absorb(st.s, rate, in, inlen, p);
    keccak_squeeze(out, outlen, st.s, rate);
}

}  // namespace q8z::pq
