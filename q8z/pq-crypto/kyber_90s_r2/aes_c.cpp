// Byte-oriented table AES (FIPS 197): key schedules, block cipher, ECB and the AES-256-CTR
// keystream. The tables are computed from their definitions in GF(2^8) at compile time.
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "pq-crypto/kyber_90s_r2/aes.h"
#include "pq-crypto/pq_common.h"

namespace q8z::pq {
namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        // Bit i of b adds a times x^i. For gmul(0x80, 3), p becomes 0x80, a reduces to 0x1B, and
        // the second bit makes p 0x9B.
        if (b & 1) p ^= a;
        // The cast drops the x^8 bit, and 0x1B stands for what x^8 equals modulo the polynomial.
        a = static_cast<uint8_t>((a & 0x80) ? (a << 1) ^ 0x1B : a << 1);
        b >>= 1;
    }
    return p;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// S-box: multiplicative inverse (x^254; 0 maps to 0), then the affine map with constant 0x63.
constexpr std::array<uint8_t, 256> make_sbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = 1;
        uint8_t base = static_cast<uint8_t>(x);
        // Square and multiply: 254 is 11111110 in binary, so the first pass only squares, and the
        // other seven multiply in x^2, x^4 up to x^128.
        for (int e = 254; e > 0; e >>= 1) {
            if (e & 1) inv = gmul(inv, base);
            base = gmul(base, base);
        }
        if (x == 0) inv = 0;
        // For x = 1 the inverse is 1, the rotations combine to 0x1F, and XOR with 0x63 gives 0x7C.
        s[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> make_inverse(const std::array<uint8_t, 256> &s) {
    std::array<uint8_t, 256> inv{};
    // The S-box is a permutation, so each entry is written exactly once: s[0x53] = 0xED gives
    // inv[0xED] = 0x53.
    for (int x = 0; x < 256; ++x) inv[s[x]] = static_cast<uint8_t>(x);
    return inv;
}

constexpr std::array<uint8_t, 256> make_products(uint8_t c) {
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; ++x) t[x] = gmul(static_cast<uint8_t>(x), c);
    return t;
}

constexpr auto lookup_sbox = make_sbox();
constexpr auto lookup_sbox_inv = make_inverse(lookup_sbox);
// Encryption's mix_col needs the products by 2 and 3; mix_col_inv needs those by 9, 11, 13 and 14.
constexpr auto lookup_g2 = make_products(2);
constexpr auto lookup_g3 = make_products(3);
constexpr auto lookup_g9 = make_products(9);
constexpr auto lookup_g11 = make_products(11);
constexpr auto lookup_g13 = make_products(13);
constexpr auto lookup_g14 = make_products(14);
static_assert(lookup_sbox[0x00] == 0x63 && lookup_sbox[0x53] == 0xED && lookup_sbox[0xFF] == 0x16);

// Round constants: entry i is x^(i-1) in GF(2^8); entry 0 is never used.
constexpr std::array<uint8_t, 16> make_rcon() {
    std::array<uint8_t, 16> r{};
    r[0] = 0x8d;
    uint8_t v = 1;
    for (int i = 1; i < 16; ++i) {
        r[i] = v;
        // Doubling wraps after entry 8: 0x80 becomes 0x1B in entry 9. Key expansion reads up to
        // entry 10 for AES-128 and entry 7 for AES-256.
        v = gmul(v, 2);
    }
    return r;
}
constexpr auto lookup_rcon = make_rcon();
static_assert(lookup_rcon[1] == 0x01 && lookup_rcon[9] == 0x1b && lookup_rcon[10] == 0x36 && lookup_rcon[15] == 0x9a);

