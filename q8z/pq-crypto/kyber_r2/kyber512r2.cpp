// Kyber512 round 2: SHA3-256 (H), SHA3-512 (G), SHAKE256 (KDF and PRF), SHAKE128 (matrix XOF,
// 4 blocks then 1), noise width 2 throughout, v compressed to 3 bits, 16-bit rejection sampling.
#include "pq-crypto/kyber_r2/kyber512r2.h"

#include <cstring>

namespace q8z::pq {

namespace {
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

const std::array<int16_t, 128> KYBER512_zetas = kTables.zetas;
const std::array<int16_t, 128> KYBER512_zetas_inv = kTables.zetas_inv;

void KYBER512_kyber_shake128_absorb(fips202_kyber_r2::shake128ctx *s, const uint8_t seed[32], uint8_t x, uint8_t y) {
    uint8_t extseed[34];
    std::memcpy(extseed, seed, 32);
    extseed[32] = x;
    extseed[33] = y;
    fips202_kyber_r2::shake128_absorb(s, extseed, sizeof(extseed));
}

void KYBER512_kyber_shake128_squeezeblocks(uint8_t *out, size_t nblocks, fips202_kyber_r2::shake128ctx *s) {
    fips202_kyber_r2::shake128_squeezeblocks(out, nblocks, s);
}

void KYBER512_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    WipedBytes<33> extkey;
    std::memcpy(extkey.data(), key, 32);
    extkey[32] = nonce;
    fips202_kyber_r2::shake256_kyber(out, outlen, extkey.data(), extkey.size());
}

uint8_t KYBER512_verify(const uint8_t *a, const uint8_t *b, size_t len) { return kyber::verify(a, b, len); }

void KYBER512_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b) { kyber::cmov(r, x, len, b); }

namespace {

struct Round2 {
    static constexpr int kEta1 = 2;
    static constexpr int kEta2 = 2;
    static constexpr int kDv = 3;
    static constexpr size_t kRejGroup = 2;

    static const int16_t *zetas() { return KYBER512_zetas.data(); }
    static const int16_t *zetas_inv() { return KYBER512_zetas_inv.data(); }

    static void hash_h(uint8_t *out, const uint8_t *in, size_t len) { fips202_kyber_r2::sha3_256(out, in, len); }
    static void hash_g(uint8_t *out, const uint8_t *in, size_t len) { fips202_kyber_r2::sha3_512(out, in, len); }
    static void kdf(uint8_t *out, const uint8_t *in, size_t len) { fips202_kyber_r2::shake256_kyber(out, 32, in, len); }
    static int prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
        KYBER512_shake256_prf(out, len, key, nonce);
        return 0;
    }

    struct Xof {
        static constexpr size_t kBlockBytes = SHAKE128_RATE;
        static constexpr size_t kFirstBlocks = 4;
        fips202_kyber_r2::shake128ctx ctx;
        ~Xof() { fips202_kyber_r2::shake128_ctx_release(&ctx); }
        int absorb(const uint8_t *seed, uint8_t x, uint8_t y) {
            KYBER512_kyber_shake128_absorb(&ctx, seed, x, y);
            return 0;
        }
        int squeezeblocks(uint8_t *out, size_t n) {
            KYBER512_kyber_shake128_squeezeblocks(out, n, &ctx);
            return 0;
        }
    };
    static unsigned rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
        return kyber::rej_uniform_16(r, len, buf, buflen);
    }

    static uint8_t differs(const uint8_t *a, const uint8_t *b, size_t len) { return KYBER512_verify(a, b, len); }
    static int cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail) {
        KYBER512_cmov(dst, src, len, fail);
        return 0;
    }
};

using Kem = kyber::KyberKem<Round2>;
static_assert(Kem::kCiphertextBytes == 736);

}  // namespace

int KYBER512_indcpa_keypair(uint8_t pk[800], uint8_t sk[768], kyber::random_source rng) {
    return Kem::indcpa_keypair(pk, sk, rng);
}

void KYBER512_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]) {
    (void)Kem::indcpa_enc(c, m, pk, coins);  // no failing step with SHAKE
}

void KYBER512_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]) { Kem::indcpa_dec(m, c, sk); }

namespace kyber_r2 {

int crypto_kem_keypair(uint8_t pk[800], uint8_t sk[1632], kyber::random_source rng) {
    return Kem::crypto_kem_keypair(pk, sk, rng);
}

int crypto_kem_enc(uint8_t ct[736], uint8_t ss[32], const uint8_t pk[800], kyber::random_source rng) {
    return Kem::crypto_kem_enc(ct, ss, pk, rng);
}

int crypto_kem_dec(uint8_t ss[32], const uint8_t ct[736], const uint8_t sk[1632]) { return Kem::crypto_kem_dec(ss, ct, sk); }

int gen_matrix(kyber::polyvec a[2], const uint8_t seed[32], bool transposed) { return Kem::gen_matrix(a, seed, transposed); }

}  // namespace kyber_r2

}  // namespace q8z::pq
