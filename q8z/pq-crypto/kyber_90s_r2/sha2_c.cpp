// Portable SHA-256 and SHA-512 (FIPS 180-4) for the Kyber512-90s KEM.
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "pq-crypto/kyber_90s_r2/sha2.h"
#include "pq-crypto/pq_common.h"

namespace q8z::pq {
namespace {

// FIPS 180-4 section 4.2.3; the SHA-256 constants are the upper halves of the first 64.
constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// FIPS 180-4 section 5.3.5; the SHA-256 initial value is the upper halves.
constexpr uint64_t kIv512[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Here n must stay between 1 and the word width minus 1, because a shift by the full width is
// undefined. The amounts used below run from 1 to 61. For a 32-bit word, rotating 1 by 2 gives
// 0x40000000.
template <class W>
constexpr W rotr(W x, unsigned n) {
    return (x >> n) | (x << (8 * sizeof(W) - n));
}

// The two members of the family: word type, rounds, rotation amounts.
struct Sha256Traits {
    using W = uint32_t;
    static constexpr int kRounds = 64;
    static constexpr size_t kBlock = 64;
    static W k(int i) { return static_cast<W>(kK512[i] >> 32); }
    static W iv(int i) { return static_cast<W>(kIv512[i] >> 32); }
    static W S0(W x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
    static W S1(W x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
    // The last term is a plain shift, so its low bits drop out instead of wrapping round.
    static W s0(W x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
    static W s1(W x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
    static W load(const uint8_t *p) { return orv::get_be32(p); }
    static void store(uint8_t *p, W v) { orv::put_be32(p, v); }
};

struct Sha512Traits {
    using W = uint64_t;
    static constexpr int kRounds = 80;
    static constexpr size_t kBlock = 128;
    static W k(int i) { return kK512[i]; }
    static W iv(int i) { return kIv512[i]; }
    static W S0(W x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
    static W S1(W x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
    static W s0(W x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
    static W s1(W x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
    static W load(const uint8_t *p) { return orv::get_be64(p); }
    static void store(uint8_t *p, W v) { orv::put_be64(p, v); }
};

// Chaining value (8 words) followed by the 8-byte big-endian count of bytes absorbed in whole
// blocks.
template <class T>
constexpr size_t kCountOffset = 8 * sizeof(typename T::W);

// Consumes whole blocks only and returns inlen modulo the block size. With less than one block the
// loop is skipped, in is not read, and the same chaining value is written back.
template <class T>
size_t hashblocks(uint8_t *statebytes, const uint8_t *in, size_t inlen) {
    using W = typename T::W;
    W h[8];
    for (int i = 0; i < 8; ++i) h[i] = T::load(statebytes + i * sizeof(W));
    while (inlen >= T::kBlock) {
        W w[16];
        for (int i = 0; i < 16; ++i) w[i] = T::load(in + i * sizeof(W));
        W a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < T::kRounds; ++t) {
            // Slot t & 15 still holds the word from 16 rounds earlier, so += supplies the fourth
            // term of the recurrence. At t = 16, slot 0 becomes w0 + s1(w14) + w9 + s0(w1).
            if (t >= 16) {
                // Message schedule on the fly in 16 words.
                w[t & 15] += T::s1(w[(t - 2) & 15]) + w[(t - 7) & 15] + T::s0(w[(t - 15) & 15]);
            }
            // Each bit of e picks the bit of f when set and of g when clear. The two masks never
            // overlap, so XOR merges them without loss.
            const W t1 = hh + T::S1(e) + ((e & f) ^ (~e & g)) + T::k(t) + w[t & 15];
            // The three ANDs give the bitwise majority: bits 1, 1, 0 yield 1 ^ 0 ^ 0 = 1, and 1,
            // 1, 1 yield 1 ^ 1 ^ 1 = 1.
            const W t2 = T::S0(a) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from hh down to a so that each variable is read before it is
            // overwritten; e in particular needs the old d.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the previous chaining value, with unsigned wraparound as
        // the modular addition.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
        // The schedule is derived from the message, which may be secret, so it is wiped for every
        // block.
        OPENSSL_cleanse(w, sizeof(w));
        in += T::kBlock;
        inlen -= T::kBlock;
    }
    for (int i = 0; i < 8; ++i) T::store(statebytes + i * sizeof(W), h[i]);
    OPENSSL_cleanse(h, sizeof(h));
    return inlen;
}

// Lays out the initial value as big-endian words, then a zero byte count. That fills 32 + 8 = 40
// bytes for SHA-256 and 64 + 8 = 72 for SHA-512, the sizes of the two contexts.
template <class T>
void inc_init(uint8_t *ctx) {
    using W = typename T::W;
    for (int i = 0; i < 8; ++i) T::store(ctx + i * sizeof(W), T::iv(i));
    orv::put_be64(ctx + kCountOffset<T>, 0);
}

template <class T>
void inc_blocks(uint8_t *ctx, const uint8_t *in, size_t inblocks) {
    const uint64_t count = orv::get_be64(ctx + kCountOffset<T>);
    // The length is an exact multiple of the block, so the leftover is 0 and the result can be
    // ignored.
    hashblocks<T>(ctx, in, inblocks * T::kBlock);
    orv::put_be64(ctx + kCountOffset<T>, count + T::kBlock * inblocks);
}

// Takes ctx_len as a template argument because ctx is a plain pointer here and sizeof would not
// give the context's size.
template <class T, size_t ctx_len>
void inc_finalize(uint8_t *out, uint8_t *ctx, const uint8_t *in, size_t inlen, size_t outlen) {
    // The total has to be taken before inlen is cut down to the tail, since the length field
    // covers the whole message.
    const uint64_t total = orv::get_be64(ctx + kCountOffset<T>) + inlen;
    hashblocks<T>(ctx, in, inlen);
    in += inlen - inlen % T::kBlock;
    // Must follow the advance of in, which needs the full length: 200 bytes of SHA-256 input move
    // in by 192 and leave 8.
    inlen %= T::kBlock;

    // The tail, 0x80, zeros and the length field (the bit length big-endian at the end of the
    // last block; for SHA-512 a 128-bit field whose top bits come from total >> 61).
    uint8_t padded[2 * T::kBlock] = {};
    // An empty tail skips the copy, as memcpy must not be given a null pointer even for zero
    // bytes.
    if (inlen > 0) std::memcpy(padded, in, inlen);
    padded[inlen] = 0x80;
    constexpr size_t len_field = 2 * sizeof(typename T::W);
    // The tail, the 0x80 byte and the length field must fit together. For SHA-256, 55 bytes need
    // 55 + 1 + 8 = 64 and fit one block, while 56 need two; for SHA-512 the last tail that fits is
    // 111 bytes.
    const size_t blocks = inlen + 1 + len_field <= T::kBlock ? 1 : 2;
    uint8_t *end = padded + blocks * T::kBlock;
    orv::put_be64(end - 8, total << 3);
    if constexpr (len_field == 16) {
        // The shift by 3 pushes the top three bits of total out of the low 64 bits. They belong in
        // the lowest byte of the upper half, whose other bytes stay zero from the initialiser.
        end[-9] = static_cast<uint8_t>(total >> 61);
    }
    hashblocks<T>(ctx, padded, blocks * T::kBlock);
    OPENSSL_cleanse(padded, sizeof(padded));

    // The chaining value is already stored big-endian, so its leading bytes are the digest. The
    // wipe must come after this copy, and the context then needs init or clone before further use.
    std::memcpy(out, ctx, outlen);
    OPENSSL_cleanse(ctx, ctx_len);
}

}  // namespace

// Touches only the first 32 bytes of statebytes, so a bare chaining value without a count is
// enough.
size_t crypto_hashblocks_sha256(uint8_t *statebytes, const uint8_t *in, size_t inlen) {
    return hashblocks<Sha256Traits>(statebytes, in, inlen);
}

size_t crypto_hashblocks_sha512(uint8_t *statebytes, const uint8_t *in, size_t inlen) {
    return hashblocks<Sha512Traits>(statebytes, in, inlen);
}

void PQX_SHA2_sha256_inc_init(sha256ctx *state) { inc_init<Sha256Traits>(state->ctx); }
// The copy includes the byte count, so both contexts can continue from the same prefix
// independently.
void PQX_SHA2_sha256_inc_ctx_clone(sha256ctx *dest, const sha256ctx *src) { *dest = *src; }
void PQX_SHA2_sha256_inc_ctx_release(sha256ctx *state) { OPENSSL_cleanse(state, sizeof(*state)); }
void PQX_SHA2_sha256_inc_blocks(sha256ctx *state, const uint8_t *in, size_t inblocks) {
    inc_blocks<Sha256Traits>(state->ctx, in, inblocks);
}
// Passes 40 as the size to wipe, covering the count as well as the chaining value.
void PQX_SHA2_sha256_inc_finalize(uint8_t out[32], sha256ctx *state, const uint8_t *in, size_t inlen) {
    inc_finalize<Sha256Traits, sizeof(state->ctx)>(out, state->ctx, in, inlen, 32);
}

void PQX_SHA2_sha512_inc_init(sha512ctx *state) { inc_init<Sha512Traits>(state->ctx); }
void PQX_SHA2_sha512_inc_ctx_clone(sha512ctx *dest, const sha512ctx *src) { *dest = *src; }
void PQX_SHA2_sha512_inc_ctx_release(sha512ctx *state) { OPENSSL_cleanse(state, sizeof(*state)); }
void PQX_SHA2_sha512_inc_blocks(sha512ctx *state, const uint8_t *in, size_t inblocks) {
    inc_blocks<Sha512Traits>(state->ctx, in, inblocks);
}
void PQX_SHA2_sha512_inc_finalize(uint8_t out[64], sha512ctx *state, const uint8_t *in, size_t inlen) {
    inc_finalize<Sha512Traits, sizeof(state->ctx)>(out, state->ctx, in, inlen, 64);
}

// No blocks are absorbed beforehand, so finalize handles the entire input and also wipes st, which
// makes a release unnecessary. Empty input still compresses one padding block.
void PQX_SHA2_sha256(uint8_t out[32], const uint8_t *in, size_t inlen) {
    sha256ctx st;
    PQX_SHA2_sha256_inc_init(&st);
    PQX_SHA2_sha256_inc_finalize(out, &st, in, inlen);
}

// Follows the same path with 128-byte blocks and a 72-byte context.
void PQX_SHA2_sha512(uint8_t out[64], const uint8_t *in, size_t inlen) {
    sha512ctx st;
    PQX_SHA2_sha512_inc_init(&st);
    PQX_SHA2_sha512_inc_finalize(out, &st, in, inlen);
}

}  // namespace q8z::pq