// After ShiftRows byte i is the old byte at table[i] (byte 4c + r is row r of column c).
constexpr uint8_t shift_rows_table[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
// Undoes the table above: there byte 1 comes from 5, so here byte 5 comes from 1. A change to one
// table needs the matching change in the other.
constexpr uint8_t shift_rows_table_inv[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

void xor_round_key(uint8_t *state, const uint8_t *rk) {
    for (int i = 0; i < 16; ++i) state[i] ^= rk[i];
}

void sub_bytes(uint8_t *state) {
    for (int i = 0; i < 16; ++i) state[i] = lookup_sbox[state[i]];
}

void sub_bytes_inv(uint8_t *state) {
    for (int i = 0; i < 16; ++i) state[i] = lookup_sbox_inv[state[i]];
}

void permute_bytes(uint8_t *state, const uint8_t *table) {
    uint8_t t[16];
    // The copy is needed because a byte written early in the loop may be the source of a later
    // one.
    std::memcpy(t, state, 16);
    for (int i = 0; i < 16; ++i) state[i] = t[table[i]];
}

void shift_rows(uint8_t *state) { permute_bytes(state, shift_rows_table); }
void shift_rows_inv(uint8_t *state) { permute_bytes(state, shift_rows_table_inv); }

// Multiplies one 4-byte column by the MixColumns matrix; the column 1, 0, 0, 0 becomes 2, 1, 1, 3.
// The inputs are saved first because each output depends on all four of them.
void mix_col(uint8_t *a) {
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = static_cast<uint8_t>(lookup_g2[a0] ^ lookup_g3[a1] ^ a2 ^ a3);
    a[1] = static_cast<uint8_t>(lookup_g2[a1] ^ lookup_g3[a2] ^ a3 ^ a0);
    a[2] = static_cast<uint8_t>(lookup_g2[a2] ^ lookup_g3[a3] ^ a0 ^ a1);
    a[3] = static_cast<uint8_t>(lookup_g2[a3] ^ lookup_g3[a0] ^ a1 ^ a2);
}

// Inverse of mix_col: for the column 2, 1, 1, 3 the first byte is 0x1C ^ 0x0B ^ 0x0D ^ 0x1B = 1,
// and the other three come out as 0.
void mix_col_inv(uint8_t *a) {
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = static_cast<uint8_t>(lookup_g14[a0] ^ lookup_g11[a1] ^ lookup_g13[a2] ^ lookup_g9[a3]);
    a[1] = static_cast<uint8_t>(lookup_g14[a1] ^ lookup_g11[a2] ^ lookup_g13[a3] ^ lookup_g9[a0]);
    a[2] = static_cast<uint8_t>(lookup_g14[a2] ^ lookup_g11[a3] ^ lookup_g13[a0] ^ lookup_g9[a1]);
    a[3] = static_cast<uint8_t>(lookup_g14[a3] ^ lookup_g11[a0] ^ lookup_g13[a1] ^ lookup_g9[a2]);
}

void mix_cols(uint8_t *state) {
    for (int c = 0; c < 16; c += 4) mix_col(state + c);
}

void mix_cols_inv(uint8_t *state) {
    for (int c = 0; c < 16; c += 4) mix_col_inv(state + c);
}

// Key expansion of FIPS 197 for Nk = 4 or 8 key words into 4 (Nr + 1) words.
void expand_key(const uint8_t *key, int nk, uint8_t *w, int total_words) {
    // The key itself forms the first nk words, so the loop starts at nk and can look back nk words
    // from its first pass.
    std::memcpy(w, key, 4 * static_cast<size_t>(nk));
    for (int i = nk; i < total_words; ++i) {
        uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // RotWord, SubWord, then the round constant into the first byte.
            const uint8_t t0 = t[0];
            // For AES-128, word 4 takes round constant 1 and word 40 takes constant 10; for
            // AES-256, words 8 to 56 take constants 1 to 7.
            t[0] = static_cast<uint8_t>(lookup_sbox[t[1]] ^ lookup_rcon[i / nk]);
            t[1] = lookup_sbox[t[2]];
            t[2] = lookup_sbox[t[3]];
            // Uses the saved t0, since t[0] has already been replaced.
            t[3] = lookup_sbox[t0];
        } else if (nk > 6 && i % nk == 4) {
            // Reached for AES-256 only, at words 12, 20 and so on up to 52: the word is
            // substituted without rotation or round constant.
            for (auto &b : t) b = lookup_sbox[b];
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - nk) + j] ^ t[j]);
        // t holds key schedule material, so it is wiped on each pass.
        OPENSSL_cleanse(t, sizeof(t));
    }
}

