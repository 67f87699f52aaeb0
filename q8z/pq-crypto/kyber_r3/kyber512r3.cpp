// Kyber512 round 3: SHA3-256 (H), SHA3-512 (G), SHAKE256 (KDF and PRF), SHAKE128 (matrix XOF),
// noise widths 3 and 2, v compressed to 4 bits; implicit rejection through the library's
// constant-time compare and copy.
#include "pq-crypto/kyber_r3/kyber512r3.h"

#include <cstring>

#include "pq-crypto/fips202/fips202.h"
#include "q8z/safety.h"

namespace q8z::pq {

namespace {
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

const std::array<int16_t, 128> q8z_kyber_512_r3_zetas = kTables.zetas;
const std::array<int16_t, 128> q8z_kyber_512_r3_zetas_inv = kTables.zetas_inv;

void q8z_kyber_512_r3_kyber_shake128_absorb(keccak_state *state, const uint8_t rho[32], uint8_t x, uint8_t y) {
    uint8_t extseed[34];
    std::memcpy(extseed, rho, 32);
    extseed[32] = x;
    extseed[33] = y;
    q8z_kyber_512_r3_shake128_absorb(state, extseed, sizeof(extseed));
}

void q8z_kyber_512_r3_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    WipedBytes<33> extkey;
    std::memcpy(extkey.data(), key, 32);
    extkey[32] = nonce;
    q8z_kyber_512_r3_shake256(out, outlen, extkey.data(), extkey.size());
}

namespace {

struct Round3 {
    static constexpr int kEta1 = 3;
    static constexpr int kEta2 = 2;
    static constexpr int kDv = 4;
    static constexpr size_t kRejGroup = 3;

    static const int16_t *zetas() { return q8z_kyber_512_r3_zetas.data(); }
    static const int16_t *zetas_inv() { return q8z_kyber_512_r3_zetas_inv.data(); }

    static void hash_h(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_sha3_256(out, in, len); }
    static void hash_g(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_sha3_512(out, in, len); }
    static void kdf(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_shake256(out, 32, in, len); }
    static int prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
        q8z_kyber_512_r3_shake256_prf(out, len, key, nonce);
        return 0;
    }

    struct Xof {
        static constexpr size_t kBlockBytes = SHAKE128_RATE;
        static constexpr size_t kFirstBlocks = 3;
        keccak_state st;
        int absorb(const uint8_t *seed, uint8_t x, uint8_t y) {
            q8z_kyber_512_r3_kyber_shake128_absorb(&st, seed, x, y);
            return 0;
        }
        int squeezeblocks(uint8_t *out, size_t n) {
            q8z_kyber_512_r3_shake128_squeezeblocks(out, n, &st);
            return 0;
        }
    };
    static unsigned rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
        return kyber::rej_uniform_12(r, len, buf, buflen);
    }

    static uint8_t differs(const uint8_t *a, const uint8_t *b, size_t len) {
        return q8z_constant_time_equals(a, b, static_cast<uint32_t>(len)) ? 0 : 1;
    }
    // Copies src when the re-encryption differed.
    static int cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail) {
        return q8z_constant_time_copy_or_dont(dst, src, static_cast<uint32_t>(len), static_cast<uint8_t>(fail ^ 1));
    }
};

using Kem = kyber::KyberKem<Round3>;
static_assert(Kem::kCiphertextBytes == 768);

}  // namespace

int q8z_kyber_512_r3_indcpa_keypair(uint8_t pk[800], uint8_t sk[768], kyber::random_source rng) {
    return Kem::indcpa_keypair(pk, sk, rng);
}

void q8z_kyber_512_r3_indcpa_enc(uint8_t c[768], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]) {
    (void)Kem::indcpa_enc(c, m, pk, coins);  // round 3 has no failing step
}

void q8z_kyber_512_r3_indcpa_dec(uint8_t m[32], const uint8_t c[768], const uint8_t sk[768]) { Kem::indcpa_dec(m, c, sk); }

namespace kyber_r3 {

int crypto_kem_keypair(uint8_t pk[800], uint8_t sk[1632], kyber::random_source rng) {
    return Kem::crypto_kem_keypair(pk, sk, rng);
}

int crypto_kem_enc(uint8_t ct[768], uint8_t ss[32], const uint8_t pk[800], kyber::random_source rng) {
    return Kem::crypto_kem_enc(ct, ss, pk, rng);
}

int crypto_kem_dec(uint8_t ss[32], const uint8_t ct[768], const uint8_t sk[1632]) { return Kem::crypto_kem_dec(ss, ct, sk); }

int gen_matrix(kyber::polyvec a[2], const uint8_t seed[32], bool transposed) { return Kem::gen_matrix(a, seed, transposed); }

}  // namespace kyber_r3

}  // namespace q8z::pq