// Encrypts one block with nr + 1 round keys. Work happens in a local copy, so out may be the same
// buffer as in, and the copy is wiped because it passes through intermediate cipher states.
void enc_block(const uint8_t *in, const uint8_t *rk, int nr, uint8_t *out) {
    uint8_t s[16];
    std::memcpy(s, in, 16);
    xor_round_key(s, rk);
    for (int r = 1; r < nr; ++r) {
        sub_bytes(s);
        shift_rows(s);
        mix_cols(s);
        xor_round_key(s, rk + 16 * r);
    }
    // The last round has no mix_cols; adding it would break the match with dec_block, which starts
    // without mix_cols_inv.
    sub_bytes(s);
    shift_rows(s);
    xor_round_key(s, rk + 16 * nr);
    std::memcpy(out, s, 16);
    OPENSSL_cleanse(s, sizeof(s));
}

// The FIPS 197 inverse cipher (not the equivalent inverse cipher).
void dec_block(const uint8_t *in, const uint8_t *rk, int nr, uint8_t *out) {
    uint8_t s[16];
    std::memcpy(s, in, 16);
    // Round keys are used from last to first, out of the same schedule that encryption uses.
    xor_round_key(s, rk + 16 * nr);
    for (int r = nr - 1; r >= 1; --r) {
        shift_rows_inv(s);
        sub_bytes_inv(s);
        // The round key must come off before mix_cols_inv, because enc_block added it after
        // mix_cols. Swapping the two would require round keys transformed by mix_cols_inv.
        xor_round_key(s, rk + 16 * r);
        mix_cols_inv(s);
    }
    shift_rows_inv(s);
    sub_bytes_inv(s);
    xor_round_key(s, rk);
    std::memcpy(out, s, 16);
    OPENSSL_cleanse(s, sizeof(s));
}

// The round counts fix the schedule sizes: 10 rounds use 11 keys or 176 bytes, and 14 rounds use
// 15 keys or 240 bytes.
void pqx_aes128_enc_sch_block_c(const uint8_t *in, const aes128ctx *ctx, uint8_t *out) { enc_block(in, ctx->sk, 10, out); }
void pqx_aes128_dec_sch_block_c(const uint8_t *in, const aes128ctx *ctx, uint8_t *out) { dec_block(in, ctx->sk, 10, out); }
void pqx_aes256_enc_sch_block_c(const uint8_t *in, const aes256ctx *ctx, uint8_t *out) { enc_block(in, ctx->sk, 14, out); }
void pqx_aes256_dec_sch_block_c(const uint8_t *in, const aes256ctx *ctx, uint8_t *out) { dec_block(in, ctx->sk, 14, out); }

// Shared ECB loop, with the block function as a template argument so that context type and
// direction are fixed at compile time. Blocks are independent, and a zero length succeeds without
// touching out.
template <class Ctx, void (*block)(const uint8_t *, const Ctx *, uint8_t *)>
int ecb(const uint8_t *in, size_t len, const Ctx *ctx, uint8_t *out) {
    // Checked before the first block, so a refused length leaves out unchanged.
    Q8Z_ENSURE(len % 16 == 0, Q8Z_ERR_SAFETY);
    for (size_t i = 0; i < len; i += 16) block(in + i, ctx, out + i);
    return 0;
}

}  // namespace

void PQX_AES128_ECB_load_schedule(const uint8_t key[16], aes128ctx *r, int /*for_encryption*/) {
    // 44 words are 4 for each of the 11 round keys.
    expand_key(key, 4, r->sk, 44);
}

void PQX_AES256_ECB_load_schedule(const uint8_t key[32], aes256ctx *r, int /*for_encryption*/) {
    // 60 words are 4 for each of the 15 round keys.
    expand_key(key, 8, r->sk, 60);
}

// CTR mode only ever encrypts counter blocks, so the ordinary encryption schedule is all it needs.
void PQX_AES256_CTR_load_schedule(const uint8_t key[32], aes256ctx *r) { PQX_AES256_ECB_load_schedule(key, r, 1); }

void PQX_AES128_free_schedule(aes128ctx *r) {
    // Only the contents are wiped; the storage stays with the caller, and the schedule must be
    // loaded again before use.
    if (r != nullptr) OPENSSL_cleanse(r, sizeof(*r));
}

void PQX_AES256_free_schedule(aes256ctx *r) {
    if (r != nullptr) OPENSSL_cleanse(r, sizeof(*r));
}

int PQX_AES128_ECB_enc_sch(const uint8_t *in, size_t len, const aes128ctx *ctx, uint8_t *out) {
    return ecb<aes128ctx, pqx_aes128_enc_sch_block_c>(in, len, ctx, out);
}

int PQX_AES128_ECB_dec_sch(const uint8_t *in, size_t len, const aes128ctx *ctx, uint8_t *out) {
    return ecb<aes128ctx, pqx_aes128_dec_sch_block_c>(in, len, ctx, out);
}

int PQX_AES256_ECB_enc_sch(const uint8_t *in, size_t len, const aes256ctx *ctx, uint8_t *out) {
    return ecb<aes256ctx, pqx_aes256_enc_sch_block_c>(in, len, ctx, out);
}

int PQX_AES256_ECB_dec_sch(const uint8_t *in, size_t len, const aes256ctx *ctx, uint8_t *out) {
    return ecb<aes256ctx, pqx_aes256_dec_sch_block_c>(in, len, ctx, out);
}

int PQX_AES128_ECB_enc(const uint8_t *in, size_t len, const uint8_t key[16], uint8_t *out) {
    // The expanded key lives only for this call, so callers with many messages under one key save
    // work by loading a schedule once and using the _sch form.
    Wiped<aes128ctx> ctx;
    PQX_AES128_ECB_load_schedule(key, &ctx, 1);
    return PQX_AES128_ECB_enc_sch(in, len, &ctx, out);
}

int PQX_AES128_ECB_dec(const uint8_t *in, size_t len, const uint8_t key[16], uint8_t *out) {
    Wiped<aes128ctx> ctx;
    // The flag 0 changes nothing: dec_block walks the ordinary schedule backwards.
    PQX_AES128_ECB_load_schedule(key, &ctx, 0);
    return PQX_AES128_ECB_dec_sch(in, len, &ctx, out);
}

int PQX_AES256_ECB_enc(const uint8_t *in, size_t len, const uint8_t key[32], uint8_t *out) {
    Wiped<aes256ctx> ctx;
    PQX_AES256_ECB_load_schedule(key, &ctx, 1);
    return PQX_AES256_ECB_enc_sch(in, len, &ctx, out);
}

int PQX_AES256_ECB_dec(const uint8_t *in, size_t len, const uint8_t key[32], uint8_t *out) {
    Wiped<aes256ctx> ctx;
    PQX_AES256_ECB_load_schedule(key, &ctx, 0);
    return PQX_AES256_ECB_dec_sch(in, len, &ctx, out);
}

int PQX_AES256_CTR_sch(const uint8_t *iv, size_t iv_len, const aes256ctx *ctx, uint8_t *out, size_t outlen) {
    Q8Z_ENSURE(iv_len == 12 || iv_len == 16, Q8Z_ERR_SAFETY);
    uint8_t block[16];
    // These 12 bytes stay fixed for the whole call; only the last four bytes of the block change.
    std::memcpy(block, iv, 12);
    // A 16-byte IV ending in 00 00 00 02 starts at block 2. After 0xFFFFFFFF the counter returns
    // to 0 without carrying into the first 12 bytes.
    uint32_t counter = iv_len == 16 ? orv::get_be32(iv + 12) : 0;
    while (outlen >= 16) {
        orv::put_be32(block + 12, counter++);
        pqx_aes256_enc_sch_block_c(block, ctx, out);
        out += 16;
        outlen -= 16;
    }
    // For 40 bytes the loop writes two blocks and this branch takes 8 bytes of a third, through
    // tmp so that nothing is written past out. The counter is local, so another call with the same
    // IV repeats the stream from its start.
    if (outlen > 0) {
        uint8_t tmp[16];
        orv::put_be32(block + 12, counter);
        pqx_aes256_enc_sch_block_c(block, ctx, tmp);
        std::memcpy(out, tmp, outlen);
        OPENSSL_cleanse(tmp, sizeof(tmp));
    }
    return 0;
}

}  // namespace q8z::pq
